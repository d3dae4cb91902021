// The system interface on Linux (and other POSIX systems with getrandom and tm_gmtoff).
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "system.h"

namespace corvane {

Status randomBytes(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("reading random bytes: " +
                  std::error_code(errno, std::generic_category()).message());
    }
    filled += static_cast<size_t>(n);
  }
  return std::monostate{};
}

LocalTime localTimeNow() {
  std::time_t now = std::time(nullptr);
  LocalTime t;
  localtime_r(&now, &t.Fields);
  t.UTCOffsetSeconds = t.Fields.tm_gmtoff;
  return t;
}

void prepareStandardStreams() {
  // Nothing to do: POSIX streams are bytes, and terminals take UTF-8 as the locale says.
}

bool writeStandardOutput(std::string_view bytes, std::string_view more) {
  // One writev for both: no copy, and one unit on the pipe unless the pipe is full, when the
  // rest follows before anything else this process writes under the caller's lock.
  iovec parts[2] = {{const_cast<char*>(bytes.data()), bytes.size()},
                    {const_cast<char*>(more.data()), more.size()}};
  int count = more.empty() ? 1 : 2;
  iovec* next = parts;
  while (count > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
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
  return true;
}

}  // namespace corvane
