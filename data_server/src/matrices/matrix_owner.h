// The dataset as its matrices see it, and the services of the layers above
// that a matrix hands its clients.
//
// A matrix lives in a dataset (CKSDataset, dataset/), a higher layer; it
// reaches it through CMatrixRegister, which the dataset implements (it
// extends what the variables ask of it, variables/variable_owner.h).
//
// IKSMatrix::IsFormulaTrue and IKSMatrix::CreateReport are served by the
// formula and report adapters (formula_adapters/, report_adapters/), which
// install their functions here when the server's hooks are installed
// (InstallServerHooks, report_adapters/matrix_report.h). Until then the
// matrix answers E_NOTIMPL for them.
//
// Conventions: ks_fwd.h. Internal operations throw _com_error.
#pragma once

#include <vector>

#include "ks_interfaces/ks_report.h"
#include "variables/variable_owner.h"

namespace tessel {

class CKSMatrix;

class CMatrixRegister : public CVariableRegister {
 public:
  virtual LONG BootSize() const = 0;
  virtual void SetModified() = 0;
  virtual void ChangeMatrixCode(LONG oldCode, LONG newCode) = 0;
  virtual void RemoveLink(LONG matrix, LONG variable, LONG vectorMatrix) = 0;
  // Removes a matrix that its vector variable lets go (no checks of
  // MF_VECTOR): its variables, storage elements and map entry.
  virtual void DropMatrix(LONG code) = 0;
  // True when the abort flag is set; clears it.
  virtual bool TakeAbort() = 0;
  virtual void BeginRemoveProgress(LONG matrix) = 0;

 protected:
  ~CMatrixRegister() = default;
};

// IKSMatrix::IsFormulaTrue of a matrix (formula_adapters/formula_session.h).
using MatrixConditionFn = HRESULT (*)(CKSMatrix* matrix, LONG nRecIndex, LONG nParentRecIndex, BSTR bstrFormula,
                                      LONG* pnResult);
// IKSMatrix::CreateReport of a matrix (report_adapters/matrix_report.h).
using MatrixReportFn = HRESULT (*)(CKSMatrix* matrix, IKSReport** ppiKSReport);
void SetMatrixConditionFn(MatrixConditionFn fn);
void SetMatrixReportFn(MatrixReportFn fn);

}  // namespace tessel
