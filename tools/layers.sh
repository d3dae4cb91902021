#!/usr/bin/env bash
# Checks that the includes of src/ run one way: a unit includes only from its own folder and the
# layers below it (docs/development.md, "The layers"). Prints each include that climbs, with its
# file and line, and fails when there is one.
#
#   tools/layers.sh
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"
cd "$(dirname "$0")/.."

# What each layer may include besides itself. acp and service are side by side: neither
# includes the other.
declare -A below=(
  [main]="cli bridge acp service platform base"
  [cli]="bridge acp service platform base"
  [bridge]="acp service platform base"
  [acp]="platform base"
  [service]="platform base"
  [platform]="base"
  [base]=""
)

climbs=0
checked=0
while IFS= read -r -d '' file; do
  dir=${file#src/}
  layer=${dir%%/*}
  if [ "$layer" = "$dir" ]; then layer=main; fi
  if [ -z "${below[$layer]+set}" ]; then
    echo "$file: the folder '$layer' is no layer of tools/layers.sh" >&2
    climbs=$((climbs + 1))
    continue
  fi
  while IFS=: read -r line text; do
    included=${text#\#include \"}
    included=${included%%\"*}
    checked=$((checked + 1))
    target=${included%%/*}
    if [ "$target" = "$included" ]; then
      echo "$file:$line: \"$included\" names no layer: include it as \"layer/$included\"" >&2
      climbs=$((climbs + 1))
    elif [ "$target" != "$layer" ] && [[ " ${below[$layer]} " != *" $target "* ]]; then
      echo "$file:$line: $layer includes \"$included\", of the layer $target" >&2
      climbs=$((climbs + 1))
    fi
  done < <(grep -n '^#include "' "$file" || true)
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$climbs" -gt 0 ]; then
  echo "layers: $climbs includes against the layers" >&2
  exit 1
fi
echo "layers: $checked includes of src/, each from the same layer or one below"
