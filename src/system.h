// system.h: what the program needs of the operating system beyond standard C++: randomness, the
// local time zone, the standard streams. One file per system implements it, system_posix.cpp
// and system_win32.cpp, chosen in CMakeLists.txt; the rest of the program does not know which
// system it runs on. (The HTTP transport is the other such seam: http_transport.h.)
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "expected.h"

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

// Sets up the standard streams for the protocol before anything is read or written: bytes pass
// both ways untranslated (a line ends in LF alone; a CR is part of the line), and text written
// to a console shows as UTF-8.
void prepareStandardStreams();

// Writes all of bytes and then all of more to standard output, unbuffered, as one write where
// the system allows (a reader then never sees the first part without the second), however many
// writes a full pipe takes. False when the output has gone (the client closed it).
bool writeStandardOutput(std::string_view bytes, std::string_view more = {});

}  // namespace corvane
