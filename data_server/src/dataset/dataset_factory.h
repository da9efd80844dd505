// How a session makes its datasets (the dataset class provides it), and
// what a dataset asks of its session.
#pragma once

#include <string_view>

#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_session.h"

namespace tessel {

// The session as its datasets see it: implemented by CKSSession
// (session/session.h), found behind the dataset's IKSSession.
class CDatasetOwner {
 public:
  // The dataset of the session whose source file has this normalised name,
  // or null.
  virtual IKSDataset* FindDatasetByFile(std::u16string_view fileName) const = 0;

 protected:
  ~CDatasetOwner() = default;
};

// A new, empty dataset whose parent is the session.
HRESULT CreateSessionDataset(IKSSession* parent, ComPtr<IKSDataset>* out);
}  // namespace tessel
