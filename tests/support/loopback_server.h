// loopback_server.h: a real HTTP server on 127.0.0.1 for transport tests. Each path plays a
// scripted answer: a status, a body written in several writes, pauses, a stall or a dropped
// connection; every request is recorded as it arrived.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

struct LoopbackAnswer {
  enum class End { Finish, Stall, Drop };

  int Status = 200;
  std::chrono::milliseconds Delay{0};       // wait before sending the status and headers
  std::vector<std::string> Pieces;          // the body; each piece is written with its own write
  std::chrono::milliseconds PieceDelay{0};  // wait before each piece after the first
  // Write the first piece, then wait for release() before writing the rest, so a test can see
  // a piece arrive while the server still holds back the others.
  bool HoldAfterFirst = false;
  // Finish: end the body properly. Stall: keep the connection open without writing until the
  // server stops. Drop: close the connection without ending the body.
  End Ending = End::Finish;
  std::optional<size_t> Length;  // announce this Content-Length instead of sending chunks
};

struct ReceivedRequest {
  std::string Method;
  std::string Target;  // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int RemotePort = 0;

  // The value of the header name (any letter case); nullopt when it was not sent.
  std::optional<std::string> header(const std::string& name) const;
};

class LoopbackServer {
 public:
  LoopbackServer();   // listening when the constructor returns
  ~LoopbackServer();  // ends stalled and held answers, then stops

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return listenPort; }

  // Requests to path (without query) get answer; any other path gets 404 with no body.
  void script(const std::string& path, LoopbackAnswer answer);
  // Lets an answer held after its first piece go on.
  void release();
  // True once a held answer has written the pieces after its first.
  bool restWritten() const { return wroteRest; }
  std::vector<ReceivedRequest> requests() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // Waits until the server stops or done() is true, at most limit; false when it stopped.
  template <typename Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred done);

  httplib::Server server;
  int listenPort = 0;
  std::thread loop;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  bool released = false;
  std::map<std::string, LoopbackAnswer> answers;
  std::vector<ReceivedRequest> received;
  std::atomic<bool> wroteRest{false};
};

}  // namespace corvane
