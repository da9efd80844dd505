// The built country-wide dictionaries dataset answers the registration
// number's territory lookup: a selection on subject, then settlement, then
// district, whose first record gives the territory code (variable 26).
#include <gtest/gtest.h>

#include "ks_client/errors.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_client/snapshots.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/schema.h"

namespace {

using ks_client::Bstr;
using ks_client::Text;

// Loads the dataset once for the whole suite, as it is only read. Tests share it, so anything they
// add to the session or the dataset has to be removed again.
class LookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Detach() hands the reference over to the static pointer, which is why TearDownTestSuite()
    // releases it by hand.
    session_ = ks_client::CreateSession().Detach();
    KS_CHECK_OK(session_->AddDataset(Bstr(std::string_view("Справочники")), &dataset_));
    KS_CHECK_OK(dataset_->Load(Bstr(std::string_view(COUNTRY_HELPERS))));
  }
  static void TearDownTestSuite() {
    // The session is still needed to remove the dataset, so it is released last.
    session_->RemoveDataset(dataset_);
    dataset_->Release();
    session_->Release();
  }

  // The code of `text` in variable `var` of matrix 1, 0 when absent.
  static LONG FindCode(IKSMatrix* m, LONG var, const std::string& text) {
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(m->GetVariable(var, v.Put()));
    LONG code = 0;
    // Only S_OK counts as found; any other result is treated as an absent text.
    if (v->FindValue(Text(text), &code) != S_OK) return 0;
    return code;
  }

  // The territory code for a card's subject, settlement and district.
  static std::string Territory(const std::string& subject, const std::string& settlement,
                               const std::string& district) {
    // Narrows the formula step by step. With all three texts known it becomes
    // @13{s}&@14{p}&@15{d}, where s, p and d are the value codes. Variable 26 of the first
    // matching record is the answer.
    ComPtr<IKSMatrix> m;
    KS_CHECK_OK(dataset_->GetMatrix(1, m.Put()));
    const LONG s = FindCode(m.Get(), 13, subject);
    if (s == 0) return "00000000000";
    std::string formula = "@13{" + std::to_string(s) + "}";
    // An unknown or empty settlement adds no condition, so the subject's own row is found first.
    // The district is looked at only once a settlement is known, and an unknown district is left
    // out as well.
    if (const LONG p = settlement.empty() ? 0 : FindCode(m.Get(), 14, settlement)) {
      formula += "&@14{" + std::to_string(p) + "}";
      if (const LONG d = district.empty() ? 0 : FindCode(m.Get(), 15, district))
        formula += "&@15{" + std::to_string(d) + "}";
    }
    ComPtr<IKSContextManager> cm;
    KS_CHECK_OK(m->GetContextManager(cm.Put()));
    // Starts from the universal context, so that the selection made by an earlier call does not
    // narrow this one.
    KS_CHECK(cm->SetUniversalContext());
    LONG code = 0, count = 0;
    KS_CHECK_OK(cm->AddContext(&code, Bstr(std::string_view("Tmp context to find record in helper")),
                               Bstr(formula), &count));
    std::string result = "00000000000";
    // Texts can each be known and still share no record, as with a city paired with another
    // subject; the result then stays all zeros.
    if (count > 0) {
      KS_CHECK(cm->AddContextToCurrent(code, CMF_INCURRENT_AND, nullptr));
      LONG index = 0;
      // Starting from 0 gives the first selected record, so the answer depends on the order in
      // which the records were built.
      KS_CHECK(cm->GetNextRecordInCurrent(0, &index));
      ComPtr<IKSVariable> v;
      KS_CHECK_OK(m->GetVariable(26, v.Put()));
      _variant_t value;
      KS_CHECK(v->GetDataByValue(index, &value));
      result = value.vt == VT_BSTR ? ks_client::Utf8(value.bstrVal) : std::string();
    }
    // Removes the temporary context from the shared dataset, so that repeated lookups do not pile
    // them up.
    KS_CHECK(cm->RemoveContext(code));
    return result;
  }

  static IKSSession* session_;
  static IKSDataset* dataset_;
};

IKSSession* LookupTest::session_ = nullptr;
IKSDataset* LookupTest::dataset_ = nullptr;

TEST_F(LookupTest, CardAddressesGetTheirTerritoryCode) {
  struct Case {
    const char* what;
    const char* subject;
    const char* settlement;
    const char* district;
    const char* code;
  };
  // The same settlement name exists in two districts here. Naming the district picks the right
  // one; without it the record that was added first wins, which is 01201802002.
  const Case cases[] = {
      {"subject only", "Алтайский край", "", "", "01000000000"},
      {"city under the subject", "Алтайский край", "г Барнаул", "", "01401000000"},
      {"settlement of a district", "Алтайский край", "с Малахово", "Косихинский район", "01218849001"},
      {"same name, other district", "Алтайский край", "с Малахово", "Алейский район", "01201802002"},
      {"settlement without district: the first", "Алтайский край", "с Малахово", "", "01201802002"},
      {"unknown settlement: the subject", "Алтайский край", "с Нигде", "", "01000000000"},
      {"unknown subject", "Нет такого края", "", "", "00000000000"},
      {"place of another subject", "Краснодарский край", "г Барнаул", "", "00000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Territory(c.subject, c.settlement, c.district), c.code) << c.what;
}

// Builds a new register's schema from the dictionaries and checks that subjects, settlements and
// districts arrive with the same texts in the same order.
TEST_F(LookupTest, NewRegisterGetsTheRealSubjects) {
  ComPtr<IKSDataset> reg;
  KS_CHECK_OK(session_->AddDataset(Bstr(std::string_view("Новый регистр")), reg.Put()));
  schema::BuildStandardSchema(reg.Get(), dataset_, nullptr);
  // Reads bstrVal directly, which holds because these variables are of string type.
  auto texts = [](IKSDataset* d, LONG var) {
    ComPtr<IKSMatrix> m;
    KS_CHECK_OK(d->GetMatrix(1, m.Put()));
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(m->GetVariable(var, v.Put()));
    std::vector<std::string> out;
    for (const auto& item : ks_client::ListValues(v.Get())) out.push_back(ks_client::Utf8(item.value.bstrVal));
    return out;
  };
  for (LONG var : {13, 14, 15}) EXPECT_EQ(texts(reg.Get(), var), texts(dataset_, var)) << var;
  // The comparison above would also pass for two empty lists; the fixed count of 89 subjects rules
  // that out.
  EXPECT_EQ(texts(reg.Get(), 13).size(), 89u);
  session_->RemoveDataset(reg.Get());
}

}  // namespace
