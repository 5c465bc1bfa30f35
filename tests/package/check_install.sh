#!/usr/bin/env bash
# Installs a build of sffsalvage into a scratch prefix, builds the consumer
# project beside this script against it as another project would
# (find_package(quarnel), quarnel::quarnel), and checks what the consumer and
# the installed tool do.
# Usage: check_install.sh CMAKE BUILD_DIR CONFIG GENERATOR CXX_COMPILER [CXX_FLAGS]
# CXX_FLAGS are the build's own (sanitizer flags, say): the static library
# needs them on the consumer's compile and link lines too.
set -euo pipefail
cmake=$1 build=$2 config=$3 generator=$4 cxx=$5 flags=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() {
  echo "check_install: $*" >&2
  exit 1
}
# Runs a step quietly, showing its output only when it fails.
step() {
  local log=$scratch/step.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

step "$cmake" --install "$build" --config "$config" --prefix "$prefix"
step "$cmake" -S "$here/consumer" -B "$scratch/consumer" -G "$generator" \
  -DCMAKE_BUILD_TYPE="$config" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_PREFIX_PATH="$prefix"
step "$cmake" --build "$scratch/consumer" --config "$config"

consumer=$scratch/consumer/consumer
[[ -x $consumer ]] || consumer=$scratch/consumer/$config/consumer
out=$("$consumer" "$scratch/one.sff") || fail "the consumer failed"
expected="1 read, 4 flows TACG, key TCAG
r001: ACG, quality 30 31 32"
[[ $out == "$expected" ]] || fail "the consumer printed:
$out
instead of:
$expected"

# The installed tool rewrites the consumer's well-formed file byte for byte,
# and reports a failure as the built one does.
tool=$prefix/bin/sffsalvage
[[ -x $tool ]] || fail "$tool is not installed"
"$tool" "$scratch/one.sff" || fail "the installed sffsalvage failed on the consumer's file"
cmp "$scratch/one.sff" "$scratch/one.sff_recovered" || fail "the salvaged file differs"
status=0
err=$("$tool" "$scratch/missing.sff" 2>&1) || status=$?
[[ $status == 1 && $err == "sffsalvage: $scratch/missing.sff: openBinaryFile: does not exist (No such file or directory)" ]] ||
  fail "the installed sffsalvage on a missing file: status $status, output: $err"
echo "check_install: the installed package builds and runs a consumer; the installed tool works"
