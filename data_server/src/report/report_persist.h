// The stream form of a report (IPersistStream): its calculated results, not
// its definition. All numbers little-endian; BSTR as in the register file
// (I4 byte count L, then L bytes of UTF-16LE with a zero terminator; null
// when L = 0).
//
//   I4  M   number of result maps
//   I4  L   key length: elements of every key (0 when M = 0)
//   M x   I4  E  number of cells
//         E x  L x (I4 kind, double value)    the key, in key order
//              I4  S  number of statistics
//              S x (I4 id, double value)      ascending id
//   I4  T   number of strings in the string table
//   T x BSTR
//
// Save writes at the stream's current position and leaves the position
// after the last byte written. Load reads from the current position; the
// stream is untrusted: every count is checked against the bytes left, the
// key length against the largest key, each kind against the element kinds,
// and a short read is a format error (STG_E_DOCFILECORRUPT). Load replaces
// the results only when the whole form was read.
#pragma once

#include "com/hresult.h"
#include "report_results.h"

struct IStream;

namespace tessel::report {

// Writes the results. Returns the stream's failure code, S_OK otherwise.
HRESULT SaveResults(IStream* stream, const Results& results);

// Reads results into *results (replaced only on success). Returns
// STG_E_DOCFILECORRUPT for a malformed form, the stream's failure code, or
// S_OK.
HRESULT LoadResults(IStream* stream, Results* results);

}  // namespace tessel::report
