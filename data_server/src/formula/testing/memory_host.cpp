/*
 * Holds matrices, variables and cell values in memory behind the interfaces through which formulas
 * read and write data. The dataset owns matrices by code, a matrix owns its variables by code, and
 * a variable keeps its cells in vectors indexed by record - 1, with has_ telling which cells hold
 * data. Records are numbered from 1, and adding them to a matrix resizes its variables. A matrix
 * must exist before variables are added to it, and a vector variable brings its own child matrix,
 * whose records are then tied to parent records by linking.
 */
#include "memory_host.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "com/variant.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"

namespace tessel::testing {

// ---- MemoryVariable ----------------------------------------------------------

MemoryVariable::MemoryVariable(MemoryMatrix* matrix, LONG code, LONG type) : matrix_(matrix), code_(code), type_(type) {
  // A variable added to a matrix that already has records gets its cells at once, all without
  // data.
  Resize(matrix->RecordCount());
}

FormulaMatrix* MemoryVariable::Matrix() { return matrix_; }

bool MemoryVariable::Multi() const { return (type_ & VT_MULTI_DATA) != 0; }

FormulaCell::Kind MemoryVariable::Kind() const {
  // These flags win over the base type: such a cell holds codes or record numbers, whatever
  // VT_TYPE_MASK yields.
  if (type_ & (VT_SELECT | VT_VALUES_VECTOR | VT_BACKLINK)) return FormulaCell::kLong;
  switch (type_ & VT_TYPE_MASK) {
    case VT_DOUBLE:
      return FormulaCell::kDouble;
    case VT_DATETIME:
      return FormulaCell::kDate;
    case VT_STRING:
      return FormulaCell::kString;
    default:
      return FormulaCell::kLong;
  }
}

// has_ has one entry per record in every storage layout, so its size serves as the record count.
bool MemoryVariable::Valid(LONG record) const { return record >= 1 && record <= static_cast<LONG>(has_.size()); }

// Grows has_ and the one container that fits the type; the others stay empty. Code that touches a
// cell must therefore choose the container by the same Multi and Kind tests. Existing cells keep
// their values.
void MemoryVariable::Resize(LONG records) {
  const auto n = static_cast<std::size_t>(records);
  has_.resize(n, 0);
  if (Multi()) {
    if (Kind() == FormulaCell::kLong)
      longLists_.resize(n);
    else
      doubleLists_.resize(n);
    return;
  }
  switch (Kind()) {
    case FormulaCell::kLong:
      longs_.resize(n, 0);
      break;
    case FormulaCell::kDouble:
    case FormulaCell::kDate:
      doubles_.resize(n, 0);
      break;
    case FormulaCell::kString:
      texts_.resize(n);
      break;
  }
}

void MemoryVariable::SetLong(LONG record, LONG v) {
  // On a multi-value variable this replaces the whole list with one value; AddData is the call
  // that appends. The setters index directly, so the record must be within 1 .. record count.
  if (Multi()) return SetLongs(record, {v});
  longs_[record - 1] = v;
  has_[record - 1] = 1;
}

void MemoryVariable::SetDouble(LONG record, double v) {
  if (Multi()) return SetDoubles(record, {v});
  doubles_[record - 1] = v;
  has_[record - 1] = 1;
}

void MemoryVariable::SetDate(LONG record, DATE v) { SetDouble(record, v); }

void MemoryVariable::SetText(LONG record, std::u16string_view v) {
  texts_[record - 1].assign(v);
  has_[record - 1] = 1;
}

void MemoryVariable::SetLongs(LONG record, const std::vector<LONG>& v) {
  longLists_[record - 1] = v;
  // An empty list counts as no data, which keeps has_ in step with the list.
  has_[record - 1] = !v.empty();
}

void MemoryVariable::SetDoubles(LONG record, const std::vector<double>& v) {
  doubleLists_[record - 1] = v;
  has_[record - 1] = !v.empty();
}

void MemoryVariable::Clear(LONG record) {
  // A single number keeps its old value in storage; has_ alone decides whether ReadCell shows it.
  has_[record - 1] = 0;
  if (Multi()) {
    if (Kind() == FormulaCell::kLong)
      longLists_[record - 1].clear();
    else
      doubleLists_[record - 1].clear();
  } else if (Kind() == FormulaCell::kString) {
    texts_[record - 1].clear();
  }
}

HRESULT MemoryVariable::GetVectorMatrix(FormulaMatrix** matrix) {
  *matrix = vector_;
  return vector_ ? S_OK : KS_E_BROKEN_LINK;
}

// The longs and doubles pointers lead into this variable's own storage, not to a copy, so use them
// before the variable is next written or resized.
HRESULT MemoryVariable::ReadCell(LONG record, FormulaCell* cell) {
  if (!Valid(record)) return KS_E_BAD_INDEX;
  ++reads;
  const std::size_t i = static_cast<std::size_t>(record) - 1;
  cell->kind = Kind();
  cell->count = 0;
  cell->longs = nullptr;
  cell->doubles = nullptr;
  cell->text = {};
  // A cell without data is a success with count 0 and null pointers.
  if (!has_[i]) return S_OK;
  if (Multi()) {
    if (cell->kind == FormulaCell::kLong) {
      cell->longs = longLists_[i].data();
      cell->count = static_cast<std::uint32_t>(longLists_[i].size());
    } else {
      cell->doubles = doubleLists_[i].data();
      cell->count = static_cast<std::uint32_t>(doubleLists_[i].size());
    }
    return S_OK;
  }
  cell->count = 1;
  switch (cell->kind) {
    case FormulaCell::kLong:
      cell->longs = &longs_[i];
      break;
    case FormulaCell::kDouble:
    case FormulaCell::kDate:
      cell->doubles = &doubles_[i];
      break;
    case FormulaCell::kString:
      cell->text = texts_[i];
      break;
  }
  return S_OK;
}

// Walks the inputs from this variable and reports recursion when it reaches the computed one,
// itself included. If A reads B and B reads C, asking A about C gives KS_E_RECURSION.
HRESULT MemoryVariable::CheckRecursion(FormulaVariable* computed) {
  if (!computed) return S_OK;
  std::set<FormulaVariable*> seen;
  std::vector<FormulaVariable*> todo{this};
  while (!todo.empty()) {
    FormulaVariable* v = todo.back();
    todo.pop_back();
    if (v == computed) return KS_E_RECURSION;
    // Expanding a variable only once ends the walk even when inputs are shared or form a cycle.
    if (!seen.insert(v).second) continue;
    if (auto* m = dynamic_cast<MemoryVariable*>(v))
      for (FormulaVariable* input : m->inputs_) todo.push_back(input);
  }
  return S_OK;
}

HRESULT MemoryVariable::GetValueFormulas(std::vector<FormulaValueFormula>* values) {
  *values = values_;
  // Sorts the caller's copy; values_ keeps its own order.
  std::sort(values->begin(), values->end(), [](const auto& a, const auto& b) { return a.code < b.code; });
  return S_OK;
}

HRESULT MemoryVariable::ClearData(LONG record) {
  if (!Valid(record)) return KS_E_BAD_INDEX;
  Clear(record);
  return S_OK;
}

namespace {

// A value as a VARIANT, to convert it the way IKSVariable::AddData would.
_variant_t ToVariant(const FormulaValue& v) {
  switch (v.kind) {
    case FormulaValue::kLong:
      return _variant_t(v.code);
    case FormulaValue::kReal:
      return _variant_t(v.number);
    case FormulaValue::kDate:
      return _variant_t::Date(v.number);
    case FormulaValue::kText:
      return _variant_t(v.text);
  }
  return _variant_t();
}

}  // namespace

HRESULT MemoryVariable::AddData(LONG record, const FormulaValue& value) {
  if (!Valid(record)) return KS_E_BAD_INDEX;
  const FormulaCell::Kind kind = Kind();
  const VARTYPE target = kind == FormulaCell::kLong     ? VT_I4
                         : kind == FormulaCell::kDouble ? VT_R8
                         : kind == FormulaCell::kDate   ? VT_DATE
                                                        : VT_BSTR;
  _variant_t source = ToVariant(value);
  _variant_t converted;
  // Conversion comes before any write, so a failed one leaves the cell as it was.
  HRESULT hr = VariantChangeType(&converted, &source, 0, target);
  if (FAILED(hr)) return hr;
  const std::size_t i = static_cast<std::size_t>(record) - 1;
  if (Multi()) {
    if (kind == FormulaCell::kLong) {
      auto& list = longLists_[i];
      // A list holds a value once: adding 5 to {3, 5} changes nothing, adding 7 gives {3, 5, 7}.
      if (std::find(list.begin(), list.end(), converted.lVal) == list.end()) list.push_back(converted.lVal);
    } else {
      auto& list = doubleLists_[i];
      // A DATE is a double in the same VARIANT union, so dblVal reads both target types.
      if (std::find(list.begin(), list.end(), converted.dblVal) == list.end()) list.push_back(converted.dblVal);
    }
    has_[i] = 1;
    return S_OK;
  }
  switch (kind) {
    case FormulaCell::kLong:
      SetLong(record, converted.lVal);
      break;
    case FormulaCell::kDouble:
    case FormulaCell::kDate:
      SetDouble(record, converted.dblVal);
      break;
    case FormulaCell::kString:
      SetText(record, BstrView(converted.bstrVal));
      break;
  }
  return S_OK;
}

HRESULT MemoryVariable::RemoveCode(LONG record, LONG code) {
  if (!Valid(record)) return KS_E_BAD_INDEX;
  const std::size_t i = static_cast<std::size_t>(record) - 1;
  // Other kinds hold no codes, so there is nothing to remove and the call succeeds.
  if (Kind() != FormulaCell::kLong) return S_OK;
  if (Multi()) {
    auto& list = longLists_[i];
    list.erase(std::remove(list.begin(), list.end(), code), list.end());
    // Removing 4 from {4} empties the list, and the cell then has no data.
    has_[i] = !list.empty();
  } else if (has_[i] && longs_[i] == code) {
    has_[i] = 0;
  }
  return S_OK;
}

// ---- MemoryMatrix --------------------------------------------------------------

MemoryVariable* MemoryMatrix::Var(LONG code) {
  auto it = variables_.find(code);
  return it == variables_.end() ? nullptr : it->second.get();
}

MemoryVariable* MemoryMatrix::AddVariableObject(LONG code, LONG type) {
  auto& slot = variables_[code];
  // An existing variable with this code is destroyed here, and pointers to it become invalid.
  slot = std::make_unique<MemoryVariable>(this, code, type);
  return slot.get();
}

void MemoryMatrix::AddRecords(LONG n) {
  records_ += n;
  for (auto& [code, v] : variables_) v->Resize(records_);
  // An empty current_ means no selection and must stay empty. Otherwise new records join
  // unselected: {0, 1, 0} plus two records becomes {0, 1, 0, 0, 0}.
  if (!current_.empty()) current_.resize(static_cast<std::size_t>(records_), 0);
}

void MemoryMatrix::SetCurrent(const std::vector<LONG>& records) {
  current_.clear();
  // An empty list lifts the selection, so every record counts as current rather than none.
  if (records.empty()) return;
  current_.assign(static_cast<std::size_t>(records_), 0);
  for (LONG r : records) current_[r - 1] = 1;
}

HRESULT MemoryMatrix::GetVariable(LONG code, FormulaVariable** variable) {
  *variable = nullptr;
  MemoryVariable* v = Var(code);
  // The caller's pointer is already null here, so an unknown code never leaves a stale one.
  if (!v) return KS_S_NOT_FOUND;
  *variable = v;
  return S_OK;
}

bool MemoryMatrix::IsRecordInCurrent(LONG record) {
  if (current_.empty()) return true;
  return record >= 1 && record <= static_cast<LONG>(current_.size()) && current_[record - 1];
}

FormulaProgress* MemoryMatrix::Progress() {
  // noProgress_ takes precedence over an override; with neither, the matrix reports to its
  // dataset's progress object.
  if (noProgress_) return nullptr;
  return progressOverride_ ? progressOverride_ : &dataset_->progress;
}

// ---- MemoryDataset -------------------------------------------------------------

MemoryMatrix* MemoryDataset::AddMatrix(LONG code, LONG flags) {
  auto& slot = matrices_[code];
  slot = std::make_unique<MemoryMatrix>(this, code, flags);
  return slot.get();
}

MemoryMatrix* MemoryDataset::Matrix(LONG code) {
  auto it = matrices_.find(code);
  return it == matrices_.end() ? nullptr : it->second.get();
}

MemoryVariable* MemoryDataset::AddVariable(LONG matrix, LONG code, LONG type, LONG vectorMatrixCode) {
  MemoryMatrix* m = Matrix(matrix);
  if (type & VT_VALUES_VECTOR) {
    const bool multi = type & VT_MULTI_DATA;
    // The base type passed in is dropped: the cells hold record numbers of the child matrix, so
    // they are always longs.
    type = VT_VALUES_VECTOR | VT_LONG | (multi ? VT_MULTI_DATA : 0);
    MemoryVariable* v = m->AddVariableObject(code, type);
    // Without a given code the child matrix takes the highest one in use plus one: with matrices 1
    // and 4 it becomes 5.
    LONG vm = vectorMatrixCode > 0 ? vectorMatrixCode : (matrices_.empty() ? 1 : matrices_.rbegin()->first + 1);
    MemoryMatrix* vector = AddMatrix(vm, MF_VECTOR | MF_FULL_LOADING | (multi ? MF_MULTI_DATA : 0));
    // The two are tied both ways: CreateBackLink goes from the child matrix to its link variable,
    // AddLinked from the variable to the matrix.
    vector->SetLink(v);
    v->SetVectorMatrix(vector);
    return v;
  }
  return m->AddVariableObject(code, type);
}

// The matrix must already have a link variable, as the child matrix of a vector variable does. The
// new variable points up to the matrix that owns that link.
MemoryVariable* MemoryDataset::CreateBackLink(LONG matrix, LONG code) {
  MemoryMatrix* m = Matrix(matrix);
  auto* link = static_cast<MemoryVariable*>(m->LinkVariable());
  MemoryVariable* v = m->AddVariableObject(code, VT_BACKLINK | VT_LONG);
  v->SetVectorMatrix(static_cast<MemoryMatrix*>(link->Matrix()));
  m->SetBackLink(v);
  return v;
}

LONG MemoryDataset::AddLinked(MemoryVariable* parentVar, LONG parentRecord, LONG count) {
  FormulaMatrix* fm = nullptr;
  parentVar->GetVectorMatrix(&fm);
  auto* vm = static_cast<MemoryMatrix*>(fm);
  const LONG first = vm->RecordCount() + 1;
  // The records must exist before Link writes their back links. With 3 records and a count of 2,
  // records 4 and 5 are added and 4 is returned.
  vm->AddRecords(count);
  std::vector<LONG> records;
  for (LONG r = first; r < first + count; ++r) records.push_back(r);
  Link(parentVar, parentRecord, records);
  return first;
}

void MemoryDataset::Link(MemoryVariable* parentVar, LONG parentRecord, const std::vector<LONG>& records) {
  FormulaMatrix* fm = nullptr;
  parentVar->GetVectorMatrix(&fm);
  auto* vm = static_cast<MemoryMatrix*>(fm);
  for (LONG r : records) {
    FormulaValue v;
    v.code = r;
    // A multi-value parent collects the records, while a single-value one keeps only the last.
    parentVar->AddData(parentRecord, v);
    // The parent is noted only when the child matrix already has a back link, so create that
    // before linking.
    if (auto* back = static_cast<MemoryVariable*>(vm->BackLinkVariable())) back->SetLong(r, parentRecord);
  }
}

}  // namespace tessel::testing
