// CKSVariable: description, flags, formulas and their registrations, users,
// and the dependency methods.
#include "variables/variable.h"

#include <algorithm>
#include <unordered_set>

#include "ks_interfaces/ks_results.h"

namespace tessel {
namespace {

// Frees what the caller's variable holds before writing to it, so it must be null or a valid BSTR
// on entry. A null source gives a null result with S_OK; a null copy of a text that is not null
// means the allocation failed.
HRESULT CopyOut(const _bstr_t& s, BSTR* out) {
  SysFreeString(*out);
  *out = s.copy();
  return (*out || s.IsNull()) ? S_OK : E_OUTOFMEMORY;
}

// A null text and an empty one count as different, so changing one into the other is still stored
// as a change.
bool SameText(const _bstr_t& a, BSTR b) { return a.View() == BstrView(b) && a.IsNull() == (b == nullptr); }

// Takes away one occurrence only. RegisterInputs may list the same pair several times, and each
// removal undoes one of those registrations.
void RemoveFirst(CLinkList& list, const CLinkPair& p) {
  auto it = std::find(list.begin(), list.end(), p);
  if (it != list.end()) list.erase(it);
}

}  // namespace

// The callbacks look up the dataset when they run, not now, so they follow whatever parent the
// variable has at that moment. They capture this, so the cells must not call them once the
// variable is gone.
CKSVariable::CKSVariable() {
  cells_.SetStorageSource([this] { return OpenOwnStorage(); });
  cells_.SetCopiesSource([this] { return CopiesPool(); });
}

std::shared_ptr<CBlockCopies> CKSVariable::CopiesPool() const {
  CVariableRegister* dataset = Dataset();
  return dataset ? dataset->BlockCopies() : nullptr;
}

ComPtr<IStorage> CKSVariable::OpenOwnStorage() {
  CVariableRegister* dataset = Dataset();
  if (!dataset) COM_THROW(KS_E_NO_PARENT);
  IStorage* work = dataset->GetWorkStorage();
  ComPtr<IStorage> stg;
  HRESULT hr = work->OpenStorage(storageName_.c_str(), nullptr, ks_format::kElementMode, nullptr, 0, stg.Put());
  // Only a missing element leads to a new one; any other failure is left to COM_CHECK instead of
  // being hidden by an empty storage.
  if (hr == STG_E_FILENOTFOUND) hr = work->CreateStorage(storageName_.c_str(), ks_format::kElementMode, 0, 0, stg.Put());
  COM_CHECK(hr);
  return stg;
}

// Looked up through the parent on each call; null when there is no parent, so callers have to
// check.
CVariableRegister* CKSVariable::Dataset() const { return parent_ ? parent_->Register() : nullptr; }

// --- Block size and loading mode ---------------------------------------------------

void CKSVariable::ApplyBootSize(LONG blockSize) {
  // A fully loaded variable keeps everything in memory.
  if (desc_.flags & VF_FULL_LOADING) return;
  cells_.ApplyBlockSize(blockSize);
}

void CKSVariable::SetFullLoading(bool on) {
  const bool was = desc_.flags & VF_FULL_LOADING;
  if (on == was) return;
  if (on) {
    EnterFullLoading();
  } else {
    // The flag goes before the cells switch, the reverse of the order in EnterFullLoading.
    desc_.flags = (desc_.flags & ~VF_FULL_LOADING) | VF_MODIFIED_DESC;
    LeaveFullLoading();
  }
}

void CKSVariable::EnterFullLoading() {
  // The flag is set after the cells have switched, so if that throws, the variable is not marked
  // as fully loaded.
  cells_.EnterFullLoading();
  desc_.flags |= VF_FULL_LOADING | VF_MODIFIED_DESC;
}

// The cells return to the block size of the parent matrix; without a parent they are given 0.
void CKSVariable::LeaveFullLoading() { cells_.LeaveFullLoading(parent_ ? parent_->BootSize() : 0); }

void CKSVariable::FlushCells() { cells_.WriteWindow(); }
CKSVariable::~CKSVariable() = default;

void CKSVariable::SetCode(LONG code) {
  // A code is given once and later calls are ignored. Other variables store their links to this
  // one as matrix and code, and a new code would cut them.
  if (code_ != 0) return;
  code_ = code;
  if (parent_) parent_->SetModified();
  desc_.flags |= VF_MODIFIED_DESC;
}

// With changed false only the pointer is attached; the stored code and the modified flag stay as
// they were.
void CKSVariable::SetBackLinkVariable(CKSVariable* v, bool changed) {
  backLink_ = v;
  if (!changed) return;
  desc_.backLinkCode = v ? v->Code() : 0;
  desc_.flags |= VF_MODIFIED_DESC;
}

HRESULT CKSVariable::GetType(LONG* pnType) {
  if (!pnType) return KS_E_NULL_POINTER;
  *pnType = desc_.type;
  return S_OK;
}

HRESULT CKSVariable::GetCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = code_;
  return S_OK;
}

// --- Texts ---------------------------------------------------------------------------

HRESULT CKSVariable::SetName(BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    // Setting the same text again does not mark the description as modified.
    if (SameText(desc_.name, bstrName)) return S_OK;
    desc_.name = _bstr_t(bstrName, true);
    desc_.flags |= VF_MODIFIED_DESC;
    return S_OK;
  });
}

HRESULT CKSVariable::GetName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  return CopyOut(desc_.name, pbstrName);
}

HRESULT CKSVariable::SetComment(BSTR bstrComment) {
  return ComMethodEdge([&]() -> HRESULT {
    if (SameText(desc_.comment, bstrComment)) return S_OK;
    desc_.comment = _bstr_t(bstrComment, true);
    desc_.flags |= VF_MODIFIED_DESC;
    return S_OK;
  });
}

HRESULT CKSVariable::GetComment(BSTR* pbstrComment) {
  if (!pbstrComment) return KS_E_NULL_POINTER;
  return CopyOut(desc_.comment, pbstrComment);
}

HRESULT CKSVariable::GetFormula(BSTR* pbstrFormula) {
  if (!pbstrFormula) return KS_E_NULL_POINTER;
  return CopyOut(desc_.formula, pbstrFormula);
}

HRESULT CKSVariable::GetParent(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  *ppiKSMatrix = parent_ ? parent_->MatrixInterface() : nullptr;
  // The caller receives a reference of its own and has to release it. Without a parent the result
  // is null with S_OK.
  if (parent_) parent_->MatrixInterface()->AddRef();
  return S_OK;
}

// --- Links by code ---------------------------------------------------------------------

CKSVariable* CKSVariable::Resolve(const CLinkPair& p) const {
  // Links are kept as codes, not pointers, and looked up on each use. A variable or matrix that is
  // gone therefore gives null here rather than a dangling pointer.
  CVariableRegister* dataset = Dataset();
  CVariableOwner* m = dataset ? dataset->FindMatrix(p.matrix) : nullptr;
  return m ? m->FindVariable(p.code) : nullptr;
}

// The variable must not be null. Without a parent the matrix code is 0, which does not match a
// pair registered while the variable was in a matrix with another code.
CLinkPair CKSVariable::PairOf(const CKSVariable* v) const {
  return CLinkPair{v->Parent() ? v->Parent()->Code() : 0, v->Code()};
}

std::vector<CKSVariable*> CKSVariable::FormulaInputs() {
  std::vector<CKSVariable*> out;
  for (const CLinkPair& p : desc_.formulaInputs) {
    CKSVariable* v = Resolve(p);
    // Stricter than the other walks over the links, which skip what they cannot resolve: one lost
    // input makes the whole list unusable.
    if (!v) COM_THROW(KS_E_BROKEN_LINK);
    out.push_back(v);
  }
  return out;
}

// --- Users ---------------------------------------------------------------------------

void CKSVariable::MarkUsers(LONG users, bool selection) {
  // Only a change of data records how many users were told; a selection pass leaves the count
  // alone. Methods that alter the lists of users reset it to 0.
  if (!selection) invalidatedUsers_ = users;
  CVariableRegister* dataset = Dataset();
  if (!dataset) return;
  // The second part of these pairs is a context code, not a variable code, so they go to the
  // formula hook and not through Resolve.
  for (const CLinkPair& p : desc_.contexts)
    if (CVariableOwner* m = dataset->FindMatrix(p.matrix)) FormulaHook().InvalidateContext(m, p.code);
  for (const CLinkPair& p : desc_.formulaUsers) {
    if (CKSVariable* user = Resolve(p)) {
      // The stored failure is dropped together with the mark, or Calculate would return it again
      // without a new run.
      user->desc_.flags |= VF_RECALCULATE;
      user->calcFailure_ = S_OK;
      // An input changed under a running calculation: its result is stale
      // already (FinishCalculation keeps the mark).
      if (user->calculating_) user->markedWhileCalculating_ = true;
      // A user of the user changes only when the user's cells do; those
      // that it keeps (the current records are back) change nothing, and
      // those it computes anew mark its users as any change of data does.
      if (selection) {
        user->InvalidateUsersForSelection();
      } else {
        user->resultKept_ = false;
        // Carries the change down the chain: if B reads A and C reads B, a change of A marks B
        // here, and B then marks C.
        user->InvalidateUsers();
      }
    }
  }
}

HRESULT CKSVariable::AddDependentContext(LONG matrixCode, LONG contextCode) {
  // Context code 0 is refused. Duplicates are not looked for, so a context added twice has to be
  // removed twice.
  if (contextCode == 0) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    desc_.contexts.push_back(CLinkPair{matrixCode, contextCode});
    desc_.flags |= VF_MODIFIED_DESC;
    return S_OK;
  });
}

HRESULT CKSVariable::RemoveDependentContext(LONG matrixCode, LONG contextCode) {
  RemoveFirst(desc_.contexts, CLinkPair{matrixCode, contextCode});
  // The set of users has changed, so the count of those already told no longer holds.
  invalidatedUsers_ = 0;
  desc_.flags |= VF_MODIFIED_DESC;
  return S_OK;
}

// Walks from this variable through everything it reads, directly or not, and fails if it meets the
// computed one, itself included. If C reads B and B reads A, C->CheckRecursion(A) goes C, B, A and
// returns KS_E_RECURSION, so A must not read C.
HRESULT CKSVariable::CheckRecursion(CKSVariable* computed) {
  if (!computed) return S_OK;
  return ComMethodEdge([&]() -> HRESULT {
    std::unordered_set<CKSVariable*> seen;
    std::vector<CKSVariable*> stack{this};
    while (!stack.empty()) {
      CKSVariable* v = stack.back();
      stack.pop_back();
      if (v == computed) return KS_E_RECURSION;
      // Inputs shared by several formulas are expanded once, and a loop already present cannot
      // keep the walk going.
      if (!seen.insert(v).second) continue;
      for (const CLinkPair& p : v->desc_.formulaInputs)
        if (CKSVariable* input = v->Resolve(p)) stack.push_back(input);
    }
    return S_OK;
  });
}

HRESULT CKSVariable::IsUsed(LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  // A variable that dictates presence conditions is used too.
  *pnResult = (UsersCount() > 0 || (desc_.flags & (VF_DICTATE_VALUE | VF_DICTATE))) ? 1 : 0;
  return S_OK;
}

// --- Registrations -------------------------------------------------------------------

void CKSVariable::UnregisterInputs() {
  // This pair has to equal the one stored when registering, so the parent and the code must still
  // be in place; otherwise the inputs would keep their entries for this variable.
  const CLinkPair self = PairOf(this);
  for (const CLinkPair& p : desc_.formulaInputs) {
    if (CKSVariable* input = Resolve(p)) {
      RemoveFirst(input->desc_.formulaUsers, self);
      input->invalidatedUsers_ = 0;
      input->desc_.flags |= VF_MODIFIED_DESC;
    }
  }
  desc_.formulaInputs.clear();
  desc_.flags |= VF_MODIFIED_DESC;
}

// Writes both sides of each link: this variable into the input's users, the input into the own
// list. It appends without clearing, so the old inputs have to be unregistered first.
void CKSVariable::RegisterInputs(const std::vector<CKSVariable*>& reads) {
  const CLinkPair self = PairOf(this);
  for (CKSVariable* input : reads) {
    if (!input) continue;
    input->desc_.formulaUsers.push_back(self);
    input->invalidatedUsers_ = 0;
    input->desc_.flags |= VF_MODIFIED_DESC;
    desc_.formulaInputs.push_back(PairOf(input));
  }
  desc_.flags |= VF_MODIFIED_DESC;
}

void CKSVariable::DropDictators(bool values) {
  CLinkList& mine = values ? desc_.valueDictators : desc_.dictators;
  const CLinkPair self = PairOf(this);
  for (const CLinkPair& p : mine) {
    CKSVariable* d = Resolve(p);
    if (!d) continue;
    CLinkList& theirs = values ? d->desc_.valueDependents : d->desc_.dependents;
    RemoveFirst(theirs, self);
    // The flag stays while other variables still depend on this dictator; it falls with the last
    // entry.
    if (theirs.empty()) d->desc_.flags &= ~(values ? VF_DICTATE_VALUE : VF_DICTATE);
    d->desc_.flags |= VF_MODIFIED_DESC;
  }
  mine.clear();
  desc_.flags |= VF_MODIFIED_DESC;
}

HRESULT CKSVariable::RegisterDictators(const std::vector<CKSVariable*>& reads, bool values) {
  std::vector<CKSVariable*> dictators;
  for (CKSVariable* d : reads) {
    // Vector and back link variables are passed over, not refused; a formula may read them without
    // being registered with them.
    if (!d || (d->Type() & (VT_VALUES_VECTOR | VT_BACKLINK))) continue;
    // Conditions on values can only follow variables with a dictionary that are not computed. The
    // refusal comes in this first loop, before either side of a link has been written.
    if (values && (!(d->Type() & VT_SELECT) || d->IsComputed())) return KS_S_FORBIDDEN;
    dictators.push_back(d);
  }
  CLinkList& mine = values ? desc_.valueDictators : desc_.dictators;
  const CLinkPair self = PairOf(this);
  for (CKSVariable* d : dictators) {
    const CLinkPair p = PairOf(d);
    // A dictator is registered once however often it is read: reads of A, B, A leave two pairs.
    // DropDictators relies on this when it removes one pair per dictator.
    if (std::find(mine.begin(), mine.end(), p) != mine.end()) continue;
    (values ? d->desc_.valueDependents : d->desc_.dependents).push_back(self);
    d->desc_.flags |= (values ? VF_DICTATE_VALUE : VF_DICTATE) | VF_MODIFIED_DESC;
    mine.push_back(p);
  }
  desc_.flags |= VF_MODIFIED_DESC;
  return S_OK;
}

void CKSVariable::ReleaseRegistrations() {
  // The empty checks matter because each of these calls marks the description as modified even
  // when there is nothing to remove.
  if (!desc_.formulaInputs.empty()) UnregisterInputs();
  if (!desc_.dictators.empty()) DropDictators(false);
  if (!desc_.valueDictators.empty()) DropDictators(true);
}

// Compiles the formulas `which` as they are stored now and moves the
// registrations to what they read. A compile failure changes nothing and is
// returned (the caller puts its previous text back).
HRESULT CKSVariable::CompileAndRegister(FormulaSet which) {
  std::vector<CKSVariable*> reads;
  HRESULT hr = FormulaHook().Compile(this, which, &reads);
  // Success codes other than S_OK stop here too, before a registration is touched.
  if (hr != S_OK) return hr;
  if (IsComputed()) {
    UnregisterInputs();
    RegisterInputs(reads);
    desc_.flags |= VF_RECALCULATE | VF_MODIFIED_DESC;
    calcFailure_ = S_OK;
    resultKept_ = false;
    // Reset before the call below, so that an earlier round of marking does not count as done for
    // the new formula.
    invalidatedUsers_ = 0;
    InvalidateUsers();
    return S_OK;
  }
  const bool values = which == FormulaSet::kValues;
  // The new dictators are checked before the old ones are let go.
  for (CKSVariable* d : reads)
    if (values && d && !(d->Type() & (VT_VALUES_VECTOR | VT_BACKLINK)) &&
        (!(d->Type() & VT_SELECT) || d->IsComputed()))
      return KS_S_FORBIDDEN;
  DropDictators(values);
  return RegisterDictators(reads, values);
}

// --- Formulas ------------------------------------------------------------------------

HRESULT CKSVariable::SetFormula(BSTR bstrFormula) {
  return ComMethodEdge([&]() -> HRESULT {
    // An empty text does not remove a formula. A presence condition is taken away through
    // ResetFlags with VF_DEPENDENT.
    if (SysStringLen(bstrFormula) == 0) return KS_S_EMPTY_ARGUMENT;
    // A computed variable with a dictionary has its formulas on the single values, set by
    // SetValuesFormula.
    if (IsComputed() && (desc_.type & VT_SELECT)) return KS_S_FORBIDDEN;
    if (!IsComputed()) {
      // A presence condition is not allowed across a vector link whose other
      // side has one.
      if (IsVector()) {
        if (!vectorMatrix_) return KS_E_BROKEN_LINK;
        for (auto& [code, v] : vectorMatrix_->Variables())
          if (v && (v->FlagWord() & VF_DEPENDENT)) return KS_S_FORBIDDEN;
      }
      // The same rule seen from the other side: this variable lies in the matrix of a vector, so
      // the variable linking to it must not have a condition.
      if (parent_ && (parent_->Flags() & MF_VECTOR)) {
        CKSVariable* link = parent_->LinkVariable();
        if (!link) return KS_E_BROKEN_LINK;
        if (link->FlagWord() & VF_DEPENDENT) return KS_S_FORBIDDEN;
      }
    }
    if (SameText(desc_.formula, bstrFormula)) return S_OK;
    // The new text is stored before compiling because the compiler works on the stored formula;
    // the previous one is kept to be put back on failure.
    _bstr_t previous = desc_.formula;
    desc_.formula = _bstr_t(bstrFormula, true);
    HRESULT hr = CompileAndRegister(FormulaSet::kOwn);
    if (hr != S_OK) {
      desc_.formula = std::move(previous);
      return hr;
    }
    // For a computed variable the formula is its calculation; for others it is a presence
    // condition, flagged only once it is compiled and registered.
    if (!IsComputed()) desc_.flags |= VF_DEPENDENT;
    desc_.flags |= VF_MODIFIED_DESC;
    return S_OK;
  });
}

HRESULT CKSVariable::SetValuesFormula(LONG nCode, BSTR bstrFormula) {
  return ComMethodEdge([&]() -> HRESULT {
    if (!IsComputed() && !(desc_.flags & VF_DEPENDENT_VALUE)) return KS_S_FORBIDDEN;
    if (SysStringLen(bstrFormula) == 0) return KS_S_EMPTY_ARGUMENT;
    const CValueEntry* e = dict_.Find(nCode);
    if (!e) return KS_S_NOT_FOUND;
    if (SameText(e->formula, bstrFormula)) return S_OK;
    // Copied now, because e points into the dictionary and the next call overwrites this formula.
    _bstr_t previous = e->formula;
    dict_.SetFormula(nCode, _bstr_t(bstrFormula, true));
    HRESULT hr = CompileAndRegister(FormulaSet::kValues);
    if (hr != S_OK) {
      dict_.SetFormula(nCode, std::move(previous));
      return hr;
    }
    // The formula belongs to a dictionary entry, so the values are marked too; CompileAndRegister
    // has already marked the description.
    desc_.flags |= VF_MODIFIED_VALUES;
    return S_OK;
  });
}

// --- Flags ---------------------------------------------------------------------------

HRESULT CKSVariable::GetFlags(LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = FlagWord();
  return S_OK;
}

HRESULT CKSVariable::SetFlags(LONG nFlags) {
  return ComMethodEdge([&]() -> HRESULT {
    if ((nFlags & VF_FULL_LOADING) && !(desc_.flags & VF_FULL_LOADING)) EnterFullLoading();
    // An explicit request also forgets the last failure, so the next Calculate really runs.
    if (nFlags & VF_RECALCULATE) {
      calcFailure_ = S_OK;
      resultKept_ = false;
      InvalidateUsers();
    }
    if ((nFlags & VF_DEPENDENT_VALUE) && (!(desc_.type & VT_SELECT) || IsComputed())) return KS_S_FORBIDDEN;
    // The flag mirrors the list of dependents and cannot be set while that list is empty.
    if ((nFlags & VF_DICTATE_VALUE) && desc_.valueDependents.empty()) return KS_S_FORBIDDEN;
    if ((nFlags & VF_DEPENDENT) && (desc_.type & (VT_BACKLINK | VT_FUNCTION))) return KS_S_FORBIDDEN;
    // VF_MODIFIED_DATA is the window's to keep.
    if (nFlags & VF_MODIFIED_DATA) cells_.MarkModified();
    // Only adds bits. VF_RECALCULATE takes effect here, and VF_MODIFIED_DATA is left out because
    // the cells keep it.
    desc_.flags |= (nFlags & ~VF_MODIFIED_DATA) | VF_MODIFIED_DESC;
    return S_OK;
  });
}

HRESULT CKSVariable::ResetFlags(LONG nFlags) {
  return ComMethodEdge([&]() -> HRESULT {
    if ((nFlags & VF_FROM_VECTOR) && (desc_.flags & VF_FROM_VECTOR)) return KS_S_FORBIDDEN;
    if ((nFlags & VF_DICTATE_VALUE) && !desc_.valueDependents.empty()) return KS_S_FORBIDDEN;
    if (nFlags & VF_DEPENDENT_VALUE) {
      if (!(desc_.type & VT_SELECT) || IsComputed()) return S_OK;
      DropDictators(true);
      // SetFormula leaves the list of codes unchanged, so it can be walked while the formulas are
      // cleared.
      for (LONG code : dict_.Codes()) dict_.SetFormula(code, _bstr_t());
      desc_.flags |= VF_MODIFIED_VALUES;
    }
    if ((nFlags & VF_DEPENDENT) && (desc_.flags & VF_DEPENDENT)) {
      // The condition goes as a whole: registrations with the dictators, text and, through the
      // mask below, the flag.
      DropDictators(false);
      desc_.formula = _bstr_t();
    }
    const bool wasFull = desc_.flags & VF_FULL_LOADING;
    // The documented rule exactly: exclusive-or, and only when the word
    // shares a bit with the mask.
    nFlags &= ~VF_MODIFIED_DATA;
    // Flags 6 with mask 3 share bit 2, so the result is 5: bit 2 is cleared but bit 1 is set.
    // Flags 4 with mask 3 share nothing and stay 4. Callers who only want to clear must pass bits
    // that are set.
    if (desc_.flags & nFlags) desc_.flags ^= nFlags;
    // Set after the exclusive-or, so a mask containing VF_MODIFIED_DESC cannot clear it.
    desc_.flags |= VF_MODIFIED_DESC;
    const bool isFull = desc_.flags & VF_FULL_LOADING;
    if (wasFull && !isFull) LeaveFullLoading();
    // A reset can also switch full loading on, by the exclusive-or above, and the cells have to
    // follow.
    if (!wasFull && isFull) EnterFullLoading();
    return S_OK;
  });
}

HRESULT CKSVariable::SetFlagsEx(LONG nFlagsEx) {
  desc_.flagsEx |= nFlagsEx;
  desc_.flags |= VF_MODIFIED_DESC;
  return S_OK;
}

HRESULT CKSVariable::ResetFlagsEx(LONG nFlagsEx) {
  // The same exclusive-or rule as in ResetFlags: unset bits in the mask become set when any other
  // bit matches.
  if (desc_.flagsEx & nFlagsEx) desc_.flagsEx ^= nFlagsEx;
  desc_.flags |= VF_MODIFIED_DESC;
  return S_OK;
}

HRESULT CKSVariable::GetFlagsEx(LONG* pnFlagsEx) {
  if (!pnFlagsEx) return KS_E_NULL_POINTER;
  *pnFlagsEx = desc_.flagsEx;
  return S_OK;
}

// --- Computation and dependencies ----------------------------------------------------

HRESULT CKSVariable::Calculate() {
  if (!IsComputed()) return S_OK;
  // A recalculation asked for while one runs (an event sink reading the
  // variable during the progress of its own run) is refused: the cells are
  // half done, and a nested run would start over under the outer one.
  if (calculating_) return KS_E_RECALC_FAILED;
  // The last run failed and nothing it depends on has changed since: it
  // would fail again (and a column read record by record would run it once
  // per record).
  if (calcFailure_ != S_OK && (desc_.flags & VF_RECALCULATE)) return calcFailure_;
  calculating_ = true;
  markedWhileCalculating_ = false;
  // The edge turns exceptions into a result code, so the line below runs and calculating_ does not
  // stay set after a failed run.
  HRESULT hr = ComMethodEdge([&]() -> HRESULT { return FormulaHook().Calculate(this); });
  calculating_ = false;
  // An abort, a refused nested run or a lack of memory may pass; any other
  // failure stays until the variable is marked stale again. The inputs then
  // have to mark it on their next change.
  if (FAILED(hr) && hr != KS_E_ABORTED && hr != KS_E_RECALC_FAILED && hr != E_OUTOFMEMORY &&
      (desc_.flags & VF_RECALCULATE) && !markedWhileCalculating_) {
    calcFailure_ = hr;
    // Without this an input that had already told its users would not mark this variable again,
    // and the stored failure would stay after the input changed.
    for (const CLinkPair& p : desc_.formulaInputs)
      if (CKSVariable* input = Resolve(p)) input->invalidatedUsers_ = 0;
  }
  markedWhileCalculating_ = false;
  return hr;
}

HRESULT CKSVariable::IsDependencyTrue(LONG nOwnFlag, LONG nDepVarIndex, LONG nRecIndex, LONG nParentRecIndex,
                                     LONG* pnResult, LONG* pnViolationDepIndex) {
  // Both results are 0 unless the hook writes them, so a failure leaves defined values. Either
  // pointer may be null here.
  if (pnResult) *pnResult = 0;
  if (pnViolationDepIndex) *pnViolationDepIndex = 0;
  return ComMethodEdge([&]() -> HRESULT {
    return FormulaHook().IsDependencyTrue(this, nOwnFlag, nDepVarIndex, nRecIndex, nParentRecIndex, pnResult,
                                          pnViolationDepIndex);
  });
}

namespace {
// Any flag word without VF_DICTATE_VALUE, 0 included, selects the list for presence conditions.
const CLinkList& DependentList(const CVariableDesc& d, LONG flag) {
  return (flag & VF_DICTATE_VALUE) ? d.valueDependents : d.dependents;
}
// Tests VF_DEPENDENT_VALUE, not VF_DICTATE_VALUE, because the question is asked from the dependent
// side.
const CLinkList& DictatorList(const CVariableDesc& d, LONG flag) {
  return (flag & VF_DEPENDENT_VALUE) ? d.valueDictators : d.dictators;
}
}  // namespace

HRESULT CKSVariable::GetDependentCount(LONG nFlag, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(DependentList(desc_, nFlag).size());
  return S_OK;
}

HRESULT CKSVariable::GetDictateCount(LONG nFlag, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(DictatorList(desc_, nFlag).size());
  return S_OK;
}

HRESULT CKSVariable::GetDependentVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  const CLinkList& list = DependentList(desc_, nFlag);
  // Indexes run from 1 to the count given by GetDependentCount for the same flag; index 1 is
  // list[0].
  if (nIndex < 1 || nIndex > static_cast<LONG>(list.size())) return KS_E_BAD_INDEX;
  CKSVariable* v = Resolve(list[nIndex - 1]);
  // A lost link keeps its place in the count and fails here, so a caller looping over the indexes
  // has to expect this result.
  if (!v) return KS_E_NULL_OBJECT;
  *ppiKSVariable = v;
  v->AddRef();
  return S_OK;
}

HRESULT CKSVariable::GetDictateVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  const CLinkList& list = DictatorList(desc_, nFlag);
  if (nIndex < 1 || nIndex > static_cast<LONG>(list.size())) return KS_E_BAD_INDEX;
  // As in GetDependentVariable, the index starts at 1 and a variable that is found is returned
  // with a reference for the caller to release.
  CKSVariable* v = Resolve(list[nIndex - 1]);
  if (!v) return KS_E_NULL_OBJECT;
  *ppiKSVariable = v;
  v->AddRef();
  return S_OK;
}

}  // namespace tessel
