/*
 * Checks the value types of the object layer, both through the C-style calls and through the C++
 * wrappers: strings, GUIDs, variants, arrays and error codes. The tests share no state. Memory
 * obtained through the raw calls is released by hand, while the wrappers rely on their
 * destructors, so a new test must know which kind it holds.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "com/bstr.h"
#include "com/com_error.h"
#include "com/error_text.h"
#include "com/guid.h"
#include "com/safearray.h"
#include "com/variant.h"

TEST(Bstr, NullAndEmptyStayApart) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);

  // The wrapper must keep the same distinction, and copying must not turn a null string into an
  // empty one or the reverse.
  _bstr_t null;
  _bstr_t blank(u"");
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(blank.IsNull());
  _bstr_t nullCopy(null);
  EXPECT_TRUE(nullCopy.IsNull());
  _bstr_t blankCopy(blank);
  EXPECT_FALSE(blankCopy.IsNull());
}

TEST(Bstr, LengthPrefixAndEmbeddedNul) {
  // The NUL at index 1 would stop a scan for a terminator, so the length is passed explicitly.
  // Four UTF-16 units make 8 bytes.
  const char16_t chars[] = {u'a', 0, u'б', u'c'};
  BSTR b = SysAllocStringLen(chars, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(SysStringByteLen(b), 8u);
  std::uint32_t prefix;
  // A BSTR points at its first character, so the 4-byte prefix lies just before that address.
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 8u);  // byte count stored before the characters
  EXPECT_EQ(b[4], 0);     // terminated
  EXPECT_EQ(BstrView(b), std::u16string_view(chars, 4));
  // The address of b is passed because reallocation may move the string; pointers taken earlier
  // must not be used after it.
  ASSERT_TRUE(SysReAllocString(&b, u"xyz"));
  EXPECT_EQ(BstrView(b), u"xyz");
  SysFreeString(b);
}

TEST(Bstr, Utf8RoundTrip) {
  _bstr_t b = _bstr_t::FromUtf8("Период наблюдения");
  EXPECT_EQ(b.View(), u"Период наблюдения");
  EXPECT_EQ(b.ToUtf8(), "Период наблюдения");
}

TEST(Guid, WindowsByteLayoutAndText) {
  constexpr GUID g = MakeGuid("{8F66A501-A66A-11D4-8ED7-C0A52831413D}");
  static_assert(g.Data1 == 0x8F66A501 && g.Data2 == 0xA66A && g.Data3 == 0x11D4);
  // The first three fields are stored little-endian, so 8F66A501 becomes 01 A5 66 8F; the last
  // eight bytes keep their text order.
  const std::array<std::uint8_t, 16> stored = {0x01, 0xA5, 0x66, 0x8F, 0x6A, 0xA6, 0xD4, 0x11,
                                               0x8E, 0xD7, 0xC0, 0xA5, 0x28, 0x31, 0x41, 0x3D};
  EXPECT_EQ(GuidToBytes(g), stored);
  EXPECT_EQ(GuidFromBytes(stored.data()), g);
  EXPECT_EQ(GuidToString(g), "{8F66A501-A66A-11D4-8ED7-C0A52831413D}");
  // Parsing takes lower case and a missing pair of braces, although the text written above has
  // upper case and braces.
  EXPECT_EQ(GuidFromString("8f66a501-a66a-11d4-8ed7-c0a52831413d"), g);
  // In order: empty text, an opening brace without its closing one, a plus where a hyphen belongs,
  // and G as a hex digit.
  for (const char* bad : {"", "{8F66A501-A66A-11D4-8ED7-C0A52831413D", "8F66A501+A66A-11D4-8ED7-C0A52831413D",
                          "8F66A50G-A66A-11D4-8ED7-C0A52831413D"})
    EXPECT_FALSE(GuidFromString(bad).has_value()) << bad;
}

namespace {
// A multi-valued cell: type word exactly VT_ARRAY over a vector of VARIANT.
VARIANT MakeMulti(std::initializer_list<LONG> codes) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(codes.size()));
  LONG i = 0;
  for (LONG c : codes) {
    _variant_t e(c);
    // The array must hold its own copy of the element, because e is destroyed at the end of each
    // pass.
    EXPECT_EQ(SafeArrayPutElement(sa, &i, static_cast<VARIANT*>(&e)), S_OK);
    ++i;
  }
  v.vt = VT_ARRAY;
  v.parray = sa;
  // Returning by value copies the parray pointer, not the array, so the caller becomes its owner
  // and must call VariantClear.
  return v;
}
}  // namespace

TEST(Variant, MultiValuedFormCopiesDeeplyAndClears) {
  VARIANT multi = MakeMulti({3, 7, 9});
  ASSERT_EQ(multi.vt, 0x2000);
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &multi), S_OK);
  EXPECT_EQ(copy.vt, 0x2000);
  EXPECT_NE(copy.parray, multi.parray);
  // Changing the original leaves the copy alone.
  LONG idx = 1;
  // Index 1 holds 7 in both arrays. After 100 is put into the original, the copy must still give
  // 7.
  _variant_t changed(100);
  SafeArrayPutElement(multi.parray, &idx, static_cast<VARIANT*>(&changed));
  VARIANT e;
  ASSERT_EQ(SafeArrayGetElement(copy.parray, &idx, &e), S_OK);
  EXPECT_EQ(e.vt, VT_I4);
  EXPECT_EQ(e.lVal, 7);
  // The element read out is the caller's own copy and is cleared separately from the array.
  VariantClear(&e);
  EXPECT_EQ(VariantClear(&multi), S_OK);
  EXPECT_EQ(multi.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&copy), S_OK);
}

TEST(Variant, StringsAndObjectsAreOwned) {
  _variant_t a(u"текст");
  _variant_t b(a);
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(BstrView(b.bstrVal), u"текст");
  _variant_t moved(std::move(a));
  // The moved-from variant is left empty, so just one of the two destructors frees the string.
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(BstrView(moved.bstrVal), u"текст");

  VARIANT nullString;
  VariantInit(&nullString);
  nullString.vt = VT_BSTR;
  nullString.bstrVal = nullptr;
  _variant_t copyOfNull(nullString);
  EXPECT_EQ(copyOfNull.vt, VT_BSTR);
  EXPECT_EQ(copyOfNull.bstrVal, nullptr);  // a null string stays null
}

TEST(Variant, BadTypesAreRefused) {
  VARIANT v;
  VariantInit(&v);
  v.vt = 0x00FF;
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  VARIANT d;
  VariantInit(&d);
  // A refused source type must leave the destination as it was initialised, with nothing half
  // copied.
  EXPECT_EQ(VariantCopy(&d, &v), DISP_E_BADVARTYPE);
  EXPECT_EQ(d.vt, VT_EMPTY);
  // A constructor has no HRESULT to return, so an unsupported type is reported by throwing.
  EXPECT_THROW(_variant_t(5, VT_R8), _com_error);
}

TEST(SafeArray, BoundsAndRedim) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 1, 3);
  ASSERT_NE(sa, nullptr);
  LONG lb = 0, ub = 0;
  EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 3);
  _variant_t x(u"x");
  // Bounds are inclusive, so with 1 to 3 valid, 0 and 4 are the nearest bad indexes on either
  // side.
  for (LONG bad : {0, 4}) EXPECT_EQ(SafeArrayPutElement(sa, &bad, static_cast<VARIANT*>(&x)), DISP_E_BADINDEX);
  LONG three = 3;
  EXPECT_EQ(SafeArrayPutElement(sa, &three, static_cast<VARIANT*>(&x)), S_OK);
  // The element count comes first and the lower bound second: {2, 1} leaves indexes 1 and 2.
  SAFEARRAYBOUND nb{2, 1};
  EXPECT_EQ(SafeArrayRedim(sa, &nb), S_OK);  // drops (and frees) element 3
  EXPECT_EQ(SafeArrayCount(sa), 2u);
  // Growing to {5, 1} makes indexes 1 to 5 valid, and an added slot such as 5 must read as
  // VT_EMPTY.
  SAFEARRAYBOUND grow{5, 1};
  EXPECT_EQ(SafeArrayRedim(sa, &grow), S_OK);
  VARIANT e;
  LONG five = 5;
  ASSERT_EQ(SafeArrayGetElement(sa, &five, &e), S_OK);
  EXPECT_EQ(e.vt, VT_EMPTY);
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 2), nullptr);  // only arrays of VARIANT
  void* data;
  // Access locks the array, so destroying it is refused until the matching unaccess; the same call
  // then succeeds.
  SafeArrayAccessData(sa, &data);
  EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
  SafeArrayUnaccessData(sa);
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
}

TEST(ComError, CarriesAnyCodeAndText) {
  try {
    COM_THROW(S_FALSE);
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), S_FALSE);  // success codes travel too
  }
  // The failure leaves the lambda at COM_CHECK, before its S_OK, and the edge turns it back into
  // the returned code.
  EXPECT_EQ(ComMethodEdge([]() -> HRESULT {
              COM_CHECK(STG_E_FILENOTFOUND);
              return S_OK;
            }),
            STG_E_FILENOTFOUND);
  EXPECT_EQ(ComMethodEdge([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  // COM_CHECK passes a success code through as its value, so S_FALSE is not flattened to S_OK.
  EXPECT_EQ(ComMethodEdge([]() -> HRESULT { return COM_CHECK(S_FALSE); }), S_FALSE);
  EXPECT_EQ(PlatformErrorText(STG_E_FILENOTFOUND), u"Не удаётся найти указанный файл.");
  EXPECT_TRUE(PlatformErrorText(0x80040201 + 0x20).empty());
  EXPECT_NE(std::string(_com_error(REGDB_E_CLASSNOTREG).what()).find("0x80040154"), std::string::npos);
}
