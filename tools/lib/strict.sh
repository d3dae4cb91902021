# shellcheck shell=bash
# Sourced first by every script of tools/ and tests/: stop at the first failing command, and say
# which script, line and command it was, with its exit status. Without the message, a script that
# `set -e` ends ends without a word, and a red run leaves its reader to guess which of a
# thousand lines stopped it.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"      (the path from the script's folder)
#
# errtrace passes the trap on to functions, subshells and command substitutions, so a failure
# inside one is named where it happened; the line of its caller follows, as in a stack. A failure
# that the script tests for (`if`, `||`, `&&`, `!`) is no failure here: bash runs the trap exactly
# where `set -e` would stop.
set -o errexit -o nounset -o pipefail -o errtrace

corvane_stopped() {
  local status=$1 line=$2 command=$3 statuses=$4
  # In a pipeline, bash names its last command, which may well have succeeded: the statuses of
  # all of them say which one failed.
  local pipeline=
  if [ "${statuses// /}" != "$statuses" ]; then pipeline=" (the pipeline's statuses: $statuses)"; fi
  echo "${BASH_SOURCE[1]:-$0}: line $line: stopped: '$command' failed with exit status $status$pipeline" >&2
  exit "$status"
}
trap 'corvane_stopped $? "$LINENO" "$BASH_COMMAND" "${PIPESTATUS[*]}"' ERR
