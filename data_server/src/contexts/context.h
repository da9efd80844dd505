// CContext: one context of a matrix, owned by its CKSContextManager
// (context_manager.h): a named record selection defined by a formula, its
// record bits, and the variables the formula reads.
//
// Used variables are kept as (matrix code, variable code) pairs, as they are
// stored, and resolved through the dataset whenever they are needed; no
// pointer to a variable outlives the call that resolved it. Each of them
// lists this context among its users (CKSVariable::AddDependentContext), so
// that a change of its data marks the context CMF_RECALCULATE (through the
// formula hook, CKSContextManager::MarkStale).
//
// Record bits are valid for bits.Records() records: a context whose bits
// cover another record count than its matrix has is stale whatever its flags
// say (a formula that reads no variable of its matrix is never marked by
// record changes).
//
// Stored form (one entry of "m<code>context", ks_format.h): I4 code, BSTR
// name, BSTR formula, I4 flags (CMF_RECALCULATE always set in the written
// copy), BSTR comment, I4 word count (written 0) and the words, I4 link count
// and (I4 matrix code, I4 variable code) pairs.
#pragma once

#include <vector>

#include "com/bstr.h"
#include "com/hresult.h"
#include "contexts/record_bits.h"
#include "ks_interfaces/ks_enums.h"
#include "streams/stream_io.h"
#include "variables/variable_storage.h"

namespace tessel {

class CVariableRegister;
class CKSVariable;

class CContext {
 public:
  LONG code = 0;
  LONG flags = 0;         // CONTEXT_FLAG bits (any bits a client stored)
  _bstr_t name;
  _bstr_t formula;
  _bstr_t comment;
  CRecordBits bits;  // the selected records
  CLinkList links;   // (matrix code, variable code) the formula reads
  // While the formula runs: a mark that arrives meanwhile keeps the context
  // stale after the run.
  bool running = false;
  bool markedWhileRunning = false;

  // The stored state as last loaded or saved (absent for a context made
  // since): name, formula, comment and the flags that are kept. Whether the
  // context stands in the current combination, and whether its bits are
  // stale, is not part of it: a load starts every context outside the
  // combination and stale.
  struct StoredState {
    bool present = false;
    _bstr_t name;
    _bstr_t formula;
    _bstr_t comment;
    LONG flags = 0;
  };
  StoredState stored;
  // The flag bits that count as the context's stored state.
  static LONG KeptFlags(LONG f) { return f & ~(CMF_RECALCULATE | CMF_INCURRENT_AND | CMF_INCURRENT_OR); }
  // True when the context differs from its stored state (or has none): a
  // change made and undone again is no change.
  bool Changed() const;

  // Stale: marked, or computed for another record count.
  bool IsStale(LONG records) const { return (flags & CMF_RECALCULATE) || bits.Records() != records; }
  // Selected records.
  LONG Count() const { return bits.Count(); }
  // No record selected (for `records` records) and CMF_RECALCULATE: the
  // state after a failed computation.
  void MarkFailed(LONG records) {
    bits.Assign(records, false);
    flags |= CMF_RECALCULATE;
  }

  // The variables of the links. KS_E_BROKEN_LINK (and `out` empty) when a
  // pair finds no variable.
  HRESULT ResolveLinks(CVariableRegister* dataset, std::vector<CKSVariable*>* out) const;
  // Registers this context (of matrix `ownMatrix`) with each variable and
  // appends them to the links.
  void AttachVariables(LONG ownMatrix, const std::vector<CKSVariable*>& variables);
  // Unregisters this context from every linked variable that still resolves
  // (a variable that has gone is skipped, so that a context can always be
  // detached), empties the links.
  void DetachVariables(CVariableRegister* dataset, LONG ownMatrix);
  // True when the links name exactly these variables (in any order).
  bool LinksEqual(const std::vector<CKSVariable*>& variables) const;

  // Takes the context as it is now as its stored state.
  void KeepAsStored();
  // Writes the stored form (CMF_RECALCULATE added to the written flags only)
  // and takes the context as its stored state.
  void Save(CStreamIO& out);
  // Reads the stored form. The stored words are read and dropped: the
  // context is CMF_RECALCULATE and not in the current combination
  // (CMF_INCURRENT_AND and CMF_INCURRENT_OR cleared), and is recomputed when
  // it next takes part in it.
  void Load(CStreamIO& in);
};

}  // namespace tessel
