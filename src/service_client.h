// service_client.h: the bridge's requests to the Corvane agent service, with its identity
// (agent header) and credentials (cookies), and thread creation on demand.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "gojson.h"
#include "http_transport.h"

namespace corvane {

using Query = std::map<std::string, std::vector<std::string>>;  // keys in byte order

// Form encoding of a query key or value: letters, digits, - _ . ~ unchanged, a space as +, any
// other byte as %XX with upper-case hex digits.
std::string formEncode(std::string_view s);
// key=value pairs in byte order of the keys, joined by &.
std::string encodeQuery(const Query& query);
// One path segment, percent-encoded so that no id can add a segment, a query or a fragment, or
// be read as a dot segment.
std::string escapePathSegment(std::string_view s);
// "/api/v1/thread/" + the escaped id + suffix (e.g. "/status").
std::string threadPath(std::string_view threadID, std::string_view suffix);
// The Cookie header value for the two credentials ("" when both are empty): TSTenant first,
// then EIToken, joined by "; ". Control characters, non-ASCII bytes, '"', ';' and '\' are
// dropped from a value; a value holding a space or a comma is sent in double quotes.
std::string cookieHeader(std::string_view tsTenant, std::string_view eiToken);

// The service's thread list: a JSON object keyed by thread id whose values are objects (null
// counts as an object without keys, and a null list as an empty one). Fails on any other shape.
Expected<Json> decodeThreadList(std::string_view body);

struct ServiceIdentity {
  std::string serviceURL;  // no trailing slash
  std::string agentName;
  std::string tsTenant;  // secret: never logged or shown
  std::string eiToken;   // secret: never logged or shown
};

class ServiceClient {
 public:
  ServiceClient(ServiceIdentity identity, HttpTransport& http);

  // A request to serviceURL + path (+ "?" + the encoded query when query is given, even empty)
  // with X-Agent-Name, Content-Type application/json and the cookies, then the headers of
  // trace (the trace context of the client's request that caused it).
  HttpRequest newRequest(std::string_view method, std::string_view path, const Query* query,
                         std::string body = {}, const HttpHeaders& trace = {}) const;

  // Sends newRequest(method, path, query). Any status is a response.
  Expected<HttpResponse> doRequest(std::string_view method, std::string_view path,
                                   const Query* query);

  // Makes sure the service holds threadID: probes its status, creates it when the probe does
  // not answer 200. Both requests carry trace. Fails with the client's error or "create thread
  // failed: %d".
  Status ensureThread(const std::string& threadID, const std::atomic<bool>* cancel = nullptr,
                      const HttpHeaders& trace = {});

  HttpTransport& transport() { return http; }
  const ServiceIdentity& identity() const { return id; }

 private:
  ServiceIdentity id;
  HttpTransport& http;
};

}  // namespace corvane
