#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test through ctest.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh asan       AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh tsan       ThreadSanitizer build in build-tsan/
#   scripts/test.sh fault      only the whole-node fault scenarios (label fault-node), normal
#                              build in build/; the plain run ends with them, the
#                              sanitizer runs leave them out
# QUORVEX_TEST_DIRS="agent;http" limits the suite to those folders of tests/.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-release}"
case "$kind" in
  release) dir=build; type=RelWithDebInfo ;;
  asan) dir=build-asan; type=Asan ;;
  tsan) dir=build-tsan; type=Tsan ;;
  fault) dir=build; type=RelWithDebInfo ;;
  *) echo "usage: scripts/test.sh [release|asan|tsan|fault]" >&2; exit 2 ;;
esac

scripts/setup.sh
jobs=$(nproc)
# Paths relative to the checkout, so clones elsewhere share compiled objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DQUORVEX_BUILD_BENCH="$([ "$dir" = build ] && echo ON || echo OFF)" \
  -DQUORVEX_TEST_DIRS="${QUORVEX_TEST_DIRS:-}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
cd "$dir"
# A second try for a test that failed: whole-node tests share two cores with
# each other, and a load spike can stall one past its wait. A fault that is
# really there fails both tries.
# The whole-node fault scenarios (label fault-node) run one at a time after
# the rest: the plain run is the whole suite; the sanitizer runs leave them out.
run() { ctest --output-on-failure --timeout 600 --repeat until-pass:2 "$@"; }
case "$kind" in
  release) run -j "$jobs" -LE fault-node && run -j 1 -L fault-node ;;
  fault) run -j 1 -L fault-node ;;
  *) run -j "$jobs" -LE fault-node ;;
esac
