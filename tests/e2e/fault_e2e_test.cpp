// The real bridge against a service that fails in the ways a network and a buggy service can:
// refused and dropped connections, bytes dripping one at a time, garbage and invalid UTF-8,
// answers of tens of megabytes, turns of a hundred thousand events. After each, the bridge must
// still answer, write nothing but protocol lines, answer every request once, keep the cookies to
// itself, and keep its memory bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>

#include "support/bridge_driver.h"
#include "support/net_fixtures.h"
#include "support/process.h"
#include "support/sanitizer.h"

namespace corvane {
namespace {

const char* const kTenant = "tenant-SECRET-7f3a";
const char* const kToken = "token-SECRET-91bc";
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kRefusedURL = "http://127.0.0.1:1";

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view s) {
  static const uint32_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    // A continuation byte, or 0xF8 and up, cannot begin a character.
    if ((c & 0xC0) == 0x80 || c >= 0xF8 || s.size() - i <= more) return false;
    uint32_t cp = c & kLeadBits[more];
    for (size_t k = 1; k <= more; ++k) {
      unsigned char b = s[i + k];
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// The highest resident set size of a process so far, in KiB (VmHWM); -1 when unreadable.
long peakRSSKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string tokenEvent(const std::string& text) {
  return "data: " + Json{{"event", "token_stream"}, {"update_content", text}}.dump() + "\n\n";
}

// One update in a short form that a table can spell: "agent:text", "user:text",
// "tool:title in=... out=... status", "update:status".
std::string describe(const Json& update) {
  std::string kind = textOf(update, "sessionUpdate");
  std::string text = contentText(update);
  if (kind == "agent_message_chunk") return "agent:" + text;
  if (kind == "user_message_chunk") return "user:" + text;
  if (kind == "tool_call_update") return "update:" + textOf(update, "status");
  if (kind != "tool_call") return kind;
  std::string s = "tool:" + textOf(update, "title");
  if (update.contains("rawInput")) s += " in=" + update["rawInput"].dump();
  if (update.contains("rawOutput")) s += " out=" + update["rawOutput"].dump();
  if (update.contains("status")) s += " " + textOf(update, "status");
  return s;
}

// A bare HTTP/1.1 server for answers the demo service cannot give: its fault rules are JSON,
// which holds no invalid UTF-8. Every request to a path that ends in one of the suffixes gets
// that body with status 200; any other gets "{}", which passes for a thread that exists.
class RawService {
 public:
  explicit RawService(std::vector<std::pair<std::string, std::string>> bodies)
      : bodies(std::move(bodies)) {
    listenFD = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listenFD, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFD, 8) != 0 ||
        getsockname(listenFD, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
    loop = std::thread([this] { serve(); });
  }
  ~RawService() {
    stopping = true;
    if (loop.joinable()) loop.join();
    close(listenFD);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

 private:
  void serve() {
    while (!stopping) {
      pollfd p{listenFD, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{5, 0};  // a client that never finishes its request cannot hold the loop
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      answer(fd);
      close(fd);
    }
  }

  void answer(int fd) {
    std::string in;
    char buf[4096];
    auto receive = [&] {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) in.append(buf, n);
      return n > 0;
    };
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
      if (!receive()) return;
    std::string head = in.substr(0, headEnd);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0, at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    while (in.size() < headEnd + 4 + length)
      if (!receive()) return;
    std::string path = in.substr(in.find(' ') + 1);
    path = path.substr(0, path.find_first_of(" ?"));
    std::string body = "{}";
    for (const auto& [suffix, b] : bodies) {
      if (path.ends_with(suffix)) {
        body = b;
        break;
      }
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
  }

  std::vector<std::pair<std::string, std::string>> bodies;
  int listenFD = -1, port = 0;
  std::atomic<bool> stopping{false};
  std::thread loop;
};

// One bridge process at DEBUG level with both cookies set, and the checks that every line it
// writes goes through: every stdout line must be one JSON-RPC object in valid UTF-8, and every
// request sent must get exactly one response.
class CheckedBridge {
 public:
  explicit CheckedBridge(const std::string& url, const std::vector<std::string>& more = {})
      : driver(serviceArgs(url, withDebugLog(more)),
               {{"TS_TENANT", kTenant}, {"EI_TOKEN", kToken}}) {}

  void request(int id, const std::string& method, const Json& params) {
    ++answersDue[Json(id).dump()];
    driver.request(id, method, params);
  }

  // Hands every notification to onUpdate (its update) up to the response to id, and returns that
  // response; when the bridge goes silent or ends first, a failure is added and
  // missingResponse(id) stands in for it.
  Json untilResponse(int id, const std::function<void(const Json&)>& onUpdate,
                     std::chrono::milliseconds timeout = 30s) {
    for (;;) {
      std::optional<std::string> line = driver.readLine(timeout);
      if (!line) {
        std::string why = noResponse(id, driver.proc);
        ADD_FAILURE() << why.substr(0, why.find("; stderr:")) << "; stderr:\n" << tail();
        return missingResponse(id);
      }
      Json message = checked(*line);
      if (message.contains("method")) {
        EXPECT_EQ(message["method"], "session/update") << *line;
        onUpdate(sessionUpdateOf(message));
      } else if (message.value("id", Json()) == id) {
        return message;
      }
    }
  }

  // Sends a request and returns the updates up to its response, described; the response goes to
  // *response when asked for.
  std::vector<std::string> exchange(int id, const std::string& method, const Json& params,
                                    Json* response = nullptr) {
    request(id, method, params);
    std::vector<std::string> seen;
    // A successful turn's closing thread info is left out: these cases are about the events.
    Json r = untilResponse(id, [&](const Json& u) {
      if (textOf(u, "sessionUpdate") != "session_info_update") seen.push_back(describe(u));
    });
    if (response) *response = r;
    return seen;
  }

  std::string newSession() {
    Json response;
    exchange(next++, "session/new", {{"cwd", "/w"}}, &response);
    return newSessionID(response);
  }

  // Ends the bridge as an editor does and checks what only the end can show: the rest of stdout,
  // the exit status, one response per request, and no cookie value in any output.
  void finish() {
    driver.closeStdin();
    std::string rest = driver.readToEnd(60s);
    for (size_t start = 0; start < rest.size();) {
      size_t end = rest.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "unterminated last line";
      checked(rest.substr(start, end - start));
      start = end == std::string::npos ? rest.size() : end + 1;
    }
    EXPECT_EQ(driver.wait(30s), 0) << tail();
    EXPECT_EQ(answered, answersDue);
    std::string all = everything + driver.stderrText();
    EXPECT_EQ(all.find(kTenant), std::string::npos) << "tenant cookie leaked";
    EXPECT_EQ(all.find(kToken), std::string::npos) << "token cookie leaked";
  }

  std::string tail() const {
    std::string err = driver.stderrText();
    return err.size() > 2000 ? "..." + err.substr(err.size() - 2000) : err;
  }

  BridgeDriver driver;
  int next = 100;

 private:
  static std::vector<std::string> withDebugLog(std::vector<std::string> more) {
    more.insert(more.begin(), {"-log-level", "DEBUG"});
    return more;
  }

  Json checked(const std::string& line) {
    // Checked before decoding: the decoder must not be the one to forgive a bad byte.
    EXPECT_TRUE(isValidUTF8(line)) << "stdout line is not valid UTF-8";
    EXPECT_EQ(line.find('\r'), std::string::npos);
    Json message = Json::parse(line, nullptr, false);
    EXPECT_TRUE(message.is_object()) << "not a protocol line: " << line.substr(0, 300);
    if (!message.is_object()) return Json::object();
    EXPECT_EQ(message.value("jsonrpc", ""), "2.0");
    if (!message.contains("method")) ++answered[message.value("id", Json()).dump()];
    if (everything.size() < (1u << 20)) everything += line;
    return message;
  }

  std::map<std::string, int> answersDue, answered;  // by the id's JSON text
  std::string everything;                           // the first MiB of stdout, for the cookies
};

class FaultE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()) << service.startError(); }

  // DemoService::setRules sends no Content-Type, which the service reads as a form and refuses
  // beyond 8 KiB; these rules carry bodies of hundreds of KiB.
  void setRules(const Json& rules) {
    Expected<HttpReply> reply = httpCall("POST", service.url() + "/_demo/rules", rules.dump(),
                                         {"Content-Type: application/json"});
    ASSERT_TRUE(reply.ok()) << reply.error().Text;
    ASSERT_EQ(reply.value().StatusCode, 200) << reply.value().Body;
  }

  DemoService service;
};

// Where a case's service answers from.
enum class Source { Demo, Raw, Refused };

TEST_F(FaultE2ETest, StreamFaultsEndTheTurnAndTheBridgeGoesOn) {
  const std::string badBytes =
      "data: {\"event\":\"token_stream\",\"update_content\":\"caf\xC3\"}\n\n"
      "data: {\"event\":\"token_stream\",\"update_content\":\"\xFF\xFE|\xC0\xAF|\xED\xA0\x80\"}\n\n"
      "\xFF\xFF\xFE garbage \x80\n\n"
      "data: \xC0{\n\n"
      "data: {\"event\":\"token_stream\",\"node\":\"n\xF5\",\"update_content\":\"ok\"}\n\n";
  struct Case {
    const char* name;
    Source source;
    Json pieces;  // of the rule on /stream (Demo), or the body (Raw, one piece)
    Json rule;    // further keys of the rule
    std::vector<std::string> want;
    bool failed;            // the turn ends with "[error] Stream failed: ..."
    bool cutShort = false;  // the connection drops mid-body: see bridgeUnderWine
  };
  const Case cases[] = {
      {"connection refused", Source::Refused, {}, {}, {}, true},
      {"dropped after three events",
       Source::Demo,
       {tokenEvent("a"), tokenEvent("b"), tokenEvent("c")},
       {{"drop", true}},
       {"agent:a", "agent:b", "agent:c"},
       true,
       true},
      {"dropped inside an event",
       Source::Demo,
       {tokenEvent("a"), "data: {\"event\":\"token_stream\",\"upd"},
       {{"drop", true}},
       {"agent:a"},
       true,
       true},
      {"dripped one byte per write, CRLF line ends",
       Source::Demo,
       {"data: {\"event\":\"token_stream\",\"update_content\":\"h\xC3\xA9\"}\r\n\r\n",
        "data: {\"event\":\"token_stream\",\"update_content\":\"\xF0\x9F\x99\x82\"}\r\n\r\n"},
       {{"drip", true}},
       {"agent:h\xC3\xA9", "agent:\xF0\x9F\x99\x82"},
       false},
      {"garbage among events",
       Source::Demo,
       {tokenEvent("a"), std::string("\x01\x02\x7f garbage\n\n"), "data: {not json\n\n",
        "data: [DONE]\n\n", ":comment\n\n", "data:{\"event\":\"token_stream\"}\n\n",
        "data: {\"event\":\"token_stream\",\"update_content\":\"\\ud800x\\u0000\"}\n\n",
        "data: {\"event\":\"no_such_event\"}\n\n",
        "data: {\"event\":\"error\",\"update_content\":{\"code\":5}}\n\n", tokenEvent("b")},
       {},
       {"agent:a", "agent:" + kReplacement + "x" + std::string(1, '\0'),
        "agent:[error] map[code:5]", "agent:b"},
       false},
      {"line over 1 MiB",
       Source::Demo,
       {tokenEvent("a"), "data: " + std::string(1100 * 1024, 'x') + "\n\n", tokenEvent("b")},
       {},
       {"agent:a"},
       true},
      {"invalid UTF-8 in events",
       Source::Raw,
       {badBytes},
       {},
       {"agent:caf" + kReplacement,
        "agent:" + kReplacement + kReplacement + "|" + kReplacement + kReplacement + "|" +
            kReplacement + kReplacement + kReplacement,
        "agent:ok"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cutShort && bridgeUnderWine()) continue;
    std::optional<RawService> raw;
    if (c.source == Source::Demo) {
      Json rule = c.rule;
      rule["path_suffix"] = "/stream";
      rule["pieces"] = c.pieces;
      ASSERT_NO_FATAL_FAILURE(setRules(Json::array({rule})));
    } else if (c.source == Source::Raw) {
      raw.emplace(std::vector<std::pair<std::string, std::string>>{
          {"/stream", c.pieces[0].get<std::string>()}});
    }
    // A failed turn ends in an error chunk whose text comes from the HTTP client and varies.
    auto expectTurn = [&](std::vector<std::string> seen) {
      if (c.failed) {
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().rfind("agent:[error] Stream failed: ", 0), 0u) << seen.back();
        seen.pop_back();
      }
      if (c.failed && c.cutShort) {
        // The service had accepted the run: the bridge said it follows the run, which the
        // rule had replaced, so there was no run to find.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().rfind("agent:\n\n(The connection to the service dropped", 0), 0u)
            << seen.back();
        seen.pop_back();
      }
      EXPECT_EQ(seen, c.want);
    };
    CheckedBridge b(c.source == Source::Demo      ? service.url()
                    : c.source == Source::Refused ? kRefusedURL
                                                  : raw->url());
    std::string id = b.newSession();

    Json response;
    expectTurn(b.exchange(1, "session/prompt", promptParams(id, "hi"), &response));
    EXPECT_EQ(response["result"], Json({{"stopReason", "end_turn"}}));

    // The next requests are served as if nothing had happened: once the service has healed, a
    // second turn reads a normal stream; while it is still broken, it fails the same way.
    EXPECT_EQ(b.exchange(2, "initialize", Json::object()), std::vector<std::string>{});
    ASSERT_TRUE(service.clearRules().ok());
    std::vector<std::string> again = b.exchange(3, "session/prompt", promptParams(id, "hello"));
    if (c.source == Source::Demo) {
      ASSERT_FALSE(again.empty());
      for (const std::string& u : again) EXPECT_EQ(u.find("[error]"), std::string::npos) << u;
    } else {
      expectTurn(again);
    }
    b.finish();
  }
}

TEST_F(FaultE2ETest, HistoryFaultsReplayWhatIsSoundOrNothing) {
  // Invalid UTF-8 in texts, names and arguments; fields of the wrong kind, which read as missing.
  const std::string badHistory =
      "{\"messages\":["
      "{\"type\":\"human\",\"content\":\"caf\xC3 \xFF\"},"
      "{\"type\":\"ai\",\"content\":5,\"tool_calls\":\"x\"},"
      "{\"type\":[\"human\"],\"content\":\"skipped\"},"
      "{\"type\":\"ai\",\"content\":\"ok\",\"tool_calls\":[1,{\"name\":7,\"args\":null},"
      "{\"name\":\"t\xFE\",\"args\":{\"k\":\"\xC0\xAF\"}}]},"
      "null,"
      "{\"type\":\"tool\",\"content\":\"\",\"name\":{}}"
      "],\"node_executions\":null,\"total\":\"many\"}";
  struct Case {
    const char* name;
    Source source;
    Json rule;  // on /history (Demo), or {"body": ...} (Raw)
    std::vector<std::string> want;
    const char* log;  // a line the bridge must log
  };
  const Case cases[] = {
      {"invalid UTF-8 and wrong kinds",
       Source::Raw,
       {{"body", badHistory}},
       {"user:caf" + kReplacement + " " + kReplacement, "tool:unknown completed",
        "tool:t" + kReplacement + " in={\"k\":\"" + kReplacement + kReplacement + "\"} completed",
        "agent:ok", "agent:[tool:unknown] "},
       "Loaded session h1 with 6 messages"},
      {"node executions of wrong kinds",
       Source::Demo,
       {{"body",
         R"({"node_executions":[{"nodes":"n","messages":[5,{"type":"human","content":"hi"},)"
         R"({"type":"ai","content":{"x":1}},{"type":"ai","name":"n","content":"out"}]},)"
         R"({"nodes":[1,"m"],"messages":"none"}]})"}},
       {"user:hi", "agent:out"},
       "Loaded session h1 with 0 messages"},
      {"not JSON", Source::Demo, {{"body", "<html>\x01 oops"}}, {}, "Failed to decode"},
      {"a number among the messages",
       Source::Demo,
       {{"body", R"({"messages":[{"type":"human","content":"a"},5]})"}},
       {},
       "Failed to decode"},
      {"cut off mid-body",
       Source::Demo,
       {{"body", R"({"messages":[{"type":"human","content":"a"})"}, {"drop", true}},
       {},
       "Failed to decode"},
      {"history refused", Source::Refused, {}, {}, "Failed to load session h1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawService> raw;
    if (c.source == Source::Demo) {
      Json rule = c.rule;
      rule["path_suffix"] = "/history";
      ASSERT_NO_FATAL_FAILURE(setRules(Json::array({rule})));
    } else if (c.source == Source::Raw) {
      raw.emplace(std::vector<std::pair<std::string, std::string>>{
          {"/history", c.rule["body"].get<std::string>()}});
    }
    CheckedBridge b(c.source == Source::Demo      ? service.url()
                    : c.source == Source::Refused ? kRefusedURL
                                                  : raw->url());
    Json response;
    EXPECT_EQ(b.exchange(1, "session/load", {{"sessionId", "h1"}, {"cwd", "/w"}}, &response),
              c.want);
    EXPECT_EQ(response["result"], Json::object());
    EXPECT_TRUE(b.driver.waitForStderr(c.log, 5s)) << b.tail();
    Json init;
    b.exchange(2, "initialize", Json::object(), &init);
    EXPECT_EQ(init["result"]["protocolVersion"], 1);
    b.finish();
  }
}

// A service that refuses the credentials: the turn's error reads as it always did, and a second
// line names the cause and the settings to check; the listing falls back to the bridge's own
// sessions, and the log says why. No value of either cookie shows anywhere (finish checks).
TEST_F(FaultE2ETest, RefusedCredentialsAreNamedWithTheSettingsToCheck) {
  auto refusal = [](int status) {
    return "The service refused the credentials (" + std::to_string(status) +
           "): check -ei-token (EI_TOKEN) and -ts-tenant (TS_TENANT).";
  };
  // Every request of the turn answers 401: the thread's probe, its creation, the listing.
  ASSERT_NO_FATAL_FAILURE(
      setRules(Json::array({{{"path_suffix", "/status"}, {"status", 401}},
                            {{"path_suffix", "/api/v1/thread/"}, {"status", 401}}})));
  CheckedBridge b(service.url());
  const std::string id = b.newSession();
  auto turnText = [&](int requestID) {
    std::string text;
    b.request(requestID, "session/prompt", promptParams(id, "hi"));
    Json answer = b.untilResponse(requestID, [&](const Json& u) {
      if (textOf(u, "sessionUpdate") == "agent_message_chunk") text += contentText(u);
    });
    EXPECT_EQ(answer["result"], Json({{"stopReason", "end_turn"}})) << answer.dump();
    return text;
  };
  EXPECT_EQ(turnText(1), "[error] Stream failed: create thread failed: 401\n" + refusal(401));

  b.request(2, "session/list", Json::object());
  Json listed = b.untilResponse(2, [](const Json&) {});
  EXPECT_EQ(listed["result"]["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["sessions"][0]["sessionId"], id);
  EXPECT_TRUE(b.driver.waitForStderr("Listing threads: " + refusal(401) +
                                     " Listing this bridge's own sessions instead.\n"))
      << b.tail();

  // The thread is there; its stream answers 403.
  ASSERT_NO_FATAL_FAILURE(setRules(Json::array({{{"path_suffix", "/stream"}, {"status", 403}}})));
  EXPECT_EQ(turnText(3), "[error] Service error: 403\n" + refusal(403));
  b.finish();
}

TEST_F(FaultE2ETest, LargeAnswersAndLongTurnsKeepMemoryBounded) {
  const long long kEvents = 100000;
  const long long kFill = 50LL * 1024 * 1024;
  // A sanitizer build decodes a whole answer many times slower, so it gets a smaller one.
  const long long kWholeFill = kSanitized ? 16LL * 1024 * 1024 : kFill;
  Json history = Json::array();
  for (int i = 0; i < 10000; ++i) {
    history.push_back({{"type", i % 2 ? "ai" : "human"}, {"content", "m" + std::to_string(i)}});
  }
  struct Case {
    const char* name;
    Json rule;
    std::vector<std::string> args;
    bool load;               // session/load, else session/prompt
    long long updates;       // notifications of the exchange
    long long minTextBytes;  // at least this much text across them
    std::string last;        // the last update, described; "" to skip
    long long maxPeakKiB;    // checked in builds without sanitizers
  };
  const Case cases[] = {
      {"50 MB stream",
       {{"path_suffix", "/stream"}, {"fill_bytes", kFill}, {"pieces", {tokenEvent("end")}}},
       {},
       false,
       1,
       3,
       "agent:end",
       64 * 1024},
      {"100,000 events",
       {{"path_suffix", "/stream"},
        {"repeat_event",
         {{"payload", {{"event", "token_stream"}, {"update_content", "x"}}}, {"count", kEvents}}}},
       {},
       false,
       kEvents,
       kEvents,
       "agent:x",
       64 * 1024},
      // A blocking run and a history are decoded whole, so these hold the answer several times.
      {"large run answer",
       {{"path_suffix", "/run"}, {"fill_bytes", kWholeFill}},
       {"-stream=false"},
       false,
       1,
       kWholeFill - 200,
       "",
       512 * 1024},
      {"large history",
       {{"path_suffix", "/history"}, {"fill_bytes", kWholeFill}},
       {},
       true,
       0,
       0,
       "",
       512 * 1024},
      {"10,000 messages",
       {{"path_suffix", "/history"}, {"body", Json{{"messages", history}}.dump()}},
       {},
       true,
       10000,
       0,
       "agent:m9999",
       64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(setRules(Json::array({c.rule})));
    auto start = std::chrono::steady_clock::now();
    CheckedBridge b(service.url(), c.args);
    if (c.load) {
      b.request(1, "session/load", {{"sessionId", "big"}});
    } else {
      std::string id = b.newSession();
      b.request(1, "session/prompt", promptParams(id, "hi"));
    }
    long long updates = 0, textBytes = 0;
    std::string last;
    Json response = b.untilResponse(
        1,
        [&](const Json& u) {
          if (textOf(u, "sessionUpdate") == "session_info_update") return;  // the turn's close
          ++updates;
          textBytes += contentText(u).size();
          if (!c.last.empty()) last = describe(u);
        },
        120s);
    EXPECT_FALSE(response.contains("error")) << response.dump();
    EXPECT_EQ(updates, c.updates);
    EXPECT_GE(textBytes, c.minTextBytes);
    EXPECT_EQ(last, c.last);
    if (c.load && c.updates > 0) {
      EXPECT_TRUE(b.driver.waitForStderr("with " + std::to_string(c.updates) + " messages", 5s));
    }

    long peak = peakRSSKiB(b.driver.proc.pid());
    std::string key = c.name;
    for (char& ch : key) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    RecordProperty("peak_rss_kib_" + key, std::to_string(peak));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << "[ RSS      ] " << c.name << ": peak " << peak << " KiB, " << took.count() << " ms"
              << (kSanitized ? " (sanitizer build)" : "") << std::endl;
    if (!kSanitized) {
      EXPECT_LT(peak, c.maxPeakKiB);
    }
    b.finish();
  }
}

}  // namespace
}  // namespace corvane
