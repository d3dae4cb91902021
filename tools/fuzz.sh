#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) and runs each for a while.
#   tools/fuzz.sh [seconds-per-target] [target...]
# The corpus of each target grows in fuzz-out/<target>/, seeded from tests/fuzz/corpus/<target>/.
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
CORVANE_WITH_FUZZ=1 tools/setup.sh

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  mkdir -p "fuzz-out/$t"
  seeds=()
  [ -d "tests/fuzz/corpus/$t" ] && seeds=("tests/fuzz/corpus/$t")
  echo "== $t for ${seconds}s"
  build-fuzz/"$t" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="fuzz-out/$t-" "fuzz-out/$t" "${seeds[@]}" 2>&1 |
    grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|artifact)' || true
  if ls fuzz-out/"$t"-crash-* fuzz-out/"$t"-leak-* fuzz-out/"$t"-timeout-* >/dev/null 2>&1; then
    echo "$t: findings in fuzz-out/"; exit 1
  fi
done
