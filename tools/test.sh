#!/usr/bin/env bash
# Builds corvane-acp and runs every test: once in a normal build; the release built in a Debian
# 11 root through the end-to-end tests on Debian 11 (x86_64 and, under qemu-user, aarch64); the
# Windows build through them and the SDK's scenarios under Wine; the macOS builds through static
# checks of their files; once under AddressSanitizer and UndefinedBehaviorSanitizer, once under
# ThreadSanitizer; and the fuzz targets briefly. Installs what is missing first.
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"
cd "$(dirname "$0")/.."

tools/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== shellcheck over every shell script (tools/shellcheck.sh)"
tools/shellcheck.sh
echo "== the includes of src/ run one way, down the layers (tools/layers.sh)"
tools/layers.sh

echo "== build (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== the Linux release in Debian 11 roots: x86_64 in a chroot, aarch64 under qemu-user"
# debootstrap, chroot and mount need root; the roots are kept in /var/cache/corvane-acp.
if [ "$(id -u)" = 0 ]; then tests/portable/run.sh build; else sudo tests/portable/run.sh build; fi

echo "== the Windows build under Wine: the end-to-end tests and the SDK's scenarios that it can run"
tests/windows/run.sh build

echo "== the macOS builds, checked as files (nothing here runs a Mac program): tests/macos/run.sh"
tools/macos/build.sh build-macos >/dev/null
tests/macos/run.sh build-macos

echo "== fuzz targets, a few seconds each (tools/fuzz.sh runs them longer)"
tools/fuzz.sh "${CORVANE_FUZZ_SECONDS:-8}"

echo "== build with sanitizers (build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs")

echo "== build with ThreadSanitizer (build-tsan/)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs"
echo "== unit and end-to-end tests under ThreadSanitizer"
# Every process (the tests, and the bridges and services they start) writes its reports to a file
# of its own, so a race in a child process fails the run too, not only one in the test binary.
tsan_reports=$(mktemp -d)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$tsan_reports/report suppressions=$PWD/tests/tsan.supp"
(cd build-tsan && ctest --output-on-failure -j"$jobs" -E '^conformance$')
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report*
  echo "ThreadSanitizer reported the races above" >&2
  exit 1
fi
