// service_client.h: the bridge's requests to the Corvane agent service, with its identity
// (agent header) and credentials (cookies), and thread creation on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/gojson.h"
#include "service/http_transport.h"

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
  // The run input that carries the user's text: listings and histories name it, so that the
  // service can tell the user's words apart from the other inputs.
  std::string userInputField = "user_input";
};

// How one exchange goes: the flag that stops it, the trace context of the client's request that
// caused it, and, for the short answers of a turn that lost its stream, the longest silence
// allowed (0: the transport's own whole-exchange limit).
struct Exchange {
  Exchange() = default;
  Exchange(const std::atomic<bool>* cancel, HttpHeaders trace = {},
           std::chrono::milliseconds silence = std::chrono::milliseconds(0))
      : Cancel(cancel), Trace(std::move(trace)), Silence(silence) {}

  const std::atomic<bool>* Cancel = nullptr;
  HttpHeaders Trace;
  std::chrono::milliseconds Silence{0};
};

// The one place where the service's endpoints are spelled: every path, query and header the
// bridge and the terminal commands send is built here, and nothing else touches the transport.
class ServiceClient {
 public:
  ServiceClient(ServiceIdentity identity, HttpTransport& http);

  // GET /api/v1/thread/?graph_name=&user_input_field=: the agent's threads (decodeThreadList).
  Expected<HttpResponse> listThreads(const Exchange& how = {});
  // GET /api/v1/thread/{id}/history?include_node_history=true&user_input_field=: the stored
  // conversation, grouped by run.
  Expected<HttpResponse> history(const std::string& threadID, const Exchange& how = {});
  // GET /api/v1/thread/{id}/status?: whether the service still runs the thread. The empty query
  // is on purpose: the URL ends in a lone "?", as the service has always seen it.
  Expected<HttpResponse> threadStatus(const std::string& threadID, const Exchange& how = {});
  // Makes sure the service holds threadID: probes its status, creates it (POST
  // /api/v1/thread/?graph_name=&thread_id=) when the probe does not answer 200. Fails with the
  // transport's error or "create thread failed: %d", the creation's answer in HTTP.
  Status ensureThread(const std::string& threadID, const Exchange& how = {});
  // POST /api/v1/thread/{id}/run: one blocking run; the answer is the whole result.
  Expected<HttpResponse> run(const std::string& threadID, const Json& body, const Exchange& how);
  // POST /api/v1/thread/{id}/stream: the run's Server-Sent Events, handed to onBytes as they
  // arrive, within the given silence limit.
  Expected<HttpResponse> stream(const std::string& threadID, const Json& body, const Exchange& how,
                                const HttpTransport::ChunkHandler& onBytes);

  // The terminal commands' requests go out bare, without the agent header, a content type or
  // the cookies: listing and reading need none of them, and the credentials stay with the
  // bridge. The listing names only the agent; the history asks for no grouping.
  Expected<HttpResponse> listThreadsForTerminal();
  Expected<HttpResponse> historyForTerminal(const std::string& threadID);

  const ServiceIdentity& identity() const { return id; }

 private:
  // A request to serviceURL + path (+ "?" + the encoded query when query is given, even empty)
  // with X-Agent-Name, Content-Type application/json and the cookies, then the trace headers.
  HttpRequest newRequest(std::string_view method, std::string_view path, const Query* query,
                         const Exchange& how, std::string body = {}) const;
  // Sends request; with a silence limit, reads the answer as a stream and gathers its body (at
  // most kMaxBodyBytes) into the response.
  Expected<HttpResponse> doRequest(HttpRequest request, const Exchange& how);
  Query historyQuery() const;

  ServiceIdentity id;
  HttpTransport& http;
};

}  // namespace corvane
