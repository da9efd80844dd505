// The upgrade of registers opened from a file, and the restoration of the
// fixed records of matrices 13, 14 and 15.
//
// The fixed records name the valid kind and stage, tablet and insulin
// combinations that the card pickers offer, so they must outlive VerifyLinks,
// removal by counter and the release of an entry that shared one, although
// no yearly record refers to them. The data server is to keep a record that
// a client appended with IKSMatrix::AddRecord to a matrix of shared records
// as such a fixed record. Registers written before that rule, or repaired by
// a server without it, may have lost some; every upgrade therefore appends
// the fixed records a register lacks. Both the upgrade's own records and the restored ones are
// appended only when no equal record exists, with the codes that the
// register's dictionaries give the standard texts.
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "calls.h"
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

// The code under which a dictionary holds `text`; 0 when it does not.
LONG FindText(IKSVariable* variable, std::u16string_view text) {
  LONG code = 0;
  if (variable->FindValue(Text(text), &code) != S_OK) return 0;
  return code;
}

// The code of `text` in the stage dictionary, adding it when absent: under
// `preferred` when that code is free, else under a code the data server
// chooses. A value added here is flagged VALUE_LOCK_REMOVE like every
// standard stage.
LONG EnsureStage(IKSVariable* stages, const DictionaryValue& value, IncidentLog& log) {
  if (const LONG found = FindText(stages, value.text)) return found;
  LONG code = value.code;
  HRESULT hr = stages->AddValue(Text(value.text), &code);
  if (hr == KS_S_CODE_IN_USE) {
    code = 0;
    hr = stages->AddValue(Text(value.text), &code);
  }
  if ((hr != S_OK && hr != KS_S_VALUE_EXISTS) || code <= 0) {
    log.Add("IKSVariable::AddValue", MATRIX_COMPLICATIONS, COMPLICATION_STAGE, value.code, hr);
    return 0;
  }
  if (hr == S_OK)
    log.Expect(stages->SetValuesFlags(code, VALUE_LOCK_REMOVE), "IKSVariable::SetValuesFlags", MATRIX_COMPLICATIONS,
               COMPLICATION_STAGE, code);
  return code;
}

// One cell of a fixed record: the variable and the code to store (0 clears
// the cell).
struct Cell {
  LONG variable;
  LONG code;
};

// Appends the record made of `cells` unless an equal record exists.
// Returns false when the record could not be filled.
bool AppendIfAbsent(IKSMatrix* matrix, LONG matrixCode, IKSRecord* record, std::span<const Cell> cells,
                    IncidentLog& log) {
  for (const Cell& cell : cells) {
    const HRESULT hr =
        cell.code != 0 ? record->SetData(cell.variable, Long(cell.code)) : record->DataClear(cell.variable);
    if (!log.Expect(hr, "IKSRecord::SetData", matrixCode, cell.variable, cell.code)) return false;
  }
  LONG found = 0;
  if (!log.Expect(matrix->FindEqualRecord(record, &found), "IKSMatrix::FindEqualRecord", matrixCode, 0)) return false;
  if (found == 0) log.Expect(matrix->AddRecord(record), "IKSMatrix::AddRecord", matrixCode, 0);
  return true;
}

// Steps 2 and 3 of the upgrade: the stages 22 to 25 and their four records,
// when the stage "повторный" is missing.
void UpgradeComplicationStages(IKSMatrix* dynamics, IncidentLog& log) {
  ComPtr<IKSMatrix> complications = detail::DynamicsVectorMatrix(dynamics, DYN_COMPLICATIONS, log);
  if (!complications) return;
  ComPtr<IKSVariable> stages = detail::GetVariable(complications, MATRIX_COMPLICATIONS, COMPLICATION_STAGE, log);
  if (!stages) return;
  if (FindText(stages, kUpgradeStageValues[0].text) != 0) return;

  std::map<LONG, LONG> codes;  // standard stage code -> the register's code
  for (const DictionaryValue& value : kUpgradeStageValues) codes[value.code] = EnsureStage(stages, value, log);

  ComPtr<IKSRecord> record;
  if (!log.Expect(complications->CreateRecord(record.Put()), "IKSMatrix::CreateRecord", MATRIX_COMPLICATIONS, 0) ||
      !record)
    return;
  for (const ComplicationRecord& row : kUpgradeComplicationRecords) {
    const LONG stage = codes[row.stage];
    if (stage == 0) continue;  // recorded by EnsureStage
    const Cell cells[] = {{COMPLICATION_KIND, row.kind}, {COMPLICATION_STAGE, stage}};
    AppendIfAbsent(complications, MATRIX_COMPLICATIONS, record, cells, log);
  }
}

// Steps 4 and 5: the daily dose of tablets and insulins is a double.
void UpgradeDose(IKSMatrix* dynamics, LONG linkVariable, IncidentLog& log) {
  ComPtr<IKSMatrix> drugs = detail::DynamicsVectorMatrix(dynamics, linkVariable, log);
  if (!drugs) return;
  const LONG matrixCode = linkVariable + 1;  // vector variables 2 to 14 lead to matrices 3 to 15
  ComPtr<IKSVariable> dose = detail::GetVariable(drugs, matrixCode, DRUG_DOSE, log);
  if (dose) log.Expect(dose->SetType(VT_DOUBLE), "IKSVariable::SetType", matrixCode, DRUG_DOSE, VT_DOUBLE);
}

// Resolves standard codes of one dictionary to the register's codes by text.
class CodeResolver {
 public:
  CodeResolver(IKSVariable* variable, std::map<LONG, std::u16string_view> texts)
      : variable_(variable), texts_(std::move(texts)) {}
  // The register's code of standard code `code`; 0 when the register lacks
  // the text (or the code is not standard).
  LONG operator()(LONG code) {
    if (code == 0) return 0;
    auto cached = resolved_.find(code);
    if (cached != resolved_.end()) return cached->second;
    auto text = texts_.find(code);
    const LONG found = (variable_ && text != texts_.end()) ? FindText(variable_, text->second) : 0;
    resolved_.emplace(code, found);
    return found;
  }

 private:
  IKSVariable* variable_;
  std::map<LONG, std::u16string_view> texts_;
  std::map<LONG, LONG> resolved_;
};

std::map<LONG, std::u16string_view> TextsOf(std::span<const DictionaryValue> values) {
  std::map<LONG, std::u16string_view> texts;
  for (const DictionaryValue& value : values) texts.emplace(value.code, value.text);
  return texts;
}

// The standard values of variable `variable` of vector matrix `matrix`.
std::span<const DictionaryValue> StandardValues(LONG matrix, LONG variable) {
  for (const VectorMatrixDef& def : kVectorMatrices) {
    if (def.matrix != matrix) continue;
    for (const VariableDef& v : def.variables)
      if (v.code == variable) return v.values;
  }
  return {};
}

// The cells of record `index` in `variables`: the code of each (0 for an
// empty cell); false when a cell holds anything but one code.
bool ReadCodes(const std::vector<ComPtr<IKSVariable>>& variables, LONG index, std::vector<LONG>& out) {
  out.clear();
  for (const ComPtr<IKSVariable>& v : variables) {
    _variant_t data;
    if (v->GetData(index, &data) != S_OK) return false;
    if (data.vt == VT_EMPTY) {
      out.push_back(0);
    } else if (data.vt == VT_I4 && data.lVal != 0) {
      out.push_back(data.lVal);
    } else {
      return false;
    }
  }
  return true;
}

// Whether the codes of a record (in the order of `codes`, the variables'
// codes) are exactly `cells`, every other compared cell empty.
bool Holds(const std::vector<LONG>& codes, const std::vector<LONG>& record, std::span<const Cell> cells) {
  for (std::size_t v = 0; v < codes.size(); ++v) {
    LONG want = 0;
    for (const Cell& cell : cells)
      if (cell.variable == codes[v]) want = cell.code;
    if (record[v] != want) return false;
  }
  return true;
}

// Appends the distinct rows of `rows` (as cells of standard codes) that the
// matrix lacks.
//
// The fixed records stand at the head of the matrix in every register this
// program builds, so a walk from the first record that stops once every row
// is found answers an up-to-date register after a few records. Only the rows
// the walk does not find are looked up with FindEqualRecord (which indexes
// every record of the matrix) and appended when absent.
void RestoreRecords(IKSMatrix* matrix, LONG matrixCode, const std::vector<std::vector<Cell>>& rows,
                    std::map<LONG, CodeResolver>& resolvers, IncidentLog& log) {
  std::vector<std::vector<Cell>> wanted;
  for (const std::vector<Cell>& row : rows) {
    std::vector<Cell> cells;
    bool complete = true;
    for (const Cell& cell : row) {
      const LONG code = cell.code == 0 ? 0 : resolvers.at(cell.variable)(cell.code);
      if (cell.code != 0 && code == 0) complete = false;
      cells.push_back(Cell{cell.variable, code});
    }
    if (!complete) continue;  // the register lacks one of the texts
    wanted.push_back(std::move(cells));
  }
  if (wanted.empty()) return;

  // The variables FindEqualRecord compares: all but back-link and computed
  // ones.
  std::vector<ComPtr<IKSVariable>> compared;
  std::vector<LONG> codes;
  for (ComPtr<IKSVariable>& v : detail::ListVariables(matrix)) {
    if (detail::TypeOf(v) & (VT_BACKLINK | VT_FUNCTION)) continue;
    codes.push_back(detail::CodeOf(v));
    compared.push_back(std::move(v));
  }
  LONG records = 0;
  matrix->GetRecordsCount(&records);
  std::vector<bool> found(wanted.size(), false);
  std::size_t missing = wanted.size();
  std::vector<LONG> cells;
  for (LONG i = 1; i <= records && missing > 0; ++i) {
    if (!ReadCodes(compared, i, cells)) continue;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      if (found[w] || !Holds(codes, cells, wanted[w])) continue;
      found[w] = true;
      --missing;
    }
  }
  if (missing == 0) return;

  ComPtr<IKSRecord> record;
  if (!log.Expect(matrix->CreateRecord(record.Put()), "IKSMatrix::CreateRecord", matrixCode, 0) || !record) return;
  for (std::size_t w = 0; w < wanted.size(); ++w)
    if (!found[w]) AppendIfAbsent(matrix, matrixCode, record, wanted[w], log);
}

}  // namespace

Incidents RestoreFixedRecords(IKSDataset* dataset) {
  IncidentLog log;
  if (!dataset) return log.Take();
  ComPtr<IKSMatrix> dynamics;
  if (dataset->GetMatrix(MATRIX_DYNAMICS, dynamics.Put()) != S_OK || !dynamics) return log.Take();

  if (ComPtr<IKSMatrix> complications = detail::DynamicsVectorMatrix(dynamics, DYN_COMPLICATIONS, log)) {
    std::map<LONG, CodeResolver> resolvers;
    ComPtr<IKSVariable> kinds, stages;
    complications->GetVariable(COMPLICATION_KIND, kinds.Put());
    complications->GetVariable(COMPLICATION_STAGE, stages.Put());
    resolvers.emplace(COMPLICATION_KIND,
                      CodeResolver(kinds, TextsOf(StandardValues(MATRIX_COMPLICATIONS, COMPLICATION_KIND))));
    resolvers.emplace(COMPLICATION_STAGE, CodeResolver(stages, TextsOf(kComplicationStages)));
    std::vector<std::vector<Cell>> rows;
    for (const ComplicationRecord& r : kComplicationRecords)
      rows.push_back({{COMPLICATION_KIND, r.kind}, {COMPLICATION_STAGE, r.stage}});
    RestoreRecords(complications, MATRIX_COMPLICATIONS, rows, resolvers, log);
  }

  for (const LONG link : {DYN_TABLETS, DYN_INSULINS}) {
    const LONG matrixCode = link + 1;  // vector variables 2 to 14 lead to matrices 3 to 15
    ComPtr<IKSMatrix> drugs = detail::DynamicsVectorMatrix(dynamics, link, log);
    if (!drugs) continue;
    ComPtr<IKSVariable> types, names, packings;
    drugs->GetVariable(DRUG_TYPE, types.Put());
    drugs->GetVariable(DRUG_NAME, names.Put());
    drugs->GetVariable(DRUG_PACKING, packings.Put());
    std::map<LONG, std::u16string_view> nameTexts;
    std::vector<std::vector<Cell>> rows;
    if (matrixCode == MATRIX_TABLETS) {
      nameTexts = TextsOf(StandardValues(MATRIX_TABLETS, DRUG_NAME));
      for (const DrugCombination& c : kTabletCombinations)
        rows.push_back({{DRUG_TYPE, c.type}, {DRUG_NAME, c.name}, {DRUG_PACKING, c.packing}});
    } else {
      for (const InsulinName& n : kInsulinNames) {
        nameTexts.emplace(n.code, n.text);
        rows.push_back({{DRUG_TYPE, InsulinTypeOf(n.code)}, {DRUG_NAME, n.code}, {DRUG_PACKING, n.packing}});
      }
    }
    std::map<LONG, CodeResolver> resolvers;
    resolvers.emplace(DRUG_TYPE, CodeResolver(types, TextsOf(StandardValues(matrixCode, DRUG_TYPE))));
    resolvers.emplace(DRUG_NAME, CodeResolver(names, std::move(nameTexts)));
    resolvers.emplace(DRUG_PACKING, CodeResolver(packings, TextsOf(StandardValues(matrixCode, DRUG_PACKING))));
    RestoreRecords(drugs, matrixCode, rows, resolvers, log);
  }
  return log.Take();
}

Incidents UpgradeRegister(IKSDataset* dataset, bool& repairOnLoad) {
  IncidentLog log;
  if (!dataset) return log.Take();
  ComPtr<IKSMatrix> dynamics;
  if (dataset->GetMatrix(MATRIX_DYNAMICS, dynamics.Put()) == S_OK && dynamics) {
    UpgradeComplicationStages(dynamics, log);
    UpgradeDose(dynamics, DYN_TABLETS, log);
    UpgradeDose(dynamics, DYN_INSULINS, log);
  }
  if (repairOnLoad) {
    log.Append(RepairDynamicsRecords(dataset));
    log.Append(RepairDynamicsLinks(dataset));
    repairOnLoad = false;
  }
  log.Append(RestoreFixedRecords(dataset));
  return log.Take();
}

}  // namespace schema
