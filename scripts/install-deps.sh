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
  # the linker of the Linux builds (the sanitized test programs link much faster with it)
  lld
  # libraries
  nlohmann-json3-dev libfmt-dev libspdlog-dev libcli11-dev
  libgcrypt20-dev libsodium-dev libboost-dev
  # header-only, so the Windows cross-build uses the same headers
  rapidjson-dev
  libimgui-dev libglfw3-dev libgl-dev
  libstb-dev
  # the HUD's window on X11: override-redirect ARGB window, empty input shape for click-through
  libx11-dev libxext-dev libxfixes-dev
  # the control center's text fonts
  fonts-dejavu-core
)
if [ "$for_tests" -eq 1 ]; then
  packages+=(
    # fuzzing
    clang libclang-rt-14-dev
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # the system-call count of the real-cycle benchmark (bench/count_syscalls.sh)
    strace
    # the exact oracle of the collision geometry tests; FCL and Bullet for its peer benchmark
    libcgal-dev libfcl-dev libbullet-dev
    xvfb
    # the pointer and keys of the control center's window tests on the virtual display
    xdotool
    # the rendering check of the Stream Deck key images
    librsvg2-bin
    # the CPU hogs of the loaded-machine drives
    stress-ng
  )
fi
# The Windows cross-build and Wine for its tests (left out with DROVARA_SKIP_WINDOWS=1)
if [ "$for_tests" -eq 1 ] && [ "${DROVARA_SKIP_WINDOWS:-0}" != "1" ]; then
  packages+=(
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
    wine64 dpkg-dev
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

# GLFW and Dear ImGui for the Windows window: Debian ships no MinGW build of either, so their
# Debian source packages (the versions the Linux build uses) are unpacked into build/third_party
# and compiled by the Windows build. A private apt configuration holds the deb-src entry, so the
# system's sources and package lists are left alone.
root_dir="$(cd "$(dirname "$0")/.." && pwd)"
fetch_windows_sources() {
  local third="$root_dir/build/third_party" apt_dir="$root_dir/build/third_party/apt"
  local suite
  suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  local wanted=()
  local pkg src ver
  for pkg in libglfw3-dev libimgui-dev; do
    src="$(dpkg-query -W -f='${source:Package}' "$pkg")"
    ver="$(dpkg-query -W -f='${source:Version}' "$pkg")"
    [ -f "$third/$src.version" ] && [ "$(cat "$third/$src.version")" = "$ver" ] && continue
    wanted+=("$src=$ver")
  done
  [ ${#wanted[@]} -eq 0 ] && return 0
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  printf 'deb-src http://deb.debian.org/debian %s main\n' "$suite" >"$apt_dir/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -qq
  local want
  for want in "${wanted[@]}"; do
    src="${want%%=*}"
    ver="${want#*=}"
    rm -rf "${third:?}/$src"
    mkdir -p "$third/$src.tmp"
    (cd "$third/$src.tmp" && apt-get "${opts[@]}" source -qq "$want" >/dev/null)
    # The one unpacked folder becomes build/third_party/<source package>.
    mv "$(find "$third/$src.tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)" "$third/$src"
    rm -rf "$third/$src.tmp"
    echo "$ver" >"$third/$src.version"
  done
}
if [ "${DROVARA_SKIP_WINDOWS:-0}" != "1" ]; then
  fetch_windows_sources
fi

# A test's Node.js packages, exactly as locked. Reinstalled only when the lock changed; without
# them the test is skipped, so a failure here is a warning.
npm_ci_locked() {
  local dir="$1" what="$2"
  local stamp="$dir/node_modules/.drovara-lock"
  if [ -f "$dir/package-lock.json" ] && ! cmp -s "$dir/package-lock.json" "$stamp"; then
    if (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); then
      cp "$dir/package-lock.json" "$stamp"
    else
      echo "warning: npm ci failed in $dir; $what will be skipped" >&2
    fi
  fi
}
# The MCP client library of the MCP client test.
npm_ci_locked "$root_dir/tests/mcp_client" "the MCP client test"
# The ws package of the stand-in Stream Deck application (tests/deck_peer).
npm_ci_locked "$root_dir/tests/deck_peer" "the Stream Deck peer tests"
