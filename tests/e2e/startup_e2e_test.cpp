// Starting the bridge as an editor or a user does: its usage text, -version, exit statuses,
// the first lines of the protocol; and the driver that every end-to-end test leans on, when the
// bridge never answers.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "support/bridge_driver.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

TEST(StartupTest, UsageTextAndExitStatuses) {
  {
    BridgeDriver p({}, {{"AGENT_NAME", "my_agent"}});
    std::string out = p.readToEnd();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(
        out.rfind("Corvane ACP Server - ACP protocol bridge for Corvane agents\n\nUsage:\n", 0),
        0u);
    EXPECT_NE(out.find("  corvane-acp load-session -agent-name my_agent <session-id>\n"),
              std::string::npos);
  }
  {
    BridgeDriver p({"-agent-name", "my_agent"});
    p.closeStdin();
    EXPECT_EQ(p.readToEnd(), "");
    EXPECT_EQ(p.wait(), 0);
    std::string log = p.stderrText();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  {
    BridgeDriver p({"list-sessions", "-agent-name", "my_agent"});
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(
        p.stderrText().rfind("flag provided but not defined: -agent-name\n"
                             "Usage of list-sessions:\n  -json\n    \tOutput in JSON format\n",
                             0),
        0u)
        << p.stderrText();
  }
  {
    BridgeDriver p({"-stream"}, {{"AGENT_NAME", ""}});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.stderrText(), "Error: --agent-name is required (or set AGENT_NAME)\n");
  }
}

TEST(StartupTest, VersionNamesTheBuildAndWhatItUsesForHttp) {
  // The line a user pastes into a bug report: wherever the flag stands, whatever else is set.
  const std::vector<std::vector<std::string>> forms = {
      {"-version"}, {"--version"}, {"-agent-name", "a", "-version", "list-sessions"}};
  for (const std::vector<std::string>& args : forms) {
    BridgeDriver p(args, {{"AGENT_NAME", ""}});
    std::string out = p.readToEnd();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(std::regex_match(
        out, std::regex("corvane-acp [0-9]+\\.[0-9]+\\.[0-9]+ "
                        "(linux-(x86_64|aarch64); HTTP: libcurl [0-9]+\\.[0-9]+\\.[0-9]+ \\(.+\\)|"
                        "windows-x86_64; HTTP: WinHTTP \\(Windows .+\\))\n")))
        << out;
    EXPECT_EQ(p.stderrText(), "");
  }
}

TEST(StartupTest, AnswersInitializeWithIdsAsSent) {
  BridgeDriver b({"-agent-name", "my_agent", "-service-url", "http://127.0.0.1:1"}, {},
                 kTwentySecondWait);
  b.proc.write(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":9007199254740993,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1e21,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"nope\"}\n"
      "[1,2]\n\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"nope\"}\r\n");
  b.proc.closeStdin();
  std::string out = b.proc.readToEnd();
  EXPECT_EQ(b.proc.wait(), 0);
  const std::string result =
      "\"result\":{\"agentCapabilities\":{\"loadSession\":true,\"promptCapabilities\":{"
      "\"embeddedContext\":true},\"sessionCapabilities\":{\"close\":{},\"list\":{},\"resume\":{}"
      "}},\"agentInfo\":{\"name\":\"my_agent\",\"version\":\"0.1.0\"},\"protocolVersion\":1}}\n";
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":0," + result + "{\"jsonrpc\":\"2.0\"," + result +
                     "{\"jsonrpc\":\"2.0\",\"id\":\"x\"," + result +
                     "{\"jsonrpc\":\"2.0\",\"id\":9007199254740992," + result +
                     "{\"jsonrpc\":\"2.0\",\"id\":1e+21," + result +
                     "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":"
                     "\"Method not found: nope\"}}\n");
}

TEST(StartupTest, OverlongLineEndsWithStatusOne) {
  BridgeDriver b({"-agent-name", "a"}, {}, kTwentySecondWait);
  b.proc.writeLine("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}");
  EXPECT_EQ(b.next()["id"], 1);
  b.proc.write(std::string(10 * 1024 * 1024 + 1, 'x'));
  b.proc.closeStdin();
  EXPECT_EQ(b.proc.readToEnd(), "");
  EXPECT_EQ(b.proc.wait(), 1);
  EXPECT_NE(b.proc.stderrText().find("Server error: "), std::string::npos);
}

// The bridge that an editor starts loads libcurl while it waits for the first prompt, so that
// the first turn does not pay for it: libcurl is mapped into the process before any request.
// The end of input then ends it cleanly even with the load perhaps still under way.
TEST(StartupTest, TheServerLoadsLibcurlBeforeAnyRequest) {
  if (bridgeLibcurlVersion() == 0) GTEST_SKIP() << "WinHTTP is loaded with the program";
  BridgeDriver b({"-agent-name", "a", "-service-url", "http://127.0.0.1:1"}, {}, kTwentySecondWait);
  EXPECT_EQ(b.call(1, "initialize", {{"protocolVersion", 1}})["result"]["protocolVersion"], 1);
  const std::string maps = "/proc/" + std::to_string(b.proc.pid()) + "/maps";
  auto mapped = [&] {
    std::ifstream in(maps);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("/libcurl.so") != std::string::npos;
  };
  // The limit is only a way out for a bridge that never loads it.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!mapped() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(mapped());
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0);
}

// When the bridge never answers (here it has ended), the helpers that drive it fail the test
// with the reason and hand back what a test can look at safely; the test binary must never
// crash on that path, or the run loses the report of every test after it.
TEST(DriverTest, ABridgeThatNeverAnswersFailsEachCallWithTheReason) {
  BridgeDriver b({"-agent-name", "a", "-service-url", "http://127.0.0.1:1"}, {}, kTwentySecondWait);
  BridgeDriver p(serviceArgs("http://127.0.0.1:1"));
  for (ChildProcess* proc : {&b.proc, &p.proc}) {
    proc->closeStdin();
    ASSERT_EQ(proc->wait(), 0);
  }
  testing::TestPartResultArray failures;
  std::string bSession, pSession;
  std::vector<Json> turn, call;
  std::vector<std::string> chunks;
  {
    testing::ScopedFakeTestPartResultReporter intercept(&failures);
    bSession = b.newSession();
    turn = b.untilResponse((b.request(1, "session/prompt", promptParams("s", "hi")), 1));
    call = {b.call(2, "initialize", Json::object())};
    pSession = p.newSession();
    chunks = agentChunks(p.prompt("s", "hi"));
  }
  EXPECT_EQ(bSession, "");
  EXPECT_EQ(pSession, "");
  EXPECT_EQ(turn, std::vector<Json>{missingResponse(1)});
  EXPECT_EQ(transcriptOf(turn).agentText, "");
  EXPECT_EQ(call, std::vector<Json>{missingResponse(2)});
  EXPECT_EQ(chunks, std::vector<std::string>{});
  const std::string noSession = "session/new gave no session: " + missingResponse(100).dump();
  auto ended = [](int id) {
    return "no response to request " + std::to_string(id) + ": the bridge ended with status 0";
  };
  const std::vector<std::string> reasons = {ended(100), noSession, ended(1),  ended(2),
                                            ended(100), noSession, ended(101)};
  ASSERT_EQ(failures.size(), static_cast<int>(reasons.size()));
  for (int i = 0; i < failures.size(); ++i) {
    const testing::TestPartResult& failure = failures.GetTestPartResult(i);
    EXPECT_TRUE(failure.nonfatally_failed()) << failure.message();
    EXPECT_NE(std::string(failure.message()).find(reasons[i]), std::string::npos)
        << failure.message();
  }
}

}  // namespace
}  // namespace corvane
