/*
 * Holds one sheet of a patient card as rows and moves text between those rows and the register.
 * fill builds the rows from the partition, or from the whole patients matrix without one, and must
 * come before showCard, which loads the texts of a card. An edit goes through validate and then
 * store, which normalises the text, writes it, reads the cell back and tells the owning controller
 * what changed. Whether writing is allowed and which card is current are asked of that controller
 * each time, not kept here.
 */
#include "card_entry/card_sheet.h"

#include "card_entry/card_controller.h"
#include "card_entry/card_values.h"
#include "card_entry/dictionary_text.h"
#include "card_entry/entry_helpers.h"
#include "com/bstr.h"
#include "com/safearray.h"
#include "document/app_paths.h"
#include "ks_client/snapshots.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {

QString BstrText(com::BSTR b) {
  return b ? QString::fromUtf16(reinterpret_cast<const char16_t*>(b), static_cast<qsizetype>(SysStringLen(b)))
           : QString();
}

// Matches the shown name, not the code: a name worded otherwise in the register is not capitalised
// by store.
bool IsNameRow(const QString& name) {
  return name == QStringLiteral("Фамилия") || name == QStringLiteral("Имя") || name == QStringLiteral("Отчество");
}

bool IsIdentityCode(com::LONG code) {
  return code == RC::PAT_SURNAME || code == RC::PAT_FIRST_NAME || code == RC::PAT_PATRONYMIC ||
         code == RC::PAT_BIRTH_DATE;
}
bool IsTerritoryCode(com::LONG code) {
  return code == RC::PAT_FEDERAL_SUBJECT || code == RC::PAT_SETTLEMENT || code == RC::PAT_DISTRICT;
}

bool ParseWhole(const QString& text, com::LONG* out) {
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  // The text was parsed in 64 bits, so 3000000000 is refused by this range test instead of
  // wrapping; *out is set only on success.
  if (!ok || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<com::LONG>(v);
  return true;
}

bool ParseNumber(const QString& text, double* out) {
  const std::u16string s(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
  return ParseDouble(s, out) == S_OK;
}

// The digits of a masked or typed date, with their separators put back.
QString DateText(const QString& text) {
  com::DATE d = 0;
  // Unreadable text comes back unchanged, so StoreCellText can refuse it with a type mismatch.
  return ParseCardDate(text, &d) ? FormatCardDate(d) : text;
}

// Tells an untouched date mask, which holds only separators, from a typed date.
bool HasDigits(const QString& text) {
  for (QChar c : text)
    if (c.isDigit()) return true;
  return false;
}

}  // namespace

// Types with a select, multi or vector flag pass without parsing; the base type under VT_TYPE_MASK
// decides for the rest. So "12.5" fails for VT_LONG, and empty text passes because storing it
// clears the cell.
bool TextConverts(com::LONG type, const QString& raw) {
  const QString text = raw.trimmed();
  if (text.isEmpty()) return true;
  if (type & (VT_SELECT | VT_MULTI_DATA | VT_VALUES_VECTOR)) return true;
  double d = 0;
  com::LONG l = 0;
  com::DATE date = 0;
  switch (type & VT_TYPE_MASK) {
    case VT_LONG:
      return ParseWhole(text, &l);
    case VT_DOUBLE:
      return ParseNumber(text, &d);
    case VT_DATETIME:
      return !HasDigits(text) || ParseCardDate(text, &date);
    default:
      return true;
  }
}

// Tries the cases from special to general: clearing, a single-choice text dictionary, other
// dictionaries, then plain values by base type. Text that does not parse returns
// DISP_E_TYPEMISMATCH before anything is written.
HRESULT StoreCellText(IKSVariable* variable, com::LONG record, const QString& raw, bool* dictionaryGrew) {
  if (dictionaryGrew) *dictionaryGrew = false;
  if (!variable) return E_POINTER;
  com::LONG type = 0;
  variable->GetType(&type);
  const QString text = raw.trimmed();
  const bool empty = text.isEmpty() || ((type & VT_TYPE_MASK) == VT_DATETIME && !HasDigits(text));
  if (empty) return variable->SetData(record, _variant_t());
  if ((type & VT_SELECT) && !(type & VT_MULTI_DATA) && (type & VT_TYPE_MASK) == VT_STRING) {
    // May add the text to the dictionary; the cell itself then takes the code, hence SetData
    // rather than SetDataByValue.
    const DictionaryText found = FindOrAddText(variable, text);
    if (dictionaryGrew) *dictionaryGrew = found.added;
    // A code of 0 or less is a failure even when hr is a success code; E_FAIL then replaces it.
    if (found.code <= 0) return FAILED(found.hr) ? found.hr : E_FAIL;
    return variable->SetData(record, _variant_t(static_cast<com::LONG>(found.code)));
  }
  if (type & VT_SELECT) return variable->SetDataByValue(record, TextVariant(text));
  switch (type & VT_TYPE_MASK) {
    case VT_LONG: {
      com::LONG l = 0;
      if (!ParseWhole(text, &l)) return DISP_E_TYPEMISMATCH;
      return variable->SetDataByValue(record, _variant_t(l));
    }
    case VT_DOUBLE: {
      double d = 0;
      if (!ParseNumber(text, &d)) return DISP_E_TYPEMISMATCH;
      return variable->SetDataByValue(record, _variant_t(d));
    }
    case VT_DATETIME: {
      com::DATE d = 0;
      if (!ParseCardDate(text, &d)) return DISP_E_TYPEMISMATCH;
      return variable->SetDataByValue(record, _variant_t::Date(d));
    }
    default:
      return variable->SetDataByValue(record, TextVariant(text));
  }
}

HRESULT StoreCellCodes(IKSVariable* variable, com::LONG record, const std::vector<com::LONG>& codes) {
  if (!variable) return E_POINTER;
  if (codes.empty()) return variable->DataClear(record);
  // The whole list in one call: the register takes every value or none.
  _variant_t list;
  list.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<com::ULONG>(codes.size()));
  if (!list.parray) return E_OUTOFMEMORY;
  list.vt = VT_ARRAY;
  for (com::LONG i = 0; i < static_cast<com::LONG>(codes.size()); ++i) {
    _variant_t code(codes[static_cast<std::size_t>(i)]);
    if (const HRESULT hr = SafeArrayPutElement(list.parray, &i, &code); FAILED(hr)) return hr;
  }
  return variable->SetData(record, list);
}

// Keeps a reference to owner, which must outlive the sheet. The name is read once, so name() still
// works after release drops the partition.
CardSheet::CardSheet(CardController& owner, ComPtr<IKSPartition> partition)
    : owner_(owner), partition_(std::move(partition)) {
  if (partition_) {
    _bstr_t name;
    if (partition_->GetName(name.GetAddress()) == S_OK) name_ = BstrText(name.GetBSTR());
  }
}

CardSheet::~CardSheet() = default;

QString CardSheet::name() const { return name_; }

// The order of the tests decides the kind: a per-year date is Static, not Date, because the first
// branch wins. number is shared by reference across the calls of one fill, so rows count from 1
// without gaps.
void CardSheet::addRow(const ComPtr<IKSVariable>& variable, bool perYear, int& number) {
  SheetRow row;
  row.variable = variable;
  variable->GetCode(&row.code);
  variable->GetType(&row.type);
  _bstr_t name;
  if (variable->GetName(name.GetAddress()) == S_OK) row.name = BstrText(name.GetBSTR());
  row.number = ++number;
  row.perYear = perYear;
  if (perYear || (row.type & VT_VALUES_VECTOR)) {
    row.kind = RowKind::Static;
  } else if ((row.type & VT_MULTI_DATA) && (row.type & VT_SELECT)) {
    // canEdit refuses Static rows, so a multiple choice is filled through applyPositions rather
    // than by typing.
    row.kind = RowKind::Static;
  } else if (row.name == QStringLiteral("Номер в регистре")) {
    row.kind = RowKind::Locked;
  } else if ((row.type & VT_TYPE_MASK) == VT_DATETIME) {
    row.kind = RowKind::Date;
  } else if (row.name == QStringLiteral("Почтовый индекс")) {
    row.kind = RowKind::Postcode;
  }
  rows_.push_back(std::move(row));
}

void CardSheet::fill(IKSMatrix* patients) {
  rows_.clear();
  int number = 0;
  if (!partition_) {
    std::vector<ComPtr<IKSVariable>> variables;
    ks_client::SnapshotVariables(patients, &variables);
    for (const auto& v : variables) addRow(v, false, number);
    return;
  }
  com::LONG count = 0;
  partition_->GetVariablesCount(&count);
  for (com::LONG i = 1; i <= count; ++i) {
    ComPtr<IKSVariable> variable;
    if (partition_->GetVariable(i, variable.Put()) != S_OK || !variable) continue;
    com::LONG type = 0, code = 0;
    variable->GetType(&type);
    variable->GetCode(&code);
    if (!(type & VT_VALUES_VECTOR)) {
      addRow(variable, false, number);
      continue;
    }
    // A vector variable gets no row itself; the variables of its attached partitions take its
    // place. Two plain variables followed by a vector with one partition of three give rows 1 to
    // 5, the last three per-year.
    com::LONG attached = 0;
    partition_->GetAttachPartitionsCount(code, &attached);
    for (com::LONG a = 1; a <= attached; ++a) {
      ComPtr<IKSPartition> part;
      if (partition_->GetAttachPartition(code, a, part.Put()) != S_OK || !part) continue;
      com::LONG n = 0;
      part->GetVariablesCount(&n);
      for (com::LONG j = 1; j <= n; ++j) {
        ComPtr<IKSVariable> v;
        if (part->GetVariable(j, v.Put()) == S_OK && v) addRow(v, true, number);
      }
    }
  }
}

// Skips per-year rows, so a code that also occurs among them cannot lead copyResidence to the
// wrong row. Returns -1 when the code is not on this sheet.
int CardSheet::rowOfVariable(com::LONG code) const {
  for (int r = 0; r < rowCount(); ++r)
    if (!rows_[static_cast<std::size_t>(r)].perYear && rows_[static_cast<std::size_t>(r)].code == code) return r;
  return -1;
}

void CardSheet::changed(int first, int last) {
  // An empty sheet reports rows 0 to -1, and the comparison keeps that from reaching the listener.
  if (rowsChanged && first <= last) rowsChanged(first, last);
}

void CardSheet::showCard(com::LONG card) {
  for (SheetRow& row : rows_) row.text = card > 0 && !row.perYear ? CellText(row.variable.Get(), card) : QString();
  changed(0, rowCount() - 1);
}

void CardSheet::clearData() {
  for (SheetRow& row : rows_) row.text.clear();
  changed(0, rowCount() - 1);
}

void CardSheet::setText(int r, const QString& text) {
  if (r < 0 || r >= rowCount()) return;
  rows_[static_cast<std::size_t>(r)].text = text;
  changed(r, r);
}

bool CardSheet::canEdit(int r) const {
  if (r < 0 || r >= rowCount() || !owner_.mayStore()) return false;
  const RowKind kind = row(r).kind;
  return kind != RowKind::Static && kind != RowKind::Locked;
}

// Empty text, including a date mask without digits, passes at once, so clearing a cell is not
// checked. A warning from the field rules is returned as it is and leaves the decision to the
// caller.
FieldVerdict CardSheet::validate(int r, const QString& raw) {
  if (r < 0 || r >= rowCount()) return {};
  const SheetRow& row = this->row(r);
  if (!row.variable) return {};
  QString text = raw.trimmed();
  if (row.kind == RowKind::Date && !HasDigits(text)) text.clear();
  if (text.isEmpty()) return {};
  if (row.kind == RowKind::Date) {
    com::DATE d = 0;
    if (!ParseCardDate(text, &d))
      return {FieldVerdict::Error,
              QStringLiteral("Неверный формат даты\nДата вводится в формате дд.мм.гггг, например, 01.09.2000")};
    // The rules below get the date in the one format FormatCardDate produces, however it was
    // typed.
    text = FormatCardDate(d);
    const FieldVerdict date = owner_.checks().checkDate(text);
    if (date.kind != FieldVerdict::Pass) return {FieldVerdict::Error, date.text};
  }
  // The field's own rule speaks first (its message names what the field
  // takes); a text that no rule refused must still convert to the type.
  ComPtr<IKSMatrix> patients = owner_.patients();
  const FieldVerdict rules = owner_.checks().checkField(patients.Get(), owner_.currentCard(), row.name, text);
  if (rules.kind == FieldVerdict::Error) return rules;
  if (row.kind != RowKind::Date && !TextConverts(row.type, text))
    return {FieldVerdict::Error, QStringLiteral("Значение показателя %1 = %2 должно быть числом.").arg(row.name, text)};
  return rules;
}

// Returns false with lastError_ empty when the write was not attempted, and with a text when the
// register refused it; callers show a message only for the second.
bool CardSheet::store(int r, const QString& raw) {
  lastError_.clear();
  if (r < 0 || r >= rowCount()) return false;
  SheetRow& row = rows_[static_cast<std::size_t>(r)];
  const com::LONG card = owner_.currentCard();
  if (!row.variable || row.perYear || (row.type & VT_VALUES_VECTOR) || card <= 0 || !owner_.mayStore()) return false;
  QString text = raw.trimmed();
  if (row.kind == RowKind::Date) text = HasDigits(text) ? DateText(text) : QString();
  if (IsNameRow(row.name)) shell::CapitalizeName(text);
  bool grew = false;
  // Read before the write so that valueChanged fires only when the shown text really differs.
  const QString before = CellText(row.variable.Get(), card);
  HRESULT hr = S_OK;
  if ((row.type & VT_MULTI_DATA) && (row.type & VT_SELECT)) {
    std::vector<com::LONG> codes;
    // Positions without a value code are dropped; if none remains, StoreCellCodes clears the cell.
    for (int position : ParsePositions(text))
      if (const com::LONG code = PositionToValueCode(row.variable.Get(), position); code != 0) codes.push_back(code);
    hr = StoreCellCodes(row.variable.Get(), card, codes);
  } else {
    hr = StoreCellText(row.variable.Get(), card, text, &grew);
  }
  // Read back even after a failure, so the row shows what the register holds and not the refused
  // text.
  row.text = CellText(row.variable.Get(), card);
  changed(r, r);
  if (hr != S_OK) {
    lastError_ = QStringLiteral("Значение показателя %1 не записано: %2").arg(row.name, shell::GetServerErrorText(hr));
    return false;
  }
  if (grew) owner_.dictionaryGrew();
  if (row.text != before) owner_.valueChanged();
  // Reported for each successful write, even one that leaves the text as it was.
  owner_.cardWritten(IsIdentityCode(row.code), IsTerritoryCode(row.code));
  return true;
}

bool CardSheet::chooseValue(int r, const QString& text) {
  if (r < 0 || r >= rowCount() || !owner_.mayStore()) return false;
  const SheetRow& row = this->row(r);
  if (row.kind == RowKind::Locked || row.perYear) return false;
  if (!text.isEmpty()) {
    const FieldVerdict verdict = validate(r, text);
    if (verdict.kind == FieldVerdict::Error) {
      owner_.prompt().message(verdict.text, toolkit::MessageKind::Error);
      return false;
    }
    if (verdict.kind == FieldVerdict::Warning &&
        owner_.prompt().ask(verdict.text, toolkit::Buttons::YesNo) != toolkit::Answer::Yes)
      return false;
  }
  if (!store(r, text)) {
    if (!lastError_.isEmpty()) owner_.prompt().message(lastError_, toolkit::MessageKind::Error);
    return false;
  }
  return true;
}

// Copies by text, not by code, so the values go through the target's own storing rules. Source
// values that are missing or not text are skipped and do not turn the result false.
bool CardSheet::copyResidence(IKSMatrix* source, com::LONG record) {
  if (!source || record <= 0 || !owner_.mayStore()) return false;
  bool all = true;
  for (com::LONG code : {RC::PAT_FEDERAL_SUBJECT, RC::PAT_SETTLEMENT, RC::PAT_DISTRICT}) {
    ComPtr<IKSVariable> from;
    if (source->GetVariable(code, from.Put()) != S_OK || !from) continue;
    _variant_t value;
    if (from->GetDataByValue(record, &value) != S_OK || value.vt != VT_BSTR) continue;
    const QString text = ValueText(value);
    const int r = rowOfVariable(code);
    if (r >= 0) {
      if (!store(r, text)) all = false;
      continue;
    }
    // The indicator is not on this sheet, so it is written straight to the patients matrix and the
    // controller is told here, as store would have done.
    ComPtr<IKSMatrix> patients = owner_.patients();
    ComPtr<IKSVariable> to;
    if (!patients || patients->GetVariable(code, to.Put()) != S_OK || !to ||
        StoreCellText(to.Get(), owner_.currentCard(), text) != S_OK) {
      all = false;
    } else {
      owner_.valueChanged();
      owner_.cardWritten(false, true);
    }
  }
  return all;
}

// Goes straight to store without validate: the text holds positions, not a value to check.
bool CardSheet::applyPositions(int r, const QString& positions) {
  if (r < 0 || r >= rowCount() || !owner_.mayStore()) return false;
  const SheetRow& row = this->row(r);
  if (!((row.type & VT_MULTI_DATA) && (row.type & VT_SELECT))) return false;
  if (!store(r, positions)) {
    if (!lastError_.isEmpty()) owner_.prompt().message(lastError_, toolkit::MessageKind::Error);
    return false;
  }
  return true;
}

// Drops the COM references but keeps the rows and their texts; validate and store then find a null
// variable and back out.
void CardSheet::release() {
  partition_.Reset();
  for (SheetRow& row : rows_) row.variable.Reset();
}

}  // namespace card_entry
