// The reader of previous-version registers (".ksd"): a compound file whose
// root holds "$matrices", "$m<m>$dictionary", "$m<m>$v<v>$values" and the data
// chunks "$m<m>$v<v>$ch<c>" (4,096 records each, tag-coded cells).
//
// The file is read in place and read-only; nothing is copied anywhere. Every
// file is untrusted: each length and count is checked against the bytes that
// are left in its stream, no allocation is sized by a count that was not
// checked, and any damage is a KsdFormatError naming the stream. A missing
// stream is not damage: the variable simply holds what was read before it.
// A text's unpaired UTF-16 surrogates become U+FFFD.
//
// Single-threaded; no state shared between files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "com/hresult.h"
#include "com/types.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

struct IStorage;

namespace import_export {

// Damaged bytes: what is wrong and in which stream (UTF-16 texts for the
// user).
class KsdFormatError : public std::runtime_error {
 public:
  KsdFormatError(std::u16string stream, std::u16string reason);
  const std::u16string& stream() const { return stream_; }
  const std::u16string& reason() const { return reason_; }
  // "поток «$m1$v3$ch0»: <reason>"
  std::u16string Text() const;

 private:
  std::u16string stream_, reason_;
};

// Stored variable types as the converter sees them (after normalisation).
constexpr com::LONG KSD_TYPE_LIST = 0x101;      // list of whole numbers
constexpr com::LONG KSD_TYPE_REAL = 2;          // number or date as a real
constexpr com::LONG KSD_TYPE_SELECT = 0x208;    // text from the value list
constexpr com::LONG KSD_TYPE_MULTI = 0x308;     // several values of the list

// One cell: whole number, real and list, filled by the cell's kind.
struct KsdCell {
  com::LONG whole = 0;
  double real = 0;
  std::vector<double> list;
};

class KsdFile;

// One old variable: its dictionary entry, value list and cells.
class KsdVariable {
 public:
  com::LONG matrix = 0, code = 0;
  com::LONG type = 0, flags = 0;
  std::u16string name, text2, text3;
  com::LONG spare = 0, recordCount = 0, vectorMatrix = 0, spare2 = 0;
  std::map<com::LONG, std::u16string> values;
  std::vector<std::pair<com::LONG, com::LONG>> recoded;  // (old code, new code)
  std::vector<std::uint8_t> tags;                         // one per record
  std::vector<KsdCell> cells;                             // one per record
  // Surrogates without their pair replaced by U+FFFD in the value texts.
  std::size_t replacedCharacters = 0;

  // The base type: the low three bits, 0 for the value-list types.
  com::LONG BaseType() const;
  // The value of record `record` (1-based) into *out, which the caller has
  // initialised; left untouched when there is no such record.
  void GetCellValue(com::LONG record, VARIANT* out, bool asReal) const;
  // For lists the element count of record `index` (0-based), else 1; 0 when
  // there is no such record.
  com::LONG GetCellCount(com::LONG index) const;
  void Reset();
};

class KsdFile {
 public:
  KsdFile();
  ~KsdFile();
  KsdFile(const KsdFile&) = delete;
  KsdFile& operator=(const KsdFile&) = delete;

  // Opens the file read-only (shared with other readers) and reads the
  // header. S_OK; the storage layer's code when the file is no compound file
  // or cannot be opened; STG_E_FILENOTFOUND when "$matrices" is missing.
  // Throws KsdFormatError for a damaged header.
  HRESULT Open(const std::string& utf8Path);
  void Close();
  bool IsOpen() const;
  // The number of cards from the header.
  com::LONG cards() const { return cards_; }

  // The whole content of a root stream. S_OK, or STG_E_FILENOTFOUND (and the
  // storage layer's other codes) with `out` empty.
  HRESULT ReadStream(const std::u16string& name, std::vector<std::uint8_t>& out) const;

 private:
  IStorage* storage_ = nullptr;
  com::LONG cards_ = 0;
};

// Reads one variable's dictionary entry, value list and chunks into `var`
// (which is reset first). With `target`, the value list is merged into the
// target's dictionary (the converter's rule for multiple-choice lists).
// S_OK when every stream was there; otherwise the code of the first missing
// stream, with what was read before it kept. Throws KsdFormatError.
HRESULT ReadKsdVariable(const KsdFile& file, com::LONG matrix, com::LONG code, KsdVariable& var,
                        IKSVariable* target);

// Replaces every UTF-16 surrogate that is not part of a pair with U+FFFD
// (such a unit is no character: no other reader accepts it); returns how
// many were replaced.
std::size_t ReplaceUnpairedSurrogates(std::u16string& text);

// 1931 to 2001 inclusive.
bool IsPlausibleYear(int year);

}  // namespace import_export
