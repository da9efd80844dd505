// The repair passes over the yearly records, run by the upgrade on request.
//
// Neither pass drops data. A yearly record or a vector entry is removed only
// when it is empty by the rule of IKSRecord::IsEmpty (every cell that holds
// data belongs to a back-link or computed variable). Yearly records of the
// same year are merged by moving every vector entry and every plain value of
// the later record into the earlier one; when a plain single value differs
// between the two, the records stay apart and an incident says so.
//
// Terms: a card's yearly references are the values of matrix 1 variable 25
// (1-based positions), each the index of a record of matrix 2; the year of a
// yearly record is its first variable (the observation year).
#include <algorithm>
#include <optional>
#include <vector>

#include "calls.h"
#include "ks_client/values.h"
#include "schema/register_codes.h"
#include "schema/schema.h"

namespace schema {
namespace {

using namespace RegisterCodes;
using detail::IncidentLog;

constexpr const char* kKeptApart = "RepairDynamicsLinks: yearly records of one year kept apart";

// Matrix 1, its variable 25 and the matrix it leads to (matrix 2).
struct Cards {
  ComPtr<IKSMatrix> patients;
  ComPtr<IKSVariable> link;
  ComPtr<IKSMatrix> dynamics;
  LONG count = 0;
};

bool ReachCards(IKSDataset* dataset, Cards& cards, IncidentLog& log) {
  if (!dataset) return false;
  cards.patients = detail::GetMatrix(dataset, MATRIX_PATIENTS, log);
  if (!cards.patients) return false;
  cards.link = detail::GetVariable(cards.patients, MATRIX_PATIENTS, PAT_DYNAMICS, log);
  if (!cards.link) return false;
  cards.dynamics = detail::GetVectorMatrix(cards.link, MATRIX_PATIENTS, PAT_DYNAMICS, log);
  if (!cards.dynamics) return false;
  log.Expect(cards.patients->GetRecordsCount(&cards.count), "IKSMatrix::GetRecordsCount", MATRIX_PATIENTS, 0);
  return true;
}

struct VariableInfo {
  ComPtr<IKSVariable> variable;
  LONG code;
  LONG type;
};

std::vector<VariableInfo> Describe(IKSMatrix* matrix) {
  std::vector<VariableInfo> infos;
  for (ComPtr<IKSVariable>& v : detail::ListVariables(matrix))
    infos.push_back(VariableInfo{v, detail::CodeOf(v), detail::TypeOf(v)});
  return infos;
}

bool IsVector(LONG type) { return (type & VT_VALUES_VECTOR) != 0; }
// A variable whose cells hold entered values: not a vector, back link or
// computed variable.
bool IsPlain(LONG type) { return (type & (VT_VALUES_VECTOR | VT_BACKLINK | VT_FUNCTION)) == 0; }

LONG DataCount(IKSVariable* variable, LONG record) {
  LONG count = 0;
  if (variable->GetDataCount(record, &count) != S_OK) return 0;
  return count;
}

LONG RecordsCount(IKSMatrix* matrix) {
  LONG count = 0;
  if (matrix->GetRecordsCount(&count) != S_OK) return 0;
  return count;
}

// Which records of a vector matrix are empty (index 0 unused).
std::vector<bool> EmptyRecords(IKSMatrix* matrix, LONG matrixCode, IncidentLog& log) {
  const LONG records = RecordsCount(matrix);
  std::vector<bool> empty(static_cast<std::size_t>(records) + 1, false);
  ComPtr<IKSRecord> record;
  if (!log.Expect(matrix->CreateRecord(record.Put()), "IKSMatrix::CreateRecord", matrixCode, 0) || !record)
    return std::vector<bool>(1, false);
  for (LONG r = 1; r <= records; ++r) {
    IKSRecord* raw = record.Get();
    LONG isEmpty = 0;
    if (matrix->InitRecord(r, &raw) == S_OK && record->IsEmpty(&isEmpty) == S_OK) empty[r] = isEmpty != 0;
  }
  return empty;
}

// Removes the references of `variable` (a vector variable of matrix 2) to
// empty vector records, walking each yearly record's entries downwards.
void RemoveEmptyEntries(IKSVariable* variable, IKSMatrix* vector, LONG variableCode, LONG yearlyRecords,
                        IncidentLog& log) {
  LONG vectorCode = 0;
  vector->GetCode(&vectorCode);
  std::vector<bool> empty = EmptyRecords(vector, vectorCode, log);
  if (std::find(empty.begin(), empty.end(), true) == empty.end()) return;
  LONG records = static_cast<LONG>(empty.size()) - 1;
  for (LONG j = 1; j <= yearlyRecords; ++j) {
    for (LONG k = DataCount(variable, j); k >= 1; --k) {
      _variant_t ref;
      if (variable->GetDataByIndex(j, k, ref.GetAddress()) != S_OK || ref.vt != VT_I4) continue;
      const LONG r = ref.lVal;
      if (r < 1 || r > records || !empty[r]) continue;
      if (!log.Expect(variable->RemoveDataByIndex(j, k), "IKSVariable::RemoveDataByIndex", MATRIX_DYNAMICS,
                      variableCode, j))
        continue;
      // Releasing the last reference removes the vector record and moves the
      // records behind it down by one.
      const LONG after = RecordsCount(vector);
      if (after == records - 1) {
        empty.erase(empty.begin() + r);
        records = after;
      } else if (after != records) {
        empty = EmptyRecords(vector, vectorCode, log);
        records = static_cast<LONG>(empty.size()) - 1;
      }
    }
  }
}

// The year of reference `position` of card `card`, as stored; false when the
// yearly record cannot be read.
bool ReadYear(const Cards& cards, IKSVariable* yearVariable, LONG card, LONG position, _variant_t& year) {
  _variant_t index;
  if (cards.link->GetDataByIndex(card, position, index.GetAddress()) != S_OK || index.vt != VT_I4) return false;
  return yearVariable->GetData(index.lVal, year.GetAddress()) == S_OK;
}

// The matrix 2 record of reference `position` of card `card`, 0 when unknown.
LONG YearlyRecord(const Cards& cards, LONG card, LONG position) {
  _variant_t index;
  if (cards.link->GetDataByIndex(card, position, index.GetAddress()) != S_OK || index.vt != VT_I4) return 0;
  return index.lVal;
}

// Orders the references of one card by ascending year. A reference whose
// year is not a long (or cannot be read) never moves and nothing moves past
// it; equal years keep their order. This is the result of swapping
// neighbours whose years are out of order until none are.
void SortCard(const Cards& cards, IKSVariable* yearVariable, LONG card, IncidentLog& log) {
  const LONG count = DataCount(cards.link, card);
  if (count < 2) return;
  std::vector<std::optional<LONG>> years(static_cast<std::size_t>(count));
  for (LONG p = 0; p < count; ++p) {
    _variant_t year;
    if (ReadYear(cards, yearVariable, card, p + 1, year) && year.vt == VT_I4) years[p] = year.lVal;
  }
  for (LONG p = 1; p < count; ++p) {
    if (!years[p]) continue;
    LONG start = p;
    while (start > 0 && years[start - 1]) --start;
    LONG target = start;
    while (target < p && *years[target] <= *years[p]) ++target;
    if (target == p) continue;
    if (!log.Expect(cards.link->MoveData(card, p + 1, target + 1), "IKSVariable::MoveData", MATRIX_PATIENTS, card,
                    p + 1))
      return;
    std::rotate(years.begin() + target, years.begin() + p, years.begin() + p + 1);
  }
}

// The year of a reference for the merge: a year that is not a long is
// converted (an empty year is 0); nullopt when the record cannot be read.
std::optional<LONG> MergeYear(const Cards& cards, IKSVariable* yearVariable, LONG card, LONG position) {
  _variant_t year;
  if (!ReadYear(cards, yearVariable, card, position, year)) return std::nullopt;
  if (year.vt == VT_EMPTY) return 0;
  if (year.vt != VT_I4) year.ChangeType(VT_I4);
  return year.lVal;
}

// A plain value of the later record that goes into the earlier one.
struct PlainMove {
  IKSVariable* variable;
  LONG code;
  _variant_t value;
  bool add;  // AddData into a multi-valued cell, else SetData into an empty one
};

// Merges the yearly record of reference `later` into that of `earlier` (same
// card, same year) and removes reference `later`. False when the records stay
// apart (conflicting plain values, or something that could not be moved).
bool MergeYears(const Cards& cards, const std::vector<VariableInfo>& variables, LONG yearCode, LONG card, LONG earlier,
                LONG later, IncidentLog& log) {
  const LONG target = YearlyRecord(cards, card, earlier);
  const LONG source = YearlyRecord(cards, card, later);
  if (target == 0 || source == 0) return false;

  std::vector<PlainMove> moves;
  for (const VariableInfo& info : variables) {
    // A single-valued link would lose the target's entry.
    if (IsVector(info.type) && !(info.type & VT_MULTI_DATA) && DataCount(info.variable, source) > 0 &&
        DataCount(info.variable, target) > 0) {
      log.Add(kKeptApart, MATRIX_PATIENTS, card, info.code, S_OK);
      return false;
    }
    if (info.code == yearCode || !IsPlain(info.type)) continue;
    _variant_t from, to;
    if (info.variable->GetData(source, from.GetAddress()) != S_OK ||
        info.variable->GetData(target, to.GetAddress()) != S_OK) {
      log.Add(kKeptApart, MATRIX_PATIENTS, card, info.code, E_FAIL);
      return false;
    }
    if (from.vt == VT_EMPTY) continue;
    if (to.vt == VT_EMPTY)
      moves.push_back(PlainMove{info.variable, info.code, from, false});
    else if (info.type & VT_MULTI_DATA)
      moves.push_back(PlainMove{info.variable, info.code, from, true});
    else if (!ks_client::SameValue(from, to)) {
      log.Add(kKeptApart, MATRIX_PATIENTS, card, info.code, S_OK);
      return false;
    }
  }

  bool complete = true;
  for (const VariableInfo& info : variables) {
    if (!IsVector(info.type)) continue;
    LONG count = DataCount(info.variable, source);
    // Each entry moves by its reference: the target refers to the vector
    // record first, then the source lets go of it, so the record is never
    // released and nothing is renumbered. An entry the target holds already
    // (a shared record) is simply dropped from the source.
    for (LONG k = 1; k <= count;) {
      _variant_t ref;
      const HRESULT read = info.variable->GetDataByIndex(source, k, ref.GetAddress());
      if (read != S_OK || ref.vt != VT_I4) {
        log.Add("IKSVariable::GetDataByIndex", MATRIX_DYNAMICS, info.code, source, read);
        complete = false;
        ++k;
        continue;
      }
      if (!log.Expect(info.variable->AddData(target, ref), "IKSVariable::AddData", MATRIX_DYNAMICS, info.code,
                      target)) {
        complete = false;
        ++k;
        continue;
      }
      if (log.Expect(info.variable->RemoveDataByIndex(source, k), "IKSVariable::RemoveDataByIndex", MATRIX_DYNAMICS,
                     info.code, source)) {
        --count;
      } else {
        complete = false;
        ++k;
      }
    }
  }
  for (PlainMove& move : moves) {
    const HRESULT hr =
        move.add ? move.variable->AddData(target, move.value) : move.variable->SetData(target, move.value);
    if (!log.Expect(hr, move.add ? "IKSVariable::AddData" : "IKSVariable::SetData", MATRIX_DYNAMICS, move.code, target))
      complete = false;
  }
  if (!complete) {
    log.Add(kKeptApart, MATRIX_PATIENTS, card, 0, S_OK);
    return false;
  }
  return log.Expect(cards.link->RemoveDataByIndex(card, later), "IKSVariable::RemoveDataByIndex", MATRIX_PATIENTS, card,
                    later);
}

void MergeCard(const Cards& cards, const std::vector<VariableInfo>& variables, LONG card, IncidentLog& log) {
  const VariableInfo& year = variables.front();
  LONG count = DataCount(cards.link, card);
  for (LONG b = 2; b <= count;) {
    const std::optional<LONG> earlier = MergeYear(cards, year.variable, card, b - 1);
    const std::optional<LONG> later = MergeYear(cards, year.variable, card, b);
    if (earlier && later && *earlier == *later && MergeYears(cards, variables, year.code, card, b - 1, b, log)) {
      --count;
      b = 2;
    } else {
      ++b;
    }
  }
}

}  // namespace

Incidents RepairDynamicsRecords(IKSDataset* dataset) {
  IncidentLog log;
  Cards cards;
  if (!ReachCards(dataset, cards, log)) return log.Take();

  // Yearly references to empty yearly records, from each card's last down.
  ComPtr<IKSRecord> yearly;
  for (LONG i = 1; i <= cards.count; ++i) {
    for (LONG k = DataCount(cards.link, i); k >= 1; --k) {
      const HRESULT read =
          detail::FillRecord(yearly, [&](IKSRecord** pp) { return cards.link->GetVectorRecord(i, k, pp); });
      if (read != S_OK || !yearly) {
        log.Add("IKSVariable::GetVectorRecord", MATRIX_PATIENTS, i, k, read);
        continue;
      }
      LONG empty = 0;
      if (!log.Expect(yearly->IsEmpty(&empty), "IKSRecord::IsEmpty", MATRIX_DYNAMICS, i, k) || !empty) continue;
      log.Expect(cards.link->RemoveDataByIndex(i, k), "IKSVariable::RemoveDataByIndex", MATRIX_PATIENTS, i, k);
    }
  }

  // Empty entries of the vector variables of matrix 2; each vector matrix is
  // named like its vector variable.
  const LONG yearlyRecords = RecordsCount(cards.dynamics);
  for (const VariableInfo& info : Describe(cards.dynamics)) {
    if (!IsVector(info.type)) continue;
    ComPtr<IKSMatrix> vector = detail::GetVectorMatrix(info.variable, MATRIX_DYNAMICS, info.code, log);
    if (!vector) continue;
    _bstr_t name;
    if (log.Expect(info.variable->GetName(name.GetAddress()), "IKSVariable::GetName", MATRIX_DYNAMICS, info.code))
      log.Expect(vector->SetName(name.GetBSTR()), "IKSMatrix::SetName", MATRIX_DYNAMICS, info.code);
    RemoveEmptyEntries(info.variable, vector, info.code, yearlyRecords, log);
  }
  return log.Take();
}

Incidents RepairDynamicsLinks(IKSDataset* dataset) {
  IncidentLog log;
  Cards cards;
  if (!ReachCards(dataset, cards, log)) return log.Take();

  const std::vector<VariableInfo> variables = Describe(cards.dynamics);
  for (const VariableInfo& info : variables) {
    if (!IsVector(info.type)) continue;
    ComPtr<IKSMatrix> vector = detail::GetVectorMatrix(info.variable, MATRIX_DYNAMICS, info.code, log);
    LONG flags = 0;
    if (vector && vector->GetFlags(&flags) == S_OK && !(flags & MF_UNIQUE_RECORD))
      log.Expect(vector->SetFlags(MF_UNIQUE_RECORD), "IKSMatrix::SetFlags", MATRIX_DYNAMICS, info.code,
                 MF_UNIQUE_RECORD);
    log.Expect(info.variable->VerifyLinks(), "IKSVariable::VerifyLinks", MATRIX_DYNAMICS, info.code);
  }
  log.Expect(cards.link->VerifyLinks(), "IKSVariable::VerifyLinks", MATRIX_PATIENTS, PAT_DYNAMICS);
  if (variables.empty()) return log.Take();

  for (LONG i = 1; i <= cards.count; ++i) SortCard(cards, variables.front().variable, i, log);
  for (LONG i = 1; i <= cards.count; ++i) MergeCard(cards, variables, i, log);
  return log.Take();
}

}  // namespace schema
