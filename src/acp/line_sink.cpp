#include "acp/line_sink.h"

#include "platform/system.h"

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
  // The line and its newline in one write: a reader never sees half a line.
  write(line, "\n");
}

void StdoutSink::whenGone(std::function<void()> callback) {
  onGone = std::move(callback);
}

void StdoutSink::write(std::string_view bytes, std::string_view more) {
  if (gone) return;  // nobody is left to read it
  bool written;
  {
    std::lock_guard<std::mutex> lock(mu);
    written = writeStandardOutput(bytes, more);
  }
  // Told outside the lock: the one told may stop work whose threads are writing.
  if (!written && !gone.exchange(true) && onGone) onGone();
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
  if (!lines.empty()) write(lines);
  lines.clear();
}

}  // namespace corvane
