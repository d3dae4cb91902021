/*
 * Serves an agent HTTP API over httplib: creating, listing and inspecting threads, their history,
 * and blocking or streaming runs. /_demo/ control endpoints manage rules, releases and a log of
 * received requests. handle unwraps absolute targets, sends control paths aside, records every
 * other request, lets a matching rule shape or replace the answer, and otherwise routes by path
 * segments. A blocking run stores its whole turn at once. A streaming run plays on its own worker
 * thread, which publishes SSE lines to a shared Run buffer and stores each message as soon as the
 * event that finishes it is published. mu guards threads, runs and the recorded log; each Run has
 * its own lock.
 */
#include "demo_service.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace corvane::demo {
namespace {

// Requests kept for GET /_demo/requests; the oldest go first, so a long demo session stays small.
constexpr size_t kMaxRecorded = 10000;
// Titles are cut to this many characters, not bytes, of the thread's first message.
constexpr size_t kTitleChars = 40;

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(writeJSON(body), "application/json");
}

void notFound(httplib::Response& res, const std::string& what) {
  answer(res, 404, {{"detail", what + " not found"}});
}

// Value of one hex digit in either case, or -1 so the caller leaves the escape undecoded.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment with its %XX escapes undone; a stray % stays as it is.
std::string decodeSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    // The check i + 2 < size makes sure both digits exist, so "a%2Fb" decodes to "a/b" while "50%"
    // and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
        (lo = hexValue(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The segments of the request target's path, split before decoding so that an escaped slash
// stays inside its thread id.
std::vector<std::string> pathSegments(const std::string& target) {
  std::string_view path(target);
  path = path.substr(0, path.find('?'));
  std::vector<std::string> segments;
  // Starts after the leading slash. A trailing slash yields a final empty segment, so
  // "/api/v1/thread/" gives api, v1, thread and "".
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(decodeSegment(path.substr(start, end - start)));
    start = end + 1;
  }
  return segments;
}

std::string newThreadID() {
  // The generator is static and shared, so the mutex serialises its use; the output has the
  // version-4 UUID layout with the variant bits set.
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[40];
  unsigned long long a = random(), b = random();
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-%04llx-%012llx", a >> 32,
                (a >> 16) & 0xffff, a & 0xfff, 0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
  return buf;
}

// The first n characters of s; the cut never splits a UTF-8 sequence.
std::string firstChars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes look like 10xxxxxx, so only lead bytes are counted and the cut falls
    // before the (n+1)th one: n=2 on "héllo" returns "hé".
    bool starts = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts && chars++ == n) return s.substr(0, i);
  }
  return s;
}

std::string queryOf(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

}  // namespace

Service::Service(ServiceOptions options, std::vector<Rule> initialRules)
    : options(std::move(options)) {
  // Initial rules go through the same replace as POST /_demo/rules.
  rules.replace(std::move(initialRules));
}

Service::~Service() {
  // stopping is set first so paced or held runs and waiting stream providers return early. The run
  // list is swapped out under the lock and joined outside it, because each worker takes mu to
  // store its messages.
  stopping = true;
  std::list<RunThread> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    all.swap(runs);
  }
  for (RunThread& r : all) r.worker.join();
}

void Service::attach(httplib::Server& server) {
  // A catch-all pattern for every method hands all routing to handle.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  // httplib refuses a POST that has neither Content-Length nor a chunked body with 400 before
  // any handler runs; such a request simply has an empty body, so it is served here instead.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Requests with a length or a chunked body, and every GET or DELETE, go on to normal routing.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding") ||
        req.method == "GET" || req.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

void Service::handle(const httplib::Request& req, httplib::Response& res) {
  // A request target in absolute form ("https://host:port/path"), which an HTTP/1.1 server must
  // accept and some clients send (Wine's WinHTTP through a proxy's tunnel): served by its path.
  if (!req.target.empty() && req.target[0] != '/' && req.target.find("://") != std::string::npos) {
    auto pathOf = [](const std::string& absolute) {
      size_t slash = absolute.find('/', absolute.find("://") + 3);
      return slash == std::string::npos ? std::string("/") : absolute.substr(slash);
    };
    httplib::Request byPath = req;
    byPath.target = pathOf(req.target);
    byPath.path = pathOf(req.path);
    return handle(byPath, res);
  }
  // Control requests are neither recorded nor matched against rules.
  if (req.path.rfind("/_demo/", 0) == 0) return control(req, res);
  // Recording comes before the rule check, so a request answered by a rule still appears in the
  // log.
  record(req);
  if (std::optional<Rule> rule = rules.take(req.method, req.path)) {
    // A cut lets the agent's normal run play; every other rule replaces the answer.
    if (rule->CutAfterEvents >= 0 || rule->HoldAfterEvents >= 0) {
      return route(req, res, rule->CutAfterEvents, rule->HoldAfterEvents);
    }
    return answerWithRule(*rule, req, res, stopping);
  }
  route(req, res);
}

void Service::control(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/_demo/rules" && req.method == "POST") {
    Expected<std::vector<Rule>> parsed = parseRules(req.body);
    if (!parsed.ok()) return answer(res, 400, {{"detail", parsed.error().Text}});
    // The count is read before the rules are moved away.
    size_t n = parsed.value().size();
    rules.replace(std::move(parsed.value()));
    return answer(res, 200, {{"rules", n}});
  }
  if (req.path == "/_demo/rules" && req.method == "DELETE") {
    rules.replace({});
    return answer(res, 200, Json::object());
  }
  if (req.path == "/_demo/release" && req.method == "POST") {
    // A held run waits until this counter exceeds the value it saw when its stream began, so one
    // release frees every run held at that moment.
    ++releases;
    return answer(res, 200, Json::object());
  }
  if (req.path == "/_demo/requests" && req.method == "GET") {
    std::lock_guard<std::mutex> lock(mu);
    Json all = Json::array();
    // The log is copied under the lock so the answer reflects one consistent moment.
    for (const Json& r : recorded) all.push_back(r);
    return answer(res, 200, all);
  }
  if (req.path == "/_demo/requests" && req.method == "DELETE") {
    std::lock_guard<std::mutex> lock(mu);
    recorded.clear();
    return answer(res, 200, Json::object());
  }
  notFound(res, "control endpoint");
}

void Service::record(const httplib::Request& req) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds the connection's addresses as headers; the client never sent them.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    // Repeated headers are joined into one comma-separated value; names and values pass through
    // toValidUTF8 first.
    Json& slot = headers[toValidUTF8(name)];
    slot =
        slot.is_null() ? toValidUTF8(value) : slot.get<std::string>() + ", " + toValidUTF8(value);
  }
  Json entry = {{"method", req.method},
                {"path", toValidUTF8(req.path)},
                {"query", toValidUTF8(queryOf(req.target))},
                {"target", toValidUTF8(req.target)},
                {"headers", std::move(headers)},
                {"body", toValidUTF8(req.body)},
                // Tells the client's connections apart: requests over one share it.
                {"remote_port", req.remote_port}};
  std::lock_guard<std::mutex> lock(mu);
  recorded.push_back(std::move(entry));
  // Past kMaxRecorded, the oldest entry is dropped, one per new request.
  if (recorded.size() > kMaxRecorded) recorded.pop_front();
}

void Service::route(const httplib::Request& req, httplib::Response& res, long long cutAfterEvents,
                    long long holdAfterEvents) {
  // Segments come from the raw target so escapes are undone per segment:
  // "/api/v1/thread/a%2Fb/run" has the id "a/b".
  std::vector<std::string> s = pathSegments(req.target);
  if (s.size() < 3 || s[0] != "api" || s[1] != "v1" || s[2] != "thread") {
    return notFound(res, "path");
  }
  // Both "/api/v1/thread" and "/api/v1/thread/" name the collection.
  const bool collection = s.size() == 3 || (s.size() == 4 && s[3].empty());
  if (collection && req.method == "POST") return createThread(req, res);
  if (collection && req.method == "GET") return listThreads(req, res);
  // A thread operation needs exactly an id and an op, so extra segments or an empty id give 404.
  if (s.size() != 5 || s[3].empty()) return notFound(res, "path");
  const std::string& id = s[3];
  const std::string& op = s[4];
  if (op == "status" && req.method == "GET") return threadStatus(id, res);
  if (op == "history" && req.method == "GET") return history(id, req, res);
  if (op == "run" && req.method == "POST") return run(id, req, res);
  if (op == "stream" && req.method == "POST") {
    return stream(id, req, res, cutAfterEvents, holdAfterEvents);
  }
  notFound(res, "path");
}

void Service::createThread(const httplib::Request& req, httplib::Response& res) {
  std::string graph = req.get_param_value("graph_name");
  std::string id = req.has_param("thread_id") ? req.get_param_value("thread_id") : "";
  // An absent or empty thread_id gets a random id; an id that already exists is refused with 409.
  if (id.empty()) id = newThreadID();
  std::lock_guard<std::mutex> lock(mu);
  if (threads.count(id)) return answer(res, 409, {{"detail", "thread already exists"}});
  threads[id].GraphName = graph;
  answer(res, 201, {{"thread_id", id}, {"graph_name", graph}});
}

void Service::listThreads(const httplib::Request& req, httplib::Response& res) {
  // Filtering depends on the parameter's presence, so "?graph_name=" lists only threads with an
  // empty graph name.
  const bool filtered = req.has_param("graph_name");
  const std::string graph = req.get_param_value("graph_name");
  Json list = Json::object();
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [id, t] : threads) {
    if (filtered && t.GraphName != graph) continue;
    // A thread is busy while any streaming run on it is still playing.
    list[id] = {{"title", t.Title},
                {"graph_name", t.GraphName},
                {"status", t.Running > 0 ? "busy" : "idle"}};
  }
  answer(res, 200, list);
}

void Service::threadStatus(const std::string& id, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = threads.find(id);
  if (it == threads.end()) return notFound(res, "thread");
  answer(res, 200, {{"thread_id", id}, {"status", it->second.Running > 0 ? "busy" : "idle"}});
}

void Service::history(const std::string& id, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = threads.find(id);
  if (it == threads.end()) return notFound(res, "thread");
  const Thread& t = it->second;
  Json body = {{"thread_id", id},
               {"graph_name", t.GraphName},
               {"messages", t.Messages},
               {"total", t.Messages.size()}};
  // Node executions are included only when the parameter is exactly "true".
  if (req.get_param_value("include_node_history") == "true") {
    body["node_executions"] = t.NodeExecutions;
  }
  answer(res, 200, body);
}

std::optional<Turn> Service::play(const std::string& id, const httplib::Request& req,
                                  httplib::Response& res) {
  {
    // The lock covers only the existence check; parsing and playing the turn run outside it.
    std::lock_guard<std::mutex> lock(mu);
    if (!threads.count(id)) {
      notFound(res, "thread");
      return std::nullopt;
    }
  }
  Expected<Json> body = parseJSON(req.body);
  if (!body.ok()) {
    answer(res, 400, {{"detail", "the body is not JSON: " + body.error().Text}});
    return std::nullopt;
  }
  // Answers 400 for a body that is not JSON and 422 when "inputs" is missing or not an object;
  // nothing is stored on these paths.
  const Json* inputs = member(body.value(), "inputs");
  if (inputs == nullptr || !inputs->is_object()) {
    answer(res, 422, {{"detail", "inputs must be an object"}});
    return std::nullopt;
  }
  const Json* userInput = member(*inputs, options.UserInputField);
  std::string userText;
  if (userInput != nullptr)
    userText = userInput->is_string() ? userInput->get<std::string>() : writeJSON(*userInput);
  return playTurn(userText, options.Agent, textOf(*inputs, "model"));
}

Service::Stored Service::storeBegin(Thread& t, const Turn& turn) {
  if (t.Messages.empty() && !turn.Messages.empty()) {
    // The title is set only for the first turn on an empty thread, from the first message, which
    // is the human message.
    t.Title = firstChars(textOf(turn.Messages[0], "content"), kTitleChars);
  }
  // Stored holds the index of this run's node execution and how many of the turn's messages are
  // stored so far; storing with zero events played saves the human message at once.
  Stored stored{t.NodeExecutions.size(), 0};
  t.NodeExecutions.push_back({{"nodes", Json::array()}, {"messages", Json::array()}});
  storeFinished(t, turn, stored, 0);
  return stored;
}

void Service::storeFinished(Thread& t, const Turn& turn, Stored& stored, size_t played) {
  auto kept = [&](Json m) {
    // Unless StoreCallIDs is set, call ids are removed from the stored copies only; the streamed
    // events keep them.
    if (!options.StoreCallIDs && m.contains("tool_calls")) {
      for (Json& call : m["tool_calls"]) call.erase("id");
    }
    return m;
  };
  Json& run = t.NodeExecutions[stored.Execution];
  for (; stored.Messages < turn.FinishedAfter.size(); ++stored.Messages) {
    // FinishedAfter never decreases, so the first unfinished message ends the loop, and the next
    // call resumes from stored.Messages.
    if (turn.FinishedAfter[stored.Messages] > played) break;
    t.Messages.push_back(kept(turn.Messages[stored.Messages]));
    const Json& m = turn.NodeMessages[stored.Messages];
    run["messages"].push_back(kept(m));
    // The nodes that have finished something, in the order of their first run.
    const std::string node = textOf(m, "name");
    if (!node.empty() &&
        std::find(run["nodes"].begin(), run["nodes"].end(), node) == run["nodes"].end()) {
      run["nodes"].push_back(node);
    }
  }
}

void Service::storeEnd(Thread& t, const Turn& turn, Stored& stored) {
  storeFinished(t, turn, stored, turn.Events.size());
  Json& run = t.NodeExecutions[stored.Execution];
  // The turn's own node list, in first-run order, replaces the one built from finished messages.
  run["nodes"] = Json(turn.Nodes);
  // A failed run keeps its error with its messages, as services of this kind do.
  if (!turn.Error.empty()) run["error"] = turn.Error;
}

void Service::store(Thread& t, const Turn& turn) {
  Stored stored = storeBegin(t, turn);
  storeEnd(t, turn, stored);
}

void Service::run(const std::string& id, const httplib::Request& req, httplib::Response& res) {
  std::optional<Turn> turn = play(id, req, res);
  if (!turn) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A blocking run stores its whole turn at once and never marks the thread busy.
    store(threads[id], *turn);
  }
  const bool failed = !turn->Error.empty();
  // A failed run still answers 200, with status "error", an empty reply and the error text.
  answer(res, 200,
         {{"status", failed ? "error" : "success"},
          {"thread_id", id},
          {"result", {{"type", "ai"}, {"content_type", "text"}, {"content", turn->Reply}}},
          {"error", failed ? Json(turn->Error) : Json(nullptr)}});
}

void Service::playRun(const std::string& id, Turn turn, const std::shared_ptr<Run>& run,
                      long long holdAfterEvents, long long releaseCount) {
  Stored stored;
  {
    std::lock_guard<std::mutex> lock(mu);
    stored = storeBegin(threads[id], turn);
  }
  // One event at a time, paced, so a client sees the run unfold as a model would.
  for (size_t i = 0; i < turn.Events.size(); ++i) {
    // DelayMs separates events but does not precede the first. A false result from pauseFor ends
    // the playing; the turn is still stored and the end marker published below.
    if (i > 0 && !pauseFor(std::chrono::milliseconds(options.DelayMs), stopping)) break;
    // With hold N, events 0 to N-1 are published, then the worker polls every 10 ms for a release;
    // hold 2 holds back the third event.
    if (static_cast<long long>(i) == holdAfterEvents) {
      while (releases <= releaseCount && pauseFor(std::chrono::milliseconds(10), stopping)) {
      }
    }
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->lines.push_back("data: " + writeJSON(turn.Events[i]) + "\n\n");
      run->published.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu);
    // Each message whose finishing event has just been published is stored right after it, so the
    // history tracks what the client has seen.
    storeFinished(threads[id], turn, stored, i + 1);
  }
  // The rest stored before the end marker leaves: a client that has read the whole stream
  // finds the run in the history and the thread idle.
  {
    std::lock_guard<std::mutex> lock(mu);
    Thread& t = threads[id];
    storeEnd(t, turn, stored);
    // The thread becomes idle only after everything is stored.
    --t.Running;
  }
  std::lock_guard<std::mutex> lock(run->mu);
  run->lines.push_back("data: [DONE]\n\n");
  run->over = true;
  run->published.notify_all();
}

void Service::stream(const std::string& id, const httplib::Request& req, httplib::Response& res,
                     long long cutAfterEvents, long long holdAfterEvents) {
  std::optional<Turn> turn = play(id, req, res);
  if (!turn) return;
  // Shared by the worker, which publishes lines, and the content provider, which reads them; it
  // lives until both release it.
  auto run = std::make_shared<Run>();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Marked busy before the worker starts; playRun takes the mark back at the end.
    ++threads[id].Running;
    // Runs that have ended are joined here, so a long demo session keeps no finished threads.
    for (auto it = runs.begin(); it != runs.end();) {
      if (!*it->ended) {
        ++it;
        continue;
      }
      it->worker.join();
      it = runs.erase(it);
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The release count is read now, so only releases sent after this request free its hold.
    const long long releaseCount = releases;
    // The turn is moved into the worker. ended is set after playRun returns, so a later stream
    // request can join this worker.
    runs.push_back({std::thread([this, id, ended, run, t = std::move(*turn), holdAfterEvents,
                                 releaseCount]() mutable {
                      playRun(id, std::move(t), run, holdAfterEvents, releaseCount);
                      *ended = true;
                    }),
                    ended});
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [this, run, cutAfterEvents](size_t, httplib::DataSink& sink) {
        // The connection only carries the run: when it fails or is cut, the run goes on.
        for (size_t sent = 0;; ++sent) {
          std::string line;
          {
            std::unique_lock<std::mutex> lock(run->mu);
            // Waits for line number sent, polling every 20 ms so that stopping is noticed even
            // without a notify.
            while (run->lines.size() <= sent) {
              if (run->over || stopping) return false;
              run->published.wait_for(lock, std::chrono::milliseconds(20));
            }
            line = run->lines[sent];
          }
          // httplib closes the connection without the body's last chunk.
          if (cutAfterEvents >= 0 && sent == static_cast<size_t>(cutAfterEvents)) return false;
          if (!sink.write(line.data(), line.size())) return false;
          // The end marker ends the loop, so done() completes the chunked body.
          if (line == "data: [DONE]\n\n") break;
        }
        sink.done();
        return true;
      });
}

}  // namespace corvane::demo
