// The conversion of an older register kept as dBase III tables into the
// cards of a new standard register.
//
// The exchange library reads every table of the old register's folder into
// an intermediate dataset (one matrix per table, named "[" + table + "]",
// variable k = column k, one record per row). ConvertOldDbaseRegister turns
// that dataset into cards (matrix 1), one yearly record per card (matrix 2)
// and the vector records of the physical data, diabetes type, diet,
// pregnancy, disability, complications, tablets and insulins.
//
// The rows of the other tables are tied to a card through column 1 (the
// card's key, compared as a number); every table is indexed by that key once,
// a step per row, so the conversion grows linearly with the rows. The tables are untrusted:
// a value that does not convert to the number, year or date its rule needs is
// left out.
//
// The target's dictionaries keep their codes: texts go in by value, and no
// variable changes its type.
//
// A stopped conversion removes everything it added: the cards, the yearly
// records and the vector records, so the register is left as it was.
//
// Single-threaded: runs synchronously on the caller's thread; the host's
// callbacks come from inside the call.
#pragma once

#include <string>
#include <string_view>

#include "ks_interfaces/ks_fwd.h"

namespace import_export {

// What the conversion shows; the program's status line implements it, tests
// script it.
class DbaseConvertHost {
 public:
  virtual ~DbaseConvertHost() = default;
  // The status line with a text of its own ("Подготовка регистра...", the
  // name of the variable being filled).
  virtual void Status(const std::u16string& text) = 0;
  // The conversion has ended (the "ready" status).
  virtual void Ready() = 0;
  virtual void SetRange(int low, int high) = 0;
  virtual void Step() = 0;
  virtual void HideProgress() = 0;
  // True once the user asked to stop; read before each row indexed, each
  // card, between the variables and after every HideProgress (a new range
  // may clear the user's request, so the conversion remembers it).
  virtual bool Aborted() = 0;
};

enum class DbaseResult {
  Converted,
  // "[TIV_WEX]" or "[TEK_DAN]" is not in the intermediate dataset, or was
  // left there without its columns (unreadable), or "[TIV_WEX]" has no rows:
  // nothing was changed.
  MissingTables,
  // Stopped by the user; everything added was removed again.
  Aborted,
};

// Fills `target` (a new standard register) from `source` (the intermediate
// dataset).
DbaseResult ConvertOldDbaseRegister(IKSDataset* target, IKSDataset* source, DbaseConvertHost& host);

// The case rule of the old register's names and address parts: the first
// character upper case, all others lower case; then at the first "." that is
// not the last character, the character after it is made upper case, or,
// when a blank follows the ".", the character after the blank.
std::u16string CapitalizeWords(std::u16string_view text);

}  // namespace import_export
