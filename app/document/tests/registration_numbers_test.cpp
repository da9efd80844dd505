// Registration numbers on a register built with the standard schema, against
// the country-wide dictionaries dataset built from resources/territory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks_client/errors.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "registration_numbers.h"
#include "schema/schema.h"

namespace {

using document::CardRegion;
using document::RegistrationNumbers;
using ks_client::Bstr;

const CardRegion kAltai{"Алтайский край", "", ""};
const CardRegion kBarnaul{"Алтайский край", "г Барнаул", ""};
const CardRegion kMalakhovo{"Алтайский край", "с Малахово", "Косихинский район"};
const CardRegion kKuban{"Краснодарский край", "", ""};
const CardRegion kNowhere{"Нет такого края", "", ""};
const CardRegion kNoAddress{"", "", ""};

class NumbersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = ks_client::CreateSession().Detach();
    KS_CHECK_OK(session_->AddDataset(Bstr(std::string_view("Справочники")), &helpers_));
    KS_CHECK_OK(helpers_->Load(Bstr(std::string_view(COUNTRY_HELPERS))));
  }
  static void TearDownTestSuite() {
    session_->RemoveDataset(helpers_);
    helpers_->Release();
    session_->Release();
  }

  void SetUp() override {
    KS_CHECK_OK(session_->AddDataset(Bstr(std::string_view("Регистр")), reg_.Put()));
    schema::BuildStandardSchema(reg_.Get(), helpers_, nullptr);
    KS_CHECK_OK(reg_->GetMatrix(1, cards_.Put()));
  }
  void TearDown() override { session_->RemoveDataset(reg_.Get()); }

  void Set(com::LONG index, com::LONG var, const std::string& text) {
    if (text.empty()) return;
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(cards_->GetVariable(var, v.Put()));
    KS_CHECK(v->SetDataByValue(index, ks_client::Text(text)));
  }
  // Adds a card living in `region` with registration number `number`.
  void AddCard(const CardRegion& region, const std::string& number = "") {
    KS_CHECK_OK(cards_->AddNewRecord());
    com::LONG n = 0;
    KS_CHECK_OK(cards_->GetRecordsCount(&n));
    Set(n, 13, region.subject);
    Set(n, 14, region.settlement);
    Set(n, 15, region.district);
    Set(n, 5, number);
  }
  std::vector<std::string> Numbers() {
    com::LONG n = 0;
    KS_CHECK_OK(cards_->GetRecordsCount(&n));
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(cards_->GetVariable(5, v.Put()));
    std::vector<std::string> out;
    for (com::LONG i = 1; i <= n; ++i) {
      _variant_t value;
      KS_CHECK(v->GetDataByValue(i, &value));
      out.push_back(value.vt == VT_BSTR ? ks_client::Utf8(value.bstrVal) : std::string());
    }
    return out;
  }

  static IKSSession* session_;
  static IKSDataset* helpers_;
  ComPtr<IKSDataset> reg_;
  ComPtr<IKSMatrix> cards_;
};

IKSSession* NumbersTest::session_ = nullptr;
IKSDataset* NumbersTest::helpers_ = nullptr;

TEST_F(NumbersTest, RenumberingTable) {
  struct Card {
    CardRegion region;
    std::string existing;
    std::string expected;
  };
  struct Case {
    const char* what;
    com::LONG start;
    std::vector<Card> cards;
    unsigned changed;
  };
  const std::vector<Case> cases = {
      {"start 1, no numbers yet", 1,
       {{kAltai, "", "01000000000-1"}, {kBarnaul, "", "01401000000-2"}, {kMalakhovo, "", "01218849001-3"}},
       3},
      {"start 500 shifts every running number", 500,
       {{kKuban, "", "03000000000-500"}, {kBarnaul, "", "01401000000-501"}},
       2},
      {"numbers already right are not counted", 1,
       {{kAltai, "01000000000-1", "01000000000-1"}, {kKuban, "03000000000-9", "03000000000-2"},
        {kBarnaul, "01401000000-3", "01401000000-3"}},
       1},
      {"an old number without a running part is replaced", 1,
       {{kBarnaul, "12345", "01401000000-1"}, {kBarnaul, "", "01401000000-2"}},
       2},
      {"unknown subject or no address: the unknown territory", 7,
       {{kNowhere, "", "00000000000-7"}, {kNoAddress, "x-1", "00000000000-8"}},
       2},
      {"a moved patient gets the new territory, same running number", 1,
       {{kKuban, "01401000000-1", "03000000000-1"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::vector<std::string> expected;
    for (const Card& card : c.cards) {
      AddCard(card.region, card.existing);
      expected.push_back(card.expected);
    }
    RegistrationNumbers numbers(cards_.Get(), helpers_);
    EXPECT_EQ(numbers.Renumber(c.start), c.changed);
    EXPECT_EQ(Numbers(), expected);
    // A second run finds nothing to change.
    EXPECT_EQ(numbers.Renumber(c.start), 0u);
    EXPECT_EQ(Numbers(), expected);
  }
}

TEST_F(NumbersTest, EachDistinctAddressIsLookedUpOnce) {
  for (int i = 0; i < 12; ++i) AddCard(i % 3 == 0 ? kBarnaul : i % 3 == 1 ? kMalakhovo : kBarnaul);
  RegistrationNumbers numbers(cards_.Get(), helpers_);
  EXPECT_EQ(numbers.Renumber(1), 12u);
  EXPECT_EQ(numbers.Lookup().Lookups(), 2u);
  EXPECT_EQ(Numbers()[4], "01218849001-5");
}

TEST_F(NumbersTest, NewCardNumberFollowsThePreviousCard) {
  struct Case {
    const char* what;
    std::vector<std::pair<CardRegion, std::string>> cards;
    const CardRegion* newRegion;
    RegistrationNumbers::Result result;
    std::string number;
  };
  const std::vector<Case> cases = {
      // The new card's own address gives the territory, not the previous
      // card's nor the card whose index equals the previous running number.
      {"after running numbers from 57", {{kAltai, "01000000000-57"}, {kBarnaul, "01401000000-58"}}, &kKuban,
       RegistrationNumbers::Result::Made, "03000000000-59"},
      {"no address given yet", {{kAltai, "01000000000-1"}, {kBarnaul, "01401000000-2"}}, nullptr,
       RegistrationNumbers::Result::Made, "00000000000-3"},
      {"previous number never renumbered", {{kAltai, "01000000000-1"}, {kBarnaul, "777"}}, &kBarnaul,
       RegistrationNumbers::Result::NeedsRenumbering, ""},
      {"previous number empty", {{kAltai, ""}, {kBarnaul, ""}}, &kBarnaul,
       RegistrationNumbers::Result::NeedsRenumbering, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& [region, number] : c.cards) AddCard(region, number);
    RegistrationNumbers numbers(cards_.Get(), helpers_);
    std::string number = "stale";
    EXPECT_EQ(numbers.Make(static_cast<com::LONG>(c.cards.size()) + 1, -1, number, c.newRegion), c.result);
    EXPECT_EQ(number, c.number);
  }
}

TEST_F(NumbersTest, FirstCardsAndMissingDictionaries) {
  std::string number;
  RegistrationNumbers empty(cards_.Get(), helpers_);
  EXPECT_EQ(empty.Make(0, -1, number), RegistrationNumbers::Result::Made);
  EXPECT_EQ(number, "00000000000-1");
  // The first card of an empty register, numbered as the card entry does.
  EXPECT_EQ(empty.Make(1, 1, number, &kBarnaul), RegistrationNumbers::Result::Made);
  EXPECT_EQ(number, "01401000000-1");

  AddCard(kBarnaul, "01401000000-4");
  RegistrationNumbers bare(cards_.Get(), nullptr);
  EXPECT_EQ(bare.Make(2, -1, number, &kBarnaul), RegistrationNumbers::Result::Made);
  EXPECT_EQ(number, "00000000000-5");
  EXPECT_EQ(bare.Renumber(3), 1u);
  EXPECT_EQ(Numbers(), std::vector<std::string>{"00000000000-3"});
}

}  // namespace
