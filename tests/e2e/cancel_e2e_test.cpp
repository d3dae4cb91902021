// Stopping work under way: session/cancel for a session's turns, running or waiting in line,
// and $/cancel_request for single requests. What is stopped answers at once; nothing else is
// held up or cut short.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/bridge_driver.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

class CancelE2ETest : public ServiceE2ETest {};

TEST_F(CancelE2ETest, CancelStopsABlockingRun) {
  ASSERT_TRUE(service.setRules(R"([{"path_suffix":"/run","stall_ms":-1}])").ok());
  BridgeDriver b = bridge({"-stream=false"});
  std::string id = b.newSession();
  b.request(1, "session/prompt", promptParams(id, "hi"));
  // Wait until the run request is at the service before pressing Stop.
  for (int i = 0; i < 200; i++) {
    Expected<Json> seen = service.requests();
    bool running = false;
    if (seen.ok())
      for (const Json& r : seen.value()) running |= r["path"].get<std::string>().ends_with("/run");
    if (running) break;
    std::this_thread::sleep_for(20ms);
  }
  // A cancel sent as a request for another session changes nothing, and is answered at once.
  b.request(2, "session/cancel", {{"sessionId", "other"}});
  EXPECT_EQ(b.next(), Json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
  EXPECT_EQ(b.next(),
            Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopReason", "cancelled"}}}}));
}

TEST_F(CancelE2ETest, CancelReachesAPromptStillWaitingInLine) {
  // A long turn runs while a second prompt of the same session waits behind it; one Stop ends
  // both, and the waiting one never reaches the service.
  ASSERT_TRUE(service.setRules(kEarlyThenStall).ok());
  BridgeDriver b = bridge();
  std::string a = b.newSession();
  b.request(1, "session/prompt", promptParams(a, "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "early");
  b.request(2, "session/prompt", promptParams(a, "again"));
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", a}}}});
  Json first = b.next(), second = b.next();
  EXPECT_EQ(first,
            Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopReason", "cancelled"}}}}));
  EXPECT_EQ(second,
            Json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"stopReason", "cancelled"}}}}));
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  int streams = 0;
  for (const Json& r : seen.value()) streams += r["path"].get<std::string>().ends_with("/stream");
  EXPECT_EQ(streams, 1);

  // A prompt sent after the cancel runs.
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(3, "session/prompt", promptParams(a, "hello")), 3));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
}

TEST_F(CancelE2ETest, CancelWithoutARunningPromptChangesNothing) {
  BridgeDriver b = bridge();
  std::string id = b.newSession();
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
  std::vector<Json> turn =
      b.untilResponse((b.request(1, "session/prompt", promptParams(id, "hello")), 1));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_FALSE(transcriptOf(turn).agentText.empty());
}

TEST_F(CancelE2ETest, CancellingOneOfTwoRunningTurnsLeavesTheOtherWhole) {
  ASSERT_TRUE(service
                  .setRules("[" + pacedStreamRule("first", "a", 1, 0, true) + "," +
                            pacedStreamRule("second", "b", 20, 25) + "]")
                  .ok());
  BridgeDriver b = bridge();
  loadThread(b, "first");
  loadThread(b, "second");
  b.request(1, "session/prompt", promptParams("first", "hi"));
  b.request(2, "session/prompt", promptParams("second", "hi"));
  std::vector<Json> seen;
  // Stop the first as soon as both turns have streamed something.
  bool firstStreamed = false, secondStreamed = false;
  while (!(firstStreamed && secondStreamed)) {
    Json line = b.next();
    ASSERT_FALSE(line.is_null()) << b.proc.stderrText();
    seen.push_back(line);
    std::string session = line["params"].value("sessionId", "");
    firstStreamed |= session == "first";
    secondStreamed |= session == "second";
  }
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "first"}}}});
  std::vector<Json> rest = b.untilResponse(2);
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_EQ(seen.back()["result"], Json({{"stopReason", "end_turn"}}));

  std::string secondText;
  for (const Json& line : seen) {
    if (line.contains("id")) {
      EXPECT_EQ(line, Json({{"jsonrpc", "2.0"}, {"id", line["id"]}, {"result", line["result"]}}));
      if (line["id"] == 1) {
        EXPECT_EQ(line["result"]["stopReason"], "cancelled");
      }
      continue;
    }
    if (line["params"]["sessionId"] == "second" &&
        line["params"]["update"]["sessionUpdate"] == "agent_message_chunk") {
      secondText += line["params"]["update"]["content"]["text"].get<std::string>() + " ";
    }
  }
  std::string want;
  for (int i = 0; i < 20; ++i) want += "b" + std::to_string(i) + " ";
  EXPECT_EQ(secondText, want);
}

TEST_F(CancelE2ETest, CancelEndsAStreamThatIsStillFlowing) {
  // A turn that would stream for a minute, stopped after its first token. Unlike the stalls
  // above, the service keeps writing, so this also holds on an HTTP stack that hands over an
  // event only once the next one begins (Wine's WinHTTP).
  BridgeDriver b = bridge();
  ASSERT_NO_FATAL_FAILURE(startMinuteLongTurn(service, b));
  b.send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "long"}}}});
  // Tokens already translated may come before the answer; the answer comes at once.
  Json line = b.next(5s);
  while (line.contains("method")) {
    EXPECT_EQ(line["params"]["update"]["sessionUpdate"], "agent_message_chunk") << line.dump();
    line = b.next(5s);
  }
  EXPECT_EQ(line, Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopReason", "cancelled"}}}}));

  // The session's next turn runs whole, and nothing of the stopped stream shows up in it.
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(2, "session/prompt", promptParams("long", "hello")), 2));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(transcriptOf(turn).agentText.find("t1"), std::string::npos)
      << transcriptOf(turn).agentText;
}

Json cancelRequest(const Json& id) {
  return {{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", {{"requestId", id}}}};
}
const Json kRequestCancelled = {{"code", -32800}, {"message", "Request cancelled"}};

// The editor gives up single requests by id: a prompt waiting in line behind a hung turn, then
// the hung turn itself. Each answers -32800 at once; the other session's turn runs on whole, and
// ids that name nothing under way change nothing.
TEST_F(CancelE2ETest, CancelRequestStopsOnlyTheRequestItNames) {
  ASSERT_TRUE(service
                  .setRules("[" + pacedStreamRule("hung", "h", 1, 0, true) + "," +
                            pacedStreamRule("other", "o", 10, 50) + "]")
                  .ok());
  BridgeDriver b = bridge();
  loadThread(b, "hung");
  loadThread(b, "other");
  b.request(1, "session/prompt", promptParams("hung", "hi"));
  EXPECT_EQ(b.next()["params"]["update"]["content"]["text"], "h0");
  b.request(2, "session/prompt", promptParams("hung", "waits in line"));
  b.request(3, "session/prompt", promptParams("other", "hi"));
  b.send(cancelRequest("2"));  // a string: names no request, the ids are numbers
  b.send(cancelRequest(99));
  b.send(cancelRequest(2));
  AnswersBeside beside{b, "other"};
  ASSERT_NO_FATAL_FAILURE(beside.readUntil(2));
  EXPECT_EQ(beside.answers[2]["error"], kRequestCancelled);
  EXPECT_FALSE(beside.answers.count(1)) << "the running turn went on";
  b.send(cancelRequest(1));
  ASSERT_NO_FATAL_FAILURE(beside.readUntil(1));
  EXPECT_EQ(beside.answers[1]["error"], kRequestCancelled);
  b.send(cancelRequest(1));  // answered already: crossed on the way, nothing to do
  ASSERT_NO_FATAL_FAILURE(beside.readUntil(3));
  EXPECT_EQ(beside.answers[3]["result"], Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(beside.text, "o0o1o2o3o4o5o6o7o8o9");

  // The prompt that waited never reached the service; the session serves the next one.
  Expected<Json> seen = service.requests();
  ASSERT_TRUE(seen.ok());
  int streams = 0;
  for (const Json& r : seen.value()) streams += r["path"] == "/api/v1/thread/hung/stream";
  EXPECT_EQ(streams, 1);
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(4, "session/prompt", promptParams("hung", "hi")), 4));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
}

// A slow history fetch and a hung listing, given up while their exchange is under way: each
// answers -32800 at once, and nothing of the history is shown.
TEST_F(CancelE2ETest, CancelRequestEndsALoadOrAListingUnderWay) {
  Json rules = Json::array(
      {slowHistoryRule(5000), {{"method", "GET"}, {"path_suffix", "/thread/"}, {"stall_ms", -1}}});
  ASSERT_TRUE(service.setRules(rules.dump()).ok());
  BridgeDriver b = bridge();
  struct Case {
    const char* method;
    Json params;
    std::string path;  // the request at the service that shows the work is under way
  };
  const Case cases[] = {
      {"session/load", {{"sessionId", "t1"}, {"cwd", "/work"}}, "/api/v1/thread/t1/history"},
      {"session/list", {{"cwd", "/work"}}, "/api/v1/thread/"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    b.request(++id, c.method, c.params);
    bool atService = false;
    for (int i = 0; i < 500 && !atService; i++) {
      Expected<Json> seen = service.requests();
      if (seen.ok()) {
        for (const Json& r : seen.value()) atService |= r["path"] == c.path;
      }
      if (!atService) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(atService);
    b.send(cancelRequest(id));
    // The next line: no replayed update comes before it, or after it (see the prompt below).
    EXPECT_EQ(b.next(), Json({{"jsonrpc", "2.0"}, {"id", id}, {"error", kRequestCancelled}}));
  }
  // The session of the given-up load was taken up before its fetch, and stays usable.
  ASSERT_TRUE(service.clearRules().ok());
  std::vector<Json> turn =
      b.untilResponse((b.request(9, "session/prompt", promptParams("t1", "hi")), 9));
  EXPECT_EQ(turn.back()["result"], Json({{"stopReason", "end_turn"}}));
  for (const Json& line : turn) {
    EXPECT_NE(contentText(sessionUpdateOf(line)), "old answer") << "replayed after its cancel";
  }
}

}  // namespace
}  // namespace corvane
