// The real corvane-acp binary, driven over its stdin/stdout like an editor drives it, against
// the real demo service.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"
#include "support/process.h"

namespace corvane {
namespace {

// One event, then the stream stays open until the client goes away.
const char* const kEarlyThenStall =
    R"([{"path_suffix":"/stream","pieces":["data: {\"event\":\"token_stream\",\"update_content\":\"early\"}\n\n"],"stall_ms":-1}])";

// How long these tests wait for each line of the bridge.
const BridgeOptions kTwentySecondWait{.lineWait = 20s};

const char* const kTenant = "tenant-SECRET-7f3a";
const char* const kToken = "token-SECRET-91bc";

// The agent text of the updates, joined, and the tool calls by kind.
struct Transcript {
  std::string agentText;
  std::vector<Json> toolCalls, toolUpdates;
};
Transcript transcriptOf(const std::vector<Json>& lines) {
  Transcript t;
  for (const Json& line : lines) {
    const Json& update = sessionUpdateOf(line);
    std::string kind = textOf(update, "sessionUpdate");
    if (kind == "agent_message_chunk") t.agentText += contentText(update);
    if (kind == "tool_call") t.toolCalls.push_back(update);
    if (kind == "tool_call_update") t.toolUpdates.push_back(update);
  }
  return t;
}

class BridgeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()) << service.startError(); }
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    return serviceArgs(service.url(), more);
  }
  // A bridge on the service, more arguments after those that point it there.
  BridgeDriver bridge(std::vector<std::string> more = {}, ChildProcess::Env env = {}) {
    return BridgeDriver(args(more), env, kTwentySecondWait);
  }
  DemoService service;
};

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

TEST_F(BridgeE2ETest, NewSessionsNeverReachTheService) {
  BridgeDriver b = bridge();
  std::string a = b.newSession(), c = b.newSession();
  EXPECT_NE(a, c);
  EXPECT_EQ(a.size(), 36u);
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  EXPECT_TRUE(seen.value().empty()) << seen.value().dump();
}

TEST_F(BridgeE2ETest, StreamingConversationWithToolsAndNodes) {
  BridgeDriver b = bridge();
  std::string id = b.newSession();

  std::vector<Json> first =
      b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hello there")), 1));
  EXPECT_EQ(first.back()["result"], Json({{"stopReason", "end_turn"}}));
  Transcript t = transcriptOf(first);
  EXPECT_FALSE(t.agentText.empty());
  EXPECT_GT(first.size(), 3u) << "the reply should arrive as several token chunks";

  std::vector<Json> second = b.untilResponse(
      (b.request(2, "session/prompt", promptParams(id, "what is 6*7? please review")), 2));
  Transcript tools = transcriptOf(second);
  ASSERT_GE(tools.toolCalls.size(), 1u);
  EXPECT_EQ(tools.toolCalls[0]["title"], "calculator");
  ASSERT_GE(tools.toolUpdates.size(), 1u);
  EXPECT_EQ(tools.toolUpdates[0]["status"], "completed");
  EXPECT_EQ(tools.toolUpdates[0]["toolCallId"], tools.toolCalls[0]["toolCallId"]);
  EXPECT_NE(tools.agentText.find("42"), std::string::npos) << tools.agentText;
  bool reviewer = false;
  for (const Json& call : tools.toolCalls) reviewer |= call["title"] == "reviewer";
  EXPECT_TRUE(reviewer);

  // The thread is listed and its history replays as the same kinds of update.
  Json list = b.call(3, "session/list", {{"cwd", "/work"}});
  ASSERT_GE(list["result"]["sessions"].size(), 1u);
  std::string threadID = list["result"]["sessions"][0]["sessionId"];
  std::vector<Json> replay = b.untilResponse(
      (b.request(4, "session/load", {{"sessionId", threadID}, {"cwd", "/work"}}), 4));
  EXPECT_EQ(replay.back()["result"], Json::object());
  ASSERT_GE(replay.size(), 3u);
  EXPECT_EQ(replay[0]["params"]["update"]["sessionUpdate"], "user_message_chunk");
  EXPECT_EQ(replay[0]["params"]["update"]["content"]["text"], "hello there");
}

TEST_F(BridgeE2ETest, BlockingConversation) {
  BridgeDriver b = bridge({"-stream=false"});
  std::string id = b.newSession();
  std::vector<Json> turn =
      b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hello")), 1));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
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

TEST_F(BridgeE2ETest, ServiceFailuresBecomeErrorChunks) {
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
    BridgeDriver b = bridge(c.args);
    std::string id = b.newSession();
    std::vector<Json> turn =
        b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hi")), 1));
    EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
    ASSERT_GE(turn.size(), 2u);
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
TEST_F(BridgeE2ETest, AStreamIsGivenUpWhenTheServiceFallsSilentNotWhenItRunsLong) {
  auto token = [](const std::string& text) {
    return "data: " + Json{{"event", "token_stream"}, {"update_content", text}}.dump() + "\n\n";
  };
  Json longPieces = Json::array();
  std::vector<std::string> longTexts;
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
  EXPECT_TRUE(b.proc.waitForStderr("Stream failed: the service sent nothing for 1 second"))
      << b.proc.stderrText();
}

TEST_F(BridgeE2ETest, StreamFramingOverRealWrites) {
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
    Json rule = {{"path_suffix", "/stream"}, {"pieces", c.pieces}, {"piece_delay_ms", 5}};
    Status set = service.setRules(Json::array({rule}).dump());
    ASSERT_TRUE(set.ok()) << set.error().Text;
    BridgeDriver b = bridge();
    std::string id = b.newSession();
    std::vector<Json> turn =
        b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hi")), 1));
    EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<std::string> texts;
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
  // libcurl is opened only at the first request; one that cannot be used must fail that request
  // with what was found and what is needed, in server mode and in both terminal commands, and
  // leave the bridge answering. -version says the same and still succeeds.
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

TEST_F(BridgeE2ETest, NotificationArrivesWhileTheServiceIsStillStreaming) {
  // The service sends one event and then holds the stream open: the chunk must reach the client
  // before the stream ends, and a cancel then ends the turn at once.
  ASSERT_TRUE(service.setRules(kEarlyThenStall).ok());
  BridgeDriver b = bridge();
  std::string id = b.newSession();
  b.request(1, "session/prompt", promptParams(id, "hi"));
  Json first = b.next();
  EXPECT_EQ(first["params"]["update"]["content"]["text"], "early");
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
  Json response = b.next();
  EXPECT_EQ(response["id"], 1);
  EXPECT_EQ(response["result"], Json({{"stopReason", "cancelled"}}));
  EXPECT_FALSE(b.proc.stderrText().find("UpdatedAt") != std::string::npos);

  // The next prompt on the same session works normally.
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(2, "session/prompt", promptParams(id, "hello")), 2));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_FALSE(transcriptOf(turn).agentText.empty());
}

TEST_F(BridgeE2ETest, CancelStopsABlockingRun) {
  ASSERT_TRUE(service.setRules(R"([{"path_suffix":"/run","stall_ms":-1}])").ok());
  BridgeDriver b = bridge({"-stream=false"});
  std::string id = b.newSession();
  b.request(1, "session/prompt", promptParams(id, "hi"));
  // Wait until the run request is at the service before pressing Stop.
  for (int i = 0; i < 200; i++) {
    Expected<Json> seen = service.requests();
    bool running = false;
    if (seen.ok())
      for (const Json& r : seen.value()) running |= r["path"].get<std::string>().ends_with("/run");
    if (running) break;
    std::this_thread::sleep_for(20ms);
  }
  // A cancel sent as a request for another session changes nothing, and is answered at once.
  b.request(2, "session/cancel", {{"sessionId", "other"}});
  EXPECT_EQ(b.next(), Json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
  EXPECT_EQ(b.next(),
            Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopReason", "cancelled"}}}}));
}

TEST_F(BridgeE2ETest, CancelReachesAPromptStillWaitingInLine) {
  // A long turn runs while a second prompt of the same session waits behind it; one Stop ends
  // both, and the waiting one never reaches the service.
  ASSERT_TRUE(service.setRules(kEarlyThenStall).ok());
  BridgeDriver b = bridge();
  std::string a = b.newSession();
  b.request(1, "session/prompt", promptParams(a, "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "early");
  b.request(2, "session/prompt", promptParams(a, "again"));
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", a}}}});
  Json first = b.next(), second = b.next();
  EXPECT_EQ(first,
            Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopReason", "cancelled"}}}}));
  EXPECT_EQ(second,
            Json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"stopReason", "cancelled"}}}}));
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  int streams = 0;
  for (const Json& r : seen.value()) streams += r["path"].get<std::string>().ends_with("/stream");
  EXPECT_EQ(streams, 1);

  // A prompt sent after the cancel runs.
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(3, "session/prompt", promptParams(a, "hello")), 3));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
}

TEST_F(BridgeE2ETest, CancelWithoutARunningPromptChangesNothing) {
  BridgeDriver b = bridge();
  std::string id = b.newSession();
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
  std::vector<Json> turn =
      b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hello")), 1));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_FALSE(transcriptOf(turn).agentText.empty());
}

TEST_F(BridgeE2ETest, SecretsNeverAppearInAnyOutput) {
  ASSERT_TRUE(service.setRules(R"([{"path_suffix":"/stream","status":500,"body":"x"}])").ok());
  BridgeDriver b = bridge({"-log-level", "DEBUG"}, {{"TS_TENANT", kTenant}, {"EI_TOKEN", kToken}});
  std::string id = b.newSession();
  std::string all;
  for (const Json& line :
       b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hi")), 1)))
    all += line.dump();
  all += b.call(2, "session/list", Json::object()).dump();
  b.proc.closeStdin();
  all += b.proc.readToEnd();
  EXPECT_EQ(b.proc.wait(), 0);
  all += b.proc.stderrText();
  EXPECT_EQ(all.find(kTenant), std::string::npos);
  EXPECT_EQ(all.find(kToken), std::string::npos);

  // The cookies did reach the service.
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  std::string cookie;
  for (const auto& [name, value] : seen.value()[0]["headers"].items())
    if (name == "Cookie") cookie = value;
  EXPECT_EQ(cookie, std::string("TSTenant=") + kTenant + "; EIToken=" + kToken);

  // -h never shows them either.
  BridgeDriver help({"-h"}, {{"TS_TENANT", kTenant}, {"EI_TOKEN", kToken}});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.stderrText().find("SECRET"), std::string::npos);
}

TEST_F(BridgeE2ETest, TerminalCommandsShowThreadsAndHistory) {
  {
    BridgeDriver b = bridge();
    std::string id = b.newSession();
    b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hello")), 1));
  }
  BridgeDriver list(args({"list-sessions"}));
  std::string listed = list.readToEnd();
  EXPECT_EQ(list.wait(), 0) << list.stderrText();
  EXPECT_EQ(listed.rfind("\nSessions for agent 'demo_agent':\n" + std::string(80, '-') + "\n", 0),
            0u)
      << listed;
  const size_t entry = listed.find("\n  ", 2);
  ASSERT_NE(entry, std::string::npos) << listed;
  std::string threadID = listed.substr(entry + 3);
  threadID = threadID.substr(0, threadID.find('\n'));

  BridgeDriver load(args({"load-session", threadID}));
  std::string history = load.readToEnd();
  EXPECT_EQ(load.wait(), 0) << load.stderrText();
  EXPECT_NE(history.find("\n👤 User:\n  hello\n\n"), std::string::npos) << history;
  EXPECT_NE(history.find("\n🤖 AI:\n"), std::string::npos) << history;

  BridgeDriver json(args({"load-session", "-json", threadID}));
  std::string indented = json.readToEnd();
  EXPECT_EQ(json.wait(), 0);
  EXPECT_TRUE(parseJSON(indented).ok());
  EXPECT_EQ(indented.rfind("{\n  \"", 0), 0u) << indented;

  BridgeDriver missing(args({"load-session", "no-such-thread"}));
  EXPECT_EQ(missing.readToEnd(), "");
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.stderrText(), "Error: Session 'no-such-thread' not found\n");
}

// ---- Several sessions of one editor at once ----

// A stream of count token events whose texts are prefix0, prefix1, ..., one write each, with
// delayMs between writes; stall holds the connection open after them.
std::string pacedStreamRule(const std::string& threadID, const std::string& prefix, int count,
                            int delayMs, bool stall = false) {
  Json pieces = Json::array();
  for (int i = 0; i < count; ++i) {
    pieces.push_back(
        "data: " +
        Json{{"event", "token_stream"}, {"update_content", prefix + std::to_string(i)}}.dump() +
        "\n\n");
  }
  Json rule{
      {"path_suffix", "/" + threadID + "/stream"}, {"pieces", pieces}, {"piece_delay_ms", delayMs}};
  if (stall) rule["stall_ms"] = -1;
  return rule.dump();
}

// Loads threadID as a session (the service has no such thread: nothing is replayed).
void loadThread(BridgeDriver& b, const std::string& threadID) {
  Json answer = b.call(b.nextID++, "session/load", {{"sessionId", threadID}, {"cwd", "/work"}});
  ASSERT_EQ(answer["result"], Json::object()) << answer.dump();
}

TEST_F(BridgeE2ETest, AStalledTurnHoldsUpNoOtherSession) {
  ASSERT_TRUE(service.setRules("[" + pacedStreamRule("stuck", "early", 1, 0, true) + "]").ok());
  BridgeDriver b = bridge();
  loadThread(b, "stuck");
  b.request(1, "session/prompt", promptParams("stuck", "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "early0");

  // With that turn still open: a new thread, the history list and a whole turn elsewhere.
  std::string other = b.newSession();
  Json list = b.call(2, "session/list", {{"cwd", "/work"}});
  EXPECT_TRUE(list["result"]["sessions"].is_array()) << list.dump();
  std::vector<Json> turn =
      b.untilResponse((b.request(3, "session/prompt", promptParams(other, "hi")), 3));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  for (const Json& line : turn) {
    if (line.contains("method")) {
      EXPECT_EQ(line["params"]["sessionId"], other) << line.dump();
    }
  }
  EXPECT_FALSE(transcriptOf(turn).agentText.empty());

  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "stuck"}}}});
  EXPECT_EQ(b.next(),
            Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopReason", "cancelled"}}}}));
}

TEST_F(BridgeE2ETest, CancellingOneOfTwoRunningTurnsLeavesTheOtherWhole) {
  ASSERT_TRUE(service
                  .setRules("[" + pacedStreamRule("first", "a", 1, 0, true) + "," +
                            pacedStreamRule("second", "b", 20, 25) + "]")
                  .ok());
  BridgeDriver b = bridge();
  loadThread(b, "first");
  loadThread(b, "second");
  b.request(1, "session/prompt", promptParams("first", "hi"));
  b.request(2, "session/prompt", promptParams("second", "hi"));
  std::vector<Json> seen;
  // Stop the first as soon as both turns have streamed something.
  bool firstStreamed = false, secondStreamed = false;
  while (!(firstStreamed && secondStreamed)) {
    Json line = b.next();
    ASSERT_FALSE(line.is_null()) << b.proc.stderrText();
    seen.push_back(line);
    std::string session = line["params"].value("sessionId", "");
    firstStreamed |= session == "first";
    secondStreamed |= session == "second";
  }
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "first"}}}});
  std::vector<Json> rest = b.untilResponse(2);
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_EQ(seen.back()["result"], Json({{"stopReason", "end_turn"}}));

  std::string secondText;
  for (const Json& line : seen) {
    if (line.contains("id")) {
      EXPECT_EQ(line, Json({{"jsonrpc", "2.0"}, {"id", line["id"]}, {"result", line["result"]}}));
      if (line["id"] == 1) {
        EXPECT_EQ(line["result"]["stopReason"], "cancelled");
      }
      continue;
    }
    if (line["params"]["sessionId"] == "second" &&
        line["params"]["update"]["sessionUpdate"] == "agent_message_chunk") {
      secondText += line["params"]["update"]["content"]["text"].get<std::string>() + " ";
    }
  }
  std::string want;
  for (int i = 0; i < 20; ++i) want += "b" + std::to_string(i) + " ";
  EXPECT_EQ(secondText, want);
}

// Prompt 1 on thread "long", whose stream would send a token every 20 ms for a minute, once its
// first token has arrived.
void startMinuteLongTurn(DemoService& service, BridgeDriver& b) {
  ASSERT_TRUE(service.setRules("[" + pacedStreamRule("long", "t", 3000, 20) + "]").ok());
  loadThread(b, "long");
  b.request(1, "session/prompt", promptParams("long", "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "t0");
}

TEST_F(BridgeE2ETest, CancelEndsAStreamThatIsStillFlowing) {
  // A turn that would stream for a minute, stopped after its first token. Unlike the stalls
  // above, the service keeps writing, so this also holds on an HTTP stack that hands over an
  // event only once the next one begins (Wine's WinHTTP).
  BridgeDriver b = bridge();
  ASSERT_NO_FATAL_FAILURE(startMinuteLongTurn(service, b));
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "long"}}}});
  // Tokens already translated may come before the answer; the answer comes at once.
  Json line = b.next(5s);
  while (line.contains("method")) {
    EXPECT_EQ(line["params"]["update"]["sessionUpdate"], "agent_message_chunk") << line.dump();
    line = b.next(5s);
  }
  EXPECT_EQ(line, Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopReason", "cancelled"}}}}));

  // The session's next turn runs whole, and nothing of the stopped stream shows up in it.
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(2, "session/prompt", promptParams("long", "hello")), 2));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(transcriptOf(turn).agentText.find("t1"), std::string::npos)
      << transcriptOf(turn).agentText;
}

// An editor closes the bridge's output in the middle of a turn, its input still open: the bridge
// stops the turn and ends as at the end of input, with the usual clean exit and one log line
// that says why, rather than dying of its next write.
TEST_F(BridgeE2ETest, AClosedOutputEndsTheBridgeCleanlyMidTurn) {
  // A minute of tokens: the bridge must not wait for their end.
  BridgeDriver b = bridge();
  ASSERT_NO_FATAL_FAILURE(startMinuteLongTurn(service, b));
  b.proc.closeStdout();
  EXPECT_EQ(b.proc.wait(20s), 0);
  const std::string log = b.proc.stderrText();
  const std::string reason = "Stopping: the client closed standard output";
  EXPECT_NE(log.find(reason), std::string::npos) << log;
  EXPECT_EQ(log.find(reason), log.rfind(reason)) << log;
  EXPECT_NE(log.find("Prompt on session long cancelled"), std::string::npos) << log;
}

TEST_F(BridgeE2ETest, ManySessionsAtOnceEachGetExactlyTheirOwnTurns) {
  constexpr int kSessions = 8, kRounds = 3;
  // Sessions 0 and 1 send large turns flat out, faster than they are translated and read, so
  // their transfers are held back while the others go on.
  auto eventsOf = [](int session) { return session < 2 ? 3000 : 20; };
  std::mt19937 random(20261215);
  std::string rules = "[";
  for (int s = 0; s < kSessions; ++s) {
    if (s > 0) rules += ",";
    // Sessions 2 and 6, which get cancelled, pause long enough to be caught mid-turn.
    int delay = (s == 2 || s == 6) ? 10 : s < 2 ? 0 : static_cast<int>(random() % 6);
    rules += pacedStreamRule("stress-" + std::to_string(s), "s" + std::to_string(s) + "-",
                             eventsOf(s), delay);
  }
  ASSERT_TRUE(service.setRules(rules + "]").ok());
  BridgeDriver b = bridge();
  for (int s = 0; s < kSessions; ++s) loadThread(b, "stress-" + std::to_string(s));

  // Prompt ids: 1000 * round + session.
  std::set<int> open;
  for (int round = 0; round < kRounds; ++round) {
    for (int s = 0; s < kSessions; ++s) {
      int id = 1000 * (round + 1) + s;
      b.request(id, "session/prompt", promptParams("stress-" + std::to_string(s), "go"));
      open.insert(id);
    }
    if (round == 0) {
      for (const char* s : {"stress-2", "stress-6"}) {
        b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", s}}}});
      }
    }
  }

  // Per session: the event numbers received since its last answer.
  std::map<std::string, std::vector<int>> current;
  std::map<int, int> answers;
  while (!open.empty()) {
    Json line = b.next(60s);
    ASSERT_FALSE(line.is_null()) << "still open: " << open.size() << "\n" << b.proc.stderrText();
    if (line.contains("id")) {
      int id = line["id"];
      ++answers[id];
      ASSERT_TRUE(open.erase(id)) << "a second answer to " << id;
      std::string session = "stress-" + std::to_string(id % 1000);
      std::string stop = line["result"].value("stopReason", "");
      std::vector<int> got = std::move(current[session]);
      current[session].clear();
      // A whole turn has every event in order; a stopped one a first part of them.
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i)) << id;
      if (stop == "end_turn") {
        EXPECT_EQ(got.size(), static_cast<size_t>(eventsOf(id % 1000))) << id;
      } else {
        EXPECT_EQ(stop, "cancelled") << line.dump();
        EXPECT_TRUE(id / 1000 == 1 && (id % 1000 == 2 || id % 1000 == 6)) << id;
      }
      continue;
    }
    std::string session = line["params"]["sessionId"];
    ASSERT_EQ(session.rfind("stress-", 0), 0u) << line.dump();
    if (line["params"]["update"]["sessionUpdate"] == "session_info_update") continue;
    std::string text = line["params"]["update"]["content"]["text"];
    std::string prefix = "s" + session.substr(7) + "-";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << "session " << session << " got " << text;
    current[session].push_back(std::stoi(text.substr(prefix.size())));
  }
  EXPECT_EQ(answers.size(), static_cast<size_t>(kSessions * kRounds));
  for (const auto& [session, rest] : current) EXPECT_TRUE(rest.empty()) << session;
}

TEST_F(BridgeE2ETest, ResumeThenCloseDuringATurnWhileAnotherSessionStreams) {
  ASSERT_TRUE(service
                  .setRules("[" + pacedStreamRule("closing", "c", 1, 0, true) + "," +
                            pacedStreamRule("other", "o", 10, 20) + "]")
                  .ok());
  BridgeDriver b = bridge();
  for (const char* thread : {"closing", "other"}) {
    Json resumed = b.call(b.nextID++, "session/resume",
                          {{"sessionId", thread}, {"cwd", "/work"}, {"mcpServers", Json::array()}});
    EXPECT_EQ(resumed["result"], Json::object()) << resumed.dump();
  }
  Expected<Json> before = service.requests();
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before.value().empty()) << "resume fetched " << before.value().dump();

  b.request(1, "session/prompt", promptParams("closing", "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "c0");
  b.request(2, "session/prompt", promptParams("closing", "waits in line"));
  b.request(3, "session/prompt", promptParams("other", "hi"));
  b.request(4, "session/close", {{"sessionId", "closing"}});
  std::map<int, Json> answers;
  std::string otherText;
  while (answers.size() < 4) {
    Json line = b.next();
    ASSERT_FALSE(line.is_null()) << b.proc.stderrText();
    if (line.contains("id")) {
      answers[line["id"]] = line;
      continue;
    }
    ASSERT_EQ(line["params"]["sessionId"], "other") << line.dump();
    const Json& update = sessionUpdateOf(line);
    if (textOf(update, "sessionUpdate") == "agent_message_chunk") otherText += contentText(update);
  }
  EXPECT_EQ(answers[1]["result"], Json({{"stopReason", "cancelled"}}));
  EXPECT_EQ(answers[2]["result"], Json({{"stopReason", "cancelled"}}));
  EXPECT_EQ(answers[3]["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(answers[4]["result"], Json::object());
  EXPECT_EQ(otherText, "o0o1o2o3o4o5o6o7o8o9");

  // Closed: unknown to later requests; the prompt that waited never reached the service.
  EXPECT_EQ(b.call(5, "session/prompt", promptParams("closing", "hi"))["error"],
            Json({{"code", -32602}, {"message", "Unknown session: closing"}}));
  EXPECT_EQ(b.call(6, "session/close", {{"sessionId", "closing"}})["error"]["code"], -32002);
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  int streams = 0;
  for (const Json& r : seen.value()) streams += r["path"] == "/api/v1/thread/closing/stream";
  EXPECT_EQ(streams, 1);
}

TEST_F(BridgeE2ETest, CloseComesAfterTheLoadBeforeItAndStopsItsReplay) {
  // The history arrives slowly. Close is sent right behind the load, or once the load is
  // fetching: either way it comes second, and nothing of the history is shown after it.
  Json history{{"messages", Json::array({{{"type", "human"}, {"content", "old question"}},
                                         {{"type", "ai"}, {"content", "old answer"}}})}};
  std::string body = history.dump();
  Json rule{{"path_suffix", "/history"},
            {"pieces", Json::array({body.substr(0, 10), body.substr(10)})},
            {"piece_delay_ms", 400}};
  ASSERT_TRUE(service.setRules(Json::array({rule}).dump()).ok());
  BridgeDriver b = bridge();
  for (bool waitForFetch : {false, true}) {
    SCOPED_TRACE(waitForFetch ? "close while fetching" : "close right behind the load");
    std::string id = waitForFetch ? "fetching" : "queued";
    b.request(1, "session/load", {{"sessionId", id}, {"cwd", "/work"}});
    for (int i = 0; waitForFetch && i < 500; i++) {
      Expected<Json> seen = service.requests();
      if (seen.ok() && seen.value().dump().find("/" + id + "/history") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    b.request(2, "session/close", {{"sessionId", id}});
    std::map<int, Json> answers;
    while (answers.size() < 2) {
      Json line = b.next();
      ASSERT_FALSE(line.is_null()) << b.proc.stderrText();
      ASSERT_TRUE(line.contains("id")) << "replayed after the close: " << line.dump();
      answers[line["id"]] = line;
    }
    EXPECT_EQ(answers[1]["result"], Json::object());
    EXPECT_EQ(answers[2]["result"], Json::object());  // the load had registered it
    EXPECT_EQ(b.call(3, "session/prompt", promptParams(id, "hi"))["error"]["code"], -32602);
  }
}
Json cancelRequest(const Json& id) {
  return {{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", {{"requestId", id}}}};
}
const Json kRequestCancelled = {{"code", -32800}, {"message", "Request cancelled"}};

// The editor gives up single requests by id: a prompt waiting in line behind a hung turn, then
// the hung turn itself. Each answers -32800 at once; the other session's turn runs on whole, and
// ids that name nothing under way change nothing.
TEST_F(BridgeE2ETest, CancelRequestStopsOnlyTheRequestItNames) {
  ASSERT_TRUE(service
                  .setRules("[" + pacedStreamRule("hung", "h", 1, 0, true) + "," +
                            pacedStreamRule("other", "o", 10, 50) + "]")
                  .ok());
  BridgeDriver b = bridge();
  loadThread(b, "hung");
  loadThread(b, "other");
  b.request(1, "session/prompt", promptParams("hung", "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "h0");
  b.request(2, "session/prompt", promptParams("hung", "waits in line"));
  b.request(3, "session/prompt", promptParams("other", "hi"));
  b.send(cancelRequest("2"));  // a string: names no request, the ids are numbers
  b.send(cancelRequest(99));
  b.send(cancelRequest(2));
  std::map<int, Json> answers;
  std::string otherText;
  auto readUntil = [&](int id) {
    while (!answers.count(id)) {
      Json line = b.next();
      ASSERT_FALSE(line.is_null()) << b.proc.stderrText();
      if (line.contains("id")) {
        answers[line["id"]] = line;
        continue;
      }
      ASSERT_EQ(line["params"]["sessionId"], "other") << line.dump();
      const Json& update = sessionUpdateOf(line);
      if (textOf(update, "sessionUpdate") == "agent_message_chunk")
        otherText += contentText(update);
    }
  };
  ASSERT_NO_FATAL_FAILURE(readUntil(2));
  EXPECT_EQ(answers[2]["error"], kRequestCancelled);
  EXPECT_FALSE(answers.count(1)) << "the running turn went on";
  b.send(cancelRequest(1));
  ASSERT_NO_FATAL_FAILURE(readUntil(1));
  EXPECT_EQ(answers[1]["error"], kRequestCancelled);
  b.send(cancelRequest(1));  // answered already: crossed on the way, nothing to do
  ASSERT_NO_FATAL_FAILURE(readUntil(3));
  EXPECT_EQ(answers[3]["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(otherText, "o0o1o2o3o4o5o6o7o8o9");

  // The prompt that waited never reached the service; the session serves the next one.
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  int streams = 0;
  for (const Json& r : seen.value()) streams += r["path"] == "/api/v1/thread/hung/stream";
  EXPECT_EQ(streams, 1);
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(4, "session/prompt", promptParams("hung", "hi")), 4));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
}

// A slow history fetch and a hung listing, given up while their exchange is under way: each
// answers -32800 at once, and nothing of the history is shown.
TEST_F(BridgeE2ETest, CancelRequestEndsALoadOrAListingUnderWay) {
  Json history{{"messages", Json::array({{{"type", "human"}, {"content", "old question"}},
                                         {{"type", "ai"}, {"content", "old answer"}}})}};
  std::string body = history.dump();
  Json rules = Json::array({{{"path_suffix", "/history"},
                             {"pieces", Json::array({body.substr(0, 10), body.substr(10)})},
                             {"piece_delay_ms", 5000}},
                            {{"method", "GET"}, {"path_suffix", "/thread/"}, {"stall_ms", -1}}});
  ASSERT_TRUE(service.setRules(rules.dump()).ok());
  BridgeDriver b = bridge();
  struct Case {
    const char* method;
    Json params;
    std::string path;  // the request at the service that shows the work is under way
  };
  const Case cases[] = {
      {"session/load", {{"sessionId", "t1"}, {"cwd", "/work"}}, "/api/v1/thread/t1/history"},
      {"session/list", {{"cwd", "/work"}}, "/api/v1/thread/"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    b.request(++id, c.method, c.params);
    bool atService = false;
    for (int i = 0; i < 500 && !atService; i++) {
      Expected<Json> seen = service.requests();
      if (seen.ok()) {
        for (const Json& r : seen.value()) atService |= r["path"] == c.path;
      }
      if (!atService) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(atService);
    b.send(cancelRequest(id));
    // The next line: no replayed update comes before it, or after it (see the prompt below).
    EXPECT_EQ(b.next(), Json({{"jsonrpc", "2.0"}, {"id", id}, {"error", kRequestCancelled}}));
  }
  // The session of the given-up load was taken up before its fetch, and stays usable.
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(9, "session/prompt", promptParams("t1", "hi")), 9));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  for (const Json& line : turn) {
    EXPECT_NE(contentText(sessionUpdateOf(line)), "old answer") << "replayed after its cancel";
  }
}

// The trace headers of each request the service saw, as "path name=value ..." lines.
std::vector<std::string> traceSeen(DemoService& service) {
  Expected<Json> seen = service.requests();
  EXPECT_TRUE(seen.ok());
  std::vector<std::string> lines;
  if (!seen.ok()) return lines;
  for (const Json& r : seen.value()) {
    std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    for (const char* name : {"traceparent", "tracestate", "baggage"}) {
      if (r["headers"].contains(name))
        line += std::string(" ") + name + "=" + r["headers"][name].get<std::string>();
    }
    lines.push_back(line);
  }
  return lines;
}

// An operator follows one action of the editor into the service: the trace context in a
// request's _meta goes with every service request that request causes, a prompt's (status
// probe, thread creation, stream or run) and a load's, and only what is well formed goes.
TEST_F(BridgeE2ETest, TraceContextGoesWithEveryServiceRequestItsRequestCauses) {
  const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const Json meta{{"traceparent", parent}, {"tracestate", "congo=t61"}, {"baggage", "user=al"}};
  const std::string all = " traceparent=" + parent + " tracestate=congo=t61 baggage=user=al";
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    ASSERT_TRUE(service.clearRequests().ok());
    BridgeDriver b =
        bridge(stream ? std::vector<std::string>{} : std::vector<std::string>{"-stream=false"});
    Json traced = promptParams("t-" + std::to_string(stream), "hi");
    traced["_meta"] = meta;
    loadThread(b, traced["sessionId"]);  // the thread does not exist yet: nothing to replay
    EXPECT_EQ(b.untilResponse((b.request(1, "session/prompt", traced), 1)).back()["result"],
              Json({{"stopReason", "end_turn"}}));
    const std::string thread = "/api/v1/thread/" + traced["sessionId"].get<std::string>();
    EXPECT_EQ(
        traceSeen(service),
        (std::vector<std::string>{"GET " + thread + "/history",  // the load sent no _meta
                                  "GET " + thread + "/status" + all, "POST /api/v1/thread/" + all,
                                  "POST " + thread + (stream ? "/stream" : "/run") + all}));
  }

  ASSERT_TRUE(service.clearRequests().ok());
  BridgeDriver b = bridge();
  Json load{{"sessionId", "t-load"}, {"cwd", "/work"}, {"_meta", meta}};
  EXPECT_EQ(b.call(1, "session/load", load)["result"], Json::object());
  // A malformed traceparent takes its tracestate with it; the baggage stands on its own.
  load["sessionId"] = "t-bad";
  load["_meta"]["traceparent"] = parent.substr(0, 54) + "\r\nX-Injected: 1";
  EXPECT_EQ(b.call(2, "session/load", load)["result"], Json::object());
  Json list{{"cwd", "/work"}, {"_meta", meta}};
  EXPECT_TRUE(b.call(3, "session/list", list)["result"].contains("sessions"));
  EXPECT_EQ(traceSeen(service), (std::vector<std::string>{
                                    "GET /api/v1/thread/t-load/history" + all,
                                    "GET /api/v1/thread/t-bad/history baggage=user=al",
                                    "GET /api/v1/thread/" + all,
                                }));
}

TEST_F(BridgeE2ETest, EndOfInputStillAnswersEveryTurnAlreadyRead) {
  Json tokens = Json::array();
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(
        "data: " +
        Json{{"event", "token_stream"}, {"update_content", "t" + std::to_string(i)}}.dump() +
        "\n\n");
  }
  Json rule{{"path_suffix", "/stream"}, {"pieces", tokens}, {"piece_delay_ms", 50}};
  ASSERT_TRUE(service.setRules(Json::array({rule}).dump()).ok());
  BridgeDriver b = bridge();
  std::string a = b.newSession(), c = b.newSession();
  b.request(1, "session/prompt", promptParams(a, "one"));
  b.request(2, "session/prompt", promptParams(c, "two"));
  b.proc.closeStdin();
  std::string out = b.proc.readToEnd(30s);
  EXPECT_EQ(b.proc.wait(), 0);
  int chunks = 0, answers = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    if (j.contains("id")) {
      ++answers;
      EXPECT_EQ(j["result"], Json({{"stopReason", "end_turn"}})) << line;
    } else if (j["params"]["update"]["sessionUpdate"] == "agent_message_chunk") {
      ++chunks;
    }
  }
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(chunks, 10);
}

}  // namespace
}  // namespace corvane
