// Compound files through the project's storage layer. No ODBC header may be
// included here (see xls_storage.h).
#include "xls_storage.h"

#include <algorithm>
#include <cstdio>

#include "files/file_ops.h"
#include "storage/storage.h"
#include "text/text.h"

namespace dbx::xls_store {

namespace {

std::string Code(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

}  // namespace

ReadResult ReadStream(const std::string& path, const std::string& stream, std::vector<std::uint8_t>& out,
                      std::string& error, const std::function<bool()>& goOn, std::size_t limit) {
  out.clear();
  HRESULT hr = StgIsStorageFile(path.c_str());
  if (hr == S_FALSE) return ReadResult::NotCompound;
  if (FAILED(hr)) {
    error = "cannot read " + path + " (" + Code(hr) + ")";
    return ReadResult::Failed;
  }
  ComPtr<IStorage> root;
  hr = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put());
  if (FAILED(hr)) {
    error = "cannot open the compound file " + path + " (" + Code(hr) + ")";
    return ReadResult::Failed;
  }
  std::u16string name = text::Utf8ToUtf16(stream);
  ComPtr<IStream> stm;
  hr = root->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.Put());
  if (hr == STG_E_FILENOTFOUND) return ReadResult::NoStream;
  STATSTG st{};
  if (SUCCEEDED(hr)) hr = stm->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) {
    error = "cannot open the stream " + stream + " of " + path + " (" + Code(hr) + ")";
    return ReadResult::Failed;
  }
  // The stream size was checked against the file when it was opened.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(st.cbSize, limit)));
  std::size_t done = 0;
  while (done < out.size()) {
    if (goOn && !goOn()) {
      out.clear();
      return ReadResult::Stopped;
    }
    ULONG want = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, kBytesPerStep));
    ULONG got = 0;
    hr = stm->Read(out.data() + done, want, &got);
    if (FAILED(hr) || got == 0) {
      error = "cannot read the stream " + stream + " of " + path;
      out.clear();
      return ReadResult::Failed;
    }
    done += got;
  }
  return ReadResult::Ok;
}

bool WriteSingleStream(const std::string& path, const std::string& stream, const std::vector<std::uint8_t>& data,
                       std::string& error, const std::function<bool()>& goOn, bool* stopped) {
  if (stopped) *stopped = false;
  std::string temp = files::TempPathBeside(path);
  HRESULT hr;
  bool halted = false;
  {
    ComPtr<IStorage> root;
    hr = StgCreateDocfile(temp.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, root.Put());
    if (SUCCEEDED(hr)) {
      std::u16string name = text::Utf8ToUtf16(stream);
      ComPtr<IStream> stm;
      hr = root->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stm.Put());
      std::size_t done = 0;
      while (SUCCEEDED(hr) && done < data.size()) {
        if (goOn && !goOn()) {
          halted = true;
          break;
        }
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, kBytesPerStep));
        ULONG written = 0;
        hr = stm->Write(data.data() + done, n, &written);
        done += written;
      }
      stm.Reset();
      if (SUCCEEDED(hr) && !halted) hr = root->Commit(STGC_DEFAULT);
    }
  }
  // Once more before the file takes the target's place.
  if (SUCCEEDED(hr) && !halted && goOn && !goOn()) halted = true;
  if (halted) {
    files::RemoveFile(temp);
    error = "the writing of " + path + " was stopped";
    if (stopped) *stopped = true;
    return false;
  }
  if (FAILED(hr)) {
    files::RemoveFile(temp);
    error = "cannot write " + path + " (" + Code(hr) + ")";
    return false;
  }
  if (int e = files::ReplaceFile(temp, path, files::NewFileMode()); e != 0) {
    files::RemoveFile(temp);
    error = "cannot replace " + path + " (errno " + std::to_string(e) + ")";
    return false;
  }
  return true;
}

}  // namespace dbx::xls_store
