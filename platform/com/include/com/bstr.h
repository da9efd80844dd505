// BSTR: a UTF-16 string with its byte length stored in the four bytes before
// the first character and a terminating 0 after the last. A null BSTR and an
// empty one are different values; embedded 0 characters are allowed.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "com/types.h"

com::BSTR SysAllocString(const com::OLECHAR* psz);                    // null in, null out
com::BSTR SysAllocStringLen(const com::OLECHAR* pch, com::UINT cch);  // pch may be null: zeroed
void SysFreeString(com::BSTR bstr);
com::UINT SysStringLen(com::BSTR bstr);      // characters; 0 for null
com::UINT SysStringByteLen(com::BSTR bstr);  // bytes; 0 for null
// Replaces *pbstr with a copy of psz; FALSE when out of memory.
#pragma push_macro("BOOL")  // a C header may have made BOOL a macro
#undef BOOL
com::BOOL SysReAllocString(com::BSTR* pbstr, const com::OLECHAR* psz);
com::BOOL SysReAllocStringLen(com::BSTR* pbstr, const com::OLECHAR* pch, com::UINT cch);
#pragma pop_macro("BOOL")

// The characters of a BSTR (empty view for null).
inline std::u16string_view BstrView(com::BSTR b) {
  return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}
com::BSTR SysAllocStringView(std::u16string_view s);

// An owned BSTR. Keeps null and empty apart; compares by content, null equal
// to empty only through View().
class _bstr_t {
 public:
  _bstr_t() = default;
  _bstr_t(std::nullptr_t) {}
  _bstr_t(const char16_t* s) : b_(SysAllocString(s)) {}  // NOLINT
  _bstr_t(std::u16string_view s) : b_(SysAllocStringView(s)) {}  // NOLINT
  _bstr_t(const std::u16string& s) : b_(SysAllocStringView(s)) {}  // NOLINT
  // Copies (fCopy true) or takes over (fCopy false) an existing BSTR.
  _bstr_t(com::BSTR b, bool fCopy) : b_(fCopy ? (b ? SysAllocStringLen(b, SysStringLen(b)) : nullptr) : b) {}
  _bstr_t(const _bstr_t& o) : _bstr_t(o.b_, true) {}
  _bstr_t(_bstr_t&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  ~_bstr_t() { SysFreeString(b_); }
  _bstr_t& operator=(const _bstr_t& o) {
    if (this != &o) {
      _bstr_t t(o);
      Swap(t);
    }
    return *this;
  }
  _bstr_t& operator=(_bstr_t&& o) noexcept {
    _bstr_t t(std::move(o));
    Swap(t);
    return *this;
  }

  static _bstr_t FromUtf8(std::string_view utf8);
  std::string ToUtf8() const;

  com::BSTR GetBSTR() const { return b_; }
  // Address for an out parameter; frees what was held.
  com::BSTR* GetAddress() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  com::BSTR copy() const { return b_ ? SysAllocStringLen(b_, SysStringLen(b_)) : nullptr; }
  com::BSTR Detach() {
    com::BSTR b = b_;
    b_ = nullptr;
    return b;
  }
  void Attach(com::BSTR b) {
    SysFreeString(b_);
    b_ = b;
  }
  bool IsNull() const { return b_ == nullptr; }
  com::UINT length() const { return SysStringLen(b_); }
  std::u16string_view View() const { return BstrView(b_); }
  std::u16string Str() const { return std::u16string(View()); }
  void Swap(_bstr_t& o) noexcept { std::swap(b_, o.b_); }

  friend bool operator==(const _bstr_t& a, const _bstr_t& b) { return a.View() == b.View(); }
  friend bool operator==(const _bstr_t& a, std::u16string_view b) { return a.View() == b; }

 private:
  com::BSTR b_ = nullptr;
};
