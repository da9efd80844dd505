// CKSSession: one client's workspace of datasets.
#pragma once

#include <string_view>
#include <vector>

#include "dataset/dataset_factory.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_session.h"
#include "module/module.h"

namespace tessel {

class CKSSession : public KSObject<CKSSession, IKSSession>, public CDatasetOwner {
 public:
  CKSSession() = default;
  explicit CKSSession(IKSSessionManager* parent) : parent_(parent) {}

  HRESULT AddDataset(BSTR bstrName, IKSDataset** ppiKSDataset) override;
  HRESULT RemoveDataset(IKSDataset* piKSDataset) override;
  HRESULT RemoveDatasetByIndex(LONG nIndex) override;
  HRESULT GetDatasetsCount(LONG* pnCount) override;
  HRESULT GetDataset(LONG nIndex, IKSDataset** ppiKSDataset) override;
  HRESULT GetParent(IKSSessionManager** ppiKSSessionManager) override;

  // The first dataset whose source file name is exactly fileName (same UTF-16
  // code units; both sides already normalised by the dataset), or null.
  // Borrowed: valid while the session holds the dataset.
  IKSDataset* FindDatasetByFile(std::u16string_view fileName) const override;

  ~CKSSession() override;

 private:
  IKSSessionManager* parent_ = nullptr;  // not counted
  std::vector<ComPtr<IKSDataset>> datasets_;
};

}  // namespace tessel
