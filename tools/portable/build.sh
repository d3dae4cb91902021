#!/usr/bin/env bash
# Builds the release programs of corvane-acp the way portable Linux programs are built: with the
# toolchain of the oldest system they are for, Debian 11 (g++ 10, glibc 2.31), in the root that
# tools/portable/roots.sh makes. Only the glibc symbols of that release can then be referenced,
# so the programs run on every Linux with glibc 2.31 or later. The C++ runtime is linked in and
# libcurl is opened at run time, so nothing else is needed of the system.
#
#   tools/portable/build.sh [OUT_DIR]          (default build-portable/)
#
# Writes OUT_DIR/x86_64/corvane-acp and OUT_DIR/aarch64/corvane-acp (cross-compiled with Debian
# 11's g++-aarch64-linux-gnu), stripped, and OUT_DIR/corvane-acp.1, the man page. The header-only
# dependencies (nlohmann/json, curl's headers) are the build machine's. Later runs rebuild only
# what changed. Needs root (chroot).
# shellcheck source=../lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/strict.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$(realpath -m "${1:-$repo/build-portable}")
roots=${CORVANE_ROOTS:-/var/cache/corvane-acp}
root=$roots/bullseye-amd64
jobs=${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}

if [ "$(id -u)" != 0 ]; then
  echo "build.sh: needs root (the build runs in a chroot)" >&2
  exit 1
fi
"$repo/tools/portable/roots.sh" amd64
# The header-only dependencies come from the build machine.
# shellcheck source=../lib/headers.sh
source "$repo/tools/lib/headers.sh"
curl_headers=$(curl_headers_dir)
if ! have_json_headers || [ -z "$curl_headers" ]; then
  "$repo/tools/setup.sh"
  curl_headers=$(curl_headers_dir)
  if [ -z "$curl_headers" ]; then
    echo "build.sh: libcurl's headers are still missing after tools/setup.sh" >&2
    exit 1
  fi
fi

# What the build reads, laid into the root by content. The root is a cache that every clone on
# this machine shares, and make goes by file times: a clone's file with other bytes but an older
# time than the object built from another clone would pass for up to date. So a file whose bytes
# differ from the root's copy is copied with a new time, the others are left as they are (make
# rebuilds exactly what changed), and files the clone no longer has are removed.
stage=$root/build/corvane-acp
sources=$(mktemp -d)
trap 'rm -rf "$sources"' EXIT
mkdir -p "$sources/tools/portable"
cp -a "$repo/CMakeLists.txt" "$repo/src" "$repo/docs" "$repo/README.md" "$sources/"
cp -a "$repo/tools/portable/aarch64-linux-gnu.cmake" "$sources/tools/portable/"
mkdir -p "$stage/source"
(cd "$sources" && find . -type f) | while IFS= read -r f; do
  if ! cmp -s "$sources/$f" "$stage/source/$f"; then
    mkdir -p "$(dirname "$stage/source/$f")"
    cp "$sources/$f" "$stage/source/$f"
  fi
done
(cd "$stage/source" && find . -type f) | while IFS= read -r f; do
  if [ ! -e "$sources/$f" ]; then rm -f "$stage/source/$f"; fi
done
mkdir -p "$root/opt/corvane-host/include" "$root/opt/corvane-host/share/cmake"
rm -rf "$root/opt/corvane-host/include"/* "$root/opt/corvane-host/share/cmake"/*
cp -a /usr/include/nlohmann "$curl_headers" "$root/opt/corvane-host/include/"
cp -a /usr/share/cmake/nlohmann_json "$root/opt/corvane-host/share/cmake/"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C "$@"
}

for arch in x86_64 aarch64; do
  dir=/build/corvane-acp/$arch
  config=(-S /build/corvane-acp/source -B "$dir" -DCMAKE_BUILD_TYPE=Release
    -DCORVANE_PROGRAM_ONLY=ON -DCURL_INCLUDE_DIR=/opt/corvane-host/include
    -Dnlohmann_json_DIR=/opt/corvane-host/share/cmake/nlohmann_json)
  compiler=g++
  # shellcheck disable=SC2209 # the name of a program to run later, not its output
  strip_tool=strip
  if [ "$arch" = aarch64 ]; then
    config+=(-DCMAKE_TOOLCHAIN_FILE=/build/corvane-acp/source/tools/portable/aarch64-linux-gnu.cmake)
    compiler=aarch64-linux-gnu-g++
    strip_tool=aarch64-linux-gnu-strip
  fi
  echo "== corvane-acp for linux-$arch, with Debian 11's $compiler $(in_root "$compiler" -dumpfullversion)"
  log=$root$dir.log
  mkdir -p "$(dirname "$log")"
  { in_root cmake "${config[@]}" && in_root cmake --build "$dir" -j"$jobs" --target corvane-acp; } \
    >"$log" 2>&1 || { cat "$log" >&2; echo "build.sh: the $arch build failed" >&2; exit 1; }
  if grep -q 'warning:' "$log"; then
    grep -B2 -A6 'warning:' "$log" >&2
    echo "build.sh: the $arch build has warnings" >&2
    exit 1
  fi
  mkdir -p "$out/$arch"
  in_root "$strip_tool" -o "$dir/corvane-acp.stripped" "$dir/corvane-acp"
  cp "$root$dir/corvane-acp.stripped" "$out/$arch/corvane-acp"
done
cp "$root/build/corvane-acp/x86_64/corvane-acp.1" "$out/corvane-acp.1"
echo "$out/x86_64/corvane-acp"
echo "$out/aarch64/corvane-acp"
