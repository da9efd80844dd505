/*
 * Tells whether a path leads to either file an open dataset reports as its own.
 */
#include "register_files.h"

#include "com/bstr.h"
#include "files/paths.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"

namespace import_export {

bool IsOpenRegisterFile(IKSDataset* dataset, const std::string& target) {
  const std::string canonical = files::CanonicalPath(target);
  for (auto get : {&IKSDataset::GetSourceFileName, &IKSDataset::GetWorkFileName}) {
    com::BSTR name = nullptr;
    (dataset->*get)(&name);
    const std::string path = name ? ks_client::Utf8(name) : std::string();
    SysFreeString(name);
    // A name the dataset does not give becomes an empty path and is skipped, so it can match no
    // target.
    if (!path.empty() && files::CanonicalPath(path) == canonical) return true;
  }
  return false;
}

}  // namespace import_export
