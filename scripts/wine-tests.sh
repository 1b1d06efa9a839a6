#!/usr/bin/env bash
# Runs a command (the Windows leg's ctest) with one Wine server for all of it: a fresh
# WINEPREFIX in a temporary folder, Wine's debug output off, the server started once before and
# stopped after, so every test program starts in an initialised prefix.
set -euo pipefail

# Debian's wine64 package keeps wine64 and wineserver in /usr/lib/wine.
export PATH="/usr/lib/wine:$PATH"
prefix_root="$(mktemp -d "${TMPDIR:-/tmp}/drovara-wine.XXXXXX")"
export WINEPREFIX="$prefix_root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$prefix_root"
}
trap cleanup EXIT

mkdir -p "$WINEPREFIX"  # wineserver refuses a prefix folder that does not exist yet
wineserver -p  # persistent until -k: test programs do not pay for a server start each
wine64 wineboot -i >/dev/null 2>&1
"$@"
