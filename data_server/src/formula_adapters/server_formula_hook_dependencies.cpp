// CServerFormulaHook::IsDependencyTrue (server_formula_hook.h): checks a record of a dictating
// variable X against one of its dependents D (a value condition or a
// presence condition of D).
//
// The records of D that X's record concerns are found along the link
// variables: D's matrix and the matrices above it form D's chain; from X's
// record the walk goes up through the back links until it meets that chain,
// then down through the link variables' references to D's matrix. The
// conditions are then evaluated there with IKSMatrix::IsFormulaTrue.
#include <algorithm>

#include "formula_adapters/formula_session.h"
#include "formula_adapters/server_formula_hook.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "variables/variable.h"

namespace tessel {
namespace {

// The values of a cell (codes or record indices); throws the failure of a
// read or a conversion.
std::vector<LONG> CellLongs(IKSVariable* v, LONG record) {
  LONG n = 0;
  COM_CHECK(v->GetDataCount(record, &n));
  std::vector<LONG> out;
  for (LONG i = 1; i <= n; ++i) {
    _variant_t x;
    COM_CHECK(v->GetDataByIndex(record, i, &x));
    _variant_t l;
    COM_CHECK(VariantChangeType(&l, &x, 0, VT_I4));
    out.push_back(l.lVal);
  }
  return out;
}

void AppendUnique(std::vector<LONG>* set, LONG r) {
  if (std::find(set->begin(), set->end(), r) == set->end()) set->push_back(r);
}

}  // namespace

HRESULT CServerFormulaHook::IsDependencyTrue(CKSVariable* x, LONG nOwnFlag, LONG nDepVarIndex, LONG nRecIndex,
                                             LONG nParentRecIndex, LONG* pnResult, LONG* pnViolationDepIndex) {
  if (pnResult) *pnResult = 0;
  if (pnViolationDepIndex) *pnViolationDepIndex = 0;
  if (!x || !pnResult) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    CKSMatrix* xm = MatrixOf(x->Parent());
    if (!xm) return KS_E_NO_PARENT;
    if (x->IsComputed()) return KS_S_FORBIDDEN;
    if (nRecIndex > xm->RecordCount()) return KS_E_BAD_INDEX;

    // The dependent.
    const bool valueCheck = nOwnFlag & VF_DICTATE_VALUE;
    if (valueCheck) {
      if (!(x->FlagWord() & VF_DICTATE_VALUE)) return KS_S_FORBIDDEN;
    } else if (!(nOwnFlag & VF_DICTATE) || !(x->FlagWord() & VF_DICTATE)) {
      return KS_S_FORBIDDEN;
    }
    ComPtr<IKSVariable> dependent;
    HRESULT hr = x->GetDependentVariable(valueCheck ? VF_DICTATE_VALUE : VF_DICTATE, nDepVarIndex, dependent.Put());
    if (hr != S_OK) return FAILED(hr) ? hr : KS_E_BAD_INDEX;
    auto* d = static_cast<CKSVariable*>(dependent.Get());
    CKSMatrix* dm = MatrixOf(d->Parent());
    if (!dm) return KS_E_NO_PARENT;

    // D's chain upward: chain[0] is D's matrix, chain[i + 1] the matrix
    // that owns the link variable of chain[i]. A loop of links ends it.
    std::vector<CKSMatrix*> chain{dm};
    for (CKSMatrix* m = dm; CKSVariable* link = m->LinkVariable();) {
      m = MatrixOf(link->Parent());
      if (!m || std::find(chain.begin(), chain.end(), m) != chain.end()) break;
      chain.push_back(m);
    }
    auto levelOf = [&](CKSMatrix* m) -> int {
      auto it = std::find(chain.begin(), chain.end(), m);
      return it == chain.end() ? -1 : static_cast<int>(it - chain.begin());
    };

    // The common level and the records of it that X's record concerns.
    std::vector<LONG> set;
    int level = levelOf(xm);
    if (level >= 0) {
      if (nRecIndex <= 0) {
        *pnResult = valueCheck ? 1 : 0;
        return S_OK;
      }
      set.push_back(nRecIndex);
    } else {
      CKSMatrix* m = xm;
      LONG record = nRecIndex;
      for (std::size_t steps = 0; level < 0; ++steps) {
        CKSVariable* link = m->LinkVariable();
        if (!link || !link->Parent() || steps > chain.size() + 64) return KS_S_FORBIDDEN;
        LONG parent = 0;
        if (record <= 0 && m == xm) {
          parent = nParentRecIndex;
          if (parent <= 0) return KS_S_NO_BACKLINK;
        } else {
          ComPtr<IKSVariable> back;
          hr = m->GetBackLinkVariable(back.Put());
          if (FAILED(hr)) return hr;
          if (!back) return KS_S_NO_BACKLINK;
          const std::vector<LONG> parents = CellLongs(back.Get(), record);
          if (parents.empty() || parents.front() <= 0) return KS_E_BROKEN_LINK;
          parent = parents.front();
        }
        m = MatrixOf(link->Parent());
        record = parent;
        level = levelOf(m);
      }
      set.push_back(record);
    }

    // Down to D's matrix: each level's records are the references that the
    // link variable of the level below holds in them.
    bool referring = false;  // `set` holds records of the matrix above D's
    for (int i = level; i > 0; --i) {
      CKSVariable* link = chain[i - 1]->LinkVariable();
      std::vector<LONG> below;
      for (LONG r : set) {
        for (LONG v : CellLongs(link, r))
          if (v > 0) AppendUnique(&below, v);
      }
      if (below.empty()) {
        if (valueCheck) {
          *pnResult = 1;  // no value to check
          return S_OK;
        }
        if (i - 1 > 0) return S_OK;  // nothing of D below: result 0
        referring = true;            // evaluated for a new record of D
        break;
      }
      set = std::move(below);
    }

    if (valueCheck) {
      // Every value D holds in the records must satisfy its formula.
      for (LONG r : set) {
        for (LONG code : CellLongs(d, r)) {
          _bstr_t formula;
          hr = d->GetValuesFormula(code, formula.GetAddress());
          if (FAILED(hr)) return hr;
          if (hr != S_OK || formula.length() == 0) continue;  // no such value, or no condition
          LONG holds = 0;
          hr = dm->IsFormulaTrue(r, 0, formula.GetBSTR(), &holds);
          if (FAILED(hr)) return hr;
          if (hr == S_OK && !holds) {
            *pnResult = 0;
            if (pnViolationDepIndex) *pnViolationDepIndex = r;
            return S_OK;
          }
        }
      }
      *pnResult = 1;
      return S_OK;
    }

    // Presence: the first record where the condition holds ends the check
    // with 1. A false condition where D holds data is a violation (-1); one
    // found is not hidden by a later record without data (0).
    _bstr_t formula;
    hr = d->GetFormula(formula.GetAddress());
    if (FAILED(hr)) return hr;
    bool violated = false;
    for (LONG r : set) {
      LONG holds = 0;
      if (formula.length() == 0) {
        holds = 1;
      } else {
        hr = referring ? dm->IsFormulaTrue(0, r, formula.GetBSTR(), &holds)
                       : dm->IsFormulaTrue(r, 0, formula.GetBSTR(), &holds);
        if (FAILED(hr)) return hr;
        if (hr == KS_S_EMPTY_ARGUMENT) holds = 1;  // ";" is no condition
      }
      if (holds) {
        *pnResult = 1;
        if (pnViolationDepIndex) *pnViolationDepIndex = 0;
        return S_OK;
      }
      if (referring) {
        if (!violated) {
          *pnResult = 0;
          if (pnViolationDepIndex) *pnViolationDepIndex = 0;
        }
        continue;
      }
      LONG count = 0;
      hr = d->GetDataCount(r, &count);
      if (FAILED(hr)) return hr;
      if (count > 0) {
        if (!violated) {
          violated = true;
          *pnResult = -1;
          if (pnViolationDepIndex) *pnViolationDepIndex = r;
        }
      } else if (!violated) {
        *pnResult = 0;
        if (pnViolationDepIndex) *pnViolationDepIndex = r;
      }
    }
    return S_OK;
  });
}

}  // namespace tessel
