// fake_transport.h: an HttpTransport that records requests and plays scripted answers.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/http_transport.h"

namespace corvane {

struct FakeAnswer {
  std::optional<Failure> Error;  // no answer at all: send()/stream() fail with this
  int StatusCode = 200;
  std::string StatusText;            // "" -> the code and a standard reason phrase
  std::vector<std::string> Pieces;   // the body, in the pieces stream() hands over
  std::optional<Failure> ReadError;  // after the pieces: the body read fails with this
};

inline FakeAnswer answer(int status, std::string body) {
  FakeAnswer a;
  a.StatusCode = status;
  a.Pieces.push_back(std::move(body));
  return a;
}
inline FakeAnswer noAnswer(std::string text) {
  FakeAnswer a;
  a.Error = fail(std::move(text));
  return a;
}

class FakeTransport : public HttpTransport {
 public:
  // Answers are played in order; when none is left, every request gets 404 with an empty body.
  // Set them up before requests are made; read requests once they are over.
  std::deque<FakeAnswer> answers;
  std::vector<HttpRequest> requests;

  Expected<HttpResponse> send(const HttpRequest& request) override;
  Expected<HttpResponse> stream(const HttpRequest& request, const ChunkHandler& onChunk) override;

 private:
  FakeAnswer next(const HttpRequest& request);
  std::mutex mu;  // requests may come from several threads at once
};

}  // namespace corvane
