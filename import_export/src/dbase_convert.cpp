/*
 * Moves patient cards from an old dBase register, already loaded as a dataset of matrices, into
 * the target register. ConvertOldDbaseRegister finds the seven source tables by name and gives
 * them to a Converter, whose Run drives the work. Run first notes record counts and dictionary
 * codes, then indexes the old rows by card key, then appends one blank card per patient row and
 * fills the cards one variable at a time. Filling PAT_DYNAMICS creates a card's yearly record and
 * attaches its vector entries through the VectorTarget helpers. A stop request from the host is
 * remembered in one flag that ends the loops and sends Run to RemoveAdded, which works from the
 * notes taken at the start.
 */
#include "import_export/dbase_convert.h"

#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "com/bstr.h"
#include "com/oledate.h"
#include "com/variant.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "text/text.h"

namespace import_export {

using namespace RegisterCodes;
using com::LONG;

namespace {

// --- Values of the old tables -------------------------------------------------

bool IsEmptyValue(const VARIANT& v) {
  // A number 0 is not empty here, so callers that treat 0 as "not given" test for it themselves. A
  // text of blanks is not empty either.
  return v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_BSTR && BstrView(v.bstrVal).empty());
}

// Empty, unconvertible and non-finite values all give nullopt. Results serve as hash map keys, and
// a NaN key could never be found again.
std::optional<double> Number(const VARIANT& v) {
  if (IsEmptyValue(v)) return std::nullopt;
  _variant_t d;
  if (FAILED(VariantChangeType(&d, &v, 0, VT_R8)) || !std::isfinite(d.dblVal)) return std::nullopt;
  return d.dblVal;
}

// Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
std::optional<LONG> Whole(const VARIANT& v) {
  const std::optional<double> n = Number(v);
  if (!n) return std::nullopt;
  const double r = std::nearbyint(*n);
  // The range is tested while the value is still a double, because casting a double outside the
  // range of a long is undefined.
  if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
  return static_cast<LONG>(r);
}

// Numbers and dates go through a conversion to BSTR. A failed conversion gives an empty text,
// which callers handle just like a blank cell.
std::u16string TextOf(const VARIANT& v) {
  if (IsEmptyValue(v)) return {};
  if (v.vt == VT_BSTR) return std::u16string(BstrView(v.bstrVal));
  _variant_t t;
  if (FAILED(VariantChangeType(&t, &v, 0, VT_BSTR)) || t.vt != VT_BSTR) return {};
  return std::u16string(BstrView(t.bstrVal));
}

// 1 January of an old year; none for 0 and for years the calendar lacks.
std::optional<com::DATE> YearDate(LONG year) {
  com::DATE d = 0;
  if (year == 0 || !DateFromParts(DateParts{static_cast<int>(year), 1, 1, 0, 0, 0}, &d)) return std::nullopt;
  return d;
}

// An old day number: days counted from 28 December 1800; none for 0.
std::optional<com::DATE> DayDate(const VARIANT& v) {
  // Worked out once, on the first call. A DATE counts days, so an old number is simply added: 4
  // gives 28 December 1800 plus 4 days, 1 January 1801.
  static const com::DATE zero = [] {
    com::DATE d = 0;
    DateFromParts(DateParts{1800, 12, 28, 0, 0, 0}, &d);
    return d;
  }();
  const std::optional<double> n = Number(v);
  // Rejects absurd numbers before any arithmetic; the calendar limits are applied to the finished
  // date below.
  if (!n || std::fabs(*n) > 4.0e6) return std::nullopt;
  const double days = std::nearbyint(*n);
  if (days == 0) return std::nullopt;
  const com::DATE d = zero + days;
  if (d < kMinDate || d > kMaxDate) return std::nullopt;
  return d;
}

// The leading whole number of a text ("0" when there is none or it does not
// fit a long).
LONG LeadingWhole(std::u16string_view s) {
  // Reading ends at the first character that is not a digit: " 12a" gives 12, "-5" gives -5 and
  // "a12" gives 0.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  long long n = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    any = true;
    n = n * 10 + (s[i] - u'0');
    // Tested after each digit, so a long run of digits cannot overflow n. 2147483648 itself must
    // pass here, since with a minus sign it is the lowest long; without one it is rejected after
    // the loop.
    if (n > 2147483648LL) return 0;
  }
  if (!any) return 0;
  if (negative) n = -n;
  if (n > 2147483647LL) return 0;
  return static_cast<LONG>(n);
}

// Strips spaces and tabs at both ends and leaves inner ones. A text of blanks alone gives an empty
// result, because b runs up to e.
std::u16string Trim(std::u16string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
  return std::u16string(s.substr(b, e - b));
}

// --- Code tables ------------------------------------------------------------

// The drug names of the old codes 1 to 66 (1 to 27 tablets, 28 to 66 insulins).
constexpr const char16_t* kDrugNames[66] = {
    u"Бутамид", u"Буркарбан", u"Диабинезе", u"Инвенол", u"Карбутамид", u"Орабет", u"Оранил", u"Хлорпропамид",
    u"Бетаназ", u"Гилемал", u"Глибенкламид", u"Глибинез", u"Глюренорм", u"Даонил", u"Диабетон", u"Зуглюкон",
    u"Манинил", u"Минидиаб", u"Предиан",
    u"Адебит", u"Буформин", u"Буформин ретард", u"Глибутид", u"Глиформин", u"Глюкофаг", u"Глюкофаг ретард",
    u"Метформин",
    u"Актрапид", u"Актрапид МС", u"Актрапид НМ", u"Актрапид НМ Пенфил", u"Инсулин Б", u"Инсулрап", u"Инсулрап SPP",
    u"Хоморап", u"Хоморап 40", u"Хоморап 100", u"Хоморап Пенфил", u"Хумулин R", u"Хумулин S", u"Эктрапид",
    u"Актрафан НМ", u"Актрафан НМ Пенфил", u"Инсулин NPH Iletin", u"Инсулонг", u"Инсулонг SPP", u"Ленте",
    u"Ленте илетин 400 ед.", u"Монотард НМ", u"Монотард МС", u"Протофан НМ", u"Протофан НМ Пенфил",
    u"Семиленте", u"Семиленте МС", u"Семиленте НМ", u"Семилонг", u"Хомолонг 40", u"Хомофан", u"Хумулин L",
    u"Хумулин N", u"Хумулин Н", u"Ультраленте", u"Ультраленте МС", u"Ультратард НМ", u"Хумулин ультраленте",
    u"Ультралонг",
};

// One row of the translation from an old complication code to the kind and stage codes of the
// target dictionaries: old code 43 becomes kind 6, stage 11.
struct Complication {
  LONG old, kind, stage;
};
// Several old codes share one pair (40, 41, 42, 44 and 45 all give 6 and 1), so the old code
// cannot be recovered from a converted record. Each old code stands here once.
constexpr Complication kComplications[] = {
    {10, 2, 1},   {20, 5, 1},   {21, 5, 8},   {22, 5, 9},   {23, 5, 10},  {24, 5, 7},  {30, 4, 1},
    {31, 4, 6},   {40, 6, 1},   {41, 6, 1},   {42, 6, 1},   {44, 6, 1},   {45, 6, 1},  {43, 6, 11},
    {50, 7, 1},   {51, 7, 1},   {52, 7, 1},   {53, 7, 1},   {60, 8, 1},   {70, 10, 1}, {71, 10, 16},
    {72, 10, 17}, {73, 10, 18}, {80, 9, 1},   {81, 9, 1},   {90, 11, 1},  {91, 11, 20}, {92, 11, 21},
    {100, 12, 1}, {101, 12, 1}, {120, 13, 1}, {130, 14, 1},
};

const Complication* FindComplication(LONG old) {
  // Null means the code has no counterpart, and Complications then attaches nothing for that row.
  // The pointer refers to the constant table and stays valid.
  for (const Complication& c : kComplications)
    if (c.old == old) return &c;
  return nullptr;
}

// --- The intermediate dataset -----------------------------------------------

// One table of the old register: its matrix with its variables by column.
struct Table {
  // Null until Open is called, which is how a table absent from the source is recognised.
  ComPtr<IKSMatrix> matrix;
  LONG rows = 0;
  LONG columns = 0;  // the highest column with a variable
  // Indexed directly by column number: entry 0 is unused, and a column without a variable is a
  // null entry.
  std::vector<ComPtr<IKSVariable>> byColumn;
  // Rows by the card key in column 1, in row order.
  std::unordered_map<double, std::vector<LONG>> byKey;

  explicit operator bool() const { return static_cast<bool>(matrix); }
  // Read with its key column (a table whose columns could not be read is
  // left in the dataset empty).
  bool Keyed() const { return matrix && byColumn.size() > 1 && byColumn[1]; }

  // Places each variable at the index of its code, so variables may arrive in any order. Codes
  // outside 1 to 4096 are skipped, which also bounds the size of byColumn.
  void Open(IKSMatrix* m) {
    matrix = m;
    m->GetRecordsCount(&rows);
    if (rows < 0) rows = 0;
    std::vector<ComPtr<IKSVariable>> vars;
    ks_client::SnapshotVariables(m, &vars);
    for (const ComPtr<IKSVariable>& v : vars) {
      LONG code = 0;
      // The importer numbers columns from 1; a dBase table has fewer than
      // 2,048 of them.
      if (v->GetCode(&code) != S_OK || code < 1 || code > 4096) continue;
      if (static_cast<std::size_t>(code) >= byColumn.size()) byColumn.resize(static_cast<std::size_t>(code) + 1);
      byColumn[static_cast<std::size_t>(code)] = v;
      columns = std::max(columns, code);
    }
  }

  // A column the table lacks reads as an empty value, the same as a blank cell, so callers can ask
  // for fixed column numbers without checking them first. Rows count from 1.
  _variant_t Get(LONG row, LONG column) const {
    _variant_t v;
    if (column >= 1 && static_cast<std::size_t>(column) < byColumn.size() && byColumn[column])
      byColumn[static_cast<std::size_t>(column)]->GetData(row, &v);
    return v;
  }

  // `step` is called before each row; false stops the index there.
  void IndexByKey(const std::function<bool()>& step) {
    // The row test stands before the call, so step runs once for each existing row and agrees with
    // the progress total that Run adds up.
    for (LONG r = 1; r <= rows && step(); ++r) {
      const std::optional<double> key = Number(Get(r, 1));
      if (key) byKey[*key + 0.0].push_back(r);  // + 0.0: -0 and 0 are one key
    }
  }

  // Returns a reference, hence the shared empty vector for a missing key, table or match. The
  // reference stays good because byKey no longer changes once Run has finished indexing.
  const std::vector<LONG>& RowsOf(std::optional<double> key) const {
    static const std::vector<LONG> none;
    if (!key || !matrix) return none;
    auto it = byKey.find(*key + 0.0);
    return it == byKey.end() ? none : it->second;
  }
};

// Converter keeps a reference to this object, so it has to outlive the conversion.
struct Tables {
  Table patients, institutions, current, disability, pregnancy, complications, drugs;
};

std::u16string UpperName(std::u16string name) {
  for (char16_t& c : name) c = text::Cp1251Upper(c);
  return name;
}

// Matches names without regard to case and opens the first matrix found for each; a later one of
// the same name is passed over by the !*table test. Tables not found stay closed.
void FindTables(IKSDataset* source, Tables& t) {
  std::vector<ComPtr<IKSMatrix>> matrices;
  ks_client::SnapshotMatrices(source, &matrices);
  const std::pair<const char16_t*, Table*> wanted[] = {
      {u"[TIV_WEX]", &t.patients},     {u"[OBJEKT]", &t.institutions}, {u"[TEK_DAN]", &t.current},
      {u"[INVALID]", &t.disability},   {u"[ISXOD_B]", &t.pregnancy},   {u"[OSL_SD]", &t.complications},
      {u"[MEDIK]", &t.drugs},
  };
  for (const ComPtr<IKSMatrix>& m : matrices) {
    BSTR raw = nullptr;
    if (m->GetName(&raw) != S_OK) continue;
    // Takes over the returned string without copying it, so it is freed at the end of the pass
    // while raw stays readable until then.
    _bstr_t owned(raw, false);
    const std::u16string upper = UpperName(std::u16string(BstrView(raw)));
    for (const auto& [text, table] : wanted)
      if (upper == text && !*table) table->Open(m.Get());
  }
}

// --- The target register ----------------------------------------------------

// A vector variable of matrix 2 with its matrix and which of its variables
// hold dictionary codes.
struct VectorTarget {
  // Link and matrix stay null if the register lacks the variable. NewRecord then returns null and
  // the entries of that kind are left out, while the rest of the conversion goes on.
  ComPtr<IKSVariable> link;
  ComPtr<IKSMatrix> matrix;
  std::vector<bool> choice;  // by variable code

  void Open(IKSMatrix* dynamics, LONG code) {
    if (!dynamics || dynamics->GetVariable(code, link.Put()) != S_OK || !link) return;
    if (link->GetVectorMatrix(matrix.Put()) != S_OK || !matrix) return;
    std::vector<ComPtr<IKSVariable>> vars;
    ks_client::SnapshotVariables(matrix.Get(), &vars);
    for (const ComPtr<IKSVariable>& v : vars) {
      LONG c = 0, type = 0;
      if (v->GetCode(&c) != S_OK || c < 1 || c > 4096) continue;
      // If the type cannot be read it stays 0, and the variable is treated as a plain value.
      v->GetType(&type);
      if (static_cast<std::size_t>(c) >= choice.size()) choice.resize(static_cast<std::size_t>(c) + 1);
      choice[static_cast<std::size_t>(c)] = (type & VT_SELECT) != 0;
    }
  }
  // Guards the index into choice. It holds for every code up to the highest one found, gaps
  // included.
  bool Has(LONG code) const { return code >= 1 && static_cast<std::size_t>(code) < choice.size(); }

  ComPtr<IKSRecord> NewRecord() const {
    ComPtr<IKSRecord> rec;
    if (!matrix || matrix->CreateRecord(rec.Put()) != S_OK) return nullptr;
    return rec;
  }
  // Adds one more reference from yearly record `dynamics`: a record that was
  // attached before becomes a new entry, never an update of the old one.
  void Attach(LONG dynamics, IKSRecord* rec) const {
    if (!link || !rec) return;
    // Needed because Disability, Complications and Drugs attach the same record object repeatedly;
    // with the initial record set to 0 each call makes an entry of its own.
    rec->SetInitRecord(0);
    link->SetVectorRecord(dynamics, rec);
  }
  // A value of an old column into variable `code` of the record: codes of a
  // dictionary as whole numbers (texts by value), anything else as it is.
  void Put(IKSRecord* rec, LONG code, const VARIANT& v) const {
    if (!rec || IsEmptyValue(v) || !Has(code)) return;
    if (choice[static_cast<std::size_t>(code)]) {
      // A text that reads as a number counts as a code: "3" is stored as code 3, while a text that
      // is no number is looked up or added by value. Numbers beyond the range of a long are
      // dropped.
      if (v.vt == VT_BSTR && !Number(v)) {
        rec->AddDataByValue(code, v);
      } else if (std::optional<LONG> w = Whole(v)) {
        rec->AddData(code, ks_client::Long(*w));
      }
      return;
    }
    rec->AddData(code, v);
  }
};

// Matrix 1 variable -> column of "[TIV_WEX]".
LONG SourceColumn(LONG variable) {
  // Returning 0 makes Run skip the variable. Some variables without a column are filled on the
  // side: the institution name with 2, the address parts with 11 and the date of death with 20.
  // For 25 the column's value is not used; it only has to be nonzero so that FillCard is reached
  // and calls Dynamics.
  switch (variable) {
    case 2: return 36;
    case 4: return 13;
    case 5: return 1;
    case 6: return 2;
    case 7: return 3;
    case 8: return 4;
    case 9: return 8;
    case 10: return 10;
    case 11: return 38;
    case 17: return 20;
    case 18: return 22;
    case 19: return 14;
    case 20: return 15;
    case 22: return 17;
    case 23: return 18;
    case 24: return 19;
    case 25: return 1;
    default: return 0;
  }
}

// Holds the state of a single conversion. Its lists are only appended to, so Run is meant to be
// called once per object, and the dataset, tables and host must outlive it.
class Converter {
 public:
  Converter(IKSDataset* target, Tables& tables, DbaseConvertHost& host)
      : target_(target), t_(tables), host_(host) {}
  DbaseResult Run();

 private:
  // Once a stop has been seen the host is not asked again, so the nested loops and the final test
  // in Run all reach the same answer.
  bool Stopped() {
    if (!aborted_ && host_.Aborted()) aborted_ = true;
    return aborted_;
  }
  // Gives null when the register has no such variable; callers test for that.
  ComPtr<IKSVariable> CardVariable(LONG code) {
    ComPtr<IKSVariable> v;
    if (m1_) m1_->GetVariable(code, v.Put());
    return v;
  }
  // Row counts within "[TIV_WEX]" and card within matrix 1. They differ whenever the register
  // already held cards.
  void FillCard(LONG code, IKSVariable* var, LONG row, LONG card);
  void Address(const VARIANT& v, LONG card);
  void Dynamics(LONG row, LONG card);
  // For this and the next three methods, rows are row numbers of that method's own table, and
  // dynamics is the number of the yearly record that receives the entries.
  void Pregnancy(const std::vector<LONG>& rows, LONG dynamics);
  void Disability(const std::vector<LONG>& rows, LONG dynamics);
  void Complications(const std::vector<LONG>& rows, LONG dynamics);
  void Drugs(const std::vector<LONG>& rows, LONG dynamics);
  void RemoveAdded();

  IKSDataset* target_;
  Tables& t_;
  DbaseConvertHost& host_;
  bool aborted_ = false;
  ComPtr<IKSMatrix> m1_, m2_;
  // Card of old row 1. With 10 cards already present it is 11, and old row 3 goes to card 13.
  LONG firstCard_ = 1;
  // Entry 0 is unused; a row without a readable key holds nullopt and finds no rows in the other
  // tables.
  std::vector<std::optional<double>> keys_;  // by row of "[TIV_WEX]"
  std::unordered_map<double, std::u16string> institutions_;
  std::vector<std::pair<LONG, LONG>> before_;   // matrix code, its record count before
  // The value codes of every dictionary before: the values the conversion
  // adds (surnames, districts...) go again with a stop.
  struct DictionaryBefore {
    ComPtr<IKSVariable> variable;
    std::unordered_set<LONG> codes;
  };
  std::vector<DictionaryBefore> dictionaries_;
  std::vector<ComPtr<IKSMatrix>> uniqueReset_;  // matrices whose MF_UNIQUE_RECORD was reset
  // These may be null and are tested before use, apart from var25_, which Run guarantees before
  // filling starts.
  ComPtr<IKSVariable> year_, var1_, var19_, var21_, var25_;
  VectorTarget physical_, pregnancy_, diseaseType_, diet_, disability_, complications_, tablets_, insulins_;
};

DbaseResult Converter::Run() {
  target_->GetMatrix(MATRIX_PATIENTS, m1_.Put());
  var25_ = CardVariable(PAT_DYNAMICS);
  if (var25_) var25_->GetVectorMatrix(m2_.Put());
  // m2_ can only be obtained through var25_, so this test also proves that var25_ is set, and
  // Dynamics relies on that. Nothing has been changed yet at this point.
  if (!m1_ || !m2_) return DbaseResult::MissingTables;
  var1_ = CardVariable(PAT_INSTITUTION_NAME);
  var19_ = CardVariable(PAT_DEREGISTRATION_DATE);
  var21_ = CardVariable(PAT_DEATH_DATE);
  m2_->GetVariable(DYN_YEAR, year_.Put());
  physical_.Open(m2_.Get(), DYN_PHYSICAL);
  pregnancy_.Open(m2_.Get(), DYN_PREGNANCY);
  diseaseType_.Open(m2_.Get(), DYN_DISEASE_TYPE);
  diet_.Open(m2_.Get(), DYN_DIET);
  disability_.Open(m2_.Get(), DYN_DISABILITY);
  complications_.Open(m2_.Get(), DYN_COMPLICATIONS);
  tablets_.Open(m2_.Get(), DYN_TABLETS);
  insulins_.Open(m2_.Get(), DYN_INSULINS);

  // What the register held before, so that a stop can take back what was added.
  for (LONG code : {MATRIX_PATIENTS, MATRIX_DYNAMICS}) {
    // The cards must be first in before_: RemoveAdded walks the list in order and counts on their
    // removal taking the dependent records along.
    ComPtr<IKSMatrix> m;
    LONG n = 0;
    if (target_->GetMatrix(code, m.Put()) == S_OK && m) m->GetRecordsCount(&n);
    before_.emplace_back(code, n);
  }
  for (const VectorTarget* vt : {&physical_, &pregnancy_, &diseaseType_, &diet_, &disability_, &complications_,
                                 &tablets_, &insulins_}) {
    LONG code = 0, n = 0;
    if (!vt->matrix) continue;
    vt->matrix->GetCode(&code);
    vt->matrix->GetRecordsCount(&n);
    before_.emplace_back(code, n);
  }

  std::vector<ComPtr<IKSMatrix>> matrices;
  ks_client::SnapshotMatrices(target_, &matrices);
  for (const ComPtr<IKSMatrix>& m : matrices) {
    std::vector<ComPtr<IKSVariable>> variables;
    ks_client::SnapshotVariables(m.Get(), &variables);
    for (ComPtr<IKSVariable>& v : variables) {
      LONG type = 0;
      std::vector<ks_client::ValueItem> values;
      // Only dictionary variables can gain values during the conversion, so the others need no
      // snapshot.
      if (v->GetType(&type) != S_OK || !(type & VT_SELECT)) continue;
      if (ks_client::SnapshotValues(v.Get(), &values) != S_OK) continue;
      DictionaryBefore d{std::move(v), {}};
      for (const ks_client::ValueItem& value : values) d.codes.insert(value.code);
      dictionaries_.push_back(std::move(d));
    }
  }

  // Everything read from the old tables is indexed once, before any change,
  // a step per row: the tables of a large register take a second and more,
  // and a stop there leaves nothing to take back.
  const LONG n = t_.patients.rows;
  // Patients are missing here because their keys go into keys_ by row, and institutions because
  // they are looked up by their own code, not by the card key.
  Table* const keyed[] = {&t_.current, &t_.disability, &t_.pregnancy, &t_.complications, &t_.drugs};
  // The total covers each row that calls step: 100 patients with tables of 250 and 40 rows give
  // 390.
  LONG indexed = n;
  for (const Table* table : keyed)
    if (*table) indexed += table->rows;
  host_.Status(u"Подготовка регистра...");
  host_.SetRange(0, indexed);
  const std::function<bool()> step = [this] {
    if (Stopped()) return false;
    host_.Step();
    return true;
  };
  // One extra entry lets row numbers from 1 serve as indexes. Rows not reached because of a stop
  // keep nullopt.
  keys_.assign(static_cast<std::size_t>(n) + 1, std::nullopt);
  for (LONG r = 1; r <= n && step(); ++r) keys_[static_cast<std::size_t>(r)] = Number(t_.patients.Get(r, 1));
  for (Table* table : keyed)
    if (*table) table->IndexByKey(step);
  host_.HideProgress();
  if (t_.institutions) {
    for (LONG r = 1; r <= t_.institutions.rows; ++r) {
      // Column 2 holds the code and column 5 the name. Rows lacking either are left out, so a
      // later row with the same code can still supply the name.
      const std::optional<double> code = Number(t_.institutions.Get(r, 2));
      if (!code) continue;
      const std::u16string name = TextOf(t_.institutions.Get(r, 5));
      if (!name.empty()) institutions_.emplace(*code + 0.0, name);  // the first such row wins
    }
  }

  // The cards.
  LONG existing = 0;
  // Must be read before the first card is added, as all new card numbers are derived from it.
  m1_->GetRecordsCount(&existing);
  firstCard_ = existing + 1;
  // A stop read when a phase's progress is put away counts before the next
  // phase begins (its range would clear it).
  if (!Stopped()) {
    host_.Status(u"Подготовка регистра...");
    host_.SetRange(1, n);
    // All cards are appended before any is filled. The filling runs variable by variable, so each
    // card must already exist under its final number.
    for (LONG i = 1; i <= n && !Stopped(); ++i) {
      host_.Step();
      m1_->AddNewRecord();
    }
    host_.HideProgress();
  }

  // The card variables, in the data server's order.
  if (!Stopped()) {
    std::vector<ComPtr<IKSVariable>> vars;
    ks_client::SnapshotVariables(m1_.Get(), &vars);
    for (const ComPtr<IKSVariable>& var : vars) {
      LONG code = 0;
      var->GetCode(&code);
      const LONG column = SourceColumn(code);
      // Variables with no source column are passed over without a progress display.
      if (!column) continue;
      if (Stopped()) break;
      BSTR raw = nullptr;
      var->GetName(&raw);
      _bstr_t owned(raw, false);
      host_.Status(std::u16string(BstrView(raw)));
      if (code == PAT_DYNAMICS) {
        // Equal records of these matrices stay apart.
        for (const VectorTarget* vt : {&physical_, &diseaseType_, &diet_, &complications_}) {
          LONG flags = 0;
          if (vt->matrix && vt->matrix->GetFlags(&flags) == S_OK && (flags & MF_UNIQUE_RECORD)) {
            vt->matrix->ResetFlags(MF_UNIQUE_RECORD);
            // Remembered for RemoveAdded, which may set the flag again after a stop. A finished
            // conversion leaves it reset.
            uniqueReset_.push_back(vt->matrix);
          }
        }
      }
      host_.SetRange(0, n);
      for (LONG i = 1; i <= n; ++i) {
        if (Stopped()) break;
        host_.Step();
        // Old row i belongs to card firstCard_ + i - 1, the same order in which the cards were
        // appended.
        FillCard(code, var.Get(), i, firstCard_ + i - 1);
      }
      host_.HideProgress();
    }
  }
  // Done once, when the cards have their yearly links, and left out after a stop because those
  // links are about to be removed.
  if (!Stopped() && var25_) var25_->UpdateBackLink();
  host_.Ready();
  // Tests the flag instead of asking the host again, so a request arriving after the last check no
  // longer undoes a completed conversion.
  if (aborted_) {
    RemoveAdded();
    return DbaseResult::Aborted;
  }
  return DbaseResult::Converted;
}

void Converter::FillCard(LONG code, IKSVariable* var, LONG row, LONG card) {
  // Reads the source cell and translates it by the rules of each variable. A blank or unusable
  // cell normally writes nothing, so the field of the new card stays unset.
  const _variant_t v = t_.patients.Get(row, SourceColumn(code));
  switch (code) {
    case 2:
      if (std::optional<LONG> w = Whole(v)) {
        var->AddData(card, ks_client::Long(*w));
        // The code is stored even if no name is known for it. The map is keyed by double, hence
        // the cast.
        auto it = institutions_.find(static_cast<double>(*w));
        if (it != institutions_.end() && var1_) var1_->SetDataByValue(card, ks_client::Text(it->second));
      }
      break;
    case 4:
      // The old table gives just a year, so 1950 is stored as 1 January 1950.
      if (std::optional<LONG> y = Whole(v))
        if (std::optional<com::DATE> d = YearDate(*y)) var->AddData(card, ks_client::Date(*d));
      break;
    case 5:
      if (!IsEmptyValue(v)) var->AddData(card, v);
      break;
    case 6:
    case 7:
    case 8: {
      const std::u16string text = TextOf(v);
      if (!text.empty()) var->AddDataByValue(card, ks_client::Text(CapitalizeWords(text)));
      break;
    }
    case 9:
      // 1 stays 1 and every other number, 0 included, becomes 2; a blank cell stores nothing.
      if (std::optional<double> n = Number(v)) var->AddData(card, ks_client::Long(*n == 1 ? 1 : 2));
      break;
    case 10:
    case 19:
      if (std::optional<com::DATE> d = DayDate(v)) var->AddData(card, ks_client::Date(*d));
      break;
    case 11:
      Address(v, card);
      break;
    case 17:
    case 18:
      // 0 stands for "not given" in these columns and is not written.
      if (std::optional<LONG> w = Whole(v); w && *w != 0) var->AddData(card, ks_client::Long(*w));
      break;
    case 20:
      if (std::optional<LONG> w = Whole(v); w && *w != 0) {
        // Codes 1 to 4 are kept and any other nonzero code falls to 5: 3 stays 3, 7 becomes 5.
        const LONG reason = *w >= 1 && *w <= 4 ? *w : 5;
        var->AddData(card, ks_client::Long(reason));
        if (reason == DEREGISTRATION_DEATH && var19_ && var21_) {
          _variant_t date;
          // Copies the deregistration date already stored on this card. It therefore depends on
          // variable 19 having been filled before 20 in the order Run goes through the variables.
          if (var19_->GetData(card, &date) == S_OK && !IsEmptyValue(date)) var21_->SetData(card, date);
        }
      }
      break;
    case 22:
      if (std::optional<LONG> w = Whole(v); w && *w != 0) {
        // 1 to 3 are kept, 4 to 6 move up by one and everything else becomes 8: 2 stays 2, 5
        // becomes 6, 9 becomes 8. Target code 4 is never produced.
        const LONG cause = *w >= 1 && *w <= 3 ? *w : *w >= 4 && *w <= 6 ? *w + 1 : 8;
        var->AddData(card, ks_client::Long(cause));
      }
      break;
    case 23:
      // Same folding as for variable 20: 1 to 4 are kept, other nonzero codes become 5.
      if (std::optional<LONG> w = Whole(v); w && *w != 0)
        var->AddData(card, ks_client::Long(*w >= 1 && *w <= 4 ? *w : 5));
      break;
    case 24:
      // Codes outside 1 to 4 are dropped here, not folded into a catch-all code.
      if (std::optional<LONG> w = Whole(v); w && *w >= 1 && *w <= 4) var->AddData(card, ks_client::Long(*w));
      break;
    case 25:
      Dynamics(row, card);
      break;
    default:
      break;
  }
}

// The old address is one text with its fields separated by "*". It is cut into pieces by position,
// and the pieces are spread over several card variables.
void Converter::Address(const VARIANT& v, LONG card) {
  const std::u16string text = TextOf(v);
  if (text.empty()) return;
  std::vector<std::u16string> pieces;
  std::size_t from = 0;
  for (;;) {
    // Two stars in a row give an empty piece and a star at the end gives a last empty one, so
    // later fields keep their numbers.
    const std::size_t star = text.find(u'*', from);
    if (star == std::u16string::npos) {
      pieces.push_back(text.substr(from));
      break;
    }
    pieces.push_back(text.substr(from, star - from));
    from = star + 1;
  }
  // Field k (1-based); the last piece has no separator after it, so field 9
  // counts only when another "*" follows it.
  // An address without any separator holds no field at all (postal code 0).
  if (pieces.size() == 1) pieces.clear();
  // A field beyond the last piece reads as empty, so short addresses need no special case.
  auto field = [&](std::size_t k) -> std::u16string { return k <= pieces.size() ? pieces[k - 1] : std::u16string(); };
  if (ComPtr<IKSVariable> postcode = CardVariable(PAT_POSTCODE))
    postcode->AddData(card, ks_client::Long(LeadingWhole(field(1))));

  // House, building and flat are added to the street only when not blank. Fields 5 to 8 of "мира",
  // "5", "" and "12" give "мира, д.5, кв.12", stored as "Мира, д.5, кв.12".
  std::u16string street = field(5);
  const std::pair<std::size_t, const char16_t*> parts[] = {{6, u", д."}, {7, u", кор."}, {8, u", кв."}};
  for (const auto& [k, label] : parts) {
    const std::u16string part = Trim(field(k));
    if (!part.empty()) street += label + part;
  }
  std::u16string phone;
  // Ten or more pieces mean that a star follows field 9. Hyphens and spaces are then taken out:
  // "12-34 5" becomes "12345".
  if (pieces.size() > 9)
    for (char16_t c : pieces[8])
      if (c != u'-' && c != u' ') phone += c;

  const std::pair<LONG, std::u16string> values[] = {{PAT_PHONE, phone},
                                                    {PAT_FEDERAL_SUBJECT, field(2)},
                                                    {PAT_DISTRICT, field(3)},
                                                    {PAT_SETTLEMENT, field(4)},
                                                    {PAT_STREET_ADDRESS, street}};
  for (const auto& [code, value] : values) {
    if (value.empty()) continue;
    ComPtr<IKSVariable> var = CardVariable(code);
    if (!var) continue;
    // The phone goes in as it is; the other parts get their capitals first, so that one place
    // written in different cases becomes the same dictionary text.
    var->SetDataByValue(card, ks_client::Text(code == PAT_PHONE ? value : CapitalizeWords(value)));
  }
}

// Creates one yearly record for the card, gathers the old rows with the same key into it, and
// links the card to it at the end.
void Converter::Dynamics(LONG row, LONG card) {
  if (m2_->AddNewRecord() != S_OK) return;
  LONG dynamics = 0;
  // The new record is the last one, so the count is its number.
  m2_->GetRecordsCount(&dynamics);
  const std::vector<LONG>& rows = t_.current.RowsOf(keys_[static_cast<std::size_t>(row)]);
  const std::optional<double> key = keys_[static_cast<std::size_t>(row)];
  // Each old row adds its own physical, disease type and diet entries, while the tables read at k
  // == 0 belong to the card as a whole. Reading those again for every row would attach the same
  // entries several times.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const LONG r = rows[k];
    const std::optional<LONG> year = Whole(t_.current.Get(r, 2));
    const std::optional<com::DATE> date = year ? YearDate(*year) : std::nullopt;
    const _variant_t dateValue = date ? ks_client::Date(date.value()) : _variant_t();
    // Starts an entry stamped with 1 January of the row's year. When the year is 0 or unreadable
    // the entry is still made, without a date.
    auto dated = [&](const VectorTarget& vt) {
      ComPtr<IKSRecord> rec = vt.NewRecord();
      if (rec && date) rec->AddData(ENTRY_DATE, dateValue);
      return rec;
    };
    if (year_ && year && *year != 0) {
      // The first row sets the year and later ones add theirs to the same yearly record: rows for
      // 1994 and 1995 set 1994, then add 1995.
      if (k == 0) year_->SetData(dynamics, ks_client::Long(*year));
      else year_->AddData(dynamics, ks_client::Long(*year));
    }
    if (ComPtr<IKSRecord> rec = dated(physical_)) {
      physical_.Put(rec.Get(), PHYSICAL_HEIGHT, t_.current.Get(r, 7));
      physical_.Put(rec.Get(), PHYSICAL_WEIGHT, t_.current.Get(r, 8));
      physical_.Attach(dynamics, rec.Get());
    }
    if (k == 0) Pregnancy(t_.pregnancy.RowsOf(key), dynamics);
    if (ComPtr<IKSRecord> rec = dated(diseaseType_)) {
      diseaseType_.Put(rec.Get(), DISEASE_TYPE, t_.current.Get(r, 6));
      diseaseType_.Attach(dynamics, rec.Get());
    }
    if (ComPtr<IKSRecord> rec = dated(diet_)) {
      diet_.Put(rec.Get(), DIET, t_.current.Get(r, 9));
      diet_.Attach(dynamics, rec.Get());
    }
    if (k == 0) {
      Disability(t_.disability.RowsOf(key), dynamics);
      Complications(t_.complications.RowsOf(key), dynamics);
      Drugs(t_.drugs.RowsOf(key), dynamics);
    }
  }
  // Every card is linked to its yearly record, also one without old rows:
  // no yearly record is left without its card.
  var25_->SetData(card, ks_client::Long(dynamics));
}

// Takes a fresh record for every row, so a blank cell cannot pick up a value from the row before.
void Converter::Pregnancy(const std::vector<LONG>& rows, LONG dynamics) {
  for (LONG r : rows) {
    ComPtr<IKSRecord> rec = pregnancy_.NewRecord();
    if (!rec) return;
    if (std::optional<LONG> y = Whole(t_.pregnancy.Get(r, 2)))
      if (std::optional<com::DATE> d = YearDate(*y)) rec->AddData(ENTRY_DATE, ks_client::Date(*d));
    // The columns are shifted by one against the variables: column 3 fills variable 2. Put ignores
    // columns beyond the last variable, so the loop can simply run over the table's full width.
    for (LONG c = 3; c <= t_.pregnancy.columns; ++c) pregnancy_.Put(rec.Get(), c - 1, t_.pregnancy.Get(r, c));
    pregnancy_.Attach(dynamics, rec.Get());
  }
}

void Converter::Disability(const std::vector<LONG>& rows, LONG dynamics) {
  if (rows.empty()) return;
  // Nothing is cleared between rows, so a field that a row does not write keeps what an earlier
  // row put into the record.
  ComPtr<IKSRecord> rec = disability_.NewRecord();  // one record, reused for every row
  if (!rec) return;
  for (LONG r : rows) {
    if (std::optional<LONG> y = Whole(t_.disability.Get(r, 2)); y && *y != 0) {
      rec->AddData(DISABILITY_YEAR_SET, ks_client::Long(*y));
      // The year and the date are written separately: a year the calendar lacks is still kept as a
      // number.
      if (std::optional<com::DATE> d = YearDate(*y)) rec->AddData(ENTRY_DATE, ks_client::Date(*d));
    }
    const _variant_t group = t_.disability.Get(r, 3);
    if (!IsEmptyValue(group)) {
      const LONG g = Whole(group).value_or(0);
      // Translates 1, 2, 3 and 4 to 3, 4, 5 and 2. Any other filled cell, including one that is no
      // number, becomes 1; a blank cell is skipped above.
      rec->AddData(DISABILITY_GROUP, ks_client::Long(g == 1 ? 3 : g == 2 ? 4 : g == 3 ? 5 : g == 4 ? 2 : 1));
    }
    const _variant_t cause = t_.disability.Get(r, 4);
    if (!IsEmptyValue(cause)) {
      const LONG c = Whole(cause).value_or(0);
      // 1 to 5 are kept, 6 becomes 7, 7 becomes 8 and 8 becomes 6; anything else gives 8.
      rec->AddData(DISABILITY_CAUSE, ks_client::Long(c >= 1 && c <= 5 ? c : c == 6 ? 7 : c == 7 ? 8 : c == 8 ? 6 : 8));
    }
    disability_.Attach(dynamics, rec.Get());
  }
}

void Converter::Complications(const std::vector<LONG>& rows, LONG dynamics) {
  if (rows.empty()) return;
  ComPtr<IKSRecord> rec = complications_.NewRecord();  // one record, reused for every row
  if (!rec) return;
  for (LONG r : rows) {
    if (std::optional<LONG> y = Whole(t_.complications.Get(r, 2)); y && *y != 0) {
      rec->AddData(COMPLICATION_YEAR, ks_client::Long(*y));
      if (std::optional<com::DATE> d = YearDate(*y)) rec->AddData(ENTRY_DATE, ks_client::Date(*d));
    }
    // Kind and stage are cleared for each row so that they always come from the same table entry.
    // The year and date are not cleared and carry over to a row without a year of its own.
    rec->DataClear(COMPLICATION_KIND);
    rec->DataClear(COMPLICATION_STAGE);
    const std::optional<LONG> code = Whole(t_.complications.Get(r, 4));
    const Complication* c = code ? FindComplication(*code) : nullptr;
    // A code without a counterpart attaches nothing, but a year written just above stays in the
    // record for the following rows.
    if (!c) continue;
    rec->AddData(COMPLICATION_KIND, ks_client::Long(c->kind));
    rec->AddData(COMPLICATION_STAGE, ks_client::Long(c->stage));
    complications_.Attach(dynamics, rec.Get());
  }
}

// Sends each row to the tablets or the insulins by its type. Both kinds share the field codes used
// below, so one body serves both.
void Converter::Drugs(const std::vector<LONG>& rows, LONG dynamics) {
  ComPtr<IKSRecord> tablet;  // one record for the card's tablets, reused without clearing
  for (LONG r : rows) {
    // A row without a drug type is neither a tablet nor an insulin.
    const std::optional<LONG> type = Whole(t_.drugs.Get(r, 3));
    if (!type) continue;
    const bool isTablet = *type <= 3;
    const VectorTarget& vt = isTablet ? tablets_ : insulins_;
    ComPtr<IKSRecord> rec;
    if (isTablet) {
      // Made at the first tablet row, so a card with insulins alone creates no tablet record.
      // Insulins get a new record for every row.
      if (!tablet) tablet = tablets_.NewRecord();
      rec = tablet;
    } else {
      rec = insulins_.NewRecord();
    }
    if (!rec) continue;
    if (std::optional<LONG> y = Whole(t_.drugs.Get(r, 2)))
      if (std::optional<com::DATE> d = YearDate(*y)) rec->AddData(ENTRY_DATE, ks_client::Date(*d));
    if (isTablet) {
      // Types 1 and 2 merge into 1, and 3 stays 3.
      rec->AddData(DRUG_TYPE, ks_client::Long(*type == 2 ? 1 : *type));
    } else if (*type >= 4 && *type <= 6) {
      // Types 4, 5 and 6 become 2, 3 and 4. A higher type is still stored as an insulin entry, but
      // without DRUG_TYPE.
      rec->AddData(DRUG_TYPE, ks_client::Long(*type - 2));
    }
    if (std::optional<LONG> code = Whole(t_.drugs.Get(r, 4))) {
      // The code must lie in the range that fits the row's type: a tablet row with code 30 gets no
      // name, though its entry and dose are still stored. The test also keeps the index within
      // kDrugNames, where code 28 reads element 27, "Актрапид".
      const bool named = isTablet ? *code >= 1 && *code <= 27 : *code >= 28 && *code <= 66;
      if (named) rec->AddDataByValue(DRUG_NAME, ks_client::Text(kDrugNames[*code - 1]));
    }
    const _variant_t dose = t_.drugs.Get(r, 5);
    if (!IsEmptyValue(dose)) rec->AddData(DRUG_DOSE, dose);
    vt.Attach(dynamics, rec.Get());
  }
}

// Brings each matrix back to its noted count, then the dictionaries, then the flags. Dictionary
// values can go only after the records that refer to them.
void Converter::RemoveAdded() {
  // The cards first: their yearly records and those records' entries go with
  // them; then whatever is still left past the old counts.
  for (const auto& [code, count] : before_) {
    ComPtr<IKSMatrix> m;
    if (target_->GetMatrix(code, m.Put()) != S_OK || !m) continue;
    LONG now = 0;
    m->GetRecordsCount(&now);
    if (now <= count) continue;
    // A matrix that was empty before can be cleared in one call. Otherwise records are removed one
    // by one from the end, which leaves the numbers of the earlier ones alone: from 13 back to 10
    // it takes 13, 12 and 11.
    if (count == 0 && (code == MATRIX_PATIENTS || code == MATRIX_DYNAMICS)) m->RemoveRecords(MF_REMOVE_ALL);
    m->GetRecordsCount(&now);
    while (now > count && m->RemoveRecord(now) == S_OK) m->GetRecordsCount(&now);
  }
  // The dictionaries as they were: no record refers to the values added
  // any more.
  for (const DictionaryBefore& d : dictionaries_) {
    std::vector<LONG> added;
    std::vector<ks_client::ValueItem> values;
    // If the values cannot be read there is nothing to compare with, and this dictionary is left
    // as it is.
    if (ks_client::SnapshotValues(d.variable.Get(), &values) != S_OK) continue;
    for (const ks_client::ValueItem& value : values)
      if (!d.codes.count(value.code)) added.push_back(value.code);
    for (LONG code : added) d.variable->RemoveValue(code);
  }
  // Setting the flag again merges equal records at once; only an empty
  // matrix gets it back, so no record that was there before (the fixed
  // complication records hold two equal ones) is merged away. The others stay
  // as a finished import leaves them.
  for (const ComPtr<IKSMatrix>& m : uniqueReset_) {
    LONG now = 0;
    m->GetRecordsCount(&now);
    if (now == 0) m->SetFlags(MF_UNIQUE_RECORD);
  }
}

}  // namespace

// Raises the first letter of the text and the letter after the first dot, and lowers all the rest:
// "ИВАНОВ" gives "Иванов" and "г. МОСКВА" gives "Г. Москва". Other words are not raised: "НИЖНИЙ
// НОВГОРОД" gives "Нижний новгород".
std::u16string CapitalizeWords(std::u16string_view text) {
  std::u16string out(text);
  if (out.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? text::Cp1251Upper(out[i]) : text::Cp1251Lower(out[i]);
  const std::size_t dot = out.find(u'.');
  if (dot != std::u16string::npos && dot + 1 < out.size()) {
    std::size_t next = dot + 1;
    // One space after the dot is skipped; with two, the second space is "raised" and the word
    // stays in lower case.
    if (out[next] == u' ') ++next;
    if (next < out.size()) out[next] = text::Cp1251Upper(out[next]);
  }
  return out;
}

// Returns MissingTables before touching the target if the source is unsuitable. The tables other
// than patients and current data may be absent, and their part of the cards then stays blank.
DbaseResult ConvertOldDbaseRegister(IKSDataset* target, IKSDataset* source, DbaseConvertHost& host) {
  if (!target || !source) return DbaseResult::MissingTables;
  Tables tables;
  FindTables(source, tables);
  // Without patients there is nothing to convert; without the current data's
  // key column the old register was not read whole.
  if (!tables.patients.Keyed() || tables.patients.rows == 0 || !tables.current.Keyed())
    return DbaseResult::MissingTables;
  // The converter refers to tables, which is declared before it and so is destroyed after it.
  Converter converter(target, tables, host);
  return converter.Run();
}

}  // namespace import_export
