// env_proxy.h: the proxy that the usual environment variables name for a URL, read by the
// rules libcurl follows. The libcurl build leaves this to libcurl itself; an HTTP stack that
// knows nothing of the variables (WinHTTP) reads them here, so that they mean the same on
// every system.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace corvane {

struct EnvProxy {
  bool Direct = false;  // no_proxy names the host: no proxy for it
  std::string Scheme;   // the proxy URL's scheme in lower case; "http" when it names none
  // "host:port"; when the URL names no port, libcurl's default: 443 for an https:// proxy, else
  // 1080.
  std::string HostPort;
  std::string User, Password;  // from "user:password@", percent-decoded
};

// For a request to host over https (secure) or http: https_proxy or HTTPS_PROXY for https,
// http_proxy (lower case only: a CGI program may set HTTP_PROXY from a request header) for
// http, else all_proxy or ALL_PROXY; Direct when no_proxy (else NO_PROXY) names the host, as
// itself, as a domain it is in (a leading dot changes nothing), or with "*". A variable set but
// empty counts as unset. nullopt when no variable names a proxy: the system's settings apply.
std::optional<EnvProxy> proxyFromEnvironment(
    bool secure, const std::string& host,
    const std::function<const char*(const char*)>& getenv = [](const char* name) {
      return std::getenv(name);
    });

}  // namespace corvane
