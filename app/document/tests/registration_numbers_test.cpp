// Registration numbers on a register built with the standard schema, against
// the country-wide dictionaries dataset built from resources/territory.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "document/registration_numbers.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "schema/schema.h"

namespace {

using document::CardRegion;
using document::RegistrationNumbers;
using ks_client::Bstr;

// The fields run subject, settlement, district, the same order that the dictionary variables 13,
// 14 and 15 take below. Empty parts stand for an address known only so far; the last two entries
// give the two ways to end at the unknown territory.
const CardRegion kAltai{"Алтайский край", "", ""};
const CardRegion kBarnaul{"Алтайский край", "г Барнаул", ""};
const CardRegion kMalakhovo{"Алтайский край", "с Малахово", "Косихинский район"};
const CardRegion kKuban{"Краснодарский край", "", ""};
const CardRegion kNowhere{"Нет такого края", "", ""};
const CardRegion kNoAddress{"", "", ""};

class NumbersTest : public ::testing::Test {
 protected:
  // The dictionaries are loaded once and shared by the tests of the suite, while each test gets a
  // register of its own. Detach takes the reference out of the smart pointer, so the session has
  // to be released by hand.
  static void SetUpTestSuite() {
    session_ = ks_client::CreateSession().Detach();
    KS_CHECK_OK(session_->AddDataset(Bstr(std::string_view("Справочники")), &helpers_));
    KS_CHECK_OK(helpers_->Load(Bstr(std::string_view(COUNTRY_HELPERS))));
  }
  // Undoes the suite's set-up in reverse: the dataset leaves the session while the session is
  // still held, then both references are given back.
  static void TearDownTestSuite() {
    session_->RemoveDataset(helpers_);
    helpers_->Release();
    session_->Release();
  }

  // Starts from a register without cards. Table tests call TearDown and SetUp themselves before
  // each case, so that running numbers and record indexes begin again at 1.
  void SetUp() override {
    KS_CHECK_OK(session_->AddDataset(Bstr(std::string_view("Регистр")), reg_.Put()));
    schema::BuildStandardSchema(reg_.Get(), helpers_, nullptr);
    KS_CHECK_OK(reg_->GetMatrix(RegisterCodes::MATRIX_PATIENTS, cards_.Put()));
  }
  // Takes the register out of the shared session, which outlives the test. After a table test the
  // framework's own call removes the register of the last case.
  void TearDown() override { session_->RemoveDataset(reg_.Get()); }

  // An empty text leaves the cell unwritten, so a card without a settlement or number has no value
  // there instead of an empty one.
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
    // Records are counted from 1 and the new one comes last, so the count after adding is the
    // index of the new card.
    KS_CHECK_OK(cards_->GetRecordsCount(&n));
    Set(n, RegisterCodes::PAT_FEDERAL_SUBJECT, region.subject);
    Set(n, RegisterCodes::PAT_SETTLEMENT, region.settlement);
    Set(n, RegisterCodes::PAT_DISTRICT, region.district);
    Set(n, RegisterCodes::PAT_REGISTER_NUMBER, number);
  }
  // Element i of the result belongs to record i + 1.
  std::vector<std::string> Numbers() {
    com::LONG n = 0;
    KS_CHECK_OK(cards_->GetRecordsCount(&n));
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(cards_->GetVariable(RegisterCodes::PAT_REGISTER_NUMBER, v.Put()));
    std::vector<std::string> out;
    for (com::LONG i = 1; i <= n; ++i) {
      _variant_t value;
      KS_CHECK(v->GetDataByValue(i, &value));
      // A cell that was never written holds no string; it is read as an empty text so that it can
      // be compared like the others.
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
  // The field changed is the number of cards whose number Renumber has to rewrite, not the number
  // of cards in the register.
  struct Case {
    const char* what;
    com::LONG start;
    std::vector<Card> cards;
    unsigned changed;
  };
  // A number is an eleven-digit territory code, a dash and a running number equal to start plus
  // the card's position from 0. With start 500 the second card gets 501; with start 1 a second
  // card holding 9 is rewritten to 2.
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
    // Made anew for each case, because SetUp has just replaced the matrix that it works on.
    RegistrationNumbers numbers(cards_.Get(), helpers_);
    EXPECT_EQ(numbers.Renumber(c.start), c.changed);
    EXPECT_EQ(Numbers(), expected);
    // A second run finds nothing to change.
    EXPECT_EQ(numbers.Renumber(c.start), 0u);
    EXPECT_EQ(Numbers(), expected);
  }
}

TEST_F(NumbersTest, EachDistinctAddressIsLookedUpOnce) {
  // Remainder 1 gives Malakhovo and the others Barnaul: twelve cards, but two distinct addresses,
  // which do not stand in two unbroken runs.
  for (int i = 0; i < 12; ++i) AddCard(i % 3 == 0 ? kBarnaul : i % 3 == 1 ? kMalakhovo : kBarnaul);
  RegistrationNumbers numbers(cards_.Get(), helpers_);
  EXPECT_EQ(numbers.Renumber(1), 12u);
  // Two lookups for twelve cards: an address met again must be answered from what was found
  // before, even with another address in between.
  EXPECT_EQ(numbers.Lookup().Lookups(), 2u);
  // Element 4 is the fifth card, made with i = 4, and 4 % 3 is 1, so it lives in Malakhovo and has
  // running number 5.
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
    // A leftover value shows that Make overwrites its output even when it answers
    // NeedsRenumbering, where an empty text is expected.
    std::string number = "stale";
    // The index is that of a card not yet added: with two cards it is 3, and card 2 is the
    // previous one. With -1 as the second argument the running number continues from that card, so
    // 58 leads to 59.
    EXPECT_EQ(numbers.Make(static_cast<com::LONG>(c.cards.size()) + 1, -1, number, c.newRegion), c.result);
    EXPECT_EQ(number, c.number);
  }
}

TEST_F(NumbersTest, FirstCardsAndMissingDictionaries) {
  std::string number;
  RegistrationNumbers empty(cards_.Get(), helpers_);
  // With no card before it the number starts at 1, and with no region given the territory is the
  // unknown one.
  EXPECT_EQ(empty.Make(0, -1, number), RegistrationNumbers::Result::Made);
  EXPECT_EQ(number, "00000000000-1");
  // The first card of an empty register, numbered as the card entry does.
  EXPECT_EQ(empty.Make(1, 1, number, &kBarnaul), RegistrationNumbers::Result::Made);
  EXPECT_EQ(number, "01401000000-1");

  // Make has only composed texts so far and added no card, so this is record 1 and the next call
  // asks for card 2.
  AddCard(kBarnaul, "01401000000-4");
  // Without dictionaries even a known address gets the unknown territory, but the running number
  // still works: 4 is followed by 5, and Renumber(3) gives the single card 3.
  RegistrationNumbers bare(cards_.Get(), nullptr);
  EXPECT_EQ(bare.Make(2, -1, number, &kBarnaul), RegistrationNumbers::Result::Made);
  EXPECT_EQ(number, "00000000000-5");
  EXPECT_EQ(bare.Renumber(3), 1u);
  EXPECT_EQ(Numbers(), std::vector<std::string>{"00000000000-3"});
}

// The territory of a region as the temporary selection on the dictionaries
// finds it: "@13{s}", narrowed by "&@14{p}" when the settlement is known and
// then by "&@15{d}", and the territory code of the first record selected.
std::optional<std::string> BySelection(IKSMatrix* m, const CardRegion& region) {
  const std::string unknown = document::kUnknownTerritory;
  // Turns a text into its value code in the variable; 0 means that the text is empty or not among
  // the values. The comparison is with S_OK itself because COM has other success codes, which do
  // not mean a value was found.
  auto code = [m](com::LONG var, const std::string& text) {
    com::LONG c = 0;
    if (text.empty() || ks_client::Variable(m, var)->FindValue(ks_client::Text(text), &c) != S_OK) return com::LONG(0);
    return c;
  };
  const com::LONG s = code(13, region.subject);
  if (s == 0) return unknown;
  std::string formula = "@13{" + std::to_string(s) + "}";
  // The district counts only under a known settlement. With an unknown settlement the formula
  // stays at the subject alone, even if the district exists; with an unknown district it stays at
  // subject and settlement.
  if (const com::LONG p = code(14, region.settlement)) {
    formula += "&@14{" + std::to_string(p) + "}";
    if (const com::LONG d = code(15, region.district)) formula += "&@15{" + std::to_string(d) + "}";
  }
  ComPtr<IKSContextManager> cm;
  KS_CHECK_OK(m->GetContextManager(cm.Put()));
  // The current context is first set to all records, so that the AND below leaves exactly the
  // records of the formula.
  KS_CHECK(cm->SetUniversalContext());
  com::LONG context = 0, count = 0;
  KS_CHECK_OK(cm->AddContext(&context, Bstr(std::string_view("oracle")), Bstr(formula), &count));
  // There are three outcomes: an empty selection keeps the unknown territory, a first record with
  // a code gives that code, and a first record without one gives nullopt.
  std::optional<std::string> result = unknown;
  if (count > 0) {
    KS_CHECK(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, nullptr));
    com::LONG first = 0;
    // Records count from 1, so a search after 0 finds the first record selected.
    KS_CHECK(cm->GetNextRecordInCurrent(0, &first));
    _variant_t value;
    KS_CHECK(ks_client::Variable(m, 26)->GetDataByValue(first, &value));
    const std::string text = value.vt == VT_BSTR ? ks_client::Utf8(value.bstrVal) : std::string();
    result = text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
  // The matrix outlives this call and is asked again for each region, so the temporary context
  // must not stay behind.
  KS_CHECK(cm->RemoveContext(context));
  return result;
}

// The territory lookup against the selection, on regions drawn from the
// country-wide dictionaries (whole, cut short, mixed from two records, with
// unknown parts).
TEST_F(NumbersTest, LookupAgreesWithTheSelectionOnTheCountryDictionaries) {
  ComPtr<IKSMatrix> m = ks_client::Matrix(helpers_, 1);
  const com::LONG n = ks_client::RecordCount(m.Get());
  // Guards against a dictionary that did not load in full, and keeps the remainders below from
  // dividing by zero.
  ASSERT_GT(n, 1000);
  auto text = [&m](com::LONG var, com::LONG r) {
    _variant_t value;
    KS_CHECK(ks_client::Variable(m.Get(), var)->GetDataByValue(r, &value));
    return value.vt == VT_BSTR ? ks_client::Utf8(value.bstrVal) : std::string();
  };
  // The fixed seed draws the same records on each run, so a disagreement can be repeated.
  std::mt19937 rng(5);
  // One lookup serves all 600 regions, so its answers are also checked after many others have been
  // asked for.
  document::TerritoryLookup lookup(helpers_);
  for (int i = 0; i < 100; ++i) {
    const com::LONG a = static_cast<com::LONG>(rng() % n) + 1, b = static_cast<com::LONG>(rng() % n) + 1;
    // Parts mixed from records a and b may never occur together, which leads to empty selections.
    // The last region has a settlement that is missing, so its district must be ignored.
    const CardRegion regions[] = {
        {text(13, a), text(14, a), text(15, a)}, {text(13, a), text(14, a), ""},
        {text(13, a), "", ""},                  {text(13, a), text(14, b), text(15, b)},
        {text(13, a), text(14, a), text(15, b)}, {text(13, a), "Нет такого места", text(15, a)},
    };
    for (const CardRegion& region : regions) {
      SCOPED_TRACE(region.subject + "|" + region.settlement + "|" + region.district);
      EXPECT_EQ(lookup.Territory(region), BySelection(m.Get(), region));
    }
  }
}

// The same on a small dictionary with the awkward records: a first match
// without a code, a district without its settlement, a code that no record
// has.
TEST_F(NumbersTest, LookupAgreesWithTheSelectionOnAwkwardRecords) {
  ComPtr<IKSDataset> ds;
  KS_CHECK_OK(session_->AddDataset(Bstr(std::string_view("Малый справочник")), ds.Put()));
  com::LONG code = 1;
  ComPtr<IKSMatrix> m;
  KS_CHECK_OK(ds->AddMatrix(&code, nullptr, m.Put()));
  // Variables 13 to 15 are made selectable because the formulas address them by value code; 26 is
  // only read as text.
  for (com::LONG var : {13, 14, 15}) {
    com::LONG c = var;
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(m->AddVariable(&c, VT_SELECT | VT_STRING, nullptr, v.Put()));
  }
  code = 26;
  ComPtr<IKSVariable> okato;
  KS_CHECK_OK(m->AddVariable(&code, VT_STRING, nullptr, okato.Put()));
  struct Row {
    const char *subject, *settlement, *district, *code;
  };
  // The order matters, since the first matching row decides. "Край" alone meets row 1, which has
  // no code, and must not go on to 111 in row 2.
  const Row rows[] = {{"Край", "Город", "", ""},          {"Край", "Город", "Район", "111"},
                      {"Край", "Село", "Район", "222"},     {"Область", "", "", "333"},
                      {"Край", "Село", "Другой район", ""}, {"Область", "Город", "Район", "444"}};
  for (const Row& row : rows) {
    KS_CHECK_OK(m->AddNewRecord());
    const com::LONG r = ks_client::RecordCount(m.Get());
    for (auto [var, value] : {std::pair<com::LONG, const char*>{13, row.subject}, {14, row.settlement},
                              {15, row.district}, {26, row.code}})
      if (*value) KS_CHECK(ks_client::Variable(m.Get(), var)->SetDataByValue(r, ks_client::Text(value)));
  }
  // A value that no record uses.
  com::LONG unused = 0;
  // The value gets a code, so the district does narrow the formula, but to no record at all. A
  // district missing from the values would be left out of the formula instead.
  KS_CHECK(ks_client::Variable(m.Get(), 15)->AddValue(ks_client::Text("Пустой район"), &unused));
  document::TerritoryLookup lookup(ds.Get());
  // Two cases by hand: "Область" with "Село" selects nothing, as that settlement occurs only under
  // "Край"; "Область" with a district but no settlement ignores the district and gives 333.
  const std::vector<CardRegion> regions = {
      {"Край", "", ""},           {"Край", "Город", ""},           {"Край", "Город", "Район"},
      {"Край", "Село", ""},       {"Край", "Село", "Другой район"}, {"Край", "Село", "Пустой район"},
      {"Край", "Деревня", "Район"}, {"Область", "", ""},           {"Область", "Город", ""},
      {"Область", "Село", ""},    {"Область", "", "Район"},        {"Нет", "", ""},
      {"", "Город", "Район"}};
  std::vector<std::optional<std::string>> got;
  for (const CardRegion& region : regions) {
    SCOPED_TRACE(region.subject + "|" + region.settlement + "|" + region.district);
    got.push_back(lookup.Territory(region));
    EXPECT_EQ(got.back(), BySelection(m.Get(), region));
  }
  // What the rows give, for the reader.
  EXPECT_EQ(got[0], std::nullopt);  // the first "Край" record has no code
  // Subject, settlement and district together pass over row 1 and select row 2.
  EXPECT_EQ(got[2], std::optional<std::string>("111"));
  EXPECT_EQ(got[4], std::nullopt);
  EXPECT_EQ(got[5], std::optional<std::string>(document::kUnknownTerritory));
  // The settlement skips row 4, which has none, so the answer is 444 from row 6 and not 333.
  EXPECT_EQ(got[8], std::optional<std::string>("444"));
  // The session is shared by the suite, so the small dictionary has to be taken out by hand;
  // TearDown removes only the register.
  session_->RemoveDataset(ds.Get());
}

}  // namespace
