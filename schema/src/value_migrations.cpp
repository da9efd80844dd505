// Value migrations after a merge: old insulin names, insulin packings and
// dialysis stages that merged cards bring along become their current form,
// and the old values leave the dictionaries.
//
// Texts are compared exactly as UTF-16, so letter case, blanks and the choice
// between look-alike Latin and Cyrillic letters all matter. (Comparing them
// in an 8-bit code page would turn characters it lacks into "?" and could
// make different texts equal.)
#include <string_view>
#include <unordered_map>

#include "calls.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "schema/tables.h"

namespace schema {
namespace {

using namespace RegisterCodes;
using detail::IncidentLog;
using detail::Long;
using detail::Text;

// The vector matrix of matrix 2 variable `link`, reached from the cards.
ComPtr<IKSMatrix> ReachVectorMatrix(IKSDataset* dataset, LONG link, IncidentLog& log) {
  if (!dataset) return nullptr;
  ComPtr<IKSMatrix> patients = detail::GetMatrix(dataset, MATRIX_PATIENTS, log);
  if (!patients) return nullptr;
  ComPtr<IKSVariable> dynamicsLink = detail::GetVariable(patients, MATRIX_PATIENTS, PAT_DYNAMICS, log);
  if (!dynamicsLink) return nullptr;
  ComPtr<IKSMatrix> dynamics = detail::GetVectorMatrix(dynamicsLink, MATRIX_PATIENTS, PAT_DYNAMICS, log);
  if (!dynamics) return nullptr;
  return detail::DynamicsVectorMatrix(dynamics, link, log);
}

// The codes of a dictionary variable whose texts have a row in a rename
// table (find: the row of a text, or null), with that row. The records are
// then compared by code: a dictionary has a few hundred values, the
// records of a large register millions, and most often no value is old.
template <class Row, class Find>
std::unordered_map<LONG, const Row*> RenamedCodes(IKSVariable* variable, Find find) {
  std::unordered_map<LONG, const Row*> codes;
  LONG code = 0;
  _variant_t value;
  HRESULT hr = variable->GetFirstValue(&code, value.GetAddress(), nullptr);
  while (hr == S_OK && code != 0) {
    if (value.vt == VT_BSTR) {
      if (const Row* row = find(BstrView(value.bstrVal))) codes.emplace(code, row);
    }
    value.Clear();
    hr = variable->GetNextValue(&code, value.GetAddress(), nullptr);
  }
  return codes;
}

// The row of the single dictionary code record `index` holds, or null (no
// code, several, or one without a row).
template <class Row>
const Row* RowOfCell(IKSVariable* variable, LONG index, const std::unordered_map<LONG, const Row*>& codes) {
  _variant_t value;
  if (variable->GetData(index, value.GetAddress()) != S_OK || value.vt != VT_I4) return nullptr;
  const auto it = codes.find(value.lVal);
  return it == codes.end() ? nullptr : it->second;
}

// Removes each old text from the dictionary when it is there.
template <class Rows, class OldText>
void RemoveOldValues(IKSVariable* variable, LONG matrixCode, LONG variableCode, const Rows& rows, OldText oldText,
                     IncidentLog& log) {
  for (const auto& row : rows) {
    LONG code = 0;
    if (variable->FindValue(Text(oldText(row)), &code) == S_OK && code != 0)
      log.Expect(variable->RemoveValue(code), "IKSVariable::RemoveValue", matrixCode, variableCode, code);
  }
}

}  // namespace

Incidents NormalizeInsulinNames(IKSDataset* dataset) {
  IncidentLog log;
  ComPtr<IKSMatrix> insulins = ReachVectorMatrix(dataset, DYN_INSULINS, log);
  if (!insulins) return log.Take();
  ComPtr<IKSVariable> names = detail::GetVariable(insulins, MATRIX_INSULINS, DRUG_NAME, log);
  ComPtr<IKSVariable> packings = detail::GetVariable(insulins, MATRIX_INSULINS, DRUG_PACKING, log);
  if (!names || !packings) return log.Take();

  const auto oldNames = RenamedCodes<InsulinRename>(names, FindInsulinRename);
  const auto oldPackings = RenamedCodes<PackingRename>(packings, FindPackingRename);
  LONG count = 0;
  if (!oldNames.empty() || !oldPackings.empty()) insulins->GetRecordsCount(&count);
  for (LONG i = 1; i <= count; ++i) {
    if (const InsulinRename* row = oldNames.empty() ? nullptr : RowOfCell(names.Get(), i, oldNames)) {
      log.Expect(names->SetDataByValue(i, Text(row->newName)), "IKSVariable::SetDataByValue", MATRIX_INSULINS,
                 DRUG_NAME, i);
      log.Expect(packings->SetData(i, Long(row->packing)), "IKSVariable::SetData", MATRIX_INSULINS, DRUG_PACKING, i);
      continue;
    }
    if (const PackingRename* row = oldPackings.empty() ? nullptr : RowOfCell(packings.Get(), i, oldPackings))
      log.Expect(packings->SetData(i, Long(row->packing)), "IKSVariable::SetData", MATRIX_INSULINS, DRUG_PACKING, i);
  }

  RemoveOldValues(
      names, MATRIX_INSULINS, DRUG_NAME, kInsulinRenames, [](const InsulinRename& row) { return row.oldName; }, log);
  RemoveOldValues(
      packings, MATRIX_INSULINS, DRUG_PACKING, kPackingRenames, [](const PackingRename& row) { return row.oldPacking; },
      log);
  return log.Take();
}

Incidents RenameDialysisStages(IKSDataset* dataset) {
  IncidentLog log;
  ComPtr<IKSMatrix> complications = ReachVectorMatrix(dataset, DYN_COMPLICATIONS, log);
  if (!complications) return log.Take();
  ComPtr<IKSVariable> stages = detail::GetVariable(complications, MATRIX_COMPLICATIONS, COMPLICATION_STAGE, log);
  if (!stages) return log.Take();

  const auto oldStages = RenamedCodes<StageRename>(stages, FindStageRename);
  LONG count = 0;
  if (!oldStages.empty()) complications->GetRecordsCount(&count);
  for (LONG i = 1; i <= count; ++i) {
    if (const StageRename* row = RowOfCell(stages.Get(), i, oldStages))
      log.Expect(stages->SetDataByValue(i, Text(row->newStage)), "IKSVariable::SetDataByValue", MATRIX_COMPLICATIONS,
                 COMPLICATION_STAGE, i);
  }
  RemoveOldValues(
      stages, MATRIX_COMPLICATIONS, COMPLICATION_STAGE, kStageRenames,
      [](const StageRename& row) { return row.oldStage; }, log);
  return log.Take();
}

}  // namespace schema
