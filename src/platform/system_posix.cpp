// The system interface on Linux and macOS (and other POSIX systems with tm_gmtoff, and getrandom
// or getentropy).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/system.h"

namespace corvane {

Status randomBytes(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
#ifdef __APPLE__
    // macOS has no getrandom; getentropy fills at most 256 bytes a call, and all of them.
    size_t part = std::min<size_t>(size - filled, 256);
    ssize_t n = getentropy(out + filled, part) == 0 ? static_cast<ssize_t>(part) : -1;
#else
    ssize_t n = getrandom(out + filled, size - filled, 0);
#endif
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

std::string currentDirectory() {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  // Older C libraries name a directory outside the process's root "(unreachable)/...".
  if (buffer[0] != '/') return "/";
  return buffer.data();
}

void prepareStandardStreams() {
  // POSIX streams are bytes, and terminals take UTF-8 as the locale says. But a write to a pipe
  // or socket whose reader has gone raises SIGPIPE, which would end the program in the middle of
  // a turn: ignored, the write fails with EPIPE and the server ends as it does at the end of
  // input. (libcurl, told to leave signals alone, avoids SIGPIPE on its own sockets where the
  // system lets it; this covers the cases where it cannot, such as some TLS writes, too.)
  ::signal(SIGPIPE, SIG_IGN);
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

namespace {

// A pipe that stopReadingStandardInput writes to and nobody reads: once readable it stays so, and
// every wait for input, the one under way included, ends. -1 when it could not be made; the
// flag below still ends reads that have not begun to wait.
struct StopPipe {
  int readEnd = -1, writeEnd = -1;
  StopPipe() {
    int ends[2];
#ifdef __APPLE__
    // No pipe2 on macOS: the flags follow. (The program starts no other, so the moment between
    // does not matter.)
    if (::pipe(ends) == 0) {
      for (int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
      }
#else
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
#endif
      readEnd = ends[0];
      writeEnd = ends[1];
    }
  }
};

StopPipe& stopPipe() {
  static StopPipe pipe;
  return pipe;
}

std::atomic<bool> inputStopped{false};

}  // namespace

size_t readStandardInput(char* buffer, size_t size) {
  const StopPipe& stop = stopPipe();
  for (;;) {
    if (inputStopped) return 0;
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.readEnd, POLLIN, 0}};
    if (::poll(waits, stop.readEnd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (waits[1].revents != 0) return 0;
    if (waits[0].revents == 0) continue;
    // Readable, at its end, or failed: read says which. (An input left non-blocking by the
    // client may still have nothing: back to the wait.)
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return 0;
    }
    return static_cast<size_t>(n);
  }
}

struct Thread::Handle {
  pthread_t id;
};

namespace {

void* runThreadBody(void* arg) noexcept {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();  // an exception escaping it ends the program, as from a std::thread
  return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    // A whole number of pages (macOS takes no other size), and of MiB, on every system.
    error = pthread_attr_setstacksize(&attr, kThreadStackBytes);
    pthread_t id;
    if (error == 0) error = pthread_create(&id, &attr, runThreadBody, owned.get());
    pthread_attr_destroy(&attr);
    if (error == 0) {
      owned.release();  // the thread owns it now
      handle = new Handle{id};
      return;
    }
  }
  throw std::system_error(error, std::generic_category(), "starting a thread");
}

void Thread::join() {
  if (handle == nullptr) return;
  pthread_join(handle->id, nullptr);
  delete handle;
  handle = nullptr;
}

void Thread::detach() {
  if (handle == nullptr) return;
  pthread_detach(handle->id);
  delete handle;
  handle = nullptr;
}

void stopReadingStandardInput() {
  inputStopped = true;
  const StopPipe& stop = stopPipe();
  if (stop.writeEnd >= 0) {
    char byte = 0;
    ssize_t ignored = ::write(stop.writeEnd, &byte, 1);  // a full pipe is as readable
    (void)ignored;
  }
}

}  // namespace corvane
