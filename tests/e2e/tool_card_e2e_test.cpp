// What an editor draws of a tool call, end to end: the real bridge against the demo service. A
// tool call that the agent starts is running ("in_progress"); every tool call or update that
// carries an output text also carries it as content, the text of the card; and a tool call that
// no answer reaches is closed as "failed" when its turn ends, however it ends, before the turn's
// answer.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"

namespace corvane {
namespace {

std::string event(const Json& payload) {
  return "data: " + payload.dump() + "\n\n";
}

// An agent message that starts two tool calls, then nothing answers them.
const std::string kStartTwo = event(
    {{"event", "agent_message"},
     {"node", "agent"},
     {"update_content",
      {{"content", ""},
       {"tool_calls",
        Json::array({{{"id", "call_a"}, {"name", "search"}, {"args", {{"q", "x"}}}},
                     {{"id", "call_b"}, {"name", "calculator"}, {"args", Json::object()}}})}}}});

Json textContent(const std::string& text) {
  return Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}});
}

// The update of a session/update line; nullptr for any other line, or one without an update.
const Json* updateOf(const Json& line) {
  const Json& update = sessionUpdateOf(line);
  return update.is_object() ? &update : nullptr;
}

// Every tool call and update that carries an output text shows the same text as its content.
void expectOutputsShown(const std::vector<Json>& lines) {
  for (const Json& line : lines) {
    const Json* u = updateOf(line);
    if (u == nullptr || !u->contains("rawOutput")) continue;
    ASSERT_TRUE((*u)["rawOutput"].is_string()) << u->dump();
    EXPECT_EQ(u->value("content", Json()), textContent((*u)["rawOutput"])) << u->dump();
  }
}

// The kinds of the updates in order, with the status for tool call updates:
// "tool_call_update:failed".
std::vector<std::string> shape(const std::vector<Json>& lines) {
  std::vector<std::string> kinds;
  for (const Json& line : lines) {
    if (const Json* u = updateOf(line)) {
      std::string kind = u->value("sessionUpdate", "");
      if (kind == "tool_call" || kind == "tool_call_update") kind += ":" + u->value("status", "");
      kinds.push_back(kind);
    } else {
      kinds.push_back(line.contains("result") ? "answer" : line.dump());
    }
  }
  return kinds;
}

class ToolCardE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()) << service.startError(); }

  // The stream of the next turn: these pieces, then the given ending.
  void streamNext(const std::vector<std::string>& pieces, const Json& ending) {
    Json rule = {{"path_suffix", "/stream"}, {"times", 1}, {"pieces", pieces}};
    rule.update(ending);
    ASSERT_TRUE(service.setRules(Json::array({rule}).dump()).ok());
  }

  DemoService service;
};

TEST_F(ToolCardE2ETest, EveryKindOfFinishedToolCallShowsItsOutput) {
  BridgeDriver b(serviceArgs(service.url()));
  std::string id = b.newSession();
  std::vector<Json> turn =
      b.prompt(id, "supervisor: plan, interrupt, what is 6*7 and the time, search, review");
  expectOutputsShown(turn);

  std::map<std::string, std::string> titles;  // tool call id -> title
  std::map<std::string, Json> starts, ends;
  for (const Json& line : turn) {
    const Json* u = updateOf(line);
    if (u == nullptr) continue;
    std::string tc = u->value("toolCallId", "");
    if (u->value("sessionUpdate", "") == "tool_call") {
      titles[tc] = u->value("title", "");
      starts[tc] = *u;
    }
    if (u->value("sessionUpdate", "") == "tool_call_update") ends[tc] = *u;
  }
  std::map<std::string, std::string> byTitle;
  for (const auto& [tc, title] : titles) byTitle[title] = tc;
  for (const char* title :
       {"supervisor", "planner", "interrupt", "calculator", "clock", "search", "reviewer"}) {
    ASSERT_TRUE(byTitle.count(title)) << title << " missing from " << Json(titles).dump();
  }
  // Started by the agent: running at once, finished by the tools message with its output.
  for (const char* title : {"calculator", "clock"}) {
    const std::string tc = byTitle[title];
    EXPECT_EQ(starts[tc]["status"], "in_progress") << title;
    EXPECT_FALSE(starts[tc].contains("content")) << title;
    ASSERT_TRUE(ends.count(tc)) << title;
    EXPECT_EQ(ends[tc]["status"], "completed");
    EXPECT_NE(ends[tc]["rawOutput"].get<std::string>().find("42"), std::string::npos);
  }
  // Another node's message, an interrupt, the supervisor: finished work, shown at once.
  for (const char* title : {"supervisor", "planner", "interrupt", "reviewer"}) {
    Json& start = starts[byTitle[title]];
    EXPECT_EQ(start["status"], "completed") << title;
    EXPECT_EQ(start["content"], textContent(start["rawOutput"])) << title;
  }
  // A tool that reports on its own: started with its text, completed with the same.
  const std::string search = byTitle["search"];
  EXPECT_EQ(starts[search]["content"], textContent("Found 3 documents."));
  EXPECT_EQ(ends[search]["content"], textContent("Found 3 documents."));
  // Nothing was left to close.
  for (const auto& [tc, end] : ends) EXPECT_NE(end["status"], "failed") << titles[tc];
}

TEST_F(ToolCardE2ETest, TheCompletionReplacesCallingText) {
  BridgeDriver b(serviceArgs(service.url()));
  std::string id = b.newSession();
  streamNext({event({{"event", "tools_message"},
                     {"node", "tools"},
                     {"update_content", {{"tool_calls", {{{"id", "t1"}, {"name", "fetch"}}}}}}})},
             Json::object());
  std::vector<Json> turn = b.prompt(id, "hi");
  ASSERT_EQ(shape(turn), (std::vector<std::string>{"tool_call:", "tool_call_update:completed",
                                                   "session_info_update", "answer"}));
  EXPECT_EQ(turn[0]["params"]["update"]["content"], textContent("Calling fetch..."));
  EXPECT_EQ(turn[1]["params"]["update"]["content"], textContent("fetch completed"));
  EXPECT_EQ(turn[1]["params"]["update"]["rawOutput"], "fetch completed");
}

TEST_F(ToolCardE2ETest, UnansweredToolCallsFailWhenTheTurnEndsBeforeItsAnswer) {
  // The closing update of each: its status and nothing else.
  auto expectClosed = [](const std::vector<Json>& lines, size_t at) {
    std::set<std::string> closed;
    for (size_t i = at; i < at + 2 && i < lines.size(); ++i) {
      const Json& u = sessionUpdateOf(lines[i]);
      EXPECT_EQ(u.size(), 3u) << u.dump();
      EXPECT_EQ(textOf(u, "status"), "failed");
      closed.insert(textOf(u, "toolCallId"));
    }
    EXPECT_EQ(closed, (std::set<std::string>{"call_a", "call_b"}));
  };
  const std::vector<std::string> started = {"tool_call:in_progress", "tool_call:in_progress"};
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = started;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };

  BridgeDriver b(serviceArgs(service.url()));
  const std::string id = b.newSession();
  {
    SCOPED_TRACE("the graph stopped early: a normal end");
    streamNext({kStartTwo}, Json::object());
    std::vector<Json> turn = b.prompt(id, "hi");
    EXPECT_EQ(shape(turn), then({"tool_call_update:failed", "tool_call_update:failed",
                                 "session_info_update", "answer"}));
    expectClosed(turn, 2);
    EXPECT_EQ(turn.back()["result"]["stopReason"], "end_turn");
  }
  {
    SCOPED_TRACE("the service reports an error");
    streamNext({kStartTwo, event({{"event", "error"}, {"error", "boom"}})}, Json::object());
    std::vector<Json> turn = b.prompt(id, "hi");
    EXPECT_EQ(shape(turn), then({"agent_message_chunk", "tool_call_update:failed",
                                 "tool_call_update:failed", "session_info_update", "answer"}));
    expectClosed(turn, 3);
  }
  // The rest cut the stream short or hold it silent, which Wine cannot show (bridgeUnderWine).
  if (bridgeUnderWine()) return;
  {
    SCOPED_TRACE("the stream breaks");
    // The bridge follows the run (the first chunk says so), which the rule replaced: no run of
    // this turn is found, and the turn ends with the error.
    streamNext({kStartTwo}, {{"drop", true}});
    std::vector<Json> turn = b.prompt(id, "hi");
    EXPECT_EQ(shape(turn), then({"agent_message_chunk", "agent_message_chunk",
                                 "tool_call_update:failed", "tool_call_update:failed", "answer"}));
    EXPECT_EQ(agentChunks(turn).at(1).rfind("[error] Stream failed: ", 0), 0u);
    expectClosed(turn, 4);
  }
  {
    SCOPED_TRACE("the user presses Stop");
    streamNext({kStartTwo}, {{"stall_ms", -1}});
    b.request(1, "session/prompt", promptParams(id, "hi"));
    std::vector<Json> turn = {b.next(), b.next()};
    b.cancel(id);
    for (Json line = b.next(); !line.is_null(); line = b.next()) {
      turn.push_back(line);
      if (line.contains("id")) break;
    }
    EXPECT_EQ(shape(turn), then({"tool_call_update:failed", "tool_call_update:failed", "answer"}));
    expectClosed(turn, 2);
    EXPECT_EQ(turn.back()["result"]["stopReason"], "cancelled");
  }
  {
    SCOPED_TRACE("the session is closed");
    streamNext({kStartTwo}, {{"stall_ms", -1}});
    b.request(2, "session/prompt", promptParams(id, "hi"));
    std::vector<Json> turn = {b.next(), b.next()};
    b.request(3, "session/close", {{"sessionId", id}});
    std::vector<Json> rest = b.untilResponse(3);
    turn.insert(turn.end(), rest.begin(), rest.end() - 1);
    EXPECT_EQ(shape(turn), then({"tool_call_update:failed", "tool_call_update:failed", "answer"}));
    expectClosed(turn, 2);
    EXPECT_EQ(turn.back()["id"], 2);
    EXPECT_EQ(rest.back()["result"], Json::object());
  }
}

TEST_F(ToolCardE2ETest, BlockingRunsAndReplaysAreUnchanged) {
  // A blocking run shows only the answer's text; the replay of the history shows the stored
  // tool calls as it did: finished, without content.
  BridgeDriver blocking(serviceArgs(service.url(), {"-stream=false"}));
  std::string id = blocking.newSession();
  std::vector<Json> turn = blocking.prompt(id, "what is 6*7");
  EXPECT_EQ(shape(turn),
            (std::vector<std::string>{"agent_message_chunk", "session_info_update", "answer"}));

  BridgeDriver loader(serviceArgs(service.url()));
  loader.request(1, "session/list", Json::object());
  std::vector<Json> listed = loader.untilResponse(1);
  ASSERT_FALSE(listed.back()["result"]["sessions"].empty());
  std::string thread = listed.back()["result"]["sessions"][0]["sessionId"];
  loader.request(2, "session/load", {{"sessionId", thread}, {"cwd", "/w"}});
  std::vector<Json> replay = loader.untilResponse(2);
  bool sawTool = false;
  for (const Json& line : replay) {
    const Json* u = updateOf(line);
    if (u == nullptr || !u->value("sessionUpdate", "").starts_with("tool_call")) continue;
    sawTool = true;
    EXPECT_FALSE(u->contains("content")) << u->dump();
    EXPECT_EQ(u->value("status", ""), "completed") << u->dump();
  }
  EXPECT_TRUE(sawTool);
}

}  // namespace
}  // namespace corvane
