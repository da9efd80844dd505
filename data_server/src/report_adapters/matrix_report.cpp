#include "report_adapters/matrix_report.h"

#include <memory>
#include <unordered_map>

#include "com/variant.h"
#include "formula_adapters/formula_session.h"
#include "formula_adapters/server_formula_hook.h"
#include "ks_interfaces/ks_results.h"
#include "matrices/matrix.h"
#include "variables/variable.h"

namespace tessel {
namespace {

// The sessions of live reports, by the session (owner of the report's base
// matrix view).
std::unordered_map<CFormulaSession*, std::unique_ptr<CFormulaSession>>& ReportSessions() {
  static auto* sessions = new std::unordered_map<CFormulaSession*, std::unique_ptr<CFormulaSession>>();
  return *sessions;
}

}  // namespace

HRESULT CreateMatrixReport(CKSMatrix* matrix, IKSReport** report) {
  if (!report) return KS_E_NULL_POINTER;
  *report = nullptr;
  if (!matrix) return E_INVALIDARG;
  CFormulaSession* raw = nullptr;
  try {
    auto session = std::make_unique<CFormulaSession>();
    raw = session.get();
    ReportSessions().emplace(raw, std::move(session));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  CKSMatrixHost* host = nullptr;
  try {
    host = raw->Matrix(matrix);
  } catch (const std::bad_alloc&) {
    ReportSessions().erase(raw);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = CreateKSReport(static_cast<IKSMatrix*>(matrix), host, report);
  // Without a report nobody will release the session.
  if (!*report) ReportSessions().erase(raw);
  return hr;
}

void InstallServerHooks() {
  InstallServerFormulaHook();
  SetMatrixReportFn(&CreateMatrixReport);
}

long LiveMatrixReports() { return static_cast<long>(ReportSessions().size()); }

// --- CKSMatrixHost as a ReportMatrix ---------------------------------------------------

LONG CKSMatrixHost::Code() { return matrix_->Code(); }

HRESULT CKSMatrixHost::CurrentCount(LONG* count) {
  *count = 0;
  CKSContextManager* cm = matrix_->ContextManager();
  if (!cm) return KS_E_NULL_POINTER;
  *count = cm->CurrentCount();
  return S_OK;
}

LONG CKSMatrixHost::NextInCurrent(LONG record) {
  CKSContextManager* cm = matrix_->ContextManager();
  return cm ? cm->NextCurrent(record) : 0;
}

const std::uint32_t* CKSMatrixHost::CurrentBits(LONG* records) {
  *records = 0;
  CKSContextManager* cm = matrix_->ContextManager();
  if (!cm || cm->IsUniversal()) return nullptr;
  const CRecordBits& bits = cm->CurrentBits();
  if (bits.Words() == 0) return nullptr;
  *records = bits.Records();
  return bits.Data().data();
}

ReportVariable* CKSMatrixHost::ResolveVariable(IKSVariable* variable) {
  auto* v = dynamic_cast<CKSVariable*>(variable);
  // Only variables of this matrix's dataset (a variable without parent, or
  // of a matrix the dataset let go, is no longer one).
  if (!v || !v->Parent()) return nullptr;
  if (v->Parent() != matrix_ && (!matrix_->Parent() || v->Dataset() != matrix_->Parent())) return nullptr;
  try {
    return session_->Variable(v);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void CKSMatrixHost::ReportReleased() {
  auto& sessions = ReportSessions();
  auto it = sessions.find(session_);
  if (it == sessions.end()) return;
  // Destroys this view with the session: nothing may touch `this` after.
  std::unique_ptr<CFormulaSession> session = std::move(it->second);
  sessions.erase(it);
  session.reset();
}

void CKSMatrixHost::CallEnded() { session_->DropProgress(); }

// --- CKSVariableHost as a ReportVariable -----------------------------------------------

LONG CKSVariableHost::Code() { return variable_->Code(); }

LONG CKSVariableHost::Flags() {
  LONG flags = 0;
  variable_->GetFlags(&flags);
  return flags;
}

std::u16string CKSVariableHost::Name() {
  _bstr_t name;
  if (variable_->GetName(name.GetAddress()) != S_OK) return {};
  return name.Str();
}

HRESULT CKSVariableHost::Calculate() { return variable_->Calculate(); }

HRESULT CKSVariableHost::GetValueCodes(std::vector<ReportValueCode>* values) {
  values->clear();
  if (!(variable_->Type() & VT_SELECT)) return S_OK;
  // Read from the dictionary itself: the variable's public enumeration
  // belongs to its clients, who may be walking it around this call.
  return ComMethodEdge([&]() -> HRESULT {
    const CValueDictionary& dict = variable_->Dictionary();
    values->reserve(dict.Count());
    for (LONG code : dict.Codes()) {
      ReportValueCode entry;
      entry.code = code;
      if (const CValueEntry* e = dict.Find(code)) entry.flags = e->flags;
      values->push_back(entry);
    }
    return S_OK;
  });
}

HRESULT CKSVariableHost::GetValueText(LONG code, std::u16string* text) {
  text->clear();
  return ComMethodEdge([&]() -> HRESULT {
    _variant_t value;
    HRESULT hr = variable_->GetValue(code, &value);
    // No dictionary or no such code: the header stays empty.
    if (hr != S_OK) return FAILED(hr) ? hr : KS_S_NOT_FOUND;
    if (value.vt == VT_EMPTY) return S_OK;  // an entry holding zero
    _variant_t converted;
    hr = VariantChangeType(&converted, &value, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    *text = BstrView(converted.bstrVal);
    return S_OK;
  });
}

ReportVariable* CKSVariableHost::FirstValueDictator() {
  ComPtr<IKSVariable> dictator;
  if (variable_->GetDictateVariable(VF_DEPENDENT_VALUE, 1, dictator.Put()) != S_OK) return nullptr;
  auto* v = dynamic_cast<CKSVariable*>(dictator.Get());
  try {
    return v ? session_->Variable(v) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace tessel
