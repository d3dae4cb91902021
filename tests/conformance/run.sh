#!/usr/bin/env bash
# Runs the conformance tests: corvane-acp driven by the official ACP client SDK against the
# demo service, in streaming and in blocking mode.
#
#   tests/conformance/run.sh [CORVANE_ACP [CORVANE_DEMO_SERVICE]]
#
# The two programs default to build/corvane-acp and build/corvane-demo-service. Node and the
# SDK are installed on first use: node and npm through tools/setup.sh, the SDK with npm ci from
# the committed lockfile, again whenever node_modules holds another version than it pins.
# shellcheck source=../../tools/lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/strict.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
client="$repo/tools/acp-client"
acp_bin=${1:-$repo/build/corvane-acp}
demo_bin=${2:-$repo/build/corvane-demo-service}

for bin in "$acp_bin" "$demo_bin"; do
  if [ ! -x "$bin" ]; then
    echo "conformance: $bin is not built (cmake --build build)" >&2
    exit 1
  fi
done
acp_bin=$(realpath "$acp_bin")
demo_bin=$(realpath "$demo_bin")

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  CORVANE_WITH_NODE=1 "$repo/tools/setup.sh"
fi
# Two test runs (a plain and a sanitizer build, say) may start at once: one installs, the other
# waits for it.
if ! node "$client/installed.mjs"; then
  (
    flock 9
    if ! node "$client/installed.mjs"; then
      cd "$client" && npm ci --no-audit --no-fund --loglevel=error
    fi
  ) 9>"${TMPDIR:-/tmp}/corvane-acp-npm-ci.lock"
fi

cd "$client"
# The scenarios of a file run one after another, each with a service and a bridge of its own.
CORVANE_ACP_BIN="$acp_bin" CORVANE_DEMO_BIN="$demo_bin" \
  exec node --test test/*.test.mjs
