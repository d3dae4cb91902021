#!/usr/bin/env bash
# Prints the version of corvane-acp, which lives in one place: project() in CMakeLists.txt.
# Exits 1 with a line on standard error when it is not there.
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=$(sed -n 's/^project(corvane-acp VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
if [[ ! "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "version.sh: no version in project() of CMakeLists.txt" >&2
  exit 1
fi
echo "$version"
