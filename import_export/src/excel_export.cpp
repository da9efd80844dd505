// The MS Excel export (see excel_export.h).
#include "import_export/excel_export.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "com/bstr.h"
#include "com/variant.h"
#include "files/file_ops.h"
#include "files/replacement_file.h"
#include "files/system_error.h"
#include "odbc_link/db_error_text.h"
#include "ks_client/objects.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_files.h"
#include "schema/register_codes.h"
#include "text/text.h"

namespace import_export {

using com::LONG;

namespace {

constexpr std::size_t kMaxColumns = 256;       // a worksheet's columns
constexpr LONG kMaxDataRows = 65535;           // a worksheet's rows under the header row
constexpr std::size_t kNameLimit = 64;         // characters of a name looked at
constexpr std::size_t kTextLimit = 32000;      // characters of a text written
const char kExcelDriver[] = "Microsoft Excel Driver (*.xls)";

// SQL types of the columns and their type names.
constexpr int kSqlVarchar = 12, kSqlInteger = 4, kSqlDouble = 8, kSqlTimestamp = 9;

const char* TypeName(int sqlType) {
  switch (sqlType) {
    case -1:
    case kSqlVarchar: return "TEXT";
    case kSqlInteger: return "int";
    case kSqlDouble: return "double";
    case kSqlTimestamp: return "timestamp";
    default: return "";
  }
}

std::u16string FromBstr(com::BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

LONG CodeOf(IKSMatrix* m) {
  LONG c = 0;
  m->GetCode(&c);
  return c;
}

// What a column writes, from the variable's type word.
struct Column {
  IKSVariable* variable = nullptr;
  int sqlType = kSqlTimestamp;
  bool multi = false;
  bool noValueType = false;  // a vector or back-link variable: always ''
};

Column ColumnOf(IKSVariable* v) {
  LONG type = 0;
  v->GetType(&type);
  Column c;
  c.variable = v;
  c.multi = (type & VT_MULTI_DATA) != 0;
  c.noValueType = (type & (VT_VALUES_VECTOR | VT_BACKLINK)) != 0;
  const LONG base = type & VT_TYPE_MASK;
  if (c.noValueType)
    c.sqlType = kSqlTimestamp;
  else if (base & VT_STRING)
    c.sqlType = kSqlVarchar;
  else if (base & VT_LONG)
    c.sqlType = kSqlInteger;
  else if (base & VT_DOUBLE)
    c.sqlType = kSqlDouble;
  else
    c.sqlType = kSqlTimestamp;
  return c;
}

std::string Utf8(std::u16string_view s) { return text::Utf16ToUtf8(s); }

std::string Quoted(std::u16string_view s) { return "'" + Utf8(QuoteSqlText(s, kTextLimit)) + "'"; }

// A value as text (a dictionary value for a choice); empty when none.
bool TextOf(const VARIANT& v, std::u16string& out) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return false;
  if (v.vt == VT_BSTR) {
    out = FromBstr(v.bstrVal);
    return true;
  }
  _variant_t converted;
  if (FAILED(VariantChangeType(&converted, &v, 0, VT_BSTR))) return false;
  out = FromBstr(converted.bstrVal);
  return true;
}

// The SQL text of one cell.
std::string ValueSql(const Column& c, LONG record) {
  LONG count = 0;
  if (!c.noValueType) c.variable->GetDataCount(record, &count);
  if (count <= 0 || c.noValueType) return c.sqlType == kSqlVarchar || c.noValueType ? "''" : "Null";
  if (c.sqlType == kSqlVarchar) {
    if (!c.multi) {
      _variant_t v;
      std::u16string text;
      if (c.variable->GetDataByValue(record, &v) == S_OK && TextOf(v, text)) return Quoted(text);
      return "''";
    }
    std::string out = "'";
    for (LONG k = 1; k <= count; ++k) {
      _variant_t v;
      std::u16string text;
      if (c.variable->GetDataByIndexByValue(record, k, &v) != S_OK) continue;
      TextOf(v, text);
      if (out.size() > 1) out += '~';
      out += Utf8(QuoteSqlText(text, kTextLimit));
    }
    return out + "'";
  }
  // A number or a date: its (first) value. A number or date variable that
  // holds several values (none in the standard register) writes the first.
  _variant_t v;
  if (c.variable->GetDataByIndexByValue(record, 1, &v) != S_OK) return "Null";
  if (c.sqlType == kSqlTimestamp) {
    _variant_t d;
    if (v.vt != VT_DATE && FAILED(VariantChangeType(&d, &v, 0, VT_DATE))) return "Null";
    const std::u16string text = FormatDate(v.vt == VT_DATE ? v.date : d.date);
    return text.empty() ? "Null" : "'" + Utf8(text) + "'";
  }
  if (c.sqlType == kSqlInteger && (v.vt == VT_I4 || v.vt == VT_I2)) return std::to_string(v.vt == VT_I4 ? v.lVal : v.iVal);
  _variant_t r;
  if (FAILED(VariantChangeType(&r, &v, 0, VT_R8)) || !std::isfinite(r.dblVal)) return "Null";
  return FormatExcelNumber(r.dblVal);
}

// A database object of Sorrel, removed on every way out.
class Database {
 public:
  explicit Database(const SorrelApi& api) : api_(api), db_(api.CreateDatabase()) {}
  ~Database() { Remove(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  RQ_Database* get() const { return db_; }
  void Remove() {
    if (db_) api_.RemoveDatabase(db_);
    db_ = nullptr;
  }

 private:
  const SorrelApi& api_;
  RQ_Database* db_;
};

class Exporter {
 public:
  Exporter(IKSDataset* dataset, const SorrelApi& api, ExcelExportHost& host, std::string dataSource,
           std::string connect)
      : dataset_(dataset), api_(api), host_(host), dataSource_(std::move(dataSource)), connect_(std::move(connect)) {}

  // Writes every matrix; false when the export had to stop (a connection
  // that could not be opened, after its message, or the user's stop).
  bool Run() {
    using namespace RegisterCodes;
    if (dataset_->GetMatrix(MATRIX_PATIENTS, patients_.Put()) != S_OK || !patients_) return false;
    patients_->GetRecordsCount(&cards_);
    const LONG fixedCodes[4] = {PAT_SURNAME, PAT_FIRST_NAME, PAT_PATRONYMIC, PAT_BIRTH_DATE};
    for (int k = 0; k < 4; ++k) patients_->GetVariable(fixedCodes[k], fixed_[k].Put());
    patients_->GetVariable(PAT_DYNAMICS, yearly_.Put());
    dataset_->GetMatrix(MATRIX_DYNAMICS, dynamics_.Put());

    std::vector<ComPtr<IKSMatrix>> matrices;
    ks_client::SnapshotMatrices(dataset_, &matrices);
    std::vector<std::pair<IKSMatrix*, std::u16string>> sheets;
    for (const auto& m : matrices) {
      std::u16string name = ks_client::Name(m.Get());
      if (name == u"Динамика" || name == u"Количество населения") continue;
      sheets.emplace_back(m.Get(), std::move(name));
    }
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      host_.SheetBegins(static_cast<int>(sheets.size() - i));
      if (!ExportMatrix(sheets[i].first, sheets[i].second)) return false;
    }
    return true;
  }

  // The row limit, told once for the whole export with the sheets it cut.
  void ReportCutSheets() {
    if (cutSheets_.empty()) return;
    std::u16string names;
    for (const std::u16string& name : cutSheets_) names += (names.empty() ? u"" : u", ") + name;
    host_.ShowMessage(
        u"Количество создаваемых строк превышает ограничение MS Excel (65 536). Строки начиная с 65 537 не будут "
        u"экспортированы.\n" +
        std::u16string(cutSheets_.size() == 1 ? u"Лист: " : u"Листы: ") + names);
  }

  bool Aborted() const { return aborted_; }

 private:
  void ReportError() {
    const char* text = nullptr;
    const int code = api_.GetLastError(&text);
    for (const std::u16string& m : DbErrorMessages(code, text::Utf8ToUtf16(text ? text : ""))) host_.ShowMessage(m);
  }

  // One sheet; false when the export must stop.
  bool ExportMatrix(IKSMatrix* matrix, const std::u16string& matrixName) {
    const bool vector = CodeOf(matrix) != RegisterCodes::MATRIX_PATIENTS;
    std::vector<ComPtr<IKSVariable>> variables;
    ks_client::SnapshotVariables(matrix, &variables);

    Database db(api_);
    if (!db.get() || !api_.OpenDatabase(dataSource_.empty() ? nullptr : dataSource_.c_str(), 0, 0, connect_.c_str(),
                                        1, db.get())) {
      const char* text = nullptr;
      if (api_.GetLastError(&text) == 0) {
        host_.ShowMessage(u"Не удается открыть файл для экспорта.");
        return true;
      }
      // The driver refused the connection: the next sheets would meet the
      // same refusal.
      ReportError();
      return false;
    }
    current_ = db.get();
    // The driver asks the progress while it reads the workbook back (at the
    // first statement) and while it writes it on close (a driver that
    // refuses the attribute just works without it).
    api_.SetProgressCallback(db.get(), &Exporter::DriverProgress, this);
    host_.Status(u"Экспорт в файл MS Excel");
    const long long size = static_cast<long long>(variables.size()) + cards_;
    host_.SetRange(0, static_cast<int>(std::min<long long>(size, INT32_MAX)));

    // Columns: the card's four for a vector sheet, then one per variable
    // while the sheet has room.
    std::string columns;
    std::size_t columnCount = 0;
    auto addColumn = [&](const std::u16string& name, int sqlType) {
      if (!columns.empty()) columns += ',';
      columns += "[" + Utf8(MakeExcelColumnName(name, kNameLimit)) + "] " + TypeName(sqlType);
      ++columnCount;
    };
    ComPtr<IKSVariable> link;
    if (vector) {
      addColumn(u"Фамилия", kSqlVarchar);
      addColumn(u"Имя", kSqlVarchar);
      addColumn(u"Отчество", kSqlVarchar);
      addColumn(u"Дата рождения", kSqlTimestamp);
      matrix->GetLinkVariable(link.Put());
    }
    std::vector<Column> written;
    for (const auto& v : variables) {
      if (columnCount >= kMaxColumns) {
        host_.ShowMessage(
            u"Количество создаваемых столбцов превышает ограничение MS Excel (256). Столбцы начиная с 257 не будут "
            u"экспортированы.");
        break;
      }
      std::u16string name = ks_client::Name(v.Get());
      if (name == u"Тип СД") {
        LONG code = 0;
        v->GetCode(&code);
        name += u" вторичная - " + text::Utf8ToUtf16(std::to_string(static_cast<unsigned long>(code)));
      }
      const Column c = ColumnOf(v.Get());
      addColumn(name, c.sqlType);
      written.push_back(c);
      host_.Step();
      if (host_.Aborted()) aborted_ = true;
      if (aborted_) break;
    }

    const std::string table = "[" + Utf8(MakeExcelColumnName(matrixName, kNameLimit)) + "]";
    bool ok = !aborted_ && Execute("CREATE TABLE " + table + "(" + columns + ")");

    // Rows, counted against the sheet's room.
    LONG rows = 0;
    auto insert = [&](const std::string& head, LONG record) {
      if (rows >= kMaxDataRows) {
        cutSheets_.push_back(MakeExcelColumnName(matrixName, kNameLimit));
        return false;
      }
      std::string sql = "INSERT INTO " + table + " VALUES(" + head;
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (i > 0 || !head.empty()) sql += ',';
        sql += ValueSql(written[i], record);
      }
      sql += ")";
      if (!Execute(sql)) return false;
      ++rows;
      return true;
    };
    for (LONG card = 1; ok && card <= cards_; ++card) {
      LONG in = 0;
      patients_->IsRecordInCurrent(card, &in);
      if (in) {
        if (!vector) {
          ok = insert(std::string(), card);
        } else if (link) {
          const std::string head = CardHead(card);
          for (LONG year : Yearly(card)) {
            LONG count = 0;
            link->GetDataCount(year, &count);
            for (LONG k = 1; ok && k <= count; ++k) {
              _variant_t entry;
              if (link->GetDataByIndex(year, k, &entry) == S_OK && entry.vt == VT_I4) ok = insert(head, entry.lVal);
            }
            if (!ok) break;
          }
        }
      }
      host_.Step();
      // A stop comes between two cards (every row of a card is written).
      if (host_.Aborted()) {
        aborted_ = true;
        break;
      }
    }

    host_.HideProgress();
    if (host_.Aborted()) aborted_ = true;
    // The driver writes the workbook when the connection closes. Its
    // questions meanwhile (DriverProgress) step the progress, the bar
    // hidden: they read the keys pressed since the hide, and a stop ends
    // the write and the export as any stop (after a stop between two cards
    // the write stops at its first question). A workbook it could not write
    // (a full disk) ends the export with one message: the sheets after it
    // would fail the same way, and the file holds only the sheets written
    // before.
    api_.CloseDatabase(db.get());
    const char* text = nullptr;
    const bool saved = api_.GetLastError(&text) == 0;
    const std::string why = text ? text : "";
    current_ = nullptr;
    db.Remove();
    if (progressFailure_) std::rethrow_exception(std::exchange(progressFailure_, nullptr));
    if (aborted_) return false;
    if (!saved) {
      host_.ShowMessage(u"Ошибка при экспорте матрицы данных." + (why.empty() ? u"" : u"\n" + text::Utf8ToUtf16(why)));
      return false;
    }
    return true;
  }

  // The driver's question during the write of the workbook: one step of
  // the progress (which reads the keys); 0 stops the write. Nothing may
  // leave it through the driver: a failure of the host stops the write and
  // is thrown again after the close.
  static int32_t DriverProgress(void* context) {
    auto* self = static_cast<Exporter*>(context);
    if (self->aborted_ || self->progressFailure_) return 0;
    try {
      self->host_.Step();
      if (self->host_.Aborted()) self->aborted_ = true;
    } catch (...) {
      self->progressFailure_ = std::current_exception();
      return 0;
    }
    return self->aborted_ ? 0 : 1;
  }

  // Runs one statement; a refusal is shown, but not a statement the user
  // stopped (the driver reads the workbook back at the sheet's first
  // statement, asking DriverProgress).
  bool Execute(const std::string& sql) {
    if (api_.ExecuteSQL(sql.c_str(), current_)) return true;
    if (!aborted_) ReportError();
    return false;
  }

  // The card's four values, for the rows of a vector sheet.
  std::string CardHead(LONG card) {
    std::string head;
    for (int k = 0; k < 3; ++k) {
      Column c;
      c.variable = fixed_[k].Get();
      c.sqlType = kSqlVarchar;
      head += (c.variable ? ValueSql(c, card) : "''") + ",";
    }
    Column birth;
    birth.variable = fixed_[3].Get();
    birth.sqlType = kSqlTimestamp;
    head += birth.variable ? ValueSql(birth, card) : "Null";
    return head;
  }

  // The card's yearly records that the current selection of matrix 2 holds.
  std::vector<LONG> Yearly(LONG card) {
    std::vector<LONG> out;
    LONG count = 0;
    if (yearly_) yearly_->GetDataCount(card, &count);
    for (LONG j = 1; j <= count; ++j) {
      _variant_t v;
      if (yearly_->GetDataByIndex(card, j, &v) != S_OK || v.vt != VT_I4) continue;
      LONG in = 1;
      if (dynamics_) dynamics_->IsRecordInCurrent(v.lVal, &in);
      if (in) out.push_back(v.lVal);
    }
    return out;
  }

  IKSDataset* dataset_;
  const SorrelApi& api_;
  ExcelExportHost& host_;
  bool aborted_ = false;
  std::exception_ptr progressFailure_;  // thrown by the host inside DriverProgress
  std::string dataSource_, connect_;
  ComPtr<IKSMatrix> patients_, dynamics_;
  ComPtr<IKSVariable> fixed_[4], yearly_;
  LONG cards_ = 0;
  RQ_Database* current_ = nullptr;
  std::vector<std::u16string> cutSheets_;  // sheets the row limit cut, in order
};

// A connection string value in braces when it holds a character that would
// end it or start a brace.
std::string Braced(const std::string& v) {
  if (v.find_first_of(";{}") == std::string::npos && (v.empty() || v.front() != ' ')) return v;
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}

}  // namespace

bool BindSorrel(const std::function<void*(const char*)>& resolve, SorrelApi* api) {
  if (!resolve || !api) return false;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(resolve(name));
    return fn != nullptr;
  };
  bool ok = true;
  ok &= bind(api->SQLDataSources, "RQ_SQLDataSources");
  ok &= bind(api->SQLDrivers, "RQ_SQLDrivers");
  ok &= bind(api->CreateDatabase, "RQ_CreateDatabase");
  ok &= bind(api->OpenDatabase, "RQ_OpenDatabase");
  ok &= bind(api->ExecuteSQL, "RQ_ExecuteSQL");
  ok &= bind(api->CloseDatabase, "RQ_CloseDatabase");
  ok &= bind(api->RemoveDatabase, "RQ_RemoveDatabase");
  ok &= bind(api->GetLastError, "RQ_GetLastError");
  ok &= bind(api->SetProgressCallback, "RQ_SetProgressCallback");
  return ok;
}

std::string FormatExcelNumber(double value) {
  if (!std::isfinite(value)) return "Null";
  if (value == 0) return "0.";
  // 15 significant digits, rounded once: "d.dddddddddddddde+xx".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  std::string s(buf, r.ptr);
  std::string sign;
  if (s.front() == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const std::size_t e = s.find('e');
  const int exponent = std::atoi(s.c_str() + e + 1);
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);  // 15 digits
  auto stripped = [](std::string fraction) {
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return fraction;
  };
  if (exponent >= -1 && exponent <= 13) {
    if (exponent < 0) return sign + "0." + stripped(digits);
    return sign + digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
           stripped(digits.substr(static_cast<std::size_t>(exponent) + 1));
  }
  if (exponent == 14) return sign + digits;
  char exp[16];
  std::snprintf(exp, sizeof exp, "%c%03d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + digits.substr(0, 1) + "." + stripped(digits.substr(1)) + "e" + exp;
}

std::u16string MakeExcelColumnName(std::u16string_view name, std::size_t maximum) {
  std::u16string out;
  const std::size_t n = std::min(name.size(), maximum);
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = name[i];
    const bool keep = c == u' ' || c == u'_' || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                      (c >= u'0' && c <= u'9' && !out.empty()) || (c >= u'А' && c <= u'я') || c == u'~' ||
                      c == u'-';
    if (keep) out.push_back(c);
  }
  return out;
}

std::u16string QuoteSqlText(std::u16string_view text, std::size_t maximum) {
  std::size_t n = std::min(text.size(), maximum);
  // A character outside the basic plane is never cut in half.
  if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::u16string out;
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(text[i]);
    if (text[i] == u'\'') out.push_back(u'\'');
  }
  return out;
}

std::vector<std::u16string> DbErrorMessages(int code, std::u16string_view text) {
  const std::u16string own(text);
  if (code == -1) return {u"Операция невозможна. Сообщение об ошибке выдается посредством ::SQLError.", own};
  const std::u16string_view fixed = sorrel::DbErrorText(code);
  if (fixed.empty()) return {u"Unknown SQL error", own};
  return {std::u16string(fixed)};
}

ExcelExportResult ExportExcel(IKSDataset* dataset, const SorrelApi* sorrel, ExcelExportHost& host) {
  if (!sorrel) {
    host.ShowMessage(u"Не обнаружена библиотека обена данными sorrel.dll.");
    return ExcelExportResult::Failed;
  }
  if (!dataset) return ExcelExportResult::Failed;
  // The data source, else the driver named in the connect string.
  std::string dataSource;
  bool driverOnly = false;
  if (sorrel->SQLDataSources("Excel Files"))
    dataSource = "Excel Files";
  else if (sorrel->SQLDataSources("Файлы Excel"))
    dataSource = "Файлы Excel";
  else if (sorrel->SQLDrivers(kExcelDriver))
    driverOnly = true;
  else {
    host.ShowMessage(u"Драйвер MS Excel не обнаружен.");
    return ExcelExportResult::Failed;
  }

  const std::string chosen = host.ChooseFile();
  if (chosen.empty()) return ExcelExportResult::Cancelled;
  // A workbook chosen through a symbolic link is written through it: the
  // file it names is replaced (and checked below), the link stays.
  std::string target;
  if (files::FollowLinks(chosen, &target) != 0) {
    host.ShowMessage(u"Не удается открыть файл для экспорта.");
    return ExcelExportResult::Failed;
  }
  if (IsOpenRegisterFile(dataset, target)) {
    host.ShowMessage(u"Выбранный файл - файл открытого регистра. Экспорт в него невозможен.");
    return ExcelExportResult::Failed;
  }
  // The workbook is built in a new file beside the target, private and
  // locked until it is renamed over the target, so that the clean-up of
  // dead leftovers (of another export, say) never takes it. A target that
  // is a folder, no regular file or may not be written is refused here,
  // before anything is exported; leftovers of exports that died half way
  // are removed. The driver takes the empty file for a new workbook and
  // writes it in place, its owner being this process.
  files::ReplacementFile workbook;
  if (workbook.Open(target) != 0) {
    host.ShowMessage(u"Не удается открыть файл для экспорта.");
    return ExcelExportResult::Failed;
  }

  std::string connect = "ODBC;";
  if (driverOnly) connect += std::string("Driver={") + kExcelDriver + "};";
  connect += "DBQ=" + Braced(workbook.TempPath());
  Exporter exporter(dataset, *sorrel, host, dataSource, connect);
  bool completed = false;
  try {
    completed = exporter.Run();
    if (completed) exporter.ReportCutSheets();
  } catch (const std::exception&) {
    // A failure outside the driver's statements (the register could not be
    // read, memory ran out): the export stops and leaves no workbook.
    host.ShowMessage(u"Ошибка при экспорте матрицы данных.");
  }
  host.HideProgress();
  if (exporter.Aborted()) {
    // A workbook stopped halfway is not put in place of the chosen file.
    workbook.Discard();
    host.StatusAborted();
    return ExcelExportResult::Aborted;
  }
  // The driver wrote the workbook into the file when a sheet was made.
  struct stat st {};
  const bool wrote = ::stat(workbook.TempPath().c_str(), &st) == 0 && st.st_size > 0;
  if (!completed || !wrote) {
    workbook.Discard();
    return ExcelExportResult::Failed;
  }
  if (const int rc = workbook.Commit(); rc != 0) {
    host.ShowMessage(u"Не удается открыть файл для экспорта.");
    host.ShowMessage(text::Utf8ToUtf16(files::SystemErrorText(rc)));
    return ExcelExportResult::Failed;
  }
  // In place; the folder's flush after the rename failed: written, only
  // not yet confirmed on the disk.
  if (const int notSafe = workbook.NotSafe())
    host.ShowMessage(text::Utf8ToUtf16(
        "Файл " + chosen +
        " записан, но система не подтвердила его сохранение на диске: " + files::SystemErrorText(notSafe)));
  return ExcelExportResult::Exported;
}

}  // namespace import_export
