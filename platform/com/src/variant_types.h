// Which type words a VARIANT may carry here (internal to the object layer).
#pragma once

#include "com/variant.h"

// A base type the layer knows (VT_EMPTY ... VT_UINT, VT_VARIANT included).
bool IsKnownBaseType(VARTYPE t);
// The type words VariantClear, VariantCopy and VariantChangeType accept: the
// base types, an array of VARIANT (0x2000 alone or with VT_VARIANT) and
// references.
bool IsValidVarType(VARTYPE vt);
