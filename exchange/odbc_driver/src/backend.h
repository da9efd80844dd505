// What the ODBC layer of the driver (odbc_api.cpp) sees of its two
// backends: a connection that runs statements and lists tables, and cursors
// over rows of typed cells. Standard types only, so that no backend needs
// the ODBC headers.
//
// Every failure is a DriverError carrying an SQLSTATE and a text; the ODBC
// layer turns it into a diagnostic record of the handle at hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dbx {

struct DriverError : std::runtime_error {
  DriverError(std::string sqlState, const std::string& message)
      : std::runtime_error(message), state(std::move(sqlState)) {}
  std::string state;  // five characters
};

// Column kinds; the ODBC layer reports them as SQL types.
enum class ColType : std::uint8_t { Varchar, LongVarchar, Double, Integer, Bit, Date, Timestamp };

struct ColumnDesc {
  std::string name;          // UTF-8
  ColType type = ColType::Varchar;
  std::uint32_t size = 0;    // column size in characters or digits
  std::int16_t decimals = 0;
};

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// One value. Which member holds it follows the column's type: text (UTF-8)
// for Varchar and LongVarchar, number for Double, integer for Integer and
// Bit, when for Date and Timestamp. text stays valid until the cursor moves.
struct Cell {
  bool isNull = true;
  std::string_view text;
  double number = 0;
  std::int64_t integer = 0;
  DateTime when;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual const std::vector<ColumnDesc>& Columns() const = 0;
  // Moves to the next row; false at the end.
  virtual bool Next() = 0;
  // The value of a column (0-based) of the current row.
  virtual void Get(std::size_t column, Cell& out) = 0;
};

// Rows held in memory (catalogue listings).
class RowsCursor : public Cursor {
 public:
  RowsCursor(std::vector<ColumnDesc> columns, std::vector<std::vector<std::string>> rows,
             std::vector<std::vector<bool>> nulls)
      : columns_(std::move(columns)), rows_(std::move(rows)), nulls_(std::move(nulls)) {}
  const std::vector<ColumnDesc>& Columns() const override { return columns_; }
  bool Next() override { return ++current_ < rows_.size(); }
  // Integer columns hold their numbers as decimal text.
  void Get(std::size_t column, Cell& out) override {
    out = Cell{};
    out.isNull = nulls_[current_][column];
    out.text = rows_[current_][column];
    if (columns_[column].type == ColType::Integer && !out.isNull) {
      out.integer = std::stoll(std::string(out.text));
      out.number = static_cast<double>(out.integer);
    }
  }

 private:
  std::vector<ColumnDesc> columns_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::vector<bool>> nulls_;
  std::size_t current_ = static_cast<std::size_t>(-1);
};

struct ExecResult {
  std::unique_ptr<Cursor> cursor;  // a SELECT
  std::int64_t rowCount = -1;      // statements without rows
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The tables: qualifier, owner (null), name, type "TABLE", remarks (null).
  // tableType null lists every table; otherwise only tables whose type
  // appears in the comma-separated list (quotes allowed) are listed.
  virtual std::unique_ptr<Cursor> Tables(const std::string* tableType, bool odbc2Names) = 0;
  virtual ExecResult Execute(const std::string& sql) = 0;
  // The columns of a table, named as a statement names it; DriverError
  // (42S02) when there is no such table.
  virtual std::vector<ColumnDesc> TableColumns(const std::string& table) = 0;
  // Writes what the connection changed; may fail (the connection is then
  // closed all the same). A write the progress stopped fails with HY008
  // and leaves the file as it was.
  virtual void Close() = 0;
  virtual bool ReadOnly() const = 0;
  virtual std::string DatabaseName() const = 0;
  virtual std::string ProductName() const = 0;

  // The caller's progress during the long work of one call (the workbook's
  // write in Close): asked every few thousand rows, false stops the work.
  // Empty: none.
  void SetProgress(std::function<bool()> goOn) { progress_ = std::move(goOn); }

 protected:
  bool GoOn() const { return !progress_ || progress_(); }

 private:
  std::function<bool()> progress_;
};

// The columns of a catalogue listing of tables.
std::vector<ColumnDesc> TablesColumns(bool odbc2Names);
// Whether a table type filter of SQLTables admits "TABLE".
bool TypeFilterAdmitsTables(const std::string* tableType);

// Letter case folded for names of tables and sheets: ASCII and Cyrillic.
std::string FoldCase(std::string_view utf8);

std::unique_ptr<Connection> OpenDbfFolder(const std::string& folder);
std::unique_ptr<Connection> OpenWorkbook(const std::string& path);

}  // namespace dbx
