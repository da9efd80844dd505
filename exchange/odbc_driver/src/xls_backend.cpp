// The Excel backend: a workbook file is the database, each worksheet a
// table. It creates sheets (CREATE TABLE) and appends rows (INSERT) in
// memory and writes the whole workbook when the connection closes. A
// workbook this driver wrote earlier is read back, so that a new connection
// adds sheets to it.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "backend.h"
#include "sql_parser.h"
#include "text/text.h"
#include "xls_storage.h"
#include "xls_workbook.h"

namespace dbx {

namespace {

using xls::ColumnKind;
using xls::StoredCell;

ColumnKind KindOf(const std::string& type) {
  std::string t = FoldCase(type);
  for (const char* w : {"text", "char", "varchar", "longtext", "memo", "nvarchar", "longchar", "string"})
    if (t == w) return ColumnKind::Text;
  for (const char* w : {"int", "integer", "smallint", "long", "bigint", "tinyint", "byte"})
    if (t == w) return ColumnKind::Integer;
  for (const char* w : {"double", "float", "real", "number", "numeric", "decimal", "currency"})
    if (t == w) return ColumnKind::Double;
  for (const char* w : {"timestamp", "datetime", "date", "time"})
    if (t == w) return ColumnKind::Timestamp;
  throw DriverError("42000", "unknown column type " + type);
}

bool ParseNumber(std::string s, double& out) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  for (char& c : s)
    if (c == ',') c = '.';
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool ValidDate(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "dd.mm.yyyy[ hh:mm[:ss]]" or "yyyy-mm-dd[ hh:mm[:ss]]" to days since
// 1899-12-30 with the time as a fraction.
bool ParseDate(const std::string& s, double& serial) {
  int a = 0, b = 0, c = 0, h = 0, mi = 0, se = 0, n = 0;
  int y, m, d;
  char tail = 0;
  if (std::sscanf(s.c_str(), " %d.%d.%d%n", &a, &b, &c, &n) == 3) {
    d = a;
    m = b;
    y = c;
  } else if (std::sscanf(s.c_str(), " %d-%d-%d%n", &a, &b, &c, &n) == 3) {
    y = a;
    m = b;
    d = c;
  } else {
    return false;
  }
  std::string rest = s.substr(static_cast<std::size_t>(n));
  if (rest.find_first_not_of(' ') != std::string::npos) {
    int got = std::sscanf(rest.c_str(), " %d:%d:%d %c", &h, &mi, &se, &tail);
    if (got < 2 || got > 3) return false;
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return false;
  }
  if (!ValidDate(y, m, d)) return false;
  serial = static_cast<double>(DaysFromCivil(y, m, d) - DaysFromCivil(1899, 12, 30)) + (h * 3600 + mi * 60 + se) / 86400.0;
  return true;
}

class WorkbookConnection : public Connection {
 public:
  // A new workbook, or (`stored`) the workbook in the file, read at the
  // first call that needs it.
  WorkbookConnection(std::string path, bool stored) : path_(std::move(path)), stored_(stored) {}

  std::unique_ptr<Cursor> Tables(const std::string* tableType, bool odbc2Names) override {
    Load();
    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<bool>> nulls;
    if (TypeFilterAdmitsTables(tableType))
      for (const auto& s : wb_.sheets) {
        rows.push_back({path_, "", s.sheetName, "TABLE", ""});
        nulls.push_back({false, true, false, false, true});
      }
    return std::make_unique<RowsCursor>(TablesColumns(odbc2Names), std::move(rows), std::move(nulls));
  }

  ExecResult Execute(const std::string& sql) override {
    Statement st = ParseStatement(sql);
    Load();
    ExecResult r;
    switch (st.kind) {
      case Statement::Kind::CreateTable: Create(st); r.rowCount = 0; break;
      case Statement::Kind::Insert: Insert(st); r.rowCount = 1; break;
      case Statement::Kind::Select:
        throw DriverError("HYC00", "worksheets are write-only here: reading them is not supported");
    }
    return r;
  }

  // The column names of row 1 and the types the columns were made with.
  std::vector<ColumnDesc> TableColumns(const std::string& table) override {
    Load();
    const xls::Sheet* sheet = wb_.Find(table);
    if (!sheet) throw DriverError("42S02", "table " + table + " not found");
    std::vector<ColumnDesc> out(sheet->kinds.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      switch (sheet->kinds[i]) {
        case ColumnKind::Integer: out[i] = {{}, ColType::Integer, 10, 0}; break;
        case ColumnKind::Double: out[i] = {{}, ColType::Double, 15, 0}; break;
        case ColumnKind::Timestamp: out[i] = {{}, ColType::Timestamp, 19, 0}; break;
        case ColumnKind::Text:
        case ColumnKind::Untyped: out[i] = {{}, ColType::Varchar, 255, 0}; break;
      }
    }
    if (sheet->RowCount() > 0)
      for (const StoredCell& c : sheet->Row(0))
        if (c.kind == StoredCell::Kind::String && c.column < out.size()) out[c.column].name = wb_.String(c.string);
    return out;
  }

  // The caller's progress is asked during both halves of the write: the
  // stream made in memory and the file written beside the target.
  void Close() override {
    if (!modified_) return;
    const std::function<bool()> goOn = [this] { return GoOn(); };
    std::vector<std::uint8_t> data = wb_.Write(goOn);
    std::string error;
    bool stopped = false;
    if (!xls_store::WriteSingleStream(path_, "Workbook", data, error, goOn, &stopped))
      throw DriverError(stopped ? "HY008" : "HY000", error);
    modified_ = false;
  }

  bool ReadOnly() const override { return false; }
  std::string DatabaseName() const override { return path_; }
  std::string ProductName() const override { return "EXCEL"; }

 private:
  // The workbook in the file is read at the first statement or listing,
  // not at connect: the caller's progress is set on the open connection,
  // and the read of a large workbook then steps it (a stop fails that call
  // with HY008 and leaves the workbook to be read by the next one).
  void Load() {
    if (!stored_) return;
    const std::function<bool()> goOn = [this] { return GoOn(); };
    std::vector<std::uint8_t> data;
    std::string error;
    switch (xls_store::ReadStream(path_, "Workbook", data, error, goOn)) {
      case xls_store::ReadResult::Ok: break;
      case xls_store::ReadResult::NotCompound:
      case xls_store::ReadResult::NoStream: throw DriverError("HY000", path_ + " is no Excel 97-2003 workbook");
      case xls_store::ReadResult::Failed: throw DriverError("HY000", error);
      case xls_store::ReadResult::Stopped:
        throw DriverError("HY008", "the workbook was not read: the caller stopped it");
    }
    wb_ = xls::Workbook::Read(data.data(), data.size(), goOn);
    stored_ = false;
  }

  void Create(const Statement& st) {
    if (st.table.empty()) throw DriverError("42000", "a table needs a name");
    for (const auto& s : wb_.sheets)
      if (FoldCase(s.tableName) == FoldCase(st.table)) throw DriverError("42S01", "table " + st.table + " already exists");
    if (st.columns.size() > xls::kMaxColumns)
      throw DriverError("HY000", "too many columns: a worksheet holds at most 256 columns");
    xls::Sheet sheet;
    sheet.tableName = st.table;
    sheet.sheetName = wb_.MakeSheetName(st.table);
    std::vector<StoredCell> header;
    for (std::size_t i = 0; i < st.columns.size(); ++i) {
      sheet.kinds.push_back(KindOf(st.columns[i].type));
      StoredCell c;
      c.column = static_cast<std::uint16_t>(i);
      c.kind = StoredCell::Kind::String;
      c.string = wb_.Intern(st.columns[i].name);
      header.push_back(c);
    }
    sheet.AppendRow(header.data(), header.data() + header.size());
    wb_.sheets.push_back(std::move(sheet));
    modified_ = true;
  }

  void Insert(const Statement& st) {
    xls::Sheet* sheet = wb_.Find(st.table);
    if (!sheet) throw DriverError("42S02", "table " + st.table + " not found");
    std::vector<std::size_t> targets;
    if (st.insertColumns.empty()) {
      for (std::size_t i = 0; i < sheet->kinds.size(); ++i) targets.push_back(i);
    } else {
      for (const std::string& name : st.insertColumns) {
        std::size_t found = sheet->kinds.size();
        for (const auto& c : sheet->Row(0))
          if (c.kind == StoredCell::Kind::String && FoldCase(wb_.String(c.string)) == FoldCase(name)) found = c.column;
        if (found >= sheet->kinds.size()) throw DriverError("42S22", "column " + name + " not found");
        targets.push_back(found);
      }
    }
    if (st.values.size() != targets.size())
      throw DriverError("21S01", "the values (" + std::to_string(st.values.size()) + ") do not match the columns (" +
                                     std::to_string(targets.size()) + ")");
    if (sheet->RowCount() >= xls::kMaxRows)
      throw DriverError("HY000", "the sheet is full: a worksheet holds at most 65,536 rows");
    std::vector<StoredCell>& row = rowBuffer_;
    row.clear();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      StoredCell c;
      if (Convert(st.values[i], sheet->kinds[targets[i]], c)) {
        c.column = static_cast<std::uint16_t>(targets[i]);
        row.push_back(c);
      }
    }
    std::sort(row.begin(), row.end(), [](const StoredCell& a, const StoredCell& b) { return a.column < b.column; });
    sheet->AppendRow(row.data(), row.data() + row.size());
    modified_ = true;
  }

  // False for a blank cell (Null, or '' in any column).
  bool Convert(const SqlValue& v, ColumnKind kind, StoredCell& c) {
    if (v.kind == SqlValue::Kind::Null) return false;
    if (v.kind == SqlValue::Kind::Text && v.text.empty()) return false;
    auto text = [&](const std::string& s) {
      if (text::Utf8ToUtf16(s).size() > xls::kMaxText)
        throw DriverError("22001", "string data, right truncation: a cell holds at most 32,767 characters");
      c.kind = StoredCell::Kind::String;
      c.string = wb_.Intern(s);
      return true;
    };
    auto number = [&](const std::string& s) {
      if (!ParseNumber(s, c.number) || !std::isfinite(c.number))
        throw DriverError("22018", "invalid character value for this column type: " + s);
      c.kind = StoredCell::Kind::Number;
      return true;
    };
    switch (kind) {
      case ColumnKind::Text: return text(v.text);
      case ColumnKind::Integer:
      case ColumnKind::Double: return number(v.text);
      case ColumnKind::Untyped: return v.kind == SqlValue::Kind::Text ? text(v.text) : number(v.text);
      case ColumnKind::Timestamp:
        if (v.kind == SqlValue::Kind::Number) {
          number(v.text);
          c.kind = StoredCell::Kind::Date;
          return true;
        }
        if (!ParseDate(v.text, c.number)) throw DriverError("22007", "invalid datetime format: " + v.text);
        // Excel shows serial numbers from 1 March 1900 on as the same dates
        // everywhere; earlier dates are kept as their text.
        if (c.number < 61) return text(v.text);
        c.kind = StoredCell::Kind::Date;
        return true;
    }
    return false;
  }

  std::string path_;
  xls::Workbook wb_;
  bool stored_;  // the workbook in the file is not read yet
  bool modified_ = false;
  std::vector<StoredCell> rowBuffer_;  // the row an INSERT makes, reused
};

}  // namespace

std::unique_ptr<Connection> OpenWorkbook(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw DriverError("08001", path + " is no workbook file");
    // An empty file is a place made for a new workbook (a caller that builds
    // the workbook beside its target reserves the name that way).
    if (st.st_size == 0) return std::make_unique<WorkbookConnection>(path, false);
    // A file that is no workbook is refused here; the workbook itself is
    // read at the first statement.
    std::vector<std::uint8_t> start;
    std::string error;
    switch (xls_store::ReadStream(path, "Workbook", start, error, {}, xls::kStartBytes)) {
      case xls_store::ReadResult::Ok: break;
      case xls_store::ReadResult::NotCompound:
      case xls_store::ReadResult::NoStream:
      case xls_store::ReadResult::Stopped:
        throw DriverError("HY000", path + " is no Excel 97-2003 workbook");
      case xls_store::ReadResult::Failed: throw DriverError("HY000", error);
    }
    xls::Workbook::CheckStart(start.data(), start.size());
    return std::make_unique<WorkbookConnection>(path, true);
  }
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw DriverError("08001", "the folder of " + path + " does not exist");
  return std::make_unique<WorkbookConnection>(path, false);
}

}  // namespace dbx
