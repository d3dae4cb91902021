/*
 * Checks how a thread's stored history becomes output lines again. replayNodeExecutions and
 * replayMessages take parsed JSON lists, and each case compares the fixture's sink lines and log
 * lines with user chunks, agent chunks and completed tool calls. loadSessionHistory is driven
 * through a queue of fake HTTP answers to cover the request it sends, each way it can fail and the
 * choice between the two lists. Every case builds its own BridgeFixture, so output, log and issued
 * ids start afresh. The cases expect a fresh fixture's first replayed call to carry U1, its second
 * U2 and its third U3.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/bridge_fixture.h"

namespace corvane {
namespace {

const std::string U1 = testUUID(1);
const std::string U2 = testUUID(2);
const std::string U3 = testUUID(3);

// Parses a case's JSON. On bad text it records a non-fatal failure naming that text and returns an
// empty Json, so the case still runs and fails on its comparisons rather than stopping the loop.
Json parsed(const char* text) {
  Expected<Json> v = parseJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Json();
}

struct ReplayCase {
  const char* name;
  const char* list;  // the node_executions or messages list, as JSON
  // Exact sink lines in emitted order; wantLog holds the exact log lines and is empty when nothing
  // may be logged.
  std::vector<std::string> want;
  std::vector<std::string> wantLog;
};

// A message named after one of its run's nodes is shown as a completed tool call named after the
// node, then an agent chunk "[node]\ntext", and its own tool calls stay hidden. A text already
// shown is compared as raw content and dropped when it comes again, later in the run or in a later
// run. Human texts are always shown, and a human message is never taken as node output.
TEST(HistoryReplayTest, ReplaysNodeExecutions) {
  // A node message with empty text shows its tool calls instead: stored ids are replaced by fresh
  // ones, args are written as JSON, an absent or empty name becomes "unknown", and null args give
  // no args text. Non-object calls and messages give nothing, as do empty texts and types other
  // than human, ai and tool. Tool results are labelled "[tool:name] ".
  const ReplayCase cases[] = {
      {"node output shown once across runs",
       R"([{"nodes":["research"],"messages":[{"type":"human","content":"q1"},
             {"type":"ai","name":"research","content":"Facts"}]},
           {"nodes":["research"],"messages":[{"type":"human","content":"q2"},
             {"type":"ai","name":"research","content":"Facts"},
             {"type":"ai","content":"Facts"}]}])",
       {userChunk("q1"), toolCall(U1, "research", "", "", "completed"),
        agentChunk(R"([research]\nFacts)"), userChunk("q2")},
       {}},
      {"node output hides the message's own tool calls",
       R"([{"nodes":["agent"],"messages":[{"type":"human","content":"q"},
             {"type":"ai","name":"agent","content":"Sure",
              "tool_calls":[{"name":"a","args":{}},{"name":"b"}]}]}])",
       {userChunk("q"), toolCall(U1, "agent", "", "", "completed"), agentChunk(R"([agent]\nSure)")},
       {}},
      {"node message without text shows its tool calls",
       R"([{"nodes":["agent"],"messages":[{"type":"human","content":"q"},
             {"type":"ai","name":"agent","content":"",
              "tool_calls":[{"id":"old","name":"search","args":{"q":"x"}},
                            {"args":null},"junk",{"name":"","args":[1]}]}]}])",
       {userChunk("q"), toolCall(U1, "search", R"({"q":"x"})", "", "completed"),
        toolCall(U2, "unknown", "", "", "completed"),
        toolCall(U3, "unknown", "[1]", "", "completed")},
       {}},
      {"ai text already shown as a tool result",
       R"([{"nodes":[],"messages":[{"type":"human","content":"q"},
             {"type":"tool","name":"calc","content":"42"},
             {"type":"ai","content":"42","tool_calls":[{"name":"calc"}]},
             {"type":"tool","content":"42"}]}])",
       {userChunk("q"), agentChunk("[tool:calc] 42"), toolCall(U1, "calc", "", "", "completed")},
       {}},
      {"user texts are never suppressed",
       R"([{"nodes":["writer"],"messages":[{"type":"ai","content":"hi"},
             {"type":"human","content":"hi"},{"type":"human","name":"writer","content":"w"},
             {"type":"human","content":"hi"}]}])",
       {agentChunk("hi"), userChunk("hi"), userChunk("w"), userChunk("hi")},
       {}},
      {"tool messages labelled, empty ones and other types skipped",
       R"([{"messages":[{"type":"human","content":"q"},{"type":"tool","content":"x"},
             {"type":"tool","name":"s","content":""},{"type":"system","content":"sys"},
             {"type":"ai","content":""},7,{"content":"none"}]}])",
       {userChunk("q"), agentChunk("[tool:unknown] x")},
       {}},
      {"run without user text warns with its nodes",
       R"([{"nodes":["plan",3,"act"],"messages":[{"type":"human","content":""},
             {"type":"ai","name":"act","content":"did"}]},
           {"nodes":["x"],"messages":[]},
           {"nodes":"x","messages":{"type":"human"}},
           {"messages":[{"type":"other"}]}])",
       {toolCall(U1, "act", "", "", "completed"), agentChunk(R"([act]\ndid)")},
       {"Warning: turn with no human message emitted, nodes=[plan act]",
        "Warning: turn with no human message emitted, nodes=[]"}},
      {"shown texts compared whole, not labelled",
       R"([{"nodes":["n"],"messages":[{"type":"human","content":"q"},
             {"type":"ai","name":"n","content":"a<b"},{"type":"ai","content":"[n]\na<b"},
             {"type":"tool","name":"n","content":"a<b"}]}])",
       {userChunk("q"), toolCall(U1, "n", "", "", "completed"), agentChunk(R"([n]\na\u003cb)"),
        agentChunk(R"([n]\na\u003cb)")},
       {}},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    // The warning case expects two warnings from four runs, the first naming only the string
    // entries of nodes, and no user chunk for an empty human text. The last case shows that
    // "[n]\na<b" is not taken as already shown, while the tool result "a<b" is.
    f.replayer().replayNodeExecutions(parsed(c.list));
    EXPECT_EQ(f.sink.lines, c.want);
    EXPECT_EQ(f.logLines(), c.wantLog);
  }
}

// Plain message replay suppresses nothing: repeats are shown, an empty human text still gives an
// empty user chunk, and a tool result is always labelled, with non-string content shown as empty.
// An empty ai text gives nothing, and an ai message emits its tool calls before its text and is
// not labelled with its name. A tool_calls value that is not a list gives nothing.
TEST(HistoryReplayTest, ReplaysMessages) {
  const ReplayCase cases[] = {
      {"every message plainly, repeats included",
       R"([{"type":"human","content":"q"},{"type":"ai","content":"a"},
           {"type":"human","content":"q"},{"type":"ai","content":"a"}])",
       {userChunk("q"), agentChunk("a"), userChunk("q"), agentChunk("a")},
       {}},
      {"empty texts",
       R"([{"type":"human","content":""},{"type":"ai","content":""},
           {"type":"tool","name":"search","content":""},{"type":"tool","content":5}])",
       {userChunk(""), agentChunk("[tool:search] "), agentChunk("[tool:unknown] ")},
       {}},
      {"ai tool calls before its text",
       R"([{"type":"ai","name":"agent","content":"done",
            "tool_calls":[{"id":"x","name":"calc","args":{"a":1.5}},{},"junk"]},
           {"type":"ai","tool_calls":{"name":"no list"}}])",
       {toolCall(U1, "calc", R"({"a":1.5})", "", "completed"),
        toolCall(U2, "unknown", "", "", "completed"), agentChunk("done")},
       {}},
      {"other types and non-objects skipped", R"([{"type":"system","content":"s"},{},3])", {}, {}},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    f.replayer().replayMessages(parsed(c.list));
    EXPECT_EQ(f.sink.lines, c.want);
    EXPECT_EQ(f.logLines(), c.wantLog);
  }
}

// Ids stored in the history are never reused: a replayed call gets a fresh one each time.
TEST(HistoryReplayTest, EveryReplayedIDIsFresh) {
  // The node run yields three calls (the node's own and the two stored as "same") and the message
  // list a fourth, so four distinct 36-character ids are expected across both replays on one
  // fixture.
  BridgeFixture f;
  f.replayer().replayNodeExecutions(parsed(R"([{"nodes":["n"],"messages":[
      {"type":"human","content":"q"},{"type":"ai","name":"n","content":"x"},
      {"type":"ai","tool_calls":[{"id":"same"},{"id":"same"}]}]}])"));
  f.replayer().replayMessages(parsed(R"([{"type":"ai","tool_calls":[{"id":"same"}]}])"));
  std::set<std::string> ids;
  for (const std::string& line : f.sink.lines) {
    // Each sink line is parsed and its params.update read; text chunks carry no toolCallId and are
    // passed over.
    Json update = parsed(line.c_str())["params"]["update"];
    if (!update.contains("toolCallId")) continue;
    std::string id = update["toolCallId"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, "same");
    // The second member of insert's result is false when the id was already in the set.
    EXPECT_TRUE(ids.insert(id).second) << "repeated id " << id;
  }
  EXPECT_EQ(ids.size(), 4u);
}

struct LoadCase {
  const char* name;
  FakeAnswer reply;
  std::vector<std::string> want;
  std::vector<std::string> wantLog;  // an entry ending in '*' matches any line it begins
};

// A 200 answer whose body stops with a read error after partial JSON; the case expects a decode
// failure and no replayed lines.
FakeAnswer cutShort(std::string body) {
  FakeAnswer a = answer(200, std::move(body));
  a.ReadError = fail("unexpected EOF");
  return a;
}

// Sizes are asserted first, so the loop never indexes past got. An entry ending in '*' is matched
// against the start of the actual line: "Failed to decode session history: *" accepts any parser
// wording after the colon.
void expectLog(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].back() == '*') {
      EXPECT_EQ(got[i].substr(0, want[i].size() - 1), want[i].substr(0, want[i].size() - 1));
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

// Each failure logs one line and replays nothing. An unreachable service names the session, a
// non-200 status gives its number, and any body that cannot be decoded whole is refused. The
// loaded count is the length of messages, null items included, even when node executions are
// replayed. Node executions win over messages, but an empty or null list falls back to messages.
// Keys match in any letter case.
TEST(HistoryReplayTest, LoadsHistory) {
  const char* threeMessages =
      R"({"node_executions":[],"messages":[{"type":"human","content":"q"},
          {"type":"ai","content":"a"},{"type":"tool","name":"t","content":"r"}]})";
  const char* withRuns =
      R"({"messages":[{"type":"human","content":"flat"},{"type":"ai","content":"flat"}],
          "node_executions":[{"nodes":["n"],"messages":[{"type":"human","content":"q"}]}]})";
  const LoadCase cases[] = {
      {"service unreachable",
       noAnswer("connection refused"),
       {},
       {"Failed to load session s1: connection refused"}},
      {"not found", answer(404, "{}"), {}, {"Failed to load session history: 404"}},
      {"server error", answer(500, "oops"), {}, {"Failed to load session history: 500"}},
      {"body not JSON", answer(200, "<html>"), {}, {"Failed to decode session history: *"}},
      {"body cut short",
       cutShort(R"({"messages":[{"type":"hu)"),
       {},
       {"Failed to decode session history: *"}},
      {"a number among the messages",
       answer(200, R"({"messages":[{"type":"human","content":"q"},5]})"),
       {},
       {"Failed to decode session history: *"}},
      {"node executions not a list",
       answer(200, R"({"messages":[{"type":"human","content":"q"}],"node_executions":"x"})"),
       {},
       {"Failed to decode session history: *"}},
      {"body a list", answer(200, "[]"), {}, {"Failed to decode session history: *"}},
      {"null body", answer(200, "null"), {}, {"Loaded session s1 with 0 messages"}},
      {"messages without node executions",
       answer(200, threeMessages),
       {userChunk("q"), agentChunk("a"), agentChunk("[tool:t] r")},
       {"Loaded session s1 with 3 messages"}},
      {"node executions win over messages",
       answer(200, withRuns),
       {userChunk("q")},
       {"Loaded session s1 with 2 messages"}},
      {"null items and null lists",
       answer(200, R"({"messages":[null,{"type":"human","content":"q"}],"node_executions":null})"),
       {userChunk("q")},
       {"Loaded session s1 with 2 messages"}},
      {"keys in other letter case",
       answer(200, R"({"Messages":[{"type":"human","content":"q"}],"extra":1})"),
       {userChunk("q")},
       {"Loaded session s1 with 1 messages"}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    // The fixture's HTTP fake answers the history request with this case's reply.
    f.http.answers.push_back(c.reply);
    f.agent.loadSessionHistory("s1");
    EXPECT_EQ(f.sink.lines, c.want);
    expectLog(f.logLines(), c.wantLog);
  }
}

// The history request is a GET with an empty body to the configured service at
// /api/v1/thread/<id>/history. It asks for node history and names the configured user input field,
// here "question".
TEST(HistoryReplayTest, RequestsHistoryOfNamedThread) {
  BridgeConfig config = testConfig();
  config.userInputField = "question";
  BridgeFixture f(config);
  f.http.answers.push_back(answer(200, "{}"));
  f.agent.loadSessionHistory("thread-7");
  // Asserting first stops the test before requests[0] is read when no request was made.
  ASSERT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(f.http.requests[0].Method, "GET");
  EXPECT_EQ(f.http.requests[0].URL,
            "http://svc/api/v1/thread/thread-7/history"
            "?include_node_history=true&user_input_field=question");
  EXPECT_EQ(f.http.requests[0].Body, "");
}

}  // namespace
}  // namespace corvane
