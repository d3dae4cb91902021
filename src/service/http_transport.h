// http_transport.h: how the program reaches an HTTP server. The interface lets tests play a
// scripted service without a network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "platform/system.h"

namespace corvane {

// The most of a 200 body that send() holds: a larger one fails the exchange rather than exhaust
// memory. A run's answer or a thread's history is decoded whole, which takes a few times its size.
constexpr size_t kMaxBodyBytes = size_t{256} << 20;
// The most of the body of any other status that is kept. Only its status is ever shown; the rest
// is read and dropped, so the connection stays usable.
constexpr size_t kMaxErrorBodyBytes = size_t{64} << 10;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;  // name, value

struct HttpRequest {
  std::string Method;  // "GET" or "POST"
  std::string URL;
  HttpHeaders Headers;  // sent in this order
  std::string Body;
  // When set and true, the exchange is abandoned as soon as possible and fails with
  // Failure::Kind::Cancelled. Read from the transfer's thread; set from any thread.
  const std::atomic<bool>* Cancel = nullptr;
  size_t MaxBody = kMaxBodyBytes;  // see kMaxBodyBytes
  // For stream(): when set, the exchange may last as long as the server keeps sending, and
  // fails once nothing at all has come from it for this long (the time the caller's handler
  // takes does not count). When zero, the transport's limit on a whole exchange applies.
  std::chrono::milliseconds Silence{0};
};

struct HttpResponse {
  int StatusCode = 0;
  std::string StatusText;  // "404 Not Found": the code and the reason phrase the server sent
  // The body: whole for 200 (stream(): none), the first kMaxErrorBodyBytes for other statuses.
  std::string Body;
  std::string ReadError;  // set when the body could not be read to its end; Body holds the part
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Sends request and reads the whole answer. Any status is a response; a failure means no
  // answer came (bad URL, no connection, time limit before the headers, cancel), or a 200 body
  // is larger than request.MaxBody.
  //
  // A request other than GET is sent again on a fresh connection only when none of its bytes
  // went out: a kept-alive connection that dies after the request left and before any answer
  // fails the exchange, since the service may have acted on it (started a run, made a thread).
  virtual Expected<HttpResponse> send(const HttpRequest& request) = 0;

  // Returns a failure to stop the transfer; that failure is what stream() then returns.
  using ChunkHandler = std::function<Status(std::string_view bytes)>;

  // Sends request. A 200 body is passed to onChunk piece by piece while the server is still
  // sending and is not kept; the body of any other status is read into Body as send() does. A
  // failure while reading a 200 body (lost connection, time limit, cancel, onChunk's failure) is
  // returned as the failure; a lost connection's failure is of Kind::ConnectionLost.
  virtual Expected<HttpResponse> stream(const HttpRequest& request,
                                        const ChunkHandler& onChunk) = 0;
};

// What both transports share.
// The failure of a request that a dead connection cut off after it went out: it is not sent
// again, since the service may already have acted on it.
extern const char* const kNotSentAgainText;
// "404 Not Found": the code and the reason phrase, the standard one when reason is empty (HTTP/2
// sends none), or the code alone when there is none.
std::string statusText(int code, std::string_view reason);
// Header names compared as HTTP compares them: ASCII letters without regard to case.
bool sameHeaderName(std::string_view a, std::string_view b);
bool hasHeader(const HttpRequest& request, std::string_view name);
// Refuses a request whose header names or values would break the header block (CR, LF, NUL; a
// name with ':', ';' or a blank), as Go's client does. The value is never quoted.
Status checkHeaders(const HttpRequest& request);
// "the answer is larger than the 256 MiB limit"
std::string tooLargeText(size_t limit);
// The failure of an exchange that outlasted the transport's limit: "the exchange took longer
// than its 300-second limit".
std::string exchangeLimitText(std::chrono::milliseconds limit);
// The failure of a stream whose server sent nothing for too long: "the service sent nothing
// for 300 seconds, the limit for a silent stream".
std::string silenceLimitText(std::chrono::milliseconds limit);
// The failure of an exchange that its caller's cancel flag stopped (Failure::Kind::Cancelled).
Failure cancelledFailure();
// The caller has set the request's cancel flag.
inline bool cancelRequested(const HttpRequest& request) {
  return request.Cancel != nullptr && request.Cancel->load();
}
// What every exchange checks before it uses the network: not cancelled already, and headers
// that cannot break the header block (checkHeaders).
Status readyToSend(const HttpRequest& request);
// Whether a request may be sent again on a fresh connection after some of it went out on one
// that died: only a GET, which changes nothing at the service. Any other request, a run say,
// may already be under way there (kNotSentAgainText).
bool maySendAgain(const HttpRequest& request);

// The body of an answer as it is read, held to what the exchange keeps of it: a 200 body that
// send() returns whole, up to the request's MaxBody; of any other status, only the start.
class AnswerBody {
 public:
  explicit AnswerBody(size_t maxBody) : maxBody(maxBody) {}

  // A 200 body's announced length (Content-Length). False when it is over the limit: the body
  // is refused before a byte of it is read. One that fits is reserved at once, so that the body
  // does not pass through ever larger copies on its way in.
  bool announce(uint64_t length);
  // A piece of a 200 body held whole. False, with nothing kept, once the body would outgrow
  // the limit: the exchange then fails with tooLargeText(limit()).
  bool addWhole(std::string_view bytes);
  // A piece of the body of any other status. Only the status of such an answer is ever shown:
  // its first kMaxErrorBodyBytes are kept for the log, the rest is read and dropped, which
  // keeps the connection for the next exchange.
  void addErrorPart(std::string_view bytes);

  size_t limit() const { return maxBody; }
  std::string take() { return std::move(bytes); }

 private:
  size_t maxBody;
  std::string bytes;
};

// The outcome of an exchange whose answer head arrived but whose body could not be read to
// its end (why). What arrived stands, with HttpResponse::ReadError set, and the caller decides
// whether the missing rest matters; but a stream's 200 body has been handed on as it came, so
// there the exchange fails. Unless a time limit of the transport's own cut it short
// (limitPassed), that failure is a lost connection (Failure::Kind::ConnectionLost): the service had
// accepted the work, which may still be going on there.
Expected<HttpResponse> unfinishedAnswer(HttpResponse response, std::string why, bool streaming,
                                        bool limitPassed);

// The most of a stream's body that is gathered for one call of its handler. While the handler
// runs, nothing more of the stream is read: the service is then held back by TCP or HTTP/2 flow
// control instead of filling memory. Smaller, a fast stream costs more calls (and writes) per
// event; larger, each running turn costs more memory.
constexpr size_t kMaxPendingStreamBytes = 48 * 1024;

// The system's own transport, which the program uses: libcurl on Linux (curl_transport.cpp),
// WinHTTP on Windows (winhttp_transport.cpp). timeout limits each whole exchange: connecting,
// sending, waiting and reading the body, but for a stream that names its own silence limit.
// Safe to use from any number of threads at once.
std::unique_ptr<HttpTransport> newHttpTransport(std::chrono::milliseconds timeout);

// Does, on a thread of its own, the set-up that the first request of the system's transport would
// otherwise wait for, so that it is done by the time an editor sends its first prompt. With
// libcurl that is loading the library (thirty-odd libraries, their initialisers and OpenSSL's
// configuration: tens of milliseconds); a request that comes sooner waits for that load to end
// instead of starting its own. Whether the load worked is not said here: each request that
// needs the library fails with the reason, as it would without the preload, and
// describeHttpLibrary says it too. WinHTTP is among the program's imports, loaded with it, and
// has no such step: there no thread is started.
//
// start() begins it, once however often it is called. Begun with the process, the load's thread
// and its mappings would compete with the bridge's own start and slow the answer to initialize
// by a millisecond; begun as that answer is made, it is still done well before a first prompt.
//
// The destructor waits for the thread. The load runs libraries' initialisers and registers their
// clean-up to run at exit; it must be over before the process ends, or the two would overlap.
// So the object lives in the function that serves the editor, and goes when that returns.
class HttpLibraryPreload {
 public:
  HttpLibraryPreload() = default;
  ~HttpLibraryPreload();
  HttpLibraryPreload(const HttpLibraryPreload&) = delete;
  HttpLibraryPreload& operator=(const HttpLibraryPreload&) = delete;

  // From any thread.
  void start();

 private:
  std::once_flag started;
  Thread loader;  // not joinable when there is nothing to load, or no thread could be started
};

// What that transport uses for HTTP, as -version shows it: "libcurl 7.88.1 (OpenSSL/3.0.15,
// HTTP/2)", or why it cannot work (libcurl missing, or older than the oldest that works).
std::string describeHttpLibrary();

}  // namespace corvane
