#include "acp/server.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <sstream>

#include "bridge/bridge.h"
#include "platform/log.h"
#include "support/fake_transport.h"
#include "support/recording_sink.h"

namespace corvane {
namespace {

const char* kInitResult =
    "\"result\":{\"agentCapabilities\":{\"loadSession\":true,\"promptCapabilities\":{"
    "\"embeddedContext\":true},\"sessionCapabilities\":{\"close\":{},\"list\":{},\"resume\":{}}"
    "},\"agentInfo\":{\"name\":\"my_agent\",\"version\":\"0.1.0\"},\"protocolVersion\":1}}";

struct Served {
  Status status = std::monostate{};
  std::vector<std::string> lines;
  std::string log;
};

// Serves input; the output closes after openFor lines, and the service gives answers.
Served serve(const std::string& input, size_t openFor = std::numeric_limits<size_t>::max(),
             std::deque<FakeAnswer> answers = {}, int* interrupts = nullptr) {
  std::ostringstream log;
  configureLogging("INFO", log);
  FakeTransport http;
  http.answers = std::move(answers);
  RecordingSink out;
  out.openFor = openFor;
  BridgeConfig config;
  config.serviceURL = "http://service";
  config.agentName = "my_agent";
  CorvaneACPAgent agent(config, http, out);
  std::istringstream in(input);
  Served s;
  s.status = runStdioServer(in, agent, out, [interrupts] {
    if (interrupts != nullptr) ++*interrupts;
  });
  s.lines = out.lines;
  s.log = log.str();
  configureLogging("INFO", std::cerr);
  return s;
}

TEST(ServerTest, AnswersEachDecodableRequestWithItsIdUnchanged) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string init = std::string("{\"jsonrpc\":\"2.0\",") + kInitResult;
  const Case cases[] = {
      {"id 0",
       "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":0," + std::string(kInitResult)}},
      {"null id leaves id out", "{\"id\":null,\"method\":\"initialize\"}\n", {init}},
      {"string id",
       "{\"id\":\"abc\",\"method\":\"initialize\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":\"abc\"," + std::string(kInitResult)}},
      {"number ids are doubles",
       "{\"id\":1.0,\"method\":\"x\"}\n{\"id\":1e21,\"method\":\"x\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method not found: "
        "x\"}}",
        "{\"jsonrpc\":\"2.0\",\"id\":1e+21,\"error\":{\"code\":-32601,\"message\":\"Method not "
        "found: x\"}}"}},
      {"object id keeps content in key order",
       "{\"id\":{\"b\":1,\"a\":[true]},\"method\":\"x\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":{\"a\":[true],\"b\":1},\"error\":{\"code\":-32601,"
        "\"message\":\"Method not found: x\"}}"}},
      {"notifications are never answered",
       "{\"jsonrpc\":\"2.0\",\"method\":\"session/set_mode\"}\n"
       "{\"method\":\"initialize\"}\n{\"method\":\"session/cancel\",\"params\":{}}\n",
       {}},
      {"method names are case-sensitive",
       "{\"id\":2,\"method\":\"Initialize\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"Method not found: "
        "Initialize\"}}"}},
      {"null and empty object are notifications without a method", "null\n{}\n", {}},
      {"null id and no method",
       "{\"id\":null}\n",
       {"{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found: \"}}"}},
      {"cancel sent with an id gets an empty result",
       "{\"id\":9,\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"x\"}}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}"}},
      {"batch, two values, wrong kinds and pretty-printing get nothing",
       "[{\"id\":1,\"method\":\"initialize\"}]\n{\"id\":1} {\"id\":2}\n{\"method\":5}\n"
       "{\"jsonrpc\":{}}\n{\n\"id\": 1,\n\"method\": \"initialize\"\n}\n",
       {}},
      {"blank lines, CRLF and a last line without newline",
       "\n   \n\t\r\n{\"id\":1,\"method\":\"initialize\"}\r\n{\"id\":2,\"method\":\"initialize\"}",
       {"{\"jsonrpc\":\"2.0\",\"id\":1," + std::string(kInitResult),
        "{\"jsonrpc\":\"2.0\",\"id\":2," + std::string(kInitResult)}},
      {"other protocol versions are served",
       "{\"jsonrpc\":\"1.0\",\"id\":3,\"method\":\"initialize\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":3," + std::string(kInitResult)}},
      {"keys match without regard to case",
       "{\"ID\":4,\"Method\":\"initialize\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":4," + std::string(kInitResult)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serve(c.input);
    EXPECT_TRUE(s.status.ok());
    EXPECT_EQ(s.lines, c.want);
  }
}

TEST(ServerTest, LogsUndecodableLinesButNotBlankOnes) {
  Served s = serve("\n  \n[1]\n{\"id\":1,\"method\":\"initialize\"}\n");
  EXPECT_NE(s.log.find("Failed to parse request: "), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("ACP request: initialize"), std::string::npos) << s.log;
  // Start-up line, the parse failure and the request: nothing for the blank lines.
  EXPECT_EQ(std::count(s.log.begin(), s.log.end(), '\n'), 3) << s.log;
}

TEST(ServerTest, OverlongLineEndsTheLoopAfterServingWhatCameBefore) {
  std::string input = "{\"id\":1,\"method\":\"initialize\"}\n";
  input += std::string(kServerMaxLineBytes, ' ') + "\n";
  input += "{\"id\":2,\"method\":\"initialize\"}\n";
  Served s = serve(input);
  EXPECT_FALSE(s.status.ok());
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_NE(s.lines[0].find("\"id\":1"), std::string::npos);
}

TEST(ServerTest, LineThatFitsWithItsNewlineIsServed) {
  std::string request = "{\"id\":1,\"method\":\"initialize\"}";
  std::string input = request + std::string(kServerMaxLineBytes - 1 - request.size(), ' ') + "\n";
  Served s = serve(input);
  EXPECT_TRUE(s.status.ok());
  EXPECT_EQ(s.lines.size(), 1u);
}

// When the client closes the output, nothing more can be answered: the loop logs why, once,
// interrupts its input and ends as at the end of input, with no error. The turn under way stops
// at once, and the lines read after the failed write are not served.
TEST(ServerTest, AClosedOutputEndsTheLoopAsAtTheEndOfInput) {
  auto token = [](const std::string& text) {
    return "data: {\"event\":\"token_stream\",\"update_content\":\"" + text + "\"}\n\n";
  };
  FakeAnswer stream = answer(200, token("a"));
  for (const char* text : {"b", "c", "d"}) stream.Pieces.push_back(token(text));
  const std::string input =
      "{\"id\":1,\"method\":\"session/resume\",\"params\":{\"sessionId\":\"t1\"}}\n"
      "{\"id\":2,\"method\":\"session/prompt\",\"params\":{\"sessionId\":\"t1\","
      "\"prompt\":[{\"type\":\"text\",\"text\":\"hi\"}]}}\n";
  // The answer to the resume and the first chunk get out; the second chunk finds the output
  // closed.
  int interrupts = 0;
  Served s = serve(input, 2, {answer(200, "{}"), stream}, &interrupts);
  EXPECT_TRUE(s.status.ok());
  EXPECT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(interrupts, 1);
  const std::string reason =
      "Stopping: the client closed standard output, so nothing more can be answered";
  EXPECT_EQ(s.log.find(reason), s.log.rfind(reason)) << s.log;
  EXPECT_NE(s.log.find(reason), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("Prompt on session t1 cancelled"), std::string::npos) << s.log;

  // Lines still unread when the output closes are left alone, as if the input had ended there.
  s = serve(
      "{\"id\":1,\"method\":\"initialize\"}\n{\"id\":2,\"method\":\"initialize\"}\n"
      "{\"id\":3,\"method\":\"session/new\"}\n",
      1);
  EXPECT_TRUE(s.status.ok());
  EXPECT_EQ(s.lines.size(), 1u);
  EXPECT_NE(s.log.find(reason), std::string::npos) << s.log;
  EXPECT_EQ(s.log.find("session/new"), std::string::npos) << s.log;
}

}  // namespace
}  // namespace corvane
