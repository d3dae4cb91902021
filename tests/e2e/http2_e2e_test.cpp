// The real bridge through a real HTTP/2 TLS front-end (nghttpx) in front of the demo service,
// as a load balancer would stand: streaming, cancelling and a stream reset mid-body.
#include <gtest/gtest.h>

#include <map>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"

namespace corvane {
namespace {

std::string tokenEvent(const std::string& text) {
  return "data: " + Json{{"event", "token_stream"}, {"update_content", text}}.dump() + "\n\n";
}

class Http2E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok()) << ca.error();
    ASSERT_TRUE(service.started()) << service.startError();
    int backendPort = std::stoi(service.url().substr(service.url().rfind(':') + 1));
    front = std::make_unique<Nghttpx>(backendPort, ca);
    ASSERT_TRUE(front->started()) << front->startError();
  }

  TestCA ca;
  DemoService service;
  std::unique_ptr<Nghttpx> front;
  ChildProcess::Env env{
      {"SSL_CERT_FILE", ca.caFile()}, {"SSL_CERT_DIR", ""}, {"CURL_CA_BUNDLE", ""}};
};

TEST_F(Http2E2ETest, StreamingCancelAndResetOverHttp2) {
  BridgeDriver b(serviceArgs(front->url()), env);
  std::string id = b.newSession();

  // A whole streamed turn, with a tool call.
  std::vector<Json> turn = b.prompt(id, "what is 6*7");
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  std::vector<std::string> kinds = updateKinds(turn);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end());
  for (const std::string& c : agentChunks(turn)) EXPECT_EQ(c.find("[error]"), std::string::npos);
  // The front-end names the protocol it spoke with the client in the Via header it adds
  // ("2 nghttpx" for HTTP/2).
  std::vector<std::string> via = viaHeaders(service);
  ASSERT_FALSE(via.empty());
  for (const std::string& v : via) EXPECT_EQ(v.rfind("2 ", 0), 0u) << "not HTTP/2: " << v;

  // Stop while the stream is open: the HTTP/2 stream is reset, the connection lives on.
  ASSERT_TRUE(service
                  .setRules(Json::array({{{"path_suffix", "/stream"},
                                          {"pieces", {tokenEvent("early")}},
                                          {"stall_ms", -1}}})
                                .dump())
                  .ok());
  b.request(1, "session/prompt", promptParams(id, "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "early");
  b.cancel(id);
  EXPECT_EQ(b.next()["result"], Json({{"stopReason", "cancelled"}}));

  // The service's connection drops mid-body: the front-end resets the client's stream. The
  // events before it arrive, then the error. (The pause lets the front-end pass "b" on before
  // the drop; a reset may throw away what it still holds.) libcurl before 7.80 (Debian 11's
  // 7.74 among them) ends such a stream as if it were whole, and says nothing of the reset.
  const bool resetSeen = !bridgeOnOldLibcurl();
  ASSERT_TRUE(service
                  .setRules(Json::array({{{"path_suffix", "/stream"},
                                          {"pieces", {tokenEvent("a"), tokenEvent("b"), "data: {"}},
                                          {"piece_delay_ms", 200},
                                          {"drop", true}}})
                                .dump())
                  .ok());
  // The bridge then follows the run on the service, which the rule replaced: no run of this
  // turn is found, and the turn ends with the error.
  std::vector<std::string> chunks = agentChunks(b.prompt(id, "hi"));
  ASSERT_EQ(chunks.size(), resetSeen ? 4u : 2u) << Json(chunks).dump();
  EXPECT_EQ(chunks[0], "a");
  EXPECT_EQ(chunks[1], "b");
  if (resetSeen) {
    EXPECT_NE(chunks[2].find("connection to the service dropped"), std::string::npos);
    EXPECT_EQ(chunks[3].rfind("[error] Stream failed: ", 0), 0u) << chunks[3];
    EXPECT_NE(chunks[3].find("HTTP/2 stream"), std::string::npos) << chunks[3];
  }

  // And the next turn runs normally, blocking runs too.
  ASSERT_TRUE(service.clearRules().ok());
  turn = b.prompt(id, "hello");
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  for (const std::string& c : agentChunks(turn)) EXPECT_EQ(c.find("[error]"), std::string::npos);
  BridgeDriver blocking(serviceArgs(front->url(), {"-stream=false"}), env);
  chunks = agentChunks(blocking.prompt(blocking.newSession(), "hello"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].find("[error]"), std::string::npos) << chunks[0];
}

// Two large turns stream at once, flat out, as HTTP/2 streams of one connection; each is read
// slower than the service sends, so each transfer is held back in turn. Each session gets
// exactly its own events, in order.
TEST_F(Http2E2ETest, TwoLargeTurnsAtOnceArriveWholeAndInOrder) {
  constexpr int kEvents = 4000;
  Json rules = Json::array();
  for (int s = 0; s < 2; ++s) {
    Json pieces = Json::array();
    for (int i = 0; i < kEvents; ++i) {
      pieces.push_back(tokenEvent(std::to_string(i) + " " + std::string(200, 'x')));
    }
    rules.push_back({{"path_suffix", "/big-" + std::to_string(s) + "/stream"}, {"pieces", pieces}});
  }
  ASSERT_TRUE(service.setRules(rules.dump()).ok());
  BridgeDriver b(serviceArgs(front->url()), env);
  for (int s = 0; s < 2; ++s) {
    b.request(
        s + 1, "session/load",
        {{"sessionId", "big-" + std::to_string(s)}, {"cwd", "/"}, {"mcpServers", Json::array()}});
    ASSERT_TRUE(b.untilResponse(s + 1).back().contains("result"));
  }
  b.request(11, "session/prompt", promptParams("big-0", "go"));
  b.request(12, "session/prompt", promptParams("big-1", "go"));

  std::map<std::string, std::vector<int>> events;
  int answered = 0;
  while (answered < 2) {
    Json line = b.next();
    ASSERT_FALSE(line.is_null()) << b.proc.stderrText();
    if (line.contains("id")) {
      EXPECT_EQ(line["result"], Json({{"stopReason", "end_turn"}})) << line.dump();
      ++answered;
      continue;
    }
    if (line["params"]["update"]["sessionUpdate"] != "agent_message_chunk") continue;
    std::string text = line["params"]["update"]["content"]["text"];
    events[line["params"]["sessionId"]].push_back(std::stoi(text));
  }
  for (const char* session : {"big-0", "big-1"}) {
    SCOPED_TRACE(session);
    const std::vector<int>& got = events[session];
    ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i], i);
  }
  for (const std::string& v : viaHeaders(service)) EXPECT_EQ(v.rfind("2 ", 0), 0u) << v;
}

}  // namespace
}  // namespace corvane
