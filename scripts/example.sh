#!/usr/bin/env bash
# Builds sffsalvage, salvages the damaged example (examples/damaged.sff, made by
# examples/make_damaged_example.py) in a scratch directory, and shows what was saved.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

echo "== building (cmake --preset default && cmake --build build --target sffsalvage)"
log=$(mktemp)
if ! { cmake --preset default && cmake --build build --target sffsalvage -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log"
  echo "build failed" >&2
  exit 1
fi
rm -f "$log"

work=$(mktemp -d "${TMPDIR:-/tmp}/sffsalvage-example.XXXXXX")
cp examples/damaged.sff "$work/"
cd "$work"

echo
echo "== in $work:"
echo "\$ sffsalvage damaged.sff"
status=0
"$root/build/sffsalvage" damaged.sff 2>&1 || status=$?
echo "exit status: $status"

# The example's read names: 454-like, GXDEMOA01 followed by five characters.
names='GXDEMOA01[0-9A-Z]{5}'
echo
echo "== sizes"
ls -l damaged.sff damaged.sff_recovered
echo
echo "== read names in the input (damaged.sff)"
grep -a -o -E "$names" damaged.sff || true
echo
echo "== read names in the output (damaged.sff_recovered)"
grep -a -o -E "$names" damaged.sff_recovered || true
echo
echo "The files stay in $work."
