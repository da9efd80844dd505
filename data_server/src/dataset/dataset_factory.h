// How a session makes its datasets (the dataset class provides it).
#pragma once

#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_session.h"

namespace tessel {
// A new, empty dataset whose parent is the session.
HRESULT CreateSessionDataset(IKSSession* parent, ComPtr<IKSDataset>* out);
}  // namespace tessel
