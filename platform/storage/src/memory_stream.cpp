// The in-memory IStream of storage.h.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "com/com_error.h"
#include "object_util.h"
#include "storage/storage.h"

namespace {

// The position is held to this limit as well as the size, so sums such as pos_ + cb stay far from
// overflow.
constexpr std::uint64_t kMaxMemorySize = std::uint64_t(1) << 40;

// A stream over a shared byte vector with a position of its own. Clones hold the same vector, so a
// write or a SetSize through one is seen by the others, while their positions move apart.
class MemoryStream final : public ComObject<MemoryStream, IStream> {
 public:
  explicit MemoryStream(std::shared_ptr<std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    const std::uint64_t size = bytes_->size();
    // The position may lie past the end after a Seek or a shrinking SetSize. Reading there
    // succeeds with a count of 0.
    if (pos_ >= size) return S_OK;
    const auto n = static_cast<ULONG>(std::min<std::uint64_t>(cb, size - pos_));
    if (n) std::memcpy(pv, bytes_->data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // An empty write returns before the resize, so it does not extend the stream to a position
    // past the end.
    if (cb == 0) return S_OK;
    const std::uint64_t end = pos_ + cb;
    if (end > kMaxMemorySize) return STG_E_MEDIUMFULL;
    // Growing the vector can throw; the edge turns that into a result code. Position and count
    // change only after the copy.
    return ComMethodEdge([&]() -> HRESULT {
      if (end > bytes_->size()) bytes_->resize(static_cast<std::size_t>(end));  // a gap fills with zeros
      std::memcpy(bytes_->data() + pos_, pv, cb);
      pos_ = end;
      if (pcbWritten) *pcbWritten = cb;
      return S_OK;
    });
  }
  HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPos) override {
    std::int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<std::int64_t>(bytes_->size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // base is not negative, so -base cannot overflow. From position 10 a move of -10 is allowed
    // and -11 is refused.
    if (move < -base) return STG_E_INVALIDFUNCTION;
    // Compared by subtraction, so that a huge move cannot overflow a sum. A forward move must end
    // below the limit.
    if (move > 0 && static_cast<std::uint64_t>(move) >= kMaxMemorySize - static_cast<std::uint64_t>(base))
      return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<std::uint64_t>(base + move);
    if (newPos) *newPos = pos_;
    return S_OK;
  }
  HRESULT SetSize(ULONGLONG size) override {
    if (size > kMaxMemorySize) return STG_E_MEDIUMFULL;
    return ComMethodEdge([&]() -> HRESULT {
      // Leaves pos_ alone, even when it is now past the end; Read and Write both cope with that.
      bytes_->resize(static_cast<std::size_t>(size));
      return S_OK;
    });
  }
  HRESULT CopyTo(IStream* dest, ULONGLONG cb, ULONGLONG* pcbRead, ULONGLONG* pcbWritten) override {
    if (pcbRead) *pcbRead = 0;
    if (pcbWritten) *pcbWritten = 0;
    if (!dest) return STG_E_INVALIDPOINTER;
    ULONGLONG done = 0, written = 0;
    HRESULT hr = S_OK;
    while (done < cb && pos_ < bytes_->size()) {
      // A chunk at a time: dest may be this very buffer (a clone), which grows.
      const auto n = static_cast<ULONG>(std::min<std::uint64_t>({cb - done, bytes_->size() - pos_, 1u << 20}));
      // The bytes are copied out first because a Write to a clone may reallocate the vector, which
      // would leave a pointer into it dangling.
      std::vector<std::uint8_t> chunk(bytes_->begin() + static_cast<std::ptrdiff_t>(pos_),
                                      bytes_->begin() + static_cast<std::ptrdiff_t>(pos_ + n));
      // The position moves before dest is called, so done counts bytes taken from here and written
      // counts those dest reported.
      pos_ += n;
      done += n;
      ULONG put = 0;
      hr = dest->Write(chunk.data(), n, &put);
      written += put;
      if (FAILED(hr)) break;
    }
    if (pcbRead) *pcbRead = done;
    if (pcbWritten) *pcbWritten = written;
    return hr;
  }
  // Writes go straight into the vector, so there is nothing held back to commit or to revert.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULONGLONG, ULONGLONG, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULONGLONG, ULONGLONG, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* st, DWORD flags) override {
    if (!st) return STG_E_INVALIDPOINTER;
    *st = STATSTG{};
    st->type = STGTY_STREAM;
    st->cbSize = bytes_->size();
    st->grfMode = STGM_READWRITE;
    return S_OK;
  }
  HRESULT Clone(IStream** pp) override {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    return ComMethodEdge([&]() -> HRESULT {
      // Passes the shared pointer on, not a copy of the bytes; the clone starts at the current
      // position.
      auto clone = MakeObject<MemoryStream>(bytes_);
      clone->pos_ = pos_;
      *pp = clone.Detach();
      return S_OK;
    });
  }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace

HRESULT CreateMemoryStream(IStream** ppstm) {
  if (!ppstm) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    *ppstm = MakeObject<MemoryStream>(std::make_shared<std::vector<std::uint8_t>>()).Detach();
    return S_OK;
  });
}

