// CRecordIndex: the candidates of a hash are exactly the records that have
// it, in ascending order, and a record is alone exactly when no other has
// its hash, through building, appending, updating, removing
// and rehashing records (checked against a plain map over a seeded run of
// changes with few distinct hashes, so that chains are long and emptied
// often, and against an index built afresh from the same hashes).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "matrices/record_index.h"

using tessel::CellArray;
using tessel::CRecordIndex;

namespace {

std::vector<LONG> Expected(const std::vector<std::size_t>& hashes, std::size_t hash) {
  std::vector<LONG> out;
  for (std::size_t i = 0; i < hashes.size(); ++i)
    if (hashes[i] == hash) out.push_back(static_cast<LONG>(i + 1));
  return out;
}

// Alone(r) holds exactly for the records whose hash no other record has
// (the hashes of these tests differ in their low 32 bits), and never for
// records outside the index.
void ExpectAlone(const CRecordIndex& index, const std::vector<std::size_t>& hashes) {
  std::map<std::size_t, int> counts;
  for (std::size_t h : hashes) ++counts[h];
  for (std::size_t i = 0; i < hashes.size(); ++i)
    ASSERT_EQ(index.Alone(static_cast<LONG>(i + 1)), counts[hashes[i]] == 1) << "record " << i + 1;
  EXPECT_FALSE(index.Alone(0));
  EXPECT_FALSE(index.Alone(static_cast<LONG>(hashes.size()) + 1));
}

void ExpectSame(const CRecordIndex& index, const std::vector<std::size_t>& hashes, std::size_t distinct) {
  ExpectAlone(index, hashes);
  ASSERT_EQ(index.Size(), static_cast<LONG>(hashes.size()));
  for (std::size_t h = 0; h < distinct; ++h) {
    const std::vector<LONG> want = Expected(hashes, h);
    const std::vector<LONG>* got = index.Candidates(h);
    if (want.empty()) {
      EXPECT_EQ(got, nullptr) << "hash " << h;
    } else {
      ASSERT_NE(got, nullptr) << "hash " << h;
      EXPECT_EQ(*got, want) << "hash " << h;
    }
  }
}

TEST(RecordIndex, CandidatesFollowBuildAppendAndUpdate) {
  for (std::size_t distinct : {3u, 40u, 5000u}) {
    std::mt19937 rnd(static_cast<unsigned>(distinct));
    std::uniform_int_distribution<std::size_t> pick(0, distinct - 1);
    std::vector<std::size_t> hashes(200);
    for (std::size_t& h : hashes) h = pick(rnd);
    CRecordIndex index;
    EXPECT_FALSE(index.Built());
    index.Build(hashes);
    EXPECT_TRUE(index.Built());
    ExpectSame(index, hashes, distinct);
    for (int step = 0; step < 3000; ++step) {
      if (rnd() % 3 == 0) {
        hashes.push_back(pick(rnd));
        index.Append(hashes.back());
      } else {
        const LONG r = static_cast<LONG>(rnd() % hashes.size()) + 1;
        hashes[static_cast<std::size_t>(r - 1)] = pick(rnd);
        index.Update(r, hashes[static_cast<std::size_t>(r - 1)]);
      }
      if (step % 250 == 0) ExpectSame(index, hashes, distinct);
    }
    ExpectSame(index, hashes, distinct);
    // Outside the records an update changes nothing.
    index.Update(0, 1);
    index.Update(static_cast<LONG>(hashes.size()) + 1, 1);
    ExpectSame(index, hashes, distinct);
    index.Clear();
    EXPECT_FALSE(index.Built());
    EXPECT_EQ(index.Size(), 0);
    EXPECT_EQ(index.Candidates(0), nullptr);
  }
}

// A large build puts the records in by slot in two passes of its sort, and
// room made ahead for appends rebuilds the table, with steps between its
// parts: chains stay exact and in ascending order, also where a step threw
// and stopped the room being made.
TEST(RecordIndex, LargeBuildAndRoomMadeAhead) {
  std::mt19937_64 rnd(20241214);
  std::vector<std::size_t> pool(30000);
  for (std::size_t& h : pool) h = rnd();
  std::vector<std::size_t> hashes(100000);
  for (std::size_t& h : hashes) h = pool[rnd() % pool.size()];
  CRecordIndex index;
  index.Build(hashes);
  auto check = [&](std::size_t from, std::size_t to) {
    std::map<std::size_t, std::vector<LONG>> want;
    for (std::size_t i = 0; i < hashes.size(); ++i) want[hashes[i]].push_back(static_cast<LONG>(i + 1));
    for (std::size_t k = from; k < to; ++k) {
      const std::vector<LONG>* got = index.Candidates(pool[k]);
      auto it = want.find(pool[k]);
      if (it == want.end()) {
        EXPECT_EQ(got, nullptr) << k;
        continue;
      }
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(*got, it->second) << k;
    }
    EXPECT_EQ(index.Candidates(rnd()), nullptr);
  };
  check(0, 2000);
  for (int stopAt = 1; stopAt <= 3; ++stopAt) {
    int steps = 0;
    EXPECT_THROW(index.Reserve(400000,
                               [&] {
                                 if (++steps == stopAt) throw std::runtime_error("stopped");
                               }),
                 std::runtime_error);
    check(0, 2000);
  }
  // The steps are told beforehand (a client shows them as a range).
  const std::size_t told = index.ReserveSteps(400000);
  int steps = 0;
  index.Reserve(400000, [&] { ++steps; });
  EXPECT_GE(steps, 3);
  EXPECT_EQ(static_cast<std::size_t>(steps), told);
  EXPECT_EQ(index.ReserveSteps(400000), 0U);
  check(0, 2000);
  for (int i = 0; i < 50000; ++i) {
    hashes.push_back(pool[rnd() % pool.size()]);
    index.Append(hashes.back());
  }
  check(0, pool.size());
}

// The steps of a build are known from the records' count: its fills of
// fresh memory (in parts of 4 MB; the table of 800,000 records, 2^21 slots,
// ends with a part of less than 4 MB), two passes in parts of kBuildPart
// records with a step after each, and the insertion in parts of
// kInsertPart records.
TEST(RecordIndex, TheStepsOfABuildAreKnownBeforehand) {
  for (std::size_t n : {std::size_t{1000}, std::size_t{100000}, std::size_t{800000}, std::size_t{1048577}}) {
    SCOPED_TRACE(n);
    CellArray<std::size_t> hashes;
    hashes.resize(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = i * 0x9e3779b97f4a7c15ULL;
    CRecordIndex index;
    std::size_t steps = 0;
    index.Build(std::move(hashes), [&] { ++steps; });
    const std::size_t within = (n - 1) / CRecordIndex::kBuildPart;
    const std::size_t insertWithin = (n - 1) / CRecordIndex::kInsertPart;
    EXPECT_EQ(steps, CRecordIndex::BuildFillSteps(n) + 2 * within + insertWithin + 2);
    EXPECT_EQ(steps, CRecordIndex::BuildStepCount(n));
  }
}

// Removals renumber the records behind, mixed with appends and updates of
// records before and after the removed ones: the index kept up step by step
// answers exactly as one built afresh from the same hashes, through the
// point where the dead positions are many and it rebuilds itself.
TEST(RecordIndex, RemovalsKeepTheIndexEqualToARebuiltOne) {
  for (std::size_t distinct : {2u, 30u, 100000u}) {
    SCOPED_TRACE(distinct);
    std::mt19937_64 rnd(distinct);
    auto pick = [&] { return static_cast<std::size_t>(rnd() % distinct); };
    std::vector<std::size_t> hashes(20000);
    for (std::size_t& h : hashes) h = pick();
    CRecordIndex kept;
    kept.Build(hashes);
    auto compare = [&] {
      CRecordIndex fresh;
      fresh.Build(hashes);
      ASSERT_EQ(kept.Size(), fresh.Size());
      ASSERT_EQ(kept.Size(), static_cast<LONG>(hashes.size()));
      ExpectAlone(kept, hashes);
      // Every hash present, and a few absent ones.
      std::vector<std::size_t> probe(hashes.begin(), hashes.end());
      std::sort(probe.begin(), probe.end());
      probe.erase(std::unique(probe.begin(), probe.end()), probe.end());
      if (probe.size() > 3000) probe.resize(3000);
      probe.push_back(distinct + 1);
      for (std::size_t h : probe) {
        const std::vector<LONG>* a = kept.Candidates(h);
        const std::vector<LONG> want = a ? *a : std::vector<LONG>{};
        const std::vector<LONG>* b = fresh.Candidates(h);
        ASSERT_EQ(want, b ? *b : std::vector<LONG>{}) << "hash " << h;
        ASSERT_EQ(kept.First(h), fresh.First(h)) << "hash " << h;
      }
    };
    for (int step = 0; step < 16000; ++step) {
      const unsigned what = static_cast<unsigned>(rnd() % 8);
      if (what < 5 && !hashes.empty()) {
        const LONG r = static_cast<LONG>(rnd() % hashes.size()) + 1;
        hashes.erase(hashes.begin() + (r - 1));
        kept.Remove(r);
      } else if (what < 7) {
        hashes.push_back(pick());
        kept.Append(hashes.back());
      } else if (!hashes.empty()) {
        const LONG r = static_cast<LONG>(rnd() % hashes.size()) + 1;
        hashes[static_cast<std::size_t>(r - 1)] = pick();
        kept.Update(r, hashes[static_cast<std::size_t>(r - 1)]);
      }
      if (step % 2000 == 0) compare();
    }
    compare();
    // Outside the records a removal changes nothing.
    kept.Remove(0);
    kept.Remove(static_cast<LONG>(hashes.size()) + 1);
    compare();
    // Down to nothing and up again.
    while (!hashes.empty()) {
      hashes.erase(hashes.begin());
      kept.Remove(1);
    }
    compare();
    hashes.push_back(5);
    kept.Append(5);
    compare();
  }
}

// Two hashes whose halves fold to the same 32-bit key share one slot: each
// one's candidates hold the records of both, in ascending order (the callers
// confirm every candidate by its cells), through appends, updates, removals
// and a rebuild; the records of other keys stay apart.
TEST(RecordIndex, HashesSharingAKeyComeInOneOrderedList) {
  const std::size_t a = (std::size_t{1} << 32) | 5;  // key 1 ^ 5 = 4
  const std::size_t b = 4;                           // key 4
  const std::size_t c = 6;
  auto expect = [](const CRecordIndex& index, std::size_t hash, std::vector<LONG> want) {
    const std::vector<LONG>* got = index.Candidates(hash);
    ASSERT_NE(got, nullptr) << hash;
    EXPECT_EQ(*got, want) << hash;
    EXPECT_EQ(index.First(hash), want.front()) << hash;
  };
  CRecordIndex index;
  index.Build({a, c, b, a});
  expect(index, a, {1, 3, 4});
  expect(index, b, {1, 3, 4});
  expect(index, c, {2});
  // A record is alone only when no other shares its key, equal hash or not.
  EXPECT_FALSE(index.Alone(3));
  EXPECT_TRUE(index.Alone(2));
  index.Append(b);
  index.Update(2, a);
  expect(index, a, {1, 2, 3, 4, 5});
  EXPECT_EQ(index.Candidates(c), nullptr);
  EXPECT_FALSE(index.Alone(2));
  index.Remove(1);
  index.Update(2, c);
  expect(index, b, {1, 3, 4});
  expect(index, c, {2});
  EXPECT_TRUE(index.Alone(2));
  EXPECT_FALSE(index.Alone(4));
  std::vector<std::size_t> many(6000, c);
  for (std::size_t i = 0; i < many.size(); i += 3) many[i] = i % 2 ? a : b;
  index.Build(many);
  std::vector<LONG> shared;
  for (std::size_t i = 0; i < many.size(); i += 3) shared.push_back(static_cast<LONG>(i + 1));
  expect(index, a, shared);
  // Past the point where it rebuilds itself from the hashes it holds.
  for (int k = 0; k < 5000; ++k) {
    index.Remove(2);
    many.erase(many.begin() + 1);
  }
  shared.clear();
  for (std::size_t i = 0; i < many.size(); ++i)
    if (many[i] != c) shared.push_back(static_cast<LONG>(i + 1));
  expect(index, b, shared);
  EXPECT_EQ(index.Size(), static_cast<LONG>(many.size()));
}

TEST(RecordIndex, EmptyAndSingleRecords) {
  CRecordIndex index;
  index.Build({});
  EXPECT_EQ(index.Candidates(7), nullptr);
  index.Append(7);
  ASSERT_NE(index.Candidates(7), nullptr);
  EXPECT_EQ(*index.Candidates(7), std::vector<LONG>{1});
  // A record that moves away empties its chain, and coming back fills it.
  index.Update(1, 8);
  EXPECT_EQ(index.Candidates(7), nullptr);
  index.Update(1, 7);
  EXPECT_EQ(*index.Candidates(7), std::vector<LONG>{1});
  EXPECT_TRUE(index.Alone(1));
  // A second record of the hash takes it from the first, and its removal
  // gives it back.
  index.Append(7);
  EXPECT_FALSE(index.Alone(1));
  EXPECT_FALSE(index.Alone(2));
  index.Remove(1);
  EXPECT_TRUE(index.Alone(1));
  index.Clear();
  EXPECT_FALSE(index.Alone(1));
}

}  // namespace
