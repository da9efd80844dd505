// Helpers shared by the schema routines: building call arguments, recording
// incidents, and the few reads every routine needs.
#pragma once

#include <string_view>
#include <utility>

#include "com/bstr.h"
#include "com/com_error.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/schema.h"

namespace schema::detail {

// Call arguments (BSTR alive until the end of the full expression that
// passes it, VT_BSTR and VT_I4 values); they throw a _com_error
// (ks_client::ServerError) with E_OUTOFMEMORY when they cannot be made.
using ks_client::Bstr;
using ks_client::BstrArg;
using ks_client::Long;
using ks_client::Text;

// Collects the incidents of one routine.
class IncidentLog {
 public:
  // Records a call whose answer was not S_OK; returns whether it was S_OK.
  bool Expect(HRESULT hr, const char* what, LONG matrix, LONG code, LONG detail = 0) {
    if (hr == S_OK) return true;
    Add(what, matrix, code, detail, hr);
    return false;
  }
  void Add(const char* what, LONG matrix, LONG code, LONG detail, HRESULT hr) {
    incidents_.push_back(Incident{what, matrix, code, detail, hr});
  }
  void Append(const Incidents& more) { incidents_.insert(incidents_.end(), more.begin(), more.end()); }
  Incidents Take() { return std::move(incidents_); }

 private:
  Incidents incidents_;
};

// The matrix nCode of a dataset, or null (recorded unless absent is allowed).
ComPtr<IKSMatrix> GetMatrix(IKSDataset* dataset, LONG code, IncidentLog& log);
// Variable nCode of a matrix, or null (recorded).
ComPtr<IKSVariable> GetVariable(IKSMatrix* matrix, LONG matrixCode, LONG code, IncidentLog& log);
// The vector matrix of a vector variable, or null (recorded).
ComPtr<IKSMatrix> GetVectorMatrix(IKSVariable* variable, LONG matrixCode, LONG code, IncidentLog& log);
// The vector matrix that variable `linkVariable` of matrix 2 leads to, or
// null (recorded).
ComPtr<IKSMatrix> DynamicsVectorMatrix(IKSMatrix* dynamics, LONG linkVariable, IncidentLog& log);

// Fills a detached record through a call with an in/out record pointer
// (GetVectorRecord, InitRecord): the record is made on the first call and
// filled in place afterwards.
template <class Call>
HRESULT FillRecord(ComPtr<IKSRecord>& record, Call&& call) {
  IKSRecord* raw = record.Get();
  const HRESULT hr = call(&raw);
  if (!record && raw) record = ComPtr<IKSRecord>::Adopt(raw);
  return hr;
}

// The variables of a matrix in ascending code, as GetFirstVariable and
// GetNextVariable give them, up to the first answer other than S_OK or the
// first null variable.
std::vector<ComPtr<IKSVariable>> ListVariables(IKSMatrix* matrix);

// The type word of a variable (0 when it cannot be read).
LONG TypeOf(IKSVariable* variable);
// The code of a variable (0 when it cannot be read).
LONG CodeOf(IKSVariable* variable);

}  // namespace schema::detail
