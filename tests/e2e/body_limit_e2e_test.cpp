// The real bridge against a service whose answer to a blocking run or a history read is large:
// beyond the cap the request fails with the reason, at once; below it, the answer is not held in
// more copies than decoding needs.
#include <gtest/gtest.h>

#include <fstream>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"
#include "support/sanitizer.h"

namespace corvane {
namespace {

const size_t kOverTheCap = (size_t{256} << 20) + 1;
const char* const kReason = "the answer is larger than the 256 MiB limit";

TEST(BodyLimitE2ETest, AnAnswerOverTheCapFailsWithTheReason) {
  KeepAliveServer server;
  // Only a few bytes follow the announced length: the bridge must not wait for the rest.
  server.answer("/run", 200, R"({"result":{"content":")", kOverTheCap);
  server.answer("/history", 200, R"({"messages":[)", kOverTheCap);

  BridgeDriver blocking(serviceArgs(server.url(), {"-stream=false"}));
  std::vector<Json> turn = blocking.prompt(blocking.newSession(), "hi");
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(agentChunks(turn),
            std::vector<std::string>{std::string("[error] Stream failed: ") + kReason});

  BridgeDriver loader(serviceArgs(server.url()));
  loader.request(1, "session/load", {{"sessionId", "t1"}, {"cwd", "/w"}});
  std::vector<Json> lines = loader.untilResponse(1);
  ASSERT_EQ(lines.size(), 1u);  // no replay
  EXPECT_EQ(lines[0]["result"], Json::object());
  EXPECT_TRUE(loader.proc.waitForStderr(std::string("Failed to load session t1: ") + kReason, 5s))
      << loader.proc.stderrText();

  BridgeDriver command(
      {"-service-url", server.url(), "-agent-name", "demo_agent", "load-session", "t1"});
  command.closeStdin();
  EXPECT_EQ(command.wait(30s), 1);
  EXPECT_EQ(command.stderrText(),
            std::string("Error: Failed to connect to service: ") + kReason + "\n");
}

// The highest resident set size of a process so far, in KiB (VmHWM); -1 when unreadable.
long peakRSSKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A 50 MiB run answer and a 50 MiB history of 5,000 messages. The bounds sit between what the
// bridge took when it held the raw answer beside its decoded copies (262 and 165 MiB) and what
// it takes now (212 and 113 MiB).
TEST(BodyLimitE2ETest, LargeAnswersAreLetGoOfOnceDecoded) {
  const size_t kSize = kSanitized ? size_t{8} << 20 : size_t{50} << 20;
  const std::string head = R"({"error":null,"result":{"content":")",
                    tail = R"(","content_type":"text","type":"ai"},"status":"success"})";
  const std::string run = head + std::string(kSize - head.size() - tail.size(), 'x') + tail;
  Json messages = Json::array();
  for (size_t i = 0; i < kSize / 10040; ++i) {
    messages.push_back({{"type", i % 2 ? "ai" : "human"},
                        {"content", "m" + std::to_string(i) + " " + std::string(10000, 'y')}});
  }
  const std::string history = Json{{"messages", messages}}.dump();
  messages = Json();

  KeepAliveServer server;
  server.answer("/run", 200, run);
  server.answer("/history", 200, history);
  struct Case {
    const char* name;
    bool load;
    long maxPeakKiB;
  };
  const Case cases[] = {{"50 MiB run answer", false, 240 * 1024},
                        {"50 MiB history", true, 140 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeDriver b(serviceArgs(server.url(), c.load ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"-stream=false"}));
    if (c.load) {
      b.request(1, "session/load", {{"sessionId", "t1"}, {"cwd", "/w"}});
      EXPECT_EQ(b.untilResponse(1, 120s).size(), kSize / 10040 + 1);  // the replay, the answer
    } else {
      std::vector<std::string> chunks = agentChunks(b.prompt(b.newSession(), "hi"));
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(chunks[0].size(), kSize - head.size() - tail.size());
    }
    long peak = peakRSSKiB(b.proc.pid());
    RecordProperty(c.load ? "peak_rss_kib_history" : "peak_rss_kib_run", std::to_string(peak));
    std::cout << "[ RSS      ] " << c.name << ": peak " << peak << " KiB"
              << (kSanitized ? " (sanitizer build, 8 MiB)" : "") << std::endl;
    if (!kSanitized) {
      EXPECT_LT(peak, c.maxPeakKiB);
    }
  }
}

}  // namespace
}  // namespace corvane
