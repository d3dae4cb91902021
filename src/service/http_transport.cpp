/*
 * Holds the helpers that both HTTP transports share. They build status and limit texts, compare
 * and check header names, decide which requests may be retried, and cap how much of an answer body
 * is kept. AnswerBody is fed through announce/addWhole for a 200 body, or addErrorPart for any
 * other status, and its bytes are then taken once.
 */
#include "service/http_transport.h"

#include <algorithm>
#include <cctype>

namespace corvane {

namespace {

// The reason phrase for a status line that carries none (HTTP/2 sends only the code).
const char* standardReason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// CR, LF or NUL in a header would let a value end the header early and add lines of its own.
bool isValidHeaderPart(std::string_view s) {
  // Checks both the CR/LF set and NUL. A NUL inside a string_view would end a char* set, so it is
  // searched for separately.
  return s.find_first_of("\r\n") == s.npos && s.find('\0') == s.npos;
}

}  // namespace

const char* const kNotSentAgainText =
    "the connection closed after the request was sent, before any answer; it was not sent "
    "again, as the service may have acted on it";

std::string statusText(int code, std::string_view reason) {
  std::string text = std::to_string(code);
  // An empty reason falls back to the standard phrase. For example, statusText(404, "") gives "404
  // Not Found", while an unlisted code such as 299 gives just "299".
  if (reason.empty()) reason = standardReason(code);
  if (!reason.empty()) {
    text += ' ';
    text.append(reason);
  }
  return text;
}

bool sameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.Headers) {
    if (sameHeaderName(key, name)) return true;
  }
  return false;
}

Status checkHeaders(const HttpRequest& request) {
  for (const auto& [name, value] : request.Headers) {
    if (name.empty() || !isValidHeaderPart(name) || name.find_first_of(":; ") != name.npos) {
      return fail("invalid header field name");
    }
    // The value is never quoted: it may be a secret.
    if (!isValidHeaderPart(value)) return fail("invalid header field value for \"" + name + "\"");
  }
  return std::monostate{};
}

Failure cancelledFailure() {
  return fail("cancelled", Failure::Kind::Cancelled);
}

Status readyToSend(const HttpRequest& request) {
  // Cancellation is checked before the headers, so a cancelled request fails as Cancelled even
  // when its headers are also invalid.
  if (cancelRequested(request)) return cancelledFailure();
  return checkHeaders(request);
}

bool maySendAgain(const HttpRequest& request) {
  return request.Method == "GET";
}

bool AnswerBody::announce(uint64_t length) {
  if (length > maxBody) return false;
  // The cast cannot narrow, because length is at most maxBody, which is a size_t.
  bytes.reserve(static_cast<size_t>(length));
  return true;
}

bool AnswerBody::addWhole(std::string_view piece) {
  // The min keeps the subtraction from wrapping below zero. For example, with limit 10 and 8 bytes
  // held, a 3-byte piece finds only 2 bytes of room and is refused.
  if (piece.size() > maxBody - std::min(bytes.size(), maxBody)) return false;
  bytes.append(piece);
  return true;
}

void AnswerBody::addErrorPart(std::string_view piece) {
  size_t room = kMaxErrorBodyBytes - std::min(bytes.size(), kMaxErrorBodyBytes);
  // Keeps only what fits and drops the rest. With 65530 bytes held and a 100-byte piece, only 6
  // bytes are appended.
  bytes.append(piece.substr(0, std::min(piece.size(), room)));
}

Expected<HttpResponse> unfinishedAnswer(HttpResponse response, std::string why, bool streaming,
                                        bool limitPassed) {
  // Only a stream's 200 body has already gone to the handler, so only that case becomes a failure.
  // A time limit reports Other rather than ConnectionLost.
  if (streaming && response.StatusCode == 200) {
    return fail(std::move(why), limitPassed ? Failure::Kind::Other : Failure::Kind::ConnectionLost);
  }
  response.ReadError = std::move(why);
  return response;
}

namespace {

// 300000 ms as "300", 500 ms as "0.5": whole seconds where the limit is one.
std::string secondsText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (long long rest = ms % 1000; rest != 0) {
    // Adding 1000 pads the remainder to three digits before the leading 1 is cut off. For example,
    // 1005 ms gives "005" and so "1.005", and 1500 ms gives "500", trimmed to "1.5".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace

std::string exchangeLimitText(std::chrono::milliseconds limit) {
  return "the exchange took longer than its " + secondsText(limit) + "-second limit";
}

std::string silenceLimitText(std::chrono::milliseconds limit) {
  // Uses the singular only for exactly one second. A limit of 1.5 seconds still reads "1.5
  // seconds".
  return "the service sent nothing for " + secondsText(limit) +
         (limit == std::chrono::seconds(1) ? " second" : " seconds") +
         ", the limit for a silent stream";
}

std::string tooLargeText(size_t limit) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Whole mebibytes are shown as MiB, so 256 << 20 reads "256 MiB". A limit such as 1.5 MiB is
  // shown in bytes.
  std::string size = limit >= kMiB && limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                                        : std::to_string(limit) + " bytes";
  return "the answer is larger than the " + size + " limit";
}

HttpLibraryPreload::~HttpLibraryPreload() {
  // Waits for the library load to end, so that its initialisers are finished before the process's
  // exit clean-up runs.
  if (loader.joinable()) loader.join();
}

}  // namespace corvane
