// The real bridge and its terminal commands against the demo service over HTTPS, with a CA made
// for the test: trusted through the environment as a company CA would be, or not trusted at all.
#include <gtest/gtest.h>

#include <set>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

// Every trust variable named, so that one set around the test run cannot change a case.
ChildProcess::Env trustEnv(const ChildProcess::Env& set) {
  ChildProcess::Env env = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}, {"CURL_CA_BUNDLE", ""}};
  for (const auto& [name, value] : set) {
    for (auto& entry : env) {
      if (entry.first == name) entry.second = value;
    }
  }
  return env;
}

bool anyError(const std::vector<std::string>& chunks) {
  for (const std::string& c : chunks) {
    if (c.find("[error]") != std::string::npos) return true;
  }
  return false;
}

// A terminal command run to its end: exit status, standard output, standard error.
struct CommandResult {
  int status;
  std::string out, err;
};
CommandResult runCommand(const std::string& url, const ChildProcess::Env& env,
                         const std::vector<std::string>& command) {
  BridgeDriver p(serviceArgs(url, command), env);
  p.closeStdin();
  std::string out = p.readToEnd(30s);
  int status = p.wait(30s);
  return {status, out, p.stderrText()};
}

// What follows a streamed first turn, each from a bridge of its own: a blocking turn, the replay
// of the first turn's thread, and both terminal commands on that thread.
void expectTheOtherRequestsWork(const std::string& url, const ChildProcess::Env& env,
                                const std::string& threadID, const std::string& firstText) {
  {
    BridgeDriver blocking(serviceArgs(url, {"-stream=false"}), env);
    std::vector<std::string> chunks = agentChunks(blocking.prompt(blocking.newSession(), "hello"));
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_FALSE(anyError(chunks));
  }
  {
    BridgeDriver loader(serviceArgs(url), env);
    loader.request(1, "session/load", {{"sessionId", threadID}, {"cwd", "/work"}});
    std::vector<Json> replay = loader.untilResponse(1);
    ASSERT_FALSE(replay.empty());
    EXPECT_EQ(replay.front()["params"]["update"]["content"]["text"], firstText);
  }
  CommandResult listed = runCommand(url, env, {"list-sessions"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(threadID), std::string::npos) << listed.out;
  CommandResult loaded = runCommand(url, env, {"load-session", threadID});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find(firstText), std::string::npos) << loaded.out;
}

class TlsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok()) << ca.error();
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(service.started()) << service.startError();
    ASSERT_EQ(service.url().rfind("https://", 0), 0u) << service.url();
  }

  TestCA ca;
  TestCA other{"another test CA"};
  DemoService service{ca.certFile(), ca.keyFile(), ca.caFile()};
};

TEST_F(TlsE2ETest, EveryKindOfRequestWorksWithTheCATrustedThroughTheEnvironment) {
  struct Case {
    const char* name;
    ChildProcess::Env env;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", trustEnv({{"SSL_CERT_FILE", ca.caFile()}})},
      {"SSL_CERT_DIR", trustEnv({{"SSL_CERT_DIR", ca.caDir()}})},
      // The curl command's variable, when SSL_CERT_FILE is not set.
      {"CURL_CA_BUNDLE", trustEnv({{"CURL_CA_BUNDLE", ca.caFile()}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also the thread's title at the service, which the list shows.
    const std::string firstText = std::string("what is 6*7, via ") + c.name;
    std::string threadID;
    {
      BridgeDriver b(serviceArgs(service.url()), c.env);
      std::string id = b.newSession();
      // Streaming, with a tool call.
      std::vector<Json> turn = b.prompt(id, firstText);
      EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
      std::vector<std::string> kinds = updateKinds(turn);
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end());
      EXPECT_FALSE(anyError(agentChunks(turn)));

      // Cancel mid-stream.
      ASSERT_TRUE(service.setRules(kEarlyThenStall).ok());
      b.request(1, "session/prompt", promptParams(id, "hi"));
      EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "early");
      b.cancel(id);
      EXPECT_EQ(b.next()["result"], Json({{"stopReason", "cancelled"}}));
      ASSERT_TRUE(service.clearRules().ok());

      // The list comes from the service (else the bridge would list its own sessions).
      ASSERT_TRUE(service.clearRequests().ok());
      std::vector<Json> listed = b.untilResponse((b.request(2, "session/list", Json::object()), 2));
      // The service's thread of the session, known by the title of its first turn.
      threadID.clear();
      for (const Json& s : listed.back()["result"]["sessions"]) {
        if (s.value("title", "") == firstText) threadID = s.value("sessionId", "");
      }
      EXPECT_FALSE(threadID.empty()) << listed.back().dump();
      Expected<Json> seen = service.requests();
      ASSERT_TRUE(seen.ok()) << seen.error().Text;
      ASSERT_EQ(seen.value().size(), 1u);
      EXPECT_EQ(seen.value()[0]["path"], "/api/v1/thread/");
    }
    ASSERT_NO_FATAL_FAILURE(expectTheOtherRequestsWork(service.url(), c.env, threadID, firstText));
  }
}

TEST_F(TlsE2ETest, AnUntrustedServerGivesTheTlsReasonAndTheBridgeGoesOn) {
  struct Case {
    const char* name;
    ChildProcess::Env env;
    const char* reason;  // in the error chunk and the command's error line
  };
  const Case cases[] = {
      {"only the system store", trustEnv({}), "SSL certificate problem"},
      {"another CA's file", trustEnv({{"SSL_CERT_FILE", other.caFile()}}),
       "SSL certificate problem"},
      {"another CA's directory", trustEnv({{"SSL_CERT_DIR", other.caDir()}}),
       "SSL certificate problem"},
      {"SSL_CERT_FILE wins over CURL_CA_BUNDLE",
       trustEnv({{"SSL_CERT_FILE", other.caFile()}, {"CURL_CA_BUNDLE", ca.caFile()}}),
       "SSL certificate problem"},
      {"a bundle file that is missing", trustEnv({{"SSL_CERT_FILE", "/nonexistent/ca.pem"}}),
       "/nonexistent/ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeDriver b(serviceArgs(service.url()), c.env);
    std::string id = b.newSession();
    for (int turn = 0; turn < 2; ++turn) {
      std::vector<Json> lines = b.prompt(id, "hi");
      EXPECT_EQ(lines.back()["result"], Json({{"stopReason", "end_turn"}}));
      std::vector<std::string> chunks = agentChunks(lines);
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(chunks[0].rfind("[error] Stream failed: ", 0), 0u) << chunks[0];
      EXPECT_NE(chunks[0].find(c.reason), std::string::npos) << chunks[0];
    }
    std::vector<Json> init = b.untilResponse((b.request(1, "initialize", Json::object()), 1));
    EXPECT_EQ(init.back()["result"]["protocolVersion"], 1);

    CommandResult listed = runCommand(service.url(), c.env, {"list-sessions"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err.rfind("Error: Failed to fetch sessions: ", 0), 0u) << listed.err;
    EXPECT_NE(listed.err.find(c.reason), std::string::npos) << listed.err;
  }
  // Nothing reached the service's handlers.
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok()) << seen.error().Text;
  EXPECT_EQ(seen.value().size(), 0u) << seen.value().dump();
}

TEST_F(TlsE2ETest, TwoTurnsShareOneTlsConnection) {
  BridgeDriver b(serviceArgs(service.url()), trustEnv({{"SSL_CERT_FILE", ca.caFile()}}));
  // Two threads of the editor, one turn each: the second reuses the first one's connection.
  std::string first = b.newSession(), second = b.newSession();
  for (const auto& [id, text] : {std::pair{first, "hello"}, std::pair{second, "what time is it"}}) {
    std::vector<Json> turn = b.prompt(id, text);
    EXPECT_FALSE(anyError(agentChunks(turn)));
  }
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok()) << seen.error().Text;
  // Probe, creation and stream, twice: all over the first connection, so the second turn paid
  // no new handshake. (Before libcurl 7.80 a thread's creation, a POST without a body, goes on
  // a connection of its own; see ReplayE2ETest.)
  const bool creationApart = bridgeOnOldLibcurl();
  std::set<int> ports;
  int streams = 0;
  for (const Json& r : seen.value()) {
    const bool creation =
        r.value("method", "") == "POST" && r.value("path", "").ends_with("/thread/");
    if (!(creation && creationApart)) ports.insert(r.value("remote_port", -1));
    if (r.value("path", "").ends_with("/stream")) ++streams;
  }
  EXPECT_EQ(streams, 2);
  EXPECT_EQ(ports.size(), 1u) << seen.value().dump();
}

// The Windows build trusts the system's certificate store and reads none of the variables
// above: the CA goes into the store (the test Wine prefix's) and out again.
TEST_F(TlsE2ETest, OnWindowsTheCertificateStoreDecides) {
  if (!SystemTrust::available()) GTEST_SKIP() << "needs CORVANE_TRUST_COMMAND: a Windows build";
  const std::string url = byName(service.url());
  // Not in the store: a variable naming the CA changes nothing.
  {
    BridgeDriver b(serviceArgs(url), trustEnv({{"SSL_CERT_FILE", ca.caFile()}}));
    std::vector<std::string> chunks = agentChunks(b.prompt(b.newSession(), "hi"));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].rfind("[error] Stream failed: ", 0), 0u) << chunks[0];
    EXPECT_NE(chunks[0].find("certificate"), std::string::npos) << chunks[0];
    CommandResult listed = runCommand(url, {}, {"list-sessions"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err.rfind("Error: Failed to fetch sessions: ", 0), 0u) << listed.err;
    EXPECT_NE(listed.err.find("certificate"), std::string::npos) << listed.err;
  }

  SystemTrust trusted(ca);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  ASSERT_TRUE(service.clearRequests().ok());
  const std::string firstText = "what is 6*7, with the store's trust";
  std::string threadID;
  {
    BridgeDriver b(serviceArgs(url));
    // Two threads of the editor, one turn each, streamed, the first with a tool call.
    std::string first = b.newSession(), second = b.newSession();
    std::vector<Json> turn = b.prompt(first, firstText);
    EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<std::string> kinds = updateKinds(turn);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end());
    EXPECT_FALSE(anyError(agentChunks(turn)));
    EXPECT_FALSE(anyError(agentChunks(b.prompt(second, "hello"))));

    std::vector<Json> listed = b.untilResponse((b.request(2, "session/list", Json::object()), 2));
    for (const Json& s : listed.back()["result"]["sessions"]) {
      if (s.value("title", "") == firstText) threadID = s.value("sessionId", "");
    }
    ASSERT_FALSE(threadID.empty()) << listed.back().dump();
  }
  // Every request of that bridge came over one connection: one handshake in all.
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok()) << seen.error().Text;
  std::set<int> ports;
  for (const Json& r : seen.value()) ports.insert(r.value("remote_port", -1));
  EXPECT_EQ(ports.size(), 1u) << seen.value().dump();
  expectTheOtherRequestsWork(url, {}, threadID, firstText);
}

}  // namespace
}  // namespace corvane
