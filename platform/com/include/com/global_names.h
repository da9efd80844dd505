// The object layer's base types (com/types.h) under their bare names at
// global scope: LONG, ULONG, BOOL, BSTR, TRUE ... as the original platform
// spells them. com/types.h includes it unless COM_NO_GLOBAL_NAMES is
// defined. For code that never includes C headers with the same names: with
// unixODBC's headers, BOOL is a macro (stopped below with an error) and ULONG
// a 64-bit typedef (a conflicting declaration); such a target links
// com_no_global_names instead.
#pragma once

#include "com/types.h"

#if defined(BOOL) || defined(TRUE) || defined(FALSE)
#error \
    "com/global_names.h cannot be combined with headers that define BOOL, TRUE or FALSE as macros; define COM_NO_GLOBAL_NAMES (link com_no_global_names) and spell com::BOOL ..."
#endif

using com::BOOL;
using com::BSTR;
using com::BYTE;
using com::CY;
using com::DATE;
using com::DISPID;
using com::DWORD;
using com::FALSE;
using com::INT;
using com::LCID;
using com::LONG;
using com::LONGLONG;
using com::LPCOLESTR;
using com::LPOLESTR;
using com::OLECHAR;
using com::SCODE;
using com::SHORT;
using com::TRUE;
using com::UINT;
using com::ULONG;
using com::ULONGLONG;
using com::USHORT;
using com::VARIANT_BOOL;
using com::VARIANT_FALSE;
using com::VARIANT_TRUE;
using com::VARTYPE;
using com::WORD;
