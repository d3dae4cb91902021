// recording_sink.h: a LineSink that keeps every line, for tests.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acp/line_sink.h"

namespace corvane {

class RecordingSink : public LineSink {
 public:
  void writeLine(std::string_view line) override {
    std::function<void()> tell;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (written < openFor) {
        ++written;
        lines.emplace_back(line);
        return;
      }
      if (!gone) tell = onGone;
      gone = true;
    }
    if (tell) tell();
  }
  void whenGone(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(mu);
    onGone = std::move(callback);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> all;
    all.swap(lines);
    return all;
  }
  std::vector<std::string> lines;
  // The output closes (as when the client closes it) after this many lines: later ones are
  // dropped, and the first of them is reported to whenGone's callback.
  size_t openFor = std::numeric_limits<size_t>::max();

 private:
  std::mutex mu;
  size_t written = 0;
  bool gone = false;
  std::function<void()> onGone;
};

}  // namespace corvane
