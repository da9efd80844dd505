/*
 * Connects a ProgressTarget to the progress events of a dataset. The connection finds the
 * dataset's connection point, attaches a sink to the target and advises it; after that Invoke
 * turns the event ids into calls on the target. The connection and the sink share the sink's
 * attachment: Disconnect detaches first and unadvises second, and Invoke does nothing without a
 * target.
 */
#include "ks_client/dataset_events.h"

#include "ks_client/errors.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_guids.h"

namespace ks_client {

HRESULT DatasetEventsSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IDispatch is refused on purpose: the sink serves this one event
  // interface, and a connection point must ask for that.
  if (riid != IID_IUnknown && riid != DIID__IKSDatasetEvents) return E_NOINTERFACE;
  *ppv = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

ULONG DatasetEventsSink::Release() {
  // The count is kept in a local because refs_ no longer exists once delete this has run.
  const ULONG r = --refs_;
  if (r == 0) {
    refs_ = 1;  // a release during destruction must not destroy twice
    delete this;
  }
  return r;
}

HRESULT DatasetEventsSink::Invoke(DISPID dispIdMember, const DISPPARAMS* params, VARIANT*) {
  if (!target_) return S_OK;
  switch (dispIdMember) {
    case DISPID_ProcessFlag:
    case DISPID_StepsCount: {
      // With cArgs 0 the index below would wrap around, so an empty list is refused first. With
      // cArgs 3 the first argument is rgvarg[2].
      if (!params || params->cArgs < 1 || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
      // The first argument stands last in the reversed array.
      const VARIANT& arg = params->rgvarg[params->cArgs - 1];
      LONG value = 0;
      if (arg.vt == VT_I4) {
        value = arg.lVal;
      } else {
        // The conversion writes to a VARIANT of its own, so the event source's argument stays
        // unchanged.
        VARIANT converted;
        VariantInit(&converted);
        const HRESULT hr = VariantChangeType(&converted, &arg, 0, VT_I4);
        if (FAILED(hr)) return hr;
        value = converted.lVal;
        VariantClear(&converted);
      }
      if (dispIdMember == DISPID_ProcessFlag)
        target_->ShowStatus(value);
      else
        target_->SetRange(value);
      return S_OK;
    }
    case DISPID_StepOver:
      target_->Step();
      // The target may have detached the sink inside Step.
      if (target_ && dataset_ && target_->AbortRequested()) dataset_->AbortProcess();
      return S_OK;
    // Unhandled event ids answer S_OK, so the event source does not take them for a failure.
    default:
      return S_OK;
  }
}

DatasetEventsConnection::DatasetEventsConnection(IKSDataset* dataset, ProgressTarget* target) : dataset_(dataset) {
  if (!dataset || !target) Raise(E_POINTER, {}, __FILE__, __LINE__);
  ComPtr<IConnectionPointContainer> container = dataset_.As<IConnectionPointContainer>();
  if (!container) Raise(E_NOINTERFACE, {}, __FILE__, __LINE__);
  KS_CHECK(container->FindConnectionPoint(DIID__IKSDatasetEvents, point_.Put()));
  if (!point_) Raise(CONNECT_E_NOCONNECTION, {}, __FILE__, __LINE__);
  sink_ = MakeObject<DatasetEventsSink>();
  sink_->Attach(target, dataset);
  DWORD cookie = 0;
  const HRESULT hr = point_->Advise(static_cast<IUnknown*>(sink_.Get()), &cookie);
  // The destructor does not run when a constructor throws, so the sink must be detached here
  // before Raise.
  if (FAILED(hr)) {
    sink_->Detach();
    Raise(hr, {}, __FILE__, __LINE__);
  }
  cookie_ = cookie;
}

void DatasetEventsConnection::Disconnect() noexcept {
  if (sink_) sink_->Detach();
  if (cookie_ && point_) point_->Unadvise(cookie_);
  // Clearing the cookie and the point makes a second call skip Unadvise.
  cookie_ = 0;
  point_ = nullptr;
}

}  // namespace ks_client
