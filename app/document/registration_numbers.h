// Registration numbers of the patient cards: the territory code of the
// patient's place of residence, a "-" and a running number. The territory
// code comes from matrix 1 of the dictionaries dataset "Helpers.ks"; a card
// always takes the territory of its own address (not of a neighbouring card).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "com/unknown.h"
#include "ks_interfaces/ks_interfaces.h"

namespace document {

// The code a number gets when the card's territory cannot be found.
inline constexpr const char* kUnknownTerritory = "00000000000";

// The place of residence as the texts of variables 13, 14 and 15 (federal
// subject, settlement, district).
struct CardRegion {
  std::string subject, settlement, district;
  bool operator<(const CardRegion& o) const {
    return std::tie(subject, settlement, district) < std::tie(o.subject, o.settlement, o.district);
  }
};

// Finds territory codes in the dictionaries dataset. The territory records
// (matrix 1 of the dictionaries) are read once into an index that gives, for
// a subject, a subject and settlement, or all three codes, the first record
// that the selection "@13{s}&@14{p}&@15{d}" would give; each distinct region
// is then looked up once and served from a cache, so renumbering a register
// reads the dictionaries once, not once per card or per address.
class TerritoryLookup {
 public:
  // `helpers` may be null: every region then has the unknown territory.
  explicit TerritoryLookup(IKSDataset* helpers);

  // The 11-digit code; kUnknownTerritory when the subject (or, with no
  // subject match, anything) is not in the dictionaries; nullopt when the
  // matching dictionary record has no code (such a card gets no number).
  // Throws ks_client::ServerError on a failed server call.
  std::optional<std::string> Territory(const CardRegion& region);

  bool HasDictionaries() const { return matrix_ != nullptr; }
  std::size_t Lookups() const { return lookups_; }

 private:
  std::optional<std::string> Find(const CardRegion& region);
  com::LONG FindCode(com::LONG var, const std::string& text);
  void BuildIndex();

  using Key = std::tuple<com::LONG, com::LONG, com::LONG>;  // 0: not given
  ComPtr<IKSMatrix> matrix_;
  std::map<CardRegion, std::optional<std::string>> cache_;
  std::map<Key, com::LONG> firstRecord_;
  bool indexed_ = false;
  std::size_t lookups_ = 0;
};

// The region of card `index` of the register's matrix 1.
CardRegion ReadCardRegion(IKSMatrix* cards, com::LONG index);

// Makes and updates the registration numbers (variable 5) of a register's
// cards.
class RegistrationNumbers {
 public:
  enum class Result {
    Made,             // `number` holds the new number
    NoNumber,         // the card's dictionary record has no territory code
    NeedsRenumbering  // the previous card's number has no running number yet
  };

  // `cards` is matrix 1 of the register; `helpers` may be null.
  RegistrationNumbers(IKSMatrix* cards, IKSDataset* helpers);

  // The number of card `index` (1-based; 0 gives "00000000000-1"). With a
  // start number s the running number is index + s - 1; with start -1 it is
  // one more than the running number of card index - 1 (the numbering of a
  // new card). The territory is that of card `index`; when that card does not
  // exist yet (a new card about to be added) it is that of `newCardRegion`,
  // or unknown without one. `number` is emptied first.
  Result Make(com::LONG index, com::LONG start, std::string& number,
              const CardRegion* newCardRegion = nullptr);

  // Renumbers every card with running numbers from `start` on; the number
  // of cards whose number changed. Cards without a territory code keep their
  // number. `step` (may be empty) is called once per card.
  unsigned Renumber(com::LONG start, const std::function<void()>& step = {});

  com::LONG CardCount() const;
  TerritoryLookup& Lookup() { return lookup_; }

 private:
  ComPtr<IKSMatrix> cards_;
  TerritoryLookup lookup_;
};

}  // namespace document
