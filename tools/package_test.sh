#!/bin/sh
# The Debian package as a user meets it: installed with dpkg into a throwaway copy of this
# machine's root (an overlay on /, in a mount namespace of its own, so the machine itself is
# never touched), started from its menu entry under a private X server, then removed, leaving
# none of its files behind. Run as root: `make package-test`, or tools/package_test.sh <deb>.
set -eu

deb=$(realpath "${1:?usage: package_test.sh <package.deb>}")
here=$(dirname "$(realpath "$0")")
[ "$(id -u)" = 0 ] || { echo "package test: needs root (it mounts a throwaway root)" >&2; exit 2; }

work=$(mktemp -d /tmp/bc-package-test-XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT INT TERM
mkdir -p "$work/upper" "$work/work" "$work/root"

# Everything below runs in the namespace; its mounts vanish with it.
unshare --mount --propagation private sh -eu -c '
  work=$1 deb=$2 inside=$3
  root=$work/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root"
  for d in proc sys dev; do mount --rbind "/$d" "$root/$d"; done
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir -p "$root/run/bc-package-test"
  cp "$deb" "$root/run/bc-package-test/package.deb"
  cp "$inside" "$root/run/bc-package-test/inside.sh"
  chroot "$root" sh -eu /run/bc-package-test/inside.sh /run/bc-package-test/package.deb
' sh "$work" "$deb" "$here/package_test_inside.sh"
