#!/usr/bin/env bash
# Builds the benchmarks (the bench preset: Release), runs them, then times whole
# runs of the sffsalvage binary on generated files of two sizes (wall time and
# peak memory), well-formed and with 1 MiB of zeros before every read after the
# first.
# Usage: scripts/bench.sh [build-dir] [sffbench args...]
#   e.g. scripts/bench.sh build-bench --benchmark_filter=HeaderScan
# SFFBENCH_SIZES="50 200" sets the sizes (MiB) of the whole-run files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift $(($# > 0 ? 1 : 0))
sizes=${SFFBENCH_SIZES:-50 200}

echo "== machine"
echo "nproc: $(nproc)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "memory: $(free -g | awk '/^Mem:/ {print $2 " GiB"}')"

cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target sffbench sffsalvage

echo
echo "== benchmarks"
"$build/bench/sffbench" --benchmark_counters_tabular=false "$@"

echo
echo "== whole runs of sffsalvage (/usr/bin/time -v; the input is in the page cache)"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sffbench-runs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
printf '%-28s %10s %10s %10s %12s\n' file MiB wall_s MiB/s maxRSS_KiB
for kind in well-formed garbage; do
  for mib in $sizes; do
    f="$tmp/$kind-$mib.sff"
    "$build/bench/sffbench" --generate "$f" "$mib" "$kind" >/dev/null
    cat "$f" >/dev/null
    # Three timed runs, each writing its output afresh (truncating an existing
    # output costs the file system about as much as writing it); the median counts.
    walls=()
    for run in 1 2 3; do
      rm -f "${f}_recovered"
      start=$EPOCHREALTIME
      /usr/bin/time -v "$build/sffsalvage" "$f" 2>"$tmp/time.txt"
      end=$EPOCHREALTIME
      # time -v's own wall clock has 10 ms steps: take the shell's clock instead.
      walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
    done
    wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n 2p)
    if [ "$kind" = well-formed ] && ! cmp -s "$f" "${f}_recovered"; then
      echo "the output differs from the well-formed input $f" >&2
      exit 1
    fi
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time.txt")
    bytes=$(stat -c %s "$f")
    awk -v name="$kind-$mib" -v b="$bytes" -v w="$wall" -v r="$rss" \
      'BEGIN {m = b / 1048576; printf "%-28s %10.1f %10.3f %10.0f %12d\n", name, m, w, (w > 0 ? m / w : 0), r}'
    rm -f "$f" "${f}_recovered"
  done
done
