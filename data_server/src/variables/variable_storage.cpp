/*
 * Reads and writes a variable's description and writes the offset index of its data. The
 * description carries no field tags, so Read and Write must keep the same order. The flag word
 * comes before the lists and tells the reader which of the last four follow.
 */
#include "variables/variable_storage.h"

#include "ks_interfaces/ks_enums.h"

namespace tessel {
namespace {

void ReadList(CStreamIO& in, CLinkList* list, const char* what) {
  LONG n = in.ReadCount(8, what);
  list->resize(static_cast<std::size_t>(n));
  for (CLinkPair& p : *list) {
    p.matrix = in.ReadI4();
    p.code = in.ReadI4();
  }
}

void WriteList(CStreamIO& out, const CLinkList& list) {
  out.WriteI4(static_cast<LONG>(list.size()));
  for (const CLinkPair& p : list) {
    out.WriteI4(p.matrix);
    out.WriteI4(p.code);
  }
}

}  // namespace

void CVariableDesc::Read(CStreamIO& in) {
  name = in.ReadBstr();
  type = in.ReadI4();
  flags = in.ReadI4();
  comment = in.ReadBstr();
  formula = in.ReadBstr();
  users = in.ReadI4();
  valuesCount = in.ReadI4();
  recordCount = in.ReadI4();
  flagsEx = in.ReadI4();
  backLinkCode = in.ReadI4();
  if (users < 0) in.Fail("negative user count");
  if (valuesCount < 0) in.Fail("negative values count");
  if (recordCount < 0) in.Fail("negative record count");
  ReadList(in, &formulaInputs, "formula input count");
  ReadList(in, &formulaUsers, "formula user count");
  ReadList(in, &contexts, "context count");
  // The next four lists are read only when their flag is set, so a reused descriptor would
  // otherwise keep entries from an earlier read.
  valueDictators.clear();
  valueDependents.clear();
  dictators.clear();
  dependents.clear();
  if (flags & VF_DEPENDENT_VALUE) ReadList(in, &valueDictators, "value dictator count");
  if (flags & VF_DICTATE_VALUE) ReadList(in, &valueDependents, "value dependent count");
  if (flags & VF_DEPENDENT) ReadList(in, &dictators, "dictator count");
  if (flags & VF_DICTATE) ReadList(in, &dependents, "dependent count");
}

void CVariableDesc::Write(CStreamIO& out) const {
  out.WriteBstr(name.GetBSTR());
  out.WriteI4(type);
  out.WriteI4(flags);
  out.WriteBstr(comment.GetBSTR());
  out.WriteBstr(formula.GetBSTR());
  out.WriteI4(users);
  out.WriteI4(valuesCount);
  out.WriteI4(recordCount);
  out.WriteI4(flagsEx);
  out.WriteI4(backLinkCode);
  WriteList(out, formulaInputs);
  WriteList(out, formulaUsers);
  WriteList(out, contexts);
  if (flags & VF_DEPENDENT_VALUE) WriteList(out, valueDictators);
  if (flags & VF_DICTATE_VALUE) WriteList(out, valueDependents);
  if (flags & VF_DEPENDENT) WriteList(out, dictators);
  if (flags & VF_DICTATE) WriteList(out, dependents);
}

void WriteIndex(CStreamIO& out, const std::vector<ULONGLONG>& blockStarts, std::size_t records,
                std::size_t blockSize, ULONGLONG dataLength) {
  auto put = [&](ULONGLONG v) { out.WriteBytes(&v, 8); };
  // Without blocks the index is three zeros; leaving here also keeps the modulo below from
  // dividing by zero.
  if (blockSize == 0) {
    put(0);
    put(0);
    put(0);
    return;
  }
  for (ULONGLONG s : blockStarts) put(s);
  // With blocks of 100, 250 records have three starts, and the last is already entry 250 / 100 =
  // 2. With 200 records there are only two starts, so the data length fills entry 2. No records
  // give a zero here, and three zeros in all.
  if (records % blockSize == 0) put(records == 0 ? 0 : dataLength);
  put(0);
  put(0);
}

}  // namespace tessel
