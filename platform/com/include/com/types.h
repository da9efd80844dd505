// Fixed-width base types of the object layer, with the widths the binary
// layouts of stored files and exchanged values rely on (LONG is 32 bits).
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using SHORT = std::int16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = std::int32_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;           // length-prefixed, see bstr.h
using DATE = double;             // days since 30.12.1899, see oledate.h
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;
using SCODE = std::int32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct CY {
  LONGLONG int64;  // value times 10,000
};
