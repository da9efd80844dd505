// libFuzzer target for the .dbf reader (with its memo file). Built by
// build.sh, not by the project build.
//
// Input: two bytes giving the length n of the table part (little-endian),
// then n bytes of table, then the memo file. Every row of a table that opens
// is read, every column converted. A crash, a sanitizer report or a hang is
// a finding; a DriverError is the expected answer to a bad file.
#include <cstdint>
#include <cstring>

#include "backend.h"
#include "dbf_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t n = data[0] | (data[1] << 8);
  data += 2;
  size -= 2;
  if (n > size) n = size;
  try {
    dbx::DbfTable t(dbx::MemorySource(data, n), dbx::MemorySource(data + n, size - n), "fuzz");
    dbx::Cell c;
    std::size_t rows = 0;
    while (t.Next() && rows++ < 100000)
      for (std::size_t i = 0; i < t.Columns().size(); ++i) t.Get(i, c);
  } catch (const dbx::DriverError&) {
  }
  return 0;
}
