/*
 * Serves class factories for the classes in a fixed table. GetClassObject looks the CLSID up with
 * FindClass and wraps the row's creation function in a new ClassFactory, whose CreateInstance
 * later runs that function. The session manager's row hands out the process-wide object; the other
 * rows make a new one on each call. Whether the module may unload depends on one lock count, which
 * LockServer also moves.
 */
#include "session/class_table.h"

#include "contexts/context_manager.h"
#include "contexts/partition.h"
#include "dataset/dataset.h"
#include "ks_interfaces/ks_guids.h"
#include "matrices/matrix.h"
#include "report/report.h"
#include "report/report_cell.h"
#include "report_adapters/matrix_report.h"
#include "report_adapters/reports_template_set.h"
#include "session/session.h"
#include "session/session_manager.h"
#include "variables/record.h"
#include "variables/variable.h"

namespace tessel {
namespace {

class ClassFactory : public ComObject<ClassFactory, IClassFactory> {
 public:
  explicit ClassFactory(CreateFn create) : create_(create) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The creation functions take no outer object, so aggregation is refused before one is called.
    if (outer) return CLASS_E_NOAGGREGATION;
    return create_(riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ModuleLock();
    else
      ModuleUnlock();
    return S_OK;
  }

 private:
  CreateFn create_;
};

const ClassEntry kClasses[] = {
    {&CLSID_KSSessionManager, &CKSSessionManager::CreateForFactory},
    {&CLSID_KSSession, &CreateForFactory<CKSSession>},
    {&CLSID_KSDataset, &CreateForFactory<CKSDataset>},
    {&CLSID_KSMatrix, &CreateForFactory<CKSMatrix>},
    {&CLSID_KSVariable, &CreateForFactory<CKSVariable>},
    {&CLSID_KSRecord, &CreateForFactory<CKSRecord>},
    {&CLSID_KSPartition, &CreateForFactory<CKSPartition>},
    {&CLSID_KSContextManager, &CreateForFactory<CKSContextManager>},
    {&CLSID_KSReport, &CreateForFactory<CKSReport>},
    {&CLSID_KSReportsCell, &CreateForFactory<CKSReportsCell>},
    {&CLSID_KSReportsTemplateSet, &CreateForFactory<CKSReportsTemplateSet>},
    {&CLSID_KSReportsTemplate, &CreateForFactory<CKSReportsTemplate>},
};

}  // namespace

// ModuleLock, ModuleUnlock and ModuleLockCount: module_lock.cpp.

const ClassEntry* FindClass(REFCLSID clsid) {
  for (const ClassEntry& e : kClasses)
    if (*e.clsid == clsid) return &e;
  return nullptr;
}

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  const ClassEntry* entry = FindClass(rclsid);
  // An unknown CLSID leaves here with a null result and without installing the hooks.
  if (!entry) return CLASS_E_CLASSNOTAVAILABLE;
  // Objects made for clients run their formulas through the engine.
  InstallServerHooks();
  // The local reference to the new factory ends with this statement, so the one QueryInterface
  // adds keeps it alive. For an interface it lacks, the factory is destroyed here.
  return ComMethodEdge([&] { return MakeObject<ClassFactory>(entry->create)->QueryInterface(riid, ppv); });
}

// S_FALSE is a success code too, so a caller has to compare with S_OK instead of using SUCCEEDED.
HRESULT CanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

void ShutdownModule() { CKSSessionManager::DestroyInstance(); }

}  // namespace tessel
