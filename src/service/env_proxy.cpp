/*
 * Finds the proxy that the proxy environment variables name for one request, in the form libcurl
 * reads them. proxyFromEnvironment picks the variable, asks bypassed whether no_proxy exempts the
 * host, then splits the proxy URL into scheme, credentials and host:port. The small helpers
 * lower-case, trim and percent-decode the pieces along the way.
 */
#include "service/env_proxy.h"

#include <string_view>

namespace corvane {

namespace {

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// %XX escapes decoded; anything else, a malformed escape included, as it stands.
std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool bypassed(const std::string& host, const std::string& noProxy) {
  std::string h = lowerASCII(host);
  // An IPv6 address is written in brackets in a URL, and without them in no_proxy.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  size_t start = 0;
  // Uses <= so that the last entry is read too. When no comma is left, find gives npos, the substr
  // takes the rest, and start moves past the end to stop the loop.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry =
        lowerASCII(trimSpaces(std::string_view(noProxy).substr(start, comma - start)));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // ".corp" and "corp" both match "corp" and any host under it.
    if (entry.front() == '.') entry.erase(entry.begin());
    if (h == entry) return true;
    // A suffix counts only at a label boundary. With entry "corp", "api.corp" matches, but
    // "mycorp" does not, since the character before the suffix is 'y' and not '.'.
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<EnvProxy> proxyFromEnvironment(
    bool secure, const std::string& host, const std::function<const char*(const char*)>& getenv) {
  auto env = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  // Secure requests look at https_proxy and then HTTPS_PROXY. Plain requests read only the
  // lower-case http_proxy.
  std::string proxy = secure ? env("https_proxy") : env("http_proxy");
  if (proxy.empty() && secure) proxy = env("HTTPS_PROXY");
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  if (proxy.empty()) return std::nullopt;

  EnvProxy p;
  std::string noProxy = env("no_proxy");
  if (noProxy.empty()) noProxy = env("NO_PROXY");
  // The bypass is checked before the proxy URL is parsed, so a Direct result carries no scheme or
  // address.
  if (bypassed(host, noProxy)) {
    p.Direct = true;
    return p;
  }
  std::string rest = proxy;
  p.Scheme = "http";
  if (size_t scheme = proxy.find("://"); scheme != std::string::npos) {
    p.Scheme = lowerASCII(proxy.substr(0, scheme));
    rest = proxy.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  // rfind splits at the last '@', so an unencoded '@' inside the password stays in the
  // credentials.
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = credentials.find(':');
    p.User = percentDecoded(credentials.substr(0, colon));
    if (colon != std::string::npos) p.Password = percentDecoded(credentials.substr(colon + 1));
  }
  // A port follows the last colon, outside an IPv6 address's brackets.
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  const bool hasPort =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  // For "[::1]" the last colon comes before the ']', so there is no port and ":1080" is added.
  p.HostPort = hasPort ? rest : rest + (p.Scheme == "https" ? ":443" : ":1080");
  return p;
}

}  // namespace corvane
