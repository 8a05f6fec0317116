#!/bin/bash
# Compiles every product translation unit against mingw-w64's Windows SDK
# headers (never against winsim/include), so the product code stays Windows
# code and the substitute cannot drift from the real declarations: all of
# src/ and display_library/ except src/platform/posix/ (the one Linux twin),
# the Windows-only folders, and each header under kits/include/ on its own.
# Prints each failing file with its first error; exits non-zero when any fails.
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

# Folders of product code; every C and C++ source in them is compiled.
PRODUCT_DIRS="src display_library hid_bridge restoreagent"

# The Linux twin of src/platform/windows/; it never reaches a Windows build.
LINUX_ONLY_DIR="src/platform/posix"

# Header-only vendor and runtime interfaces declared by the project.
KITS_DIR="kits/include"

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

product_sources() {
  cd "$ROOT"
  for dir in $PRODUCT_DIRS; do
    if [ -d "$dir" ]; then
      find "$dir" -path "$LINUX_ONLY_DIR" -prune -o \( -name '*.cpp' -o -name '*.c' \) -print
    fi
  done
}

# Each kits header is compiled through a generated one-line unit that includes
# it, so a header that does not stand alone fails on its own name.
kits_headers() {
  cd "$ROOT"
  if [ -d "$KITS_DIR" ]; then find "$KITS_DIR" -name '*.h' -o -name '*.hpp'; fi
}

# Writes the one-line unit that stands for a kits header; prints its path.
kits_unit() {
  header=${1#"$KITS_DIR"/}
  unit="$WORK/units/$(echo "$header" | tr '/' '_').cpp"
  echo "#include <$header>" >"$unit"
  echo "$unit"
}

# The options the folder's CMakeLists.txt gives one source of its own (the
# instruction set of a vector build), so the unit is checked as it is built.
source_options() {
  dir=$(dirname "$1")
  name=$(basename "$1" | sed 's/\./\\./g')
  [ -f "$ROOT/$dir/CMakeLists.txt" ] || return 0
  sed -n "s/^set_source_files_properties($name PROPERTIES COMPILE_OPTIONS \"\([^\"]*\)\")/\1/p" \
    "$ROOT/$dir/CMakeLists.txt" | tr ';' ' '
}

# The options every unit is checked with. <windows.h> and the declarations
# mingw-w64 lacks come first in every unit, followed by our logging header
# (Boost.Log), which nearly every unit includes: compiled once into a
# precompiled header. Nothing heavier goes in it: loading a header with Asio,
# Beast and JSON too costs each unit more than the few that use them would
# spend parsing them. A unit with options of its own gets them as text.
COMMON_OPTIONS="-std=c++20 -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNTDDI_VERSION=0x0A00000C \
  -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -I$ROOT -I$ROOT/$KITS_DIR -isystem $DEPS"
PRELUDE="$WORK/prelude/prelude.h"

build_prelude() {
  mkdir -p "$(dirname "$PRELUDE")"
  {
    printf '#include <utility>\n#include "%s"\n' "$ROOT/scripts/windows-check/compat.h"
    printf '#include "%s"\n' "$ROOT/src/core/logging.h"
  } >"$PRELUDE"
  # shellcheck disable=SC2086 # the options are separate words
  "$CXX" $COMMON_OPTIONS -x c++-header "$PRELUDE" -o "$PRELUDE.gch"
}

check_one() {
  source=$1
  log="$WORK/logs/$(echo "$source" | tr '/' '_').log"
  unit="$ROOT/$source"
  options=$(source_options "$source")
  case $source in
    "$KITS_DIR"/*) unit=$(kits_unit "$source") ;;
  esac
  # shellcheck disable=SC2086 # the options are separate words
  if "$CXX" $COMMON_OPTIONS $options -fsyntax-only -include "$PRELUDE" "$unit" >"$log" 2>&1; then
    return 0
  fi
  first_error=$(grep -m1 -E 'error' "$log" || head -1 "$log")
  echo "FAILED $source: $first_error"
  return 1
}

rm -rf "$WORK/logs" "$WORK/units" "$WORK/prelude"
mkdir -p "$WORK/logs" "$WORK/units"
prepare_dependency_headers
build_prelude
sources=$({ product_sources; kits_headers; } | sort -u)
if [ -z "$sources" ]; then
  echo "check-windows-build: no product translation units yet"
  exit 0
fi

export ROOT CXX WORK DEPS KITS_DIR COMMON_OPTIONS PRELUDE
export -f check_one kits_unit source_options
failures=0
printf '%s\n' $sources | xargs -P "$(nproc)" -I{} bash -c 'check_one "$1"' _ {} || failures=1

count=$(echo "$sources" | wc -l)
if [ "$failures" -ne 0 ]; then
  echo "check-windows-build: some of $count product translation units do not compile against the Windows SDK headers" >&2
  exit 1
fi
echo "check-windows-build: $count product translation units compile against the Windows SDK headers"
