/*
 * Implements the IStorage calls on one storage node of a CompoundFile that is shared by its open
 * storages and streams. Each object keeps the id of its node and marks the node as open through
 * opener, which is how a second open of the same element is refused. A call checks that the object
 * is live and its arguments are valid, finds children through file_, and calls BeginChange before
 * it alters the tree. Errors are thrown inside and become result codes at ComMethodEdge. Copies
 * walk the tree here but write through the IStorage interface, so the target may be another
 * implementation.
 */
#include "storage_object.h"

#include <algorithm>
#include <utility>

#include "object_util.h"
#include "stream_object.h"
#include "text/text.h"

namespace cfb {

namespace {
constexpr DWORD kSubElementMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// The list ends with a null pointer, and a null list excludes nothing. Both sides are put in upper
// case, so the case of a name does not matter.
bool InNameList(SNB names, std::u16string_view name) {
  if (!names) return false;
  const std::u16string upper = UpperCaseName(name);
  for (OLECHAR** p = names; *p; ++p)
    if (CompareUpperNames(UpperCaseName(std::u16string_view(*p)), upper) == 0) return true;
  return false;
}
}  // namespace

// node_ points into the file's own data, which the shared file_ keeps alive. Setting opener marks
// the element as taken until the destructor clears it.
StorageObject::StorageObject(std::shared_ptr<CompoundFile> file, std::uint32_t id, DWORD mode, bool canWrite)
    : file_(std::move(file)), node_(&file_->node(id)), id_(id), mode_(mode), canWrite_(canWrite) {
  node_->opener = this;
}

StorageObject::~StorageObject() {
  // Cleared only when it still names this object, so that another opener's mark is not wiped out.
  if (node_ && node_->opener == this) node_->opener = nullptr;
  // Closing the root writes the file (failures: see Commit).
  if (id_ == 0 && node_ && canWrite_) {
    try {
      // False is what Commit below passes for STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE. An
      // exception must not leave a destructor, so it ends here; a caller that needs the result
      // calls Commit first.
      file_->Commit(false);
    } catch (...) {
    }
  }
}

// A null node_ marks an object that has been reverted. Methods call this before they use node_.
void StorageObject::CheckLive() const {
  if (!node_) COM_THROW(STG_E_REVERTED);
}

void StorageObject::CheckCanWrite() const {
  CheckLive();
  if (!canWrite_) COM_THROW(STG_E_ACCESSDENIED);
}

// Makes room for a new element of this name. A free name passes; a taken one needs STGM_CREATE and
// must not be open, and then the old element is destroyed, whether it is a stream or a storage.
void StorageObject::ClearForCreate(std::u16string_view name, DWORD mode) {
  const std::uint32_t existing = file_->FindChild(id_, name);
  if (existing == kNoStream) return;
  if (!(mode & STGM_CREATE)) COM_THROW(STG_E_FILEALREADYEXISTS);
  if (file_->node(existing).opener) COM_THROW(STG_E_ACCESSDENIED);
  file_->BeginChange();
  file_->DestroyChild(id_, existing);
}

HRESULT StorageObject::CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                    IStream** ppstm) {
  if (!ppstm) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    const std::u16string_view name = NameArg(pwcsName);
    if (!IsValidElementName(name)) COM_THROW(STG_E_INVALIDNAME);
    CheckElementMode(grfMode, true, true);
    if (reserved1 || reserved2) COM_THROW(STG_E_INVALIDPARAMETER);
    // Comes after the argument checks, so a bad name or flag is reported as such even on a
    // read-only storage.
    CheckCanWrite();
    file_->BeginChange();
    // The old element has to go before AddChild, or two children would share one name.
    ClearForCreate(name, grfMode);
    const std::uint32_t id = file_->AddChild(id_, name, kTypeStream);
    *ppstm = MakeObject<StreamObject>(file_, id, grfMode).Detach();
    return S_OK;
  });
}

HRESULT StorageObject::OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                                  IStream** ppstm) {
  if (!ppstm) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    const std::u16string_view name = NameArg(pwcsName);
    // STGM_CREATE is not allowed when opening, hence the last argument.
    CheckElementMode(grfMode, true, false);
    if (reserved1 || reserved2) COM_THROW(STG_E_INVALIDPARAMETER);
    if (ModeWrites(grfMode) && !canWrite_) COM_THROW(STG_E_ACCESSDENIED);
    const std::uint32_t id = file_->FindChild(id_, name);
    // A storage of that name is reported as not found, just like a missing element.
    if (id == kNoStream || file_->node(id).type != kTypeStream) COM_THROW(STG_E_FILENOTFOUND);
    // An element has one opener at a time, even if both would only read.
    if (file_->node(id).opener) COM_THROW(STG_E_ACCESSDENIED);
    *ppstm = MakeObject<StreamObject>(file_, id, grfMode).Detach();
    return S_OK;
  });
}

HRESULT StorageObject::CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                     IStorage** ppstg) {
  if (!ppstg) return STG_E_INVALIDPOINTER;
  *ppstg = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    const std::u16string_view name = NameArg(pwcsName);
    if (!IsValidElementName(name)) COM_THROW(STG_E_INVALIDNAME);
    CheckElementMode(grfMode, false, true);
    if (reserved1 || reserved2) COM_THROW(STG_E_INVALIDPARAMETER);
    CheckCanWrite();
    // A new storage opened only for reading could never be filled, so the mode must include
    // writing. That is why the object below gets canWrite as true.
    if (!ModeWrites(grfMode)) COM_THROW(STG_E_INVALIDFLAG);
    file_->BeginChange();
    ClearForCreate(name, grfMode);
    const std::uint32_t id = file_->AddChild(id_, name, kTypeStorage);
    *ppstg = MakeObject<StorageObject>(file_, id, grfMode, true).Detach();
    return S_OK;
  });
}

HRESULT StorageObject::OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                   DWORD reserved, IStorage** ppstg) {
  if (!ppstg) return STG_E_INVALIDPOINTER;
  *ppstg = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    const std::u16string_view name = NameArg(pwcsName);
    CheckElementMode(grfMode, false, false);
    // Priority storages and exclusion lists are not supported when opening.
    if (pstgPriority || snbExclude || reserved) COM_THROW(STG_E_INVALIDPARAMETER);
    if (ModeWrites(grfMode) && !canWrite_) COM_THROW(STG_E_ACCESSDENIED);
    const std::uint32_t id = file_->FindChild(id_, name);
    if (id == kNoStream || file_->node(id).type != kTypeStorage) COM_THROW(STG_E_FILENOTFOUND);
    if (file_->node(id).opener) COM_THROW(STG_E_ACCESSDENIED);
    *ppstg = MakeObject<StorageObject>(file_, id, grfMode, ModeWrites(grfMode)).Detach();
    return S_OK;
  });
}

// Copies the children of src into dest, working through a list of storages still to do. Streams
// are copied at once; a substorage is opened or created in the target and queued together with its
// open target. Elements already in dest stay unless the copy has one of the same name.
void StorageObject::CopyTree(std::uint32_t src, IStorage* dest, SNB snbExclude, bool skipStreams,
                             bool skipStorages, const std::function<void(std::uint64_t copied)>& copied) {
  std::uint64_t total = 0;
  // Iterative, so that a deeply nested file cannot exhaust the stack.
  struct Job {
    std::uint32_t src;
    ComPtr<IStorage> dest;
  };
  std::vector<Job> jobs{{src, ComPtr<IStorage>(dest)}};
  std::vector<std::uint8_t> buf(64 * 1024);
  // True only for the first job, so the excluded names apply to the direct children of src and not
  // to deeper ones.
  bool top = true;
  while (!jobs.empty()) {
    Job job = std::move(jobs.back());
    jobs.pop_back();
    const std::vector<std::uint32_t> kids = file_->node(job.src).children;  // a copy: dest may be this file
    // Two elements of one name would become one in the copy, the second
    // replacing the first. The loader refuses such files and no call makes
    // one, so this only guards the copy against a fault of ours.
    for (std::size_t i = 1; i < kids.size(); ++i)
      if (CompareUpperNames(file_->node(kids[i - 1]).upper, file_->node(kids[i]).upper) == 0)
        COM_THROW(STG_E_DOCFILECORRUPT);
    for (std::uint32_t kid : kids) {
      const Node& n = file_->node(kid);
      if (n.type == kTypeUnused) continue;  // went away while copying into this same file
      if (top && InNameList(snbExclude, n.name)) continue;
      // The name is copied because the calls on dest may change this same file's nodes. For the
      // same reason the stream loop looks the node up again for each chunk.
      const std::u16string name = n.name;
      if (n.type == kTypeStream) {
        // Applies at every level: the substorages are still made, but without streams.
        if (skipStreams) continue;
        ComPtr<IStream> out;
        // STGM_CREATE replaces a stream that dest already has under this name. An empty stream is
        // created too, and the loop below then does nothing.
        COM_CHECK(job.dest->CreateStream(name.c_str(), STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                         out.Put()));
        for (std::uint64_t pos = 0; pos < file_->node(kid).size;) {
          const Node& cur = file_->node(kid);
          // A stream of 150,000 bytes goes in chunks of 65,536, 65,536 and 18,928.
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cur.size - pos));
          file_->ReadStream(cur, pos, buf.data(), k);
          ULONG written = 0;
          COM_CHECK(out->Write(buf.data(), static_cast<ULONG>(k), &written));
          // A target may report success and still take fewer bytes; that must not pass for a full
          // copy.
          if (written != k) COM_THROW(STG_E_MEDIUMFULL);
          pos += k;
          total += k;
          // Tells the sum over all streams copied so far, not the bytes of this one.
          if (copied) copied(total);
        }
      } else if (n.type == kTypeStorage) {
        if (skipStorages) continue;
        const CLSID clsid = n.clsid;
        const DWORD bits = n.stateBits;
        ComPtr<IStorage> sub;
        // A storage that exists in dest is opened and merged into, not replaced. If a
        // StorageObject has a stream of that name it answers "not found" too, and the create below
        // replaces the stream.
        HRESULT hr = job.dest->OpenStorage(name.c_str(), nullptr, kSubElementMode, nullptr, 0, sub.Put());
        if (hr == STG_E_FILENOTFOUND)
          hr = job.dest->CreateStorage(name.c_str(), kSubElementMode | STGM_CREATE, 0, 0, sub.Put());
        COM_CHECK(hr);
        hr = sub->SetClass(clsid);
        // A target that does not keep class ids or state bits may say so; other errors end the
        // copy.
        if (FAILED(hr) && hr != E_NOTIMPL) COM_THROW(hr);
        hr = sub->SetStateBits(bits, ~DWORD(0));
        if (FAILED(hr) && hr != E_NOTIMPL) COM_THROW(hr);
        // The queued job holds the target open until its turn comes. Jobs are taken from the back,
        // so the storage found last is copied first.
        jobs.push_back({kid, std::move(sub)});
      }
    }
    top = false;
  }
}

HRESULT StorageObject::CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    // A null exclusion list is fine as long as its count is 0.
    if (!pstgDest || (ciidExclude && !rgiidExclude)) COM_THROW(STG_E_INVALIDPOINTER);
    bool skipStreams = false, skipStorages = false;
    for (DWORD i = 0; i < ciidExclude; ++i) {
      if (rgiidExclude[i] == IID_IStream) skipStreams = true;
      if (rgiidExclude[i] == IID_IStorage) skipStorages = true;
    }
    if (auto* dest = dynamic_cast<StorageObject*>(pstgDest)) {
      // Copying a storage into itself or into something below it would keep adding to the tree
      // being copied. A reverted dest passes this test but is then refused by its own SetClass.
      if (dest->file_ == file_ && dest->node_ && file_->IsSameOrBelow(dest->id_, id_))
        COM_THROW(STG_E_ACCESSDENIED);
    }
    HRESULT hr = pstgDest->SetClass(node_->clsid);
    if (FAILED(hr) && hr != E_NOTIMPL) COM_THROW(hr);
    // The file's size does not matter here, so no progress function is passed and write-behind is
    // left as it is.
    CopyTree(id_, pstgDest, snbExclude, skipStreams, skipStorages);
    return S_OK;
  });
}

HRESULT StorageObject::CopyToTelling(IStorage* pstgDest, const std::function<void(std::uint64_t copied)>& copied) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    if (!pstgDest) COM_THROW(STG_E_INVALIDPOINTER);
    std::shared_ptr<CompoundFile> target;
    if (auto* dest = dynamic_cast<StorageObject*>(pstgDest)) {
      if (dest->file_ == file_ && dest->node_ && file_->IsSameOrBelow(dest->id_, id_))
        COM_THROW(STG_E_ACCESSDENIED);
      // Stays null for a copy within one file, and for a target of another class, whose file
      // cannot be reached from here.
      if (dest->file_ != file_) target = dest->file_;
    }
    HRESULT hr = pstgDest->SetClass(node_->clsid);
    if (FAILED(hr) && hr != E_NOTIMPL) COM_THROW(hr);
    // A copy told by its bytes is a long one into a file of its own, which
    // its caller commits: the disk takes the bytes as they are copied, and
    // the commit's wait for the disk is short.
    struct WriteBehind {
      CompoundFile* file;
      explicit WriteBehind(CompoundFile* f) : file(f) {
        if (file) file->SetWriteBehind(true);
      }
      ~WriteBehind() {
        if (file) file->SetWriteBehind(false);
      }
    } writeBehind(copied ? target.get() : nullptr);
    CopyTree(id_, pstgDest, nullptr, false, false, copied);
    return S_OK;
  });
}

HRESULT StorageObject::Commit(DWORD grfCommitFlags) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    // This commits the file as a whole, also when called on a substorage. Other commit flags have
    // no effect here.
    file_->Commit((grfCommitFlags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE) == 0);
    return S_OK;
  });
}

HRESULT StorageObject::EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) {
  if (!ppenum) return STG_E_INVALIDPOINTER;
  *ppenum = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    if (reserved1 || reserved2 || reserved3) COM_THROW(STG_E_INVALIDPARAMETER);
    // The enumerator gets copies, so elements added or removed later do not disturb a running
    // enumeration.
    auto items = std::make_shared<std::vector<ElementInfo>>();
    items->reserve(node_->children.size());
    for (std::uint32_t kid : node_->children) {
      const Node& n = file_->node(kid);
      const bool stream = n.type == kTypeStream;
      // Streams report zero times, and storages report size 0.
      items->push_back(ElementInfo{n.name, stream ? STGTY_STREAM : STGTY_STORAGE, stream ? n.size : 0,
                                   stream ? 0 : n.ctime, stream ? 0 : n.mtime, n.clsid, n.stateBits});
    }
    return CreateElementEnumerator(std::move(items), ppenum);
  });
}

// An element that is open is not refused here, unlike in RenameElement.
HRESULT StorageObject::DestroyElement(const OLECHAR* pwcsName) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    const std::u16string_view name = NameArg(pwcsName);
    CheckCanWrite();
    const std::uint32_t id = file_->FindChild(id_, name);
    if (id == kNoStream) COM_THROW(STG_E_FILENOTFOUND);
    file_->BeginChange();
    file_->DestroyChild(id_, id);
    return S_OK;
  });
}

HRESULT StorageObject::RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    const std::u16string_view oldName = NameArg(pwcsOldName);
    const std::u16string_view newName = NameArg(pwcsNewName);
    CheckCanWrite();
    const std::uint32_t id = file_->FindChild(id_, oldName);
    if (id == kNoStream) COM_THROW(STG_E_FILENOTFOUND);
    if (!IsValidElementName(newName)) COM_THROW(STG_E_INVALIDNAME);
    const std::uint32_t taken = file_->FindChild(id_, newName);
    // The new name may find the element itself, for example when it equals the old one; only
    // another element's name is a conflict.
    if (taken != kNoStream && taken != id) COM_THROW(STG_E_FILEALREADYEXISTS);
    if (file_->node(id).opener) COM_THROW(STG_E_ACCESSDENIED);
    file_->BeginChange();
    file_->RenameChild(id_, id, newName);
    return S_OK;
  });
}

HRESULT StorageObject::SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                       const FILETIME* pmtime) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckCanWrite();
    // A null name means this storage itself.
    std::uint32_t id = id_;
    if (pwcsName) {
      id = file_->FindChild(id_, NameArg(pwcsName));
      if (id == kNoStream) COM_THROW(STG_E_FILENOTFOUND);
    }
    Node& n = file_->node(id);
    // Returns before BeginChange, so a call that has no effect does not count as a change. The
    // access time is ignored for storages as well.
    if (n.type == kTypeStream) return S_OK;  // the format keeps no stream times
    file_->BeginChange();
    if (pctime && n.type != kTypeRoot) n.ctime = FromFileTime(*pctime);  // the root's stays zero
    if (pmtime) n.mtime = FromFileTime(*pmtime);
    return S_OK;
  });
}

HRESULT StorageObject::SetClass(REFCLSID clsid) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckCanWrite();
    // Setting the value it already has must not mark the file as changed. SetStateBits does the
    // same.
    if (node_->clsid == clsid) return S_OK;
    file_->BeginChange();
    node_->clsid = clsid;
    return S_OK;
  });
}

HRESULT StorageObject::SetStateBits(DWORD grfStateBits, DWORD grfMask) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckCanWrite();
    // Only bits in the mask change. With bits 0x0F, new bits 0x30 and mask 0x3C, 0x03 is kept and
    // 0x30 added, giving 0x33.
    const DWORD bits = (node_->stateBits & ~grfMask) | (grfStateBits & grfMask);
    if (bits == node_->stateBits) return S_OK;
    file_->BeginChange();
    node_->stateBits = bits;
    return S_OK;
  });
}

HRESULT StorageObject::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  if (!pstatstg) return STG_E_INVALIDPOINTER;
  *pstatstg = STATSTG{};
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    if (grfStatFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN)) COM_THROW(STG_E_INVALIDFLAG);
    // Filled in a local first, so that on an error the caller's structure stays zeroed.
    STATSTG st{};
    st.type = STGTY_STORAGE;
    st.grfMode = mode_;
    st.clsid = node_->clsid;
    st.grfStateBits = node_->stateBits;
    // The root takes its times from the file on disk and its name from the file's path; other
    // storages use what their node holds.
    if (id_ == 0) {
      std::uint64_t m = 0, c = 0, a = 0;
      file_->FileTimes(&m, &c, &a);
      st.mtime = ToFileTime(m);
      st.ctime = ToFileTime(c);
      st.atime = ToFileTime(a);
      // The name is a CoTaskMemAlloc copy that the caller must free, and none is made with
      // STATFLAG_NONAME.
      if (!(grfStatFlag & STATFLAG_NONAME)) st.pwcsName = CopyName(text::Utf8ToUtf16(file_->path()));
    } else {
      st.ctime = ToFileTime(node_->ctime);
      st.mtime = ToFileTime(node_->mtime);
      if (!(grfStatFlag & STATFLAG_NONAME)) st.pwcsName = CopyName(node_->name);
    }
    *pstatstg = st;
    return S_OK;
  });
}

}  // namespace cfb
