// IStorage over the root or a storage element of a compound file, and the
// element enumerator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compound_file.h"
#include "storage/storage.h"

namespace cfb {

class StorageObject final : public ComObject<StorageObject, IStorage>, public OpenElement {
 public:
  // The root storage of a freshly opened file, or a storage element.
  StorageObject(std::shared_ptr<CompoundFile> file, std::uint32_t id, DWORD mode, bool canWrite);

  HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                       IStream** ppstm) override;
  HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                     IStream** ppstm) override;
  HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                        IStorage** ppstg) override;
  HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                      DWORD reserved, IStorage** ppstg) override;
  HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) override;
  // CopyTo of everything, telling `copied` the stream bytes copied so far
  // (see CopyStorageTo).
  HRESULT CopyToTelling(IStorage* pstgDest, const std::function<void(std::uint64_t copied)>& copied);
  HRESULT MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD grfCommitFlags) override;
  HRESULT Revert() override { return node_ ? S_OK : STG_E_REVERTED; }
  HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) override;
  HRESULT DestroyElement(const OLECHAR* pwcsName) override;
  HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) override;
  HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                          const FILETIME* pmtime) override;
  HRESULT SetClass(REFCLSID clsid) override;
  HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

  void Invalidate() override { node_ = nullptr; }

 private:
  friend class ComObject<StorageObject, IStorage>;
  ~StorageObject() override;

  void CheckLive() const;
  void CheckCanWrite() const;
  // Destroys an existing element for a create with STGM_CREATE, or refuses.
  void ClearForCreate(std::u16string_view name, DWORD mode);
  // Copies the elements below src into dest, storage by storage.
  void CopyTree(std::uint32_t src, IStorage* dest, SNB snbExclude, bool skipStreams, bool skipStorages,
                const std::function<void(std::uint64_t copied)>& copied = {});

  std::shared_ptr<CompoundFile> file_;
  Node* node_;  // null once the element was destroyed
  std::uint32_t id_;
  DWORD mode_;
  bool canWrite_;
};

// One element as the enumerator reports it.
struct ElementInfo {
  std::u16string name;
  DWORD type;
  ULONGLONG size;
  std::uint64_t ctime, mtime;
  CLSID clsid;
  DWORD stateBits;
};

// An enumerator over a snapshot of elements.
HRESULT CreateElementEnumerator(std::shared_ptr<const std::vector<ElementInfo>> items, IEnumSTATSTG** ppenum);

}  // namespace cfb
