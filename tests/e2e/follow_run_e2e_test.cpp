// A streamed turn whose connection drops after the service accepted the run follows the run on
// the service and shows the rest of it, end to end: the real bridge against the demo service,
// which cuts the stream at a chosen event and lets the run go on. What the user sees must be
// what an unbroken turn shows (every text and tool result once, in order, cards closed), plus
// one notice; when the run cannot be followed, the turn ends with its error and says where the
// answer will be.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"

namespace corvane {
namespace {

const std::string kNotice =
    "\n\n(The connection to the service dropped; following the run there.)\n\n";
const std::string kReopen =
    "The service may still have the whole answer: reopen the thread to see it.";

// The turn as the user sees it, one entry per step: agent texts joined where they follow each
// other (the notice taken out, and counted in notices), tool calls and their updates by title,
// status and output, the session info, the answer's stop reason.
std::vector<std::string> seen(const std::vector<Json>& lines, int* notices = nullptr) {
  std::vector<std::string> steps;
  std::map<std::string, std::string> titles;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) steps.push_back("text:" + text);
    text.clear();
  };
  for (const Json& line : lines) {
    if (line.contains("id")) {
      flush();
      steps.push_back("answer:" + line["result"].value("stopReason", line.dump()));
      continue;
    }
    const Json& u = line["params"]["update"];
    const std::string kind = u.value("sessionUpdate", "");
    if (kind == "agent_message_chunk") {
      std::string chunk = u["content"]["text"];
      if (chunk == kNotice) {
        if (notices != nullptr) ++*notices;
        continue;
      }
      text += chunk;
      continue;
    }
    flush();
    std::string output = u.contains("rawOutput") ? ":" + u["rawOutput"].dump() : "";
    if (kind == "tool_call") {
      titles[u["toolCallId"]] = u["title"];
      steps.push_back("tool_call:" + u.value("title", "") + ":" + u.value("status", "") + output);
    } else if (kind == "tool_call_update") {
      steps.push_back("update:" + titles[u["toolCallId"]] + ":" + u.value("status", "") + output);
    } else {
      steps.push_back(kind);
    }
  }
  flush();
  return steps;
}

std::string join(const std::vector<std::string>& steps) {
  return Json(steps).dump(1);
}

Json cutStream(int afterEvents) {
  return {{"path_suffix", "/stream"}, {"times", 1}, {"cut_after_events", afterEvents}};
}

class FollowRunE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine's WinHTTP takes a cut stream for a whole one (see bridgeUnderWine).
    if (bridgeUnderWine()) GTEST_SKIP() << "a cut stream looks whole under Wine";
    ASSERT_TRUE(service.started()) << service.startError();
  }

  // An unbroken turn of text on a fresh session: what every followed turn must look like.
  std::vector<std::string> reference(BridgeDriver& b, const std::string& text) {
    EXPECT_TRUE(service.clearRules().ok());
    return seen(b.prompt(b.newSession(), text));
  }

  // The lines up to the response to id, with the notice among them.
  std::vector<Json> untilNotice(BridgeDriver& b) {
    std::vector<Json> lines;
    for (Json line = b.next(); !line.is_null(); line = b.next()) {
      lines.push_back(line);
      if (line.value("method", "") != "session/update") continue;
      const Json& content = line["params"]["update"]["content"];
      if (content.is_object() && content.value("text", "") == kNotice) break;
    }
    return lines;
  }

  // The run plays at a model's pace, so it goes on for a while after the cut.
  DemoService service{{"--delay-ms", "20"}};
};

TEST_F(FollowRunE2ETest, ADroppedTurnShowsTheRestOfItsRunOnce) {
  struct Case {
    const char* name;
    std::string text;
    Json rules;
    int statusAsks;  // at least: the turn's probe of the thread, then those of the following
  };
  // Each case's thread exists already, so the turn's first probe of it goes no further.
  const Json statusDrops = {
      {"method", "GET"}, {"path_suffix", "/status"}, {"times", 4}, {"drop", true}};
  const Case cases[] = {
      {"in the middle of a token stream", "tell me a long story, please", {cutStream(4)}, 2},
      {"between a tool call and its result", "plan: what is 6*7", {cutStream(2)}, 2},
      {"before the first event", "supervisor: plan, then what is 6*7", {cutStream(0)}, 2},
      {"while the status request fails for a while", "what is 6*7", {cutStream(3), statusDrops}, 5},
      {"in a run that the service then ends in error", "plan, then fail", {cutStream(1)}, 2},
  };
  BridgeDriver b(serviceArgs(service.url()), {{"ACP_STREAM_SILENCE_SECONDS", "20"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> want = reference(b, c.text);
    const std::string id = b.newSession();
    b.prompt(id, "hello");
    ASSERT_TRUE(service.setRules(c.rules.dump()).ok());
    ASSERT_TRUE(service.clearRequests().ok());
    int notices = 0;
    std::vector<std::string> got = seen(b.prompt(id, c.text), &notices);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(join(got), join(want));
    EXPECT_EQ(got.back(), "answer:end_turn");
    Expected<Json> requests = service.requests();
    ASSERT_TRUE(requests.ok());
    int statusAsks = 0;
    for (const Json& r : requests.value()) {
      if (r["path"].get<std::string>().ends_with("/status")) ++statusAsks;
    }
    EXPECT_GE(statusAsks, c.statusAsks);
  }
}

// A service that stores its tool calls by name and arguments only, without the ids that its
// stream gave them: each stored call is matched by its tool's name to the card that the stream
// opened, so the result completes that card; no second card opens, and none is failed at the
// end. A call that the stream never showed opens its one card from the history.
TEST_F(FollowRunE2ETest, ToolCallsStoredWithoutIdsCompleteTheCardsTheStreamOpened) {
  DemoService idless{{"--delay-ms", "20", "--calls-without-ids"}};
  ASSERT_TRUE(idless.started()) << idless.startError();
  struct Case {
    const char* name;
    int cutAfter;
  };
  const Case cases[] = {
      {"the card open when the stream drops", 1},
      {"the card answered before the stream drops", 2},
      {"no card yet when the stream drops", 0},
  };
  BridgeDriver b(serviceArgs(idless.url()), {{"ACP_STREAM_SILENCE_SECONDS", "20"}});
  const std::string text = "what is 6*7";
  const std::vector<std::string> want = seen(b.prompt(b.newSession(), text));
  ASSERT_EQ(join(want),
            join({"tool_call:calculator:in_progress", "update:calculator:completed:\"42\"",
                  "text:6*7 = 42.", "session_info_update", "answer:end_turn"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = b.newSession();
    b.prompt(id, "hello");
    ASSERT_TRUE(idless.setRules(Json::array({cutStream(c.cutAfter)}).dump()).ok());
    ASSERT_TRUE(idless.clearRequests().ok());
    int notices = 0;
    std::vector<Json> turn = b.prompt(id, text);
    EXPECT_EQ(join(seen(turn, &notices)), join(want));
    EXPECT_EQ(notices, 1);
    std::set<std::string> cards;
    for (const Json& line : turn) {
      const Json& update = sessionUpdateOf(line);
      if (update.is_object() && update.contains("toolCallId")) cards.insert(update["toolCallId"]);
    }
    EXPECT_EQ(cards.size(), 1u) << Json(cards).dump();
    // The history that the follow read holds the call without its id.
    Expected<Json> requests = idless.requests();
    ASSERT_TRUE(requests.ok());
    std::string historyPath;
    for (const Json& r : requests.value()) {
      if (r["path"].get<std::string>().ends_with("/history")) historyPath = r["path"];
    }
    ASSERT_FALSE(historyPath.empty());
    Expected<HttpReply> history = idless.call("GET", historyPath + "?include_node_history=true");
    ASSERT_TRUE(history.ok());
    const Json run = Json::parse(history.value().Body)["node_executions"].back();
    EXPECT_EQ(run["messages"][1]["tool_calls"],
              Json::parse(R"([{"name":"calculator","args":{"expression":"6*7"}}])"));
  }
}

// A run that keeps working after its stream dropped is shown as it goes: what it has finished
// reaches the editor while the service still runs it (here the run waits for the test's word
// before its last steps), and the rest when it ends; the whole turn as an unbroken one shows it.
TEST_F(FollowRunE2ETest, ARunStillAtWorkIsShownAsItGoes) {
  BridgeDriver b(serviceArgs(service.url()), {{"ACP_STREAM_SILENCE_SECONDS", "20"}});
  const std::string text = "plan: what is 6*7";
  const std::vector<std::string> want = reference(b, text);
  const std::string id = b.newSession();
  b.prompt(id, "hello");
  // The stream drops after the planner's message; the run goes on to the tool's result, then
  // works on until released.
  Json rule = cutStream(1);
  rule["hold_after_events"] = 3;
  ASSERT_TRUE(service.setRules(Json::array({rule}).dump()).ok());
  b.request(1, "session/prompt", promptParams(id, text));
  std::vector<Json> lines = untilNotice(b);
  bool resultShown = false;
  for (Json line = b.next(); !line.is_null() && !line.contains("id"); line = b.next()) {
    lines.push_back(line);
    const Json& update = sessionUpdateOf(line);
    if (update.is_object() && update.value("sessionUpdate", "") == "tool_call_update" &&
        update.value("status", "") == "completed") {
      resultShown = true;
      break;
    }
  }
  ASSERT_TRUE(resultShown) << "the tool's result did not reach the editor while the run worked";
  ASSERT_TRUE(service.call("POST", "/_demo/release").ok());
  for (Json line = b.next(); !line.is_null(); line = b.next()) {
    lines.push_back(line);
    if (line.contains("id")) break;
  }
  int notices = 0;
  EXPECT_EQ(join(seen(lines, &notices)), join(want));
  EXPECT_EQ(notices, 1);
}

// Stop, or closing the session, ends the wait for the run at once: the turn answers
// "cancelled", its open cards are closed as failed, and nothing of the run follows.
TEST_F(FollowRunE2ETest, StopAndCloseEndTheFollowing) {
  BridgeDriver b(serviceArgs(service.url()));
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "session/close" : "Stop");
    const std::string id = b.newSession();
    b.prompt(id, "hello");  // the thread exists: the service is asked only for its status
    // The run never ends, as far as the bridge can tell.
    ASSERT_TRUE(
        service
            .setRules(Json::array({cutStream(1),
                                   {{"path_suffix", "/status"}, {"body", R"({"status":"busy"})"}}})
                          .dump())
            .ok());
    b.request(1, "session/prompt", promptParams(id, "what is 6*7"));
    std::vector<Json> turn = untilNotice(b);
    if (close) {
      b.request(2, "session/close", {{"sessionId", id}});
    } else {
      b.cancel(id);
    }
    // The close may be answered before the prompt is.
    std::optional<Json> closed;
    for (Json line = b.next(std::chrono::seconds(5)); !line.is_null();
         line = b.next(std::chrono::seconds(5))) {
      if (line.value("id", 0) == 2) {
        closed = line;
        continue;
      }
      turn.push_back(line);
      if (line.value("id", 0) == 1) break;
    }
    EXPECT_EQ(join(seen(turn)), join({"tool_call:calculator:in_progress",
                                      "update:calculator:failed", "answer:cancelled"}));
    if (close) {
      if (!closed) closed = b.untilResponse(2).back();
      EXPECT_EQ((*closed)["result"], Json::object());
    }
    ASSERT_TRUE(service.clearRules().ok());
  }
}

// One session follows its run while another streams its turn as usual; each gets its own.
TEST_F(FollowRunE2ETest, OneSessionFollowsWhileAnotherStreams) {
  BridgeDriver b(serviceArgs(service.url()));
  const std::vector<std::string> wantA = reference(b, "what is 6*7");
  const std::vector<std::string> wantB = reference(b, "tell me a story");
  const std::string a = b.newSession(), other = b.newSession();
  b.prompt(a, "hello");
  b.prompt(other, "hello");
  // The bridge hears "busy" a few times, so session a is still following when b's turn runs.
  ASSERT_TRUE(service
                  .setRules(Json::array({cutStream(1),
                                         {{"path_suffix", "/status"},
                                          {"times", 3},
                                          {"body", R"({"status":"busy"})"}}})
                                .dump())
                  .ok());
  b.request(1, "session/prompt", promptParams(a, "what is 6*7"));
  std::vector<Json> linesA = untilNotice(b);
  b.request(2, "session/prompt", promptParams(other, "tell me a story"));
  std::vector<Json> linesB;
  int answered = 0;
  for (Json line = b.next(); !line.is_null() && answered < 2; line = b.next()) {
    if (line.contains("id")) ++answered;
    std::string session =
        line.contains("id") ? (line["id"] == 1 ? a : other) : line["params"].value("sessionId", "");
    (session == a ? linesA : linesB).push_back(line);
    if (answered == 2) break;
  }
  EXPECT_EQ(join(seen(linesA)), join(wantA));
  EXPECT_EQ(join(seen(linesB)), join(wantB));
}

// When the answers do not allow following the run, the turn ends as an unfollowed one does,
// with the stream's error, and says where the answer will be.
TEST_F(FollowRunE2ETest, ARunThatCannotBeFollowedEndsWithTheErrorAndWhereToLook) {
  struct Case {
    const char* name;
    Json statusRule;  // keys of the rule for the status requests
    std::string silence;
  };
  const Case cases[] = {
      {"the status says nothing", {{"body", R"({"thread_id":"t"})"}}, "20"},
      {"the status is not answered within the silence limit", {{"status", 503}}, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeDriver b(serviceArgs(service.url()), {{"ACP_STREAM_SILENCE_SECONDS", c.silence}});
    const std::string id = b.newSession();
    b.prompt(id, "hello");
    Json statusRule = {{"method", "GET"}, {"path_suffix", "/status"}};
    statusRule.update(c.statusRule);
    ASSERT_TRUE(service.setRules(Json::array({cutStream(1), statusRule}).dump()).ok());
    std::vector<Json> turn = b.prompt(id, "what is 6*7");
    std::vector<std::string> steps = seen(turn);
    ASSERT_EQ(steps.size(), 4u) << join(steps);
    EXPECT_EQ(steps[0], "tool_call:calculator:in_progress");
    EXPECT_EQ(steps[1].rfind("text:[error] Stream failed: ", 0), 0u) << steps[1];
    EXPECT_TRUE(steps[1].ends_with("\n" + kReopen)) << steps[1];
    EXPECT_EQ(steps[2], "update:calculator:failed");
    EXPECT_EQ(steps[3], "answer:end_turn");
    ASSERT_TRUE(service.clearRules().ok());
  }
}

}  // namespace
}  // namespace corvane
