#!/usr/bin/env bash
# Builds corvane-acp.exe for 64-bit Windows with Debian's mingw-w64 cross compiler: one
# statically linked program that needs no DLL beside it, on WinHTTP and the Windows
# certificate store.
#
#   tools/windows/build.sh [OUT_DIR]           (default build-windows/)
#
# Writes OUT_DIR/corvane-acp.exe, stripped and reproducible. Installs the cross compiler when it is missing; the
# JSON library's headers are the build machine's. Later runs rebuild only what changed.
# shellcheck source=../lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/strict.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$(realpath -m "${1:-$repo/build-windows}")
jobs=${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}

# shellcheck source=../lib/headers.sh
source "$repo/tools/lib/headers.sh"
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! have_json_headers; then
  CORVANE_WITH_WINDOWS=1 "$repo/tools/setup.sh"
fi
# The JSON headers, apart from the build machine's other headers, which are not for Windows.
deps=$out/deps
rm -rf "$deps"
mkdir -p "$deps/include" "$deps/share/cmake"
cp -a /usr/include/nlohmann "$deps/include/"
cp -a /usr/share/cmake/nlohmann_json "$deps/share/cmake/"

# Stripped as it is linked, and with no time in its header, so that the same sources make the same
# exe: the one in the release zip is byte for byte the one that tests/windows/run.sh tries.
cmake -S "$repo" -B "$out/build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_PROGRAM_ONLY=ON \
  -DCMAKE_EXE_LINKER_FLAGS="-s -Wl,--no-insert-timestamp" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/tools/windows/mingw-w64-x86_64.cmake" \
  -Dnlohmann_json_DIR="$deps/share/cmake/nlohmann_json" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$out/build" -j"$jobs" --target corvane-acp >"$out/build.log" 2>&1 ||
  { cat "$out/build.log" >&2; echo "windows build failed" >&2; exit 1; }
if grep -q 'warning:' "$out/build.log"; then
  grep -B2 -A6 'warning:' "$out/build.log" >&2
  echo "build.sh: the Windows build has warnings" >&2
  exit 1
fi
# No thread_local may have a destructor: MinGW frees a thread's thread_local storage as the thread
# ends, before it runs their destructors, which then work on freed memory (see ThreadHold in
# line_sink.cpp; it crashed the program as it ended). The compiler registers each such destructor
# with __cxa_thread_atexit, so none of the program's objects may call it.
mapfile -t objects < <(find "$out/build/CMakeFiles" -path '*.dir/*' -name '*.obj')
undefined=$(x86_64-w64-mingw32-nm -A -u "${objects[@]}")
if grep -w __cxa_thread_atexit <<<"$undefined" >&2; then
  echo "build.sh: a thread_local with a destructor, which would run on freed memory" >&2
  exit 1
fi
install -m 755 "$out/build/corvane-acp.exe" "$out/corvane-acp.exe"
echo "$out/corvane-acp.exe"
