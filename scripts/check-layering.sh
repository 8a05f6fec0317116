#!/bin/bash
# Checks that the host's libraries and folders depend downwards only.
#
# cmake/layers.txt orders the libraries, lowest first, each with the folder
# that builds it: a library may use what any library before it defines,
# never what one after it defines. cmake/include-edges.txt says which
# folders' headers each folder's files may include. The check fails on
#   - a library the build makes outside tests/, bench/ and fuzz/ that
#     cmake/layers.txt does not list (build.ninja says which there are);
#   - a row of cmake/include-edges.txt that goes upward against
#     cmake/layers.txt, or lets generic code include Windows code
#     (src/platform/windows/, src/video/direct_nvenc/,
#     display_library/windows/, hid_bridge/, restoreagent/);
#   - an include of a host header in the product sources that the table
#     does not allow, or that reaches Windows code from generic code
#     (file:line and the edge printed), which catches the header-only
#     dependencies no symbol shows;
#   - in generic code, an include of a Windows or vendor header (<windows.h>,
#     <d3d11.h>, <nvEncodeAPI.h>, ...: the names under winsim/include/ and
#     kits/include/, and FFmpeg's Direct3D 11 header);
#   - an include by a relative path ("../") anywhere in our code;
#   - a library whose objects use a symbol that a library above it defines
#     (nm over each library's own objects, object libraries too).
# scripts/layering.py does all but the last.
#
# Usage: scripts/check-layering.sh <build-dir>
set -euo pipefail

BUILD=${1:?usage: check-layering.sh <build-dir>}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

failures=0
python3 "$ROOT/scripts/layering.py" "$BUILD" "$WORK/libraries" || failures=1

# Each library's defined and undefined symbols, in files numbered in
# layering order.
index=0
while read -r _ objects; do
  printf -v n '%03d' "$index"
  if [ -n "$objects" ]; then
    # shellcheck disable=SC2086 # the object paths hold no blanks
    nm -C --defined-only $objects 2>/dev/null | awk 'NF >= 3 && $2 ~ /[TDBRVWu]/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u >"$WORK/$n.defined"
    # shellcheck disable=SC2086
    nm -C --undefined-only $objects 2>/dev/null | awk '$1 ~ /^[Uvw]$/ { $1 = ""; sub(/^ /, ""); print }' | sort -u >"$WORK/$n.undefined"
  else
    : >"$WORK/$n.defined"
    : >"$WORK/$n.undefined"
  fi
  index=$((index + 1))
done <"$WORK/libraries"

# One pass over all of them: each symbol a library leaves undefined that a
# library after it defines, at most five per pair of libraries.
upward_uses() {
  awk -v list="$WORK/libraries" '
    function number(path) { sub(/.*\//, "", path); return substr(path, 1, 3) }
    FILENAME == list { names[sprintf("%03d", FNR - 1)] = $1; count = FNR; next }
    FILENAME ~ /\.defined$/ { definers[$0] = definers[$0] " " number(FILENAME); next }
    {
      user = number(FILENAME)
      split(definers[$0], owners, " ")
      for (i in owners) {
        if (owners[i] > user && ++found[user, owners[i]] <= 5) {
          uses[user, owners[i]] = uses[user, owners[i]] "\n    " $0
        }
      }
    }
    END {
      for (n = 0; n < count; n++) {
        for (m = n + 1; m < count; m++) {
          user = sprintf("%03d", n); owner = sprintf("%03d", m)
          if ((user, owner) in found) {
            printf "check-layering: %s uses what %s, above it, defines:%s\n", names[user], names[owner], uses[user, owner]
            failed = 1
          }
        }
      }
      exit failed
    }' "$WORK/libraries" "$WORK"/*.defined "$WORK"/*.undefined
}
if [ "$index" -gt 0 ] && ! upward_uses; then
  failures=1
else
  echo "check-layering: $index libraries, each using only what the ones below it define"
fi
exit "$failures"
