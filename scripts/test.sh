#!/usr/bin/env bash
# Configures, builds and runs every test, then says why any test was skipped.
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
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" |
  tee "$build/ctest-summary.txt" || status=$?

# ctest lists skipped tests without their reasons: take each one's from its
# output (a GoogleTest skip message, or the last line a script printed).
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$build/ctest-summary.txt")
if [ -n "$skipped" ]; then
  echo
  echo "Why these tests were skipped:"
  awk -v names="$skipped" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    /^Output:$/ { inside = (name in wanted); reason = ""; last = ""; skip_lines = 0; getline; next }
    !inside { next }
    /^<end of output>$/ {
      printf "  %s: %s\n", name, (reason != "" ? reason : last)
      inside = 0
      next
    }
    /: Skipped$/ { skip_lines = 1; next }
    /^\[  SKIPPED \]/ { skip_lines = 0; next }
    skip_lines { reason = (reason == "" ? $0 : reason " " $0); next }
    NF { last = $0 }
  ' "$build/Testing/Temporary/LastTest.log"
fi
exit $status
