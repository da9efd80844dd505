// CKSContextManager: the contexts of one matrix and its current combination
// (IKSContextManager), with the stream "m<code>context" (layout in
// ks_format.h and context.h).
//
// The current combination is an ordered list of context codes joined
// strictly left to right (AND / OR by each context's flags; the first one
// always ANDs into "all records") and the record bits it selects. An empty
// list is the universal combination: every record.
//
// Rules kept by every operation here
//   1. A change of the combination (adding, removing or changing a context
//      in it, recomputing stale contexts of it) is computed aside and
//      committed only when it succeeded: a failure or an abort leaves the
//      list, the current bits and the contexts' AND/OR flags as they were.
//      A stale context recomputed on the way keeps its new bits (they are
//      right whatever happens to the combination).
//   2. Whenever the committed current records change, the users of the
//      matrix's link variable are marked stale (the parent matrix's contexts
//      and computed variables whose nested paths read only current vector
//      records).
//   3. Contexts are recomputed lazily: a stale context (CMF_RECALCULATE, or
//      bits computed for another record count) is recomputed only when the
//      combination it stands in is recomputed, or when it is changed.
//   4. While a formula of this manager runs (it fires progress events, and a
//      client may pump messages in them), every call that would change the
//      contexts or the combination is refused with KS_E_RECURSION instead of
//      nesting; the readers answer from the committed state.
//   5. Saving writes CMF_RECALCULATE into the stored copy only, so saving
//      (autosave included) changes nothing in memory; loading makes every
//      context stale and the combination universal.
//
// Record walks (IsInCurrent, NextCurrent, CurrentCount) are plain accessors
// for the matrix's own code: a test of one bit, and a next-set-bit search
// that skips empty words, so a walk over the whole combination is linear.
//
// Conventions: ks_fwd.h. Single-threaded.
#pragma once

#include <map>
#include <vector>

#include "contexts/context.h"
#include "contexts/context_owner.h"
#include "contexts/record_bits.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enum_position.h"
#include "module/module.h"
#include "streams/stream_io.h"

namespace tessel {

class CKSContextManager : public KSObject<CKSContextManager, IKSContextManager> {
 public:
  CKSContextManager() = default;
  ~CKSContextManager() override = default;

  HRESULT AddContext(LONG* pnCode, BSTR bstrName, BSTR bstrFormula, LONG* pnObjectsCount) override;
  HRESULT RemoveContext(LONG nCode) override;
  HRESULT GetContextCount(LONG* pnCount) override;
  HRESULT GetFirstContext(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                          LONG* pnObjectsCount) override;
  HRESULT GetNextContext(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                         LONG* pnObjectsCount) override;
  HRESULT AddContextToCurrent(LONG nCode, LONG nFlags, LONG* pnObjectsCount) override;
  HRESULT RemoveContextFromCurrent(LONG nCode, LONG* pnObjectsCount) override;
  HRESULT GetContextCountInCurrent(LONG* pnCount) override;
  HRESULT GetFirstContextInCurrent(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                   LONG* pnObjectsCount) override;
  HRESULT GetNextContextInCurrent(LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                                  LONG* pnObjectsCount) override;
  HRESULT GetRecordsCountInCurrent(LONG* pnCount) override;
  HRESULT IsRecordInCurrent(LONG nRecIndex, LONG* pnResult) override;
  HRESULT ChangeContext(LONG nCode, BSTR bstrName, BSTR bstrFormula, LONG* pnObjectsCount) override;
  HRESULT UpdateCurrentContext() override;
  HRESULT SetUniversalContext() override;
  HRESULT HaveContext(BSTR bstrFormula, LONG* pnCode) override;
  HRESULT IsContextInCurrent(LONG nCode, LONG* pnResult) override;
  HRESULT GetContext(LONG nCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags, LONG* pnObjectsCount) override;
  HRESULT SetContextFlags(LONG nCode, LONG nFlags) override;
  HRESULT SetContextComment(LONG nCode, BSTR bstrComment) override;
  HRESULT GetContextComment(LONG nCode, BSTR* pbstrComment) override;
  HRESULT ResetContextFlags(LONG nCode, LONG nFlags) override;
  HRESULT GetParent(IKSMatrix** ppiKSMatrix) override;
  HRESULT GetNextRecordInCurrent(LONG nCurIndex, LONG* pnNextIndex) override;

  void SetParent(CContextOwner* matrix) { matrix_ = matrix; }

  // --- The walk over the current combination (for the matrix's record code
  // and the report and formula hosts) ---
  // True while the combination is universal (empty list).
  bool IsUniversal() const { return current_.empty(); }
  // Whether record `record` is selected: universal: always; otherwise its
  // bit (false outside the records the bits cover).
  bool IsInCurrent(LONG record) const { return current_.empty() || currentBits_.Test(record); }
  // The lowest selected record above `after` (0 or less: the first), 0 when
  // none; never beyond the matrix's record count.
  LONG NextCurrent(LONG after) const;
  // The number of selected records.
  LONG CurrentCount() const;
  // The committed current bits (meaningful only when !IsUniversal()).
  const CRecordBits& CurrentBits() const { return currentBits_; }

  // --- Operations of the matrix, the variables and the dataset ---
  // The context of a code, or null.
  CContext* FindContext(LONG code);
  // Marks a context stale (a variable it reads changed); unknown codes are
  // ignored.
  void MarkStale(LONG code);
  // True when a context was added or removed since the last save or load,
  // or a context differs from its stored state (a change undone again, and
  // the current combination, count as none).
  bool IsModified() const;
  // The stream "m<code>context". Load replaces the contexts (a code that
  // repeats is a format error) and empties the combination; Save writes every
  // context and clears the modified marks.
  void LoadContexts(CStreamIO& in);
  void SaveContexts(CStreamIO& out);
  // Marks every context stale (after its matrix's data were reread).
  void MarkAllStale();
  // Makes the next save write the stream.
  void MarkModified() { modified_ = true; }

 private:
  // Fills the outs of the context readers from a context (each may be null).
  void Describe(const CContext& c, LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                LONG* pnObjectsCount) const;
  // Describe for entry i of the current combination; KS_S_NOT_FOUND when its
  // code names no context.
  HRESULT DescribeCurrent(std::size_t i, LONG* pnCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                          LONG* pnObjectsCount);
  LONG RecordCount() const;
  CVariableRegister* Dataset() const;
  LONG MatrixCode() const;
  // Gives context `c` the flag word `flags` (SetContextFlags and
  // ResetContextFlags). CMF_RECALCULATE is the manager's own state: a new
  // word that sets it marks the context stale, and a word that clears it
  // does not make stale bits current. When the context stands in the
  // current combination and its join (AND / OR) changes, the combination is
  // computed again (rule 1: on failure nothing changes, the failure is
  // returned).
  HRESULT ChangeFlags(CContext& c, LONG flags);
  // Compiles and runs a context's formula over every record, keeping its
  // registrations in step with the variables the formula reads. On success
  // the bits are the result and CMF_RECALCULATE is cleared (unless a variable
  // changed during the run); on failure the context selects nothing and is
  // CMF_RECALCULATE. Throws only std::bad_alloc.
  HRESULT Compute(CContext& c);
  // The combination of `list` for the matrix's records in `out` (and
  // whether it is universal), recomputing its stale contexts first.
  // `pending` (may be null) is a context whose AND/OR flags are taken as
  // `pendingFlags`. Nothing of the committed combination changes.
  HRESULT Combine(const std::vector<LONG>& list, const CContext* pending, LONG pendingFlags, CRecordBits* out);
  // Takes a combination computed by Combine: the list, the bits, the
  // CMF_INCURRENT_AND forced on the first context; marks the link
  // variable's users stale when the selected records changed.
  void Commit(std::vector<LONG> list, CRecordBits bits);
  // Marks the users of the matrix's link variable stale.
  void InvalidateLinkUsers();
  bool InCurrent(LONG code) const;

  // Set while a formula of this manager runs (rule 4).
  struct Busy {
    explicit Busy(CKSContextManager* m) : manager(m) { manager->busy_ = true; }
    ~Busy() { manager->busy_ = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    CKSContextManager* manager;
  };

  CContextOwner* matrix_ = nullptr;  // not counted; the matrix clears it when it goes
  std::map<LONG, CContext> contexts_;
  CodeEnumPosition position_;
  std::vector<LONG> current_;  // codes in the order they joined
  CRecordBits currentBits_;    // the selected records while current_ is not empty
  IndexEnumPosition currentPosition_;
  bool modified_ = false;
  bool busy_ = false;
};

}  // namespace tessel
