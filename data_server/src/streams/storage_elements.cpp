#include "streams/storage_elements.h"

#include "com/com_error.h"
#include "streams/ks_format.h"

namespace tessel {

ComPtr<IStream> OpenStreamOf(IStorage* stg, const char16_t* name) {
  ComPtr<IStream> s;
  COM_CHECK(stg->OpenStream(name, nullptr, ks_format::kElementMode, 0, s.Put()));
  return s;
}

ComPtr<IStream> OpenOrCreateStream(IStorage* stg, const char16_t* name) {
  ComPtr<IStream> s;
  HRESULT hr = stg->OpenStream(name, nullptr, ks_format::kElementMode, 0, s.Put());
  if (hr == STG_E_FILENOTFOUND) hr = stg->CreateStream(name, ks_format::kElementMode, 0, 0, s.Put());
  COM_CHECK(hr);
  return s;
}

ComPtr<IStorage> OpenStorageOf(IStorage* parent, const char16_t* name) {
  ComPtr<IStorage> stg;
  COM_CHECK(parent->OpenStorage(name, nullptr, ks_format::kElementMode, nullptr, 0, stg.Put()));
  return stg;
}

ComPtr<IStorage> OpenOrCreateStorage(IStorage* parent, const char16_t* name) {
  ComPtr<IStorage> stg;
  HRESULT hr = parent->OpenStorage(name, nullptr, ks_format::kElementMode, nullptr, 0, stg.Put());
  if (hr == STG_E_FILENOTFOUND) hr = parent->CreateStorage(name, ks_format::kElementMode, 0, 0, stg.Put());
  COM_CHECK(hr);
  return stg;
}

void DestroyIfPresent(IStorage* stg, const char16_t* name) {
  HRESULT hr = stg->DestroyElement(name);
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) COM_THROW(hr);
}

ULONGLONG StreamSize(IStream* stream) {
  STATSTG st{};
  COM_CHECK(stream->Stat(&st, STATFLAG_NONAME));
  return st.cbSize;
}

}  // namespace tessel
