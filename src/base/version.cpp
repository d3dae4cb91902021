#include "base/version.h"

// CMakeLists.txt defines both for this file alone, so a new version rebuilds nothing else.
#ifndef CORVANE_VERSION
#error "CORVANE_VERSION must be defined by the build"
#endif

namespace corvane {

const char* const kVersion = CORVANE_VERSION;
const char* const kPlatform = CORVANE_PLATFORM;

}  // namespace corvane
