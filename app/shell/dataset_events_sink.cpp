/*
 * Passes a dataset's COM events on to a ProgressTarget for as long as a scope object lives. The
 * DatasetEventsScope constructor finds the event connection point and advises a new sink; from
 * then on the source calls Invoke, which unpacks the argument and calls the target. The destructor
 * detaches the sink and ends the connection. The sink is reference counted and deletes itself, so
 * the scope only releases it.
 */
#include "shell/dataset_events_sink.h"

#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_events.h"

namespace shell {

HRESULT DatasetEventsSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == DIID__IKSDatasetEvents) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG DatasetEventsSink::AddRef() { return ++refs_; }

ULONG DatasetEventsSink::Release() {
  // Copied first, because refs_ no longer exists after delete this.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT DatasetEventsSink::GetTypeInfoCount(UINT* pctinfo) {
  if (pctinfo) *pctinfo = 0;
  return S_OK;
}

HRESULT DatasetEventsSink::GetTypeInfo(UINT iTInfo, void** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return iTInfo == 0 ? S_OK : DISP_E_BADINDEX;
}

HRESULT DatasetEventsSink::GetIDsOfNames(REFIID riid, UINT cNames, DISPID* rgDispId) {
  if (riid != kIidNull) return DISP_E_UNKNOWNINTERFACE;
  if (rgDispId && cNames > 0) rgDispId[0] = 0;
  return E_NOTIMPL;
}

HRESULT DatasetEventsSink::Invoke(DISPID dispIdMember, const DISPPARAMS* pDispParams, VARIANT*) {
  LONG argument = 0;
  if (dispIdMember == DISPID_StepsCount || dispIdMember == DISPID_ProcessFlag) {
    // Checked before the target, so a malformed call fails even with no target set.
    if (!pDispParams || pDispParams->cArgs == 0 || !pDispParams->rgvarg) return DISP_E_BADPARAMCOUNT;
    // The only argument is the last in the reversed array.
    const VARIANT& in = pDispParams->rgvarg[pDispParams->cArgs - 1];
    if (in.vt == VT_I4) {
      argument = in.lVal;
    } else {
      VARIANT converted;
      VariantInit(&converted);
      // Other types are coerced: a VT_BSTR "12" becomes 12, while text that is no number returns
      // the error and the target hears nothing.
      HRESULT hr = VariantChangeType(&converted, &in, 0, VT_I4);
      if (FAILED(hr)) return hr;
      argument = converted.lVal;
      VariantClear(&converted);
    }
  }
  if (!target_) return S_OK;
  switch (dispIdMember) {
    case DISPID_StepOver:
      target_->stepOver();
      break;
    case DISPID_StepsCount:
      target_->stepsCount(argument);
      break;
    case DISPID_ProcessFlag:
      target_->processFlag(argument);
      break;
    default:
      break;
  }
  return S_OK;
}

DatasetEventsScope::DatasetEventsScope(IUnknown* source, ProgressTarget* target) {
  if (!source) return;
  IConnectionPointContainer* container = nullptr;
  if (FAILED(source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) ||
      !container)
    return;
  HRESULT hr = container->FindConnectionPoint(DIID__IKSDatasetEvents, &point_);
  container->Release();
  if (FAILED(hr) || !point_) {
    point_ = nullptr;
    return;
  }
  DatasetEventsSink* sink = DatasetEventsSink::Create(target);
  sink->AddRef();  // our own until Advise has taken one
  DWORD cookie = 0;
  // A zero cookie counts as no connection; point_ is then cleared, and the destructor has nothing
  // to undo.
  if (SUCCEEDED(point_->Advise(static_cast<IDispatch*>(sink), &cookie)) && cookie != 0) {
    cookie_ = cookie;
    sink_ = sink;
  } else {
    point_->Release();
    point_ = nullptr;
  }
  sink->Release();  // the connection point keeps it alive while advised
}

DatasetEventsScope::~DatasetEventsScope() {
  if (!point_) return;
  // Detach while the connection still holds its reference; after Unadvise the sink may be gone.
  if (sink_) sink_->detach();
  point_->Unadvise(cookie_);
  point_->Release();
}

}  // namespace shell
