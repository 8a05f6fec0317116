#!/bin/bash
# Checks that the libraries depend downwards only: no library of the host
# uses a symbol that a library above it defines. The order is
# cmake/layers.txt, lowest first, the one list of it; a library may use what
# any library before it defines, never what one after it defines.
#
# Usage: scripts/check-layering.sh <build-dir>
set -euo pipefail

BUILD=${1:?usage: check-layering.sh <build-dir>}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# "<library> <folder>" lines, comments and blank lines skipped.
LAYERS=$(awk '!/^#/ && NF == 2 { print ($1 == "winsim" ? "winsim" : $2 "/lib" $1 ".a") }' "$ROOT/cmake/layers.txt")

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
