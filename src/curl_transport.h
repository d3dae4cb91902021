// curl_transport.h: HttpTransport on libcurl. The only unit that sees libcurl.
#pragma once

#include <chrono>
#include <memory>

#include "http_transport.h"

namespace corvane {

class CurlTransport : public HttpTransport {
 public:
  // timeout limits a whole exchange: connecting, sending, waiting and reading the body.
  // libcurl (and the thirty libraries it pulls in) is loaded and initialised at the first
  // request, not here, so start-up and initialize stay cheap. Should it fail to load, every
  // request fails with the reason.
  explicit CurlTransport(std::chrono::milliseconds timeout);
  ~CurlTransport() override;

  Expected<HttpResponse> send(const HttpRequest& request) override;
  Expected<HttpResponse> stream(const HttpRequest& request, const ChunkHandler& onChunk) override;

 private:
  struct Handle;
  std::chrono::milliseconds timeout;
  std::unique_ptr<Handle> handle;  // one reusable easy handle, made on first use
};

}  // namespace corvane
