// The real bridge against a service that drops a kept-alive connection right after reading a
// request that starts work (a run, a stream, a thread's creation), before answering it. The
// request must reach the service once: sent again, the agent would run the user's message twice.
#include <gtest/gtest.h>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"

namespace corvane {
namespace {

TEST(ReplayE2ETest, AStartedRequestIsNeverSentTwice) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;   // the request the service hangs up on
    bool threadExists;  // else the status probe answers 404 and the thread is created
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"stream POST", "POST", "/stream", true, {}},
      {"run POST", "POST", "/run", true, {"-stream=false"}},
      {"thread creation POST", "POST", "/api/v1/thread/", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer server;
    if (!c.threadExists) server.answer("/status", 404, R"({"detail":"thread not found"})");
    server.hangUpOn(c.method, c.path);
    BridgeDriver b(serviceArgs(server.url(), c.args));
    std::string id = b.newSession();

    std::vector<Json> turn = b.prompt(id, "run the tools once");
    ASSERT_FALSE(turn.empty());
    EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<std::string> chunks = agentChunks(turn);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].rfind("[error] Stream failed: ", 0), 0u) << chunks[0];

    int hits = 0;
    int probeConnection = 0, hitConnection = 0;
    for (const KeepAliveServer::Seen& r : server.requests()) {
      if (r.Path.ends_with("/status")) probeConnection = r.Connection;
      if (r.Method == c.method && r.Path.ends_with(c.path)) {
        ++hits;
        hitConnection = r.Connection;
      }
    }
    EXPECT_EQ(hits, 1);
    if (bridgeOnOldLibcurl() && !c.threadExists) {
      // Before 7.80 libcurl cannot be stopped from sending a request without a body again, so
      // such a request goes on a connection of its own, which libcurl never retries.
      EXPECT_NE(hitConnection, probeConnection);
    } else {
      // The case is only worth its name when the request went over the probe's connection.
      EXPECT_EQ(hitConnection, probeConnection);
      EXPECT_NE(chunks[0].find("not sent again"), std::string::npos) << chunks[0];
    }

    // The bridge goes on: the next turn is sent, and fails the same way.
    std::vector<Json> again = b.prompt(id, "and again");
    ASSERT_EQ(agentChunks(again).size(), 1u);
    EXPECT_EQ(agentChunks(again)[0].rfind("[error] Stream failed: ", 0), 0u);
    b.proc.closeStdin();
    EXPECT_EQ(b.proc.wait(), 0);
  }
}

TEST(ReplayE2ETest, AReadIsSentAgainOnAFreshConnection) {
  // A history read changes nothing at the service, so libcurl's second attempt stays allowed:
  // here the first connection dies after the request, the second answers.
  KeepAliveServer server;
  server.answer("/history", 200,
                R"({"messages":[{"type":"human","content":"hi"},{"type":"ai","content":"yo"}]})");
  BridgeDriver b(serviceArgs(server.url()));
  // A first request opens the connection that the history read then reuses.
  b.request(1, "session/list", Json::object());
  b.untilResponse(1);
  server.hangUpOn("GET", "/history", 1);
  b.request(2, "session/load", {{"sessionId", "t1"}, {"cwd", "/w"}});
  std::vector<Json> lines = b.untilResponse(2);
  EXPECT_EQ(updateKinds(lines),
            (std::vector<std::string>{"user_message_chunk", "agent_message_chunk"}));

  std::vector<int> reads, lists;
  for (const KeepAliveServer::Seen& r : server.requests()) {
    if (r.Path.ends_with("/history")) reads.push_back(r.Connection);
    if (r.Path == "/api/v1/thread/") lists.push_back(r.Connection);
  }
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], lists[0]);  // the reused connection, which died
  EXPECT_NE(reads[1], reads[0]);  // the second attempt, on a fresh one
}

}  // namespace
}  // namespace corvane
