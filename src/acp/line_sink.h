// line_sink.h: the only writer of protocol lines on standard output.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes line followed by a newline as one unit; lines of concurrent callers never interleave.
  virtual void writeLine(std::string_view line) = 0;
  // Between hold() and release(), the lines this thread writes may be kept and written together
  // at release(). A stream turn holds the lines of one batch of bytes from the network, which
  // exist at once anyway, so they cost one write instead of one each and reach the client no
  // later. Holds nest: the lines go at the thread's outermost release(). Other threads' lines
  // are not held back.
  virtual void hold() {}
  virtual void release() {}
  // Has onGone called once, on the thread whose write failed, when the output turns out to be
  // gone (the client closed it); every line after that is dropped. Set it, or clear it with
  // nullptr, only while no line is being written. A sink whose output cannot go ignores it.
  virtual void whenGone(std::function<void()> onGone) { (void)onGone; }
};

// Holds a sink's lines for the life of the scope.
class HeldLines {
 public:
  explicit HeldLines(LineSink& sink) : sink(sink) { sink.hold(); }
  ~HeldLines() { sink.release(); }
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

 private:
  LineSink& sink;
};

// Writes straight to file descriptor 1, unbuffered, so each message leaves as soon as it is
// complete (or, held, at its thread's release). Any number of threads may write at once.
class StdoutSink : public LineSink {
 public:
  void writeLine(std::string_view line) override;
  void hold() override;
  void release() override;
  void whenGone(std::function<void()> onGone) override;

 private:
  // Writes and forgets the lines that this thread holds for this sink.
  void flushHeld();
  // Writes bytes and more at once, under mu; the first failure marks the output gone.
  void write(std::string_view bytes, std::string_view more = {});
  // Only the writes take it: held lines are kept by their own thread, with no lock, so threads
  // that stream at once do not queue for each other at every line.
  std::mutex mu;
  std::atomic<bool> gone{false};
  std::function<void()> onGone;
};

}  // namespace corvane
