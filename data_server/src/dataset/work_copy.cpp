#include "dataset/work_copy.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <unistd.h>
#include <utility>

#include "files/file_ops.h"
#include "files/paths.h"
#include "files/temp_dir.h"
#include "streams/ks_format.h"
#include "ks_interfaces/ks_results.h"
#include "text/text.h"

namespace tessel {
namespace {

const unsigned char kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr DWORD kWorkMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// A name in the private directory outside the work-copy pattern, for a
// file that is still being made.
std::string PartName(const std::string& dir) {
  static std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(getpid())};
  while (true) {
    std::string p = files::JoinPath(dir, ".part-" + std::to_string(getpid()) + "-" + std::to_string(rng() % 1000000007ull));
    if (!files::Exists(p)) return p;
  }
}

// Deletes a stale work copy: one that nobody holds, that belongs to the
// user and is a compound file; `removed` (may be empty) is told the share of
// it freed as it goes (RemoveAndRelease). True when the name is free
// afterwards.
bool ReclaimStale(const std::string& path, const std::function<void(double)>& removed = {}) {
  files::ExclusiveLock lock;
  if (lock.Acquire(path) != 0) return false;  // in use, or not a regular file
  if (lock.OwnerUid() != getuid()) return false;
  unsigned char head[8] = {};
  if (lock.ReadPrefix(head, sizeof head) != 8 || std::memcmp(head, kCompoundSignature, 8) != 0) return false;
  return lock.RemoveAndRelease(path, removed) == 0;
}

}  // namespace

CWorkCopy::CWorkCopy(CWorkCopy&& o) noexcept
    : storage_(std::move(o.storage_)), path_(std::move(o.path_)), copiedFrom_(std::exchange(o.copiedFrom_, {})) {
  o.path_.clear();
}

CWorkCopy& CWorkCopy::operator=(CWorkCopy&& o) noexcept {
  if (this != &o) {
    Close();
    storage_ = std::move(o.storage_);
    path_ = std::move(o.path_);
    copiedFrom_ = std::exchange(o.copiedFrom_, {});
    o.path_.clear();
  }
  return *this;
}

std::string CWorkCopy::Stem(std::u16string_view sourceFileName) {
  std::string dir = files::PrivateTempDirectory();
  if (dir.empty()) return {};
  std::string base(files::LastComponent(text::Utf16ToUtf8(sourceFileName)));
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  if (base.size() > 200) base.resize(200);
  return files::JoinPath(dir, base + "_kstmp");
}

HRESULT CWorkCopy::Publish(const std::string& part, std::u16string_view sourceFileName,
                           const std::function<void(double)>& removed) {
  const std::string stem = Stem(sourceFileName);
  if (stem.empty()) return KS_E_NO_STORAGE;
  for (unsigned i = 0;; ++i) {
    std::string candidate = stem + (i > 0 ? std::to_string(i) : std::string()) + ".ks";
    if (files::Exists(candidate) && !ReclaimStale(candidate, removed)) continue;
    // link() fails when the name was taken meanwhile; the search goes on.
    if (link(part.c_str(), candidate.c_str()) == 0) {
      files::RemoveFile(part);
      path_ = candidate;
      return S_OK;
    }
    if (errno != EEXIST) return KS_E_NO_STORAGE;
  }
}

HRESULT CWorkCopy::CreateEmpty(std::u16string_view sourceFileName) {
  Close();
  std::string dir = files::PrivateTempDirectory();
  if (dir.empty()) return KS_E_NO_STORAGE;
  std::string part = PartName(dir);
  ComPtr<IStorage> stg;
  HRESULT hr = StgCreateDocfile(part.c_str(), kWorkMode, 0, stg.Put());
  return Adopt(part, hr, stg, sourceFileName);
}

HRESULT CWorkCopy::CopyOf(const std::string& file, std::u16string_view sourceFileName) {
  return CopyOf(file, sourceFileName, {});
}

HRESULT CWorkCopy::CopyOf(const std::string& file, std::u16string_view sourceFileName,
                          const std::function<bool(std::uint64_t done, std::uint64_t total)>& copied,
                          const std::function<void(double share)>& opened) {
  Close();
  std::string dir = files::PrivateTempDirectory();
  if (dir.empty()) return KS_E_NO_STORAGE;
  std::string part = PartName(dir);
  if (files::CopyFile(file, part, copied, &copiedFrom_) != 0) {
    files::RemoveFile(part);
    return S_FALSE;
  }
  // The open tells most of its share as it reads the tables, the rest as a
  // stale copy that held the name is freed (a killed program's copy of a
  // large register).
  constexpr double kTables = 0.8;
  ComPtr<IStorage> stg;
  HRESULT hr = opened ? StgOpenStorageTelling(
                            part.c_str(), kWorkMode, [&](double share) { opened(kTables * share); }, stg.Put())
                      : StgOpenStorage(part.c_str(), nullptr, kWorkMode, nullptr, 0, stg.Put());
  std::function<void(double)> removed;
  if (opened) removed = [&](double share) { opened(kTables + (1 - kTables) * share); };
  return Adopt(part, hr, stg, sourceFileName, removed);
}

HRESULT CWorkCopy::Adopt(const std::string& part, HRESULT opened, ComPtr<IStorage>& stg,
                         std::u16string_view sourceFileName, const std::function<void(double)>& removed) {
  HRESULT hr = opened;
  if (SUCCEEDED(hr)) {
    try {
      hr = Publish(part, sourceFileName, removed);
    } catch (...) {
      stg = nullptr;
      files::RemoveFile(part);
      throw;
    }
  }
  if (FAILED(hr)) {
    stg = nullptr;
    files::RemoveFile(part);
    return hr;
  }
  storage_ = std::move(stg);
  return S_OK;
}

void CWorkCopy::Close() {
  storage_ = nullptr;
  copiedFrom_ = {};
  if (!path_.empty()) {
    files::RemoveFile(path_);
    path_.clear();
  }
}

}  // namespace tessel
