// IKSDataset::Load and IKSDataset::ReloadData.
//
// Both work transactionally: the file is copied into a new work copy and
// read into a new state (Load) or into staged data (ReloadData); the
// dataset takes the result only when everything was read, and keeps what it
// had after any failure or abort. A damaged file thus never leaves a dataset
// half loaded.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "dataset/dataset.h"
#include "files/file_ops.h"
#include "ks_interfaces/ks_results.h"
#include "streams/storage_elements.h"
#include "streams/stream_io.h"
#include "text/text.h"

namespace tessel {
namespace {

ComPtr<IStream> OpenStream(IStorage* stg, const char16_t* name) {
  ComPtr<IStream> s;
  COM_CHECK(stg->OpenStream(name, nullptr, ks_format::kElementMode, 0, s.Put()));
  return s;
}

// The checks before a file is copied: it exists and can be read, and it can
// be examined as a compound file (a file that is not one passes here and
// fails when its copy is opened).
HRESULT CheckSourceFile(const std::string& path) {
  int e = files::CheckReadable(path);
  if (e == EACCES || e == EPERM) return STG_E_ACCESSDENIED;
  if (e != 0) return STG_E_FILENOTFOUND;
  if (FAILED(StgIsStorageFile(path.c_str()))) return S_FALSE;
  return S_OK;
}

struct Header {
  LONG bootSize = 0;
  _bstr_t formatTag;
  _bstr_t name;
  LONG matrixCount = 0;
  LONG flags = 0;
};

Header ReadHeader(CStreamIO& in) {
  Header h;
  h.bootSize = in.ReadI4();
  h.formatTag = in.ReadBstr();
  h.name = in.ReadBstr();
  h.matrixCount = in.ReadCount(4, "matrix count");
  h.flags = in.ReadI4();
  if (h.bootSize < 0) in.Fail("negative boot size");
  return h;
}

std::vector<CKSDataset::Link> ReadLinks(CStreamIO& in) {
  LONG n = in.ReadCount(12, "link count");
  std::vector<CKSDataset::Link> links(static_cast<std::size_t>(n));
  for (auto& l : links) {
    l.matrix = in.ReadI4();
    l.variable = in.ReadI4();
    l.vectorMatrix = in.ReadI4();
  }
  return links;
}

// The references of the reread data, as a load checks them
// (CKSDataset::CheckLinkedRecords): each names a record of the reread
// matrix it points into, and the reread counters of a vector matrix are
// those of the references its link variable holds.
void CheckStagedLinks(const std::map<LONG, ComPtr<CKSMatrix>>& matrices,
                      std::map<LONG, CKSMatrix::Reloaded>& staged) {
  for (auto& [code, m] : matrices) {
    for (auto& [vcode, v] : m->Variables()) {
      CKSMatrix* target = MatrixOf(v->VectorMatrix());
      if (!target || !(v->IsVector() || v->IsBackLink())) continue;
      const CKSVariable::Reloaded& cells = staged[code].variables[vcode];
      if (!cells.active || !cells.cells.Column()) continue;
      CKSMatrix::Reloaded& into = staged[target->Code()];
      const LONG limit = into.recordCount;
      const bool counting = v->IsVector() && target->LinkVariable() == v.Get();
      std::vector<LONG> counted(counting ? static_cast<std::size_t>(limit) : 0, 0);
      const CColumn& column = *cells.cells.Column();
      CCellValue cell;
      for (std::size_t i = 0; i < column.Size(); ++i) {
        column.Get(i, &cell);
        if (cell.State() & CF_EMPTY) continue;
        std::vector<LONG> refs = cell.Type() == CT_LONG ? std::vector<LONG>{cell.LongValue()} : cell.LongVector();
        for (LONG r : refs) {
          if (r < 1 || r > limit)
            throw CFormatError("variable " + std::to_string(vcode) + " of matrix " + std::to_string(code) +
                                   ": record " + std::to_string(i + 1) + " refers to record " + std::to_string(r) +
                                   " of a matrix of " + std::to_string(limit) + " records",
                               __FILE__, __LINE__);
          if (counting) ++counted[static_cast<std::size_t>(r - 1)];
        }
      }
      if (!counting || into.counters.size() != counted.size()) continue;
      for (std::size_t i = 0; i < counted.size(); ++i)
        if (CKSMatrix::RefCount(into.counters[i]) == counted[i] && into.counters[i] >= 0) counted[i] = into.counters[i];
      into.counters = std::move(counted);
    }
  }
}

// The steps of a load, planned before the file is copied: the copy (by the
// bytes copied), the open of the copy (by the sectors of its tables read and
// checked), the matrices (by what reading them costs: the bytes of their
// elements, and the records of columns read cell by cell), the check of the
// linked records (by the records checked), and one for the properties and
// templates. The split follows the times of the parts on a register of a
// million cards, so that the bar moves at about one pace throughout; read
// from the disk, the copy's steps come slower (never fewer).
constexpr LONG kCopySteps = 1000;
constexpr LONG kOpenSteps = 100;
constexpr LONG kReadSteps = 3000;
constexpr LONG kLinkSteps = 900;
constexpr LONG kOpenFrom = kCopySteps;
constexpr LONG kReadFrom = kOpenFrom + kOpenSteps;
constexpr LONG kLinkFrom = kReadFrom + kReadSteps;
constexpr LONG kLastStep = kLinkFrom + kLinkSteps + 1;

}  // namespace

void CKSDataset::ReadProperties(IStorage* work, std::vector<Property>* out) {
  ComPtr<IStream> s = OpenStream(work, ks_format::kPropertyStream);
  CStreamIO in(s, ks_format::kPropertyStream);
  // A property takes at least 7 bytes: an empty name (4) and a VARTYPE with
  // a one-byte value.
  LONG n = in.ReadCount(7, "property count");
  out->clear();
  out->reserve(static_cast<std::size_t>(n));
  for (LONG i = 0; i < n; ++i) {
    Property p;
    p.name = in.ReadBstr();
    in.ReadVariant(&p.value);
    out->push_back(std::move(p));
  }
}

HRESULT CKSDataset::Load(BSTR bstrFileName) {
  return ComMethodEdge([&]() -> HRESULT {
    if (SysStringLen(bstrFileName) == 0) return KS_S_EMPTY_ARGUMENT;
    const std::u16string name = NormalizeFileName(BstrView(bstrFileName));
    const std::string path = text::Utf16ToUtf8(name);
    if (HRESULT hr = CheckSourceFile(path); hr != S_OK) return hr;
    if (FileOpenElsewhere(name)) return KS_S_FORBIDDEN;

    // The new state is built in state_, the old one waits aside.
    // A failure leaves the client's matrix enumeration where it was.
    State previous;
    std::swap(previous, state_);
    CodeEnumPosition previousPosition = matrixPosition_;
    matrixPosition_.Clear();
    state_.formatTag = previous.formatTag;
    state_.bootSize = previous.bootSize;
    state_.flags = previous.flags;
    auto restore = [&] {
      ReleaseState(state_);
      state_ = std::move(previous);
      matrixPosition_ = previousPosition;
    };
    // The steps of the whole load are planned before the copy: the copy of
    // the file and its open, the matrices (each its share of kReadSteps,
    // stepped as its variables are read), the check of the linked records
    // (stepped as they are checked) and a closing step. No part runs long
    // without a step, and the abort flag is looked at after each.
    abort_ = false;
    FireProcessFlag(PF_LOAD);
    FireStepsCount(kLastStep);
    LONG fired = 0;
    auto stepTo = [&](LONG target) {
      while (fired < target) {
        FireStepOver();
        ++fired;
        if (TakeAbort()) COM_THROW(KS_E_ABORTED);
      }
    };
    try {
      bool stopped = false;
      HRESULT hr = state_.work.CopyOf(
          path, name,
          [&](std::uint64_t done, std::uint64_t total) {
            const auto target = static_cast<LONG>(total ? kCopySteps * done / total : kCopySteps);
            while (fired < target) {
              FireStepOver();
              ++fired;
              if (TakeAbort()) {
                stopped = true;
                return false;
              }
            }
            return true;
          },
          [&](double share) { stepTo(kOpenFrom + static_cast<LONG>(kOpenSteps * share)); });
      if (stopped) {
        restore();
        return KS_E_ABORTED;
      }
      if (hr != S_OK) {
        restore();
        return hr;
      }
      stepTo(kReadFrom);
      state_.sourceFileName = name;
      state_.hasSourceFile = true;
      state_.knownFiles = {{name, state_.work.CopiedFrom()}};
      IStorage* work = state_.work.Storage();

      ComPtr<IStream> ds = OpenStream(work, ks_format::kDatasetStream);
      CStreamIO in(ds, ks_format::kDatasetStream);
      Header h = ReadHeader(in);
      state_.bootSize = h.bootSize;
      state_.formatTag = std::move(h.formatTag);
      state_.name = std::move(h.name);
      state_.flags = h.flags;

      // Each matrix has the share of the read steps that its cost has of
      // the cost of all (an equal share each when they cost nothing).
      std::vector<LONG> codes(static_cast<std::size_t>(h.matrixCount));
      for (LONG& code : codes) code = in.ReadI4();
      // What reading each element costs, worked out once: the matrices
      // share out their parts of the steps by the same costs.
      const CKSMatrix::ElementCosts elementCosts = CKSMatrix::LoadCosts(work);
      std::vector<double> weights(codes.size(), 1.0);
      double all = static_cast<double>(codes.size());
      {
        ULONGLONG sum = 0;
        std::vector<ULONGLONG> costs(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i) {
          costs[i] = CKSMatrix::LoadCost(elementCosts, codes[i]);
          sum += costs[i];
        }
        if (sum > 0) {
          for (std::size_t i = 0; i < codes.size(); ++i) weights[i] = static_cast<double>(costs[i]);
          all = static_cast<double>(sum);
        }
      }
      // Matrix i covers the read steps from the share of the matrices
      // before it on.
      double before = 0;
      const auto matrixStep = [&](std::size_t i, double share) {
        return kReadFrom + static_cast<LONG>(kReadSteps * ((before + weights[i] * share) / all));
      };
      for (std::size_t i = 0; i < codes.size(); ++i) {
        LONG code = codes[i];
        if (code <= 0 || state_.matrices.contains(code)) in.Fail("bad or repeated matrix code " + std::to_string(code));
        ComPtr<CKSMatrix> m;
        COM_CHECK(AddMatrixImpl(&code, nullptr, &m));
        m->Load(work, elementCosts, [&](double share) { stepTo(matrixStep(i, share)); });
        before += weights[i];
        stepTo(matrixStep(i, 0));
      }
      stepTo(kLinkFrom);
      for (const Link& l : ReadLinks(in)) AddLink(l.matrix, l.variable, l.vectorMatrix);
      RestoreLinks();
      CheckLinkedRecords([&](double share) { stepTo(kLinkFrom + static_cast<LONG>(kLinkSteps * share)); });
      stepTo(kLinkFrom + kLinkSteps);
      ds = nullptr;

      if (state_.flags & ks_format::kDatasetHasProperties) ReadProperties(work, &state_.properties);
      if (state_.flags & ks_format::kDatasetHasTemplates) {
        ComPtr<CKSReportsTemplateSet> set = MakeObject<CKSReportsTemplateSet>();
        set->SetParent(this);
        state_.templates = set;
        set->LoadFrom(work);
      }
      stepTo(kLastStep);
      state_.modified = false;
    } catch (...) {
      restore();
      throw;
    }
    ReleaseState(previous);
    {
      std::error_code ec;
      const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
      blockCopies_->SetBudget(CopiesBudgetFor(ec ? 0 : bytes));
    }
    // Temporary files of saves of this register that were killed half way
    // (the register itself, just read whole, is never their only copy).
    files::RemoveDeadTempsBeside(path);
    return S_OK;
  });
}

HRESULT CKSDataset::ReloadData(BSTR bstrFileName) {
  return ComMethodEdge([&]() -> HRESULT {
    if (SysStringLen(bstrFileName) == 0) return KS_S_EMPTY_ARGUMENT;
    const std::u16string name = NormalizeFileName(BstrView(bstrFileName));
    if (state_.hasSourceFile && name == state_.sourceFileName) return S_OK;
    const std::string path = text::Utf16ToUtf8(name);
    if (HRESULT hr = CheckSourceFile(path); hr != S_OK) return hr;
    if (FileOpenElsewhere(name)) return KS_S_FORBIDDEN;
    for (auto& [code, m] : state_.matrices) {
      if (!m) return KS_E_NULL_OBJECT;
      // Variables whose dictionaries would have to be merged, or whose cells
      // have no column kind, cannot be reread yet.
      if (!m->CanReload()) return E_NOTIMPL;
    }

    CWorkCopy fresh;
    if (HRESULT hr = fresh.CopyOf(path, name); hr != S_OK) return hr;
    IStorage* work = fresh.Storage();
    ComPtr<IStream> ds = OpenStream(work, ks_format::kDatasetStream);
    CStreamIO in(ds, ks_format::kDatasetStream);
    Header h = ReadHeader(in);
    in.Skip(static_cast<ULONGLONG>(h.matrixCount) * 4);

    abort_ = false;
    FireProcessFlag(PF_LOAD);
    FireStepsCount(static_cast<LONG>(state_.matrices.size()) + 1);
    std::map<LONG, CKSMatrix::Reloaded> staged;
    for (auto& [code, m] : state_.matrices) {
      FireStepOver();
      if (TakeAbort()) return KS_E_ABORTED;
      m->ReadForReload(work, &staged[code]);
    }
    CheckStagedLinks(state_.matrices, staged);
    std::vector<Link> fileLinks = ReadLinks(in);
    for (const Link& l : state_.links)
      if (std::find(fileLinks.begin(), fileLinks.end(), l) == fileLinks.end()) return KS_E_STRUCTURE_CHANGED;
    ds = nullptr;

    // Take the data; the staged objects now hold the previous data, so that
    // a failure of the writing below can put it back.
    for (auto& [code, m] : state_.matrices) m->CommitReload(staged[code]);
    const Header previousHeader{state_.bootSize, state_.formatTag, state_.name, 0, state_.flags};
    auto takeBack = [&] {
      for (auto& [code, m] : state_.matrices) {
        m->CommitReload(staged[code]);
        // Part of the structure may have been written into the fresh copy
        // and marked clean; the old work copy needs it all again.
        m->MarkStructureChanged();
        m->SetBootSize(previousHeader.bootSize);
      }
      state_.bootSize = previousHeader.bootSize;
      state_.formatTag = previousHeader.formatTag;
      state_.name = previousHeader.name;
      state_.flags = previousHeader.flags;
    };
    try {
      state_.bootSize = h.bootSize;
      // The reread cells are laid out for the file's block size when they
      // are written into the fresh copy below.
      for (auto& [code, m] : state_.matrices) m->SetBootSize(h.bootSize);
      state_.formatTag = h.formatTag;
      state_.name = h.name;
      // The property and template bits describe this dataset's own
      // properties and templates, which are not reread.
      const LONG own = ks_format::kDatasetHasProperties | ks_format::kDatasetHasTemplates;
      state_.flags = (h.flags & ~own) | (previousHeader.flags & own);

      // The fresh work copy holds the file's data; the dataset's own
      // structure (matrix headers, descriptions, partitions, contexts,
      // properties, templates) is written into it now, and elements of the
      // file that the dataset does not have are removed.
      if (state_.flags & ks_format::kDatasetHasTemplates) {
        DestroyIfPresent(work, ks_format::kTemplatesStream);
        if (state_.work.IsOpen()) {
          ComPtr<IStream> from;
          ComPtr<IStream> to;
          // A set made since the last save has no stream yet (it is
          // written below, being modified).
          HRESULT open = state_.work.Storage()->OpenStream(ks_format::kTemplatesStream, nullptr,
                                                           ks_format::kElementMode, 0, from.Put());
          if (open != STG_E_FILENOTFOUND) {
            COM_CHECK(open);
            COM_CHECK(work->CreateStream(ks_format::kTemplatesStream, ks_format::kElementMode, 0, 0, to.Put()));
            COM_CHECK(from->CopyTo(to, ~0ull, nullptr, nullptr));
          }
        }
      }
      for (auto& [code, m] : state_.matrices) m->MarkStructureChanged();
      WriteAll(work, false);
      PruneForeignElements(work);
    } catch (...) {
      takeBack();
      throw;
    }
    state_.work = std::move(fresh);
    state_.sourceFileName = name;
    state_.hasSourceFile = true;
    state_.knownFiles = {{name, state_.work.CopiedFrom()}};
    FireStepOver();
    state_.modified = false;
    return S_OK;
  });
}

void CKSDataset::PruneForeignElements(IStorage* work) {
  std::set<std::u16string> keep{ks_format::kDatasetStream, ks_format::kPropertyStream, ks_format::kTemplatesStream};
  for (auto& [code, m] : state_.matrices) {
    keep.insert(ks_format::MatrixStreamName(code));
    keep.insert(ks_format::ContextStreamName(code));
    for (auto& [vcode, v] : m->Variables()) keep.insert(ks_format::VariableStorageName(code, vcode));
  }
  ComPtr<IEnumSTATSTG> e;
  COM_CHECK(work->EnumElements(0, nullptr, 0, e.Put()));
  std::vector<std::u16string> foreign;
  STATSTG st{};
  while (e->Next(1, &st, nullptr) == S_OK) {
    std::u16string n = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
    CoTaskMemFree(st.pwcsName);
    if (!keep.contains(n)) foreign.push_back(std::move(n));
  }
  for (const auto& n : foreign) COM_CHECK(work->DestroyElement(n.c_str()));
}

}  // namespace tessel
