// service_e2e.h: what the end-to-end tests of the bridge against the demo service share: a
// fixture that starts the service and bridges pointed at it, and the stream rules and session
// steps that several of them use.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/bridge_driver.h"
#include "support/process.h"

namespace corvane {

// One event, then the stream stays open until the client goes away.
inline const char* const kEarlyThenStall =
    R"([{"path_suffix":"/stream","pieces":["data: {\"event\":\"token_stream\",\"update_content\":\"early\"}\n\n"],"stall_ms":-1}])";

// How long these tests wait for each line of the bridge.
inline const BridgeOptions kTwentySecondWait{.lineWait = 20s};

// The agent text of the updates, joined, and the tool calls by kind.
struct Transcript {
  std::string agentText;
  std::vector<Json> toolCalls, toolUpdates;
};
inline Transcript transcriptOf(const std::vector<Json>& lines) {
  Transcript t;
  for (const Json& line : lines) {
    const Json& update = sessionUpdateOf(line);
    std::string kind = textOf(update, "sessionUpdate");
    if (kind == "agent_message_chunk") t.agentText += contentText(update);
    if (kind == "tool_call") t.toolCalls.push_back(update);
    if (kind == "tool_call_update") t.toolUpdates.push_back(update);
  }
  return t;
}

// The demo service for one test, and bridges pointed at it.
class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()) << service.startError(); }
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    return serviceArgs(service.url(), more);
  }
  // A bridge on the service, more arguments after those that point it there.
  BridgeDriver bridge(std::vector<std::string> more = {}, ChildProcess::Env env = {}) {
    return BridgeDriver(args(more), env, kTwentySecondWait);
  }
  DemoService service;
};

// A stream of count token events whose texts are prefix0, prefix1, ..., one write each, with
// delayMs between writes; stall holds the connection open after them.
inline std::string pacedStreamRule(const std::string& threadID, const std::string& prefix,
                                   int count, int delayMs, bool stall = false) {
  Json pieces = Json::array();
  for (int i = 0; i < count; ++i) {
    pieces.push_back(
        "data: " +
        Json{{"event", "token_stream"}, {"update_content", prefix + std::to_string(i)}}.dump() +
        "\n\n");
  }
  Json rule{
      {"path_suffix", "/" + threadID + "/stream"}, {"pieces", pieces}, {"piece_delay_ms", delayMs}};
  if (stall) rule["stall_ms"] = -1;
  return rule.dump();
}

// Loads threadID as a session (the service has no such thread: nothing is replayed).
inline void loadThread(BridgeDriver& b, const std::string& threadID) {
  Json answer = b.call(b.nextID++, "session/load", {{"sessionId", threadID}, {"cwd", "/work"}});
  ASSERT_EQ(answer["result"], Json::object()) << answer.dump();
}

// Prompt 1 on thread "long", whose stream would send a token every 20 ms for a minute, once its
// first token has arrived.
inline void startMinuteLongTurn(DemoService& service, BridgeDriver& b) {
  ASSERT_TRUE(service.setRules("[" + pacedStreamRule("long", "t", 3000, 20) + "]").ok());
  loadThread(b, "long");
  b.request(1, "session/prompt", promptParams("long", "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "t0");
}

// The rule of a history of two messages, "old question" and "old answer", whose body arrives in
// two pieces pieceDelayMs apart: a load that is still fetching for that long.
inline Json slowHistoryRule(int pieceDelayMs) {
  Json history{{"messages", Json::array({{{"type", "human"}, {"content", "old question"}},
                                         {{"type", "ai"}, {"content", "old answer"}}})}};
  std::string body = history.dump();
  return {{"path_suffix", "/history"},
          {"pieces", Json::array({body.substr(0, 10), body.substr(10)})},
          {"piece_delay_ms", pieceDelayMs}};
}

// The answers of a bridge's requests, by id, while one other session streams beside them: every
// update that comes meanwhile must be of that session, and its agent text is gathered.
struct AnswersBeside {
  AnswersBeside(BridgeDriver& bridge, std::string other) : b(bridge), session(std::move(other)) {}

  BridgeDriver& b;
  std::string session;
  std::map<int, Json> answers;
  std::string text;

  // Reads until the answer to id is in.
  void readUntil(int id) {
    while (!answers.count(id)) {
      Json line = b.next();
      ASSERT_FALSE(line.is_null()) << b.proc.stderrText();
      if (line.contains("id")) {
        answers[line["id"]] = line;
        continue;
      }
      ASSERT_EQ(line["params"]["sessionId"], session) << line.dump();
      const Json& update = sessionUpdateOf(line);
      if (textOf(update, "sessionUpdate") == "agent_message_chunk") text += contentText(update);
    }
  }
};

}  // namespace corvane
