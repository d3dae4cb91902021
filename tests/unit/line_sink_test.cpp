#include "acp/line_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/system.h"

namespace corvane {
namespace {

// Points standard output at a pipe for the life of the object. Nothing may be asserted while it
// is in place: GoogleTest prints its failures on standard output too.
class CapturedStdout {
 public:
  CapturedStdout() {
    if (pipe(ends) != 0) return;
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
  }
  ~CapturedStdout() {
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (ends[0] >= 0) close(ends[0]);
    close(ends[1]);
  }
  // Closes the reading end, as a client that closes the program's output.
  void closeReader() {
    close(ends[0]);
    ends[0] = -1;
  }
  // What has been written since the last call.
  std::string take() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(ends[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  int ends[2] = {-1, -1};
  int saved = -1;
};

// A hold keeps back only the lines of the thread that holds: the main thread's answers and
// other turns' lines leave at once, and the held ones leave together at the outermost release.
TEST(StdoutSinkTest, AHoldKeepsBackOnlyItsOwnThreadsLines) {
  StdoutSink out;
  std::string beforeRelease, afterInnerRelease, afterRelease;
  {
    CapturedStdout captured;
    std::thread turn([&] {
      HeldLines outer(out);
      out.writeLine("held 1");
      {
        HeldLines inner(out);
        out.writeLine("held 2");
      }
      afterInnerRelease = captured.take();
      std::thread other([&] { out.writeLine("other thread"); });
      other.join();
      out.writeLine("held 3");
      beforeRelease = captured.take();
    });
    turn.join();
    afterRelease = captured.take();
  }
  EXPECT_EQ(afterInnerRelease, "");
  EXPECT_EQ(beforeRelease, "other thread\n");
  EXPECT_EQ(afterRelease, "held 1\nheld 2\nheld 3\n");
}

// A batch that grows past what a hold keeps (16 KiB) leaves early, in whole lines, and the hold
// goes on; the thread's next hold starts with nothing left of the one before.
TEST(StdoutSinkTest, ALongBatchLeavesEarlyAndTheNextHoldStartsEmpty) {
  StdoutSink out;
  const std::string big(10 * 1024, 'x');
  std::string afterOneBig, afterTwoBig, afterTail, afterRelease, afterNextHold;
  {
    CapturedStdout captured;
    {
      HeldLines batch(out);
      out.writeLine(big);
      afterOneBig = captured.take();
      out.writeLine(big);
      afterTwoBig = captured.take();
      out.writeLine("tail");
      afterTail = captured.take();
    }
    afterRelease = captured.take();
    {
      HeldLines next(out);
      out.writeLine("next");
    }
    afterNextHold = captured.take();
  }
  EXPECT_EQ(afterOneBig, "");
  EXPECT_EQ(afterTwoBig, big + "\n" + big + "\n");
  EXPECT_EQ(afterTail, "");
  EXPECT_EQ(afterRelease, "tail\n");
  EXPECT_EQ(afterNextHold, "next\n");
}

// A write to an output whose reader has gone fails without ending the program (no SIGPIPE once
// the streams are prepared), held lines or not; the sink says so once, whichever thread meets
// it, and drops what comes after.
TEST(StdoutSinkTest, AClosedOutputIsReportedOnceAndEndsNothing) {
  prepareStandardStreams();
  StdoutSink out;
  std::atomic<int> told{0};
  out.whenGone([&] { ++told; });
  {
    CapturedStdout captured;
    captured.closeReader();
    std::thread turn([&] {
      for (int i = 0; i < 100; ++i) {
        HeldLines batch(out);
        out.writeLine("held");
      }
    });
    for (int i = 0; i < 100; ++i) out.writeLine("answer");
    turn.join();
  }
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace corvane
