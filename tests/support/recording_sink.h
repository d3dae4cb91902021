// recording_sink.h: a LineSink that keeps every line, for tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "line_sink.h"

namespace corvane {

class RecordingSink : public LineSink {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> all;
    all.swap(lines);
    return all;
  }
  std::vector<std::string> lines;

 private:
  std::mutex mu;
};

}  // namespace corvane
