// The data server's outgoing interfaces. Both are dispinterfaces: the server
// calls IDispatch::Invoke (DISPATCH_METHOD) on every sink advised on the
// connection point of the interface, in the order of advice, holding each
// sink by a reference during its call and ignoring its result. A sink is an
// IDispatch that answers QueryInterface for the DIID below (the connection
// point's Advise asks for it) and dispatches on the dispid in Invoke.
//
// Arguments arrive in DISPPARAMS::rgvarg (in reverse order, as always; each
// event here has at most one argument) and belong to the server: a sink
// copies what it wants to keep.
//
// Threading: events arrive synchronously on the client's UI thread, inside
// the data server call that fires them. A handler may call
// IKSDataset::AbortProcess or unadvise itself.
#pragma once

#include "com/types.h"
#include "ks_interfaces/ks_guids.h"

// _IKSDatasetEvents (DIID__IKSDatasetEvents), advised on a dataset through
// its IConnectionPointContainer. Every long operation (load, reload, save,
// record removal, formula runs, report calculation, link optimisation) fires
// ProcessFlag, then StepsCount, then one StepOver per step; a report's
// calculation fires through the dataset of its base matrix.

// StepOver: no arguments; one step of the running operation is done. The
// usual place to call IKSDataset::AbortProcess, which makes the operation end
// with KS_E_ABORTED at its next test.
constexpr com::DISPID DISPID_StepOver = 1;
// StepsCount: one VT_I4 argument nCount, the number of StepOver events the
// operation fires when it runs to its end.
constexpr com::DISPID DISPID_StepsCount = 2;
// ProcessFlag: one VT_I4 argument nFlag, a PROCESS_FLAG value naming the
// operation that starts.
constexpr com::DISPID DISPID_ProcessFlag = 3;

// _IKSReportEvents (DIID__IKSReportEvents), advised on a report through its
// IConnectionPointContainer.

// UserStatistic: one VT_DISPATCH argument holding the IKSReportsCell of the
// data cell being written by IKSReport::GetHTMLReport (QueryInterface it for
// IKSReportsCell; the pointer is borrowed for the call). The sink stores each
// user statistic of the cell with IKSReportsCell::SetStatistic before it
// returns; a statistic it does not set stays absent.
constexpr com::DISPID DISPID_UserStatistic = 1;
