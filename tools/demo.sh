#!/usr/bin/env bash
# See corvane-acp work in one go: installs what is missing, builds, starts the demo agent
# service on a free loopback port, and holds a short conversation through the real bridge with
# the official ACP client SDK as the editor, printing what a user would see.
#
#   tools/demo.sh
#
# CORVANE_JOBS sets the build's parallel jobs (default 2).
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

echo "== Checking the tools (Debian packages, Node.js)"
CORVANE_WITH_NODE=1 tools/setup.sh
if ! node tools/acp-client/installed.mjs; then
  echo "== Installing the ACP client SDK (npm ci)"
  (cd tools/acp-client && npm ci --no-audit --no-fund --loglevel=error)
fi

echo "== Building corvane-acp and the demo service (log: build/demo-build.log)"
mkdir -p build
if ! { cmake -S . -B build && cmake --build build -j "${CORVANE_JOBS:-2}" --target corvane-acp corvane-demo-service; } \
    >build/demo-build.log 2>&1; then
  tail -n 30 build/demo-build.log >&2
  echo "build failed; the whole log is in build/demo-build.log" >&2
  exit 1
fi

# One config option, which the editor shows as a picker: the model the demo agent answers with.
export ACP_CONFIG_OPTIONS='[{"id": "model", "name": "Model", "category": "model", "input": "model",
  "values": [{"value": "fast", "name": "Fast"}, {"value": "thorough", "name": "Thorough"}],
  "default": "fast"}]'

echo "== A conversation through the bridge"
echo
exec node tools/acp-client/demo.mjs --acp build/corvane-acp --service build/corvane-demo-service
