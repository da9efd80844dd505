// The report engine's host (report/report_host.h) over the data server's own
// classes, and IKSMatrix::CreateReport.
//
// The views are the formula adapters (formula_adapters/formula_session.h): CKSMatrixHost is
// a ReportMatrix, CKSVariableHost a ReportVariable. A report made here owns
// one CFormulaSession for its whole life, because the engine keeps the views
// that ResolveVariable hands out (the report's variables) across calls. The
// session is made with the report and destroyed by the report's final
// release (ReportMatrix::ReportReleased of its base matrix view).
//
// Between calls the session holds counted references to the base matrix
// and to every variable and matrix the report has touched, never to the
// dataset (the progress view is dropped after each calculation), so a
// report kept in its own dataset's properties makes no reference cycle.
//
// Single-threaded; nothing here throws.
#pragma once

#include "com/hresult.h"
#include "ks_interfaces/ks_report.h"

namespace tessel {

class CKSMatrix;

// IKSMatrix::CreateReport: a report whose base matrix is `matrix`, with a
// session of its own. *report is null first; E_OUTOFMEMORY or the report's
// creation failure.
HRESULT CreateMatrixReport(CKSMatrix* matrix, IKSReport** report);

// Installs the server's hooks into the lower layers: the formula hook with
// the formula adapters' services (InstallServerFormulaHook) and
// CreateMatrixReport for IKSMatrix::CreateReport. The dataset does so when it
// is made and the module when a client first asks it for a class.
void InstallServerHooks();

// The number of reports made by CreateMatrixReport that are still alive
// (for tests).
long LiveMatrixReports();

}  // namespace tessel
