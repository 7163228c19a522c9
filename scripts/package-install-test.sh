#!/usr/bin/env bash
# Installs, reinstalls, removes and purges the Debian package with dpkg in a
# throwaway Debian 12 root, and checks users, directories, modes, units and
# the sudo rule on the installed system, that the maintainer scripts are
# idempotent, and that a purge leaves nothing behind.
#   scripts/package-install-test.sh [DEB]   (default: the newest in build-deb/)
# The root is made and cached by scripts/package-root.sh; each run works on an
# overlay of it, thrown away at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/package-root.sh
. scripts/package-root.sh

skip() {
  echo "package-install-test: SKIPPED: $*" >&2
  exit 0
}
die() {
  echo "package-install-test: $*" >&2
  exit 1
}

package_prepare "${1:-}"
package_root "$deb"

# --- the test, in a private namespace over an overlay ----------------------------
step "install test"
work=$(mktemp -d /tmp/quorvex-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/quorvex-node.deb"
cp tests/package/sudo-rule.sh tests/package/install-checks.sh "$work/"
unshare --mount --propagation private bash -c '
  set -e
  lower=$1 work=$2
  mkdir "$work/upper" "$work/ovl" "$work/root"
  mount -t overlay overlay -o lowerdir="$lower",upperdir="$work/upper",workdir="$work/ovl" "$work/root"
  r=$work/root
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount --rbind /sys "$r/sys"
  mkdir -p "$r/tmp/t"
  mount --bind "$work" "$r/tmp/t"
  exec chroot "$r" /bin/bash /tmp/t/install-checks.sh /tmp/t' _ "$deproot" "$work"
step "done"
