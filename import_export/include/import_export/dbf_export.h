// The export of the current selection into dBase III tables (".dbf"): one
// table for the chosen indicators of the patient card and one per chosen
// section of the yearly data, every table starting with the five fields that
// name the card. The files are written byte by byte; text is stored in the
// DOS code page (CP866).
//
// Every table is written into a new file beside its target and renamed
// over the target once it is complete, so an existing table is never left
// half written. The new file is private to the user (0600) and locked while
// it is written, so no one else reads a half-written table and no clean-up
// of dead leftovers takes it; opening it removes what exports that died
// half way left beside the table. A table whose file is a symbolic link is
// written through it (the file it names is replaced, the link stays).
//
// Before anything is written every target is checked: a table that would
// land on the open register's own file, a folder that is not there or
// cannot take new files, and a table's file that is a folder, a pipe or a
// device, or that this user may not write, are refused while every table is
// as it was, with the path and the reason after "Ошибка при создании файла
// для вывода.". When a write fails (a full disk, failure points
// "dbf-export.write" and "dbf-export.sync") no table is renamed: every
// target stays as it was, the new files are removed, and one message gives
// the failure and says that no table was written (or, when a rename at the
// very end failed, which tables were). A table renamed into place is
// written even when the system then fails to flush its folder; the user is
// told that the system did not confirm it is safe on the disk. A stop by the
// user keeps the cards written so far, each table with a matching record
// count.
//
// Single-threaded: runs synchronously on the caller's thread; the host's
// callbacks come from inside the call.
#pragma once

#include <string>
#include <vector>

#include "com/oledate.h"
#include "com/types.h"
#include "ks_interfaces/ks_fwd.h"

namespace import_export {

// What the export shows; the program's main frame and prompt service
// implement it, tests script it.
class DbfExportHost {
 public:
  virtual ~DbfExportHost() = default;
  virtual void Status(const std::u16string& text) = 0;
  // The status line says the work was stopped by the user.
  virtual void StatusAborted() = 0;
  virtual void SetRange(int low, int high) = 0;
  virtual void Step() = 0;
  // True once the user asked to stop (read once per card).
  virtual bool Aborted() = 0;
  virtual void ShowMessage(const std::u16string& text) = 0;
};

enum class DbfExportResult {
  Exported,      // every card written
  Aborted,       // stopped by the user; the tables hold the cards written so far
  WriteFailed,   // a write failed: no table was replaced but those the message names
  NotStarted,    // nothing chosen, nothing selected, or a file could not be made:
                 // the host was told, no target was touched, the dialog stays open
};

// One table of the export.
struct DbfTable {
  IKSVariable* section = nullptr;     // vector variable of matrix 2; null for the patient table
  std::vector<IKSVariable*> fields;   // the indicators, in column order
  std::string path;                   // the target file (UTF-8)
};

// The field name of an indicator by the code of its matrix and its own code;
// "FIELD_<code>" for indicators without a fixed name.
std::string DbfFieldName(com::LONG matrixCode, com::LONG code);

// The text of one cell as the table stores it (CP866 bytes): every value of
// the cell joined with ";", numbers with two decimals and their sign, longs as
// signed integers, dates as YYYYMMDD; text cut to 50 characters; numbers
// limited to 20 characters by leaving out the values that do not fit whole.
std::string FormatDbfValue(IKSVariable* indicator, com::LONG record);

// The tables for the chosen tree rows (indicators of matrix 1 and vector
// variables of matrix 2, in tree order) with their target paths: the prefix is
// the register's name without folder and extension, in `folder` (joined as a
// path, with or without a "/" at the end of `folder`; the current folder when
// `folder` is empty).
std::vector<DbfTable> PlanDbfTables(IKSDataset* dataset, const std::vector<IKSVariable*>& chosen,
                                    const std::string& folder);

// Exports the cards of matrix 1's current selection. `today` goes into the
// headers.
DbfExportResult ExportDbf(IKSDataset* dataset, const std::vector<IKSVariable*>& chosen, const std::string& folder,
                          DbfExportHost& host, const DateParts& today);

}  // namespace import_export
