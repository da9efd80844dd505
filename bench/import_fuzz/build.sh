#!/usr/bin/env bash
# Builds the fuzz targets of the ".ksd" and 4.0-format readers with clang's
# libFuzzer and the address and undefined-behaviour sanitizers, and makes
# seeds from the test fixtures' writers. Not part of the project build and
# not run by CI.
#
#   bench/import_fuzz/build.sh [outdir=build-fuzz]
#   build-fuzz/ksd_fuzz -max_total_time=300 -rss_limit_mb=512 build-fuzz/ksd_corpus build-fuzz/ksd_seeds
#   build-fuzz/pernix40_fuzz -max_total_time=300 -rss_limit_mb=512 build-fuzz/p40_corpus build-fuzz/p40_seeds
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out"

common=(
  "$root"/platform/storage/src/*.cpp
  "$root"/platform/com/src/*.cpp
  "$root"/platform/text/src/*.cpp
  "$root/data_server/client/src/values.cpp"
  "$root/data_server/client/src/errors.cpp"
)
includes=(
  -I"$here" -I"$root/platform/storage/include" -I"$root/platform/storage/src" -I"$root/platform/com/include"
  -I"$root/platform/text/include" -I"$root/data_server/client/include" -I"$root/data_server/ks_interfaces/include"
  -I"$root/import_export/include" -I"$root/exchange/convertor/src" -I"$root/schema/include"
)
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
clang++ "${flags[@]}" "${includes[@]}" "$here/ksd_fuzz.cpp" "$root/import_export/src/ksd_reader.cpp" \
  "${common[@]}" -ldl -o "$out/ksd_fuzz"
clang++ "${flags[@]}" "${includes[@]}" "$here/pernix40_fuzz.cpp" "$root/exchange/convertor/src/pernix40.cpp" \
  "${common[@]}" -ldl -o "$out/pernix40_fuzz"

# With COVERAGE=1 also ksd_cov and pernix40_cov: the same targets with clang's
# source coverage instead of the sanitizers, to measure what a corpus reaches:
#   LLVM_PROFILE_FILE=ksd.profraw build-fuzz/ksd_cov -runs=0 build-fuzz/ksd_corpus
#   llvm-profdata merge -o ksd.profdata ksd.profraw
#   llvm-cov report build-fuzz/ksd_cov -instr-profile=ksd.profdata import_export/src/ksd_reader.cpp
if [ "${COVERAGE:-0}" = "1" ]; then
  cov=(-std=c++20 -O1 -g -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping)
  clang++ "${cov[@]}" "${includes[@]}" "$here/ksd_fuzz.cpp" "$root/import_export/src/ksd_reader.cpp" \
    "${common[@]}" -ldl -o "$out/ksd_cov"
  clang++ "${cov[@]}" "${includes[@]}" "$here/pernix40_fuzz.cpp" "$root/exchange/convertor/src/pernix40.cpp" \
    "${common[@]}" -ldl -o "$out/pernix40_cov"
fi

# Seeds: the fixtures of the tests, cut into the sections the targets read.
mkdir -p "$out/ksd_seeds" "$out/p40_seeds" "$out/ksd_corpus" "$out/p40_corpus"
/usr/bin/python3 - "$root" "$out" <<'PY'
import os, struct, sys
root, out = sys.argv[1], sys.argv[2]
def load(path, name):
    sys.path.insert(0, os.path.dirname(path))
    return __import__(os.path.splitext(os.path.basename(path))[0])
def sections(tree, names):
    data = b''
    for i, n in enumerate(names):
        if n in tree:
            b = tree[n][:65535]
            data += bytes([i]) + struct.pack('<H', len(b)) + b
    return data
ksd = load(root + '/import_export/tests/ksd_fixture.py', 'ksd')
kn = ['$matrices', '$m1$dictionary', '$m1$v1$values', '$m1$v1$ch0', '$m1$v1$ch1', '$m1$v27$values', '$m1$v27$ch0',
      '$m5$dictionary', '$m5$v2$values', '$m5$v2$ch0', '$m1$v45$values', '$m1$v45$ch0', '$m10$dictionary',
      '$m10$v2$ch0', '$m10$v2$values']
for name, tree in [('basic', ksd.basic()), ('empty', ksd.empty())] + [(d, ksd.damage(d)) for d in ksd.DAMAGE]:
    open(out + '/ksd_seeds/' + name, 'wb').write(sections(tree, kn))
p40 = load(root + '/exchange/convertor/tests/pernix40_fixture.py', 'p40')
t = p40.basic()
pn = ['Matrixes/A/Data', 'Matrixes/A/Variables/a/Data', 'Matrixes/A/Variables/a/Values/Values',
      'Matrixes/A/Variables/a/Cells/Cells', 'Matrixes/A/Variables/b/Data', 'Matrixes/A/Variables/b/Values/Values',
      'Matrixes/A/Variables/b/Cells/Cells', 'Matrixes/B/Data', 'Matrixes/B/Variables/a/Data',
      'Matrixes/B/Variables/a/Values/Values', 'Matrixes/B/Variables/a/Cells/Cells', 'Contents']
# The target has room for two variables a matrix: one seed with the choice
# variables, one with the number and date variables (a mutation seldom makes
# both the type and the cell bytes of another cell form).
for seed, pairs in [('basic', [('s', 'a'), ('m', 'b')]), ('numbers', [('n', 'a'), ('d', 'b')])]:
    tree = {'Matrixes/A/Data': t['Matrixes/A/Data'], 'Matrixes/B/Data': t['Matrixes/B/Data']}
    for src, dst in pairs:
        for part in ['Data', 'Values/Values', 'Cells/Cells']:
            tree['Matrixes/A/Variables/%s/%s' % (dst, part)] = t['Matrixes/A/Variables/%s/%s' % (src, part)]
    open(out + '/p40_seeds/' + seed, 'wb').write(sections(tree, pn))
PY
echo "built $out/ksd_fuzz and $out/pernix40_fuzz"
