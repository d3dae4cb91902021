#!/usr/bin/env bash
# The Windows build, tried under Wine: tools/windows/build.sh cross-compiles corvane-acp.exe,
# and then, against the demo service and the other test servers on the loopback, with the
# program run as `wine64 corvane-acp.exe`:
#  - the end-to-end tests (build/e2e_tests, run on this machine), HTTPS with a CA made at test
#    time and put into the Wine prefix's certificate store by trust-ca.exe (a test-only helper
#    built here from tests/windows/trust_ca.cpp), and a proxy (tinyproxy);
#  - the ACP SDK's conformance scenarios (tests/conformance/run.sh).
#
#   tests/windows/run.sh [BUILD_DIR]
#
# BUILD_DIR (default build/) must hold a normal build's e2e_tests and demo service. The Wine
# prefix is made once, in /var/cache/corvane-acp/wineprefix (CORVANE_ROOTS), apart from any of
# the user's. Installs the cross compiler and Wine when they are missing.
#
# Left out, with the reason, are the cases that cannot run under Wine or are not about Windows:
#  - Wine's WinHTTP hands over the bytes of a chunked answer only when the next chunk begins (a
#    read that ends at a chunk's end waits for the next one's header): a stream's events arrive
#    one late, and an event that the service follows with silence does not arrive at all. The
#    cases that wait for such an event are left out; the tests themselves skip, under Wine, the
#    parts that hold a stream silent or cut it short (Wine also ends a chunked answer that the
#    connection cut short as if it were whole). See bridgeUnderWine in tests/support.
#  - Wine's WinHTTP has no HTTP/2, so the cases through the HTTP/2 front-end are left out.
#  - The cases of libcurl itself (its trust variables, a missing libcurl) and of Linux processes.
# shellcheck source=../../tools/lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/strict.sh"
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
trust=$repo/build-windows/trust-ca.exe
if [ ! "$trust" -nt "$repo/tests/windows/trust_ca.cpp" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -static \
    -o "$trust" "$repo/tests/windows/trust_ca.cpp" -lcrypt32
fi

export WINEPREFIX=${CORVANE_ROOTS:-/var/cache/corvane-acp}/wineprefix
export WINEDEBUG=-all
# A new prefix would be offered Mono and Gecko (.NET and the HTML engine), to be fetched from the
# Internet; the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# The first program that Wine starts in a new prefix (or in one that another Wine version made)
# sets the prefix up before it runs: the registry from wine.inf, the Windows folders, the
# devices and system services, in processes of their own that go on for a while after that
# program. It takes 15 to 25 seconds on a loaded machine, and was the Windows build's own -version
# check, with the first tests starting while the rest of the set-up still ran. So the prefix is
# set up here, apart and whole: wineboot --init does it, and wineserver -w waits until every
# process it started has ended. A server that an earlier run left behind (killed before its
# clean-up) is ended first, or -w would wait for it.
/usr/lib/wine/wineserver -k 2>/dev/null || true
start=$(date +%s)
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
/usr/lib/wine/wineserver -w
echo "   Wine prefix $WINEPREFIX ready ($(($(date +%s) - start)) s)"
# One wine server for the whole run: each program then starts in a fraction of a second.
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

line=$(/usr/lib/wine/wine64 "$exe" -version 2>/dev/null | tr -d '\r')
echo "   $line"
[[ "$line" == "corvane-acp "*" windows-x86_64; HTTP: WinHTTP (Windows "* ]] || {
  echo "windows: -version says: $line" >&2
  exit 1
}

left_out=(
  'DemoServiceTest.*' 'ChildProcessTest.*' 'ServiceDownTest.AMissingOrOldLibcurl*'
  # an event that the service follows with silence, waited for
  ConversationE2ETest.NotificationArrivesWhileTheServiceIsStillStreaming
  CancelE2ETest.CancelReachesAPromptStillWaitingInLine
  SessionsE2ETest.AStalledTurnHoldsUpNoOtherSession
  CancelE2ETest.CancellingOneOfTwoRunningTurnsLeavesTheOtherWhole
  SessionsE2ETest.ResumeThenCloseDuringATurnWhileAnotherSessionStreams
  CancelE2ETest.CancelRequestStopsOnlyTheRequestItNames
  # libcurl's trust variables; OnWindowsTheCertificateStoreDecides is Windows' own
  TlsE2ETest.EveryKindOfRequestWorksWithTheCATrustedThroughTheEnvironment
  TlsE2ETest.AnUntrustedServerGivesTheTlsReasonAndTheBridgeGoesOn
  TlsE2ETest.TwoTurnsShareOneTlsConnection
  # no HTTP/2 in Wine's WinHTTP
  'Http2E2ETest.*'
  StressE2ETest.LargeTurnsWithASlowReaderAllEndWholeOverHttp2
  # under Wine, a turn's stream request once met a connection reset before its first event
  # (WinHTTP error 10054), in 1 of 52 rounds: a flaky case until its cause is found
  StressE2ETest.LargeTurnsWithASlowReaderAllEndWholeOverHttp1
)
filter=-$(IFS=:; echo "${left_out[*]}")
log=$(mktemp)
if ! CORVANE_ACP_COMMAND="/usr/lib/wine/wine64 $exe" \
  CORVANE_TRUST_COMMAND="/usr/lib/wine/wine64 $trust" \
  "$build/e2e_tests" --gtest_filter="$filter" >"$log" 2>&1; then
  grep -E '^\[  FAILED|Failure' -A12 "$log" | cut -c1-400 | head -n 120 >&2
  rm -f "$log"
  echo "windows: the end-to-end tests failed under Wine" >&2
  exit 1
fi
grep -E '^\[  PASSED|^\[==========\] .* ran' "$log" | sed 's/^/   /'

# The SDK's scenarios start the agent by one program path: a script that runs it under Wine.
work=$(mktemp -d)
trap 'rm -rf "$work" "$log"; /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
printf '#!/bin/sh\nexec /usr/lib/wine/wine64 %s "$@"\n' "$exe" >"$work/corvane-acp"
chmod +x "$work/corvane-acp"
if ! CORVANE_ACP_UNDER_WINE=1 "$repo/tests/conformance/run.sh" "$work/corvane-acp" \
  "$build/corvane-demo-service" >"$log" 2>&1; then
  grep -E '^ *not ok' -A14 "$log" | cut -c1-400 | head -n 120 >&2
  echo "windows: the conformance scenarios failed under Wine" >&2
  exit 1
fi
grep -E '^# (tests|pass|skipped)' "$log" | sed 's/^/   conformance: /'
echo "windows: all checks passed"
