// Turns a fuzz input into a compound file: the input is a list of sections
// [one byte: which element][two bytes: length][that many bytes], each
// written as a stream at the chosen path, so that the mutations land in the
// stream layouts and not in the container (fuzzed on its own).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace fuzz_tree {

inline std::string TempPath(const char* tag) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + tag + "_" + std::to_string(getpid()) + ".cfb";
}

// Opens (creating on the way) the storages of a path "a/b/c" and writes the
// last part as a stream.
inline void Put(IStorage* root, const std::u16string& path, const std::uint8_t* data, std::size_t size) {
  ComPtr<IStorage> at(root);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find(u'/', start);
    const std::u16string part = path.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
    if (slash == std::u16string::npos) {
      at->DestroyElement(part.c_str());
      ComPtr<IStream> s;
      if (FAILED(at->CreateStream(part.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0, s.Put())))
        return;
      ULONG written = 0;
      s->Write(data, static_cast<ULONG>(size), &written);
      return;
    }
    ComPtr<IStorage> next;
    if (FAILED(at->OpenStorage(part.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, next.Put())) &&
        FAILED(at->CreateStorage(part.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, next.Put())))
      return;
    at = next;
    start = slash + 1;
  }
}

// Writes the file; false when the input made nothing.
inline bool Build(const std::string& file, const std::uint8_t* data, std::size_t size,
                  const std::vector<std::u16string>& names) {
  unlink(file.c_str());
  ComPtr<IStorage> root;
  if (FAILED(StgCreateDocfile(file.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, root.Put())))
    std::abort();
  std::size_t pos = 0;
  bool any = false;
  while (pos + 3 <= size) {
    const std::size_t which = data[pos] % names.size();
    const std::size_t length = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    Put(root.Get(), names[which], data + pos + 3, length);
    pos += 3 + length;
    any = true;
  }
  root->Commit(STGC_DEFAULT);
  return any;
}

}  // namespace fuzz_tree
