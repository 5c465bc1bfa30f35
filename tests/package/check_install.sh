#!/usr/bin/env bash
# Checks the library as other projects use it, with this build's compiler and
# flags. Installed once into a scratch prefix: the headers lie under
# include/quarnel only; the consumer project beside this script builds against
# it with find_package(quarnel) and links quarnel::quarnel (its own program, the
# README's example, and a program with support/ headers and a global namespace
# support of its own that includes every installed header); the same program
# builds with the flags of quarnel.pc (pkg-config); the installed tool works.
# Added to the consumer with add_subdirectory, the source tree configures the
# same quarnel::quarnel without this project's -Werror or tests (configured
# only: the library's build is the one this build already made).
# Usage: check_install.sh CMAKE BUILD_DIR CONFIG GENERATOR CXX_COMPILER VERSION [CXX_FLAGS]
# CXX_FLAGS are the build's own (sanitizer flags, say): the static library
# needs them on the consumer's compile and link lines too.
# Exits with 77 (a skip) when all else passed but pkg-config is not installed.
set -euo pipefail
cmake=$1 build=$2 config=$3 generator=$4 cxx=$5 version=$6 flags=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
scratch=$(mktemp -d)
trap 'wait; rm -rf "$scratch"' EXIT  # after the builds that run side by side
prefix=$scratch/prefix

fail() {
  echo "check_install: $*" >&2
  exit 1
}
# Runs a step quietly, showing its output only when it fails.
step() {
  local log
  log=$(mktemp "$scratch/step.XXXXXX")
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}
# Runs a consumer program built one way (named by $2) and checks what it prints.
run_consumer() {
  local out
  out=$("$1" "$scratch/one.sff") || fail "the consumer ($2) failed"
  local expected="1 read, 4 flows TACG, key TCAG
r001: ACG, quality 30 31 32"
  [[ $out == "$expected" ]] || fail "the consumer ($2) printed:
$out
instead of:
$expected"
}
# Configures the consumer project in $1 with the cmake arguments that follow.
configure_consumer() {
  local dir=$scratch/$1
  shift
  step "$cmake" -S "$here/consumer" -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE="$config" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" "$@"
}
# A program the consumer project built in $1.
built() {
  local exe=$scratch/$1/$2
  [[ -x $exe ]] || exe=$scratch/$1/$config/$2
  echo "$exe"
}

# The installed package.
step "$cmake" --install "$build" --config "$config" --prefix "$prefix"
[[ -f $prefix/include/quarnel/Quarnel/Sequence/SFF.hpp && -f $prefix/include/quarnel/Quarnel/support/ByteString.hpp ]] ||
  fail "the headers are not installed under include/quarnel"
others=$(ls -A "$prefix/include" | grep -vx quarnel || true)
[[ -z $others ]] || fail "include/ holds more than quarnel/: $others"
pc=$(echo "$prefix"/lib*/pkgconfig/quarnel.pc)
[[ -f $pc ]] || fail "quarnel.pc is not installed under $prefix/lib*/pkgconfig"

# The builds below are independent, and run side by side.

# The pkg-config file, for builds without CMake.
have_pkg_config=$(command -v pkg-config || true)
if [[ -n $have_pkg_config ]]; then
  export PKG_CONFIG_PATH=${pc%/*}
  pcversion=$(pkg-config --modversion quarnel) || fail "pkg-config does not read quarnel.pc"
  [[ $pcversion == "$version" ]] || fail "quarnel.pc gives version $pcversion instead of $version"
  # shellcheck disable=SC2046,SC2086  # the flags are lists of words
  step "$cxx" -std=c++20 -Wall -Wextra -Werror $flags $(pkg-config --cflags quarnel) \
    "$here/consumer/main.cpp" $(pkg-config --libs quarnel) -o "$scratch/pkg-config-consumer" &
  pkg_config_build=$!
fi

# The source tree inside the consumer's build. The library is to be compiled
# there with this project's warnings but never with -Werror, which another
# compiler's new warnings would turn into a broken build of someone else's
# project: the compile commands say so once configured.
configure_consumer add-subdirectory -DQUARNEL_SOURCE_DIR="$source" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON &
add_subdirectory_configure=$!

configure_consumer find-package -DCMAKE_PREFIX_PATH="$prefix"
step "$cmake" --build "$scratch/find-package" --config "$config" --parallel "$(nproc)"
run_consumer "$(built find-package consumer)" find_package
"$(built find-package beside_support)" || fail "beside_support failed"
status=0
out=$("$(built find-package list_reads)" "$source/examples/damaged.sff") || status=$?
[[ $status == 1 && $out == "$(cat "$source/examples/list_reads.damaged.txt")" ]] ||
  fail "the example built against the installed package ended with status $status, printing:
$out"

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

wait "$add_subdirectory_configure" || exit 1
[[ ! -e $scratch/add-subdirectory/quarnel/tests ]] || fail "add_subdirectory configured this project's tests"
awk -v src="\"file\": \"$source/src/" '
  /"command":/ { command = $0 }
  index($0, src) {
    ++files
    if (command ~ / -Werror/ || command !~ / -Wall/) bad = bad "\n" command
  }
  END {
    if (files == 0) print "no file of the library in the compile commands"
    else if (bad != "") print "the library compiled without -Wall or with -Werror:" bad
  }' "$scratch/add-subdirectory/compile_commands.json" >"$scratch/flags.txt"
[[ ! -s $scratch/flags.txt ]] || fail "$(cat "$scratch/flags.txt")"

if [[ -z $have_pkg_config ]]; then
  echo "check_install: pkg-config is not installed (apt-get install pkgconf): quarnel.pc was not checked"
  exit 77
fi
wait "$pkg_config_build" || exit 1
run_consumer "$scratch/pkg-config-consumer" pkg-config
echo "check_install: the installed package builds consumers with find_package (every header" \
  "beside the consumer's own support/ headers included) and with pkg-config; the source tree" \
  "configures with add_subdirectory; the installed tool works"
