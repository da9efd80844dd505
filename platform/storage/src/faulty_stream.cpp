// The faulty test stream of testing.h: a wrapper that fails chosen writes
// and cuts reads short at an offset.
#include <algorithm>

#include "com/com_error.h"
#include "storage/storage.h"
#include "storage/testing.h"

namespace {

// Wraps a stream and injects faults from its own copy of the plan: Read looks at the inner
// stream's current position, Write at a running count of calls. CopyTo loops over this Read, so a
// read fault shows there too, while Clone is refused and the other calls go straight to the inner
// stream.
class FaultyStream final : public ComObject<FaultyStream, IStream> {
 public:
  FaultyStream(IStream* inner, const storage_testing::FaultPlan& plan) : inner_(inner), plan_(plan) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    ULONGLONG pos = 0;
    HRESULT hr = inner_->Seek(0, STREAM_SEEK_CUR, &pos);
    if (FAILED(hr)) return hr;
    ULONG allowed = cb;
    // With shortReadAt 100, a read of 20 bytes at 90 is cut to 10, and one at 100 or later gets 0;
    // a read ending exactly at 100 passes whole. If readError is a failure code, the crossing read
    // fails outright and delivers nothing.
    if (pos + cb > plan_.shortReadAt) {
      if (FAILED(plan_.readError)) return plan_.readError;
      allowed = pos >= plan_.shortReadAt ? 0 : static_cast<ULONG>(plan_.shortReadAt - pos);
    }
    return inner_->Read(pv, allowed, pcbRead);
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    ++writes_;
    // Calls count from 1, so a failWriteCall of 0 turns the fault off. A value of 3 fails the
    // third call alone, or the third and later ones with failLaterWrites; a failed call never
    // reaches the inner stream.
    if (plan_.failWriteCall && (writes_ == plan_.failWriteCall || (plan_.failLaterWrites && writes_ > plan_.failWriteCall)))
      return plan_.writeError;
    return inner_->Write(pv, cb, pcbWritten);
  }
  HRESULT Seek(LONGLONG m, DWORD o, ULONGLONG* p) override { return inner_->Seek(m, o, p); }
  HRESULT SetSize(ULONGLONG s) override { return inner_->SetSize(s); }
  HRESULT CopyTo(IStream* dest, ULONGLONG cb, ULONGLONG* pcbRead, ULONGLONG* pcbWritten) override {
    // Through Read and Write, so that the faults apply.
    if (pcbRead) *pcbRead = 0;
    if (pcbWritten) *pcbWritten = 0;
    if (!dest) return STG_E_INVALIDPOINTER;
    std::uint8_t buf[4096];
    ULONGLONG done = 0, written = 0;
    HRESULT hr = S_OK;
    while (done < cb) {
      ULONG got = 0;
      hr = Read(buf, static_cast<ULONG>(std::min<ULONGLONG>(sizeof buf, cb - done)), &got);
      // No bytes means the end of the data or the cut, so the copy stops with success and a
      // smaller count.
      if (FAILED(hr) || got == 0) break;
      // Counted before the write, so after a failed write the read total can exceed the written
      // one.
      done += got;
      ULONG put = 0;
      hr = dest->Write(buf, got, &put);
      written += put;
      if (FAILED(hr)) break;
    }
    if (pcbRead) *pcbRead = done;
    if (pcbWritten) *pcbWritten = written;
    return FAILED(hr) ? hr : S_OK;
  }
  HRESULT Commit(DWORD f) override { return inner_->Commit(f); }
  HRESULT Revert() override { return inner_->Revert(); }
  HRESULT LockRegion(ULONGLONG a, ULONGLONG b, DWORD c) override { return inner_->LockRegion(a, b, c); }
  HRESULT UnlockRegion(ULONGLONG a, ULONGLONG b, DWORD c) override { return inner_->UnlockRegion(a, b, c); }
  HRESULT Stat(STATSTG* st, DWORD f) override { return inner_->Stat(st, f); }
  HRESULT Clone(IStream** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

 private:
  ComPtr<IStream> inner_;
  storage_testing::FaultPlan plan_;
  ULONG writes_ = 0;
};

}  // namespace

namespace storage_testing {
HRESULT CreateFaultyStream(IStream* inner, const FaultPlan& plan, IStream** ppstm) {
  if (!ppstm) return STG_E_INVALIDPOINTER;
  *ppstm = nullptr;
  if (!inner) return STG_E_INVALIDPOINTER;
  return ComMethodEdge([&]() -> HRESULT {
    *ppstm = MakeObject<FaultyStream>(inner, plan).Detach();
    return S_OK;
  });
}
}  // namespace storage_testing
