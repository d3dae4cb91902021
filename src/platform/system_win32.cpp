// The system interface on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/system.h"

namespace corvane {

Status randomBytes(unsigned char* out, size_t size) {
  NTSTATUS status =
      BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    return fail(std::string("reading random bytes: BCryptGenRandom failed with status ") + code);
  }
  return std::monostate{};
}

LocalTime localTimeNow() {
  std::time_t now = std::time(nullptr);
  LocalTime t;
  localtime_s(&t.Fields, &now);
  // The local fields read as if they were UTC, less the true instant: the zone's offset, summer
  // time included.
  std::tm fields = t.Fields;
  t.UTCOffsetSeconds = static_cast<long>(_mkgmtime(&fields) - now);
  return t;
}

std::string currentDirectory() {
  for (;;) {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);  // with the terminating null
    if (size == 0) break;
    std::wstring wide(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, wide.data());
    if (length == 0) break;
    if (length >= size) continue;  // changed meanwhile to a longer one
    const int wideLength = static_cast<int>(length);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) break;
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, text.data(), bytes, nullptr, nullptr);
    return text;
  }
  return "C:\\";
}

void prepareStandardStreams() {
  // The C runtime opens the standard streams in text mode, which would turn each LF written into
  // CR LF and drop the CR of CR LF read: the protocol's lines end in LF, and a CR inside one is
  // part of it.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The terminal commands and the log write UTF-8; a console shows it as such only when told.
  // The console belongs to the shell the program runs in, which gets its own setting back at
  // the end. (Without a console, as under an editor, there is nothing to set.)
  static const UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { SetConsoleOutputCP(before); });
  }
}

bool writeStandardOutput(std::string_view bytes, std::string_view more) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  std::string joined;
  std::string_view all = bytes;
  if (!more.empty()) {  // one write, so a reader never sees the first part alone
    joined.reserve(bytes.size() + more.size());
    joined.append(bytes).append(more);
    all = joined;
  }
  while (!all.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(all.size(), 1u << 30));
    DWORD written = 0;
    // A pipe whose reader has gone fails the write (ERROR_NO_DATA or ERROR_BROKEN_PIPE); Windows
    // raises no signal for it.
    if (!WriteFile(out, all.data(), chunk, &written, nullptr)) return false;
    all.remove_prefix(written);
  }
  return true;
}

namespace {

// Standard input is read by a thread of its own, which hands over what it reads: a ReadFile that
// waits on a pipe cannot be woken on every system (CancelSynchronousIo finds nothing to cancel
// under Wine), and the server must stop waiting for input when its output has gone. The thread
// reads at most one buffer ahead of the server. It is never joined: after a stop it may still
// wait in ReadFile, and ends with the process, so what it uses is never destroyed.
struct InputReader {
  static constexpr size_t kAhead = 64 * 1024;
  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  std::string pending;  // read and not yet taken
  bool started = false, ended = false, stopped = false;
};

InputReader& inputReader() {
  static InputReader* reader = new InputReader;
  return *reader;
}

void readInput(InputReader& r) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string buffer(InputReader::kAhead, '\0');
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r.mu);
      r.changed.wait(lock, [&] { return r.stopped || r.pending.empty(); });
      if (r.stopped) return;
    }
    DWORD n = 0;
    // The end of a pipe is a failure (ERROR_BROKEN_PIPE), of a file a read of 0 bytes.
    bool ok = in != nullptr && in != INVALID_HANDLE_VALUE &&
              ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0;
    std::lock_guard<std::mutex> lock(r.mu);
    if (ok) {
      r.pending.append(buffer.data(), n);
    } else {
      r.ended = true;
    }
    r.changed.notify_all();
    if (!ok) return;
  }
}

}  // namespace

size_t readStandardInput(char* buffer, size_t size) {
  InputReader& r = inputReader();
  std::unique_lock<std::mutex> lock(r.mu);
  if (!r.started) {
    r.started = true;
    Thread([&r] { readInput(r); }).detach();
  }
  r.changed.wait(lock, [&] { return r.stopped || r.ended || !r.pending.empty(); });
  if (r.stopped || r.pending.empty()) return 0;
  size_t n = std::min(size, r.pending.size());
  std::memcpy(buffer, r.pending.data(), n);
  r.pending.erase(0, n);
  r.changed.notify_all();
  return n;
}

// A std::thread, which starts with the stack that the program's header reserves: CMakeLists.txt
// links the program with -Wl,--stack at kThreadStackBytes, for the first thread and every other
// that does not ask for a size. (Asking for one is no better here: winpthreads hands the size to
// _beginthreadex as memory to commit at once, not as address space to reserve.)
struct Thread::Handle {
  std::thread thread;
};

Thread::Thread(std::function<void()> body) : handle(new Handle{std::thread(std::move(body))}) {}

void Thread::join() {
  if (handle == nullptr) return;
  handle->thread.join();
  delete handle;
  handle = nullptr;
}

void Thread::detach() {
  if (handle == nullptr) return;
  handle->thread.detach();
  delete handle;
  handle = nullptr;
}

void stopReadingStandardInput() {
  InputReader& r = inputReader();
  std::lock_guard<std::mutex> lock(r.mu);
  r.stopped = true;
  r.changed.notify_all();
}

}  // namespace corvane
