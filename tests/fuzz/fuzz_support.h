// fuzz_support.h: what every fuzz target checks of the program's output.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "acp/line_sink.h"
#include "base/gojson.h"
#include "bridge/bridge.h"
#include "platform/log.h"
#include "service/http_transport.h"

namespace corvane {

// Every protocol line must be one valid UTF-8 JSON object.
inline void checkProtocolLine(const std::string& line) {
  if (toValidUTF8(line) != line) abort();
  if (line.find('\n') != std::string::npos) abort();
  Expected<Json> parsed = parseJSON(line);
  if (!parsed.ok() || !parsed.value().is_object()) abort();
}

class CheckingSink : public LineSink {
 public:
  void writeLine(std::string_view line) override { checkProtocolLine(std::string(line)); }
};

// Sends the log to a buffer that is emptied for every input, so a long run stays small.
inline void quietLog() {
  static std::ostringstream* log = [] {
    auto* s = new std::ostringstream;
    configureLogging("INFO", *s);
    return s;
  }();
  log->str("");
}

// A service that is never there.
class DownTransport : public HttpTransport {
 public:
  Expected<HttpResponse> send(const HttpRequest&) override { return fail("connection refused"); }
  Expected<HttpResponse> stream(const HttpRequest&, const ChunkHandler&) override {
    return fail("connection refused");
  }
};

// A service that answers every request with 200 and one body.
class FixedTransport : public HttpTransport {
 public:
  std::string body;
  Expected<HttpResponse> send(const HttpRequest&) override {
    HttpResponse r;
    r.StatusCode = 200;
    r.Body = body;
    return r;
  }
  Expected<HttpResponse> stream(const HttpRequest&, const ChunkHandler& onChunk) override {
    HttpResponse r;
    r.StatusCode = 200;
    Status s = onChunk(body);
    if (!s.ok()) return s.error();
    return r;
  }
};

// A bridge for one input: every line it writes is checked, ids are counted (id-1, id-2, ...),
// and http plays the service.
struct FuzzBridge {
  explicit FuzzBridge(HttpTransport& http) : agent(config(), http, out) {
    agent.makeUUID = [this]() -> Expected<std::string> { return "id-" + std::to_string(++ids); };
  }
  static BridgeConfig config() {
    BridgeConfig c;
    c.serviceURL = "http://127.0.0.1:1";
    c.agentName = "fuzz";
    return c;
  }
  CheckingSink out;
  CorvaneACPAgent agent;
  int ids = 0;
};

}  // namespace corvane
