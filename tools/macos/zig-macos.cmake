# What the two macOS toolchain files share: cross-compiling with the pinned Zig's C++ compiler
# (clang, with libc++ linked in and the macOS headers and libSystem stubs that Zig carries), as
# tools/macos/build.sh does. The including file sets CORVANE_MACOS_ARCH, aarch64 or x86_64: its
# compiler, tools/macos/<arch>-macos-c++, gives every compile and link the target, the
# architecture and the oldest macOS the program runs on.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/${CORVANE_MACOS_ARCH}-macos-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "")
# The minimum macOS comes with the target, so CMake's own setting stays empty, as does the SDK
# (Zig's headers stand in for one).
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
# Nothing is looked for among the build machine's libraries; the header-only dependencies come
# from copies that tools/macos/build.sh lays out.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
