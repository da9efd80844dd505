// Value migrations after a merge: old insulin names, insulin packings and
// dialysis stages that merged cards bring along become their current form,
// and the old values leave the dictionaries.
//
// Texts are compared exactly as UTF-16, so letter case, blanks and the choice
// between look-alike Latin and Cyrillic letters all matter. (Comparing them
// in an 8-bit code page would turn characters it lacks into "?" and could
// make different texts equal.)
#include <string_view>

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

// The text of record `index` of a dictionary variable; empty when the cell
// holds no single text.
std::u16string ReadText(IKSVariable* variable, LONG index) {
  _variant_t value;
  if (variable->GetDataByValue(index, value.GetAddress()) != S_OK || value.vt != VT_BSTR) return {};
  return std::u16string(BstrView(value.bstrVal));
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

  LONG count = 0;
  insulins->GetRecordsCount(&count);
  for (LONG i = 1; i <= count; ++i) {
    const std::u16string name = ReadText(names, i);
    if (const InsulinRename* row = name.empty() ? nullptr : FindInsulinRename(name)) {
      log.Expect(names->SetDataByValue(i, Text(row->newName)), "IKSVariable::SetDataByValue", MATRIX_INSULINS,
                 DRUG_NAME, i);
      log.Expect(packings->SetData(i, Long(row->packing)), "IKSVariable::SetData", MATRIX_INSULINS, DRUG_PACKING, i);
      continue;
    }
    const std::u16string packing = ReadText(packings, i);
    if (const PackingRename* row = packing.empty() ? nullptr : FindPackingRename(packing))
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

  LONG count = 0;
  complications->GetRecordsCount(&count);
  for (LONG i = 1; i <= count; ++i) {
    const std::u16string stage = ReadText(stages, i);
    if (const StageRename* row = stage.empty() ? nullptr : FindStageRename(stage))
      log.Expect(stages->SetDataByValue(i, Text(row->newStage)), "IKSVariable::SetDataByValue", MATRIX_COMPLICATIONS,
                 COMPLICATION_STAGE, i);
  }
  RemoveOldValues(
      stages, MATRIX_COMPLICATIONS, COMPLICATION_STAGE, kStageRenames,
      [](const StageRename& row) { return row.oldStage; }, log);
  return log.Take();
}

}  // namespace schema
