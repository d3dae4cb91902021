#include "service/curl_transport.h"

// The transport names CURLOPT_PROTOCOLS, which newer headers mark as deprecated, for the
// libcurl releases that lack its successor.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane {

namespace {

// How long one wait for network activity may last before the cancel flag and the clock are
// looked at again: a client that has asked to stop is not kept waiting on a silent connection.
constexpr long long kPollMillis = 50;
// A transfer's receive buffer: larger than the 32 KiB that libcurl's HTTP/2 code reads from the
// socket at once (see the comment above CurlTransport::Driver). libcurl's default is 16 KiB.
constexpr long kReceiveBufferBytes = 64 * 1024;

// libcurl and the thirty-odd libraries it pulls in (TLS, Kerberos, LDAP, ...) take tens of
// milliseconds in the dynamic loader and their initialisers. Linked in, they would hold up every
// start-up and so the answer to initialize. So the library is opened with dlopen, by the first
// request or before it by HttpLibraryPreload on a thread of its own while the bridge waits for
// the editor, and reached through this table; the headers still give the types and constants.
// Each member is named after the function it holds, in camelCase, since curl.h may define the
// real names as macros.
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
  const char* (*multiStrerror)(CURLMcode);
  CURLSH* (*shareInit)();
  CURLSHcode (*shareSetopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*shareCleanup)(CURLSH*);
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

// The library by the name the system gives it: Linux distributions install libcurl.so.4 in the
// loader's path; macOS ships /usr/lib/libcurl.4.dylib as part of the system (in the shared cache
// of system libraries since macOS 11, opened by its full path all the same). There a user cannot
// replace it, so a too old one comes with a word on what to do: macOS 11 ships 7.64.1, macOS 12
// and later newer ones than the minimum.
#ifdef __APPLE__
constexpr const char* kCurlLibrary = "/usr/lib/libcurl.4.dylib";
constexpr const char* kCurlUpgradeHint = " (macOS 12 or later has it)";
#else
constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr const char* kCurlUpgradeHint = "";
#endif

// Fills the table; false when the library lacks one of its functions (dlerror says which).
bool resolveAll(void* library, CurlApi& api) {
  return resolve(library, "curl_global_init", api.globalInit) &&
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
         resolve(library, "curl_multi_strerror", api.multiStrerror) &&
         resolve(library, "curl_share_init", api.shareInit) &&
         resolve(library, "curl_share_setopt", api.shareSetopt) &&
         resolve(library, "curl_share_cleanup", api.shareCleanup) &&
         resolve(library, "curl_slist_append", api.slistAppend) &&
         resolve(library, "curl_slist_free_all", api.slistFreeAll) &&
         resolve(library, "curl_version_info", api.versionInfo);
}

// "libcurl 8.5.0 (OpenSSL/3.0.13, HTTP/2)"
std::string describeCurl(const curl_version_info_data& info) {
  std::string text = std::string("libcurl ") + (info.version != nullptr ? info.version : "?");
  std::string tls = info.ssl_version != nullptr ? info.ssl_version : "";
  text += " (" + (tls.empty() ? std::string("no TLS") : tls);
  if ((info.features & CURL_VERSION_HTTP2) != 0) text += ", HTTP/2";
  return text + ")";
}

// Opens libcurl, fills the table and runs its global set-up; on whichever thread comes first,
// HttpLibraryPreload's or a request's, the others waiting for it in call_once. The library stays
// loaded for the life of the process: handles and connection caches may outlive any one
// transport.
void loadCurl() {
  void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    curlLoadError = std::string("libcurl ") + kMinCurlText +
                    " or newer is needed and could not be loaded: " + lastDlError();
    return;
  }
  CurlApi api{};
  // The version first: a release older than the minimum may lack a function (curl_multi_poll
  // came in 7.66; macOS 11 ships 7.64.1), and the version is the clearer reason.
  const curl_version_info_data* info = nullptr;
  if (resolve(library, "curl_version_info", api.versionInfo)) {
    info = api.versionInfo(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < kMinCurlVersion) {
      std::string version = info != nullptr && info->version != nullptr ? info->version : "?";
      curlLoadError = "libcurl " + version + " was found, but " + kMinCurlText +
                      " or newer is needed" + kCurlUpgradeHint;
      return;
    }
  }
  // Without curl_version_info this fails too, so info is known past it.
  if (!resolveAll(library, api)) {
    curlLoadError = std::string("libcurl ") + kMinCurlText +
                    " or newer is needed; the one found lacks a function: " + lastDlError();
    return;
  }
  curlDescription = describeCurl(*info);
  curl = api;
  curl.globalInit(CURL_GLOBAL_DEFAULT);
}

enum class BodyMode { Whole, Stream };

using Clock = std::chrono::steady_clock;

// One exchange in progress: what libcurl's callbacks need and what they found. Everything runs
// on the caller's thread, so nothing here is shared with another thread.
struct Transfer {
  Transfer(const HttpRequest& r, BodyMode m, const HttpTransport::ChunkHandler* h)
      : request(r), mode(m), onChunk(h), body(r.MaxBody) {}

  const HttpRequest& request;
  BodyMode mode;
  const HttpTransport::ChunkHandler* onChunk;  // a stream's handler; null for a whole body

  int statusCode = 0;      // of the last status line; 0 until one arrived
  std::string statusText;  // the last status line after "HTTP/x.y "
  AnswerBody body;
  bool cancelled = false;
  bool tooLarge = false;  // a 200 body to be held whole outgrew request.MaxBody
  // A 200 stream's bytes that the handler has not had yet: gathered over one round of reading,
  // so that a burst of events becomes one call (and one write to the editor), and never more
  // than kMaxPendingStreamBytes of it.
  std::string pending;
  // The handler's failure: the transfer ends, and what is still on its way is dropped.
  std::optional<Failure> handlerFailure;
  // When the server was last heard from: a byte of the answer arrived, or the handler gave the
  // transfer back (while it runs, nothing is read, so the server's silence is not counted).
  Clock::time_point lastHeard = Clock::now();
  // Some of the request (its head or body) went out on the connection. libcurl sends a request
  // once more on a new connection when a reused one dies before any answer byte; once any byte
  // went out the service may have acted on it, so that second attempt is refused instead.
  bool requestWentOut = false;
  bool replayRefused = false;
  size_t bodyOffset = 0;  // how much of the body onRead has handed to libcurl

  bool cancelRequested() {
    if (corvane::cancelRequested(request)) cancelled = true;
    return cancelled;
  }
  // A final (not 1xx) status line has arrived.
  bool statusKnown() const { return statusCode >= 200; }

  // Hands what waits to the handler. False once the handler has failed or the caller cancelled.
  bool deliver() {
    if (handlerFailure || cancelRequested()) return false;
    if (pending.empty()) return true;
    Status handled = (*onChunk)(pending);
    pending.clear();
    lastHeard = Clock::now();
    if (!handled.ok()) handlerFailure = handled.error();
    return !handlerFailure;
  }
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
  t.lastHeard = Clock::now();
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
    if (std::optional<uint64_t> length = contentLength(line); length && !t.body.announce(*length)) {
      t.tooLarge = true;
      return 0;
    }
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  size_t n = size * count;
  if (t.cancelRequested()) return 0;
  t.lastHeard = Clock::now();
  if (t.statusCode != 200) {
    t.body.addErrorPart(std::string_view(data, n));
    return n;
  }
  if (t.mode == BodyMode::Stream) {
    // Full: the handler takes what waits now, and libcurl reads on only once it returns.
    if (t.pending.size() + n > kMaxPendingStreamBytes && !t.deliver()) return 0;  // aborts
    t.pending.append(data, n);
    return n;
  }
  if (!t.body.addWhole(std::string_view(data, n))) {
    t.tooLarge = true;
    return 0;  // aborts the transfer
  }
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
  if (!t.requestWentOut || maySendAgain(t.request)) return CURL_PREREQFUNC_OK;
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

// Runs the transfer of easy on multi to its end, on the caller's thread. It ends when libcurl
// finishes it (result), when libcurl's multi handle fails (multiError), when the caller cancels
// or the handler fails (both in t), or when a time limit passes (limitPassed, its text). An
// unfinished transfer is removed from multi, which aborts it and closes its connection.
struct Ending {
  std::optional<CURLcode> result;
  CURLMcode multiError = CURLM_OK;
  std::optional<std::string> limitPassed;
};

// How long the transfer may take: the whole exchange (exchange), or, for a stream that names
// one, as long as the server is never silent for longer than silence.
struct Limits {
  std::chrono::milliseconds exchange;
  std::chrono::milliseconds silence{0};
};

Ending drive(CURLM* multi, CURL* easy, Transfer& t, const Limits& limits) {
  Ending end;
  if (CURLMcode added = curl.multiAddHandle(multi, easy); added != CURLM_OK) {
    end.multiError = added;
    return end;
  }
  const Clock::time_point start = Clock::now();
  t.lastHeard = start;
  for (;;) {
    int running = 0;
    CURLMcode performed = curl.multiPerform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl.multiInfoRead(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) end.result = msg->data.result;
    }
    // What this round read reaches the handler before the next round reads more.
    if (t.mode == BodyMode::Stream && !t.deliver()) break;
    if (end.result || t.cancelRequested()) break;
    if (performed != CURLM_OK) {
      end.multiError = performed;
      break;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline = start + limits.exchange;
    if (limits.silence.count() > 0) deadline = t.lastHeard + limits.silence;
    if (now >= deadline) {
      end.limitPassed = limits.silence.count() > 0 ? silenceLimitText(limits.silence)
                                                   : exchangeLimitText(limits.exchange);
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1);
    int waitMillis = static_cast<int>(std::min<long long>(wait.count(), kPollMillis));
    curl.multiPoll(multi, nullptr, 0, waitMillis, nullptr);
  }
  curl.multiRemoveHandle(multi, easy);
  return end;
}

// The request's headers as libcurl takes them; false when out of memory.
bool listHeaders(const HttpRequest& request, HeaderList& headers) {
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
  return listed;
}

// Where the request goes and how its answer comes back: into t, through the callbacks above.
void setUpTransfer(CURL* easy, Transfer& t, const HeaderList& headers, char* errorBuffer) {
  curl.easySetopt(easy, CURLOPT_URL, t.request.URL.c_str());
  if (curl.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    // Before 7.85 the same list is a bit mask.
    curl.easySetopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  }
  // Path segments arrive escaped already; "/../" must reach the server as sent.
  curl.easySetopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl.easySetopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl.easySetopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl.easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easySetopt(easy, CURLOPT_HEADERDATA, &t);
  curl.easySetopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl.easySetopt(easy, CURLOPT_WRITEDATA, &t);
  curl.easySetopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
  curl.easySetopt(easy, CURLOPT_DEBUGDATA, &t);
  curl.easySetopt(easy, CURLOPT_VERBOSE, 1L);
}

// The certificates that the service and an HTTPS proxy are checked against, where not the
// default ones.
void setTrust(CURL* easy, const TlsTrust& trust) {
  if (!trust.CAFile.empty()) {
    curl.easySetopt(easy, CURLOPT_CAINFO, trust.CAFile.c_str());
    curl.easySetopt(easy, CURLOPT_PROXY_CAINFO, trust.CAFile.c_str());
  }
  if (!trust.CADir.empty()) {
    curl.easySetopt(easy, CURLOPT_CAPATH, trust.CADir.c_str());
    curl.easySetopt(easy, CURLOPT_PROXY_CAPATH, trust.CADir.c_str());
  }
}

// The method and the body, and the guard against sending a request again once some of it went
// out (see Transfer::requestWentOut).
void setMethodAndBody(CURL* easy, Transfer& t) {
  const HttpRequest& request = t.request;
  // Since 7.80 libcurl asks before every attempt to send; before, see onRead and onSeek.
  curl.easySetopt(easy, CURLOPT_PREREQDATA, &t);
  const bool asksBeforeSending =
      curl.easySetopt(easy, CURLOPT_PREREQFUNCTION, onPrerequest) == CURLE_OK;
  if (request.Method == "GET") {
    curl.easySetopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.Method != "POST")
    curl.easySetopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  // Set even when empty, so an empty POST still says "Content-Length: 0".
  curl.easySetopt(easy, CURLOPT_POST, 1L);
  curl.easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  if (asksBeforeSending) {
    curl.easySetopt(easy, CURLOPT_POSTFIELDS, request.Body.c_str());
    return;
  }
  curl.easySetopt(easy, CURLOPT_READFUNCTION, onRead);
  curl.easySetopt(easy, CURLOPT_READDATA, &t);
  curl.easySetopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
  curl.easySetopt(easy, CURLOPT_SEEKDATA, &t);
  // With no body there is nothing to rewind, so libcurl would send such a request again
  // without asking. It goes on a new connection instead: libcurl only ever sends a request
  // again when a connection it reused dies.
  if (request.Body.empty()) curl.easySetopt(easy, CURLOPT_FRESH_CONNECT, 1L);
}

// Why the transfer ended before its answer was whole for a reason of our own or of the
// multi handle's, if it did: the handler's failure (unchanged), a cancel, a 200 body over its
// limit, a request that would have gone out again.
std::optional<Failure> stopped(const Transfer& t, const Ending& end) {
  if (t.handlerFailure) return *t.handlerFailure;
  if (t.cancelled) return cancelledFailure();
  if (t.tooLarge) return fail(tooLargeText(t.request.MaxBody));
  if (t.replayRefused) return fail(kNotSentAgainText);
  if (end.multiError != CURLM_OK) return fail(curl.multiStrerror(end.multiError));
  return std::nullopt;
}

// What the exchange returns once the transfer is over.
Expected<HttpResponse> outcome(CURL* easy, Transfer& t, const Ending& end,
                               const char* errorBuffer) {
  if (std::optional<Failure> failure = stopped(t, end)) return *failure;

  // Why the answer is not whole, when it is not.
  std::optional<std::string> readError = end.limitPassed;
  if (!readError && end.result.value_or(CURLE_OK) != CURLE_OK) {
    readError = curlFailure(*end.result, errorBuffer).Text;
  }
  if (readError && !t.statusKnown()) return fail(*readError);

  HttpResponse response;
  if (t.statusKnown()) {
    response.StatusCode = t.statusCode;
  } else {
    long responseCode = 0;
    curl.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
    response.StatusCode = static_cast<int>(responseCode);
  }
  response.StatusText = t.statusText;
  response.Body = t.body.take();
  if (readError) {
    // libcurl gave up on the connection, unless a time limit of ours ended the transfer.
    return unfinishedAnswer(std::move(response), std::move(*readError), t.mode == BodyMode::Stream,
                            end.limitPassed.has_value());
  }
  return response;
}

}  // namespace

// How exchanges run. Each exchange runs on its caller's thread, on a driver of its own: a
// multi handle with one easy handle, taken from a pool and given back when the exchange is
// over. The caller's thread drives the transfer, and a stream's body callback hands its bytes
// to the caller's handler on that same thread, a round of reading at a time. While the handler
// works (an editor that reads slowly holds up its writes), nothing more is read from that
// connection, so the service is held back by TCP's or HTTP/2's own flow control, and memory
// stays bounded by kMaxPendingStreamBytes and the socket's buffers. Blocking in the body
// callback is libcurl's plainest path, the same in every release.
//
// Why not one network thread for every transfer, with HTTP/2 streams of several turns on one
// connection: such a thread must pause the transfer whose reader falls behind, and libcurl's
// pause and unpause have stalled transfers in one release after another; worse, libcurl 7.88
// loses the end of an HTTP/2 stream that shares its connection with others. When one transfer
// reads the socket, the data of another stream goes into that stream's buffer, and once that
// buffer is full nghttp2 is stopped in the middle of the frame; if that was the stream's last
// frame and nothing more comes on the wire, nothing ever makes nghttp2 finish it, and the
// transfer waits for an end that has already arrived (its turn never ended; paused or not,
// seen in one round in five of three large turns at once). So here no transfer is paused, and
// a connection carries one stream at a time; the receive buffer (kReceiveBufferBytes) is
// larger than what libcurl reads from the socket at once, so that even a lone stream's buffer
// never fills in the middle of a read.
//
// Sharing: a connection stays with the driver that opened it, and the pool hands out the
// driver given back last, so the requests of one turn, and the turns after it, reuse the
// connection that the one before left idle. Exchanges at the same time each have connections
// of their own, so a slow reader holds up nobody else. DNS answers and TLS sessions are shared
// by every driver: a new connection to the service resumes its TLS session rather than make a
// full handshake.
//
// Time: the caller's thread waits for the network in slices of at most kPollMillis, and between
// them looks at the cancel flag and the clock: a whole exchange has the transport's time
// limit; a stream that names a silence limit has no limit on its length, only on how long the
// service may send nothing.
struct CurlTransport::Driver {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Driver() {
    if (easy != nullptr) curl.easyCleanup(easy);
    if (multi != nullptr) curl.multiCleanup(multi);
  }
};

// The drivers not in use, and what all drivers share. Locks: mu guards idle; libcurl takes
// shareLocks through lockShared around its use of the shared DNS cache and TLS sessions.
struct CurlTransport::Pool {
  // Idle drivers beyond these are closed, with their connections: as many as the turns that an
  // editor runs at once in practice.
  static constexpr size_t kMaxIdle = 8;

  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::mutex mu;
  std::vector<std::unique_ptr<Driver>> idle;

  ~Pool() {
    idle.clear();  // their easy handles leave the share first
    if (share != nullptr) curl.shareCleanup(share);
  }

  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
    static_cast<Pool*>(pool)->shareLocks[data].lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* pool) {
    static_cast<Pool*>(pool)->shareLocks[data].unlock();
  }

  bool start() {
    share = curl.shareInit();
    if (share == nullptr) return false;
    curl.shareSetopt(share, CURLSHOPT_LOCKFUNC, lockShared);
    curl.shareSetopt(share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl.shareSetopt(share, CURLSHOPT_USERDATA, this);
    curl.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return true;
  }

  // The driver given back last, or a new one; nullptr when libcurl cannot make one.
  std::unique_ptr<Driver> take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Driver> driver = std::move(idle.back());
        idle.pop_back();
        return driver;
      }
    }
    auto driver = std::make_unique<Driver>();
    driver->multi = curl.multiInit();
    driver->easy = curl.easyInit();
    if (driver->multi == nullptr || driver->easy == nullptr) return nullptr;
    curl.easySetopt(driver->easy, CURLOPT_SHARE, share);  // kept by curl_easy_reset
    return driver;
  }

  void give(std::unique_ptr<Driver> driver) {
    curl.easyReset(driver->easy);  // forgets the exchange's options and pointers
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(driver));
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
  if (Status ready = readyToSend(request); !ready.ok()) return ready.error();

  std::call_once(curlInitOnce, loadCurl);
  if (!curlLoadError.empty()) return fail(curlLoadError);
  Pool* p = pool();
  std::unique_ptr<Driver> driver = p != nullptr ? p->take() : nullptr;
  if (driver == nullptr) return fail("could not set up the HTTP client");
  // The driver goes back to the pool, reset, on every way out.
  struct GiveBack {
    Pool* pool;
    std::unique_ptr<Driver>& driver;
    ~GiveBack() { pool->give(std::move(driver)); }
  } giveBack{p, driver};
  CURL* easy = driver->easy;

  Transfer t(request, mode, onChunk);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  if (!listHeaders(request, headers)) return fail("out of memory building the request headers");
  setUpTransfer(easy, t, headers, errorBuffer);
  setTrust(easy, trust);
  setMethodAndBody(easy, t);

  Limits limits{timeout};
  if (mode == BodyMode::Stream) limits.silence = request.Silence;
  Ending end = drive(driver->multi, easy, t, limits);
  return outcome(easy, t, end, errorBuffer);
}

std::unique_ptr<HttpTransport> newHttpTransport(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlTransport>(timeout);
}

void HttpLibraryPreload::start() {
  std::call_once(started, [this] {
    try {
      loader = Thread([] { std::call_once(curlInitOnce, loadCurl); });
    } catch (const std::system_error&) {
      // No thread to be had: the first request loads libcurl itself, as it would anyway.
    }
  });
}

std::string describeHttpLibrary() {
  std::call_once(curlInitOnce, loadCurl);
  return curlLoadError.empty() ? curlDescription : curlLoadError;
}

CurlTransport::Pool* CurlTransport::pool() {
  std::lock_guard<std::mutex> lock(poolMu);
  if (drivers) return drivers.get();
  auto p = std::make_unique<Pool>();
  if (!p->start()) return nullptr;
  drivers = std::move(p);
  return drivers.get();
}

}  // namespace corvane
