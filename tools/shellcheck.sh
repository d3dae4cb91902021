#!/usr/bin/env bash
# Runs shellcheck over every shell script of the project: the scripts of tools/ and tests/ and
# .ci/run, found by their first line, wherever they live (node_modules and build folders aside).
# .shellcheckrc at the top lets it follow each script's `source` of tools/lib/. A check is
# disabled only on the line it concerns, with the reason beside it.
#
#   tools/shellcheck.sh
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"
cd "$(dirname "$0")/.."

if ! command -v shellcheck >/dev/null; then tools/setup.sh; fi

scripts=(.ci/run)
while IFS= read -r -d '' file; do
  if head -n 1 "$file" | grep -Eq '^#!.*[/ ](ba)?sh( |$)'; then scripts+=("$file"); fi
done < <(find tools tests -name node_modules -prune -o -type f -print0)
# The sourced pieces have no first line of their own; they say their shell instead.
scripts+=(tools/lib/*.sh)

shellcheck --version | sed -n 's/^version: /shellcheck /p'
shellcheck "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts, no findings"
