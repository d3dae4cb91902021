/*
 * Plays a queue of scripted answers back as HTTP responses while recording every request. send()
 * joins all pieces into one body, and stream() feeds a 200 body to the chunk handler piece by
 * piece. Both take their answer from next(), which logs the request and pops the queue under the
 * mutex.
 */
#include "support/fake_transport.h"

namespace corvane {

namespace {
// Codes not listed get a made-up phrase; for example 418 becomes "418 Status".
std::string reasonFor(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 201:
      return "201 Created";
    case 204:
      return "204 No Content";
    case 404:
      return "404 Not Found";
    case 409:
      return "409 Conflict";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    default:
      return std::to_string(status) + " Status";
  }
}
}  // namespace

FakeAnswer FakeTransport::next(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mu);
  requests.push_back(request);
  // An empty queue answers 404 with one empty piece instead of failing.
  if (answers.empty()) return answer(404, "");
  FakeAnswer a = std::move(answers.front());
  answers.pop_front();
  return a;
}

Expected<HttpResponse> FakeTransport::send(const HttpRequest& request) {
  FakeAnswer a = next(request);
  if (a.Error) return *a.Error;
  HttpResponse r;
  r.StatusCode = a.StatusCode;
  r.StatusText = a.StatusText.empty() ? reasonFor(a.StatusCode) : a.StatusText;
  for (const std::string& piece : a.Pieces) r.Body += piece;
  if (a.ReadError) r.ReadError = a.ReadError->Text;
  return r;
}

Expected<HttpResponse> FakeTransport::stream(const HttpRequest& request,
                                             const ChunkHandler& onChunk) {
  FakeAnswer a = next(request);
  if (a.Error) return *a.Error;
  HttpResponse r;
  r.StatusCode = a.StatusCode;
  r.StatusText = a.StatusText.empty() ? reasonFor(a.StatusCode) : a.StatusText;
  // A non-200 answer skips the handler and comes back whole in Body, as send() does.
  if (a.StatusCode != 200) {
    for (const std::string& piece : a.Pieces) r.Body += piece;
    return r;
  }
  for (const std::string& piece : a.Pieces) {
    Status s = onChunk(piece);
    // A handler failure ends the stream at once, so later pieces and any ReadError are not
    // delivered.
    if (!s.ok()) return s.error();
  }
  if (a.ReadError) return *a.ReadError;
  return r;
}

}  // namespace corvane
