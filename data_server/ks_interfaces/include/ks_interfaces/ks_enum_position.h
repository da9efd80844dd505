// Enumeration positions for the GetFirstX / GetNextX method pairs.
//
// The owner of a collection keeps one position object per collection; the
// position is shared by every caller of that owner. The protocol:
//
//   GetFirst  empties its outs; on an empty collection returns
//             KS_S_NO_MORE_ITEMS and leaves no position; otherwise sets the
//             position to the first item and returns it (S_OK).
//   GetNext   empties its outs; without a position returns
//             KS_S_NOT_ENUMERATING; otherwise advances; past the last item it
//             clears the position and returns KS_S_NO_MORE_ITEMS; otherwise
//             returns the item.
//
// The position never refers to a removed item:
// - OrderedEnumPosition (collections ordered by key, std::map / std::set)
//   keeps the key of the item last returned, never an iterator, and advances
//   to the first key above it (upper_bound). Removing the current item, or
//   any other, cannot leave it dangling; an item added above the position is
//   met later, one added below it is not.
// - IndexEnumPosition (vectors, insertion order) keeps the index of the next
//   item; the owner reports every erase and insert so that the walk neither
//   skips nor repeats the items that stay.
//
// Typical owner method:
//
//   HRESULT CKSDataset::GetNextMatrix(IKSMatrix** pp) {
//     if (!pp) return KS_E_NULL_POINTER;
//     return matrixPosition_.GetNext(
//         matrices_, [&] { *pp = nullptr; },
//         [&](auto it) { return it->second ? it->second.CopyTo(pp) : KS_E_NULL_OBJECT; });
//   }
//
// Header-only. Single-threaded like everything of the data server.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "com/types.h"
#include "ks_interfaces/ks_results.h"

namespace ks_detail {
template <class C>
using IteratorOf = decltype(std::declval<C&>().begin());

// The key of the element an iterator of an ordered container designates.
template <class C, class It>
decltype(auto) KeyOf(const It& it) {
  if constexpr (std::is_same_v<typename std::remove_const_t<C>::key_type,
                               typename std::remove_const_t<C>::value_type>)
    return *it;  // a set
  else
    return (it->first);  // a map
}

// The common GetFirst/GetNext frame around a low-level step: empties the outs,
// steps, hands a found item to `deliver`, and empties the outs again when the
// delivery fails, so that a failed call leaves no partial output.
template <class Step, class EmptyOuts, class Deliver>
HRESULT RunEnumStep(Step&& step, EmptyOuts&& emptyOuts, Deliver&& deliver) {
  emptyOuts();
  auto [hr, item] = step();
  if (hr != S_OK) return hr;
  const HRESULT delivered = deliver(item);
  if (FAILED(delivered)) emptyOuts();
  return delivered;
}
}  // namespace ks_detail

// Position over a collection ordered by a key of type Key (std::map<Key, T>,
// std::set<Key>, or any container with begin/end/upper_bound by key).
template <class Key = com::LONG>
class OrderedEnumPosition {
 public:
  bool IsSet() const { return set_; }
  void Clear() { set_ = false; }

  // GetFirst step: S_OK with *it at the first item and the position set, or
  // KS_S_NO_MORE_ITEMS with the position cleared (*it is end()).
  template <class C>
  HRESULT First(C& items, ks_detail::IteratorOf<C>* it) {
    *it = items.begin();
    if (*it == items.end()) {
      set_ = false;
      return KS_S_NO_MORE_ITEMS;
    }
    current_ = ks_detail::KeyOf<C>(*it);
    set_ = true;
    return S_OK;
  }

  // GetNext step: KS_S_NOT_ENUMERATING without a position; S_OK with *it at
  // the first item whose key is above the position's; KS_S_NO_MORE_ITEMS
  // (position cleared) past the last item. *it is end() unless S_OK.
  template <class C>
  HRESULT Next(C& items, ks_detail::IteratorOf<C>* it) {
    *it = items.end();
    if (!set_) return KS_S_NOT_ENUMERATING;
    *it = items.upper_bound(current_);
    if (*it == items.end()) {
      set_ = false;
      return KS_S_NO_MORE_ITEMS;
    }
    current_ = ks_detail::KeyOf<C>(*it);
    return S_OK;
  }

  // Whole GetFirst / GetNext methods: emptyOuts() empties the caller's out
  // parameters; deliver(iterator) fills them from the item and returns S_OK
  // or a failure (KS_E_NULL_OBJECT for an entry without object, say), after
  // which the outs are emptied again. The position stays on a failed item,
  // so GetNext goes on behind it.
  template <class C, class EmptyOuts, class Deliver>
  HRESULT GetFirst(C& items, EmptyOuts&& emptyOuts, Deliver&& deliver) {
    return ks_detail::RunEnumStep(
        [&] {
          ks_detail::IteratorOf<C> it;
          HRESULT hr = First(items, &it);
          return std::pair(hr, it);
        },
        emptyOuts, deliver);
  }
  template <class C, class EmptyOuts, class Deliver>
  HRESULT GetNext(C& items, EmptyOuts&& emptyOuts, Deliver&& deliver) {
    return ks_detail::RunEnumStep(
        [&] {
          ks_detail::IteratorOf<C> it;
          HRESULT hr = Next(items, &it);
          return std::pair(hr, it);
        },
        emptyOuts, deliver);
  }

 private:
  Key current_{};      // key of the item last returned, while set_
  bool set_ = false;
};

// Position over a collection ordered by code: std::map<LONG, T>.
using CodeEnumPosition = OrderedEnumPosition<com::LONG>;

// Position over a vector in insertion order, by 0-based index. The owner
// calls OnErased / OnInserted for every change of the vector while a position
// may be set.
class IndexEnumPosition {
 public:
  bool IsSet() const { return set_; }
  void Clear() { set_ = false; }

  // GetFirst step over a vector of `count` items: S_OK with *index = 0, or
  // KS_S_NO_MORE_ITEMS with the position cleared.
  HRESULT First(std::size_t count, std::size_t* index) {
    *index = 0;
    if (count == 0) {
      set_ = false;
      return KS_S_NO_MORE_ITEMS;
    }
    next_ = 1;
    set_ = true;
    return S_OK;
  }

  // GetNext step: KS_S_NOT_ENUMERATING without a position; S_OK with the
  // index of the next item; KS_S_NO_MORE_ITEMS (position cleared) past the
  // last item.
  HRESULT Next(std::size_t count, std::size_t* index) {
    *index = 0;
    if (!set_) return KS_S_NOT_ENUMERATING;
    if (next_ >= count) {
      set_ = false;
      return KS_S_NO_MORE_ITEMS;
    }
    *index = next_++;
    return S_OK;
  }

  // The item at `erased` left the vector. The walk goes on with the item that
  // would have come next (the one that followed the erased item, when that
  // was the item last returned).
  void OnErased(std::size_t erased) {
    if (set_ && erased < next_) --next_;
  }
  // An item was inserted at `inserted`. An item inserted at or before the
  // item last returned is not met by this walk; one inserted after it is.
  void OnInserted(std::size_t inserted) {
    if (set_ && inserted < next_) ++next_;
  }

  // Whole GetFirst / GetNext methods over items[0..size): as in
  // OrderedEnumPosition; deliver receives the 0-based index.
  template <class EmptyOuts, class Deliver>
  HRESULT GetFirst(std::size_t count, EmptyOuts&& emptyOuts, Deliver&& deliver) {
    return ks_detail::RunEnumStep(
        [&] {
          std::size_t i = 0;
          HRESULT hr = First(count, &i);
          return std::pair(hr, i);
        },
        emptyOuts, deliver);
  }
  template <class EmptyOuts, class Deliver>
  HRESULT GetNext(std::size_t count, EmptyOuts&& emptyOuts, Deliver&& deliver) {
    return ks_detail::RunEnumStep(
        [&] {
          std::size_t i = 0;
          HRESULT hr = Next(count, &i);
          return std::pair(hr, i);
        },
        emptyOuts, deliver);
  }

 private:
  std::size_t next_ = 0;  // index of the item GetNext returns next, while set_
  bool set_ = false;
};
