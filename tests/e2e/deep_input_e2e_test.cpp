// Input nested as deep as the bridge accepts (kMaxJSONDepth), in requests, in a turn's events and
// in a replayed history, with the system's default thread stack held to 512 KiB: what macOS gives
// every thread but the first. The bridge runs its work on threads of its own size (system.h), so
// everything is answered as usual. Before that, copying the decoded values, recursive in
// nlohmann::json, ran off the end of such a stack. Linux sets the default of new threads from
// the stack limit, here lowered with ulimit before the bridge starts, so its first thread is held
// to 512 KiB too.
//
// The test itself never copies or compares a deep value (the copy is recursive here as well, and
// a sanitizer build needs several times the stack for it): it reads the bridge's lines as text,
// parses them with the bridge's parser and writes the parts it checks back with the bridge's
// writer, both of which keep their own stack of levels. Under AddressSanitizer the bridge's
// threads are four times as large (system.h), and the test is the same. ThreadSanitizer keeps a
// thread's calls in a table of at most 65,536 frames, fewer than a copy 10,000 levels deep
// makes, and stops the program there whatever its stack: under it the test is skipped.
#include <gtest/gtest.h>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"
#include "support/sanitizer.h"

namespace corvane {
namespace {

// How much stack the default thread of the bridge under test gets, in KiB.
constexpr int kHeldStackKiB = 512;

// A value nested levels deep: objects {"a":{"a":...1...}}, whose copies take the most stack, or
// lists [[...1...]].
std::string nestedObject(int levels) {
  std::string text;
  text.reserve(size_t(levels) * 6 + 1);
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += '1';
  text.append(size_t(levels), '}');
  return text;
}
std::string nestedList(int levels) {
  return std::string(size_t(levels), '[') + "1" + std::string(size_t(levels), ']');
}

// The bridge under test, started with the default stack of its threads held to kHeldStackKiB.
BridgeDriver smallStackBridge(const std::vector<std::string>& args) {
  return BridgeDriver(args, {}, {.heldStackKiB = kHeldStackKiB});
}

// The lines up to the one that starts with responsePrefix, that one last; a failure when the
// bridge falls silent or ends first. The lines stay text: see above.
std::vector<std::string> until(BridgeDriver& b, const std::string& responsePrefix) {
  std::vector<std::string> lines;
  for (;;) {
    std::optional<std::string> line = b.readLine(60s);
    if (!line) {
      ADD_FAILURE() << "no line starting " << responsePrefix.substr(0, 80)
                    << "; the bridge's exit status: " << b.wait(5s) << "\nits standard error:\n"
                    << b.stderrText();
      return lines;
    }
    lines.push_back(std::move(*line));
    if (lines.back().starts_with(responsePrefix)) return lines;
  }
}
std::vector<std::string> until(BridgeDriver& b, int id) {
  return until(b, "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",");
}

std::string requestLine(const std::string& idJSON, const std::string& method,
                        const std::string& paramsJSON) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + idJSON + ",\"method\":\"" + method +
         "\",\"params\":" + paramsJSON + "}";
}

// The session/update lines among lines whose update is of kind, each as the update's member
// key written back compactly ("" when it has none).
std::vector<std::string> updateMembers(const std::vector<std::string>& lines,
                                       const std::string& kind, const std::string& key) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    Expected<Json> parsed = parseJSON(line);
    EXPECT_TRUE(parsed.ok()) << line.substr(0, 200);
    if (!parsed.ok()) continue;
    const Json* params = member(parsed.value(), "params");
    const Json* update = params ? member(*params, "update") : nullptr;
    if (update == nullptr || textOf(*update, "sessionUpdate") != kind) continue;
    const Json* value = member(*update, key);
    found.push_back(value ? writeJSON(*value) : "");
  }
  return found;
}

std::string sessionIdOf(const std::string& line) {
  Expected<Json> parsed = parseJSON(line);
  const Json* result = parsed.ok() ? member(parsed.value(), "result") : nullptr;
  return result ? textOf(*result, "sessionId") : "";
}

std::string event(const std::string& payload) {
  return "data: " + payload + "\n\n";
}

TEST(DeepInputE2ETest, TheDeepestRequestsAndEventsOfATurnAreAnswered) {
  if (kThreadSanitized) GTEST_SKIP() << "ThreadSanitizer takes no call 10,000 levels deep";
  // Each value as deep as it can be where it stands, within kMaxJSONDepth levels in all.
  const std::string id = nestedObject(kMaxJSONDepth - 1);    // the request object, then the id
  const std::string meta = nestedObject(kMaxJSONDepth - 2);  // request, params, then _meta
  const std::string args =
      nestedObject(kMaxJSONDepth - 4);  // event, update_content, tool_calls, call
  const std::string errorContent = nestedList(kMaxJSONDepth - 1);  // event, then update_content

  KeepAliveServer server;
  server.answer("/stream", 200,
                event(R"({"event":"agent_message","node":"agent","update_content":{"tool_calls":)"
                      R"([{"id":"deep_call","name":"deep_tool","args":)" +
                      args + "}]}}") +
                    event(R"({"event":"tools_message","node":"tools","update_content":"done"})") +
                    event(R"({"event":"error","update_content":)" + errorContent + "}") +
                    event(R"({"event":"token_stream","node":"agent","update_content":"bye"})") +
                    "data: [DONE]\n\n");
  BridgeDriver b = smallStackBridge({"-service-url", server.url(), "-agent-name", "demo_agent"});
  ASSERT_TRUE(b.proc.started()) << b.proc.startError();

  ASSERT_TRUE(
      b.proc.writeLine(requestLine("1", "session/new", R"({"cwd":"/work","_meta":)" + meta + "}")));
  std::vector<std::string> created = until(b, 1);
  ASSERT_FALSE(created.empty());
  const std::string session = sessionIdOf(created.back());
  ASSERT_FALSE(session.empty()) << created.back().substr(0, 200);

  // The deepest id, which the answer carries back as it came.
  ASSERT_TRUE(b.proc.writeLine(
      requestLine(id, "session/prompt",
                  R"({"sessionId":")" + session +
                      R"(","prompt":[{"type":"text","text":"hi"}],"_meta":)" + meta + "}")));
  std::vector<std::string> turn = until(b, "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",");
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn.back(),
            "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"stopReason\":\"end_turn\"}}");
  EXPECT_EQ(updateMembers(turn, "tool_call", "rawInput"), std::vector<std::string>{args});
  EXPECT_EQ(updateMembers(turn, "tool_call_update", "status"),
            std::vector<std::string>{"\"completed\""});
  std::vector<std::string> chunks = updateMembers(turn, "agent_message_chunk", "content");
  ASSERT_EQ(chunks.size(), 2u);
  // An error event without a message shows its content as plain text: lists as [a b].
  EXPECT_EQ(chunks[0], R"({"text":"[error] )" + errorContent + R"(","type":"text"})");
  EXPECT_EQ(chunks[1], R"({"text":"bye","type":"text"})");

  // The same again with the deepest list as the id, and a listing with deep params.
  ASSERT_TRUE(b.proc.writeLine(
      requestLine(nestedList(kMaxJSONDepth - 1), "session/prompt",
                  R"({"sessionId":")" + session +
                      R"(","prompt":[{"type":"text","text":"again"}],"_meta":)" + meta + "}")));
  std::vector<std::string> again =
      until(b, "{\"jsonrpc\":\"2.0\",\"id\":" + nestedList(kMaxJSONDepth - 1) + ",\"result\":");
  EXPECT_EQ(updateMembers(again, "tool_call", "rawInput"), std::vector<std::string>{args});
  ASSERT_TRUE(b.proc.writeLine(requestLine("3", "session/list", R"({"_meta":)" + meta + "}")));
  EXPECT_FALSE(until(b, 3).empty());

  b.proc.closeStdin();
  EXPECT_EQ(b.proc.wait(30s), 0) << b.proc.stderrText();
}

// A history whose tool calls carry the deepest arguments, replayed by session/load and read by
// the load-session command.
TEST(DeepInputE2ETest, TheDeepestHistoryIsReplayed) {
  if (kThreadSanitized) GTEST_SKIP() << "ThreadSanitizer takes no call 10,000 levels deep";
  // history, messages, the message, tool_calls, the call
  const std::string args = nestedObject(kMaxJSONDepth - 5);
  // history, node_executions, the run, messages, the message, tool_calls, the call
  const std::string runArgs = nestedObject(kMaxJSONDepth - 7);
  const std::string meta = nestedObject(kMaxJSONDepth - 2);
  KeepAliveServer server;
  server.answer(
      "/history", 200,
      R"({"messages":[{"type":"human","content":"hi"},)"
      R"({"type":"ai","content":"","tool_calls":[{"id":"deep_call","name":"deep_tool",)"
      R"("args":)" +
          args +
          R"(}]},{"type":"tool","content":"done","tool_call_id":"deep_call"}],)"
          R"("node_executions":[{"nodes":["agent"],"messages":[)"
          R"({"type":"human","content":"hi"},)"
          R"({"type":"ai","content":"","tool_calls":[{"id":"run_call","name":"deep_tool",)"
          R"("args":)" +
          runArgs + "}]}]}]}");

  BridgeDriver b = smallStackBridge({"-service-url", server.url(), "-agent-name", "demo_agent"});
  ASSERT_TRUE(b.proc.started()) << b.proc.startError();
  ASSERT_TRUE(b.proc.writeLine(
      requestLine("1", "session/load",
                  R"({"sessionId":"t1","cwd":"/work","mcpServers":[],"_meta":)" + meta + "}")));
  std::vector<std::string> lines = until(b, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  std::vector<std::string> inputs = updateMembers(lines, "tool_call", "rawInput");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& input : inputs) {
    EXPECT_TRUE(input == args || input == runArgs) << input.substr(0, 80);
  }
  b.proc.closeStdin();
  EXPECT_EQ(b.proc.wait(30s), 0) << b.proc.stderrText();

  // The terminal command reads the same history. (Its -json form is left out: indented, a value
  // 10,000 levels deep takes some 100 MB of spaces.)
  BridgeDriver command = smallStackBridge(
      {"-service-url", server.url(), "-agent-name", "demo_agent", "load-session", "t1"});
  command.proc.closeStdin();
  std::string out = command.proc.readToEnd(60s);
  EXPECT_EQ(command.proc.wait(30s), 0) << command.proc.stderrText();
  EXPECT_NE(out.find("Session: t1"), std::string::npos) << out.substr(0, 400);
}

}  // namespace
}  // namespace corvane
