#!/usr/bin/env bash
# Formats the project's C++ sources with the repository's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
find src tests tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i
