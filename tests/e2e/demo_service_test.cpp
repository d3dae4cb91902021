// The demo service over HTTP: the contract the bridge relies on, and the fault mode its
// end-to-end tests drive.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>

#include "support/process.h"

namespace corvane {
namespace {

// Decodes a JSON text and, when it does not parse, adds a non-fatal failure quoting the text and
// returns a default Json, so the caller's comparison fails instead of the test crashing.
Json parsed(const std::string& text) {
  Expected<Json> v = parseJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Json();
}

// The payloads of an event-stream body whose every event is one "data: " line closed by a
// blank line, ending with the [DONE] marker; fails the test on any other framing.
std::vector<Json> eventsOf(const std::string& body) {
  std::vector<Json> events;
  size_t start = 0;
  bool done = false;
  // Walks the body one "\n\n"-terminated block at a time. For "data: {}\n\ndata: [DONE]\n\n" the
  // first block is "data: {}" and start becomes 10, the second is "data: [DONE]", and then start
  // equals the size, so the loop ends cleanly.
  while (start < body.size()) {
    size_t end = body.find("\n\n", start);
    if (end == std::string::npos) {
      // A remainder with no blank line after it cannot be split further, so it is reported and the
      // walk stops.
      ADD_FAILURE() << "unterminated event: " << body.substr(start);
      break;
    }
    std::string block = body.substr(start, end - start);
    start = end + 2;
    // done is set only after this check, so [DONE] itself passes and only blocks after it fail;
    // the checks are non-fatal, so later blocks are still examined.
    EXPECT_FALSE(done) << "event after [DONE]: " << block;
    // rfind at position 0 is a prefix test; the next check rejects events that span several lines.
    EXPECT_EQ(block.rfind("data: ", 0), 0u) << block;
    EXPECT_EQ(block.find('\n'), std::string::npos) << block;
    if (block == "data: [DONE]") {
      done = true;
      continue;
    }
    // substr(6) drops the six characters of "data: ".
    events.push_back(parsed(block.substr(6)));
  }
  // A missing [DONE] fails the test, but the events read so far are still returned for further
  // checks.
  EXPECT_TRUE(done) << "no [DONE] at the end";
  return events;
}

// "node:event" for each event, a run of tokens from one node shown once.
std::vector<std::string> shapeOf(const std::vector<Json>& events) {
  std::vector<std::string> shape;
  for (const Json& e : events) {
    std::string s = textOf(e, "node") + ":" + textOf(e, "event");
    // An entry is appended when the list is empty, when it differs from the last one, or when the
    // event is not token_stream, so only consecutive equal token_stream entries collapse. Three
    // agent tokens give one "agent:token_stream"; two agent_message events in a row stay two.
    if (shape.empty() || shape.back() != s || textOf(e, "event") != "token_stream") {
      shape.push_back(s);
    }
  }
  return shape;
}

class DemoServiceTest : public ::testing::Test {
 protected:
  // Every test of this fixture stops at once when the service process failed to start, and shows
  // why.
  void SetUp() override { ASSERT_TRUE(demo.started()) << demo.startError(); }

  // A failed ASSERT here returns only from this helper, not from the calling test.
  void createThread(const std::string& id, const std::string& graph = "demo") {
    Expected<HttpReply> r =
        demo.call("POST", "/api/v1/thread/?graph_name=" + graph + "&thread_id=" + id);
    ASSERT_TRUE(r.ok()) << r.error().Text;
    ASSERT_EQ(r.value().StatusCode, 201) << r.value().Body;
  }

  // post and get turn a transport failure into a non-fatal failure and an empty HttpReply, so the
  // caller's status checks fail rather than read a missing value.
  HttpReply post(const std::string& path, const std::string& body) {
    Expected<HttpReply> r = demo.call("POST", path, body);
    EXPECT_TRUE(r.ok()) << r.error().Text;
    return r.ok() ? r.value() : HttpReply{};
  }

  HttpReply get(const std::string& path) {
    Expected<HttpReply> r = demo.call("GET", path);
    EXPECT_TRUE(r.ok()) << r.error().Text;
    return r.ok() ? r.value() : HttpReply{};
  }

  // A turn with no files; the content type is checked by prefix because it may carry parameters,
  // and an empty ReadError means the body was read to its end.
  std::vector<Json> streamTurn(const std::string& thread, const std::string& text) {
    HttpReply r = post("/api/v1/thread/" + thread + "/stream",
                       writeJSON({{"files", Json::array()}, {"inputs", {{"user_input", text}}}}));
    EXPECT_EQ(r.StatusCode, 200) << r.Body;
    EXPECT_EQ(r.ContentType.rfind("text/event-stream", 0), 0u) << r.ContentType;
    EXPECT_EQ(r.ReadError, "");
    return eventsOf(r.Body);
  }

  // The fixed clock makes the time answer predictable: RunAnswersInOneBody expects "The time is
  // 12:00:00.".
  DemoService demo{{"--fixed-clock", "12:00:00"}};
};

TEST_F(DemoServiceTest, ThreadLifecycle) {
  // An unknown thread's status is a 404 that still carries a JSON detail body.
  EXPECT_EQ(get("/api/v1/thread/t1/status?").StatusCode, 404);
  EXPECT_EQ(parsed(get("/api/v1/thread/t1/status?").Body), Json({{"detail", "thread not found"}}));

  HttpReply created = post("/api/v1/thread/?graph_name=demo&thread_id=t1", "");
  EXPECT_EQ(created.StatusCode, 201);
  EXPECT_EQ(parsed(created.Body), Json({{"thread_id", "t1"}, {"graph_name", "demo"}}));
  // Creating an id that already exists is a conflict, not a second thread.
  EXPECT_EQ(post("/api/v1/thread/?graph_name=demo&thread_id=t1", "").StatusCode, 409);

  HttpReply status = get("/api/v1/thread/t1/status?");
  EXPECT_EQ(status.StatusCode, 200);
  EXPECT_EQ(parsed(status.Body), Json({{"thread_id", "t1"}, {"status", "idle"}}));

  // An id made by the service, and one whose escaped slash must stay inside its segment.
  HttpReply made = post("/api/v1/thread/?graph_name=demo", "");
  ASSERT_EQ(made.StatusCode, 201);
  std::string madeID = textOf(parsed(made.Body), "thread_id");
  // Only the length of the service-made id is checked: 36 characters.
  EXPECT_EQ(madeID.size(), 36u) << madeID;
  // The id is sent escaped; the listing below shows it decoded as "a/b".
  createThread("a%2Fb");
  EXPECT_EQ(get("/api/v1/thread/a%2Fb/status?").StatusCode, 200);
  // A thread of another graph; its absence from the expected listing shows that graph_name
  // filters.
  createThread("elsewhere", "other");

  HttpReply list = get("/api/v1/thread/?graph_name=demo&user_input_field=user_input");
  ASSERT_EQ(list.StatusCode, 200);
  Json idle = {{"title", ""}, {"graph_name", "demo"}, {"status", "idle"}};
  // The listing is an object keyed by thread id; the titles are empty because no turn has run yet.
  EXPECT_EQ(parsed(list.Body), Json({{"t1", idle}, {madeID, idle}, {"a/b", idle}}));
}

TEST_F(DemoServiceTest, StreamsToolCallThenAnswer) {
  createThread("t1");
  std::vector<Json> events = streamTurn("t1", "what is 6*7");
  ASSERT_EQ(shapeOf(events),
            (std::vector<std::string>{"agent:agent_message", "tools:tools_message",
                                      "agent:token_stream", "agent:agent_message"}));

  // Event 0 is the agent's tool call and event 1 the tool's result, as the shape checked above
  // proves.
  const Json& call = events[0]["update_content"]["tool_calls"][0];
  EXPECT_EQ(textOf(call, "name"), "calculator");
  EXPECT_EQ(call["args"], Json({{"expression", "6*7"}}));
  // Only the "call_" prefix is fixed; the rest of the id depends on earlier calls to the service.
  EXPECT_EQ(textOf(call, "id").rfind("call_", 0), 0u);
  EXPECT_EQ(events[1]["update_content"], Json({{"content", "42"}}));

  // The tokens are the words of the whole answer that follows them.
  std::string streamed;
  // The tokens lie between the tool result at index 1 and the final whole answer.
  for (size_t i = 2; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i]["update_content"].is_string());
    streamed += events[i]["update_content"].get<std::string>();
  }
  // With three other events, more than five in all means at least three token events.
  EXPECT_GT(events.size(), 5u) << "the answer came as one token";
  EXPECT_EQ(streamed, "6*7 = 42.");
  EXPECT_EQ(events.back()["update_content"], Json({{"content", "6*7 = 42."}}));
}

TEST_F(DemoServiceTest, KeywordsProduceEveryEventKind) {
  struct Case {
    const char* text;
    std::vector<std::string> shape;
  };
  // Each text takes a different path through the demo graph; the error event has an empty node,
  // hence ":error".
  const Case cases[] = {
      {"hello", {"agent:token_stream", "agent:agent_message"}},
      {"what time is it",
       {"agent:agent_message", "tools:tools_message", "agent:token_stream", "agent:agent_message"}},
      {"plan and review",
       {"planner:agent_message", "agent:token_stream", "agent:agent_message",
        "reviewer:node_message"}},
      {"supervisor, interrupt",
       {"supervisor:supervisor_message", "human_review:interrupt_message", "agent:token_stream",
        "agent:agent_message"}},
      {"search the docs", {"retriever:tools_message", "agent:token_stream", "agent:agent_message"}},
      {"please FAIL", {":error"}},
  };
  createThread("t1");
  // All cases run on one thread, one after another, so each turn follows the previous ones in its
  // history.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Json> events = streamTurn("t1", c.text);
    EXPECT_EQ(shapeOf(events), c.shape);
    for (const Json& e : events) {
      const std::string kind = textOf(e, "event");
      // Events without update_content are checked against a null Json.
      const Json& content = e.contains("update_content") ? e["update_content"] : Json();
      if (kind == "error") {
        EXPECT_EQ(textOf(e, "error"), "demo failure requested");
      }
      if (kind == "supervisor_message") {
        EXPECT_TRUE(content.is_string()) << content;
      }
      if (kind == "agent_message" && textOf(e, "node") == "planner") {
        // The planner's content is a list of parts rather than one string.
        EXPECT_TRUE(content["content"].is_array()) << "the content-parts form";
      }
      if (kind == "tools_message" && textOf(e, "node") == "retriever") {
        EXPECT_EQ(content["tool_calls"][0]["name"], "search");
      }
    }
  }
}

TEST_F(DemoServiceTest, RunAnswersInOneBody) {
  createThread("t1");
  // /run answers with one JSON object instead of an event stream.
  HttpReply ok = post("/api/v1/thread/t1/run", R"({"inputs":{"user_input":"what time is it"}})");
  EXPECT_EQ(ok.StatusCode, 200);
  EXPECT_EQ(
      parsed(ok.Body),
      Json({{"status", "success"},
            {"thread_id", "t1"},
            {"result",
             {{"type", "ai"}, {"content_type", "text"}, {"content", "The time is 12:00:00."}}},
            {"error", nullptr}}));

  HttpReply failed = post("/api/v1/thread/t1/run", R"({"inputs":{"user_input":"fail"}})");
  // A failed run still answers 200; the failure is reported in its error field.
  EXPECT_EQ(failed.StatusCode, 200);
  EXPECT_EQ(textOf(parsed(failed.Body), "error"), "demo failure requested");

  // A body that is not JSON is a 400; an unknown thread is a 404 for both run and stream.
  EXPECT_EQ(post("/api/v1/thread/t1/run", "not json").StatusCode, 400);
  EXPECT_EQ(post("/api/v1/thread/nope/run", R"({"inputs":{}})").StatusCode, 404);
  EXPECT_EQ(post("/api/v1/thread/nope/stream", R"({"files":[],"inputs":{}})").StatusCode, 404);
}

TEST_F(DemoServiceTest, HistoryKeepsTurnsAndNodeExecutions) {
  createThread("t1");
  // Longer than 40 characters, so the title check at the end shows where the listing cuts a title.
  const std::string first = "what is 6*7, asked by someone curious enough to be long";
  streamTurn("t1", first);
  // The second turn goes through /run and enters the history as a streamed turn does.
  post("/api/v1/thread/t1/run", R"({"inputs":{"user_input":"thanks"}})");

  Json human = {{"type", "human"}, {"content", first}};
  Json call = {{"type", "ai"},
               {"content", ""},
               {"name", "agent"},
               {"tool_calls",
                {{{"id", "call_1"}, {"name", "calculator"}, {"args", {{"expression", "6*7"}}}}}}};
  Json answer = {{"type", "ai"}, {"content", "6*7 = 42."}, {"name", "agent"}};
  Json thanks = {{"type", "human"}, {"content", "thanks"}};
  Json echo = {{"type", "ai"}, {"content", "You said: thanks"}, {"name", "agent"}};
  auto toolNamed = [](const char* name) {
    return Json({{"type", "tool"}, {"content", "42"}, {"name", name}});
  };

  Json plain = parsed(get("/api/v1/thread/t1/history").Body);
  // Call ids count across the service; compare them apart.
  ASSERT_TRUE(plain["messages"].is_array());
  // Asserted before messages[1] is indexed below.
  ASSERT_EQ(plain["messages"].size(), 6u) << plain;
  // The service-assigned call id is copied into the expected message, so the comparison ignores
  // it.
  call["tool_calls"][0]["id"] = plain["messages"][1]["tool_calls"][0]["id"];
  EXPECT_EQ(plain, Json({{"thread_id", "t1"},
                         {"graph_name", "demo"},
                         {"messages", {human, call, toolNamed("calculator"), answer, thanks, echo}},
                         {"total", 6}}));

  Json full = parsed(
      get("/api/v1/thread/t1/history?include_node_history=true&user_input_field=user_input").Body);
  // Asking for node history leaves the plain message list unchanged.
  EXPECT_EQ(full["messages"], plain["messages"]);
  // In a node execution every message is named after the node that produced it.
  EXPECT_EQ(full["node_executions"],
            Json({{{"nodes", {"agent", "tools"}},
                   {"messages", {human, call, toolNamed("tools"), answer}}},
                  {{"nodes", {"agent"}}, {"messages", {thanks, echo}}}}));

  Json list = parsed(get("/api/v1/thread/?graph_name=demo").Body);
  // The thread's title is the first 40 characters of its first human message.
  EXPECT_EQ(textOf(list["t1"], "title"), first.substr(0, 40));
  EXPECT_EQ(get("/api/v1/thread/nope/history").StatusCode, 404);
}

TEST_F(DemoServiceTest, FaultRulesReplaceAnswers) {
  struct Case {
    const char* name;
    std::string rules;
    std::string path;
    int wantStatus;
    std::string wantBody;  // "" with wantSize: only the size counts
    size_t wantSize;
    bool wantBroken;  // the body breaks off
  };
  // One complete event line without its blank-line terminator; each case adds the terminator it
  // needs.
  const std::string event = R"(data: {"event":"token_stream","update_content":"hi"})";
  const Case cases[] = {
      {"status and body",
       R"([{"method":"POST","path_suffix":"/stream","status":500,"body":"boom"}])",
       "/api/v1/thread/x/stream", 500, "boom", 0, false},
      {"pieces then a drop",
       writeJSON(Json::array({{{"path_suffix", "/stream"},
                               {"pieces", {event + "\n\n", "data: {"}},
                               {"drop", true}}})),
       "/api/v1/thread/x/stream", 200, event + "\n\ndata: {", 0, true},
      {"drip with a short stall", R"([{"pieces":["data: [DONE]\n\n"],"drip":true,"stall_ms":20}])",
       "/api/v1/thread/x/stream", 200, "data: [DONE]\n\n", 0, false},
      {"repeated event", R"([{"repeat_event":{"payload":{"event":"x"},"count":3}}])",
       "/api/v1/thread/x/stream", 200,
       "data: {\"event\":\"x\"}\n\ndata: {\"event\":\"x\"}\n\ndata: {\"event\":\"x\"}\n\n", 0,
       false},
      {"event-stream fill", R"([{"fill_bytes":300000}])", "/api/v1/thread/x/stream", 200, "",
       300000, false},
      {"JSON fill", R"([{"fill_bytes":200000}])", "/api/v1/thread/x/run", 200, "", 200000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Thread x was never created, so every 200 in these cases comes from a rule, not from the
    // service's own handling.
    Status set = demo.setRules(c.rules);
    ASSERT_TRUE(set.ok()) << set.error().Text;
    HttpReply r = post(c.path, "{}");
    EXPECT_EQ(r.StatusCode, c.wantStatus);
    // A fill is compared only by size; its content is not fixed here.
    if (c.wantSize > 0) {
      EXPECT_EQ(r.Body.size(), c.wantSize);
    } else {
      EXPECT_EQ(r.Body, c.wantBody);
    }
    // A non-empty ReadError is how a body that broke off shows up.
    EXPECT_EQ(!r.ReadError.empty(), c.wantBroken) << r.ReadError;
  }
  // The JSON fill is a run answer a client can decode.
  Json filled = parsed(post("/api/v1/thread/x/run", "{}").Body);
  EXPECT_EQ(textOf(filled, "status"), "success");

  // With times 1 the rule is used once; the second call reaches the service, where x does not
  // exist.
  ASSERT_TRUE(demo.setRules(R"([{"path_suffix":"/run","status":503,"times":1}])").ok());
  EXPECT_EQ(post("/api/v1/thread/x/run", "{}").StatusCode, 503);
  EXPECT_EQ(post("/api/v1/thread/x/run", "{}").StatusCode, 404) << "the rule was used up";

  // An unknown key is refused, and the error names the misspelt key.
  Status misspelt = demo.setRules(R"([{"path_sufix":"/run"}])");
  EXPECT_FALSE(misspelt.ok());
  EXPECT_NE(misspelt.error().Text.find("path_sufix"), std::string::npos) << misspelt.error().Text;
  ASSERT_TRUE(demo.clearRules().ok());
}

TEST_F(DemoServiceTest, RecordsRequests) {
  ASSERT_TRUE(demo.clearRequests().ok());
  // httpCall is used instead of demo.call to send headers; the target has an escaped space and an
  // empty query.
  Expected<HttpReply> r = httpCall("POST", demo.url() + "/api/v1/thread/t%201/stream?", "{\"a\":1}",
                                   {"X-Agent-Name: demo", "Cookie: TSTenant=t; EIToken=e"});
  ASSERT_TRUE(r.ok()) << r.error().Text;
  Expected<Json> seen = demo.requests();
  ASSERT_TRUE(seen.ok()) << seen.error().Text;
  ASSERT_EQ(seen.value().size(), 1u) << seen.value();
  const Json& req = seen.value()[0];
  EXPECT_EQ(textOf(req, "method"), "POST");
  // The recorded path is decoded, the target is kept as sent, and a bare "?" gives an empty query.
  EXPECT_EQ(textOf(req, "path"), "/api/v1/thread/t 1/stream");
  EXPECT_EQ(textOf(req, "target"), "/api/v1/thread/t%201/stream?");
  EXPECT_EQ(textOf(req, "query"), "");
  EXPECT_EQ(textOf(req, "body"), "{\"a\":1}");
  EXPECT_EQ(textOf(req["headers"], "X-Agent-Name"), "demo");
  EXPECT_EQ(textOf(req["headers"], "Cookie"), "TSTenant=t; EIToken=e");

  ASSERT_TRUE(demo.clearRequests().ok());
  seen = demo.requests();
  ASSERT_TRUE(seen.ok());
  // After clearing, the record is an empty array, not null.
  EXPECT_EQ(seen.value(), Json::array());
}

TEST_F(DemoServiceTest, StopsOnSigtermDuringStalledStream) {
  // The piece is sent and then the answer stalls with the connection held open; only the signal
  // below ends it.
  ASSERT_TRUE(
      demo.setRules(R"([{"path_suffix":"/stream","pieces":["data: {}\n\n"],"stall_ms":-1}])").ok());
  // The call blocks until the service goes away, so it runs on another thread with a 60 s limit.
  auto stalled = std::async(std::launch::async, [url = demo.url()] {
    return httpCall("POST", url + "/api/v1/thread/x/stream", "{}", {}, 60s);
  });
  // The request is recorded before its answer starts; then the stall is under way.
  for (int i = 0; i < 500; ++i) {
    Expected<Json> seen = demo.requests();
    if (seen.ok() && !seen.value().empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  // Recorded is not yet answering: give the first write a moment on a busy machine. Should the
  // signal still come first, the client gets no answer at all, which is as correct.
  std::this_thread::sleep_for(200ms);
  demo.process().signal(SIGTERM);
  // Exit status 0 shows the service shuts down cleanly on SIGTERM while a stalled answer is still
  // open.
  EXPECT_EQ(demo.process().wait(20s), 0) << demo.process().stderrText();
  Expected<HttpReply> r = stalled.get();
  // When the call got no answer at all, there is nothing more to check.
  if (r.ok()) {
    // Reversed rfind at 0: the received body, even an empty one, must be a prefix of what was
    // sent.
    EXPECT_EQ(std::string("data: {}\n\n").rfind(r.value().Body, 0), 0u)
        << "a prefix of what was sent";
    EXPECT_NE(r.value().ReadError, "") << "the stalled body must not look complete";
  }
}

TEST(ChildProcessTest, PipesEnvironmentAndExitStatus) {
  // The script reads a line, echoes it with the environment variable, writes to stderr, prints
  // "tail" with no line feed, and exits 3.
  ChildProcess sh("/bin/sh",
                  {"-c", "read line; echo \"$line $GREETING\"; echo oops >&2; printf tail; exit 3"},
                  {{"GREETING", "world"}});
  ASSERT_TRUE(sh.started()) << sh.startError();
  EXPECT_TRUE(sh.writeLine("hello"));
  EXPECT_EQ(sh.readLine(), "hello world");
  EXPECT_EQ(sh.readLine(), "tail") << "a last line without a line feed";
  // Once the output has ended, a timed read gives nullopt instead of blocking.
  EXPECT_EQ(sh.readLine(100ms), std::nullopt);
  EXPECT_EQ(sh.wait(), 3);
  // stderr is collected apart from stdout, so it is checked only after the exit.
  EXPECT_TRUE(sh.waitForStderr("oops\n"));
}

TEST(ChildProcessTest, InheritsOnlyItsThreeStreams) {
  ChildProcess ls("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ASSERT_TRUE(ls.started()) << ls.startError();
  // Exactly descriptors 0, 1 and 2 are listed, so any other descriptor passed to the child would
  // add an entry.
  EXPECT_EQ(ls.readToEnd(), "0\n1\n2\n");
  EXPECT_EQ(ls.wait(), 0);
}

TEST(ChildProcessTest, ReportsWhatCouldNotRunOrEnd) {
  // A program that cannot be run leaves started() false, and the error names its path.
  ChildProcess missing("/nonexistent/program", {});
  EXPECT_FALSE(missing.started());
  EXPECT_NE(missing.startError().find("/nonexistent/program"), std::string::npos);

  ChildProcess sleeper("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper.started()) << sleeper.startError();
  // A timed wait gives -1 when the process outlives the timeout.
  EXPECT_EQ(sleeper.wait(50ms), -1) << "killed once the wait is over";
  ChildProcess term("/bin/sleep", {"30"});
  term.signal(SIGTERM);
  // Death by a signal is reported as 128 plus the signal number.
  EXPECT_EQ(term.wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A run goes on when its stream's connection is cut (here by the rule, at its second event):
// the thread is busy until the run ends, then idle, and the history holds each of the run's
// messages as soon as the run has finished it.
TEST(DemoServiceRunTest, ARunOutlivesItsCutStream) {
  // Events 300 ms apart let the test see the run while it is halfway through.
  DemoService demo({"--delay-ms", "300"});
  ASSERT_TRUE(demo.started()) << demo.startError();
  ASSERT_EQ(demo.call("POST", "/api/v1/thread/?graph_name=demo&thread_id=t1").value().StatusCode,
            201);
  // times 1 cuts only this stream, after its second event.
  ASSERT_TRUE(demo.setRules(R"([{"path_suffix":"/stream","times":1,"cut_after_events":2}])").ok());
  Expected<HttpReply> cut = demo.call("POST", "/api/v1/thread/t1/stream",
                                      R"({"files":[],"inputs":{"user_input":"what is 6*7"}})");
  ASSERT_TRUE(cut.ok()) << cut.error().Text;
  EXPECT_EQ(cut.value().StatusCode, 200);
  EXPECT_NE(cut.value().ReadError, "") << "the body must break off";
  const std::string& body = cut.value().Body;
  EXPECT_EQ(body.substr(0, 6), "data: ");
  // Each whole event ends in "\n\n", so two events give four line feeds.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4) << "two whole events: " << body;

  auto status = [&] {
    return textOf(parsed(demo.call("GET", "/api/v1/thread/t1/status?").value().Body), "status");
  };
  // The types of the messages of each run in the history.
  auto runs = [&] {
    Json history = parsed(
        demo.call("GET", "/api/v1/thread/t1/history?include_node_history=true").value().Body);
    std::vector<std::vector<std::string>> types;
    // Each node execution becomes the list of its message types, in order.
    for (const Json& run : history["node_executions"]) {
      types.emplace_back();
      for (const Json& m : run["messages"]) types.back().push_back(m["type"]);
    }
    return types;
  };
  using Runs = std::vector<std::vector<std::string>>;
  // Four more events, 300 ms apart: the run is still on, and has finished its tool call and the
  // tool's result, not yet its reply.
  EXPECT_EQ(status(), "busy");
  // The run has already stored the human message, the tool call and the tool's result, though no
  // client is reading.
  EXPECT_EQ(runs(), (Runs{{"human", "ai", "tool"}}));
  // Bounded: the run has little more than a second left.
  for (int i = 0; i < 100 && status() == "busy"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status(), "idle");
  // The final reply is stored once the run ends, even though its stream was cut.
  EXPECT_EQ(runs(), (Runs{{"human", "ai", "tool", "ai"}}));
}

}  // namespace
}  // namespace corvane
