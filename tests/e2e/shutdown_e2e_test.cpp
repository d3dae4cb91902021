// The end of a bridge's life as the editor brings it: the end of its input, or its output
// closed mid-turn. Either way the bridge ends cleanly.
#include <gtest/gtest.h>

#include <sstream>

#include "support/bridge_driver.h"
#include "support/service_e2e.h"

namespace corvane {
namespace {

class ShutdownE2ETest : public ServiceE2ETest {};

// An editor closes the bridge's output in the middle of a turn, its input still open: the bridge
// stops the turn and ends as at the end of input, with the usual clean exit and one log line
// that says why, rather than dying of its next write.
TEST_F(ShutdownE2ETest, AClosedOutputEndsTheBridgeCleanlyMidTurn) {
  // A minute of tokens: the bridge must not wait for their end.
  BridgeDriver b = bridge();
  ASSERT_NO_FATAL_FAILURE(startMinuteLongTurn(service, b));
  b.proc.closeStdout();
  EXPECT_EQ(b.proc.wait(20s), 0);
  const std::string log = b.proc.stderrText();
  const std::string reason = "Stopping: the client closed standard output";
  EXPECT_NE(log.find(reason), std::string::npos) << log;
  EXPECT_EQ(log.find(reason), log.rfind(reason)) << log;
  EXPECT_NE(log.find("Prompt on session long cancelled"), std::string::npos) << log;
}

TEST_F(ShutdownE2ETest, EndOfInputStillAnswersEveryTurnAlreadyRead) {
  Json tokens = Json::array();
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(
        "data: " +
        Json{{"event", "token_stream"}, {"update_content", "t" + std::to_string(i)}}.dump() +
        "\n\n");
  }
  Json rule{{"path_suffix", "/stream"}, {"pieces", tokens}, {"piece_delay_ms", 50}};
  ASSERT_TRUE(service.setRules(Json::array({rule}).dump()).ok());
  BridgeDriver b = bridge();
  std::string a = b.newSession(), c = b.newSession();
  b.request(1, "session/prompt", promptParams(a, "one"));
  b.request(2, "session/prompt", promptParams(c, "two"));
  b.proc.closeStdin();
  std::string out = b.proc.readToEnd(30s);
  EXPECT_EQ(b.proc.wait(), 0);
  int chunks = 0, answers = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    if (j.contains("id")) {
      ++answers;
      EXPECT_EQ(j["result"], Json({{"stopReason", "end_turn"}})) << line;
    } else if (j["params"]["update"]["sessionUpdate"] == "agent_message_chunk") {
      ++chunks;
    }
  }
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(chunks, 10);
}

}  // namespace
}  // namespace corvane
