#!/usr/bin/env bash
# Builds the release of corvane-acp for Linux, Windows and macOS into dist/, each file with a
# .sha256 beside it:
#
#   corvane-acp-<version>-linux-x86_64.tar.gz    corvane-acp, its man page and the README at the
#   corvane-acp-<version>-linux-aarch64.tar.gz   archive's root (the platform names that ACP
#                                                agent registries use)
#   corvane-acp_<version>_amd64.deb              Debian packages: /usr/bin/corvane-acp, the man
#   corvane-acp_<version>_arm64.deb              page and the README
#   corvane-acp-<version>-windows-x86_64.zip     corvane-acp.exe and the README at the zip's
#                                                root
#   corvane-acp-<version>-darwin-aarch64.tar.gz  macOS 12 and later (a preview): corvane-acp,
#   corvane-acp-<version>-darwin-x86_64.tar.gz   its man page and the README at the root
#
#   tools/package.sh
#
# The programs come from tools/portable/build.sh: built in a Debian 11 root, they run on every
# Linux with glibc 2.31 or later and load libcurl 7.74 or later at run time. Making that root the
# first time takes a minute or two and needs root (debootstrap, chroot). CORVANE_PORTABLE_DIR
# takes programs that build.sh already wrote, CORVANE_DIST_DIR another output folder. The
# Windows program comes from tools/windows/build.sh (build-windows/), the macOS programs from
# tools/macos/build.sh (build-macos/, or CORVANE_MACOS_DIR when it already wrote them there).
# The version comes from project() in CMakeLists.txt.
# shellcheck source=lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/strict.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dist=$(realpath -m "${CORVANE_DIST_DIR:-$repo/dist}")
portable=${CORVANE_PORTABLE_DIR:-}

version=$("$repo/tools/version.sh")
if [ -z "$portable" ]; then
  portable=$repo/build-portable
  "$repo/tools/portable/build.sh" "$portable"
fi
for f in x86_64/corvane-acp aarch64/corvane-acp corvane-acp.1; do
  if [ ! -f "$portable/$f" ]; then
    echo "package: $portable/$f is missing (tools/portable/build.sh makes it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dist"
# Owner, order and times fixed, so that the same programs pack to the same bytes.
mtime=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 0)}
written=()

# The newest glibc symbol version a program references: what its package must depend on.
glibc_needed() {
  readelf -V --wide "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1
}

for arch in x86_64 aarch64; do
  case $arch in
    x86_64) debarch=amd64 ;;
    aarch64) debarch=arm64 ;;
  esac

  echo "== linux-$arch: release archive"
  flat=$work/$arch/flat
  mkdir -p "$flat"
  install -m 755 "$portable/$arch/corvane-acp" "$flat/corvane-acp"
  install -m 644 "$portable/corvane-acp.1" "$repo/README.md" "$flat/"
  archive=corvane-acp-$version-linux-$arch.tar.gz
  tar --create --directory "$flat" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$mtime" corvane-acp corvane-acp.1 README.md | gzip -9n >"$dist/$archive"
  written+=("$archive")

  echo "== linux-$arch: Debian package ($debarch)"
  root=$work/$arch/deb
  install -D -m 755 "$portable/$arch/corvane-acp" "$root/usr/bin/corvane-acp"
  install -d "$root/usr/share/man/man1" "$root/usr/share/doc/corvane-acp" "$root/DEBIAN"
  gzip -9n <"$portable/corvane-acp.1" >"$root/usr/share/man/man1/corvane-acp.1.gz"
  install -m 644 "$repo/README.md" "$root/usr/share/doc/corvane-acp/README.md"
  find "$root" -exec touch --no-dereference --date="@$mtime" {} +
  libc=$(glibc_needed "$portable/$arch/corvane-acp")
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  # libcurl is opened at run time, so no tool finds it among the program's libraries: it is
  # declared here, at the oldest release the transport works with. Releases that renamed the
  # package (libcurl4t64) provide libcurl4 under its old name.
  cat >"$root/DEBIAN/control" <<CONTROL
Package: corvane-acp
Version: $version
Architecture: $debarch
Maintainer: corvane-acp maintainers <maintainers@corvane-acp.example>
Installed-Size: $size
Depends: libc6 (>= $libc), libcurl4 (>= 7.74.0)
Section: devel
Priority: optional
Homepage: https://corvane-acp.example/
Description: Agent Client Protocol bridge to a remote Corvane agent service
 corvane-acp lets a code editor, or any other Agent Client Protocol (ACP)
 client, talk to an agent that runs on a remote Corvane agent service. The
 editor starts it as a child process and speaks ACP over standard input and
 output. The bridge maps ACP sessions onto the service's conversation
 threads and streams each run's answer, tool calls included, back as ACP
 session updates. Two terminal commands list the agent's threads and show
 the history of one.
CONTROL
  deb=corvane-acp_${version}_$debarch.deb
  SOURCE_DATE_EPOCH=$mtime dpkg-deb --root-owner-group -Zxz --build "$root" "$dist/$deb" >/dev/null
  written+=("$deb")
done

echo "== windows-x86_64: zip"
"$repo/tools/windows/build.sh" "$repo/build-windows" >/dev/null
command -v zip >/dev/null || CORVANE_WITH_WINDOWS=1 "$repo/tools/setup.sh"
win=$work/windows
mkdir -p "$win"
install -m 755 "$repo/build-windows/corvane-acp.exe" "$win/corvane-acp.exe"
install -m 644 "$repo/README.md" "$win/README.md"
touch --date="@$mtime" "$win/corvane-acp.exe" "$win/README.md"
zipfile=corvane-acp-$version-windows-x86_64.zip
rm -f "$dist/$zipfile"
# -X leaves out the owner and the extra times, so that the same program packs to the same bytes.
(cd "$win" && TZ=UTC zip -q -X -9 "$dist/$zipfile" corvane-acp.exe README.md)
written+=("$zipfile")

macos=${CORVANE_MACOS_DIR:-}
if [ -z "$macos" ]; then
  macos=$repo/build-macos
  "$repo/tools/macos/build.sh" "$macos" >/dev/null
fi
for arch in aarch64 x86_64; do
  echo "== darwin-$arch: release archive"
  flat=$work/darwin-$arch
  mkdir -p "$flat"
  install -m 755 "$macos/$arch/corvane-acp" "$flat/corvane-acp"
  install -m 644 "$macos/corvane-acp.1" "$repo/README.md" "$flat/"
  archive=corvane-acp-$version-darwin-$arch.tar.gz
  tar --create --directory "$flat" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$mtime" corvane-acp corvane-acp.1 README.md | gzip -9n >"$dist/$archive"
  written+=("$archive")
done

echo "== wrote, in $dist:"
for f in "${written[@]}"; do
  (cd "$dist" && sha256sum -- "$f" >"$f.sha256")
  echo "  $f  (and $f.sha256)"
done
