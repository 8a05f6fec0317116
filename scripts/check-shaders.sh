#!/bin/bash
# Checks every HLSL shader under assets/shaders/directx/ with glslang's HLSL
# front end, compiled to SPIR-V with the shader's own stage and entry point:
# files ending in "_vs.hlsl" are vertex stages with entry point "main_vs",
# all others pixel stages with "main_ps". The helpers in include/ are checked
# through the files that include them.
#
# Usage: scripts/check-shaders.sh [shader-folder]
set -euo pipefail

FOLDER=${1:-"$(dirname "$0")/../assets/shaders/directx"}
command -v glslangValidator >/dev/null || { echo "check-shaders: glslangValidator missing (scripts/install-deps.sh installs glslang-tools)" >&2; exit 1; }

checked=0
failed=0
for shader in "$FOLDER"/*.hlsl; do
  case "$shader" in
    *_vs.hlsl) stage=vert; entry=main_vs ;;
    *) stage=frag; entry=main_ps ;;
  esac
  if output=$(glslangValidator -D -V -S "$stage" -e "$entry" -o /dev/null "$shader" 2>&1); then
    checked=$((checked + 1))
  else
    echo "check-shaders: $shader failed:" >&2
    echo "$output" >&2
    failed=$((failed + 1))
  fi
done

echo "check-shaders: $checked shaders compiled, $failed did not"
[ "$checked" -gt 0 ] && [ "$failed" -eq 0 ]
