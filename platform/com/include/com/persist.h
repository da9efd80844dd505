// Objects that save themselves into a stream.
#pragma once

#include "com/unknown.h"

struct IStream;

struct IPersist : IUnknown {
  COM_INTERFACE(IPersist, IUnknown, "0000010C-0000-0000-C000-000000000046")
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

struct IPersistStream : IPersist {
  COM_INTERFACE(IPersistStream, IPersist, "00000109-0000-0000-C000-000000000046")
  // S_OK when changed since the last save, S_FALSE otherwise.
  virtual HRESULT IsDirty() = 0;
  // Reads the object from the stream's current position.
  virtual HRESULT Load(IStream* pStm) = 0;
  // Writes the object at the stream's current position.
#pragma push_macro("BOOL")  // a C header may have made BOOL a macro
#undef BOOL
  virtual HRESULT Save(IStream* pStm, com::BOOL fClearDirty) = 0;
#pragma pop_macro("BOOL")
  virtual HRESULT GetSizeMax(com::ULONGLONG* pcbSize) = 0;
};

inline constexpr IID IID_IPersist = IPersist::kIid;
inline constexpr IID IID_IPersistStream = IPersistStream::kIid;
