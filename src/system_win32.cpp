// The system interface on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "system.h"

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
    if (!WriteFile(out, all.data(), chunk, &written, nullptr)) return false;
    all.remove_prefix(written);
  }
  return true;
}

}  // namespace corvane
