// The typed columns against a plain model: cells of every kind through
// appends, inserts, erases, sets (empty, missing, values), the pool's
// compaction, and the round trip through the stored layout (also read in
// two runs, as blocks are), over a seeded run of changes where most cells
// stay empty.
#include <gtest/gtest.h>

#include <random>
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
        const std::size_t at = rnd() % model.size();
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

}  // namespace
