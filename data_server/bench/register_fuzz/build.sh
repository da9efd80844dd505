#!/usr/bin/env bash
# Builds the register-layer fuzz target with clang's libFuzzer and the
# address and undefined-behaviour sanitizers, and makes its seed corpus:
# registers of the standard schema filled by the generator (when it builds)
# and the register fixtures of the data server's tests. Not part of the
# project build and not run by CI.
#
#   data_server/bench/register_fuzz/build.sh [outdir=build-register-fuzz]
#   cd build-register-fuzz && ./register_fuzz -fork=4 -ignore_crashes=1 -max_len=1048576 \
#       -timeout=30 -rss_limit_mb=2048 -max_total_time=1800 -artifact_prefix=findings/ corpus seeds
#
# Each worker prints its outcome counts ("register_fuzz: loaded=..") when
# it ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${1:-$root/build-register-fuzz}
mkdir -p "$out"
out=$(cd "$out" && pwd)

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$out/cmake" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
  -DREGISTER_FUZZ=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$out/cmake" --target register_fuzz -j "${JOBS:-4}"
cp "$out/cmake/bin/register_fuzz" "$out/register_fuzz"

# Seeds.
seeds="$out/seeds"
rm -rf "$seeds"
mkdir -p "$seeds" "$out/corpus" "$out/findings"
py=/usr/bin/python3
fixtures="$root/data_server/tests/py"
for name in small multi empty $("$py" -c "import sys; sys.path.insert(0, '$fixtures'); import make_fixture; print(' '.join(make_fixture.FIXTURES))"); do
  "$py" "$fixtures/make_fixture.py" "$name" "$seeds/fixture-$name.ks" >/dev/null 2>&1 || echo "fixture $name skipped"
done
# Registers of the standard schema: the generator of the benchmarks, built
# in the project's own build when it is there (a few small ones; a large
# register makes every input slow).
gen="$root/build/bin/register_generator"
if [ ! -x "$gen" ]; then
  cmake -S "$root" -B "$out/gen" -G Ninja -DBUILD_TESTING=OFF >/dev/null && cmake --build "$out/gen" --target register_generator -j "${JOBS:-4}" >/dev/null && gen="$out/gen/bin/register_generator" || gen=""
fi
if [ -n "$gen" ]; then
  for cards in 1 3 8; do
    tmp=$(mktemp -d)
    "$gen" generate "$cards" "$cards" "$tmp" >/dev/null
    cp "$tmp/register_$cards.ks" "$seeds/generated-$cards.ks"
    [ "$cards" = 1 ] && cp "$tmp/dictionaries.ks" "$seeds/generated-dictionaries.ks"
    rm -rf "$tmp"
  done
else
  echo "the generator did not build: no generated seeds"
fi
echo "built $out/register_fuzz; $(ls "$seeds" | wc -l) seeds in $seeds"
