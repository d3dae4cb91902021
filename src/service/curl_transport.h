// curl_transport.h: HttpTransport on libcurl. The only unit that sees libcurl.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/http_transport.h"

namespace corvane {

// The certificates that TLS peers (the service, an HTTPS proxy) are checked against. An empty
// member keeps libcurl's own default for it, the system's CA bundle file or its hashed directory.
struct TlsTrust {
  std::string CAFile;  // a file of PEM certificates
  std::string CADir;   // a directory in OpenSSL's c_rehash layout; several joined by ':'

  // What the environment asks for, read through getenv (a variable set but empty counts as
  // unset): SSL_CERT_FILE replaces the bundle file and SSL_CERT_DIR the directory, each alone,
  // as OpenSSL and Go read them. CURL_CA_BUNDLE, which the curl command reads, names the bundle
  // file when SSL_CERT_FILE is not set.
  static TlsTrust fromEnvironment(const std::function<const char*(const char*)>& getenv =
                                      [](const char* name) { return std::getenv(name); });
};

// Safe to use from any number of threads at once. Every exchange runs on its caller's thread,
// and a stream's onChunk is called there as the bytes arrive; a handler that takes its time
// holds back only its own transfer. Connections left idle serve later exchanges, and TLS
// sessions are shared (see the comment above CurlTransport::Driver).
class CurlTransport : public HttpTransport {
 public:
  // timeout limits a whole exchange: connecting, sending, waiting and reading the body; a
  // stream that names HttpRequest::Silence has that limit instead. libcurl (and the thirty
  // libraries it pulls in) is loaded and initialised by HttpLibraryPreload in the background,
  // or else at the first request, not here, so that making a transport stays cheap. Should
  // libcurl fail to load, every request fails with the reason. trust is taken as it is when the
  // transport is made.
  explicit CurlTransport(std::chrono::milliseconds timeout,
                         TlsTrust trust = TlsTrust::fromEnvironment());
  // Closes the kept connections; no exchange may be under way.
  ~CurlTransport() override;

  Expected<HttpResponse> send(const HttpRequest& request) override;
  Expected<HttpResponse> stream(const HttpRequest& request, const ChunkHandler& onChunk) override;

 private:
  struct Driver;
  struct Pool;
  Expected<HttpResponse> perform(const HttpRequest& request, int mode, const ChunkHandler* onChunk);
  // The pool of drivers, made on first use; nullptr when libcurl could not make one.
  Pool* pool();

  std::chrono::milliseconds timeout;
  TlsTrust trust;
  std::mutex poolMu;  // guards drivers
  std::unique_ptr<Pool> drivers;
};

}  // namespace corvane
