/*
 * Parses fault rules from JSON, keeps the active ones in a RuleBook that hands each request the
 * first matching rule and counts down its uses, and turns a matched rule into an httplib answer. A
 * plain rule becomes a fixed body. Any other rule gets a chunked content provider that writes
 * through a Writer in the order body, fill, repeats, pieces, then stalls and either drops or ends
 * the body. Every wait sleeps in short steps that check the shared stopping flag, so a stopping
 * service ends it within about 20 ms. To notice a client that hung up during a stall, its socket
 * is found by the connection's two ports.
 */
#include "fault_rules.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

namespace corvane::demo {
namespace {

// Bulk output is gathered up to this many bytes before a write, and fillJSON generates its content
// in pieces of this size.
constexpr size_t kBatchBytes = 64 * 1024;
// Waits are cut to a day, which keeps the clock arithmetic far from overflow.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24);
// The cap on repeat_event.interval_us, compared in microseconds: 60,000,000.
constexpr std::chrono::microseconds kLongestInterval = std::chrono::minutes(1);

// An empty suffix matches every string, which is how an empty PathSuffix matches every path.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An integer, also when the reader held it as a double without fraction.
Expected<long long> integerOf(const Json& v, const std::string& key, long long min) {
  // A float such as 5.0 becomes 5; 5.5 fails, and so does 1e19, since the value must be below 9e18
  // in size for the cast to fit a long long.
  long long n = 0;
  if (v.is_number_integer()) {
    n = v.get<long long>();
  } else if (v.is_number_float() && std::fabs(v.get<double>()) < 9e18 &&
             v.get<double>() == std::floor(v.get<double>())) {
    n = static_cast<long long>(v.get<double>());
  } else {
    return fail("rule key " + key + " must be an integer");
  }
  if (n < min) return fail("rule key " + key + " must be at least " + std::to_string(min));
  return n;
}

// Keys absent from the object keep Rule's defaults; the first wrong key or value ends the parse
// with its error.
Expected<Rule> ruleOf(const Json& obj) {
  if (!obj.is_object()) return fail("every rule must be a JSON object");
  Rule rule;
  for (const auto& [key, v] : obj.items()) {
    auto text = [&](std::string& into) -> Status {
      if (!v.is_string()) return fail("rule key " + key + " must be a string");
      into = v.get<std::string>();
      return std::monostate{};
    };
    auto flag = [&](bool& into) -> Status {
      if (!v.is_boolean()) return fail("rule key " + key + " must be true or false");
      into = v.get<bool>();
      return std::monostate{};
    };
    // Generic so that it fills both the int StatusCode and the long long fields; the minimum is
    // checked on the long long before the cast.
    auto number = [&](auto& into, long long min) -> Status {
      Expected<long long> n = integerOf(v, key, min);
      if (!n.ok()) return n.error();
      into = static_cast<std::remove_reference_t<decltype(into)>>(n.value());
      return std::monostate{};
    };
    Status s = std::monostate{};
    if (key == "method") {
      s = text(rule.Method);
    } else if (key == "path_suffix") {
      s = text(rule.PathSuffix);
    } else if (key == "times") {
      s = number(rule.Times, 0);
    } else if (key == "status") {
      // Together with the minimum of 100, this keeps a status within 100..999.
      s = number(rule.StatusCode, 100);
      if (s.ok() && rule.StatusCode > 999) s = fail("rule key status must be below 1000");
    } else if (key == "body") {
      s = text(rule.Body);
    } else if (key == "content_type") {
      s = text(rule.ContentType);
    } else if (key == "pieces") {
      if (!v.is_array()) return fail("rule key pieces must be a list of strings");
      for (const Json& piece : v) {
        if (!piece.is_string()) return fail("rule key pieces must be a list of strings");
        rule.Pieces.push_back(piece.get<std::string>());
      }
    } else if (key == "piece_delay_ms") {
      s = number(rule.PieceDelayMs, 0);
    } else if (key == "drip") {
      s = flag(rule.Drip);
    } else if (key == "stall_ms") {
      // The minimum is -1 because -1 means stalling until the client leaves.
      s = number(rule.StallMs, -1);
    } else if (key == "drop") {
      s = flag(rule.Drop);
    } else if (key == "cut_after_events") {
      s = number(rule.CutAfterEvents, 0);
    } else if (key == "hold_after_events") {
      s = number(rule.HoldAfterEvents, 0);
    } else if (key == "repeat_event") {
      // A repeat_event object must carry a payload; without a count it repeats once. Setting
      // RepeatPayload is what makes plain() reject the rule.
      const Json* payload = member(v, "payload");
      if (payload == nullptr) return fail("rule key repeat_event needs a payload");
      rule.RepeatPayload = *payload;
      rule.RepeatCount = 1;
      if (const Json* count = member(v, "count")) {
        Expected<long long> n = integerOf(*count, "repeat_event.count", 0);
        if (!n.ok()) return n.error();
        rule.RepeatCount = n.value();
      }
      if (const Json* interval = member(v, "interval_us")) {
        Expected<long long> n = integerOf(*interval, "repeat_event.interval_us", 0);
        if (!n.ok()) return n.error();
        if (n.value() > kLongestInterval.count()) {
          return fail("rule key repeat_event.interval_us must be at most " +
                      std::to_string(kLongestInterval.count()));
        }
        rule.RepeatIntervalUs = n.value();
      }
      if (const Json* stamp = member(v, "stamp")) {
        if (!stamp->is_string()) return fail("rule key repeat_event.stamp must be a string");
        rule.RepeatStamp = stamp->get<std::string>();
      }
    } else if (key == "fill_bytes") {
      s = number(rule.FillBytes, 0);
    } else {
      return fail("unknown rule key " + key);
    }
    if (!s.ok()) return s.error();
  }
  return rule;
}

// The socket of the connection that req came on: the one whose two ends have its ports.
// httplib does not hand the socket to a content provider, so it is looked up among the
// process's descriptors; -1 when not found.
int connectionSocket(int localPort, int remotePort) {
  // Looks through /proc/self/fd for an IPv4 socket whose local and peer ports both match; the
  // first such descriptor is returned. Entries starting with '.' are skipped before atoi, so "."
  // and ".." never turn into descriptor 0.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
  if (!dir) return -1;
  while (dirent* entry = readdir(dir.get())) {
    int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (entry->d_name[0] == '.' || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == localPort &&
        ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == remotePort) {
      return fd;
    }
  }
  return -1;
}

bool peerClosed(int fd) {
  // A zero timeout makes this a check, not a wait: with nothing to report, the peer counts as
  // still there.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  // Readable with no hang-up flag: peeking one byte tells an orderly close (recv returns 0) from
  // pending data, which counts as open.
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Holds the connection silent for ms (-1: without limit). False when the client went away or
// the service is stopping.
bool stall(long long ms, int fd, const std::atomic<bool>& stopping) {
  // -1 survives the min, and the loop then runs on ms < 0 alone; when fd is -1 (no socket found),
  // only stopping ends such a stall.
  ms = std::min<long long>(ms, kLongestWait.count());
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (ms < 0 || std::chrono::steady_clock::now() < until) {
    if (stopping || (fd >= 0 && peerClosed(fd))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Writes the parts of one answer, pausing between writes as the rule asks.
class Writer {
 public:
  Writer(httplib::DataSink& sink, const Rule& rule, const std::atomic<bool>& stopping)
      : sink(sink), rule(rule), stopping(stopping) {}

  // The first write goes out at once and every later one waits PieceDelayMs first. False when
  // stopping interrupts the pause or the sink refuses the bytes.
  bool write(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (wrote && !pauseFor(std::chrono::milliseconds(rule.PieceDelayMs), stopping)) return false;
    wrote = true;
    return sink.write(bytes.data(), bytes.size());
  }
  // Body and pieces: one write, or one per byte when the rule drips.
  bool piece(std::string_view bytes) {
    // With drip, body "abc" and a 100 ms delay, this makes three writes with two 100 ms pauses.
    // Since wrote stays set, pieces that follow also pause before their first byte.
    if (!rule.Drip) return write(bytes);
    for (size_t i = 0; i < bytes.size(); ++i)
      if (!write(bytes.substr(i, 1))) return false;
    return true;
  }
  // Bulk output: gathered into large writes unless the rule paces its writes.
  bool bulk(std::string_view bytes) {
    // A paced rule writes each bulk piece on its own, so its pauses fall between them.
    if (rule.PieceDelayMs > 0) return write(bytes);
    batch.append(bytes);
    // True while the batch is under 64 KiB; reaching that size writes it out.
    return batch.size() < kBatchBytes || flush();
  }
  bool flush() {
    // An empty batch reaches write as empty bytes, which returns true without writing.
    std::string out;
    out.swap(batch);
    return write(out);
  }

 private:
  httplib::DataSink& sink;
  const Rule& rule;
  const std::atomic<bool>& stopping;
  std::string batch;
  bool wrote = false;
};

// fill_bytes as comment lines, which a reader of the stream passes over: the size of the body
// is what counts, not what it says.
bool fillEventStream(Writer& w, long long n) {
  while (n > 0) {
    // Each block holds exactly take bytes: ":" plus x's plus a blank line, or bare newlines when
    // under 3. For example n = 2050 gives 1024, 1024, then "\n\n".
    long long take = std::min<long long>(n, 1024);
    std::string block =
        take >= 3 ? ":" + std::string(take - 3, 'x') + "\n\n" : std::string(take, '\n');
    if (!w.bulk(block)) return false;
    n -= take;
  }
  return w.flush();
}

// fill_bytes as one run answer whose content is long enough for the body to have n bytes.
bool fillJSON(Writer& w, long long n) {
  const std::string head = R"({"error":null,"result":{"content":")",
                    tail = R"(","content_type":"text","type":"ai"},"status":"success"})";
  // With n larger than head plus tail, the body is exactly n bytes. A smaller n still yields head
  // and tail whole. The content is all 'x', so no JSON escaping can change its length.
  long long content = std::max<long long>(0, n - static_cast<long long>(head.size() + tail.size()));
  if (!w.bulk(head)) return false;
  // For content 70000: a piece of 65536, then one of 4464, and then the count is negative and the
  // loop ends.
  for (; content > 0; content -= kBatchBytes)
    if (!w.bulk(std::string(std::min<long long>(content, kBatchBytes), 'x'))) return false;
  return w.bulk(tail) && w.flush();
}

// The event with every occurrence of stamp replaced by the steady clock's nanoseconds now.
std::string stamped(const std::string& event, const std::string& stamp) {
  // One timestamp is taken per call, so every occurrence in the event gets the same value. The
  // only caller passes a non-empty stamp.
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
  std::string out;
  size_t from = 0;
  for (size_t at; (at = event.find(stamp, from)) != std::string::npos; from = at + stamp.size()) {
    out.append(event, from, at - from);
    out += now;
  }
  out.append(event, from);
  return out;
}

// Paced or stamped repeats: each event is its own write, made when it falls due on a fixed
// schedule, so a late write does not push back the ones after it.
bool repeatPaced(httplib::DataSink& sink, const Rule& rule, const std::string& event,
                 const std::atomic<bool>& stopping) {
  // The first event is due at once and the i-th one i intervals later. After a late write the next
  // ones are already due, so they go out without sleeping until the schedule is met.
  auto due = std::chrono::steady_clock::now();
  for (long long i = 0; i < rule.RepeatCount;
       ++i, due += std::chrono::microseconds(rule.RepeatIntervalUs)) {
    for (auto now = std::chrono::steady_clock::now(); now < due;
         now = std::chrono::steady_clock::now()) {
      if (stopping) return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20)));
    }
    if (stopping) return false;
    const std::string out = rule.RepeatStamp.empty() ? event : stamped(event, rule.RepeatStamp);
    if (!sink.write(out.data(), out.size())) return false;
  }
  return true;
}

// Status, body, content type and piece delay alone keep a rule plain; a lone body is one write, so
// the delay never applies.
bool plain(const Rule& rule) {
  return rule.Pieces.empty() && !rule.Drip && rule.StallMs == 0 && !rule.Drop &&
         !rule.RepeatPayload && rule.FillBytes == 0;
}

}  // namespace

// One bad rule rejects the whole list; an empty array gives no rules.
Expected<std::vector<Rule>> parseRules(std::string_view text) {
  Expected<Json> parsed = parseJSON(text);
  if (!parsed.ok()) return wrap(parsed.error(), "rules are not JSON");
  if (!parsed.value().is_array()) return fail("rules must be a JSON array");
  std::vector<Rule> rules;
  for (const Json& item : parsed.value()) {
    Expected<Rule> rule = ruleOf(item);
    if (!rule.ok()) return rule.error();
    rules.push_back(std::move(rule.value()));
  }
  return rules;
}

void RuleBook::replace(std::vector<Rule> newRules) {
  std::lock_guard<std::mutex> lock(mu);
  rules = std::move(newRules);
}

// The earliest rule in the list wins, and methods compare without regard to case. A rule with
// Times 0 is skipped, -1 never counts down, and a positive count is erased when it reaches 0. The
// returned copy is taken before that, so the erase is safe and the loop returns right after it.
std::optional<Rule> RuleBook::take(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (it->Times == 0) continue;
    if (!it->Method.empty() && strcasecmp(it->Method.c_str(), method.c_str()) != 0) continue;
    if (!endsWith(path, it->PathSuffix)) continue;
    Rule rule = *it;
    if (it->Times > 0 && --it->Times == 0) rules.erase(it);
    return rule;
  }
  return std::nullopt;
}

bool pauseFor(std::chrono::milliseconds ms, const std::atomic<bool>& stopping) {
  // Capped at a day. True once the deadline passes; false when stopping is already set, even for a
  // zero wait.
  auto until = std::chrono::steady_clock::now() + std::min(ms, kLongestWait);
  while (!stopping) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  return false;
}

void answerWithRule(const Rule& rule, const httplib::Request& req, httplib::Response& res,
                    const std::atomic<bool>& stopping) {
  res.status = rule.StatusCode;
  const bool eventStream = endsWith(req.path, "/stream");
  // A rule's own content type wins; otherwise the path decides between an event stream and JSON.
  std::string type = !rule.ContentType.empty() ? rule.ContentType
                     : eventStream             ? "text/event-stream"
                                               : "application/json";
  if (plain(rule)) {
    res.set_content(rule.Body, type);
    return;
  }
  // Chunked, so that every write leaves at once and a drop leaves the body unfinished.
  const bool sse = type.find("event-stream") != std::string::npos;
  // The ports and the rule are copied into the provider, which runs after this function returns.
  // stopping is held by reference, which is why it must outlive res.
  const int localPort = req.local_port, remotePort = req.remote_port;
  res.set_chunked_content_provider(
      type, [rule, sse, localPort, remotePort, &stopping](size_t, httplib::DataSink& sink) {
        Writer w(sink, rule, stopping);
        if (!w.piece(rule.Body)) return false;
        if (rule.FillBytes > 0 &&
            !(sse ? fillEventStream(w, rule.FillBytes) : fillJSON(w, rule.FillBytes))) {
          return false;
        }
        if (rule.RepeatPayload) {
          const std::string event = "data: " + writeJSON(*rule.RepeatPayload) + "\n\n";
          if (rule.RepeatIntervalUs > 0 || !rule.RepeatStamp.empty()) {
            // The flush sends the batched body and fill first, so they come before the repeats,
            // which then go straight to the sink without the Writer's piece delay.
            if (!w.flush() || !repeatPaced(sink, rule, event, stopping)) return false;
          } else {
            // Unpaced repeats join the batch, and stopping is checked before each one.
            for (long long i = 0; i < rule.RepeatCount; ++i)
              if (stopping || !w.bulk(event)) return false;
            if (!w.flush()) return false;
          }
        }
        for (const std::string& piece : rule.Pieces)
          if (!w.piece(piece)) return false;
        if (rule.StallMs != 0 &&
            !stall(rule.StallMs, connectionSocket(localPort, remotePort), stopping)) {
          return false;
        }
        if (rule.Drop) return false;  // httplib closes the connection without the last chunk
        // Reached only after every write succeeded and the stall, if any, ran its full length.
        sink.done();
        return true;
      });
}

}  // namespace corvane::demo
