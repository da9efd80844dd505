// The GetFirst/GetNext protocol through the enumeration positions, driven the
// way owners drive them: a map keyed by code (matrices, variables, contexts)
// and a vector in insertion order (datasets, sessions).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ks_interfaces/ks_enum_position.h"

namespace {

// Outs of a typical GetFirst/GetNext pair: a code and a name. An item whose
// name is nullopt stands for an entry without object.
struct Outs {
  LONG code = -1;
  std::string name = "stale";
};

HRESULT Deliver(LONG code, const std::optional<std::string>& name, Outs* out) {
  if (!name) return KS_E_NULL_OBJECT;
  out->code = code;
  out->name = *name;
  return S_OK;
}

void Empty(Outs* out) {
  out->code = 0;
  out->name.clear();
}

class MapOwner {
 public:
  void Insert(LONG code) { items_[code] = "item" + std::to_string(code); }
  void InsertNull(LONG code) { items_[code] = std::nullopt; }
  void Erase(LONG code) { items_.erase(code); }
  HRESULT GetFirst(Outs* out) {
    return position_.GetFirst(items_, [&] { Empty(out); }, [&](auto it) { return Deliver(it->first, it->second, out); });
  }
  HRESULT GetNext(Outs* out) {
    return position_.GetNext(items_, [&] { Empty(out); }, [&](auto it) { return Deliver(it->first, it->second, out); });
  }

 private:
  std::map<LONG, std::optional<std::string>> items_;
  CodeEnumPosition position_;
};

class VectorOwner {
 public:
  void Insert(LONG code) { InsertAt(items_.size(), code); }
  void InsertAt(std::size_t index, LONG code) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), {code, "item" + std::to_string(code)});
    position_.OnInserted(index);
  }
  void InsertNull(LONG code) {
    items_.push_back({code, std::nullopt});
    position_.OnInserted(items_.size() - 1);
  }
  void Erase(LONG code) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.first == code; });
    const auto index = static_cast<std::size_t>(it - items_.begin());
    items_.erase(it);
    position_.OnErased(index);
  }
  HRESULT GetFirst(Outs* out) {
    return position_.GetFirst(items_.size(), [&] { Empty(out); },
                              [&](std::size_t i) { return Deliver(items_[i].first, items_[i].second, out); });
  }
  HRESULT GetNext(Outs* out) {
    return position_.GetNext(items_.size(), [&] { Empty(out); },
                             [&](std::size_t i) { return Deliver(items_[i].first, items_[i].second, out); });
  }

 private:
  std::vector<std::pair<LONG, std::optional<std::string>>> items_;
  IndexEnumPosition position_;
};

// The codes GetNext returns until it stops, and the code it stops with.
template <class Owner>
std::pair<std::vector<LONG>, HRESULT> Rest(Owner& owner) {
  std::vector<LONG> codes;
  Outs out;
  HRESULT hr;
  while ((hr = owner.GetNext(&out)) == S_OK) codes.push_back(out.code);
  return {codes, hr};
}

template <class Owner>
class EnumProtocol : public ::testing::Test {
 protected:
  // Items 10, 20, 30, 40: ascending code and insertion order agree.
  void Fill() {
    for (LONG c : {10, 20, 30, 40}) owner.Insert(c);
  }
  Owner owner;
};

using Owners = ::testing::Types<MapOwner, VectorOwner>;
TYPED_TEST_SUITE(EnumProtocol, Owners);

TYPED_TEST(EnumProtocol, NextBeforeFirstIsNotEnumeratingWithEmptiedOuts) {
  this->Fill();
  Outs out;
  EXPECT_EQ(this->owner.GetNext(&out), KS_S_NOT_ENUMERATING);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.name, "");
}

TYPED_TEST(EnumProtocol, EmptyCollectionLeavesNoPosition) {
  Outs out;
  EXPECT_EQ(this->owner.GetFirst(&out), KS_S_NO_MORE_ITEMS);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.name, "");
  EXPECT_EQ(this->owner.GetNext(&out), KS_S_NOT_ENUMERATING);
}

TYPED_TEST(EnumProtocol, WalkEndsThenNeedsANewFirst) {
  this->Fill();
  Outs out;
  ASSERT_EQ(this->owner.GetFirst(&out), S_OK);
  EXPECT_EQ(out.code, 10);
  EXPECT_EQ(out.name, "item10");
  auto [codes, hr] = Rest(this->owner);
  EXPECT_EQ(codes, (std::vector<LONG>{20, 30, 40}));
  EXPECT_EQ(hr, KS_S_NO_MORE_ITEMS);
  EXPECT_EQ(this->owner.GetNext(&out), KS_S_NOT_ENUMERATING);
  EXPECT_EQ(out.code, 0);
  // A new GetFirst starts over, also in the middle of a walk.
  ASSERT_EQ(this->owner.GetFirst(&out), S_OK);
  ASSERT_EQ(this->owner.GetNext(&out), S_OK);
  ASSERT_EQ(this->owner.GetFirst(&out), S_OK);
  EXPECT_EQ(out.code, 10);
}

// Removal while the walk stands on item 20 (First gave 10, Next gave 20).
TYPED_TEST(EnumProtocol, RemovalNeverSkipsOrRepeatsWhatStays) {
  struct RemovalCase {
    const char* what;
    std::vector<LONG> erase;
    std::vector<LONG> rest;
  };
  const RemovalCase cases[] = {
      {"the current item", {20}, {30, 40}},
      {"the item after it", {30}, {40}},
      {"an item before it", {10}, {30, 40}},
      {"the last item", {40}, {30}},
      {"the current item and all after it", {20, 30, 40}, {}},
      {"everything", {10, 20, 30, 40}, {}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.what);
    TypeParam owner;
    for (LONG code : {10, 20, 30, 40}) owner.Insert(code);
    Outs out;
    ASSERT_EQ(owner.GetFirst(&out), S_OK);
    ASSERT_EQ(owner.GetNext(&out), S_OK);
    ASSERT_EQ(out.code, 20);
    for (LONG code : c.erase) owner.Erase(code);
    auto [codes, hr] = Rest(owner);
    EXPECT_EQ(codes, c.rest);
    EXPECT_EQ(hr, KS_S_NO_MORE_ITEMS);
    EXPECT_EQ(owner.GetNext(&out), KS_S_NOT_ENUMERATING);
  }
}

// An entry without object fails with emptied outs; the walk goes on behind it.
TYPED_TEST(EnumProtocol, EntryWithoutObject) {
  this->owner.Insert(10);
  this->owner.InsertNull(20);
  this->owner.Insert(30);
  Outs out;
  ASSERT_EQ(this->owner.GetFirst(&out), S_OK);
  EXPECT_EQ(this->owner.GetNext(&out), KS_E_NULL_OBJECT);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.name, "");
  ASSERT_EQ(this->owner.GetNext(&out), S_OK);
  EXPECT_EQ(out.code, 30);
}

// Code order: an item added above the position is met, one below is not.
TEST(CodeEnumPosition, AdditionDuringWalk) {
  MapOwner owner;
  for (LONG c : {10, 20, 30}) owner.Insert(c);
  Outs out;
  ASSERT_EQ(owner.GetFirst(&out), S_OK);
  ASSERT_EQ(owner.GetNext(&out), S_OK);  // at 20
  owner.Insert(5);
  owner.Insert(25);
  auto [codes, hr] = Rest(owner);
  EXPECT_EQ(codes, (std::vector<LONG>{25, 30}));
  EXPECT_EQ(hr, KS_S_NO_MORE_ITEMS);
}

// Insertion order: an item inserted at or before the current one is not met
// and does not make the current one come again; one inserted after it is.
TEST(IndexEnumPosition, InsertionDuringWalk) {
  VectorOwner owner;
  for (LONG c : {10, 20, 30}) owner.Insert(c);
  Outs out;
  ASSERT_EQ(owner.GetFirst(&out), S_OK);
  ASSERT_EQ(owner.GetNext(&out), S_OK);  // at 20, index 1
  owner.InsertAt(1, 15);                 // before the current item
  owner.InsertAt(0, 5);                  // at the front
  owner.InsertAt(4, 25);                 // right after the current item
  owner.Insert(40);                      // at the end
  auto [codes, hr] = Rest(owner);
  EXPECT_EQ(codes, (std::vector<LONG>{25, 30, 40}));
  EXPECT_EQ(hr, KS_S_NO_MORE_ITEMS);
}

// Ordered positions work over other keys too, such as a report's header key
// set (kind, value).
TEST(OrderedEnumPosition, SetOfCompositeKeys) {
  using Key = std::pair<LONG, double>;
  std::set<Key> keys{{2, 1.0}, {2, 5.0}, {8, 0.0}};
  OrderedEnumPosition<Key> position;
  std::set<Key>::iterator it;
  ASSERT_EQ(position.First(keys, &it), S_OK);
  EXPECT_EQ(*it, (Key{2, 1.0}));
  keys.erase(it);  // the current key goes
  ASSERT_EQ(position.Next(keys, &it), S_OK);
  EXPECT_EQ(*it, (Key{2, 5.0}));
  ASSERT_EQ(position.Next(keys, &it), S_OK);
  EXPECT_EQ(*it, (Key{8, 0.0}));
  EXPECT_EQ(position.Next(keys, &it), KS_S_NO_MORE_ITEMS);
  EXPECT_TRUE(it == keys.end());
  EXPECT_FALSE(position.IsSet());
}

}  // namespace
