#include "service/trace_context.h"

#include <set>

namespace corvane {

namespace {

constexpr size_t kTraceparentBytes = 55;  // 00-<32 hex>-<16 hex>-<2 hex>
constexpr size_t kMaxTracestateMembers = 32;

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// n lower-case hex digits from at; not all of them zero when nonZero.
bool hexField(std::string_view s, size_t at, size_t n, bool nonZero) {
  bool any = false;
  for (size_t i = at; i < at + n; ++i) {
    if (!isLowerHex(s[i])) return false;
    any |= s[i] != '0';
  }
  return any || !nonZero;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls each(member) for every comma-separated member, blanks around it trimmed; stops at the
// first false.
template <typename F>
bool eachMember(std::string_view list, char separator, F each) {
  for (;;) {
    size_t end = list.find(separator);
    if (!each(trimBlanks(list.substr(0, end)))) return false;
    if (end == std::string_view::npos) return true;
    list.remove_prefix(end + 1);
  }
}

bool isKeyChar(char c) {
  return isLower(c) || isDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// tracestate's key: lcalpha then up to 255 key characters, or tenant@system.
bool tracestateKey(std::string_view key) {
  size_t at = key.find('@');
  if (at == std::string_view::npos) {
    if (key.empty() || key.size() > 256 || !isLower(key[0])) return false;
    for (char c : key) {
      if (!isKeyChar(c)) return false;
    }
    return true;
  }
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || !(isLower(tenant[0]) || isDigit(tenant[0]))) {
    return false;
  }
  if (system.empty() || system.size() > 14 || !isLower(system[0])) return false;
  for (char c : tenant) {
    if (!isKeyChar(c)) return false;
  }
  for (char c : system) {
    if (!isKeyChar(c)) return false;
  }
  return true;
}

// tracestate's value: 1 to 256 printable ASCII characters but ',' and '=', not ending in a blank.
bool tracestateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// HTTP's token characters, which a baggage key is made of.
bool isTokenChar(char c) {
  if (isLower(c) || isDigit(c) || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}
// A baggage value: printable ASCII without blank, '"', ',', ';' and '\' (percent-encoding
// carries the rest).
bool isBaggageValue(std::string_view s) {
  for (char c : s) {
    if (c <= 0x20 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

// key = value, or a lone key where allowed (a property).
bool baggagePair(std::string_view pair, bool keyAlone) {
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return keyAlone && isToken(pair);
  return isToken(trimBlanks(pair.substr(0, eq))) && isBaggageValue(trimBlanks(pair.substr(eq + 1)));
}

std::string stringMember(const Json& meta, std::string_view key) {
  const Json* v = member(meta, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

bool validTraceparent(std::string_view s) {
  if (s.size() < kTraceparentBytes) return false;
  if (!hexField(s, 0, 2, false) || s.substr(0, 2) == "ff") return false;
  if (s[2] != '-' || s[35] != '-' || s[52] != '-') return false;
  if (!hexField(s, 3, 32, true) || !hexField(s, 36, 16, true) || !hexField(s, 53, 2, false)) {
    return false;
  }
  // Version 00 has exactly these fields; a later one may add more after a dash.
  if (s.substr(0, 2) == "00") return s.size() == kTraceparentBytes;
  return s.size() == kTraceparentBytes || s[kTraceparentBytes] == '-';
}

bool validTracestate(std::string_view value) {
  if (value.size() > kMaxTraceStateBytes) return false;
  std::set<std::string_view> keys;
  return eachMember(value, ',', [&](std::string_view m) {
    if (m.empty()) return true;  // empty members are allowed, and not counted
    size_t eq = m.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = m.substr(0, eq);
    return tracestateKey(key) && tracestateValue(m.substr(eq + 1)) && keys.insert(key).second &&
           keys.size() <= kMaxTracestateMembers;
  });
}

bool validBaggage(std::string_view value) {
  if (value.empty() || value.size() > kMaxBaggageBytes) return false;
  return eachMember(value, ',', [](std::string_view m) {
    bool first = true;
    return eachMember(m, ';', [&first](std::string_view part) {
      bool ok = baggagePair(part, !first);
      first = false;
      return ok;
    });
  });
}

HttpHeaders traceHeaders(const Json& params) {
  HttpHeaders headers;
  const Json* meta = member(params, "_meta");
  if (meta == nullptr || !meta->is_object()) return headers;
  std::string traceparent = stringMember(*meta, "traceparent");
  // A tracestate means nothing without the trace it belongs to.
  if (validTraceparent(traceparent)) {
    headers.emplace_back("traceparent", traceparent);
    std::string tracestate = stringMember(*meta, "tracestate");
    if (!tracestate.empty() && validTracestate(tracestate)) {
      headers.emplace_back("tracestate", tracestate);
    }
  }
  std::string baggage = stringMember(*meta, "baggage");
  if (validBaggage(baggage)) headers.emplace_back("baggage", baggage);
  return headers;
}

}  // namespace corvane
