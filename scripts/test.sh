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
# The tests compile against precompiled GoogleTest headers, which ccache
# caches only when told that their compile-time macros do not matter, and,
# in a fresh clone, that the header list cmake has just written is not too
# new to hash by content (else the compiled headers and every test file
# miss the cache).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DQUORVEX_BUILD_BENCH="$([ "$dir" = build ] && echo ON || echo OFF)" \
  -DQUORVEX_TEST_DIRS="${QUORVEX_TEST_DIRS:-}" >/dev/null
# A run of some folders builds their tests and what those run, not the tree.
cmake --build "$dir" -j "$jobs" ${QUORVEX_TEST_DIRS:+--target quorvex_tests}
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
cd "$dir"
# Every test must pass at its first try. Only the whole-node fault
# scenarios (label fault-node) get a second one: each drives the built node
# through minutes of real processes on a shared machine. A retry is printed
# with the scenario's name, so a flaky scenario cannot hide. They run one at
# a time after the rest: the plain run is the whole suite; the sanitizer
# runs leave them out.
run() { ctest --output-on-failure --timeout 600 "$@"; }
fault_scenarios() {
  run -j 1 -L fault-node && return 0
  # No list of failures (ctest itself failed): nothing to retry.
  [ -s Testing/Temporary/LastTestsFailed.log ] || return 1
  echo "== retrying the fault scenarios that failed at their first try:" >&2
  sed 's/^[0-9]*:/   /' Testing/Temporary/LastTestsFailed.log >&2
  run -j 1 --rerun-failed
}
case "$kind" in
  release) run -j "$jobs" -LE fault-node && fault_scenarios ;;
  fault) fault_scenarios ;;
  *) run -j "$jobs" -LE fault-node ;;
esac
