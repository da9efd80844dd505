// Interfaces shared by the object-layer tests and their test server library.
#pragma once

#include "com/class_registry.h"
#include "com/dispatch.h"

struct ICounter : IDispatch {
  COM_INTERFACE(ICounter, IDispatch, "6E1B7C10-0000-4000-8000-00000000C0DE")
  virtual HRESULT Increment(LONG* pnValue) = 0;
};

inline constexpr CLSID CLSID_TestCounter = MakeGuid("6E1B7C11-0000-4000-8000-00000000C0DE");
inline constexpr CLSID CLSID_NotServed = MakeGuid("6E1B7C12-0000-4000-8000-00000000C0DE");
