// stream_bench: the streaming path end to end: demo service -> corvane-acp -> stdout.
//
//   stream_bench [--events N] [--reps R] [--paced M] [--rate PER_SECOND] [--sessions S]
//                [--parallel-events P] [--bridge PATH]
//
// Throughput: the demo service streams N token events as fast as it can; the bench sends
// session/prompt and counts notification lines until the prompt's response, R times. Beside each
// run, a libcurl reader in this process reads the same stream, which is the floor: what the
// service and the loopback connection cost without the bridge.
// Latency: the service sends M events at a fixed rate, each stamped with the steady clock at its
// write; the raw reader and the bridge's stdout reader subtract that from their arrival time.
// Memory: the bridge's VmHWM after a small warm-up stream and after the large ones.
// Sessions side by side (--sessions S): one session's turn of P events, then S sessions each
// streaming a turn of P events at the same time in one bridge: aggregate events/s of both, and
// the peak memory that the S - 1 extra turns add.
// --bridge runs another build of corvane-acp, for comparing a change against a baseline.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/gojson.h"
#include "bench_support.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::bench;

namespace {

constexpr const char* kStampMarker = "@ts:";
constexpr std::chrono::seconds kTurnLimit{120};

struct Options {
  long long Events = 100000;
  int Reps = 5;
  long long Paced = 5000;
  long long Rate = 1000;
  long long Sessions = 8;
  long long ParallelEvents = 20000;
  std::string Bridge = CORVANE_ACP_BIN;
};

// The steady clock in nanoseconds, the unit of the service's stamps.
long long nanosOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The send-time stamp in line, or -1.
long long stampIn(std::string_view line) {
  size_t at = line.find(kStampMarker);
  if (at == std::string_view::npos) return -1;
  return std::strtoll(line.data() + at + std::strlen(kStampMarker), nullptr, 10);
}

std::string tokenPayload(const std::string& text) {
  return writeJSON(Json{{"event", "token_stream"}, {"node", "agent"}, {"update_content", text}});
}

std::string streamRule(long long count, long long times, long long intervalUs, bool stamped) {
  Json repeat{{"payload", parseJSON(tokenPayload(stamped ? "@ts:STAMP " : "tok ")).value()},
              {"count", count}};
  if (intervalUs > 0) repeat["interval_us"] = intervalUs;
  if (stamped) repeat["stamp"] = "STAMP";
  Json rule{{"method", "POST"}, {"path_suffix", "/stream"}, {"repeat_event", repeat}};
  if (times > 0) rule["times"] = times;
  return writeJSON(rule);
}

struct ReadResult {
  long long Events = 0;
  double Seconds = 0;
  std::vector<double> LatencyMicros;  // stamped streams only
};

// The raw reader: libcurl in this process, lines split, events counted and stamps read, nothing
// else.
struct RawReader {
  std::string line;
  ReadResult result;

  void take(std::string_view bytes, Clock::time_point arrival) {
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        line.append(bytes);
        return;
      }
      line.append(bytes.substr(0, nl));
      bytes.remove_prefix(nl + 1);
      if (line.rfind("data: ", 0) == 0) {
        ++result.Events;
        long long stamp = stampIn(line);
        if (stamp > 0) {
          result.LatencyMicros.push_back((nanosOf(arrival) - stamp) / 1000.0);
        }
      }
      line.clear();
    }
  }
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    static_cast<RawReader*>(self)->take(std::string_view(data, size * count), Clock::now());
    return size * count;
  }
};

std::optional<ReadResult> readRaw(const std::string& baseURL) {
  RawReader reader;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::nullopt;
  const std::string url = baseURL + "/api/v1/thread/raw-reader/stream";
  const std::string body = R"({"files":[],"inputs":{"user_input":"bench"}})";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: text/event-stream");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, RawReader::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reader);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(kTurnLimit.count()));
  const auto t0 = Clock::now();
  CURLcode code = curl_easy_perform(easy);
  reader.result.Seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) {
    std::fprintf(stderr, "raw reader: %s\n", curl_easy_strerror(code));
    return std::nullopt;
  }
  return reader.result;
}

// One bridge process with one session.
class BridgeRun {
 public:
  BridgeRun(const std::string& program, const std::string& serviceURL)
      : child(program, {"-service-url", serviceURL, "-agent-name", "bench"}) {}

  bool open() {
    if (!child.started()) return false;
    child.writeLine(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})");
    if (!child.readLine(std::chrono::seconds(10))) return false;
    std::optional<std::string> id = newSession();
    if (!id) return false;
    sessionID = *id;
    return true;
  }

  // A further session of the same bridge.
  std::optional<std::string> newSession() {
    child.writeLine(writeJSON(Json{{"jsonrpc", "2.0"},
                                   {"id", nextID++},
                                   {"method", "session/new"},
                                   {"params", {{"cwd", "/tmp"}, {"mcpServers", Json::array()}}}}));
    std::optional<std::string_view> line = child.readLine(std::chrono::seconds(10));
    if (!line) return std::nullopt;
    Expected<Json> answer = parseJSON(*line);
    if (!answer.ok()) return std::nullopt;
    std::string id = textOf(*member(answer.value(), "result"), "sessionId");
    if (id.empty()) return std::nullopt;
    return id;
  }

  // One turn on each of sessions, all sent at once: the notifications up to the last response,
  // counted, and the time until that response.
  std::optional<ReadResult> promptAll(const std::vector<std::string>& sessions) {
    ReadResult r;
    const auto t0 = Clock::now();
    size_t open = 0;
    for (const std::string& session : sessions) {
      child.writeLine(writeJSON(promptRequest(nextID++, session)));
      ++open;
    }
    while (open > 0) {
      std::optional<std::string_view> line = child.readLine(kTurnLimit);
      if (!line) {
        std::fprintf(stderr, "bridge: %zu prompts not answered\n", open);
        return std::nullopt;
      }
      if (line->find("\"method\":\"session/update\"") != std::string_view::npos) {
        if (line->find("\"session_info_update\"") == std::string_view::npos) ++r.Events;
      } else if (line->find("end_turn") != std::string_view::npos) {
        --open;
      } else {
        std::fprintf(stderr, "bridge: unexpected line %.*s\n", static_cast<int>(line->size()),
                     line->data());
        return std::nullopt;
      }
    }
    r.Seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
  }

  static Json promptRequest(int id, const std::string& session) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "session/prompt"},
                {"params",
                 {{"sessionId", session},
                  {"prompt", Json::array({{{"type", "text"}, {"text", "bench"}}})}}}};
  }

  const std::string& firstSession() const { return sessionID; }

  // One prompt turn: the notifications up to its response, counted and timed.
  std::optional<ReadResult> prompt() {
    const int id = nextID++;
    const std::string idKey = "\"id\":" + std::to_string(id) + ",";
    Json request = promptRequest(id, sessionID);
    ReadResult r;
    const auto t0 = Clock::now();
    child.writeLine(writeJSON(request));
    for (;;) {
      std::optional<std::string_view> line = child.readLine(kTurnLimit);
      if (!line) {
        std::fprintf(stderr, "bridge: no response to the prompt\n");
        return std::nullopt;
      }
      if (line->find("\"method\":\"session/update\"") != std::string_view::npos) {
        // The turn's closing thread info is no event of the stream.
        if (line->find("\"session_info_update\"") != std::string_view::npos) continue;
        ++r.Events;
        long long stamp = stampIn(*line);
        if (stamp > 0) {
          r.LatencyMicros.push_back((nanosOf(child.lastArrival()) - stamp) / 1000.0);
        }
        continue;
      }
      if (line->find(idKey) != std::string_view::npos) {
        r.Seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (line->find("end_turn") == std::string_view::npos) {
          std::fprintf(stderr, "bridge: unexpected response %.*s\n", static_cast<int>(line->size()),
                       line->data());
          return std::nullopt;
        }
        return r;
      }
    }
  }

  pid_t pid() const { return child.id(); }
  double hwmMiB() const { return statusKiB(child.id(), "VmHWM") / 1024.0; }
  double rssMiB() const { return statusKiB(child.id(), "VmRSS") / 1024.0; }

 private:
  Child child;
  std::string sessionID;
  int nextID = 10;
};

void printRates(const char* what, const std::vector<double>& eps) {
  Summary s = summarize(eps);
  std::printf("  %-30s median %10.0f  min %10.0f  max %10.0f events/s\n", what, s.Median, s.Min,
              s.Max);
}

void printLatency(const char* what, const std::vector<double>& micros) {
  Summary s = summarize(micros);
  std::printf("  %-30s median %8.1f  p90 %8.1f  p99 %8.1f  max %9.1f us  (%zu events)\n", what,
              s.Median, s.P90, s.P99, s.Max, micros.size());
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    auto value = [&](long long& into, long long min) {
      if (i + 1 >= argc) return false;
      into = std::atoll(argv[++i]);
      return into >= min;
    };
    long long reps = 0;
    bool ok = false;
    if (std::strcmp(argv[i], "--events") == 0) {
      ok = value(o.Events, 1);
    } else if (std::strcmp(argv[i], "--reps") == 0) {
      ok = value(reps, 1) && reps <= 100;
      o.Reps = static_cast<int>(reps);
    } else if (std::strcmp(argv[i], "--paced") == 0) {
      ok = value(o.Paced, 0);
    } else if (std::strcmp(argv[i], "--rate") == 0) {
      ok = value(o.Rate, 1) && o.Rate <= 1000000;
    } else if (std::strcmp(argv[i], "--sessions") == 0) {
      ok = value(o.Sessions, 0) && o.Sessions <= 32;
    } else if (std::strcmp(argv[i], "--parallel-events") == 0) {
      ok = value(o.ParallelEvents, 1);
    } else if (std::strcmp(argv[i], "--bridge") == 0 && i + 1 < argc) {
      o.Bridge = argv[++i];
      ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: stream_bench [--events N] [--reps R] [--paced M] [--rate PER_SECOND] "
                 "[--sessions S] [--parallel-events P] [--bridge PATH]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  DemoService service;
  if (!service.started()) {
    std::fprintf(stderr, "demo service: %s\n", service.startError().c_str());
    return 1;
  }
  const std::string rules =
      "[" + streamRule(1000, 1, 0, false) + "," + streamRule(opt.Events, 0, 0, false) + "]";
  if (Status set = service.setRules(rules); !set.ok()) {
    std::fprintf(stderr, "rules: %s\n", set.error().Text.c_str());
    return 1;
  }

  BridgeRun bridge(opt.Bridge, service.url());
  if (!bridge.open()) {
    std::fprintf(stderr, "the bridge did not start a session\n");
    return 1;
  }
  // The warm-up turn pays for libcurl's set-up, the thread's creation and the connection.
  std::optional<ReadResult> warm = bridge.prompt();
  if (!warm || warm->Events != 1000) {
    std::fprintf(stderr, "warm-up turn failed\n");
    return 1;
  }
  const double baseHWM = bridge.hwmMiB();
  double firstHWM = 0;

  std::vector<double> rawRates, bridgeRates, bridgeCPU, serviceCPU;
  for (int rep = 0; rep < opt.Reps; ++rep) {
    std::optional<ReadResult> raw = readRaw(service.url());
    const long long bridgeCPU0 = cpuMicros(bridge.pid());
    const long long serviceCPU0 = cpuMicros(service.process().pid());
    std::optional<ReadResult> viaBridge = bridge.prompt();
    const long long bridgeCPU1 = cpuMicros(bridge.pid());
    const long long serviceCPU1 = cpuMicros(service.process().pid());
    if (!raw || !viaBridge || raw->Events != opt.Events || viaBridge->Events != opt.Events) {
      std::fprintf(stderr, "run %d: events lost (raw %lld, bridge %lld of %lld)\n", rep,
                   raw ? raw->Events : -1, viaBridge ? viaBridge->Events : -1, opt.Events);
      return 1;
    }
    if (rep == 0) firstHWM = bridge.hwmMiB();
    rawRates.push_back(raw->Events / raw->Seconds);
    bridgeRates.push_back(viaBridge->Events / viaBridge->Seconds);
    bridgeCPU.push_back(static_cast<double>(bridgeCPU1 - bridgeCPU0) / opt.Events);
    serviceCPU.push_back(static_cast<double>(serviceCPU1 - serviceCPU0) / opt.Events);
  }
  const double lastHWM = bridge.hwmMiB();

  std::printf("Throughput: %lld token events per turn, %d runs\n", opt.Events, opt.Reps);
  printRates("raw libcurl reader", rawRates);
  printRates("corvane-acp end to end", bridgeRates);
  Summary cpu = summarize(bridgeCPU), svc = summarize(serviceCPU);
  std::printf("  %-30s median %8.2f us per event (service: %.2f us per event)\n",
              "bridge CPU (user+sys)", cpu.Median, svc.Median);
  std::printf("Memory of corvane-acp (VmHWM)\n");
  std::printf("  after a 1000-event warm-up turn %8.2f MiB\n", baseHWM);
  std::printf("  after the first %lld-event turn %8.2f MiB (growth %+.2f MiB)\n", opt.Events,
              firstHWM, firstHWM - baseHWM);
  std::printf("  after all %d turns              %8.2f MiB (growth %+.2f MiB)\n", opt.Reps, lastHWM,
              lastHWM - baseHWM);

  if (opt.Paced > 0) {
    const long long interval = 1000000 / opt.Rate;
    if (Status set = service.setRules("[" + streamRule(opt.Paced, 0, interval, true) + "]");
        !set.ok()) {
      std::fprintf(stderr, "rules: %s\n", set.error().Text.c_str());
      return 1;
    }
    std::optional<ReadResult> raw = readRaw(service.url());
    std::optional<ReadResult> viaBridge = bridge.prompt();
    if (!raw || !viaBridge || raw->LatencyMicros.size() != static_cast<size_t>(opt.Paced) ||
        viaBridge->LatencyMicros.size() != static_cast<size_t>(opt.Paced)) {
      std::fprintf(stderr, "paced run: stamped events lost\n");
      return 1;
    }
    std::printf(
        "Latency: %lld stamped events at %lld events/s, write in the service to read here\n",
        opt.Paced, opt.Rate);
    printLatency("raw libcurl reader", raw->LatencyMicros);
    printLatency("corvane-acp stdout", viaBridge->LatencyMicros);
    Summary r = summarize(raw->LatencyMicros), b = summarize(viaBridge->LatencyMicros);
    std::printf("  %-30s median %+8.1f  p99 %+8.1f us\n", "bridge minus raw", b.Median - r.Median,
                b.P99 - r.P99);
    std::printf("  VmHWM after the paced turn     %8.2f MiB\n", bridge.hwmMiB());
  }
  if (opt.Sessions > 1) {
    // Its own bridge, so that the peaks above do not hide this one's.
    if (Status set = service.setRules("[" + streamRule(1000, 1, 0, false) + "," +
                                      streamRule(opt.ParallelEvents, 0, 0, false) + "]");
        !set.ok()) {
      std::fprintf(stderr, "rules: %s\n", set.error().Text.c_str());
      return 1;
    }
    BridgeRun many(opt.Bridge, service.url());
    if (!many.open() || !many.prompt()) {
      std::fprintf(stderr, "the bridge for the parallel run did not start\n");
      return 1;
    }
    std::vector<double> singleRates, parallelRates, singleCPU, parallelCPU, singleSvc, parallelSvc;
    // CPU of the bridge and of the service per event, over fn.
    auto measured = [&](auto fn, std::vector<double>& bridgeCPU, std::vector<double>& serviceCPU) {
      const long long b0 = cpuMicros(many.pid()), s0 = cpuMicros(service.process().pid());
      std::optional<ReadResult> r = fn();
      const long long b1 = cpuMicros(many.pid()), s1 = cpuMicros(service.process().pid());
      if (r && r->Events > 0) {
        bridgeCPU.push_back(static_cast<double>(b1 - b0) / r->Events);
        serviceCPU.push_back(static_cast<double>(s1 - s0) / r->Events);
      }
      return r;
    };
    for (int rep = 0; rep < opt.Reps; ++rep) {
      std::optional<ReadResult> one =
          measured([&] { return many.promptAll({many.firstSession()}); }, singleCPU, singleSvc);
      if (!one || one->Events != opt.ParallelEvents) {
        std::fprintf(stderr, "single turn: events lost\n");
        return 1;
      }
      singleRates.push_back(one->Events / one->Seconds);
    }
    const double singleHWM = many.hwmMiB();
    std::vector<std::string> sessions{many.firstSession()};
    while (sessions.size() < static_cast<size_t>(opt.Sessions)) {
      std::optional<std::string> id = many.newSession();
      if (!id) {
        std::fprintf(stderr, "no further session\n");
        return 1;
      }
      sessions.push_back(*id);
    }
    for (int rep = 0; rep < opt.Reps; ++rep) {
      std::optional<ReadResult> all =
          measured([&] { return many.promptAll(sessions); }, parallelCPU, parallelSvc);
      if (!all || all->Events != opt.ParallelEvents * opt.Sessions) {
        std::fprintf(stderr, "parallel turns: events lost\n");
        return 1;
      }
      parallelRates.push_back(all->Events / all->Seconds);
    }
    const double parallelHWM = many.hwmMiB();
    std::printf("Sessions side by side: %lld token events per turn, %d runs\n", opt.ParallelEvents,
                opt.Reps);
    printRates("one turn", singleRates);
    std::string label = std::to_string(opt.Sessions) + " turns at once, in all";
    printRates(label.c_str(), parallelRates);
    std::printf("  %-30s one turn %.2f, %lld at once %.2f us per event (service: %.2f, %.2f)\n",
                "bridge CPU (user+sys)", summarize(singleCPU).Median, opt.Sessions,
                summarize(parallelCPU).Median, summarize(singleSvc).Median,
                summarize(parallelSvc).Median);
    std::printf("  VmHWM after the single turns   %8.2f MiB\n", singleHWM);
    std::printf("  VmHWM after the parallel turns %8.2f MiB (%+.2f MiB for %lld more turns)\n",
                parallelHWM, parallelHWM - singleHWM, opt.Sessions - 1);
  }
  curl_global_cleanup();
  return 0;
}
