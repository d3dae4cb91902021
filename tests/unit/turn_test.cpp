// A prompt's turn on the service: the blocking run and the stream, their failures, and what the
// editor sees of them. Driven through the bridge, which runs one turn per prompt, except where the
// turn's own stop flag is the point.
#include "bridge/turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ids.h"
#include "support/bridge_rig.h"
#include "support/fake_transport.h"
#include "support/recording_sink.h"

namespace corvane {
namespace {

// Builds the session/update notification the bridge sends the editor for one piece of agent text,
// for comparison with what the rig recorded.
Json agentChunk(const std::string& sessionID, const std::string& text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", sessionID},
            {"update",
             {{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// A non-streaming turn, where the first queued answer goes to the thread probe and the second is
// the run's answer. The turn is stamped with title and time whenever a 200 answer parses with a
// string error or none, even a non-empty error. A body that is not JSON, a non-string error,
// another status or a transport failure gives one error chunk and no stamp.
TEST(TurnTest, BlockingRunOutcomes) {
  struct Case {
    const char* name;
    FakeAnswer run;
    std::vector<std::string> chunks;
    bool stamped;
  };
  const Case cases[] = {
      {"content",
       answer(
           200,
           R"({"status":"success","result":{"type":"ai","content_type":"markdown","content":"Hi <b>"},"error":null})"),
       {"Hi <b>"},
       true},
      {"error wins over content",
       answer(200, R"({"result":{"content":"x"},"error":"boom"})"),
       {"[error] boom"},
       true},
      {"neither", answer(200, R"({"status":"success","error":""})"), {}, true},
      {"not JSON",
       answer(200, "oops"),
       {"[error] Stream failed: failed to parse run response: "},
       false},
      {"error of the wrong kind",
       answer(200, R"({"error":5})"),
       {"[error] Stream failed: failed to parse run response: "},
       false},
      {"status 503", answer(503, "overloaded"), {"[error] Service error: 503"}, false},
      {"no answer",
       noAnswer("connection refused"),
       {"[error] Stream failed: connection refused"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig(/*stream=*/false);
    std::string id = rig.newSession();
    // A 200 probe means the thread exists, so no creation request is made and the run is the
    // second request.
    rig.http.answers.push_back(answer(200, ""));
    rig.http.answers.push_back(c.run);
    Json response =
        rig.call("session/prompt",
                 {{"sessionId", id}, {"prompt", Json::parse(R"([{"type":"text","text":"hi"}])")}});
    // Even a failed turn answers the prompt with end_turn; failures reach the editor only as text
    // chunks.
    EXPECT_EQ(response["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<Json> updates = rig.updates();
    // A successful turn ends with the thread's info, titled after the first turn's text; a
    // failed one does not.
    if (c.stamped) {
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ(updates.back()["params"], Json({{"sessionId", id},
                                                {"update",
                                                 {{"sessionUpdate", "session_info_update"},
                                                  {"title", "hi"},
                                                  {"updatedAt", "2025-03-14T09:26:53+01:00"}}}}));
      updates.pop_back();
    }
    ASSERT_EQ(updates.size(), c.chunks.size());
    for (size_t i = 0; i < updates.size(); i++) {
      std::string text = updates[i]["params"]["update"]["content"]["text"];
      // Only the start of each chunk is compared, since a parse failure carries further detail
      // after the shown prefix that the cases leave open.
      EXPECT_EQ(text.substr(0, c.chunks[i].size()), c.chunks[i]);
    }
    EXPECT_EQ(rig.agent->session(id)->UpdatedAt, c.stamped ? "2025-03-14T09:26:53+01:00" : "");
    // A failed turn leaves UpdatedAt empty and the title at its default, built from the agent
    // name.
    EXPECT_EQ(rig.agent->session(id)->Title, c.stamped ? "hi" : "Session with my_agent");
    // Index 0 is the probe, so index 1 is the run, posted to the thread's run path.
    const HttpRequest& run = rig.http.requests[1];
    EXPECT_EQ(run.URL, "http://svc/api/v1/thread/id-2/run");
    EXPECT_EQ(run.Method, "POST");
  }
}

// A 404 probe leads to creating the thread. When creation fails with 500, exactly two requests are
// sent and the turn ends with a single error chunk, before any run or stream is tried.
TEST(TurnTest, ThreadCreationFailureSendsNoRun) {
  BridgeRig rig(/*stream=*/true);
  std::string id = rig.newSession();
  rig.http.answers.push_back(answer(404, ""));
  rig.http.answers.push_back(answer(500, ""));
  rig.call("session/prompt", {{"sessionId", id}, {"prompt", Json::array()}});
  ASSERT_EQ(rig.http.requests.size(), 2u);
  EXPECT_EQ(rig.updates(),
            std::vector<Json>{agentChunk(id, "[error] Stream failed: create thread failed: 500")});
}

// 401 and 403 are the service refusing the credentials, whichever request of the turn met
// them: the error reads as ever, and a second line says so and names the settings to check.
// Other statuses get no such line.
TEST(TurnTest, RefusedCredentialsAddALineNamingTheSettings) {
  const std::string refused401 =
      "\nThe service refused the credentials (401): check -ei-token (EI_TOKEN) and -ts-tenant "
      "(TS_TENANT).";
  const std::string refused403 =
      "\nThe service refused the credentials (403): check -ei-token (EI_TOKEN) and -ts-tenant "
      "(TS_TENANT).";
  struct Case {
    const char* name;
    bool stream;
    std::vector<FakeAnswer> answers;
    std::string want;
  };
  // In the first case the probe's 401 is still followed by an attempt to create the thread, and
  // that attempt's 401 is the one reported. A 404 on both requests, or a 500 stream, gets the
  // plain error with no refusal line.
  const Case cases[] = {
      {"probe and creation 401",
       true,
       {answer(401, ""), answer(401, "")},
       "[error] Stream failed: create thread failed: 401" + refused401},
      {"stream 403",
       true,
       {answer(200, ""), answer(403, "")},
       "[error] Service error: 403" + refused403},
      {"run 401",
       false,
       {answer(200, ""), answer(401, "")},
       "[error] Service error: 401" + refused401},
      {"creation 404",
       true,
       {answer(404, ""), answer(404, "")},
       "[error] Stream failed: create thread failed: 404"},
      {"stream 500", true, {answer(200, ""), answer(500, "")}, "[error] Service error: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig(c.stream);
    std::string id = rig.newSession();
    for (const FakeAnswer& a : c.answers) rig.http.answers.push_back(a);
    rig.call("session/prompt", {{"sessionId", id}, {"prompt", Json::array()}});
    // Exactly one update: the refusal line is appended to the error chunk's text rather than sent
    // on its own.
    EXPECT_EQ(rig.updates(), std::vector<Json>{agentChunk(id, c.want)});
  }
}

// The event stream is split in the middle of a field name and mixes CRLF and LF separators, so
// pieces must be joined before events are decoded. The second token has no node. The closing
// agent_message repeats the whole text and adds no chunk, which leaves two text chunks plus the
// session info.
TEST(TurnTest, StreamingTurnTranslatesEventsAsTheyArrive) {
  BridgeRig rig(/*stream=*/true, Json{{"user_input", "configured"}});
  std::string id = rig.newSession();
  rig.http.answers.push_back(answer(200, ""));
  FakeAnswer stream;
  stream.Pieces = {
      "data: {\"event\":\"token_stream\",\"node\":\"agent\",\"update_con",
      "tent\":\"Hel\"}\r\n\r\ndata: {\"event\":\"token_stream\",\"update_content\":\"lo\"}\n\n",
      "data: "
      "{\"event\":\"agent_message\",\"node\":\"agent\",\"update_content\":{\"content\":\"Hello\"}"
      "}"};
  rig.http.answers.push_back(stream);
  Json response =
      rig.call("session/prompt",
               {{"sessionId", id}, {"prompt", Json::parse(R"([{"type":"text","text":"hi"}])")}});
  EXPECT_EQ(response["result"], Json({{"stopReason", "end_turn"}}));
  std::vector<Json> updates = rig.updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates.back()["params"]["update"]["sessionUpdate"], "session_info_update");
  updates.pop_back();
  EXPECT_EQ(updates, (std::vector<Json>{agentChunk(id, "Hel"), agentChunk(id, "lo")}));
  const HttpRequest& request = rig.http.requests[1];
  EXPECT_EQ(request.URL, "http://svc/api/v1/thread/id-2/stream");
  // The prompt's text takes the place of the configured user_input value, and files goes out as an
  // empty array.
  EXPECT_EQ(request.Body, R"({"files":[],"inputs":{"user_input":"hi"}})");
  bool accept = false;
  // The stream request must ask for an event stream in its Accept header.
  for (const auto& [name, value] : request.Headers)
    accept |= name == "Accept" && value == "text/event-stream";
  EXPECT_TRUE(accept);
  EXPECT_EQ(rig.agent->session(id)->UpdatedAt, "2025-03-14T09:26:53+01:00");
}

// A success status other than 200, such as 201, is reported as a service error rather than read as
// a stream. A read error after some events keeps the chunks already shown and adds one error
// chunk, and the half-received event before the error yields nothing.
TEST(TurnTest, StreamingFailuresBecomeOneErrorChunkAfterWhatArrived) {
  FakeAnswer created = answer(201, "made");
  FakeAnswer cut;
  cut.Pieces = {
      "data: {\"event\":\"token_stream\",\"update_content\":\"a\"}\n\ndata: "
      "{\"event\":\"token_str"};
  cut.ReadError = fail("connection reset");
  // An empty stream is a successful turn: nothing but the thread's time stamp.
  const std::pair<FakeAnswer, std::vector<std::string>> cases[] = {
      {created, {"[error] Service error: 201"}},
      {cut, {"a", "[error] Stream failed: connection reset"}},
      {answer(200, ""), {"@info"}},
  };
  // Each case gets a fresh rig with a 200 probe, so the second queued answer is the stream.
  for (const auto& [stream, want] : cases) {
    BridgeRig rig;
    std::string id = rig.newSession();
    rig.http.answers.push_back(answer(200, ""));
    rig.http.answers.push_back(stream);
    Json response = rig.call("session/prompt", {{"sessionId", id}, {"prompt", Json::array()}});
    EXPECT_EQ(response["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<Json> wantLines;
    for (const std::string& text : want) {
      // "@info" stands for the session info update. For this empty prompt it carries only the
      // time, with no title.
      wantLines.push_back(text == "@info"
                              ? Json({{"jsonrpc", "2.0"},
                                      {"method", "session/update"},
                                      {"params",
                                       {{"sessionId", id},
                                        {"update",
                                         {{"sessionUpdate", "session_info_update"},
                                          {"updatedAt", "2025-03-14T09:26:53+01:00"}}}}}})
                              : agentChunk(id, text));
    }
    EXPECT_EQ(rig.updates(), wantLines);
  }
}

// The editor's sink, at whose first update the user presses Stop: the session's flag is set while
// the stream is still being read.
class StopAtFirstLine : public RecordingSink {
 public:
  explicit StopAtFirstLine(std::atomic<bool>& flag) : stop(flag) {}
  // The line is recorded before the flag is set, so the first update is kept and the turn sees the
  // stop before it writes another.
  void writeLine(std::string_view line) override {
    RecordingSink::writeLine(line);
    stop = true;
  }

 private:
  // This refers to the test's own flag, which the Turn also reads through a pointer, so the flag
  // must outlive both.
  std::atomic<bool>& stop;
};

// Once stopped, a turn writes nothing more of its stream, not even the rest of the bytes already
// in hand, and a connection lost afterwards is not followed on the service: the user asked for
// the turn to end.
TEST(TurnTest, NothingMoreIsShownOrFollowedOnceTheTurnIsStopped) {
  // Builds one token_stream event as a complete data line, ending in the blank line that closes
  // the event.
  auto token = [](const std::string& text) {
    return "data: " + Json({{"event", "token_stream"}, {"update_content", text}}).dump() + "\n\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool lostAfter;  // the connection is lost after the pieces
    bool cancelled;  // the turn ends as cancelled rather than with the stream's failure
  };
  // In the first and third cases both events arrive in one piece, so b is already read when the
  // stop is set. In the second, b comes in a later piece, and only that case reports Cancelled.
  // The first succeeds, and the third returns its read error.
  const Case cases[] = {
      {"the rest of the same bytes", {token("a") + token("b")}, false, false},
      {"more bytes after the stop", {token("a"), token("b")}, false, true},
      {"the connection lost after the stop", {token("a") + token("b")}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    StopAtFirstLine sink(stop);
    FakeTransport http;
    ServiceIdentity identity;
    identity.serviceURL = "http://svc";
    identity.agentName = "my_agent";
    // The Turn is built directly on a ServiceClient over a fake transport rather than through the
    // bridge, so the test owns the stop flag the Turn reads.
    ServiceClient service(identity, http);
    http.answers.push_back(answer(200, ""));  // the thread exists
    FakeAnswer stream;
    stream.Pieces = c.pieces;
    if (c.lostAfter) {
      stream.ReadError = fail("connection reset");
      stream.ReadError->What = Failure::Kind::ConnectionLost;
    }
    http.answers.push_back(stream);
    // An idle thread status waits in the queue for a follow that must never be requested; the
    // two-request check below proves it stays unused.
    http.answers.push_back(answer(200, R"({"status":"idle"})"));
    Turn turn(service, sink, "s1", newUUID, &stop, {}, std::chrono::seconds(10),
              NoticeForm::AgentText);

    // The thread ID t1 is given directly, yet the thread is still probed first, as request 0.
    Status ran = turn.streamPrompt("t1", Json{{"inputs", {{"user_input", "hi"}}}}, "hi");
    std::vector<Json> shown;
    for (const std::string& line : sink.taken()) shown.push_back(Json::parse(line));
    EXPECT_EQ(shown, std::vector<Json>{agentChunk("s1", "a")});
    // A third request would mean the lost connection was followed on the service despite the stop.
    ASSERT_EQ(http.requests.size(), 2u) << "only the thread's probe and the stream";
    EXPECT_EQ(http.requests[1].URL, "http://svc/api/v1/thread/t1/stream");
    if (c.cancelled) {
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(ran.error().What, Failure::Kind::Cancelled);
    } else if (c.lostAfter) {
      ASSERT_FALSE(ran.ok());
      // The error must be the stream's ConnectionLost itself, not a result of following the thread
      // afterwards.
      EXPECT_EQ(ran.error().What, Failure::Kind::ConnectionLost)
          << "the stream's own failure, not a follow's";
    } else {
      EXPECT_TRUE(ran.ok());
    }
  }
}

}  // namespace
}  // namespace corvane
