// CServerFormulaHook (server_formula_hook.h): compiling the formulas of
// variables, recalculating computed variables (VT_FUNCTION) through the
// formula engine, marking contexts stale, and the hook's installation.
// IsDependencyTrue is server_formula_hook_dependencies.cpp.
#include "formula_adapters/server_formula_hook.h"

#include <memory>

#include "contexts/context_manager.h"
#include "formula/formula_engine.h"
#include "formula_adapters/formula_session.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "variables/variable.h"

namespace tessel {

HRESULT CServerFormulaHook::Compile(CKSVariable* variable, FormulaSet which, std::vector<CKSVariable*>* reads) {
  if (reads) reads->clear();
  if (!variable || !reads) return KS_E_NULL_POINTER;
  if (!variable->Parent()) return KS_E_NO_PARENT;
  return ComMethodEdge([&]() -> HRESULT {
    CFormulaSession session;
    CFormulaEngine engine;
    HRESULT hr = S_OK;
    if (which == FormulaSet::kOwn && !variable->IsComputed()) {
      // A presence condition: a condition of the variable's own matrix.
      FormulaType type = FormulaType::kNone;
      hr = engine.CompileFormula(session.Matrix(MatrixOf(variable->Parent())), nullptr, variable->FormulaText().View(), &type);
      if (hr == KS_S_EMPTY_ARGUMENT) return S_OK;  // ";": nothing to read
    } else {
      // The computed formulas (own or per value), or the value conditions;
      // the engine refuses a variable that would read itself.
      hr = engine.CompileVariable(session.Variable(variable), false);
    }
    if (hr != S_OK) return hr;
    std::vector<FormulaVariable*> views;
    engine.CollectVariables(&views);
    for (FormulaVariable* view : views)
      if (CKSVariable* v = CFormulaSession::VariableOf(view)) reads->push_back(v);
    return S_OK;
  });
}

namespace {

// Whether a formula text may name rand or today, whose values a new run
// draws or reads anew (a text or a longer word that holds the letters only
// makes the answer yes).
bool NamesVolatile(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return lower.find(u"rand") != std::u16string::npos || lower.find(u"today") != std::u16string::npos;
}

// The current records of the vector matrices that `variable`'s formulas go
// through (its inputs that are vector variables), written into `seal`: per
// matrix its code, whether the combination is universal, its record count
// and, when not universal, the words of the current bits. False when the
// variable's cells may not be kept on such a seal: a formula that draws a
// sample or reads today's date, or a vector matrix that cannot be reached.
bool SealSelections(CKSVariable* variable, const std::vector<CKSVariable*>& inputs, std::vector<std::uint32_t>* seal) {
  seal->clear();
  if (NamesVolatile(variable->FormulaText().View())) return false;
  if (variable->Type() & VT_SELECT) {
    const CValueDictionary& dict = variable->Dictionary();
    for (LONG code : dict.Codes())
      if (const CValueEntry* e = dict.Find(code); e && NamesVolatile(e->formula.View())) return false;
  }
  for (CKSVariable* input : inputs) {
    if (!(input->Type() & VT_VALUES_VECTOR)) continue;
    CKSMatrix* m = MatrixOf(input->VectorMatrix());
    CKSContextManager* contexts = m ? m->ContextManager() : nullptr;
    if (!contexts) return false;
    seal->push_back(static_cast<std::uint32_t>(m->Code()));
    if (contexts->IsUniversal()) {
      seal->push_back(1);
      seal->push_back(static_cast<std::uint32_t>(m->RecordCount()));
      continue;
    }
    const CRecordBits& bits = contexts->CurrentBits();
    seal->push_back(0);
    seal->push_back(static_cast<std::uint32_t>(bits.Records()));
    seal->insert(seal->end(), bits.Data().begin(), bits.Data().end());
  }
  return true;
}

}  // namespace

HRESULT CServerFormulaHook::Calculate(CKSVariable* variable) {
  if (!variable) return KS_E_NULL_POINTER;
  if (!variable->IsComputed()) return S_OK;
  return ComMethodEdge([&]() -> HRESULT {
    CKSMatrix* matrix = MatrixOf(variable->Parent());
    if (!matrix) return KS_E_NO_PARENT;
    variable->FollowMatrixRecordCount();
    // Inputs first (each recalculates its own inputs), so that the run
    // below reads fresh cells and their progress does not nest in ours.
    const std::vector<CKSVariable*> inputs = variable->FormulaInputs();  // KS_E_BROKEN_LINK
    for (CKSVariable* input : inputs) {
      if (!input->IsComputed() || !(input->FlagWord() & VF_RECALCULATE)) continue;
      HRESULT hr = input->Calculate();
      if (FAILED(hr)) return hr;
    }
    // Marked stale only because current records of the vector matrices its
    // formulas go through changed, and those are again the ones its cells
    // were computed with: the cells are what a run would compute.
    std::vector<std::uint32_t> seal;
    const bool sealed = SealSelections(variable, inputs, &seal);
    if (sealed && (variable->FlagWord() & VF_RECALCULATE)) {
      const std::vector<std::uint32_t>* kept = variable->CalculationSeal();
      if (kept && *kept == seal) {
        variable->BeginCalculationRun();
        variable->FinishCalculation();
        variable->SetCalculationSeal(std::move(seal));
        return S_OK;
      }
    }
    // From here on a change of an input marks this variable again
    // (CKSVariable::InvalidateUsers notes it while the run goes on).
    variable->BeginCalculationRun();
    if (matrix->RecordCount() > 0) {
      CFormulaSession session;
      session.SetStoreTarget(variable);
      CFormulaEngine engine;
      HRESULT hr = engine.CompileVariable(session.Variable(variable), true);
      if (FAILED(hr)) return hr;
      // A success code other than S_OK is a compile refusal (a code that
      // names nothing any more): nothing was computed.
      if (hr != S_OK) return KS_E_BROKEN_LINK;
    }
    variable->FinishCalculation();
    if (sealed) variable->SetCalculationSeal(std::move(seal));
    return S_OK;
  });
}

// --- Contexts -------------------------------------------------------------------------

void CServerFormulaHook::InvalidateContext(CVariableOwner* owner, LONG contextCode) {
  CKSMatrix* matrix = MatrixOf(owner);
  if (matrix && matrix->ContextManager()) matrix->ContextManager()->MarkStale(contextCode);
}

void CServerFormulaHook::RecordsRenumbered(CVariableOwner* owner) {
  CKSMatrix* matrix = MatrixOf(owner);
  if (matrix && matrix->ContextManager()) matrix->ContextManager()->MarkAllStale();
}

// --- Installation ---------------------------------------------------------------------

namespace {

// The contexts' host of one engine call: a CFormulaSession.
class ContextFormulaHost : public CContextFormulaHost {
 public:
  FormulaMatrix* Matrix(CContextOwner* matrix) override { return session_.Matrix(MatrixOf(matrix)); }
  CKSVariable* VariableOf(FormulaVariable* view) override { return CFormulaSession::VariableOf(view); }

 private:
  CFormulaSession session_;
};

std::unique_ptr<CContextFormulaHost> MakeHost() { return std::make_unique<ContextFormulaHost>(); }

}  // namespace

void InstallServerFormulaHook() {
  // Never destroyed: objects released while the process ends may still
  // reach the hook.
  static CServerFormulaHook* const hook = new CServerFormulaHook();
  CFormulaHook* previous = SetFormulaHook(hook);
  if (previous) SetFormulaHook(previous);
  SetContextFormulaHostFactory(&MakeHost);
  SetMatrixConditionFn(&EvaluateFormulaCondition);
}

}  // namespace tessel
