// File names as the data server and its clients compare them.
//
// Paths are UTF-8 byte strings and "/" is the only separator. Two names of
// one file compare equal once both are made canonical: absolute, without
// "." and ".." components, without repeated separators, and with every
// symbolic link on the part of the path that exists resolved. Components
// that do not exist yet are kept as written (after "." and ".." are taken
// out), so a file that is about to be created has a canonical name too.
//
// Threading: the functions read the process's current directory and the
// file system; they keep no state of their own.
#pragma once

#include <string>
#include <string_view>

namespace files {

// The process's current directory, or an empty string when it cannot be
// read (deleted, or not accessible).
std::string CurrentDirectory();

// The canonical form of `path` (see above). A relative path is taken from
// the current directory. An empty path, or a relative one when the current
// directory cannot be read, gives an empty string.
std::string CanonicalPath(std::string_view path);

// The last component of `path` (after the last "/"); the whole path when it
// has no "/".
std::string_view LastComponent(std::string_view path);

// Everything before the last "/" ("/" for a file in the root directory, "."
// when the path has no "/").
std::string ParentDirectory(std::string_view path);

// `path` joined to `name` with one "/" between them.
std::string JoinPath(std::string_view path, std::string_view name);

}  // namespace files
