// The real bridge through a real HTTP proxy (tinyproxy), as the usual http_proxy, https_proxy
// and no_proxy variables ask.
#include <gtest/gtest.h>

#include <optional>

#include "support/bridge_driver.h"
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
  // A bridge that trusts the system's certificate store (the Windows build) finds the CA there,
  // and the service by a name its certificate holds.
  std::optional<SystemTrust> trust;
  if (SystemTrust::available()) {
    trust.emplace(ca);
    ASSERT_TRUE(trust->ok()) << trust->error();
  }
  const std::string secureURL = trust ? byName(secure.url()) : secure.url();
  // The Windows build: the proxy by another name than the plain service's (see byName), and no
  // case that tells two spellings of a variable's name apart, which are one variable there.
  const bool windows = bridgeLibcurlVersion() == 0;
  const std::string plainProxy = windows ? byName(proxy.url()) : proxy.url();

  struct Case {
    const char* name;
    DemoService& service;
    std::string url;
    ChildProcess::Env env;
    bool viaProxy;               // the plain service sees the proxy's Via header
    bool bothSpellings = false;  // tells no_proxy and NO_PROXY apart
  };
  const Case cases[] = {
      {"http_proxy", plain, plain.url(), {{"http_proxy", plainProxy}, {"no_proxy", ""}}, true},
      {"NO_PROXY, upper case",
       plain,
       plain.url(),
       {{"http_proxy", plainProxy}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}},
       false,
       true},
      {"no_proxy names the host",
       plain,
       plain.url(),
       {{"http_proxy", plainProxy}, {"no_proxy", "example.com,127.0.0.1"}},
       false},
      // A tunnel: the proxy only sees CONNECT, the service the bridge's own request.
      {"https_proxy",
       secure,
       secureURL,
       {{"https_proxy", proxy.url()}, {"no_proxy", ""}, {"SSL_CERT_FILE", ca.caFile()}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bothSpellings && windows) continue;
    ASSERT_TRUE(c.service.clearRequests().ok());
    std::string logBefore = proxy.log();
    BridgeDriver b(serviceArgs(c.url), c.env);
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
    if (c.url == secureURL) {
      std::string hostPort = secureURL.substr(secureURL.find("://") + 3);
      EXPECT_NE(log.find("CONNECT " + hostPort), std::string::npos) << log;
    }
  }

  // A proxy that is not there: every prompt says so, so the variable is really used.
  BridgeDriver b(serviceArgs(plain.url()),
                 {{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", ""}});
  std::vector<std::string> chunks = agentChunks(b.prompt(b.newSession(), "hello"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].rfind("[error] Stream failed: ", 0), 0u) << chunks[0];

  // WinHTTP speaks only plain HTTP to a proxy: any other kind is refused with the reason, not
  // taken for an HTTP proxy.
  if (windows) {
    BridgeDriver socks(serviceArgs(plain.url()),
                       {{"all_proxy", "socks5://127.0.0.1:1"}, {"no_proxy", ""}});
    chunks = agentChunks(socks.prompt(socks.newSession(), "hello"));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_NE(chunks[0].find("socks5:// proxy, and WinHTTP can use only http:// proxies"),
              std::string::npos)
        << chunks[0];
  }

  // The tunnel opens but the service's certificate is not trusted: the proxy's "200 Connection
  // established" must not pass for the service's answer.
  trust.reset();
  BridgeDriver list({"-service-url", secureURL, "-agent-name", "demo_agent", "list-sessions"},
                    {{"https_proxy", proxy.url()},
                     {"no_proxy", ""},
                     {"SSL_CERT_FILE", ""},
                     {"SSL_CERT_DIR", ""},
                     {"CURL_CA_BUNDLE", ""}});
  list.closeStdin();
  EXPECT_EQ(list.wait(30s), 1);
  EXPECT_EQ(list.stderrText().rfind("Error: Failed to fetch sessions: ", 0), 0u)
      << list.stderrText();
  // libcurl says "SSL certificate problem: ...", WinHTTP (under Wine) that the handshake failed,
  // asking whether the certificate's CA is trusted.
  EXPECT_NE(list.stderrText().find("certificate"), std::string::npos) << list.stderrText();
}

}  // namespace
}  // namespace corvane
