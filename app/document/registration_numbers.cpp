/*
 * Builds registration numbers and writes back those that differ from what the cards hold. Renumber
 * calls Make card by card; Make reads the card's address as texts and hands them to
 * TerritoryLookup, which turns them into dictionary codes, the codes into a record and the record
 * into its territory code. The address crosses between the two datasets as text, so their value
 * codes need not agree. The index and the cache live as long as the lookup object, so later
 * dictionary changes do not reach territories already looked up.
 */
#include "document/registration_numbers.h"

#include <cstdlib>
#include <vector>

#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "schema/register_codes.h"

namespace document {


namespace {

using ks_client::Variable;

constexpr com::LONG kVarNumber = RegisterCodes::PAT_REGISTER_NUMBER;
// This variable and the next two are read from the cards and from the dictionary records alike, so
// both matrices must number them the same.
constexpr com::LONG kVarSubject = RegisterCodes::PAT_FEDERAL_SUBJECT;
constexpr com::LONG kVarSettlement = RegisterCodes::PAT_SETTLEMENT;
constexpr com::LONG kVarDistrict = RegisterCodes::PAT_DISTRICT;
constexpr com::LONG kVarTerritoryCode = 26;  // of the dictionaries dataset only

// The text of a card's value (a dictionary value's text, or a string); empty
// when the card has none.
std::string TextOf(IKSMatrix* m, com::LONG var, com::LONG index) {
  _variant_t value;
  KS_CHECK(Variable(m, var)->GetDataByValue(index, &value));
  return value.vt == VT_BSTR && value.bstrVal ? ks_client::Utf8(value.bstrVal) : std::string();
}

// The running number of a registration number: what follows the first "-".
std::optional<com::LONG> RunningNumber(const std::string& number) {
  const auto dash = number.find('-');
  if (dash == std::string::npos) return std::nullopt;
  // strtol stops at the first character that is no digit and gives 0 when there is none: "45-17"
  // gives 17, and a bare "45-" gives 0, after which the next card gets 1.
  return static_cast<com::LONG>(std::strtol(number.c_str() + dash + 1, nullptr, 10));
}

}  // namespace

TerritoryLookup::TerritoryLookup(IKSDataset* helpers) {
  if (helpers) KS_CHECK_OK(helpers->GetMatrix(RegisterCodes::MATRIX_PATIENTS, matrix_.Put()));
}

std::optional<std::string> TerritoryLookup::Territory(const CardRegion& region) {
  if (!matrix_) return std::string(kUnknownTerritory);
  // A cached nullopt is a hit too: it records that the matching record has no code, which differs
  // from a region not yet looked up.
  if (auto it = cache_.find(region); it != cache_.end()) return it->second;
  auto code = Find(region);
  cache_.emplace(region, code);
  return code;
}

// Only S_OK counts as found. The 0 for every other outcome is the same 0 that means "not given" in
// a Key, so a text the dictionary does not know drops out of the selection.
com::LONG TerritoryLookup::FindCode(com::LONG var, const std::string& text) {
  com::LONG code = 0;
  if (Variable(matrix_.Get(), var)->FindValue(ks_client::Text(text), &code) != S_OK) return 0;
  return code;
}

// The value codes of a dictionary cell (one, or several of a multiple
// choice); none for an empty cell or a cell that holds no codes.
std::vector<com::LONG> CodesOf(IKSVariable* var, com::LONG index) {
  _variant_t cell;
  KS_CHECK(var->GetData(index, &cell));
  std::vector<com::LONG> codes;
  if (cell.vt == VT_I4) {
    codes.push_back(cell.lVal);
  } else if ((cell.vt & VT_ARRAY) && cell.parray) {
    for (double code : ks_client::Numbers(cell)) codes.push_back(static_cast<com::LONG>(code));
  }
  return codes;
}

void TerritoryLookup::BuildIndex() {
  indexed_ = true;
  const com::LONG n = ks_client::RecordCount(matrix_.Get());
  ComPtr<IKSVariable> subjects = Variable(matrix_.Get(), kVarSubject);
  ComPtr<IKSVariable> settlements = Variable(matrix_.Get(), kVarSettlement);
  ComPtr<IKSVariable> districts = Variable(matrix_.Get(), kVarDistrict);
  // A record matches a code when the code is among its data; the first
  // matching record (in record order) is the one the selection starts with.
  for (com::LONG r = 1; r <= n; ++r) {
    const std::vector<com::LONG> places = CodesOf(settlements.Get(), r);
    const std::vector<com::LONG> parts = CodesOf(districts.Get(), r);
    for (com::LONG s : CodesOf(subjects.Get(), r)) {
      // try_emplace leaves an existing entry alone, which keeps the lowest record number. If
      // record 1 holds subject 7 and settlement 3, it files (7,0,0) and (7,3,0); a record 2 with
      // 7, 3 and district 5 then adds only (7,3,5).
      firstRecord_.try_emplace(Key{s, 0, 0}, r);
      for (com::LONG p : places) {
        firstRecord_.try_emplace(Key{s, p, 0}, r);
        for (com::LONG d : parts) firstRecord_.try_emplace(Key{s, p, d}, r);
      }
    }
  }
}

std::optional<std::string> TerritoryLookup::Find(const CardRegion& region) {
  // Counts cache misses, including those that end at an unknown subject; calls served from the
  // cache or made without dictionaries do not count.
  ++lookups_;
  if (region.subject.empty()) return std::string(kUnknownTerritory);
  const com::LONG subject = FindCode(kVarSubject, region.subject);
  if (subject == 0) return std::string(kUnknownTerritory);
  // Narrowed by the settlement when the dictionaries know it, and only then
  // by the district (a district alone names no place).
  Key key{subject, 0, 0};
  if (const com::LONG place = region.settlement.empty() ? 0 : FindCode(kVarSettlement, region.settlement)) {
    std::get<1>(key) = place;
    std::get<2>(key) = region.district.empty() ? 0 : FindCode(kVarDistrict, region.district);
  }
  // Put off until a subject is known, so regions without one never cost a pass over the
  // dictionary.
  if (!indexed_) BuildIndex();
  const auto it = firstRecord_.find(key);
  // There is no retreat to a wider key: when settlement and subject are both known but share no
  // record, the territory is unknown, not that of the subject's first record.
  if (it == firstRecord_.end()) return std::string(kUnknownTerritory);
  const std::string code = TextOf(matrix_.Get(), kVarTerritoryCode, it->second);
  if (code.empty()) return std::nullopt;
  return code;
}

CardRegion ReadCardRegion(IKSMatrix* cards, com::LONG index) {
  return {TextOf(cards, kVarSubject, index), TextOf(cards, kVarSettlement, index),
          TextOf(cards, kVarDistrict, index)};
}

RegistrationNumbers::RegistrationNumbers(IKSMatrix* cards, IKSDataset* helpers)
    : lookup_(helpers) {
  cards_ = ComPtr<IKSMatrix>(cards);
}

com::LONG RegistrationNumbers::CardCount() const {
  com::LONG n = 0;
  KS_CHECK_OK(cards_->GetRecordsCount(&n));
  return n;
}

RegistrationNumbers::Result RegistrationNumbers::Make(com::LONG index, com::LONG start, std::string& number,
                                                      const CardRegion* newCardRegion) {
  number.clear();
  if (index <= 0) {
    number = std::string(kUnknownTerritory) + "-1";
    return Result::Made;
  }
  // With start 100, card 3 gets 102.
  com::LONG running = index + start - 1;
  if (start == -1) {
    running = index;
    if (index >= 2) {
      // If card 4 ends in "-17", card 5 gets 18. Card 1 has no predecessor and keeps the 1 set
      // above.
      const auto previous = RunningNumber(TextOf(cards_.Get(), kVarNumber, index - 1));
      if (!previous) return Result::NeedsRenumbering;
      running = *previous + 1;
    }
  }
  // Left empty for a card that does not exist and comes without a region; the lookup then gives
  // the unknown territory, and a number is still made.
  CardRegion region;
  if (index <= CardCount())
    region = ReadCardRegion(cards_.Get(), index);
  else if (newCardRegion)
    region = *newCardRegion;
  const auto territory = lookup_.Territory(region);
  if (!territory) return Result::NoNumber;
  number = *territory + "-" + std::to_string(running);
  return Result::Made;
}

unsigned RegistrationNumbers::Renumber(com::LONG start, const std::function<void()>& step) {
  const com::LONG n = CardCount();
  ComPtr<IKSVariable> var = Variable(cards_.Get(), kVarNumber);
  unsigned changed = 0;
  std::string number;
  // Ascending order matters with start -1, where Make reads the number just written to card i - 1.
  // With a fixed start, a skipped card still uses up its place: if card 2 has no code, cards 1 and
  // 3 get 1 and 3.
  for (com::LONG i = 1; i <= n; ++i) {
    if (step) step();
    if (Make(i, start, number) != Result::Made) continue;
    // An equal number is neither written nor counted, so a second run over unchanged data returns
    // 0.
    if (TextOf(cards_.Get(), kVarNumber, i) == number) continue;
    KS_CHECK(var->SetData(i, ks_client::Text(number)));
    ++changed;
  }
  return changed;
}

}  // namespace document
