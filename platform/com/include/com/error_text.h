// Texts of the platform's own result codes, in place of the system's message
// table. Russian, as the users of the system read them.
#pragma once

#include <string>

#include "com/hresult.h"

// The text for a platform code (E_, DISP_E_, CONNECT_E_, STG_E_, REGDB_E_...),
// or an empty string when the code is not one of them.
std::u16string PlatformErrorText(HRESULT hr);
