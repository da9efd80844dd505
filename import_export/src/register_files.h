// The files of the open register, for the exports that must never write
// over them.
#pragma once

#include <string>

#include "ks_interfaces/ks_fwd.h"

namespace import_export {

// True when `target` names the register's own file or its work copy (names
// compared in their canonical form).
bool IsOpenRegisterFile(IKSDataset* dataset, const std::string& target);

}  // namespace import_export
