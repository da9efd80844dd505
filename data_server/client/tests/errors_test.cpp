#include "ks_client/errors.h"

#include <gtest/gtest.h>

#include <cstring>

#include "com/error_text.h"
#include "com/safearray.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_results.h"

using ks_client::ServerError;
using ks_client::ServerErrorText;

TEST(ServerErrorText, NamedServerCodesKeepTheirTexts) {
  const struct {
    HRESULT hr;
    const char16_t* text;
  } cases[] = {
      {KS_S_FORBIDDEN, u"Запрещенное действие"},
      {KS_S_NOT_FOUND, u"Объект не найден"},
      {KS_E_BAD_INDEX, u"Неправильный индекс"},
      {KS_E_NULL_POINTER, u"Нулевой указатель"},
      {KS_E_RECALC_FAILED, u"Ошибка при пересчете"},
      {KS_E_RECURSION, u"Рекурсивное обращение"},
      {KS_E_BROKEN_LINK, u"Нарушение связей"},
      {KS_E_FORMULA_WORD, u"Недопустимый символ в формуле"},
      {KS_E_FORMULA_SYNTAX, u"Ошибка в формуле"},
      {KS_E_FORMULA_EVAL, u"Ошибка интепретации формулы"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerErrorText(c.hr), c.text) << std::hex << c.hr;
}

TEST(ServerErrorText, OtherCodesOfTheServerRangeHaveNoMessage) {
  // Facility 4 with a code above 0x1FF is the server's range: one text for
  // every code it does not name, the ones that share a value with the
  // platform's connection codes included.
  for (HRESULT hr : {KS_E_ABORTED, KS_E_NOT_MULTI, KS_E_STRUCTURE_CHANGED, KS_S_NO_MORE_ITEMS, KS_S_EMPTY_ARGUMENT,
                     HRESULT(0x80040201u), CONNECT_E_CANNOTCONNECT, HRESULT(0x8004FFFFu)})
    EXPECT_EQ(ServerErrorText(hr), u"Нет сообщения") << std::hex << hr;
  // Code 0x1FF and below in the same facility is not the server's.
  EXPECT_EQ(ServerErrorText(HRESULT(0x800401FFu)), u"Unknown error 0x800401FF");
  EXPECT_EQ(ServerErrorText(REGDB_E_CLASSNOTREG), PlatformErrorText(REGDB_E_CLASSNOTREG));
}

TEST(ServerErrorText, PlatformCodesGiveThePlatformText) {
  for (HRESULT hr : {E_OUTOFMEMORY, E_POINTER, STG_E_FILENOTFOUND, STG_E_ACCESSDENIED, STG_E_SHAREVIOLATION,
                     STG_E_INVALIDHEADER, STG_E_DOCFILECORRUPT, STG_E_MEDIUMFULL, DISP_E_TYPEMISMATCH,
                     DISP_E_OVERFLOW}) {
    EXPECT_FALSE(PlatformErrorText(hr).empty()) << std::hex << hr;
    EXPECT_EQ(ServerErrorText(hr), PlatformErrorText(hr)) << std::hex << hr;
  }
  EXPECT_EQ(ServerErrorText(HRESULT(0x80991234u)), u"Unknown error 0x80991234");
  EXPECT_EQ(ServerErrorText(S_FALSE), u"Unknown error 0x1");
}

TEST(ClientCheck, PassesSuccessCodesAndRaisesFailuresWithTextAndPlace) {
  for (HRESULT hr : {S_OK, S_FALSE, KS_S_NOT_FOUND, KS_S_NO_MORE_ITEMS}) EXPECT_EQ(KS_CHECK(hr), hr);
  const int line = __LINE__ + 2;
  try {
    KS_CHECK(KS_E_FORMULA_SYNTAX);
    FAIL() << "no exception";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.Error(), KS_E_FORMULA_SYNTAX);
    EXPECT_EQ(e.Text(), u"Ошибка в формуле");
    ASSERT_NE(e.File(), nullptr);
    EXPECT_NE(std::strstr(e.File(), "errors_test.cpp"), nullptr);
    EXPECT_EQ(e.Line(), line);
    const std::string what = e.what();
    EXPECT_NE(what.find("Ошибка в формуле (0x80040215) at "), std::string::npos) << what;
    EXPECT_NE(what.find("errors_test.cpp:" + std::to_string(line)), std::string::npos) << what;
  }
}

TEST(ClientCheck, CheckOkRaisesEverythingButSOk) {
  EXPECT_NO_THROW(KS_CHECK_OK(S_OK));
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
  EXPECT_EQ(ComMethodEdge([]() -> HRESULT { ks_client::Raise(E_FAIL, u"своё"); }), E_FAIL);
  try {
    ks_client::Raise(CO_E_DLLNOTFOUND, u"свой текст");
  } catch (const ServerError& e) {
    EXPECT_EQ(e.Text(), u"свой текст");
    EXPECT_EQ(e.File(), nullptr);
  }
}

TEST(ClientValues, MakersGiveTheTypesTheServerExpects) {
  ks_client::BstrArg a = ks_client::Bstr(u"Возраст");
  EXPECT_EQ(BstrView(a), u"Возраст");
  ks_client::BstrArg empty = ks_client::Bstr(u"");
  ASSERT_NE(static_cast<BSTR>(empty), nullptr);  // empty, never null
  EXPECT_EQ(SysStringLen(empty), 0u);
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
    EXPECT_EQ(ks_client::SameValue(c.b, c.a), c.same);
  }
}
