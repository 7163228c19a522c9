# shellcheck shell=bash
# Sourced by the package's root tests: a throwaway Debian 12 root with the
# package's dependencies installed, made with debootstrap and cached in
# ${QUORVEX_DEBOOTSTRAP_CACHE:-~/.cache/quorvex-node}: a minimal base, and one
# copy of it per dependency list. The caller defines skip MESSAGE and
# die MESSAGE.
#   package_prepare [DEB]   sets $deb, checks for root and namespaces
#   package_root DEB        sets $deproot to the root for DEB's dependencies
#   chrooted ROOT CMD...
suite=bookworm
mirror=${QUORVEX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${QUORVEX_DEBOOTSTRAP_CACHE:-$HOME/.cache/quorvex-node}

step() { printf '== %s (%ds)\n' "$1" "$SECONDS"; }

# package_prepare [DEB]: the packaging tools, DEB (default: the newest in
# build-deb/) as an absolute path in $deb, and what a throwaway root needs.
package_prepare() {
  scripts/setup.sh packaging
  deb=${1:-$(ls -t build-deb/quorvex-node_*.deb 2>/dev/null | head -n 1)}
  [ -n "$deb" ] && [ -f "$deb" ] || die "no package: run scripts/package.sh first"
  deb=$(realpath "$deb")
  [ "$(id -u)" -eq 0 ] || skip "a throwaway root needs root (chroot, mounts)"
  unshare --mount true 2>/dev/null || skip "cannot make a private mount namespace"
}

# chrooted ROOT CMD...: run CMD in ROOT with /proc, /dev and /sys mounted in a
# private namespace (they vanish with it).
chrooted() {
  local r=$1
  shift
  unshare --mount --propagation private bash -c '
    set -e
    r=$1; shift
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount --rbind /sys "$r/sys"
    exec chroot "$r" "$@"' _ "$r" "$@"
}

package_root() {
  local deb=$1 base deps key
  mkdir -p "$cache"
  base=$cache/$suite-minbase
  if [ ! -d "$base" ]; then
    step "debootstrap $suite"
    rm -rf "$base.tmp"
    if ! debootstrap --variant=minbase "$suite" "$base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1; then
      tail -n 20 "$cache/debootstrap.log" >&2
      rm -rf "$base.tmp"
      skip "debootstrap of $suite from $mirror failed (log: $cache/debootstrap.log)"
    fi
    mv "$base.tmp" "$base"
  fi

  # Package names of Depends (alternatives: the first), versions dropped.
  deps=$(dpkg-deb -f "$deb" Pre-Depends Depends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' | sort -u | tr '\n' ' ')
  key=$(printf '%s' "$deps" | sha256sum | cut -c1-16)
  deproot=$cache/$suite-deps-$key
  [ -d "$deproot" ] && return 0

  step "install dependencies: $deps"
  rm -rf "$deproot.tmp"
  cp -a "$base" "$deproot.tmp"
  cp /etc/resolv.conf "$deproot.tmp/etc/resolv.conf"
  # Throwaway root: no fsync per file.
  echo force-unsafe-io >"$deproot.tmp/etc/dpkg/dpkg.cfg.d/unsafe-io"
  # No service may start inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$deproot.tmp/usr/sbin/policy-rc.d"
  chmod 0755 "$deproot.tmp/usr/sbin/policy-rc.d"
  # shellcheck disable=SC2086
  if ! chrooted "$deproot.tmp" env DEBIAN_FRONTEND=noninteractive sh -c \
      "apt-get update -qq && apt-get install -y -qq --no-install-recommends $deps && apt-get clean" \
      >"$cache/deps.log" 2>&1; then
    tail -n 20 "$cache/deps.log" >&2
    rm -rf "$deproot.tmp"
    skip "the package's dependencies could not be installed from $mirror (log: $cache/deps.log)"
  fi
  mv "$deproot.tmp" "$deproot"
  # Older dependency roots are of no further use.
  find "$cache" -mindepth 1 -maxdepth 1 -name "$suite-deps-*" ! -path "$deproot" -exec rm -rf {} +
}
