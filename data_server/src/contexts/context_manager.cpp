/*
 * Computes the contexts of a matrix through the formula engine and joins the chosen ones, in list
 * order, into one current record selection. A change that needs new bits first calls Combine,
 * which computes stale contexts and builds the joined bits aside, and then Commit, which puts list
 * and bits in place and tells the users of the link variable; a failure in Combine leaves the old
 * combination standing. An empty list is the universal selection: every record, with no bits kept.
 * The readers answer from the last committed bits without recomputing, so UpdateCurrentContext has
 * to run after data have changed.
 */
#include "contexts/context_manager.h"

#include <algorithm>

#include "formula/formula_engine.h"
#include "ks_interfaces/ks_child_code.h"
#include "ks_interfaces/ks_results.h"
#include "variables/variable.h"

namespace tessel {
namespace {
// Empties the numeric outs of the context readers (Describe fills the
// strings and every out it is given).
auto EmptyOuts(LONG* pnCode, LONG* pnFlags, LONG* pnObjectsCount) {
  // The pointers are captured by value, so the closure can be called after EmptyOuts has returned.
  return [=] {
    if (pnCode) *pnCode = 0;
    if (pnFlags) *pnFlags = 0;
    if (pnObjectsCount) *pnObjectsCount = 0;
  };
}
}  // namespace

namespace {

// Both join bits are cleared together when a context leaves the combination.
constexpr LONG kInCurrent = CMF_INCURRENT_AND | CMF_INCURRENT_OR;

// A context must have a condition: "" and ";" compile to nothing.
bool IsEmptyFormula(BSTR formula) {
  std::u16string_view f = BstrView(formula);
  return f.empty() || f == u";";
}

// A context as the formula engine sees it during one computation: its
// formula, and the words of a complete run.
class ContextRun : public FormulaContext {
 public:
  // Holds its own copy of the formula text, not a reference into the context.
  ContextRun(std::u16string formula, std::size_t words) : formula_(std::move(formula)), words_(words) {}
  std::u16string Formula() override { return formula_; }
  std::size_t BitWords() override { return words_; }
  void StoreBits(const std::vector<std::uint32_t>& words) override { bits = words; }

  std::vector<std::uint32_t> bits;

 private:
  std::u16string formula_;
  std::size_t words_;
};

// Null until SetContextFormulaHostFactory is called; until then Compute fails with E_NOTIMPL.
ContextFormulaHostFactory g_hostFactory = nullptr;

}  // namespace

void SetContextFormulaHostFactory(ContextFormulaHostFactory factory) { g_hostFactory = factory; }

std::unique_ptr<CContextFormulaHost> MakeContextFormulaHost() {
  return g_hostFactory ? g_hostFactory() : nullptr;
}

// --- Small helpers -------------------------------------------------------------------

LONG CKSContextManager::RecordCount() const { return matrix_ ? matrix_->RecordCount() : 0; }
// Null without a matrix. Links then resolve to nothing: DetachVariables just empties them, and
// ResolveLinks reports a broken link if there are any.
CVariableRegister* CKSContextManager::Dataset() const { return matrix_ ? matrix_->Register() : nullptr; }
LONG CKSContextManager::MatrixCode() const { return matrix_ ? matrix_->Code() : 0; }

// Null when the code is unknown. The pointer stays good while other contexts are added or erased,
// as std::map does not move its nodes, but not once this context itself is erased.
CContext* CKSContextManager::FindContext(LONG code) {
  auto it = contexts_.find(code);
  return it == contexts_.end() ? nullptr : &it->second;
}

bool CKSContextManager::InCurrent(LONG code) const {
  return std::find(current_.begin(), current_.end(), code) != current_.end();
}

// Gives the next selected record, or 0 at the end, so 0 both starts and ends a walk. With 10
// records and no combination, 0 gives 1, 9 gives 10 and 10 gives 0. A position past the record
// count is turned into 0 as well.
LONG CKSContextManager::NextCurrent(LONG after) const {
  if (after < 0) after = 0;
  const LONG n = RecordCount();
  if (after >= n) return 0;
  if (current_.empty()) return after + 1;
  const LONG next = currentBits_.Next(after);
  return next <= n ? next : 0;
}

LONG CKSContextManager::CurrentCount() const { return current_.empty() ? RecordCount() : currentBits_.Count(); }

bool CKSContextManager::IsModified() const {
  // A removed context leaves nothing in the map to compare, so this flag has to remember the
  // removal; changes to the contexts still present are found by comparison.
  if (modified_) return true;
  for (auto& [code, c] : contexts_)
    if (c.Changed()) return true;
  return false;
}

void CKSContextManager::MarkStale(LONG code) {
  CContext* c = FindContext(code);
  if (!c) return;
  c->flags |= CMF_RECALCULATE;
  // The flag alone would be lost, because Compute clears it after a successful run; this second
  // mark tells Compute to keep it.
  if (c->running) c->markedWhileRunning = true;
}

void CKSContextManager::MarkAllStale() {
  for (auto& [code, c] : contexts_) MarkStale(code);
}

void CKSContextManager::InvalidateLinkUsers() {
  // Commit calls this when the selection has changed; without a link variable there is nobody to
  // tell.
  if (matrix_ && matrix_->LinkVariable()) matrix_->LinkVariable()->InvalidateUsersForSelection();
}

// --- Computing ----------------------------------------------------------------------

HRESULT CKSContextManager::Compute(CContext& c) {
  // Runs the formula twice. The first run serves to learn which variables it reads, so that the
  // links and the computed inputs can be brought up to date before the second run delivers the
  // bits. With no records the second run is left out. Each failure handled here leaves the context
  // with no record selected and CMF_RECALCULATE set.
  const LONG n = RecordCount();
  const LONG own = MatrixCode();
  // Declared before the host and the engine, so it is released after both of them.
  Busy busy(this);
  std::unique_ptr<CContextFormulaHost> session = MakeContextFormulaHost();
  if (!session) {
    c.MarkFailed(n);
    return E_NOTIMPL;
  }
  // Declared after the session, so the engine is destroyed before the host whose matrix it was
  // given.
  CFormulaEngine engine;
  FormulaMatrix* host = session->Matrix(matrix_);
  ContextRun run(c.formula.Str(), CRecordBits::WordsFor(n));

  HRESULT hr = engine.CalculateContext(host, &run, false);
  if (hr != S_OK) {
    c.MarkFailed(n);
    // A stored link to a variable that has gone explains the failure best.
    std::vector<CKSVariable*> linked;
    // The links are still those from before this run, as they are replaced only further down.
    return c.ResolveLinks(Dataset(), &linked) == S_OK ? hr : KS_E_BROKEN_LINK;
  }
  // The registrations follow the variables the formula reads now.
  std::vector<FormulaVariable*> views;
  engine.CollectVariables(&views);
  std::vector<CKSVariable*> used;
  for (FormulaVariable* view : views)
    if (CKSVariable* v = session->VariableOf(view)) used.push_back(v);
  // The variables' user lists are touched only when the set differs. Detaching comes first because
  // it walks the old links and then empties them.
  if (!c.LinksEqual(used)) {
    c.DetachVariables(Dataset(), own);
    c.AttachVariables(own, used);
  }

  if (n > 0) {
    // Computed inputs first, so that their progress does not run inside the
    // context's.
    for (CKSVariable* v : used) {
      // An input that is computed but not marked is used as it stands.
      if (!v->IsComputed() || !(v->FlagWord() & VF_RECALCULATE)) continue;
      hr = v->Calculate();
      if (FAILED(hr)) {
        c.MarkFailed(n);
        return hr;
      }
    }
    // From here on a change of an input marks the context again.
    for (CKSVariable* v : used) v->ResetUserMarks();
    // From here MarkStale also sets markedWhileRunning. A mark that came earlier, while the inputs
    // were calculated, may be cleared at the end, because this run already reads the new data.
    c.running = true;
    c.markedWhileRunning = false;
    hr = engine.CalculateContext(host, &run, true);
    c.running = false;
    if (hr != S_OK) {
      c.MarkFailed(n);
      return hr;
    }
  }
  c.bits.Take(n, std::move(run.bits));
  // After a mark during the run some bits may rest on older data. The bits are kept, but the
  // context stays stale, so the next Combine that includes it computes it again.
  if (c.markedWhileRunning)
    c.flags |= CMF_RECALCULATE;
  else
    c.flags &= ~CMF_RECALCULATE;
  c.markedWhileRunning = false;
  return S_OK;
}

HRESULT CKSContextManager::Combine(const std::vector<LONG>& list, const CContext* pending, LONG pendingFlags,
                                   CRecordBits* out) {
  // Works in two rounds: the first computes every stale context, the second joins the bits. `out`
  // stays empty unless both succeed, and current_ is not touched, though contexts computed on the
  // way keep their new bits.
  out->Clear();
  if (list.empty()) return S_OK;
  const LONG n = RecordCount();
  for (LONG code : list) {
    CContext* c = FindContext(code);
    if (!c) return KS_S_NOT_FOUND;
    if (c->IsStale(n)) {
      HRESULT hr = Compute(*c);
      if (hr != S_OK) return hr;
    }
  }
  // Strictly left to right: ((all and A) and B) or C.
  CRecordBits bits;
  // Example with 4 records, where A selects 1 and 2, B selects 2 and 3, and C selects 4: all and A
  // gives 1 and 2, and B leaves 2, or C gives 2 and 4.
  bits.Assign(n, true);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CContext* c = FindContext(list[i]);
    // `pending` is the context whose flags are about to change. The new word is tried here while
    // the context keeps its old one until the caller knows that combining has worked.
    LONG flags = c == pending ? pendingFlags : c->flags;
    // An OR on the first context would join with all records and select everything. Further down
    // the list, a context with neither bit leaves the selection as it is.
    if (i == 0) flags |= CMF_INCURRENT_AND;
    if (flags & CMF_INCURRENT_AND)
      bits.And(c->bits);
    else if (flags & CMF_INCURRENT_OR)
      bits.Or(c->bits);
  }
  *out = std::move(bits);
  return S_OK;
}

// Both arguments are taken by value, so a caller may pass current_ itself.
void CKSContextManager::Commit(std::vector<LONG> list, CRecordBits bits) {
  if (list.empty()) bits.Clear();
  // Compared before the moves below, which overwrite the old state. Going between the universal
  // selection and a combination counts as a change even if the combination selects every record; a
  // new list with the same bits does not.
  const bool changed = current_.empty() != list.empty() || !(bits == currentBits_);
  // Removing the head can bring an OR context to the front. It gets the AND bit here, which wins
  // over its OR bit, so its flags agree with the join Combine uses.
  if (!list.empty())
    if (CContext* first = FindContext(list.front())) first->flags |= CMF_INCURRENT_AND;
  current_ = std::move(list);
  currentBits_ = std::move(bits);
  // Last, so that a user who asks for the selection while being invalidated sees the new one.
  if (changed) InvalidateLinkUsers();
}

// --- Contexts -----------------------------------------------------------------------

HRESULT CKSContextManager::AddContext(LONG* pnCode, BSTR bstrName, BSTR bstrFormula, LONG* pnObjectsCount) {
  if (pnObjectsCount) *pnObjectsCount = 0;
  if (!pnCode) return KS_E_NULL_POINTER;
  if (IsEmptyFormula(bstrFormula)) {
    *pnCode = 0;
    return KS_S_EMPTY_ARGUMENT;
  }
  if (busy_) return KS_E_RECURSION;
  if (!matrix_) return KS_E_NO_PARENT;
  return ComMethodEdge([&]() -> HRESULT {
    LONG code = *pnCode;
    HRESULT hr = ChooseChildCode(code, contexts_);
    if (hr != S_OK) return hr;
    // Entered in the map before it is computed, because marks arrive by code and MarkStale looks
    // the context up there. If Compute fails, the context stays and the caller already has its
    // code.
    CContext& c = contexts_[code];
    c.code = code;
    c.name = _bstr_t(bstrName, true);
    c.formula = _bstr_t(bstrFormula, true);
    // A new context has no stored state: it is stored even when its
    // formula fails.
    c.bits.Assign(RecordCount(), false);
    *pnCode = code;
    hr = Compute(c);
    if (hr != S_OK) return hr;
    if (pnObjectsCount) *pnObjectsCount = c.Count();
    modified_ = true;
    return S_OK;
  });
}

HRESULT CKSContextManager::RemoveContext(LONG nCode) {
  if (!contexts_.contains(nCode)) return KS_S_NOT_FOUND;
  if (busy_) return KS_E_RECURSION;
  return ComMethodEdge([&]() -> HRESULT {
    auto pos = std::find(current_.begin(), current_.end(), nCode);
    const bool wasCurrent = pos != current_.end();
    const std::size_t index = static_cast<std::size_t>(pos - current_.begin());
    std::vector<LONG> list;
    CRecordBits bits;
    if (wasCurrent) {
      list = current_;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
      // Done while the context is still in place: if one of the remaining contexts fails to
      // compute, nothing has been removed yet.
      HRESULT hr = Combine(list, nullptr, 0, &bits);
      if (hr != S_OK) return hr;
    }
    auto it = contexts_.find(nCode);
    // Before the erase, since the links and the code needed to unregister live in the context.
    it->second.DetachVariables(Dataset(), MatrixCode());
    contexts_.erase(it);
    if (wasCurrent) {
      currentPosition_.OnErased(index);
      Commit(std::move(list), std::move(bits));
    }
    modified_ = true;
    return S_OK;
  });
}

HRESULT CKSContextManager::ChangeContext(LONG nCode, BSTR bstrName, BSTR bstrFormula, LONG* pnObjectsCount) {
  if (pnObjectsCount) *pnObjectsCount = 0;
  CContext* c = FindContext(nCode);
  if (!c) return KS_S_NOT_FOUND;
  if (busy_) return KS_E_RECURSION;
  return ComMethodEdge([&]() -> HRESULT {
    // A null name or formula leaves that part as it is.
    if (bstrName) {
      c->name = _bstr_t(bstrName, true);
    }
    if (bstrFormula) {
      if (IsEmptyFormula(bstrFormula)) return KS_S_EMPTY_ARGUMENT;
      // The same text again costs no computation; the count returned at the end is then that of
      // the bits already there.
      if (c->formula.View() != BstrView(bstrFormula)) {
        if (!matrix_) return KS_E_NO_PARENT;
        c->formula = _bstr_t(bstrFormula, true);
        c->bits.Assign(RecordCount(), false);
        // The registrations with the variables change only where the new
        // formula reads other variables (Compute), so that a formula changed
        // and changed back leaves the variables as they were.
        HRESULT hr = Compute(*c);
        if (hr != S_OK) {
          // The variables no longer list a context whose formula failed. A later successful
          // Compute finds the links differing and attaches it again.
          c->DetachVariables(Dataset(), MatrixCode());
          return hr;
        }
        if (InCurrent(nCode)) {
          CRecordBits bits;
          // The list stays the same, but the bits of one member have changed, so the whole
          // combination is joined again.
          hr = Combine(current_, nullptr, 0, &bits);
          if (hr != S_OK) return hr;
          Commit(current_, std::move(bits));
        }
      }
    }
    if (pnObjectsCount) *pnObjectsCount = c->Count();
    return S_OK;
  });
}

// --- The current combination ----------------------------------------------------------

HRESULT CKSContextManager::AddContextToCurrent(LONG nCode, LONG nFlags, LONG* pnObjectsCount) {
  if (pnObjectsCount) *pnObjectsCount = 0;
  CContext* c = FindContext(nCode);
  if (!c) return KS_S_NOT_FOUND;
  // Adding a context twice changes nothing: it keeps its place in the list, and nFlags is ignored.
  if (InCurrent(nCode)) {
    if (pnObjectsCount) *pnObjectsCount = CurrentCount();
    return S_OK;
  }
  if (busy_) return KS_E_RECURSION;
  if (!matrix_) return KS_E_NO_PARENT;
  return ComMethodEdge([&]() -> HRESULT {
    std::vector<LONG> list = current_;
    list.push_back(nCode);
    CRecordBits bits;
    HRESULT hr = Combine(list, c, c->flags | nFlags, &bits);
    if (hr != S_OK) return hr;
    // Added to the flags as they are now rather than copied from the word passed above, because
    // Combine may have computed the context and cleared CMF_RECALCULATE.
    c->flags |= nFlags;
    // current_ still has its old length here, which is the index the new context will get; after
    // Commit the size would be one too high.
    currentPosition_.OnInserted(current_.size());
    Commit(std::move(list), std::move(bits));
    if (pnObjectsCount) *pnObjectsCount = CurrentCount();
    return S_OK;
  });
}

HRESULT CKSContextManager::RemoveContextFromCurrent(LONG nCode, LONG* pnObjectsCount) {
  if (pnObjectsCount) *pnObjectsCount = 0;
  auto pos = std::find(current_.begin(), current_.end(), nCode);
  if (pos == current_.end()) return KS_S_NOT_FOUND;
  if (busy_) return KS_E_RECURSION;
  return ComMethodEdge([&]() -> HRESULT {
    const std::size_t index = static_cast<std::size_t>(pos - current_.begin());
    std::vector<LONG> list = current_;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    CRecordBits bits;
    HRESULT hr = Combine(list, nullptr, 0, &bits);
    if (hr != S_OK) return hr;
    // Only after Combine has worked, so that a failure leaves the context with both its place and
    // its flags.
    if (CContext* c = FindContext(nCode)) c->flags &= ~kInCurrent;
    currentPosition_.OnErased(index);
    Commit(std::move(list), std::move(bits));
    if (pnObjectsCount) *pnObjectsCount = CurrentCount();
    return S_OK;
  });
}

HRESULT CKSContextManager::UpdateCurrentContext() {
  if (current_.empty()) return S_OK;
  const LONG n = RecordCount();
  // The bits are out of date if the record count differs or a member is stale. When neither holds,
  // the answer is S_OK even while busy_ is set, as nothing has to be computed.
  bool stale = currentBits_.Records() != n;
  for (LONG code : current_) {
    const CContext* c = FindContext(code);
    if (!c) return KS_S_NOT_FOUND;
    if (c->IsStale(n)) stale = true;
  }
  if (!stale) return S_OK;
  if (busy_) return KS_E_RECURSION;
  return ComMethodEdge([&]() -> HRESULT {
    CRecordBits bits;
    HRESULT hr = Combine(current_, nullptr, 0, &bits);
    if (hr != S_OK) return hr;
    Commit(current_, std::move(bits));
    return S_OK;
  });
}

HRESULT CKSContextManager::SetUniversalContext() {
  if (current_.empty()) return S_OK;
  if (busy_) return KS_E_RECURSION;
  // Needs the old list, so it comes before Commit empties it. Nothing is computed here, so this
  // works even when no context can be computed.
  for (LONG code : current_)
    if (CContext* c = FindContext(code)) c->flags &= ~kInCurrent;
  currentPosition_.Clear();
  Commit({}, {});
  return S_OK;
}

HRESULT CKSContextManager::DescribeCurrent(std::size_t i, LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula,
                                           LONG* pnFlags, LONG* pnObjectsCount) {
  // `i` must be below current_.size(), the limit the two enumerators hand to currentPosition_.
  const CContext* c = FindContext(current_[i]);
  if (!c) return KS_S_NOT_FOUND;
  Describe(*c, pnCode, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
  return S_OK;
}

HRESULT CKSContextManager::GetContextCountInCurrent(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(current_.size());
  return S_OK;
}

HRESULT CKSContextManager::GetFirstContextInCurrent(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                                    LONG* pnObjectsCount) {
  return currentPosition_.GetFirst(current_.size(), EmptyOuts(pnCode, pnFlags, pnObjectsCount), [&](std::size_t i) {
    return DescribeCurrent(i, pnCode, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
  });
}

HRESULT CKSContextManager::GetNextContextInCurrent(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                                   LONG* pnObjectsCount) {
  return currentPosition_.GetNext(current_.size(), EmptyOuts(pnCode, pnFlags, pnObjectsCount), [&](std::size_t i) {
    return DescribeCurrent(i, pnCode, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
  });
}

HRESULT CKSContextManager::GetRecordsCountInCurrent(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = CurrentCount();
  return S_OK;
}

HRESULT CKSContextManager::IsRecordInCurrent(LONG nRecIndex, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 0;
  // Without a combination no bits are kept, so every index answers 1 with no range check.
  if (current_.empty()) {
    *pnResult = 1;
    return S_OK;
  }
  // The range is checked by whole words, not by the record count: with two words held, index 64 is
  // still tested and 65 answers KS_S_NO_RECORD.
  if (nRecIndex < 1 || static_cast<std::size_t>(nRecIndex - 1) / 32 >= currentBits_.Words()) return KS_S_NO_RECORD;
  *pnResult = currentBits_.Test(nRecIndex) ? 1 : 0;
  return S_OK;
}

HRESULT CKSContextManager::IsContextInCurrent(LONG nCode, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = InCurrent(nCode) ? 1 : 0;
  return S_OK;
}

HRESULT CKSContextManager::GetNextRecordInCurrent(LONG nCurIndex, LONG* pnNextIndex) {
  if (!pnNextIndex) return KS_E_NULL_POINTER;
  *pnNextIndex = NextCurrent(nCurIndex);
  return S_OK;
}

// --- Stored contexts ----------------------------------------------------------------

void CKSContextManager::LoadContexts(CStreamIO& in) {
  // A context takes at least 28 bytes: code, three empty strings, flags, word
  // count and link count.
  const LONG n = in.ReadCount(28, "context count");
  // Filled aside and swapped in only after every entry was read, so an exception on the way leaves
  // the present contexts and combination as they were.
  std::map<LONG, CContext> loaded;
  for (LONG i = 0; i < n; ++i) {
    CContext c;
    c.Load(in);
    if (loaded.contains(c.code)) in.Fail("repeated context code " + std::to_string(c.code));
    loaded.emplace(c.code, std::move(c));
  }
  contexts_.swap(loaded);
  position_.Clear();
  // Load clears the join bits of each context, so the list has to be empty to match them.
  current_.clear();
  currentBits_.Clear();
  currentPosition_.Clear();
  modified_ = false;
}

void CKSContextManager::SaveContexts(CStreamIO& out) {
  out.WriteI4(static_cast<LONG>(contexts_.size()));
  // Written in ascending code order, the order of the map. Each Save also takes its context as
  // stored, so IsModified answers false once modified_ is cleared too.
  for (auto& [code, c] : contexts_) c.Save(out);
  modified_ = false;
}

void CKSContextManager::Describe(const CContext& c, LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                 LONG* pnObjectsCount) const {
  if (pnCode) *pnCode = c.code;
  if (pbstrName) {
    // The old string is freed, so a string out must hold null or a valid BSTR on entry;
    // SysFreeString accepts null.
    SysFreeString(*pbstrName);
    *pbstrName = c.name.copy();
  }
  if (pbstrFormula) {
    SysFreeString(*pbstrFormula);
    *pbstrFormula = c.formula.copy();
  }
  if (pnFlags) *pnFlags = c.flags;
  if (pnObjectsCount) *pnObjectsCount = c.Count();
}

HRESULT CKSContextManager::GetContextCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(contexts_.size());
  return S_OK;
}

HRESULT CKSContextManager::GetFirstContext(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                           LONG* pnObjectsCount) {
  // The position belongs to the manager, not to the caller, so calling this again starts the walk
  // over for everyone using it.
  return position_.GetFirst(contexts_, EmptyOuts(pnCode, pnFlags, pnObjectsCount), [&](auto it) {
    Describe(it->second, pnCode, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
    return S_OK;
  });
}

HRESULT CKSContextManager::GetNextContext(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                          LONG* pnObjectsCount) {
  return position_.GetNext(contexts_, EmptyOuts(pnCode, pnFlags, pnObjectsCount), [&](auto it) {
    Describe(it->second, pnCode, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
    return S_OK;
  });
}

HRESULT CKSContextManager::HaveContext(BSTR bstrFormula, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  // Compares the exact text, so the same condition written with other spacing is not found. Among
  // equal formulas the lowest code is answered, and no match leaves 0 with S_OK.
  for (auto& [code, c] : contexts_) {
    if (c.formula.View() == BstrView(bstrFormula)) {
      *pnCode = code;
      break;
    }
  }
  return S_OK;
}

HRESULT CKSContextManager::GetContext(LONG nCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                      LONG* pnObjectsCount) {
  // Cleared before the lookup, so an unknown code leaves zeros; the string outs then stay as they
  // came.
  if (pnFlags) *pnFlags = 0;
  if (pnObjectsCount) *pnObjectsCount = 0;
  const CContext* c = FindContext(nCode);
  if (!c) return KS_S_NOT_FOUND;
  Describe(*c, nullptr, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
  return S_OK;
}

HRESULT CKSContextManager::ChangeFlags(CContext& c, LONG flags) {
  // Kept for the test at the end, because Combine can compute the context and clear its
  // CMF_RECALCULATE in between.
  const LONG before = c.flags;
  const auto pos = std::find(current_.begin(), current_.end(), c.code);
  // The join a context takes in the combination (Combine): AND wins, the
  // first one always ANDs.
  auto join = [&](LONG f) -> LONG {
    if (pos == current_.begin() || (f & CMF_INCURRENT_AND)) return CMF_INCURRENT_AND;
    return (f & CMF_INCURRENT_OR) ? CMF_INCURRENT_OR : 0;
  };
  // New bits are needed only when the join changes. A second context that gains the AND bit beside
  // its OR bit is combined again, while the first one keeps its AND whatever its flags become.
  // Other flag changes pass even while busy_ is set.
  if (pos != current_.end() && join(before) != join(flags)) {
    if (busy_) return KS_E_RECURSION;
    HRESULT hr = ComMethodEdge([&]() -> HRESULT {
      CRecordBits bits;
      HRESULT combined = Combine(current_, &c, flags, &bits);
      if (combined != S_OK) return combined;
      Commit(current_, std::move(bits));
      return S_OK;
    });
    if (hr != S_OK) return hr;
  }
  // The state bit stays as the bits are (the combination above may have
  // recomputed the context); a word that newly sets it marks them stale.
  c.flags = (flags & ~CMF_RECALCULATE) | (c.flags & CMF_RECALCULATE);
  // ResetContextFlags can set this bit anew, since its exclusive-or sets mask bits the word
  // lacked. Clearing the bit that way has no effect, because the assignment above takes it from
  // the context.
  if ((flags & CMF_RECALCULATE) && !(before & CMF_RECALCULATE)) MarkStale(c.code);
  // Whether the flags changed the stored state is judged against that state
  // (CContext::Changed): neither the state of the bits nor the combination
  // is part of it.
  return S_OK;
}

HRESULT CKSContextManager::SetContextFlags(LONG nCode, LONG nFlags) {
  CContext* c = FindContext(nCode);
  if (!c) return KS_S_NOT_FOUND;
  // Asked for during a run of the context, the mark outlives the run.
  if (nFlags & CMF_RECALCULATE) MarkStale(nCode);
  return ChangeFlags(*c, c->flags | nFlags);
}

HRESULT CKSContextManager::ResetContextFlags(LONG nCode, LONG nFlags) {
  CContext* c = FindContext(nCode);
  if (!c) return KS_S_NOT_FOUND;
  // Only a word that shares a bit with the mask changes: it becomes its
  // exclusive-or with the mask.
  if (!(c->flags & nFlags)) return S_OK;
  // For example, a word of 5 with mask 6 shares the bit 4 and becomes 3.
  return ChangeFlags(*c, c->flags ^ nFlags);
}

HRESULT CKSContextManager::SetContextComment(LONG nCode, BSTR bstrComment) {
  return ComMethodEdge([&]() -> HRESULT {
    CContext* c = FindContext(nCode);
    if (!c) return KS_S_NOT_FOUND;
    // modified_ is not needed here: IsModified compares the comment with the stored one, so
    // writing the same text again is no change.
    c->comment = _bstr_t(bstrComment, true);
    return S_OK;
  });
}

HRESULT CKSContextManager::GetContextComment(LONG nCode, BSTR* pbstrComment) {
  if (!pbstrComment) return KS_E_NULL_POINTER;
  *pbstrComment = nullptr;
  const CContext* c = FindContext(nCode);
  if (!c) return KS_S_NOT_FOUND;
  *pbstrComment = c->comment.copy();
  return S_OK;
}

HRESULT CKSContextManager::GetParent(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  *ppiKSMatrix = matrix_ ? matrix_->MatrixInterface() : nullptr;
  // The caller gets a reference of its own and has to release it. Without a matrix the out is null
  // and the answer is still S_OK.
  if (matrix_) matrix_->MatrixInterface()->AddRef();
  return S_OK;
}

}  // namespace tessel
