// The storage element of one variable, "m<matrix>v<variable>", and the
// layouts of its streams. All integers little-endian; BSTR as in
// ks_format.h.
//
// Stream "desc", in this order:
//    1 name            BSTR
//    2 type            I4   VARIABLE_TYPE word
//    3 flags           I4   flag word, state bit VF_MODIFIED_DESC clear
//    4 comment         BSTR
//    5 formula         BSTR
//    6 users           I4   contexts and computed variables using it
//    7 values count    I4   entries of "values"
//    8 record count    I4
//    9 flags ex        I4   client bits
//   10 back-link code  I4   vector variable: its vector matrix's back link
//   11 formula inputs  list
//   12 formula users   list
//   13 contexts        list (matrix code, context code)
//   14 value dictators list, only with VF_DEPENDENT_VALUE
//   15 value dependents list, only with VF_DICTATE_VALUE
//   16 dictators       list, only with VF_DEPENDENT
//   17 dependents      list, only with VF_DICTATE
// A list is I4 n, then n pairs (I4 matrix code, I4 variable code).
//
// Stream "values" (the dictionary; absent when empty), per entry in
// ascending code: I4 code | I4 value flags | BSTR formula | VARIANT value.
//
// Stream "data", one of two layouts by the cell type (column.h):
//   fixed slots (CT_LONG: 5 bytes, CT_DOUBLE and CT_DATE: 9 bytes): record r
//     (1-based) at (r - 1) * W: flag byte, then the I4 or double (0 for an
//     empty cell);
//   variable records (CT_STRING and the vector types): in record order, a
//     flag byte, then unless CF_EMPTY the value: a BSTR; or I4 n and n I4 or
//     n doubles.
//
// Stream "ind" (variable records only): 8-byte offsets into "data"; entry k
// is the offset of record k * B + 1 (B the block size). The writer always
// writes the rebuilt form: entries 0 .. N / B (when B divides N, entry N / B
// is the length of "data"), then two zero entries; with B = 0 (or full
// loading, where only entry 0 is used) three zero entries. The reader takes
// an entry N / B of 0 as well; a load in blocks steps over every record of
// "data" anyway (block_window.h), takes the block starts it finds, and has
// an "ind" that gives other ones rewritten with the next save.
//
// Stream "newdata": "data" as it is being rewritten around a window whose
// bytes moved; it replaces "data" only when complete (block_window.h).
#pragma once

#include <vector>

#include "com/bstr.h"
#include "streams/stream_io.h"

namespace tessel {

// Failure point (files::failure_points) just before a complete "newdata"
// replaces "data": tests check that the old "data" survives.
inline constexpr char kNewDataSwapPoint[] = "variable.newdata-swap";

// How many times a "newdata" has replaced a "data" stream in this process
// (each is one copy of a stream): for tests and the benchmark.
std::size_t NewDataSwapCount();

// One stored link: (matrix code, variable or context code).
struct CLinkPair {
  LONG matrix = 0;
  LONG code = 0;
  friend bool operator==(const CLinkPair&, const CLinkPair&) = default;
};
using CLinkList = std::vector<CLinkPair>;

// The fields of "desc". The link lists are kept as stored; the variable
// resolves them when the operations that use them come to need them.
struct CVariableDesc {
  _bstr_t name;
  LONG type = 0;
  LONG flags = 0;
  _bstr_t comment;
  _bstr_t formula;
  LONG users = 0;
  LONG valuesCount = 0;
  LONG recordCount = 0;
  LONG flagsEx = 0;
  LONG backLinkCode = 0;
  CLinkList formulaInputs;
  CLinkList formulaUsers;
  CLinkList contexts;
  CLinkList valueDictators;
  CLinkList valueDependents;
  CLinkList dictators;
  CLinkList dependents;

  void Read(CStreamIO& in);
  void Write(CStreamIO& out) const;
};

// Writes the "ind" stream in its rebuilt form for a variable-record "data"
// stream of `records` records and `dataLength` bytes, written in blocks of
// `blockSize` records (0: no blocks) whose starts are `blockStarts` (the
// offsets of records k * B + 1 that exist). When the record count is a
// multiple of B, the entry after the last block holds the data length.
void WriteIndex(CStreamIO& out, const std::vector<ULONGLONG>& blockStarts, std::size_t records,
                std::size_t blockSize, ULONGLONG dataLength);

}  // namespace tessel
