// version.h: what this build is, for -version and bug reports.
#pragma once

namespace corvane {

// The program's version, from project() in CMakeLists.txt: "0.1.0".
extern const char* const kVersion;
// The system and processor the build is for, named as the release archives are:
// "linux-x86_64", "linux-aarch64".
extern const char* const kPlatform;

}  // namespace corvane
