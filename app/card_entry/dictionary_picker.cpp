/*
 * Narrows a matrix to the records that have a chosen indicator value and works out which values
 * those records share. setMatrix comes first; then open lists the indicators, chooseIndicator the
 * values of one, and chooseValue adds a temporary context and compares the records left.
 * indicators_ and choices_ run in parallel, with 0 in choices_ for no shared value. chosenRecord
 * reads the matrix's current combination, so it has to be called before finish removes the
 * context.
 */
#include "card_entry/dictionary_picker.h"

#include "card_entry/entry_helpers.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {

QString BstrText(com::BSTR b) {
  return b ? QString::fromUtf16(reinterpret_cast<const char16_t*>(b), static_cast<qsizetype>(SysStringLen(b)))
           : QString();
}

QString NameOf(IKSVariable* v) {
  _bstr_t name;
  if (v->GetName(name.GetAddress()) != S_OK) return {};
  return BstrText(name.GetBSTR());
}

com::LONG CodeOf(IKSVariable* v) {
  com::LONG c = 0;
  v->GetCode(&c);
  return c;
}

// A value as a long code (0 when empty or not a number).
com::LONG LongOf(const _variant_t& v) {
  // 0 doubles as "no value" throughout the picker, so texts and empty data never count as shared.
  // A double loses its fraction: 2.9 gives 2.
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_R8) return static_cast<com::LONG>(v.dblVal);
  if (v.vt == VT_I2) return v.iVal;
  return 0;
}

ComPtr<IKSContextManager> ContextsOf(IKSMatrix* m) {
  ComPtr<IKSContextManager> cm;
  if (m) m->GetContextManager(cm.Put());
  return cm;
}

com::LONG MatrixCode(IKSMatrix* m) {
  com::LONG c = 0;
  if (m) m->GetCode(&c);
  return c;
}

}  // namespace

DictionaryPicker::~DictionaryPicker() { resetTempContext(); }

bool DictionaryPicker::setMatrix(IKSMatrix* matrix, com::LONG indicator) {
  // The context is removed through matrix_, so this has to come before the old matrix is let go.
  resetTempContext();
  matrix_.Reset();
  if (!matrix) return false;
  matrix_ = ComPtr<IKSMatrix>(matrix);
  if (indicator != 0) {
    ComPtr<IKSVariable> v;
    if (matrix_->GetVariable(indicator, v.Put()) != S_OK || !v) return false;
  }
  return true;
}

bool DictionaryPicker::setTempContext(const QString& formula, com::LONG* count, com::LONG* first) {
  *count = 0;
  *first = 0;
  if (!matrix_) return false;
  ComPtr<IKSContextManager> cm = ContextsOf(matrix_.Get());
  if (!cm) return false;
  // The former narrowing goes first, so choices do not add up: each one starts from the
  // combination the matrix had without the picker's context.
  resetTempContext();
  com::LONG code = -1, n = 0;
  const HRESULT hr = cm->AddContext(&code, ks_client::Bstr(u"Tmp context to helper"),
                                    ks_client::Bstr(formula.toStdU16String()), &n);
  if (hr != S_OK) {
    // A context left behind by a failed formula goes at once.
    if (code > 0) cm->RemoveContext(code);
    return false;
  }
  // Stored before the context is combined, so that resetTempContext can remove it when the
  // combining fails or keeps no record.
  tempContext_ = code;
  if (cm->AddContextToCurrent(code, CMF_INCURRENT_AND, count) != S_OK || *count == 0) {
    *count = 0;
    resetTempContext();
    return false;
  }
  cm->GetNextRecordInCurrent(0, first);
  return true;
}

void DictionaryPicker::resetTempContext() {
  if (tempContext_ <= 0) {
    tempContext_ = -1;
    return;
  }
  // Removing the context recomputes the combination without it: the one
  // the matrix had before the narrowing.
  if (ComPtr<IKSContextManager> cm = ContextsOf(matrix_.Get())) cm->RemoveContext(tempContext_);
  tempContext_ = -1;
}

void DictionaryPicker::open(com::LONG firstIndicator) {
  indicators_.clear();
  choices_.clear();
  values_.clear();
  currentIndicator_ = -1;
  okEnabled_ = false;
  caption_.clear();
  if (!matrix_) return;
  const com::LONG code = MatrixCode(matrix_.Get());
  if (code == RC::MATRIX_PATIENTS) {
    caption_ = QStringLiteral("Регионы проживания");
  } else {
    _bstr_t name;
    if (matrix_->GetName(name.GetAddress()) == S_OK) caption_ = BstrText(name.GetBSTR());
  }
  if (firstIndicator == 0)
    firstIndicator = (code == RC::MATRIX_TABLETS || code == RC::MATRIX_INSULINS) ? RC::DRUG_NAME : RC::PAT_DISTRICT;
  ComPtr<IKSVariable> v;
  for (HRESULT hr = matrix_->GetFirstVariable(v.Put()); hr == S_OK && v;) {
    indicators_.push_back({CodeOf(v.Get()), NameOf(v.Get())});
    choices_.push_back(0);
    ComPtr<IKSVariable> next;
    hr = matrix_->GetNextVariable(next.Put());
    v = next;
  }
  // When no indicator has this code, currentIndicator_ stays -1, the value list stays empty and
  // chooseValue does nothing.
  for (std::size_t i = 0; i < indicators_.size(); ++i)
    if (indicators_[i].code == firstIndicator) chooseIndicator(static_cast<int>(i));
}

void DictionaryPicker::chooseIndicator(int i) {
  if (i < 0 || i >= static_cast<int>(indicators_.size())) return;
  currentIndicator_ = i;
  fillValues(indicators_[static_cast<std::size_t>(i)].code);
}

void DictionaryPicker::fillValues(com::LONG code) {
  values_.clear();
  ComPtr<IKSVariable> v;
  if (!matrix_ || matrix_->GetVariable(code, v.Put()) != S_OK || !v) return;
  com::LONG type = 0;
  v->GetType(&type);
  if (type & VT_SELECT) {
    com::LONG value = 0;
    _variant_t text;
    _bstr_t formula;
    for (HRESULT hr = v->GetFirstValue(&value, &text, formula.GetAddress()); hr == S_OK && text.vt != VT_EMPTY;) {
      values_.push_back({ValueText(text), value});
      // The next call fills the same variant again; emptied first, it ends the loop if that call
      // leaves it unfilled.
      text.Clear();
      hr = v->GetNextValue(&value, &text, formula.GetAddress());
    }
    return;
  }
  com::LONG records = 0;
  matrix_->GetRecordsCount(&records);
  for (com::LONG r = 1; r <= records; ++r) {
    _variant_t data;
    v->GetDataByValue(r, &data);
    values_.push_back({ValueText(data), r});
  }
}

void DictionaryPicker::resetChoices() {
  std::fill(choices_.begin(), choices_.end(), 0);
  okEnabled_ = false;
}

// Narrows by the chosen value, then walks the records left to find the indicators that have one
// common value. Indicator 3 with value 7 gives the formula "@3{7}".
void DictionaryPicker::chooseValue(int i) {
  if (currentIndicator_ < 0 || i < 0 || i >= static_cast<int>(values_.size())) return;
  const std::size_t p = static_cast<std::size_t>(currentIndicator_);
  const com::LONG k = indicators_[p].code;
  const com::LONG value = values_[static_cast<std::size_t>(i)].data;
  com::LONG count = 0, first = 0;
  if (!setTempContext(QStringLiteral("@%1{%2}").arg(k).arg(value), &count, &first)) {
    resetChoices();
    return;
  }
  ComPtr<IKSContextManager> cm = ContextsOf(matrix_.Get());
  std::vector<ComPtr<IKSVariable>> vars;
  for (const Indicator& ind : indicators_) {
    ComPtr<IKSVariable> v;
    matrix_->GetVariable(ind.code, v.Put());
    vars.push_back(v);
  }
  const auto valueAt = [&](std::size_t j, com::LONG record) {
    _variant_t d;
    if (vars[j]) vars[j]->GetData(record, &d);
    return LongOf(d);
  };
  // The first record's values are the candidates; an indicator that is missing, empty or not a
  // number starts at 0 and stays there.
  for (std::size_t j = 0; j < vars.size(); ++j) choices_[j] = valueAt(j, first);
  for (com::LONG r = first;;) {
    com::LONG next = 0;
    if (cm->GetNextRecordInCurrent(r, &next) != S_OK || next <= 0) break;
    // A candidate that differs once is dropped for good: codes 5, 5, 8 leave 0, and later records
    // are not read for it.
    for (std::size_t j = 0; j < vars.size(); ++j)
      if (choices_[j] != 0) {
        const com::LONG x = valueAt(j, next);
        if (x == 0 || x != choices_[j]) choices_[j] = 0;
      }
    r = next;
  }
  okEnabled_ = true;
  const auto at = [&](std::size_t pos) { return pos < choices_.size() ? choices_[pos] : 0; };
  // OK stays on if at least one of the positions 1, 2 and 4, counted from 0, has a shared value;
  // positions beyond the end of a short list read as 0. Otherwise the shared values are cleared
  // and the clicked one is put back for the summary, while the narrowing stays.
  if (at(1) == 0 && at(2) == 0 && at(4) == 0) {
    resetChoices();
    choices_[p] = value;
  }
}

QString DictionaryPicker::summary() const {
  QStringList lines;
  // A choice of 0 gives "Неизвестен"; a code for which the variable returns no value gives
  // "Неизвестна".
  for (std::size_t i = 0; i < indicators_.size(); ++i) {
    QString text;
    if (choices_[i] == 0) {
      text = QStringLiteral("Неизвестен");
    } else {
      ComPtr<IKSVariable> v;
      _variant_t value;
      if (matrix_ && matrix_->GetVariable(indicators_[i].code, v.Put()) == S_OK && v)
        v->GetValue(choices_[i], &value);
      text = value.vt == VT_EMPTY ? QStringLiteral("Неизвестна") : ValueText(value);
    }
    lines << indicators_[i].name + QStringLiteral(" - ") + text;
  }
  return lines.join(QLatin1Char('\n'));
}

com::LONG DictionaryPicker::chosenRecord() const {
  ComPtr<IKSContextManager> cm = ContextsOf(matrix_.Get());
  com::LONG first = 0;
  // Without a narrowing the result is 0, not the first record of the matrix's own selection.
  if (cm && tempContext_ > 0) cm->GetNextRecordInCurrent(0, &first);
  return first;
}

void DictionaryPicker::finish() {
  resetChoices();
  resetTempContext();
}

}  // namespace card_entry
