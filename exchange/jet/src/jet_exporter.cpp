// The MS Access export over the Jet 4 writer (see jet_exporter.h).
#include "jet/jet_exporter.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "com/bstr.h"
#include "com/variant.h"
#include "files/paths.h"
#include "files/system_error.h"
#include "jet/jet_writer.h"
#include "ks_client/errors.h"
#include "ks_client/snapshots.h"
#include "text/text.h"

namespace {

using jet::Value;

// A code page 1251 character is one byte, so MakeJetName's limit in bytes is also the writer's
// limit of 64 characters for a table or field name.
constexpr std::size_t kNameLimit = 64;
constexpr int kTextLength = 255;
constexpr LONG kExportFlag = 128;
constexpr char16_t kPopulationMatrix[] = u"Количество населения";
constexpr char16_t kKeyField[] = u"Номер документа";
constexpr char16_t kKeyIndex[] = u"Номер_документа";
constexpr char16_t kCodeField[] = u"Код переменной";
constexpr char16_t kCodeIndex[] = u"Код_переменной";
constexpr char16_t kValueField[] = u"Значение переменной";

// Upper-cases by fixed offsets, for comparing only; the name that is stored keeps its own case.
// Latin and а-я move down by 32, while ё-џ sit 80 above their capitals: U+0451 (ё) becomes U+0401
// (Ё).
std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    else if (c >= u'а' && c <= u'я') c = char16_t(c - 32);
    else if (c >= u'ё' && c <= u'џ') c = char16_t(c - 80);
  }
  return out;
}

// Names already given in one scope (the database's tables, or one table's
// fields); letter case does not tell names apart.
class NameScope {
 public:
  // `name` cleaned by MakeJetName, `fallback` when nothing is left, and a
  // number appended when the scope has it already.
  std::u16string Take(std::u16string_view raw, std::u16string_view fallback) {
    // Cleaning comes before the clash test, so two names that differ only in dropped characters
    // are seen as equal here and the second gets a number.
    std::u16string base = MakeJetName(raw, kNameLimit);
    if (base.empty()) base = fallback;
    // Names of the system tables' family belong to the database itself.
    if (base.size() >= 4 && Fold(base.substr(0, 4)) == u"MSYS") base = (u"_" + base).substr(0, kNameLimit);
    std::u16string name = base;
    // Each try starts again from the base, so a third clash ends in " 3" and not " 2 3". The base
    // is shortened to make room for the suffix: a 64-character name keeps its first 62 characters
    // and gets " 2".
    for (int n = 2; used_.count(Fold(name)); ++n) {
      const std::u16string suffix = u" " + text::Utf8ToUtf16(std::to_string(n));
      name = base.substr(0, kNameLimit - suffix.size()) + suffix;
    }
    // The folded form is remembered, so a later name in other letter case counts as taken, as the
    // writer requires of table and column names.
    used_.insert(Fold(name));
    return name;
  }

 private:
  std::set<std::u16string> used_;
};

std::u16string NameOf(IKSMatrix* m) {
  _bstr_t name;
  KS_CHECK(m->GetName(name.GetAddress()));
  return name.Str();
}
std::u16string NameOf(IKSVariable* v) {
  _bstr_t name;
  KS_CHECK(v->GetName(name.GetAddress()));
  return name.Str();
}

// What a variable became in its matrix's table.
struct VariableExport {
  ComPtr<IKSVariable> variable;
  LONG type = 0;
  // At most one of this and linkTable is set. When both stay -1, WriteRecords stores nothing for
  // the variable.
  int column = -1;      // field of the matrix table, or -1
  int linkTable = -1;   // multiple-choice link table, or -1
  bool skip = false;    // back link or computed: passed over entirely
};

// One export from start to end. Run walks the matrices; ExportMatrix declares a matrix's tables
// and relations, fills them through WriteRecords and adds the vector links, and all of it goes to
// one writer. Table names, relation numbers and the matrix-to-table map are shared by all
// matrices, so an object serves a single Run. An exception on the way destroys the writer without
// Commit, which removes the new file and leaves the target alone.
class ExportRun {
 public:
  ExportRun(const std::string& fileName, IKSDataset* dataset, IJetExportEvents* events)
      : writer_(fileName), dataset_(dataset), events_(events) {}

  void Run() {
    LONG matrixCount = 0;
    KS_CHECK(dataset_->GetMatrixCount(&matrixCount));
    if (events_) {
      events_->FireProcessFlag(kExportFlag);
      events_->FireStepsCount(matrixCount);
    }
    // The matrices are copied first: the walk below calls other enumerations
    // of the dataset, which must not disturb this one.
    for (const ComPtr<IKSMatrix>& matrix : ks_client::ListMatrices(dataset_)) {
      // The step is reported before the matrix is handled, and also for one that ExportMatrix
      // passes over. Three matrices therefore give four steps, the last one after Commit.
      if (events_) events_->FireStepOver();
      ExportMatrix(matrix);
    }
    writer_.Commit();
    if (events_) events_->FireStepOver();
  }

  // After Run: see jet::Writer::NotSafe.
  int NotSafe() const { return writer_.NotSafe(); }

 private:
  // The order matters: the writer takes no index or relationship for a table after its first row.
  // The fields, the primary key and the relations of the choice fields are therefore declared
  // before WriteRecords adds rows.
  void ExportMatrix(IKSMatrix* matrix) {
    LONG variableCount = 0;
    KS_CHECK(matrix->GetVariablesCount(&variableCount));
    const std::u16string matrixName = NameOf(matrix);
    // A matrix left out here gets no entry in tableOfMatrix_, so a vector matrix that has it as
    // parent later loses the relation to it, but not its link table.
    if (variableCount == 0 || matrixName == kPopulationMatrix) return;
    LONG code = 0;
    KS_CHECK(matrix->GetCode(&code));

    std::vector<VariableExport> variables;
    for (const ComPtr<IKSVariable>& v : ks_client::ListVariables(matrix)) {
      VariableExport e;
      e.variable = v;
      KS_CHECK(v->GetType(&e.type));
      variables.push_back(e);
    }

    // The matrix table's fields.
    NameScope fields;
    std::vector<jet::Column> columns;
    // The key takes its name first, so a variable that is also called "Номер документа" becomes
    // "Номер документа 2". It is the only autonumber field; WriteRecords relies on that.
    columns.push_back(jet::Column{fields.Take(kKeyField, u"Поле"), jet::ColumnType::Long, kTextLength, true});
    for (VariableExport& e : variables) {
      const LONG type = e.type;
      if (type & (VT_BACKLINK | VT_FUNCTION)) {
        e.skip = true;
        continue;
      }
      jet::ColumnType columnType;
      switch (type & VT_TYPE_MASK) {
        case VT_LONG:
          // Leaving the switch with continue keeps e.column at -1, the mark by which WriteRecords
          // knows that the variable has no field.
          if (type & VT_VALUES_VECTOR) continue;
          columnType = jet::ColumnType::Long;
          break;
        case VT_DOUBLE:
          columnType = jet::ColumnType::Double;
          break;
        case VT_DATETIME:
          columnType = jet::ColumnType::DateTime;
          break;
        case VT_STRING:
          // A plain text is stored as it is, a single choice as its numeric code into the
          // dictionary. A multiple choice gets no field, because its values go to a link table
          // made further down.
          if (!(type & VT_SELECT)) columnType = jet::ColumnType::Text;
          else if (!(type & (VT_MULTI_DATA | VT_VALUES_VECTOR))) columnType = jet::ColumnType::Long;
          else continue;
          break;
        default:
          continue;
      }
      // Taken before the push, so it is the index of the field about to be added: the key is 0 and
      // the first stored variable is 1.
      e.column = int(columns.size());
      columns.push_back(jet::Column{fields.Take(NameOf(e.variable), u"Поле"), columnType, kTextLength, false});
    }
    // The scope covers the whole database, so a matrix whose name an earlier dictionary or link
    // table already took gets a numbered name.
    const int table = writer_.AddTable(tables_.Take(matrixName, u"Таблица"), columns);
    writer_.AddPrimaryKey(table, 0, kKeyIndex);
    tableOfMatrix_[code] = table;

    // Dictionaries, link tables and relations of the choice variables.
    for (VariableExport& e : variables) {
      if (e.skip || (e.type & VT_TYPE_MASK) != VT_STRING || !(e.type & VT_SELECT)) continue;
      const std::u16string variableName = NameOf(e.variable);
      int dictionary = -1;
      // Without a dictionary the number stays -1, and Relate then makes no relation for it.
      if (!(e.type & VT_VALUES_VECTOR)) dictionary = WriteDictionary(e.variable, variableName);
      if (e.type & VT_MULTI_DATA) {
        NameScope linkFields;
        e.linkTable = writer_.AddTable(
            tables_.Take(matrixName + u" & " + variableName, u"Таблица"),
            {jet::Column{linkFields.Take(kKeyField, u"Поле"), jet::ColumnType::Long, kTextLength, false},
             jet::Column{linkFields.Take(kCodeField, u"Поле"), jet::ColumnType::Long, kTextLength, false}});
        // Both relations of a link table share one number, and the "m" keeps their names apart. If
        // the first choice variable is multiple and the second single, the names are Relation1,
        // Relation1m and Relation2.
        const int number = ++relations_;
        Relate(Name(number, false), dictionary, 0, e.linkTable, 1);
        Relate(Name(number, true), table, 0, e.linkTable, 0);
      } else {
        Relate(Name(++relations_, false), dictionary, 0, table, e.column);
      }
    }

    // Rows of the matrix table and of its link tables are written in turn, record by record, so
    // these tables stay open together and are finished only afterwards.
    WriteRecords(matrix, table, variables);
    for (const VariableExport& e : variables)
      if (e.linkTable >= 0) writer_.FinishTable(e.linkTable);
    writer_.FinishTable(table);

    ComPtr<IKSVariable> link;
    KS_CHECK(matrix->GetLinkVariable(link.Put()));
    // Runs after the matrix's own table is finished, and writes to a separate table only.
    if (link) WriteVectorLinks(matrix, matrixName, table, link);
  }

  // Returns the table number, which the caller passes to Relate as the primary side; column 0
  // holds the code that the choice fields store.
  int WriteDictionary(IKSVariable* variable, const std::u16string& name) {
    NameScope fields;
    const int table = writer_.AddTable(
        tables_.Take(name, u"Таблица"),
        {jet::Column{fields.Take(kCodeField, u"Поле"), jet::ColumnType::Long, kTextLength, false},
         jet::Column{fields.Take(kValueField, u"Поле"), jet::ColumnType::Text, kTextLength, false}});
    // The key comes first so that the rows are indexed as they are written;
    // the result is the same table and index as adding it afterwards.
    writer_.AddPrimaryKey(table, 0, kCodeIndex);
    std::vector<Value> row(2);
    for (const ks_client::ValueItem& item : ks_client::ListValues(variable)) {
      row[0] = std::int32_t(item.code);
      row[1] = TextOf(item.value);
      writer_.AddRow(table, row);
    }
    writer_.FinishTable(table);
    return table;
  }

  static std::u16string Name(int number, bool second) {
    return u"Relation" + text::Utf8ToUtf16(std::to_string(number)) + (second ? u"m" : u"");
  }

  // A relation that cannot be made is left out.
  void Relate(const std::u16string& name, int primaryTable, int primaryColumn, int foreignTable, int foreignColumn) {
    // A table or column number of -1 means that this side does not exist, such as the dictionary
    // of a vector choice or a parent matrix that was not exported.
    if (primaryTable < 0 || foreignTable < 0 || foreignColumn < 0) return;
    // A refused declaration changes nothing in the writer and leaves it usable, so the export can
    // go on without the relation.
    try {
      writer_.AddRelationship(name, primaryTable, primaryColumn, foreignTable, foreignColumn);
    } catch (const jet::Error&) {
    }
  }

  // A text value, cut to the text field's length.
  static Value TextOf(const VARIANT& v) {
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) return jet::Null{};
    std::u16string s;
    if (v.vt == VT_BSTR) {
      s = std::u16string(BstrView(v.bstrVal));
    } else {
      _variant_t converted;
      KS_CHECK(VariantChangeType(converted.GetAddress(), &v, 0, VT_BSTR));
      s = std::u16string(BstrView(converted.bstrVal));
    }
    // The writer rejects a text longer than its column instead of cutting it, so a text of 300
    // characters is cut to 255 here.
    if (s.size() > std::size_t(kTextLength)) s.resize(std::size_t(kTextLength));
    return s;
  }

  // A value for a field of `type`.
  static Value ValueOf(const VARIANT& v, jet::ColumnType type) {
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) return jet::Null{};
    if (v.vt & VT_ARRAY) return jet::Null{};  // several values fit no single field
    if (type == jet::ColumnType::Text) return TextOf(v);
    // Text has been dealt with above, so what is left after Long and Double is the date.
    const VARTYPE target = type == jet::ColumnType::Long ? VT_I4 : type == jet::ColumnType::Double ? VT_R8 : VT_DATE;
    _variant_t converted;
    // Points at the caller's value when it already has the right type, else at the converted copy,
    // which has to live until the returns below.
    const VARIANT* from = &v;
    if (v.vt != target) {
      KS_CHECK(VariantChangeType(converted.GetAddress(), &v, 0, target));
      from = &converted;
    }
    if (target == VT_I4) return std::int32_t(from->lVal);
    if (target == VT_R8) return from->dblVal;
    return double(from->date);
  }

  void WriteRecords(IKSMatrix* matrix, int table, const std::vector<VariableExport>& variables) {
    LONG records = 0;
    KS_CHECK(matrix->GetRecordsCount(&records));
    // Rebuilds the field types in the order in which ExportMatrix added the columns, so that
    // types[e.column] is the type of that field. A change to the type choice there has to be
    // repeated here.
    std::vector<jet::ColumnType> types;
    std::vector<Value> row(1);
    for (const VariableExport& e : variables)
      if (e.column >= 0) row.emplace_back();
    // Column types by position (the key first).
    types.push_back(jet::ColumnType::Long);
    for (const VariableExport& e : variables) {
      if (e.column < 0) continue;
      const LONG base = e.type & VT_TYPE_MASK;
      types.push_back(base == VT_DOUBLE     ? jet::ColumnType::Double
                      : base == VT_DATETIME ? jet::ColumnType::DateTime
                      : base == VT_STRING && !(e.type & VT_SELECT) ? jet::ColumnType::Text
                                                                   : jet::ColumnType::Long);
    }
    std::vector<Value> linkRow(2);
    for (LONG r = 1; r <= records; ++r) {
      // The link tables store r as the record's number, so the autonumber has to equal r. It does
      // because each record adds exactly one row, in order; leaving a record out would shift all
      // later keys.
      row[0] = jet::Null{};  // counts up from 1 with the records
      for (const VariableExport& e : variables) {
        if (e.skip) continue;
        if (e.column >= 0) {
          _variant_t value;
          KS_CHECK(e.variable->GetData(r, value.GetAddress()));
          row[std::size_t(e.column)] = ValueOf(value, types[std::size_t(e.column)]);
        } else if (e.linkTable >= 0) {
          LONG count = 0;
          KS_CHECK(e.variable->GetDataCount(r, &count));
          for (LONG k = 1; k <= count; ++k) {
            _variant_t value;
            KS_CHECK(e.variable->GetDataByIndex(r, k, value.GetAddress()));
            Value codeValue = ValueOf(value, jet::ColumnType::Long);
            if (std::holds_alternative<jet::Null>(codeValue)) continue;
            linkRow[0] = std::int32_t(r);
            linkRow[1] = codeValue;
            // This row goes in before the matrix row it refers to. That works because the writer
            // checks no value against the relationships.
            writer_.AddRow(e.linkTable, linkRow);
          }
        }
      }
      // The row is reused between records; every field but the key was overwritten above, so
      // nothing carries over from the previous record.
      writer_.AddRow(table, row);
    }
  }

  // Writes one row per link. The parent's records are walked, and the link variable gives the
  // vector records of each: parent record 3 with the values 7 and 8 gives the rows (7, 3) and (8,
  // 3).
  void WriteVectorLinks(IKSMatrix* matrix, const std::u16string& matrixName, int table, IKSVariable* link) {
    ComPtr<IKSMatrix> parent;
    KS_CHECK(link->GetParent(parent.Put()));
    if (!parent) return;
    const std::u16string parentName = NameOf(parent);
    LONG parentCode = 0;
    KS_CHECK(parent->GetCode(&parentCode));
    // If both matrix names clean to the same text, the scope numbers the second field.
    NameScope fields;
    const int links = writer_.AddTable(
        tables_.Take(parentName + u" & " + matrixName, u"Таблица"),
        {jet::Column{fields.Take(matrixName, u"Поле"), jet::ColumnType::Long, kTextLength, false},
         jet::Column{fields.Take(parentName, u"Поле"), jet::ColumnType::Long, kTextLength, false}});
    const int number = ++relations_;
    Relate(Name(number, false), table, 0, links, 0);
    // The parent is found only if its table was made earlier in the walk. Otherwise -1 makes
    // Relate leave out this relation, while the link rows are still written.
    auto parentTable = tableOfMatrix_.find(parentCode);
    Relate(Name(number, true), parentTable == tableOfMatrix_.end() ? -1 : parentTable->second, 0, links, 1);
    LONG parentRecords = 0;
    KS_CHECK(parent->GetRecordsCount(&parentRecords));
    std::vector<Value> row(2);
    for (LONG s = 1; s <= parentRecords; ++s) {
      LONG count = 0;
      KS_CHECK(link->GetDataCount(s, &count));
      for (LONG k = 1; k <= count; ++k) {
        _variant_t value;
        KS_CHECK(link->GetDataByIndex(s, k, value.GetAddress()));
        row[0] = ValueOf(value, jet::ColumnType::Long);
        row[1] = std::int32_t(s);
        writer_.AddRow(links, row);
      }
    }
    writer_.FinishTable(links);
  }

  jet::Writer writer_;
  IKSDataset* dataset_;
  IJetExportEvents* events_;
  NameScope tables_;
  // Matrix code to table number, filled by ExportMatrix once the table is declared and read by
  // WriteVectorLinks to find the parent's table.
  std::map<LONG, int> tableOfMatrix_;
  // Last number given out. It is raised before Relate is called, so a relation that is left out
  // still uses up its number.
  int relations_ = 0;
};

}  // namespace

std::u16string MakeJetName(std::u16string_view text, std::size_t limit) {
  const std::string bytes = text::Utf16ToCp1251(text);
  std::string kept;
  // The limit counts bytes before the filter, so dropped characters use it up too: ".ABCD" with a
  // limit of 4 gives "ABC".
  const std::size_t n = std::min(limit, bytes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    const bool allowed = (b >= 0x20 && b <= 0x7E) || b >= 0xC0;
    if (!allowed || b == '.' || b == '!' || b == '`' || b == '[' || b == ']') continue;
    // Only leading blanks are dropped; "[A]. B" gives "A B", and ". Имя" gives "Имя".
    if (b == ' ' && kept.empty()) continue;
    kept.push_back(char(b));
  }
  return text::Cp1251ToUtf16(kept);
}

CJetExporter::CJetExporter(IJetExportEvents* events) : events_(events) {}

CJetExporter::~CJetExporter() = default;

BOOL CJetExporter::Export(const std::string& fileName, IKSDataset* dataset, BOOL /*getData*/) {
  // An exporter may be used again, and the warning of an earlier export must not outlast it.
  warning_.clear();
  if (!dataset) throw jet::Error("Нет данных для экспорта.");
  // The database replaces the file at the chosen name: never the register's
  // own file or its work copy.
  const std::string target = files::CanonicalPath(fileName);
  for (auto get : {&IKSDataset::GetSourceFileName, &IKSDataset::GetWorkFileName}) {
    _bstr_t name;
    (dataset->*get)(name.GetAddress());
    // The string pointer may be null, and an empty literal then takes its place; an empty path is
    // not compared.
    const std::string path = text::Utf16ToUtf8(std::u16string_view(name.GetBSTR() ? name.GetBSTR() : u"", name.length()));
    if (!path.empty() && files::CanonicalPath(path) == target)
      throw jet::Error("Выбранный файл - файл открытого регистра. Экспорт в него невозможен.");
  }
  // The writer refuses a target it cannot replace here, before the dataset
  // is read.
  ExportRun run(fileName, dataset, events_);
  run.Run();
  if (const int notSafe = run.NotSafe())
    warning_ = "Файл " + fileName + " записан, но система не подтвердила его сохранение на диске: " +
               files::SystemErrorText(notSafe);
  return TRUE;
}

BOOL CJetExporter::Import(const std::string&, IKSDataset*, BOOL) { return TRUE; }
