#!/usr/bin/env bash
# Builds the fuzz targets of the ODBC driver's file readers (.dbf with its
# memo file, BIFF8 workbook streams) with clang's libFuzzer and the address
# and undefined-behaviour sanitizers, and makes seed corpora from files
# written by python3-dbf and by the driver itself. Not part of the project
# build and not run by CI. Needs the project built in build/ (for the seed
# workbooks).
#
#   bench/odbc/fuzz/build.sh [outdir=build-fuzz-odbc]
#   build-fuzz-odbc/dbf_fuzz -max_total_time=1200 -jobs=3 -workers=3 build-fuzz-odbc/dbf_corpus build-fuzz-odbc/dbf_seeds
#   build-fuzz-odbc/xls_fuzz -max_total_time=1200 -jobs=3 -workers=3 build-fuzz-odbc/xls_corpus build-fuzz-odbc/xls_seeds
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${1:-$root/build-fuzz-odbc}
mkdir -p "$out"
src=$root/exchange/odbc_driver/src
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$src" -I"$root/platform/text/include")
common=("$src/common.cpp" "$root/platform/text/src/utf.cpp" "$root/platform/text/src/codepages.cpp")
clang++ "${flags[@]}" "$here/dbf_fuzz.cpp" "$src/dbf_table.cpp" "${common[@]}" -o "$out/dbf_fuzz"
clang++ "${flags[@]}" "$here/xls_fuzz.cpp" "$src/xls_workbook.cpp" "${common[@]}" -o "$out/xls_fuzz"

py=/usr/bin/python3
rm -rf "$out/dbf_seeds" "$out/xls_seeds" "$out/work"
mkdir -p "$out/dbf_seeds" "$out/xls_seeds" "$out/work" "$out/dbf_corpus" "$out/xls_corpus"
"$py" "$root/exchange/testing/scripts/make_dbf.py" "$out/work"
for t in "$out"/work/*.dbf; do
  memo=/dev/null
  for m in "${t%.dbf}.dbt" "${t%.dbf}.fpt"; do [ -f "$m" ] && memo=$m; done
  "$py" -c 'import struct, sys
t = open(sys.argv[1], "rb").read(); m = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(struct.pack("<H", len(t)) + t + m)' "$t" "$memo" "$out/dbf_seeds/$(basename "$t").seed"
done

export ODBCSYSINI=$root/build/exchange/odbc-test ODBCINI=$root/build/exchange/odbc-test/user-odbc.ini
book=$out/work/book.xls
printf '%s\n' "CREATE TABLE [Лист]([a] TEXT,[b] double,[c] timestamp)" \
  "INSERT INTO [Лист] VALUES('Текст',1.5,'17.05.2001')" "INSERT INTO [Лист] VALUES('x',Null,'17.05.2001 10:00:00')" \
  "CREATE TABLE [Second sheet]([n] int)" "INSERT INTO [Second sheet] VALUES(7)" |
  isql -b -k "Driver={Microsoft Excel Driver (*.xls)};DBQ=$book" >/dev/null
"$py" -c 'import olefile, sys
open(sys.argv[2], "wb").write(olefile.OleFileIO(sys.argv[1]).openstream("Workbook").read())' "$book" "$out/xls_seeds/book.bin"
echo "built $out/dbf_fuzz and $out/xls_fuzz; seeds in $out/dbf_seeds and $out/xls_seeds"
