/*
 * Keeps a matrix's stored contexts in a map ordered by code, loads and saves them, and answers
 * queries about them. Each context carries a bit set of records, from which object counts are
 * computed on demand; marking contexts stale drops the bits and flags them for recalculation.
 * Stored contexts can be enumerated, looked up and given flags or comments, but adding, changing
 * or combining them ends in E_NOTIMPL at best. The current combination is therefore fixed: it
 * holds no contexts and covers every record of the matrix.
 */
#include "context_manager.h"

#include "ks_interfaces/ks_results.h"
#include "matrix.h"

namespace tessel {
namespace {
// The cast makes a negative word count by its bit pattern: the words 3 and -1 give 2 + 32 = 34.
LONG CountBits(const std::vector<LONG>& words) {
  LONG n = 0;
  for (LONG w : words) n += __builtin_popcount(static_cast<unsigned>(w));
  return n;
}
}  // namespace

// Without a matrix there are no records, so the record queries below need no null test of their
// own.
LONG CKSContextManager::RecordCount() const { return matrix_ ? matrix_->RecordCount() : 0; }

// A change can be noted in two places, on the manager or on a single context; SaveContexts resets
// both.
bool CKSContextManager::IsModified() const {
  if (modified_) return true;
  for (auto& [code, c] : contexts_)
    if (c.modified) return true;
  return false;
}

// Flag and bits change together: once the bits are gone, the object count reads 0 until they are
// rebuilt, and the flag is what tells that 0 from a real result. The modified marks are left
// alone.
void CKSContextManager::MarkAllStale() {
  for (auto& [code, c] : contexts_) {
    c.flags |= CMF_RECALCULATE;
    c.bits.clear();
  }
}

// Everything is read into a local map and swapped in at the end, so an exception halfway leaves
// the present contexts untouched. The order of reads must match the order of writes in
// SaveContexts.
void CKSContextManager::LoadContexts(CStreamIO& in) {
  // A context takes at least 28 bytes: code, three empty strings, flags, word
  // count and link count.
  const LONG n = in.ReadCount(28, "context count");
  std::map<LONG, CContext> loaded;
  for (LONG i = 0; i < n; ++i) {
    CContext c;
    c.code = in.ReadI4();
    // Without this test the emplace below would silently drop the second context of the same code.
    if (loaded.contains(c.code)) in.Fail("repeated context code " + std::to_string(c.code));
    c.name = in.ReadBstr();
    c.formula = in.ReadBstr();
    // Membership in the current combination is not carried over from the stream, because that
    // combination is always empty here.
    c.flags = in.ReadI4() & ~(CMF_INCURRENT_AND | CMF_INCURRENT_OR);
    c.comment = in.ReadBstr();
    const LONG words = in.ReadCount(4, "record word count");
    c.bits.resize(static_cast<std::size_t>(words));
    for (LONG& w : c.bits) w = in.ReadI4();
    const LONG links = in.ReadCount(8, "context link count");
    c.links.resize(static_cast<std::size_t>(links));
    for (CLinkPair& p : c.links) {
      p.matrix = in.ReadI4();
      p.code = in.ReadI4();
    }
    loaded.emplace(c.code, std::move(c));
  }
  contexts_.swap(loaded);
  // An enumeration under way belongs to the set that was just replaced.
  position_.Clear();
  modified_ = false;
}

// Record bits are not saved: the word count is written as 0 and CMF_RECALCULATE is set, so a
// reloaded context is known to lack its bits. The flag is set on the context in memory too.
void CKSContextManager::SaveContexts(CStreamIO& out) {
  out.WriteI4(static_cast<LONG>(contexts_.size()));
  for (auto& [code, c] : contexts_) {
    c.flags |= CMF_RECALCULATE;
    out.WriteI4(code);
    out.WriteBstr(c.name.GetBSTR());
    out.WriteBstr(c.formula.GetBSTR());
    out.WriteI4(c.flags);
    out.WriteBstr(c.comment.GetBSTR());
    out.WriteI4(0);
    out.WriteI4(static_cast<LONG>(c.links.size()));
    for (const CLinkPair& p : c.links) {
      out.WriteI4(p.matrix);
      out.WriteI4(p.code);
    }
    c.modified = false;
  }
  modified_ = false;
}

// Every output is optional. The string outputs are replaced, not just assigned: the old string is
// freed first, so the caller must pass in null or a valid BSTR and owns the copy it gets back.
void CKSContextManager::Describe(const CContext& c, LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                 LONG* pnObjectsCount) const {
  if (pnCode) *pnCode = c.code;
  if (pbstrName) {
    SysFreeString(*pbstrName);
    *pbstrName = c.name.copy();
  }
  if (pbstrFormula) {
    SysFreeString(*pbstrFormula);
    *pbstrFormula = c.formula.copy();
  }
  if (pnFlags) *pnFlags = c.flags;
  // Counted anew at each call, so the cost grows with the number of words.
  if (pnObjectsCount) *pnObjectsCount = CountBits(c.bits);
}

// --- Contexts that need the formula engine ---------------------------------------

HRESULT CKSContextManager::AddContext(LONG* pnCode, BSTR, BSTR bstrFormula, LONG* pnObjectsCount) {
  if (pnObjectsCount) *pnObjectsCount = 0;
  // SysStringLen gives 0 for a null BSTR as well, so a null and an empty formula get the same
  // answer.
  if (SysStringLen(bstrFormula) == 0) {
    if (pnCode) *pnCode = 0;
    return KS_S_EMPTY_ARGUMENT;
  }
  return E_NOTIMPL;
}

// An unknown code is told apart from an operation that is not available; in neither case does the
// map change.
HRESULT CKSContextManager::RemoveContext(LONG nCode) {
  if (!contexts_.contains(nCode)) return KS_S_NOT_FOUND;
  return E_NOTIMPL;
}

// The count is cleared before the lookup, so the caller reads 0 on every return path.
HRESULT CKSContextManager::AddContextToCurrent(LONG nCode, LONG, LONG* pnObjectsCount) {
  if (pnObjectsCount) *pnObjectsCount = 0;
  if (!contexts_.contains(nCode)) return KS_S_NOT_FOUND;
  return E_NOTIMPL;
}

HRESULT CKSContextManager::ChangeContext(LONG nCode, BSTR, BSTR, LONG* pnObjectsCount) {
  if (pnObjectsCount) *pnObjectsCount = 0;
  if (!contexts_.contains(nCode)) return KS_S_NOT_FOUND;
  return E_NOTIMPL;
}

// --- The current combination (always the universal one here) -----------------------

HRESULT CKSContextManager::RemoveContextFromCurrent(LONG, LONG* pnObjectsCount) {
  if (pnObjectsCount) *pnObjectsCount = 0;
  return KS_S_NOT_FOUND;
}

HRESULT CKSContextManager::GetContextCountInCurrent(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  return S_OK;
}

// The enumeration ends before its first item. The string outputs are not touched, so they keep
// what the caller put there.
HRESULT CKSContextManager::GetFirstContextInCurrent(LONG* pnCode, BSTR*, BSTR*, LONG* pnFlags, LONG* pnObjectsCount) {
  if (pnCode) *pnCode = 0;
  if (pnFlags) *pnFlags = 0;
  if (pnObjectsCount) *pnObjectsCount = 0;
  currentPosition_.Clear();
  return KS_S_NO_MORE_ITEMS;
}

// GetFirstContextInCurrent never starts an enumeration, so there is none to continue.
HRESULT CKSContextManager::GetNextContextInCurrent(LONG* pnCode, BSTR*, BSTR*, LONG* pnFlags, LONG* pnObjectsCount) {
  if (pnCode) *pnCode = 0;
  if (pnFlags) *pnFlags = 0;
  if (pnObjectsCount) *pnObjectsCount = 0;
  return KS_S_NOT_ENUMERATING;
}

HRESULT CKSContextManager::GetRecordsCountInCurrent(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = RecordCount();
  return S_OK;
}

// The record number is not checked: even one outside the matrix is answered with 1.
HRESULT CKSContextManager::IsRecordInCurrent(LONG, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 1;
  return S_OK;
}

HRESULT CKSContextManager::UpdateCurrentContext() { return S_OK; }
HRESULT CKSContextManager::SetUniversalContext() { return S_OK; }

HRESULT CKSContextManager::IsContextInCurrent(LONG, LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 0;
  return S_OK;
}

// Walks 1-based record numbers; 0 or a negative index starts the walk and a result of 0 ends it.
// With three records, 0 gives 1, 2 gives 3, and 3 gives 0.
HRESULT CKSContextManager::GetNextRecordInCurrent(LONG nCurIndex, LONG* pnNextIndex) {
  if (!pnNextIndex) return KS_E_NULL_POINTER;
  const LONG from = nCurIndex < 0 ? 0 : nCurIndex;
  *pnNextIndex = from < RecordCount() ? from + 1 : 0;
  return S_OK;
}

// --- Stored contexts ----------------------------------------------------------------

HRESULT CKSContextManager::GetContextCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(contexts_.size());
  return S_OK;
}

// The first lambda clears the numeric outputs and the second fills them from the context found;
// position_ remembers the place for GetNextContext.
HRESULT CKSContextManager::GetFirstContext(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                           LONG* pnObjectsCount) {
  return position_.GetFirst(
      contexts_,
      [&] {
        if (pnCode) *pnCode = 0;
        if (pnFlags) *pnFlags = 0;
        if (pnObjectsCount) *pnObjectsCount = 0;
      },
      [&](auto it) {
        Describe(it->second, pnCode, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
        return S_OK;
      });
}

HRESULT CKSContextManager::GetNextContext(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                          LONG* pnObjectsCount) {
  return position_.GetNext(
      contexts_,
      [&] {
        if (pnCode) *pnCode = 0;
        if (pnFlags) *pnFlags = 0;
        if (pnObjectsCount) *pnObjectsCount = 0;
      },
      [&](auto it) {
        Describe(it->second, pnCode, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
        return S_OK;
      });
}

// Compares the formula text exactly, so a different spelling of the same condition is not found.
// If several contexts share the text, the lowest code wins through the map's order. No match is
// still S_OK, with code 0.
HRESULT CKSContextManager::HaveContext(BSTR bstrFormula, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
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
  if (pnFlags) *pnFlags = 0;
  if (pnObjectsCount) *pnObjectsCount = 0;
  auto it = contexts_.find(nCode);
  if (it == contexts_.end()) return KS_S_NOT_FOUND;
  // The caller already has the code, so Describe gets null for it.
  Describe(it->second, nullptr, pbstrName, pbstrFormula, pnFlags, pnObjectsCount);
  return S_OK;
}

HRESULT CKSContextManager::SetContextFlags(LONG nCode, LONG nFlags) {
  auto it = contexts_.find(nCode);
  if (it == contexts_.end()) return KS_S_NOT_FOUND;
  // Adds bits and leaves those already set; the context counts as modified even if nothing
  // changed.
  it->second.flags |= nFlags;
  it->second.modified = true;
  return S_OK;
}

HRESULT CKSContextManager::ResetContextFlags(LONG nCode, LONG nFlags) {
  auto it = contexts_.find(nCode);
  if (it == contexts_.end()) return KS_S_NOT_FOUND;
  if (it->second.flags & nFlags) it->second.flags ^= nFlags;
  it->second.modified = true;
  return S_OK;
}

HRESULT CKSContextManager::SetContextComment(LONG nCode, BSTR bstrComment) {
  // Copying the comment allocates and can throw, so the body runs inside ComMethodEdge.
  return ComMethodEdge([&]() -> HRESULT {
    auto it = contexts_.find(nCode);
    if (it == contexts_.end()) return KS_S_NOT_FOUND;
    it->second.comment = _bstr_t(bstrComment, true);
    it->second.modified = true;
    return S_OK;
  });
}

HRESULT CKSContextManager::GetContextComment(LONG nCode, BSTR* pbstrComment) {
  // The output is overwritten without freeing an earlier string, unlike in Describe.
  if (!pbstrComment) return KS_E_NULL_POINTER;
  *pbstrComment = nullptr;
  auto it = contexts_.find(nCode);
  if (it == contexts_.end()) return KS_S_NOT_FOUND;
  *pbstrComment = it->second.comment.copy();
  return S_OK;
}

HRESULT CKSContextManager::GetParent(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  *ppiKSMatrix = matrix_;
  // The caller receives its own reference and must release it. With no matrix it gets null and
  // still S_OK.
  if (matrix_) matrix_->AddRef();
  return S_OK;
}

}  // namespace tessel
