// The seam between the variables and the formula engine with its contexts.
//
// Variables store formulas as text and keep the registrations that tie them
// to the variables their formulas read; compiling, recalculating computed
// variables, checking dependency conditions and marking contexts stale need
// the formula engine and the context manager, which install one
// CFormulaHook for the process. Until one is installed the default answers
// E_NOTIMPL for the engine's parts and marks contexts through
// IKSContextManager::SetContextFlags.
//
// When the variables call it
//   Compile           IKSVariable::SetFormula (kOwn), SetValuesFormula and
//                     RemoveValue (kValues), with the new text already
//                     stored. S_OK means the text compiled; `reads` then
//                     holds every variable the formulas read, each once, in
//                     order of first use (borrowed pointers). Any other
//                     result is the compile failure: the variable puts its
//                     previous text back and keeps its registrations, so the
//                     change is all or nothing. A computed variable's
//                     formulas are compiled against its matrix with the
//                     recursion check (CKSVariable::CheckRecursion).
//   Calculate         IKSVariable::Calculate of a computed variable
//                     (VT_FUNCTION), and every read of a computed variable
//                     marked VF_RECALCULATE. The hook recomputes the cells
//                     through the CKSVariable operations for computed
//                     results (variable.h) and ends with
//                     CKSVariable::FinishCalculation.
//   IsDependencyTrue  IKSVariable::IsDependencyTrue, arguments as there.
//   InvalidateContext CKSVariable::InvalidateUsers, for each context that
//                     uses the variable: the context must be recomputed
//                     (CMF_RECALCULATE) before its next use.
//   RecordsRenumbered the record operations of a matrix, after records were
//                     inserted, removed or moved (not after records were
//                     appended): record bits of its contexts are stale.
//
// Single-threaded: called on the thread that called the variable.
#pragma once

#include <vector>

#include "com/hresult.h"
#include "com/types.h"

namespace tessel {

class CKSVariable;
class CVariableOwner;

// Which formulas of a variable a compilation takes.
enum class FormulaSet {
  kOwn,     // the variable's formula (computed value, or presence condition)
  kValues,  // the formulas of the dictionary values
};

class CFormulaHook {
 public:
  virtual ~CFormulaHook() = default;
  virtual HRESULT Compile(CKSVariable* variable, FormulaSet which, std::vector<CKSVariable*>* reads);
  virtual HRESULT Calculate(CKSVariable* variable);
  virtual HRESULT IsDependencyTrue(CKSVariable* variable, LONG nOwnFlag, LONG nDepVarIndex, LONG nRecIndex,
                                   LONG nParentRecIndex, LONG* pnResult, LONG* pnViolationDepIndex);
  virtual void InvalidateContext(CVariableOwner* matrix, LONG contextCode);
  virtual void RecordsRenumbered(CVariableOwner* matrix);
};

// Installs the process's hook (null: the default) and returns the previous
// one. The hook must outlive its installation.
CFormulaHook* SetFormulaHook(CFormulaHook* hook);
// The installed hook, or the default.
CFormulaHook& FormulaHook();

}  // namespace tessel
