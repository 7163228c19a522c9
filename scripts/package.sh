#!/usr/bin/env bash
# Builds the Debian package into build-deb/ and checks it:
#   lintian (no error or warning), the file list with modes and owners, the
#   control fields and conffiles, the executable's version against the
#   package's, systemd-analyze verify on the units, visudo on the sudo rule,
#   and the rule's accept and refuse cases with the real sudo.
#   scripts/package.sh
# The package's version is the build's version stamp (cmake/version.cmake),
# so the .deb and "quorvex-node" itself name the same version.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-deb

scripts/setup.sh packaging
mkdir -p "$out"

step() { printf '== %s (%ds)\n' "$1" "$SECONDS"; }

# --- version -----------------------------------------------------------------
base=$(sed -n 's/^project(quorvex-node VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
cmake -DBASE="$base" -DSRC="$root" -DOUT="$stamp" -P cmake/version.cmake
version=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' "$stamp")
commit=$(sed -n 's/.*kCommit = "\(.*\)";/\1/p' "$stamp")
[ -n "$version" ] || { echo "package: no version stamp" >&2; exit 1; }
step "version $version"

# --- source tree -------------------------------------------------------------
# dpkg-buildpackage writes its results beside the source tree, so the tree
# is copied into build-deb/ (tracked and new files, as in the working tree)
# with the changelog naming the stamped version. The copy stays inside the
# checkout, so version.cmake still finds the commit.
# The copy's path is the same for every version, so that the compiler cache
# serves the next build too.
src=$out/quorvex-node
find "$out" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
mkdir -p "$src"
if git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$src"
else
  tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$src"
fi
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
when=$(git log -1 --format=%aD 2>/dev/null || date -R)
cat >"$src/debian/changelog" <<CHANGELOG
quorvex-node ($version) unstable; urgency=medium

  * Build $version of the node agent.

 -- $maintainer  $when
CHANGELOG

# --- build -------------------------------------------------------------------
step "dpkg-buildpackage"
# debhelper gives the build its own HOME: keep the shared compiler cache.
if command -v ccache >/dev/null; then
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  # Paths relative to the copied tree, so a checkout elsewhere hits too.
  CCACHE_BASEDIR=$src
  export CCACHE_DIR CCACHE_BASEDIR
fi
if ! (cd "$src" && dpkg-buildpackage -b -us -uc -J"$(nproc)") >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed (log: $out/build.log)" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$out/quorvex-node_${version}_${arch}.deb
changes=$out/quorvex-node_${version}_${arch}.changes
[ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }
echo "built $deb"

failed=0
fail() { echo "package: $*" >&2; failed=1; }

# --- lintian -----------------------------------------------------------------
step "lintian"
if ! lintian --fail-on error,warning --info "$changes"; then
  fail "lintian reports errors or warnings"
fi

# --- file list, modes, owners ------------------------------------------------
step "file list"
# mode, owner and path of every entry; sizes and dates vary from build to build.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sed 's/ -> .*//' >"$out/contents.txt"
if ! diff -u <(grep -v '^#' tests/package/contents.txt) "$out/contents.txt"; then
  fail "file list differs from tests/package/contents.txt"
fi

# --- control fields ----------------------------------------------------------
step "control fields"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
# ffmpeg, sudo, systemctl's package and adduser by name, and the package of
# every shared library that the executable needs.
libdeps=$(readelf -d "$src/debian/quorvex-node/usr/bin/quorvex-node" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r lib; do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ { print $NF; exit }')
    dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path"
  done | cut -d: -f1 | sort -u)
[ -n "$libdeps" ] || fail "no shared libraries found in the executable"
names=$(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g')
for dep in ffmpeg sudo systemd adduser $libdeps; do
  grep -Fxq "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done
# The agent lists its units as an unprivileged user: systemctl needs the
# system bus for that, and a minimal install has none.
grep -Eq '(^|, )default-dbus-system-bus \| dbus-system-bus(,|$)' <<<"$depends" ||
  fail "Depends lacks default-dbus-system-bus | dbus-system-bus: $depends"
ctrl=$(mktemp -d)
dpkg-deb -e "$deb" "$ctrl"
printf '%s\n' /etc/default/quorvex-node /etc/sudoers.d/quorvex-node | diff -u - <(sort "$ctrl/conffiles") ||
  fail "conffiles differ"
rm -rf "$ctrl"

# --- the executable ----------------------------------------------------------
step "executable"
tree=$out/tree
rm -rf "$tree"
dpkg-deb -x "$deb" "$tree"
set +e
usage=$(env -i "$tree/usr/bin/quorvex-node" 2>&1)
rc=$?
set -e
[ $rc -eq 2 ] || fail "quorvex-node without a role exits $rc, want 2"
[ "$(head -n 1 <<<"$usage")" = "quorvex-node $version ($commit)" ] ||
  fail "quorvex-node reports \"$(head -n 1 <<<"$usage")\", want version $version ($commit)"

# --- units ---------------------------------------------------------------------
step "systemd-analyze verify"
units=$tree/lib/systemd/system
# An instance of the template, as systemd would load it for the channel news.
ln -sf quorvex-ffmpeg@.service "$units/quorvex-ffmpeg@news.service"
# The units name /usr/bin/quorvex-node: verify them with the package's tree
# laid over /usr/bin in a private mount namespace.
if ! unshare --mount --propagation private bash -c '
    set -e
    mount -t tmpfs tmpfs /mnt
    mkdir /mnt/upper /mnt/work
    mount -t overlay overlay -o lowerdir=/usr/bin:"$1/usr/bin",upperdir=/mnt/upper,workdir=/mnt/work /usr/bin
    cd "$2"
    SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
      quorvex-node.service quorvex-enrol.service quorvex-ffmpeg@news.service' _ "$tree" "$units" 2>"$out/verify.log"; then
  cat "$out/verify.log" >&2
  fail "systemd-analyze verify failed"
fi
# Only warnings about the units of this package count; verify also loads the
# host's units that they name (network-online.target, ...).
if grep -E 'quorvex' "$out/verify.log"; then
  fail "systemd-analyze verify warns about the units"
fi
rm -f "$units/quorvex-ffmpeg@news.service"

# --- sudo rule ---------------------------------------------------------------
step "sudo rule"
visudo -cf "$tree/etc/sudoers.d/quorvex-node" || fail "visudo rejects the sudo rule"
tests/package/sudo-rule.sh isolated "$tree/etc/sudoers.d/quorvex-node" || fail "sudo rule cases fail"
# The cases must be able to fail: the shell-style wildcard rule that the
# regular expression replaces admits an extra unit and is caught.
faulty=$out/sudoers-wildcard
sed 's|^Cmnd_Alias QUORVEX_UNIT_CONTROL = .*|Cmnd_Alias QUORVEX_UNIT_CONTROL = /usr/bin/systemctl start quorvex-ffmpeg@*.service, /usr/bin/systemctl stop quorvex-ffmpeg@*.service, /usr/bin/systemctl restart quorvex-ffmpeg@*.service, /usr/bin/systemctl reset-failed quorvex-ffmpeg@*.service|' \
  "$tree/etc/sudoers.d/quorvex-node" >"$faulty"
tests/package/sudo-rule.sh isolated "$faulty" --expect-fault >/dev/null 2>&1 ||
  fail "the sudo rule cases accept the wildcard rule"

step "done"
if [ $failed -ne 0 ]; then
  echo "package: checks failed" >&2
  exit 1
fi
echo "package: $deb built and checked"
