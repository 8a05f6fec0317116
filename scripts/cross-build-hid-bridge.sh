#!/bin/bash
# Cross-builds the HID bridge for 64-bit Windows with mingw-w64, from the
# same sources and through the same sub-build as the normal build, into OUT:
#   OUT/inputshim.dll, OUT/inputshim-test.exe
#   OUT/standin/WinUHid.dll              devices in memory, calls logged to
#                                        the file WINUHID_STANDIN_LOG names
#   OUT/standin/no_driver/WinUHid.dll    every create fails with 2
#   OUT/standin/without_send/inputshim.dll   the plug-in without VkWinUHidSend
#
# Usage: scripts/cross-build-hid-bridge.sh OUT
set -euo pipefail

OUT=${1:?usage: cross-build-hid-bridge.sh OUT}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

BUILD=$(mktemp -d)
trap 'rm -rf "$BUILD"' EXIT

cmake -S "$ROOT/cmake/windows-deliverables" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_SOURCE_DIR="$ROOT" >/dev/null
nice cmake --build "$BUILD" -j 2 --target \
  inputshim inputshim-test winuhid_standin winuhid_standin_no_driver inputshim_without_send

mkdir -p "$OUT"
cd "$BUILD/hid_bridge"
find . -type f \( -name '*.dll' -o -name '*.exe' \) -print | while read -r file; do
  mkdir -p "$OUT/$(dirname "$file")"
  cp "$file" "$OUT/$file"
done
