// An Excel workbook in memory and its BIFF8 form (the "Workbook" stream of
// an .xls compound file).
//
// What is written (records, little-endian; see the public description of
// the Excel binary file format):
//   globals: BOF (0x0809, BIFF8 workbook), CODEPAGE 1200, WINDOW1,
//     DATEMODE (1900 dates), 5 FONT, FORMAT 164 "DD.MM.YYYY" and
//     165 "DD.MM.YYYY HH:MM:SS", 18 XF (0-14 style, 15 general cell,
//     16 date cell, 17 date-time cell), STYLE Normal, one BOUNDSHEET per
//     sheet, SST with CONTINUE, EOF;
//   per sheet: BOF (worksheet), DIMENSIONS, WINDOW2, the cells row by row
//     (LABELSST for texts, NUMBER for numbers and dates), EOF.
// Row 0 of a sheet holds the column names.
//
// What is read back: BIFF8 workbooks of worksheets whose cells are texts
// (LABELSST, LABEL), numbers (NUMBER, RK) and blanks; numbers whose cell
// format is a date format come back as dates. Formulas, multi-value
// records, booleans and rich texts are refused (the workbook could not be
// written back without losing them). Every count, length and offset is
// checked against the bytes there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dbx::xls {

constexpr std::size_t kMaxRows = 65536;
constexpr std::size_t kMaxColumns = 256;
constexpr std::size_t kMaxSheetName = 31;  // UTF-16 units
constexpr std::size_t kMaxText = 32767;    // UTF-16 units in a cell
constexpr std::size_t kRowsPerStep = 1024;  // rows written between two questions to the caller
constexpr std::size_t kRecordsPerStep = 16384;  // records read between two questions
constexpr std::size_t kStartBytes = 8;  // what CheckStart needs

enum class ColumnKind : std::uint8_t { Text, Integer, Double, Timestamp, Untyped };

struct StoredCell {
  enum class Kind : std::uint8_t { String, Number, Date };
  std::uint16_t column = 0;
  Kind kind = Kind::String;
  std::uint32_t string = 0;  // shared string index (String)
  double number = 0;         // Number, Date (days since 1899-12-30)
};

// A row's cells, in column order.
struct RowCells {
  const StoredCell* first;
  const StoredCell* last;
  const StoredCell* begin() const { return first; }
  const StoredCell* end() const { return last; }
  bool empty() const { return first == last; }
};

// The cells of all rows are held in one array, row after row: a sheet may
// hold millions of cells, and a block per row would cost an allocation per
// row to make and to free.
struct Sheet {
  std::string tableName;  // the name statements use (UTF-8)
  std::string sheetName;  // unique, at most 31 UTF-16 units
  std::vector<ColumnKind> kinds;
  std::vector<StoredCell> cells;       // row after row, each row in column order
  std::vector<std::uint32_t> rowEnds;  // where each row's cells end in `cells`

  std::size_t RowCount() const { return rowEnds.size(); }
  RowCells Row(std::size_t r) const {
    const StoredCell* base = cells.data();
    return {base + (r == 0 ? 0 : rowEnds[r - 1]), base + rowEnds[r]};
  }
  // Appends a row of cells in column order.
  void AppendRow(const StoredCell* first, const StoredCell* last) {
    cells.insert(cells.end(), first, last);
    rowEnds.push_back(static_cast<std::uint32_t>(cells.size()));
  }
};

class Workbook {
 public:
  std::vector<Sheet> sheets;

  std::uint32_t Intern(const std::string& utf8);
  const std::string& String(std::uint32_t i) const { return strings_[i]; }
  std::size_t StringCount() const { return strings_.size(); }

  // A sheet name from a table name: characters Excel refuses replaced,
  // cut to 31 UTF-16 units and made unique (letter case ignored) with a
  // suffix " (2)", " (3)", ...
  std::string MakeSheetName(const std::string& tableName) const;
  // The sheet a statement names: by table name, then by sheet name (letter
  // case ignored); null when none.
  Sheet* Find(const std::string& name);

  // The "Workbook" stream. `goOn` (when given) is asked every
  // kRowsPerStep rows of the sheets; when it answers false the write stops
  // with DriverError (HY008).
  std::vector<std::uint8_t> Write(const std::function<bool()>& goOn = {}) const;
  // Throws DriverError (HY000) for anything it cannot read. `goOn` (when
  // given) is asked every kRecordsPerStep records; when it answers false
  // the read stops with DriverError (HY008).
  static Workbook Read(const std::uint8_t* data, std::size_t size, const std::function<bool()>& goOn = {});
  // The first bytes of a stream: DriverError (HY000) unless they start a
  // BIFF8 workbook.
  static void CheckStart(const std::uint8_t* data, std::size_t size);

 private:
  std::vector<std::string> strings_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

}  // namespace dbx::xls
