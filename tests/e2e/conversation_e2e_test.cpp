// Whole turns through the real bridge and the demo service: streamed and blocking, with tools,
// the stream read as the network hands it over, a service that fails or falls silent.
#include <gtest/gtest.h>

#include "support/bridge_driver.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

// Each test uses the fixture's service, whose rules (setRules, clearRules) shape its answers and
// whose requests() lists what reached it, and bridge(), which starts a bridge process and returns
// the driver that talks to it.
class ConversationE2ETest : public ServiceE2ETest {};

TEST_F(ConversationE2ETest, StreamingConversationWithToolsAndNodes) {
  BridgeDriver b = bridge();
  std::string id = b.newSession();

  // The comma operator sends the prompt first, then hands its id 1 to untilResponse, which gathers
  // every line up to the answer with that id, the answer last.
  std::vector<Json> first =
      b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hello there")), 1));
  EXPECT_EQ(first.back()["result"], Json({{"stopReason", "end_turn"}}));
  Transcript t = transcriptOf(first);
  EXPECT_FALSE(t.agentText.empty());
  // More than three lines means at least three lines came before the answer, so the reply was not
  // sent as one chunk.
  EXPECT_GT(first.size(), 3u) << "the reply should arrive as several token chunks";

  // The tests below expect the demo service to answer this prompt with a calculator call whose
  // result, 42, shows up in the reply, plus a reviewer call.
  std::vector<Json> second = b.untilResponse(
      (b.request(2, "session/prompt", promptParams(id, "what is 6*7? please review")), 2));
  Transcript tools = transcriptOf(second);
  ASSERT_GE(tools.toolCalls.size(), 1u);
  EXPECT_EQ(tools.toolCalls[0]["title"], "calculator");
  ASSERT_GE(tools.toolUpdates.size(), 1u);
  EXPECT_EQ(tools.toolUpdates[0]["status"], "completed");
  // The update must carry the call's own toolCallId, or a client could not tie the completed
  // status to the call.
  EXPECT_EQ(tools.toolUpdates[0]["toolCallId"], tools.toolCalls[0]["toolCallId"]);
  EXPECT_NE(tools.agentText.find("42"), std::string::npos) << tools.agentText;
  bool reviewer = false;
  for (const Json& call : tools.toolCalls) reviewer |= call["title"] == "reviewer";
  EXPECT_TRUE(reviewer);

  // The thread is listed and its history replays as the same kinds of update.
  Json list = b.call(3, "session/list", {{"cwd", "/work"}});
  ASSERT_GE(list["result"]["sessions"].size(), 1u);
  // The replay check at the end holds only if the first listed session is the thread this test
  // wrote to.
  std::string threadID = list["result"]["sessions"][0]["sessionId"];
  std::vector<Json> replay = b.untilResponse(
      (b.request(4, "session/load", {{"sessionId", threadID}, {"cwd", "/work"}}), 4));
  // A load answers with an empty object, and only after all replayed updates.
  EXPECT_EQ(replay.back()["result"], Json::object());
  ASSERT_GE(replay.size(), 3u);
  EXPECT_EQ(replay[0]["params"]["update"]["sessionUpdate"], "user_message_chunk");
  EXPECT_EQ(replay[0]["params"]["update"]["content"]["text"], "hello there");
}

TEST_F(ConversationE2ETest, BlockingConversation) {
  // With -stream=false the turn goes to the service's /run path, which the check at the end looks
  // for.
  BridgeDriver b = bridge({"-stream=false"});
  std::string id = b.newSession();
  std::vector<Json> turn =
      b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hello")), 1));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  // Exactly three lines: the whole reply as one chunk, the title update, then the answer.
  ASSERT_EQ(turn.size(), 3u);
  EXPECT_EQ(turn[0]["params"]["update"]["sessionUpdate"], "agent_message_chunk");
  // The thread is named after its first words, in the turn's last update.
  EXPECT_EQ(turn[1]["params"]["update"]["sessionUpdate"], "session_info_update");
  EXPECT_EQ(turn[1]["params"]["update"]["title"], "hello");
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  bool ran = false;
  for (const Json& r : seen.value()) ran |= r["path"].get<std::string>().ends_with("/run");
  EXPECT_TRUE(ran);
}

// Each failure still ends the turn with end_turn; the failure shows up only as the last chunk's
// text, and a 201 counts as a failure here just as a 500 or 503 does.
TEST_F(ConversationE2ETest, ServiceFailuresBecomeErrorChunks) {
  struct Case {
    const char* name;
    std::string rules;
    std::vector<std::string> args;
    std::string chunk;
    bool cutShort = false;  // see bridgeUnderWine
  };
  const Case cases[] = {
      {"stream 500",
       R"([{"path_suffix":"/stream","status":500,"body":"boom"}])",
       {},
       "[error] Service error: 500"},
      {"run 503",
       R"([{"path_suffix":"/run","status":503,"body":"busy"}])",
       {"-stream=false"},
       "[error] Service error: 503"},
      {"stream 201",
       R"([{"path_suffix":"/stream","status":201}])",
       {},
       "[error] Service error: 201"},
      {"dropped mid-stream",
       R"([{"path_suffix":"/stream","pieces":["data: {\"event\":\"token_stream\",\"update_content\":\"partial\"}\n\n"],"drop":true}])",
       {},
       "[error] Stream failed: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cutShort && bridgeUnderWine()) continue;
    ASSERT_TRUE(service.setRules(c.rules).ok());
    // A fresh bridge for each case, so no case inherits a session or rule state from the one
    // before.
    BridgeDriver b = bridge(c.args);
    std::string id = b.newSession();
    std::vector<Json> turn =
        b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hi")), 1));
    EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
    ASSERT_GE(turn.size(), 2u);
    // The error chunk is the update just before the answer; rfind(chunk, 0) == 0 is a prefix test,
    // so the text after "Stream failed: " may vary.
    std::string last = turn[turn.size() - 2]["params"]["update"]["content"]["text"];
    EXPECT_EQ(last.rfind(c.chunk, 0), 0u) << last;
    // The bridge goes on serving.
    EXPECT_EQ(b.call(2, "initialize", Json::object())["result"]["protocolVersion"], 1);
  }
}

// A streamed turn is given up when the service falls silent for ACP_STREAM_SILENCE_SECONDS,
// not when it runs long: under a 1-second limit, a stream that sends an event every 0.4 s for
// about 3 s ends normally, and one that falls silent ends with the silence error after what it
// sent.
TEST_F(ConversationE2ETest, AStreamIsGivenUpWhenTheServiceFallsSilentNotWhenItRunsLong) {
  auto token = [](const std::string& text) {
    // One server-sent event: a data line holding a token_stream event, closed by its blank line.
    return "data: " + Json{{"event", "token_stream"}, {"update_content", text}}.dump() + "\n\n";
  };
  Json longPieces = Json::array();
  std::vector<std::string> longTexts;
  // Eight pieces 400 ms apart take about 3.2 s in all, yet no gap reaches the 1-second limit, so
  // the turn must end whole.
  for (int i = 0; i < 8; ++i) {
    longTexts.push_back(std::to_string(i));
    longPieces.push_back(token(longTexts.back()));
  }
  Json rules = Json::array({
      {{"path_suffix", "/long/stream"}, {"pieces", longPieces}, {"piece_delay_ms", 400}},
      {{"path_suffix", "/quiet/stream"}, {"pieces", {token("a"), token("b")}}, {"stall_ms", -1}},
  });
  ASSERT_TRUE(service.setRules(rules.dump()).ok());
  BridgeDriver b = bridge({}, {{"ACP_STREAM_SILENCE_SECONDS", "1"}});
  for (const char* thread : {"long", "quiet"}) {
    // Loading each thread id makes it a session that the prompts below can name.
    EXPECT_TRUE(b.call(b.nextID++, "session/load", {{"sessionId", thread}, {"cwd", "/"}})
                    .contains("result"));
  }

  std::vector<Json> turn =
      b.untilResponse((b.request(1, "session/prompt", promptParams("long", "go")), 1));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(agentChunks(turn), longTexts);

  turn = b.untilResponse((b.request(2, "session/prompt", promptParams("quiet", "go")), 2));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  // Under Wine, an event that the service follows with silence does not arrive (see
  // bridgeUnderWine).
  std::vector<std::string> want = {"a"};
  if (!bridgeUnderWine()) want.push_back("b");
  want.push_back(
      "[error] Stream failed: the service sent nothing for 1 second, the limit for a silent "
      "stream");
  EXPECT_EQ(agentChunks(turn), want);
  // The same failure must also be logged on the bridge's standard error.
  EXPECT_TRUE(b.proc.waitForStderr("Stream failed: the service sent nothing for 1 second"))
      << b.proc.stderrText();
}

TEST_F(ConversationE2ETest, StreamFramingOverRealWrites) {
  auto token = [](const std::string& text) {
    return "data: {\"event\":\"token_stream\",\"update_content\":\"" + text + "\"}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const std::string a = token("a"), b = token("b"), c = token("c");
  const Case cases[] = {
      {"cut at awkward places, CRLF, runs of blank lines, no final blank line",
       {a.substr(0, 3), a.substr(3, 9), a.substr(12) + "\r", "\n\r\n", b + "\n\n\n\n", c},
       {"a", "b", "c"}},
      {"a comment, another field and a data line without its blank",
       {": keep-alive\n\nevent: x\n\ndata:{}\n\n" + a + "\n\n"},
       {"a"}},
      {"a line over 1 MiB ends the turn after what came before",
       {a + "\n\n", std::string(1024 * 1024 + 1, 'x') + "\n\n", b + "\n\n"},
       {"a", "[error] Stream failed: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 5 ms delay between pieces makes the service send each piece as its own write, so the
    // bridge really sees the cuts.
    Json rule = {{"path_suffix", "/stream"}, {"pieces", c.pieces}, {"piece_delay_ms", 5}};
    Status set = service.setRules(Json::array({rule}).dump());
    ASSERT_TRUE(set.ok()) << set.error().Text;
    BridgeDriver b = bridge();
    std::string id = b.newSession();
    std::vector<Json> turn =
        b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hi")), 1));
    EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<std::string> texts;
    // i + 1 < size stops before the last line, the answer, which has no update.
    for (size_t i = 0; i + 1 < turn.size(); i++) {
      const Json& update = sessionUpdateOf(turn[i]);
      if (textOf(update, "sessionUpdate") == "agent_message_chunk")
        texts.push_back(contentText(update));
    }
    ASSERT_EQ(texts.size(), c.want.size());
    for (size_t i = 0; i < texts.size(); i++)
      EXPECT_EQ(texts[i].rfind(c.want[i], 0), 0u) << texts[i];
  }
}

TEST_F(ConversationE2ETest, NotificationArrivesWhileTheServiceIsStillStreaming) {
  // The service sends one event and then holds the stream open: the chunk must reach the client
  // before the stream ends, and a cancel then ends the turn at once.
  ASSERT_TRUE(service.setRules(kEarlyThenStall).ok());
  BridgeDriver b = bridge();
  std::string id = b.newSession();
  b.request(1, "session/prompt", promptParams(id, "hi"));
  // Reading this chunk before any answer shows the bridge forwarded it while the service still
  // held the stream open.
  Json first = b.next();
  EXPECT_EQ(first["params"]["update"]["content"]["text"], "early");
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
  Json response = b.next();
  EXPECT_EQ(response["id"], 1);
  EXPECT_EQ(response["result"], Json({{"stopReason", "cancelled"}}));
  // The stopped turn must leave nothing mentioning UpdatedAt on the bridge's standard error.
  EXPECT_FALSE(b.proc.stderrText().find("UpdatedAt") != std::string::npos);

  // The next prompt on the same session works normally.
  ASSERT_TRUE(service.clearRules().ok());
  // A fresh turn on the same session, with the rules cleared, must run to end_turn with text, so
  // the cancel left the session usable.
  std::vector<Json> turn =
      b.untilResponse((b.request(2, "session/prompt", promptParams(id, "hello")), 2));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_FALSE(transcriptOf(turn).agentText.empty());
}

}  // namespace
}  // namespace corvane
