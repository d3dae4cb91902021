#include "curl_transport.h"

// The transport names CURLOPT_PROTOCOLS, which newer headers mark as deprecated, for the
// libcurl releases that lack its successor.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {

namespace {

// How long one wait for network activity may last before the cancel flag is looked at again.
// libcurl's own progress callback comes only about once a second on an idle connection, which
// is too slow for a client that has asked to stop.
constexpr int kPollMillis = 50;

// libcurl and the thirty-odd libraries it pulls in (TLS, Kerberos, LDAP, ...) would cost every
// start-up several milliseconds and megabytes in the dynamic loader, though a bridge that only
// answers initialize never sends a request. So the library is opened at the first request and
// reached through this table; the headers still give the types and constants. Each member is
// named after the function it holds, in camelCase, since curl.h may define the real names as
// macros.
struct CurlApi {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  void (*easyReset)(CURL*);
  void (*easyCleanup)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  const char* (*easyStrerror)(CURLcode);
  CURLM* (*multiInit)();
  CURLMcode (*multiCleanup)(CURLM*);
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLcode (*easyPause)(CURL*, int);
  const char* (*multiStrerror)(CURLMcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  curl_version_info_data* (*versionInfo)(CURLversion);
};

// The oldest libcurl the transport works with: Debian 11's. What newer releases added is used
// where it is there, with a fallback that keeps the same guarantees (see perform()).
constexpr unsigned kMinCurlVersion = 0x074A00;
constexpr const char* kMinCurlText = "7.74.0";

// All three written once, under curlInitOnce, and only read after it.
std::once_flag curlInitOnce;
CurlApi curl{};
std::string curlLoadError;    // empty once libcurl is loaded and set up
std::string curlDescription;  // "libcurl 8.5.0 (OpenSSL/3.0.13, HTTP/2)" once loaded

template <typename F>
bool resolve(void* library, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(library, name));
  return fn != nullptr;
}

std::string lastDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// Opens libcurl, fills the table and runs its global set-up. The library stays loaded for the
// life of the process: handles and connection caches may outlive any one transport.
void loadCurl() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    curlLoadError = std::string("libcurl ") + kMinCurlText +
                    " or newer is needed and could not be loaded: " + lastDlError();
    return;
  }
  CurlApi api{};
  bool found = resolve(library, "curl_global_init", api.globalInit) &&
               resolve(library, "curl_easy_init", api.easyInit) &&
               resolve(library, "curl_easy_reset", api.easyReset) &&
               resolve(library, "curl_easy_cleanup", api.easyCleanup) &&
               resolve(library, "curl_easy_setopt", api.easySetopt) &&
               resolve(library, "curl_easy_getinfo", api.easyGetinfo) &&
               resolve(library, "curl_easy_strerror", api.easyStrerror) &&
               resolve(library, "curl_multi_init", api.multiInit) &&
               resolve(library, "curl_multi_cleanup", api.multiCleanup) &&
               resolve(library, "curl_multi_add_handle", api.multiAddHandle) &&
               resolve(library, "curl_multi_remove_handle", api.multiRemoveHandle) &&
               resolve(library, "curl_multi_perform", api.multiPerform) &&
               resolve(library, "curl_multi_info_read", api.multiInfoRead) &&
               resolve(library, "curl_multi_poll", api.multiPoll) &&
               resolve(library, "curl_multi_wakeup", api.multiWakeup) &&
               resolve(library, "curl_easy_pause", api.easyPause) &&
               resolve(library, "curl_multi_strerror", api.multiStrerror) &&
               resolve(library, "curl_slist_append", api.slistAppend) &&
               resolve(library, "curl_slist_free_all", api.slistFreeAll) &&
               resolve(library, "curl_version_info", api.versionInfo);
  if (!found) {
    // A libcurl.so.4 from before curl_multi_wakeup (7.68) lacks one of the functions.
    curlLoadError = std::string("libcurl ") + kMinCurlText +
                    " or newer is needed; the one found lacks a function: " + lastDlError();
    return;
  }
  const curl_version_info_data* info = api.versionInfo(CURLVERSION_NOW);
  std::string version = info != nullptr && info->version != nullptr ? info->version : "?";
  if (info == nullptr || info->version_num < kMinCurlVersion) {
    curlLoadError =
        "libcurl " + version + " was found, but " + kMinCurlText + " or newer is needed";
    return;
  }
  curlDescription = "libcurl " + version;
  std::string tls = info->ssl_version != nullptr ? info->ssl_version : "";
  curlDescription += " (" + (tls.empty() ? std::string("no TLS") : tls);
  if ((info->features & CURL_VERSION_HTTP2) != 0) curlDescription += ", HTTP/2";
  curlDescription += ")";
  curl = api;
  curl.globalInit(CURL_GLOBAL_DEFAULT);
}

enum class BodyMode { Whole, Stream };

// One exchange in progress: what the callbacks need and what they found. The callbacks run on
// the network thread; a stream's bytes go from them to the caller's thread through pending.
struct Transfer {
  Transfer(const HttpRequest& r, BodyMode m) : request(r), mode(m) {}

  const HttpRequest& request;
  BodyMode mode;

  int statusCode = 0;      // of the last status line; 0 until one arrived
  std::string statusText;  // the last status line after "HTTP/x.y "
  std::string body;
  bool cancelled = false;
  bool tooLarge = false;  // a 200 body to be held whole outgrew request.MaxBody
  // The caller's chunk handler failed: the transfer ends, and what is still on its way is
  // dropped.
  std::atomic<bool> handlerStopped{false};

  // Shared with the caller's thread, under mu: it waits on changed for bytes or the end.
  std::mutex mu;
  std::condition_variable changed;
  std::string pending;  // a 200 stream's bytes, in order, not yet taken by the caller
  bool paused = false;  // the body callback refused bytes because pending was full
  bool done = false;    // the exchange is over; the network thread touches nothing of it now
  // Some of the request (its head or body) went out on the connection. libcurl sends a request
  // once more on a new connection when a reused one dies before any answer byte; once any byte
  // went out the service may have acted on it, so that second attempt is refused instead.
  bool requestWentOut = false;
  bool replayRefused = false;
  size_t bodyOffset = 0;  // how much of the body onRead has handed to libcurl

  bool cancelRequested() {
    if (request.Cancel != nullptr && request.Cancel->load()) cancelled = true;
    return cancelled;
  }
  // A final (not 1xx) status line has arrived.
  bool statusKnown() const { return statusCode >= 200; }
};

// Reads "HTTP/1.1 404 Not Found\r\n" into 404 and "404 Not Found". False for any other line.
bool parseStatusLine(std::string_view line, int& code, std::string& text) {
  if (line.substr(0, 5) != "HTTP/") return false;
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  int parsed = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    parsed = parsed * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits != 3) return false;
  code = parsed;
  std::string_view reason = rest.substr(3);
  while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
  text = reason.empty() ? statusText(code, "") : std::string(rest);
  return true;
}

// The value of a "Content-Length: N" header line; nullopt for any other line or a bad value.
std::optional<uint64_t> contentLength(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  if (!sameHeaderName(line.substr(0, kName.size()), kName)) return std::nullopt;
  line.remove_prefix(kName.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  uint64_t value = 0;
  size_t digits = 0;
  for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(line[digits] - '0');
  }
  if (digits == 0) return std::nullopt;
  return value;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  size_t n = size * count;
  if (t.cancelRequested()) return 0;
  std::string_view line(data, n);
  // Every status line replaces the one before: after "100 Continue" comes the one that counts.
  // (A proxy's answer to CONNECT never comes here: a tunnel that opened and then failed, at the
  // TLS handshake say, must not pass for the service's 200.)
  int code = 0;
  std::string text;
  if (parseStatusLine(line, code, text)) {
    t.statusCode = code;
    t.statusText = std::move(text);
  } else if (t.mode == BodyMode::Whole && t.statusCode == 200) {
    if (std::optional<uint64_t> length = contentLength(line)) {
      // Refused before a byte of it is read; an announced length that fits is reserved at once,
      // so that the body does not pass through ever larger copies on its way in.
      if (*length > t.request.MaxBody) {
        t.tooLarge = true;
        return 0;
      }
      t.body.reserve(static_cast<size_t>(*length));
    }
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  size_t n = size * count;
  if (t.cancelRequested()) return 0;
  if (t.statusCode != 200) {
    // Only the status of such an answer is ever shown: a short start is kept for the log, the
    // rest is read and dropped, which keeps the connection for the next exchange.
    size_t room = kMaxErrorBodyBytes - std::min(t.body.size(), kMaxErrorBodyBytes);
    t.body.append(data, std::min(n, room));
    return n;
  }
  if (t.mode == BodyMode::Stream) {
    if (t.handlerStopped.load()) return 0;  // aborts the transfer
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.pending.size() + n > kMaxPendingStreamBytes && !t.pending.empty()) {
      // libcurl keeps these bytes and offers them again once the caller has taken what waits
      // and the transfer is unpaused.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t.pending.capacity() < kMaxPendingStreamBytes) t.pending.reserve(kMaxPendingStreamBytes);
    t.pending.append(data, n);
    t.changed.notify_one();
    return n;
  }
  if (n > t.request.MaxBody - std::min(t.body.size(), t.request.MaxBody)) {
    t.tooLarge = true;
    return 0;  // aborts the transfer
  }
  t.body.append(data, n);
  return n;
}

// Called for what libcurl sends and receives (the transfer runs with CURLOPT_VERBOSE so that it
// is): notes when bytes of the request itself have gone out.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // A proxy's CONNECT request opens the tunnel; it is not the request to the service.
    if (!text.starts_with("CONNECT ")) t.requestWentOut = true;
  } else if (type == CURLINFO_DATA_OUT) {
    t.requestWentOut = true;
  } else if (type == CURLINFO_TEXT && text.starts_with("REFUSED_STREAM")) {
    // An HTTP/2 server refused the stream: it promises that it did not process the request,
    // so libcurl's new attempt is safe.
    t.requestWentOut = false;
  }
  return 0;
}

// Called before each attempt to send the request, the first included. A GET changes nothing
// at the service and may go again; any other request only when none of it went out before.
int onPrerequest(void* userdata, char*, char*, int, int) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  if (!t.requestWentOut || t.request.Method == "GET") return CURL_PREREQFUNC_OK;
  t.replayRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

// The body, for the libcurl releases without a prerequest callback (before 7.80). libcurl
// sends a request again when a reused connection dies before any answer, rewinding the body
// first; onSeek refuses that rewind once any of the request went out, which fails the exchange
// instead. A rewind before anything went out (or after an HTTP/2 server refused the stream) is
// allowed.
size_t onRead(char* buffer, size_t size, size_t count, void* userdata) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  if (t.cancelRequested()) return CURL_READFUNC_ABORT;
  const std::string& body = t.request.Body;
  size_t n = std::min(size * count, body.size() - t.bodyOffset);
  std::copy_n(body.data() + t.bodyOffset, n, buffer);
  t.bodyOffset += n;
  return n;
}

int onSeek(void* userdata, curl_off_t offset, int origin) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  if (t.requestWentOut) {
    t.replayRefused = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t.request.Body.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.bodyOffset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  return t.cancelRequested() ? 1 : 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    if (list != nullptr) curl.slistFreeAll(list);
  }
  bool add(const std::string& line) {
    curl_slist* next = curl.slistAppend(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

Failure curlFailure(CURLcode code, const char* errorBuffer) {
  // The buffer's detail usually ends with the generic text already; show that only when the
  // buffer says nothing more.
  std::string text = curl.easyStrerror(code);
  if (errorBuffer[0] != '\0') text = errorBuffer;
  return fail(text);
}

// One exchange handed to the network thread. Until transfer.done, the network thread alone
// touches easy and the transfer's state, but for what transfer.mu guards.
struct Exchange {
  Exchange(const HttpRequest& r, BodyMode m) : transfer(r, m) {}
  CURL* easy = nullptr;
  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::optional<CURLcode> result;  // set when libcurl finished the transfer
  CURLMcode multiError = CURLM_OK;
};

}  // namespace

// The network thread: it alone drives the multi handle, so every transfer of the process shares
// one connection cache (a second session's turn reuses the idle keep-alive connection, and over
// TLS skips the handshake; over HTTP/2 turns share one connection as streams). Callers block in
// run() on their own thread while their exchange runs here. A stream's bytes are handed over to
// its caller, whose thread runs the chunk handler: the work of translating many streams is
// spread over their threads rather than queued behind one.
//
// Locks: mu guards incoming, idle and stopping. Each Transfer's mu guards what it shares with
// its caller: pending bytes, the paused mark and done. The multi handle and the easy handles
// added to it are touched by this thread only; curl_multi_wakeup is the one call made from
// other threads.
struct CurlTransport::Engine {
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mu;
  std::vector<Exchange*> incoming;  // submitted, not yet added to the multi handle
  std::vector<CURL*> idle;          // reset easy handles kept for the next exchange
  bool stopping = false;

  ~Engine() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    if (thread.joinable()) {
      curl.multiWakeup(multi);
      thread.join();
    }
    for (CURL* easy : idle) curl.easyCleanup(easy);
    if (multi != nullptr) curl.multiCleanup(multi);
  }

  CURL* takeHandle() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl.easyInit();
  }

  void returnHandle(CURL* easy) {
    curl.easyReset(easy);  // forgets the exchange's options and pointers, keeps nothing else
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back(easy);
  }

  // Hands exchange to the network thread and waits until it is over. A 200 stream's bytes are
  // passed to onChunk here, on the caller's thread, in the order they arrived.
  void run(Exchange& exchange, const HttpTransport::ChunkHandler* onChunk,
           std::optional<Failure>& chunkFailure) {
    {
      std::lock_guard<std::mutex> lock(mu);
      incoming.push_back(&exchange);
    }
    curl.multiWakeup(multi);
    Transfer& t = exchange.transfer;
    std::string bytes;
    std::unique_lock<std::mutex> lock(t.mu);
    for (;;) {
      t.changed.wait(lock, [&] { return t.done || !t.pending.empty(); });
      if (t.pending.empty()) return;  // done, and every byte handed over
      bytes.swap(t.pending);          // pending keeps the old buffer's room for the next bytes
      bool wasPaused = t.paused;
      lock.unlock();
      // The network thread reads on while these bytes are handled.
      if (wasPaused) curl.multiWakeup(multi);
      bool cancelled = t.request.Cancel != nullptr && t.request.Cancel->load();
      if (!chunkFailure && !cancelled) {
        Status handled = (*onChunk)(bytes);
        if (!handled.ok()) {
          chunkFailure = handled.error();
          t.handlerStopped = true;
          curl.multiWakeup(multi);
        }
      }
      bytes.clear();
      lock.lock();
    }
  }

  static void complete(Exchange& exchange) {
    Transfer& t = exchange.transfer;
    std::lock_guard<std::mutex> lock(t.mu);
    t.done = true;
    t.changed.notify_one();
  }

  // Unpauses the streams whose callers have taken their pending bytes. libcurl may pass the
  // bytes it kept to the body callback from inside curl_easy_pause, so no lock is held then.
  static void resumeDrained(const std::vector<Exchange*>& active) {
    for (Exchange* exchange : active) {
      Transfer& t = exchange->transfer;
      {
        std::lock_guard<std::mutex> lock(t.mu);
        if (!t.paused || !t.pending.empty()) continue;
        t.paused = false;
      }
      curl.easyPause(exchange->easy, CURLPAUSE_CONT);
    }
  }

  void loop() {
    std::vector<Exchange*> active;
    for (;;) {
      std::vector<Exchange*> added;
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mu);
        added.swap(incoming);
        stop = stopping;
      }
      for (Exchange* exchange : added) {
        if (curl.multiAddHandle(multi, exchange->easy) != CURLM_OK) {
          exchange->multiError = CURLM_ADDED_ALREADY;
          complete(*exchange);
          continue;
        }
        active.push_back(exchange);
      }
      if (stop) {
        // Only at the end of the process, when no caller is left waiting in the usual case.
        for (Exchange* exchange : active) {
          curl.multiRemoveHandle(multi, exchange->easy);
          exchange->transfer.cancelled = true;
          complete(*exchange);
        }
        return;
      }

      resumeDrained(active);
      int running = 0;
      CURLMcode performed = curl.multiPerform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl.multiInfoRead(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        for (Exchange* exchange : active) {
          if (exchange->easy == msg->easy_handle) exchange->result = msg->data.result;
        }
      }
      // Finished, failed and cancelled exchanges leave the multi handle here. Removing an
      // unfinished transfer aborts it and closes its connection.
      for (auto it = active.begin(); it != active.end();) {
        Exchange& exchange = **it;
        bool over = exchange.result.has_value() || exchange.transfer.cancelRequested() ||
                    exchange.transfer.handlerStopped.load() || performed != CURLM_OK;
        if (!over) {
          ++it;
          continue;
        }
        if (!exchange.result) exchange.multiError = performed;
        curl.multiRemoveHandle(multi, exchange.easy);
        complete(exchange);
        it = active.erase(it);
      }
      // A short wait, so that a cancel acts within kPollMillis even on a silent connection;
      // curl_multi_wakeup cuts it short when new work arrives.
      curl.multiPoll(multi, nullptr, 0, active.empty() ? 1000 : kPollMillis, nullptr);
    }
  }
};

TlsTrust TlsTrust::fromEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto value = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  TlsTrust trust;
  trust.CAFile = value("SSL_CERT_FILE");
  if (trust.CAFile.empty()) trust.CAFile = value("CURL_CA_BUNDLE");
  trust.CADir = value("SSL_CERT_DIR");
  return trust;
}

CurlTransport::CurlTransport(std::chrono::milliseconds t, TlsTrust tls)
    : timeout(t), trust(std::move(tls)) {}

CurlTransport::~CurlTransport() = default;

Expected<HttpResponse> CurlTransport::send(const HttpRequest& request) {
  return perform(request, static_cast<int>(BodyMode::Whole), nullptr);
}

Expected<HttpResponse> CurlTransport::stream(const HttpRequest& request,
                                             const ChunkHandler& onChunk) {
  return perform(request, static_cast<int>(BodyMode::Stream), &onChunk);
}

Expected<HttpResponse> CurlTransport::perform(const HttpRequest& request, int modeValue,
                                              const ChunkHandler* onChunk) {
  BodyMode mode = static_cast<BodyMode>(modeValue);
  if (request.Cancel != nullptr && request.Cancel->load()) return cancelledFailure();

  if (Status valid = checkHeaders(request); !valid.ok()) return valid.error();

  std::call_once(curlInitOnce, loadCurl);
  if (!curlLoadError.empty()) return fail(curlLoadError);
  Engine* e = engine();
  if (e == nullptr) return fail("could not set up the HTTP client");
  CURL* easy = e->takeHandle();
  if (easy == nullptr) return fail("could not set up the HTTP client");
  // The handle goes back to the pool, reset, on every way out.
  struct ReturnHandle {
    Engine* engine;
    CURL* easy;
    ~ReturnHandle() { engine->returnHandle(easy); }
  } giveBack{e, easy};

  Exchange x(request, mode);
  x.easy = easy;
  Transfer& t = x.transfer;

  HeaderList headers;
  bool listed = true;
  for (const auto& [name, value] : request.Headers) {
    // libcurl drops a header written as "Name:"; "Name;" is how it sends one with no value.
    listed = listed && headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Only the headers the caller asked for: no "Expect: 100-continue" round trip, and none of the
  // defaults libcurl would otherwise add on its own.
  listed = listed && headers.add("Expect:");
  if (!hasHeader(request, "Accept")) listed = listed && headers.add("Accept:");
  if (!hasHeader(request, "Content-Type")) listed = listed && headers.add("Content-Type:");
  if (!listed) return fail("out of memory building the request headers");

  curl.easySetopt(easy, CURLOPT_URL, request.URL.c_str());
  if (curl.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    // Before 7.85 the same list is a bit mask.
    curl.easySetopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  }
  // Path segments arrive escaped already; "/../" must reach the server as sent.
  curl.easySetopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl.easySetopt(easy, CURLOPT_ERRORBUFFER, x.errorBuffer);
  curl.easySetopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl.easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easySetopt(easy, CURLOPT_HEADERDATA, &t);
  curl.easySetopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl.easySetopt(easy, CURLOPT_WRITEDATA, &t);
  curl.easySetopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
  curl.easySetopt(easy, CURLOPT_DEBUGDATA, &t);
  curl.easySetopt(easy, CURLOPT_VERBOSE, 1L);
  // Since 7.80 libcurl asks before every attempt to send; before, see onRead and onSeek.
  curl.easySetopt(easy, CURLOPT_PREREQDATA, &t);
  const bool asksBeforeSending =
      curl.easySetopt(easy, CURLOPT_PREREQFUNCTION, onPrerequest) == CURLE_OK;
  if (!trust.CAFile.empty()) {
    curl.easySetopt(easy, CURLOPT_CAINFO, trust.CAFile.c_str());
    curl.easySetopt(easy, CURLOPT_PROXY_CAINFO, trust.CAFile.c_str());
  }
  if (!trust.CADir.empty()) {
    curl.easySetopt(easy, CURLOPT_CAPATH, trust.CADir.c_str());
    curl.easySetopt(easy, CURLOPT_PROXY_CAPATH, trust.CADir.c_str());
  }
  if (request.Cancel != nullptr) {
    curl.easySetopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl.easySetopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl.easySetopt(easy, CURLOPT_XFERINFODATA, &t);
  }
  if (request.Method == "GET") {
    curl.easySetopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.Method != "POST") {
      curl.easySetopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    // Set even when empty, so an empty POST still says "Content-Length: 0".
    curl.easySetopt(easy, CURLOPT_POST, 1L);
    curl.easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(request.Body.size()));
    if (asksBeforeSending) {
      curl.easySetopt(easy, CURLOPT_POSTFIELDS, request.Body.c_str());
    } else {
      curl.easySetopt(easy, CURLOPT_READFUNCTION, onRead);
      curl.easySetopt(easy, CURLOPT_READDATA, &t);
      curl.easySetopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
      curl.easySetopt(easy, CURLOPT_SEEKDATA, &t);
      // With no body there is nothing to rewind, so libcurl would send such a request again
      // without asking. It goes on a new connection instead: libcurl only ever sends a request
      // again when a connection it reused dies.
      if (request.Body.empty()) curl.easySetopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
  }

  std::optional<Failure> chunkFailure;  // onChunk's failure, returned unchanged
  e->run(x, onChunk, chunkFailure);

  if (chunkFailure) return *chunkFailure;
  if (t.cancelled) return cancelledFailure();
  if (t.tooLarge) {
    return fail(tooLargeText(request.MaxBody));
  }
  if (t.replayRefused) {
    return fail(kNotSentAgainText);
  }
  if (x.multiError != CURLM_OK) return fail(curl.multiStrerror(x.multiError));

  HttpResponse response;
  CURLcode code = x.result.value_or(CURLE_OK);
  if (code != CURLE_OK && !t.statusKnown()) return curlFailure(code, x.errorBuffer);
  if (t.statusKnown()) {
    response.StatusCode = t.statusCode;
  } else {
    long responseCode = 0;
    curl.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
    response.StatusCode = static_cast<int>(responseCode);
  }
  response.StatusText = t.statusText;
  response.Body = std::move(t.body);
  if (code != CURLE_OK) {
    if (mode == BodyMode::Stream && response.StatusCode == 200) {
      return curlFailure(code, x.errorBuffer);
    }
    // The status is known; what could be read of the body stands, and the caller decides
    // whether the missing rest matters.
    response.ReadError = curlFailure(code, x.errorBuffer).Text;
  }
  return response;
}

std::unique_ptr<HttpTransport> newHttpTransport(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlTransport>(timeout);
}

std::string describeHttpLibrary() {
  std::call_once(curlInitOnce, loadCurl);
  return curlLoadError.empty() ? curlDescription : curlLoadError;
}

CurlTransport::Engine* CurlTransport::engine() {
  std::lock_guard<std::mutex> lock(engineMu);
  if (running) return running.get();
  auto e = std::make_unique<Engine>();
  e->multi = curl.multiInit();
  if (e->multi == nullptr) return nullptr;
  Engine* raw = e.get();
  e->thread = std::thread([raw] { raw->loop(); });
  running = std::move(e);
  return raw;
}

}  // namespace corvane
