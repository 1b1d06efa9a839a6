#!/usr/bin/env bash
# The one list of Debian packages that building, testing and running Drovara needs.
# Idempotent and non-interactive: packages already present are left alone.
#   install-deps.sh          everything (scripts/test)
#   install-deps.sh --run    only what building and running the programs needs (scripts/run):
#                            no test, benchmark or fuzzing packages, no Node.js, no npm install
set -euo pipefail

for_tests=1
case "${1:-}" in
  --run) for_tests=0 ;;
  "") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  nlohmann-json3-dev libfmt-dev libspdlog-dev libcli11-dev
  libgcrypt20-dev libsodium-dev libboost-dev
  libimgui-dev libglfw3-dev libgl-dev
)
if [ "$for_tests" -eq 1 ]; then
  packages+=(
    # fuzzing
    clang libclang-rt-14-dev
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    xvfb
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js runs the MCP client test; a machine that already has node (from any source) keeps it.
if [ "$for_tests" -eq 1 ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$for_tests" -eq 0 ]; then
  exit 0
fi

# The MCP client library of the MCP client test, exactly as locked. Reinstalled only when the lock
# changed; without it the test is skipped, so a failure here is a warning.
client_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp_client"
stamp="$client_dir/node_modules/.drovara-lock"
if [ -f "$client_dir/package-lock.json" ] && ! cmp -s "$client_dir/package-lock.json" "$stamp"; then
  if (cd "$client_dir" && npm ci --no-audit --no-fund --loglevel=error); then
    cp "$client_dir/package-lock.json" "$stamp"
  else
    echo "warning: npm ci failed in $client_dir; the MCP client test will be skipped" >&2
  fi
fi
