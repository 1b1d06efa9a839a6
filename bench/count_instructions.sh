#!/bin/bash
# Instructions per cycle of one of real_cycle_bench's cycle benchmarks, counted by valgrind's
# callgrind: unlike wall or CPU time the count holds on a loaded machine. Instrumentation starts
# once the paced cycles begin (the stand-in game host and the engaging are not counted); prints
# the instructions per cycle and the functions that cost the most, self and inclusive.
#
#   bench/count_instructions.sh BENCH_BINARY FILTER [TOP]
#   e.g. bench/count_instructions.sh build/release/bench/real_cycle_bench 'BM_RealCycleHighway/50'
#
# This valgrind (3.19) does not know pidfd_open, which the process reader opens the game with: a
# small preload answers it with the read end of a pipe, which never turns readable, so the game
# counts as running (the benchmark's game host is its own child and outlives the cycles).
set -euo pipefail
source "$(dirname "$0")/measuring_mark.sh"
bin=$1 filter=$2 top=${3:-25}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/pidfd_open.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>
long syscall(long n, ...) {
  va_list ap;
  va_start(ap, n);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (n == SYS_pidfd_open) {
    int p[2];
    return pipe(p) == 0 ? p[0] : -1;
  }
  static long (*real)(long, ...);
  if (!real) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  return real(n, a[0], a[1], a[2], a[3], a[4], a[5]);
}
EOF
cc -shared -fPIC -O2 -o "$work/pidfd_open.so" "$work/pidfd_open.c" -ldl
LD_PRELOAD="$work/pidfd_open.so" DROVARA_BENCH_MARK="$work/measuring" \
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$bin" --benchmark_filter="$filter" >"$work/bench.out" 2>"$work/valgrind.err" &
bench=$!
wait_for_mark "$bench" "$work/measuring" "$work/bench.out" 300
callgrind_control -i on "$bench" >/dev/null 2>&1
wait "$bench" || true
callgrind_annotate --inclusive=yes --tree=caller "$work/cg.out" >"$work/tree.txt" 2>/dev/null
total=$(callgrind_annotate "$work/cg.out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
# The cycles counted: the calls of the cycle from the benchmark's run_cycle (the "<" caller line
# just above the cycle's own line in the caller tree).
cycles=$(grep -B1 -m1 '^ *[0-9,]* (.*)  \*  .*AutopilotWorker::cycle(' "$work/tree.txt" |
  sed -n 's/.*run_cycle.*(\([0-9,]*\)x).*/\1/p' | tr -d ,)
[ -n "$cycles" ] && [ "$cycles" -gt 0 ] || { echo "no cycle was counted" >&2; exit 1; }
echo "$(tail -1 "$work/bench.out")"
echo "instructions: ${total} in ${cycles} cycles, $(( total / cycles )) per cycle"
# Each row: instructions per cycle, then the function (the frames above the cycle left out).
per_cycle_rows() {
  awk -v c="$cycles" -v n="$top" '/file:function/ { on = 1; next }
    on && $1 ~ /^[0-9,]+$/ && !/below main|[?]:main |benchmark::|libbenchmark|BM_RealCycle|run_cycle/ && n-- > 0 {
      v = $1; gsub(",", "", v); line = $0; sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "", line)
      printf "%10d  %s\n", v / c, substr(line, 1, 160) }'
}
echo "--- most instructions per cycle, inclusive"
callgrind_annotate --inclusive=yes "$work/cg.out" 2>/dev/null | per_cycle_rows
echo "--- most instructions per cycle, self"
callgrind_annotate "$work/cg.out" 2>/dev/null | per_cycle_rows
