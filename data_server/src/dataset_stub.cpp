// Datasets are not part of the server yet: sessions cannot make them.
#include "dataset_factory.h"

namespace tessel {
HRESULT CreateSessionDataset(IKSSession*, ComPtr<IKSDataset>* out) {
  *out = nullptr;
  return E_NOTIMPL;
}
}  // namespace tessel
