/*
 * Turns the HRESULT getters of datasets, matrices and variables into functions that return the
 * result, throwing ServerError for every answer but S_OK.
 */
#include "ks_client/objects.h"

#include "com/bstr.h"
#include "ks_client/errors.h"

namespace ks_client {

ComPtr<IKSMatrix> Matrix(IKSDataset* dataset, com::LONG code) {
  ComPtr<IKSMatrix> m;
  KS_CHECK_OK(dataset->GetMatrix(code, m.Put()));
  return m;
}

ComPtr<IKSVariable> Variable(IKSMatrix* matrix, com::LONG code) {
  ComPtr<IKSVariable> v;
  KS_CHECK_OK(matrix->GetVariable(code, v.Put()));
  return v;
}

com::LONG RecordCount(IKSMatrix* matrix) {
  com::LONG n = 0;
  KS_CHECK_OK(matrix->GetRecordsCount(&n));
  return n;
}

namespace {
template <class Object>
std::u16string NameOf(Object* object) {
  com::BSTR b = nullptr;
  // The result is checked only after SysFreeString: KS_CHECK_OK may throw, and the raw BSTR has no
  // owner that would free it then. SysStringLen keeps embedded null characters in the copy.
  const HRESULT hr = object->GetName(&b);
  std::u16string name = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  KS_CHECK_OK(hr);
  return name;
}
}  // namespace

std::u16string Name(IKSMatrix* matrix) { return NameOf(matrix); }
std::u16string Name(IKSVariable* variable) { return NameOf(variable); }

}  // namespace ks_client
