#!/usr/bin/env bash
# Builds the benchmarks (the bench preset: Release), runs the Google Benchmark suite, then times
# whole runs of sffsalvage beside the system tools that bound it, and ends with
# tables of the figures and the command lines that gave them:
#   - a 1 GiB well-formed file: sffsalvage against `cp FILE NEWFILE`;
#   - 256 MiB of random bytes between two reads: sffsalvage against `cat FILE > /dev/null`;
#   - 1,000 small real files in one run: copies of the files of the test data
#     that sffsalvage salvages whole, cycled to 1,000 names, against `cat` of
#     them all to /dev/null;
#   - peak resident set (/usr/bin/time -v) on those, on well-formed files of other
#     sizes and on a sparse file whose one read claims 1e9 bases;
#   - heap allocations per salvaged read: the suite's counting allocator, and
#     valgrind's totals for a whole run when valgrind is installed.
# Timed pairs run in interleaved rounds, each run with a fresh output, a `sync`
# before it and the input in the page cache; the tables give medians.
#
# Usage: scripts/bench.sh [build-dir] [sffbench args...]
#   e.g. scripts/bench.sh build-bench --benchmark_filter=HeaderScan
# Environment:
#   SFFBENCH_ROUNDS=7         rounds of each timed work
#   SFFBENCH_TOOLS="a=/x/sffsalvage b=/y/sffsalvage"
#                             further sffsalvage binaries (say, builds with a
#                             mechanism switched off), timed in the same rounds
#                             as the built one on each timed work, each with a
#                             row of its own and its ratio to the built one
#   SFFBENCH_SIZES="64 256"   further well-formed sizes (MiB) for the peak-memory table
#   SFFBENCH_BIG=1            adds 4096 MiB to them (needs about 9 GiB free)
#   SFFBENCH_SUITE=0          skips the Google Benchmark suite
#   TMPDIR                    where the files are made: a disk, not tmpfs; about 4 GB
#                             free for the default run
#   SFFBENCH_TESTDATA         the real SFF files copied for the small-file work
#                             (default ../shared/testdata/sff beside the source
#                             tree); without them that work is skipped
set -euo pipefail
export LC_ALL=C  # a decimal point in $EPOCHREALTIME and awk
cd "$(dirname "$0")/.."
repo=$PWD
build=${1:-build-bench}
shift $(($# > 0 ? 1 : 0))
rounds=${SFFBENCH_ROUNDS:-7}
sizes=${SFFBENCH_SIZES:-64 256}
[ "${SFFBENCH_BIG:-0}" = 1 ] && sizes="$sizes 4096"
claim_bases=1000000000
# The claim's run gets an address-space limit so that a tool that holds the
# claim cannot take the shared machine's memory; a mapping of the file still fits.
claim_vmem_kib=$((8 * 1024 * 1024))
small_files=1000
testdata=${SFFBENCH_TESTDATA:-$repo/../shared/testdata/sff}

# The further binaries: labels and absolute paths, in the order given.
tool_labels=()
tool_paths=()
for entry in ${SFFBENCH_TOOLS:-}; do
  if [[ $entry != ?*=?* ]]; then
    echo "SFFBENCH_TOOLS: \"$entry\" is not label=path" >&2
    exit 1
  fi
  if [ ! -x "${entry#*=}" ]; then
    echo "SFFBENCH_TOOLS: ${entry#*=} is not an executable" >&2
    exit 1
  fi
  tool_labels+=("${entry%%=*}")
  tool_paths+=("$(realpath "${entry#*=}")")
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/sffbench-runs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

echo "== machine"
echo "nproc: $(nproc)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "memory: $(free -g | awk '/^Mem:/ {print $2 " GiB"}')"
echo "kernel: $(uname -r)"
# Other work on the machine shows in the spread of the rounds; the load tells of it.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "scratch: $tmp ($(df --output=fstype "$tmp" | tail -1), $(df -h --output=avail "$tmp" | tail -1 | tr -d ' ') free)"

cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j4 --target sffbench sffsalvage
sffbench=$(realpath "$build/bench/sffbench")
sff=$(realpath "$build/sffsalvage")
# Every binary timed: the built one first.
labels=(built "${tool_labels[@]}")
tools=("$sff" "${tool_paths[@]}")

if [ "${SFFBENCH_SUITE:-1}" != 0 ]; then
  echo
  echo "== benchmarks"
  "$sffbench" --benchmark_counters_tabular=false --benchmark_out="$tmp/suite.json" \
    --benchmark_out_format=json "$@"
fi

# ---- Helpers --------------------------------------------------------------------

cd "$tmp"
timing_rows=()
memory_rows=()
alloc_rows=()

free_bytes() { df -B1 --output=avail . | tail -1 | tr -d ' '; }

# Whether `bytes` more fit on the scratch disk with 1 GiB to spare; otherwise
# adds a skipped row for `what` to the memory table.
room_for() {
  local bytes=$1 what=$2
  (($(free_bytes) >= bytes + (1 << 30))) && return 0
  memory_rows+=("| $what | skipped: $(($(free_bytes) >> 20)) MiB free, $((bytes >> 20)) MiB needed | | | |")
  return 1
}

# measure OUT CMD...: syncs, then runs CMD under /usr/bin/time -v with its
# standard output to OUT, and sets wall (seconds, from the shell's clock: time's
# own has 10 ms steps), rss (peak resident set, KiB), status and err (the
# first line of its standard error).
measure() {
  local out=$1 start end
  shift
  sync
  start=$EPOCHREALTIME
  status=0
  /usr/bin/time -v -o time.txt "$@" >"$out" 2>err.txt || status=$?
  end=$EPOCHREALTIME
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)
  err=$(head -n 1 err.txt | cut -c 1-200)
}

# The median of the arguments, then "(min-max)".
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
         printf "%.3f (%.3f-%.3f)\n", m, v[1], v[NR]}'
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

outcome() {
  if [ "$status" = 0 ]; then echo 0; else echo "$status: ${err:-?}"; fi
}

# generate NAME ARGS...: makes NAME with sffbench and sets reads to its read count.
generate() {
  local name=$1
  shift
  reads=$("$sffbench" --generate "$name" "$@" | awk '{print $4}')
}

# ratio A B: A / B, as "1.23x".
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2fx", a / b}'; }

# Removes the outputs of a salvage and of `cp`.
clean_outputs() { rm -f -- *_recovered ./*.copy; }

# pair LABEL SHOWN CHECK REF_SHOWN REF_OUT REF_CMD...: times `sffsalvage ARGS`
# (ARGS being the array salvage_args, shown as SHOWN) for each binary timed, and
# REF_CMD (standard output to REF_OUT, shown as REF_SHOWN), in interleaved
# rounds, SFFBENCH_ROUNDS of each: the binaries take turns at going first, the
# reference runs last. Adds a row for each binary with its median, the
# reference's and their ratio (and, beside further binaries, its ratio to the
# built one). CHECK is run on ARGS after each binary's first run; each
# binary's largest peak resident set goes to the memory table.
pair() {
  local label=$1 shown=$2 check=$3 ref_shown=$4 ref_out=$5
  shift 5
  local n=${#tools[@]} theirs=() times=() peaks=() round i k
  for ((i = 0; i < n; i++)); do
    times[i]=
    peaks[i]=0
  done
  cat "${salvage_args[@]}" >/dev/null
  for ((round = 1; round <= rounds; round++)); do
    for ((k = 0; k < n; k++)); do
      i=$(((k + round - 1) % n))
      clean_outputs
      measure /dev/null "${tools[i]}" "${salvage_args[@]}"
      if [ "$status" != 0 ]; then
        echo "${labels[i]}: sffsalvage $shown failed: $err" >&2
        exit 1
      fi
      ((round > 1)) || "$check" "${salvage_args[@]}"
      times[i]+=" $wall"
      ((rss <= peaks[i])) || peaks[i]=$rss
    done
    clean_outputs
    measure "$ref_out" "$@"
    theirs+=("$wall")
  done
  clean_outputs
  local a b built row what
  b=$(median "${theirs[@]}")
  for ((i = 0; i < n; i++)); do
    # shellcheck disable=SC2086  # one word a time
    a=$(median ${times[i]})
    ((i > 0)) || built=${a%% *}
    row="| $label | \`sffsalvage $shown\` | $a | \`$ref_shown\` | $b | $(ratio "${a%% *}" "${b%% *}") |"
    what="\`sffsalvage $shown\`"
    if ((n > 1)); then
      row="| $label | ${labels[i]}: \`${tools[i]}\` | $a | \`$ref_shown\` | $b | $(ratio "${a%% *}" "${b%% *}") | $(ratio "${a%% *}" "$built") |"
      what="${labels[i]}: $what"
    fi
    timing_rows+=("$row")
    memory_rows+=("| $label | $what | 0 | ${a%% *} | $(mib "${peaks[i]}") |")
  done
}

same_as_input() {
  if ! cmp -s "$1" "${1}_recovered"; then
    echo "the output differs from the well-formed input $1" >&2
    exit 1
  fi
}

# The output of the two-read file is the file without the random bytes between them.
gap_removed() {
  local expected=$(($(stat -c %s "$1") - gap_bytes))
  if [ "$(stat -c %s "${1}_recovered")" != "$expected" ]; then
    echo "the output of $1 is not its two reads ($expected bytes)" >&2
    exit 1
  fi
}

# Each of the small files' outputs is the one its file gave alone.
same_as_alone() {
  local outputs=("${@/%/_recovered}")
  if [ "$(cat "${outputs[@]}" | sha1sum)" != "$small_expected" ]; then
    echo "the outputs of the small files differ from those of each file alone" >&2
    exit 1
  fi
}

# ---- Whole runs -------------------------------------------------------------------

echo
echo "== whole runs in $tmp (sffsalvage is $sff)"

echo "start-up"
measure /dev/null "$sff"
memory_rows+=("| no input: start-up | \`sffsalvage\` | $(outcome) | $wall | $(mib "$rss") |")

if room_for $((2 << 30)) "well-formed 1 GiB"; then
  echo "well-formed 1 GiB, $rounds rounds"
  generate wf-1024.sff 1024
  salvage_args=(wf-1024.sff)
  pair "well-formed 1 GiB file, 800 flows, $reads reads" wf-1024.sff same_as_input \
    "cp wf-1024.sff wf-1024.sff.copy" /dev/null cp wf-1024.sff wf-1024.sff.copy
  rm -f wf-1024.sff
fi

echo "256 MiB of random bytes between two reads, $rounds rounds"
gap_bytes=$((256 << 20))
generate gap-256.sff 256 random-gap
salvage_args=(gap-256.sff)
pair "256 MiB of random bytes between two reads" gap-256.sff gap_removed \
  "cat gap-256.sff > /dev/null" /dev/null cat gap-256.sff
rm -f gap-256.sff

# Many small files in one run: what each file's start and end cost (opening,
# threads, buffers) beside its bytes. The files are the real ones that the
# built sffsalvage salvages whole, copied here and cycled to $small_files names.
if [ -d "$testdata" ]; then
  mkdir small
  kept=()
  for f in "$testdata"/*.sff; do
    cp "$f" small/
    measure /dev/null "$sff" "small/${f##*/}"
    [ "$status" != 0 ] || kept+=("small/${f##*/}")
  done
  if ((${#kept[@]} > 0)); then
    echo "$small_files small real files (copies of ${#kept[@]}) in one run, $rounds rounds"
    salvage_args=()
    for ((i = 0; i < small_files; i++)); do
      printf -v name 'f%04d.sff' $((i + 1))
      cp "${kept[i % ${#kept[@]}]}" "$name"
      salvage_args+=("$name")
    done
    small_expected=$(
      for ((i = 0; i < small_files; i++)); do cat "${kept[i % ${#kept[@]}]}_recovered"; done | sha1sum
    )
    small_bytes=$(cat "${salvage_args[@]}" | wc -c)
    rm -rf small
    pair "$small_files small real files in one run ($(mib $((small_bytes >> 10))))" \
      "f0001.sff ... f$small_files.sff" same_as_alone \
      "cat f0001.sff ... f$small_files.sff > /dev/null" /dev/null cat "${salvage_args[@]}"
    rm -f "${salvage_args[@]}"
  else
    echo "no file of $testdata is salvaged whole: the small-file work is skipped" >&2
    rm -rf small
  fi
fi

for size in $sizes; do
  room_for $((2 * size << 20)) "well-formed $size MiB" || continue
  echo "well-formed $size MiB"
  generate "wf-$size.sff" "$size"
  cat "wf-$size.sff" >/dev/null
  rm -f "wf-$size.sff_recovered"
  measure /dev/null "$sff" "wf-$size.sff"
  [ "$status" != 0 ] || same_as_input "wf-$size.sff"
  memory_rows+=("| well-formed $size MiB, $reads reads | \`sffsalvage wf-$size.sff\` | $(outcome) | $wall | $(mib "$rss") |")
  rm -f "wf-$size.sff" "wf-$size.sff_recovered"
done

# The claim's file takes no disk space; an output of what it claims takes 3 GB.
if room_for $((3 * claim_bases + (16 << 20))) "one read claiming $claim_bases bases"; then
  echo "one read claiming $claim_bases bases"
  "$sffbench" --generate-claim claim.sff "$claim_bases"
  claim_size=$(stat -c %s claim.sff)
  cat claim.sff >/dev/null
  read -r wall rss status < <(
    ulimit -v "$claim_vmem_kib"
    measure /dev/null "$sff" claim.sff
    echo "$wall $rss $status"
  )
  err=$(head -n 1 err.txt | cut -c 1-200)
  if [ "$status" = 0 ] && [ "$(stat -c %s claim.sff_recovered)" != "$claim_size" ]; then
    status="0, but the output's size differs from the input's"
    err=
  fi
  memory_rows+=("| one read claiming $claim_bases bases, sparse file of $(awk -v b="$claim_size" 'BEGIN {printf "%.1f GB", b / 1e9}') (counts fit) | \`ulimit -v $claim_vmem_kib; sffsalvage claim.sff\` | $(outcome) | $wall | $(mib "$rss") |")
  rm -f claim.sff claim.sff_recovered
fi

# A whole run's heap allocations (valgrind's totals), on the same size of file as
# the counting allocator's.
if command -v valgrind >/dev/null; then
  echo "valgrind"
  generate wf-64.sff 64
  valgrind --tool=memcheck --log-file=valgrind.txt "$sff" wf-64.sff
  allocs=$(awk '/total heap usage:/ {gsub(",", "", $5); print $5}' valgrind.txt)
  alloc_rows+=("| whole run (valgrind memcheck), well-formed 64 MiB | \`valgrind --tool=memcheck sffsalvage wf-64.sff\` | $allocs | $reads | $(awk -v a="$allocs" -v r="$reads" 'BEGIN {printf "%.2f", a / r}') |")
  rm -f wf-64.sff wf-64.sff_recovered
fi

# The counting allocator's figure, from the suite's run or a run of its own.
if ! grep -q '"name": "BM_Allocations' suite.json 2>/dev/null; then
  echo "counting allocator"
  "$sffbench" --benchmark_filter='^BM_Allocations' --benchmark_out=suite.json \
    --benchmark_out_format=json >/dev/null 2>&1
fi
# The JSON report has one key a line; the counters follow the benchmark's name.
alloc_rows=("$(awk -F'[:,] *' '
  /"name": / {inside = /"BM_Allocations/}
  inside && /"allocs_per_read":/ {a = $2}
  inside && /"reads":/ {r = $2}
  inside && /}/ {inside = 0
    printf "| recoverSFF + writeSFF (counting allocator), well-formed 64 MiB "
    printf "| `sffbench --benchmark_filter=BM_Allocations` | %.0f | %d | %.2f |\n", a * r, r, a}' \
  suite.json)" "${alloc_rows[@]}")

# ---- Tables ------------------------------------------------------------------------

cat <<EOF

== results (medians of $rounds interleaved rounds; \`sync\` before each run; fresh outputs; input in the page cache)
Commands run in the scratch directory; sffsalvage is $build/sffsalvage (Release).
Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg).

EOF
if ((${#tools[@]} > 1)); then
  cat <<EOF
"built" is $build/sffsalvage; in each round the binaries take turns at going first.

| work | sffsalvage | median s (min-max) | reference | median s (min-max) | ratio | to built |
|---|---|---|---|---|---|---|
EOF
else
  cat <<EOF
| work | sffsalvage | median s (min-max) | reference | median s (min-max) | ratio |
|---|---|---|---|---|---|
EOF
fi
printf '%s\n' "${timing_rows[@]}"
cat <<EOF

| input | command | exit | wall s | peak RSS |
|---|---|---|---|---|
EOF
printf '%s\n' "${memory_rows[@]}"
cat <<EOF

| allocations | command | allocations | reads | per read |
|---|---|---|---|---|
EOF
printf '%s\n' "${alloc_rows[@]}"
