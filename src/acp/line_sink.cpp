#include "acp/line_sink.h"

#include <type_traits>
#include <utility>

#include "platform/system.h"

namespace corvane {

namespace {
// Held lines are written early once they pass this size, so memory stays small.
constexpr size_t kMaxHeldBytes = 16 * 1024;

// What the running thread holds. One thread holds for one sink at a time; a hold on another sink
// meanwhile holds nothing back.
//
// It must have no destructor. The Windows build (MinGW) keeps a thread_local in storage that it
// frees as the thread ends, before the destructors of thread_locals run: a destructor here ran on
// freed memory as each thread that had written a line ended, and crashed the program at exit
// when that memory had already gone back to the system. So the held text is owned only from the
// first line held to the outermost release(), which a thread always reaches before it ends.
struct ThreadHold {
  const StdoutSink* sink = nullptr;
  int holds = 0;                 // hold() calls not yet released
  std::string* lines = nullptr;  // owned; nullptr until a line is held
};
static_assert(std::is_trivially_destructible_v<ThreadHold>,
              "thread_local state must have no destructor (see above)");
thread_local ThreadHold threadHold;
}  // namespace

void StdoutSink::writeLine(std::string_view line) {
  if (threadHold.sink == this) {
    if (threadHold.lines == nullptr) threadHold.lines = new std::string;
    std::string& lines = *threadHold.lines;
    lines.append(line);
    lines.push_back('\n');
    if (lines.size() >= kMaxHeldBytes) flushHeld();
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
  delete std::exchange(threadHold.lines, nullptr);
}

void StdoutSink::flushHeld() {
  std::string* lines = threadHold.lines;
  if (lines == nullptr) return;
  if (!lines->empty()) write(*lines);
  lines->clear();
}

}  // namespace corvane
