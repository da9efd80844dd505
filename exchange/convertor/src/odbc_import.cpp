/*
 * Copies the tables of an ODBC data source into an IKSDataset, reaching the database through the
 * Sorrel library, which is loaded at run time. The constructor loads the library and Import does
 * the rest: it builds a connect string, opens the database, collects the table names and runs the
 * structure step, then the data step if data is wanted, on one table after another. The steps
 * share the open database through db_ and find the same matrix by the bracketed table name. The
 * first failure or stop ends the loop, and Import then closes what it opened.
 */
#include "odbc_import.h"

#include <dlfcn.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <vector>

#include "com/oledate.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "odbc_link/db_error_text.h"
#include "odbc_link/sorrel.h"

namespace quorin {

// The exports of Sorrel, each bound by name on first use.
struct COdbcImporter::Api {
  // Borrowed from the importer, which closes it in its destructor; pointers bound from it are
  // invalid after that.
  void* module;
  // F must match the export's real signature exactly, as the cast checks nothing. A missing export
  // gives null, which Import and the two table steps test for before they open anything.
  template <class F>
  F Bind(const char* name) {
    return reinterpret_cast<F>(dlsym(module, name));
  }
};

namespace {

std::string Trim(const char* text) {
  // Null counts as empty text. Only spaces are cut, so tabs and line ends stay: "  12 " becomes
  // "12".
  std::string s(text ? text : "");
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// Where this code was loaded from (libquorin.so, or a test program).
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) && info.dli_fname) {
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) return path.substr(0, slash + 1);
  }
  // With an empty folder the library is loaded by its bare name, and dlopen looks for it on the
  // system's search path.
  return {};
}

// Whether a connect string has a "Driver" keyword (any letter case).
bool NamesDriver(const std::string& connect) {
  // Takes one "key=value" part at a time and compares the whole key: "DSN=a;DRIVER=b" matches at
  // its second part, "DriverId=1" does not. A part without "=" is compared as a whole, since min
  // then picks the part's end.
  for (std::size_t start = 0; start < connect.size();) {
    std::size_t end = connect.find(';', start);
    if (end == std::string::npos) end = connect.size();
    std::string key = connect.substr(start, std::min(end, connect.find('=', start)) - start);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "driver") return true;
    start = end + 1;
  }
  return false;
}

// Asked by both steps with the same column type, so a column that gets no variable in the
// structure step gets no data in the data step.
bool SupportedType(int t) { return t >= -7 && t <= 12 && t != 0; }

// This mapping has a counterpart in the value switch of ImportTableData. A type moved to another
// group here must move there too, or the values will not fit their variable.
com::LONG VariableType(int t) {
  switch (t) {
    case -7:
      return VT_SELECT | VT_STRING;
    case -6:
    case -5:
    case 2:
    case 4:
    case 5:
      return VT_LONG;
    case 3:
    case 6:
    case 7:
    case 8:
      return VT_DOUBLE;
    case 9:
    case 10:
    case 11:
      return VT_DATETIME;
    default:
      return VT_STRING;
  }
}

// The comparison is exact, letter case included. The walk uses the dataset's own first/next
// position, so it must not be nested in another walk over the same dataset.
ComPtr<IKSMatrix> FindMatrix(IKSDataset* dataset, const std::u16string& name) {
  ComPtr<IKSMatrix> m;
  for (HRESULT hr = dataset->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = dataset->GetNextMatrix(m.Put())) {
    BSTR n = nullptr;
    m->GetName(&n);
    const bool equal = BstrView(n) == name;
    // GetName hands over a string that the caller must free, on the matching matrix as on the
    // others.
    SysFreeString(n);
    if (equal) return m;
  }
  return nullptr;
}

// The table whose reading a stop ended: its matrix goes, so that no part of
// it passes for the whole table.
void RemoveHalfRead(IKSDataset* dataset, ComPtr<IKSMatrix> matrix) {
  // RemoveMatrix works by code, so the code is read first. The local reference is then dropped
  // before the dataset removes the matrix.
  com::LONG code = 0;
  if (!matrix || matrix->GetCode(&code) != S_OK) return;
  matrix = nullptr;
  dataset->RemoveMatrix(code);
}

}  // namespace

_variant_t TimestampToDate(int year, int month, int day, int hour, int minute, int second) {
  // 1899-12-30 is day zero of an OLE date, and zeros mean that no date was given. Either way p
  // keeps its default date and takes just the time: 1899-12-30 08:30:00 is passed on as 08:30:00.
  const bool emptyDate = (year == 0 || year == 1899) && (month == 0 || month == 12) && (day == 0 || day == 30);
  DateParts p;
  if (!emptyDate) {
    p.year = year;
    p.month = month;
    p.day = day;
  }
  p.hour = hour;
  p.minute = minute;
  p.second = second;
  com::DATE d = 0;
  // Parts that form no valid date give an empty variant instead of an error, so one bad value does
  // not stop the table.
  if (!DateFromParts(p, &d)) return _variant_t();
  return _variant_t(d, VT_DATE);
}

std::u16string DbErrorText(int code) {
  if (code == -1)
    return u"Function failed. The error message returned by ::SQLError is stored in the m_strError data member.";
  const std::u16string_view fixed = sorrel::DbErrorText(code);
  return fixed.empty() ? std::u16string(u"Unknown SQL error") : std::u16string(fixed);
}

COdbcImporter::COdbcImporter(OdbcImportEvents* events, ShowMessage show, std::string sorrelPath)
    : events_(events), show_(std::move(show)) {
  // Only a test that the ODBC driver manager can be loaded: the handle is closed again at once.
  // The test comes first so that a missing ODBC gets its own message and is not reported as a
  // missing libsorrel.so.
  void* odbc = dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!odbc) odbc = dlopen("libodbc.so", RTLD_NOW | RTLD_LOCAL);
  if (!odbc) {
    show_(u"ODBC не установлен или некорректно установлен на вашем компьютере.");
    return;
  }
  dlclose(odbc);
  if (sorrelPath.empty()) sorrelPath = OwnFolder() + "libsorrel.so";
  module_ = dlopen(sorrelPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) {
    show_(u"Отсутствует libsorrel.so");
    return;
  }
  // api_ is set last, so a null api_ stands for any failure above, and its message has already
  // been shown.
  api_ = new Api{module_};
}

COdbcImporter::~COdbcImporter() {
  delete api_;
  if (module_) dlclose(module_);
}

bool COdbcImporter::StopAsked() {
  // The answer is kept: after one stop the site is not asked again, and callers further out see
  // the same stop even if the site would now say go on.
  if (!stopped_ && events_ && events_->StopAsked()) stopped_ = true;
  return stopped_;
}

void COdbcImporter::ReportError(const std::string& table) {
  const char* text = nullptr;
  const int code = api_->Bind<int32_t (*)(const char**)>("RQ_GetLastError")(&text);
  show_(DbErrorText(code));
  // The database's own text is added when the code has no useful fixed text.
  if (code == -1 || DbErrorText(code) == u"Unknown SQL error") show_(ks_client::Utf16(text ? text : ""));
  // The database texts need not name the table: say which one stopped the
  // import (the tables after it are not read).
  std::string shown = table;
  // Takes the brackets off a name without an owner: "[T1]" is shown as T1. "[own].[T1]" stays as
  // it is, because cutting its ends would leave "own].[T1".
  if (shown.size() > 2 && shown.front() == '[' && shown.back() == ']' && shown.find("].[") == std::string::npos)
    shown = shown.substr(1, shown.size() - 2);
  show_(u"Таблица " + ks_client::Utf16(shown) + u" не прочитана. Импорт таблиц остановлен.");
}

bool COdbcImporter::Import(const std::string& folder, IKSDataset* dataset, com::LONG format, bool getData,
                           const std::string& driverText) {
  if (!api_ || !dataset) return false;
  // All the exports are bound before anything is opened, so a missing one can end the import here
  // with nothing to close.
  auto connect = api_->Bind<int32_t (*)(const char*, char*, int32_t, int32_t*)>("RQ_SQLDriverConnectEx");
  auto create = api_->Bind<RQ_Database* (*)()>("RQ_CreateDatabase");
  auto isOpen = api_->Bind<int32_t (*)(RQ_Database*)>("RQ_IsOpen");
  auto closeDb = api_->Bind<void (*)(RQ_Database*)>("RQ_CloseDatabase");
  auto removeDb = api_->Bind<void (*)(RQ_Database*)>("RQ_RemoveDatabase");
  auto open = api_->Bind<int32_t (*)(const char*, int32_t, int32_t, const char*, int32_t, RQ_Database*)>(
      "RQ_OpenDatabase");
  auto openList = api_->Bind<RQ_TablesList* (*)(RQ_Database*, const char*)>("RQ_OpenTablesList");
  auto closeList = api_->Bind<void (*)(RQ_TablesList*)>("RQ_CloseTablesList");
  auto listEnd = api_->Bind<int32_t (*)(RQ_TablesList*)>("RQ_IsEOFTablesList");
  auto listNext = api_->Bind<int32_t (*)(RQ_TablesList*)>("RQ_MoveNextTablesList");
  auto ownerEmpty = api_->Bind<int32_t (*)(RQ_TablesList*)>("RQ_TableOwnerIsEmpty");
  auto owner = api_->Bind<const char* (*)(RQ_TablesList*)>("RQ_GetTableOwner");
  auto table = api_->Bind<const char* (*)(RQ_TablesList*)>("RQ_GetTableName");
  if (!connect || !create || !isOpen || !closeDb || !removeDb || !open || !openList || !closeList || !listEnd ||
      !listNext || !ownerEmpty || !owner || !table)
    return false;

  // A driver text from the caller is used as it stands; the folder is added only to the built-in
  // ones.
  std::string driver = driverText;
  if (driver.empty()) {
    driver = format == 8    ? "Microsoft Paradox Driver (*.db );DBQ="
             : format == 16 ? "Microsoft FoxPro Driver (*.dbf);DBQ="
                            : "Microsoft dBase Driver (*.dbf);DBQ=";
    driver += folder + ";";
  }
  // The completed string has no fixed size: ask for the length it needs.
  std::string completed(RQ_CONNECT_OUT_SIZE, '\0');
  int32_t needed = 0;
  bool ok = connect(driver.c_str(), completed.data(), static_cast<int32_t>(completed.size()), &needed);
  // The second try is made only when the buffer was too short. A refusal for another reason leaves
  // needed within the size and goes straight to the message.
  if (!ok && needed > static_cast<int32_t>(completed.size())) {
    completed.assign(static_cast<std::size_t>(needed), '\0');
    ok = connect(driver.c_str(), completed.data(), needed, &needed);
  }
  if (!ok) {
    show_(u"Failed to connect ODBC Driver");
    return false;
  }
  // Cuts the buffer at the first zero byte. The padding after it would otherwise end up inside the
  // connect string and hide what is appended later.
  completed.resize(completed.find('\0') == std::string::npos ? completed.size() : completed.find('\0'));
  // What stands before the driver is dropped, a data source name for instance: for folder /d,
  // "DSN=a;Driver=b;DBQ=c" gives "ODBC;DefaultDir=/d;Driver=b;DBQ=c". A driver in first place or
  // in other letter case is not found here and is left to NamesDriver, which keeps the whole
  // string.
  const auto at = completed.find(";Driver=");
  std::string connectString = "ODBC;DefaultDir=" + folder;
  if (at != std::string::npos) {
    connectString += completed.substr(at);
  } else if (NamesDriver(completed)) {
    connectString += ";" + completed;
  } else {
    // A driver need not repeat its name in the completed string (the SQLite
    // driver gives "DSN=;Database=..."): the connect string would then name
    // no driver, and its empty "DSN=" would send the open to the default
    // data source. The driver of the driver text goes first instead.
    connectString += ";Driver=" + driver.substr(0, driver.find(';')) + ";" + completed;
  }
  // Without the separator, "Database=" would run into the last value.
  if (connectString.back() != ';') connectString += ';';
  connectString += "Database=" + folder + ";";

  RQ_Database* db = create();
  if (!db) return false;
  // Lends the handle to the two table steps. Import stays the owner and sets db_ back to null on
  // each way out after removing the database.
  db_ = db;
  if (isOpen(db)) closeDb(db);
  // The completed string already names the driver; no data source is added.
  if (!open(nullptr, 0, 0, connectString.c_str(), 1, db)) {
    removeDb(db);
    db_ = nullptr;
    show_(u"Failed to open ODBC Database");
    show_(ks_client::Utf16(folder));
    return false;
  }
  RQ_TablesList* list = openList(db, "TABLE");
  if (!list) {
    show_(u"Failed to open ODBC Tables");
    if (isOpen(db)) closeDb(db);
    removeDb(db);
    db_ = nullptr;
    return false;
  }
  // Failures and exceptions from here on just set result, so that control reaches the clean-up
  // below the try block.
  bool result = true;
  try {
    // Names are collected first: the structure and data steps open their own
    // statements on the same connection.
    std::vector<std::string> names;
    // The bracketed name serves both as SQL text and as the matrix name: "[T1]", or "[own].[T1]"
    // when the table has an owner.
    for (; !listEnd(list); listNext(list)) {
      std::string name = "[";
      if (!ownerEmpty(list)) name += std::string(owner(list)) + "].[";
      name += std::string(table(list)) + "]";
      names.push_back(std::move(name));
    }
    // A table that cannot be read stops the import, in the structure step as
    // in the data step: its rows must not go missing unnoticed. So does the
    // user's stop, asked for before each table and within a table's passes.
    for (const std::string& name : names) {
      // The order of the conditions is the order of work: the data step needs the matrix that the
      // structure step made, and a stop before a table leaves no matrix for it.
      if (StopAsked() || !ImportTableStructure(name, dataset) || (getData && !ImportTableData(name, dataset))) {
        result = false;
        break;
      }
    }
  } catch (...) {
    result = false;
  }
  // Closed from the inside out: the list belongs to the database, and the database is closed
  // before its object is removed.
  closeList(list);
  if (isOpen(db)) closeDb(db);
  removeDb(db);
  db_ = nullptr;
  return result;
}

bool COdbcImporter::ImportTableStructure(const std::string& name, IKSDataset* dataset) {
  auto openSet = api_->Bind<RQ_BulkSet* (*)(RQ_Database*, const char*, int32_t)>("RQ_OpenBulkSet");
  auto closeSet = api_->Bind<void (*)(RQ_BulkSet*)>("RQ_CloseBulkSet");
  auto fieldCount = api_->Bind<int16_t (*)(RQ_BulkSet*)>("RQ_GetBulkSetFieldCount");
  auto fieldInfo = api_->Bind<const char* (*)(RQ_BulkSet*, int32_t, int16_t*)>("RQ_GetBulkSetFieldInfo");
  if (!openSet || !closeSet || !fieldCount || !fieldInfo) return false;
  const std::u16string wide = ks_client::Utf16(name);
  // A name already in the dataset is refused. With two matrices of one name, the data step could
  // fill the wrong one.
  if (FindMatrix(dataset, wide)) return false;
  com::LONG code = -1;
  ComPtr<IKSMatrix> matrix;
  dataset->AddMatrix(&code, ks_client::Bstr(wide), matrix.Put());
  if (!matrix) return false;
  RQ_BulkSet* set = openSet(static_cast<RQ_Database*>(db_), ("SELECT * FROM " + name).c_str(), 40);
  if (!set) {
    ReportError(name);
    return false;
  }
  const int columns = fieldCount(set);
  for (int i = 0; i < columns; ++i) {
    int16_t type = 0;
    const char* column = fieldInfo(set, i, &type);
    // A skipped column still uses up its number: if the second of three columns is unsupported,
    // the variables get codes 1 and 3. ImportTableData counts the same way.
    if (!SupportedType(type)) continue;
    com::LONG variableCode = i + 1;
    ComPtr<IKSVariable> var;
    matrix->AddVariable(&variableCode, VariableType(type), ks_client::Bstr(std::string_view(column ? column : "")),
                        var.Put());
    // Type -7 becomes a choice of two answers, yes with code 1 and no with code 2; the data step
    // stores these same codes.
    if (var && type == -7) {
      com::LONG yes = 1, no = 2;
      var->AddValue(ks_client::Text(u"Да"), &yes);
      var->AddValue(ks_client::Text(u"Нет"), &no);
    }
  }
  closeSet(set);
  return true;
}

bool COdbcImporter::ImportTableData(const std::string& name, IKSDataset* dataset) {
  auto openSet = api_->Bind<RQ_BulkSet* (*)(RQ_Database*, const char*, int32_t)>("RQ_OpenBulkSet");
  auto closeSet = api_->Bind<void (*)(RQ_BulkSet*)>("RQ_CloseBulkSet");
  auto fieldCount = api_->Bind<int16_t (*)(RQ_BulkSet*)>("RQ_GetBulkSetFieldCount");
  auto fieldInfo = api_->Bind<const char* (*)(RQ_BulkSet*, int32_t, int16_t*)>("RQ_GetBulkSetFieldInfo");
  auto atEnd = api_->Bind<int32_t (*)(RQ_BulkSet*)>("RQ_IsEOFBulkSet");
  auto next = api_->Bind<int32_t (*)(RQ_BulkSet*)>("RQ_MoveNextBulkSet");
  auto lengths = api_->Bind<int32_t* (*)(RQ_BulkSet*, int32_t)>("RQ_GetBulkSet_rgLength");
  auto data = api_->Bind<void* (*)(RQ_BulkSet*, int32_t)>("RQ_GetBulkSet_rgData");
  auto dates = api_->Bind<void* (*)(RQ_BulkSet*, int32_t)>("RQ_GetBulkSet_rgDateTime");
  auto status = api_->Bind<int16_t (*)(RQ_BulkSet*, int32_t)>("RQ_GetBulkSetRowStatus");
  if (!openSet || !closeSet || !fieldCount || !fieldInfo || !atEnd || !next || !lengths || !data || !dates || !status)
    return false;
  // Relies on ImportTableStructure having run for this name; without its matrix there is nowhere
  // to put the rows.
  ComPtr<IKSMatrix> matrix = FindMatrix(dataset, ks_client::Utf16(name));
  if (!matrix) return false;
  const std::string sql = "SELECT * FROM " + name;
  RQ_Database* db = static_cast<RQ_Database*>(db_);

  // Counting pass: rows, and the width that keeps every text whole.
  RQ_BulkSet* set = openSet(db, sql.c_str(), 40);
  if (!set) {
    ReportError(name);
    return false;
  }
  // Starts at the width of the counting pass and can only grow, so the second pass is at least as
  // wide as the first.
  int32_t width = 40;
  com::LONG rows = 0;
  const int columns = fieldCount(set);
  // A row that cannot be fetched ends the rows (the set reports its end): it
  // is a failure of the table, not its last row.
  bool fetched = true;
  for (; fetched && !atEnd(set); fetched = next(set) != 0) {
    for (int i = 0; i < columns; ++i) {
      const int32_t* length = lengths(set, i);
      // The added 1 leaves room for the terminating zero: a text of 40 bytes raises the width to
      // 41, one of 39 leaves it at 40. The test against INT32_MAX keeps the addition from
      // overflowing, and null values have no length to count.
      if (length && length[0] != RQ_NULL_DATA && length[0] < INT32_MAX) width = std::max(width, length[0] + 1);
    }
    // This pass fires no event: the stop is asked for on its own.
    if (++rows % kRowsPerStopQuestion == 0 && StopAsked()) {
      closeSet(set);
      RemoveHalfRead(dataset, std::move(matrix));
      return false;
    }
  }
  if (!fetched) {
    ReportError(name);
    closeSet(set);
    return false;
  }
  closeSet(set);

  // The same query is run again from its first row, now wide enough for the longest value found.
  set = openSet(db, sql.c_str(), width);
  if (!set) {
    ReportError(name);
    return false;
  }
  if (events_) {
    events_->FireProcessFlag(0x82);
    // Sent before the first step, so a sink knows the total before FireStepOver comes once for
    // each row.
    events_->FireStepsCount(rows);
  }
  for (; fetched && !atEnd(set); fetched = next(set) != 0) {
    if (events_) events_->FireStepOver();
    // Leaves the loop before a record is made for this row; stopped_ then leads to the removal of
    // the table below.
    if (StopAsked()) break;
    ComPtr<IKSRecord> rec;
    if (matrix->CreateRecord(rec.Put()) != S_OK || !rec) break;
    for (int i = 0; i < columns; ++i) {
      int16_t type = 0;
      fieldInfo(set, i, &type);
      const com::LONG code = i + 1;
      if (!SupportedType(type)) continue;
      const bool isDate = type == 9 || type == 10 || type == 11;
      void* values = isDate ? dates(set, i) : data(set, i);
      const int32_t* length = lengths(set, i);
      // A column counts as null when the row's status is not 0, when length or data is missing, or
      // when the length says so. The value pointer is read only after these tests.
      const bool null = status(set, 1) != 0 || !length || length[0] == RQ_NULL_DATA || !values;
      // Dates arrive as a structure, not as text. The word "date" merely marks them as not empty
      // for the next test and is not stored.
      const std::string text = null ? std::string() : isDate ? std::string("date") : Trim(static_cast<char*>(values));
      // Blank text is cleared like a null, so a number column holding only spaces does not become
      // 0. Types -4, -3 and -2 have a variable but their contents are not carried over.
      if (text.empty() || type == -4 || type == -3 || type == -2) {
        rec->DataClear(code);
        continue;
      }
      _variant_t v;
      switch (type) {
        case -7:
          v = _variant_t(com::LONG(text == "1" ? 1 : 2), VT_I4);
          break;
        case -6:
        case -5:
        case 2:
        case 4:
        case 5: {
          long long n = 0;
          // std::from_chars does not accept a leading plus sign, so it is skipped: "+15" is read
          // from the 1. It also ignores the locale.
          std::from_chars(text.data() + (text[0] == '+'), text.data() + text.size(), n);
          // Clamped before the cast, so a value too large for the variable becomes the nearest
          // limit instead of wrapping round: 3000000000 is stored as 2147483647.
          v = _variant_t(static_cast<com::LONG>(std::clamp<long long>(n, INT32_MIN, INT32_MAX)), VT_I4);
          break;
        }
        case 3:
        case 6:
        case 7:
        case 8: {
          double d = 0;
          std::from_chars(text.data() + (text[0] == '+'), text.data() + text.size(), d);
          v = _variant_t(d, VT_R8);
          break;
        }
        case 9:
        case 10:
        case 11: {
          const RQ_Timestamp& t = static_cast<RQ_Timestamp*>(values)[0];
          v = TimestampToDate(t.year, t.month, t.day, t.hour, t.minute, t.second);
          break;
        }
        default:
          v = ks_client::Text(std::string_view(text));
          break;
      }
      rec->SetData(code, v);
    }
    // The record joins the matrix after its columns have been handled, so the dataset does not
    // receive a partly filled row.
    matrix->AddRecord(rec.Get());
  }
  // Tested before the fetch result, so a stop ends without an error message. The set is closed
  // before its matrix is removed.
  if (stopped_) {
    closeSet(set);
    RemoveHalfRead(dataset, std::move(matrix));
    return false;
  }
  // The error is read before closeSet, as further calls into the library might replace it.
  if (!fetched) ReportError(name);
  closeSet(set);
  return fetched;
}

}  // namespace quorin
