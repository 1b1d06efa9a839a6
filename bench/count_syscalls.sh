#!/bin/bash
# System calls per cycle of one of real_cycle_bench's cycle benchmarks: runs it, attaches strace to
# every thread of the benchmark process once its paced cycles begin (the stand-in game host runs
# before that and is not traced), counts for a fixed window and divides by the cycles in it.
#
#   bench/count_syscalls.sh BENCH_BINARY FILTER HZ [WINDOW_S]
#   e.g. bench/count_syscalls.sh build/release/bench/real_cycle_bench 'BM_GameCycleHighway/50' 50
# TOP (default 10) sets how many of the most frequent calls it lists.
set -euo pipefail
source "$(dirname "$0")/measuring_mark.sh"
bin=$1 filter=$2 hz=$3 window=${4:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DROVARA_BENCH_MARK="$work/measuring" "$bin" --benchmark_filter="$filter" >"$work/bench.out" 2>&1 &
bench=$!
wait_for_mark "$bench" "$work/measuring" "$work/bench.out" 120
window=$(( window > 15 ? 15 : window ))  # the benchmark paces 20 s of cycles
timeout -s INT "$window" strace -c -f -p "$bench" -o "$work/strace.txt" || true
wait "$bench" || true
# Rows of strace -c: % time, seconds, usecs/call, calls, [errors,] name.
calls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
echo "window ${window} s at ${hz} Hz: ${calls} system calls, $(awk -v c="$calls" -v w="$window" -v h="$hz" \
  'BEGIN { printf "%.1f", c / (w * h) }') per cycle"
# The most frequent, per cycle.
awk -v w="$window" -v h="$hz" '$1 ~ /^[0-9.]+$/ && $NF != "total" { printf "%10.2f  %s\n", $4 / (w * h), $NF }' \
  "$work/strace.txt" | sort -rn | head -${TOP:-10}
