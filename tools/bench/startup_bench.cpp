// startup_bench: how fast corvane-acp answers its first request, and how much memory it takes.
//
//   startup_bench [--runs N] [--turn-runs N] [--turns N] [--pause-ms MS] [--bridge PATH]...
//                 [--compare PROGRAM]...
//
// Spawns the bridge N times and times each run from the spawn to the initialize response, with
// the peak resident memory (VmHWM, read once the answer is in). A line echoed by
// /bin/cat gives the floor that spawning a process costs on this machine. Last, one bridge
// against the demo service shows what the first service request adds (libcurl's set-up and
// the first connection), which initialize must not pay.
// The first turn against the later ones: a fresh bridge per sample, as an editor starts it
// (initialize, session/new), then --turns prompts in that one session, each timed from the
// session/prompt line to the first session/update of its answer. The first prompt goes at once
// after session/new, and again after --pause-ms, the moment or so before a user's first prompt
// in an editor; --turn-runs samples of each. --compare measures other programs that answer a
// line of input with a line, e.g. an echo program with and without libcurl linked in. --bridge
// measures another build of corvane-acp beside this one (the release built in the Debian 11
// root, say, or a build of the branch a change starts from): its start-up and its turns.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/gojson.h"
#include "bench_support.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::bench;

namespace {

const char* const kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void printSummary(const char* what, const char* unit, const std::vector<double>& values) {
  Summary s = summarize(values);
  std::printf("  %-34s median %8.2f  p90 %8.2f  min %8.2f  max %8.2f %s\n", what, s.Median, s.P90,
              s.Min, s.Max, unit);
}

struct Run {
  double Millis = 0;
  double HWMKiB = 0;
};

// One spawn of program that must answer line with one line.
std::optional<Run> runOnce(const std::string& program, const std::vector<std::string>& args,
                           const std::string& line) {
  Run r;
  const auto t0 = Clock::now();
  Child child(program, args);
  if (!child.started() || !child.writeLine(line)) return std::nullopt;
  std::optional<std::string_view> answer = child.readLine(std::chrono::seconds(10));
  r.Millis = millisSince(t0);
  if (!answer) return std::nullopt;
  // -1 when the program has already exited (a compared echo program may have).
  r.HWMKiB = static_cast<double>(statusKiB(child.id(), "VmHWM"));
  // VmHWM, read while the child runs, is its own peak. ru_maxrss from wait4 is not: the child
  // starts as a vfork of this process, and the kernel counts the parent's pages up to the exec.
  rusage usage{};
  if (child.finish(std::chrono::seconds(10), &usage) != 0) return std::nullopt;
  return r;
}

bool measureSpawns(const char* label, const std::string& program,
                   const std::vector<std::string>& args, const std::string& line, int runs) {
  std::vector<double> millis, hwm;
  for (int i = 0; i < runs; ++i) {
    std::optional<Run> r = runOnce(program, args, line);
    if (!r) {
      std::fprintf(stderr, "%s: run %d failed\n", label, i);
      return false;
    }
    millis.push_back(r->Millis);
    if (r->HWMKiB >= 0) hwm.push_back(r->HWMKiB / 1024);
  }
  std::printf("%s (%d runs)\n", label, runs);
  printSummary("spawn to first answer", "ms", millis);
  printSummary("peak RSS while running (VmHWM)", "MiB", hwm);
  return true;
}

// The first and the second service request of one bridge: the first pays for libcurl's global
// set-up, its handles and the connection; the second reuses them.
bool measureFirstRequest(int runs) {
  DemoService service;
  if (!service.started()) {
    std::fprintf(stderr, "demo service: %s\n", service.startError().c_str());
    return false;
  }
  const std::string list = R"({"jsonrpc":"2.0","id":ID,"method":"session/list","params":{}})";
  auto listRequest = [&](int id) {
    std::string s = list;
    s.replace(s.find("ID"), 2, std::to_string(id));
    return s;
  };
  std::vector<double> initHWM, firstMillis, secondMillis, afterHWM;
  for (int i = 0; i < runs; ++i) {
    Child child(CORVANE_ACP_BIN, {"-service-url", service.url(), "-agent-name", "bench"});
    if (!child.started() || !child.writeLine(kInitialize) ||
        !child.readLine(std::chrono::seconds(10))) {
      std::fprintf(stderr, "first request: the bridge did not answer initialize\n");
      return false;
    }
    initHWM.push_back(statusKiB(child.id(), "VmHWM") / 1024.0);
    for (int id : {2, 3}) {
      const auto t0 = Clock::now();
      if (!child.writeLine(listRequest(id)) || !child.readLine(std::chrono::seconds(10))) {
        std::fprintf(stderr, "first request: no answer to session/list\n");
        return false;
      }
      (id == 2 ? firstMillis : secondMillis).push_back(millisSince(t0));
    }
    afterHWM.push_back(statusKiB(child.id(), "VmHWM") / 1024.0);
    rusage usage{};
    child.finish(std::chrono::seconds(10), &usage);
  }
  std::printf(
      "corvane-acp, first service request (session/list against the demo service, %d runs)\n",
      runs);
  printSummary("VmHWM after initialize", "MiB", initHWM);
  printSummary("first session/list", "ms", firstMillis);
  printSummary("second session/list", "ms", secondMillis);
  printSummary("VmHWM after both", "MiB", afterHWM);
  return true;
}

struct TurnOptions {
  int Runs = 30;
  int Turns = 20;
  int PauseMillis = 200;
};

// Times one prompt of session from its line to the first session/update of the answer, and
// reads on to the response. nullopt when the turn does not end as it should.
std::optional<double> promptToFirstUpdate(Child& child, int id, const std::string& session) {
  const std::string request = writeJSON(Json{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "session/prompt"},
      {"params",
       {{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "hi"}}})}}}});
  const std::string idKey = "\"id\":" + std::to_string(id) + ",";
  std::optional<double> first;
  const auto t0 = Clock::now();
  if (!child.writeLine(request)) return std::nullopt;
  for (;;) {
    std::optional<std::string_view> line = child.readLine(std::chrono::seconds(10));
    if (!line) return std::nullopt;
    if (line->find("\"method\":\"session/update\"") != std::string_view::npos) {
      if (!first) {
        first = std::chrono::duration<double, std::milli>(child.lastArrival() - t0).count();
      }
      continue;
    }
    if (line->find(idKey) == std::string_view::npos) continue;
    if (line->find("end_turn") == std::string_view::npos) {
      std::fprintf(stderr, "turn: unexpected response %.*s\n", static_cast<int>(line->size()),
                   line->data());
      return std::nullopt;
    }
    return first;
  }
}

// One bridge as an editor starts it, pause after its session is made, then turns turns:
// appends the first turn's time to first and the others' to later.
bool sampleTurns(const std::string& program, const std::string& serviceURL,
                 std::chrono::milliseconds pause, int turns, std::vector<double>& first,
                 std::vector<double>& later) {
  Child child(program, {"-service-url", serviceURL, "-agent-name", "bench"});
  if (!child.started() || !child.writeLine(kInitialize) ||
      !child.readLine(std::chrono::seconds(10))) {
    std::fprintf(stderr, "turns: the bridge did not answer initialize\n");
    return false;
  }
  child.writeLine(
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[]}})");
  std::optional<std::string_view> answer = child.readLine(std::chrono::seconds(10));
  Expected<Json> made = answer ? parseJSON(*answer) : Expected<Json>(fail("no answer"));
  const Json* result = made.ok() ? member(made.value(), "result") : nullptr;
  std::string session = result != nullptr ? textOf(*result, "sessionId") : "";
  if (session.empty()) {
    std::fprintf(stderr, "turns: session/new failed\n");
    return false;
  }
  std::this_thread::sleep_for(pause);
  for (int turn = 0; turn < turns; ++turn) {
    std::optional<double> millis = promptToFirstUpdate(child, 10 + turn, session);
    if (!millis) {
      std::fprintf(stderr, "turns: turn %d had no update or no proper end\n", turn + 1);
      return false;
    }
    (turn == 0 ? first : later).push_back(*millis);
  }
  rusage usage{};
  return child.finish(std::chrono::seconds(10), &usage) == 0;
}

// The first turn of a fresh bridge beside the later turns of the same session.
bool measureFirstTurn(const std::string& label, const std::string& program, const TurnOptions& o) {
  DemoService service;
  if (!service.started()) {
    std::fprintf(stderr, "demo service: %s\n", service.startError().c_str());
    return false;
  }
  // Every run streams a few token events.
  Json payload{{"event", "token_stream"}, {"node", "agent"}, {"update_content", "tok "}};
  Json rule{{"method", "POST"},
            {"path_suffix", "/stream"},
            {"repeat_event", {{"payload", payload}, {"count", 3}}}};
  if (Status set = service.setRules(writeJSON(Json::array({rule}))); !set.ok()) {
    std::fprintf(stderr, "rules: %s\n", set.error().Text.c_str());
    return false;
  }
  std::printf("%s: session/prompt to its first update (%d fresh bridges, %d turns each)\n",
              label.c_str(), o.Runs, o.Turns);
  for (int pauseMillis : {0, o.PauseMillis}) {
    std::vector<double> first, later;
    for (int i = 0; i < o.Runs; ++i) {
      if (!sampleTurns(program, service.url(), std::chrono::milliseconds(pauseMillis), o.Turns,
                       first, later)) {
        return false;
      }
    }
    const std::string when = pauseMillis == 0 ? std::string("at once after session/new")
                                              : std::to_string(pauseMillis) + " ms after it";
    printSummary(("first turn, " + when).c_str(), "ms", first);
    printSummary(("turns 2-" + std::to_string(o.Turns) + ", " + when).c_str(), "ms", later);
    std::printf("  %-34s %+8.2f ms\n", "first minus later (medians)",
                summarize(first).Median - summarize(later).Median);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  TurnOptions turns;
  std::vector<std::string> compare, bridges;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--turn-runs") == 0 && i + 1 < argc) {
      turns.Runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--turns") == 0 && i + 1 < argc) {
      turns.Turns = std::max(2, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--pause-ms") == 0 && i + 1 < argc) {
      turns.PauseMillis = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--compare") == 0 && i + 1 < argc) {
      compare.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--bridge") == 0 && i + 1 < argc) {
      bridges.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: startup_bench [--runs N] [--turn-runs N] [--turns N] [--pause-ms MS] "
                   "[--bridge PATH]... [--compare PROGRAM]...\n");
      return 2;
    }
  }
  // The service URL names a port where nothing listens: initialize must not need the service.
  const std::vector<std::string> bridgeArgs = {"-service-url", "http://127.0.0.1:9", "-agent-name",
                                               "bench"};
  // One unmeasured run of each warms the page cache.
  runOnce("/bin/cat", {}, "x");
  runOnce(CORVANE_ACP_BIN, bridgeArgs, kInitialize);
  bool ok =
      measureSpawns("/bin/cat echoing one line (process spawn floor)", "/bin/cat", {}, "x", runs) &&
      measureSpawns("corvane-acp: spawn to initialize response", CORVANE_ACP_BIN, bridgeArgs,
                    kInitialize, runs) &&
      measureFirstRequest(std::max(1, runs / 5)) &&
      measureFirstTurn("corvane-acp", CORVANE_ACP_BIN, turns);
  for (const std::string& bridge : bridges) {
    runOnce(bridge, bridgeArgs, kInitialize);
    const std::string label = bridge + ": spawn to initialize response";
    ok = measureSpawns(label.c_str(), bridge, bridgeArgs, kInitialize, runs) && ok;
    ok = measureFirstTurn(bridge, bridge, turns) && ok;
  }
  for (const std::string& program : compare) {
    runOnce(program, {}, "x");
    ok = measureSpawns(program.c_str(), program, {}, "x", runs) && ok;
  }
  return ok ? 0 : 1;
}
