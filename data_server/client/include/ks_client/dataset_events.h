// The progress events of a dataset (_IKSDatasetEvents) delivered to a
// progress target.
//
// A long data server operation (load, save, record removal, formula runs,
// context and report calculation, link optimisation) fires ProcessFlag with
// the operation's PROCESS_FLAG, then StepsCount, then one StepOver per step
// (ks_events.h). The sink turns them into calls of a ProgressTarget, and
// after each step asks the target whether the user wants to stop; if so it
// calls IKSDataset::AbortProcess, and the operation ends with KS_E_ABORTED.
//
//   class StatusBar : public ks_client::ProgressTarget { ... };
//   StatusBar bar;
//   ks_client::DatasetEventsConnection events(dataset, &bar);  // throws
//   HRESULT hr = dataset->Save(ks_client::Bstr(path));
//   // events unadvised when `events` goes out of scope
//
// Threading: single-threaded. Events arrive synchronously inside the data
// server call that fires them, on the thread that made the call.
#pragma once

#include "com/dispatch.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_dataset.h"

namespace ks_client {

// What the sink reports to: a status line, a progress bar and the user's
// wish to stop. Implemented by the program (status bar, loading dialog) or
// by a test. Methods are called only from inside data server calls.
class ProgressTarget {
 public:
  virtual ~ProgressTarget() = default;
  // An operation starts: `processFlag` is its PROCESS_FLAG value (PF_LOAD,
  // PF_SAVE ...), which the target turns into a status text.
  virtual void ShowStatus(LONG processFlag) = 0;
  // The operation will make `count` steps: the range is 0..count (the full
  // LONG, never cut to 16 bits) and the position goes back to 0.
  virtual void SetRange(LONG count) = 0;
  // One step is done: the position moves one on.
  virtual void Step() = 0;
  // Whether the running operation should stop; asked after every step.
  virtual bool AbortRequested() = 0;
};

// The sink object advised on a dataset's connection point. It answers
// QueryInterface for IUnknown and DIID__IKSDatasetEvents only (not for
// IDispatch: it receives these events and nothing else), and starts with a
// reference count of 0 (MakeObject gives the first reference).
//
// Invoke by dispid:
//   DISPID_ProcessFlag (3), DISPID_StepsCount (2): the single argument is
//     converted to VT_I4 when it is not one; a conversion failure is
//     returned (DISP_E_TYPEMISMATCH ...), a missing argument is
//     DISP_E_BADPARAMCOUNT, and the target is not called. Then
//     ShowStatus(flag) or SetRange(count); S_OK.
//   DISPID_StepOver (1): Step(); then AbortProcess on the dataset when
//     AbortRequested() answers true; S_OK.
//   other dispids: nothing; S_OK.
// A sink without target (before Attach, after Detach) does nothing and
// answers S_OK.
class DatasetEventsSink final : public IDispatch {
 public:
  DatasetEventsSink() = default;
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT Invoke(DISPID dispIdMember, const DISPPARAMS* pDispParams, VARIANT* pVarResult) override;

  // Both pointers are borrowed: the caller keeps them alive until Detach.
  // `dataset` may be null (then nothing is aborted).
  void Attach(ProgressTarget* target, IKSDataset* dataset) {
    target_ = target;
    dataset_ = dataset;
  }
  void Detach() { Attach(nullptr, nullptr); }

 private:
  ~DatasetEventsSink() = default;  // only Release deletes

  ULONG refs_ = 0;
  ProgressTarget* target_ = nullptr;
  IKSDataset* dataset_ = nullptr;
};

// A sink advised on one dataset for the lifetime of this object. Holds a
// counted reference to the dataset and one to the sink; the target is
// borrowed and must outlive the connection. Destruction (or Disconnect)
// unadvises and detaches the sink, so no event reaches the target after it,
// even one fired while the sink is being called. Not copyable or movable.
class DatasetEventsConnection {
 public:
  // Advises a new sink on `dataset`. Throws ServerError: E_POINTER for a null
  // dataset or target; E_NOINTERFACE when the dataset has no connection
  // points; the codes of FindConnectionPoint and Advise
  // (CONNECT_E_NOCONNECTION, CONNECT_E_CANNOTCONNECT).
  DatasetEventsConnection(IKSDataset* dataset, ProgressTarget* target);
  ~DatasetEventsConnection() { Disconnect(); }
  DatasetEventsConnection(const DatasetEventsConnection&) = delete;
  DatasetEventsConnection& operator=(const DatasetEventsConnection&) = delete;

  // Unadvises now; safe to call twice, also from inside an event.
  void Disconnect() noexcept;
  bool Connected() const { return cookie_ != 0; }
  DatasetEventsSink* Sink() const { return sink_.Get(); }

 private:
  ComPtr<IKSDataset> dataset_;
  ComPtr<IConnectionPoint> point_;
  ComPtr<DatasetEventsSink> sink_;
  DWORD cookie_ = 0;
};

}  // namespace ks_client
