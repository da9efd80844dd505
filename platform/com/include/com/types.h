// Fixed-width base types of the object layer, with the widths the binary
// layouts of stored files and exchanged values rely on (LONG is 32 bits).
//
// They live in namespace com, so that they never meet the same spellings in
// C headers of other libraries (unixODBC's sqltypes.h has its own ULONG of
// 64 bits and a BOOL macro, for example). The public headers of the object
// layer, the compound files, the data server's interfaces and its client
// library spell them com::LONG, com::BSTR ... and rely on nothing else.
//
// The bare names (LONG, BSTR ...) are aliases at global scope, from
// com/global_names.h, which this header includes unless COM_NO_GLOBAL_NAMES
// is defined. A target whose sources include unixODBC's headers beside ours
// links the CMake target com_no_global_names and spells com:: itself.
#pragma once

#include <cstdint>

// BOOL, TRUE and FALSE are macros in some C headers; the names below must
// stay names whatever was included first.
#pragma push_macro("BOOL")
#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#undef BOOL
#undef TRUE
#undef FALSE

namespace com {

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

}  // namespace com

#pragma pop_macro("FALSE")
#pragma pop_macro("TRUE")
#pragma pop_macro("BOOL")

#ifndef COM_NO_GLOBAL_NAMES
#include "com/global_names.h"
#endif
