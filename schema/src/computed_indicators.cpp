// The computed indicators, contexts and their partitions, added right after
// the build. Every formula names only variables that exist when it is set, so
// the order below may not change:
//   1. back link of matrix 2 (variable 15) to the cards
//   2. matrix 1: variables 26 to 29, then contexts 1 and 3 (hidden)
//   3. matrix 2: variables 17 to 23, the onset families 24 to 61, 62 to 69,
//      then contexts 1 to 15
//   4. matrices 8, 11, 12 and 13: their computed groupings
//   5. partitions 6 to 11 of matrix 2, then partition 8 of matrix 1 with the
//      six attached under its variable 25
// Matrix 13 holds shared records (MF_UNIQUE_RECORD), where the data server
// refuses a back link; its variable 5 is therefore a grouping, and there is
// no context over a back link of matrix 13.
#include <cstddef>

#include "calls.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "schema/tables.h"
#include "tables/table_types.h"

namespace schema {
namespace {

using namespace RegisterCodes;
using detail::Bstr;
using detail::IncidentLog;
using detail::Text;

// A computed number: the variable, then its formula.
void AddComputedNumber(IKSMatrix* matrix, LONG matrixCode, LONG code, std::u16string_view name,
                       std::u16string_view formula, IncidentLog& log) {
  LONG given = code;
  ComPtr<IKSVariable> variable;
  const HRESULT hr = matrix->AddVariable(&given, kComputedNumber, Bstr(name), variable.Put());
  if (hr != S_OK || !variable) {
    log.Add("IKSMatrix::AddVariable", matrixCode, code, 0, hr);
    return;
  }
  if (given != code) log.Add("IKSMatrix::AddVariable: code", matrixCode, code, given, S_OK);
  log.Expect(variable->SetFormula(Bstr(formula)), "IKSVariable::SetFormula", matrixCode, code);
}

// A computed variable of the tables: a number with its formula, or a choice
// whose values are each added and given their value formula in turn.
void AddComputed(IKSMatrix* matrix, LONG matrixCode, const ComputedVariableDef& def, IncidentLog& log) {
  if (def.values.empty()) {
    AddComputedNumber(matrix, matrixCode, def.code, def.name, def.formula, log);
    return;
  }
  LONG given = def.code;
  ComPtr<IKSVariable> variable;
  const HRESULT hr = matrix->AddVariable(&given, def.type, Bstr(def.name), variable.Put());
  if (hr != S_OK || !variable) {
    log.Add("IKSMatrix::AddVariable", matrixCode, def.code, 0, hr);
    return;
  }
  if (given != def.code) log.Add("IKSMatrix::AddVariable: code", matrixCode, def.code, given, S_OK);
  const LONG stored = detail::TypeOf(variable);
  if (stored != def.type) log.Add("IKSMatrix::AddVariable: type", matrixCode, def.code, stored, S_OK);
  for (const DictionaryValue& value : def.values) {
    LONG code = value.code;
    if (!log.Expect(variable->AddValue(Text(value.text), &code), "IKSVariable::AddValue", matrixCode, def.code,
                    value.code))
      continue;
    if (code != value.code) log.Add("IKSVariable::AddValue: code", matrixCode, def.code, code, S_OK);
    log.Expect(variable->SetValuesFormula(code, Bstr(value.formula)), "IKSVariable::SetValuesFormula", matrixCode,
               def.code, code);
  }
}

void AddComputed(IKSMatrix* matrix, LONG matrixCode, std::span<const ComputedVariableDef> defs, IncidentLog& log) {
  if (!matrix) return;
  for (const ComputedVariableDef& def : defs) AddComputed(matrix, matrixCode, def, log);
}

void AddContexts(IKSMatrix* matrix, LONG matrixCode, std::span<const ContextDef> defs, IncidentLog& log) {
  if (!matrix) return;
  ComPtr<IKSContextManager> contexts;
  if (!log.Expect(matrix->GetContextManager(contexts.Put()), "IKSMatrix::GetContextManager", matrixCode, 0) ||
      !contexts)
    return;
  for (const ContextDef& def : defs) {
    LONG code = def.code;
    LONG count = 0;
    const HRESULT hr = contexts->AddContext(&code, Bstr(def.name), Bstr(def.formula), &count);
    log.Expect(hr, "IKSContextManager::AddContext", matrixCode, def.code);
    // A context whose formula failed still exists under its code and gets its
    // flags; one that was not added (code taken, no formula) gets none.
    if (hr == KS_S_CODE_IN_USE || hr == KS_S_EMPTY_ARGUMENT || code != def.code) {
      if (hr == S_OK) log.Add("IKSContextManager::AddContext: code", matrixCode, def.code, code, S_OK);
      continue;
    }
    if (def.flags != 0)
      log.Expect(contexts->SetContextFlags(code, def.flags), "IKSContextManager::SetContextFlags", matrixCode, code,
                 def.flags);
  }
}

ComPtr<IKSPartition> AddPartition(IKSMatrix* matrix, LONG matrixCode, const PartitionDef& def, IncidentLog& log) {
  LONG code = def.code;
  ComPtr<IKSPartition> partition;
  const HRESULT hr = matrix->AddPartition(&code, Bstr(def.name), partition.Put());
  if (hr != S_OK || !partition) {
    log.Add("IKSMatrix::AddPartition", matrixCode, def.code, 0, hr);
    return nullptr;
  }
  if (code != def.code) log.Add("IKSMatrix::AddPartition: code", matrixCode, def.code, code, S_OK);
  for (LONG member : def.members)
    log.Expect(partition->AddVariable(member), "IKSPartition::AddVariable", matrixCode, def.code, member);
  return partition;
}

}  // namespace

Incidents DefineComputedIndicators(IKSDataset* dataset) {
  IncidentLog log;
  if (!dataset) return log.Take();
  ComPtr<IKSMatrix> patients = detail::GetMatrix(dataset, MATRIX_PATIENTS, log);
  ComPtr<IKSMatrix> dynamics = detail::GetMatrix(dataset, MATRIX_DYNAMICS, log);

  if (dynamics) {
    LONG code = DYN_CARD;
    const HRESULT hr = dynamics->CreateBackLink(&code);
    if (log.Expect(hr, "IKSMatrix::CreateBackLink", MATRIX_DYNAMICS, DYN_CARD) && code != DYN_CARD)
      log.Add("IKSMatrix::CreateBackLink: code", MATRIX_DYNAMICS, DYN_CARD, code, S_OK);
  }

  AddComputed(patients, MATRIX_PATIENTS, kPatientComputed, log);
  AddContexts(patients, MATRIX_PATIENTS, kPatientContexts, log);

  if (dynamics) {
    AddComputed(dynamics, MATRIX_DYNAMICS, kDynamicsComputedBefore, log);
    for (std::size_t k = 0; k < kComplicationConditions.size(); ++k) {
      const ComplicationCondition& c = kComplicationConditions[k];
      AddComputedNumber(dynamics, MATRIX_DYNAMICS, DYN_ONSET_AGE_FIRST + static_cast<LONG>(k), c.name,
                        ComplicationOnsetAgeFormula(c.condition), log);
    }
    for (std::size_t k = 0; k < kComplicationConditions.size(); ++k) {
      const ComplicationCondition& c = kComplicationConditions[k];
      AddComputedNumber(dynamics, MATRIX_DYNAMICS, DYN_ONSET_TIME_FIRST + static_cast<LONG>(k), c.name,
                        ComplicationOnsetTimeFormula(c.condition), log);
    }
    AddComputed(dynamics, MATRIX_DYNAMICS, kDynamicsComputedAfter, log);
  }
  AddContexts(dynamics, MATRIX_DYNAMICS, kDynamicsContexts, log);

  for (const ComputedMatrixDef& def : kVectorComputed) {
    ComPtr<IKSMatrix> matrix = detail::GetMatrix(dataset, def.matrix, log);
    AddComputed(matrix, def.matrix, def.variables, log);
  }

  if (dynamics)
    for (const PartitionDef& def : kDynamicsComputedPartitions) AddPartition(dynamics, MATRIX_DYNAMICS, def, log);
  if (patients) {
    ComPtr<IKSPartition> computed = AddPartition(patients, MATRIX_PATIENTS, kPatientComputedPartition, log);
    if (computed)
      for (LONG attached : kPatientComputedAttachments)
        log.Expect(computed->AttachPartition(PAT_DYNAMICS, attached), "IKSPartition::AttachPartition", MATRIX_PATIENTS,
                   PAT_PARTITION_COMPUTED, attached);
  }
  return log.Take();
}

}  // namespace schema
