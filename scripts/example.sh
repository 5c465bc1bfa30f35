#!/usr/bin/env bash
# Builds sffsalvage, salvages the damaged example (examples/damaged.sff, made by
# examples/make_damaged_example.py) in build/example/, shows what was saved and
# explains the run, which ends with status 1 on purpose. Exits 0 when the run
# went as explained, 1 when it did not.
# Usage: scripts/example.sh [SFFSALVAGE]
#   SFFSALVAGE: a built tool to run instead of building one (the Example test
#   does so); the run then takes a scratch directory of its own, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if (($# > 0)); then
  tool=$(realpath "$1")
  work=$(mktemp -d "${TMPDIR:-/tmp}/sffsalvage-example.XXXXXX")
  trap 'rm -rf "$work"' EXIT
else
  # On a fresh clone the build takes about 15 to 45 s on 8 cores, most of it
  # compiling the library; a build/ that holds one takes a few seconds.
  echo "== building sffsalvage in build/ (cmake --preset default, then"
  echo "   cmake --build build --target sffsalvage): about 15 to 45 s on a fresh clone"
  mkdir -p build
  log=build/example-build.log
  SECONDS=0
  if ! { cmake --preset default && cmake --build build --target sffsalvage -j "$(nproc)"; } >"$log" 2>&1; then
    cat "$log"
    echo "build failed (the output above is in $log)" >&2
    exit 1
  fi
  echo "   built in $SECONDS s"
  tool=$root/build/sffsalvage
  work=$root/build/example
  rm -rf "$work"
  mkdir "$work"
fi

cp examples/damaged.sff "$work/"
cd "$work"

echo
echo "== in $work:"
echo "\$ sffsalvage damaged.sff"
status=0
message=$("$tool" damaged.sff 2>&1) || status=$?
[ -z "$message" ] || echo "$message"
echo "exit status: $status"

# The example's read names: 454-like, GXDEMOA01 followed by five characters.
names='GXDEMOA01[0-9A-Z]{5}'
echo
echo "== sizes"
ls -l damaged.sff damaged.sff_recovered || true
echo
echo "== read names in the input (damaged.sff)"
input=$(grep -a -o -E "$names" damaged.sff || true)
echo "$input"
echo
echo "== read names in the output (damaged.sff_recovered)"
output=$(grep -a -o -E "$names" damaged.sff_recovered || true)
echo "$output"
echo

expected="sffsalvage: too few bytes. Failed reading at byte position 7933"
if ! [[ $status == 1 && $message == "$expected" && $(stat -c %s damaged.sff) == 7433 &&
        $(wc -l <<<"$input") == 6 && $output == "$(head -n 5 <<<"$input")" ]]; then
  echo "This is NOT what the example gives: expected exit status 1 with"
  echo "\"$expected\", and the first 5 of the 6 reads of damaged.sff (7433 bytes) saved."
  exit 1
fi
cat <<'EOF'
== what happened: the expected result, exit status 1 included
damaged.sff (7433 bytes) announces 6 reads and was damaged on purpose (see
examples/make_damaged_example.py):
  - 45 stray bytes stand between read 3 and read 4;
  - the file is cut 300 bytes into the flowgram of read 6, which should have
    800 bytes: the rest of read 6, and the index after it, are lost.
Saved: damaged.sff_recovered holds the common header and reads 1 to 5 (5 of
  the 6 reads); read 4 was found by searching past the stray bytes for its header.
Exit status 1: read 6's flowgram is cut, and a flowgram must be read whole
  (only bases and quality values cut by the end of the file are kept as they
  are), so the run ends with this failure; what came before read 6 is kept.
Position 7933 lies past the end of the 7433-byte file: positions count the
  sizes the fields declare, so a field cut by the end of the file is reported
  where it would have ended. Read 6's flowgram starts at byte 7133 and declares
  800 bytes (400 flows of 2 bytes): 7133 + 800 = 7933.
EOF
(($# > 0)) || echo "The files stay in $work/."
