// system.h: what the program needs of the operating system beyond standard C++: randomness, the
// local time zone, the standard streams, threads with a stack of a known size. One file per
// system implements it, system_posix.cpp (Linux and macOS) and system_win32.cpp, chosen in
// CMakeLists.txt; the rest of the program does not know which system it runs on. (The HTTP
// transport is the other such seam: http_transport.h.)
#pragma once

#include <cstddef>
#include <ctime>
#include <exception>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace corvane {

// Fills out with size bytes from the system's cryptographic random source. Fails, rather than
// returning weaker bytes, when that source cannot deliver.
Status randomBytes(unsigned char* out, size_t size);

// The local time now, broken down, and how far local time is ahead of UTC, in seconds.
struct LocalTime {
  std::tm Fields{};
  long UTCOffsetSeconds = 0;
};
LocalTime localTimeNow();

// The process's working directory, as an absolute path. When the system cannot tell (the
// directory has been removed, say), a root: "/", or C:\ on Windows. Never empty.
std::string currentDirectory();

// Sets up the standard streams for the protocol before anything is read or written: bytes pass
// both ways untranslated (a line ends in LF alone; a CR is part of the line), text written to a
// console shows as UTF-8, and a write to an output that the reader has closed fails (see
// writeStandardOutput) instead of ending the process.
void prepareStandardStreams();

// Writes all of bytes and then all of more to standard output, unbuffered, as one write where
// the system allows (a reader then never sees the first part without the second), however many
// writes a full pipe takes. False when the output has gone (the client closed it); after
// prepareStandardStreams that is all that happens, on every system.
bool writeStandardOutput(std::string_view bytes, std::string_view more = {});

// Reads up to size bytes of standard input into buffer, waiting until some arrive: how many, or
// 0 at the end of input, when reading fails, and once stopReadingStandardInput has been called.
// One thread reads at a time.
size_t readStandardInput(char* buffer, size_t size);

// From any thread: ends the reading of standard input, a read that waits included, as if the
// input had ended; every later read returns 0 too. The server stops this way when its output
// has gone, with the client's end of the input perhaps still open.
void stopReadingStandardInput();

// The stack of every thread that the program starts, main's work included (see runProgram).
// Systems differ in what they give a thread by default: Linux 8 MiB (the stack limit, which a
// user may lower), macOS 512 KiB to every thread but the first, Windows what the program's header
// asks for. The program's deepest use of the stack is copying a decoded JSON value, recursive in
// nlohmann::json: some 2 MiB for a value nested kMaxJSONDepth (10,000) deep in a release build,
// about 11 MiB under AddressSanitizer without optimisation. The stack is reserved address space:
// only the pages a thread touches take memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_SANITIZED_STACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_SANITIZED_STACK 1
#endif
#endif
#ifdef CORVANE_SANITIZED_STACK
constexpr size_t kThreadStackBytes = size_t{64} << 20;
#else
constexpr size_t kThreadStackBytes = size_t{16} << 20;
#endif

// A thread with kThreadStackBytes of stack, whatever the system's default. As std::thread: it
// must be joined or detached before it is destroyed. Starting one throws std::system_error when
// the system cannot.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> body);
  Thread(Thread&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      if (handle != nullptr) std::terminate();  // as std::thread: a running thread is not dropped
      handle = other.handle;
      other.handle = nullptr;
    }
    return *this;
  }
  ~Thread() {
    if (handle != nullptr) std::terminate();  // as std::thread: neither joined nor detached
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return handle != nullptr; }
  void join();
  void detach();

 private:
  struct Handle;
  Handle* handle = nullptr;
};

// Runs program on a Thread and returns what it returns: main's work, so that it has the same
// stack as every other thread of the program, whatever the system gives the first one.
inline int runProgram(const std::function<int()>& program) {
  int status = 1;
  Thread work([&] { status = program(); });
  work.join();
  return status;
}

// Standard input as a stream buffer, read with readStandardInput.
class StandardInputBuffer : public std::streambuf {
 protected:
  int_type underflow() override {
    size_t n = readStandardInput(buffer, sizeof buffer);
    if (n == 0) return traits_type::eof();
    setg(buffer, buffer, buffer + n);
    return traits_type::to_int_type(buffer[0]);
  }

 private:
  char buffer[64 * 1024];
};

}  // namespace corvane
