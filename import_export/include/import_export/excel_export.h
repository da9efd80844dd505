// The export of the open register into a new MS Excel workbook: one
// worksheet per data matrix (every matrix but "Динамика" and "Количество
// населения"), one row per record of the current selection. The workbook is
// not written here: the export drives the ODBC Excel driver through the ODBC
// link library Sorrel, one "CREATE TABLE" per sheet and one "INSERT INTO" per
// row, each sheet over a connection of its own.
//
// - Values: texts quoted (a quote doubled, at most 32,000 characters), the
//   texts of a multiple choice joined by "~"; longs written exactly; doubles
//   with 15 significant digits ("12.", "0.25", "5.e-002"); dates as
//   "dd.mm.yyyy[ hh:mm:ss]"; an empty number or date is Null, an empty text
//   ''. A sheet of a vector matrix starts with the card's surname, name,
//   patronymic and birth date.
// - Limits are counted per sheet as written: at most 256 columns (the card
//   columns included) and 65,535 rows under the header row; what does not
//   fit is left out and the export goes on. The column limit is told for
//   each sheet it cuts; the row limit once, at the end of an export that
//   went through, naming the sheets it cut.
// - The workbook is built in a new file beside the chosen one
//   (files::ReplacementFile), private and locked until it is renamed over
//   the chosen file at the end, so an existing file stays as it was until
//   the new workbook is complete, and is kept when nothing could be written
//   or the export had to stop. The driver writes the workbook into that new
//   file in place. A chosen file that is a symbolic link is written through
//   it (the file it names is replaced, the link stays). The open register's
//   own file (or its work copy), a folder, a file that is no regular file
//   and one that may not be written are refused as the target before
//   anything is exported; what exports that died half way left beside the
//   target is removed. When the folder's flush after the rename fails, the
//   workbook is in place (Exported) and a message says that the system did
//   not confirm it on the disk.
// - A database error shows the ODBC layer's texts (the fixed text of its code
//   and the driver's own text); the sheet at hand stops there, the next sheet
//   is tried. A connection the driver refuses ends the export (the next ones
//   would meet the same refusal). A workbook the driver could not write when
//   a connection closed (a full disk) ends the export as well, with one
//   message ("Ошибка при экспорте матрицы данных." and the driver's text):
//   the existing file stays, and the partial workbook is removed.
// - The driver reads the workbook back at a sheet's first statement and
//   writes it when the sheet's connection closes; meanwhile it asks the
//   export every few thousand rows, and the export steps the progress, so
//   that a stop (Ctrl+Break) also ends that read or write, the last sheet's
//   write included: the export then ends as any stopped export, without a
//   message (a driver that does not ask works to its end, and the stop is
//   read at the next step).
//
// Single-threaded: runs synchronously on the caller's thread; the host's
// callbacks come from inside the call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_interfaces/ks_fwd.h"
#include "odbc_link/sorrel.h"

namespace import_export {

// The exports of Sorrel the Excel export uses.
struct SorrelApi {
  decltype(&RQ_SQLDataSources) SQLDataSources = nullptr;
  decltype(&RQ_SQLDrivers) SQLDrivers = nullptr;
  decltype(&RQ_CreateDatabase) CreateDatabase = nullptr;
  decltype(&RQ_OpenDatabase) OpenDatabase = nullptr;
  decltype(&RQ_ExecuteSQL) ExecuteSQL = nullptr;
  decltype(&RQ_CloseDatabase) CloseDatabase = nullptr;
  decltype(&RQ_RemoveDatabase) RemoveDatabase = nullptr;
  decltype(&RQ_GetLastError) GetLastError = nullptr;
  decltype(&RQ_SetProgressCallback) SetProgressCallback = nullptr;
};

// Binds every export by name through `resolve` (dlsym, QLibrary::resolve);
// false when one of them is missing.
bool BindSorrel(const std::function<void*(const char*)>& resolve, SorrelApi* api);

// What the export shows and asks; the program's main frame and prompt
// service implement it, tests script it.
class ExcelExportHost {
 public:
  virtual ~ExcelExportHost() = default;
  // The save-file prompt "Выбор файла для экспорта" (MS Excel files, default
  // suffix "xls", overwrite question): the chosen path (UTF-8), or empty when
  // cancelled.
  virtual std::string ChooseFile() = 0;
  virtual void Status(const std::u16string& text) = 0;
  // A sheet begins, `left` sheets with it still to be written: its range
  // (SetRange) follows.
  virtual void SheetBegins(int left) = 0;
  virtual void SetRange(int low, int high) = 0;
  virtual void Step() = 0;
  // Hides the bar; the keys pressed since the last step are read first, so
  // that Aborted() tells a stop pressed just before.
  virtual void HideProgress() = 0;
  // True once the user asked to stop (read after every step).
  virtual bool Aborted() = 0;
  // The status line says the export was stopped.
  virtual void StatusAborted() = 0;
  // One message box with an OK button.
  virtual void ShowMessage(const std::u16string& text) = 0;
};

enum class ExcelExportResult {
  Exported,   // the workbook is in place (a sheet may have stopped early, after its message)
  Cancelled,  // the file prompt was cancelled
  Aborted,    // stopped by the user between two rows or in a sheet's write; nothing was replaced
  Failed,     // nothing was replaced; the host was told why
};

// The command "Экспорт в MS Excel...". `sorrel` is null when the link library
// is not loaded (or lacks an export).
ExcelExportResult ExportExcel(IKSDataset* dataset, const SorrelApi* sorrel, ExcelExportHost& host);

// The parts, for tests.

// A number as the INSERT statements write it: 15 significant digits, "."
// as the decimal point; fixed notation with the trailing zeros removed but
// the point kept for exponents -1 to 13 ("12.", "0.25", "0."), without a
// point for the exponent 14, else "d.ddde±nnn" ("5.e-002").
std::string FormatExcelNumber(double value);
// A name as a sheet or column name: of its first `maximum` characters only
// blanks, "_", Latin letters, digits (not before the first character kept),
// the Russian letters А-я (not Ё, ё), "~" and "-" are kept.
std::u16string MakeExcelColumnName(std::u16string_view name, std::size_t maximum);
// The first `maximum` characters of a text with every single quote doubled.
std::u16string QuoteSqlText(std::u16string_view text, std::size_t maximum);
// The message boxes that show a database error of code `code` (Sorrel's
// RQ_GetLastError) with the driver's text `text`.
std::vector<std::u16string> DbErrorMessages(int code, std::u16string_view text);

}  // namespace import_export
