// The dBase III export (see dbf_export.h).
#include "import_export/dbf_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "com/bstr.h"
#include "com/variant.h"
#include "files/failure_points.h"
#include "files/file_ops.h"
#include "files/paths.h"
#include "files/replacement_file.h"
#include "files/system_error.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_files.h"
#include "schema/register_codes.h"
#include "text/text.h"

namespace import_export {

using com::LONG;

namespace {

constexpr int kTextWidth = 50;
constexpr int kNumberWidth = 20;
constexpr int kDateWidth = 8;
// The five fields that name the card, at the head of every table.
constexpr int kFixedHeaderBytes = 32 + 5 * 32 + 1;
constexpr int kFixedRecordBytes = 1 + 20 + 50 + 50 + 50 + 8;

LONG BaseType(IKSVariable* v) {
  LONG type = 0;
  v->GetType(&type);
  return type & 0xFF;
}

LONG Code(IKSVariable* v) {
  LONG code = 0;
  v->GetCode(&code);
  return code;
}

LONG MatrixCode(IKSVariable* v) {
  ComPtr<IKSMatrix> m;
  LONG code = 0;
  if (v->GetParent(m.Put()) == S_OK && m) m->GetCode(&code);
  return code;
}

std::u16string Name(IKSVariable* v) {
  com::BSTR name = nullptr;
  v->GetName(&name);
  std::u16string out = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
  SysFreeString(name);
  return out;
}

std::u16string DatasetName(IKSDataset* d) {
  com::BSTR name = nullptr;
  d->GetName(&name);
  std::u16string out = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
  SysFreeString(name);
  if (out.empty()) {
    d->GetSourceFileName(&name);
    if (name) out.assign(name, SysStringLen(name));
    SysFreeString(name);
  }
  return out;
}

char FieldType(LONG base) {
  if (base & VT_STRING) return 'C';
  if (base & VT_DATETIME) return 'D';
  return 'N';
}

int FieldWidth(LONG base) {
  if (base & VT_STRING) return kTextWidth;
  if (base & VT_DATETIME) return kDateWidth;
  return kNumberWidth;
}

// `text` cut to `width` bytes and padded with blanks.
void PutField(std::string& out, std::string_view text, int width) {
  const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(width));
  out.append(text.data(), n);
  out.append(static_cast<size_t>(width) - n, ' ');
}

std::string DoubleText(double value) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  if (std::strcmp(buf, "-0.00") == 0) return "0.00";
  return buf;
}

// The section's name without its first parenthesised part, and without the
// blanks that were left at either end ("Артериальное давление (мм рт. ст.)"
// gives "Артериальное давление").
std::u16string SectionFileName(std::u16string name) {
  const size_t open = name.find(u'(');
  if (open != std::u16string::npos) {
    const size_t close = name.find(u')');
    if (close == std::u16string::npos) name.erase(open, 1);
    else if (close > open) name.erase(open, close - open + 1);
  }
  const size_t first = name.find_first_not_of(u' ');
  if (first == std::u16string::npos) name.clear();
  else name = name.substr(first, name.find_last_not_of(u' ') - first + 1);
  // A name is one path component: a separator in it must not lead elsewhere.
  for (char16_t& c : name)
    if (c == u'/') c = u'_';
  return name;
}

// How many bytes of a table may wait for the disk: a table is synced as it
// grows, so that a stop (which keeps the tables written so far) and the end
// of the export wait only for the last few megabytes.
constexpr std::uint64_t kSyncBytes = std::uint64_t(16) << 20;

// One output file: the table's new file beside its target, written through
// a buffer. The new file is private and locked until it is in place
// (files::ReplacementFile), so no one reads a half-written table and the
// clean-up of dead leftovers, of this process or another, never takes it.
struct OutFile {
  files::ReplacementFile file;
  std::string buffer;
  uint32_t records = 0;
  int error = 0;
  std::uint64_t unsynced = 0;  // bytes written since the last sync

  bool Flush() {
    if (files::failure_points::Hit("dbf-export.write")) {
      error = EIO;
      return false;
    }
    if (const int rc = file.Write(buffer.data(), buffer.size())) {
      error = rc;
      return false;
    }
    unsynced += buffer.size();
    buffer.clear();
    if (unsynced >= kSyncBytes) {
      unsynced = 0;
      // A failure is kept here: a later sync of the file would not tell it
      // again.
      if (files::failure_points::Hit("dbf-export.sync")) {
        error = EIO;
        return false;
      }
      if (::fdatasync(file.Descriptor()) != 0 && errno != EINVAL && errno != EROFS) {
        error = errno;
        return false;
      }
    }
    return true;
  }
  bool Put(std::string_view bytes) {
    buffer.append(bytes);
    return buffer.size() < (1u << 16) || Flush();
  }
  // The end byte and the record count: the file is complete, still beside
  // its target.
  bool Complete() {
    // A file that already failed to write is incomplete.
    if (error != 0 || !file.IsOpen()) return false;
    buffer.push_back('\x1A');
    if (!Flush()) return false;
    unsigned char count[4] = {static_cast<unsigned char>(records), static_cast<unsigned char>(records >> 8),
                              static_cast<unsigned char>(records >> 16), static_cast<unsigned char>(records >> 24)};
    const ssize_t n = ::pwrite(file.Descriptor(), count, 4, 4);
    if (n != 4) {
      error = n < 0 ? errno : EIO;
      return false;
    }
    return true;
  }
  // A complete file replaces its target (flushed first, keeping the
  // target's mode). Once it is in place the table is written, also when the
  // folder's flush after the rename failed: *notSafe then holds its errno.
  bool Replace(int* notSafe) {
    if (const int rc = file.Commit()) {
      error = rc;
      return false;
    }
    *notSafe = file.NotSafe();
    return true;
  }
  // Whatever way the export ends, no new file stays behind (the
  // ReplacementFile removes one not in place).
  void Discard() { file.Discard(); }
};

void PutDescriptor(std::string& out, const std::string& name, char type, int width, int decimals) {
  char d[32] = {};
  std::memcpy(d, name.data(), std::min<size_t>(name.size(), 10));
  d[11] = type;
  d[16] = static_cast<char>(width);
  d[17] = static_cast<char>(decimals);
  out.append(d, 32);
}

std::string Header(const DbfTable& table, const DateParts& today) {
  int widths = 0;
  for (IKSVariable* v : table.fields) widths += FieldWidth(BaseType(v));
  const int headerLength = kFixedHeaderBytes + 32 * static_cast<int>(table.fields.size());
  const int recordLength = kFixedRecordBytes + widths;
  char h[32] = {};
  h[0] = 0x03;
  h[1] = static_cast<char>(today.year - 1900);
  h[2] = static_cast<char>(today.month);
  h[3] = static_cast<char>(today.day);
  h[8] = static_cast<char>(headerLength & 0xFF);
  h[9] = static_cast<char>((headerLength >> 8) & 0xFF);
  h[10] = static_cast<char>(recordLength & 0xFF);
  h[11] = static_cast<char>((recordLength >> 8) & 0xFF);
  std::string out(h, 32);
  PutDescriptor(out, "N", 'N', 20, 0);
  PutDescriptor(out, "SURNAME", 'C', 50, 0);
  PutDescriptor(out, "FIRST_NAME", 'C', 50, 0);
  PutDescriptor(out, "SEC_NAME", 'C', 50, 0);
  PutDescriptor(out, "DATE_BIRTH", 'D', 8, 0);
  for (IKSVariable* v : table.fields) {
    const LONG base = BaseType(v);
    PutDescriptor(out, DbfFieldName(MatrixCode(v), Code(v)), FieldType(base), FieldWidth(base),
                  (base & VT_STRING) || (base & VT_DATETIME) || !(base & VT_DOUBLE) ? 0 : 2);
  }
  out.push_back('\x0D');
  return out;
}

std::u16string ErrorText(int error) { return text::Utf8ToUtf16(files::SystemErrorText(error)); }

// The folder as the file system sees it: the current folder when empty.
std::string FolderPath(const std::string& folder) { return folder.empty() ? std::string(".") : folder; }

// Why no table can be made in `folder`: an errno value, 0 when it is a
// folder this process may create files in.
int FolderProblem(const std::string& folder) {
  const std::string dir = FolderPath(folder);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The message of a table that cannot be made: what failed, then the path
// and the reason.
std::u16string CreateFailure(const std::string& path, const std::u16string& reason) {
  return u"Ошибка при создании файла для вывода.\n" + text::Utf8ToUtf16(path) + u": " + reason;
}

// Why a table's file cannot be replaced (the errno of ReplacementFile::Open)
// in words: a pipe or a device would be taken away by the new table.
std::u16string OpenFailureText(int error) {
  return error == EINVAL ? std::u16string(u"это не обычный файл") : ErrorText(error);
}

// A table in place whose folder the system did not flush: written, but not
// yet known to be safe on the disk.
std::u16string NotSafeText(const std::string& path, int error) {
  return u"Файл " + text::Utf8ToUtf16(path) + u" записан, но система не подтвердила его сохранение на диске: " +
         ErrorText(error);
}

}  // namespace

std::string DbfFieldName(LONG matrixCode, LONG code) {
  static const std::map<std::pair<LONG, LONG>, const char*> kNames = [] {
    std::map<std::pair<LONG, LONG>, const char*> m;
    const char* patients[] = {nullptr,      "ESTABLISH",  "OKPO",       "CODE",       "DT_ACCOUNT", "NUMBER",
                              nullptr,      nullptr,      nullptr,      "SEX",        nullptr,      "POSTAL_IND",
                              "TELEPHONE",  "REGION",     "CITY",       "DISTRICT",   "ADDRESS",    "YEAR_DIAGN",
                              "YEAR_INSUL", "DT_OUT",     "REASON_OUT", "DT_DEATH",   "WHY_DEATH",  "DISEASE",
                              "INFO_DEATH"};
    for (LONG c = 1; c < static_cast<LONG>(std::size(patients)); ++c)
      if (patients[c]) m[{1, c}] = patients[c];
    m[{1, 101}] = "PRIVELEGE";
    const std::vector<std::vector<const char*>> sections = {
        {"DOCTOR", "TEL_DOCTOR"},
        {"STATURE", "WEIGHT"},
        {"SYSTOL", "DIASYSTOL"},
        {"HBA1", "HBA1C", "KREATININ", "MIKROALBUM", "PROTEINUR", "GEN_HOLEST", "ALF_HOLEST", "TRIGLIT"},
        {"PREGNANCY"},
        {"DIABETES"},
        {"DIET"},
        {"SELF_VERIF"},
        {"STATIONARY", "DISPENSARY", "GIPOGLIKEM", "KETOATITOZ"},
        {"INVALID", "REASON_INV", "YEAR_SET", "YEAR_REMOV"},
        {"COMPLIC", "STAGE", "YEAR_COMPL"},
        {"MEDICATION", "NAME", "DOSE", "PACKING"},
        {"TYPE_INSUL", "NAME_INSUL", "DOSE", "PACKING"},
    };
    for (size_t s = 0; s < sections.size(); ++s) {
      const LONG matrix = static_cast<LONG>(s) + 3;
      m[{matrix, 1}] = "DT_RECORD";
      for (size_t k = 0; k < sections[s].size(); ++k) m[{matrix, static_cast<LONG>(k) + 2}] = sections[s][k];
    }
    return m;
  }();
  auto it = kNames.find({matrixCode, code});
  if (it != kNames.end()) return it->second;
  return "FIELD_" + std::to_string(static_cast<unsigned long>(static_cast<com::ULONG>(code)));
}

std::string FormatDbfValue(IKSVariable* indicator, LONG record) {
  const LONG base = BaseType(indicator);
  LONG count = 0;
  indicator->GetDataCount(record, &count);
  std::u16string joined;
  const size_t limit = (base & VT_STRING) ? kTextWidth : (base & VT_DATETIME) ? SIZE_MAX : kNumberWidth;
  for (LONG k = 1; k <= count; ++k) {
    _variant_t v;
    if (FAILED(indicator->GetDataByIndexByValue(record, k, &v))) continue;
    std::u16string piece;
    switch (v.vt) {
      case VT_BSTR:
        if (v.bstrVal) piece.assign(v.bstrVal, SysStringLen(v.bstrVal));
        break;
      case VT_DATE: {
        DateParts p;
        if (!PartsFromDate(v.date, &p)) break;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%4u%02u%02u", static_cast<unsigned>(p.year), static_cast<unsigned>(p.month),
                      static_cast<unsigned>(p.day));
        piece = text::Utf8ToUtf16(buf);
        break;
      }
      case VT_R8:
        if (std::isfinite(v.dblVal)) piece = text::Utf8ToUtf16(DoubleText(v.dblVal));
        break;
      case VT_I4:
        piece = text::Utf8ToUtf16(std::to_string(v.lVal));
        break;
      default:
        break;
    }
    if (piece.empty()) continue;
    const size_t before = joined.size();
    if (!joined.empty()) joined += u';';
    joined += piece;
    if (joined.size() > limit) {
      // Text is cut; a number cut short would read as another number, so
      // numbers are kept whole and the ones that do not fit are left out.
      joined.resize((base & VT_STRING) ? limit : before);
      break;
    }
  }
  return text::Utf16ToCp866(joined);
}

std::vector<DbfTable> PlanDbfTables(IKSDataset* dataset, const std::vector<IKSVariable*>& chosen,
                                    const std::string& folder) {
  std::u16string name = DatasetName(dataset);
  const size_t slash = name.find_last_of(u"/\\");
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos) name.erase(dot);
  // The folder and the name are joined as a path, whether or not the folder
  // ends with "/"; no folder is the current one.
  const std::string prefix =
      folder.empty() ? text::Utf16ToUtf8(name) : files::JoinPath(folder, text::Utf16ToUtf8(name));

  std::vector<DbfTable> tables;
  int patient = -1;
  for (IKSVariable* v : chosen) {
    LONG type = 0;
    v->GetType(&type);
    if (type & VT_VALUES_VECTOR) {
      DbfTable t;
      t.section = v;
      t.path = prefix + "_" + text::Utf16ToUtf8(SectionFileName(Name(v))) + ".dbf";
      ComPtr<IKSMatrix> vm;
      if (v->GetVectorMatrix(vm.Put()) == S_OK && vm) {
        ComPtr<IKSVariable> f;
        for (HRESULT hr = vm->GetFirstVariable(f.Put()); hr == S_OK && f; hr = vm->GetNextVariable(f.Put())) {
          LONG ft = 0;
          f->GetType(&ft);
          if (!(ft & (VT_BACKLINK | VT_FUNCTION))) {
            t.fields.push_back(f.Get());
          }
        }
      }
      tables.push_back(std::move(t));
    } else {
      if (patient < 0) {
        patient = static_cast<int>(tables.size());
        DbfTable t;
        t.path = prefix + "_Общие сведения.dbf";
        tables.push_back(std::move(t));
      }
      tables[static_cast<size_t>(patient)].fields.push_back(v);
    }
  }
  return tables;
}

DbfExportResult ExportDbf(IKSDataset* dataset, const std::vector<IKSVariable*>& chosen, const std::string& folder,
                          DbfExportHost& host, const DateParts& today) {
  using namespace RegisterCodes;
  if (chosen.empty()) {
    host.ShowMessage(u"Выберите данные для экспорта.");
    return DbfExportResult::NotStarted;
  }
  ComPtr<IKSMatrix> m1;
  ComPtr<IKSContextManager> contexts;
  LONG selected = 0;
  if (dataset->GetMatrix(MATRIX_PATIENTS, m1.Put()) == S_OK && m1 &&
      m1->GetContextManager(contexts.Put()) == S_OK && contexts)
    contexts->GetRecordsCountInCurrent(&selected);
  if (selected <= 0) {
    host.ShowMessage(u"В текущей выборке нет записей.");
    return DbfExportResult::NotStarted;
  }
  // A folder that is not there or cannot take new files is refused before
  // anything is made, with the reason.
  if (const int problem = FolderProblem(folder)) {
    host.ShowMessage(CreateFailure(FolderPath(folder), ErrorText(problem)));
    return DbfExportResult::NotStarted;
  }
  host.Status(u"Экспорт данных");
  host.SetRange(0, selected + 1);

  std::vector<DbfTable> tables = PlanDbfTables(dataset, chosen, folder);
  std::vector<OutFile> out(tables.size());
  auto discardAll = [&] {
    for (OutFile& f : out) f.Discard();
  };
  // Every table's file is checked before any is written: a target that is
  // the open register, a folder, a pipe or a file this user may not write
  // refuses the export while every table is as it was. Opening a table's
  // new file also removes what exports that died half way left beside it.
  for (size_t i = 0; i < tables.size(); ++i) {
    std::u16string reason;
    if (IsOpenRegisterFile(dataset, tables[i].path))
      reason = u"это файл открытого регистра";
    else if (const int rc = out[i].file.Open(tables[i].path))
      reason = OpenFailureText(rc);
    if (!reason.empty()) {
      discardAll();
      host.ShowMessage(CreateFailure(tables[i].path, reason));
      return DbfExportResult::NotStarted;
    }
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!out[i].Put(Header(tables[i], today))) {
      discardAll();
      host.ShowMessage(CreateFailure(tables[i].path, ErrorText(out[i].error ? out[i].error : EIO)));
      return DbfExportResult::NotStarted;
    }
  }

  ComPtr<IKSVariable> fixed[4];
  const LONG fixedCodes[4] = {PAT_SURNAME, PAT_FIRST_NAME, PAT_PATRONYMIC, PAT_BIRTH_DATE};
  for (int k = 0; k < 4; ++k) m1->GetVariable(fixedCodes[k], fixed[k].Put());
  ComPtr<IKSVariable> yearly;
  m1->GetVariable(PAT_DYNAMICS, yearly.Put());

  bool aborted = false, failed = false;
  std::string row;
  for (LONG card = 0;;) {
    LONG next = 0;
    contexts->GetNextRecordInCurrent(card, &next);
    if (next <= 0) break;
    card = next;

    std::string head;
    PutField(head, std::to_string(card), kNumberWidth);
    for (int k = 0; k < 4; ++k)
      PutField(head, fixed[k] ? FormatDbfValue(fixed[k].Get(), card) : std::string(), k < 3 ? kTextWidth : kDateWidth);

    std::vector<LONG> years;
    LONG yearCount = 0;
    if (yearly) yearly->GetDataCount(card, &yearCount);
    for (LONG j = 1; j <= yearCount; ++j) {
      _variant_t v;
      if (yearly->GetDataByIndex(card, j, &v) == S_OK && v.vt == VT_I4) years.push_back(v.lVal);
    }

    for (size_t t = 0; t < tables.size() && !failed; ++t) {
      std::vector<LONG> rows;
      if (!tables[t].section) {
        rows.push_back(card);
      } else {
        for (LONG year : years) {
          LONG n = 0;
          tables[t].section->GetDataCount(year, &n);
          for (LONG k = 1; k <= n; ++k) {
            _variant_t v;
            if (tables[t].section->GetDataByIndex(year, k, &v) == S_OK && v.vt == VT_I4) rows.push_back(v.lVal);
          }
        }
      }
      for (LONG r : rows) {
        row.assign(1, ' ');
        row += head;
        for (IKSVariable* f : tables[t].fields) PutField(row, FormatDbfValue(f, r), FieldWidth(BaseType(f)));
        if (!out[t].Put(row)) {
          failed = true;
          break;
        }
        ++out[t].records;
      }
    }
    if (failed) break;
    if (host.Aborted()) {
      aborted = true;
      break;
    }
    host.Step();
  }

  // A table stands under its own name only when it is complete. After a
  // failed write no table is replaced: the previous tables stay together as
  // they were. A stop by the user keeps the cards written so far, with a
  // matching record count.
  int error = 0;
  for (OutFile& f : out)
    if (f.error != 0) error = f.error;
  if (!failed) {
    for (OutFile& f : out) {
      if (!f.Complete()) {
        failed = true;
        error = f.error;
        break;
      }
    }
  }
  std::vector<std::string> written;
  std::u16string notSafe;  // the tables written whose folder flush failed
  if (!failed) {
    for (OutFile& f : out) {
      int flush = 0;
      if (!f.Replace(&flush)) {
        failed = true;
        error = f.error;
        break;
      }
      written.push_back(f.file.Target());
      if (flush != 0) notSafe += (notSafe.empty() ? u"" : u"\n") + NotSafeText(f.file.Target(), flush);
    }
  }
  discardAll();
  if (failed) {
    // One message: the failure, and which tables were written after all.
    std::u16string message = ErrorText(error ? error : EIO);
    if (written.empty()) {
      message += u"\nНи одна таблица не записана.";
    } else {
      message += u"\nЗаписаны только таблицы:";
      for (const std::string& path : written) message += u"\n" + text::Utf8ToUtf16(files::LastComponent(path));
    }
    if (!notSafe.empty()) message += u"\n" + notSafe;
    host.ShowMessage(message);
  } else if (!notSafe.empty()) {
    host.ShowMessage(notSafe);
  }
  if (aborted && !failed) {
    host.StatusAborted();
    return DbfExportResult::Aborted;
  }
  host.Status(u"Экспорт данных закончен");
  return failed ? DbfExportResult::WriteFailed : DbfExportResult::Exported;
}

}  // namespace import_export
