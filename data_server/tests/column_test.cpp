// The typed columns against a plain model: cells of every kind through
// appends, inserts, erases, sets (empty, missing, values), the pool's
// compaction, and the round trip through the stored layout (also read in
// two runs, as blocks are), over a seeded run of changes where most cells
// stay empty.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cells/column.h"
#include "storage/storage.h"
#include "storage/testing.h"
#include "streams/stream_io.h"

using tessel::CCellValue;
using tessel::CColumn;
using tessel::CStreamIO;

namespace {

// A cell of the model: its state and its elements (one for a scalar).
struct ModelCell {
  BYTE state = CF_EMPTY;
  std::vector<LONG> values;
};

CCellValue MakeCell(LONG type, const ModelCell& m) {
  CCellValue c(type);
  if (!(m.state & CF_EMPTY)) {
    switch (type) {
      case CT_LONG:
        c.SetLong(m.values.at(0));
        break;
      case CT_DOUBLE:
        c.SetDouble(m.values.at(0) + 0.5);
        break;
      case CT_STRING:
        c.SetString(_bstr_t(std::u16string(static_cast<std::size_t>(m.values.at(0)), u'ж').c_str()));
        break;
      case CT_LONG_VECTOR:
        c.SetLongs(m.values.data(), m.values.size());
        break;
      default: {
        std::vector<double> d(m.values.begin(), m.values.end());
        c.SetDoubles(d.data(), d.size());
      }
    }
  }
  c.SetState(m.state);
  return c;
}

void ExpectColumn(const CColumn& column, LONG type, const std::vector<ModelCell>& model, const char* when) {
  ASSERT_EQ(column.Size(), model.size()) << when;
  for (std::size_t i = 0; i < model.size(); ++i) {
    CCellValue got;
    column.Get(i, &got);
    const CCellValue want = MakeCell(type, model[i]);
    ASSERT_EQ(got.State(), want.State()) << when << ", cell " << i;
    ASSERT_EQ(column.Flags(i), want.State()) << when << ", cell " << i;
    if (!(want.State() & CF_EMPTY)) {
      ASSERT_TRUE(got.IsEqual(want)) << when << ", cell " << i;
      _variant_t a, b;
      ASSERT_EQ(column.GetAll(i, &a), S_OK);
      ASSERT_EQ(want.GetAll(&b), S_OK);
      ASSERT_EQ(a.vt, b.vt) << when << ", cell " << i;
    } else {
      _variant_t a;
      ASSERT_EQ(column.GetAll(i, &a), S_OK);
      ASSERT_EQ(a.vt, VT_EMPTY) << when << ", cell " << i;
    }
  }
}

TEST(Column, CellsFollowTheModelThroughChangesAndTheStoredLayout) {
  for (LONG type : {CT_LONG, CT_DOUBLE, CT_STRING, CT_LONG_VECTOR, CT_DOUBLE_VECTOR}) {
    SCOPED_TRACE(type);
    std::mt19937 rnd(static_cast<unsigned>(type) * 7919u);
    std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
    ASSERT_TRUE(column);
    std::vector<ModelCell> model;
    const auto randomCell = [&] {
      ModelCell m;
      const unsigned pick = rnd() % 10;
      if (pick < 6) return m;  // most cells stay empty
      m.state = pick == 9 ? CF_MISSING : 0;
      const std::size_t n = CCellValue::IsVectorType(type) ? rnd() % 4 : 1;
      for (std::size_t k = 0; k < n; ++k) m.values.push_back(static_cast<LONG>(rnd() % 50) + 1);
      return m;
    };
    std::size_t lastSet = 0;
    for (int step = 0; step < 4000; ++step) {
      const unsigned op = rnd() % 10;
      if (op < 2 || model.empty()) {
        const std::size_t n = 1 + rnd() % 3;
        column->Append(n);
        model.resize(model.size() + n);
      } else if (op == 2) {
        const std::size_t at = rnd() % (model.size() + 1);
        column->InsertEmpty(at);
        model.insert(model.begin() + static_cast<long>(at), ModelCell{});
      } else if (op == 3) {
        const std::size_t at = rnd() % model.size();
        column->Erase(at);
        model.erase(model.begin() + static_cast<long>(at));
      } else if (op == 4) {
        const std::size_t at = rnd() % model.size();
        const bool missing = rnd() % 2;
        column->SetMissing(at, missing);
        model[at].state = missing ? (model[at].state | CF_MISSING) : (model[at].state & ~CF_MISSING);
      } else {
        // Now and then the cell changed last again (it ends the pool).
        const std::size_t at = op == 5 && lastSet < model.size() ? lastSet : rnd() % model.size();
        lastSet = at;
        model[at] = randomCell();
        column->Set(at, MakeCell(type, model[at]));
      }
      if (step % 500 == 0) ExpectColumn(*column, type, model, "after changes");
    }
    ExpectColumn(*column, type, model, "after changes");

    // The stored layout, read back whole and in two runs.
    ComPtr<IStream> s;
    ASSERT_EQ(CreateMemoryStream(s.Put()), S_OK);
    {
      CStreamIO out(s, u"data");
      column->Write(out, 0, column->Size(), 1, 0, nullptr);
      out.Finish();
    }
    for (std::size_t split : {model.size(), model.size() / 3}) {
      s->Seek(0, STREAM_SEEK_SET, nullptr);
      CStreamIO in(s, u"data");
      std::unique_ptr<CColumn> back = tessel::MakeColumn(type);
      back->Read(in, split);
      back->Read(in, model.size() - split);
      ExpectColumn(*back, type, model, "read back");
    }
    // Every cell emptied: the column keeps its records.
    for (std::size_t i = 0; i < model.size(); ++i) {
      model[i] = ModelCell{};
      column->Set(i, MakeCell(type, model[i]));
    }
    ExpectColumn(*column, type, model, "emptied");
  }
}

// The stored layout of a whole column, as bytes.
std::string StoredBytes(const CColumn& column) {
  ComPtr<IStream> s;
  EXPECT_EQ(CreateMemoryStream(s.Put()), S_OK);
  {
    CStreamIO out(s, u"data");
    column.Write(out, 0, column.Size(), 1, 0, nullptr);
    out.Finish();
  }
  STATSTG st{};
  s->Stat(&st, STATFLAG_NONAME);
  std::string bytes(static_cast<std::size_t>(st.cbSize), '\0');
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  s->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
  bytes.resize(read);
  return bytes;
}

// Cells gathered in another order a column at a time are the cells set one
// by one in that order: every kind, empty and missing cells, vectors
// without elements, a null text, a column that was changed (garbage in its
// pool), and orders that repeat or leave out cells; the stored layout is
// the same byte for byte.
TEST(Column, GatheredCellsAreThoseSetOneByOne) {
  for (LONG type : {CT_LONG, CT_DOUBLE, CT_DATE, CT_STRING, CT_LONG_VECTOR, CT_DOUBLE_VECTOR}) {
    SCOPED_TRACE(type);
    std::mt19937 rnd(static_cast<unsigned>(type) * 104729u);
    std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
    const std::size_t n = 3000;
    column->Append(n);
    const LONG modelType = type == CT_DATE ? CT_DOUBLE : type;
    for (int pass = 0; pass < 2; ++pass) {  // the second pass leaves garbage in a pool
      for (std::size_t i = 0; i < n; ++i) {
        ModelCell m;
        const unsigned pick = rnd() % 10;
        if (pick >= 5) {
          m.state = pick == 9 ? CF_MISSING : 0;
          const std::size_t k = CCellValue::IsVectorType(type) ? rnd() % 4 : 1;
          for (std::size_t e = 0; e < k; ++e) m.values.push_back(static_cast<LONG>(rnd() % 50) + 1);
        }
        CCellValue cell = MakeCell(modelType, m);
        if (type == CT_DATE) {
          CCellValue date(CT_DATE);
          if (!(m.state & CF_EMPTY)) date.SetDouble(cell.DoubleValue());
          date.SetState(m.state);
          cell = date;
        }
        if (type == CT_STRING && i == 17) {
          cell = CCellValue(CT_STRING);
          cell.SetString(_bstr_t());
          cell.SetState(0);
        }
        column->Set(i, cell);
      }
    }
    std::vector<LONG> permutation(n);
    for (std::size_t i = 0; i < n; ++i) permutation[i] = static_cast<LONG>(i);
    std::shuffle(permutation.begin(), permutation.end(), rnd);
    std::vector<LONG> some;  // repeats, and cells left out
    for (std::size_t i = 0; i < n / 2; ++i) some.push_back(static_cast<LONG>(rnd() % n));
    for (const std::vector<LONG>* order : {&permutation, &some}) {
      std::unique_ptr<CColumn> gathered = tessel::GatherCells(*column, *order);
      std::unique_ptr<CColumn> oneByOne = tessel::MakeColumn(type);
      oneByOne->Append(order->size());
      CCellValue cell;
      for (std::size_t j = 0; j < order->size(); ++j) {
        column->Get(static_cast<std::size_t>((*order)[j]), &cell);
        oneByOne->Set(j, cell);
      }
      ASSERT_EQ(gathered->CellType(), type);
      ASSERT_EQ(gathered->Size(), order->size());
      for (std::size_t j = 0; j < order->size(); ++j) {
        CCellValue a, b;
        gathered->Get(j, &a);
        oneByOne->Get(j, &b);
        ASSERT_EQ(a.State(), b.State()) << "cell " << j;
        ASSERT_TRUE(a.IsEqual(b)) << "cell " << j;
      }
      EXPECT_EQ(StoredBytes(*gathered), StoredBytes(*oneByOne));
    }
  }
}

// The same cells, state and value, in both columns, stored byte for byte
// alike.
void ExpectSameCells(const CColumn& a, const CColumn& b, const std::string& when) {
  ASSERT_EQ(a.Size(), b.Size()) << when;
  for (std::size_t i = 0; i < a.Size(); ++i) {
    CCellValue x, y;
    a.Get(i, &x);
    b.Get(i, &y);
    ASSERT_EQ(x.State(), y.State()) << when << ", cell " << i;
    ASSERT_TRUE(x.IsEqual(y)) << when << ", cell " << i;
  }
  EXPECT_EQ(StoredBytes(a), StoredBytes(b)) << when;
}

// A column of `type` with random cells set twice over (the second pass
// leaves garbage in a pool): empty and missing cells, vectors without
// elements, elements 1 .. 60 that may repeat in a cell.
std::unique_ptr<CColumn> RandomColumn(LONG type, std::size_t n, std::mt19937& rnd) {
  std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
  column->Append(n);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < n; ++i) {
      ModelCell m;
      const unsigned pick = rnd() % 10;
      if (pick >= 4) {
        m.state = pick == 9 ? CF_MISSING : 0;
        const std::size_t k = CCellValue::IsVectorType(type) ? rnd() % 5 : 1;
        for (std::size_t e = 0; e < k; ++e) m.values.push_back(static_cast<LONG>(rnd() % 60) + 1);
      } else if (pick == 3) {
        m.state = CF_EMPTY | CF_MISSING;
      }
      column->Set(i, MakeCell(type, m));
    }
  }
  return column;
}

// Cells kept in place are the cells KeepCells gives (each kept cell set one
// by one into a new column): every kind, keeping most, few (the room given
// back), none and all, scattered or the first ones only (the end dropped);
// the column then takes changes as any other (its pool's garbage compacted
// on the way).
TEST(Column, CellsKeptInPlaceAreTheKeptCells) {
  struct Pattern {
    unsigned share;    // percent kept, scattered
    std::size_t head;  // or the first `head` kept (share 0)
  };
  const Pattern patterns[] = {{0, 0}, {10, 0}, {75, 0}, {100, 0}, {0, 4999}, {0, 3000}, {0, 700}, {0, 1}};
  for (LONG type : {CT_LONG, CT_DOUBLE, CT_STRING, CT_LONG_VECTOR, CT_DOUBLE_VECTOR}) {
    SCOPED_TRACE(type);
    std::mt19937 rnd(static_cast<unsigned>(type) * 7919u);
    const std::size_t n = 5000;
    for (const Pattern& p : patterns) {
      const unsigned share = p.head ? static_cast<unsigned>(100 * p.head / n) : p.share;
      std::unique_ptr<CColumn> column = RandomColumn(type, n, rnd);
      std::vector<char> keep(n), remove(n);
      for (std::size_t i = 0; i < n; ++i) {
        keep[i] = p.head ? (i < p.head ? 1 : 0) : (rnd() % 100 < p.share ? 1 : 0);
        remove[i] = keep[i] ? 0 : 1;
      }
      const tessel::KeptRecords kept = tessel::KeptRecords::FromRemoved(remove);
      ASSERT_EQ(kept.keep, keep);
      if (p.head) {
        ASSERT_TRUE(kept.tail);
        ASSERT_EQ(kept.kept, p.head);
      } else if (p.share == 10 || p.share == 75) {
        ASSERT_FALSE(kept.tail);
      }
      std::unique_ptr<CColumn> oneByOne = tessel::MakeColumn(type);
      CCellValue cell;
      for (std::size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        column->Get(i, &cell);
        oneByOne->Append(1);
        oneByOne->Set(oneByOne->Size() - 1, cell);
      }
      const std::unique_ptr<CColumn> gathered = tessel::KeepCells(*column, keep);
      if (p.head) {
        ASSERT_TRUE(column->KeepFirst(p.head));
      } else {
        ASSERT_TRUE(column->KeepOnly(keep));
      }
      ExpectSameCells(*column, *oneByOne, "kept " + std::to_string(share) + "%");
      ExpectSameCells(*gathered, *oneByOne, "gathered " + std::to_string(share) + "%");
      // Changes after the keep: cells emptied and set again.
      for (std::size_t i = 0; i < column->Size(); ++i) {
        if (rnd() % 3 == 0) continue;
        ModelCell m;
        if (rnd() % 2) {
          m.state = 0;
          m.values.assign(CCellValue::IsVectorType(type) ? 1 + rnd() % 3 : 1, static_cast<LONG>(rnd() % 9) + 1);
        }
        const CCellValue c = MakeCell(type, m);
        column->Set(i, c);
        oneByOne->Set(i, c);
      }
      ExpectSameCells(*column, *oneByOne, "changed after keeping " + std::to_string(share) + "%");
    }
  }
}

// References renumbered in place are those each cell mapped one by one
// gives: references mapped to 0, outside the map, two mapped to one
// record (kept once), cells that lose every reference (emptied, the
// missing mark kept), vectors without elements; the other kinds refuse.
TEST(Column, ReferencesRenumberedInPlaceAreThoseMappedOneByOne) {
  for (LONG type : {CT_LONG, CT_LONG_VECTOR}) {
    SCOPED_TRACE(type);
    std::mt19937 rnd(static_cast<unsigned>(type) * 31337u);
    const std::size_t n = 5000;
    std::unique_ptr<CColumn> column = RandomColumn(type, n, rnd);
    std::vector<LONG> map(50);  // 51 .. 60 lie outside
    for (LONG& to : map) to = rnd() % 4 == 0 ? 0 : static_cast<LONG>(rnd() % 40) + 1;
    std::unique_ptr<CColumn> oneByOne = tessel::MakeColumn(type);
    oneByOne->Append(n);
    CCellValue cell;
    for (std::size_t i = 0; i < n; ++i) {
      column->Get(i, &cell);
      if (!(cell.State() & CF_EMPTY)) {
        std::vector<LONG> refs = type == CT_LONG ? std::vector<LONG>{cell.LongValue()} : cell.LongVector(), out;
        for (LONG v : refs) {
          const LONG to = v >= 1 && v <= static_cast<LONG>(map.size()) ? map[static_cast<std::size_t>(v - 1)] : 0;
          if (to > 0 && std::find(out.begin(), out.end(), to) == out.end()) out.push_back(to);
        }
        if (out.empty() && !refs.empty())
          cell.Clear();
        else if (type == CT_LONG_VECTOR)
          cell.SetLongs(out.data(), out.size());
        else if (!out.empty())
          cell.SetLong(out.front());
      }
      oneByOne->Set(i, cell);
    }
    ASSERT_TRUE(column->RenumberLongs(map));
    ExpectSameCells(*column, *oneByOne, "renumbered");
    for (std::size_t i = 0; i < n; i += 3) {
      const CCellValue c = MakeCell(type, ModelCell{0, {static_cast<LONG>(i % 7) + 1}});
      column->Set(i, c);
      oneByOne->Set(i, c);
    }
    ExpectSameCells(*column, *oneByOne, "changed after the renumbering");
  }
  for (LONG type : {CT_DOUBLE, CT_STRING, CT_DOUBLE_VECTOR}) {
    std::unique_ptr<CColumn> other = tessel::MakeColumn(type);
    other->Append(1);
    EXPECT_FALSE(other->RenumberLongs({1})) << type;
  }
}

// A run of cells of longs set in one go holds what setting each in turn
// gives: over cells with values (their room becomes garbage, compacted on
// the way), empty ones, missing ones, vectors without elements, runs that
// end the column or stop before its last cell with a value; the stored
// layout is the same byte for byte. The other kinds do not take runs.
TEST(Column, LongRunsSetInOneGoAreThoseSetOneByOne) {
  std::mt19937 rnd(4242);
  const std::size_t n = 20000;
  std::unique_ptr<CColumn> inOneGo = tessel::MakeColumn(CT_LONG_VECTOR), oneByOne = tessel::MakeColumn(CT_LONG_VECTOR);
  inOneGo->Append(n);
  oneByOne->Append(n);
  for (int pass = 0; pass < 6; ++pass) {
    const std::size_t at = pass == 0 ? 0 : rnd() % n;
    const std::size_t count = pass == 0 ? n : 1 + rnd() % (n - at);
    std::vector<BYTE> states(count);
    std::vector<std::uint32_t> starts{0};
    std::vector<LONG> values;
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned pick = rnd() % 10;
      states[i] = pick < 4 ? CF_EMPTY : pick == 4 ? (CF_EMPTY | CF_MISSING) : pick == 5 ? CF_MISSING : 0;
      if (!(states[i] & CF_EMPTY))
        for (unsigned k = rnd() % 4; k > 0; --k) values.push_back(static_cast<LONG>(rnd() % 100));
      starts.push_back(static_cast<std::uint32_t>(values.size()));
    }
    ASSERT_TRUE(inOneGo->SetLongRun(at, count, states.data(), starts.data(), values.data()));
    for (std::size_t i = 0; i < count; ++i) {
      CCellValue cell(CT_LONG_VECTOR);
      if (!(states[i] & CF_EMPTY)) cell.SetLongs(values.data() + starts[i], starts[i + 1] - starts[i]);
      cell.SetState(states[i]);
      oneByOne->Set(at + i, cell);
    }
    for (std::size_t i = 0; i < n; ++i) {
      CCellValue a, b;
      inOneGo->Get(i, &a);
      oneByOne->Get(i, &b);
      ASSERT_EQ(a.State(), b.State()) << "pass " << pass << ", cell " << i;
      ASSERT_TRUE(a.IsEqual(b)) << "pass " << pass << ", cell " << i;
    }
    EXPECT_EQ(StoredBytes(*inOneGo), StoredBytes(*oneByOne)) << "pass " << pass;
  }
  const BYTE state = 0;
  const std::uint32_t starts[] = {0, 1};
  const LONG value = 1;
  for (LONG type : {CT_LONG, CT_DOUBLE, CT_STRING, CT_DOUBLE_VECTOR}) {
    std::unique_ptr<CColumn> other = tessel::MakeColumn(type);
    other->Append(1);
    EXPECT_FALSE(other->SetLongRun(0, 1, &state, starts, &value)) << type;
  }
}

// A cell that gets one more element again and again, between cells that
// stay as they are, takes back the room of its value each time (it ends
// the pool): the pool holds little more than the values at the end.
TEST(Column, ACellGrownOneElementAtATimeLeavesNoGarbage) {
  for (LONG type : {CT_LONG_VECTOR, CT_STRING}) {
    SCOPED_TRACE(type);
    std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
    column->Append(3);
    std::vector<ModelCell> model(3);
    model[0] = ModelCell{0, {7}};
    column->Set(0, MakeCell(type, model[0]));
    model[1].state = 0;
    model[2] = ModelCell{0, {9}};
    column->Set(2, MakeCell(type, model[2]));
    const LONG n = type == CT_STRING ? 3000 : 20000;
    for (LONG k = 1; k <= n; ++k) {
      if (type == CT_STRING) {
        model[1].values = {k};
      } else {
        model[1].values.push_back(k);
      }
      column->Set(1, MakeCell(type, model[1]));
    }
    ExpectColumn(*column, type, model, "grown");
    EXPECT_LE(column->MemoryBytes(), 2 * (static_cast<std::size_t>(n) + 16) * sizeof(LONG) + 64);
    // Another cell changed after it leaves its old value as garbage again,
    // and the one before it keeps its value.
    model[0] = ModelCell{0, {3}};
    column->Set(0, MakeCell(type, model[0]));
    model[1] = ModelCell{0, {5}};
    column->Set(1, MakeCell(type, model[1]));
    ExpectColumn(*column, type, model, "changed after");
  }
}

// Vector cells are taken from the reader's buffer where a cell lies whole in
// it and read through the stream calls where it does not (at the buffer's
// end, or with a read limit that keeps the buffer short): a stored column of
// some hundred kilobytes reads back as written either way, and a damaged
// count fails with the stream's own error at the same offset wherever it
// lies.
TEST(Column, VectorCellsReadTheSameFromTheBufferAndThroughTheStream) {
  for (LONG type : {CT_LONG_VECTOR, CT_DOUBLE_VECTOR}) {
    SCOPED_TRACE(type);
    std::mt19937 rnd(static_cast<unsigned>(type) * 31u);
    std::vector<ModelCell> model(30000);
    std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
    column->Append(model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (rnd() % 5 == 0) continue;
      model[i].state = rnd() % 7 == 0 ? CF_MISSING : 0;
      const std::size_t n = rnd() % 6;
      for (std::size_t k = 0; k < n; ++k) model[i].values.push_back(static_cast<LONG>(rnd() % 1000) - 100);
      column->Set(i, MakeCell(type, model[i]));
    }
    ComPtr<IStream> s;
    ASSERT_EQ(CreateMemoryStream(s.Put()), S_OK);
    std::vector<ULONGLONG> starts;
    {
      CStreamIO out(s, u"data");
      column->Write(out, 0, column->Size(), 1, 1, &starts);
      out.Finish();
    }
    // Whole, and in runs of 7 records with the buffer filled only up to the
    // end of each run.
    for (bool limited : {false, true}) {
      s->Seek(0, STREAM_SEEK_SET, nullptr);
      CStreamIO in(s, u"data");
      std::unique_ptr<CColumn> back = tessel::MakeColumn(type);
      if (!limited) {
        back->Read(in, model.size());
      } else {
        for (std::size_t at = 0; at < model.size(); at += 7) {
          const std::size_t n = std::min<std::size_t>(7, model.size() - at);
          in.SeekTo(starts[at]);
          in.SetReadLimit(at + n < starts.size() ? starts[at + n] : 0);
          back->Read(in, n);
        }
      }
      ExpectColumn(*back, type, model, limited ? "read in runs" : "read whole");
    }
    // A count made negative, then one past the stream's end, in cells near
    // the start (in the first buffer), in the middle and at the end.
    std::string bytes(static_cast<std::size_t>(starts.back()) + 64, '\0');
    {
      STATSTG st{};
      s->Stat(&st, STATFLAG_NONAME);
      bytes.resize(static_cast<std::size_t>(st.cbSize));
      s->Seek(0, STREAM_SEEK_SET, nullptr);
      ULONG got = 0;
      s->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    }
    for (std::size_t cell : {std::size_t{3}, model.size() / 2, model.size() - 2}) {
      std::size_t at = cell;
      while (model[at].state & CF_EMPTY) ++at;
      for (LONG bad : {-1, 0x10000000}) {
        std::string damaged = bytes;
        std::memcpy(damaged.data() + starts[at] + 1, &bad, 4);
        ComPtr<IStream> d;
        ASSERT_EQ(CreateMemoryStream(d.Put()), S_OK);
        ULONG written = 0;
        d->Write(damaged.data(), static_cast<ULONG>(damaged.size()), &written);
        d->Seek(0, STREAM_SEEK_SET, nullptr);
        CStreamIO in(d, u"data");
        std::unique_ptr<CColumn> back = tessel::MakeColumn(type);
        try {
          back->Read(in, model.size());
          ADD_FAILURE() << "cell " << at << " with count " << bad << " was read";
        } catch (const tessel::CFormatError& e) {
          const std::string where = "at offset " + std::to_string(starts[at] + 5) + ": ";
          const std::string what = bad < 0 ? "negative element count" : "element count 268435456 does not fit";
          EXPECT_NE(e.Detail().find(where + what), std::string::npos) << e.Detail();
        }
      }
    }
  }
}

}  // namespace

// Columns large enough for the arrays taken in pages of 2 MB (over 8 MB of
// values): written, read back in two runs without the arrays zeroed first,
// grown, changed and emptied; every cell as written.
TEST(Column, LargeColumnsKeepEveryCell) {
  constexpr std::size_t kCells = 2'200'000;  // 8.8 MB of longs, 17.6 MB of doubles
  const auto has = [](std::size_t i) { return i % 3 != 0; };
  for (LONG type : {CT_LONG, CT_DOUBLE, CT_LONG_VECTOR}) {
    SCOPED_TRACE(type);
    std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
    column->Append(kCells);
    for (std::size_t i = 0; i < kCells; ++i) {
      if (!has(i)) continue;
      ModelCell m;
      m.state = 0;
      m.values.push_back(static_cast<LONG>(i % 100000) + 1);
      if (type == CT_LONG_VECTOR && i % 5 == 0) m.values.push_back(7);
      column->Set(i, MakeCell(type, m));
    }
    ComPtr<IStream> s;
    ASSERT_EQ(CreateMemoryStream(s.Put()), S_OK);
    {
      CStreamIO out(s, u"data");
      column->Write(out, 0, column->Size(), 1, 0, nullptr);
      out.Finish();
    }
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    CStreamIO in(s, u"data");
    std::unique_ptr<CColumn> back = tessel::MakeColumn(type);
    back->Read(in, kCells / 3);
    back->Read(in, kCells - kCells / 3);
    back->Append(3);
    back->InsertEmpty(1);
    back->Erase(0);
    ASSERT_EQ(back->Size(), kCells + 3);
    int wrong = 0;
    for (std::size_t i = 0; i < kCells + 3; ++i) {
      // Cell 0 was erased and an empty one put after it: cell 0 is empty,
      // then cells 1 .. as before.
      const bool data = i >= 1 && i < kCells && has(i);
      CCellValue c(type);
      back->Get(i, &c);
      bool ok = ((c.State() & CF_EMPTY) == 0) == data;
      if (ok && data) {
        const LONG want = static_cast<LONG>(i % 100000) + 1;
        if (type == CT_LONG) ok = c.LongValue() == want;
        if (type == CT_DOUBLE) ok = c.DoubleValue() == want + 0.5;
        if (type == CT_LONG_VECTOR)
          ok = c.LongVector().size() == (i % 5 == 0 ? 2u : 1u) && c.LongVector().at(0) == want;
      }
      if (!ok && wrong++ < 3) ADD_FAILURE() << "cell " << i;
    }
    back->Clear();
    EXPECT_EQ(back->Size(), 0u);
  }
}

// A column given the room for what it will read before it reads it in
// parts takes no more room as the parts come: nothing read before is moved
// (reading a large column used to move it again each time it outgrew its
// room, between two parts); the room is not over what the stream's bytes
// can hold, and the cells are those stored.
TEST(Column, AColumnReadInPartsTakesItsRoomOnce) {
  constexpr std::size_t kCells = 300000;
  for (LONG type : {CT_LONG, CT_DOUBLE, CT_STRING, CT_LONG_VECTOR, CT_DOUBLE_VECTOR}) {
    SCOPED_TRACE(type);
    std::vector<ModelCell> model(kCells);
    std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
    column->Append(kCells);
    for (std::size_t i = 0; i < kCells; ++i) {
      if (i % 5 == 3) continue;
      model[i].state = 0;
      const LONG n = type == CT_STRING ? static_cast<LONG>(i % 9 + 1) : 1;
      model[i].values.assign(
          static_cast<std::size_t>(type == CT_LONG_VECTOR || type == CT_DOUBLE_VECTOR ? i % 4 + 1 : 1), n);
      column->Set(i, MakeCell(type, model[i]));
    }
    const std::string stored = StoredBytes(*column);
    ComPtr<IStream> s;
    ASSERT_EQ(CreateMemoryStream(s.Put()), S_OK);
    ULONG written = 0;
    s->Write(stored.data(), static_cast<ULONG>(stored.size()), &written);
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    CStreamIO in(s, u"data");
    std::unique_ptr<CColumn> back = tessel::MakeColumn(type);
    back->ReserveForRead(kCells, in.Remaining());
    const std::size_t room = back->MemoryBytes();
    // The room of the cells, and of the pool no more than the bytes.
    EXPECT_LE(room, kCells * (1 + 8 + 12) + stored.size() + 4096);
    constexpr std::size_t kPart = 4099;
    for (std::size_t done = 0; done < kCells; done += kPart) {
      back->Read(in, std::min(kPart, kCells - done));
      ASSERT_EQ(back->MemoryBytes(), room) << "after " << done + kPart << " cells";
    }
    ExpectColumn(*back, type, model, "read in parts");
  }
}

// Room made for the cells that come next, in a column as a load leaves it
// (its arrays hold exactly its cells): a large column moves in parts of at
// most kMovePart bytes with a step after each (its move never waits long
// for one), and a step that throws leaves it as it was; room there is
// already is made without a move and without a step.
TEST(Column, RoomForMoreCellsIsMadeInParts) {
  constexpr std::size_t kCells = 2000000;
  for (LONG type : {CT_DOUBLE, CT_LONG_VECTOR}) {
    SCOPED_TRACE(type);
    std::unique_ptr<CColumn> written = tessel::MakeColumn(type);
    written->Append(kCells);
    for (std::size_t i = 0; i < kCells; ++i)
      written->Set(i, MakeCell(type, ModelCell{0, {static_cast<LONG>(i % 1000)}}));
    const std::string stored = StoredBytes(*written);
    written.reset();
    ComPtr<IStream> s;
    ASSERT_EQ(CreateMemoryStream(s.Put()), S_OK);
    ULONG done = 0;
    s->Write(stored.data(), static_cast<ULONG>(stored.size()), &done);
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    CStreamIO in(s, u"data");
    std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
    column->ReserveForRead(kCells, in.Remaining());
    column->Read(in, kCells);

    const auto expectCells = [&](const char* when) {
      ASSERT_EQ(column->Size(), kCells) << when;
      CCellValue cell;
      for (std::size_t i : {std::size_t{0}, std::size_t{1001}, kCells - 1}) {
        column->Get(i, &cell);
        EXPECT_TRUE(cell.IsEqual(MakeCell(type, ModelCell{0, {static_cast<LONG>(i % 1000)}}))) << when << " " << i;
      }
    };
    const std::size_t room = column->MemoryBytes();
    // What the move will take, told beforehand without a change: the
    // count a client shows its steps against.
    std::size_t told = 0;
    EXPECT_TRUE(column->RoomSteps(kCells + 10, 0, told));
    EXPECT_EQ(column->MemoryBytes(), room);
    int steps = 0;
    EXPECT_THROW(column->MakeRoom(kCells + 10, 0,
                                  [&] {
                                    if (++steps == 2) throw std::runtime_error("stopped");
                                  }),
                 std::runtime_error);
    expectCells("stopped");
    steps = 0;
    EXPECT_TRUE(column->MakeRoom(kCells + 10, 0, [&] { ++steps; }));
    // The values (8 bytes a cell, or a slice) in parts of kMovePart.
    EXPECT_GE(static_cast<std::size_t>(steps), kCells * 8 / tessel::kMovePart);
    EXPECT_EQ(static_cast<std::size_t>(steps), told);
    const std::size_t grown = column->MemoryBytes();
    EXPECT_GT(grown, room);
    told = 0;
    EXPECT_FALSE(column->RoomSteps(kCells + 10, 0, told));
    EXPECT_EQ(told, 0U);
    steps = 0;
    EXPECT_FALSE(column->MakeRoom(kCells + 10, 0, [&] { ++steps; }));
    EXPECT_EQ(steps, 0);
    expectCells("moved");
    column->Append(10);
    EXPECT_EQ(column->MemoryBytes(), grown);
    CCellValue cell;
    column->Get(kCells + 5, &cell);
    EXPECT_TRUE(cell.State() & CF_EMPTY);
  }
}

// The columns' arrays against std::vector through a seeded run of changes
// whose sizes cross into the large arrays (those that grow by moving their
// pages rather than copying them) and back: the contents, and the zeros
// that GrowZeroed gives also where the array held other values before
// (after a shrink, an erase, a clear, a move of its pages).
TEST(Column, CellArraysFollowTheModelThroughGrowingAndShrinking) {
  using Array = tessel::CellArray<LONG>;
  constexpr std::size_t kLarge = tessel::kLargeCellArray / sizeof(LONG);
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  Array a;
  std::vector<LONG> model;
  auto same = [&](const char* op, int round) {
    ASSERT_EQ(a.size(), model.size()) << op << " " << round;
    ASSERT_GE(a.capacity(), a.size());
    ASSERT_TRUE(std::equal(model.begin(), model.end(), a.begin())) << op << " " << round;
  };
  LONG next = 1;
  for (int round = 0; round < 160; ++round) {
    const std::size_t n = model.size();
    switch (pick(9)) {
      case 0: {  // a jump far behind the end, zeroed, often past the large size
        const std::size_t to = n + 1 + pick(round % 3 == 0 ? 3 * kLarge : 5000);
        a.GrowZeroed(to);
        model.resize(to, 0);
        break;
      }
      case 1: {  // values appended
        const std::size_t k = 1 + pick(2000);
        for (std::size_t i = 0; i < k; ++i) {
          a.push_back(next);
          model.push_back(next++);
        }
        break;
      }
      case 2: {  // a run of values appended at once, also from the array itself
        std::vector<LONG> run(1 + pick(70000));
        for (LONG& v : run) v = next++;
        a.insert(a.end(), run.data(), run.data() + run.size());
        model.insert(model.end(), run.begin(), run.end());
        if (n > 10) {
          const Array copy(a.begin() + 2, a.begin() + 10);
          a.insert(a.end(), a.data() + 2, a.data() + 10);
          model.insert(model.end(), copy.begin(), copy.end());
        }
        break;
      }
      case 3: {  // shrunk, the values behind left where they were
        const std::size_t to = pick(n + 1);
        a.resize(to);
        model.resize(to);
        break;
      }
      case 4:
        if (n > 0) {
          const std::size_t at = pick(n);
          a.erase(a.begin() + at);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 5: {
        const std::size_t at = pick(n + 1);
        a.insert(a.begin() + at, next);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), next++);
        break;
      }
      case 6:
        a.shrink_to_fit();
        break;
      case 7: {  // filled with a value
        const std::size_t to = n + pick(kLarge / 2);
        a.resize(to, -1);
        model.resize(to, -1);
        break;
      }
      case 8:
        if (pick(4) == 0) {
          a.clear();
          model.clear();
        } else {
          Array moved(std::move(a));
          a = moved;  // a copy
        }
        break;
    }
    same("round", round);
  }
}

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Takes the address space right behind the mapping of `bytes` bytes at `p`
// (ordinary or 2 MB pages), so that the mapping cannot grow where it lies
// and has to move; freed with the object.
class Blocker {
 public:
  Blocker(void* p, std::size_t bytes) {
    for (std::size_t to : {kPage, kHuge}) {
      void* at = static_cast<char*>(p) + RoundUp(bytes, to);
      void* got = mmap(at, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == at) {
        at_ = at;
        return;
      }
      if (got != MAP_FAILED) munmap(got, kPage);  // a kernel that took the address as a hint
    }
  }
  ~Blocker() {
    if (at_) munmap(at_, kPage);
  }
  bool Holds() const { return at_ != nullptr; }

 private:
  void* at_ = nullptr;
};

// The first byte in [from, to) that is not `value` (`to` when none).
std::size_t FirstOther(const unsigned char* p, std::size_t from, std::size_t to, unsigned char value) {
  for (std::size_t i = from; i < to; ++i)
    if (p[i] != value) return i;
  return to;
}

}  // namespace

// A large array shrunk and grown again: every byte it gains past its old
// size is zero, whether it grows where it lies or moves, for shrinks that
// keep a part of an ordinary page, of a 2 MB page, or their whole mapping.
TEST(Column, ALargeArrayGrownAfterAShrinkGainsOnlyZeros) {
  struct Case {
    const char* name;
    std::size_t filled, shrunk, grown;
    bool move;
  };
  const Case cases[] = {
      {"a part of a page kept", 24 * kHuge + 100, 3 * kHuge + 5000, 24 * kHuge, false},
      {"a part of a page kept, moved", 24 * kHuge + 100, 3 * kHuge + 5000, 24 * kHuge, true},
      {"whole pages of a 2 MB page kept", 40 * kHuge, 17 * kHuge + 4, 40 * kHuge, false},
      {"whole pages of a 2 MB page kept, moved", 40 * kHuge, 17 * kHuge + 4, 41 * kHuge, true},
      {"the mapping kept whole", 9 * kHuge, 9 * kHuge - 12, 30 * kHuge, false},
      {"the mapping kept whole, moved", 9 * kHuge, 9 * kHuge - 12, 30 * kHuge, true},
      {"down to the smallest large array", 8 * kHuge, tessel::kLargeCellArray, 8 * kHuge + 1, false},
      {"grown within the pages it keeps", 8 * kHuge, 5 * kHuge + 1, 5 * kHuge + 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = tessel::AllocateLargeCellArray(c.filled);
    std::memset(p, 0xA5, c.filled);
    p = tessel::ResizeLargeCellArray(p, c.filled, c.shrunk);
    auto* bytes = static_cast<unsigned char*>(p);
    EXPECT_EQ(FirstOther(bytes, 0, c.shrunk, 0xA5), c.shrunk) << "the bytes kept changed";
    std::optional<Blocker> blocker;
    if (c.move) {
      blocker.emplace(p, c.shrunk);
      ASSERT_TRUE(blocker->Holds());
    }
    void* grown = tessel::ResizeLargeCellArray(p, c.shrunk, c.grown);
    if (c.move) {
      EXPECT_NE(grown, p);
    }
    bytes = static_cast<unsigned char*>(grown);
    EXPECT_EQ(FirstOther(bytes, 0, c.shrunk, 0xA5), c.shrunk) << "the bytes kept changed";
    EXPECT_EQ(FirstOther(bytes, c.shrunk, c.grown, 0), c.grown) << "a byte gained is not zero";
    tessel::FreeLargeCellArray(grown, c.grown);
  }
}

// The arrays of cells through sizes on both sides of the large-array
// threshold: after each way of making an array smaller (a shrink of its
// size, of its room, an erase, a clear) and each way of giving it room
// again (in place, by a move, reserved first), GrowZeroed gives zeros and
// the elements kept keep their values.
TEST(Column, GrowZeroedGivesZerosAfterEveryShrink) {
  using Array = tessel::CellArray<LONG>;
  constexpr std::size_t kLarge = tessel::kLargeCellArray / sizeof(LONG);
  enum Shrink { kSize, kRoom, kErase, kClear };
  enum Room { kNone, kReserve, kMove };
  struct Case {
    const char* name;
    std::size_t filled;
    Shrink shrink;
    std::size_t kept;
    Room room;
    std::size_t grown;
  };
  const Case cases[] = {
      {"small, size", 1000, kSize, 10, kNone, 3000},
      {"small, room", 1000, kRoom, 10, kNone, 3000},
      {"small to large, room", 1000, kRoom, 999, kNone, 2 * kLarge},
      {"large to small, room", 3 * kLarge, kRoom, 100, kNone, 2 * kLarge},
      {"large to small, size", 3 * kLarge, kSize, 100, kNone, 3 * kLarge + 10},
      {"large, size", 3 * kLarge + 123, kSize, kLarge + 1007, kNone, 3 * kLarge},
      {"large, room: a page's tail kept", 3 * kLarge + 123, kRoom, kLarge + 1007, kNone, 3 * kLarge},
      {"large, room: a page's tail kept, moved", 3 * kLarge + 123, kRoom, kLarge + 1007, kMove, 3 * kLarge},
      {"large, room: a page's tail kept, reserved", 3 * kLarge + 123, kRoom, kLarge + 1007, kReserve, 5 * kLarge},
      {"large, room: 2 MB pages kept", 20 * kLarge, kRoom, 8 * kLarge + 1, kNone, 20 * kLarge},
      {"large, room: 2 MB pages kept, moved", 20 * kLarge, kRoom, 8 * kLarge + 1, kMove, 21 * kLarge},
      {"large, room: the mapping kept", 4 * kLarge, kRoom, 4 * kLarge - 3, kNone, 9 * kLarge},
      {"large, the smallest large room", 4 * kLarge, kRoom, kLarge, kNone, kLarge + 1},
      {"large, erase", 2 * kLarge + 5, kErase, 2 * kLarge + 4, kNone, 2 * kLarge + 600},
      {"large, clear", 2 * kLarge, kClear, 0, kNone, 3 * kLarge},
      {"large, clear, reserved", 2 * kLarge, kClear, 0, kReserve, 2 * kLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array a;
    for (std::size_t i = 0; i < c.filled; ++i) a.push_back(static_cast<LONG>(i) + 1);
    switch (c.shrink) {
      case kSize:
        a.resize(c.kept);
        break;
      case kRoom:
        a.resize(c.kept);
        a.shrink_to_fit();
        ASSERT_EQ(a.capacity(), c.kept);
        break;
      case kErase:
        for (std::size_t i = c.filled; i > c.kept; --i) a.erase(a.begin() + static_cast<std::ptrdiff_t>(c.kept) / 2);
        break;
      case kClear:
        a.clear();
        break;
    }
    ASSERT_EQ(a.size(), c.kept);
    std::vector<LONG> kept(a.begin(), a.end());
    std::optional<Blocker> blocker;
    switch (c.room) {
      case kNone:
        break;
      case kReserve:
        a.reserve(c.grown);
        break;
      case kMove: {
        const LONG* before = a.data();
        blocker.emplace(a.data(), a.capacity() * sizeof(LONG));
        ASSERT_TRUE(blocker->Holds());
        a.reserve(c.grown);
        EXPECT_NE(a.data(), before);
        break;
      }
    }
    a.GrowZeroed(c.grown);
    ASSERT_EQ(a.size(), c.grown);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), a.begin())) << "an element kept changed";
    const auto nonzero = std::find_if(a.begin() + static_cast<std::ptrdiff_t>(c.kept), a.end(), [](LONG v) { return v != 0; });
    EXPECT_EQ(nonzero, a.end()) << "element " << (nonzero - a.begin()) << " of the new ones is " << *nonzero;
    // Shrunk and grown again by the same steps: zeros again.
    a.resize(c.kept);
    a.GrowZeroed(c.grown);
    EXPECT_EQ(std::count(a.begin() + static_cast<std::ptrdiff_t>(c.kept), a.end(), 0),
              static_cast<std::ptrdiff_t>(c.grown - c.kept));
  }
}

// A text and a list column of cells in large arrays, of which fewer than
// half are kept (the kept ones first, as a removal of the records behind a
// selection leaves them, or scattered), then new cells appended and given
// values of the same length as the others, the later one first: every cell
// keeps its value.
TEST(Column, CellsSetAfterARemovalOfMostCellsKeepTheirValues) {
  constexpr std::size_t kCells = 1000000;  // the kept slices still a large array
  const auto cell = [](LONG type, const std::string& text, LONG a, LONG b) {
    CCellValue c(type);
    if (type == CT_STRING) {
      c.SetString(_bstr_t(std::u16string(text.begin(), text.end()).c_str()));
    } else {
      const LONG values[] = {a, b};
      c.SetLongs(values, 2);
    }
    return c;
  };
  const auto digits = [](std::size_t i) {
    std::string s = std::to_string(i);
    return std::string(7 - s.size(), '0') + s;
  };
  for (LONG type : {CT_STRING, CT_LONG_VECTOR}) {
    for (const bool scattered : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (scattered ? " scattered" : " the first kept"));
      std::unique_ptr<CColumn> column = tessel::MakeColumn(type);
      std::vector<CCellValue> model;
      column->Append(kCells);
      std::vector<char> keep(kCells);
      for (std::size_t i = 0; i < kCells; ++i) {
        const CCellValue c = cell(type, "v" + digits(i), static_cast<LONG>(i) + 1000, static_cast<LONG>(i % 97));
        column->Set(i, c);
        keep[i] = scattered ? (i % 5 == 1 || i % 5 == 3) : (i < kCells * 2 / 5);
        if (keep[i]) model.push_back(c);
      }
      ASSERT_TRUE(column->KeepOnly(keep));
      const std::size_t k = model.size();
      column->Append(20);
      model.resize(k + 20, CCellValue(type));
      const std::size_t order[] = {7, 0, 19, 1, 8, 3};
      for (std::size_t n = 0; n < std::size(order); ++n) {
        const std::size_t at = k + order[n];
        model[at] = cell(type, "NEWVAL0" + std::to_string(n), 555 + static_cast<LONG>(n), 777);
        column->Set(at, model[at]);
      }
      ASSERT_EQ(column->Size(), model.size());
      for (std::size_t i = 0; i < model.size(); ++i) {
        CCellValue got;
        column->Get(i, &got);
        ASSERT_EQ(got.State(), model[i].State()) << "cell " << i;
        ASSERT_TRUE(got.IsEqual(model[i])) << "cell " << i;
      }
    }
  }
}
