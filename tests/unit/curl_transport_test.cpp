/*
 * Drives CurlTransport's send() and stream() against servers on the loopback interface, then
 * checks both the bytes that reach the wire and the results handed back. RawServer serves one
 * connection with fixed reply bytes and keeps the raw request head. The fixture's LoopbackServer
 * answers scripted paths, records each request with its remote port, and can hold an answer after
 * its first piece until release(). Cases cover header and target fidelity, status text, connection
 * reuse across calls and threads, streaming, cancellation, cut-short bodies, body limits, and
 * failure text that must not contain the cookie. The last group checks TlsTrust::fromEnvironment
 * through an injected variable lookup.
 */
#include "service/curl_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/loopback_server.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using End = LoopbackAnswer::End;

// The word "secret" appears in both cookie values, so a test can search any failure text for that
// word to show the credentials never leak into it.
constexpr char kSecretCookie[] = "TSTenant=tenant-secret-1; EIToken=token-secret-2";

// Each string in pieces is one write of the body; the case "ok in several writes" relies on this
// to split a small JSON body. The ending defaults to Finish.
LoopbackAnswer answerWith(int status, std::vector<std::string> pieces, End ending = End::Finish) {
  LoopbackAnswer a;
  a.Status = status;
  a.Pieces = std::move(pieces);
  a.Ending = ending;
  return a;
}

// A bare GET with no headers and no body; callers add Headers, Cancel or MaxBody as each case
// needs.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.Method = "GET";
  r.URL = url;
  return r;
}

// Collects what stream() hands over.
struct Collector {
  // Kept as the separate handler calls in order, so a test can check the joined bytes and also how
  // many calls were made.
  std::vector<std::string> pieces;
  std::string joined() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
};

// A server for one request that keeps the raw request head and answers with fixed bytes: it
// shows what an HTTP library would hide, such as a header with an empty value or an unusual
// status line.
class RawServer {
 public:
  // The port in addr is zero after value-initialisation, so bind lets the kernel pick one and
  // getsockname reads it back. If any step fails, the constructor returns with port 0 and no
  // worker thread.
  explicit RawServer(std::string reply) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
    // The reply is captured by value. The worker reads only up to the blank line that ends the
    // request head, writes the whole reply at once and closes, so a reply without a length ends at
    // that close.
    worker = std::thread([this, reply] {
      int conn = accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      // Stops at the end of the head, or when the peer closes or fails; received may hold more
      // than the head if body bytes came in the same read.
      while (received.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
      // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE and ending the
      // whole test process.
      send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(conn);
    });
  }
  // The order matters: shutdown first wakes a blocked accept, then join, and only then close, so
  // the descriptor is never closed while the worker still uses it.
  ~RawServer() {
    shutdown(listener, SHUT_RDWR);  // wakes an accept that never got its request
    if (worker.joinable()) worker.join();
    close(listener);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Everything the client sent, once the exchange is over.
  std::string request() {
    // Joining first means the worker has finished writing received, so reading it does not race
    // with that thread.
    if (worker.joinable()) worker.join();
    return received;
  }

 private:
  // Stays -1 only until socket() returns; port stays 0 if binding or listening fails.
  int listener = -1;
  int port = 0;
  std::thread worker;
  std::string received;
};

// The exact request head: the empty header value goes out as "X-Agent-Name:" with no space,
// headers keep the listed order, Host is the only header added, and the lone trailing "?" survives
// in the target.
TEST(CurlTransportRawTest, SendsExactlyTheListedHeaders) {
  RawServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  CurlTransport http(10s);
  HttpRequest request = get(server.url() + "/api/v1/thread/t1/status?");
  request.Headers = {
      {"X-Agent-Name", ""}, {"Content-Type", "application/json"}, {"Cookie", kSecretCookie}};
  Expected<HttpResponse> got = http.send(request);
  ASSERT_TRUE(got.ok()) << got.error().Text;
  // The port is cut from url() after its last colon, so the expected Host line matches whatever
  // port the kernel chose.
  EXPECT_EQ(server.request(),
            "GET /api/v1/thread/t1/status? HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                server.url().substr(server.url().rfind(':') + 1) +
                "\r\n"
                "X-Agent-Name:\r\n"
                "Content-Type: application/json\r\n"
                "Cookie: " +
                kSecretCookie + "\r\n\r\n");
}

// StatusText is the code plus the reason phrase of the final status line as sent. An interim 100
// answer is skipped, a missing phrase is filled with the standard one (503 gives "503 Service
// Unavailable"), and an HTTP/1.0 body without a length is read up to the close.
TEST(CurlTransportRawTest, StatusTextIsTheLastStatusLineAsSent) {
  struct Case {
    const char* name;
    std::string reply;
    int wantStatus;
    std::string wantText;
    std::string wantBody;
  };
  const Case cases[] = {
      {"own reason phrase", "HTTP/1.1 404 Thread Gone\r\nContent-Length: 4\r\n\r\ngone", 404,
       "404 Thread Gone", "gone"},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "200 OK",
       "ok"},
      {"no reason phrase", "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", 503,
       "503 Service Unavailable", ""},
      {"body up to the close", "HTTP/1.0 200 Fine\r\n\r\nall of it", 200, "200 Fine", "all of it"},
  };
  // Each case needs a fresh server and transport, because a RawServer answers exactly one
  // connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    CurlTransport http(10s);
    Expected<HttpResponse> got = http.send(get(server.url() + "/x"));
    ASSERT_TRUE(got.ok()) << got.error().Text;
    EXPECT_EQ(got.value().StatusCode, c.wantStatus);
    EXPECT_EQ(got.value().StatusText, c.wantText);
    EXPECT_EQ(got.value().Body, c.wantBody);
    EXPECT_EQ(got.value().ReadError, "");
  }
}

// The server is declared first so that it outlives the client's open connections.
class CurlTransportTest : public ::testing::Test {
 protected:
  // Each test gets its own server, so its list of recorded requests starts empty.
  LoopbackServer server;
};

// One transport sends every case, so the final check can compare the connection of the first
// request with that of the last.
TEST_F(CurlTransportTest, SendsRequestsAsListed) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    const char* wantContentLength;  // nullptr: none sent
  };
  // "13" is the byte count of the JSON body. An empty POST still sends "Content-Length: 0", while
  // a GET sends none. The percent-escapes and dot segments must reach the server exactly as
  // written.
  const Case cases[] = {
      {"get with a lone question mark", "GET", "/api/v1/thread/t1/status?", "", nullptr},
      {"get with a query", "GET", "/api/v1/thread/?graph_name=a+b%26c&x=1", "", nullptr},
      {"post with a body", "POST", "/api/v1/thread/t1/run", R"({"inputs":{}})", "13"},
      {"empty post", "POST", "/api/v1/thread/?graph_name=g&thread_id=t", "", "0"},
      {"dot segments are not resolved", "GET", "/api/v1/thread/../x/%2E%2E/history", "", nullptr},
  };
  CurlTransport http(10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.Method = c.method;
    request.URL = server.url() + c.target;
    request.Headers = {{"X-Agent-Name", "my agent"},
                       {"Content-Type", "application/json"},
                       {"Cookie", kSecretCookie}};
    request.Body = c.body;
    // Counting before the call lets the test require exactly one new recorded request per send.
    size_t before = server.requests().size();
    Expected<HttpResponse> got = http.send(request);
    ASSERT_TRUE(got.ok()) << got.error().Text;

    std::vector<ReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const ReceivedRequest& r = seen.back();
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.Target, c.target);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(r.header("X-Agent-Name"), std::optional<std::string>("my agent"));
    EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r.header("Cookie"), std::optional<std::string>(kSecretCookie));
    EXPECT_EQ(r.header("Content-Length"),
              c.wantContentLength ? std::optional<std::string>(c.wantContentLength) : std::nullopt);
    // Nothing the caller did not list, beyond what HTTP/1.1 needs.
    for (const auto& [name, value] : r.Headers) {
      // Any other header fails the case, such as an Accept or User-Agent header that the caller
      // did not list.
      EXPECT_TRUE(name == "Host" || name == "X-Agent-Name" || name == "Content-Type" ||
                  name == "Cookie" || name == "Content-Length")
          << "unexpected header " << name << ": " << value;
    }
  }
  // One client keeps its connection for the next request.
  std::vector<ReceivedRequest> seen = server.requests();
  // The same remote port means the same TCP connection, so the first and last exchanges shared one
  // connection.
  EXPECT_EQ(seen.front().RemotePort, seen.back().RemotePort);
}

// send() gathers a body written in several pieces into one string, and fills StatusText from the
// standard phrase for each code. An empty body comes back as "" with an empty ReadError.
TEST_F(CurlTransportTest, SendReadsStatusAndWholeBody) {
  struct Case {
    const char* name;
    LoopbackAnswer answer;
    int wantStatus;
    std::string wantText;
    std::string wantBody;
  };
  const Case cases[] = {
      {"ok in several writes", answerWith(200, {"{\"a\":", "1", "}"}), 200, "200 OK", "{\"a\":1}"},
      {"not found", answerWith(404, {"no such thread"}), 404, "404 Not Found", "no such thread"},
      {"unavailable, empty body", answerWith(503, {}), 503, "503 Service Unavailable", ""},
  };
  CurlTransport http(10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is scripted again for each case, so one transport and one URL serve all three
    // answers.
    server.script("/answer", c.answer);
    Expected<HttpResponse> got = http.send(get(server.url() + "/answer"));
    ASSERT_TRUE(got.ok()) << got.error().Text;
    EXPECT_EQ(got.value().StatusCode, c.wantStatus);
    EXPECT_EQ(got.value().StatusText, c.wantText);
    EXPECT_EQ(got.value().Body, c.wantBody);
    EXPECT_EQ(got.value().ReadError, "");
  }
}

// With HoldAfterFirst, the server sends the first piece and then waits for release(). The handler
// checks at its first call that the rest is not yet written, which proves stream() passes bytes on
// as they arrive rather than after the end.
TEST_F(CurlTransportTest, StreamHandsOverPiecesWhileTheServerIsStillSending) {
  LoopbackAnswer a = answerWith(200, {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n"});
  a.HoldAfterFirst = true;
  server.script("/stream", a);
  CurlTransport http(10s);
  Collector seen;
  bool restWrittenAtFirstPiece = true;
  Expected<HttpResponse> got =
      http.stream(get(server.url() + "/stream"), [&](std::string_view bytes) -> Status {
        if (seen.pieces.empty()) {
          restWrittenAtFirstPiece = server.restWritten();
          // Releasing from inside the handler lets the server finish; without it, the exchange
          // would wait on the held answer.
          server.release();
        }
        seen.pieces.emplace_back(bytes);
        return std::monostate{};
      });
  ASSERT_TRUE(got.ok()) << got.error().Text;
  EXPECT_EQ(got.value().StatusCode, 200);
  EXPECT_EQ(got.value().Body, "");  // handed over, not kept
  EXPECT_FALSE(restWrittenAtFirstPiece);
  EXPECT_EQ(seen.joined(), "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
}

// Threads share one transport: an exchange held open by the server does not hold up another
// thread's, and a later exchange reuses a connection that an earlier one left idle.
TEST_F(CurlTransportTest, ExchangesOfManyThreadsRunTogetherAndShareConnections) {
  LoopbackAnswer held = answerWith(200, {"first\n", "rest\n"});
  held.HoldAfterFirst = true;
  server.script("/held", held);
  server.script("/answer", answerWith(200, {"quick"}));
  CurlTransport http(10s);

  std::atomic<bool> firstPieceSeen{false};
  Collector streamed;
  // Starts as a failure, so a thread that never assigned a result would show up at the check.
  Expected<HttpResponse> heldResult = fail("not run");
  std::thread other([&] {
    heldResult = http.stream(get(server.url() + "/held"), [&](std::string_view bytes) -> Status {
      streamed.pieces.emplace_back(bytes);
      firstPieceSeen = true;
      return std::monostate{};
    });
  });
  while (!firstPieceSeen) std::this_thread::sleep_for(1ms);
  // Sent only after the held stream's first piece arrived, while that exchange still occupies its
  // connection.
  Expected<HttpResponse> quick = http.send(get(server.url() + "/answer"));
  ASSERT_TRUE(quick.ok()) << quick.error().Text;
  EXPECT_EQ(quick.value().Body, "quick");
  EXPECT_FALSE(server.restWritten());  // answered while the other exchange was still held
  server.release();
  other.join();
  ASSERT_TRUE(heldResult.ok()) << heldResult.error().Text;
  EXPECT_EQ(streamed.joined(), "first\nrest\n");

  // Runs on a new thread after both earlier exchanges have ended. It must reuse one of their two
  // idle connections, which shows the connections are shared between threads.
  std::thread later([&] { EXPECT_TRUE(http.send(get(server.url() + "/answer")).ok()); });
  later.join();
  std::vector<ReceivedRequest> seen = server.requests();
  // In order: the held stream, the quick send, then the later send.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].RemotePort, seen[1].RemotePort);  // two at once need two connections
  EXPECT_TRUE(seen[2].RemotePort == seen[0].RemotePort || seen[2].RemotePort == seen[1].RemotePort)
      << "the third exchange opened a new connection";
}

// A stream's handler runs on the thread that called stream(). One that is slow, or blocked
// outright, holds up only its own transfer: the network thread goes on with the others, and the
// blocked stream keeps only a bounded amount of its body in memory while the server waits.
TEST_F(CurlTransportTest, ASlowStreamHandlerHoldsUpOnlyItsOwnTransfer) {
  // 8 MiB in numbered 16 KiB pieces, so that a lost, doubled or reordered piece shows.
  std::vector<std::string> pieces;
  std::string whole;
  // 512 pieces of 16384 bytes make 8 MiB. Each piece starts with its index and a colon, then
  // repeats a letter that cycles a to z; for example, piece 27 is "27:" followed by 16381 copies
  // of 'b'.
  for (int i = 0; i < 512; ++i) {
    std::string number = std::to_string(i) + ":";
    pieces.push_back(number + std::string(16 * 1024 - number.size(), 'a' + i % 26));
    whole += pieces.back();
  }
  server.script("/big", answerWith(200, pieces));
  server.script("/answer", answerWith(200, {"quick"}));
  // A longer limit than in the other tests, since 8 MiB must pass through a handler that blocks
  // for a while.
  CurlTransport http(30s);

  struct Case {
    const char* name;
    bool cancelWhileBlocked;
  };
  // Both cases use the same blocking handler; the second also sets the cancel flag while the
  // handler is blocked.
  for (Case c : {Case{"read to the end", false}, Case{"cancelled while blocked", true}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable changed;
    bool inHandler = false, unblocked = false;
    std::atomic<bool> cancel{false};
    std::string got;
    size_t largestPiece = 0;
    bool allOnCaller = true;
    Expected<HttpResponse> result = fail("not run");
    // The stream runs on its own thread, so the main thread can run another exchange while the
    // handler is blocked.
    std::thread caller([&] {
      std::thread::id self = std::this_thread::get_id();
      HttpRequest request = get(server.url() + "/big");
      request.Cancel = &cancel;
      result = http.stream(request, [&](std::string_view bytes) -> Status {
        // Becomes false if any handler call runs on a thread other than the one that called
        // stream().
        allOnCaller = allOnCaller && std::this_thread::get_id() == self;
        largestPiece = std::max(largestPiece, bytes.size());
        got.append(bytes);
        // Signals inHandler so the main thread knows the stream is stuck, then blocks until
        // unblocked is set. Since unblocked stays true after that, later calls pass straight
        // through.
        std::unique_lock<std::mutex> lock(mu);
        inHandler = true;
        changed.notify_all();
        changed.wait(lock, [&] { return unblocked; });
        return std::monostate{};
      });
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      // Waits for the first handler call, so the other exchange below is sent while the stream is
      // surely blocked.
      changed.wait(lock, [&] { return inHandler; });
    }
    // The stream's handler is blocked; another exchange still runs to its end.
    Expected<HttpResponse> quick = http.send(get(server.url() + "/answer"));
    ASSERT_TRUE(quick.ok()) << quick.error().Text;
    EXPECT_EQ(quick.value().Body, "quick");
    // Set before unblocking, so the flag is already raised when the blocked handler returns.
    if (c.cancelWhileBlocked) cancel = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      unblocked = true;
      changed.notify_all();
    }
    caller.join();

    EXPECT_TRUE(allOnCaller);
    // What waits for a busy handler is bounded (and so is each piece it gets), however much
    // the server has to send.
    EXPECT_LE(largestPiece, 64u * 1024);
    // A cancelled stream has fewer bytes than the whole body, and those bytes are an exact prefix
    // of it, so nothing was lost or reordered before the stop.
    if (c.cancelWhileBlocked) {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().is(Failure::Kind::Cancelled));
      EXPECT_LT(got.size(), whole.size());
      EXPECT_EQ(got, whole.substr(0, got.size()));
    } else {
      ASSERT_TRUE(result.ok()) << result.error().Text;
      EXPECT_EQ(got.size(), whole.size());
      EXPECT_TRUE(got == whole) << "the body arrived changed";
    }
  }
}

// On a stream, a non-2xx status such as 500 comes back as a whole response with its body, and the
// handler is never called.
TEST_F(CurlTransportTest, StreamReturnsOtherStatusesWhole) {
  server.script("/stream", answerWith(500, {"internal ", "error"}));
  CurlTransport http(10s);
  int calls = 0;
  Expected<HttpResponse> got = http.stream(get(server.url() + "/stream"), [&](std::string_view) {
    ++calls;
    return Status(std::monostate{});
  });
  ASSERT_TRUE(got.ok()) << got.error().Text;
  EXPECT_EQ(got.value().StatusCode, 500);
  EXPECT_EQ(got.value().StatusText, "500 Internal Server Error");
  EXPECT_EQ(got.value().Body, "internal error");
  EXPECT_EQ(calls, 0);
}

// Three endings: a body that stalls past a 300 ms limit, a drop after 6 of 100 announced bytes,
// and a drop inside a chunked body. send() keeps the 6 bytes and sets ReadError; stream() passes
// them on, then fails, with ConnectionLost only for the two drops.
TEST_F(CurlTransportTest, BodyCutShortKeepsWhatArrived) {
  struct Case {
    const char* name;
    LoopbackAnswer answer;
    std::chrono::milliseconds limit;
    bool lost;  // a stream's failure says the connection was lost
  };
  LoopbackAnswer stalled = answerWith(200, {"first "}, End::Stall);
  LoopbackAnswer dropped = answerWith(200, {"first "}, End::Drop);
  // Announces 100 bytes of which only 6 arrive; droppedChunks sets no Length, which is the case
  // named "between chunks".
  dropped.Length = 100;
  LoopbackAnswer droppedChunks = answerWith(200, {"first "}, End::Drop);
  const Case cases[] = {
      {"time limit on a stalled body", stalled, 300ms, false},
      {"connection dropped inside a known length", dropped, 10s, true},
      {"connection dropped between chunks", droppedChunks, 10s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/cut", c.answer);
    // A new transport per case, since the time limit differs from one case to the next.
    CurlTransport http(c.limit);

    // send(): the answer, with the part that came and the reason the rest did not.
    Expected<HttpResponse> whole = http.send(get(server.url() + "/cut"));
    ASSERT_TRUE(whole.ok()) << whole.error().Text;
    EXPECT_EQ(whole.value().StatusCode, 200);
    EXPECT_EQ(whole.value().Body, "first ");
    EXPECT_NE(whole.value().ReadError, "");

    // stream(): the part was handed over, then the read failure is the result.
    Collector seen;
    Expected<HttpResponse> streamed =
        http.stream(get(server.url() + "/cut"), [&](std::string_view bytes) -> Status {
          seen.pieces.emplace_back(bytes);
          return std::monostate{};
        });
    ASSERT_FALSE(streamed.ok());
    EXPECT_NE(streamed.error().Text, "");
    EXPECT_FALSE(streamed.error().is(Failure::Kind::Cancelled));
    EXPECT_EQ(streamed.error().is(Failure::Kind::ConnectionLost), c.lost);
    EXPECT_EQ(seen.joined(), "first ");
  }
}

// The handler's Failure is returned as it is, Text and HTTP field alike. Because calls stays 1,
// the stream stopped at the first failure even though the server keeps the exchange open.
TEST_F(CurlTransportTest, StreamStopsWhenTheHandlerFails) {
  server.script("/stream", answerWith(200, {"data: 1\n\n"}, End::Stall));
  CurlTransport http(10s);
  int calls = 0;
  Expected<HttpResponse> got = http.stream(get(server.url() + "/stream"), [&](std::string_view) {
    ++calls;
    Failure f = httpFailure(HTTPError{418, "kept"});
    f.Text = "line too long";
    return Status(f);
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text, "line too long");
  ASSERT_TRUE(got.error().HTTP.has_value());  // returned unchanged
  EXPECT_EQ(got.error().HTTP->StatusCode, 418);
  EXPECT_EQ(calls, 1);
}

TEST_F(CurlTransportTest, CancelStopsAStalledExchange) {
  server.script("/stall", answerWith(200, {"data: 1\n\n"}, End::Stall));
  LoopbackAnswer silent;
  silent.Delay = 10s;  // no status line at all until the server stops
  server.script("/silent", silent);
  struct Case {
    const char* name;
    const char* path;
    bool streaming;
  };
  const Case cases[] = {
      {"stream stalled after a piece", "/stall", true},
      {"send stalled inside the body", "/stall", false},
      {"send waiting for the status", "/silent", false},
  };
  // Far longer than any test may take: only the cancel can end these exchanges in time.
  CurlTransport http(60s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    HttpRequest request = get(server.url() + c.path);
    request.Cancel = &cancel;
    // Raises the flag from another thread after 200 ms, while the transport is blocked waiting on
    // the server.
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      cancel = true;
    });
    Expected<HttpResponse> got =
        c.streaming
            ? http.stream(request, [](std::string_view) { return Status(std::monostate{}); })
            : http.send(request);
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(Failure::Kind::Cancelled));
    EXPECT_EQ(got.error().Text, "cancelled");
  }

  // A flag already set sends nothing.
  size_t before = server.requests().size();
  // With the flag already set, send() fails with Cancelled, and the server records no new request.
  std::atomic<bool> cancel{true};
  HttpRequest request = get(server.url() + "/stall");
  request.Cancel = &cancel;
  Expected<HttpResponse> got = http.send(request);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(Failure::Kind::Cancelled));
  EXPECT_EQ(server.requests().size(), before);
}

// Four failures before any answer arrives, each tried through both send() and stream(). Each error
// must be non-empty, must not be a cancellation, and must not contain "secret" even though the
// cookie was set.
TEST_F(CurlTransportTest, NoAnswerIsAFailureThatHidesCredentials) {
  int closedPort = 0;
  {
    // This server closes at the end of the block, so its port refuses connections afterwards.
    LoopbackServer gone;
    closedPort = gone.port();
  }
  LoopbackAnswer silent;
  silent.Delay = 5s;
  server.script("/silent", silent);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/x"},
      {"time limit before the status", server.url() + "/silent"},
      {"not an http url", "file:///etc/passwd"},
      {"malformed url", "http://[::1/x"},
  };
  // The 300 ms limit is far shorter than the 5 s delay of /silent, so that case ends on the time
  // limit.
  CurlTransport http(300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool streaming : {false, true}) {
      HttpRequest request = get(c.url);
      request.Headers = {{"Cookie", kSecretCookie}};
      Expected<HttpResponse> got =
          streaming
              ? http.stream(request, [](std::string_view) { return Status(std::monostate{}); })
              : http.send(request);
      ASSERT_FALSE(got.ok());
      EXPECT_FALSE(got.error().is(Failure::Kind::Cancelled));
      EXPECT_NE(got.error().Text, "");
      EXPECT_EQ(got.error().Text.find("secret"), std::string::npos) << got.error().Text;
    }
  }
}

// A CR LF inside a header value would start a new header line. send() refuses it before
// connecting, so the server records nothing, and the error leaves out the value.
TEST_F(CurlTransportTest, RefusesHeadersThatWouldAddLines) {
  CurlTransport http(10s);
  HttpRequest request = get(server.url() + "/x");
  request.Headers = {{"Cookie", "EIToken=secret\r\nX-Injected: 1"}};
  Expected<HttpResponse> got = http.send(request);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text.find("secret"), std::string::npos) << got.error().Text;
  EXPECT_TRUE(server.requests().empty());
}

// fromEnvironment takes a lookup function in place of the real environment. SSL_CERT_FILE comes
// before CURL_CA_BUNDLE for the file, SSL_CERT_DIR sets the directory and is passed through
// unsplit ("/a:/b"), and an empty value counts as unset.
TEST(TlsTrustTest, ReadsTheVariablesOfOpenSSLAndCurl) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string wantFile, wantDir;
  };
  const Case cases[] = {
      {"none: the system store", {}, "", ""},
      {"a bundle file alone", {{"SSL_CERT_FILE", "/ca.pem"}}, "/ca.pem", ""},
      {"a hashed directory alone", {{"SSL_CERT_DIR", "/certs"}}, "", "/certs"},
      {"both", {{"SSL_CERT_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/a:/b"}}, "/ca.pem", "/a:/b"},
      {"curl's bundle variable", {{"CURL_CA_BUNDLE", "/curl.pem"}}, "/curl.pem", ""},
      {"SSL_CERT_FILE first",
       {{"CURL_CA_BUNDLE", "/curl.pem"}, {"SSL_CERT_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/d"}},
       "/ca.pem",
       "/d"},
      {"set but empty counts as unset",
       {{"SSL_CERT_FILE", ""}, {"CURL_CA_BUNDLE", "/curl.pem"}, {"SSL_CERT_DIR", ""}},
       "/curl.pem",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns nullptr for a variable the case does not set, and otherwise a pointer into the
    // case's map, which outlives the call.
    TlsTrust trust = TlsTrust::fromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(trust.CAFile, c.wantFile);
    EXPECT_EQ(trust.CADir, c.wantDir);
  }
}

// A body held whole is refused beyond the request's limit, before a byte of it is read when its
// length is announced; the body of any other status keeps only its start, and the connection
// goes on.
TEST_F(CurlTransportTest, BodiesStayWithinTheirLimits) {
  // 3000 bytes against a MaxBody of 1000. Exactly 1000 bytes passes; more fails, whether the body
  // is chunked or its length is announced.
  const std::string big(3000, 'x');
  struct Case {
    const char* name;
    LoopbackAnswer answer;
    bool streamed;
    std::string wantFailure;  // "" for an answer
    size_t wantBodyBytes;
  };
  LoopbackAnswer announced = answerWith(200, {big});
  announced.Length = big.size();
  LoopbackAnswer error = answerWith(500, {std::string(40000, 'e'), std::string(40000, 'e')});
  const Case cases[] = {
      {"200 over the limit, chunked", answerWith(200, {big.substr(0, 900), big.substr(900)}), false,
       "the answer is larger than the 1000 bytes limit", 0},
      {"200 over the limit, announced", announced, false,
       "the answer is larger than the 1000 bytes limit", 0},
      {"200 at the limit", answerWith(200, {big.substr(0, 1000)}), false, "", 1000},
      {"a large error page", error, false, "", kMaxErrorBodyBytes},
      {"a large error page on a stream", error, true, "", kMaxErrorBodyBytes},
  };
  CurlTransport http(10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/answer", c.answer);
    HttpRequest request = get(server.url() + "/answer");
    // The limit applies to 200 bodies. Error pages are cut to kMaxErrorBodyBytes instead of
    // failing, both for send() and for stream().
    request.MaxBody = 1000;
    Expected<HttpResponse> got =
        c.streamed ? http.stream(request, [](std::string_view) { return Status(std::monostate{}); })
                   : http.send(request);
    if (!c.wantFailure.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text, c.wantFailure);
      // A failure case has no body to check.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text;
    EXPECT_EQ(got.value().Body.size(), c.wantBodyBytes);
    EXPECT_EQ(got.value().ReadError, "");
  }
  // The error pages were read to their end: the connection served the next request.
  std::vector<ReceivedRequest> seen = server.requests();
  // All five cases reached the server, the two refused 200 answers included.
  ASSERT_EQ(seen.size(), 5u);
  // Cases 4 and 5 share a connection, which shows the trimmed error page of case 4 was still read
  // to its end.
  EXPECT_EQ(seen[3].RemotePort, seen[4].RemotePort);
}

}  // namespace
}  // namespace corvane
