#!/usr/bin/env bash
# Makes the Debian 11 (bullseye) roots that the portable release is built and tried in, once, and
# keeps them in a cache outside the clone, so that later runs start at once:
#
#   $CORVANE_ROOTS/bullseye-amd64   a whole Debian 11 system: g++ 10, the arm64 cross g++ 10,
#                                   cmake, and libcurl 7.74 to run the program with
#   $CORVANE_ROOTS/bullseye-arm64   Debian 11 for arm64, unpacked only (debootstrap --foreign),
#                                   with libcurl 7.74: the sysroot of qemu-aarch64-static -L
#
#   tools/portable/roots.sh [amd64|arm64]...     (both when none is named)
#
# CORVANE_ROOTS defaults to /var/cache/corvane-acp; CORVANE_DEBIAN_MIRROR to Debian's own archive.
# A root is rebuilt when the list of packages below changes. Needs root (debootstrap, chroot).
# shellcheck source=../lib/strict.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/strict.sh"

roots=${CORVANE_ROOTS:-/var/cache/corvane-acp}
mirror=${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bullseye

amd64_packages=g++,make,cmake,libcurl4,ca-certificates,g++-aarch64-linux-gnu
arm64_packages=libcurl4,ca-certificates

need_host_tools() {
  local missing=()
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The stamp says what a finished root was made from; a root without one is remade whole.
stamp_of() { echo "$suite $1 $2"; }

make_root() {
  local arch=$1 packages=$2
  local dir=$roots/$suite-$arch
  local stamp
  stamp=$(stamp_of "$arch" "$packages")
  if [ -f "$dir/.corvane-root" ] && [ "$(cat "$dir/.corvane-root")" = "$stamp" ]; then
    return 0
  fi
  echo "== making the Debian 11 $arch root in $dir (once; later runs reuse it)"
  local tmp=$dir.partial
  # A test run mounts a folder of the host inside a root; never delete through such a mount.
  if grep -qsE " ($dir|$tmp)/" /proc/mounts; then
    echo "roots.sh: something is mounted inside $dir; unmount it before the root is remade" >&2
    exit 1
  fi
  rm -rf "$tmp" "$dir"
  mkdir -p "$roots"
  local log=$roots/$suite-$arch.log
  if [ "$arch" = amd64 ]; then
    debootstrap --variant=minbase --include="$packages" "$suite" "$tmp" "$mirror" >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; echo "debootstrap $arch failed; its log: $log" >&2; exit 1; }
    chroot "$tmp" apt-get clean
  else
    # --foreign unpacks the base system without running anything in it. The packages it only
    # downloaded (libcurl4 and what it needs among them) are unpacked here the same way: the
    # root is read by qemu-user's loader, never booted, so nothing needs configuring.
    debootstrap --arch="$arch" --foreign --variant=minbase --include="$packages" "$suite" "$tmp" \
      "$mirror" >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; echo "debootstrap $arch failed; its log: $log" >&2; exit 1; }
    for deb in "$tmp"/var/cache/apt/archives/*.deb; do
      dpkg-deb -x "$deb" "$tmp"
    done
    rm -f "$tmp"/var/cache/apt/archives/*.deb
  fi
  echo "$stamp" >"$tmp/.corvane-root"
  mv "$tmp" "$dir"
}

if [ "$(id -u)" != 0 ]; then
  echo "roots.sh: needs root (debootstrap and chroot)" >&2
  exit 1
fi
need_host_tools
arches=("$@")
[ "${#arches[@]}" -gt 0 ] || arches=(amd64 arm64)
for arch in "${arches[@]}"; do
  case $arch in
    amd64) make_root amd64 "$amd64_packages" ;;
    arm64) make_root arm64 "$arm64_packages" ;;
    *) echo "roots.sh: unknown architecture $arch (amd64 or arm64)" >&2; exit 2 ;;
  esac
done
