#include "line_sink.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvane {

void StdoutSink::writeLine(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  const char* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client has gone; there is nobody left to tell
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace corvane
