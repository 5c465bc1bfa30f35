#!/usr/bin/env bash
# Configures, builds and runs every test.
# Usage: scripts/test.sh [PRESET | BUILD-DIR] [cmake args...]
#   scripts/test.sh               the default preset, in build/
#   scripts/test.sh sanitize      the sanitize preset, in build-sanitize/
#   scripts/test.sh DIR -DX=Y     the default preset in DIR, with X=Y on top
# Tests are always configured on (the presets say so), whatever the directory
# held before.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
build=build
dir=()
if (($# > 0)); then
  if cmake --list-presets | sed -n 's/^  "\([^"]*\)".*/\1/p' | grep -xF -- "$1" >/dev/null; then
    preset=$1
    [ "$preset" = default ] || build=build-$preset  # the presets' binaryDir
  else
    build=$1
    dir=(-B "$build")
  fi
  shift
fi
cmake --preset "$preset" "${dir[@]}" "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"
