// CKXConvertor: the dispatch of Convert to the routines, and the events.
#include <cstdio>
#include <exception>
#include <string>

#include "com/com_error.h"
#include "com/dispatch.h"
#include "com/variant.h"
#include "convertor/quorin.h"
#include "jet/jet_exporter.h"
#include "odbc_import.h"
#include "pernix40.h"
#include "jet/jet_writer.h"
#include "ks_client/errors.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"

// C linkage keeps the two entry points under their plain names, and default visibility keeps them
// exported even if the library is built with hidden symbols.
#define QUORIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace quorin {
namespace {

// A plain int with no lock, so it relies on objects being created, locked and released on one
// thread at a time.
int g_objects = 0;  // live objects and server locks of the module

// One conversion's settings, sinks and sites. The two event interfaces are private bases: the
// exporter and the importer get this object as their event receiver, while clients cannot convert
// the class to them.
class CKXConvertor final : public ComObject<CKXConvertor, IKXConvertor, ISupportErrorInfo, IConnectionPointContainer,
                                             IKXConvertorSite>,
                           private IJetExportEvents,
                           private OdbcImportEvents {
 public:
  CKXConvertor() : events_(static_cast<IConnectionPointContainer*>(this), DIID__IKXConvertorEvents) { ++g_objects; }
  // The sinks are let go before the count falls, so the module does not report itself free while
  // this object still holds them.
  ~CKXConvertor() override {
    events_.UnadviseAll();
    --g_objects;
  }

  // IDispatch: the convertor is driven through its vtable; late binding is
  // not offered.
  HRESULT Invoke(com::DISPID, const DISPPARAMS*, VARIANT*) override { return E_NOTIMPL; }

  HRESULT SetProperties(com::LONG formats, com::LONG options) override {
    // The two words are cut out in place, not shifted, so they compare directly with the FF_
    // constants: 0x20010 gives source 0x10 (FF_SRC_FOXPRO) and target 0x20000 (FF_TGT_MSJET).
    source_ = formats & FF_SRC_MASK;
    target_ = formats & FF_TGT_MASK;
    if (formats == 0) return E_FAIL;
    async_ = options & CP_SYNC_MASK;
    options_ = options;
    return S_OK;
  }

  HRESULT Convert(com::BSTR fileName, IUnknown* pDataset) override {
    // The dataset is asked for before anything else, and the ComPtr holds its reference until the
    // routine has returned.
    ComPtr<IKSDataset> dataset;
    if (!pDataset || FAILED(pDataset->QueryInterface(uuidof<IKSDataset>(), dataset.PutVoid())) || !dataset)
      return E_NOINTERFACE;
    const std::string name = ks_client::Utf8(fileName);  // file names on disk are UTF-8
    const bool getData = options_ & CP_GET_DATA;
    switch (source_) {
      // FF_SRC_PERNIX_50 is 0, which is also the initial value of source_, so a convertor that was
      // given no properties arrives here. With a target other than FF_TGT_MSJET the answer is S_OK
      // and the dataset is not touched.
      case FF_SRC_PERNIX_50:
        if (target_ == FF_TGT_MSJET) return ExportToJet(name, dataset.Get(), getData) ? S_OK : E_FAIL;
        return S_OK;
      case FF_SRC_PERNIX_40:
        return ImportPernix40(name, dataset.Get(), getData) ? S_OK : E_FAIL;
      case FF_SRC_CLARION_VANTRELREG:
      case FF_SRC_DBASE:
      case FF_SRC_PARADOX:
      case FF_SRC_FOXPRO:
        // With a target word of 0 the source bit itself is the format: FF_SRC_PARADOX arrives in
        // the importer as 8 and chooses the Paradox driver there.
        return ImportFromOdbc(name, dataset.Get(), target_ ? target_ : source_, getData);
      case FF_SRC_MSJET:
        return S_OK;  // the MS Access import does nothing
      default:
        return S_OK;
    }
  }

  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == uuidof<IKXConvertor>() ? S_OK : S_FALSE;
  }

  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    if (riid != DIID__IKXConvertorEvents) return CONNECT_E_NOCONNECTION;
    // The reference added here belongs to the caller, who must release the connection point.
    events_.AddRef();
    *ppCP = &events_;
    return S_OK;
  }

  HRESULT SetPromptSite(IKXPromptSite* site) override {
    prompt_ = site;
    return S_OK;
  }

  HRESULT SetStopSite(IKXStopSite* site) override {
    stop_ = site;
    return S_OK;
  }

 private:
  // The events, to every advised sink; their answers are ignored.
  void FireProcessFlag(com::LONG flag) override { FireLong(DISPID_KX_PROCESS_FLAG, flag); }
  void FireStepsCount(com::LONG count) override { FireLong(DISPID_KX_STEPS_COUNT, count); }
  void FireStepOver() override { events_.Fire(DISPID_KX_STEP_OVER); }
  // Without a stop site the answer is false and the import runs to its end. An error code from the
  // site counts as a stop too, because only S_OK means go on.
  bool StopAsked() override { return stop_ && stop_->QueryContinue() != S_OK; }
  void FireLong(com::DISPID id, com::LONG value) {
    _variant_t arg(value, VT_I4);
    events_.Fire(id, &arg, 1);
  }

  void Show(const std::u16string& text) {
    if (prompt_) {
      prompt_->ShowMessage(ks_client::Bstr(text));
    } else {
      std::fprintf(stderr, "Quorin: %s\n", ks_client::Utf8(text).c_str());
    }
  }

  // The MS Access export. Its failures are shown here, one message each, and
  // give FALSE.
  bool ExportToJet(const std::string& name, IKSDataset* dataset, bool getData) {
    // The first handler that matches is taken, so the specific errors stand before std::exception.
    // Moving that one up would replace their texts with the general message if they derive from
    // it.
    try {
      CJetExporter exporter(this);
      // The warning is read after Export has returned and does not change the result: an export
      // with a warning can still give S_OK.
      const bool exported = exporter.Export(name, dataset, getData ? TRUE : FALSE);
      // Written, but the system did not confirm that it is safe on the disk.
      if (!exporter.Warning().empty()) Show(ks_client::Utf16(exporter.Warning()));
      return exported;
    } catch (const jet::Error& e) {
      Show(ks_client::Utf16(e.what()));
    } catch (const ks_client::ServerError& e) {
      Show(e.Text());
    } catch (const _com_error& e) {
      Show(ks_client::ServerErrorText(e.Error()));
    } catch (const std::exception&) {
      Show(u"Unknown error of export to MS Access database.");
    }
    return false;
  }

  // The 4.0-format import: the whole file is read and checked first, so a
  // damaged file is reported and leaves the dataset as it was.
  bool ImportPernix40(const std::string& name, IKSDataset* dataset, bool getData) {
    // Declared outside the try block because it is filled by Load in one block and used by Import
    // in the next, each with its own handling of failures.
    pernix40::Document doc;
    try {
      doc = pernix40::Load(name);
    } catch (const pernix40::FormatError& e) {
      Show(ks_client::Utf16(e.what()));
      return false;
    } catch (const std::exception&) {
      // For an error other than a format error the message is just the file name.
      Show(ks_client::Utf16(name));
      return false;
    }
    try {
      return pernix40::Import(doc, dataset, getData);
    } catch (const std::exception&) {
      return false;
    }
  }

  // The ODBC table import; its result is passed on, a stop as E_ABORT.
  HRESULT ImportFromOdbc(const std::string& folder, IKSDataset* dataset, com::LONG format, bool getData) {
    try {
      // The importer lives for one conversion, so its stop flag starts clear each time. It holds
      // this object's address twice, as event receiver and in the message callback, and must not
      // outlive the call.
      COdbcImporter importer(this, [this](const std::u16string& text) { Show(text); });
      if (importer.Import(folder, dataset, format, getData)) return S_OK;
      // Import gives false for a stop and for a failure alike; Stopped tells them apart.
      return importer.Stopped() ? E_ABORT : E_FAIL;
    } catch (const std::exception&) {
      return E_FAIL;
    }
  }

  ConnectionPoint events_;
  ComPtr<IKXPromptSite> prompt_;
  ComPtr<IKXStopSite> stop_;
  // The initial zeros mean the 5.0 source, no target and structure without data.
  com::LONG source_ = 0, target_ = 0, async_ = 0, options_ = 0;
};

// The factory counts itself like a convertor, so a client that holds just the factory keeps the
// module loaded.
class ConvertorFactory final : public ComObject<ConvertorFactory, IClassFactory> {
 public:
  ConvertorFactory() { ++g_objects; }
  ~ConvertorFactory() override { --g_objects; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    try {
      // The new object answers for riid itself, so an interface it does not have comes back as the
      // error of QueryInterface, with no list of interfaces to keep here.
      return MakeObject<CKXConvertor>()->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT LockServer(com::BOOL lock) override {
    // Locks share the counter with the objects, so each unlock must match an earlier lock. An
    // extra one would let the count reach 0 while an object is alive.
    g_objects += lock ? 1 : -1;
    return S_OK;
  }
};

}  // namespace
}  // namespace quorin

QUORIN_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Checked before a factory is made, so a request for another class creates nothing.
  if (rclsid != CLSID_KXConvertor) return CLASS_E_CLASSNOTAVAILABLE;
  try {
    return MakeObject<quorin::ConvertorFactory>()->QueryInterface(riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// S_OK needs a count of 0: no convertor, no factory and no server lock left.
QUORIN_EXPORT HRESULT DllCanUnloadNow() { return quorin::g_objects == 0 ? S_OK : S_FALSE; }
