// The build of the standard register in an empty dataset.
//
// Order of creation (it fixes the codes of the vector matrices and the
// progress steps):
//   1. status STATUS_CREATING, progress range 0..39
//   2. matrix 1
//   3. the variables of matrix 1 in table order (1, 2, 3, 25, 4 ... 24, 101),
//      each with its dictionary; variable 25 makes matrix 2. One step after
//      each variable but 24                                     (steps 1-25)
//   4. matrix 2 variable 1                                      (step 26)
//   5. the vector variables 2 to 14 of matrix 2, each making its vector
//      matrix (3 to 15), which gets its name, MF_UNIQUE_RECORD, partition 1,
//      its variables (each appended to partition 1 and followed by its
//      dictionary) and its fixed records                        (steps 27-39)
//   6. the partitions of matrix 1
//   7. the partitions of matrix 2, with partition 1 of each member's vector
//      matrix attached under it, each attached in turn under variable 25 of
//      the matrix 1 partition with the same code
//   8. MF_UNIQUE_RECORD cleared on matrix 2
//   9. matrix 100 with partition 1, its variables and its first record
#include <cstddef>
#include <vector>

#include "calls.h"
#include "ks_client/snapshots.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "schema/tables.h"

namespace schema {
namespace {

using namespace RegisterCodes;
using detail::Bstr;
using detail::IncidentLog;
using detail::Long;
using detail::Text;

// Forwards to the caller's sink, which may be absent.
class Progress {
 public:
  explicit Progress(ProgressSink* sink) : sink_(sink) {}
  void Status(int code) {
    if (sink_) sink_->Status(code);
  }
  void SetRange(int low, int high) {
    if (sink_) sink_->SetRange(low, high);
  }
  void Step() {
    if (sink_) sink_->Step();
  }

 private:
  ProgressSink* sink_;
};

// The type word the data server keeps for a requested one: a vector variable
// gets VT_LONG added.
LONG StoredType(LONG type) { return (type & VT_VALUES_VECTOR) ? (type | VT_LONG) : type; }

// Adds standard values, each followed by its value formula (when it has one)
// and VALUE_LOCK_REMOVE.
void AddStandardValues(IKSVariable* variable, std::span<const DictionaryValue> values, LONG matrixCode,
                       LONG variableCode, IncidentLog& log) {
  for (const DictionaryValue& value : values) {
    LONG code = value.code;
    if (!log.Expect(variable->AddValue(Text(value.text), &code), "IKSVariable::AddValue", matrixCode, variableCode,
                    value.code))
      continue;
    if (code != value.code) log.Add("IKSVariable::AddValue: code", matrixCode, variableCode, code, S_OK);
    if (!value.formula.empty())
      log.Expect(variable->SetValuesFormula(value.code, Bstr(value.formula)), "IKSVariable::SetValuesFormula",
                 matrixCode, variableCode, value.code);
    log.Expect(variable->SetValuesFlags(value.code, VALUE_LOCK_REMOVE), "IKSVariable::SetValuesFlags", matrixCode,
               variableCode, value.code);
  }
}

// Copies the texts of the dictionary of `source` into `target` in the order
// the source enumerates them; the target allocates its own codes.
void CopyTerritorialValues(IKSVariable* source, IKSVariable* target, LONG variableCode, IncidentLog& log) {
  // A snapshot: the source's enumeration position is never held while the
  // target is changed. On a failure, the values before it are copied.
  std::vector<ks_client::ValueItem> values;
  ks_client::SnapshotValues(source, &values);
  for (const ks_client::ValueItem& value : values) {
    if (value.value.vt == VT_EMPTY) break;
    LONG code = 0;
    const HRESULT added = target->AddValue(value.value, &code);
    if (added == S_OK || added == KS_S_VALUE_EXISTS) {
      if (code > 0)
        log.Expect(target->SetValuesFlags(code, VALUE_LOCK_REMOVE), "IKSVariable::SetValuesFlags", MATRIX_PATIENTS,
                   variableCode, code);
    } else {
      log.Add("IKSVariable::AddValue", MATRIX_PATIENTS, variableCode, value.code, added);
    }
  }
}

// Creates one variable of the tables with its flags, its place in partition 1
// and its dictionary. Null when the data server did not create it.
ComPtr<IKSVariable> CreateVariable(IKSMatrix* matrix, LONG matrixCode, const VariableDef& def, IKSPartition* partition,
                                   IKSMatrix* helpers, IncidentLog& log) {
  LONG code = def.code;
  ComPtr<IKSVariable> variable;
  const HRESULT hr = matrix->AddVariable(&code, def.type, Bstr(def.name), variable.Put());
  if (hr != S_OK || !variable) {
    log.Add("IKSMatrix::AddVariable", matrixCode, def.code, 0, hr);
    return nullptr;
  }
  if (code != def.code) log.Add("IKSMatrix::AddVariable: code", matrixCode, def.code, code, S_OK);
  const LONG stored = detail::TypeOf(variable);
  if (stored != StoredType(def.type)) log.Add("IKSMatrix::AddVariable: type", matrixCode, def.code, stored, S_OK);
  if (def.flags != 0)
    log.Expect(variable->SetFlags(def.flags), "IKSVariable::SetFlags", matrixCode, def.code, def.flags);
  if (def.inPartition1 && partition)
    log.Expect(partition->AddVariable(def.code), "IKSPartition::AddVariable", matrixCode, VECTOR_PARTITION, def.code);
  switch (def.source) {
    case DictionarySource::kNone:
      break;
    case DictionarySource::kStandard:
      AddStandardValues(variable, def.values, matrixCode, def.code, log);
      break;
    case DictionarySource::kInsulinNames:
      log.Append(AddInsulinNames(variable));
      break;
    case DictionarySource::kTerritorial:
      if (helpers) {
        ComPtr<IKSVariable> source;
        if (helpers->GetVariable(def.code, source.Put()) == S_OK && source)
          CopyTerritorialValues(source, variable, def.code, log);
      }
      break;
  }
  return variable;
}

// The vector matrix just made for a vector variable, checked for the code it
// must have.
ComPtr<IKSMatrix> NewVectorMatrix(IKSVariable* variable, LONG parentCode, LONG variableCode, LONG expectedCode,
                                  IncidentLog& log) {
  ComPtr<IKSMatrix> vector = detail::GetVectorMatrix(variable, parentCode, variableCode, log);
  if (!vector) return nullptr;
  LONG code = 0;
  vector->GetCode(&code);
  if (code != expectedCode) log.Add("IKSVariable::GetVectorMatrix: code", expectedCode, variableCode, code, S_OK);
  return vector;
}

ComPtr<IKSPartition> AddPartition(IKSMatrix* matrix, LONG matrixCode, LONG code, std::u16string_view name,
                                  IncidentLog& log) {
  LONG given = code;
  ComPtr<IKSPartition> partition;
  const HRESULT hr = matrix->AddPartition(&given, Bstr(name), partition.Put());
  if (hr != S_OK || !partition) {
    log.Add("IKSMatrix::AddPartition", matrixCode, code, 0, hr);
    return nullptr;
  }
  if (given != code) log.Add("IKSMatrix::AddPartition: code", matrixCode, code, given, S_OK);
  return partition;
}

// Appends the kind and stage records of matrix 13 from one detached record;
// a record without stage clears the stage left by the previous one.
void AddComplicationRecords(IKSMatrix* complications, IncidentLog& log) {
  ComPtr<IKSRecord> record;
  if (!log.Expect(complications->CreateRecord(record.Put()), "IKSMatrix::CreateRecord", MATRIX_COMPLICATIONS, 0) ||
      !record)
    return;
  for (std::size_t i = 0; i < kComplicationRecords.size(); ++i) {
    const ComplicationRecord& row = kComplicationRecords[i];
    const LONG index = static_cast<LONG>(i + 1);
    bool filled = log.Expect(record->SetData(COMPLICATION_KIND, Long(row.kind)), "IKSRecord::SetData",
                             MATRIX_COMPLICATIONS, COMPLICATION_KIND, index);
    const HRESULT stage =
        row.stage != 0 ? record->SetData(COMPLICATION_STAGE, Long(row.stage)) : record->DataClear(COMPLICATION_STAGE);
    filled = log.Expect(stage, "IKSRecord::SetData", MATRIX_COMPLICATIONS, COMPLICATION_STAGE, index) && filled;
    // A record that could not be filled would repeat the previous one.
    if (filled) log.Expect(complications->AddRecord(record), "IKSMatrix::AddRecord", MATRIX_COMPLICATIONS, 0, index);
  }
}

void AddDrugCombinations(IKSMatrix* matrix, LONG matrixCode, std::span<const DrugCombination> rows, IncidentLog& log) {
  if (!matrix) return;
  ComPtr<IKSRecord> record;
  if (!log.Expect(matrix->CreateRecord(record.Put()), "IKSMatrix::CreateRecord", matrixCode, 0) || !record) return;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LONG index = static_cast<LONG>(i + 1);
    bool filled =
        log.Expect(record->SetData(DRUG_TYPE, Long(rows[i].type)), "IKSRecord::SetData", matrixCode, DRUG_TYPE, index);
    filled = log.Expect(record->SetData(DRUG_NAME, Long(rows[i].name)), "IKSRecord::SetData", matrixCode, DRUG_NAME,
                        index) &&
             filled;
    filled = log.Expect(record->SetData(DRUG_PACKING, Long(rows[i].packing)), "IKSRecord::SetData", matrixCode,
                        DRUG_PACKING, index) &&
             filled;
    if (filled) log.Expect(matrix->AddRecord(record), "IKSMatrix::AddRecord", matrixCode, 0, index);
  }
}

void AddFixedRecords(IKSMatrix* matrix, LONG matrixCode, IncidentLog& log) {
  switch (matrixCode) {
    case MATRIX_COMPLICATIONS:
      AddComplicationRecords(matrix, log);
      break;
    case MATRIX_TABLETS:
      log.Append(AddTabletCombinations(matrix));
      break;
    case MATRIX_INSULINS:
      log.Append(AddInsulinCombinations(matrix));
      break;
    default:
      break;
  }
}

const VariableDef* DynamicsVariable(LONG code) {
  for (const VariableDef& def : kDynamicsVariables)
    if (def.code == code) return &def;
  return nullptr;
}

// Step 5 for one vector matrix.
void BuildVectorMatrix(IKSMatrix* dynamics, const VectorMatrixDef& def, IncidentLog& log) {
  const VariableDef* link = DynamicsVariable(def.linkVariable);
  if (!dynamics || !link) return;
  ComPtr<IKSVariable> variable = CreateVariable(dynamics, MATRIX_DYNAMICS, *link, nullptr, nullptr, log);
  if (!variable) return;
  ComPtr<IKSMatrix> matrix = NewVectorMatrix(variable, MATRIX_DYNAMICS, link->code, def.matrix, log);
  if (!matrix) return;
  log.Expect(matrix->SetName(Bstr(link->name)), "IKSMatrix::SetName", def.matrix, 0);
  log.Expect(matrix->SetFlags(MF_UNIQUE_RECORD), "IKSMatrix::SetFlags", def.matrix, 0, MF_UNIQUE_RECORD);
  ComPtr<IKSPartition> partition = AddPartition(matrix, def.matrix, VECTOR_PARTITION, link->name, log);
  for (const VariableDef& v : def.variables) {
    CreateVariable(matrix, def.matrix, v, partition, nullptr, log);
    if (v.code == def.recordsAfterVariable) AddFixedRecords(matrix, def.matrix, log);
  }
}

// Steps 6 and 7: the card sheets of matrix 1, then the partitions of matrix 2
// hung under their variable 25.
void BuildCardSheets(IKSMatrix* patients, IKSMatrix* dynamics, IncidentLog& log) {
  if (patients) {
    for (const PartitionDef& def : kPatientPartitions) {
      ComPtr<IKSPartition> partition = AddPartition(patients, MATRIX_PATIENTS, def.code, def.name, log);
      if (!partition) continue;
      for (LONG member : def.members)
        log.Expect(partition->AddVariable(member), "IKSPartition::AddVariable", MATRIX_PATIENTS, def.code, member);
    }
  }
  if (!dynamics) return;
  for (const PartitionDef& def : kDynamicsPartitions) {
    ComPtr<IKSPartition> partition = AddPartition(dynamics, MATRIX_DYNAMICS, def.code, def.name, log);
    if (!partition) continue;
    for (LONG member : def.members) {
      if (log.Expect(partition->AddVariable(member), "IKSPartition::AddVariable", MATRIX_DYNAMICS, def.code, member))
        log.Expect(partition->AttachPartition(member, VECTOR_PARTITION), "IKSPartition::AttachPartition",
                   MATRIX_DYNAMICS, def.code, member);
    }
    if (!patients) continue;
    ComPtr<IKSPartition> sheet;
    if (log.Expect(patients->GetPartition(def.code, sheet.Put()), "IKSMatrix::GetPartition", MATRIX_PATIENTS,
                   def.code) &&
        sheet)
      log.Expect(sheet->AttachPartition(PAT_DYNAMICS, def.code), "IKSPartition::AttachPartition", MATRIX_PATIENTS,
                 def.code, PAT_DYNAMICS);
  }
}

// Step 9.
void BuildPopulation(IKSDataset* dataset, IncidentLog& log) {
  LONG code = MATRIX_POPULATION;
  ComPtr<IKSMatrix> population;
  const HRESULT hr = dataset->AddMatrix(&code, Bstr(kPopulationName), population.Put());
  if (hr != S_OK || !population) {
    log.Add("IKSDataset::AddMatrix", MATRIX_POPULATION, 0, 0, hr);
    return;
  }
  ComPtr<IKSPartition> partition = AddPartition(population, MATRIX_POPULATION, VECTOR_PARTITION, kPopulationName, log);
  for (const VariableDef& def : kPopulationVariables)
    CreateVariable(population, MATRIX_POPULATION, def, partition, nullptr, log);
  ComPtr<IKSRecord> record;
  if (!log.Expect(population->CreateRecord(record.Put()), "IKSMatrix::CreateRecord", MATRIX_POPULATION, 0) || !record)
    return;
  if (log.Expect(record->SetData(POP_NAME, Text(kPopulationFirstRecordName)), "IKSRecord::SetData", MATRIX_POPULATION,
                 POP_NAME, 1))
    log.Expect(population->AddRecord(record), "IKSMatrix::AddRecord", MATRIX_POPULATION, 0, 1);
}

}  // namespace

Incidents AddInsulinNames(IKSVariable* names) {
  IncidentLog log;
  if (!names) return log.Take();
  for (const InsulinName& name : kInsulinNames) {
    LONG code = name.code;
    if (!log.Expect(names->AddValue(Text(name.text), &code), "IKSVariable::AddValue", MATRIX_INSULINS, DRUG_NAME,
                    name.code))
      continue;
    if (code != name.code) log.Add("IKSVariable::AddValue: code", MATRIX_INSULINS, DRUG_NAME, code, S_OK);
    log.Expect(names->SetValuesFlags(name.code, VALUE_LOCK_REMOVE), "IKSVariable::SetValuesFlags", MATRIX_INSULINS,
               DRUG_NAME, name.code);
  }
  return log.Take();
}

Incidents AddInsulinPackingValues(IKSVariable* packings) {
  IncidentLog log;
  if (packings) AddStandardValues(packings, kInsulinPackings, MATRIX_INSULINS, DRUG_PACKING, log);
  return log.Take();
}

Incidents AddTabletCombinations(IKSMatrix* tablets) {
  IncidentLog log;
  AddDrugCombinations(tablets, MATRIX_TABLETS, kTabletCombinations, log);
  return log.Take();
}

Incidents AddInsulinCombinations(IKSMatrix* insulins) {
  std::vector<DrugCombination> rows;
  rows.reserve(kInsulinNames.size());
  for (const InsulinName& name : kInsulinNames)
    rows.push_back(DrugCombination{InsulinTypeOf(name.code), name.code, name.packing});
  IncidentLog log;
  AddDrugCombinations(insulins, MATRIX_INSULINS, rows, log);
  return log.Take();
}

Incidents BuildStandardSchema(IKSDataset* dataset, IKSDataset* helpers, ProgressSink* sink) {
  IncidentLog log;
  if (!dataset) {
    log.Add("BuildStandardSchema: no dataset", 0, 0, 0, E_POINTER);
    return log.Take();
  }
  Progress progress(sink);
  progress.Status(STATUS_CREATING);
  progress.SetRange(0, kBuildProgressSteps);

  LONG code = MATRIX_PATIENTS;
  ComPtr<IKSMatrix> patients;
  HRESULT hr = dataset->AddMatrix(&code, Bstr(kMatrices[0].name), patients.Put());
  if (hr != S_OK || !patients) {
    log.Add("IKSDataset::AddMatrix", MATRIX_PATIENTS, 0, 0, hr);
    patients = nullptr;
  }
  // The territorial dictionaries come from matrix 1 of the dictionaries
  // dataset; without it (or its matrix 1) they stay empty.
  ComPtr<IKSMatrix> helperPatients;
  if (helpers && (helpers->GetMatrix(MATRIX_PATIENTS, helperPatients.Put()) != S_OK)) helperPatients = nullptr;

  ComPtr<IKSMatrix> dynamics;
  for (const VariableDef& def : kPatientVariables) {
    if (patients) {
      ComPtr<IKSVariable> variable = CreateVariable(patients, MATRIX_PATIENTS, def, nullptr, helperPatients, log);
      if (variable && def.code == PAT_DYNAMICS) {
        dynamics = NewVectorMatrix(variable, MATRIX_PATIENTS, PAT_DYNAMICS, MATRIX_DYNAMICS, log);
        if (dynamics) log.Expect(dynamics->SetName(Bstr(def.name)), "IKSMatrix::SetName", MATRIX_DYNAMICS, 0);
      }
    }
    if (def.progressStep) progress.Step();
  }

  // Matrix 2: variable 1, then the vector variables with their matrices.
  if (dynamics) CreateVariable(dynamics, MATRIX_DYNAMICS, kDynamicsVariables[0], nullptr, nullptr, log);
  progress.Step();
  for (const VectorMatrixDef& def : kVectorMatrices) {
    BuildVectorMatrix(dynamics, def, log);
    progress.Step();
  }

  BuildCardSheets(patients, dynamics, log);

  // Yearly records belong to one card each: matrix 2 shares no records. The
  // flag is reset only when present, since a reset toggles the bits it names.
  if (dynamics) {
    LONG flags = 0;
    if (dynamics->GetFlags(&flags) == S_OK && (flags & MF_UNIQUE_RECORD))
      log.Expect(dynamics->ResetFlags(MF_UNIQUE_RECORD), "IKSMatrix::ResetFlags", MATRIX_DYNAMICS, 0, MF_UNIQUE_RECORD);
  }

  BuildPopulation(dataset, log);
  return log.Take();
}

}  // namespace schema
