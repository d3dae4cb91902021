#!/usr/bin/env bash
# The Linux release as users get it, tried on the oldest systems it is for: tools/package.sh
# builds the archives and Debian packages in a Debian 11 root, and each is checked here:
#   - the symbol audit: nothing newer than GLIBC_2.31, and no library but the C library's;
#   - each archive's program through the end-to-end tests against services on the host's
#     loopback: x86_64 inside the Debian 11 root (glibc 2.31, libcurl 7.74) and on this machine,
#     aarch64 under qemu-user with the Debian 11 arm64 root;
#   - the .deb of each architecture: its fields and files; the amd64 one installed with dpkg in
#     the Debian 11 root, where the installed program answers initialize; the arm64 one
#     unpacked and its program run under qemu-user.
#
#   tests/portable/run.sh [BUILD_DIR]
#
# BUILD_DIR (default build/) must hold a normal build's e2e_tests, which starts the demo service
# and the other servers on the host and the bridge through CORVANE_ACP_COMMAND. Needs root
# (debootstrap, chroot, mount). The roots are kept in /var/cache/corvane-acp (CORVANE_ROOTS).
# shellcheck source=../../tools/lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/strict.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath "${1:-$repo/build}")
roots=${CORVANE_ROOTS:-/var/cache/corvane-acp}
amd64_root=$roots/bullseye-amd64
arm64_root=$roots/bullseye-arm64
if [ "$(id -u)" != 0 ]; then
  echo "portable: needs root (chroot and mount); run it with sudo" >&2
  exit 1
fi
if [ ! -x "$build/e2e_tests" ]; then
  echo "portable: $build/e2e_tests is not built (cmake --build $build)" >&2
  exit 1
fi
"$repo/tools/portable/roots.sh"
qemu=$(command -v qemu-aarch64-static)
chroot_cmd=$(command -v chroot)

# Everything of the run lives in one folder, mounted at the same path inside the amd64 root, so
# that the program in the chroot finds the files the tests make (certificates) where the host's
# servers do.
work=$(mktemp -d /tmp/corvane-portable.XXXXXX)
mounted=
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" && rmdir "$mounted"; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$amd64_root$work"
mount --bind "$work" "$amd64_root$work"
mounted=$amd64_root$work

# The names in a folder, sorted.
names_in() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

echo "== tools/package.sh"
CORVANE_DIST_DIR="$work/dist" "$repo/tools/package.sh" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; exit 1; }
version=$("$repo/tools/version.sh")
got=$(names_in "$work/dist")
want=$(for f in "corvane-acp-$version-linux-x86_64.tar.gz" "corvane-acp-$version-linux-aarch64.tar.gz" \
  "corvane-acp_${version}_amd64.deb" "corvane-acp_${version}_arm64.deb" \
  "corvane-acp-$version-windows-x86_64.zip" "corvane-acp-$version-darwin-aarch64.tar.gz" \
  "corvane-acp-$version-darwin-x86_64.tar.gz"; do
  echo "$f"
  echo "$f.sha256"
done | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "dist/ holds
$got
want
$want"
(cd "$work/dist" && sha256sum --check --quiet -- *.sha256) || fail "a checksum does not match"
grep -q "^== wrote, in $work/dist:" "$work/package.log" || fail "package.sh does not say where it wrote"

# The symbol audit of one program: its machine, the libraries it needs, the glibc it needs.
audit() {
  local program=$1 machine=$2
  readelf -h "$program" | grep -q "Machine: *$machine" || fail "$program is not for $machine"
  local needed
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort)
  for lib in $needed; do
    case $lib in
      libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | ld-linux-*.so.*) ;;
      *) fail "$program needs $lib" ;;
    esac
  done
  local versions newest
  versions=$(readelf -V --wide "$program" | grep -o '[A-Z]*_[0-9][0-9.]*' | sort -u)
  newest=$(grep '^GLIBC_' <<<"$versions" | sed 's/GLIBC_//' | sort -V | tail -n 1)
  [ "$(printf '%s\n' "$newest" 2.31 | sort -V | tail -n 1)" = 2.31 ] ||
    fail "$program needs GLIBC_$newest"
  if grep -Eq '^(GLIBCXX|CXXABI|GCC)_' <<<"$versions"; then
    fail "$program needs the system's C++ runtime: $(grep -E '^(GLIBCXX|CXXABI|GCC)_' <<<"$versions" | tr '\n' ' ')"
  fi
  echo "   $(basename "$(dirname "$program")"): needs $(tr '\n' ',' <<<"$needed" | sed 's/,$//'); newest glibc symbol GLIBC_$newest"
}

# The end-to-end tests through one program. Those left out are about the host's build itself:
# the demo service's and the test harness's own tests, and stand-in libraries made for the host.
smoke() {
  local name=$1 command=$2
  echo "== end-to-end tests: $name"
  if ! CORVANE_ACP_COMMAND="$command" TMPDIR=$work "$build/e2e_tests" \
    --gtest_filter='-DemoServiceTest.*:ChildProcessTest.*:ServiceDownTest.AMissingOrOldLibcurl*' \
    >"$work/log" 2>&1; then
    grep -E '^\[  FAILED|Failure' -A8 "$work/log" | head -n 80 >&2
    fail "end-to-end tests of $name"
  fi
  grep -E '^\[  PASSED|^\[==========\] .* ran' "$work/log" | sed 's/^/   /'
}

for arch in x86_64 aarch64; do
  echo "== linux-$arch archive"
  dir=$work/$arch
  mkdir -p "$dir"
  tar -xzf "$work/dist/corvane-acp-$version-linux-$arch.tar.gz" -C "$dir"
  got=$(names_in "$dir")
  [ "$got" = "$(printf '%s\n' README.md corvane-acp corvane-acp.1)" ] || fail "the $arch archive holds $got"
  if [ "$arch" = x86_64 ]; then
    audit "$dir/corvane-acp" 'Advanced Micro Devices X86-64'
    run=("$chroot_cmd" "$amd64_root" "$dir/corvane-acp")
  else
    audit "$dir/corvane-acp" AArch64
    run=("$qemu" -L "$arm64_root" "$dir/corvane-acp")
  fi
  line=$("${run[@]}" -version) || fail "$arch: -version failed"
  echo "   $line"
  [[ "$line" == "corvane-acp $version linux-$arch; HTTP: libcurl 7.74.0 ("* ]] ||
    fail "$arch: -version says: $line"
  smoke "linux-$arch" "${run[*]}"
  if [ "$arch" = x86_64 ]; then smoke "linux-x86_64 on this machine" "$dir/corvane-acp"; fi
done

# The answer to initialize from a program run by the given command.
initialize() {
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}}' |
    "$@" -agent-name demo_agent 2>/dev/null
}
answers_initialize() {
  grep -q '^{"jsonrpc":"2.0","id":1,"result":{"agentCapabilities":' <<<"$1"
}

for debarch in amd64 arm64; do
  echo "== the $debarch .deb"
  deb=$work/dist/corvane-acp_${version}_$debarch.deb
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = corvane-acp ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = "$debarch" ] || fail "Architecture: $(field Architecture)"
  depends=$(field Depends)
  echo "   Depends: $depends"
  libc=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
  if [ -z "$libc" ] || [ "$(printf '%s\n' "$libc" 2.31 | sort -V | tail -n 1)" != 2.31 ]; then
    fail "Depends wants more of libc6 than Debian 11 has: $depends"
  fi
  grep -Eq '(^|, )libcurl4 \(>= 7\.74\.0\)' <<<"$depends" || fail "Depends: $depends"
  for f in Maintainer Section Homepage Description Installed-Size; do
    [ -n "$(field "$f")" ] || fail "the $debarch .deb has no $f field"
  done
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort)
  want="usr/bin/corvane-acp
usr/share/doc/corvane-acp/README.md
usr/share/man/man1/corvane-acp.1.gz"
  [ "$got" = "$want" ] || fail "the $debarch .deb holds
$got"
  if [ "$debarch" = amd64 ]; then
    # Installed as a user installs it, with dpkg in Debian 11, which checks Depends.
    cp "$deb" "$amd64_root/tmp/corvane-acp.deb"
    if "$chroot_cmd" "$amd64_root" dpkg -i /tmp/corvane-acp.deb >"$work/dpkg.log" 2>&1; then
      answer=$(initialize "$chroot_cmd" "$amd64_root" /usr/bin/corvane-acp)
      answers_initialize "$answer" || fail "the installed program answered: $answer"
      "$chroot_cmd" "$amd64_root" man -w corvane-acp >/dev/null 2>&1 ||
        [ -f "$amd64_root/usr/share/man/man1/corvane-acp.1.gz" ] || fail "no man page installed"
      echo "   installed in Debian 11 with dpkg; /usr/bin/corvane-acp answers initialize"
    else
      cat "$work/dpkg.log" >&2
      fail "dpkg -i of the amd64 .deb in Debian 11"
    fi
    "$chroot_cmd" "$amd64_root" dpkg --purge corvane-acp >/dev/null 2>&1 || true
    rm -f "$amd64_root/tmp/corvane-acp.deb"
  else
    # The arm64 root is unpacked only (its dpkg never ran), so the package is unpacked too.
    dpkg-deb -x "$deb" "$work/arm64-deb"
    answer=$(initialize "$qemu" -L "$arm64_root" "$work/arm64-deb/usr/bin/corvane-acp")
    answers_initialize "$answer" || fail "the arm64 .deb's program answered: $answer"
    echo "   unpacked; its program answers initialize under qemu-user"
  fi
done

echo "== the Windows zip"
zipfile=$work/dist/corvane-acp-$version-windows-x86_64.zip
got=$(unzip -Z1 "$zipfile" | LC_ALL=C sort)
[ "$got" = "$(printf '%s\n' README.md corvane-acp.exe)" ] || fail "the zip holds $got"
unzip -q -d "$work/win" "$zipfile"
file "$work/win/corvane-acp.exe" | grep -q 'PE32+ executable (console) x86-64' ||
  fail "the zip's program: $(file "$work/win/corvane-acp.exe")"
# The build is reproducible, so this is also the program that tests/windows/run.sh tries.
cmp -s "$work/win/corvane-acp.exe" "$repo/build-windows/corvane-acp.exe" ||
  fail "the zip's program is not build-windows/corvane-acp.exe"
echo "   $(unzip -Z1 "$zipfile" | tr '\n' ' ')($(file -b "$work/win/corvane-acp.exe" | cut -d, -f1))"

echo "== the macOS archives (tests/macos/run.sh checks the programs)"
for arch in aarch64 x86_64; do
  archive=$work/dist/corvane-acp-$version-darwin-$arch.tar.gz
  got=$(tar -tzf "$archive" | LC_ALL=C sort)
  [ "$got" = "$(printf '%s\n' README.md corvane-acp corvane-acp.1)" ] ||
    fail "darwin-$arch: the archive holds $got"
  mkdir -p "$work/darwin-$arch"
  tar -xzf "$archive" -C "$work/darwin-$arch"
  # The build is reproducible, so this is also the program that tests/macos/run.sh checks.
  cmp -s "$work/darwin-$arch/corvane-acp" "$repo/build-macos/$arch/corvane-acp" ||
    fail "darwin-$arch: the archive's program is not build-macos/$arch/corvane-acp"
  echo "   darwin-$arch: $(tr '\n' ' ' <<<"$got")($(file -b "$work/darwin-$arch/corvane-acp" | cut -d, -f1))"
done

if [ "$failures" -gt 0 ]; then
  echo "portable: $failures check(s) failed" >&2
  exit 1
fi
echo "portable: all checks passed"
