#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) in build-fuzz/ and
# runs them one after another. Before building, it fails clearly when a
# runtime the fuzz link needs would be missing on a machine set up afresh.
#   fuzz/run.sh [seconds]        a campaign of every target, seconds each
#                                (default 60); new inputs go to
#                                build-fuzz/corpus/<target>/, crashes to
#                                build-fuzz/crashes/<target>/
#   fuzz/run.sh --replay [secs]  CI: each target replays its checked-in corpus
#                                and fuzzes on for secs (default 20), as many
#                                targets at a time as there are processors
#                                (FUZZ_JOBS); a crash fails the run
#   FUZZ_TARGETS="desired units" limits either mode to those targets.
#   FUZZ_RUNS=10000000 ends a campaign's target after that many executions
#                                (or its seconds, whichever comes first).
# Inputs named in fuzz/open-crashes.txt are left out of the seeds until
# their fault is mended.
set -euo pipefail
cd "$(dirname "$0")/.."

# --replay-one <target> [secs]: one target of --replay, already built.
mode=campaign
case "${1:-}" in
  --replay) mode=replay && shift ;;
  --replay-one) mode=replay-one && shift ;;
esac
if [ "$mode" = replay-one ]; then
  target="$1"
  shift
fi
secs="${1:-$([ "$mode" = campaign ] && echo 60 || echo 20)}"

# Every file the fuzz link names must be here and come from a package that
# `scripts/setup.sh fuzz` installs, itself or as a dependency (it installs
# no recommended packages): a file left by some other package is missing on
# a fresh machine, where every target would then fail to link.
# The package a file comes from ("libc6-dev", no architecture); fails for
# none. The package database names some files by their path under /usr,
# others by the one the link gives.
owner_of() {
  local o
  o=$(dpkg -S "$1" 2>/dev/null | head -n 1) || return 1
  o=${o%%: *}
  echo "${o%%:*}"
}

check_link_runtimes() {
  local probe=build-fuzz/link-probe closure line f owner bad=()
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe.cpp"
  # shellcheck disable=SC2046
  clang++-16 $(cat build-fuzz/fuzz-link-flags) -c "$probe.cpp" -o "$probe.o"
  # shellcheck disable=SC2046
  line=$(clang++-16 $(cat build-fuzz/fuzz-link-flags) "$probe.o" -o "$probe" -### 2>&1 | tail -n 1)
  # shellcheck disable=SC2046
  closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances $(scripts/setup.sh fuzz --list) | grep -v '^ ' | sort -u)
  for f in $(grep -oE '"/[^"]+"' <<<"$line" | tr -d '"' | sort -u); do
    [ "$f" -ef "$probe.o" ] && continue
    if [ ! -e "$f" ]; then
      bad+=("$f: not installed")
      continue
    fi
    owner=$(owner_of "$(realpath -s "$f")" || owner_of "$(realpath "$f")" || true)
    if [ -z "$owner" ]; then
      bad+=("$f: in no package")
    elif ! grep -qxF "$owner" <<<"$closure"; then
      bad+=("$f: from $owner, which scripts/setup.sh fuzz does not install")
    fi
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "fuzz: the fuzz link needs files a fresh machine set up by scripts/setup.sh fuzz lacks:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
}

if [ "$mode" != replay-one ]; then
  scripts/setup.sh fuzz
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DQUORVEX_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  check_link_runtimes
  cmake --build build-fuzz --target fuzz -j "$(nproc)"
fi

if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

targets="${FUZZ_TARGETS:-$(cd fuzz/corpus && ls)}"

# The seeds of a target without the inputs of open crashes.
seeds() {
  local t="$1" dir="build-fuzz/seeds/$1"
  rm -rf "$dir" && mkdir -p "$dir"
  cp -r "fuzz/corpus/$t/." "$dir/"
  if [ -f fuzz/open-crashes.txt ]; then
    while read -r path; do
      case "$path" in
        "$t"/*) rm -f "$dir/${path#*/}" ;;
      esac
    done <fuzz/open-crashes.txt
  fi
  echo "$dir"
}

dict_of() {
  [ -f "fuzz/dict/$1.dict" ] && echo "-dict=fuzz/dict/$1.dict"
  return 0
}

if [ "$mode" = replay-one ]; then
  t="$target"
  start=$SECONDS
  work="build-fuzz/replay/$t"
  rm -rf "$work" && mkdir -p "$work" "build-fuzz/crashes/$t"
  # shellcheck disable=SC2046
  build-fuzz/fuzz/fuzz-"$t" -max_total_time="$secs" -timeout=25 -rss_limit_mb=4096 \
    $(dict_of "$t") -artifact_prefix="build-fuzz/crashes/$t/" "$work" "$(seeds "$t")" \
    >"build-fuzz/replay-$t.log" 2>&1 || {
      tail -n 60 "build-fuzz/replay-$t.log"
      echo "fuzz: $t crashed; the input is in build-fuzz/crashes/$t/" >&2
      exit 1
    }
  printf 'fuzz: %-14s replayed %s inputs, %ds\n' "$t" "$(ls "fuzz/corpus/$t" | wc -l)" \
    "$((SECONDS - start))"
  exit 0
fi

if [ "$mode" = replay ]; then
  # Every target runs even after a crash; xargs fails if any did.
  # shellcheck disable=SC2086
  printf '%s\n' $targets | xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} fuzz/run.sh --replay-one {} "$secs" ||
    exit 1
  exit 0
fi

printf '%-14s %12s %9s %7s %9s %8s\n' target executions exec/s edges new-inputs crashes
for t in $targets; do
  corpus="build-fuzz/corpus/$t"
  crashes="build-fuzz/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  before=$(ls "$corpus" | wc -l)
  # Inputs over the slow-unit threshold are kept too (slow-unit-*); they are
  # no crash.
  crashes_before=$(find "$crashes" -type f ! -name 'slow-unit-*' | wc -l)
  log="build-fuzz/campaign-$t.log"
  # A forked child per job, so a crash is kept and the campaign goes on.
  # shellcheck disable=SC2046
  build-fuzz/fuzz/fuzz-"$t" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$secs" ${FUZZ_RUNS:+-runs="$FUZZ_RUNS"} -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 \
    $(dict_of "$t") -artifact_prefix="$crashes/" "$corpus" "$(seeds "$t")" >"$log" 2>&1 || true
  # The parent's last status line: "#<execs>: cov: <edges> ... exec/s: <n> ... time: <s>s".
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  edges=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
  took=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$last")
  rate=$([ -n "$execs" ] && [ "${took:-0}" -gt 0 ] && echo $((execs / took)) || echo "")
  printf '%-14s %12s %9s %7s %9s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "${edges:-?}" \
    "$(($(ls "$corpus" | wc -l) - before))" "$(($(find "$crashes" -type f ! -name 'slow-unit-*' | wc -l) - crashes_before))"
  # A target the time ran out on: how long the goal would take at its rate.
  if [ -n "${FUZZ_RUNS:-}" ] && [ -n "$execs" ] && [ "$execs" -lt "$FUZZ_RUNS" ] && [ "${rate:-0}" -gt 0 ]; then
    printf '%-14s short of %s executions: about %d min more at %s exec/s\n' "" "$FUZZ_RUNS" \
      $(((FUZZ_RUNS - execs) / rate / 60 + 1)) "$rate"
  fi
done
