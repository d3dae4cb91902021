/*
 * Checks the builders of session/update params against exact serialized text, which pins down key
 * order, omitted optional fields and escaping. The second test ties messageChunkText, which
 * produces a chunk's JSON text directly, to writeJSON of the built value, and checks that its
 * output parses back to the input text.
 */
#include "acp/updates.h"

#include <gtest/gtest.h>

#include "acp/jsonrpc.h"

namespace corvane {
namespace {

// Keys come out sorted, as every expected string shows. Each optional part is omitted when absent:
// nullopt or a null Json for raw input and output, an empty status, an empty description. An empty
// string given as raw input is still written.
TEST(UpdatesTest, EachBuilderWritesItsExactParams) {
  struct Case {
    const char* name;
    Json params;
    std::string want;
  };
  const Case cases[] = {
      {"user chunk", userMessageChunk("s1", "hi"),
       R"({"sessionId":"s1","update":{"content":{"text":"hi","type":"text"},"sessionUpdate":"user_message_chunk"}})"},
      {"agent chunk, empty text", agentMessageChunk("s1", ""),
       R"({"sessionId":"s1","update":{"content":{"text":"","type":"text"},"sessionUpdate":"agent_message_chunk"}})"},
      {"tool call, nothing optional",
       toolCallStart("s1", "t1", "calc", std::nullopt, std::nullopt, ""),
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","title":"calc","toolCallId":"t1"}})"},
      {"tool call, null raw values count as none",
       toolCallStart("s1", "t1", "calc", Json(nullptr), Json(nullptr), "completed"),
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","status":"completed","title":"calc","toolCallId":"t1"}})"},
      {"tool call, raw input object and raw output text",
       toolCallStart("s1", "t1", "calc", Json{{"b", 1}, {"a", "x"}}, Json("42"), "completed"),
       R"({"sessionId":"s1","update":{"rawInput":{"a":"x","b":1},"rawOutput":"42","sessionUpdate":"tool_call","status":"completed","title":"calc","toolCallId":"t1"}})"},
      {"tool call, empty raw input is given",
       toolCallStart("s1", "t1", "x", Json(""), std::nullopt, ""),
       R"({"sessionId":"s1","update":{"rawInput":"","sessionUpdate":"tool_call","title":"x","toolCallId":"t1"}})"},
      {"tool call with content", toolCallWithContent("s1", "t1", "search", ""),
       R"({"sessionId":"s1","update":{"content":[{"content":{"text":"","type":"text"},"type":"content"}],"sessionUpdate":"tool_call","title":"search","toolCallId":"t1"}})"},
      {"update, nothing optional", toolCallUpdate("s1", "t1", "", std::nullopt),
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1"}})"},
      {"update, completed", toolCallUpdate("s1", "t1", "completed", Json("calc completed")),
       R"({"sessionId":"s1","update":{"rawOutput":"calc completed","sessionUpdate":"tool_call_update","status":"completed","toolCallId":"t1"}})"},
      {"tool call showing its output",
       toolCallStart("s1", "t1", "planner", std::nullopt, Json("a<b"), "completed", "a<b"),
       R"({"sessionId":"s1","update":{"content":[{"content":{"text":"a\u003cb","type":"text"},"type":"content"}],"rawOutput":"a\u003cb","sessionUpdate":"tool_call","status":"completed","title":"planner","toolCallId":"t1"}})"},
      {"update showing its output", toolCallUpdate("s1", "t1", "completed", Json("42"), "42"),
       R"({"sessionId":"s1","update":{"content":[{"content":{"text":"42","type":"text"},"type":"content"}],"rawOutput":"42","sessionUpdate":"tool_call_update","status":"completed","toolCallId":"t1"}})"},
      {"update that fails a call", toolCallUpdate("s1", "t1", "failed", std::nullopt),
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","status":"failed","toolCallId":"t1"}})"},
      {"notice", noticeUpdate("s1", "warning", "Dropped", "Following it."),
       R"({"sessionId":"s1","update":{"description":"Following it.","sessionUpdate":"notice","severity":"warning","title":"Dropped"}})"},
      {"notice without a description", noticeUpdate("s1", "info", "Done", ""),
       R"({"sessionId":"s1","update":{"sessionUpdate":"notice","severity":"info","title":"Done"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing writeJSON output fixes the exact spelling, so any change in escaping or key order
    // fails here.
    EXPECT_EQ(writeJSON(c.params), c.want);
  }
  // encodeNotification wraps params in a JSON-RPC 2.0 notification, written with jsonrpc, method
  // and params in that order.
  EXPECT_EQ(encodeNotification("session/update", Json{{"a", 1}}),
            R"({"jsonrpc":"2.0","method":"session/update","params":{"a":1}})");
}

TEST(UpdatesTest, DirectChunkTextMatchesTheBuiltValue) {
  // The texts cover quotes, markup, tab and newline, an invalid byte, the U+2028 line separator
  // and control bytes below space, each a case where the two paths' escaping must agree.
  for (const std::string& text :
       {std::string(""), std::string("a \"quoted\" <b>&amp;</b>\n\ttab"),
        std::string("bad \xff utf8 \xe2\x80\xa8 sep"), std::string("\x01\x1f control")}) {
    SCOPED_TRACE(text);
    // The session ID s<1> checks that < outside the text is escaped the same way by both paths.
    EXPECT_EQ(messageChunkText("agent_message_chunk", "s<1>", text),
              writeJSON(agentMessageChunk("s<1>", text)));
    EXPECT_EQ(messageChunkText("user_message_chunk", "s", text),
              writeJSON(userMessageChunk("s", text)));
    // Whatever the text, it decodes back to itself (invalid bytes as U+FFFD).
    Expected<Json> back = parseJSON(messageChunkText("agent_message_chunk", "s", text));
    ASSERT_TRUE(back.ok());
    // Invalid bytes such as \xff come back as U+FFFD, so the decoded text equals toValidUTF8 of
    // the input rather than the input itself.
    EXPECT_EQ(back.value()["update"]["content"]["text"], toValidUTF8(text));
  }
}

}  // namespace
}  // namespace corvane
