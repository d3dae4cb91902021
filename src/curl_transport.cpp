#include "curl_transport.h"

namespace corvane {
struct CurlTransport::Handle {};
CurlTransport::CurlTransport(std::chrono::milliseconds t) : timeout(t) {}
CurlTransport::~CurlTransport() = default;
Expected<HttpResponse> CurlTransport::send(const HttpRequest&) { return fail("not yet"); }
Expected<HttpResponse> CurlTransport::stream(const HttpRequest&, const ChunkHandler&) {
  return fail("not yet");
}
}  // namespace corvane
