// libFuzzer target for the compound-file reader (and the writer on what the
// reader accepts). Built by build.sh, not by the project build.
//
// Each input is written to a private temporary file and opened read-only;
// when it opens, the whole tree is walked and every stream read in odd-sized
// pieces. Then it is opened for writing, changed (a stream added on each
// side of the mini-stream cutoff, the first element destroyed, the second
// renamed) and committed; the result must open and walk cleanly again. A
// crash, a sanitizer report, a hang, or a trap from that last check is a
// finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace {

constexpr DWORD kRead = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/cfb_fuzz_" + std::to_string(getpid()) + ".cfb";
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

HRESULT Walk(IStorage* stg, int depth) {
  if (depth > 40) return S_OK;
  ComPtr<IEnumSTATSTG> en;
  HRESULT hr = stg->EnumElements(0, nullptr, 0, en.Put());
  if (FAILED(hr)) return hr;
  STATSTG st;
  ULONG got = 0;
  std::vector<std::uint8_t> buf(5000);
  while (en->Next(1, &st, &got) == S_OK) {
    std::u16string name = st.pwcsName;
    CoTaskMemFree(st.pwcsName);
    if (st.type == STGTY_STREAM) {
      ComPtr<IStream> stm;
      hr = stg->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.Put());
      if (FAILED(hr)) return hr;
      ULONGLONG total = 0;
      for (ULONG piece = 7;; piece = piece == 7 ? 4999 : 7) {
        ULONG n = 0;
        hr = stm->Read(buf.data(), piece, &n);
        if (FAILED(hr)) return hr;
        if (n == 0) break;
        total += n;
      }
      if (total != st.cbSize) return E_FAIL;
    } else {
      ComPtr<IStorage> sub;
      hr = stg->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.Put());
      if (FAILED(hr)) return hr;
      hr = Walk(sub, depth + 1);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

HRESULT OpenAndWalk(const std::string& path) {
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, root.Put());
  if (FAILED(hr)) return hr;
  return Walk(root, 0);
}

void Change(const std::string& path) {
  ComPtr<IStorage> root;
  if (FAILED(StgOpenStorage(path.c_str(), nullptr, kRwEx, nullptr, 0, root.Put()))) std::abort();
  ComPtr<IEnumSTATSTG> en;
  if (FAILED(root->EnumElements(0, nullptr, 0, en.Put()))) std::abort();
  STATSTG st[2];
  ULONG got = 0;
  en->Next(2, st, &got);
  std::vector<std::uint8_t> data(6000, 0x5A);
  for (ULONG size : {100u, 6000u}) {
    ComPtr<IStream> stm;
    const char16_t* name = size == 100 ? u"fuzz small" : u"fuzz big";
    if (SUCCEEDED(root->CreateStream(name, kRwEx | STGM_CREATE, 0, 0, stm.Put())))
      stm->Write(data.data(), size, nullptr);
  }
  if (got > 0) root->DestroyElement(st[0].pwcsName);
  if (got > 1) root->RenameElement(st[1].pwcsName, u"fuzz renamed");
  for (ULONG i = 0; i < got; ++i) CoTaskMemFree(st[i].pwcsName);
  if (FAILED(root->Commit(STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = TempPath();
  WriteFile(path, data, size);
  if (FAILED(OpenAndWalk(path))) return 0;
  Change(path);
  // What was accepted and then written by us must read back cleanly.
  if (FAILED(OpenAndWalk(path))) __builtin_trap();
  return 0;
}
