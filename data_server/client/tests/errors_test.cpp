/*
 * Checks how the client library turns result codes into texts and exceptions, and how it builds
 * and compares the values it passes to the server. ServerErrorText is tested over the server's
 * whole code range and at its border with the platform's codes. The KS_CHECK macros and Raise are
 * then tested for the code, text and source place that a ServerError carries. The last tests cover
 * the value makers, the UTF-8 and UTF-16 conversions and SameValue, with LongArray supplying array
 * values.
 */
#include "ks_client/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "com/error_text.h"
#include "com/safearray.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_results.h"

using ks_client::ServerError;
using ks_client::ServerErrorText;

namespace {

// Every code the data server defines (ks_results.h).
constexpr HRESULT kServerCodes[] = {
    KS_S_EMPTY_ARGUMENT,  KS_S_NO_DICTIONARY,    KS_S_CODE_IN_USE,        KS_S_FORBIDDEN,     KS_S_NOT_VECTOR,
    KS_S_RECORD_MISMATCH, KS_S_NOT_SUBRECORD,    KS_S_NOT_ENUMERATING,    KS_S_NO_MORE_ITEMS, KS_S_VALUE_EXISTS,
    KS_S_NOT_FOUND,       KS_S_NOT_LINKED,       KS_S_NO_RECORD,          KS_S_ALREADY_IN_CURRENT,
    KS_S_NO_BACKLINK,     KS_E_BAD_INDEX,        KS_E_NULL_POINTER,       KS_E_RECALC_FAILED, KS_E_BAD_TYPE,
    KS_E_NO_PARENT,       KS_E_NO_STORAGE,       KS_E_RECURSION,          KS_E_NULL_OBJECT,   KS_E_BROKEN_LINK,
    KS_E_FORMULA_WORD,    KS_E_FORMULA_SYNTAX,   KS_E_FORMULA_EVAL,       KS_E_NOT_MULTI,     KS_E_OUT_NOT_EMPTY,
    KS_E_ABORTED,         KS_E_STRUCTURE_CHANGED,
};

// The common text for codes in the server's range that have none of their own. The uniqueness test
// skips it, as many codes share it.
constexpr const char16_t* kNoMessage = u"Нет сообщения";

// Every code of the server's range (the interface facility above 0x1FF),
// success and failure, with its text.
std::map<HRESULT, std::u16string> ServerRangeTexts() {
  // The loops give 65024 codes for each severity, 130048 entries in all. For example, severity 1
  // with code 0x215 becomes 0x80040215.
  std::map<HRESULT, std::u16string> texts;
  for (unsigned severity : {0u, 1u})
    for (unsigned code = 0x200; code <= 0xFFFF; ++code) {
      const HRESULT hr = MakeHResult(severity, FACILITY_ITF, code);
      texts[hr] = ServerErrorText(hr);
    }
  return texts;
}

}  // namespace

// The common "no message" text is accepted here. What must not appear is the platform's "Unknown
// error", which would mean that the code was not taken as one of the server's.
TEST(ServerErrorText, EveryServerCodeHasATextOfTheServer) {
  for (HRESULT hr : kServerCodes) {
    const std::u16string text = ServerErrorText(hr);
    EXPECT_FALSE(text.empty()) << std::hex << hr;
    EXPECT_EQ(text.find(u"Unknown error"), std::u16string::npos) << std::hex << hr;
  }
}

// The texts of their own belong to codes the server defines, and no two codes
// share one; every other code of the range has the common text.
TEST(ServerErrorText, NoTwoCodesShareAText) {
  // Maps each text to the first code found with it. A second code with the same text fails to
  // insert, and the message then names both codes.
  std::map<std::u16string, HRESULT> owner;
  for (const auto& [hr, text] : ServerRangeTexts()) {
    ASSERT_FALSE(text.empty()) << std::hex << hr;
    if (text == kNoMessage) continue;
    // The search goes by numeric value, so a text given to a code missing from kServerCodes fails
    // here. A new server code with its own text must be added to that list.
    EXPECT_NE(std::find(std::begin(kServerCodes), std::end(kServerCodes), hr), std::end(kServerCodes))
        << std::hex << hr << " is not a code of the server";
    const auto [it, fresh] = owner.emplace(text, hr);
    EXPECT_TRUE(fresh) << std::hex << hr << " and " << it->second << " share a text";
  }
  EXPECT_GE(owner.size(), 4u);  // the samples below at least
}

// Samples that pin the wording users know, its old misspelling included.
TEST(ServerErrorText, SamplesKeepTheirWording) {
  EXPECT_EQ(ServerErrorText(KS_S_FORBIDDEN), u"Запрещенное действие");
  EXPECT_EQ(ServerErrorText(KS_E_BAD_INDEX), u"Неправильный индекс");
  EXPECT_EQ(ServerErrorText(KS_E_RECALC_FAILED), u"Ошибка при пересчете");
  EXPECT_EQ(ServerErrorText(KS_E_FORMULA_EVAL), u"Ошибка интепретации формулы");
}

TEST(ServerErrorText, OtherCodesOfTheServerRangeHaveNoMessage) {
  // Facility 4 with a code above 0x1FF is the server's range: one text for
  // every code it does not name, the ones that share a value with the
  // platform's connection codes included.
  for (HRESULT hr : {KS_E_ABORTED, KS_E_NOT_MULTI, KS_E_STRUCTURE_CHANGED, KS_S_NO_MORE_ITEMS, KS_S_EMPTY_ARGUMENT,
                     HRESULT(0x80040201u), CONNECT_E_CANNOTCONNECT, HRESULT(0x8004FFFFu)})
    EXPECT_EQ(ServerErrorText(hr), kNoMessage) << std::hex << hr;
  // Code 0x1FF and below in the same facility is not the server's.
  EXPECT_EQ(ServerErrorText(HRESULT(0x800401FFu)), u"Unknown error 0x800401FF");
  // This code is 0x80040154: the same facility, but 0x154 lies below 0x200, so the platform's text
  // applies.
  EXPECT_EQ(ServerErrorText(REGDB_E_CLASSNOTREG), PlatformErrorText(REGDB_E_CLASSNOTREG));
}

TEST(ServerErrorText, PlatformCodesGiveThePlatformText) {
  for (HRESULT hr : {E_OUTOFMEMORY, E_POINTER, STG_E_FILENOTFOUND, STG_E_ACCESSDENIED, STG_E_SHAREVIOLATION,
                     STG_E_INVALIDHEADER, STG_E_DOCFILECORRUPT, STG_E_MEDIUMFULL, DISP_E_TYPEMISMATCH,
                     DISP_E_OVERFLOW}) {
    // Checked first, because two empty texts would also pass the comparison below.
    EXPECT_FALSE(PlatformErrorText(hr).empty()) << std::hex << hr;
    EXPECT_EQ(ServerErrorText(hr), PlatformErrorText(hr)) << std::hex << hr;
  }
  // Codes that the platform does not name fall back to their hexadecimal value, written without
  // leading zeros: S_FALSE gives 0x1.
  EXPECT_EQ(ServerErrorText(HRESULT(0x80991234u)), u"Unknown error 0x80991234");
  EXPECT_EQ(ServerErrorText(S_FALSE), u"Unknown error 0x1");
}

TEST(ClientCheck, PassesSuccessCodesAndRaisesFailuresWithTextAndPlace) {
  // KS_CHECK hands the code back unchanged, so callers can still tell S_FALSE or KS_S_NOT_FOUND
  // from S_OK.
  for (HRESULT hr : {S_OK, S_FALSE, KS_S_NOT_FOUND, KS_S_NO_MORE_ITEMS}) EXPECT_EQ(KS_CHECK(hr), hr);
  // The check must stay exactly two lines below this one. Any line put between them makes the
  // expected number wrong.
  const int line = __LINE__ + 2;
  try {
    KS_CHECK(KS_E_FORMULA_SYNTAX);
    FAIL() << "no exception";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.Error(), KS_E_FORMULA_SYNTAX);
    EXPECT_EQ(e.Text(), u"Ошибка в формуле");
    ASSERT_NE(e.File(), nullptr);
    // Only the file name is searched for, since __FILE__ may hold a path that depends on the
    // build.
    EXPECT_NE(std::strstr(e.File(), "errors_test.cpp"), nullptr);
    EXPECT_EQ(e.Line(), line);
    const std::string what = e.what();
    EXPECT_NE(what.find("Ошибка в формуле (0x80040215) at "), std::string::npos) << what;
    EXPECT_NE(what.find("errors_test.cpp:" + std::to_string(line)), std::string::npos) << what;
  }
}

TEST(ClientCheck, CheckOkRaisesEverythingButSOk) {
  EXPECT_NO_THROW(KS_CHECK_OK(S_OK));
  // Success codes other than S_OK raise here too, although KS_CHECK lets them pass. This suits
  // calls where a code such as KS_S_NOT_FOUND means that the work was not done.
  for (HRESULT hr : {S_FALSE, KS_S_NOT_FOUND, KS_S_CODE_IN_USE, E_FAIL}) {
    try {
      KS_CHECK_OK(hr);
      ADD_FAILURE() << std::hex << hr;
    } catch (const ServerError& e) {
      EXPECT_EQ(e.Error(), hr);
      EXPECT_EQ(e.Text(), ServerErrorText(hr));
    }
  }
}

TEST(ClientCheck, AMethodEdgeTurnsTheErrorBackIntoItsCode) {
  // ServerError is a _com_error: the edges of the existing code catch it.
  EXPECT_EQ(ComMethodEdge([] { return KS_CHECK(STG_E_ACCESSDENIED); }), STG_E_ACCESSDENIED);
  // The lambda names its return type because its body only throws. Without it the type would be
  // deduced as void, and the edge would have no HRESULT to return.
  EXPECT_EQ(ComMethodEdge([]() -> HRESULT { ks_client::Raise(E_FAIL, u"своё"); }), E_FAIL);
  try {
    ks_client::Raise(CO_E_DLLNOTFOUND, u"свой текст");
  } catch (const ServerError& e) {
    EXPECT_EQ(e.Text(), u"свой текст");
    // Raise called directly records no place, unlike the check macro, so readers of File() must
    // allow for null.
    EXPECT_EQ(e.File(), nullptr);
  }
}

TEST(ClientValues, MakersGiveTheTypesTheServerExpects) {
  ks_client::BstrArg a = ks_client::Bstr(u"Возраст");
  EXPECT_EQ(BstrView(a), u"Возраст");
  ks_client::BstrArg empty = ks_client::Bstr(u"");
  ASSERT_NE(static_cast<BSTR>(empty), nullptr);  // empty, never null
  EXPECT_EQ(SysStringLen(empty), 0u);
  // The std::string form takes UTF-8 and converts it to UTF-16.
  EXPECT_EQ(BstrView(ks_client::Bstr(std::string("путь/файл.ks"))), u"путь/файл.ks");

  _variant_t t = ks_client::Text("да");
  EXPECT_EQ(t.vt, VT_BSTR);
  EXPECT_EQ(BstrView(t.bstrVal), u"да");
  EXPECT_EQ(ks_client::Text(u"").vt, VT_BSTR);
  _variant_t l = ks_client::Long(-7);
  EXPECT_EQ(l.vt, VT_I4);
  EXPECT_EQ(l.lVal, -7);
  _variant_t d = ks_client::Double(2.5);
  EXPECT_EQ(d.vt, VT_R8);
  EXPECT_EQ(d.dblVal, 2.5);
  _variant_t date = ks_client::Date(36526.0);
  EXPECT_EQ(date.vt, VT_DATE);
  EXPECT_EQ(date.date, 36526.0);

  // A null BSTR counts as an empty string.
  EXPECT_EQ(ks_client::Utf8(static_cast<BSTR>(nullptr)), "");
  EXPECT_EQ(ks_client::Utf8(a.GetBSTR()), "Возраст");
  EXPECT_EQ(ks_client::Utf16("Ёж"), u"Ёж");
}

namespace {
// A VT_ARRAY | VT_VARIANT of longs with the given lower bound.
_variant_t LongArray(std::initializer_list<LONG> values, LONG lower = 0) {
  _variant_t v;
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreateVector(VT_VARIANT, lower, static_cast<ULONG>(values.size()));
  LONG i = lower;
  for (LONG x : values) {
    _variant_t e = ks_client::Long(x);
    SafeArrayPutElement(v.parray, &i, &e);
    ++i;
  }
  return v;
}
}  // namespace

// The type is compared as well as the content: a date and a double with the same number differ,
// and so do an empty text and an empty variant. Arrays are compared element by element, whatever
// their lower bounds.
TEST(ClientValues, SameValueNeedsTheSameTypeAndValue) {
  struct Case {
    _variant_t a, b;
    bool same;
  } cases[] = {
      {_variant_t(), _variant_t(), true},
      {ks_client::Long(3), ks_client::Long(3), true},
      {ks_client::Long(3), ks_client::Long(4), false},
      {ks_client::Long(3), ks_client::Double(3), false},  // same number, other type
      {ks_client::Double(2.5), ks_client::Double(2.5), true},
      {ks_client::Date(36526), ks_client::Date(36526), true},
      {ks_client::Date(36526), ks_client::Double(36526), false},
      {ks_client::Text("Тула"), ks_client::Text("Тула"), true},
      {ks_client::Text("Тула"), ks_client::Text("тула"), false},
      {ks_client::Text(""), _variant_t(), false},
      {LongArray({1, 2}), LongArray({1, 2}, 1), true},  // bounds apart, elements alike
      {LongArray({1, 2}), LongArray({2, 1}), false},
      {LongArray({1, 2}), LongArray({1, 2, 3}), false},
      {LongArray({}), LongArray({}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ks_client::SameValue(c.a, c.b), c.same);
    // The comparison must not depend on the order of its arguments.
    EXPECT_EQ(ks_client::SameValue(c.b, c.a), c.same);
  }
}
