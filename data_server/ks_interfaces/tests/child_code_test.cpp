// The child-code rule: a positive code is used as given or refused, a code of
// 0 or less takes the first free code counting up from the sibling count + 1.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "ks_interfaces/ks_child_code.h"

namespace {

struct Case {
  const char* what;
  std::vector<LONG> siblings;
  LONG requested;
  HRESULT hr;
  LONG code;  // the in/out code afterwards
};

const Case kCases[] = {
    {"siblings 1 and 5 give 3", {1, 5}, 0, S_OK, 3},
    {"siblings 2 and 3 give 4", {2, 3}, 0, S_OK, 4},
    {"a negative request asks for a new code", {2, 3}, -1, S_OK, 4},
    {"n + 1 taken, n + 2 free", {1, 3}, 0, S_OK, 4},
    {"a gap below n + 1 is not reused", {1, 2, 5}, 0, S_OK, 4},
    {"dense siblings give n + 1", {1, 2, 3, 4}, 0, S_OK, 5},
    {"no siblings give 1", {}, 0, S_OK, 1},
    {"a taken code is refused and left as requested", {2, 3}, 3, KS_S_CODE_IN_USE, 3},
    {"a free code above n is used as given", {2, 3}, 7, S_OK, 7},
    {"a free code below n is used as given", {2, 3}, 1, S_OK, 1},
};

template <class Container>
void RunCases() {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Container siblings(c.siblings.begin(), c.siblings.end());
    LONG code = c.requested;
    EXPECT_EQ(ChooseChildCode(code, siblings), c.hr);
    EXPECT_EQ(code, c.code);
  }
}

TEST(ChildCode, RuleOverHashSet) { RunCases<std::unordered_set<LONG>>(); }
TEST(ChildCode, RuleOverOrderedSet) { RunCases<std::set<LONG>>(); }

TEST(ChildCode, RuleOverMapKeyedByCode) {
  std::map<LONG, int> matrices{{2, 0}, {3, 0}};
  LONG code = 0;
  EXPECT_EQ(ChooseChildCode(code, matrices), S_OK);
  EXPECT_EQ(code, 4);
}

// The worst case, siblings n + 1 .. 2n, probes n + 1 codes and no more.
TEST(ChildCode, ProbesAtMostSiblingCountPlusOne) {
  const LONG n = 1000;
  std::unordered_set<LONG> siblings;
  for (LONG c = n + 1; c <= 2 * n; ++c) siblings.insert(c);
  int probes = 0;
  LONG code = 0;
  EXPECT_EQ(ChooseChildCode(code, siblings.size(),
                            [&](LONG c) {
                              ++probes;
                              return siblings.contains(c);
                            }),
            S_OK);
  EXPECT_EQ(code, 2 * n + 1);
  EXPECT_EQ(probes, n + 1);
}

// Near the top of the I4 range the search must neither wrap into negative
// codes nor run forever.
TEST(ChildCode, StopsAtTheLargestCode) {
  constexpr LONG kMax = std::numeric_limits<LONG>::max();
  LONG code = 0;
  EXPECT_EQ(ChooseChildCode(code, std::size_t(kMax) - 3, [](LONG c) { return c != kMax; }), S_OK);
  EXPECT_EQ(code, kMax);

  code = 0;
  int probes = 0;
  EXPECT_EQ(ChooseChildCode(code, std::size_t(kMax) - 3,
                            [&](LONG) {
                              ++probes;
                              return true;
                            }),
            E_FAIL);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(probes, 3);

  code = -5;
  EXPECT_EQ(ChooseChildCode(code, std::size_t(kMax) + 10, [](LONG) { return false; }), E_FAIL);
  EXPECT_EQ(code, -5);
}

}  // namespace
