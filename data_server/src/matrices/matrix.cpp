/*
 * Keeps the structure of a matrix: its variables and partitions by code, its flags, and its tie to
 * the vector variable it belongs to. AddVariable, AddVectorVariable and CreateBackLink all make
 * their variable through AddVariableImpl, which gives it cells for the records already present,
 * and they undo with RemoveVariable when a later step fails. The removals first ask whether
 * anything forbids them, then cut the links to vector matrices, then let the objects go. Each
 * change of variables_ has to be followed by VariablesChanged, because the record operations walk
 * a cached list of plain pointers. Structural changes raise modified_, which IsModified joins with
 * the marks of the variables and the context manager.
 */
#include "matrices/matrix.h"

#include "ks_interfaces/ks_child_code.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {
namespace {
// Both hooks are installed from outside through the setters below. While one is null,
// IsFormulaTrue or CreateReport clears its output, if given, and answers E_NOTIMPL.
MatrixConditionFn g_conditionFn = nullptr;
MatrixReportFn g_reportFn = nullptr;
}  // namespace

void SetMatrixConditionFn(MatrixConditionFn fn) { g_conditionFn = fn; }
void SetMatrixReportFn(MatrixReportFn fn) { g_reportFn = fn; }

CKSMatrix::CKSMatrix() = default;

CKSMatrix::~CKSMatrix() {
  // Children keep plain pointers to this matrix; they forget it, so that a
  // client still holding one gets KS_E_NO_PARENT instead of a dangling
  // pointer.
  DetachChildren();
  variables_.clear();
  VariablesChanged();
  partitions_.clear();
}

// Cuts only the back pointers: the variables and partitions stay in their maps. Running it twice
// does no harm, which matters because the destructor runs it again after a dataset may already
// have done so. With parent_ null, a later RemoveVariable that finds its variable unlocked and
// unused ends in KS_E_NO_PARENT.
void CKSMatrix::DetachChildren() {
  for (auto& [code, v] : variables_)
    if (v) v->SetParent(nullptr);
  for (auto& [code, p] : partitions_)
    if (p) p->SetParent(nullptr);
  if (contextManager_) contextManager_->SetParent(nullptr);
  parent_ = nullptr;
}

void CKSMatrix::CreateContextManager() {
  contextManager_ = MakeObject<CKSContextManager>();
  contextManager_->SetParent(this);
}

void CKSMatrix::SetCode(LONG code) {
  code_ = code;
  modified_ = true;
  if (parent_) parent_->SetModified();
}

void CKSMatrix::SetBootSize(LONG bootSize) {
  if (bootSize == bootSize_) return;
  bootSize_ = bootSize;
  // Every variable takes it, also under MF_FULL_LOADING: a fully loaded
  // variable keeps it aside, and one that left full loading on its own must
  // lay its blocks out for the dataset's size.
  for (auto& [code, v] : variables_) {
    if (!v) COM_THROW(KS_E_NULL_OBJECT);
    v->ApplyBootSize(bootSize);
  }
}

// The matrix's own mark is the cheap answer. Changes within a variable or the context manager are
// found by asking them.
bool CKSMatrix::IsModified() const {
  if (modified_) return true;
  if (contextManager_ && contextManager_->IsModified()) return true;
  for (auto& [code, v] : variables_)
    if (v && v->IsModified()) return true;
  return false;
}

const std::vector<std::pair<LONG, CKSVariable*>>& CKSMatrix::VariableList() {
  // The size comparison does not replace the stale mark: removing one variable and adding another
  // leaves the count equal while a pointer in the list is out of date. The pointers are not
  // counted, so the list is good only until variables_ changes.
  if (variableListStale_ || variableList_.size() != variables_.size()) {
    variableList_.clear();
    variableList_.reserve(variables_.size());
    for (auto& [code, v] : variables_) variableList_.emplace_back(code, v.Get());
    variableListStale_ = false;
  }
  return variableList_;
}

// The pointer returned is not counted. Null stands both for an unknown code and for an empty
// entry; GetVariable tells the two apart.
CKSVariable* CKSMatrix::FindVariable(LONG code) const {
  auto it = variables_.find(code);
  return it == variables_.end() ? nullptr : it->second.Get();
}

CKSPartition* CKSMatrix::FindPartition(LONG code) const {
  auto it = partitions_.find(code);
  return it == partitions_.end() ? nullptr : it->second.Get();
}

void CKSMatrix::SetFlagsDirect(LONG flags) {
  flags_ = flags;
  // A vector matrix holds one counter per record. Resizing keeps the counters already there: with
  // 5 records and 3 counters, two zeros are appended. SetFlags instead starts all of them from
  // zero when the sizes differ.
  if ((flags_ & MF_VECTOR) && counters_.size() != static_cast<std::size_t>(recordCount_))
    counters_.resize(static_cast<std::size_t>(recordCount_), 0);
}

// --- Names and simple readers -----------------------------------------------------

HRESULT CKSMatrix::SetName(BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    // The true asks for a copy, so the caller still owns and frees its own string.
    name_ = _bstr_t(bstrName, true);
    modified_ = true;
    return S_OK;
  });
}

HRESULT CKSMatrix::GetName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = SysAllocStringView(name_.View());
  // The string is newly allocated and belongs to the caller. A null here means that the allocation
  // failed, not that the name is empty.
  return *pbstrName ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSMatrix::GetCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = code_;
  return S_OK;
}

// A matrix that has been detached from its dataset answers S_OK with a null pointer, so callers
// have to check the pointer as well as the result.
HRESULT CKSMatrix::GetParent(IKSDataset** ppiKSDataset) {
  if (!ppiKSDataset) return KS_E_NULL_POINTER;
  *ppiKSDataset = parent_ ? parent_->DatasetInterface() : nullptr;
  if (*ppiKSDataset) (*ppiKSDataset)->AddRef();
  return S_OK;
}

HRESULT CKSMatrix::GetVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(variables_.size());
  return S_OK;
}

HRESULT CKSMatrix::GetRecordsCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = recordCount_;
  return S_OK;
}

HRESULT CKSMatrix::GetFlags(LONG* pnFlags) {
  // MF_KEEP_RELEASED is not kept in flags_ by SetFlags but in keepReleased_, and is joined in only
  // for the answer.
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = flags_ | (keepReleased_ ? MF_KEEP_RELEASED : 0);
  return S_OK;
}

HRESULT CKSMatrix::GetContextManager(IKSContextManager** ppiKSContextManager) {
  if (!ppiKSContextManager) return KS_E_NULL_POINTER;
  *ppiKSContextManager = contextManager_.Get();
  if (*ppiKSContextManager) (*ppiKSContextManager)->AddRef();
  return S_OK;
}

HRESULT CKSMatrix::GetLinkVariable(IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = linkVariable_;
  if (linkVariable_) linkVariable_->AddRef();
  return S_OK;
}

HRESULT CKSMatrix::GetBackLinkVariable(IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  // The back link variable is known only to the link variable, so a matrix without a link has none
  // to give: null with S_OK.
  if (!linkVariable_) return S_OK;
  CKSVariable* b = linkVariable_->BackLinkVariable();
  *ppiKSVariable = b;
  if (b) b->AddRef();
  return S_OK;
}

HRESULT CKSMatrix::CreateReport(IKSReport** ppiKSReport) {
  // report_adapters/matrix_report.h: CreateMatrixReport.
  if (!g_reportFn) {
    if (ppiKSReport) *ppiKSReport = nullptr;
    return E_NOTIMPL;
  }
  return g_reportFn(this, ppiKSReport);
}

HRESULT CKSMatrix::IsFormulaTrue(LONG nRecIndex, LONG nParentRecIndex, BSTR bstrFormula, LONG* pnResult) {
  // formula_adapters/formula_session.h: EvaluateFormulaCondition.
  if (!g_conditionFn) {
    if (pnResult) *pnResult = 0;
    return E_NOTIMPL;
  }
  return g_conditionFn(this, nRecIndex, nParentRecIndex, bstrFormula, pnResult);
}

HRESULT CKSMatrix::RecalculateAllFunctions() {
  return ComMethodEdge([&]() -> HRESULT {
    // A failure stops the pass; the first other answer than S_OK is passed
    // on once every variable ran.
    HRESULT result = S_OK;
    for (auto& [code, v] : variables_) {
      if (!v) return KS_E_NULL_OBJECT;
      if (v->IsComputed()) {
        HRESULT hr = v->Calculate();
        if (FAILED(hr)) return hr;
        // With answers S_OK, S_FALSE, S_OK from three computed variables the pass returns S_FALSE:
        // once result differs from S_OK, later answers no longer replace it.
        if (result == S_OK) result = hr;
      }
    }
    return result;
  });
}

// --- Variables ------------------------------------------------------------------

HRESULT CKSMatrix::AddVariableImpl(LONG* pnCode, LONG nType, BSTR bstrName, ComPtr<CKSVariable>* out) {
  LONG code = *pnCode;
  // A positive code that is taken is refused before anything is made. This answer is not S_OK,
  // which is why the callers compare with S_OK instead of using FAILED.
  if (code > 0 && variables_.contains(code)) return KS_S_CODE_IN_USE;
  ComPtr<CKSVariable> v = MakeObject<CKSVariable>();
  // Works on the local copy, so the caller's code is left as it was when no code can be chosen.
  COM_CHECK(ChooseChildCode(code, variables_));
  variables_[code] = v;
  VariablesChanged();
  *pnCode = code;
  if (bstrName) v->SetName(bstrName);
  v->SetParent(this);
  v->SetCode(code);
  // Type 0 stands for a string selection. The parent and the code are set before the type, because
  // a type with VT_VALUES_VECTOR brings the vector matrix along: AddVectorVariable expects to find
  // it as soon as this method returns.
  v->SetType(nType == 0 ? (VT_SELECT | VT_STRING) : nType);
  v->SetStorageName(ks_format::VariableStorageName(code_, code));
  v->ApplyBootSize(bootSize_);
  if (flags_ & MF_FULL_LOADING) v->SetFullLoading(true);
  if (flags_ & MF_VECTOR) v->MarkFromVector();
  // Every column must have as many cells as the matrix has records, so a variable added to a
  // matrix of 100 records gets 100 cells here. The error is caught on the spot because the
  // variable is already in the map and has to be taken out again.
  if (recordCount_ > 0) {
    try {
      v->AppendRecords(recordCount_);
    } catch (const _com_error& e) {
      RemoveVariable(code);
      return e.Error();
    }
  }
  modified_ = true;
  *out = v;
  return S_OK;
}

HRESULT CKSMatrix::AddVariable(LONG* pnCode, LONG nType, BSTR bstrName, IKSVariable** ppiKSVariable) {
  if (!pnCode || !ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<CKSVariable> v;
    HRESULT hr = AddVariableImpl(pnCode, nType, bstrName, &v);
    // Detach hands the local reference to the caller, so no AddRef is needed; the map holds a
    // reference of its own.
    if (hr == S_OK) *ppiKSVariable = static_cast<IKSVariable*>(v.Detach());
    return hr;
  });
}

// An unknown code gives KS_S_NOT_FOUND and a null pointer, an empty entry KS_E_NULL_OBJECT. On
// S_OK the caller owns one reference.
HRESULT CKSMatrix::GetVariable(LONG nCode, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  auto it = variables_.find(nCode);
  if (it == variables_.end()) return KS_S_NOT_FOUND;
  if (!it->second) return KS_E_NULL_OBJECT;
  *ppiKSVariable = it->second.Get();
  (*ppiKSVariable)->AddRef();
  return S_OK;
}

// The position belongs to the matrix, not to the caller: two walks over the variables of the same
// matrix share it and disturb each other.
HRESULT CKSMatrix::GetFirstVariable(IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  return variablePosition_.GetFirst(
      variables_, [&] { *ppiKSVariable = nullptr; },
      [&](auto it) -> HRESULT {
        if (!it->second) return KS_E_NULL_OBJECT;
        *ppiKSVariable = it->second.Get();
        (*ppiKSVariable)->AddRef();
        return S_OK;
      });
}

HRESULT CKSMatrix::GetNextVariable(IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  return variablePosition_.GetNext(
      variables_, [&] { *ppiKSVariable = nullptr; },
      [&](auto it) -> HRESULT {
        if (!it->second) return KS_E_NULL_OBJECT;
        *ppiKSVariable = it->second.Get();
        (*ppiKSVariable)->AddRef();
        return S_OK;
      });
}

// Changes nothing, and goes down through the vector matrices. If variable 3 owns vector matrix 7
// and one variable of matrix 7 is locked or in use, the answer for this matrix is already
// KS_S_FORBIDDEN.
HRESULT CKSMatrix::CheckRemovable() const {
  for (auto& [code, v] : variables_) {
    if (!v) continue;
    LONG used = 0;
    v->IsUsed(&used);
    if (used || (v->FlagWord() & VF_LOCK_REMOVE)) return KS_S_FORBIDDEN;
    if ((v->Type() & VT_VALUES_VECTOR) && v->VectorMatrix())
      if (HRESULT hr = MatrixOf(v->VectorMatrix())->CheckRemovable(); hr != S_OK) return hr;
  }
  return S_OK;
}

void CKSMatrix::RemoveEverything() {
  IStorage* work = parent_ ? parent_->GetWorkStorage() : nullptr;
  std::map<LONG, ComPtr<CKSVariable>> variables;
  // The map is emptied before any variable is taken apart, so whatever calls back into the matrix
  // meanwhile finds no half-removed variable. The local map keeps the variables alive until the
  // end.
  variables.swap(variables_);
  VariablesChanged();
  variablePosition_.Clear();
  for (auto& [code, v] : variables) {
    if (!v) continue;
    // Failures to destroy an element are ignored: the element then stays
    // unreferenced in the work copy and is not read again.
    if (work) {
      try {
        v->DestroyStorage(work);
      } catch (const _com_error&) {
      }
    }
    v->ReleaseRegistrations();
    if ((v->Type() & VT_VALUES_VECTOR) && v->VectorMatrix() && parent_) {
      CKSMatrix* vm = MatrixOf(v->VectorMatrix());
      // The code is read and both directions of the link are cut before DropMatrix, since vm may
      // not outlive that call.
      const LONG vmCode = vm->Code();
      vm->SetLinkVariable(nullptr);
      v->SetVectorMatrix(nullptr);
      parent_->DropMatrix(vmCode);
      parent_->RemoveLink(code_, code, vmCode);
    }
    v->SetParent(nullptr);
  }
  modified_ = true;
}

HRESULT CKSMatrix::RemoveVariable(LONG nCode) {
  return ComMethodEdge([&]() -> HRESULT {
    auto it = variables_.find(nCode);
    if (it == variables_.end()) return KS_S_NOT_FOUND;
    if (!it->second) return KS_E_NULL_OBJECT;
    // A second reference keeps the variable alive past the erase below, as it is still used
    // afterwards.
    ComPtr<CKSVariable> v = it->second;
    LONG used = 0;
    v->IsUsed(&used);
    if (used || (v->FlagWord() & VF_LOCK_REMOVE)) return KS_S_FORBIDDEN;
    const bool isVector = v->Type() & VT_VALUES_VECTOR;
    if (isVector && v->VectorMatrix())
      if (HRESULT hr = MatrixOf(v->VectorMatrix())->CheckRemovable(); hr != S_OK) return hr;
    // The refusals all come before DestroyStorage, so a removal that is refused leaves the matrix
    // and its storage as they were.
    if (!parent_) return KS_E_NO_PARENT;
    IStorage* work = parent_->GetWorkStorage();
    v->DestroyStorage(work);
    // Its formula inputs and the variables its conditions name forget it.
    v->ReleaseRegistrations();

    for (auto& [pcode, p] : partitions_)
      if (p) p->RemoveVariableEntry(nCode);

    // A broken link is reported but does not stop the removal: the variable goes in either case,
    // and the caller gets KS_E_BROKEN_LINK at the end.
    HRESULT result = S_OK;
    if (isVector) {
      if (CKSMatrix* vm = MatrixOf(v->VectorMatrix())) {
        const LONG vmCode = vm->Code();
        vm->SetLinkVariable(nullptr);
        v->SetVectorMatrix(nullptr);
        parent_->DropMatrix(vmCode);
        parent_->RemoveLink(code_, nCode, vmCode);
      } else {
        result = KS_E_BROKEN_LINK;
      }
    }
    // The link variable lives in the parent matrix and holds a pointer to this back link, which
    // has to be cleared before the variable goes.
    if (v->Type() & VT_BACKLINK) {
      if (linkVariable_)
        linkVariable_->SetBackLinkVariable(nullptr);
      else
        result = KS_E_BROKEN_LINK;
    }
    variables_.erase(nCode);
    VariablesChanged();
    v->SetParent(nullptr);
    modified_ = true;
    return result;
  });
}

HRESULT CKSMatrix::AddVectorVariable(LONG* pnVariablesCode, LONG* pnMatrixCode, LONG nType, BSTR bstrName,
                                     IKSVariable** ppiKSVariable) {
  if (!pnVariablesCode || !pnMatrixCode || !ppiKSVariable) return KS_E_NULL_POINTER;
  if (!(nType & VT_VALUES_VECTOR)) return KS_S_FORBIDDEN;
  *ppiKSVariable = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    if (!parent_) return KS_E_NO_PARENT;
    const LONG requested = *pnMatrixCode;
    // Checked before the variable is made, so that a matrix code in use costs no undoing.
    if (requested > 0 && parent_->FindMatrix(requested)) return KS_S_CODE_IN_USE;
    ComPtr<CKSVariable> v;
    HRESULT hr = AddVariableImpl(pnVariablesCode, nType, bstrName, &v);
    if (hr != S_OK) return hr;
    CKSMatrix* vm = MatrixOf(v->VectorMatrix());
    if (!vm) {
      // The type was refused (a parent with MF_UNIQUE_RECORD, say): the
      // variable is not a vector variable.
      RemoveVariable(*pnVariablesCode);
      return KS_S_FORBIDDEN;
    }
    const LONG made = vm->Code();
    // The vector matrix already has a code by now. If it was made as 12 and the caller passed 0,
    // the caller is told 12; if the caller asked for 20, the dataset's entry moves from 12 to 20
    // first and the matrix is told second.
    if (requested <= 0) {
      *pnMatrixCode = made;
    } else if (requested != made) {
      parent_->ChangeMatrixCode(made, requested);
      vm->SetCode(requested);
    }
    *ppiKSVariable = static_cast<IKSVariable*>(v.Detach());
    return S_OK;
  });
}

// --- Flags --------------------------------------------------------------------------

HRESULT CKSMatrix::SetFlags(LONG nFlags) {
  return ComMethodEdge([&]() -> HRESULT {
    if (nFlags & MF_KEEP_RELEASED) {
      // Only where records are shared: elsewhere a released record is not
      // removed anyway.
      const LONG shared = MF_VECTOR | MF_UNIQUE_RECORD;
      // Flags already set count together with those of this call, so MF_KEEP_RELEASED may come
      // alone once the matrix has both others.
      if (((flags_ | nFlags) & shared) != shared) return KS_S_FORBIDDEN;
      nFlags &= ~MF_KEEP_RELEASED;
      // Comes before keepReleased_ is set, because it throws at an abort and the flag must then
      // still be down.
      if (!keepReleased_) PrepareRunOfChanges();
      keepReleased_ = true;
      if (nFlags == 0) return S_OK;
    }
    // Full loading and merging are done only for flags not set before; repeating a flag does not
    // repeat its work.
    const LONG added = nFlags & ~flags_;
    if (added & MF_FULL_LOADING) {
      for (auto& [code, v] : variables_) {
        if (!v) return KS_E_NULL_OBJECT;
        v->SetFullLoading(true);
      }
    }
    HRESULT result = S_OK;
    if (added & MF_UNIQUE_RECORD) {
      // MF_VECTOR must be set already; adding it in the same call is not enough. Vector variables
      // and a back link rule unique records out, and CreateBackLink refuses a matrix with unique
      // records in turn.
      if (!(flags_ & MF_VECTOR)) return KS_S_FORBIDDEN;
      for (auto& [code, v] : variables_)
        if (v && (v->Type() & VT_VALUES_VECTOR)) return KS_S_FORBIDDEN;
      if (linkVariable_ && linkVariable_->BackLinkVariable()) return KS_S_FORBIDDEN;
      // Equal records become one; the parent's references follow.
      result = MergeEqualRecords();
      if (FAILED(result)) return result;
      flags_ |= MF_FULL_LOADING;
    }
    if (nFlags & MF_VECTOR) {
      if (!linkVariable_) return KS_E_BROKEN_LINK;
      if (counters_.size() != static_cast<std::size_t>(recordCount_))
        counters_.assign(static_cast<std::size_t>(recordCount_), 0);
    }
    flags_ |= nFlags;
    modified_ = true;
    return result;
  });
}

void CKSMatrix::PrepareRunOfChanges() {
  // Nothing to prepare without records or with the index already built; without a dataset there is
  // nobody to report progress to or to take an abort from.
  if (recordCount_ <= 0 || equalIndex_.Built() || !parent_) return;
  // The index of a large matrix takes seconds to build, and the first
  // search of the run would build it without a step: it is built now, as a
  // long operation of its own, which stops at an abort before anything
  // changed.
  parent_->TakeAbort();
  parent_->FireProcessFlag(PF_OPTIMIZATION);
  parent_->FireStepsCount(RecordIndexSteps());
  EnsureRecordIndex([this] {
    parent_->FireStepOver();
    if (parent_->TakeAbort()) COM_THROW(KS_E_ABORTED);
  });
}

HRESULT CKSMatrix::ResetFlags(LONG nFlags) {
  return ComMethodEdge([&]() -> HRESULT {
    // A vector matrix stays one: a request to drop MF_VECTOR is passed over without an error.
    nFlags &= ~MF_VECTOR;
    if (nFlags & MF_KEEP_RELEASED) {
      nFlags &= ~MF_KEEP_RELEASED;
      if (keepReleased_) {
        keepReleased_ = false;
        // The records held back go in one pass, the references behind them
        // renumbered: a removal with its progress, which ends whatever the
        // user asks (the records are released already).
        bool any = false;
        // Records released while the flag was up carry kReleasedRecord as their counter. When
        // there is none, neither the removal nor its progress is started.
        for (LONG c : counters_) any = any || c == kReleasedRecord;
        if (any) {
          if (parent_) parent_->BeginRemoveProgress(code_);
          const HRESULT hr = RemoveRecordsStepping(MF_REMOVE_BY_COUNTER, RemovalSteps::kNoStop);
          if (FAILED(hr)) return hr;
        }
      }
      if (nFlags == 0) return S_OK;
    }
    if ((flags_ & MF_FULL_LOADING) && (nFlags & MF_FULL_LOADING)) {
      // The dataset's present boot size is taken, and each variable lays its blocks out by it
      // after leaving full loading.
      bootSize_ = parent_ ? parent_->BootSize() : bootSize_;
      for (auto& [code, v] : variables_) {
        if (!v) return KS_E_NULL_OBJECT;
        v->SetFullLoading(false);
        v->ApplyBootSize(bootSize_);
      }
    }
    if (flags_ & nFlags) flags_ ^= nFlags;
    modified_ = true;
    return S_OK;
  });
}

// --- Partitions -----------------------------------------------------------------

HRESULT CKSMatrix::GetPartitionsCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(partitions_.size());
  return S_OK;
}

HRESULT CKSMatrix::AddPartition(LONG* pnCode, BSTR bstrName, IKSPartition** ppiKSPartition) {
  if (!pnCode || !ppiKSPartition) return KS_E_NULL_POINTER;
  *ppiKSPartition = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    LONG code = *pnCode;
    // The same rule for codes as in AddVariableImpl: a taken positive code is refused before a
    // partition is made.
    if (code > 0 && partitions_.contains(code)) return KS_S_CODE_IN_USE;
    ComPtr<CKSPartition> p = MakeObject<CKSPartition>();
    COM_CHECK(ChooseChildCode(code, partitions_));
    partitions_[code] = p;
    *pnCode = code;
    p->SetParent(this);
    p->SetCode(code);
    if (bstrName) p->SetName(bstrName);
    modified_ = true;
    *ppiKSPartition = static_cast<IKSPartition*>(p.Detach());
    return S_OK;
  });
}

HRESULT CKSMatrix::GetPartition(LONG nCode, IKSPartition** ppiKSPartition) {
  if (!ppiKSPartition) return KS_E_NULL_POINTER;
  *ppiKSPartition = nullptr;
  auto it = partitions_.find(nCode);
  if (it == partitions_.end()) return KS_S_NOT_FOUND;
  if (!it->second) return KS_E_NULL_OBJECT;
  *ppiKSPartition = it->second.Get();
  (*ppiKSPartition)->AddRef();
  return S_OK;
}

HRESULT CKSMatrix::GetFirstPartition(IKSPartition** ppiKSPartition) {
  if (!ppiKSPartition) return KS_E_NULL_POINTER;
  return partitionPosition_.GetFirst(
      partitions_, [&] { *ppiKSPartition = nullptr; },
      [&](auto it) -> HRESULT {
        if (!it->second) return KS_E_NULL_OBJECT;
        *ppiKSPartition = it->second.Get();
        (*ppiKSPartition)->AddRef();
        return S_OK;
      });
}

HRESULT CKSMatrix::GetNextPartition(IKSPartition** ppiKSPartition) {
  if (!ppiKSPartition) return KS_E_NULL_POINTER;
  return partitionPosition_.GetNext(
      partitions_, [&] { *ppiKSPartition = nullptr; },
      [&](auto it) -> HRESULT {
        if (!it->second) return KS_E_NULL_OBJECT;
        *ppiKSPartition = it->second.Get();
        (*ppiKSPartition)->AddRef();
        return S_OK;
      });
}

HRESULT CKSMatrix::RemovePartition(LONG nCode) {
  return ComMethodEdge([&]() -> HRESULT {
    auto it = partitions_.find(nCode);
    if (it == partitions_.end()) return KS_S_NOT_FOUND;
    if (!it->second) return KS_E_NULL_OBJECT;
    // Moved out of the map before the erase, so that the partition's flags can still be read and
    // its parent cleared below.
    ComPtr<CKSPartition> removed = std::move(it->second);
    partitions_.erase(it);
    // Partitions of the matrices above, which may have it attached under
    // the vector variables on the way up.
    // (Loading refuses chains that come round again; the bound is a guard.)
    int steps = 0;
    // Climbs from this matrix to the one holding its link variable, then to that one's link
    // variable, and so on until a matrix has none. If this is matrix 7 under variable 3 of matrix
    // 2, the partitions of matrix 2 are asked to drop partition nCode of matrix 7 under variable
    // 3. The matrix and partition codes stay the same on the way up; only the variable changes.
    for (CKSVariable* link = linkVariable_; link && link->Parent() && steps < 4096;
         link = link->Parent()->LinkVariable(), ++steps) {
      for (auto& [pcode, p] : MatrixOf(link->Parent())->partitions_)
        if (p) p->DetachEntry(link->Code(), code_, nCode);
    }
    // Only a partition marked as a sub-partition is looked for among its neighbours here.
    if (removed->FlagWord() & PRF_SUB_PARTITION)
      for (auto& [pcode, p] : partitions_)
        if (p) p->RemoveSubPartitionEntry(nCode);
    removed->SetParent(nullptr);
    modified_ = true;
    return S_OK;
  });
}

// --- Back link --------------------------------------------------------------------

HRESULT CKSMatrix::CreateBackLink(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    LONG code = *pnCode;
    *pnCode = 0;
    if (!(flags_ & MF_VECTOR) || (flags_ & MF_UNIQUE_RECORD)) return KS_S_FORBIDDEN;
    if (!linkVariable_) return KS_E_BROKEN_LINK;
    // Asking again is no error: the present back link is returned, and the code the caller wanted
    // is not used. There is at most one per link variable.
    if (CKSVariable* existing = linkVariable_->BackLinkVariable()) {
      *pnCode = existing->Code();
      return S_OK;
    }
    CKSMatrix* parentMatrix = MatrixOf(linkVariable_->Parent());
    if (!parentMatrix) return KS_E_NO_PARENT;
    ComPtr<CKSVariable> b;
    HRESULT hr = AddVariableImpl(&code, VT_BACKLINK, parentMatrix->name_.GetBSTR(), &b);
    if (hr != S_OK) return hr;
    // The link must know the back link before UpdateBackLink is called on it. If that fails, the
    // pointer is cleared before the variable is removed, so the link variable is not left pointing
    // at it.
    linkVariable_->SetBackLinkVariable(b);
    hr = linkVariable_->UpdateBackLink();
    if (FAILED(hr)) {
      linkVariable_->SetBackLinkVariable(nullptr);
      RemoveVariable(code);
      return hr;
    }
    // Set last, so that the undoing above deals with a variable that does not yet refer to the
    // parent matrix.
    b->SetVectorMatrix(parentMatrix);
    *pnCode = code;
    return S_OK;
  });
}

std::size_t CKSMatrix::MemoryBytes() const {
  // Counts capacity instead of size, since memory reserved for the counters is taken even where no
  // record uses it. The sum covers the counters and the variables only.
  std::size_t n = counters_.capacity() * sizeof(LONG);
  for (auto& [code, v] : variables_)
    if (v) n += v->MemoryBytes();
  return n;
}

}  // namespace tessel
