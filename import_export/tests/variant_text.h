// A cell value as the import tests compare it: texts as they are, numbers
// in their shortest form, dates "dd.mm.yyyy", multiple choices joined by "|".
#pragma once

#include <charconv>
#include <cstdio>
#include <string>

#include "com/oledate.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "ks_client/values.h"

namespace import_export_test {

inline std::string Text(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      return "";
    case VT_I4:
      return std::to_string(v.lVal);
    case VT_R8: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.dblVal);
      return std::string(buf, r.ptr);
    }
    case VT_DATE: {
      DateParts p;
      PartsFromDate(v.date, &p);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", p.day, p.month, p.year);
      return buf;
    }
    case VT_BSTR:
      return ks_client::Utf8(v.bstrVal);
    case VT_ARRAY: {
      std::string out;
      for (LONG k = 0; k < static_cast<LONG>(SafeArrayCount(v.parray)); ++k) {
        _variant_t e;
        SafeArrayGetElement(v.parray, &k, &e);
        out += (k ? "|" : "") + Text(e);
      }
      return out;
    }
    default:
      return "vt" + std::to_string(v.vt);
  }
}

}  // namespace import_export_test
