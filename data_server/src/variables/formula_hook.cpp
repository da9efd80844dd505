/*
 * Keeps the process's current formula hook and supplies the answers given while none is installed:
 * requests to the engine return E_NOTIMPL with their outputs emptied, and contexts are still
 * marked for recalculation.
 */
#include "variables/formula_hook.h"

#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "variables/variable_owner.h"

namespace tessel {
namespace {
CFormulaHook g_default;
CFormulaHook* g_hook = nullptr;
}  // namespace

HRESULT CFormulaHook::Compile(CKSVariable*, FormulaSet, std::vector<CKSVariable*>* reads) {
  if (reads) reads->clear();
  return E_NOTIMPL;
}

HRESULT CFormulaHook::Calculate(CKSVariable*) { return E_NOTIMPL; }

HRESULT CFormulaHook::IsDependencyTrue(CKSVariable*, LONG, LONG, LONG, LONG, LONG* pnResult,
                                       LONG* pnViolationDepIndex) {
  if (pnResult) *pnResult = 0;
  if (pnViolationDepIndex) *pnViolationDepIndex = 0;
  return E_NOTIMPL;
}

void CFormulaHook::InvalidateContext(CVariableOwner* matrix, LONG contextCode) {
  if (!matrix) return;
  ComPtr<IKSContextManager> manager;
  // A matrix that yields no context manager is passed over, as this method has no result to report
  // through.
  if (SUCCEEDED(matrix->MatrixInterface()->GetContextManager(manager.Put())) && manager)
    manager->SetContextFlags(contextCode, CMF_RECALCULATE);
}

void CFormulaHook::RecordsRenumbered(CVariableOwner*) {}

// Passing the returned pointer back later restores the earlier state, null (the default) included.
CFormulaHook* SetFormulaHook(CFormulaHook* hook) {
  CFormulaHook* previous = g_hook;
  g_hook = hook;
  return previous;
}

CFormulaHook& FormulaHook() { return g_hook ? *g_hook : g_default; }

}  // namespace tessel
