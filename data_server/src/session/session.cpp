/*
 * Keeps a client's datasets in an ordered list that owns one counted reference to each. Clients
 * address them by 1-based index, while FindDatasetByFile looks one up by its source file. Removing
 * a dataset drops only the list's reference, so a client that still holds one keeps the dataset
 * alive.
 */
#include "session/session.h"

#include "dataset/dataset_factory.h"
#include "ks_interfaces/ks_results.h"

namespace tessel {

CKSSession::~CKSSession() {
  // Each dataset leaves the vector before it is released, so that its final
  // release never finds itself still listed.
  while (!datasets_.empty()) {
    ComPtr<IKSDataset> last = std::move(datasets_.back());
    datasets_.pop_back();
  }
}

HRESULT CKSSession::AddDataset(BSTR bstrName, IKSDataset** ppiKSDataset) {
  if (!ppiKSDataset) return KS_E_NULL_POINTER;
  *ppiKSDataset = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<IKSDataset> dataset;
    // A failure here or in SetName leaves before push_back: the list is unchanged and the caller's
    // pointer stays null.
    COM_CHECK(CreateSessionDataset(this, &dataset));
    if (bstrName) COM_CHECK(dataset->SetName(bstrName));
    datasets_.push_back(dataset);
    *ppiKSDataset = dataset.Detach();
    return S_OK;
  });
}

HRESULT CKSSession::RemoveDataset(IKSDataset* piKSDataset) {
  for (auto it = datasets_.begin(); it != datasets_.end(); ++it) {
    if (it->Get() == piKSDataset) {
      // Moved out first, so the release happens at the return, when the vector no longer lists the
      // dataset.
      ComPtr<IKSDataset> removed = std::move(*it);
      datasets_.erase(it);
      return S_OK;
    }
  }
  // A dataset that is not in the list is no error, unlike a bad index in RemoveDatasetByIndex.
  return S_OK;
}

HRESULT CKSSession::RemoveDatasetByIndex(LONG nIndex) {
  // With three datasets, 1 to 3 are accepted; 0 and 4 are bad indexes.
  if (nIndex < 1 || nIndex > static_cast<LONG>(datasets_.size())) return KS_E_BAD_INDEX;
  ComPtr<IKSDataset> removed = std::move(datasets_[nIndex - 1]);
  datasets_.erase(datasets_.begin() + (nIndex - 1));
  return S_OK;
}

HRESULT CKSSession::GetDatasetsCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(datasets_.size());
  return S_OK;
}

HRESULT CKSSession::GetDataset(LONG nIndex, IKSDataset** ppiKSDataset) {
  if (!ppiKSDataset) return KS_E_NULL_POINTER;
  *ppiKSDataset = nullptr;
  if (nIndex < 1 || nIndex > static_cast<LONG>(datasets_.size())) return KS_E_BAD_INDEX;
  const ComPtr<IKSDataset>& d = datasets_[nIndex - 1];
  if (!d) return KS_E_NULL_OBJECT;
  return d.CopyTo(ppiKSDataset);
}

HRESULT CKSSession::GetParent(IKSSessionManager** ppiKSSessionManager) {
  if (!ppiKSSessionManager) return KS_E_NULL_POINTER;
  *ppiKSSessionManager = parent_;
  // The caller gets its own reference; a session without a parent answers null with S_OK.
  if (parent_) parent_->AddRef();
  return S_OK;
}

IKSDataset* CKSSession::FindDatasetByFile(std::u16string_view fileName) const {
  for (const ComPtr<IKSDataset>& d : datasets_) {
    if (!d) continue;
    _bstr_t source;
    if (d->GetSourceFileName(source.GetAddress()) != S_OK) continue;
    if (!source.IsNull() && source.View() == fileName) return d.Get();
  }
  return nullptr;
}

}  // namespace tessel
