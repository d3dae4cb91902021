// Sessions: made without the service, loaded, resumed, listed and closed, many of them at once
// in one bridge, and the terminal commands that show threads and their history.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/bridge_driver.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

class SessionsE2ETest : public ServiceE2ETest {};

TEST_F(SessionsE2ETest, NewSessionsNeverReachTheService) {
  BridgeDriver b = bridge();
  std::string a = b.newSession(), c = b.newSession();
  EXPECT_NE(a, c);
  EXPECT_EQ(a.size(), 36u);
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  EXPECT_TRUE(seen.value().empty()) << seen.value().dump();
}

TEST_F(SessionsE2ETest, TerminalCommandsShowThreadsAndHistory) {
  {
    BridgeDriver b = bridge();
    std::string id = b.newSession();
    b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hello")), 1));
  }
  BridgeDriver list(args({"list-sessions"}));
  std::string listed = list.readToEnd();
  EXPECT_EQ(list.wait(), 0) << list.stderrText();
  EXPECT_EQ(listed.rfind("\nSessions for agent 'demo_agent':\n" + std::string(80, '-') + "\n", 0),
            0u)
      << listed;
  const size_t entry = listed.find("\n  ", 2);
  ASSERT_NE(entry, std::string::npos) << listed;
  std::string threadID = listed.substr(entry + 3);
  threadID = threadID.substr(0, threadID.find('\n'));

  BridgeDriver load(args({"load-session", threadID}));
  std::string history = load.readToEnd();
  EXPECT_EQ(load.wait(), 0) << load.stderrText();
  EXPECT_NE(history.find("\n👤 User:\n  hello\n\n"), std::string::npos) << history;
  EXPECT_NE(history.find("\n🤖 AI:\n"), std::string::npos) << history;

  BridgeDriver json(args({"load-session", "-json", threadID}));
  std::string indented = json.readToEnd();
  EXPECT_EQ(json.wait(), 0);
  EXPECT_TRUE(parseJSON(indented).ok());
  EXPECT_EQ(indented.rfind("{\n  \"", 0), 0u) << indented;

  BridgeDriver missing(args({"load-session", "no-such-thread"}));
  EXPECT_EQ(missing.readToEnd(), "");
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.stderrText(), "Error: Session 'no-such-thread' not found\n");
}

// An absolute path on the system the bridge runs on: "/..." or, under Wine, "X:\\...".
bool isAbsolutePath(const std::string& path) {
  if (path.rfind('/', 0) == 0) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// The cwd of each listed session, by id; a failure for an entry whose cwd is no absolute path.
std::map<std::string, std::string> listedCwds(const Json& answer) {
  std::map<std::string, std::string> byID;
  EXPECT_TRUE(answer["result"]["sessions"].is_array()) << answer.dump();
  for (const Json& entry : answer["result"]["sessions"]) {
    const std::string cwd = textOf(entry, "cwd");
    EXPECT_TRUE(isAbsolutePath(cwd)) << entry.dump();
    byID[textOf(entry, "sessionId")] = cwd;
  }
  return byID;
}

// A thread of another bridge is listed under the request's cwd, or the bridge's own directory
// when the request names none; one of this bridge's sessions under the cwd it was opened with.
// The local table, when the service cannot list, follows the same rule.
TEST_F(SessionsE2ETest, EveryListedSessionHasAnAbsoluteCwd) {
  {
    BridgeDriver other = bridge();
    other.prompt(other.newSession(), "hello");
  }
  Expected<Json> before = service.requests();
  ASSERT_TRUE(before.ok());
  std::string otherThread;
  for (const Json& r : before.value()) {
    const std::string path = textOf(r, "path");
    if (path.size() > 7 && path.compare(path.size() - 7, 7, "/stream") == 0) {
      otherThread = path.substr(15, path.size() - 22);  // /api/v1/thread/{id}/stream
    }
  }
  ASSERT_FALSE(otherThread.empty()) << before.value().dump();

  BridgeDriver b = bridge();
  const std::string made = newSessionID(
      b.call(1, "session/new", {{"cwd", "/project/held"}, {"mcpServers", Json::array()}}));
  b.prompt(made, "hello");
  std::string madeThread;
  for (const auto& [id, cwd] : listedCwds(b.call(2, "session/list", Json::object()))) {
    if (id != otherThread) madeThread = id;
  }
  ASSERT_FALSE(madeThread.empty());

  using Cwds = std::map<std::string, std::string>;
  EXPECT_EQ(listedCwds(b.call(3, "session/list", {{"cwd", "/project/asked"}})),
            (Cwds{{madeThread, "/project/held"}, {otherThread, "/project/asked"}}));
  Cwds unasked = listedCwds(b.call(4, "session/list", Json::object()));
  EXPECT_EQ(unasked[madeThread], "/project/held");
  if (std::getenv("CORVANE_ACP_COMMAND") == nullptr) {  // else it runs in a root of its own
    EXPECT_EQ(unasked[otherThread], std::filesystem::current_path().string());
  }

  ASSERT_TRUE(
      service.setRules(R"([{"method":"GET","path_suffix":"/api/v1/thread/","status":500}])").ok());
  Cwds local = listedCwds(b.call(5, "session/list", Json::object()));
  EXPECT_EQ(local, (Cwds{{made, "/project/held"},
                         {madeThread, "/project/held"},
                         {otherThread, unasked[otherThread]}}));
  EXPECT_EQ(listedCwds(b.call(6, "session/list", {{"cwd", "/project/asked"}}))[otherThread],
            "/project/asked");
}

// A config option set on a session the bridge does not hold (closed, or never opened here)
// answers -32002, by which clients know a missing session; a wrong option of a session it holds
// stays a wrong parameter.
TEST_F(SessionsE2ETest, ConfigOptionOfAMissingSessionIsResourceNotFound) {
  BridgeDriver b = bridge(
      {},
      {{"ACP_CONFIG_OPTIONS",
        R"([{"id":"model","name":"Model","input":"model","values":[{"value":"a","name":"A"}]}])"}});
  const std::string held = b.newSession();
  ASSERT_EQ(b.call(1, "session/close", {{"sessionId", held}})["result"], Json::object());
  const std::string open = b.newSession();
  for (const std::string& missing : {held, std::string("never-held")}) {
    EXPECT_EQ(b.call(2, "session/set_config_option",
                     {{"sessionId", missing}, {"configId", "model"}, {"value", "a"}})["error"],
              Json({{"code", -32002},
                    {"message", "Unknown session: " + missing},
                    {"data", {{"sessionId", missing}}}}));
  }
  EXPECT_EQ(b.call(3, "session/set_config_option",
                   {{"sessionId", open}, {"configId", "size"}, {"value", "a"}})["error"],
            Json({{"code", -32602}, {"message", "Unknown config option: size"}}));
  EXPECT_EQ(b.call(4, "session/set_config_option",
                   {{"sessionId", open},
                    {"configId", "model"},
                    {"value", "a"}})["result"]["configOptions"][0]["currentValue"],
            "a");
}

TEST_F(SessionsE2ETest, AStalledTurnHoldsUpNoOtherSession) {
  ASSERT_TRUE(service.setRules("[" + pacedStreamRule("stuck", "early", 1, 0, true) + "]").ok());
  BridgeDriver b = bridge();
  loadThread(b, "stuck");
  b.request(1, "session/prompt", promptParams("stuck", "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "early0");

  // With that turn still open: a new thread, the history list and a whole turn elsewhere.
  std::string other = b.newSession();
  Json list = b.call(2, "session/list", {{"cwd", "/work"}});
  EXPECT_TRUE(list["result"]["sessions"].is_array()) << list.dump();
  std::vector<Json> turn =
      b.untilResponse((b.request(3, "session/prompt", promptParams(other, "hi")), 3));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  for (const Json& line : turn) {
    if (line.contains("method")) {
      EXPECT_EQ(line["params"]["sessionId"], other) << line.dump();
    }
  }
  EXPECT_FALSE(transcriptOf(turn).agentText.empty());

  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "stuck"}}}});
  EXPECT_EQ(b.next(),
            Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopReason", "cancelled"}}}}));
}

TEST_F(SessionsE2ETest, ManySessionsAtOnceEachGetExactlyTheirOwnTurns) {
  constexpr int kSessions = 8, kRounds = 3;
  // Sessions 0 and 1 send large turns flat out, faster than they are translated and read, so
  // their transfers are held back while the others go on.
  auto eventsOf = [](int session) { return session < 2 ? 3000 : 20; };
  std::mt19937 random(20261215);
  std::string rules = "[";
  for (int s = 0; s < kSessions; ++s) {
    if (s > 0) rules += ",";
    // Sessions 2 and 6, which get cancelled, pause long enough to be caught mid-turn.
    int delay = (s == 2 || s == 6) ? 10 : s < 2 ? 0 : static_cast<int>(random() % 6);
    rules += pacedStreamRule("stress-" + std::to_string(s), "s" + std::to_string(s) + "-",
                             eventsOf(s), delay);
  }
  ASSERT_TRUE(service.setRules(rules + "]").ok());
  BridgeDriver b = bridge();
  for (int s = 0; s < kSessions; ++s) loadThread(b, "stress-" + std::to_string(s));

  // Prompt ids: 1000 * round + session.
  std::set<int> open;
  for (int round = 0; round < kRounds; ++round) {
    for (int s = 0; s < kSessions; ++s) {
      int id = 1000 * (round + 1) + s;
      b.request(id, "session/prompt", promptParams("stress-" + std::to_string(s), "go"));
      open.insert(id);
    }
    if (round == 0) {
      for (const char* s : {"stress-2", "stress-6"}) {
        b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", s}}}});
      }
    }
  }

  // Per session: the event numbers received since its last answer.
  std::map<std::string, std::vector<int>> current;
  std::map<int, int> answers;
  while (!open.empty()) {
    Json line = b.next(60s);
    ASSERT_FALSE(line.is_null()) << "still open: " << open.size() << "\n" << b.proc.stderrText();
    if (line.contains("id")) {
      int id = line["id"];
      ++answers[id];
      ASSERT_TRUE(open.erase(id)) << "a second answer to " << id;
      std::string session = "stress-" + std::to_string(id % 1000);
      std::string stop = line["result"].value("stopReason", "");
      std::vector<int> got = std::move(current[session]);
      current[session].clear();
      // A whole turn has every event in order; a stopped one a first part of them.
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i)) << id;
      if (stop == "end_turn") {
        EXPECT_EQ(got.size(), static_cast<size_t>(eventsOf(id % 1000))) << id;
      } else {
        EXPECT_EQ(stop, "cancelled") << line.dump();
        EXPECT_TRUE(id / 1000 == 1 && (id % 1000 == 2 || id % 1000 == 6)) << id;
      }
      continue;
    }
    std::string session = line["params"]["sessionId"];
    ASSERT_EQ(session.rfind("stress-", 0), 0u) << line.dump();
    if (line["params"]["update"]["sessionUpdate"] == "session_info_update") continue;
    std::string text = line["params"]["update"]["content"]["text"];
    std::string prefix = "s" + session.substr(7) + "-";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << "session " << session << " got " << text;
    current[session].push_back(std::stoi(text.substr(prefix.size())));
  }
  EXPECT_EQ(answers.size(), static_cast<size_t>(kSessions * kRounds));
  for (const auto& [session, rest] : current) EXPECT_TRUE(rest.empty()) << session;
}

TEST_F(SessionsE2ETest, ResumeThenCloseDuringATurnWhileAnotherSessionStreams) {
  ASSERT_TRUE(service
                  .setRules("[" + pacedStreamRule("closing", "c", 1, 0, true) + "," +
                            pacedStreamRule("other", "o", 10, 20) + "]")
                  .ok());
  BridgeDriver b = bridge();
  for (const char* thread : {"closing", "other"}) {
    Json resumed = b.call(b.nextID++, "session/resume",
                          {{"sessionId", thread}, {"cwd", "/work"}, {"mcpServers", Json::array()}});
    EXPECT_EQ(resumed["result"], Json::object()) << resumed.dump();
  }
  Expected<Json> before = service.requests();
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before.value().empty()) << "resume fetched " << before.value().dump();

  b.request(1, "session/prompt", promptParams("closing", "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "c0");
  b.request(2, "session/prompt", promptParams("closing", "waits in line"));
  b.request(3, "session/prompt", promptParams("other", "hi"));
  b.request(4, "session/close", {{"sessionId", "closing"}});
  AnswersBeside beside{b, "other"};
  for (int id : {1, 2, 3, 4}) ASSERT_NO_FATAL_FAILURE(beside.readUntil(id));
  std::map<int, Json>& answers = beside.answers;
  const std::string& otherText = beside.text;
  EXPECT_EQ(answers[1]["result"], Json({{"stopReason", "cancelled"}}));
  EXPECT_EQ(answers[2]["result"], Json({{"stopReason", "cancelled"}}));
  EXPECT_EQ(answers[3]["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(answers[4]["result"], Json::object());
  EXPECT_EQ(otherText, "o0o1o2o3o4o5o6o7o8o9");

  // Closed: unknown to later requests; the prompt that waited never reached the service.
  EXPECT_EQ(b.call(5, "session/prompt", promptParams("closing", "hi"))["error"],
            Json({{"code", -32602}, {"message", "Unknown session: closing"}}));
  // A second close, and a close of an id never held, answer as the first close did.
  for (const char* closed : {"closing", "never-held"}) {
    const int id = b.nextID++;
    EXPECT_EQ(b.call(id, "session/close", {{"sessionId", closed}}),
              Json({{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}}))
        << closed;
  }
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  int streams = 0;
  for (const Json& r : seen.value()) streams += r["path"] == "/api/v1/thread/closing/stream";
  EXPECT_EQ(streams, 1);
}

TEST_F(SessionsE2ETest, CloseComesAfterTheLoadBeforeItAndStopsItsReplay) {
  // The history arrives slowly. Close is sent right behind the load, or once the load is
  // fetching: either way it comes second, and nothing of the history is shown after it.
  ASSERT_TRUE(service.setRules(Json::array({slowHistoryRule(400)}).dump()).ok());
  BridgeDriver b = bridge();
  for (bool waitForFetch : {false, true}) {
    SCOPED_TRACE(waitForFetch ? "close while fetching" : "close right behind the load");
    std::string id = waitForFetch ? "fetching" : "queued";
    b.request(1, "session/load", {{"sessionId", id}, {"cwd", "/work"}});
    for (int i = 0; waitForFetch && i < 500; i++) {
      Expected<Json> seen = service.requests();
      if (seen.ok() && seen.value().dump().find("/" + id + "/history") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    b.request(2, "session/close", {{"sessionId", id}});
    std::map<int, Json> answers;
    while (answers.size() < 2) {
      Json line = b.next();
      ASSERT_FALSE(line.is_null()) << b.proc.stderrText();
      ASSERT_TRUE(line.contains("id")) << "replayed after the close: " << line.dump();
      answers[line["id"]] = line;
    }
    EXPECT_EQ(answers[1]["result"], Json::object());
    EXPECT_EQ(answers[2]["result"], Json::object());  // the load had registered it
    EXPECT_EQ(b.call(3, "session/prompt", promptParams(id, "hi"))["error"]["code"], -32602);
  }
}

}  // namespace
}  // namespace corvane
