/*
 * Maps class ids to creation functions and hands out class factories for them. GetClassObject
 * looks the id up with FindClass and wraps the entry's function in a new ClassFactory, whose
 * CreateInstance calls it with the requested interface. LockServer changes the module's lock
 * count, and CanUnloadNow reads it.
 */
#include "module.h"

#include "context_manager.h"
#include "dataset.h"
#include "ks_interfaces/ks_guids.h"
#include "matrix.h"
#include "partition.h"
#include "record.h"
#include "report.h"
#include "report_cell.h"
#include "template_set.h"
#include "session.h"
#include "variable.h"
#include "session_manager.h"

namespace tessel {
namespace {

// Holds nothing but a creation function, so one class serves every entry of the table.
class ClassFactory : public ComObject<ClassFactory, IClassFactory> {
 public:
  explicit ClassFactory(CreateFn create) : create_(create) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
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

// A class can be created by id only if it is listed here. The session manager has its own creation
// function; the others share the template.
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
  if (!entry) return CLASS_E_CLASSNOTAVAILABLE;
  // The temporary pointer holds the factory during QueryInterface. On success the caller's
  // reference keeps it alive; on failure it is destroyed here.
  return ComMethodEdge([&] { return MakeObject<ClassFactory>(entry->create)->QueryInterface(riid, ppv); });
}

HRESULT CanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

void ShutdownModule() { CKSSessionManager::DestroyInstance(); }

}  // namespace tessel
