#!/bin/bash
# The controller's cost as users run it, counted from outside: drovara_demo starts the stand-in
# game host (a second process, the real plug-in loaded) and the headless controller, engages GPS
# drive on a world and reads the status once a second, as it does for a user. Beside them, in the
# same run, a bare loop (drovara_bare_loop) wakes at the controller's rate and does nothing else.
#
#   bench/program_cost.sh BUILD_DIR SCENARIO HZ [WINDOW_S] [RUNS]
#   e.g. taskset -c 0-1 bench/program_cost.sh build/release tools/scenarios/highway.json 50
#
# Each run: 8 s to settle after the engage, then WINDOW_S (default 20) of CPU from /proc (the
# whole process, and each thread by its run time in /proc/PID/task/TID/schedstat), then WINDOW_S of
# system calls by thread (perf trace, which slows the traced process: the CPU window comes first
# and untraced). CPU is in % of one core; calls are per loop cycle (HZ a second). BARE_LOOP names
# the anchor's program when BUILD_DIR has none (a build of older code).
set -euo pipefail
build=$1 scenario=$2 hz=$3 window=${4:-20} runs=${5:-1}
demo=$build/tools/closed_loop/drovara_demo
bare=${BARE_LOOP:-$build/bench/drovara_bare_loop}
for p in "$demo" "$bare"; do [ -x "$p" ] || { echo "no $p" >&2; exit 1; }; done
tck=$(getconf CLK_TCK)

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # utime + stime of the whole process
# "name ns" of every thread that runs now.
thread_ns() {
  for t in /proc/$1/task/*; do
    printf '%s %s\n' "$(tr ' ' '_' <"$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")"
  done 2>/dev/null
}
# Process names are cut to 15 characters.
child_named() { pgrep -P "$1" "^$2" | head -1; }

one_run() {
  local work demo_pid ctrl host bare_pid
  work=$(mktemp -d)
  mkdir -p "$work/run"
  printf '{"settings": {"loop_hz": %s}}\n' "$hz" >"$work/run/config.json"
  "$demo" --scenario "$scenario" --work-dir "$work/run" >"$work/demo.out" 2>&1 &
  demo_pid=$!
  "$bare" "$hz" &
  bare_pid=$!
  trap 'kill -INT '"$demo_pid"' 2>/dev/null; kill '"$bare_pid"' 2>/dev/null; wait; rm -rf '"$work" EXIT
  for _ in $(seq 300); do
    grep -q '^Engaged' "$work/demo.out" && break
    kill -0 "$demo_pid" 2>/dev/null || { cat "$work/demo.out"; exit 1; }
    sleep 0.2
  done
  grep -q '^Engaged' "$work/demo.out" || { cat "$work/demo.out"; echo "never engaged" >&2; exit 1; }
  ctrl=$(child_named "$demo_pid" ets_ats_drovar)
  host=$(child_named "$demo_pid" drovara_game_ho)
  [ -n "$host" ] || host=$(pgrep -P "$demo_pid" | grep -v "^$ctrl\$" | head -1)
  sleep 8
  local c0 h0 b0 c1 h1 b1
  thread_ns "$ctrl" | sort >"$work/threads0"
  c0=$(cpu_ticks "$ctrl") h0=$(cpu_ticks "$host") b0=$(cpu_ticks "$bare_pid")
  sleep "$window"
  c1=$(cpu_ticks "$ctrl") h1=$(cpu_ticks "$host") b1=$(cpu_ticks "$bare_pid")
  thread_ns "$ctrl" | sort >"$work/threads1"
  awk -v c=$((c1 - c0)) -v h=$((h1 - h0)) -v b=$((b1 - b0)) -v t="$tck" -v w="$window" 'BEGIN {
    printf "CPU %% of a core: controller %.2f | game host %.2f | bare loop %.2f\n", 100*c/(t*w), 100*h/(t*w), 100*b/(t*w) }'
  # Threads by name (the scan workers come and go: a thread seen at only one end counts from 0).
  join -a 2 -e 0 -o 0,1.2,2.2 <(awk '{ n[$1] += $2 } END { for (k in n) print k, n[k] }' "$work/threads0" | sort) \
    <(awk '{ n[$1] += $2 } END { for (k in n) print k, n[k] }' "$work/threads1" | sort) |
    awk -v w="$window" '{ d = ($3 - $2) / 1e7 / w; if (d >= 0.005) printf "  thread %-18s %.2f %%\n", $1, d }'
  perf trace -s -p "$ctrl" -o "$work/trace.txt" -- sleep "$window" >/dev/null 2>&1 || true
  # perf trace's summary: a line "NAME (TID), N events, ..." per thread; each call is 2 events.
  awk -v w="$window" -v hz="$hz" '
    / \([0-9]+\), [0-9]+ events/ { name = $1; sub(/,/, "", $3); calls[name] += $3 / 2; total += $3 / 2 }
    END { printf "system calls a cycle: %.1f\n", total / (w * hz)
          for (n in calls) if (calls[n] / (w * hz) >= 0.05) printf "  thread %-18s %.1f\n", n, calls[n] / (w * hz) }' \
    "$work/trace.txt"
  grep -m1 'speed' "$work/demo.out" >/dev/null || true
  tail -1 "$work/demo.out" | sed 's/^/  last demo line: /'
  kill -INT "$demo_pid" 2>/dev/null || true
  kill "$bare_pid" 2>/dev/null || true
  wait || true
  trap - EXIT
  rm -rf "$work"
}

echo "world $(basename "$scenario") at $hz Hz, ${window} s windows, load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$runs"); do
  echo "run $r"
  one_run
done
