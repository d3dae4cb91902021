# Cross-compiling for macOS 12 and later on Intel processors with Zig, as tools/macos/build.sh
# does.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CORVANE_MACOS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
