#include "service_client.h"

namespace corvane {
std::string formEncode(std::string_view s) { return std::string(s); }
std::string encodeQuery(const Query&) { return ""; }
std::string escapePathSegment(std::string_view s) { return std::string(s); }
std::string threadPath(std::string_view threadID, std::string_view suffix) {
  return "/api/v1/thread/" + escapePathSegment(threadID) + std::string(suffix);
}
std::string cookieHeader(std::string_view, std::string_view) { return ""; }
ServiceClient::ServiceClient(ServiceIdentity identity, HttpTransport& h)
    : id(std::move(identity)), http(h) {}
HttpRequest ServiceClient::newRequest(std::string_view method, std::string_view path,
                                      const Query*, std::string body) const {
  HttpRequest r;
  r.Method = std::string(method);
  r.URL = id.serviceURL + std::string(path);
  r.Body = std::move(body);
  return r;
}
Expected<HttpResponse> ServiceClient::doRequest(std::string_view method, std::string_view path,
                                                const Query* query) {
  return http.send(newRequest(method, path, query));
}
Status ServiceClient::ensureThread(const std::string&, const std::atomic<bool>*) {
  return std::monostate{};
}
}  // namespace corvane
