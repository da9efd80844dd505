#include "ks_client/objects.h"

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

}  // namespace ks_client
