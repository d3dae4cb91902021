#!/usr/bin/env bash
# From a clone to an installed corvane-acp in one command: installs what the build needs
# (tools/setup.sh), makes a release build in build-release/ and installs the program, its man
# page and the README under PREFIX with cmake --install.
#
#   tools/install.sh [PREFIX]        PREFIX defaults to /usr/local: /usr/local/bin/corvane-acp
#
# The install step runs with sudo when PREFIX is not writable. DESTDIR is honoured.
# CORVANE_BUILD_DIR takes an already configured build instead of build-release/, CORVANE_JOBS
# sets the build's parallel jobs (default 2).
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
prefix=${1:-/usr/local}
case "$prefix" in
  /*) ;;
  *) echo "install: PREFIX must be an absolute path, not $prefix" >&2; exit 2 ;;
esac

tools/setup.sh
build=${CORVANE_BUILD_DIR:-build-release}
if [ -z "${CORVANE_BUILD_DIR:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
elif [ ! -f "$build/CMakeCache.txt" ]; then
  echo "install: $build is not a configured build" >&2
  exit 1
fi
cmake --build "$build" -j"${CORVANE_JOBS:-2}" --target corvane-acp

# sudo only when the nearest existing folder of the destination is not ours to write.
dest=${DESTDIR:-}$prefix
while [ ! -e "$dest" ]; do dest=$(dirname "$dest"); done
sudo_cmd=()
if [ ! -w "$dest" ]; then sudo_cmd=(sudo); fi
env_vars=()
if [ -n "${DESTDIR:-}" ]; then env_vars=(DESTDIR="$DESTDIR"); fi
"${sudo_cmd[@]}" env "${env_vars[@]}" cmake --install "$build" --prefix "$prefix" --strip
echo "Installed ${DESTDIR:-}$prefix/bin/corvane-acp (man corvane-acp)"
