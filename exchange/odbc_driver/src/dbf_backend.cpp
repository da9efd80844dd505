// The dBase backend: a folder is the database, each .dbf file in it a table
// named by its file name without the suffix. Read-only: SELECT of all or
// some columns of a table is the one statement it runs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "backend.h"
#include "dbf_table.h"
#include "sql_parser.h"

namespace dbx {

namespace {

// At least one character must precede the suffix, so cutting four characters off an accepted name
// never leaves an empty table name.
bool EndsWithDbf(const std::string& name) {
  if (name.size() < 5) return false;
  std::string tail = FoldCase(name.substr(name.size() - 4));
  return tail == ".dbf";
}

struct DirEntry {
  std::string name;  // file name on disk
  bool regular = false;
};

// A folder that cannot be opened gives an empty list, just like an empty folder. The names are
// sorted because readdir promises no order, and OpenTable's choice between similar names depends
// on it.
std::vector<DirEntry> ListFolder(const std::string& folder) {
  std::vector<DirEntry> out;
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as one; an entry that stat
    // cannot reach is kept but marked as not regular.
    DirEntry entry{n, stat((folder + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)};
    out.push_back(std::move(entry));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The chosen columns of a table, in the order a SELECT lists them.
class ColumnsCursor : public Cursor {
 public:
  // Resolves the names once, ignoring case, so an unknown column fails with 42S22 before any row
  // is read. map_ and columns_ grow together and share their index; a name listed twice gives two
  // result columns over the same table column.
  ColumnsCursor(std::unique_ptr<Cursor> table, const std::vector<std::string>& names, const std::string& tableName)
      : table_(std::move(table)) {
    const std::vector<ColumnDesc>& all = table_->Columns();
    for (const std::string& name : names) {
      const std::string wanted = FoldCase(name);
      std::size_t found = all.size();
      for (std::size_t i = 0; i < all.size() && found == all.size(); ++i)
        if (FoldCase(all[i].name) == wanted) found = i;
      if (found == all.size()) throw DriverError("42S22", "column " + name + " not found in table " + tableName);
      map_.push_back(found);
      columns_.push_back(all[found]);
    }
  }
  const std::vector<ColumnDesc>& Columns() const override { return columns_; }
  bool Next() override { return table_->Next(); }
  void Get(std::size_t column, Cell& out) override { table_->Get(map_[column], out); }

 private:
  std::unique_ptr<Cursor> table_;
  std::vector<std::size_t> map_;  // result column -> table column
  std::vector<ColumnDesc> columns_;
};

// Keeps only the folder's path: listings and lookups read the directory afresh, so a file added
// later is seen by the next call. Execute and TableColumns both go through OpenTable, which pairs
// a table with its memo file.
class DbfFolder : public Connection {
 public:
  explicit DbfFolder(std::string folder) : folder_(std::move(folder)) {}

  std::unique_ptr<Cursor> Tables(const std::string* tableType, bool odbc2Names) override {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<bool>> nulls;
    if (TypeFilterAdmitsTables(tableType)) {
      for (const auto& e : ListFolder(folder_)) {
        if (!e.regular || !EndsWithDbf(e.name)) continue;
        // The empty strings for owner and remarks are placeholders; the matching flags in nulls
        // make them null.
        rows.push_back({folder_, "", e.name.substr(0, e.name.size() - 4), "TABLE", ""});
        nulls.push_back({false, true, false, false, true});
      }
    }
    return std::make_unique<RowsCursor>(TablesColumns(odbc2Names), std::move(rows), std::move(nulls));
  }

  ExecResult Execute(const std::string& sql) override {
    Statement st = ParseStatement(sql);
    if (st.kind != Statement::Kind::Select)
      throw DriverError("HYC00", "dBase tables are read-only here: only SELECT ... FROM <table> is supported");
    ExecResult r;
    r.cursor = OpenTable(st.table);
    // An empty column list means the whole table, whose cursor is then returned unwrapped.
    if (!st.selectColumns.empty()) r.cursor = std::make_unique<ColumnsCursor>(std::move(r.cursor), st.selectColumns, st.table);
    return r;
  }

  // The columns are copied into the result before the temporary cursor that owns them is
  // destroyed.
  std::vector<ColumnDesc> TableColumns(const std::string& table) override { return OpenTable(table)->Columns(); }

  void Close() override {}
  bool ReadOnly() const override { return true; }
  std::string DatabaseName() const override { return folder_; }
  std::string ProductName() const override { return "dBase"; }

 private:
  std::unique_ptr<Cursor> OpenTable(const std::string& table) {
    std::string want = FoldCase(table);
    // A statement may name the table with or without the suffix: Goods and Goods.DBF both look for
    // goods.dbf.
    std::string wantFile = EndsWithDbf(table) ? want : want + ".dbf";
    auto entries = ListFolder(folder_);
    const DirEntry* found = nullptr;
    for (const auto& e : entries)
      if (e.regular && EndsWithDbf(e.name) && FoldCase(e.name) == wantFile) {
        found = &e;
        // Names differing only in case can coexist on disk. With GOODS.dbf and goods.dbf present,
        // asking for GOODS stops at the first, while Goods matches neither exactly and gets the
        // last in sorted order, goods.dbf.
        if (e.name == table + ".dbf" || e.name == table) break;  // an exact match wins
      }
    if (!found) throw DriverError("42S02", "table " + table + " not found in " + folder_);
    std::string path = folder_ + "/" + found->name;
    auto source = OpenFileSource(path);
    if (!source) throw DriverError("HY000", "cannot open " + path);
    std::string suffix;
    std::unique_ptr<ByteSource> memo;
    // The memo file shares the table's stem and is also sought without regard to case. If none is
    // found memo stays null, and the DbfTable constructor refuses the table if it really has a
    // memo field.
    if (DbfTable::NeedsMemo(*source, &suffix)) {
      std::string stem = FoldCase(found->name.substr(0, found->name.size() - 4)) + suffix;
      for (const auto& e : entries)
        if (e.regular && FoldCase(e.name) == stem) {
          memo = OpenFileSource(folder_ + "/" + e.name);
          break;
        }
    }
    return std::make_unique<DbfTable>(std::move(source), std::move(memo), found->name);
  }

  std::string folder_;
};

}  // namespace

std::unique_ptr<Connection> OpenDbfFolder(const std::string& folder) {
  struct stat st;
  if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw DriverError("08001", "the folder of dBase tables \"" + folder + "\" does not exist");
  // Trailing slashes go, since paths are built by adding one, but a lone / must stay the root
  // folder.
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return std::make_unique<DbfFolder>(f);
}

}  // namespace dbx
