#!/usr/bin/env bash
# The spawner's child runs on its parent's memory until it execs: it may
# call no library function but the system-call wrapper (a lock another
# thread holds, or a sanitizer's interceptor, would break it). The compiler
# can turn a plain loop into such a call, so this reads the compiled code:
# every call that leaves the child's own section is listed.
#   spawn_child_calls.sh LIBRARY   (the archive holding spawn.cpp's object)
set -euo pipefail
code=$(objdump -dr --no-show-raw-insn -j .text.quorvex_child "$1" 2>/dev/null || true)
if ! grep -q 'childMain' <<<"$code"; then
  echo "no child code in $1 (a ThreadSanitizer build starts children through glibc)"
  exit 77
fi
calls=$(awk '$2 ~ /^R_X86_64_(PLT32|GOTPCRELX|REX_GOTPCRELX)$/ { sub(/-0x4$/, "", $3); print $3 }' \
  <<<"$code" | sort -u)
bad=$(grep -vx 'syscall' <<<"$calls" || true)
if [ -n "$bad" ]; then
  echo "the spawner's child calls: $bad"
  exit 1
fi
echo "the spawner's child calls only: ${calls:-nothing}"
