#!/usr/bin/env bash
# Formats the project's C++ sources with the repository's .clang-format.
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"
cd "$(dirname "$0")/.."
find src tests tools \( -name '*.cpp' -o -name '*.h' \) -exec clang-format -i {} +
