// The bridge lives as long as the editor: what it holds must stay bounded by the sessions the
// editor has open, whatever ids its cancels and closes name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/gojson.h"
#include "support/bridge_driver.h"
#include "support/sanitizer.h"

namespace corvane {
namespace {

// The resident memory of a process in KiB, from /proc; 0 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class Flood {
 public:
  Flood() : bridge({"-service-url", "http://127.0.0.1:1", "-agent-name", "flood"}) {}

  // A round: 50,000 cancels and as many closes of sessions never opened, each of another id,
  // then 5,000 sessions opened and closed again; in batches whose answers are awaited, so that
  // what the bridge holds for a batch in line is gone before the next one comes.
  void round() {
    for (int batch = 0; batch < 50; ++batch) {
      std::string lines;
      for (int i = 0; i < 1000; ++i) {
        lines += R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"cancelled-)" +
                 std::to_string(next++) + "\"}}\n";
        lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(next) +
                 R"(,"method":"session/close","params":{"sessionId":"closed-)" +
                 std::to_string(next) + "\"}}\n";
        ++next;
      }
      ASSERT_TRUE(bridge.proc.write(lines));
      expectAnswers(1000, [](const Json& answer) { return answer["result"] == Json::object(); });
    }
    for (int batch = 0; batch < 5; ++batch) {
      std::string lines;
      for (int i = 0; i < 1000; ++i) {
        lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) +
                 R"(,"method":"session/new","params":{"cwd":"/w"}})" + "\n";
      }
      ASSERT_TRUE(bridge.proc.write(lines));
      std::vector<std::string> opened;
      expectAnswers(1000, [&](const Json& answer) {
        opened.push_back(answer["result"]["sessionId"]);
        return true;
      });
      lines.clear();
      for (const std::string& id : opened) {
        lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) +
                 R"(,"method":"session/close","params":{"sessionId":")" + id + "\"}}\n";
      }
      ASSERT_TRUE(bridge.proc.write(lines));
      expectAnswers(1000, [](const Json& answer) { return answer["result"] == Json::object(); });
    }
  }

  BridgeDriver bridge;

 private:
  template <typename Check>
  void expectAnswers(int count, Check check) {
    for (int i = 0; i < count; ++i) {
      std::optional<std::string> line = bridge.readLine(std::chrono::seconds(10));
      ASSERT_TRUE(line.has_value()) << "answer " << i << " of " << count << " missing; stderr:\n"
                                    << bridge.stderrText().substr(0, 2000);
      Expected<Json> answer = parseJSON(*line);
      ASSERT_TRUE(answer.ok()) << *line;
      ASSERT_TRUE(check(answer.value())) << *line;
    }
  }

  int next = 1;
};

TEST(SessionFloodE2ETest, CancelsAndClosesOfUnknownSessionsLeaveNoTrace) {
  // The resident size of the program itself: a wrapper (a chroot, an emulator, Wine) or a
  // sanitizer's own bookkeeping of freed memory would measure something else.
  if (!commandWords("CORVANE_ACP_COMMAND").empty() || kSanitized) {
    GTEST_SKIP() << "measures the resident memory of the program run directly";
  }
  Flood flood;
  ASSERT_TRUE(flood.bridge.proc.started()) << flood.bridge.proc.startError();
  // The first round lets the allocator and the worker threads settle; the next three must not
  // grow the bridge. One that kept a record of each id named would grow by some 13 MB a round.
  flood.round();
  const long settled = residentKiB(flood.bridge.proc.pid());
  ASSERT_GT(settled, 0);
  for (int round = 0; round < 3; ++round) flood.round();
  const long after = residentKiB(flood.bridge.proc.pid());
  EXPECT_LT(after - settled, 2 * 1024)
      << "resident memory went from " << settled << " KiB to " << after << " KiB";
  flood.bridge.closeStdin();
  EXPECT_EQ(flood.bridge.wait(), 0);
}

}  // namespace
}  // namespace corvane
