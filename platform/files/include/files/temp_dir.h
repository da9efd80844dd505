// The private per-user directory for temporary files with patient data
// (work copies of registers, intermediate files).
//
// The directory is "tessel-<uid>" under $TMPDIR (when set to an absolute
// path) or else /tmp. It is made with mode 0700 on first use. An existing
// entry of that name is used only when it is a real directory (not a
// symbolic link) owned by the user; its mode is then set to 0700 when it was
// wider. Anything else is refused: files with patient data never go into a
// directory that others can read or that someone else controls.
//
// Files created in it should get mode 0600 (CreatePrivateFile and the copy
// functions of file_ops.h do).
#pragma once

#include <string>

namespace files {

// The path of the private directory, made when missing. An empty string when
// it cannot be made or is refused; `error` (may be null) then holds the errno
// value (EPERM for an entry that is not a private directory of the user).
std::string PrivateTempDirectory(int* error = nullptr);

}  // namespace files
