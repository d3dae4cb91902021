#!/usr/bin/env bash
# Builds a RelWithDebInfo tree in build-bench/ and runs the benchmarks: start-up (spawn to the
# initialize response, peak memory; the first turn of a freshly started bridge beside its later
# turns) and the streaming path (events per second end to end, latency at a paced rate, memory
# growth), each beside its floor measured in the same run.
#
#   tools/bench/run.sh                       # the full set: 50 start-ups, 5 x 100,000 events
#   STARTUP_RUNS=20 EVENTS=20000 REPS=3 PACED=2000 tools/bench/run.sh   # a quicker look
#
# Other settings: TURN_RUNS, TURNS and PAUSE_MS (fresh bridges timed turn by turn, 30 of 20
# turns, the first prompt at once after session/new and again PAUSE_MS after it, 200), RATE
# (paced events per second, 1000), SESSIONS and PARALLEL_EVENTS (turns run side by side, 8 of
# 20,000 events), JOBS (build jobs, 2), OTHER_BRIDGE (another build of corvane-acp measured
# beside this one, start-up, turns and streaming: the release built in the Debian 11 root is
# build-portable/x86_64/corvane-acp after tools/portable/build.sh). The figures are only as
# quiet as the machine: on a shared one, run it more than once and compare medians.
# shellcheck source=../lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/strict.sh"

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-bench"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BENCH=ON \
  -DBUILD_TESTING=OFF -DCORVANE_CONFORMANCE=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target corvane-acp corvane-demo-service startup_bench \
  stream_bench >/dev/null

echo "== $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src || echo ' (src/ modified)'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
other=()
if [ -n "${OTHER_BRIDGE:-}" ]; then other=(--bridge "$(realpath "$OTHER_BRIDGE")"); fi
"$build/startup_bench" --runs "${STARTUP_RUNS:-50}" --turn-runs "${TURN_RUNS:-30}" \
  --turns "${TURNS:-20}" --pause-ms "${PAUSE_MS:-200}" "${other[@]}"

# The bridge loads libcurl in the background from its start; libcurl's global set-up, the last
# step of that load, reads the OpenSSL configuration. initialize must be answered without waiting
# for it: the answer comes first in the trace.
if command -v strace >/dev/null; then
  trace="$(mktemp)"
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}}' |
    strace -f -e trace=openat,write,writev -o "$trace" "$build/corvane-acp" \
      -service-url http://127.0.0.1:9 -agent-name bench >/dev/null 2>&1 || true
  answered="$(grep -n -m1 -E 'writev?\(1, .*protocolVersion' "$trace" | cut -d: -f1 || true)"
  loaded="$(grep -n -m1 'openssl\.cnf' "$trace" | cut -d: -f1 || true)"
  if [ -z "$answered" ]; then
    echo "the initialize answer is not in the trace: the libcurl check is inconclusive"
  elif [ -z "$loaded" ]; then
    echo "libcurl not loaded in the background (openssl.cnf not read before the bridge ended)"
  elif [ "$answered" -lt "$loaded" ]; then
    echo "initialize answered before libcurl's background set-up ended (openssl.cnf read after)"
  else
    echo "initialize answered only after libcurl's set-up (openssl.cnf read before the answer)"
  fi
  rm -f "$trace"
else
  echo "strace not found: the libcurl set-up check is skipped"
fi
echo
stream() {
  "$build/stream_bench" --events "${EVENTS:-100000}" --reps "${REPS:-5}" --paced "${PACED:-5000}" \
    --rate "${RATE:-1000}" --sessions "${SESSIONS:-8}" --parallel-events "${PARALLEL_EVENTS:-20000}" "$@"
}
stream
if [ "${#other[@]}" -gt 0 ]; then
  echo
  echo "== the same through $OTHER_BRIDGE"
  stream "${other[@]}"
fi
