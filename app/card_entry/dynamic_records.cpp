/*
 * Turns a card's records of one vector indicator into columns of text, lets them be checked and
 * changed as text, and writes the changed columns back. load() reads the matrix's variables into
 * rows_ and then makes one column per record found by CollectRecords(). A chosen value passes
 * startEdit() and checkCell() and ends in setText(), which marks its column as modified.
 * writeData() stores the marked columns, and commitAndCheck() then tests the stored records for
 * mandatory data. Rows and database references count from 1, columns from 0. Changed texts are
 * announced through changed, database writes through written.
 */
#include "card_entry/dynamic_records.h"

#include <algorithm>
#include <optional>

#include "card_entry/card_checks.h"
#include "card_entry/card_rules.h"
#include "card_entry/card_values.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/field_rules.h"
#include "card_entry/prolong_data.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_record.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace RC = RegisterCodes;

using toolkit::Answer;
using toolkit::Buttons;
using toolkit::MessageKind;

namespace {

constexpr com::LONG kCardLinks = RC::PAT_DYNAMICS;
constexpr com::LONG kYear = RC::DYN_YEAR;

// Takes the integer out of the three numeric variant types accepted here; a double loses its
// fraction (3.9 gives 3). Any other type, an empty variant included, gives nullopt, which the
// callers skip or turn into 0.
std::optional<long> LongOf(const _variant_t& v) {
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_R8) return static_cast<long>(v.dblVal);
  if (v.vt == VT_I2) return v.iVal;
  return std::nullopt;
}

QString BstrText(com::BSTR b) {
  return b ? QString::fromUtf16(reinterpret_cast<const char16_t*>(b), static_cast<qsizetype>(SysStringLen(b)))
           : QString();
}

ComPtr<IKSVariable> Variable(IKSMatrix* m, com::LONG code) {
  ComPtr<IKSVariable> v;
  if (m) m->GetVariable(code, v.Put());
  return v;
}

// The yearly records linked to the card, in link order. A card number of 0 or less, or a missing
// link variable, gives an empty list, so callers can loop without a check of their own.
std::vector<com::LONG> CardLinks(IKSDataset* dataset, com::LONG card) {
  std::vector<com::LONG> out;
  ComPtr<IKSVariable> links = Variable(GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS).Get(), kCardLinks);
  if (!links || card <= 0) return out;
  com::LONG n = 0;
  links->GetDataCount(card, &n);
  for (com::LONG i = 1; i <= n; ++i) {
    _variant_t v;
    links->GetDataByIndex(card, i, &v);
    if (auto l = LongOf(v)) out.push_back(*l);
  }
  return out;
}

// 0 stands for "no year": no variable, no record, a failed read or a value that is not a number.
// Callers compare and test the result on that basis.
long YearOf(IKSDataset* dataset, com::LONG yearly) {
  ComPtr<IKSVariable> year = Variable(GetDatasetMatrix(dataset, RC::MATRIX_DYNAMICS).Get(), kYear);
  _variant_t v;
  if (!year || yearly <= 0 || year->GetData(yearly, &v) != S_OK) return 0;
  return LongOf(v).value_or(0);
}

// The fill date of reference `ref` of `yearly`.
double FillDateOf(IKSVariable* vector, com::LONG yearly, com::LONG ref) {
  ComPtr<IKSRecord> r;
  if (vector->GetVectorRecord(yearly, ref, r.Put()) != S_OK || !r) return 0;
  _variant_t d;
  r->GetData(RC::ENTRY_DATE, &d);
  if (d.vt == VT_DATE || d.vt == VT_R8) return d.dblVal;
  return 0;
}

bool NameIs(const QString& name, std::initializer_list<const char16_t*> names) {
  for (const char16_t* n : names)
    if (name == QString::fromUtf16(n)) return true;
  return false;
}

}  // namespace

void ApplyCardRights(DynamicEnvironment& env, int rights, bool cardAddedThisVisit) {
  env.mayStore = CardActionAllowed(rights, CardAction::Store, cardAddedThisVisit);
  env.mayDelete = CardActionAllowed(rights, CardAction::Delete, cardAddedThisVisit);
  env.storeRefusal = CardActionRefusal(rights, CardAction::Store, cardAddedThisVisit);
  env.deleteRefusal = CardActionRefusal(rights, CardAction::Delete, cardAddedThisVisit);
}

// Returns {yearly record, reference} pairs, only for yearly records in the matrix's current
// selection. With lastYearOnly a first pass finds the newest year that has any data, and a second
// keeps the references with the latest fill date in it. If 2020 has one reference and 2021 has
// three, dated 5 March, 7 June and 7 June, the result is references 2 and 3 of 2021.
std::vector<DynamicRecordRef> CollectRecords(IKSDataset* dataset, IKSVariable* vector, com::LONG card,
                                             bool lastYearOnly) {
  std::vector<DynamicRecordRef> out;
  ComPtr<IKSMatrix> dynamics = GetDatasetMatrix(dataset, RC::MATRIX_DYNAMICS);
  ComPtr<IKSContextManager> cm;
  if (!dynamics || !vector || dynamics->GetContextManager(cm.Put()) != S_OK || !cm) return out;
  const auto inCurrent = [&](com::LONG y) {
    com::LONG r = 0;
    return cm->IsRecordInCurrent(y, &r) == S_OK && r != 0;
  };
  const auto count = [&](com::LONG y) {
    com::LONG n = 0;
    vector->GetDataCount(y, &n);
    return n;
  };
  const std::vector<com::LONG> yearly = CardLinks(dataset, card);
  if (!lastYearOnly) {
    for (com::LONG y : yearly)
      if (inCurrent(y))
        for (com::LONG r = 1; r <= count(y); ++r) out.push_back({y, r});
    return out;
  }
  long newest = 0;
  for (com::LONG y : yearly)
    if (inCurrent(y) && count(y) > 0) newest = std::max(newest, YearOf(dataset, y));
  // No selected yearly record has both data and a readable year. Without this return the second
  // pass would match the records whose year reads as 0.
  if (newest == 0) return out;
  for (com::LONG y : yearly) {
    if (!inCurrent(y) || YearOf(dataset, y) != newest) continue;
    const com::LONG n = count(y);
    // Lower than any fill date, and than the 0 FillDateOf() gives for a missing one, so references
    // that all lack a date tie at 0 and are all returned.
    double latest = -1e300;
    for (com::LONG r = 1; r <= n; ++r) latest = std::max(latest, FillDateOf(vector, y, r));
    for (com::LONG r = 1; r <= n; ++r)
      if (FillDateOf(vector, y, r) == latest) out.push_back({y, r});
  }
  return out;
}

DynamicRecords::DynamicRecords(toolkit::PromptService& prompt) : prompt_(prompt) {}
DynamicRecords::~DynamicRecords() = default;

void DynamicRecords::notify() {
  if (changed) changed();
}

// Everything is reset before the notification, so a listener that reads back sees no rows, no
// columns and no vector. DynamicPanel::isOpen() turns false through vector_.
void DynamicRecords::clear() {
  rows_.clear();
  columns_.clear();
  newColumn_ = -1;
  adding_ = newEdited_ = false;
  vector_.Reset();
  vectorMatrix_.Reset();
  vectorCode_ = 0;
  notify();
}

// The old rows and columns are dropped before anything can fail, and the failing paths notify too,
// so a view never keeps showing the previous indicator's cells.
bool DynamicRecords::load(const DynamicEnvironment& env, IKSVariable* vector) {
  env_ = env;
  rows_.clear();
  columns_.clear();
  newColumn_ = -1;
  adding_ = newEdited_ = false;
  vector_ = ComPtr<IKSVariable>(vector);
  vectorMatrix_.Reset();
  vectorCode_ = 0;
  if (!vector || vector->GetVectorMatrix(vectorMatrix_.Put()) != S_OK || !vectorMatrix_) {
    notify();
    return false;
  }
  vector->GetCode(&vectorCode_);
  ComPtr<IKSPartition> partition;
  const HRESULT hr = vectorMatrix_->GetFirstPartition(partition.Put());
  if (hr != S_OK || !partition) {
    prompt_.message(QStringLiteral("Не удалось загрузить выбранные динамические показатели : ") + GetHResultText(hr),
                    MessageKind::Error);
    notify();
    return false;
  }
  com::LONG k = 0;
  partition->GetVariablesCount(&k);
  for (com::LONG i = 1; i <= k; ++i) {
    ComPtr<IKSVariable> v;
    // A variable that cannot be read takes no row, so a row number follows the place in rows_ and
    // not the index in the partition.
    if (partition->GetVariable(i, v.Put()) != S_OK || !v) continue;
    Row row;
    row.variable = v;
    v->GetCode(&row.code);
    v->GetType(&row.type);
    _bstr_t name;
    v->GetName(name.GetAddress());
    row.name = BstrText(name.GetBSTR());
    rows_.push_back(std::move(row));
  }
  // Must come after the rows are complete: fillColumn() sizes each column's texts by rows_.
  for (const DynamicRecordRef& ref : CollectRecords(env_.dataset, vector, env_.card, env_.lastYearOnly)) {
    Column c;
    c.ref = ref;
    fillColumn(c);
    columns_.push_back(std::move(c));
  }
  notify();
  return true;
}

// Reads a column's texts afresh from the database and removes its modified mark. texts[0] is the
// year and texts[i + 1] belongs to rows_[i]; function rows stay empty. When the record cannot be
// read, the year alone is filled.
void DynamicRecords::fillColumn(Column& column) {
  column.texts.assign(rows_.size() + 1, QString());
  column.modified = false;
  const long year = YearOf(env_.dataset, column.ref.yearly);
  column.texts[0] = year > 0 ? QString::number(year) : QString();
  ComPtr<IKSRecord> record;
  if (column.ref.yearly <= 0 || vector_->GetVectorRecord(column.ref.yearly, column.ref.ref, record.Put()) != S_OK)
    return;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (row.type & VT_FUNCTION) continue;
    if (row.type & VT_MULTI_DATA) {
      _variant_t codes;
      record->GetData(row.code, &codes);
      // A multi-valued cell holds the positions of the values in the dictionary, not their codes:
      // positions 1 and 3 give "1 ,3". writeData() turns them back into codes.
      QStringList positions;
      com::LONG n = 0;
      record->GetDataCount(row.code, &n);
      for (com::LONG j = 1; j <= n; ++j) {
        _variant_t c;
        record->GetDataByIndex(row.code, j, &c);
        if (auto code = LongOf(c)) positions << QString::number(ValueCodeToPosition(row.variable.Get(), *code));
      }
      column.texts[i + 1] = positions.join(QStringLiteral(" ,"));
      continue;
    }
    _variant_t value;
    record->GetDataByValue(row.code, &value);
    column.texts[i + 1] = ValueText(value);
  }
}

// Row 1 is the year, which has no variable behind it; row r from 2 on is rows_[r - 2], so row 2 is
// rows_[0]. The accessors below use the same offset and answer a row outside the range with an
// empty, null or zero value.
QString DynamicRecords::rowName(int row) const {
  if (row == 1) return QStringLiteral("Год наблюдения");
  return row >= 2 && row <= rowCount() ? rows_[static_cast<std::size_t>(row - 2)].name : QString();
}

IKSVariable* DynamicRecords::rowVariable(int row) const {
  return row >= 2 && row <= rowCount() ? rows_[static_cast<std::size_t>(row - 2)].variable.Get() : nullptr;
}

com::LONG DynamicRecords::rowCode(int row) const {
  return row >= 2 && row <= rowCount() ? rows_[static_cast<std::size_t>(row - 2)].code : 0;
}

com::LONG DynamicRecords::rowType(int row) const {
  return row >= 2 && row <= rowCount() ? rows_[static_cast<std::size_t>(row - 2)].type : 0;
}

bool DynamicRecords::isMultiRow(int row) const { return (rowType(row) & VT_MULTI_DATA) != 0; }

// Only the low byte is the base type; flags such as VT_FUNCTION are tested separately, so they are
// masked off here.
bool DynamicRecords::isDateRow(int row) const { return (rowType(row) & 0xFF) == VT_DATETIME; }

QString DynamicRecords::text(int row, int column) const {
  if (column < 0 || column >= columnCount() || row < 1 || row > rowCount()) return {};
  return columns_[static_cast<std::size_t>(column)].texts[static_cast<std::size_t>(row - 1)];
}

bool DynamicRecords::mayStore() const {
  return env_.card > 0 && env_.mayStore;
}

bool DynamicRecords::mayDelete() const {
  return env_.card > 0 && env_.mayDelete;
}

// Multi-valued rows can be chosen from the values list but not typed into.
bool DynamicRecords::canEdit(int row, int column) const {
  return canChoose(row, column) && !isMultiRow(row);
}

// Decides without any message whether a cell may change. Rows 1 and 2 are open only in a column
// not yet stored, each by its own flag: with enableEditYear set and enableEditDate not, a new
// column accepts a year in row 1 and refuses row 2.
bool DynamicRecords::canChoose(int row, int column) const {
  if (!mayStore() || column < 0 || column >= columnCount() || row < 1 || row > rowCount()) return false;
  const Column& c = columns_[static_cast<std::size_t>(column)];
  if (c.closed || (rowType(row) & VT_FUNCTION)) return false;
  if (row <= 2) {
    if (c.ref.yearly > 0) return false;  // the year and fill date of stored records
    return row == 1 ? env_.enableEditYear : env_.enableEditDate;
  }
  return true;
}

// Gathers what the cell rules need to know about the card and the column. The age is taken for the
// year in the column's first row, or without a year when that text is no positive number. The cell
// function reads the live texts through this, so the facts must not outlive the object.
DynamicCellFacts DynamicRecords::factsFor(int column) const {
  const CardFacts card = ReadCardFacts(env_.dataset, env_.card);
  DynamicCellFacts f;
  f.cell = [this, column](int r) { return text(r, column); };
  f.birthDate = card.birthDate;
  const long year = ParseLong(text(1, column));
  f.patientAge = GetPatientAge(card, year > 0 ? std::optional<long>(year) : std::nullopt);
  f.pregnancyAllowed = CanHavePregnancy(card, 3, column + 3, true, text(2, column)).allowed;
  f.today = env_.today;
  return f;
}

// The check before a cell is edited, which may show messages. For the pregnancy vector the refusal
// of CanHavePregnancy() is shown first and its verdict handed on to CanEnterDynamicData(), which
// has the final word; for other vectors that verdict stays at its default.
bool DynamicRecords::startEdit(int row, int column) {
  if (!canChoose(row, column)) return false;
  const CardFacts card = ReadCardFacts(env_.dataset, env_.card);
  EntryVerdict pregnancy;
  if (vectorCode_ == RC::DYN_PREGNANCY) {
    pregnancy = CanHavePregnancy(card, row, column + 3, true, text(2, column));
    if (!pregnancy.allowed && !pregnancy.message.isEmpty()) prompt_.message(pregnancy.message, pregnancy.kind);
  }
  const EntryVerdict v = CanEnterDynamicData(card, vectorCode_, pregnancy);
  if (!v.allowed) {
    if (!v.message.isEmpty()) prompt_.message(v.message, v.kind);
    return false;
  }
  return true;
}

// Checks a text without storing it. A notice is shown here, but the refusal message is left to the
// caller. A refusal can also ask for the cell to be emptied, and that goes through setText(), so
// the column is then marked and listeners are told.
DynamicVerdict DynamicRecords::checkCell(int row, int column, const QString& text) {
  DynamicCellCheck cell;
  cell.name = rowName(row);
  cell.isDate = isDateRow(row);
  cell.row = row;
  cell.text = text;
  cell.periodStart = env_.periodStart;
  cell.periodEnd = env_.periodEnd;
  if (row == 1) {
    // The year of a new record: a number; its period is checked when written.
    const QString t = text.trimmed();
    if (t.isEmpty() || ParseLong(t) > 0) return {};
    DynamicVerdict v;
    v.accepted = false;
    v.message = QStringLiteral("Введите год наблюдения.");
    return v;
  }
  DynamicVerdict v = ValidateDynamicCell(cell, factsFor(column));
  if (!v.notice.isEmpty()) prompt_.message(v.notice, MessageKind::Information);
  if (!v.accepted && v.clearCell) clearCell(row, column);
  return v;
}

// The common way to change a cell. It tests the right to store, the range and the closed mark, but
// not the per-row rules of canChoose(), which callers apply beforehand. An equal text counts as
// success and does not mark the column, so leaving a cell unchanged causes no write.
bool DynamicRecords::setText(int row, int column, const QString& text) {
  if (!mayStore() || column < 0 || column >= columnCount() || row < 1 || row > rowCount()) return false;
  Column& c = columns_[static_cast<std::size_t>(column)];
  if (c.closed) return false;
  QString& cell = c.texts[static_cast<std::size_t>(row - 1)];
  if (cell == text) return true;
  cell = text;
  c.modified = true;
  // commitAndCheck() uses this to examine a freshly added record only once something was entered
  // in it.
  if (adding_ && column == newColumn_) newEdited_ = true;
  const QString name = rowName(row);
  // Cells that depend on the changed one lose their value. With a drug type in row 3 the name in
  // row 4 is emptied here (texts[3]) and, by the next test, the packing in row 6 (texts[5]); a
  // complication kind empties only the row below it.
  if (NameIs(name, {u"Тип медикамента", u"Тип инсулина", u"Вид осложнения"}) && row + 1 <= rowCount())
    c.texts[static_cast<std::size_t>(row)].clear();
  if (NameIs(name, {u"Тип медикамента", u"Тип инсулина"}) && row + 3 <= rowCount())
    c.texts[static_cast<std::size_t>(row + 2)].clear();
  notify();
  return true;
}

bool DynamicRecords::clearCell(int row, int column) { return setText(row, column, QString()); }

// Stores a value picked from the list: right to edit, conflict of diabetes types, cell rules, then
// the store. An empty choice clears the cell and skips the later checks. Row 1 is refused because
// the year has no dictionary variable.
bool DynamicRecords::chooseValue(int row, int column, const QString& text) {
  if (row < 2 || !startEdit(row, column)) return false;
  const QString value = text.trimmed();
  if (value.isEmpty()) return clearCell(row, column);
  // Two diabetes types on one date: the warning for every record with the
  // same fill date, and the choice is dropped.
  if (rowName(3) == QStringLiteral("Тип диабета") && rowName(2) == QStringLiteral("Дата заполнения")) {
    // The parameter text hides the method of that name, hence this->. With an empty date the loop
    // below does not run, so undated records never conflict.
    const QString date = this->text(2, column).trimmed();
    bool conflict = false;
    for (int c = 0; c < columnCount() && !date.isEmpty(); ++c) {
      if (c == column || this->text(2, c).trimmed() != date) continue;
      prompt_.message(TwoTypesMessage(), MessageKind::Information);
      conflict = true;
    }
    if (conflict) {
      clearCell(row, column);
      return false;
    }
  }
  const DynamicVerdict verdict = checkCell(row, column, value);
  if (!verdict.accepted) {
    prompt_.message(verdict.message, verdict.kind);
    return false;
  }
  setText(row, column, verdict.normalized.isEmpty() ? value : verdict.normalized);
  if (NameIs(rowName(row), {u"Название медикамента", u"Название инсулина"})) fillFromDrugName(row, column, value);
  return true;
}

// Completes the cells around a chosen drug name from the first record of the vector matrix that
// carries the same value code. When the name has no code or no record carries it, nothing changes.
void DynamicRecords::fillFromDrugName(int row, int column, const QString& name) {
  IKSVariable* names = rowVariable(row);
  if (!names || !vectorMatrix_ || column < 0 || column >= columnCount()) return;
  com::LONG code = 0;
  if (names->FindValue(TextVariant(name), &code) != S_OK || code <= 0) return;
  // The reference records stand at the head of the matrix; the first record
  // with the name decides. The records are read one by one, so that no
  // selection of the register changes.
  com::LONG count = 0;
  vectorMatrix_->GetRecordsCount(&count);
  com::LONG found = 0;
  for (com::LONG r = 1; r <= count && found == 0; ++r) {
    _variant_t v;
    if (names->GetData(r, &v) != S_OK) continue;
    for (double c : ks_client::Numbers(v))
      if (static_cast<com::LONG>(c) == code) found = r;
  }
  if (found == 0) return;
  Column& c = columns_[static_cast<std::size_t>(column)];
  // The type one row above the name, the packing two rows below.
  const std::pair<int, com::LONG> targets[] = {{row - 1, 2}, {row + 2, 5}};
  for (const auto& [target, variable] : targets) {
    if (target < 2 || target > rowCount()) continue;
    ComPtr<IKSVariable> source = Variable(vectorMatrix_.Get(), variable);
    _variant_t value;
    if (!source || source->GetDataByValue(found, &value) != S_OK || value.vt != VT_BSTR) continue;
    // Written directly and not through setText(): changing a type row there would empty the name
    // just chosen in the row below it. The mark and the notification are therefore set here by
    // hand.
    c.texts[static_cast<std::size_t>(target - 1)] = ValueText(value);
    c.modified = true;
  }
  notify();
}

// The search starts at texts[2], because addRecord() fills in the year and the fill date itself; a
// column holding only those two still counts as empty. Closed columns are passed over, since
// nothing can be entered in them.
bool DynamicRecords::hasEmptyRecord() const {
  for (const Column& c : columns_) {
    if (c.closed) continue;
    bool any = false;
    for (std::size_t i = 2; i < c.texts.size(); ++i) any = any || !c.texts[i].trimmed().isEmpty();
    if (!any) return true;
  }
  return false;
}

// Adds an unsaved column; nothing reaches the database until writeData(). The refusals are tested
// in order, and each but the first shows a message.
bool DynamicRecords::addRecord(int column) {
  if (!vectorMatrix_ || env_.card <= 0) return false;
  if (!mayStore()) {
    prompt_.message(env_.storeRefusal);
    return false;
  }
  if (!IsCardRegistered(env_.dataset, env_.card)) {
    if (columns_.empty()) {
      // A closed column gives the grid something to show for a card without records. It can be
      // neither edited nor written, and the call still returns false.
      Column c;
      c.texts.assign(rows_.size() + 1, QString());
      c.closed = true;
      columns_.push_back(std::move(c));
      notify();
    }
    prompt_.message(QStringLiteral("Текущий пациент снят с учета. Добавление новых данных невозможно."),
                    MessageKind::Information);
    return false;
  }
  if (!env_.enableEditDate && !env_.enableEditYear) {
    const int state = GetCardYearState(env_.dataset, env_.card, env_.today.year());
    if (state == YEAR_STATE_OUTDATED) {
      prompt_.message(QStringLiteral("Информация по текущей карте не обновлялась больше года. Доступен только режим "
                                     "просмотра и корректировки."),
                      MessageKind::Information);
      return false;
    }
    if (state == YEAR_STATE_INVALID) {
      prompt_.message(
          QStringLiteral("Недопустимая структура базы данных. Доступен только режим просмотра и корректировки."),
          MessageKind::Information);
      return false;
    }
  }
  if (hasEmptyRecord()) {
    prompt_.message(QStringLiteral("Заполните пустую запись!"), MessageKind::Information);
    return false;
  }
  // The new column goes right after the given one only when the year can be edited: column 0 of 3
  // gives place 1. In the other cases it goes to the end, place 3.
  int at = env_.enableEditYear && column >= 0 && column < columnCount() ? column + 1 : columnCount();
  Column c;
  c.texts.assign(rows_.size() + 1, QString());
  c.texts[0] = QString::number(env_.periodEnd);
  if (!rows_.empty()) c.texts[1] = FormatDate(env_.today);
  columns_.insert(columns_.begin() + at, std::move(c));
  newColumn_ = at;
  adding_ = true;
  newEdited_ = false;
  notify();
  return true;
}

// Removes a column after a confirmation. A record that was never stored has ref.yearly 0 and just
// disappears from the list; a stored one is removed from the vector as well.
bool DynamicRecords::deleteRecord(int column) {
  if (column < 0 || column >= columnCount() || env_.card <= 0) return false;
  if (!mayDelete()) {
    prompt_.message(env_.deleteRefusal);
    return false;
  }
  if (prompt_.ask(QStringLiteral("Эта операция удалит текущую запись."), Buttons::OkCancel) != Answer::Ok)
    return false;
  const DynamicRecordRef ref = columns_[static_cast<std::size_t>(column)].ref;
  if (ref.yearly > 0 && ref.ref > 0) {
    const HRESULT hr = vector_->RemoveDataByIndex(ref.yearly, ref.ref);
    if (hr == S_OK) {
      // References are positions within their yearly record, so those behind the removed one move
      // up: after reference 2 of 4 is removed, 3 and 4 become 2 and 3. Without this the next write
      // would hit the wrong record.
      for (Column& c : columns_)
        if (c.ref.yearly == ref.yearly && c.ref.ref > ref.ref) --c.ref.ref;
      if (written) written();
    } else {
      prompt_.message(QStringLiteral("Ошибка при удалении текущей записи динамических данных: ") + GetHResultText(hr),
                      MessageKind::Error);
    }
  }
  columns_.erase(columns_.begin() + column);
  // Keeps newColumn_ on the same column: if it was 3 and column 1 is deleted, it becomes 2.
  if (newColumn_ == column)
    newColumn_ = -1;
  else if (newColumn_ > column)
    --newColumn_;
  notify();
  if (columns_.empty()) addRecord();
  return true;
}

// Finds the yearly record a new column belongs to, creating it if needed. For 2021 on a card that
// has only 2019 and 2020, the first pass finds nothing, AddYearRecord() is called, and the second
// pass looks the new record up through the card's links. 0 means the column cannot be written.
com::LONG DynamicRecords::observationYearRecord(int column) {
  const QString message = CheckObservationYearText(text(1, column), env_.periodStart, env_.periodEnd);
  if (!message.isEmpty()) {
    prompt_.message(message, MessageKind::Information);
    return 0;
  }
  const long year = ParseLong(text(1, column));
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (com::LONG y : CardLinks(env_.dataset, env_.card))
      if (YearOf(env_.dataset, y) == year) return y;
    if (attempt == 0 && !AddYearRecord(env_.dataset, env_.card, static_cast<int>(year))) break;
  }
  return 0;
}

// Runs after the write, so the list it reads from the database already contains the new values,
// each examined column's own record among them. Only columns still marked are compared, and one
// message covers all disagreements.
bool DynamicRecords::checkComplicationYears() {
  // Every complication of the card, to compare the marked columns with.
  std::vector<ComplicationEntry> all;
  const auto entryOf = [](IKSRecord* r) {
    ComplicationEntry e;
    _variant_t v;
    r->GetData(RC::COMPLICATION_KIND, &v);
    e.kind = LongOf(v).value_or(0);
    // The variant is reused, so it is emptied between reads; a read that leaves it untouched then
    // gives 0 and not the previous field's number.
    v.Clear();
    r->GetData(RC::COMPLICATION_STAGE, &v);
    e.stage = LongOf(v).value_or(0);
    v.Clear();
    r->GetData(RC::COMPLICATION_YEAR, &v);
    e.year = LongOf(v).value_or(0);
    return e;
  };
  for (com::LONG y : CardLinks(env_.dataset, env_.card)) {
    com::LONG n = 0;
    vector_->GetDataCount(y, &n);
    for (com::LONG i = 1; i <= n; ++i) {
      ComPtr<IKSRecord> r;
      if (vector_->GetVectorRecord(y, i, r.Put()) == S_OK && r) all.push_back(entryOf(r.Get()));
    }
  }
  bool cleared = false;
  for (Column& c : columns_) {
    if (!c.modified || c.ref.yearly <= 0) continue;
    ComPtr<IKSRecord> r;
    if (vector_->GetVectorRecord(c.ref.yearly, c.ref.ref, r.Put()) != S_OK || !r) break;
    if (ComplicationYearDisagrees(entryOf(r.Get()), all)) {
      c.modified = false;
      cleared = true;
    }
  }
  if (cleared) prompt_.message(ComplicationYearMessage(), MessageKind::Information);
  return !cleared;
}

// Stores the marked columns one by one: the record is fetched or created, its fields are set from
// the texts, and SetVectorRecord() puts it back. A column that fails is skipped and the others go
// on. written_ holds the indexes of the stored columns for commitAndCheck(), so columns must not
// be added or removed in between.
void DynamicRecords::writeData() {
  written_.clear();
  if (!vector_ || !vectorMatrix_ || !mayStore()) return;
  for (int ci = 0; ci < columnCount(); ++ci) {
    Column& c = columns_[static_cast<std::size_t>(ci)];
    if (!c.modified || c.closed) continue;
    ComPtr<IKSRecord> record;
    com::LONG parent = c.ref.yearly;
    if (parent > 0) {
      if (vector_->GetVectorRecord(parent, c.ref.ref, record.Put()) != S_OK) record.Reset();
    }
    if (!record) {
      parent = observationYearRecord(ci);
      if (parent <= 0) continue;
      if (vectorMatrix_->CreateRecord(record.Put()) != S_OK || !record) continue;
    }
    bool changedValue = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      if (row.type & VT_FUNCTION) continue;
      const QString t = c.texts[i + 1].trimmed();
      if (row.type & VT_MULTI_DATA) {
        // The values are replaced as a whole: cleared first, since AddData() adds to what is
        // there. The old set is not compared, so a record with a multi-valued row always counts as
        // changed.
        record->DataClear(row.code);
        for (int p : ParsePositions(t)) {
          const com::LONG code = PositionToValueCode(row.variable.Get(), p);
          if (code > 0) record->AddData(row.code, _variant_t(code));
        }
        changedValue = true;
        continue;
      }
      // An empty text removes the date, while one that cannot be parsed leaves the stored date as
      // it is. Neither sets changedValue.
      if ((row.type & 0xFF) == VT_DATETIME) {
        com::DATE d = 0;
        if (t.isEmpty())
          record->DataClear(row.code);
        else if (ParseCardDate(t, &d))
          record->SetData(row.code, _variant_t::Date(d));
        continue;
      }
      _variant_t before;
      record->GetDataByValue(row.code, &before);
      QString value = t;
      if ((row.type & 0xFF) == VT_DOUBLE && !value.isEmpty()) value = DecimalPointToComma(value);
      if (value.isEmpty())
        record->DataClear(row.code);
      else
        record->SetDataByValue(row.code, TextVariant(value));
      // Read back from the record, so that both sides of the comparison are in the stored form; a
      // different spelling of the same value is then no change.
      _variant_t after;
      record->GetDataByValue(row.code, &after);
      if (ValueText(before) != ValueText(after)) changedValue = true;
    }
    const HRESULT hr = vector_->SetVectorRecord(parent, record.Get());
    if (hr != S_OK) {
      prompt_.message(QStringLiteral("Ошибка записи динамических данных: ") + GetHResultText(hr), MessageKind::Error);
      continue;
    }
    written_.push_back(ci);
    // A column stored for the first time takes the last reference of its yearly record, so that
    // later edits update this record and do not create another.
    if (c.ref.yearly <= 0) {
      com::LONG n = 0;
      vector_->GetDataCount(parent, &n);
      c.ref = {parent, n};
    }
    fillColumn(c);
    // Has to follow fillColumn(), which resets the mark. A complications column is marked in any
    // case, so that checkComplicationYears() looks at every column just written.
    c.modified = !changedValue;
    if (vectorCode_ == VECTOR_COMPLICATIONS) c.modified = true;
  }
  if (vectorCode_ == VECTOR_COMPLICATIONS) {
    checkComplicationYears();
    for (Column& c : columns_) c.modified = false;
  }
  if (!written_.empty() && written) written();
  notify();
}

// The check follows the write, so incomplete records are stored as well; a result other than 1
// only tells the caller to keep the focus. The first record that fails ends the search, and its
// message is the one shown.
int DynamicRecords::commitAndCheck() {
  // A column whose changed values were stored has lost its mark; its record
  // is examined all the same.
  writeData();
  int result = 1;
  QString message;
  const bool hasRules = vectorCode_ == VECTOR_PHYSICAL || vectorCode_ == VECTOR_DIABETES_TYPE ||
                        vectorCode_ == VECTOR_DISABILITY;
  if (env_.dutyFields && vector_ && hasRules) {
    for (int ci = 0; ci < columnCount() && result == 1; ++ci) {
      Column& c = columns_[static_cast<std::size_t>(ci)];
      const bool wrote = std::find(written_.begin(), written_.end(), ci) != written_.end();
      // Three ways to be examined: stored just now; still marked while no record is being added;
      // or being the added column with something entered. A column without a stored record is left
      // out, as there is nothing to read.
      const bool examined = wrote || (c.modified && !adding_) || (adding_ && ci == newColumn_ && newEdited_);
      if (!examined || c.closed || c.ref.yearly <= 0) continue;
      ComPtr<IKSRecord> r;
      if (vector_->GetVectorRecord(c.ref.yearly, c.ref.ref, r.Put()) != S_OK || !r) continue;
      result = CheckRecordMandatory(env_.dataset, vectorCode_, r.Get(), c.ref.yearly, env_.card, &message);
      // A record that lacks its data is examined again at the next commit.
      if (result != 1) c.modified = true;
    }
  }
  if (result == 1) {
    adding_ = newEdited_ = false;
    for (Column& c : columns_) c.modified = false;
    return 1;
  }
  prompt_.message(message, MessageKind::Information);
  return result;
}

// An editor that refuses its text stops the commit before anything is written. Without a loaded
// vector there is nothing to keep the focus for, hence 1.
int DynamicRecords::commit() {
  if (!vector_) return 1;
  if (commitEditor && !commitEditor()) return 0;
  return commitAndCheck();
}

// Does not touch an open editor; DynamicPanel::close() stores it beforehand. The columns are
// dropped only on success, while rows and vector stay until clear().
int DynamicRecords::closeRecords() {
  const int result = commitAndCheck();
  if (result == 1) {
    columns_.clear();
    newColumn_ = -1;
    notify();
  }
  return result;
}

}  // namespace card_entry
