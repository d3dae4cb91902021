// A streamed turn whose connection dropped after the service accepted its run: the wait for the
// run's end, the finding of the turn's run in the thread's history, and what of it is shown.
#include "bridge/run_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/bridge_fixture.h"
#include "support/bridge_rig.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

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
    cut.ReadError->What = Failure::Kind::ConnectionLost;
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

// The drop is told as a notice, which the editor keeps out of the conversation, only to a client
// that announced in initialize that it shows notices; any other client gets the agent text.
TEST(RunFollowerTest, TheDropIsANoticeOnlyForAClientThatAnnouncedNotices) {
  const Json notice = {
      {"sessionUpdate", "notice"},
      {"severity", "warning"},
      {"title", "The connection to the service dropped"},
      {"description", "The run goes on there; following it to show the rest of this turn."}};
  const Json text = {
      {"sessionUpdate", "agent_message_chunk"},
      {"content",
       {{"type", "text"},
        {"text", "\n\n(The connection to the service dropped; following the run there.)\n\n"}}}};
  auto announcing = [](const Json& session) {
    return Json{{"clientCapabilities", {{"session", session}}}};
  };
  struct Case {
    const char* name;
    Json initialize;  // its params
    Json want;        // the update that tells of the drop
  };
  const Case cases[] = {
      {"notices announced", announcing({{"notices", Json::object()}}), notice},
      {"beside other session capabilities",
       announcing({{"configOptions", {{"boolean", Json::object()}}}, {"notices", Json::object()}}),
       notice},
      {"no capabilities", Json::object(), text},
      {"notices null", announcing({{"notices", nullptr}}), text},
      {"notices not an object", announcing({{"notices", true}}), text},
      {"notices outside session", {{"clientCapabilities", {{"notices", Json::object()}}}}, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig;
    rig.call("initialize", c.initialize);
    std::string id = rig.newSession();
    rig.http.answers.push_back(answer(200, ""));  // the thread exists
    FakeAnswer cut;
    cut.ReadError = fail("connection reset", Failure::Kind::ConnectionLost);
    rig.http.answers.push_back(cut);
    rig.http.answers.push_back(answer(200, R"({"status":"idle"})"));
    rig.http.answers.push_back(
        answer(200, R"({"node_executions":[{"messages":[{"type":"human","content":"hi"},
                 {"type":"ai","name":"agent","content":"Hello"}]}]})"));
    Json response = rig.call("session/prompt",
                             {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
    EXPECT_EQ(response["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<Json> updates;
    for (const Json& line : rig.updates()) updates.push_back(line["params"]["update"]);
    ASSERT_EQ(updates.size(), 3u) << Json(updates).dump();
    EXPECT_EQ(updates[0], c.want);
    EXPECT_EQ(updates[1]["content"]["text"], "Hello");
    EXPECT_EQ(updates[2]["sessionUpdate"], "session_info_update");
  }
}

TEST(RunFollowerTest, FindRunTakesTheLastRunOnlyWhenThisTurnOpensIt) {
  struct Case {
    const char* name;
    const char* history;
    const char* messages;  // the run's messages after its user text; nullptr: no run is found
    int run;               // the node execution found; -1 for the flat form
  };
  const Case cases[] = {
      {"grouped: the last run, from after its user text; the flat list is not read",
       R"({"messages":[{"type":"human","content":"other"}],
           "node_executions":[
             {"messages":[{"type":"human","content":"hi"},{"type":"ai","content":"old"}]},
             {"messages":[{"type":"system","content":"s"},{"type":"human","content":"hi"},
               {"type":"ai","content":"a"},7,{"type":"tool","content":"r"}]}]})",
       R"([{"type":"ai","content":"a"},{"type":"tool","content":"r"}])", 1},
      {"grouped: the last run is another turn's, though an earlier one is this turn's",
       R"({"node_executions":[{"messages":[{"type":"human","content":"hi"}]},
             {"messages":[{"type":"human","content":"other"},{"type":"ai","content":"x"}]}]})",
       nullptr, 0},
      {"grouped: the last run has no user text",
       R"({"node_executions":[{"messages":[{"type":"human","content":"hi"}]},
             {"messages":[{"type":"ai","content":"x"}]}]})",
       nullptr, 0},
      {"flat: what follows the last user text",
       R"({"messages":[{"type":"human","content":"hi"},{"type":"ai","content":"old"},
           {"type":"human","content":"hi"},{"type":"ai","content":"new"},
           {"type":"tool","content":"r"}]})",
       R"([{"type":"ai","content":"new"},{"type":"tool","content":"r"}])", -1},
      {"flat: the last user text is another turn's",
       R"({"messages":[{"type":"human","content":"hi"},{"type":"ai","content":"a"},
           {"type":"human","content":"other"}]})",
       nullptr, -1},
      {"a user text that only begins with the turn's",
       R"({"messages":[{"type":"human","content":"hi there"}]})", nullptr, -1},
      {"nothing stored", "{}", nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<History> history = decodeHistory(c.history);
    ASSERT_TRUE(history.ok()) << history.error().Text;
    Expected<FoundRun> found = findRun(history.value(), "hi");
    if (c.messages == nullptr) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().Text, "the thread's last run is not this turn's");
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().Text;
    EXPECT_EQ(found.value().Run, c.run < 0 ? nullptr : &history.value().NodeExecutions[c.run]);
    Json messages = Json::array();
    for (const Json* message : found.value().Messages) messages.push_back(*message);
    EXPECT_EQ(messages, Json::parse(c.messages));
  }
}

// What the stream showed before it dropped is in the turn's record; the run's stored messages
// add only what it lacks, in the forms a live turn would have used.
TEST(RunFollowerTest, ShowRestOfRunAddsOnlyWhatTheRecordLacks) {
  const std::string U1 = testUUID(1), U2 = testUUID(2), U3 = testUUID(3);
  const std::string U8 = testUUID(8), U9 = testUUID(9);  // ids of ours from before the drop
  struct Case {
    const char* name;
    const char* run;  // the node execution: its messages after the user text, and its error
    // The record of what was shown before the drop.
    std::vector<TurnRecord::Text> texts = {};
    std::set<std::string> toolCalls = {};
    std::map<std::string, std::string> pending = {};
    std::set<std::string> outputs = {};
    std::vector<TurnRecord::Card> cards = {};  // the cards of tool calls, in the order they opened
    bool errorShown = false;
    std::vector<std::string> want = {};
    std::set<std::string> wantPending = {};  // the cards left for the turn's end to fail
  };
  const Case cases[] = {
      {.name = "another node's work and a result without an open card are finished cards, "
               "each text once",
       .run = R"({"messages":[{"type":"ai","name":"planner","content":"Plan"},
           {"type":"tool","name":"search","content":"found"},{"type":"tool","content":"x"},
           {"type":"ai","name":"planner","content":"Plan"},
           {"type":"tool","name":"search","content":"seen"}]})",
       .outputs = {"seen"},
       .want = {shownToolCall(U1, "planner", "Plan"), shownToolCall(U2, "search", "found"),
                shownToolCall(U3, "tool", "x")}},
      {.name = "results without an id answer the last calls in order; one answered before the "
               "drop is not shown again",
       .run = R"({"messages":[
           {"type":"ai","content":"","tool_calls":[{"id":"a","name":"calc"},{"id":"b","name":"search"}]},
           {"type":"tool","content":"1"},{"type":"tool","content":"2"}]})",
       .toolCalls = {"a", "b"},
       .pending = {{"b", "search"}},
       .want = {shownUpdate("b", "2")}},
      {.name = "a message that calls tools shows its new calls, not its text; a call without an "
               "id and no card of its tool opens one of ours",
       .run = R"({"messages":[{"type":"ai","name":"agent","content":"Let me look",
           "tool_calls":[{"name":"x"},{"id":"c","name":"calc","args":{"a":1}},{"id":"a"}]}]})",
       .toolCalls = {"a"},
       .want = {toolCall(U1, "x", "", "", "in_progress"),
                toolCall("c", "calc", R"({"a":1})", "", "in_progress")},
       .wantPending = {U1, "c"}},
      {.name = "texts are matched to what each node showed, in order; only an open one grows",
       .run = R"({"messages":[{"type":"ai","name":"agent","content":"Hello"},
           {"type":"ai","name":"writer","content":"Draft"},
           {"type":"ai","name":"agent","content":"World"}]})",
       .texts = {{"agent", "Hello", false, true},
                 {"writer", "Dra", true, true},
                 {"agent", "Wo", true, true}},
       .want = {agentChunk("ft"), agentChunk("rld")}},
      {.name = "a call without an id takes the open card of its tool, which its result completes",
       .run = R"({"messages":[{"type":"ai","content":"",
           "tool_calls":[{"name":"calc","args":{"e":"6*7"}}]},
           {"type":"tool","name":"tools","content":"42"}]})",
       .toolCalls = {"c1"},
       .pending = {{"c1", "calc"}},
       .cards = {{"c1", "calc"}},
       .want = {shownUpdate("c1", "42")}},
      {.name = "calls without ids of one tool take its cards in order",
       .run = R"({"messages":[{"type":"ai","content":"",
           "tool_calls":[{"name":"search"},{"name":"search"}]},
           {"type":"tool","content":"first"},{"type":"tool","content":"second"}]})",
       .pending = {{U8, "search"}, {U9, "search"}},
       .cards = {{U9, "search"}, {U8, "search"}},
       .want = {shownUpdate(U9, "first"), shownUpdate(U8, "second")}},
      {.name = "a card answered before the drop is taken too: neither it nor its result again",
       .run = R"({"messages":[{"type":"ai","content":"","tool_calls":[{"name":"search"}]},
           {"type":"tool","content":"first"},
           {"type":"ai","content":"","tool_calls":[{"name":"search"}]},
           {"type":"tool","content":"second"}]})",
       .toolCalls = {"s1", "s2"},
       .pending = {{"s2", "search"}},
       .cards = {{"s1", "search"}, {"s2", "search"}},
       .want = {shownUpdate("s2", "second")}},
      {.name = "a call without an id and no card of its tool opens one of ours, which its result "
               "completes; the other tool's card is left open",
       .run = R"({"messages":[{"type":"ai","content":"","tool_calls":[{"name":"clock"}]},
           {"type":"tool","content":"12:00"}]})",
       .toolCalls = {"c1"},
       .pending = {{"c1", "calc"}},
       .cards = {{"c1", "calc"}},
       .want = {toolCall(U1, "clock", "", "", "in_progress"), shownUpdate(U1, "12:00")},
       .wantPending = {"c1"}},
      {.name = "results without an id answer the call of the tool they name before the next in "
               "order",
       .run = R"({"messages":[{"type":"ai","content":"",
           "tool_calls":[{"name":"calc"},{"name":"search"}]},
           {"type":"tool","name":"search","content":"found"},
           {"type":"tool","name":"calc","content":"42"}]})",
       .pending = {{"a", "calc"}, {"b", "search"}},
       .cards = {{"a", "calc"}, {"b", "search"}},
       .want = {shownUpdate("b", "found"), shownUpdate("a", "42")}},
      {.name = "an error that the stream showed is not shown again",
       .run = R"({"messages":[],"error":"boom"})",
       .errorShown = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    f.turn.Texts = c.texts;
    f.turn.ToolCalls = c.toolCalls;
    f.turn.pendingToolCalls = c.pending;
    f.turn.Outputs = c.outputs;
    f.turn.CallCards = c.cards;
    f.turn.ErrorShown = c.errorShown;
    const Json run = Json::parse(c.run);
    FoundRun found;
    found.Run = &run;
    for (const Json& message : run["messages"]) found.Messages.push_back(&message);
    showRestOfRun(found, RunState::Over, f.turn, f.writer, f.ids());
    EXPECT_EQ(f.sink.lines, c.want);
    std::set<std::string> pending;
    for (const auto& entry : f.turn.pendingToolCalls) pending.insert(entry.first);
    EXPECT_EQ(pending, c.wantPending);
  }
}

// A run read again and again as the service stores more of it shows, over all the looks, what
// one look at the whole run shows, each thing once: wherever the looks in between fell, however
// many there were, and whatever the stream had shown before it dropped.
TEST(RunFollowerTest, LooksAtAGrowingRunShowEachThingOnce) {
  struct Case {
    const char* name;
    std::vector<TurnRecord::Text> texts = {};  // the record of what the stream showed
    std::map<std::string, std::string> pending = {};
    std::vector<TurnRecord::Card> cards = {};
    const char* run;
  };
  const Case cases[] = {
      {.name = "nothing shown before the drop", .run = R"({"error":"boom","messages":[
           {"type":"ai","name":"planner","content":"Plan"},
           {"type":"ai","name":"agent","content":"Let me look","tool_calls":[{"name":"calc"}]},
           {"type":"tool","content":"42"},
           {"type":"ai","name":"agent","content":"First."},
           {"type":"ai","name":"agent","content":"","tool_calls":[{"id":"s1","name":"search"}]},
           {"type":"tool","name":"search","content":"found"},
           {"type":"ai","name":"agent","content":"It is 42."}]})"},
      {.name = "a text cut short and a card open when the stream dropped",
       .texts = {{"agent", "Let", true, true}},
       .pending = {{"c1", "calc"}},
       .cards = {{"c1", "calc"}},
       .run = R"({"messages":[
           {"type":"ai","name":"agent","content":"Let me look","tool_calls":[{"name":"calc"}]},
           {"type":"tool","content":"42"},
           {"type":"ai","name":"agent","content":"Done."},
           {"type":"ai","name":"agent","content":"","tool_calls":[{"name":"calc"}]},
           {"type":"tool","content":"43"},
           {"type":"ai","name":"agent","content":"Done again."}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json run = Json::parse(c.run);
    // The lines shown by looks at the first n messages of the run for each n in looks (the run
    // still going), then by the look at the whole run once it is over.
    auto shown = [&](const std::vector<size_t>& looks) {
      BridgeFixture f;
      f.turn.Texts = c.texts;
      f.turn.pendingToolCalls = c.pending;
      f.turn.CallCards = c.cards;
      for (const auto& [id, name] : c.pending) f.turn.ToolCalls.insert(id);
      Json part = run;
      part.erase("error");
      auto look = [&](const Json& stored, size_t n, RunState state) {
        FoundRun found;
        found.Run = &stored;
        for (size_t i = 0; i < n; ++i) found.Messages.push_back(&stored["messages"][i]);
        showRestOfRun(found, state, f.turn, f.writer, f.ids());
      };
      for (size_t n : looks) look(part, n, RunState::Going);
      look(run, run["messages"].size(), RunState::Over);
      return f.sink.lines;
    };
    const std::vector<std::string> once = shown({});
    ASSERT_FALSE(once.empty());
    const size_t all = run["messages"].size();
    std::vector<size_t> everyStep;
    for (size_t n = 0; n <= all; ++n) {
      SCOPED_TRACE("a look at the first " + std::to_string(n) + " messages");
      EXPECT_EQ(shown({n}), once);
      EXPECT_EQ(shown({n, n}), once);
      everyStep.push_back(n);
    }
    EXPECT_EQ(shown(everyStep), once);
  }
}

// The failure of the stream that dropped, as the transport reports it.
Failure lostStream() {
  return fail("connection reset", Failure::Kind::ConnectionLost);
}

const std::string kNotice =
    agentChunk(R"x(\n\n(The connection to the service dropped; following the run there.)\n\n)x");
const std::string kStatusURL = "http://svc/api/v1/thread/t1/status?";
const std::string kHistoryURL =
    "http://svc/api/v1/thread/t1/history?include_node_history=true&user_input_field=user_input";
// The thread's history when the run of the turn "hi" has ended.
const char* const kRunOfHi =
    R"({"node_executions":[{"messages":[{"type":"human","content":"hi"},
        {"type":"ai","name":"agent","content":"Hello"}]}]})";

// Follows the run on thread t1 of session s1's turn "hi", on the fixture's service, the stream
// having been heard from just now.
Status follow(BridgeFixture& f, std::chrono::milliseconds silence, const std::atomic<bool>* stop,
              FollowPace pace = {}) {
  ServiceIdentity identity;
  identity.serviceURL = "http://svc";
  identity.agentName = "helper";
  ServiceClient service(identity, f.http);
  f.turn.LastHeard = std::chrono::steady_clock::now();
  RunFollower follower(service, f.writer, f.turn, f.ids(), silence, stop, {}, NoticeForm::AgentText,
                       pace);
  return follower.follow("t1", "hi", lostStream());
}

std::vector<std::string> urls(const FakeTransport& http) {
  std::vector<std::string> all;
  for (const HttpRequest& request : http.requests) all.push_back(request.URL);
  return all;
}

// Only a status that says the run is over ends the wait; one that says it still runs, or no
// answer, or another status code, is asked again after a pause.
TEST(RunFollowerTest, FollowAsksTheStatusUntilTheRunIsOver) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> before;  // the status answers before the one that says "idle"
  };
  const Case cases[] = {
      {"over at once", {}},
      {"busy", {answer(200, R"({"status":"busy"})")}},
      {"running", {answer(200, R"({"status":"running"})")}},
      {"pending", {answer(200, R"({"status":"pending"})")}},
      {"no answer", {noAnswer("connection refused")}},
      {"status 503", {answer(503, "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    for (const FakeAnswer& a : c.before) f.http.answers.push_back(a);
    f.http.answers.push_back(answer(200, R"({"status":"idle"})"));
    f.http.answers.push_back(answer(200, kRunOfHi));
    std::atomic<bool> stop{false};
    Status followed = follow(f, 10s, &stop);
    ASSERT_TRUE(followed.ok()) << followed.error().Text;
    EXPECT_EQ(f.sink.lines, (std::vector<std::string>{kNotice, agentChunk("Hello")}));
    std::vector<std::string> want(c.before.size() + 1, kStatusURL);
    want.push_back(kHistoryURL);
    EXPECT_EQ(urls(f.http), want);
  }
}

// While the status says busy, the follow reads the history between status requests and shows
// what the run has stored so far. A history without the run yet, or one that cannot be had, is
// no failure: nothing new has come. The look at the end shows the rest, and only the rest.
TEST(RunFollowerTest, FollowShowsWhatABusyRunHasFinished) {
  const FakeAnswer busy = answer(200, R"({"status":"busy"})");
  BridgeFixture f;
  f.http.answers = {
      busy,
      answer(200, R"({"node_executions":[{"messages":[{"type":"human","content":"hi"},
                {"type":"ai","name":"agent","content":"Hello"}]}]})"),
      busy,
      answer(503, ""),
      busy,
      noAnswer("connection reset"),
      busy,
      answer(200, R"({"node_executions":[{"messages":[{"type":"human","content":"earlier"}]}]})"),
      answer(200, R"({"status":"idle"})"),
      answer(200, R"({"node_executions":[{"messages":[{"type":"human","content":"hi"},
                {"type":"ai","name":"agent","content":"Hello"},
                {"type":"ai","name":"agent","content":"Bye"}]}]})")};
  std::atomic<bool> stop{false};
  Status followed = follow(f, 10s, &stop, FollowPace{1ms, 1ms, 0ms});
  ASSERT_TRUE(followed.ok()) << followed.error().Text;
  EXPECT_EQ(f.sink.lines,
            (std::vector<std::string>{kNotice, agentChunk("Hello"), agentChunk("Bye")}));
  EXPECT_EQ(urls(f.http), (std::vector<std::string>{
                              kStatusURL, kHistoryURL, kStatusURL, kHistoryURL, kStatusURL,
                              kHistoryURL, kStatusURL, kHistoryURL, kStatusURL, kHistoryURL}));
}

// When the run cannot be shown, the turn fails with the lost stream's own error, marked so that
// the user is told where the answer will be; the log says why.
TEST(RunFollowerTest, FollowThatCannotShowTheRunFailsWithTheLostStreamsError) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    std::chrono::milliseconds silence;
    std::string why;
  };
  const FakeAnswer idle = answer(200, R"({"status":"idle"})");
  const Case cases[] = {
      {"the status says nothing of the run",
       {answer(200, R"({"thread_id":"t1"})")},
       10s,
       R"(the status answer does not say whether the run is over: {"thread_id":"t1"})"},
      {"the status is no text",
       {answer(200, R"({"status":5})")},
       10s,
       R"(the status answer does not say whether the run is over: {"status":5})"},
      {"no status within the silence limit", {answer(503, "")}, 100ms, silenceLimitText(100ms)},
      {"the history is not answered",
       {idle, noAnswer("connection refused")},
       10s,
       "fetching the history: connection refused"},
      {"the history answers 500",
       {idle, answer(500, "")},
       10s,
       "fetching the history: 500 Internal Server Error"},
      {"the history cannot be read",
       {idle, answer(200, R"({"messages":[5]})")},
       10s,
       "the history could not be read: json: cannot unmarshal number into an item of field "
       "messages of type object"},
      {"the last run is another turn's",
       {idle, answer(200, R"({"messages":[{"type":"human","content":"other"}]})")},
       10s,
       "the thread's last run is not this turn's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    for (const FakeAnswer& a : c.answers) f.http.answers.push_back(a);
    std::atomic<bool> stop{false};
    Status followed = follow(f, c.silence, &stop);
    ASSERT_FALSE(followed.ok());
    EXPECT_EQ(followed.error().Text, "connection reset");
    EXPECT_EQ(followed.error().What, Failure::Kind::FollowFailed)
        << "not a lost stream any more: it is followed only once";
    EXPECT_EQ(f.sink.lines, std::vector<std::string>{kNotice});
    std::vector<std::string> log = f.logLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "Following the run of session s1 failed: " + c.why),
              log.end())
        << ::testing::PrintToString(log);
  }
}

// A turn stopped while it waits for the run ends as cancelled, not as a follow that failed, and
// nothing of the run is fetched or shown.
TEST(RunFollowerTest, AStoppedFollowEndsAsCancelled) {
  BridgeFixture f;
  f.http.answers = {answer(200, R"({"status":"busy"})"), answer(200, R"({"status":"idle"})"),
                    answer(200, kRunOfHi)};
  std::atomic<bool> stop{true};
  Status followed = follow(f, 10s, &stop);
  ASSERT_FALSE(followed.ok());
  EXPECT_EQ(followed.error().What, Failure::Kind::Cancelled);
  EXPECT_EQ(f.sink.lines, std::vector<std::string>{kNotice});
  for (const std::string& url : urls(f.http)) EXPECT_EQ(url, kStatusURL);
}

}  // namespace
}  // namespace corvane
