// The bridge lives as long as the editor: what it holds must stay bounded by the sessions the
// editor has open, whatever ids its cancels and closes name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gojson.h"
#include "support/process.h"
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
  Flood()
      : bridge(bridgeProgram(),
               bridgeArgs({"-service-url", "http://127.0.0.1:1", "-agent-name", "flood"}), {}) {}

  // count cancels and count closes of sessions never opened, then count sessions opened and
  // closed again; returns once every answer is in.
  void round(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
      const std::string id = "unknown-" + std::to_string(next++);
      lines +=
          R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + id + "\"}}\n";
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) +
               R"(,"method":"session/close","params":{"sessionId":")" + id + "\"}}\n";
    }
    ASSERT_TRUE(bridge.write(lines));
    expectAnswers(count, [](const Json& answer) { return answer["error"]["code"] == -32002; });

    lines.clear();
    for (int i = 0; i < count / 10; ++i) {
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) +
               R"(,"method":"session/new","params":{"cwd":"/w"}})" + "\n";
    }
    ASSERT_TRUE(bridge.write(lines));
    std::vector<std::string> opened;
    expectAnswers(count / 10, [&](const Json& answer) {
      opened.push_back(answer["result"]["sessionId"]);
      return true;
    });
    lines.clear();
    for (const std::string& id : opened) {
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) +
               R"(,"method":"session/close","params":{"sessionId":")" + id + "\"}}\n";
    }
    ASSERT_TRUE(bridge.write(lines));
    expectAnswers(count / 10,
                  [](const Json& answer) { return answer["result"] == Json::object(); });
  }

  ChildProcess bridge;

 private:
  template <typename Check>
  void expectAnswers(int count, Check check) {
    for (int i = 0; i < count; ++i) {
      std::optional<std::string> line = bridge.readLine();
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
  ASSERT_TRUE(flood.bridge.started()) << flood.bridge.startError();
  // The first round lets the allocator and the worker threads settle; the next two, of as many
  // lines again, must not grow the bridge. A bridge that kept a record of each id named would
  // grow by tens of megabytes over them.
  constexpr int kPerRound = 50000;
  flood.round(kPerRound);
  const long settled = residentKiB(flood.bridge.pid());
  ASSERT_GT(settled, 0);
  flood.round(kPerRound);
  flood.round(kPerRound);
  const long after = residentKiB(flood.bridge.pid());
  EXPECT_LT(after - settled, 6 * 1024)
      << "resident memory went from " << settled << " KiB to " << after << " KiB";
  flood.bridge.closeStdin();
  EXPECT_EQ(flood.bridge.wait(), 0);
}

}  // namespace
}  // namespace corvane
