// CKSContextManager: the contexts of one matrix and its current combination
// (IKSContextManager), with the stream "m<code>context" (layout in
// ks_format.h).
//
// Served here: the stored contexts (loading and saving their stream), their
// enumeration and readers, flags and comments, HaveContext, and the record
// walks over the current combination, which stays the universal one (every
// record) because no context can be computed yet. Adding, changing,
// removing and combining contexts need the formula engine and answer
// E_NOTIMPL; they are the extension point (CContext keeps the record bits
// and the stored variable links they will fill and resolve).
//
// Conventions: ks_fwd.h.
#pragma once

#include <map>
#include <vector>

#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enum_position.h"
#include "module.h"
#include "stream_io.h"
#include "variable_storage.h"

namespace tessel {

class CKSMatrix;

// One context as stored.
struct CContext {
  LONG code = 0;
  LONG flags = 0;
  bool modified = false;
  _bstr_t name;
  _bstr_t formula;
  _bstr_t comment;
  std::vector<LONG> bits;  // record bits, one per record, 32 to a word
  CLinkList links;         // (matrix code, variable code) the formula reads
};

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
  HRESULT GetContext(LONG nCode, BSTR* pbstrName, BSTR* pbstrFormula, LONG* pnFlags,
                     LONG* pnObjectsCount) override;
  HRESULT SetContextFlags(LONG nCode, LONG nFlags) override;
  HRESULT SetContextComment(LONG nCode, BSTR bstrComment) override;
  HRESULT GetContextComment(LONG nCode, BSTR* pbstrComment) override;
  HRESULT ResetContextFlags(LONG nCode, LONG nFlags) override;
  HRESULT GetParent(IKSMatrix** ppiKSMatrix) override;
  HRESULT GetNextRecordInCurrent(LONG nCurIndex, LONG* pnNextIndex) override;

  void SetParent(CKSMatrix* matrix) { matrix_ = matrix; }
  // True when a context was added, changed or removed since the last save
  // or load.
  bool IsModified() const;
  // The stream "m<code>context". Load replaces the contexts (a code that
  // repeats is KS_S_CODE_IN_USE, thrown); Save marks every context
  // CMF_RECALCULATE, writes them without record bits and clears the marks.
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
  LONG RecordCount() const;

  CKSMatrix* matrix_ = nullptr;  // not counted
  std::map<LONG, CContext> contexts_;
  CodeEnumPosition position_;
  IndexEnumPosition currentPosition_;
  bool modified_ = false;
};

}  // namespace tessel
