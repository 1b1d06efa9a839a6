# Sourced by the scripts that measure a running real_cycle_bench from outside. The benchmark writes
# the file named by DROVARA_BENCH_MARK once its paced cycles begin.
#
#   wait_for_mark PID MARK_FILE BENCH_OUTPUT SECONDS
# Returns once the mark is there and the first cycles are past; ends the script when the benchmark
# ended first or never began measuring within SECONDS.
wait_for_mark() {
  local bench=$1 mark=$2 output=$3 seconds=$4
  for _ in $(seq $(( seconds * 5 ))); do
    [ -e "$mark" ] && break
    kill -0 "$bench" 2>/dev/null || { cat "$output"; echo "the benchmark ended before it measured" >&2; exit 1; }
    sleep 0.2
  done
  [ -e "$mark" ] || { echo "the benchmark never began measuring" >&2; kill "$bench"; exit 1; }
  sleep 1  # past the first cycles
}
