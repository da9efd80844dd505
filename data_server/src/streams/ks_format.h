// The register file ".ks": one compound file holding a dataset. This header
// holds the names, flag bits and sizes that the readers and writers of the
// file share (and that the Python fixture builders in tests/py mirror).
//
// Primitives (CStreamIO, stream_io.h), all little-endian:
//   I4       4 bytes, two's complement
//   double   8 bytes, IEEE 754 binary64 (dates as their OLE date double)
//   byte     1 byte
//   BSTR     I4 byte count L, then L bytes. Null: L = 0 and no bytes.
//            Otherwise L = 2 * (UTF-16 code units) + 2: the UTF-16LE code
//            units and a zero terminator (an empty string is L = 2, 00 00).
//   VARIANT  2-byte VARTYPE, then by type: VT_I1, VT_UI1: 1 byte; VT_I2,
//            VT_UI2, VT_BOOL: 2; VT_I4, VT_UI4, VT_INT, VT_UINT, VT_R4,
//            VT_ERROR: 4; VT_R8, VT_CY, VT_DATE: 8; VT_UNKNOWN, VT_DISPATCH:
//            16-byte CLSID (null object: CLSID_NULL) then the object's own
//            persistent form; any other type: the value as text, as a BSTR,
//            converted back to the VARTYPE on reading.
//
// Root storage:
//   element                    kind     present when
//   "dataset"                  stream   always
//   "property"                 stream   dataset flag kDatasetHasProperties
//   "templates"                stream   dataset flag kDatasetHasTemplates
//   "m<code>"                  stream   one per matrix (m2 for matrix 2)
//   "m<code>context"           stream   the matrix's contexts were saved
//   "m<code>v<var>"            storage  one per variable (m2v17)
// Codes are decimal, without sign or leading zeros.
//
// Stream "dataset":
//   I4 boot size | BSTR format tag ("KS5.0") | BSTR name | I4 matrix count N
//   | I4 flags | N x I4 matrix code (ascending) | I4 link count L
//   | L x (I4 matrix code, I4 vector-variable code, I4 vector-matrix code)
//
// Stream "property":
//   I4 count P | P x (BSTR name, VARIANT value)
//
// Stream "m<code>":
//   BSTR name | I4 flags (MATRIX_FLAG) | I4 record count R
//   | I4 variable count V | I4 reserved (0) | V x I4 variable code (ascending)
//   | R x I4 record reference counter (only with MF_VECTOR)
//   | I4 partition count Q | Q x (I4 partition code, partition record)
//   A reference counter is the number of references from the parent
//   matrix, nothing else. Registers of an earlier version of this server
//   carry 0x40000000 (kOldFixedMark) in the counter of a fixed record; the
//   loader takes it off and keeps the record fixed.
//   Fixed-record block (only in a vector matrix with MF_UNIQUE_RECORD),
//   after the content that the layout defines, where other readers ignore
//   it: 8 bytes kFixedBlockTag | I4 count F | F x I4 record index
//   (ascending, 1..R): the records that stay without references. Without
//   the block the marks come from the old mark in the counters; a stream
//   with neither comes from a writer that kept no marks, and its records
//   without references (which only a client's own additions can be there)
//   are taken as fixed.
//   A record count R is normally backed by stored data: the cells of a
//   variable that is not computed (each holds R cells) or the counters of a
//   vector matrix. A plain matrix without such variables (none at all, or
//   computed ones only, which store no cells) stores R alone; readers and
//   writers take such a count only up to kMaxUnbackedRecords, so that a few
//   bytes can never make a reader size anything by billions of records.
//
// Partition record (partition.h), current layout (flag kPartitionLayout2):
//   BSTR name | I4 flags | I4 object count O | I4 outside count X
//   | O x (I4 code, byte object flags) | X x (I4 matrix code, I4 variable code)
//   | I4 attached list count A | A x (I4 vector-variable code, I4 n,
//     n x (I4 matrix code, I4 partition code))
// Older layout (flag kPartitionLayout2 clear): objects are one I4 each (a
// value of 0 or less is a sub-partition), outside links one I4 variable code;
// the attached lists follow as in the current layout.
//
// Stream "m<code>context" (context_manager.h):
//   I4 count C | C x (I4 code, BSTR name, BSTR formula, I4 flags,
//   BSTR comment, I4 word count W, W x I4 record bits, I4 link count K,
//   K x (I4 matrix code, I4 variable code))
//
// Variable storage "m<code>v<var>": streams "desc", "values", "data", "ind"
// (and "newdata" while a block is rewritten); their layouts are in
// variable_storage.h.
//
// Readers treat the file as untrusted input: every count and length is
// checked against the bytes left in its stream before anything is sized by
// it, a structure that ends early is a format error (kFormatError), and
// trailing bytes after the counted content are ignored.
#pragma once

#include <string>

#include "com/hresult.h"
#include "com/types.h"

namespace tessel::ks_format {

// The result of a stream whose content does not follow its layout.
constexpr HRESULT kFormatError = STG_E_DOCFILECORRUPT;

inline constexpr char16_t kDatasetStream[] = u"dataset";
inline constexpr char16_t kPropertyStream[] = u"property";
inline constexpr char16_t kTemplatesStream[] = u"templates";
inline constexpr char16_t kDescStream[] = u"desc";
inline constexpr char16_t kValuesStream[] = u"values";
inline constexpr char16_t kDataStream[] = u"data";
inline constexpr char16_t kIndStream[] = u"ind";
inline constexpr char16_t kNewDataStream[] = u"newdata";
// "data" for the moment "newdata" takes its name (destroyed right after).
inline constexpr char16_t kOldDataStream[] = u"olddata";

inline constexpr char16_t kFormatTag[] = u"KS5.0";

// Dataset flag bits.
constexpr LONG kDatasetHasProperties = 0x1;
constexpr LONG kDatasetHasTemplates = 0x2;

// The fixed records of a matrix of shared records (see "m<code>").
inline constexpr char kFixedBlockTag[8] = {'K', 'S', 'F', 'I', 'X', 'E', 'D', '1'};
constexpr LONG kOldFixedMark = 0x40000000;

// The largest record count of a matrix whose records no stored data back
// (see "m<code>").
constexpr LONG kMaxUnbackedRecords = 1 << 20;

// Partition flag bits of the stored layout.
constexpr LONG kPartitionLayout2 = 0x20000000;
constexpr LONG kPartitionOldBit = 0x10000000;

// Access mode of every storage and stream of the work copy.
constexpr DWORD kElementMode = 0x12;  // STGM_READWRITE | STGM_SHARE_EXCLUSIVE

inline std::u16string Decimal(LONG code) {
  std::string s = std::to_string(code);
  return std::u16string(s.begin(), s.end());
}
inline std::u16string MatrixStreamName(LONG matrix) { return u"m" + Decimal(matrix); }
inline std::u16string ContextStreamName(LONG matrix) { return u"m" + Decimal(matrix) + u"context"; }
inline std::u16string VariableStorageName(LONG matrix, LONG variable) {
  return u"m" + Decimal(matrix) + u"v" + Decimal(variable);
}

}  // namespace tessel::ks_format
