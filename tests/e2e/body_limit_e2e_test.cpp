// The real bridge against a service whose answer to a blocking run or a history read is larger
// than the bridge holds: the request fails with the reason, at once, and the bridge goes on.
#include <gtest/gtest.h>

#include "support/net_fixtures.h"

namespace corvane {
namespace {

const size_t kOverTheCap = (size_t{256} << 20) + 1;
const char* const kReason = "the answer is larger than the 256 MiB limit";

TEST(BodyLimitE2ETest, AnAnswerOverTheCapFailsWithTheReason) {
  KeepAliveServer server;
  // Only a few bytes follow the announced length: the bridge must not wait for the rest.
  server.answer("/run", 200, R"({"result":{"content":")", kOverTheCap);
  server.answer("/history", 200, R"({"messages":[)", kOverTheCap);

  BridgeProcess blocking(server.url(), {}, {"-stream=false"});
  std::vector<Json> turn = blocking.prompt(blocking.newSession(), "hi");
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(agentChunks(turn),
            std::vector<std::string>{std::string("[error] Stream failed: ") + kReason});

  BridgeProcess loader(server.url(), {});
  loader.request(1, "session/load", {{"sessionId", "t1"}, {"cwd", "/w"}});
  std::vector<Json> lines = loader.untilResponse(1);
  ASSERT_EQ(lines.size(), 1u);  // no replay
  EXPECT_EQ(lines[0]["result"], Json::object());
  EXPECT_TRUE(loader.proc.waitForStderr(std::string("Failed to load session t1: ") + kReason, 5s))
      << loader.proc.stderrText();

  ChildProcess command(CORVANE_ACP_BIN, {"-service-url", server.url(), "-agent-name", "demo_agent",
                                         "load-session", "t1"});
  command.closeStdin();
  EXPECT_EQ(command.wait(30s), 1);
  EXPECT_EQ(command.stderrText(),
            std::string("Error: Failed to connect to service: ") + kReason + "\n");
}

}  // namespace
}  // namespace corvane
