// The proxy variables read by libcurl's rules, for an HTTP stack that does not read them itself.
#include "service/env_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace corvane {
namespace {

// One row of the table: the environment, whether the target uses https, the target host, and the
// expected description.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  bool secure;
  const char* host;
  // "system" when no variable names a proxy, "direct" when no_proxy names the host, else
  // "scheme host:port user password".
  std::string want;
};

std::string describe(const std::optional<EnvProxy>& p) {
  if (!p) return "system";
  if (p->Direct) return "direct";
  return p->Scheme + " " + p->HostPort + " " + p->User + " " + p->Password;
}

// Rules the table checks: HTTP_PROXY is ignored; https_proxy beats HTTPS_PROXY; a scheme's
// variable beats all_proxy; a proxy without a scheme is http on port 1080, or 443 for an https
// proxy; a path is dropped; credentials are percent-decoded. no_proxy beats NO_PROXY, and is a
// comma list, trimmed and case-blind, that matches on dot boundaries, with "*" matching every
// host. Without a proxy, no_proxy still gives "system".
TEST(EnvProxyTest, ReadsTheVariablesAsLibcurlDoes) {
  const Case cases[] = {
      {"nothing set", {}, false, "svc", "system"},
      {"set but empty", {{"http_proxy", ""}, {"all_proxy", ""}}, false, "svc", "system"},
      {"http_proxy for http", {{"http_proxy", "http://p:3128"}}, false, "svc", "http p:3128  "},
      {"http_proxy is not for https", {{"http_proxy", "http://p:3128"}}, true, "svc", "system"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://p:3128"}}, false, "svc", "system"},
      {"https_proxy for https", {{"https_proxy", "p:8080"}}, true, "svc", "http p:8080  "},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "p:8080"}}, true, "svc", "http p:8080  "},
      {"https_proxy wins over HTTPS_PROXY",
       {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}},
       true,
       "svc",
       "http a:1  "},
      {"all_proxy when the scheme's is unset", {{"all_proxy", "a:1"}}, true, "svc", "http a:1  "},
      {"ALL_PROXY", {{"ALL_PROXY", "A:1"}}, false, "svc", "http A:1  "},
      {"the scheme's wins over all_proxy",
       {{"http_proxy", "h:1"}, {"all_proxy", "a:1"}},
       false,
       "svc",
       "http h:1  "},
      {"port 1080 when none is named", {{"http_proxy", "http://p"}}, false, "svc", "http p:1080  "},
      {"port 443 for an https proxy",
       {{"http_proxy", "HTTPS://p/"}},
       false,
       "svc",
       "https p:443  "},
      {"IPv6 proxy without a port", {{"http_proxy", "[::1]"}}, false, "svc", "http [::1]:1080  "},
      {"IPv6 proxy with a port", {{"http_proxy", "[::1]:8"}}, false, "svc", "http [::1]:8  "},
      {"path dropped", {{"http_proxy", "http://p:3/x/y"}}, false, "svc", "http p:3  "},
      {"credentials, percent-decoded",
       {{"http_proxy", "http://me%40corp:p%3Ass@p:3"}},
       false,
       "svc",
       "http p:3 me@corp p:ss"},
      {"user only", {{"http_proxy", "http://me@p:3"}}, false, "svc", "http p:3 me "},
      {"socks is passed on as such", {{"all_proxy", "socks5://s:1"}}, false, "svc", "socks5 s:1  "},
      {"no_proxy names the host",
       {{"http_proxy", "p:1"}, {"no_proxy", "a, svc ,b"}},
       false,
       "svc",
       "direct"},
      {"no_proxy in any letter case",
       {{"http_proxy", "p:1"}, {"no_proxy", "SVC.Example.COM"}},
       false,
       "svc.example.com",
       "direct"},
      {"a domain covers its hosts",
       {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
       false,
       "api.example.com",
       "direct"},
      {"a leading dot changes nothing",
       {{"http_proxy", "p:1"}, {"no_proxy", ".example.com"}},
       false,
       "example.com",
       "direct"},
      {"a suffix that is no domain",
       {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
       false,
       "badexample.com",
       "http p:1  "},
      {"star", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, false, "anything", "direct"},
      {"NO_PROXY when no_proxy is unset",
       {{"http_proxy", "p:1"}, {"NO_PROXY", "svc"}},
       false,
       "svc",
       "direct"},
      {"IPv6 host", {{"http_proxy", "p:1"}, {"no_proxy", "::1"}}, false, "[::1]", "direct"},
      {"no_proxy without a proxy", {{"no_proxy", "*"}}, false, "svc", "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for getenv: nullptr for an unset name, else a pointer into the case's map, which
    // outlives the call.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // The result depends only on the secure flag, the host, and the variables this lookup returns.
    EXPECT_EQ(describe(proxyFromEnvironment(c.secure, c.host, getenv)), c.want);
  }
}

}  // namespace
}  // namespace corvane
