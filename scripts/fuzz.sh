#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang) and runs each for
# SECONDS (default 60), all at once, on a scratch copy of its committed corpus.
# Inputs that break a target are kept as BUILD/artifacts/<target>-crash-* (add
# them to the corpus once fixed). Usage: scripts/fuzz.sh [seconds] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts"

# The SFF targets also start from cuts of the real files under ../shared/testdata
# (not kept in the project) and of the project's own example: each file's first
# 8 KiB, and 8 KiB from its middle.
testdata=../shared/testdata/sff
cuts=$scratch/cuts
mkdir -p "$cuts"
for f in "$testdata"/*.sff examples/*.sff; do
  [ -f "$f" ] || continue
  name=$(basename "$f" .sff)
  head -c 8192 "$f" >"$cuts/$name-head"
  size=$(stat -c %s "$f")
  dd if="$f" of="$cuts/$name-middle" iflag=skip_bytes,count_bytes skip=$((size / 2)) count=8192 \
    status=none
done

# target, corpus directory under fuzz/, dictionary (or none)
targets=("Salvage corpus fuzz/sff.dict" "Reader corpus fuzz/sff.dict" "Name names-corpus none")
# Each target keeps to one processor, its helper threads with it, and the
# sanitizer keeps the memory it frees: a page given back flushes the TLB of
# every processor the process has run on, which on a virtual machine costs more
# than the work (the two together doubled the executions per second of eight
# salvage fuzzers at once). A 16 MiB quarantine (inputs are at most 8 KiB) and
# no fill of new blocks halve the salvage target's time per input again: it
# was spent faulting in fresh pages and filling 32 KiB encoder buffers.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_release_to_os_interval_ms=-1:quarantine_size_mb=16:max_malloc_fill_size=0}
cpus=$(nproc)
pin=()
pids=()
for entry in "${targets[@]}"; do
  read -r target corpus dict <<<"$entry"
  mkdir -p "$scratch/$target"
  cp "fuzz/$corpus"/* "$scratch/$target/"
  [ "$corpus" = corpus ] && cp "$cuts"/* "$scratch/$target/"
  args=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  [ "$dict" != none ] && args+=(-dict="$dict")
  command -v taskset >/dev/null && pin=(taskset -c $((${#pids[@]} % cpus)))
  "${pin[@]}" "$build/fuzz/${target}Fuzzer" "${args[@]}" "$scratch/$target" >"$scratch/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  read -r target _ <<<"${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "${target}Fuzzer: $(grep -E '^stat::number_of_executed_units' "$scratch/$target.log" |
      awk '{print $2}') executions in ${seconds} s, nothing found"
  else
    echo "${target}Fuzzer FAILED; its log:"
    tail -n 60 "$scratch/$target.log"
    status=1
  fi
done
exit $status
