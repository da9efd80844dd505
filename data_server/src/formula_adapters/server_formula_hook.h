// CServerFormulaHook: the formula engine and the contexts behind the
// variables' formula hook.
//
// Single-threaded, like the rest of the server.
#pragma once

#include <vector>

#include "variables/formula_hook.h"

namespace tessel {

// The data server's formula hook (variables/formula_hook.h): the seam through
// which the variables reach the formula engine and the contexts.
//
// InstallServerFormulaHook puts it in place. The dataset does so when it is
// made and the module when a client first asks it for a class, so that
// every variable that belongs to the server runs its formulas through the
// engine; a hook the process has installed already (a test's stand-in) is
// kept.
//
//   Compile           compiles with a CFormulaEngine over a session made for
//                     the call: a computed variable's formulas with
//                     CompileVariable (and its recursion check), value
//                     conditions likewise, a presence condition as a
//                     condition of the variable's matrix. `reads` is what
//                     CollectVariables finds (paths' link variables
//                     included).
//   Calculate         stale inputs first, then one run of the engine over
//                     every record of the matrix, storing into the variable
//                     (SetStoreTarget), then FinishCalculation.
//   IsDependencyTrue  walks from the dictating variable's record to the
//                     dependent's records along the link variables and
//                     evaluates the conditions with IKSMatrix::IsFormulaTrue
//                     (server_formula_hook_dependencies.cpp).
//   InvalidateContext a change of a variable marks the contexts that read it
//                     stale without touching their stored form
//                     (CKSContextManager::MarkStale).
//   RecordsRenumbered records of a matrix that were inserted, removed or
//                     moved make every context of that matrix stale.
class CServerFormulaHook : public CFormulaHook {
 public:
  HRESULT Compile(CKSVariable* variable, FormulaSet which, std::vector<CKSVariable*>* reads) override;
  HRESULT Calculate(CKSVariable* variable) override;
  HRESULT IsDependencyTrue(CKSVariable* variable, LONG nOwnFlag, LONG nDepVarIndex, LONG nRecIndex,
                           LONG nParentRecIndex, LONG* pnResult, LONG* pnViolationDepIndex) override;
  void InvalidateContext(CVariableOwner* matrix, LONG contextCode) override;
  void RecordsRenumbered(CVariableOwner* matrix) override;
};

// Installs the server's hook for the process unless a hook is installed
// already, and the formula engine's host for the contexts
// (contexts/context_owner.h) and the conditions of IKSMatrix::IsFormulaTrue
// (matrices/matrix_owner.h). Cheap after the first call; the hook lives until
// the process ends. InstallServerHooks (report_adapters/matrix_report.h)
// calls it.
void InstallServerFormulaHook();

}  // namespace tessel
