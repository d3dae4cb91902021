// The real bridge through a real HTTP proxy (tinyproxy), as the usual http_proxy, https_proxy
// and no_proxy variables ask.
#include <gtest/gtest.h>

#include "support/net_fixtures.h"

namespace corvane {
namespace {

TEST(ProxyE2ETest, RequestsGoThroughTheProxyTheEnvironmentNames) {
  TestCA ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.started()) << proxy.startError();
  DemoService plain;
  ASSERT_TRUE(plain.started()) << plain.startError();
  DemoService secure(ca.certFile(), ca.keyFile(), ca.caFile());
  ASSERT_TRUE(secure.started()) << secure.startError();

  struct Case {
    const char* name;
    DemoService& service;
    ChildProcess::Env env;
    bool viaProxy;  // the plain service sees the proxy's Via header
  };
  const Case cases[] = {
      {"http_proxy", plain, {{"http_proxy", proxy.url()}, {"no_proxy", ""}}, true},
      {"NO_PROXY, upper case",
       plain,
       {{"http_proxy", proxy.url()}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}},
       false},
      {"no_proxy names the host",
       plain,
       {{"http_proxy", proxy.url()}, {"no_proxy", "example.com,127.0.0.1"}},
       false},
      // A tunnel: the proxy only sees CONNECT, the service the bridge's own request.
      {"https_proxy",
       secure,
       {{"https_proxy", proxy.url()}, {"no_proxy", ""}, {"SSL_CERT_FILE", ca.caFile()}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.service.clearRequests().ok());
    std::string logBefore = proxy.log();
    BridgeProcess b(c.service.url(), c.env);
    if (&c.service == &plain) {
      // tinyproxy closes its client's connection after every answer without saying so. A POST
      // sent on such a connection just before the close arrives may have reached the service,
      // so the bridge does not send it again and the turn fails (see the replay tests); only
      // reads are sent again. So the plain proxy is crossed by the thread list, a read.
      b.request(1, "session/list", {{"cwd", "/w"}});
      Json listed = b.untilResponse(1).back();
      EXPECT_TRUE(listed["result"]["sessions"].is_array()) << listed.dump();
    } else {
      std::vector<Json> turn = b.prompt(b.newSession(), "hello");
      EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
      std::vector<std::string> chunks = agentChunks(turn);
      ASSERT_FALSE(chunks.empty());
      for (const std::string& chunk : chunks) {
        EXPECT_EQ(chunk.find("[error]"), std::string::npos) << chunk;
      }
    }

    std::vector<std::string> via = viaHeaders(c.service);
    ASSERT_FALSE(via.empty());
    for (const std::string& v : via) {
      EXPECT_EQ(v.find("tinyproxy") != std::string::npos, c.viaProxy) << v;
    }
    std::string log = proxy.log().substr(logBefore.size());
    if (c.service.url() == secure.url()) {
      std::string port = secure.url().substr(secure.url().rfind(':') + 1);
      EXPECT_NE(log.find("CONNECT 127.0.0.1:" + port), std::string::npos) << log;
    }
  }

  // A proxy that is not there: every prompt says so, so the variable is really used.
  BridgeProcess b(plain.url(), {{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", ""}});
  std::vector<std::string> chunks = agentChunks(b.prompt(b.newSession(), "hello"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].rfind("[error] Stream failed: ", 0), 0u) << chunks[0];

  // The tunnel opens but the service's certificate is not trusted: the proxy's "200 Connection
  // established" must not pass for the service's answer.
  ChildProcess list(
      bridgeProgram(),
      bridgeArgs({"-service-url", secure.url(), "-agent-name", "demo_agent", "list-sessions"}),
      {{"https_proxy", proxy.url()},
       {"no_proxy", ""},
       {"SSL_CERT_FILE", ""},
       {"SSL_CERT_DIR", ""},
       {"CURL_CA_BUNDLE", ""}});
  list.closeStdin();
  EXPECT_EQ(list.wait(30s), 1);
  EXPECT_EQ(list.stderrText().rfind("Error: Failed to fetch sessions: SSL certificate problem", 0),
            0u)
      << list.stderrText();
}

}  // namespace
}  // namespace corvane
