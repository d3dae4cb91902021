/*
 * Table-driven tests that feed SSE text blocks to an EventTranslator obtained from BridgeFixture
 * and compare what reaches the fixture's sink and log with lines built by helpers such as
 * agentChunk, toolCall and shownUpdate. The tests cover which blocks are accepted at all, how each
 * event type is turned into output, and how events of one turn pair up. In that pairing, streamed
 * tokens keep a node's later whole message from being repeated, and a tools_message closes the
 * tool calls left pending by an earlier agent_message. The last two tests show that two
 * TurnRecords never share that pairing state, and that a failed id generation drops only the tool
 * call that needed it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bridge_fixture.h"

namespace corvane {
namespace {

// One scenario: want lists the sink lines expected in order and wantLog the fixture's log lines,
// so an empty vector asserts that nothing at all was written there.
struct Case {
  const char* name;
  std::vector<std::string> blocks;  // processed in order, all for session s1
  std::vector<std::string> want;
  std::vector<std::string> wantLog;
};

// A fresh BridgeFixture per case means the id sequence and the turn record restart. U1 in any
// expectation is therefore the first id generated within that case, and a pending tool call from
// one case can never be closed by the next.
void runCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    BridgeFixture f;
    // The translator writes into f.sink and logs into what f.logLines() returns, which is what the
    // two expectations below compare.
    EventTranslator translator = f.translator();
    for (const std::string& block : c->blocks) translator.processSSEEvent(block);
    EXPECT_EQ(f.sink.lines, c->want);
    EXPECT_EQ(f.logLines(), c->wantLog);
  }
}

// The first and second generated ids, expected wherever a tool call or shown message has no usable
// id of its own, numbered in the order the translator asks for them.
const std::string U1 = testUUID(1);
const std::string U2 = testUUID(2);

TEST(EventTranslateTest, AcceptsOnlyDataBlocks) {
  // 251 characters, one more than fits, so the expected log line checks that the payload is cut to
  // its first 200 in the message.
  const std::string longJunk = "{" + std::string(250, 'x');
  // Only a block made of a single "data: " line with a space, holding one JSON object, reaches the
  // event switch. Markers, comments, event-first blocks and blank-less data are dropped silently;
  // unparsable or non-object payloads are logged. In the multi-line case the log holds the failure
  // for "{}" and then "id: 7" as a line of its own. A payload whose event key is missing, null or
  // not a string logs an empty type.
  const Case cases[] = {
      {"done marker", {"data: [DONE]"}, {}, {}},
      {"cancel marker", {"data: [CANCELED]"}, {}, {}},
      {"empty block", {""}, {}, {}},
      {"event field first", {"event: message\ndata: {\"event\":\"error\"}"}, {}, {}},
      {"comment line", {": keep-alive"}, {}, {}},
      {"data without a blank", {R"(data:{"event":"error","error":"x"})"}, {}, {}},
      {"invalid payload logged to 200 bytes",
       {"data: " + longJunk},
       {},
       {"Failed to parse SSE payload: " + longJunk.substr(0, 200)}},
      {"text after the value",
       {R"(data: {"event":"error"} x)"},
       {},
       {R"(Failed to parse SSE payload: {"event":"error"} x)"}},
      {"payload not an object", {"data: [1,2]"}, {}, {"Failed to parse SSE payload: [1,2]"}},
      {"further line after the data line",
       {"data: {}\nid: 7"},
       {},
       {"Failed to parse SSE payload: {}", "id: 7"}},
      {"null payload has no event type", {"data: null"}, {}, {"Unhandled SSE event type: "}},
      {"no event key", {R"(data: {"node":"a"})"}, {}, {"Unhandled SSE event type: "}},
      {"event not a string", {R"(data: {"event":5})"}, {}, {"Unhandled SSE event type: "}},
      {"event types are case-sensitive",
       {R"(data: {"event":"Token_Stream","update_content":"x"})"},
       {},
       {"Unhandled SSE event type: Token_Stream"}},
  };
  runCases(std::begin(cases), std::end(cases));
}

TEST(EventTranslateTest, TranslatesEachEventType) {
  const Case cases[] = {
      // token_stream
      {"token as a string",
       {R"(data: {"event":"token_stream","update_content":"Hel"})"},
       {agentChunk("Hel")},
       {}},
      {"token keeps its white space",
       {R"(data: {"event":"token_stream","update_content":{"content":" lo\n"}})"},
       {agentChunk(" lo\\n")},
       {}},
      {"token of a line feed only",
       {R"(data: {"event":"token_stream","update_content":"\n"})"},
       {},
       {}},
      {"token as a list of parts is no token",
       {R"(data: {"event":"token_stream","update_content":{"content":["a"]}})"},
       {},
       {}},
      {"token escaped by the writer",
       {R"(data: {"event":"token_stream","update_content":"a<b>&\"c\""})"},
       {agentChunk(R"(a\u003cb\u003e\u0026\"c\")")},
       {}},
      // agent_message without tool calls
      {"agent message from node agent",
       {R"(data: {"event":"agent_message","node":"agent","update_content":{"content":"Hi"}})"},
       {agentChunk("Hi")},
       {}},
      {"agent message without node",
       {R"(data: {"event":"agent_message","update_content":"Hi"})"},
       {agentChunk("Hi")},
       {}},
      {"agent message from another node is its finished work",
       {R"(data: {"event":"agent_message","node":"planner","update_content":"Plan"})"},
       {shownToolCall(U1, "planner", "Plan")},
       {}},
      {"content parts joined",
       {R"(data: {"event":"agent_message","update_content":{"content":
           ["Hel",{"type":"text","text":"lo"},{"type":"image","text":"x"},{"text":"y"},5]}})"},
       {agentChunk("Hello")},
       {}},
      {"agent message without text",
       {R"(data: {"event":"agent_message","update_content":{"content":5}})"},
       {},
       {}},
      {"tool_calls without objects do not hide the text",
       {R"(data: {"event":"agent_message","update_content":{"content":"Hi","tool_calls":[1,"x"]}})"},
       {agentChunk("Hi")},
       {}},
      // agent_message with tool calls
      {"tool calls start, text not shown",
       {R"(data: {"event":"agent_message","update_content":{"content":"Let me look",
           "tool_calls":[{"id":"c1","name":"search","args":{"q":"x","n":1}},
                         7,{"args":null},{"id":"","name":"","args":""},{"id":5,"args":{}}]}})"},
       {toolCall("c1", "search", R"({"n":1,"q":"x"})", "", "in_progress"),
        toolCall(U1, "unknown", "", "", "in_progress"),
        toolCall(U2, "unknown", R"("")", "", "in_progress"),
        toolCall(testUUID(3), "unknown", "{}", "", "in_progress")},
       {}},
      // tools_message with nothing pending
      {"own tool call without text",
       {R"(data: {"event":"tools_message","update_content":{"tool_calls":[{"name":"search"}]}})"},
       {toolCallWithText(U1, "search", "Calling search..."), shownUpdate(U1, "search completed")},
       {}},
      {"own tool calls with text",
       {R"(data: {"event":"tools_message","update_content":{"content":"ok",
           "tool_calls":[{"id":"t1","name":"fetch"},{"id":"t2"}]}})"},
       {toolCallWithText("t1", "fetch", "ok"), shownUpdate("t1", "ok"),
        toolCallWithText("t2", "unknown", "ok"), shownUpdate("t2", "ok")},
       {}},
      {"no tool calls: labelled chunk",
       {R"(data: {"event":"tools_message","node":"retriever","update_content":"found"})"},
       {agentChunk("[retriever] found")},
       {}},
      {"no tool calls, no node",
       {R"(data: {"event":"tools_message","update_content":"found"})"},
       {agentChunk("[] found")},
       {}},
      {"nothing at all", {R"(data: {"event":"tools_message","node":"r"})"}, {}, {}},
      // node_message
      {"node message",
       {R"(data: {"event":"node_message","node":"n1","update_content":"done"})"},
       {shownToolCall(U1, "n1", "done"), agentChunk("done")},
       {}},
      {"node message without node",
       {R"(data: {"event":"node_message","update_content":"done"})"},
       {shownToolCall(U1, "node", "done"), agentChunk("done")},
       {}},
      {"node message without text",
       {R"(data: {"event":"node_message","node":"n1","update_content":{}})"},
       {},
       {}},
      // interrupt_message, supervisor_message
      {"interrupt",
       {R"(data: {"event":"interrupt_message","node":"n","update_content":"ok?"})"},
       {shownToolCall(U1, "interrupt", "ok?")},
       {}},
      {"supervisor",
       {R"(data: {"event":"supervisor_message","update_content":{"content":"go"}})"},
       {shownToolCall(U1, "supervisor", "go")},
       {}},
      {"interrupt without text",
       {R"(data: {"event":"interrupt_message","update_content":""})"},
       {},
       {}},
      // error
      {"error text",
       {R"(data: {"event":"error","error":"boom","update_content":"other"})"},
       {agentChunk("[error] boom")},
       {}},
      {"error from content object",
       {R"(data: {"event":"error","update_content":{"code":5,"why":["a",true]}})"},
       {agentChunk("[error] map[code:5 why:[a true]]")},
       {}},
      {"error from content string",
       {R"(data: {"event":"error","error":7,"update_content":"bad"})"},
       {agentChunk("[error] bad")},
       {}},
      {"error without anything",
       {R"(data: {"event":"error"})"},
       {agentChunk(R"([error] \u003cnil\u003e)")},
       {}},
      {"error with null content",
       {R"(data: {"event":"error","error":"","update_content":null})"},
       {agentChunk(R"([error] \u003cnil\u003e)")},
       {}},
  };
  runCases(std::begin(cases), std::end(cases));
}

// Within one turn, a token with visible text from a node marks that node as streamed, and that
// node's later agent_message is then not shown again. The mark is kept per node name, so a token
// without a node marks nothing. A white-space-only token marks nothing either.
TEST(EventTranslateTest, PairsEventsWithinTurn) {
  const std::string tokenHel =
      R"(data: {"event":"token_stream","node":"writer","update_content":"Hel"})";
  const std::string tokenLo =
      R"(data: {"event":"token_stream","node":"writer","update_content":"lo"})";
  const std::string twoCalls =
      R"(data: {"event":"agent_message","update_content":{"tool_calls":[{"id":"call_1","name":"search","args":{"q":"x"}},{"name":"calc"}]}})";
  // twoCalls leaves two pending calls, call_1 and a generated U1 for calc, and the expected lines
  // fix the order in which a tools_message closes them.
  const Case cases[] = {
      {"streamed node's whole message shown once",
       {tokenHel, tokenLo,
        R"(data: {"event":"agent_message","node":"writer","update_content":"Hello"})"},
       {agentChunk("Hel"), agentChunk("lo")},
       {}},
      {"without node the text comes twice",
       {R"(data: {"event":"token_stream","update_content":"Hello"})",
        R"(data: {"event":"agent_message","update_content":"Hello"})"},
       {agentChunk("Hello"), agentChunk("Hello")},
       {}},
      {"white-space token marks nothing",
       {R"(data: {"event":"token_stream","node":"writer","update_content":" "})",
        R"(data: {"event":"agent_message","node":"writer","update_content":"Hello"})"},
       {shownToolCall(U1, "writer", "Hello")},
       {}},
      {"streamed marks are per node",
       {tokenHel, R"(data: {"event":"agent_message","node":"agent","update_content":"Hi"})"},
       {agentChunk("Hel"), agentChunk("Hi")},
       {}},
      {"streamed node message keeps its tool call",
       {tokenHel, R"(data: {"event":"node_message","node":"writer","update_content":"Hello"})"},
       {agentChunk("Hel"), shownToolCall(U1, "writer", "Hello")},
       {}},
      {"tools message closes every pending call, then handles its own",
       {twoCalls, R"(data: {"event":"tools_message","update_content":"42"})",
        R"(data: {"event":"tools_message","update_content":{"tool_calls":[{"id":"t9","name":"calc"}]}})"},
       {toolCall("call_1", "search", R"({"q":"x"})", "", "in_progress"),
        toolCall(U1, "calc", "", "", "in_progress"), shownUpdate(U1, "42"),
        shownUpdate("call_1", "42"), toolCallWithText("t9", "calc", "Calling calc..."),
        shownUpdate("t9", "calc completed")},
       {}},
      {"pending calls closed with their names, own calls ignored",
       {twoCalls,
        R"(data: {"event":"tools_message","node":"tools","update_content":{"tool_calls":[{"id":"t9"}]}})"},
       {toolCall("call_1", "search", R"({"q":"x"})", "", "in_progress"),
        toolCall(U1, "calc", "", "", "in_progress"), shownUpdate(U1, "calc completed"),
        shownUpdate("call_1", "search completed")},
       {}},
      {"repeated id keeps the later name",
       {R"(data: {"event":"agent_message","update_content":{"tool_calls":[{"id":"c","name":"a"},{"id":"c","name":"b"}]}})",
        R"(data: {"event":"tools_message"})"},
       {toolCall("c", "a", "", "", "in_progress"), toolCall("c", "b", "", "", "in_progress"),
        shownUpdate("c", "b completed")},
       {}},
  };
  runCases(std::begin(cases), std::end(cases));
}

// Each turn has a record of its own: a tool call pending in one is not answered by another's
// tools_message, nor does one's token keep another's node message from being shown.
TEST(EventTranslateTest, EachTurnKeepsItsOwnRecord) {
  // The second translator writes to the same sink under session "s2" with its own TurnRecord. It
  // shares f.ids(), so the ids form one sequence across both, and U1 goes to the only id generated
  // here.
  BridgeFixture f;
  EventTranslator first = f.translator();
  UpdateWriter otherWriter(f.sink, "s2");
  TurnRecord otherTurn;
  EventTranslator second(otherWriter, otherTurn, f.ids());
  first.processSSEEvent(R"(data: {"event":"token_stream","node":"w","update_content":"a"})");
  first.processSSEEvent(
      R"(data: {"event":"agent_message","update_content":{"tool_calls":[{"id":"c1"}]}})");
  // Not suppressed by the first translator's token from "w", so it appears as a shown tool call.
  second.processSSEEvent(R"(data: {"event":"agent_message","node":"w","update_content":"b"})");
  // Nothing is pending in this turn's record, since c1 belongs to the first, so this is a labelled
  // chunk with empty brackets and not a close of c1.
  second.processSSEEvent(R"(data: {"event":"tools_message","update_content":"r"})");
  EXPECT_EQ(f.sink.lines, (std::vector<std::string>{
                              agentChunk("a"), toolCall("c1", "unknown", "", "", "in_progress"),
                              shownToolCall(U1, "w", "b", "s2"), agentChunk("[] r", "s2")}));
}

// A tool call whose id cannot be made is left out; the rest of the event still goes through.
TEST(EventTranslateTest, SkipsToolCallWithoutID) {
  BridgeFixture f;
  // Generation attempts 1 and 3 fail. Call "a" needs attempt 1 and is dropped, call "b" gets
  // attempt 2 (U2), and the node_message needs attempt 3 for its shown tool call, so only its
  // chunk comes out.
  f.failingUUIDs = {1, 3};
  EventTranslator translator = f.translator();
  translator.processSSEEvent(
      R"(data: {"event":"agent_message","update_content":{"tool_calls":[{"name":"a"},{"name":"b"}]}})");
  translator.processSSEEvent(R"(data: {"event":"tools_message","update_content":"r"})");
  translator.processSSEEvent(R"(data: {"event":"node_message","node":"n","update_content":"x"})");
  EXPECT_EQ(f.sink.lines, (std::vector<std::string>{toolCall(U2, "b", "", "", "in_progress"),
                                                    shownUpdate(U2, "r"), agentChunk("x")}));
}

}  // namespace
}  // namespace corvane
