// line_sink.h: the only writer of protocol lines on standard output.
#pragma once

#include <mutex>
#include <string_view>

namespace corvane {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes line followed by a newline as one unit; lines of concurrent callers never interleave.
  virtual void writeLine(std::string_view line) = 0;
};

// Writes straight to file descriptor 1, unbuffered, so each message leaves as soon as it is
// complete.
class StdoutSink : public LineSink {
 public:
  void writeLine(std::string_view line) override;

 private:
  std::mutex mu;
};

}  // namespace corvane
