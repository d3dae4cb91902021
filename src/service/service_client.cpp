/*
 * Builds the bridge's requests to the agent service and sends them through one HttpTransport. The
 * free helpers encode query keys and values, single path segments and cookie values. newRequest
 * joins the identity's base URL, the agent header, the content type, the cookies and the
 * exchange's trace headers into an HttpRequest, and doRequest sends it. ensureThread chains a
 * status probe and a create, while the terminal variants build bare requests with no headers.
 */
#include "service/service_client.h"

#include <utility>

#include "platform/log.h"

namespace corvane {

namespace {

// Indexed by one nibble, so appendEscaped writes '/' (0x2F) as "%2F".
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

// Filtering happens before quoting, so a '"' never lands inside the quotes; "a b;c" loses its ';'
// to become "a bc", which holds a space and so goes out as "\"a bc\"".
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
  // A JSON null body is taken as a service with no threads yet.
  if (list.is_null()) return Json::object();
  if (!list.is_object()) return fail("the thread list is not a JSON object");
  for (const auto& [threadID, thread] : list.items()) {
    if (!thread.is_object() && !thread.is_null()) {
      return fail("thread \"" + threadID + "\" is not a JSON object");
    }
  }
  // Moving hands back the parsed tree without copying every thread.
  return std::move(list);
}

std::string formEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Reading bytes as unsigned keeps c >> 4 within 0..15 for bytes from 0x80 up, e.g. 0xC3 becomes
  // "%C3"; "a b&" becomes "a+b%26".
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
  // A key is written once per value, so {"k": {"1", "2"}} gives "k=1&k=2"; a key with no values
  // adds nothing.
  for (const auto& [key, values] : query) {
    std::string encodedKey = formEncode(key);
    for (const std::string& value : values) {
      // The '&' goes only between pairs, so an empty query encodes to "".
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
    // "." becomes "%2E" and ".." becomes "%2E%2E"; longer runs of dots pass through the general
    // loop unchanged.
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
  // Only the id is escaped and the suffix goes out as given; the id "a/b" with "/status" yields
  // "/api/v1/thread/a%2Fb/status".
  return "/api/v1/thread/" + escapePathSegment(threadID) + std::string(suffix);
}

std::string cookieHeader(std::string_view tsTenant, std::string_view eiToken) {
  std::string out;
  // Each credential is sent only when set, so an identity without credentials sends no Cookie
  // header at all.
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
                                      const Query* query, const Exchange& how,
                                      std::string body) const {
  HttpRequest r;
  r.Method = std::string(method);
  r.URL = id.serviceURL + std::string(path);
  // A null query adds nothing to the URL, which run and stream use; any non-null query adds '?',
  // even an empty one.
  if (query != nullptr) {
    r.URL += '?';
    r.URL += encodeQuery(*query);
  }
  r.Headers.emplace_back("X-Agent-Name", id.agentName);
  r.Headers.emplace_back("Content-Type", "application/json");
  std::string cookies = cookieHeader(id.tsTenant, id.eiToken);
  if (!cookies.empty()) r.Headers.emplace_back("Cookie", std::move(cookies));
  // The trace headers come after the fixed ones, in the order traceHeaders produced them.
  r.Headers.insert(r.Headers.end(), how.Trace.begin(), how.Trace.end());
  r.Body = std::move(body);
  // Only the pointer is copied, so the flag must outlive the exchange.
  r.Cancel = how.Cancel;
  return r;
}

Expected<HttpResponse> ServiceClient::doRequest(HttpRequest request, const Exchange& how) {
  // Without a positive silence limit, the transport's whole-exchange limit governs the call.
  if (how.Silence.count() <= 0) return http.send(request);
  // A stream's silence limit is the transport's one per-exchange limit that can be given, so a
  // short answer that must keep to one is read through stream().
  request.Silence = how.Silence;
  std::string body;
  Expected<HttpResponse> answer = http.stream(request, [&](std::string_view bytes) -> Status {
    // The size is checked before appending, so the gathered body never exceeds kMaxBodyBytes, and
    // the handler's failure ends the stream.
    if (body.size() + bytes.size() > kMaxBodyBytes) return fail(tooLargeText(kMaxBodyBytes));
    body.append(bytes);
    return std::monostate{};
  });
  // Only a 200's bytes reach the handler; for any other status the transport's own answer body is
  // kept.
  if (answer.ok() && answer.value().StatusCode == 200) answer.value().Body = std::move(body);
  return answer;
}

Query ServiceClient::historyQuery() const {
  return Query{{"include_node_history", {"true"}}, {"user_input_field", {id.userInputField}}};
}

Expected<HttpResponse> ServiceClient::listThreads(const Exchange& how) {
  const Query query{{"graph_name", {id.agentName}}, {"user_input_field", {id.userInputField}}};
  return doRequest(newRequest("GET", "/api/v1/thread/", &query, how), how);
}

Expected<HttpResponse> ServiceClient::history(const std::string& threadID, const Exchange& how) {
  const Query query = historyQuery();
  return doRequest(newRequest("GET", threadPath(threadID, "/history"), &query, how), how);
}

Expected<HttpResponse> ServiceClient::threadStatus(const std::string& threadID,
                                                   const Exchange& how) {
  // An empty Query, rather than nullptr, is what puts the lone "?" on the URL.
  const Query noParams;
  return doRequest(newRequest("GET", threadPath(threadID, "/status"), &noParams, how), how);
}

Status ServiceClient::ensureThread(const std::string& threadID, const Exchange& how) {
  Expected<HttpResponse> probed = threadStatus(threadID, how);
  // Only a 200 from the probe counts as present; a 404, a 500 or a transport failure all lead on
  // to the create.
  if (probed.ok() && probed.value().StatusCode == 200) return std::monostate{};
  // A cancelled probe must not go on to create the thread.
  if (!probed.ok() && probed.error().is(Failure::Kind::Cancelled)) return probed.error();

  // Any other answer, or none, means the thread may be missing: create it. The service answers
  // 409 when it exists after all, which is just as good.
  const Query createParams{{"graph_name", {id.agentName}}, {"thread_id", {threadID}}};
  Expected<HttpResponse> created =
      doRequest(newRequest("POST", "/api/v1/thread/", &createParams, how), how);
  if (!created.ok()) return created.error();
  int status = created.value().StatusCode;
  // A 409 means the thread already existed, which counts as success just like a 200 or a 201.
  if (status != 200 && status != 201 && status != 409) {
    // The answer goes along, so that a caller can tell a refusal of the credentials.
    Failure refused = fail("create thread failed: " + std::to_string(status));
    refused.HTTP = HTTPError{status, std::move(created.value().Body)};
    return refused;
  }
  LOG("Created thread " + threadID + " for agent " + id.agentName);
  return std::monostate{};
}

Expected<HttpResponse> ServiceClient::run(const std::string& threadID, const Json& body,
                                          const Exchange& how) {
  // This call bypasses doRequest, so how.Silence is ignored here and only the transport's
  // whole-exchange limit applies.
  HttpRequest request =
      newRequest("POST", threadPath(threadID, "/run"), nullptr, how, writeJSON(body));
  request.Headers.emplace_back("Accept", "application/json");
  return http.send(request);
}

Expected<HttpResponse> ServiceClient::stream(const std::string& threadID, const Json& body,
                                             const Exchange& how,
                                             const HttpTransport::ChunkHandler& onBytes) {
  HttpRequest request =
      newRequest("POST", threadPath(threadID, "/stream"), nullptr, how, writeJSON(body));
  request.Headers.emplace_back("Accept", "text/event-stream");
  // The silence limit lets a long run keep streaming as long as the service keeps sending bytes.
  request.Silence = how.Silence;
  return http.stream(request, onBytes);
}

Expected<HttpResponse> ServiceClient::listThreadsForTerminal() {
  HttpRequest request;
  request.Method = "GET";
  // The agent name is the only query parameter, and it is form-encoded like any other.
  request.URL = id.serviceURL + "/api/v1/thread/?graph_name=" + formEncode(id.agentName);
  return http.send(request);
}

Expected<HttpResponse> ServiceClient::historyForTerminal(const std::string& threadID) {
  HttpRequest request;
  request.Method = "GET";
  request.URL = id.serviceURL + threadPath(threadID, "/history");
  return http.send(request);
}

}  // namespace corvane
