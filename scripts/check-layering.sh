#!/bin/bash
# Checks that the libraries depend downwards only: no library of the host
# uses a symbol that a library above it defines. The order below is the
# layering of DESIGN.md, lowest first; a library may use what any library
# before it defines, never what one after it defines.
#
# Usage: scripts/check-layering.sh <build-dir>
set -euo pipefail

BUILD=${1:?usage: check-layering.sh <build-dir>}

LAYERS="
  winsim
  hid_bridge/libhid_bridge_report.a
  src/platform/windows/input/liblumivane_hid_backend.a
  hid_bridge/libhid_bridge_self_test.a
  src/platform/windows/file/liblumivane_platform_file.a
  display_library/libdisplay_library.a
  display_library/windows/libdisplay_library_windows.a
  src/core/liblumivane_core.a
  src/fec/liblumivane_fec.a
  src/platform/liblumivane_platform.a
  src/platform/windows/capture/liblumivane_platform_shaders.a
  src/config/liblumivane_config.a
  src/platform/windows/audio/liblumivane_platform_audio.a
  src/net/liblumivane_net.a
  src/platform/windows/net/liblumivane_platform_net.a
  src/http/liblumivane_http.a
  src/process/liblumivane_process.a
  src/video/direct_nvenc/liblumivane_nvenc.a
  src/platform/windows/capture/liblumivane_platform_capture.a
  src/audio/liblumivane_audio.a
  src/platform/windows/input/liblumivane_platform_input.a
  src/display/liblumivane_display.a
  src/platform/windows/liblumivane_platform_services.a
  src/video/liblumivane_video.a
  src/input/liblumivane_input.a
  src/stream/liblumivane_stream.a
  src/gamestream/liblumivane_gamestream.a
  src/webui/liblumivane_webui.a
  src/startup/liblumivane_startup.a
"

# The substitute is a shared library where it is built as one.
library_path() {
  if [ "$1" = winsim ]; then
    for candidate in "$BUILD"/winsim/libwinsim.so "$BUILD"/winsim/libwinsim.a; do
      [ -f "$candidate" ] && { echo "$candidate"; return; }
    done
  else
    echo "$BUILD/$1"
  fi
}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

index=0
for layer in $LAYERS; do
  path=$(library_path "$layer")
  [ -f "$path" ] || { echo "check-layering: $path not built" >&2; exit 1; }
  printf -v n '%02d' "$index"
  nm -C --defined-only "$path" 2>/dev/null | awk 'NF >= 3 && $2 ~ /[TDBRVWu]/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u >"$WORK/$n.defined"
  nm -C --undefined-only "$path" 2>/dev/null | awk '{ $1 = ""; sub(/^ /, ""); print }' | sort -u >"$WORK/$n.undefined"
  echo "$layer" >"$WORK/$n.name"
  index=$((index + 1))
done

failures=0
for undefined in "$WORK"/*.undefined; do
  n=$(basename "$undefined" .undefined)
  for defined in "$WORK"/*.defined; do
    m=$(basename "$defined" .defined)
    [ "$m" \> "$n" ] || continue
    upward=$(comm -12 "$undefined" "$defined")
    if [ -n "$upward" ]; then
      echo "check-layering: $(cat "$WORK/$n.name") uses what $(cat "$WORK/$m.name"), above it, defines:"
      echo "$upward" | head -5 | sed 's/^/    /'
      failures=1
    fi
  done
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "check-layering: $index libraries, each using only what the ones below it define"
