// The receiver of the data server's progress events, and the scope that
// keeps one advised on a dataset while an operation runs.
//
// DatasetEventsSink is a small object of its own making: reference count
// starting at 0, so the connection point's Advise takes the only reference
// and its Unadvise deletes the sink. It answers QueryInterface for IUnknown
// and the event interface _IKSDatasetEvents only (IDispatch is refused on
// purpose: a connection point must ask for the event interface). Invoke
// forwards StepOver, StepsCount and ProcessFlag to a ProgressTarget: the
// status-bar progress of the main window, or the load progress dialog.
//
// Single-threaded: events arrive on the UI thread inside the data server
// call that fires them.
#pragma once

#include <atomic>

#include "com/dispatch.h"
#include "ks_interfaces/ks_fwd.h"

namespace shell {

// The null interface identity that late-bound callers pass.
inline constexpr IID kIidNull = MakeGuid("00000000-0000-0000-0000-000000000000");

// Where the events go. StepsCount and ProcessFlag arrive with their argument
// converted to a 4-byte integer.
class ProgressTarget {
 public:
  virtual ~ProgressTarget() = default;
  virtual void stepOver() = 0;
  virtual void stepsCount(int count) = 0;
  virtual void processFlag(int flag) = 0;
};

class DatasetEventsSink final : public IDispatch {
 public:
  // A new sink with a count of 0; the first QueryInterface (the Advise)
  // hands out the first reference.
  static DatasetEventsSink* Create(ProgressTarget* target) { return new DatasetEventsSink(target); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // DISPID_StepOver, DISPID_StepsCount, DISPID_ProcessFlag; other ids do
  // nothing. A failed conversion of the argument returns its failure code.
  HRESULT Invoke(DISPID dispIdMember, const DISPPARAMS* pDispParams, VARIANT* pVarResult) override;

  // The other operations of a dispatch interface, answered as a sink
  // without type information answers them.
  HRESULT GetTypeInfoCount(UINT* pctinfo);
  HRESULT GetTypeInfo(UINT iTInfo, void** ppTInfo);
  HRESULT GetIDsOfNames(REFIID riid, UINT cNames, DISPID* rgDispId);

  // Stops forwarding (the target goes away before the sink is released).
  void detach() { target_ = nullptr; }

 private:
  explicit DatasetEventsSink(ProgressTarget* target) : target_(target) {}
  ~DatasetEventsSink() = default;

  std::atomic<ULONG> refs_{0};
  ProgressTarget* target_;
};

// Advises a new DatasetEventsSink on the _IKSDatasetEvents of an object
// (a dataset, or any object with that connection point) for the scope's life and unadvises it on every exit, failures and exceptions
// included. advised() is false when the dataset has no such connection
// point; the operation then simply runs without progress.
class DatasetEventsScope {
 public:
  DatasetEventsScope(IUnknown* source, ProgressTarget* target);
  ~DatasetEventsScope();
  DatasetEventsScope(const DatasetEventsScope&) = delete;
  DatasetEventsScope& operator=(const DatasetEventsScope&) = delete;

  bool advised() const { return cookie_ != 0; }

 private:
  IConnectionPoint* point_ = nullptr;  // held by one reference while advised
  DatasetEventsSink* sink_ = nullptr;  // owned by the connection point
  DWORD cookie_ = 0;
};

}  // namespace shell
