/*
 * Holds the matrices of one dataset together with the links between them, its named properties and
 * its report templates, all in one State. A link is three codes: a matrix, a variable in it and
 * the vector matrix that variable leads to. After a load, RestoreLinks turns these codes into
 * pointers, and CheckLinkedRecords then relies on those pointers to check references and mend
 * counters. Removing a matrix checks first, opens the work storage next and destroys last. Long
 * work reports through the Fire methods, and a client's abort request waits in a flag until
 * TakeAbort collects it.
 */
#include "dataset/dataset.h"

#include <algorithm>
#include <cstdint>

#include "dataset/dataset_factory.h"
#include "files/paths.h"
#include "ks_interfaces/ks_child_code.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_results.h"
#include "report_adapters/matrix_report.h"
#include "streams/stream_io.h"
#include "text/text.h"

namespace tessel {

// The result is cleared before anything that can fail, so the caller finds null there after an
// error.
HRESULT CreateSessionDataset(IKSSession* parent, ComPtr<IKSDataset>* out) {
  *out = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<CKSDataset> d = MakeObject<CKSDataset>(parent);
    *out = ComPtr<IKSDataset>(static_cast<IKSDataset*>(d.Get()));
    return S_OK;
  });
}

// The session pointer is stored without adding a reference, and the destructor releases none.
// GetParent adds one for the pointer it hands out.
CKSDataset::CKSDataset(IKSSession* session)
    : session_(session), events_(static_cast<IConnectionPointContainer*>(this), DIID__IKSDatasetEvents) {
  state_.formatTag = _bstr_t(ks_format::kFormatTag);
  // The variables of a register run their formulas through the engine.
  InstallServerHooks();
}

CKSDataset::~CKSDataset() {
  ReleaseState(state_);
  events_.UnadviseAll();
}

// Takes the state as an argument, so it works on any State, not just the current one. Name,
// properties and flags stay as they are; the matrices, links, templates and work file go, with the
// work file closed last.
void CKSDataset::ReleaseState(State& s) {
  // Each matrix leaves the map before it is released, and forgets this
  // dataset, so that nothing it still reaches refers back to a dataset that
  // no longer holds it.
  std::map<LONG, ComPtr<CKSMatrix>> matrices;
  matrices.swap(s.matrices);
  for (auto& [code, m] : matrices)
    if (m) m->DetachChildren();
  matrices.clear();
  s.links.clear();
  if (s.templates) {
    // GetReportsTemplateSet hands out counted references, so a client may keep the set alive
    // longer than this state. Its parent pointer must be cleared before the reference here is
    // dropped.
    s.templates->SetParent(nullptr);
    s.templates = nullptr;
  }
  s.work.Close();
}

// --- Names --------------------------------------------------------------------

HRESULT CKSDataset::SetName(BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    // The second argument makes _bstr_t copy the string, so the caller still owns its own BSTR.
    state_.name = _bstr_t(bstrName, true);
    state_.modified = true;
    return S_OK;
  });
}

HRESULT CKSDataset::GetName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    *pbstrName = SysAllocStringView(state_.name.View());
    if (!*pbstrName) COM_THROW(E_OUTOFMEMORY);
    return S_OK;
  });
}

HRESULT CKSDataset::GetParent(IKSSession** ppiKSSession) {
  if (!ppiKSSession) return KS_E_NULL_POINTER;
  *ppiKSSession = session_;
  if (session_) session_->AddRef();
  return S_OK;
}

// Brings a file name to the form used for comparing source files. An empty name stays empty.
// "dir.v1/data" becomes "dir.v1/data.ks" before the canonical path is taken, because just the last
// component is searched for a dot; "data.txt" keeps its extension.
std::u16string CKSDataset::NormalizeFileName(std::u16string_view name) {
  if (name.empty()) return std::u16string(name);
  std::string path = text::Utf16ToUtf8(name);
  if (files::LastComponent(path).find('.') == std::string_view::npos) path += ".ks";
  std::string canonical = files::CanonicalPath(path);
  // When no canonical path can be had, the name goes on as given, with its extension, rather than
  // being lost.
  if (canonical.empty()) canonical = path;
  return text::Utf8ToUtf16(canonical);
}

HRESULT CKSDataset::GetSourceFileName(BSTR* pbstrFileName) {
  if (!pbstrFileName) return KS_E_NULL_POINTER;
  *pbstrFileName = nullptr;
  // Having no source file is not an error: the result is S_OK with a null string, so callers must
  // test the string as well as the result.
  if (!state_.hasSourceFile || state_.sourceFileName.empty()) return S_OK;
  *pbstrFileName = SysAllocStringView(state_.sourceFileName);
  return *pbstrFileName ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSDataset::GetWorkFileName(BSTR* pbstrFileName) {
  if (!pbstrFileName) return KS_E_NULL_POINTER;
  *pbstrFileName = nullptr;
  if (state_.work.Path().empty()) return S_OK;
  *pbstrFileName = SysAllocStringView(text::Utf8ToUtf16(state_.work.Path()));
  return *pbstrFileName ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSDataset::GetBootSize(LONG* pnBootSize) {
  if (!pnBootSize) return KS_E_NULL_POINTER;
  *pnBootSize = state_.bootSize;
  return S_OK;
}

HRESULT CKSDataset::SetBootSize(LONG nBootSize) {
  return ComMethodEdge([&]() -> HRESULT {
    if (nBootSize == state_.bootSize) return S_OK;
    state_.bootSize = nBootSize;
    // The matrices hold their own copy of the boot size, so a change is passed on to those already
    // here. Later ones get it in AddMatrixImpl.
    for (auto& [code, m] : state_.matrices)
      if (m) m->SetBootSize(nBootSize);
    return S_OK;
  });
}

HRESULT CKSDataset::IsModified(LONG* pnResult) {
  if (!pnResult) return KS_E_NULL_POINTER;
  *pnResult = 0;
  // A change inside a matrix is recorded in that matrix, not in state_.modified, so both places
  // have to be asked.
  bool modified = state_.modified;
  for (auto& [code, m] : state_.matrices)
    if (m && m->IsModified()) modified = true;
  *pnResult = modified ? 1 : 0;
  return S_OK;
}

HRESULT CKSDataset::AbortProcess() {
  // Nothing stops here. The flag is a request that stays set until TakeAbort reads it or
  // BeginRemoveProgress clears it.
  abort_ = true;
  return S_OK;
}

// --- Matrices -------------------------------------------------------------------

HRESULT CKSDataset::GetMatrixCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(state_.matrices.size());
  return S_OK;
}

// The code goes in and comes out through pnCode. It is set to 0 at once and gets the final code
// after the matrix is in the map, so a refused or failed call leaves 0 there.
HRESULT CKSDataset::AddMatrixImpl(LONG* pnCode, BSTR bstrName, ComPtr<CKSMatrix>* out) {
  LONG code = *pnCode;
  *pnCode = 0;
  if (code > 0 && state_.matrices.contains(code)) return KS_S_CODE_IN_USE;
  ComPtr<CKSMatrix> m = MakeObject<CKSMatrix>();
  m->CreateContextManager();
  // The code is settled before the map is touched, so a failure here leaves the dataset without a
  // half-added matrix.
  COM_CHECK(ChooseChildCode(code, state_.matrices));
  state_.matrices[code] = m;
  *pnCode = code;
  m->SetParent(this);
  m->SetCode(code);
  m->SetBootSize(state_.bootSize);
  if (bstrName) m->SetName(bstrName);
  state_.modified = true;
  *out = m;
  return S_OK;
}

HRESULT CKSDataset::AddMatrix(LONG* pnCode, BSTR bstrName, IKSMatrix** ppiKSMatrix) {
  if (!pnCode || !ppiKSMatrix) return KS_E_NULL_POINTER;
  *ppiKSMatrix = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<CKSMatrix> m;
    HRESULT hr = AddMatrixImpl(pnCode, bstrName, &m);
    // The test is for S_OK exactly: with KS_S_CODE_IN_USE no matrix was made and m is null. Detach
    // passes the reference held by m to the caller, so no AddRef is needed.
    if (hr == S_OK) *ppiKSMatrix = static_cast<IKSMatrix*>(m.Detach());
    return hr;
  });
}

HRESULT CKSDataset::GetMatrix(LONG nCode, IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  *ppiKSMatrix = nullptr;
  auto it = state_.matrices.find(nCode);
  if (it == state_.matrices.end()) return KS_S_NOT_FOUND;
  if (!it->second) return KS_E_NULL_OBJECT;
  *ppiKSMatrix = it->second.Get();
  (*ppiKSMatrix)->AddRef();
  return S_OK;
}

// The pointer returned carries no reference of its own. Code that goes on using the matrix after
// it may have left the map must hold a ComPtr, as DropMatrix does.
CKSMatrix* CKSDataset::FindMatrix(LONG code) const {
  auto it = state_.matrices.find(code);
  return it == state_.matrices.end() ? nullptr : it->second.Get();
}

HRESULT CKSDataset::GetFirstMatrix(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  // The position belongs to the dataset, not to the caller, so GetFirstMatrix and GetNextMatrix
  // serve one walk at a time.
  return matrixPosition_.GetFirst(
      state_.matrices, [&] { *ppiKSMatrix = nullptr; },
      [&](auto it) -> HRESULT {
        if (!it->second) return KS_E_NULL_OBJECT;
        *ppiKSMatrix = it->second.Get();
        (*ppiKSMatrix)->AddRef();
        return S_OK;
      });
}

HRESULT CKSDataset::GetNextMatrix(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  return matrixPosition_.GetNext(
      state_.matrices, [&] { *ppiKSMatrix = nullptr; },
      [&](auto it) -> HRESULT {
        if (!it->second) return KS_E_NULL_OBJECT;
        *ppiKSMatrix = it->second.Get();
        (*ppiKSMatrix)->AddRef();
        return S_OK;
      });
}

HRESULT CKSDataset::RemoveMatrix(LONG nCode) {
  return ComMethodEdge([&]() -> HRESULT {
    auto it = state_.matrices.find(nCode);
    if (it == state_.matrices.end()) return KS_S_NOT_FOUND;
    if (!it->second) return KS_E_NULL_OBJECT;
    CKSMatrix* m = it->second.Get();
    // A vector matrix belongs to a vector variable of another matrix. Removing it by itself would
    // leave that variable pointing at nothing.
    if (m->Flags() & MF_VECTOR) return KS_S_FORBIDDEN;
    // Every variable, and everything below the matrix's vector variables, is
    // checked before anything is destroyed.
    if (HRESULT hr = m->CheckRemovable(); hr != S_OK) return hr;
    // Opening the work storage can throw KS_E_NO_STORAGE. Doing it here, before DropMatrix, means
    // such a failure comes while the matrix is still whole.
    GetWorkStorage();
    DropMatrix(nCode);
    return S_OK;
  });
}

// Makes no check of its own, unlike RemoveMatrix; the caller must know that the matrix may go. The
// local reference keeps the matrix alive after it leaves the map, until DetachChildren has run.
void CKSDataset::DropMatrix(LONG code) {
  auto it = state_.matrices.find(code);
  if (it == state_.matrices.end()) return;
  ComPtr<CKSMatrix> m = it->second;
  if (m) {
    m->RemoveEverything();
    m->DestroyStorage(GetWorkStorage());
  }
  // Erasing by code does nothing if the entry has already gone while the contents were being
  // removed.
  state_.matrices.erase(code);
  if (m) m->DetachChildren();
  state_.modified = true;
}

// The work storage is created at the first need. Failure is thrown, not returned, so a caller has
// to run where exceptions are turned into results.
IStorage* CKSDataset::GetWorkStorage() {
  if (!state_.work.IsOpen()) {
    HRESULT hr = state_.work.CreateEmpty(state_.hasSourceFile ? state_.sourceFileName : std::u16string());
    if (FAILED(hr)) COM_THROW(KS_E_NO_STORAGE);
  }
  return state_.work.Storage();
}

// --- Links ------------------------------------------------------------------------

void CKSDataset::AddLink(LONG matrix, LONG variable, LONG vectorMatrix) {
  state_.links.push_back(Link{matrix, variable, vectorMatrix});
  state_.modified = true;
}

void CKSDataset::RemoveLink(LONG matrix, LONG variable, LONG vectorMatrix) {
  auto it = std::find(state_.links.begin(), state_.links.end(), Link{matrix, variable, vectorMatrix});
  if (it != state_.links.end()) state_.links.erase(it);
  state_.modified = true;
}

// The new code must be free: the assignment below would replace a matrix already stored under it.
void CKSDataset::ChangeMatrixCode(LONG oldCode, LONG newCode) {
  auto it = state_.matrices.find(oldCode);
  if (it == state_.matrices.end()) return;
  ComPtr<CKSMatrix> m = std::move(it->second);
  state_.matrices.erase(it);
  state_.matrices[newCode] = std::move(m);
  for (Link& l : state_.links) {
    if (l.vectorMatrix == oldCode) {
      l.vectorMatrix = newCode;
      break;
    }
  }
  state_.modified = true;
}

// Lists the vector matrices below a matrix, without the matrix itself. With links 1 to 5, 5 to 7
// and 1 to 6, starting from 1 gives 5, 7, 6.
std::vector<LONG> CKSDataset::CollectVectorMatrices(LONG matrix) const {
  std::vector<LONG> out;
  // Depth first in link order; a link that leads back into the walk is not
  // followed again.
  std::vector<LONG> stack{matrix};
  // A lambda cannot call itself by name, so it receives itself as the first argument.
  auto visit = [&](auto&& self, LONG m) -> void {
    for (const Link& l : state_.links) {
      if (l.matrix != m) continue;
      if (std::find(out.begin(), out.end(), l.vectorMatrix) != out.end() || l.vectorMatrix == matrix) continue;
      out.push_back(l.vectorMatrix);
      self(self, l.vectorMatrix);
    }
  };
  visit(visit, matrix);
  return out;
}

// Needs the matrices and their variables loaded already. The first pass sets the pointers, the
// second checks the chains of owners, and the third joins back links, which needs the vector
// matrices set by the first. Damage found on the way is thrown as KS_E_BROKEN_LINK.
void CKSDataset::RestoreLinks() {
  for (const Link& l : state_.links) {
    CKSMatrix* m = FindMatrix(l.matrix);
    CKSVariable* v = m ? m->FindVariable(l.variable) : nullptr;
    if (!v) COM_THROW(KS_E_BROKEN_LINK);
    if (v->Type() & VT_VALUES_VECTOR) {
      CKSMatrix* vm = FindMatrix(l.vectorMatrix);
      // One vector matrix per vector variable, and one owner per vector
      // matrix.
      if (!vm || !(vm->Flags() & MF_VECTOR) || vm->LinkVariable() || v->VectorMatrix()) COM_THROW(KS_E_BROKEN_LINK);
      vm->SetLinkVariable(v);
      v->SetVectorMatrix(vm);
    }
  }
  // A chain without a loop has fewer steps than there are matrices. With 3 matrices it has at most
  // 2, while a loop goes on to step 4 and is caught.
  const std::size_t limit = state_.matrices.size();
  for (auto& [code, m] : state_.matrices) {
    if ((m->Flags() & MF_VECTOR) && !m->LinkVariable()) COM_THROW(KS_E_BROKEN_LINK);
    // The owners above a vector matrix end at a matrix that is no vector
    // matrix: a chain that comes round again is damage.
    std::size_t steps = 0;
    for (CKSVariable* link = m->LinkVariable(); link; link = link->Parent()->LinkVariable())
      if (++steps > limit) COM_THROW(KS_E_BROKEN_LINK);
  }
  // A vector variable's stored back-link code names the back-link variable
  // of its vector matrix.
  for (const Link& l : state_.links) {
    // Neither lookup is tested for null because the first pass has already thrown for a link whose
    // matrix or variable is missing.
    CKSVariable* v = FindMatrix(l.matrix)->FindVariable(l.variable);
    CKSMatrix* vm = MatrixOf(v->VectorMatrix());
    if (vm && v->StoredBackLinkCode() > 0) {
      CKSVariable* b = vm->FindVariable(v->StoredBackLinkCode());
      if (b && (b->Type() & VT_BACKLINK)) {
        v->SetBackLinkVariable(b, false);
        // The back link refers to records of the owning matrix, so CheckLinkedRecords will measure
        // its references against that matrix's record count.
        b->SetVectorMatrix(FindMatrix(l.matrix));
      }
    }
  }
}

// Run this after RestoreLinks, since it finds the target of a variable through VectorMatrix. The
// callback may be empty; then the checks are the same, but no share is worked out.
void CKSDataset::CheckLinkedRecords(const std::function<void(double share)>& checked) {
  auto linked = [this](CKSVariable* v) -> CKSMatrix* {
    CKSMatrix* target = v ? MatrixOf(v->VectorMatrix()) : nullptr;
    return target && (v->IsVector() || v->IsBackLink()) ? target : nullptr;
  };
  // The share checked goes by the records of the variables checked (one
  // more each, for the variables without records).
  const auto work = [](CKSVariable* v) { return static_cast<double>(v->RecordCount()) + 1.0; };
  // The total has to be known before the first report. Variables of 99 and 299 records weigh 100
  // and 300: after the first the share is 0.25, and halfway through the second it is (100 + 150) /
  // 400 = 0.625.
  double count = 0;
  if (checked)
    for (auto& [code, m] : state_.matrices)
      for (auto& [vcode, v] : m->Variables()) count += linked(v.Get()) ? work(v.Get()) : 0;
  double done = 0;
  for (auto& [code, m] : state_.matrices) {
    for (auto& [vcode, v] : m->Variables()) {
      CKSMatrix* target = linked(v.Get());
      if (!target) continue;
      if (checked && done > 0) checked(done / count);
      // The share within a variable: a large one is checked in parts.
      std::function<void(double)> part;
      // The starting point is captured by value because done is raised below before
      // CheckReferences calls this function.
      if (checked)
        part = [&, before = done, size = work(v.Get())](double share) { checked((before + share * size) / count); };
      done += work(v.Get());
      const LONG limit = target->RecordCount();
      // Reference counts belong to the vector variable that owns the target matrix. A back link,
      // or a vector variable that is not the owner, just has its references checked against the
      // limit.
      if (!v->IsVector() || target->LinkVariable() != v.Get()) {
        v->CheckReferences(limit, nullptr, part);
        continue;
      }
      // The counts of a large matrix (millions of records) in room that is
      // touched as the references come (CheckReferences steps), not all at
      // once before the first.
      CellArray<LONG> counted = ZeroedCellArray<LONG>(static_cast<std::size_t>(limit));
      v->CheckReferences(limit, counted.data(), part);
      // A counter is its references, with the mark of a fixed record beside
      // them; a counter that says anything else is replaced by the
      // references there are. The mark is kept apart in the file, so it
      // stays unless the word itself is damaged (negative).
      const std::vector<LONG>& stored = target->Counters();
      // The sizes must agree before holds may index both arrays.
      if (stored.size() != counted.size()) COM_THROW(KS_E_BROKEN_LINK);
      const auto holds = [&](std::size_t i) { return CKSMatrix::RefCount(stored[i]) == counted[i] && stored[i] >= 0; };
      std::size_t i = 0;
      while (i < counted.size() && holds(i)) ++i;
      // With nothing to mend, the loaded counters stay in place and no copy is made.
      if (i == counted.size()) continue;
      std::vector<LONG> counters(stored.size());
      // Stored 2 and 5 against counted 2 and 4 gives 2 and 4. If the 5 carried the fixed mark in a
      // matrix with MF_UNIQUE_RECORD, the new 4 carries it too.
      for (i = 0; i < counted.size(); ++i) {
        counters[i] = holds(i) ? stored[i] : counted[i];
        if (!holds(i) && stored[i] >= 0 && (target->Flags() & MF_UNIQUE_RECORD) && CKSMatrix::IsFixed(stored[i]))
          counters[i] |= CKSMatrix::kFixedRecord;
      }
      target->ReplaceLoadedCounters(std::move(counters));
    }
  }
}

// --- Properties -----------------------------------------------------------------

HRESULT CKSDataset::SetProperty(BSTR bstrName, const VARIANT& vtProperty) {
  return ComMethodEdge([&]() -> HRESULT {
    if (SysStringLen(bstrName) == 0 || vtProperty.vt == VT_EMPTY) return KS_S_EMPTY_ARGUMENT;
    // A value that the stream cannot store is refused here, when it is set, rather than at a later
    // save.
    if (!CStreamIO::IsStorable(vtProperty)) return KS_S_FORBIDDEN;
    // The value is copied before the list changes, so a failed copy leaves the old property
    // intact.
    _variant_t copy(vtProperty);
    // The flag says that the list is not empty. It is set with the first property and cleared by
    // RemoveProperty and RemoveAllProperty when none is left.
    if (state_.properties.empty()) state_.flags |= ks_format::kDatasetHasProperties;
    for (Property& p : state_.properties) {
      if (p.name.View() == BstrView(bstrName)) {
        // Replacing the value in place keeps the property's index for GetPropertyByIndex.
        p.value = std::move(copy);
        state_.modified = true;
        return S_OK;
      }
    }
    state_.properties.push_back(Property{_bstr_t(bstrName, true), std::move(copy)});
    state_.modified = true;
    return S_OK;
  });
}

HRESULT CKSDataset::GetProperty(BSTR bstrName, VARIANT* pvtProperty) {
  if (!pvtProperty) return KS_E_NULL_POINTER;
  if (SysStringLen(bstrName) == 0) return KS_S_EMPTY_ARGUMENT;
  return ComMethodEdge([&]() -> HRESULT {
    // The caller must pass an initialised VARIANT, since its old content is released here. When
    // the name is not found it is left empty.
    COM_CHECK(VariantClear(pvtProperty));
    for (const Property& p : state_.properties)
      if (p.name.View() == BstrView(bstrName)) return VariantCopy(pvtProperty, &p.value);
    return KS_S_NOT_FOUND;
  });
}

HRESULT CKSDataset::GetPropertyCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(state_.properties.size());
  return S_OK;
}

HRESULT CKSDataset::GetPropertyByIndex(LONG nIndex, BSTR* pbstrName, VARIANT* pvtProperty) {
  if (pbstrName) *pbstrName = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    if (pvtProperty) COM_CHECK(VariantClear(pvtProperty));
    // The index counts from 1, so index 1 is properties[0]. Either output pointer may be null when
    // the caller wants just the other part.
    if (nIndex < 1 || nIndex > static_cast<LONG>(state_.properties.size())) return KS_E_BAD_INDEX;
    const Property& p = state_.properties[nIndex - 1];
    if (pvtProperty) COM_CHECK(VariantCopy(pvtProperty, &p.value));
    if (pbstrName) {
      *pbstrName = p.name.copy();
      // A null copy means lack of memory unless the stored name is itself null. The value already
      // copied is then cleared, so the caller is not left with half a result.
      if (!*pbstrName && !p.name.IsNull()) {
        if (pvtProperty) VariantClear(pvtProperty);
        return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  });
}

HRESULT CKSDataset::RemoveProperty(BSTR bstrName) {
  if (SysStringLen(bstrName) == 0) return KS_S_EMPTY_ARGUMENT;
  auto& props = state_.properties;
  auto end = std::remove_if(props.begin(), props.end(),
                            [&](const Property& p) { return p.name.View() == BstrView(bstrName); });
  // Removing a name that is not there still returns S_OK, but does not mark the dataset modified.
  if (end != props.end()) {
    props.erase(end, props.end());
    state_.modified = true;
  }
  if (props.empty()) state_.flags &= ~ks_format::kDatasetHasProperties;
  return S_OK;
}

HRESULT CKSDataset::RemoveAllProperty() {
  if (!state_.properties.empty()) {
    state_.properties.clear();
    state_.flags &= ~ks_format::kDatasetHasProperties;
    state_.modified = true;
  }
  return S_OK;
}

HRESULT CKSDataset::GetReportsTemplateSet(IKSReportsTemplateSet** ppiKSReportsTemplateSet) {
  if (!ppiKSReportsTemplateSet) return KS_E_NULL_POINTER;
  *ppiKSReportsTemplateSet = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    // The set is made at the first request, so merely asking for it can mark the dataset modified.
    if (!state_.templates) {
      ComPtr<CKSReportsTemplateSet> set = MakeObject<CKSReportsTemplateSet>();
      set->SetParent(this);
      state_.templates = set;
      state_.flags |= ks_format::kDatasetHasTemplates;
      state_.modified = true;
    }
    *ppiKSReportsTemplateSet = state_.templates.Get();
    (*ppiKSReportsTemplateSet)->AddRef();
    return S_OK;
  });
}

// --- Events -----------------------------------------------------------------------

HRESULT CKSDataset::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  if (riid != DIID__IKSDatasetEvents) return CONNECT_E_NOCONNECTION;
  *ppCP = &events_;
  events_.AddRef();
  return S_OK;
}

void CKSDataset::FireProcessFlag(LONG flag) {
  // VT_I4 holds a plain number, so the variant needs no VariantClear after the event.
  VARIANT arg;
  arg.vt = VT_I4;
  arg.lVal = flag;
  events_.Fire(DISPID_ProcessFlag, &arg, 1);
}

void CKSDataset::FireStepsCount(LONG count) {
  VARIANT arg;
  arg.vt = VT_I4;
  arg.lVal = count;
  events_.Fire(DISPID_StepsCount, &arg, 1);
}

void CKSDataset::FireStepOver() { events_.Fire(DISPID_StepOver); }

// Reading the request also clears it, so one abort stops one process and does not carry over to
// the next.
bool CKSDataset::TakeAbort() {
  bool a = abort_;
  abort_ = false;
  return a;
}

void CKSDataset::BeginRemoveProgress(LONG matrix) {
  // An old request is dropped before the first event goes out, so an abort made by a listener
  // during that event is kept.
  abort_ = false;
  FireProcessFlag(PF_REMOVING);
  LONG steps = 0;
  std::vector<LONG> all{matrix};
  for (LONG c : CollectVectorMatrices(matrix)) all.push_back(c);
  // A step per variable, and about one per part of each long pass: over a
  // column's cells, over the references renumbered in the parent, over the
  // references of a back link rebuilt. The passes over the parent's
  // references step by the parent's cells and references, not by the
  // records referred to: a few shared records may be referred to by
  // millions of cells, a cell may hold many references.
  const auto parts = [](std::int64_t records, std::size_t part) {
    // The division rounds down: 250 records in parts of 100 give 2 steps, and 99 give none. The
    // cap keeps the result within a LONG for very large counts.
    return static_cast<LONG>(std::min<std::int64_t>(records / static_cast<std::int64_t>(part), 1 << 24));
  };
  for (LONG c : all) {
    CKSMatrix* m = FindMatrix(c);
    if (!m || m->RecordCount() <= 0) continue;
    const LONG records = m->RecordCount();
    // For example, 4 variables and records enough for 2 parts give 3 * 2 + 4 * (1 + 2) + 2 = 20
    // steps.
    const auto variables = static_cast<LONG>(m->Variables().size());
    // The passes that work out what goes, then those over the cells.
    steps += 3 * parts(records, kCellsPart) + variables * (1 + parts(records, kCellsPart)) +
             parts(records, kCellsPart);
    // A matrix with an owning variable costs more, since the references held in the parent's cells
    // change too; a back link adds its own rebuilding.
    if (CKSVariable* link = m->LinkVariable()) {
      // The references dropped by the parent's records removed, then
      // renumbered over the parent's cells.
      const std::int64_t refs = m->ReferenceCount();
      const std::int64_t cells = link->Parent() ? link->Parent()->RecordCount() : 0;
      steps += parts(refs + cells, kCellsPart) + parts(refs + cells, kCellsPart);
      if (link->BackLinkVariable()) steps += parts(std::max<std::int64_t>(refs, records), CKSVariable::kLinksPart);
    }
  }
  FireStepsCount(steps);
}

bool CKSDataset::FileOpenElsewhere(std::u16string_view normalized) {
  // Without a session that can look up datasets by file, the answer is false. The name must
  // already have the form NormalizeFileName gives, and finding this dataset itself does not count.
  auto* session = dynamic_cast<CDatasetOwner*>(session_);
  if (!session) return false;
  // A session never has two datasets with one source file (Load and Save
  // refuse that), so the first match is the only one.
  IKSDataset* found = session->FindDatasetByFile(normalized);
  return found && found != static_cast<IKSDataset*>(this);
}

}  // namespace tessel
