#!/bin/sh
# A long soak outside CI: the driving report drives the 17 km country road of
# tools/drive_report/soak/long_road.json to its end and, beside the driving figures, watches the
# controller over the whole drive: its resident memory (and its growth over the second half), its
# processor time per second of driving and the GPS ticks it logged as slow. About 13 minutes.
#
#   bench/drive_soak.sh [OUT_DIR] [PRESET]    (defaults: drive-soak, dev)
#
# A dev build runs the controller under AddressSanitizer, several times slower than a release
# build; its quarantine of freed memory is kept small here so that the resident memory shows what
# the controller holds.
set -eu
cd "$(dirname "$0")/.."
out=${1:-drive-soak}
preset=${2:-dev}
cmake --build "build/$preset" --target drovara_drive_report
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4" \
  exec "build/$preset/tools/drive_report/drovara_drive_report" --soak --out "$out" tools/drive_report/soak/long_road.json
