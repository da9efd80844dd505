// Helpers of the compound file tests: temporary folders, running the
// independent checkers, building and walking trees.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace storage_test {

using Bytes = std::vector<std::uint8_t>;

// A private temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string out;  // standard output
};
// Runs a shell command; stderr goes to the test log.
CommandResult RunCommand(const std::string& command);
std::string Quote(const std::string& s);
// Debian's python (SYSTEM_PYTHON3 from the test environment) and the
// folder of the test scripts.
std::string Python();
std::string Script(const std::string& name);

Bytes Pattern(std::size_t n, std::uint32_t seed);
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

ComPtr<IStorage> CreateDoc(const std::string& path);
ComPtr<IStorage> OpenDoc(const std::string& path, DWORD mode = STGM_READ | STGM_SHARE_DENY_WRITE);
void PutStream(IStorage* stg, const std::u16string& name, const Bytes& data);
Bytes GetStream(IStorage* stg, const std::u16string& name);
ComPtr<IStorage> MakeStorage(IStorage* stg, const std::u16string& name);
Bytes ReadAll(IStream* stm);

// The content of a tree: stream paths to bytes, storage paths. Paths are
// UTF-8 with "/" between the levels.
struct Tree {
  std::map<std::string, Bytes> streams;
  std::set<std::string> storages;
  friend bool operator==(const Tree&, const Tree&) = default;
};
// Walks with EnumElements, OpenStream and OpenStorage; the first failure is
// returned.
HRESULT ReadTree(IStorage* stg, Tree* tree);
// Writes a tree into a storage (storages first, then streams).
void WriteTree(IStorage* stg, const Tree& tree);
// A tree that has nested storages, empty streams and streams on both sides
// of the 4096-byte cutoff; with big, one stream of more than 7 MB.
Tree SampleTree(bool big);
// A folder of plain files for "gsf createole".
void WriteTreeAsFiles(const Tree& tree, const std::string& dir);
// The tree as olefile lists and reads it (strict about format defects);
// false with the message when olefile refuses the file.
bool OlefileTree(const std::string& file, Tree* tree, std::string* message);
// Paths and sizes as "gsf list" shows them.
bool GsfListing(const std::string& file, std::map<std::string, std::uint64_t>* streams,
                std::set<std::string>* storages);

// Runs a fixed pseudo-random mix of Seek, Write (1 to 9000 bytes, also past
// the end), Read and SetSize (across the 4096-byte cutoff both ways) on a
// stream that starts as model, checking every result against a plain vector.
void CheckAgainstModel(IStream* stm, Bytes& model, std::uint32_t seed, int operations);

std::string Utf8(const std::u16string& s);
std::u16string Utf16(const std::string& s);

}  // namespace storage_test
