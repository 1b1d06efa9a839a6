#!/usr/bin/env bash
# The control center left alone: runs the program's window on its own virtual display (Xvfb)
# for a while (30 s unless given) with nothing touching it, then prints the CPU seconds it used
# per second and the frames it drew and skipped. Not a test: a number to compare between builds
# (use a release build; the dev build's sanitizers cost several times more).
#   tools/control_center_idle.sh [PROGRAM] [SECONDS]
set -euo pipefail

root_dir="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-}"
if [ -z "$program" ]; then
  for candidate in "$root_dir/build/release/src/app/ets_ats_drovara" "$root_dir/build/dev/src/app/ets_ats_drovara"; do
    if [ -x "$candidate" ]; then program="$candidate"; break; fi
  done
fi
seconds="${2:-30}"
if [ -z "$program" ] || [ ! -x "$program" ]; then echo "no program to run: build it first" >&2; exit 2; fi
command -v Xvfb >/dev/null || { echo "Xvfb not found (scripts/install-deps.sh)" >&2; exit 2; }

work="$(mktemp -d)"
xvfb_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb gave no display" >&2; exit 1; }

# A free port of its own, and every folder in the scratch folder: the program hosts its controller.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
env DISPLAY=":$(cat "$work/display")" APPDATA="$work/appdata" LOCALAPPDATA="$work/local" \
  DROVARA_LOG_DIR="$work/logs" TARVOSSA_CONFIG="$work/config.json" TARVOSSA_TUNING="$work/tuning.json" \
  TARVOSSA_PORT="$port" TARVOSSA_SHM="Local\\drovara-idle-$$" ASAN_OPTIONS=detect_leaks=0 \
  "$program" gui >"$work/out" 2>"$work/err" &
program_pid=$!
# The count starts once the window is up, so start-up is not measured.
for _ in $(seq 200); do grep -q "window open" "$work/logs/drovara-app.log" 2>/dev/null && break; sleep 0.05; done

ticks() { awk '{print $14 + $15}' "/proc/$program_pid/stat"; }
hz="$(getconf CLK_TCK)"
start_ticks="$(ticks)"
sleep "$seconds"
end_ticks="$(ticks)"
kill -TERM "$program_pid"
wait "$program_pid" || true
program_pid=""

frames="$(grep -o 'frames drawn [0-9]* skipped [0-9]*' "$work/logs/drovara-app.log" | tail -n 1)"
awk -v a="$start_ticks" -v b="$end_ticks" -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "CPU seconds per second: %.4f\n", (b - a) / hz / s }'
echo "${frames:-frames: not reported}"
