#!/usr/bin/env bash
# Builds the compound-file fuzz target with clang's libFuzzer and the address
# and undefined-behaviour sanitizers, and makes a seed corpus of valid files
# (gsf createole and the test fixture builder, versions 3 and 4, a DIFAT
# file). Not part of the project build and not run by CI.
#
#   bench/storage/fuzz/build.sh [outdir=build-fuzz]
#   build-fuzz/cfb_fuzz -max_total_time=600 -max_len=65536 build-fuzz/corpus build-fuzz/seeds
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out"

sources=(
  "$here/cfb_fuzz.cpp"
  "$root"/platform/storage/src/*.cpp
  "$root/platform/com/src/com_error.cpp"
  "$root/platform/com/src/error_text.cpp"
  "$root/platform/com/src/guid.cpp"
  "$root/platform/text/src/utf.cpp"
)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/platform/storage/include" -I"$root/platform/storage/src" \
  -I"$root/platform/com/include" -I"$root/platform/text/include" \
  "${sources[@]}" -o "$out/cfb_fuzz"

# Seeds: small valid files of several shapes.
seeds="$out/seeds"
rm -rf "$seeds" "$out/seedsrc"
mkdir -p "$seeds" "$out/seedsrc/d/e" "$out/corpus"
src="$out/seedsrc"
head -c 100 /dev/urandom >"$src/small"
head -c 5000 /dev/urandom >"$src/regular"
: >"$src/empty"
head -c 300 /dev/urandom >"$src/d/inner"
head -c 4096 /dev/urandom >"$src/d/e/cutoff"
(cd "$src" && gsf createole "$seeds/gsf.cfb" small regular empty d >/dev/null 2>&1)
py=/usr/bin/python3
mk="$root/platform/storage/tests/scripts/make_cfb.py"
"$py" "$mk" "$seeds/v3.cfb" 3 balanced - "$src"
"$py" "$mk" "$seeds/v3odd.cfb" 3 right free,scatter,orphan,garbage "$src"
"$py" "$mk" "$seeds/v4.cfb" 4 left free "$src"
echo "built $out/cfb_fuzz; seeds in $seeds"
