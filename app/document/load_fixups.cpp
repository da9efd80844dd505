#include "document/load_fixups.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "schema/tables.h"

namespace shell {

namespace {

ComPtr<IKSVariable> Variable(IKSDataset* dataset, LONG matrix, LONG code) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSVariable> v;
  if (dataset->GetMatrix(matrix, m.Put()) == S_OK && m) m->GetVariable(code, v.Put());
  return v;
}

std::u16string Text(BSTR b) { return std::u16string(BstrView(b)); }

// 1. The stage values of matrix 13 offered by the kind of complication.
bool FixStageFormulas(IKSDataset* dataset) {
  ComPtr<IKSVariable> stage = Variable(dataset, RegisterCodes::MATRIX_COMPLICATIONS, RegisterCodes::COMPLICATION_STAGE);
  if (!stage) return false;
  LONG flags = 0;
  stage->GetFlags(&flags);
  bool same = (flags & VF_DEPENDENT_VALUE) != 0;
  for (const schema::DictionaryValue& value : schema::kComplicationStages) {
    if (!same) break;
    BSTR f = nullptr;
    stage->GetValuesFormula(value.code, &f);
    same = Text(f) == value.formula;
    SysFreeString(f);
  }
  if (same) return false;
  // Resetting the flag drops the old value formulas with it.
  if (flags & VF_DEPENDENT_VALUE) stage->ResetFlags(VF_DEPENDENT_VALUE);
  stage->SetFlags(VF_DEPENDENT_VALUE);
  for (const schema::DictionaryValue& value : schema::kComplicationStages) {
    if (!value.formula.empty()) stage->SetValuesFormula(value.code, _bstr_t(value.formula).GetBSTR());
  }
  return true;
}

// 2. The selection "patients without type 1 and without insulin".
bool FixContext15(IKSDataset* dataset) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSContextManager> c;
  if (dataset->GetMatrix(RegisterCodes::MATRIX_DYNAMICS, m.Put()) != S_OK || !m ||
      m->GetContextManager(c.Put()) != S_OK || !c)
    return false;
  BSTR name = nullptr, formula = nullptr;
  LONG flags = 0;
  const HRESULT hr = c->GetContext(RegisterCodes::CONTEXT_NOT_TYPE_1_NO_INSULIN, &name, &formula, &flags, nullptr);
  SysFreeString(name);
  SysFreeString(formula);
  if (hr == S_OK) return false;
  LONG code = RegisterCodes::CONTEXT_NOT_TYPE_1_NO_INSULIN;
  // Not type 1 (DYN_DISEASE_TYPE.DISEASE_TYPE is not DIABETES_TYPE_1) and no
  // insulin (DYN_INSULINS.DRUG_TYPE empty).
  return c->AddContext(&code, _bstr_t(u"Больные не 1 типом диабета и без инсулина").GetBSTR(),
                       _bstr_t(u"^(^@7.2{1} & @14.2{#})").GetBSTR(), nullptr) == S_OK;
}

// 4. The population groups, as a new register defines them.
bool FixVariable69(IKSDataset* dataset) {
  ComPtr<IKSMatrix> m;
  if (dataset->GetMatrix(RegisterCodes::MATRIX_DYNAMICS, m.Put()) != S_OK || !m) return false;
  ComPtr<IKSVariable> existing;
  if (m->GetVariable(RegisterCodes::DYN_POPULATION_GROUPS, existing.Put()) == S_OK && existing) return false;
  for (const schema::ComputedVariableDef& def : schema::kDynamicsComputedAfter) {
    if (def.code != RegisterCodes::DYN_POPULATION_GROUPS) continue;
    LONG code = RegisterCodes::DYN_POPULATION_GROUPS;
    ComPtr<IKSVariable> v;
    if (m->AddVariable(&code, def.type, _bstr_t(def.name).GetBSTR(), v.Put()) != S_OK || !v) return false;
    for (const schema::DictionaryValue& value : def.values) {
      LONG valueCode = value.code;
      if (v->AddValue(_variant_t(value.text), &valueCode) != S_OK) continue;
      if (!value.formula.empty()) v->SetValuesFormula(valueCode, _bstr_t(value.formula).GetBSTR());
    }
    return true;
  }
  return false;
}

// 5. Yearly records of the same year (or both without a year) of one card
// are merged, with all their entries, by the repair of the yearly links; it
// runs only when such a pair exists.
//
// The card and a key of its year are read for every yearly record (a record
// without a year keys -1, one whose year is not a number a key of its own),
// then grouped by card with a counting sort, linear in the records: a key
// that comes twice within a card is a same-year pair.
bool FixSameYearRecords(IKSDataset* dataset, ProgressTarget* progress) {
  ComPtr<IKSMatrix> dynamics;
  if (dataset->GetMatrix(RegisterCodes::MATRIX_DYNAMICS, dynamics.Put()) != S_OK || !dynamics) return false;
  ComPtr<IKSVariable> year = Variable(dataset, RegisterCodes::MATRIX_DYNAMICS, RegisterCodes::DYN_YEAR);
  ComPtr<IKSVariable> card = Variable(dataset, RegisterCodes::MATRIX_DYNAMICS, RegisterCodes::DYN_CARD);
  if (!year || !card) return false;
  LONG records = 0;
  dynamics->GetRecordsCount(&records);
  if (records <= 0) return false;
  const std::size_t n = static_cast<std::size_t>(records);
  // Four passes over the records (read, counted by card, placed by card,
  // compared within each card), a step per kFixupRecordsPerStep records of
  // each.
  const LONG perPass = static_cast<LONG>((records + kFixupRecordsPerStep - 1) / kFixupRecordsPerStep);
  if (progress) progress->SetRange(4 * perPass);
  auto stepAfter = [progress](std::size_t done, std::size_t count) {
    if (progress && (done % kFixupRecordsPerStep == 0 || done == count)) progress->Step();
  };
  auto asLong = [](const _variant_t& v, LONG* out) {
    if (v.vt == VT_I4) {
      *out = v.lVal;
      return true;
    }
    _variant_t converted;
    if (VariantChangeType(&converted, &v, 0, VT_I4) != S_OK) return false;
    *out = converted.lVal;
    return true;
  };
  std::vector<LONG> owners;
  std::vector<LONG> keys;
  owners.reserve(n);
  keys.reserve(n);
  LONG low = 0, high = -1;
  for (LONG i = 1; i <= records; ++i) {
    _variant_t owner, y;
    LONG ownerIndex = 0;
    if (card->GetData(i, &owner) == S_OK && owner.vt != VT_EMPTY && asLong(owner, &ownerIndex)) {
      year->GetData(i, &y);
      LONG key = -1;
      if (y.vt != VT_EMPTY && !asLong(y, &key)) key = -2 - i;
      if (owners.empty() || ownerIndex < low) low = ownerIndex;
      if (owners.empty() || ownerIndex > high) high = ownerIndex;
      owners.push_back(ownerIndex);
      keys.push_back(key);
    }
    stepAfter(static_cast<std::size_t>(i), n);
  }
  bool found = false;
  const std::size_t m = owners.size();
  const long long span = static_cast<long long>(high) - low + 1;
  if (m > 0 && span <= 4LL * records + 1024) {
    // The keys of each card together in `grouped`: after the count, end[c]
    // is where the keys of card low + c begin; placing them moves it on to
    // where they end. `grouped` is left uninitialised (every place of it is
    // written), so that its memory is taken as the placing writes it,
    // between its steps, not all at once before them.
    std::vector<LONG> end(static_cast<std::size_t>(span) + 1, 0);
    for (std::size_t r = 0; r < m; ++r) {
      ++end[static_cast<std::size_t>(owners[r] - low) + 1];
      stepAfter(r + 1, m);
    }
    for (std::size_t c = 1; c < end.size(); ++c) end[c] += end[c - 1];
    std::unique_ptr<LONG[]> grouped(new LONG[m]);
    for (std::size_t r = 0; r < m; ++r) {
      grouped[static_cast<std::size_t>(end[static_cast<std::size_t>(owners[r] - low)]++)] = keys[r];
      stepAfter(r + 1, m);
    }
    std::size_t done = 0;
    for (std::size_t c = 0; c + 1 < end.size() && !found; ++c) {
      LONG* first = grouped.get() + (c == 0 ? 0 : end[c - 1]);
      LONG* last = grouped.get() + end[c];
      std::sort(first, last);
      found = std::adjacent_find(first, last) != last;
      for (LONG* k = first; k != last; ++k) stepAfter(++done, m);
    }
  } else if (m > 0) {
    // Card numbers too scattered to group by (a damaged link): the pairs
    // sorted.
    std::vector<std::pair<LONG, LONG>> pairs(m);
    for (std::size_t r = 0; r < m; ++r) pairs[r] = {owners[r], keys[r]};
    std::sort(pairs.begin(), pairs.end());
    found = std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end();
  }
  if (!found) return false;
  schema::RepairDynamicsLinks(dataset);
  return true;
}

}  // namespace

int RunLoadFixups(IKSDataset* dataset, ProgressTarget* progress) {
  if (!dataset) return 0;
  int changed = 0;
  changed += FixStageFormulas(dataset);
  changed += FixContext15(dataset);
  changed += FixVariable69(dataset);
  changed += FixSameYearRecords(dataset, progress);
  return changed;
}

}  // namespace shell
