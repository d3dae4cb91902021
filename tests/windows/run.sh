#!/usr/bin/env bash
# The Windows build, tried under Wine: tools/windows/build.sh cross-compiles corvane-acp.exe,
# and the end-to-end tests (build/e2e_tests, run on this machine) drive it as
# `wine64 corvane-acp.exe` against the demo service and the other test servers on the loopback.
#
#   tests/windows/run.sh [BUILD_DIR]
#
# BUILD_DIR (default build/) must hold a normal build's e2e_tests. The Wine prefix is made once
# for the tests, in /var/cache/corvane-acp/wineprefix (CORVANE_ROOTS), apart from any of the
# user's. Installs the cross compiler and Wine when they are missing.
#
# Left out, with the reason, are the cases that Wine's WinHTTP cannot run as Windows does:
#  - Wine hands over the bytes of a chunked answer only when the next chunk begins (a read that
#    ends at a chunk's end waits for the next one's header), so a stream's events arrive one
#    late, and a stream that stalls holds its last event back: the cases that wait for an event
#    while the service is still streaming or stalled;
#  - Wine ends a chunked answer that the connection cut short as if it were whole, with no
#    error: the cases of a stream dropped mid-body;
#  - TLS: Windows trusts its certificate store, not SSL_CERT_FILE, and adding the test CA to the
#    prefix's store is not done yet: the TLS, HTTP/2 (through a TLS front-end) and proxy cases.
set -euo pipefail
# Wine needs no display for console programs; a desktop session's one is not wanted here.
unset DISPLAY WAYLAND_DISPLAY

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath "${1:-$repo/build}")
if [ ! -x "$build/e2e_tests" ]; then
  echo "windows: $build/e2e_tests is not built (cmake --build $build)" >&2
  exit 1
fi
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [ ! -x /usr/lib/wine/wine64 ]; then
  CORVANE_WITH_WINDOWS=1 "$repo/tools/setup.sh"
fi
"$repo/tools/windows/build.sh" >/dev/null
exe=$repo/build-windows/corvane-acp.exe

export WINEPREFIX=${CORVANE_ROOTS:-/var/cache/corvane-acp}/wineprefix
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# One wine server for the whole run: each program then starts in a fraction of a second.
/usr/lib/wine/wineserver -p 2>/dev/null || true  # one already running serves as well
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

line=$(/usr/lib/wine/wine64 "$exe" -version 2>/dev/null | tr -d '\r')
echo "   $line"
[[ "$line" == "corvane-acp "*" windows-x86_64; HTTP: WinHTTP (Windows "* ]] || {
  echo "windows: -version says: $line" >&2
  exit 1
}

left_out=(
  'DemoServiceTest.*' 'ChildProcessTest.*' 'ServiceDownTest.AMissingOrOldLibcurl*'
  # a stream's events arrive one late under Wine
  BridgeE2ETest.NotificationArrivesWhileTheServiceIsStillStreaming
  BridgeE2ETest.CancelReachesAPromptStillWaitingInLine
  BridgeE2ETest.AStalledTurnHoldsUpNoOtherSession
  BridgeE2ETest.CancellingOneOfTwoRunningTurnsLeavesTheOtherWhole
  BridgeE2ETest.ResumeThenCloseDuringATurnWhileAnotherSessionStreams
  ToolCardE2ETest.UnansweredToolCallsFailWhenTheTurnEndsBeforeItsAnswer
  # a stream cut short ends as if whole under Wine
  BridgeE2ETest.ServiceFailuresBecomeErrorChunks
  FaultE2ETest.StreamFaultsEndTheTurnAndTheBridgeGoesOn
  # TLS trust comes from the Windows certificate store
  'TlsE2ETest.*' 'Http2E2ETest.*' 'ProxyE2ETest.*'
)
filter=-$(IFS=:; echo "${left_out[*]}")
log=$(mktemp)
if ! CORVANE_ACP_COMMAND="/usr/lib/wine/wine64 $exe" "$build/e2e_tests" --gtest_filter="$filter" \
  >"$log" 2>&1; then
  grep -E '^\[  FAILED|Failure' -A12 "$log" | cut -c1-400 | head -n 120 >&2
  rm -f "$log"
  echo "windows: the end-to-end tests failed under Wine" >&2
  exit 1
fi
grep -E '^\[  PASSED|^\[==========\] .* ran' "$log" | sed 's/^/   /'
rm -f "$log"
echo "windows: all checks passed"
