#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the node
# needs. Safe to run again: apt-get skips what is there.
#   scripts/setup.sh [packaging|fuzz]         installs
#   scripts/setup.sh fuzz --list              prints the packages the fuzz
#                                             group adds, one a line, and
#                                             installs nothing
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libssl-dev openssl libcurl4-openssl-dev curl libnghttp2-dev libboost-dev
  libre2-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg procps python3 python3-yaml clang-format ccache iproute2 util-linux mount
  libavformat-dev libavcodec-dev libavutil-dev
  chromium
  prometheus
)
# The console's page libraries and its tests' tools come from npm (below);
# Debian's node is installed only where there is none.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

# scripts/setup.sh packaging adds the tools that build and check the Debian
# package (scripts/package.sh, scripts/package-install-test.sh,
# scripts/package-boot-test.sh).
if [ "${1:-}" = packaging ]; then
  packages+=(
    debhelper dpkg-dev fakeroot lintian debootstrap sudo systemd
    util-linux mount
    systemd-container
  )
fi

# scripts/setup.sh fuzz adds clang for the fuzz targets (fuzz/run.sh).
# Recommended packages are not installed, so the sanitizer and libFuzzer
# runtimes that clang links (libclang_rt.*, which clang-16 only recommends)
# are named here; llvm-16 brings the symbolizer. fuzz/run.sh checks that
# every file its link names comes from these.
fuzz=(clang-16 libclang-rt-16-dev llvm-16)
if [ "${1:-}" = fuzz ]; then
  packages+=("${fuzz[@]}")
fi

if [ "${2:-}" = --list ]; then
  case "${1:-}" in
    fuzz) printf '%s\n' "${fuzz[@]}" ;;
    *)
      echo "setup: --list knows only the fuzz group" >&2
      exit 2
      ;;
  esac
  exit 0
fi

npm_console() {
  # --- the development control plane's console (tools/devcp/console) ---
  # Its page libraries (hls.js, uPlot), which the build copies next to the
  # page, and the browser and contract tests' tools (puppeteer-core, ajv),
  # pinned by the lock file; nothing is fetched when the console runs.
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tools/devcp/console"
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "setup: npm ci in $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  npm_console
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
npm_console
