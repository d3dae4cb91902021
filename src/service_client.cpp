#include "service_client.h"

#include <utility>

#include "log.h"

namespace corvane {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

// The bytes a cookie value may carry on the wire; the rest would end the value early or break
// the header, so they are dropped rather than sent.
bool isCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string cookieValue(std::string_view raw) {
  std::string v;
  v.reserve(raw.size());
  for (unsigned char c : raw) {
    if (isCookieValueByte(c)) v += static_cast<char>(c);
  }
  if (v.find_first_of(" ,") != std::string::npos) return '"' + v + '"';
  return v;
}

}  // namespace

Expected<Json> decodeThreadList(std::string_view body) {
  Expected<Json> parsed = parseJSON(body);
  if (!parsed.ok()) return parsed.error();
  Json& list = parsed.value();
  if (list.is_null()) return Json::object();
  if (!list.is_object()) return fail("the thread list is not a JSON object");
  for (const auto& [threadID, thread] : list.items()) {
    if (!thread.is_object() && !thread.is_null()) {
      return fail("thread \"" + threadID + "\" is not a JSON object");
    }
  }
  return std::move(list);
}

std::string formEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    std::string encodedKey = formEncode(key);
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += encodedKey;
      out += '=';
      out += formEncode(value);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  // A segment of only dots would be resolved away by the server or a proxy, sending the request
  // to the parent path, so its dots are escaped too.
  if (s == "." || s == "..") {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The sub-delimiters kept here mean nothing special inside one segment.
    bool keep =
        isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string threadPath(std::string_view threadID, std::string_view suffix) {
  return "/api/v1/thread/" + escapePathSegment(threadID) + std::string(suffix);
}

std::string cookieHeader(std::string_view tsTenant, std::string_view eiToken) {
  std::string out;
  if (!tsTenant.empty()) out += "TSTenant=" + cookieValue(tsTenant);
  if (!eiToken.empty()) {
    if (!out.empty()) out += "; ";
    out += "EIToken=" + cookieValue(eiToken);
  }
  return out;
}

ServiceClient::ServiceClient(ServiceIdentity identity, HttpTransport& h)
    : id(std::move(identity)), http(h) {}

HttpRequest ServiceClient::newRequest(std::string_view method, std::string_view path,
                                      const Query* query, std::string body,
                                      const HttpHeaders& trace) const {
  HttpRequest r;
  r.Method = std::string(method);
  r.URL = id.serviceURL + std::string(path);
  if (query != nullptr) {
    r.URL += '?';
    r.URL += encodeQuery(*query);
  }
  r.Headers.emplace_back("X-Agent-Name", id.agentName);
  r.Headers.emplace_back("Content-Type", "application/json");
  std::string cookies = cookieHeader(id.tsTenant, id.eiToken);
  if (!cookies.empty()) r.Headers.emplace_back("Cookie", std::move(cookies));
  r.Headers.insert(r.Headers.end(), trace.begin(), trace.end());
  r.Body = std::move(body);
  return r;
}

Expected<HttpResponse> ServiceClient::doRequest(std::string_view method, std::string_view path,
                                                const Query* query) {
  return http.send(newRequest(method, path, query));
}

Status ServiceClient::ensureThread(const std::string& threadID, const std::atomic<bool>* cancel,
                                   const HttpHeaders& trace) {
  // The probe carries an empty query on purpose: its URL ends in a lone "?", as the service
  // has always seen it.
  const Query noParams;
  HttpRequest probe = newRequest("GET", threadPath(threadID, "/status"), &noParams, {}, trace);
  probe.Cancel = cancel;
  Expected<HttpResponse> probed = http.send(probe);
  if (probed.ok() && probed.value().StatusCode == 200) return std::monostate{};
  // A cancelled probe must not go on to create the thread.
  if (!probed.ok() && probed.error().Cancelled) return probed.error();

  // Any other answer, or none, means the thread may be missing: create it. The service answers
  // 409 when it exists after all, which is just as good.
  const Query createParams{{"graph_name", {id.agentName}}, {"thread_id", {threadID}}};
  HttpRequest create = newRequest("POST", "/api/v1/thread/", &createParams, {}, trace);
  create.Cancel = cancel;
  Expected<HttpResponse> created = http.send(create);
  if (!created.ok()) return created.error();
  int status = created.value().StatusCode;
  if (status != 200 && status != 201 && status != 409) {
    return fail("create thread failed: " + std::to_string(status));
  }
  LOG("Created thread " + threadID + " for agent " + id.agentName);
  return std::monostate{};
}

}  // namespace corvane
