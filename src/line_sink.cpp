#include "line_sink.h"

#include "system.h"

namespace corvane {

namespace {
// Held lines are written early once they pass this size, so memory stays small.
constexpr size_t kMaxHeldBytes = 16 * 1024;

// What the running thread holds. One thread holds for one sink at a time; a hold on another sink
// meanwhile holds nothing back.
struct ThreadHold {
  const StdoutSink* sink = nullptr;
  int holds = 0;  // hold() calls not yet released
  std::string lines;
};
thread_local ThreadHold threadHold;
}  // namespace

void StdoutSink::writeLine(std::string_view line) {
  if (threadHold.sink == this) {
    threadHold.lines.append(line);
    threadHold.lines.push_back('\n');
    if (threadHold.lines.size() >= kMaxHeldBytes) flushHeld();
    return;
  }
  std::lock_guard<std::mutex> lock(mu);
  // The line and its newline in one write: a reader never sees half a line. When the client
  // has gone there is nobody left to tell.
  writeStandardOutput(line, "\n");
}

void StdoutSink::hold() {
  if (threadHold.sink == nullptr) threadHold.sink = this;
  if (threadHold.sink == this) ++threadHold.holds;
}

void StdoutSink::release() {
  if (threadHold.sink != this || --threadHold.holds > 0) return;
  flushHeld();
  threadHold.sink = nullptr;
}

void StdoutSink::flushHeld() {
  std::string& lines = threadHold.lines;
  if (!lines.empty()) {
    std::lock_guard<std::mutex> lock(mu);
    writeStandardOutput(lines);  // false: the client has gone
  }
  lines.clear();
}

}  // namespace corvane
