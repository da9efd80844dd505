/*
 * Opens, creates, removes and measures the named elements of a compound file. The open, create and
 * destroy helpers and StreamSize throw on failure, while ElementBytes and ElementBytesByName only
 * estimate work and count what they cannot read as nothing. Both share StoredBytes, which adds up
 * the streams one level inside a storage.
 */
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
  // Only a missing stream is created. Any other failure, such as a sharing conflict, goes on to
  // COM_CHECK, so an existing stream is not replaced.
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
  // The same rule as for streams: only a missing storage leads to a new one.
  if (hr == STG_E_FILENOTFOUND) hr = parent->CreateStorage(name, ks_format::kElementMode, 0, 0, stg.Put());
  COM_CHECK(hr);
  return stg;
}

void DestroyIfPresent(IStorage* stg, const char16_t* name) {
  HRESULT hr = stg->DestroyElement(name);
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) COM_THROW(hr);
}

namespace {

// The bytes of the streams directly inside `stg` (a variable's storage holds
// streams only; deeper storages are not walked, so that a file of nested
// storages costs no more than its own elements).
ULONGLONG StoredBytes(IStorage* stg) {
  ULONGLONG bytes = 0;
  ComPtr<IEnumSTATSTG> e;
  if (FAILED(stg->EnumElements(0, nullptr, 0, e.Put()))) return 0;
  STATSTG st{};
  while (e->Next(1, &st, nullptr) == S_OK) {
    // The enumerator allocates a name for each element and the caller must free it, even though
    // only type and size are used here.
    CoTaskMemFree(st.pwcsName);
    if (st.type == STGTY_STREAM) bytes += st.cbSize;
  }
  return bytes;
}

}  // namespace

ULONGLONG ElementBytes(IStorage* parent, const char16_t* name) {
  ComPtr<IStream> s;
  // The kind of the element is not known, so it is tried as a stream first and as a storage after
  // that. A stream that opens but gives no size counts as 0.
  if (SUCCEEDED(parent->OpenStream(name, nullptr, ks_format::kElementMode, 0, s.Put()))) {
    STATSTG st{};
    return SUCCEEDED(s->Stat(&st, STATFLAG_NONAME)) ? st.cbSize : 0;
  }
  ComPtr<IStorage> sub;
  if (SUCCEEDED(parent->OpenStorage(name, nullptr, ks_format::kElementMode, nullptr, 0, sub.Put())))
    return StoredBytes(sub.Get());
  return 0;
}

std::map<std::u16string, ULONGLONG> ElementBytesByName(IStorage* stg) {
  std::map<std::u16string, ULONGLONG> bytes;
  ComPtr<IEnumSTATSTG> e;
  if (FAILED(stg->EnumElements(0, nullptr, 0, e.Put()))) return bytes;
  STATSTG st{};
  while (e->Next(1, &st, nullptr) == S_OK) {
    // The name is copied before its memory is freed, as it is needed as key and for opening the
    // storage.
    std::u16string name = st.pwcsName ? std::u16string(st.pwcsName) : std::u16string();
    CoTaskMemFree(st.pwcsName);
    if (st.type == STGTY_STREAM) {
      bytes[name] = st.cbSize;
    } else if (st.type == STGTY_STORAGE) {
      ComPtr<IStorage> sub;
      // A storage that cannot be opened gets no entry at all, so a lookup has to allow for a
      // missing name.
      if (SUCCEEDED(stg->OpenStorage(name.c_str(), nullptr, ks_format::kElementMode, nullptr, 0, sub.Put())))
        bytes[name] = StoredBytes(sub.Get());
    }
  }
  return bytes;
}

ULONGLONG StreamSize(IStream* stream) {
  STATSTG st{};
  COM_CHECK(stream->Stat(&st, STATFLAG_NONAME));
  return st.cbSize;
}

}  // namespace tessel
