#!/usr/bin/env bash
# The channel worker's own cost beside its ffmpeg child: N workers run real
# ffmpeg for a while; then, per process, private memory (Private_Dirty), PSS
# and CPU per heartbeat are read from /proc and set against the goals
# (1 MiB private memory, 0.05 % of a core).
#
# Prints each figure as a ratio of its goal and exits 1 when one is over:
# run it after any change to base, worker, ffmpeg or the entry point.
#
# usage: bench/worker/run.sh [quorvex-node binary] [seconds] [N...]
# defaults: build/bin/quorvex-node, 30 s, N = 1 and 20.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/bin/quorvex-node}
secs=${2:-30}
shift $(( $# > 2 ? 2 : $# )) || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 20)
[ -x "$bin" ] || { echo "no quorvex-node at $bin" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }

hz=$(getconf CLK_TCK)
# BENCH_DIR picks the file system of the state and health files; tmpfs by
# default, as on a packaged node (/run/quorvex/health).
work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/worker-bench.XXXXXX")
over=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  rm -rf "$work"
}
trap cleanup EXIT

# CPU ticks (utime + stime) of one process, all its threads.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# Run time in ns over all threads (finer than the ticks).
runns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
# A field of smaps_rollup in KiB.
smap() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }
uptime_of() { grep -o '"uptime_seconds":[0-9]*' "$work/health/pl-$1.health.json" | cut -d: -f2; }
pid_of() { grep -o '"pid":[0-9]*' "$work/health/pl-$1.health.json" | cut -d: -f2; }

desired() {
  local n=$1 i sep=""
  printf '{"node_id":"bench","settings":{"worker_start_concurrency":0},"pipelines":['
  for ((i = 0; i < n; i++)); do
    printf '%s{"id":"pl-ch%d","slug":"ch%d","renditions":[{"height":null,"cap_kbps":400}],' "$sep" "$i" "$i"
    printf '"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re","-f","lavfi",'
    printf '"-i","testsrc=size=320x240:rate=25","-c:v","mpeg2video","-b:v","400k","-progress",'
    printf '"pipe:1","-stats_period","1","-f","mpegts","-y","/dev/null"]}'
    sep=","
  done
  printf ']}'
}

run() {
  local n=$1 i
  # A freshly linked binary's pages not yet written back to disk count as
  # the worker's own dirty memory in smaps: write them back first.
  sync
  rm -rf "$work"/*
  mkdir -p "$work/state"
  desired "$n" > "$work/state/desired.json"
  export QUORVEX_CONTROL_PLANE_URL=https://127.0.0.1:9/ QUORVEX_NODE_ID=bench QUORVEX_NODE_SECRET=x
  export QUORVEX_NODE_STATE_PATH=$work/state/desired.json QUORVEX_HEALTH_PATH=$work/health
  export QUORVEX_IDENTITY_PATH=$work/identity.json
  for ((i = 0; i < n; i++)); do
    "$bin" ffmpeg "ch$i" 2>>"$work/worker.log" &
    pids+=($!)
  done
  # Warm up: every channel has written a few heartbeats.
  for ((t = 0; t < 100; t++)); do
    local ready=0
    for ((i = 0; i < n; i++)); do
      u=$(uptime_of "ch$i" 2>/dev/null || echo 0)
      [ "${u:-0}" -ge 3 ] && ready=$((ready + 1))
    done
    [ "$ready" -eq "$n" ] && break
    sleep 0.2
  done

  declare -A w0 f0 wn0 fn0 up0 ff
  local start=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do
    ff[$i]=$(pid_of "ch$i")
    w0[$i]=$(ticks "${pids[$i]}"); f0[$i]=$(ticks "${ff[$i]}")
    wn0[$i]=$(runns "${pids[$i]}"); fn0[$i]=$(runns "${ff[$i]}")
    up0[$i]=$(uptime_of "ch$i")
  done
  sleep "$secs"
  local end=$(date +%s.%N)
  {
    for ((i = 0; i < n; i++)); do
      local wp=${pids[$i]} fp=${ff[$i]}
      echo "$(( $(uptime_of "ch$i") - up0[$i] )) \
$(( $(ticks "$wp") - w0[$i] )) $(( $(runns "$wp") - wn0[$i] )) $(smap "$wp" Private_Dirty) $(smap "$wp" Pss) $(smap "$wp" Rss) \
$(( $(ticks "$fp") - f0[$i] )) $(( $(runns "$fp") - fn0[$i] )) $(smap "$fp" Private_Dirty) $(smap "$fp" Pss)"
    done
  } | awk -v n="$n" -v hz="$hz" -v wall="$(echo "$end - $start" | bc)" '
    { hb += $1; wt += $2; wns += $3; wpd += $4; wpss += $5; wrss += $6; ft += $7; fns += $8; fpd += $9; fpss += $10
      if ($4 > wpdmax) wpdmax = $4
      if ($3 / wall > wnsmax) wnsmax = $3 / wall }
    END {
      hbper = hb / n
      printf "N=%d  %.1f s measured, %.1f heartbeats per worker\n", n, wall, hbper
      printf "  worker (own process, without ffmpeg), mean per worker:\n"
      printf "    Private_Dirty %6.0f KiB (max %d KiB)  PSS %6.0f KiB  RSS %6.0f KiB\n", wpd / n, wpdmax, wpss / n, wrss / n
      printf "    CPU %.3f ms per heartbeat (schedstat), %.3f ms (utime+stime ticks)\n", wns / hb / 1e6, wt / hz / hb * 1e3
      printf "    CPU %.4f %% of a core (max %.4f %%)\n", wns / n / wall / 1e7, wnsmax / 1e7
      printf "  ffmpeg child, mean per channel:\n"
      printf "    Private_Dirty %6.0f KiB  PSS %6.0f KiB\n", fpd / n, fpss / n
      printf "    CPU %.2f ms per heartbeat, %.2f %% of a core\n", fns / hb / 1e6, fns / n / wall / 1e7
      # The goals hold per worker: the mean; the worst worker is shown beside.
      mem = wpd / n / 1024; cpu = wns / n / wall / 1e7 / 0.05
      printf "  goals (per worker): private memory %.2f x of 1 MiB (worst %.2f x); CPU %.2f x of 0.05 %% of a core (worst %.2f x)%s\n", mem, wpdmax / 1024, cpu, wnsmax / 1e7 / 0.05, (mem > 1 || cpu > 1) ? "  OVER" : ""
      exit (mem > 1 || cpu > 1) ? 1 : 0
    }' || over=1
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

for n in "${counts[@]}"; do run "$n"; done
exit "$over"
