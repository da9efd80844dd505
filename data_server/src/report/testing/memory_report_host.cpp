/*
 * Keeps a small register in memory and answers a report's questions about it. The dataset owns the
 * matrices and each matrix owns its variables; the ties between them, such as vector matrix, link
 * and back link, are plain pointers that are good only while those owners hold the objects. Record
 * numbers start at 1 and a column is as long as its matrix, so AddRecords must come before values
 * are set. A reader walks records with NextInCurrent and gets cells from ReadCell, which points
 * into the variable's own storage.
 */
#include "memory_report_host.h"

#include <algorithm>

#include "com/bstr.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"

namespace tessel::testing {

// ---- MemReportVariable -----------------------------------------------------

MemReportVariable::MemReportVariable(MemReportMatrix* matrix, LONG code, LONG type, std::u16string name)
    : matrix_(matrix), code_(code), type_(type), name_(std::move(name)) {
  // Gives cells to records that the matrix already has, so a variable can be added before or after
  // AddRecords.
  Resize(matrix->RecordCount());
}

FormulaCell::Kind MemReportVariable::Kind() const {
  // Tested before the base type: VT_SELECT | VT_STRING stores dictionary codes, so its cells are
  // longs and not texts.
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

void MemReportVariable::Resize(LONG records) {
  const auto n = static_cast<std::size_t>(records);
  // New records start with presence 0, which ReadCell treats as no data; the zeros put in longs_
  // or doubles_ below are not handed out as values.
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

void MemReportVariable::SetLong(LONG record, LONG v) {
  if (Multi()) return SetLongs(record, {v});
  longs_[record - 1] = v;
  Mark(record);
}

void MemReportVariable::SetDouble(LONG record, double v) {
  if (Multi()) return SetDoubles(record, {v});
  doubles_[record - 1] = v;
  Mark(record);
}

void MemReportVariable::SetText(LONG record, std::u16string_view v) {
  texts_[record - 1].assign(v);
  Mark(record);
}

void MemReportVariable::SetLongs(LONG record, const std::vector<LONG>& v) {
  longLists_[record - 1] = v;
  has_[record - 1] = v.empty() ? 0 : 1;
}

void MemReportVariable::SetDoubles(LONG record, const std::vector<double>& v) {
  doubleLists_[record - 1] = v;
  has_[record - 1] = v.empty() ? 0 : 1;
}

void MemReportVariable::AppendLong(LONG record, LONG v) {
  longLists_[record - 1].push_back(v);
  Mark(record);
}

void MemReportVariable::Clear(LONG record) {
  has_[record - 1] = 0;
  // A single value can stay behind the cleared flag, but a list must be emptied, or a later
  // AppendLong would bring its old values back.
  if (Multi()) {
    if (Kind() == FormulaCell::kLong)
      longLists_[record - 1].clear();
    else
      doubleLists_[record - 1].clear();
  }
}

void MemReportVariable::AddValue(LONG code, std::u16string text, LONG valueFlags, std::u16string formula) {
  dictionary_[code] = Value{std::move(text), valueFlags, std::move(formula)};
}

HRESULT MemReportVariable::GetType(LONG* pnType) {
  if (!pnType) return KS_E_NULL_POINTER;
  *pnType = type_;
  return S_OK;
}

HRESULT MemReportVariable::GetCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = code_;
  return S_OK;
}

HRESULT MemReportVariable::GetName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = SysAllocStringView(name_);
  return S_OK;
}

HRESULT MemReportVariable::GetFlags(LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = flags_;
  return S_OK;
}

HRESULT MemReportVariable::Calculate() {
  ++calculations;
  flags_ &= ~VF_RECALCULATE;
  return S_OK;
}

FormulaMatrix* MemReportVariable::Matrix() { return matrix_; }

HRESULT MemReportVariable::GetVectorMatrix(FormulaMatrix** matrix) {
  *matrix = vector_;
  return vector_ ? S_OK : KS_E_BROKEN_LINK;
}

// Fills the cell without copying numbers: longs and doubles point into this variable's vectors, so
// they hold only until the cell is changed or records are added. The kind is set even when the
// read fails or the record has no data.
HRESULT MemReportVariable::ReadCell(LONG record, FormulaCell* cell) {
  *cell = FormulaCell{};
  cell->kind = Kind();
  if (record < 1 || record > static_cast<LONG>(has_.size())) return KS_E_BAD_INDEX;
  // The requested failure comes before the presence test, so it fires for an empty record too.
  if (failCode_ != S_OK && record == failRecord_) return failCode_;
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

HRESULT MemReportVariable::GetValueFormulas(std::vector<FormulaValueFormula>* values) {
  values->clear();
  for (const auto& [code, v] : dictionary_) values->push_back({code, v.formula});
  return S_OK;
}

HRESULT MemReportVariable::GetValueCodes(std::vector<ReportValueCode>* values) {
  values->clear();
  for (const auto& [code, v] : dictionary_) values->push_back({code, v.flags});
  return S_OK;
}

HRESULT MemReportVariable::GetValueText(LONG code, std::u16string* text) {
  text->clear();
  auto it = dictionary_.find(code);
  // An unknown code leaves the text empty and answers a success code, which ElementText turns into
  // S_OK.
  if (it == dictionary_.end()) return KS_S_NOT_FOUND;
  *text = it->second.text;
  return S_OK;
}

// ---- MemReportMatrix -------------------------------------------------------

MemReportVariable* MemReportMatrix::Var(LONG code) {
  auto it = variables_.find(code);
  return it == variables_.end() ? nullptr : it->second.Get();
}

MemReportVariable* MemReportMatrix::AddVariableObject(LONG code, LONG type, std::u16string name) {
  ComPtr<MemReportVariable> v = MakeObject<MemReportVariable>(this, code, type, std::move(name));
  // SetFlagBits replaces the whole flag word; a new variable's flags are still 0, so nothing is
  // lost.
  if (flags_ & MF_VECTOR) v->SetFlagBits(VF_FROM_VECTOR);
  // The map's reference keeps the object alive after v goes; the returned pointer does not own it.
  variables_[code] = v;
  return v.Get();
}

LONG MemReportMatrix::AddRecords(LONG n) {
  const LONG first = records_ + 1;
  records_ += n;
  for (auto& [code, v] : variables_) v->Resize(records_);
  // Slot 0 is unused, hence the + 1. New records get 0: under a restriction they stay outside the
  // current combination until SetCurrent names them.
  if (restricted_) currentFlag_.resize(static_cast<std::size_t>(records_) + 1, 0);
  return first;
}

// For example, {5, 2, 5} with 6 records becomes current_ = {2, 5} and a currentFlag_ of 7 slots
// with 2 and 5 set. An empty list lifts the restriction and drops the flags. The cursor restarts
// because it indexes the old list.
void MemReportMatrix::SetCurrent(std::vector<LONG> records) {
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  current_ = std::move(records);
  restricted_ = !current_.empty();
  cursor_ = 0;
  currentFlag_.assign(restricted_ ? static_cast<std::size_t>(records_) + 1 : 0, 0);
  for (LONG r : current_)
    if (r >= 1 && r <= records_) currentFlag_[r] = 1;
}

HRESULT MemReportMatrix::GetCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = code_;
  return S_OK;
}

HRESULT MemReportMatrix::CreateReport(IKSReport** ppiKSReport) {
  HRESULT hr = CreateKSReport(this, this, ppiKSReport);
  if (hr == S_OK) ++liveReports;
  return hr;
}

HRESULT MemReportMatrix::GetVariable(LONG code, FormulaVariable** variable) {
  *variable = Var(code);
  return *variable ? S_OK : KS_S_NOT_FOUND;
}

FormulaVariable* MemReportMatrix::LinkVariable() { return link_; }
FormulaVariable* MemReportMatrix::BackLinkVariable() { return backLink_; }

bool MemReportMatrix::IsRecordInCurrent(LONG record) {
  if (!restricted_) return true;
  return record >= 1 && record <= records_ && currentFlag_[record];
}

FormulaProgress* MemReportMatrix::Progress() { return noDataset_ ? nullptr : &dataset_->progress; }

HRESULT MemReportMatrix::CurrentCount(LONG* count) {
  *count = 0;
  if (noContextManager_) return KS_E_NULL_POINTER;
  *count = restricted_ ? static_cast<LONG>(current_.size()) : records_;
  return S_OK;
}

// Gives the first current record after the given one, or 0 at the end; 0 or less starts the walk.
LONG MemReportMatrix::NextInCurrent(LONG record) {
  if (record < 0) record = 0;
  if (record >= records_) return 0;
  if (!restricted_) return record + 1;
  // Walks go forward: try the hint first.
  if (cursor_ < current_.size() && current_[cursor_] > record && (cursor_ == 0 || current_[cursor_ - 1] <= record))
    return current_[cursor_++];
  auto it = std::upper_bound(current_.begin(), current_.end(), record);
  if (it == current_.end()) return 0;
  cursor_ = static_cast<std::size_t>(it - current_.begin()) + 1;
  return *it;
}

ReportVariable* MemReportMatrix::ResolveVariable(IKSVariable* variable) {
  return dynamic_cast<MemReportVariable*>(variable);
}

// ---- MemReportDataset ------------------------------------------------------

MemReportMatrix* MemReportDataset::AddMatrix(LONG code, LONG flags) {
  ComPtr<MemReportMatrix> m = MakeObject<MemReportMatrix>(this, code, flags);
  matrices_[code] = m;
  return m.Get();
}

MemReportMatrix* MemReportDataset::Matrix(LONG code) {
  auto it = matrices_.find(code);
  return it == matrices_.end() ? nullptr : it->second.Get();
}

MemReportVariable* MemReportDataset::AddVariable(LONG matrix, LONG code, LONG type, std::u16string name,
                                                 LONG vectorMatrixCode) {
  MemReportVariable* v = Matrix(matrix)->AddVariableObject(code, type, std::move(name));
  if (type & VT_VALUES_VECTOR) {
    MemReportMatrix* vm = AddMatrix(vectorMatrixCode, MF_VECTOR);
    vm->SetLink(v);
    v->SetVectorMatrix(vm);
  }
  return v;
}

MemReportVariable* MemReportDataset::AddBackLink(LONG vectorMatrix, LONG code, std::u16string name) {
  MemReportMatrix* vm = Matrix(vectorMatrix);
  MemReportVariable* link = vm->Link();
  MemReportMatrix* parent = link->Owner();
  MemReportVariable* back = vm->AddVariableObject(code, VT_BACKLINK | VT_LONG, std::move(name));
  back->SetVectorMatrix(parent);
  vm->SetBackLink(back);
  // Turns the parents' lists round: parent 1 with the list {1, 2} makes back cells 1 and 2 hold 1.
  // If parents share a record, the last one stays, as SetLong replaces.
  for (LONG p = 1; p <= parent->RecordCount(); ++p) {
    FormulaCell cell;
    link->ReadCell(p, &cell);
    for (std::uint32_t i = 0; i < cell.count; ++i) back->SetLong(cell.longs[i], p);
  }
  return back;
}

LONG MemReportDataset::AddLinked(MemReportVariable* link, LONG parentRecord, LONG count) {
  MemReportMatrix* vm = link->VectorMatrix();
  // Records come first, because AddRecords grows the back link's storage that SetLong then writes
  // into. With 5 records and a count of 3, first is 6 and records 6 to 8 are linked.
  const LONG first = vm->AddRecords(count);
  for (LONG r = first; r < first + count; ++r) {
    link->AppendLong(parentRecord, r);
    if (MemReportVariable* back = vm->BackLink()) back->SetLong(r, parentRecord);
  }
  return first;
}

}  // namespace tessel::testing
