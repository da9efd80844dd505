// The element enumerator: a shared snapshot and a position.
#include "object_util.h"
#include "storage_object.h"

namespace cfb {

namespace {

// Serves elements from a snapshot that clones share through the shared pointer, while each
// enumerator moves a position of its own. Next copies elements out and advances, Skip and Reset
// only move the position, and Clone starts where its source stands.
class ElementEnumerator final : public ComObject<ElementEnumerator, IEnumSTATSTG> {
 public:
  ElementEnumerator(std::shared_ptr<const std::vector<ElementInfo>> items, std::size_t pos)
      : items_(std::move(items)), pos_(pos) {}

  HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (!rgelt) return STG_E_INVALIDPOINTER;
    // Without the count, the caller of a larger request could not tell how many entries were
    // filled; for one element the result code tells.
    if (celt > 1 && !pceltFetched) return STG_E_INVALIDPARAMETER;
    ULONG done = 0;
    HRESULT hr = ComMethodEdge([&]() -> HRESULT {
      while (done < celt && pos_ < items_->size()) {
        const ElementInfo& e = (*items_)[pos_];
        STATSTG st{};
        st.pwcsName = CopyName(e.name);
        st.type = e.type;
        st.cbSize = e.size;
        st.ctime = ToFileTime(e.ctime);
        st.mtime = ToFileTime(e.mtime);
        st.clsid = e.clsid;
        st.grfStateBits = e.stateBits;
        rgelt[done++] = st;
        ++pos_;
      }
      return S_OK;
    });
    // A failed call consumes nothing: if the third copy throws after a start at 5, the two names
    // already made are freed and the position goes from 7 back to 5.
    if (FAILED(hr)) {
      for (ULONG i = 0; i < done; ++i) {
        CoTaskMemFree(rgelt[i].pwcsName);
        rgelt[i].pwcsName = nullptr;
      }
      pos_ -= done;
      return hr;
    }
    if (pceltFetched) *pceltFetched = done;
    return done == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    // Comparing with the remainder avoids a sum that could overflow and keeps the position from
    // passing the end.
    const std::size_t left = items_->size() - pos_;
    if (celt > left) {
      pos_ = items_->size();
      return S_FALSE;
    }
    pos_ += celt;
    return S_OK;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumSTATSTG** ppenum) override {
    if (!ppenum) return STG_E_INVALIDPOINTER;
    *ppenum = nullptr;
    return ComMethodEdge([&]() -> HRESULT {
      *ppenum = MakeObject<ElementEnumerator>(items_, pos_).Detach();
      return S_OK;
    });
  }

 private:
  std::shared_ptr<const std::vector<ElementInfo>> items_;
  std::size_t pos_;
};

}  // namespace

HRESULT CreateElementEnumerator(std::shared_ptr<const std::vector<ElementInfo>> items, IEnumSTATSTG** ppenum) {
  *ppenum = MakeObject<ElementEnumerator>(std::move(items), 0).Detach();
  return S_OK;
}

}  // namespace cfb
