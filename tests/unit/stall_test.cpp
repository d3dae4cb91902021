// A service that stops answering in the middle of a turn: a time limit must end the turn with an
// error chunk after what did arrive, and the bridge must serve the next turn. A stream is given
// up when the service falls silent, however long it has run; a blocking run when the whole
// exchange takes too long. The real limits are 300 s each; here the same code runs with half a
// second.
#include <gtest/gtest.h>

#include <sstream>

#include "bridge/bridge.h"
#include "platform/log.h"
#include "service/curl_transport.h"
#include "support/loopback_server.h"
#include "support/recording_sink.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using End = LoopbackAnswer::End;

std::string tokenEvent(const std::string& text) {
  return "data: " + Json{{"event", "token_stream"}, {"update_content", text}}.dump() + "\n\n";
}

LoopbackAnswer answer(std::vector<std::string> pieces, End ending = End::Finish) {
  LoopbackAnswer a;
  a.Pieces = std::move(pieces);
  a.Ending = ending;
  return a;
}

// No status line at all until the server stops.
LoopbackAnswer silence() {
  LoopbackAnswer a;
  a.Delay = 10s;
  return a;
}

// count token events "0", "1", ..., 200 ms apart: a stream that runs longer than the silence
// limit but is never silent for as long.
LoopbackAnswer dripping(int count, End ending = End::Finish) {
  LoopbackAnswer a;
  for (int i = 0; i < count; ++i) a.Pieces.push_back(tokenEvent(std::to_string(i)));
  a.PieceDelay = 200ms;
  a.Ending = ending;
  return a;
}

// The agent texts the sink received, in order (a successful turn's closing info left out).
std::vector<std::string> agentTexts(RecordingSink& sink) {
  std::vector<std::string> texts;
  for (const std::string& line : sink.taken()) {
    Json update = Json::parse(line)["params"]["update"];
    if (update["sessionUpdate"] == "session_info_update") continue;
    EXPECT_EQ(update["sessionUpdate"], "agent_message_chunk") << line;
    texts.push_back(update["content"]["text"]);
  }
  return texts;
}

class StallTest : public ::testing::Test {
 protected:
  StallTest() { configureLogging("INFO", log); }
  ~StallTest() override { configureLogging("INFO", std::cerr); }

  // A bridge on the loopback server whose whole exchanges may last 500 ms, and whose streams may
  // be silent for as long; its one session is id-1 on thread id-2, which the server says exists.
  std::unique_ptr<CorvaneACPAgent> bridge(bool stream) {
    BridgeConfig config;
    config.serviceURL = server.url();
    config.agentName = "a";
    config.streamMode = stream;
    config.streamSilence = 500ms;
    auto agent = std::make_unique<CorvaneACPAgent>(config, http, sink);
    agent->makeUUID = [n = 0]() mutable -> Expected<std::string> {
      return "id-" + std::to_string(++n);
    };
    server.script("/api/v1/thread/id-2/status", answer({"{}"}));
    call(*agent, "session/new", {{"cwd", "/w"}});
    return agent;
  }

  Json call(CorvaneACPAgent& agent, const std::string& method, const Json& params) {
    jsonrpcRequest req;
    req.JSONRPC = "2.0";
    req.ID = Json(1);
    req.Method = method;
    req.Params = params;
    std::optional<jsonrpcResponse> response = agent.handleRequest(req);
    EXPECT_TRUE(response.has_value());
    return response ? Json::parse(encodeResponse(*response)) : Json();
  }

  Json prompt(CorvaneACPAgent& agent) {
    return call(agent, "session/prompt",
                {{"sessionId", "id-1"}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  }

  std::ostringstream log;
  LoopbackServer server;
  CurlTransport http{500ms};
  RecordingSink sink;
};

TEST_F(StallTest, TimeLimitEndsTheTurnAfterWhatArrived) {
  struct Case {
    const char* name;
    bool stream;
    const char* path;
    LoopbackAnswer answer;
    std::vector<std::string> before;  // the chunks that precede the error chunk
    std::string error;                // the whole error chunk
  };
  const std::string silent =
      "[error] Stream failed: the service sent nothing for 0.5 seconds, "
      "the limit for a silent stream";
  const std::string tooLong =
      "[error] Stream failed: the exchange took longer than its 0.5-second limit";
  const Case cases[] = {
      {"stream stalls after two events",
       true,
       "/stream",
       answer({tokenEvent("one"), tokenEvent("two")}, End::Stall),
       {"one", "two"},
       silent},
      {"stream stalls inside an event",
       true,
       "/stream",
       answer({tokenEvent("one"), "data: {\"event\":\"token_st"}, End::Stall),
       {"one"},
       silent},
      {"stream silent before its status", true, "/stream", silence(), {}, silent},
      {"stream keeps sending for a while, then stalls",
       true,
       "/stream",
       dripping(6, End::Stall),
       {"0", "1", "2", "3", "4", "5"},
       silent},
      // What came of the run answer before the stall is read as the whole answer, and it does
      // not parse.
      {"blocking run stalls inside its answer",
       false,
       "/run",
       answer({"{\"result\":{\"content\":\"par"}, End::Stall),
       {},
       "[error] Stream failed: failed to parse run response: "},
      {"blocking run silent before its status", false, "/run", silence(), {}, tooLong},
      {"blocking run that keeps sending past its limit",
       false,
       "/run",
       []() {
         LoopbackAnswer a = answer({"{\"result\":", "{\"content\":", "\"late\"", "}}"});
         a.PieceDelay = 200ms;
         return a;
       }(),
       {},
       "[error] Stream failed: failed to parse run response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.str("");
    std::unique_ptr<CorvaneACPAgent> agent = bridge(c.stream);
    server.script(std::string("/api/v1/thread/id-2") + c.path, c.answer);

    EXPECT_EQ(prompt(*agent)["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<std::string> texts = agentTexts(sink);
    ASSERT_EQ(texts.size(), c.before.size() + 1);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end() - 1), c.before);
    const std::string& error = texts.back();
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    if (c.error.ends_with(": ")) {
      EXPECT_NE(log.str().find("Reading the run answer failed: the exchange took longer than its "
                               "0.5-second limit"),
                std::string::npos)
          << log.str();
    }
    EXPECT_EQ(agent->session("id-1")->UpdatedAt, "") << "a failed turn leaves no time stamp";

    // The same transport serves the next turn in full.
    server.script(std::string("/api/v1/thread/id-2") + c.path,
                  answer({c.stream ? tokenEvent("again") : R"({"result":{"content":"again"}})"}));
    EXPECT_EQ(prompt(*agent)["result"], Json({{"stopReason", "end_turn"}}));
    EXPECT_EQ(agentTexts(sink), std::vector<std::string>{"again"});
    EXPECT_NE(agent->session("id-1")->UpdatedAt, "");
  }
}

// However long it runs, a stream that keeps sending ends normally.
TEST_F(StallTest, AStreamThatKeepsSendingRunsPastTheSilenceLimit) {
  std::unique_ptr<CorvaneACPAgent> agent = bridge(true);
  server.script("/api/v1/thread/id-2/stream", dripping(8));  // 1.4 s in all
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(prompt(*agent)["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s) << "the stream did not run long";
  EXPECT_EQ(agentTexts(sink), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_NE(agent->session("id-1")->UpdatedAt, "");
}

}  // namespace
}  // namespace corvane
