// HttpTransport on WinHTTP, the HTTP stack of Windows: it trusts the Windows certificate store
// (where a company's IT puts its CA) and follows the system's proxy settings, and it keeps
// connections alive in a pool of the process, shared by every exchange of the transport.
//
// Each exchange runs on a thread of the transport's (ExchangeThreads), with WinHTTP's blocking
// calls, and hands the caller its answer and, for a stream, its bytes as each read returns; the
// caller's thread runs the chunk handler, and the next read waits while the bytes before it
// pile up. The caller waits in slices of kPollMillis, so a cancel or the end of the time limit
// acts at once even while a call of WinHTTP blocks.
#include <windows.h>
// After windows.h, which they need.
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "service/env_proxy.h"
#include "service/http_transport.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL
#define WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL 133
#endif
#ifndef WINHTTP_PROTOCOL_FLAG_HTTP2
#define WINHTTP_PROTOCOL_FLAG_HTTP2 0x1
#endif

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for WinHTTP may last before the cancel flag and the clock are looked at.
constexpr auto kPollMillis = std::chrono::milliseconds(50);
// The most one read asks for. A stream's event rarely fills it; a large answer takes few reads.
constexpr DWORD kReadBytes = 64 * 1024;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

// What a certificate problem was, from the flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE.
std::string certificateProblem(DWORD flags) {
  std::string what;
  auto add = [&](DWORD flag, const char* text) {
    if ((flags & flag) == 0) return;
    if (!what.empty()) what += "; ";
    what += text;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
      "the certificate comes from a CA that Windows does not trust (add the CA to the Windows "
      "certificate store)");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the certificate is for another host name");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
      "the certificate has expired or is not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the certificate has been revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
      "the certificate's revocation could not be checked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the certificate is invalid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the TLS connection failed");
  return what.empty() ? "the TLS connection failed" : what;
}

// A text a user can act on for a WinHTTP or system error code, with the code for a search.
std::string errorText(DWORD code, DWORD secureFlags = 0) {
  std::string text;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      text = "could not connect to the server (is the service running, and the URL right?)";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      text = "the server's name could not be resolved";
      break;
    case ERROR_WINHTTP_TIMEOUT:
      text = "the server did not answer in time";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      text = "the connection to the server was reset or closed";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      text = "the server's answer is not valid HTTP";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      // The words libcurl starts the same problem with, so that one search finds both.
      text = "SSL certificate problem: " + certificateProblem(secureFlags);
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Wine's WinHTTP fails a certificate that it does not trust this way, and tells nothing
      // more; Windows itself uses it for a handshake that failed for other reasons.
      text = secureFlags != 0 ? "SSL certificate problem: " + certificateProblem(secureFlags)
                              : "the TLS handshake with the server failed (is the server's "
                                "certificate from a CA in the Windows certificate store, and "
                                "does it name the host of the URL?)";
      break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      text = "the URL is not valid";
      break;
    default: {
      // The system's own words, where it has some for the code.
      wchar_t* message = nullptr;
      HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
      DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS |
                                   (winhttp != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0),
                               winhttp, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
      if (n > 0 && message != nullptr) {
        text = narrow(std::wstring_view(message, n));
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                                 text.back() == '.')) {
          text.pop_back();
        }
      }
      if (message != nullptr) LocalFree(message);
      if (text.empty()) text = "the request failed";
    }
  }
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// One exchange, shared by the caller's thread and the thread that runs it on WinHTTP, under mu.
// WinHTTP's calls block, and a read may block longer than its data takes to arrive (Wine's
// WinHTTP finishes a read at the end of a chunk only when the next chunk begins), and closing
// the handle does not cut it short. So each exchange runs on a thread of its own, and the caller
// waits for it in short slices: a cancel or the end of the time limit returns at once, and the
// thread, told that the caller has gone, closes the handles and ends when its call returns.
struct Exchange {
  Exchange(const HttpRequest& r, bool streaming) : request(r), streaming(streaming) {
    request.Cancel = nullptr;  // the caller watches it; the copy may outlive the caller's flag
    if (!streaming) request.Silence = std::chrono::milliseconds(0);
  }

  HttpRequest request;  // a copy: the thread may outlive the caller's
  const bool streaming;

  std::mutex mu;
  std::condition_variable changed;
  // Written by the exchange's thread:
  HttpResponse response;                   // status, and the body (whole mode, or an error status)
  std::string pending;                     // a 200 stream's bytes not yet taken by the caller
  Clock::time_point heard = Clock::now();  // when the answer's head or a byte last arrived
  bool finished = false;                   // the exchange is over; failure says how, when it failed
  std::optional<Failure> failure;
  bool died = false;  // the connection failed before any answer came
  // Written by the caller:
  bool gone = false;  // the caller returned; the thread stops at its next step

  // The exchange's thread ends it: with a failure (died: the connection failed before any
  // answer came), or with the answer.
  void finishWith(Failure why, bool connectionDied = false) {
    std::lock_guard<std::mutex> lock(mu);
    failure = std::move(why);
    died = connectionDied;
    finished = true;
    changed.notify_all();
  }
  void finishWith(HttpResponse answer) {
    std::lock_guard<std::mutex> lock(mu);
    response = std::move(answer);
    finished = true;
    changed.notify_all();
  }
  bool callerGone() {
    std::lock_guard<std::mutex> lock(mu);
    return gone;
  }
  void heardNow() {
    std::lock_guard<std::mutex> lock(mu);
    heard = Clock::now();
  }
  // Hands a 200 stream's bytes to the caller, once what it has not taken yet is below
  // kMaxPendingStreamBytes. False when the caller has gone.
  bool handOver(std::string_view bytes) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return gone || pending.size() < kMaxPendingStreamBytes; });
    if (gone) return false;
    pending.append(bytes);
    heard = Clock::now();
    changed.notify_all();
    return true;
  }

  // The caller gives up on the exchange for why: its thread, told that nobody waits for it any
  // more, stops at its next step. Returns why.
  Failure leave(Failure why) {
    std::lock_guard<std::mutex> lock(mu);
    gone = true;
    changed.notify_all();
    return why;
  }
  // What the caller returns once the exchange has finished; died as finishWith set it.
  Expected<HttpResponse> outcome(bool& connectionDied) {
    std::lock_guard<std::mutex> lock(mu);
    if (failure) {
      connectionDied = died;
      return *failure;
    }
    if (!response.ReadError.empty()) {
      // The service had answered; reading its body failed. The silence limit is checked by the
      // caller, well before WinHTTP's own receive limit, so this is the connection's failure.
      std::string why = response.ReadError;
      return unfinishedAnswer(std::move(response), std::move(why), streaming, false);
    }
    return std::move(response);
  }
};

// Where a request goes, as WinHTTP takes it.
struct Target {
  bool Secure = false;
  std::wstring Host;
  INTERNET_PORT Port = 0;
  std::wstring PathAndQuery;
};

Expected<Target> parseTarget(const std::string& url) {
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return fail("bad URL " + url + ": " + errorText(GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail("bad URL " + url + ": only http and https are supported");
  }
  Target t;
  t.Secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.Host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.Port = parts.nPort;
  t.PathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.PathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.PathAndQuery.empty()) t.PathAndQuery = L"/";
  return t;
}

// The session that an exchange goes through, and the credentials of the proxy that the
// environment names for it, when that proxy's URL carries some.
struct Route {
  HINTERNET Session = nullptr;
  std::wstring ProxyUser, ProxyPassword;
};

// A handle closed when it goes out of scope.
struct HandleCloser {
  HINTERNET handle;
  ~HandleCloser() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};

// The request's own handle on connect, for target's path; nullptr when WinHTTP refuses it.
HINTERNET openRequest(HINTERNET connect, const Target& target, const std::string& methodName) {
  // Paths and queries arrive escaped already and go out as they are.
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (target.Secure) flags |= WINHTTP_FLAG_SECURE;
  std::wstring method = widen(methodName);
  return WinHttpOpenRequest(connect, method.c_str(), target.PathAndQuery.c_str(), nullptr,
                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
}

// The request's options and headers. secureFlags receives the flags of a certificate problem,
// which a callback tells before the call that meets it fails. False, with the system's error,
// when WinHTTP takes no headers.
bool setUpRequest(HINTERNET h, const Route& route, const HttpRequest& request,
                  std::chrono::milliseconds timeout, DWORD& secureFlags) {
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secureFlags);
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  if (!route.ProxyUser.empty()) {
    // Copies: WinHttpSetOption takes writable buffers.
    std::wstring user = route.ProxyUser, password = route.ProxyPassword;
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                     static_cast<DWORD>(user.size()));
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                     static_cast<DWORD>(password.size()));
  }
  // WinHTTP's own limits apply to each call (its receive limit is 30 seconds by default, which
  // would cut a quiet stream); the whole exchange's limit, or a stream's silence limit, is the
  // caller's.
  int limit =
      static_cast<int>(std::min<long long>(std::max(timeout, request.Silence).count(), INT32_MAX));
  WinHttpSetTimeouts(h, limit, limit, limit, limit);

  std::wstring headers;
  for (const auto& [name, value] : request.Headers) {
    headers += widen(name) + L": " + widen(value) + L"\r\n";
  }
  return headers.empty() ||
         WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
}

// Sends the request and waits for its answer's head. False, with the system's error, when
// that failed.
bool sendRequest(HINTERNET h, const HttpRequest& request, DWORD& secureFlags) {
  const DWORD bodySize = static_cast<DWORD>(request.Body.size());
  void* body = bodySize > 0 ? const_cast<char*>(request.Body.data()) : WINHTTP_NO_REQUEST_DATA;
  return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize, bodySize,
                            reinterpret_cast<DWORD_PTR>(&secureFlags)) &&
         WinHttpReceiveResponse(h, nullptr);
}

// A failure of sendRequest that means the connection died before any answer came, and so
// perhaps before the request reached the service.
bool connectionDied(DWORD code) {
  return code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

// The answer's status, from its head.
HttpResponse readHead(HINTERNET h) {
  HttpResponse response;
  DWORD code = 0, size = sizeof code;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
  response.StatusCode = static_cast<int>(code);
  wchar_t reason[256] = {};
  size = sizeof reason - sizeof(wchar_t);
  std::string reasonText;
  if (WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, reason, &size,
                          WINHTTP_NO_HEADER_INDEX)) {
    reasonText = narrow(std::wstring_view(reason, size / sizeof(wchar_t)));
  }
  response.StatusText = statusText(response.StatusCode, reasonText);
  return response;
}

// Tells body the length that the answer's head announces, if it does; false when that is over
// the limit.
bool announceLength(HINTERNET h, AnswerBody& body) {
  wchar_t length[32] = {};
  DWORD size = sizeof length - sizeof(wchar_t);
  return !WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length,
                              &size, WINHTTP_NO_HEADER_INDEX) ||
         body.announce(std::wcstoull(length, nullptr, 10));
}

// Reads the body to its end: a 200 stream's to the caller (handOver), any other into body. A
// failure to read sets readError and ends the body; a failure returned ends the exchange.
std::optional<Failure> readBody(HINTERNET h, Exchange& x, bool ok, AnswerBody& body,
                                std::string& readError) {
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    if (x.callerGone()) return cancelledFailure();
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h, &available)) {
      readError = errorText(GetLastError());
      return std::nullopt;
    }
    if (available == 0) return std::nullopt;  // the end of the body
    DWORD got = 0;
    if (!WinHttpReadData(h, buffer.data(), std::min<DWORD>(available, kReadBytes), &got)) {
      readError = errorText(GetLastError());
      return std::nullopt;
    }
    if (got == 0) return std::nullopt;
    std::string_view bytes(buffer.data(), got);
    if (!ok) {
      x.heardNow();
      body.addErrorPart(bytes);
    } else if (x.streaming) {
      // A stream's bytes count as heard when the caller can have them, in handOver.
      if (!x.handOver(bytes)) return std::nullopt;  // the caller has gone
    } else {
      x.heardNow();
      if (!body.addWhole(bytes)) return fail(tooLargeText(body.limit()));
    }
  }
}

// Runs one exchange to its end on the calling thread (the exchange's own).
void runExchange(const Route& route, const Target& target, Exchange& x,
                 std::chrono::milliseconds timeout) {
  const HttpRequest& request = x.request;
  HandleCloser connect{WinHttpConnect(route.Session, target.Host.c_str(), target.Port, 0)};
  if (connect.handle == nullptr) return x.finishWith(fail(errorText(GetLastError())));
  HandleCloser handle{openRequest(connect.handle, target, request.Method)};
  if (handle.handle == nullptr) return x.finishWith(fail(errorText(GetLastError())));
  HINTERNET h = handle.handle;
  DWORD secureFlags = 0;
  if (!setUpRequest(h, route, request, timeout, secureFlags)) {
    return x.finishWith(fail(errorText(GetLastError())));
  }
  if (!sendRequest(h, request, secureFlags)) {
    DWORD code = GetLastError();
    return x.finishWith(fail(errorText(code, secureFlags)), connectionDied(code));
  }
  x.heardNow();

  HttpResponse response = readHead(h);
  const bool ok = response.StatusCode == 200;
  AnswerBody body(request.MaxBody);
  if (ok && !x.streaming && !announceLength(h, body)) {
    return x.finishWith(fail(tooLargeText(body.limit())));
  }
  if (std::optional<Failure> failure = readBody(h, x, ok, body, response.ReadError)) {
    return x.finishWith(std::move(*failure));
  }
  response.Body = body.take();
  x.finishWith(std::move(response));
}

// The threads that run exchanges, kept for the next one rather than ended after each: threads
// that end (detached) by the hundred while others start crashed the program now and then in
// the thread library's own locks (winpthreads, under Wine). A thread stays with an exchange that
// its caller gave up on until WinHTTP lets go of it. Never destroyed: such a thread may still be
// in a call of WinHTTP when the program ends.
class ExchangeThreads {
 public:
  static ExchangeThreads& instance() {
    static ExchangeThreads* threads = new ExchangeThreads;
    return *threads;
  }

  void run(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu);
    jobs.push_back(std::move(job));
    if (idle < jobs.size()) Thread([this] { work(); }).detach();
    wake.notify_one();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return !jobs.empty(); });
      --idle;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  size_t idle = 0;  // threads waiting for a job
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr) {
    *reinterpret_cast<DWORD*>(context) = *static_cast<DWORD*>(info);
  }
}

// Opens a session: with the system's proxy settings (no proxy), none (Direct) or the one named
// proxyName. nullptr, with the system's error, when WinHTTP opens none.
HINTERNET openSession(const std::optional<EnvProxy>& proxy, const std::wstring& proxyName) {
  if (!proxy) {
    // The system's proxy settings, automatic configuration included (Windows 8.1 and later);
    // the older default where that is not known.
    HINTERNET session = WinHttpOpen(L"corvane-acp", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session != nullptr) return session;
    return WinHttpOpen(L"corvane-acp", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (proxy->Direct) {
    return WinHttpOpen(L"corvane-acp", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return WinHttpOpen(L"corvane-acp", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.c_str(),
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

// The options every session takes, and the callback that tells a certificate's problem.
void setUpSession(HINTERNET session) {
  WinHttpSetStatusCallback(session, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  // As many connections to the service as turns may run at once (the bridge runs at most 32
  // service requests together); WinHTTP's default would queue the rest behind them.
  DWORD connections = 64;
  WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections, sizeof connections);
  WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &connections,
                   sizeof connections);
  // HTTP/2 where the system has it (Windows 10 1607 and later); HTTP/1.1 elsewhere.
  DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
}

class WinHttpTransport : public HttpTransport {
 public:
  explicit WinHttpTransport(std::chrono::milliseconds timeout) : timeout(timeout) {}
  ~WinHttpTransport() override = default;

  Expected<HttpResponse> send(const HttpRequest& request) override {
    return perform(request, nullptr);
  }
  Expected<HttpResponse> stream(const HttpRequest& request, const ChunkHandler& onChunk) override {
    return perform(request, &onChunk);
  }

 private:
  Expected<HttpResponse> perform(const HttpRequest& request, const ChunkHandler* onChunk);
  // One attempt; died: the connection failed before any answer came.
  Expected<HttpResponse> attempt(const HttpRequest& request, const ChunkHandler* onChunk,
                                 Clock::time_point deadline, bool& died);
  // The exchange of request, started on a thread of ExchangeThreads.
  Expected<std::shared_ptr<Exchange>> start(const HttpRequest& request,
                                            const ChunkHandler* onChunk);
  // Waits until x has finished, handing a stream's bytes to onChunk as they come. A failure
  // when the caller left x before that: a cancel, the handler's failure or a time limit.
  std::optional<Failure> waitForEnd(Exchange& x, const HttpRequest& request,
                                    const ChunkHandler* onChunk, Clock::time_point deadline);
  // The route of a request: the session for its proxy, made at the first request that takes
  // it; its connection pool serves every exchange that takes the same proxy. That is the proxy
  // that the environment names for the target, or else the system's settings. It is chosen per
  // session, not per request, because Wine's WinHTTP ignores a proxy set on a request; the
  // service's URLs all take one proxy, so in practice there is one session.
  Expected<Route> routeFor(const Target& target);
  // The session of routeFor's key, opened at its first use: with the system's proxy settings
  // (no proxy), none (Direct) or the one named proxyName.
  Expected<HINTERNET> sessionFor(const std::wstring& key, const std::optional<EnvProxy>& proxy,
                                 const std::wstring& proxyName);

  std::chrono::milliseconds timeout;
  std::mutex mu;  // guards sessions
  // Each proxy's session, never closed: an exchange that its caller gave up on may still use it.
  std::vector<std::pair<std::wstring, HINTERNET>> sessions;
};

// A kept-alive connection that the server closed while the request went out fails the exchange
// before any answer: WinHTTP (Wine's at least) reports it and does not send the request again.
// This transport sends it again, on a fresh connection, only when it is a GET, which changes
// nothing at the service: any other request, a run say, may already be under way there.
Expected<HttpResponse> WinHttpTransport::perform(const HttpRequest& request,
                                                 const ChunkHandler* onChunk) {
  const Clock::time_point deadline = Clock::now() + timeout;
  if (Status ready = readyToSend(request); !ready.ok()) return ready.error();
  for (int tries = 0;; ++tries) {
    bool died = false;
    Expected<HttpResponse> result = attempt(request, onChunk, deadline, died);
    if (result.ok() || !died) return result;
    if (!maySendAgain(request)) return fail(kNotSentAgainText);
    if (tries > 0) return result;
  }
}

Expected<HttpResponse> WinHttpTransport::attempt(const HttpRequest& request,
                                                 const ChunkHandler* onChunk,
                                                 Clock::time_point deadline, bool& died) {
  Expected<std::shared_ptr<Exchange>> started = start(request, onChunk);
  if (!started.ok()) return started.error();
  Exchange& x = *started.value();
  if (std::optional<Failure> left = waitForEnd(x, request, onChunk, deadline)) return *left;
  return x.outcome(died);
}

Expected<std::shared_ptr<Exchange>> WinHttpTransport::start(const HttpRequest& request,
                                                            const ChunkHandler* onChunk) {
  Expected<Target> target = parseTarget(request.URL);
  if (!target.ok()) return target.error();
  Expected<Route> route = routeFor(target.value());
  if (!route.ok()) return route.error();
  auto x = std::make_shared<Exchange>(request, onChunk != nullptr);
  ExchangeThreads::instance().run([x, route = route.value(), target = target.value(),
                                   limit = timeout] { runExchange(route, target, *x, limit); });
  return x;
}

std::optional<Failure> WinHttpTransport::waitForEnd(Exchange& x, const HttpRequest& request,
                                                    const ChunkHandler* onChunk,
                                                    Clock::time_point deadline) {
  // A stream that names a silence limit may run as long as the service keeps sending; the time
  // its handler takes is not the service's silence.
  const auto silence = onChunk != nullptr ? request.Silence : std::chrono::milliseconds(0);
  Clock::time_point handled = Clock::now();
  std::string bytes;
  std::unique_lock<std::mutex> lock(x.mu);
  for (;;) {
    x.changed.wait_for(lock, kPollMillis, [&] { return x.finished || !x.pending.empty(); });
    if (!x.pending.empty()) {
      bytes.swap(x.pending);
      x.changed.notify_all();  // room for the next read
      lock.unlock();
      if (cancelRequested(request)) return x.leave(cancelledFailure());
      Status result = (*onChunk)(bytes);
      bytes.clear();
      if (!result.ok()) return x.leave(result.error());
      handled = Clock::now();
      lock.lock();
      continue;
    }
    if (x.finished) return std::nullopt;
    std::optional<Failure> why;
    if (cancelRequested(request)) {
      why = cancelledFailure();
    } else if (silence.count() > 0 && Clock::now() >= std::max(x.heard, handled) + silence) {
      why = fail(silenceLimitText(silence));
    } else if (silence.count() == 0 && Clock::now() >= deadline) {
      why = fail(exchangeLimitText(timeout));
    }
    if (why) {
      lock.unlock();
      return x.leave(std::move(*why));
    }
  }
}

Expected<Route> WinHttpTransport::routeFor(const Target& target) {
  std::optional<EnvProxy> proxy = proxyFromEnvironment(target.Secure, narrow(target.Host));
  // WinHTTP speaks plain HTTP to a proxy (CONNECT for https:// services), and nothing else.
  if (proxy && !proxy->Direct && proxy->Scheme != "http") {
    return fail("the proxy that the environment names is a " + proxy->Scheme +
                ":// proxy, and WinHTTP can use only http:// proxies");
  }
  std::wstring proxyName = proxy && !proxy->Direct ? widen(proxy->HostPort) : L"";
  std::wstring key = !proxy ? L"system" : proxy->Direct ? L"direct" : L"via " + proxyName;
  Route route;
  if (proxy) {
    route.ProxyUser = widen(proxy->User);
    route.ProxyPassword = widen(proxy->Password);
  }
  Expected<HINTERNET> session = sessionFor(key, proxy, proxyName);
  if (!session.ok()) return session.error();
  route.Session = session.value();
  return route;
}

Expected<HINTERNET> WinHttpTransport::sessionFor(const std::wstring& key,
                                                 const std::optional<EnvProxy>& proxy,
                                                 const std::wstring& proxyName) {
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [known, session] : sessions) {
    if (known == key) return session;
  }
  HINTERNET session = openSession(proxy, proxyName);
  if (session == nullptr) return fail("could not set up WinHTTP: " + errorText(GetLastError()));
  setUpSession(session);
  sessions.emplace_back(key, session);
  return session;
}

// The version of Windows as the system itself reports it (RtlGetVersion is not subject to the
// compatibility shims of GetVersionEx), and Wine's when running under it.
std::string systemName() {
  std::string name = "Windows";
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return name;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto getVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (getVersion != nullptr && getVersion(&info) == 0) {
    name += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
            "." + std::to_string(info.dwBuildNumber);
  }
  using WineVersionFn = const char*(CDECL*)();
  auto wineVersion = reinterpret_cast<WineVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (wineVersion != nullptr) {
    name += ", Wine ";
    name += wineVersion();
  }
  return name;
}

}  // namespace

std::unique_ptr<HttpTransport> newHttpTransport(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpTransport>(timeout);
}

// winhttp.dll is among the program's imports, loaded and initialised before main. What a
// transport's first request sets up beyond that is its own: the session for the request's proxy
// (WinHttpOpen), which depends on the target and the environment, and the first exchange
// thread. So there is nothing to load ahead.
void HttpLibraryPreload::start() {}

std::string describeHttpLibrary() {
  std::string text = "WinHTTP (";
  text += systemName();
  text += ')';
  return text;
}

}  // namespace corvane
