// A streamed turn whose connection dropped after the service accepted its run: the wait for the
// run's end, the finding of the turn's run in the thread's history, and what of it is shown.
#include "bridge/run_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bridge_rig.h"

namespace corvane {
namespace {

// A streamed turn whose connection drops after the service accepted the run follows the run:
// the status until it is over, then the history's last run, of which only what the turn has not
// shown is shown. Steps are "text:T", "call:ID:TITLE:STATUS", "update:ID:STATUS:OUTPUT".
TEST(RunFollowerTest, ALostStreamShowsOnlyWhatItsRunAddsToWhatWasShown) {
  auto event = [](const Json& payload) { return "data: " + payload.dump() + "\n\n"; };
  auto token = [&](const std::string& text) {
    return event({{"event", "token_stream"}, {"node", "agent"}, {"update_content", text}});
  };
  const std::string askCalc =
      event({{"event", "agent_message"},
             {"node", "agent"},
             {"update_content",
              {{"content", ""}, {"tool_calls", {{{"id", "c1"}, {"name", "calculator"}}}}}}});
  const Json human = {{"type", "human"}, {"content", "hi"}};
  const Json calls = {{"type", "ai"},
                      {"name", "agent"},
                      {"content", ""},
                      {"tool_calls", {{{"id", "c1"}, {"name", "calculator"}}}}};
  const Json result = {{"type", "tool"}, {"name", "tools"}, {"content", "42"}};
  auto reply = [](const std::string& text) {
    return Json({{"type", "ai"}, {"name", "agent"}, {"content", text}});
  };
  const std::string notice =
      "text:\n\n(The connection to the service dropped; following the run there.)\n\n";
  const std::string reopen =
      "\nThe service may still have the whole answer: reopen the thread to see it.";
  struct Case {
    const char* name;
    std::vector<std::string> shown;  // the stream's pieces before its connection drops
    Json run;                        // the history's last node execution
    std::vector<std::string> want;   // the turn's steps, up to its answer
  };
  const Case cases[] = {
      {"the rest of a message cut mid-stream",
       {token("Hel")},
       {{"messages", {human, reply("Hello there")}}},
       {"text:Hel", notice, "text:lo there", "@info"}},
      {"a shown start that the stored text does not begin with: nothing more of that message",
       {token("Hex")},
       {{"messages", {human, reply("Hello"), reply("Bye")}}},
       {"text:Hex", notice, "text:Bye", "@info"}},
      {"an open card gets its result, then the reply follows",
       {askCalc},
       {{"messages", {human, calls, result, reply("It is 42.")}}},
       {"call:c1:calculator:in_progress", notice, "update:c1:completed:42", "text:It is 42.",
        "@info"}},
      {"a tool call not yet shown is started and completed",
       {},
       {{"messages", {human, calls, result, reply("It is 42.")}}},
       {notice, "call:c1:calculator:in_progress", "update:c1:completed:42", "text:It is 42.",
        "@info"}},
      {"what was shown whole is not shown again",
       {askCalc, event({{"event", "tools_message"}, {"node", "tools"}, {"update_content", "42"}}),
        token("It is 42.")},
       {{"messages", {human, calls, result, reply("It is 42.")}}},
       {"call:c1:calculator:in_progress", "update:c1:completed:42", "text:It is 42.", notice,
        "@info"}},
      {"a run that failed shows its error",
       {token("Hel")},
       {{"messages", {human}}, {"error", "boom"}},
       {"text:Hel", notice, "text:[error] boom", "@info"}},
      {"the last run is another turn's: the error and where to look",
       {askCalc},
       {{"messages", {{{"type", "human"}, {"content", "other"}}, reply("x")}}},
       {"call:c1:calculator:in_progress", notice,
        "text:[error] Stream failed: connection reset" + reopen, "update:c1:failed:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig;
    std::string id = rig.newSession();
    rig.http.answers.push_back(answer(200, ""));  // the thread exists
    FakeAnswer cut;
    cut.Pieces = c.shown;
    cut.ReadError = fail("connection reset");
    cut.ReadError->ConnectionLost = true;
    rig.http.answers.push_back(cut);
    rig.http.answers.push_back(answer(200, R"({"status":"idle"})"));
    rig.http.answers.push_back(
        answer(200, Json({{"messages", Json::array()}, {"node_executions", {c.run}}}).dump()));
    Json response = rig.call("session/prompt",
                             {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
    EXPECT_EQ(response["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<std::string> steps;
    for (const Json& line : rig.updates()) {
      const Json& u = line["params"]["update"];
      const std::string kind = u["sessionUpdate"];
      std::string output = u.contains("rawOutput") ? u["rawOutput"].get<std::string>() : "";
      if (kind == "agent_message_chunk") {
        steps.push_back("text:" + u["content"]["text"].get<std::string>());
      } else if (kind == "tool_call") {
        steps.push_back("call:" + u["toolCallId"].get<std::string>() + ":" +
                        u["title"].get<std::string>() + ":" + u.value("status", ""));
      } else if (kind == "tool_call_update") {
        steps.push_back("update:" + u["toolCallId"].get<std::string>() + ":" +
                        u.value("status", "") + ":" + output);
      } else {
        steps.push_back("@info");
      }
    }
    EXPECT_EQ(Json(steps).dump(1), Json(c.want).dump(1));
    ASSERT_EQ(rig.http.requests.size(), 4u);
    EXPECT_EQ(rig.http.requests[2].URL, "http://svc/api/v1/thread/id-2/status?");
    EXPECT_EQ(rig.http.requests[3].URL,
              "http://svc/api/v1/thread/id-2/history?include_node_history=true&user_input_field="
              "user_input");
  }
}

}  // namespace
}  // namespace corvane
