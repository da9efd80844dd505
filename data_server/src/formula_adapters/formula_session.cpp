/*
 * Lets the formula engine work on live matrices and variables through views that a session creates
 * on demand and owns. Within a session an object has one view, however it is reached, and the view
 * holds a reference on its object until the session ends. Views find their neighbours by going
 * back through the session. Reads first recalculate a computed variable marked as out of date,
 * unless it is the session's store target, and then hand over single cells as copies or whole runs
 * as direct pointers. Writes are passed to the variable's own store methods. Progress hosts and
 * block copies can be given up earlier than the views, through DropProgress.
 */
#include "formula_adapters/formula_session.h"

#include <limits>

#include "formula/formula_engine.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "variables/variable.h"

namespace tessel {

// --- Progress: the dataset's events and abort flag --------------------------------

class CFormulaSession::ProgressHost : public FormulaProgress {
 public:
  // The reference on the dataset's interface keeps the raw dataset_ pointer valid for as long as
  // this host exists.
  explicit ProgressHost(CMatrixRegister* dataset) : dataset_(dataset) { dataset_->DatasetInterface()->AddRef(); }
  ~ProgressHost() override { dataset_->DatasetInterface()->Release(); }
  void ProcessFlag(LONG flag) override { dataset_->FireProcessFlag(flag); }
  void StepsCount(LONG steps) override { dataset_->FireStepsCount(steps); }
  void StepOver() override { dataset_->FireStepOver(); }
  // The dataset hands the request over once (TakeAbort clears it); it stays
  // requested here until the engine clears it.
  bool AbortRequested() override {
    if (!requested_) requested_ = dataset_->TakeAbort();
    return requested_;
  }
  // Both places are cleared. Resetting requested_ alone would let a request still waiting in the
  // dataset come back at the next AbortRequested.
  void ClearAbort() override {
    requested_ = false;
    dataset_->ClearAbort();
  }

 private:
  CMatrixRegister* dataset_;
  bool requested_ = false;
};

// --- Session ------------------------------------------------------------------------

CFormulaSession::CFormulaSession() = default;

CFormulaSession::~CFormulaSession() {
  // Views refer to one another only through the session; the order does not
  // matter.
  variables_.clear();
  matrices_.clear();
  progress_.clear();
  ReleaseCopies();
}

// Marks the variable's copy pool as in use for this session. CellsResident may ask for the same
// variable repeatedly, so the list is searched first: a pool gets one BeginUse here and one
// matching EndUse in ReleaseCopies.
void CFormulaSession::UseCopiesOf(CKSVariable* variable) {
  std::shared_ptr<CBlockCopies> pool = variable->CopiesPool();
  if (!pool) return;
  for (const std::shared_ptr<CBlockCopies>& p : copiesInUse_)
    if (p == pool) return;
  pool->BeginUse();
  copiesInUse_.push_back(std::move(pool));
}

// Emptying the list makes a second call harmless, which matters because the destructor calls this
// again after DropProgress.
void CFormulaSession::ReleaseCopies() {
  for (const std::shared_ptr<CBlockCopies>& p : copiesInUse_) p->EndUse();
  copiesInUse_.clear();
}

// The slot is created empty and filled on first request. If the allocation throws, the slot stays
// null and the next call tries again. The pointer returned belongs to the session and must not be
// kept beyond it.
CKSMatrixHost* CFormulaSession::Matrix(CKSMatrix* matrix) {
  if (!matrix) return nullptr;
  auto& slot = matrices_[matrix];
  if (!slot) slot = std::make_unique<CKSMatrixHost>(this, matrix);
  return slot.get();
}

CKSVariableHost* CFormulaSession::Variable(CKSVariable* variable) {
  if (!variable) return nullptr;
  auto& slot = variables_[variable];
  if (!slot) slot = std::make_unique<CKSVariableHost>(this, variable);
  return slot.get();
}

FormulaProgress* CFormulaSession::Progress(CMatrixRegister* dataset) {
  if (!dataset) return nullptr;
  auto& slot = progress_[dataset];
  if (!slot) slot = std::make_unique<ProgressHost>(dataset);
  return slot.get();
}

// Gives back the dataset references and the block copies while the matrix and variable views stay
// usable. Pointers obtained from Progress() are dead after this, and an abort request remembered
// in a host is lost with it.
void CFormulaSession::DropProgress() {
  progress_.clear();
  ReleaseCopies();
}

// A null view, or one from another implementation of the interface, yields null, so callers have
// to test the result.
CKSVariable* CFormulaSession::VariableOf(FormulaVariable* view) {
  auto* host = dynamic_cast<CKSVariableHost*>(view);
  return host ? host->Object() : nullptr;
}

CKSMatrix* CFormulaSession::MatrixOf(FormulaMatrix* view) {
  auto* host = dynamic_cast<CKSMatrixHost*>(view);
  return host ? host->Object() : nullptr;
}

// --- Matrix -------------------------------------------------------------------------

CKSMatrixHost::CKSMatrixHost(CFormulaSession* session, CKSMatrix* matrix) : session_(session), matrix_(matrix) {
  matrix_->AddRef();
}

CKSMatrixHost::~CKSMatrixHost() { matrix_->Release(); }

LONG CKSMatrixHost::RecordCount() { return matrix_->RecordCount(); }

LONG CKSMatrixHost::Flags() { return matrix_->Flags(); }

HRESULT CKSMatrixHost::GetVariable(LONG code, FormulaVariable** variable) {
  *variable = nullptr;
  CKSVariable* v = matrix_->FindVariable(code);
  // Two cases are told apart here: the code is listed in the matrix but has no object behind it,
  // or it is not listed at all. *variable is null in both.
  if (!v) return matrix_->Variables().contains(code) ? KS_E_NULL_OBJECT : KS_S_NOT_FOUND;
  try {
    *variable = session_->Variable(v);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Null stands both for a matrix without a link variable and for a failed allocation; the caller
// cannot tell which.
FormulaVariable* CKSMatrixHost::LinkVariable() {
  try {
    return session_->Variable(matrix_->LinkVariable());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

FormulaVariable* CKSMatrixHost::BackLinkVariable() {
  CKSVariable* link = matrix_->LinkVariable();
  try {
    // The back link is reached through this matrix's link variable, so without a link there is
    // nothing to ask.
    return link ? session_->Variable(link->BackLinkVariable()) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A matrix without a context manager has no restriction, so all its records count as current.
// AllRecordsInCurrent follows the same rule, which keeps the two answers consistent.
bool CKSMatrixHost::IsRecordInCurrent(LONG record) {
  CKSContextManager* cm = matrix_->ContextManager();
  return !cm || cm->IsInCurrent(record);
}

bool CKSMatrixHost::AllRecordsInCurrent() {
  CKSContextManager* cm = matrix_->ContextManager();
  return !cm || cm->IsUniversal();
}

FormulaProgress* CKSMatrixHost::Progress() {
  try {
    return session_->Progress(matrix_->Parent());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// --- Variable -----------------------------------------------------------------------

CKSVariableHost::CKSVariableHost(CFormulaSession* session, CKSVariable* variable)
    : session_(session), variable_(variable) {
  variable_->AddRef();
}

CKSVariableHost::~CKSVariableHost() { variable_->Release(); }

LONG CKSVariableHost::Type() { return variable_->Type(); }

FormulaMatrix* CKSVariableHost::Matrix() {
  try {
    return session_->Matrix(MatrixOf(variable_->Parent()));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

HRESULT CKSVariableHost::GetVectorMatrix(FormulaMatrix** matrix) {
  *matrix = nullptr;
  // Other types have no inner matrix to lead to, so the request ends here as a broken link.
  if (!(variable_->Type() & (VT_VALUES_VECTOR | VT_BACKLINK))) return KS_E_BROKEN_LINK;
  if (!variable_->VectorMatrix()) {
    // A back link finds the matrix its cells point into on first request.
    ComPtr<IKSMatrix> found;
    // The reference received in found is released at the end of the block. The result is taken
    // from VectorMatrix() below, which is checked again because success here does not prove that
    // it is set.
    HRESULT hr = variable_->GetVectorMatrix(found.Put());
    if (FAILED(hr)) return hr;
  }
  CKSMatrix* m = MatrixOf(variable_->VectorMatrix());
  if (!m) return KS_E_BROKEN_LINK;
  try {
    *matrix = session_->Matrix(m);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The cell's pointers lead into buffers of this view (long_, longs_, double_, doubles_, scratch_).
// As a variable has one view per session, the next ReadCell on the same variable overwrites them,
// so a caller must finish with a cell or copy it first.
HRESULT CKSVariableHost::ReadCell(LONG record, FormulaCell* cell) {
  cell->count = 0;
  cell->longs = nullptr;
  cell->doubles = nullptr;
  cell->text = {};
  // The store target is read as it stands. Without that exception, a formula that reads its own
  // target would start the target's calculation again from inside the read.
  if (variable_->IsComputed() && (variable_->FlagWord() & VF_RECALCULATE) && variable_ != session_->StoreTarget()) {
    if (FAILED(variable_->Calculate())) return KS_E_RECALC_FAILED;
  }
  try {
    // Numbers, dates and their vectors are read in place, and copied: the
    // engine may read other variables while it holds the cell, and a
    // recalculation they start may move this variable's block.
    LONG cellType = 0;
    const void* values = nullptr;
    std::uint32_t count = 0;
    if (variable_->CellInPlace(record, &cellType, &values, &count)) {
      const bool isLong = cellType == CT_LONG || cellType == CT_LONG_VECTOR;
      cell->kind = isLong                                                    ? FormulaCell::kLong
                   : (cellType == CT_DATE || cellType == CT_DATE_VECTOR) ? FormulaCell::kDate
                                                                           : FormulaCell::kDouble;
      cell->count = count;
      // An empty cell is a success: the kind is set, the count is 0 and the pointers stay null.
      if (count == 0) return S_OK;
      const bool single = cellType == CT_LONG || cellType == CT_DOUBLE || cellType == CT_DATE;
      if (isLong) {
        const LONG* p = static_cast<const LONG*>(values);
        if (single) {
          long_ = *p;
          cell->longs = &long_;
        } else {
          // A vector of three codes is copied as p to p + 3 into longs_, which keeps its capacity
          // for the next read.
          longs_.assign(p, p + count);
          cell->longs = longs_.data();
        }
      } else {
        const double* p = static_cast<const double*>(values);
        if (single) {
          double_ = *p;
          cell->doubles = &double_;
        } else {
          doubles_.assign(p, p + count);
          cell->doubles = doubles_.data();
        }
      }
      return S_OK;
    }
    // Reached when the cell cannot be read in place. The value goes into scratch_, and vectors and
    // text below are handed out as pointers into it, not copied again.
    variable_->GetCell(record, &scratch_);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const LONG count = scratch_.GetCount();
  cell->count = static_cast<std::uint32_t>(count);
  switch (scratch_.Type()) {
    case CT_LONG:
      cell->kind = FormulaCell::kLong;
      long_ = scratch_.LongValue();
      // The pointer is set only when there is a value, so an empty cell never exposes the number
      // left in long_.
      if (count) cell->longs = &long_;
      break;
    case CT_LONG_VECTOR:
      cell->kind = FormulaCell::kLong;
      if (count) cell->longs = scratch_.LongVector().data();
      break;
    case CT_DOUBLE:
    case CT_DATE:
      cell->kind = scratch_.Type() == CT_DATE ? FormulaCell::kDate : FormulaCell::kDouble;
      double_ = scratch_.DoubleValue();
      if (count) cell->doubles = &double_;
      break;
    case CT_DOUBLE_VECTOR:
    case CT_DATE_VECTOR:
      cell->kind = scratch_.Type() == CT_DATE_VECTOR ? FormulaCell::kDate : FormulaCell::kDouble;
      if (count) cell->doubles = scratch_.DoubleVector().data();
      break;
    case CT_STRING:
      cell->kind = FormulaCell::kString;
      if (count) cell->text = BstrView(scratch_.StringValue());
      break;
    default:
      // The count was already copied from scratch_, so it is reset to keep the cell empty along
      // with the error.
      cell->count = 0;
      return KS_E_BAD_TYPE;
  }
  return S_OK;
}

// Hands over a run of single-valued cells without copying, so the pointers are good only while the
// variable's cells stay where they are. The run may be shorter than asked: a caller must advance
// by column->count. S_FALSE means that no run is available, not that reading failed.
HRESULT CKSVariableHost::ReadColumn(LONG first, LONG count, FormulaColumn* column) {
  *column = FormulaColumn();
  const LONG cellType = variable_->CellType();
  if (cellType != CT_LONG && cellType != CT_DOUBLE && cellType != CT_DATE) return S_FALSE;
  // Recalculation has to come before CellRun, since it may move the block that the run's pointers
  // lead into.
  if (variable_->IsComputed() && (variable_->FlagWord() & VF_RECALCULATE) && variable_ != session_->StoreTarget()) {
    if (FAILED(variable_->Calculate())) return KS_E_RECALC_FAILED;
  }
  const BYTE* flags = nullptr;
  const void* values = nullptr;
  LONG n = 0;
  try {
    n = variable_->CellRun(first, count, &flags, &values);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (n < 1) return S_FALSE;
  column->count = static_cast<std::uint32_t>(n);
  column->flags = flags;
  // Together these two say how to read the flags: a record holds data when its flag byte masked
  // with CF_EMPTY equals 0.
  column->dataMask = CF_EMPTY;
  column->dataValue = 0;
  if (cellType == CT_LONG) {
    column->kind = FormulaCell::kLong;
    column->longs = static_cast<const LONG*>(values);
  } else {
    column->kind = cellType == CT_DATE ? FormulaCell::kDate : FormulaCell::kDouble;
    column->doubles = static_cast<const double*>(values);
  }
  return S_OK;
}

// The vector counterpart of ReadColumn, for cells of LONG vectors. links->count is the number of
// records covered, not of elements, and S_FALSE again means that no run is available.
HRESULT CKSVariableHost::ReadLinks(LONG first, LONG count, FormulaLinks* links) {
  *links = FormulaLinks();
  if (variable_->CellType() != CT_LONG_VECTOR) return S_FALSE;
  if (variable_->IsComputed() && (variable_->FlagWord() & VF_RECALCULATE) && variable_ != session_->StoreTarget()) {
    if (FAILED(variable_->Calculate())) return KS_E_RECALC_FAILED;
  }
  LONG n = 0;
  const LONG* elements = nullptr;
  try {
    n = variable_->CellSlices(first, count, &links->slices, &elements);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (n < 1) return S_FALSE;
  links->count = static_cast<std::uint32_t>(n);
  links->elements = elements;
  return S_OK;
}

bool CKSVariableHost::CellsResident() {
  const LONG cellType = variable_->CellType();
  if (cellType != CT_LONG && cellType != CT_DOUBLE && cellType != CT_DATE) return false;
  // A variable in blocks may answer with a copy of every record, which must
  // stay put while the engine holds its cells: until the session ends.
  session_->UseCopiesOf(variable_);
  return variable_->CellsResident();
}

std::uint64_t CKSVariableHost::CellsSerial() { return variable_->CellsSerial(); }
// Unlike CellsResident, this accepts any cell type and does not mark a copy pool as in use.
bool CKSVariableHost::CellsInMemory() { return variable_->CellsWhole(); }

HRESULT CKSVariableHost::CheckRecursion(FormulaVariable* computed) {
  if (!computed) return S_OK;
  CKSVariable* target = CFormulaSession::VariableOf(computed);
  // A view that is not backed by a register variable cannot be looked up in the register's chains,
  // so it passes the check.
  if (!target) return S_OK;
  return ComMethodEdge([&]() -> HRESULT { return variable_->CheckRecursion(target); });
}

std::u16string CKSVariableHost::Formula() {
  _bstr_t formula;
  // Any result other than S_OK gives an empty text, so a failed read looks the same as a variable
  // without a formula.
  if (variable_->GetFormula(formula.GetAddress()) != S_OK) return {};
  return formula.Str();
}

HRESULT CKSVariableHost::GetValueFormulas(std::vector<FormulaValueFormula>* values) {
  values->clear();
  // A variable without a dictionary of choices is not an error; it returns an empty list.
  if (!(variable_->Type() & VT_SELECT)) return S_OK;
  // Read from the dictionary itself: the variable's public enumeration
  // belongs to its clients, who may be walking it around this call.
  return ComMethodEdge([&]() -> HRESULT {
    const CValueDictionary& dict = variable_->Dictionary();
    values->reserve(dict.Count());
    for (LONG code : dict.Codes()) {
      FormulaValueFormula entry;
      entry.code = code;
      // A code without an entry is still listed, with an empty formula, so the result has one
      // element per dictionary code.
      if (const CValueEntry* e = dict.Find(code)) entry.formula = e->formula.Str();
      values->push_back(std::move(entry));
    }
    return S_OK;
  });
}

HRESULT CKSVariableHost::ClearData(LONG record) {
  HRESULT hr = variable_->DataClear(record);
  // Other success codes are folded into S_OK, so a caller never sees S_FALSE from here, which the
  // bulk reads and stores use for a request they did not carry out.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CKSVariableHost::AddData(LONG record, const FormulaValue& value) {
  return ComMethodEdge([&]() -> HRESULT {
    _variant_t v;
    switch (value.kind) {
      case FormulaValue::kLong:
        v = _variant_t(value.code);
        break;
      case FormulaValue::kReal:
        v = _variant_t(value.number);
        break;
      case FormulaValue::kDate:
        // A date travels as a double too, so it needs the explicit Date variant; built like kReal,
        // it would arrive as a plain number.
        v = _variant_t::Date(value.number);
        break;
      case FormulaValue::kText:
        v = _variant_t(value.text);
        break;
    }
    HRESULT hr = variable_->AddData(record, v);
    return FAILED(hr) ? hr : S_OK;
  });
}

HRESULT CKSVariableHost::StoreLongs(LONG record, const LONG* values, std::uint32_t count) {
  return variable_->StoreComputedLongs(record, values, count);
}

HRESULT CKSVariableHost::StoreNumbers(LONG first, std::uint32_t count, const std::uint8_t* has,
                                      const double* numbers) {
  // The variable counts records in a signed LONG. A count above 2147483647 would turn negative in
  // the cast, so it is declined with S_FALSE before anything is stored.
  if (count > static_cast<std::uint32_t>(std::numeric_limits<LONG>::max())) return S_FALSE;
  return variable_->StoreComputedNumbers(first, static_cast<LONG>(count), has, numbers);
}

HRESULT CKSVariableHost::StoreCodes(LONG first, std::uint32_t count, const std::uint32_t* starts,
                                    const LONG* codes) {
  if (count > static_cast<std::uint32_t>(std::numeric_limits<LONG>::max())) return S_FALSE;
  return variable_->StoreComputedCodes(first, static_cast<LONG>(count), starts, codes);
}

HRESULT CKSVariableHost::RemoveCode(LONG record, LONG code) {
  return ComMethodEdge([&]() -> HRESULT {
    HRESULT hr = variable_->RemoveData(record, _variant_t(code));
    return FAILED(hr) ? hr : S_OK;
  });
}

// --- IKSMatrix::IsFormulaTrue -------------------------------------------------------

HRESULT EvaluateFormulaCondition(CKSMatrix* matrix, LONG record, LONG parentRecord, BSTR formula, LONG* result) {
  // Checked first because the next line writes through the pointer. From then on the result reads
  // 0 (not true) unless the engine sets it, even when the call fails.
  if (!result) return KS_E_NULL_POINTER;
  *result = 0;
  return ComMethodEdge([&]() -> HRESULT {
    // The session is declared before the engine, so the engine is destroyed first and the views it
    // was given are still alive at that point. Both last for this one call, and the references
    // taken on matrices and variables are released on return.
    CFormulaSession session;
    CFormulaEngine engine;
    return engine.EvaluateCondition(session.Matrix(matrix), record, parentRecord, BstrView(formula), result);
  });
}

}  // namespace tessel
