// The rule by which every Add operation with an in/out code chooses the code
// of a new child (a matrix in a dataset, a variable or partition in a matrix,
// a context in a context manager, a value in a value dictionary):
//
//   1. A requested code above 0 is used as given; when a sibling has it, the
//      answer is KS_S_CODE_IN_USE and nothing may be created.
//   2. A requested code of 0 or less asks for a new code: the candidates are
//      n + 1, n + 2, n + 3, ... (n = number of siblings before the addition)
//      and the first one no sibling has is taken. Siblings {1, 5} give 3;
//      siblings {2, 3} give 4.
//   3. The chosen code is written back through the in/out argument.
//
// Among the n + 1 candidates n + 1 .. 2n + 1 at most n are taken, so the
// search probes at most n + 1 codes; with a hash or ordered lookup owned by
// the caller each probe is O(1) expected (hash) or O(log n) (ordered).
//
// Header-only; no state. Single-threaded like everything of the data server.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "com/types.h"
#include "ks_interfaces/ks_results.h"

// Chooses the code of a new child. `code` is in/out: on entry the requested
// code, on S_OK the chosen one. `siblingCount` is the number of siblings
// before the addition; `isTaken(c)` answers whether a sibling has code c.
//
// Results: S_OK with `code` set; KS_S_CODE_IN_USE when the requested positive
// code is taken (`code` is left as requested: callers that must report 0 set
// it themselves); E_FAIL when no positive I4 code is left above n (only
// possible with more than 2^30 siblings).
template <class IsTaken>
  requires std::predicate<const IsTaken&, com::LONG>
[[nodiscard]] HRESULT ChooseChildCode(com::LONG& code, std::size_t siblingCount, const IsTaken& isTaken) {
  if (code > 0) return isTaken(code) ? KS_S_CODE_IN_USE : S_OK;
  constexpr std::int64_t kMaxCode = std::numeric_limits<com::LONG>::max();
  for (std::int64_t candidate = static_cast<std::int64_t>(siblingCount) + 1; candidate <= kMaxCode; ++candidate) {
    const com::LONG c = static_cast<com::LONG>(candidate);
    if (!isTaken(c)) {
      code = c;
      return S_OK;
    }
  }
  return E_FAIL;
}

// The same over a container of the siblings keyed by code (std::map,
// std::set, std::unordered_map, ... : anything with size() and contains()).
template <class Siblings>
  requires requires(const Siblings& s, com::LONG c) {
    { s.size() } -> std::convertible_to<std::size_t>;
    { s.contains(c) } -> std::convertible_to<bool>;
  }
[[nodiscard]] HRESULT ChooseChildCode(com::LONG& code, const Siblings& siblings) {
  return ChooseChildCode(code, siblings.size(), [&siblings](com::LONG c) { return siblings.contains(c); });
}
