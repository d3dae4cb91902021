#!/usr/bin/env bash
# Installs a build of corvane-acp the ways users get it from a clone, and checks each result as
# a user meets it (the release archives and packages: tests/portable/run.sh):
#   - cmake --install into a scratch DESTDIR: the files, `man` finding the page, and a short
#     conversation with the installed program against the demo service (session_check); the
#     same through tools/install.sh;
#   - the man page with groff's and man's warnings on, and its coverage of every flag.
#
#   tests/packaging/run.sh [BUILD_DIR]
#
# BUILD_DIR (default build/) must have corvane-acp, corvane-demo-service and session_check
# built; ctest runs this as the test "packaging".
# shellcheck source=../../tools/lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/strict.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath "${1:-$repo/build}")
for bin in corvane-acp corvane-demo-service session_check; do
  if [ ! -x "$build/$bin" ]; then
    echo "packaging: $build/$bin is not built (cmake --build $build)" >&2
    exit 1
  fi
done
for tool in file groff man; do
  if ! command -v "$tool" >/dev/null; then "$repo/tools/setup.sh"; break; fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Runs a binary through initialize, session/new and a prompt with the demo service.
converse() {
  "$build/session_check" "$1" || fail "$2: the conversation failed"
}
# The files under a folder, relative and sorted.
files_under() {
  (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort
}
version=$("$repo/tools/version.sh")

echo "== cmake --install into a DESTDIR"
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr/local >/dev/null
got=$(files_under "$work/destdir")
want="usr/local/bin/corvane-acp
usr/local/share/doc/corvane-acp/README.md
usr/local/share/man/man1/corvane-acp.1"
[ "$got" = "$want" ] || fail "installed files differ: got
$got
want
$want"
installed=$work/destdir/usr/local
converse "$installed/bin/corvane-acp" "installed program"
found=$(MANPATH="$installed/share/man" man -w corvane-acp 2>&1) || true
[ "$found" = "$installed/share/man/man1/corvane-acp.1" ] || fail "man -w corvane-acp: $found"

echo "== tools/install.sh into a DESTDIR"
DESTDIR="$work/script" CORVANE_BUILD_DIR="$build" "$repo/tools/install.sh" /opt/corvane \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
got=$(files_under "$work/script")
[ "$got" = "${want//usr\/local/opt/corvane}" ] || fail "tools/install.sh installed
$got"
file "$work/script/opt/corvane/bin/corvane-acp" | grep -q ', stripped' ||
  fail "tools/install.sh installed an unstripped program"
converse "$work/script/opt/corvane/bin/corvane-acp" "program installed by tools/install.sh"

echo "== the man page"
page=$installed/share/man/man1/corvane-acp.1
warnings=$(groff -ww -z -man "$page" 2>&1)
[ -z "$warnings" ] || fail "groff -ww warns:
$warnings"
rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$work/man.err") ||
  fail "man -l failed"
[ ! -s "$work/man.err" ] || fail "man -l warns:
$(cat "$work/man.err")"
widest=$(printf '%s\n' "$rendered" | LC_ALL=C.UTF-8 wc -L)
[ "$widest" -le 80 ] || fail "man page lines run to $widest columns at MANWIDTH=80"
grep -q "^corvane-acp $version " <<<"$(printf '%s\n' "$rendered" | tail -n 1 | sed 's/^ *//')" ||
  fail "the man page's footer does not carry version $version"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || fail "the man page has no $section section"
done
# Every flag of -h's listing, every variable of the usage text, and both commands.
flags=$("$build/corvane-acp" -h 2>&1 | sed -n 's/^  \(-[a-z-]*\).*/\1/p')
envs=$("$build/corvane-acp" | grep -o '(env: [A-Z_]*)' | sed 's/(env: \(.*\))/\1/')
if [ -z "$flags" ] || [ -z "$envs" ]; then fail "no flags or variables from corvane-acp itself"; fi
for word in $flags $envs list-sessions load-session -json -limit; do
  grep -qF -- "$word" <<<"$rendered" || fail "the man page does not mention $word"
done

if [ "$failures" -gt 0 ]; then
  echo "packaging: $failures check(s) failed" >&2
  exit 1
fi
echo "packaging: all checks passed"
