#!/usr/bin/env bash
# Builds the release packages of corvane-acp into dist/:
#   corvane-acp_<version>_<arch>.deb                 the Debian package (CPack), and its .sha256
#   corvane-acp-<version>-<triple>.tar.gz            corvane-acp, its man page and the README at
#                                                    the archive's root, and its .sha256
# The version and the names come from CMakeLists.txt.
#
#   tools/package.sh
#
# It makes a release build of its own in build-release/. CORVANE_BUILD_DIR takes an already
# configured build instead (the packaging test uses build/), CORVANE_DIST_DIR another output
# folder, CORVANE_JOBS the build's parallel jobs (default 2).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

for tool in dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null; then tools/setup.sh; break; fi
done

build=${CORVANE_BUILD_DIR:-build-release}
dist=${CORVANE_DIST_DIR:-dist}
if [ -z "${CORVANE_BUILD_DIR:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
elif [ ! -f "$build/CMakeCache.txt" ]; then
  echo "package: $build is not a configured build" >&2
  exit 1
fi
if grep -Eq '^CORVANE_(SANITIZE|FUZZ):BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "package: $build is a sanitizer or fuzzing build, not one to ship" >&2
  exit 1
fi
cmake --build "$build" -j"${CORVANE_JOBS:-2}" --target corvane-acp
mkdir -p "$dist"
build=$(realpath "$build")
dist=$(realpath "$dist")

# The names as CMake set them: <name>-<version>-<triple> is also the archive's.
cpack_value() {
  sed -n "s/^set($1 \"\(.*\)\")\$/\1/p" "$build/CPackConfig.cmake"
}
base=$(cpack_value CPACK_PACKAGE_FILE_NAME)
if [ -z "$base" ]; then
  echo "package: no CPACK_PACKAGE_FILE_NAME in $build/CPackConfig.cmake" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== Debian package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(cd "$work/cpack" && ls -- *.deb)
mv "$work/cpack/$deb" "$dist/"
(cd "$dist" && sha256sum -- "$deb" >"$deb.sha256")

echo "== Release archive"
# Installed into a scratch prefix, then laid out flat: the program at the archive's root, as
# ACP clients and their registry expect to find it.
cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
mkdir "$work/flat"
cp "$work/prefix/bin/corvane-acp" "$work/prefix/share/man/man1/corvane-acp.1" \
  "$work/prefix/share/doc/corvane-acp/README.md" "$work/flat/"
archive="$base.tar.gz"
# Owner, order and times fixed, so that the same build packs to the same bytes.
mtime=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
tar --create --directory "$work/flat" --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$mtime" --mode=go-w corvane-acp corvane-acp.1 README.md | gzip -9n >"$dist/$archive"
(cd "$dist" && sha256sum -- "$archive" >"$archive.sha256")

for f in "$deb" "$archive"; do
  echo "$dist/$f"
  echo "$dist/$f.sha256"
done
