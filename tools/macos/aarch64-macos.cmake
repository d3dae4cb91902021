# Cross-compiling for macOS 12 and later on Apple silicon with Zig, as tools/macos/build.sh does.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CORVANE_MACOS_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
