#!/bin/bash
# Compiles every translation unit that targets Windows against mingw-w64's
# Windows SDK headers (never against winsim/include), so the substitute cannot
# drift from the real declarations. Prints each failing file with its first
# error; exits non-zero when any fails.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CXX=${WINDOWS_CXX:-x86_64-w64-mingw32-g++-posix}
WORK="$ROOT/build/windows-check"
DEPS="$WORK/include"

command -v "$CXX" >/dev/null || { echo "check-windows-build: $CXX not found (run scripts/install-deps.sh)" >&2; exit 1; }

# WIN32_LEAN_AND_MEAN and NOMINMAX are the Windows build's own definitions:
# they keep <windows.h> from pulling in winsock.h and the min/max macros.
# <utility> is force-included because Boost 1.74's Asio uses std::exchange
# without including it, which only the Linux headers happen to hide.

# Folders whose code is Windows code by definition.
WINDOWS_DIRS="src/platform/windows display_library/windows hid_bridge restoreagent src/direct_nvenc"

# The SDK headers are the ones the substitute stands in for.
sdk_headers() {
  find "$ROOT/winsim/include" -maxdepth 1 -name '*.h' -printf '%f\n' 2>/dev/null
}

# The dependencies' header trees, merged into one folder of links, so the
# cross compiler sees them but not the Linux system headers next to them.
link_tree() {
  name=$1; shift
  mkdir -p "$DEPS/$name"
  for dir in "$@"; do
    [ -d "$dir" ] || continue
    for entry in "$dir"/*; do
      ln -sfn "$entry" "$DEPS/$name/$(basename "$entry")"
    done
  done
}

prepare_dependency_headers() {
  rm -rf "$DEPS"
  mkdir -p "$DEPS"
  multiarch=/usr/include/x86_64-linux-gnu
  for tree in boost nlohmann fmt opus enet miniupnpc openssl curl libavcodec libavutil libswscale; do
    link_tree "$tree" "/usr/include/$tree" "$multiarch/$tree"
  done
}

windows_sources() {
  cd "$ROOT"
  for dir in $WINDOWS_DIRS; do
    if [ -d "$dir" ]; then find "$dir" -name '*.cpp' -o -name '*.c'; fi
  done
  pattern=$(sdk_headers | sed 's/\./\\./g' | paste -sd'|' -)
  if [ -n "$pattern" ]; then
    for dir in src display_library; do
      if [ -d "$dir" ]; then grep -rlE "#[[:space:]]*include[[:space:]]*<($pattern)>" "$dir" --include='*.cpp' --include='*.c' || true; fi
    done
  fi
}

check_one() {
  source=$1
  log="$WORK/logs/$(echo "$source" | tr '/' '_').log"
  if "$CXX" -std=c++20 -fsyntax-only -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNTDDI_VERSION=0x0A00000C \
       -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -include utility -include "$ROOT/scripts/windows-check/compat.h" \
       -I"$ROOT" -isystem "$DEPS" "$ROOT/$source" >"$log" 2>&1; then
    return 0
  fi
  first_error=$(grep -m1 -E 'error' "$log" || head -1 "$log")
  echo "FAILED $source: $first_error"
  return 1
}

mkdir -p "$WORK/logs"
prepare_dependency_headers
sources=$(windows_sources | sort -u)
if [ -z "$sources" ]; then
  echo "check-windows-build: no Windows translation units yet"
  exit 0
fi

export ROOT CXX WORK DEPS
export -f check_one
failures=0
printf '%s\n' $sources | xargs -P "$(nproc)" -I{} bash -c 'check_one "$1"' _ {} || failures=1

count=$(echo "$sources" | wc -l)
if [ "$failures" -ne 0 ]; then
  echo "check-windows-build: some of $count Windows translation units do not compile against the Windows SDK headers" >&2
  exit 1
fi
echo "check-windows-build: $count Windows translation units compile against the Windows SDK headers"
