/*
 * Turns COM reads of the dataset's schema into plain return values. The pointer lookups record a
 * failure in the caller's log and return null, so callers only test the pointer; the list and
 * number reads take no log and fail silently.
 */
#include "calls.h"

#include "ks_client/snapshots.h"
#include "schema/register_codes.h"

namespace schema::detail {

ComPtr<IKSMatrix> GetMatrix(IKSDataset* dataset, LONG code, IncidentLog& log) {
  ComPtr<IKSMatrix> matrix;
  const HRESULT hr = dataset->GetMatrix(code, matrix.Put());
  // Success codes other than S_OK count as failures too; a null matrix returned with S_OK is
  // recorded with that S_OK.
  if (hr != S_OK || !matrix) {
    log.Add("IKSDataset::GetMatrix", code, 0, 0, hr);
    return nullptr;
  }
  return matrix;
}

ComPtr<IKSVariable> GetVariable(IKSMatrix* matrix, LONG matrixCode, LONG code, IncidentLog& log) {
  ComPtr<IKSVariable> variable;
  const HRESULT hr = matrix->GetVariable(code, variable.Put());
  if (hr != S_OK || !variable) {
    log.Add("IKSMatrix::GetVariable", matrixCode, code, 0, hr);
    return nullptr;
  }
  return variable;
}

ComPtr<IKSMatrix> GetVectorMatrix(IKSVariable* variable, LONG matrixCode, LONG code, IncidentLog& log) {
  ComPtr<IKSMatrix> vector;
  const HRESULT hr = variable->GetVectorMatrix(vector.Put());
  if (hr != S_OK || !vector) {
    log.Add("IKSVariable::GetVectorMatrix", matrixCode, code, 0, hr);
    return nullptr;
  }
  return vector;
}

ComPtr<IKSMatrix> DynamicsVectorMatrix(IKSMatrix* dynamics, LONG linkVariable, IncidentLog& log) {
  ComPtr<IKSVariable> link = GetVariable(dynamics, RegisterCodes::MATRIX_DYNAMICS, linkVariable, log);
  // GetVariable has already recorded the failure, so a second entry here would count it twice.
  if (!link) return nullptr;
  return GetVectorMatrix(link, RegisterCodes::MATRIX_DYNAMICS, linkVariable, log);
}

// The result may be empty, so check before calling front(), as RepairDynamicsLinks does.
std::vector<ComPtr<IKSVariable>> ListVariables(IKSMatrix* matrix) {
  std::vector<ComPtr<IKSVariable>> variables;
  ks_client::SnapshotVariables(matrix, &variables);  // on a failure, the variables before it
  return variables;
}

LONG TypeOf(IKSVariable* variable) {
  LONG type = 0;
  // 0 has no flag bits set: in repair.cpp IsVector(0) is false and IsPlain(0) true.
  if (variable->GetType(&type) != S_OK) return 0;
  return type;
}

LONG CodeOf(IKSVariable* variable) {
  LONG code = 0;
  if (variable->GetCode(&code) != S_OK) return 0;
  return code;
}

}  // namespace schema::detail
