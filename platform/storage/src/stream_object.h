// IStream over a stream element of a compound file.
//
// Small reads and writes are served from a window: a pointer into the page
// cache covering contiguous bytes of the stream around the position, valid
// while the cache's epoch stays the same. Read and Write check the window
// inline and copy; everything else (the first access, crossing into the next
// run of sectors, growth beyond the allocated sectors, errors) takes the
// slow path, which maps a new window.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "compound_file.h"
#include "storage/storage.h"

namespace cfb {

class StreamObject final : public ComObject<StreamObject, IStream>, public OpenElement {
 public:
  StreamObject(std::shared_ptr<CompoundFile> file, std::uint32_t id, DWORD mode);

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    const std::uint64_t end = pos_ + cb;
    if (pos_ >= winStart_ && end <= winEnd_ && pv && canRead_ && end <= node_->size && *epoch_ == winEpoch_) {
      std::memcpy(pv, winBase_ + (pos_ - winStart_), cb);
      pos_ = end;
      if (pcbRead) *pcbRead = cb;
      return S_OK;
    }
    return ReadSlow(pv, cb, pcbRead);
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    const std::uint64_t end = pos_ + cb;
    if (winWritable_ && pos_ >= winStart_ && end <= winEnd_ && pv && pos_ <= node_->size &&
        *epoch_ == winEpoch_) {
      std::memcpy(winBase_ + (pos_ - winStart_), pv, cb);
      pos_ = end;
      if (end > node_->size) node_->size = end;
      if (pcbWritten) *pcbWritten = cb;
      return S_OK;
    }
    return WriteSlow(pv, cb, pcbWritten);
  }
  HRESULT Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG* plibNewPosition) override;
  HRESULT SetSize(ULONGLONG libNewSize) override;
  HRESULT CopyTo(IStream* pstm, ULONGLONG cb, ULONGLONG* pcbRead, ULONGLONG* pcbWritten) override;
  HRESULT Commit(DWORD grfCommitFlags) override;
  HRESULT Revert() override { return node_ ? S_OK : STG_E_REVERTED; }
  HRESULT LockRegion(ULONGLONG, ULONGLONG, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULONGLONG, ULONGLONG, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  HRESULT Clone(IStream** ppstm) override;

  void Invalidate() override;

 private:
  friend class ComObject<StreamObject, IStream>;
  ~StreamObject() override;

  HRESULT ReadSlow(void* pv, ULONG cb, ULONG* pcbRead);
  HRESULT WriteSlow(const void* pv, ULONG cb, ULONG* pcbWritten);
  void CheckLive() const;
  // Maps the window at the current position (which must be below the
  // capacity of the chain) and returns the bytes it has from there.
  std::size_t MapWindow(bool forWrite);
  void DropWindow() {
    winStart_ = ~std::uint64_t(0);
    winEnd_ = 0;
    winWritable_ = false;
  }

  std::shared_ptr<CompoundFile> file_;
  Node* node_;  // null once the element was destroyed
  std::uint32_t id_;
  DWORD mode_;
  bool canRead_;
  bool canWrite_;
  std::uint64_t pos_ = 0;

  // The window: stream bytes [winStart_, winEnd_) at winBase_.
  std::uint64_t winStart_ = ~std::uint64_t(0);
  std::uint64_t winEnd_ = 0;
  std::uint8_t* winBase_ = nullptr;
  bool winWritable_ = false;
  std::uint64_t winEpoch_ = 0;
  const std::uint64_t* epoch_;
};

}  // namespace cfb
