#include "support/loopback_server.h"

#include <memory>

#include "service/http_transport.h"

namespace corvane {

namespace {
// Long enough for any test, short enough that a broken test still ends.
constexpr std::chrono::seconds kMaxWait{10};
}  // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : Headers) {
    if (sameHeaderName(key, name)) return value;
  }
  return std::nullopt;
}

LoopbackServer::LoopbackServer() {
  // Idle keep-alive connections must not hold up the server's stop for long.
  server.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  listenPort = server.bind_to_any_port("127.0.0.1");
  if (listenPort <= 0) return;  // requests then fail to connect, and the test says so
  // The socket already listens; connections made before the loop runs wait in the backlog.
  loop = std::thread([this] { server.listen_after_bind(); });
  // stop() does nothing until the loop runs, so a server stopped at once would never end.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  changed.notify_all();
  server.stop();
  if (loop.joinable()) loop.join();
}

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(listenPort);
}

void LoopbackServer::script(const std::string& path, LoopbackAnswer answer) {
  std::lock_guard<std::mutex> lock(mu);
  answers[path] = std::move(answer);
}

void LoopbackServer::release() {
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  changed.notify_all();
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mu);
  return received;
}

template <typename Pred>
bool LoopbackServer::waitFor(std::chrono::milliseconds limit, Pred done) {
  std::unique_lock<std::mutex> lock(mu);
  changed.wait_for(lock, limit, [&] { return stopping || done(); });
  return !stopping;
}

void LoopbackServer::handle(const httplib::Request& req, httplib::Response& res) {
  LoopbackAnswer answer;
  answer.Status = 404;
  {
    std::lock_guard<std::mutex> lock(mu);
    ReceivedRequest r;
    r.Method = req.method;
    r.Target = req.target;
    for (const auto& [key, value] : req.headers) {
      // httplib adds these itself; they were not sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      r.Headers.emplace_back(key, value);
    }
    r.Body = req.body;
    r.RemotePort = req.remote_port;
    received.push_back(std::move(r));
    auto it = answers.find(req.path);
    if (it != answers.end()) answer = it->second;
  }
  if (answer.Delay.count() > 0 && !waitFor(answer.Delay, [] { return false; })) return;

  res.status = answer.Status;
  auto ran = std::make_shared<bool>(false);
  // Writes the whole scripted body in one call; false closes the connection mid-body.
  auto writeBody = [this, answer, ran](httplib::DataSink& sink) {
    if (*ran) return false;
    *ran = true;
    for (size_t i = 0; i < answer.Pieces.size(); ++i) {
      if (i == 1 && answer.HoldAfterFirst && !waitFor(kMaxWait, [this] { return released; })) {
        return false;
      }
      if (i > 0 && answer.PieceDelay.count() > 0 &&
          !waitFor(answer.PieceDelay, [] { return false; })) {
        return false;
      }
      const std::string& piece = answer.Pieces[i];
      if (!sink.write(piece.data(), piece.size())) return false;
    }
    if (answer.HoldAfterFirst) wroteRest = true;
    switch (answer.Ending) {
      case LoopbackAnswer::End::Finish:
        if (sink.done) sink.done();
        return true;
      case LoopbackAnswer::End::Stall:
        waitFor(kMaxWait, [] { return false; });
        return false;
      case LoopbackAnswer::End::Drop:
        return false;
    }
    return false;
  };
  if (answer.Length) {
    res.set_content_provider(
        *answer.Length, "text/plain",
        [writeBody](size_t, size_t, httplib::DataSink& sink) { return writeBody(sink); });
  } else {
    res.set_chunked_content_provider(
        "text/plain", [writeBody](size_t, httplib::DataSink& sink) { return writeBody(sink); });
  }
}

}  // namespace corvane
