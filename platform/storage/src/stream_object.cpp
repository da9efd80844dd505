/*
 * Carries out the IStream calls that the inline Read and Write cannot serve from the mapped
 * window. ReadSlow and WriteSlow loop over MapWindow, which asks the CompoundFile for contiguous
 * bytes at pos_, and leave the last window in place for the inline calls that follow. Before a
 * write or resize changes the stream, DropWindow discards the old mapping. The node's opener field
 * points back to this object until destruction; once Invalidate has set node_ to null, CheckLive
 * refuses further work with STG_E_REVERTED.
 */
#include "stream_object.h"

#include <algorithm>
#include <vector>

#include "object_util.h"

namespace cfb {

namespace {
// Seek and SetSize refuse 2^62 and above, so a position or size they accept also fits a signed
// 64-bit integer.
constexpr std::uint64_t kMaxPosition = std::uint64_t(1) << 62;
}  // namespace

// file_ is declared before the other members, so it is already set when node_ and epoch_ take
// pointers through it; the parameter has been moved from by then.
StreamObject::StreamObject(std::shared_ptr<CompoundFile> file, std::uint32_t id, DWORD mode)
    : file_(std::move(file)),
      node_(&file_->node(id)),
      id_(id),
      mode_(mode),
      canRead_(ModeReads(mode)),
      canWrite_(ModeWrites(mode) && file_->writable()),
      epoch_(&file_->epoch()) {
  node_->opener = this;
}

// After Invalidate node_ is null and must not be followed. The comparison leaves the field alone
// if another object has registered itself since.
StreamObject::~StreamObject() {
  if (node_ && node_->opener == this) node_->opener = nullptr;
}

void StreamObject::Invalidate() {
  node_ = nullptr;
  DropWindow();
}

void StreamObject::CheckLive() const {
  if (!node_) COM_THROW(STG_E_REVERTED);
}

std::size_t StreamObject::MapWindow(bool forWrite) {
  std::size_t avail = 0;
  // Precondition for the callers' loops: pos_ lies inside the chain. With no bytes mapped they
  // would never advance.
  winBase_ = file_->MapStream(*node_, pos_, forWrite, &avail);
  winStart_ = pos_;
  winEnd_ = pos_ + avail;
  // A mini stream must leave the window before it reaches the cutoff, where
  // it moves to regular sectors.
  if (node_->mini && winEnd_ >= kMiniStreamCutoff) winEnd_ = kMiniStreamCutoff - 1;
  // A window mapped for reading stays closed to the inline Write, whose first write then comes
  // through WriteSlow and BeginChange.
  winWritable_ = forWrite;
  // Read after MapStream, so an epoch change made while mapping does not make the new window stale
  // at once.
  winEpoch_ = *epoch_;
  return avail;
}

HRESULT StreamObject::ReadSlow(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    if (!canRead_) COM_THROW(STG_E_ACCESSDENIED);
    if (!pv && cb > 0) COM_THROW(STG_E_INVALIDPOINTER);
    const std::uint64_t size = node_->size;
    if (pos_ >= size || cb == 0) return S_OK;
    // Cut to the end of the stream: at position 90 of 100 bytes, a request for 20 copies 10 and
    // still returns S_OK.
    std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(cb, size - pos_));
    auto* out = static_cast<std::uint8_t*>(pv);
    ULONG done = 0;
    while (left > 0) {
      const std::size_t avail = MapWindow(false);
      const std::size_t k = std::min(avail, left);
      std::memcpy(out + done, winBase_, k);
      pos_ += k;
      done += static_cast<ULONG>(k);
      left -= k;
    }
    if (pcbRead) *pcbRead = done;
    return S_OK;
  });
}

HRESULT StreamObject::WriteSlow(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    if (!canWrite_) COM_THROW(STG_E_ACCESSDENIED);
    if (!pv && cb > 0) COM_THROW(STG_E_INVALIDPOINTER);
    if (cb == 0) return S_OK;
    file_->BeginChange();
    DropWindow();
    const std::uint64_t end = pos_ + cb;
    // The chain must cover the whole range before the loop maps it. Overwriting inside the current
    // size skips this step.
    if (end > node_->size) file_->ResizeStream(id_, end, pos_);
    const auto* in = static_cast<const std::uint8_t*>(pv);
    ULONG done = 0;
    while (done < cb) {
      const std::size_t avail = MapWindow(true);
      const std::size_t k = std::min<std::size_t>(avail, cb - done);
      std::memcpy(winBase_, in + done, k);
      pos_ += k;
      done += static_cast<ULONG>(k);
    }
    if (pcbWritten) *pcbWritten = done;
    return S_OK;
  });
}

HRESULT StreamObject::Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG* plibNewPosition) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    std::int64_t base;
    switch (dwOrigin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<std::int64_t>(pos_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<std::int64_t>(node_->size);
        break;
      default:
        COM_THROW(STG_E_INVALIDFUNCTION);
    }
    // base < 2^62 and |move| < 2^63: compare without overflowing.
    if (dlibMove < -base) COM_THROW(STG_E_INVALIDFUNCTION);
    // With base 10, a move of -11 is refused above and -10 gives 0; upwards, the largest position
    // reached is 2^62 - 1.
    if (dlibMove > 0 && static_cast<std::uint64_t>(dlibMove) >= kMaxPosition - static_cast<std::uint64_t>(base))
      COM_THROW(STG_E_INVALIDFUNCTION);
    pos_ = static_cast<std::uint64_t>(base + dlibMove);
    if (plibNewPosition) *plibNewPosition = pos_;
    return S_OK;
  });
}

HRESULT StreamObject::SetSize(ULONGLONG libNewSize) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    if (!canWrite_) COM_THROW(STG_E_ACCESSDENIED);
    if (libNewSize >= kMaxPosition) COM_THROW(STG_E_MEDIUMFULL);
    // An unchanged size returns before BeginChange, so it does not count as a change. The position
    // is not moved by any resize.
    if (libNewSize == node_->size) return S_OK;
    file_->BeginChange();
    DropWindow();
    file_->ResizeStream(id_, libNewSize, libNewSize);
    return S_OK;
  });
}

HRESULT StreamObject::CopyTo(IStream* pstm, ULONGLONG cb, ULONGLONG* pcbRead, ULONGLONG* pcbWritten) {
  if (pcbRead) *pcbRead = 0;
  if (pcbWritten) *pcbWritten = 0;
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    if (!pstm) COM_THROW(STG_E_INVALIDPOINTER);
    std::vector<std::uint8_t> buf(64 * 1024);
    ULONGLONG totalRead = 0, totalWritten = 0;
    HRESULT hr = S_OK;
    while (totalRead < cb) {
      const ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(buf.size(), cb - totalRead));
      ULONG got = 0;
      hr = Read(buf.data(), want, &got);
      // Zero bytes without an error means the end of the stream, so cb may be larger than what is
      // left.
      if (FAILED(hr) || got == 0) break;
      totalRead += got;
      ULONG put = 0;
      hr = pstm->Write(buf.data(), got, &put);
      totalWritten += put;
      if (FAILED(hr)) break;
      // A short write that reports success would lose bytes unnoticed, so it becomes an error.
      // Both totals are still handed out below.
      if (put != got) {
        hr = STG_E_MEDIUMFULL;
        break;
      }
    }
    if (pcbRead) *pcbRead = totalRead;
    if (pcbWritten) *pcbWritten = totalWritten;
    return FAILED(hr) ? hr : S_OK;
  });
}

HRESULT StreamObject::Commit(DWORD grfCommitFlags) {
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    file_->Commit((grfCommitFlags & STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE) == 0);
    return S_OK;
  });
}

HRESULT StreamObject::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  if (!pstatstg) return STG_E_INVALIDPOINTER;
  *pstatstg = STATSTG{};
  return ComMethodEdge([&]() -> HRESULT {
    CheckLive();
    if (grfStatFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN)) COM_THROW(STG_E_INVALIDFLAG);
    // Filled locally and copied out last, so a failure leaves the caller with the zeroed
    // structure.
    STATSTG st{};
    st.type = STGTY_STREAM;
    st.cbSize = node_->size;
    st.grfMode = mode_;
    st.clsid = node_->clsid;
    st.grfStateBits = node_->stateBits;
    if (!(grfStatFlag & STATFLAG_NONAME)) st.pwcsName = CopyName(node_->name);
    *pstatstg = st;
    return S_OK;
  });
}

HRESULT StreamObject::Clone(IStream** ppstm) {
  if (!ppstm) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  return E_NOTIMPL;
}

}  // namespace cfb
