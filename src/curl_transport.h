// curl_transport.h: HttpTransport on libcurl. The only unit that sees libcurl.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "http_transport.h"

namespace corvane {

// Safe to use from any number of threads at once. Every exchange runs on one network thread of
// the transport's own, which drives all transfers together: they share the keep-alive
// connections (and TLS sessions) to the service, and a caller's thread only waits for its answer.
// A stream's onChunk is called on that network thread.
class CurlTransport : public HttpTransport {
 public:
  // timeout limits a whole exchange: connecting, sending, waiting and reading the body.
  // libcurl (and the thirty libraries it pulls in) is loaded and initialised at the first
  // request, not here, and the network thread starts then too, so start-up and initialize stay
  // cheap. Should libcurl fail to load, every request fails with the reason.
  explicit CurlTransport(std::chrono::milliseconds timeout);
  // Ends the network thread; no exchange may be under way.
  ~CurlTransport() override;

  Expected<HttpResponse> send(const HttpRequest& request) override;
  Expected<HttpResponse> stream(const HttpRequest& request, const ChunkHandler& onChunk) override;

 private:
  struct Engine;
  Expected<HttpResponse> perform(const HttpRequest& request, int mode, const ChunkHandler* onChunk);
  // The running engine, started on first use; nullptr when libcurl could not make one.
  Engine* engine();

  std::chrono::milliseconds timeout;
  std::mutex engineMu;  // guards running
  std::unique_ptr<Engine> running;
};

}  // namespace corvane
