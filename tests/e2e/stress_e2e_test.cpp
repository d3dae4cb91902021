// Several large turns at once on each of several bridges at once, read by an editor that falls
// behind now and then, so that every bridge must hold its transfers back and let them go again,
// round after round. Every turn must end, whole and in order: a turn whose answer never comes
// fails the test after a bounded wait, with the request, the bridge and the events that came.
// Over HTTP/2 (each bridge's turns are streams of one TLS connection to nghttpx) and over
// HTTP/1.1 (straight to the demo service, a connection per turn).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"
#include "support/sanitizer.h"

namespace corvane {
namespace {

struct Load {
  int Rounds, Bridges, Sessions, Events;
};
// Each event is about 230 bytes, so a turn is about 690 KB and a round of the full load 6 MB.
// Sanitizer builds run several times slower and keep the shape at a smaller size.
constexpr Load kLoad = kSanitized ? Load{2, 2, 3, 1000} : Load{4, 3, 3, 3000};
// How long a reader waits for the next line before it calls its turns hung. Far above any gap
// between two lines of a healthy run, loaded machine and sanitizers included.
constexpr std::chrono::milliseconds kLineWait = kSanitized ? 60s : 20s;
constexpr int kFirstPromptID = 11;

// The text of event i of the turns of session slot s: "s1 17 xxx...".
std::string eventText(int slot, int i) {
  std::string text = "s" + std::to_string(slot) + " " + std::to_string(i) + " ";
  return text + std::string(178 - text.size(), 'x');
}

// Reads "s1 17 xxx" back into 1 and 17; false for any other text.
bool parseEventText(const std::string& text, int& slot, int& i) {
  std::istringstream in(text);
  char s = 0;
  return static_cast<bool>(in >> s >> slot >> i) && s == 's';
}

// The turns of session slot s, whichever bridge runs them, are answered by a rule whose path
// ends in "-s<s>/stream": the thread of a slot's session is named "r<round>-b<bridge>-s<s>".
Json streamRules(int sessions, int events) {
  Json rules = Json::array();
  for (int s = 0; s < sessions; ++s) {
    Json pieces = Json::array();
    for (int i = 0; i < events; ++i) {
      pieces.push_back(
          "data: " + Json{{"event", "token_stream"}, {"update_content", eventText(s, i)}}.dump() +
          "\n\n");
    }
    rules.push_back({{"path_suffix", "-s" + std::to_string(s) + "/stream"}, {"pieces", pieces}});
  }
  return rules;
}

// The string at pointer in j; "" when there is none, so that a malformed line is reported as
// unexpected rather than throwing in a reader thread.
std::string stringAt(const Json& j, const char* pointer) {
  Json::json_pointer at(pointer);
  return j.contains(at) && j.at(at).is_string() ? j.at(at).get<std::string>() : "";
}

std::string lastPart(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// One bridge of a round, its sessions' turns running, and what its reader saw of them.
struct BridgeRun {
  std::unique_ptr<BridgeDriver> bridge;
  std::vector<std::string> sessions;  // slot s is the turn of request kFirstPromptID + s
  std::vector<int> eventsSeen;        // per slot, all in order so far
  std::vector<bool> answered;
  std::string failure;  // the first fault the reader found; "" when all turns ended whole

  // Which turns are answered and how far each got; for a failure message. unanswered names
  // the state of the others: "NEVER ANSWERED" once the bridge fell silent.
  std::string turnsState(int events, const std::string& unanswered) const {
    std::string state;
    for (size_t s = 0; s < sessions.size(); ++s) {
      state += "\n  session/prompt " + std::to_string(kFirstPromptID + s) + " (session " +
               sessions[s] + "): " + (answered[s] ? "answered" : unanswered) + " after " +
               std::to_string(eventsSeen[s]) + " of " + std::to_string(events) + " events";
    }
    return state;
  }
};

// The reader of one bridge, as an editor that falls behind now and then: it leaves the bridge's
// output unread for a few to some tens of milliseconds every few hundred lines, long enough for
// the pipe to fill and the bridge's turns to wait. Reads until every turn is answered or a fault
// shows; each line is checked as it comes.
void readTurns(BridgeRun& run, int events, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> linesBetweenHolds(50, 600), holdMillis(5, 60);
  int untilHold = linesBetweenHolds(random);
  size_t answeredCount = 0;
  auto fault = [&](const std::string& text) {
    run.failure = text + run.turnsState(events, "not answered yet");
  };
  while (answeredCount < run.sessions.size()) {
    if (--untilHold == 0) {
      run.bridge->proc.holdOutput(std::chrono::milliseconds(holdMillis(random)));
      untilHold = linesBetweenHolds(random);
    }
    Json line = run.bridge->next(kLineWait);
    if (line.is_null()) {
      run.failure = "no line from the bridge for " + std::to_string(kLineWait.count()) +
                    " ms; its turns:" + run.turnsState(events, "NEVER ANSWERED");
      return;
    }
    if (line.contains("id")) {
      int slot = line["id"].is_number_integer() ? line["id"].get<int>() - kFirstPromptID : -1;
      if (slot < 0 || slot >= static_cast<int>(run.sessions.size()) || run.answered[slot]) {
        return fault("an answer that no waiting request asked for: " + line.dump());
      }
      if (line.value("result", Json()) != Json{{"stopReason", "end_turn"}}) {
        return fault("a turn did not end normally: " + line.dump());
      }
      if (run.eventsSeen[slot] != events) {
        return fault("session/prompt " + std::to_string(kFirstPromptID + slot) +
                     " was answered before all its events came:");
      }
      run.answered[slot] = true;
      ++answeredCount;
      continue;
    }
    if (stringAt(line, "/params/update/sessionUpdate") != "agent_message_chunk") continue;
    std::string session = stringAt(line, "/params/sessionId");
    std::string text = stringAt(line, "/params/update/content/text");
    auto own = std::find(run.sessions.begin(), run.sessions.end(), session);
    int slot = -1, i = -1;
    if (own == run.sessions.end() || !parseEventText(text, slot, i)) {
      return fault("an unexpected message chunk: " + lastPart(line.dump(), 300));
    }
    int want = static_cast<int>(own - run.sessions.begin());
    if (slot != want || i != run.eventsSeen[want] || run.answered[want]) {
      return fault("session " + session + " got event \"s" + std::to_string(slot) + " " +
                   std::to_string(i) + "\" where s" + std::to_string(want) + " " +
                   std::to_string(run.eventsSeen[want]) + " was due:");
    }
    ++run.eventsSeen[want];
  }
}

class StressE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.started()) << service.startError();
    ASSERT_TRUE(service.setRules(streamRules(kLoad.Sessions, kLoad.Events).dump()).ok());
  }

  // kLoad.Rounds rounds against serviceURL, each of kLoad.Bridges bridges with kLoad.Sessions
  // turns of kLoad.Events events each, all at once. A round with a fault does not stop the
  // rounds after it, so a failure says how many rounds of all had one.
  void runRounds(const std::string& route, const std::string& serviceURL,
                 const ChildProcess::Env& env) {
    int faultyRounds = 0;
    for (int round = 0; round < kLoad.Rounds; ++round) {
      std::vector<BridgeRun> runs(kLoad.Bridges);
      for (int b = 0; b < kLoad.Bridges; ++b) {
        BridgeRun& run = runs[b];
        run.bridge = std::make_unique<BridgeDriver>(serviceArgs(serviceURL), env);
        for (int s = 0; s < kLoad.Sessions; ++s) {
          std::string id =
              "r" + std::to_string(round) + "-b" + std::to_string(b) + "-s" + std::to_string(s);
          run.bridge->request(s + 1, "session/load",
                              {{"sessionId", id}, {"cwd", "/"}, {"mcpServers", Json::array()}});
          std::vector<Json> loaded = run.bridge->untilResponse(s + 1);
          ASSERT_TRUE(!loaded.empty() && loaded.back().contains("result"))
              << route << ": loading session " << id << " failed";
          run.sessions.push_back(id);
        }
        run.eventsSeen.assign(kLoad.Sessions, 0);
        run.answered.assign(kLoad.Sessions, false);
      }
      std::vector<std::thread> readers;
      for (int b = 0; b < kLoad.Bridges; ++b) {
        for (int s = 0; s < kLoad.Sessions; ++s) {
          runs[b].bridge->request(kFirstPromptID + s, "session/prompt",
                                  promptParams(runs[b].sessions[s], "go"));
        }
        readers.emplace_back(readTurns, std::ref(runs[b]), kLoad.Events, 1000u * round + b);
      }
      for (std::thread& reader : readers) reader.join();
      bool faulty = false;
      for (int b = 0; b < kLoad.Bridges; ++b) {
        if (runs[b].failure.empty()) continue;
        faulty = true;
        ADD_FAILURE() << route << ", round " << round + 1 << " of " << kLoad.Rounds << ", bridge "
                      << b + 1 << " of " << kLoad.Bridges << " (pid " << runs[b].bridge->proc.pid()
                      << "): " << runs[b].failure << "\nthe bridge's standard error ends:\n"
                      << lastPart(runs[b].bridge->proc.stderrText(), 1500);
      }
      faultyRounds += faulty ? 1 : 0;
    }
    std::cout << "[ stress   ] " << route << ": " << kLoad.Rounds << " rounds of " << kLoad.Bridges
              << " bridges x " << kLoad.Sessions << " turns x " << kLoad.Events << " events, "
              << faultyRounds << " with a fault" << std::endl;
    EXPECT_EQ(faultyRounds, 0) << route << ": rounds with a fault, of " << kLoad.Rounds;
  }

  DemoService service;
};

TEST_F(StressE2ETest, LargeTurnsWithASlowReaderAllEndWholeOverHttp2) {
  TestCA ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  int backendPort = std::stoi(service.url().substr(service.url().rfind(':') + 1));
  Nghttpx front(backendPort, ca);
  ASSERT_TRUE(front.started()) << front.startError();
  runRounds("HTTP/2", front.url(),
            {{"SSL_CERT_FILE", ca.caFile()}, {"SSL_CERT_DIR", ""}, {"CURL_CA_BUNDLE", ""}});
  for (const std::string& v : viaHeaders(service)) EXPECT_EQ(v.rfind("2 ", 0), 0u) << v;
}

TEST_F(StressE2ETest, LargeTurnsWithASlowReaderAllEndWholeOverHttp1) {
  runRounds("HTTP/1.1", service.url(), {});
}

}  // namespace
}  // namespace corvane
