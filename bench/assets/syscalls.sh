#!/bin/sh
# System calls per asset of a steady-state Ensure: strace counts two runs of
# N1 and N2 calls over 10 cached assets; the difference divided by
# (N2 - N1) * 10 removes everything the setup did.
# Usage: bench/assets/syscalls.sh <build dir>
set -eu
bin="$1/bench/assets/bench_assets_steady"
n1=1000
n2=3000
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
strace -f -c -o "$tmp/a" "$bin" --calls $n1
strace -f -c -o "$tmp/b" "$bin" --calls $n2
# strace -c rows: % time, seconds, usecs/call, calls, [errors], syscall.
awk -v d=$(( (n2 - n1) * 10 )) '
  function row(line,   f, n) { n = split(line, f); return f[n] " " f[4] }
  FNR == NR && $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ { a[$NF] = $4; next }
  $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ { b[$NF] = $4 }
  END {
    for (s in b) { x = (b[s] - a[s]) / d; if (x > 0.0005) printf "%-16s %.3f per asset\n", s, x }
  }' "$tmp/a" "$tmp/b"
