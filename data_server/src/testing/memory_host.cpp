/*
 * Keeps typed cells in memory and serves them to the formula and report engines. Setters fill the
 * column that Kind and Multi choose and its presence byte; ReadCell, ReadColumn and ReadLinks hand
 * out pointers into that storage, which hold only until it is next written, resized or refilled.
 * Changes to cells pass through Touch, whose serial tells a reader that a kept copy is stale.
 * AddRecords grows a matrix together with its variables, and SetCurrent decides which records the
 * walks and bits cover. The dataset needs a matrix before its variables, and a link before its
 * back link.
 */
#include "memory_host.h"

#include <algorithm>
#include <set>

#include "com/bstr.h"
#include "com/variant.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"

namespace tessel::testing {

// ---- MemoryVariable ----------------------------------------------------------

MemoryVariable::MemoryVariable(MemoryMatrix* matrix, LONG code, LONG type, std::u16string name)
    : matrix_(matrix), code_(code), type_(type), name_(std::move(name)) {
  Resize(matrix->RecordCount());
}

// The kind bits win over the base type, because such cells hold codes or record numbers: VT_SELECT
// | VT_STRING is stored as longs, not as text.
FormulaCell::Kind MemoryVariable::Kind() const {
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

// Sizes only the storage that Multi and Kind select and leaves the other vectors empty, so a
// setter must fit the variable's type. Old cells keep their values; new ones start with a presence
// byte of 0, that is, missing.
void MemoryVariable::Resize(LONG records) {
  Touch();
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
  Touch();
  if (Multi()) return SetLongs(record, {v});
  longs_[record - 1] = v;
  Mark(record);
}

void MemoryVariable::SetDouble(LONG record, double v) {
  Touch();
  if (Multi()) return SetDoubles(record, {v});
  doubles_[record - 1] = v;
  Mark(record);
}

void MemoryVariable::SetText(LONG record, std::u16string_view v) {
  Touch();
  texts_[record - 1].assign(v);
  Mark(record);
}

// An empty list marks the cell as missing, the same state that Clear leaves, so a present list
// always has at least one element.
void MemoryVariable::SetLongs(LONG record, const std::vector<LONG>& v) {
  Touch();
  longLists_[record - 1] = v;
  has_[record - 1] = v.empty() ? 0 : 1;
}

void MemoryVariable::SetDoubles(LONG record, const std::vector<double>& v) {
  Touch();
  doubleLists_[record - 1] = v;
  has_[record - 1] = v.empty() ? 0 : 1;
}

void MemoryVariable::AppendLong(LONG record, LONG v) {
  Touch();
  longLists_[record - 1].push_back(v);
  Mark(record);
}

void MemoryVariable::Clear(LONG record) {
  Touch();
  // Single numbers and dates keep their old value in the column; the presence byte alone makes
  // them missing, so readers must test it first.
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

// A second call with the same code replaces the entry. There is no Touch here, because the serial
// covers cells, not the dictionary.
void MemoryVariable::AddValue(LONG code, std::u16string text, LONG valueFlags, std::u16string formula) {
  dictionary_[code] = Value{std::move(text), valueFlags, std::move(formula)};
}

HRESULT MemoryVariable::GetType(LONG* pnType) {
  if (!pnType) return KS_E_NULL_POINTER;
  *pnType = type_;
  return S_OK;
}

HRESULT MemoryVariable::GetCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = code_;
  return S_OK;
}

HRESULT MemoryVariable::GetName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = SysAllocStringView(name_);
  return S_OK;
}

HRESULT MemoryVariable::GetFlags(LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = flags_;
  return S_OK;
}

HRESULT MemoryVariable::Calculate() {
  ++calculations;
  if (FormulaProgress* progress = matrix_ ? matrix_->Progress() : nullptr) progress->ProcessFlag(PF_CALC_FUNCTION);
  // A failure leaves VF_RECALCULATE set, so the variable stays stale.
  if (calculateResult != S_OK) return calculateResult;
  flags_ &= ~VF_RECALCULATE;
  return S_OK;
}

FormulaMatrix* MemoryVariable::Matrix() { return matrix_; }

HRESULT MemoryVariable::GetVectorMatrix(FormulaMatrix** matrix) {
  *matrix = vector_;
  return vector_ ? S_OK : KS_E_BROKEN_LINK;
}

HRESULT MemoryVariable::ReadCell(LONG record, FormulaCell* cell) {
  *cell = FormulaCell{};
  cell->kind = Kind();
  if (!Valid(record)) return KS_E_BAD_INDEX;
  ++reads;
  if (failCode_ != S_OK && record == failRecord_) return failCode_;
  // A missing cell is a success: the caller gets the reset cell with only its kind set.
  if (!has_[record - 1]) return S_OK;
  const auto i = static_cast<std::size_t>(record - 1);
  if (Multi()) {
    if (cell->kind == FormulaCell::kLong) {
      cell->count = static_cast<std::uint32_t>(longLists_[i].size());
      cell->longs = longLists_[i].data();
    } else {
      cell->count = static_cast<std::uint32_t>(doubleLists_[i].size());
      cell->doubles = doubleLists_[i].data();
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

// S_FALSE means the column cannot be served in runs and the caller has to use ReadCell. A run may
// be shorter than asked for, so the caller goes on from first + column->count.
HRESULT MemoryVariable::ReadColumn(LONG first, LONG count, FormulaColumn* column) {
  *column = FormulaColumn();
  if (columnRun_ < 0 || Multi() || Kind() == FormulaCell::kString) return S_FALSE;
  if (!Valid(first) || count < 1 || !Valid(first + count - 1)) return KS_E_BAD_INDEX;
  if (failCode_ != S_OK && failRecord_ == first) {
    ++reads;
    return failCode_;
  }
  LONG n = count;
  if (columnRun_ > 0 && n > columnRun_) n = columnRun_;
  // Ends the run just before the failing record, so that the next call starts on it and fails.
  // With first 1, count 10, columnRun_ 4 and failRecord_ 3, n goes from 10 to 4 to 2: records 1
  // and 2 are served.
  if (failCode_ != S_OK && failRecord_ > first && failRecord_ < first + n) n = failRecord_ - first;
  reads += n;
  const auto i = static_cast<std::size_t>(first - 1);
  column->kind = Kind();
  column->count = static_cast<std::uint32_t>(n);
  column->flags = has_.data() + i;
  column->dataMask = 1;
  column->dataValue = 1;
  if (column->kind == FormulaCell::kLong)
    column->longs = longs_.data() + i;
  else
    column->doubles = doubles_.data() + i;
  return S_OK;
}

// The counterpart of ReadColumn for lists of longs. The result points into flat_ and slices_, so
// it lasts until the next ReadLinks on this variable.
HRESULT MemoryVariable::ReadLinks(LONG first, LONG count, FormulaLinks* links) {
  *links = FormulaLinks();
  if (columnRun_ < 0 || !Multi() || Kind() != FormulaCell::kLong) return S_FALSE;
  if (!Valid(first) || count < 1 || !Valid(first + count - 1)) return KS_E_BAD_INDEX;
  if (failCode_ != S_OK && failRecord_ == first) {
    ++reads;
    return failCode_;
  }
  LONG n = count;
  if (columnRun_ > 0 && n > columnRun_) n = columnRun_;
  if (failCode_ != S_OK && failRecord_ > first && failRecord_ < first + n) n = failRecord_ - first;
  reads += n;
  flat_.clear();
  slices_.clear();
  for (LONG i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(first - 1 + i);
    // Each record adds a start offset and a length: cells {5, 6}, missing and {7} give slices 0,
    // 2, 2, 0, 2, 1 and elements 5, 6, 7. Offsets stay right when flat_ moves as it grows;
    // pointers would not.
    slices_.push_back(static_cast<std::uint32_t>(flat_.size()));
    slices_.push_back(has_[at] ? static_cast<std::uint32_t>(longLists_[at].size()) : 0);
    if (has_[at]) flat_.insert(flat_.end(), longLists_[at].begin(), longLists_[at].end());
  }
  links->count = static_cast<std::uint32_t>(n);
  links->slices = slices_.data();
  links->elements = flat_.data();
  return S_OK;
}

std::uint64_t MemoryVariable::CellsSerial() { return CellsResident() ? serial_ : 0; }

// ClearData, AddData and RemoveCode call it before their range check, so even a rejected write
// gives a new serial.
void MemoryVariable::Touch() { serial_ = NextCellsSerial(); }

// A simulated failure or a switched-off ReadColumn makes the cells non-resident, since a kept copy
// of the column could hide the failure, or the ReadCell path, from a test.
bool MemoryVariable::CellsResident() {
  return columnRun_ >= 0 && failCode_ == S_OK && !Multi() && Kind() != FormulaCell::kString;
}

HRESULT MemoryVariable::GetValueFormulas(std::vector<FormulaValueFormula>* values) {
  values->clear();
  for (const auto& [code, v] : dictionary_) values->push_back({code, v.formula});
  return S_OK;
}

HRESULT MemoryVariable::GetValueCodes(std::vector<ReportValueCode>* values) {
  values->clear();
  for (const auto& [code, v] : dictionary_) values->push_back({code, v.flags});
  return S_OK;
}

HRESULT MemoryVariable::GetValueText(LONG code, std::u16string* text) {
  text->clear();
  auto it = dictionary_.find(code);
  if (it == dictionary_.end()) return KS_S_NOT_FOUND;
  *text = it->second.text;
  return S_OK;
}

HRESULT MemoryVariable::CheckRecursion(FormulaVariable* computed) {
  if (!computed) return S_OK;
  std::set<FormulaVariable*> seen;
  std::vector<FormulaVariable*> todo{this};
  while (!todo.empty()) {
    FormulaVariable* v = todo.back();
    todo.pop_back();
    if (v == computed) return KS_E_RECURSION;
    // Inputs may form a loop that does not contain `computed`; without `seen` the walk would never
    // end. It also visits a shared input only once.
    if (!seen.insert(v).second) continue;
    if (auto* m = dynamic_cast<MemoryVariable*>(v))
      for (FormulaVariable* input : m->inputs_) todo.push_back(input);
  }
  return S_OK;
}

HRESULT MemoryVariable::ClearData(LONG record) {
  Touch();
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
  Touch();
  if (!Valid(record)) return KS_E_BAD_INDEX;
  const FormulaCell::Kind kind = Kind();
  const VARTYPE target = kind == FormulaCell::kLong     ? VT_I4
                         : kind == FormulaCell::kDouble ? VT_R8
                         : kind == FormulaCell::kDate   ? VT_DATE
                                                        : VT_BSTR;
  _variant_t source = ToVariant(value);
  _variant_t converted;
  HRESULT hr = VariantChangeType(&converted, &source, 0, target);
  // Nothing has been written yet, so a value that cannot be converted leaves the old cell in
  // place.
  if (FAILED(hr)) return hr;
  const std::size_t i = static_cast<std::size_t>(record) - 1;
  // Multi() holds for every vector variable, so VT_MULTI_DATA has to be tested apart: without it a
  // cell {3} given 5 becomes {5}, with it {3, 5}.
  if (Multi() && !(type_ & VT_MULTI_DATA)) {
    // A single-valued vector cell: one linked record, replaced.
    SetLongs(record, {converted.lVal});
    return S_OK;
  }
  if (Multi()) {
    if (kind == FormulaCell::kLong) {
      auto& list = longLists_[i];
      if (std::find(list.begin(), list.end(), converted.lVal) == list.end()) list.push_back(converted.lVal);
    } else {
      // A VT_DATE value lies in the same union storage as dblVal and is a double too, so dates
      // need no branch of their own.
      auto& list = doubleLists_[i];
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
  Touch();
  if (!Valid(record)) return KS_E_BAD_INDEX;
  const std::size_t i = static_cast<std::size_t>(record) - 1;
  if (Kind() != FormulaCell::kLong) return S_OK;
  if (Multi()) {
    auto& list = longLists_[i];
    list.erase(std::remove(list.begin(), list.end(), code), list.end());
    has_[i] = !list.empty();
  } else if (has_[i] && longs_[i] == code) {
    has_[i] = 0;
  }
  return S_OK;
}

// ---- MemoryMatrix ------------------------------------------------------------

MemoryVariable* MemoryMatrix::Var(LONG code) {
  auto it = variables_.find(code);
  return it == variables_.end() ? nullptr : it->second.Get();
}

MemoryVariable* MemoryMatrix::AddVariableObject(LONG code, LONG type, std::u16string name) {
  ComPtr<MemoryVariable> v = MakeObject<MemoryVariable>(this, code, type, std::move(name));
  if (flags_ & MF_VECTOR) v->SetFlagBits(VF_FROM_VECTOR);
  variables_[code] = v;
  return v.Get();
}

LONG MemoryMatrix::AddRecords(LONG n) {
  const LONG first = records_ + 1;
  records_ += n;
  // Setters index their vectors without a check, so the variables must grow before anyone writes
  // to the new records.
  for (auto& [code, v] : variables_) v->Resize(records_);
  if (restricted_) currentFlag_.resize(static_cast<std::size_t>(records_) + 1, 0);
  return first;
}

// {5, 2, 5} becomes {2, 5}; NextInCurrent needs this order for its binary search. An empty list
// lifts the restriction, so a combination of no records cannot be set.
void MemoryMatrix::SetCurrent(std::vector<LONG> records) {
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  current_ = std::move(records);
  restricted_ = !current_.empty();
  cursor_ = 0;
  currentFlag_.assign(restricted_ ? static_cast<std::size_t>(records_) + 1 : 0, 0);
  for (LONG r : current_)
    if (r >= 1 && r <= records_) currentFlag_[r] = 1;
}

HRESULT MemoryMatrix::GetCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = code_;
  return S_OK;
}

HRESULT MemoryMatrix::CreateReport(IKSReport** ppiKSReport) {
  HRESULT hr = CreateKSReport(this, this, ppiKSReport);
  // Only a report that was really made is counted; ReportReleased takes it off again, so a test
  // can check that liveReports returns to 0.
  if (hr == S_OK) ++liveReports;
  return hr;
}

HRESULT MemoryMatrix::GetVariable(LONG code, FormulaVariable** variable) {
  *variable = Var(code);
  return *variable ? S_OK : KS_S_NOT_FOUND;
}

FormulaVariable* MemoryMatrix::LinkVariable() { return link_; }
FormulaVariable* MemoryMatrix::BackLinkVariable() { return backLink_; }

// Null with 0 records means that there are no bits to use, not that no record is current;
// IsRecordInCurrent still answers.
const std::uint32_t* MemoryMatrix::CurrentBits(LONG* records) {
  *records = 0;
  if (!restricted_ || !giveBits_) return nullptr;
  // Rounds up to whole words: 33 records take (33 + 31) / 32 = 2, and record 33 is bit 0 of the
  // second.
  bits_.assign((static_cast<std::size_t>(records_) + 31) / 32, 0);
  for (LONG r = 1; r <= records_; ++r)
    if (currentFlag_[r]) bits_[(r - 1) / 32] |= 1u << ((r - 1) % 32);
  if (bits_.empty()) return nullptr;
  *records = records_;
  return bits_.data();
}

bool MemoryMatrix::IsRecordInCurrent(LONG record) {
  if (!restricted_) return true;
  return record >= 1 && record <= records_ && currentFlag_[record];
}

FormulaProgress* MemoryMatrix::Progress() {
  if (noProgress_) return nullptr;
  return progressOverride_ ? progressOverride_ : &dataset_->progress;
}

HRESULT MemoryMatrix::CurrentCount(LONG* count) {
  *count = 0;
  if (noContextManager_) return KS_E_NULL_POINTER;
  *count = restricted_ ? static_cast<LONG>(current_.size()) : records_;
  return S_OK;
}

// Start with 0 and pass each answer back in; 0 marks the end. For the list {2, 5, 9} the walk
// gives 2, 5, 9, 0.
LONG MemoryMatrix::NextInCurrent(LONG record) {
  if (record < 0) record = 0;
  if (record >= records_) return 0;
  if (!restricted_) return record + 1;
  // Walks go forward: try the hint first.
  if (cursor_ < current_.size() && current_[cursor_] > record && (cursor_ == 0 || current_[cursor_ - 1] <= record))
    return current_[cursor_++];
  // The hint misses after a jump, as when the walk restarts; the search then sets cursor_ just
  // past the hit, so the following steps can use it again.
  auto it = std::upper_bound(current_.begin(), current_.end(), record);
  if (it == current_.end()) return 0;
  cursor_ = static_cast<std::size_t>(it - current_.begin()) + 1;
  return *it;
}

ReportVariable* MemoryMatrix::ResolveVariable(IKSVariable* variable) { return dynamic_cast<MemoryVariable*>(variable); }

// ---- MemoryDataset -----------------------------------------------------------

MemoryMatrix* MemoryDataset::AddMatrix(LONG code, LONG flags) {
  ComPtr<MemoryMatrix> m = MakeObject<MemoryMatrix>(this, code, flags);
  matrices_[code] = m;
  return m.Get();
}

MemoryMatrix* MemoryDataset::Matrix(LONG code) {
  auto it = matrices_.find(code);
  return it == matrices_.end() ? nullptr : it->second.Get();
}

MemoryVariable* MemoryDataset::AddVariable(LONG matrix, LONG code, LONG type, LONG vectorMatrixCode) {
  return AddVariable(matrix, code, type, std::u16string(), vectorMatrixCode);
}

MemoryVariable* MemoryDataset::AddVariable(LONG matrix, LONG code, LONG type, std::u16string name,
                                           LONG vectorMatrixCode) {
  MemoryMatrix* m = Matrix(matrix);
  if (!(type & VT_VALUES_VECTOR)) return m->AddVariableObject(code, type, std::move(name));
  const bool multi = type & VT_MULTI_DATA;
  MemoryVariable* v =
      m->AddVariableObject(code, VT_VALUES_VECTOR | VT_LONG | (multi ? VT_MULTI_DATA : 0), std::move(name));
  // Takes the highest code plus one and fills no gaps: with matrices 1 and 4 the new one is 5.
  const LONG vm = vectorMatrixCode > 0 ? vectorMatrixCode : (matrices_.empty() ? 1 : matrices_.rbegin()->first + 1);
  MemoryMatrix* vector = AddMatrix(vm, MF_VECTOR | MF_FULL_LOADING | (multi ? MF_MULTI_DATA : 0));
  vector->SetLink(v);
  v->SetVectorMatrix(vector);
  return v;
}

MemoryVariable* MemoryDataset::AddBackLink(LONG vectorMatrix, LONG code, std::u16string name) {
  MemoryMatrix* vm = Matrix(vectorMatrix);
  MemoryVariable* link = vm->Link();
  MemoryMatrix* parent = link->Owner();
  MemoryVariable* back = vm->AddVariableObject(code, VT_BACKLINK | VT_LONG, std::move(name));
  back->SetVectorMatrix(parent);
  vm->SetBackLink(back);
  for (LONG p = 1; p <= parent->RecordCount(); ++p) {
    FormulaCell cell;
    // This goes through ReadCell, so it adds to the link's `reads` count and meets a failure set
    // by FailReadAt.
    link->ReadCell(p, &cell);
    // A back-link cell holds one parent: if two parents list the same record, the later one stays.
    for (std::uint32_t i = 0; i < cell.count; ++i) back->SetLong(cell.longs[i], p);
  }
  return back;
}

LONG MemoryDataset::AddLinked(MemoryVariable* link, LONG parentRecord, LONG count) {
  MemoryMatrix* vm = link->VectorMatrix();
  // The records come first, because the back-link cells written below exist only after the resize.
  // With 3 records and count 2, records 4 and 5 are linked and 4 is returned.
  const LONG first = vm->AddRecords(count);
  for (LONG r = first; r < first + count; ++r) {
    link->AppendLong(parentRecord, r);
    if (MemoryVariable* back = vm->BackLink()) back->SetLong(r, parentRecord);
  }
  return first;
}

void MemoryDataset::Link(MemoryVariable* link, LONG parentRecord, const std::vector<LONG>& records) {
  MemoryMatrix* vm = link->VectorMatrix();
  for (LONG r : records) {
    FormulaValue v;
    v.code = r;
    // AddData applies the rules of the link's type: a multi-valued cell skips records it already
    // holds, a single-valued one ends up with the last of `records`.
    link->AddData(parentRecord, v);
    if (MemoryVariable* back = vm->BackLink()) back->SetLong(r, parentRecord);
  }
}

}  // namespace tessel::testing
