// The bridge with no service to reach, or no usable libcurl to reach it with: every request is
// still answered, the failures say why, and the bridge goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/bridge_driver.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

TEST(ServiceDownTest, PromptListAndLoadStillAnswer) {
  BridgeDriver b({"-service-url", "http://127.0.0.1:1", "-agent-name", "demo_agent"}, {},
                 kTwentySecondWait);
  std::string id = b.newSession();
  std::vector<Json> turn =
      b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hi")), 1));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  ASSERT_EQ(turn.size(), 2u);
  std::string text = turn[0]["params"]["update"]["content"]["text"];
  EXPECT_EQ(text.rfind("[error] Stream failed: ", 0), 0u) << text;
  Json list = b.call(2, "session/list", Json::object());
  ASSERT_EQ(list["result"]["sessions"].size(), 1u);
  EXPECT_EQ(b.call(3, "session/load", {{"sessionId", "abc"}})["result"], Json::object());
  Json unknown = b.call(4, "session/prompt", promptParams("nope", "hi"));
  EXPECT_EQ(unknown["error"]["code"], -32602);
}

// The terminal commands allow a request 30 seconds, the whole exchange included. libcurl keeps
// that limit itself (see the transport's tests); on WinHTTP the bridge keeps it, tried here once
// against a server that takes the connection and never answers.
TEST(ServiceDownTest, OnWindowsATerminalCommandGivesUpAfterThirtySeconds) {
  if (bridgeLibcurlVersion() != 0) GTEST_SKIP() << "the Windows build's own time limit";
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);  // never accepted: connections wait in the backlog
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const auto start = std::chrono::steady_clock::now();
  BridgeDriver p({"-service-url", url, "-agent-name", "a", "list-sessions"});
  p.closeStdin();
  EXPECT_EQ(p.wait(90s), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(p.stderrText(),
            "Error: Failed to fetch sessions: the exchange took longer than its 30-second "
            "limit\n");
  // Not before its time; the upper bound only catches a limit that never fires.
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 80s);
  close(fd);
}

TEST(ServiceDownTest, AMissingOrOldLibcurlFailsRequestsWithOneClearLine) {
  // The server loads libcurl in the background from its start, the terminal commands at their
  // request. One that cannot be used must fail each request with what was found and what is
  // needed, in server mode and in both terminal commands, and leave the bridge answering; a
  // server that sends no request says nothing of it. -version says the same and still succeeds.
  char dir[] = "/tmp/corvane-nocurl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string junk = std::string(dir) + "/libcurl.so.4";
  { std::ofstream(junk) << "not a library"; }
  struct Case {
    const char* name;
    std::string libraryDir;
    std::string reason;  // the start of the line
  };
  const Case cases[] = {
      {"not a library", dir, "libcurl 7.74.0 or newer is needed and could not be loaded: " + junk},
      {"too old", CORVANE_OLD_LIBCURL_DIR,
       "libcurl 7.68.0 was found, but 7.74.0 or newer is needed"},
      // macOS 11's: from before curl_multi_poll, and still the version is the reason given.
      {"too old to have curl_multi_poll", CORVANE_OLDER_LIBCURL_DIR,
       "libcurl 7.64.1 was found, but 7.74.0 or newer is needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildProcess::Env env = {{"LD_LIBRARY_PATH", c.libraryDir}};
    {
      // The end of input waits for the load, which has failed by the exit: not a word of it.
      BridgeDriver quiet({"-service-url", "http://127.0.0.1:1", "-agent-name", "demo_agent"}, env,
                         kTwentySecondWait);
      EXPECT_EQ(quiet.call(1, "initialize", {{"protocolVersion", 1}})["result"]["protocolVersion"],
                1);
      quiet.closeStdin();
      EXPECT_EQ(quiet.wait(), 0);
      EXPECT_EQ(quiet.stderrText().find("libcurl"), std::string::npos) << quiet.stderrText();
    }
    BridgeDriver b({"-service-url", "http://127.0.0.1:1", "-agent-name", "demo_agent"}, env,
                   kTwentySecondWait);
    EXPECT_EQ(b.call(1, "initialize", {{"protocolVersion", 1}})["result"]["protocolVersion"], 1);
    std::string id = b.newSession();
    for (int i = 2; i <= 3; ++i) {
      std::vector<Json> turn =
          b.untilResponse((b.request(i, "session/prompt", promptParams(id, "hi")), i));
      EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
      ASSERT_EQ(turn.size(), 2u);
      std::string text = turn[0]["params"]["update"]["content"]["text"];
      EXPECT_EQ(text.rfind("[error] Stream failed: " + c.reason, 0), 0u) << text;
    }
    b.proc.closeStdin();
    EXPECT_EQ(b.proc.wait(), 0);

    const std::vector<std::vector<std::string>> commands = {
        {"list-sessions"}, {"load-session", "t1"}, {"-version"}};
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(command[0]);
      std::vector<std::string> args = {"-service-url", "http://127.0.0.1:1", "-agent-name",
                                       "demo_agent"};
      args.insert(args.end(), command.begin(), command.end());
      BridgeDriver p(args, env);
      p.closeStdin();
      std::string out = p.readToEnd();
      const bool version = command[0] == "-version";
      EXPECT_EQ(p.wait(), version ? 0 : 1);
      const std::string line = version ? out : p.stderrText();
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
      EXPECT_EQ(line.rfind(version ? "corvane-acp " : "Error: ", 0), 0u) << line;
    }
  }
  std::remove(junk.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace corvane
