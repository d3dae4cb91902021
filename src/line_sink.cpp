#include "line_sink.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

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
  // One writev for the line and its newline: no copy, and a reader never sees half a line
  // (unless the pipe is full, when the rest follows before any other line).
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  int count = 2;
  iovec* next = parts;
  while (count > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client has gone; there is nobody left to tell
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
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
    writeAll(lines.data(), lines.size());
  }
  lines.clear();
}

void StdoutSink::writeAll(const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client has gone
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace corvane
