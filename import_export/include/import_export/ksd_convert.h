// The conversion of a previous-version register (".ksd") into a dataset that
// holds the standard register structure and nothing else yet: the cards into
// matrix 1, one yearly record per card into matrix 2, the repeated data into
// the vector matrices 3 to 15 and the population figures into matrix 100.
//
// The whole file is read and checked before the first value is written, so a
// damaged file leaves the dataset exactly as it was. The file is read in place
// and read-only; no copy of it is made.
//
// Single-threaded: runs synchronously on the caller's thread; the host's
// callbacks come from inside the call.
#pragma once

#include <string>

#include "com/types.h"
#include "ks_interfaces/ks_fwd.h"

namespace import_export {

// What the conversion shows and asks; the program's main frame and prompt
// service implement it, tests script it.
class KsdConvertHost {
 public:
  virtual ~KsdConvertHost() = default;
  // The status line with the "loading an old register" status and a text.
  virtual void Status(const std::u16string& text) = 0;
  virtual void SetRange(int low, int high) = 0;
  virtual void Step() = 0;
  // True once the user asked to stop (read before each old variable).
  virtual bool Aborted() = 0;
  // A Yes/No question; true for Yes.
  virtual bool AskYesNo(const std::u16string& question) = 0;
  // A failure message ("Ошибка чтения регистра" and what was wrong).
  virtual void ShowError(const std::u16string& text) = 0;
};

enum class KsdResult { Converted, Failed, Aborted };

// Converts the file at `utf8Path` into `dataset`. `now` is the local date and
// time (the comment of the conversion, the birth-date check). On Failed the
// host was shown the reason; on Failed and Aborted the caller discards the
// dataset (after a damaged file it is still untouched).
KsdResult ConvertKsdRegister(const std::string& utf8Path, IKSDataset* dataset, KsdConvertHost& host, com::DATE now);

// A surname or given name as the register keeps it: the first letter upper
// case, the rest lower case, and the letter after the first "." upper case.
std::u16string CapitalizeName(std::u16string_view name);

}  // namespace import_export
