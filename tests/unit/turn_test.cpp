// A prompt's turn on the service: the blocking run and the stream, their failures, and what the
// editor sees of them. Driven through the bridge, which runs one turn per prompt.
#include "bridge/turn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bridge_rig.h"
#include "support/fake_transport.h"

namespace corvane {
namespace {

Json agentChunk(const std::string& sessionID, const std::string& text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", sessionID},
            {"update",
             {{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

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
    rig.http.answers.push_back(answer(200, ""));
    rig.http.answers.push_back(c.run);
    Json response =
        rig.call("session/prompt",
                 {{"sessionId", id}, {"prompt", Json::parse(R"([{"type":"text","text":"hi"}])")}});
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
      EXPECT_EQ(text.substr(0, c.chunks[i].size()), c.chunks[i]);
    }
    EXPECT_EQ(rig.agent->session(id)->UpdatedAt, c.stamped ? "2025-03-14T09:26:53+01:00" : "");
    EXPECT_EQ(rig.agent->session(id)->Title, c.stamped ? "hi" : "Session with my_agent");
    const HttpRequest& run = rig.http.requests[1];
    EXPECT_EQ(run.URL, "http://svc/api/v1/thread/id-2/run");
    EXPECT_EQ(run.Method, "POST");
  }
}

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
  EXPECT_EQ(request.Body, R"({"files":[],"inputs":{"user_input":"hi"}})");
  bool accept = false;
  for (const auto& [name, value] : request.Headers)
    accept |= name == "Accept" && value == "text/event-stream";
  EXPECT_TRUE(accept);
  EXPECT_EQ(rig.agent->session(id)->UpdatedAt, "2025-03-14T09:26:53+01:00");
}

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
  for (const auto& [stream, want] : cases) {
    BridgeRig rig;
    std::string id = rig.newSession();
    rig.http.answers.push_back(answer(200, ""));
    rig.http.answers.push_back(stream);
    Json response = rig.call("session/prompt", {{"sessionId", id}, {"prompt", Json::array()}});
    EXPECT_EQ(response["result"], Json({{"stopReason", "end_turn"}}));
    std::vector<Json> wantLines;
    for (const std::string& text : want) {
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

}  // namespace
}  // namespace corvane
