// A randomised test of the cells and their storage against an in-memory
// model: appends, inserts (also at block starts k * B + 1), removals (also of
// a whole last block), changes of cells, block-size changes, switches of full
// loading, and save and reload, for every stored layout (fixed 5- and 9-byte
// slots, strings, multi-valued codes) and block sizes 0, 1, 2, 3 and 10.
// Every saved file is decoded by the independent Python reader, which also
// checks each "ind" against the records of its "data". MODEL_SEED=<n> in the
// environment runs another sequence of operations.
#include <charconv>
#include <optional>
#include <random>

#include "test_support.h"

#include "com/safearray.h"

using namespace ks_test;

namespace {

// One record as the model expects it, with a member for each stored layout; an unset optional
// stands for an empty cell.
struct Row {
  std::optional<LONG> number;
  std::optional<double> real;
  std::optional<std::string> text;
  std::vector<LONG> codes;  // empty: an empty cell
};

// Variable codes of the layouts.
constexpr LONG kLong = 1, kDouble = 2, kString = 3, kMulti = 4;

// Gives the shortest text that reads back as the same double, such as "0.25", whatever the locale.
// Expected() compares it with the reader's output as text.
std::string RealText(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no terminating zero, so the length has to come from end.
  return std::string(buf, end);
}

// Holds the dataset under test next to model_. Each operation is applied to both, and
// CheckRecord() and Expected() then derive from the model what the cells and the saved file must
// hold.
class VariableModel : public DataServerTest, public ::testing::WithParamInterface<LONG> {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    const char* seed = std::getenv("MODEL_SEED");
    // The block size is added to the seed, so each instance runs its own sequence: by default 1234
    // for size 0 and 1244 for size 10.
    rng_.seed((seed ? static_cast<unsigned>(std::atoi(seed)) : 1234u) + static_cast<unsigned>(GetParam()));
    block_ = GetParam();
    d_ = NewDataset();
    ASSERT_EQ(d_->SetBootSize(block_), S_OK);
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, B("M"), m_.Put()), S_OK);
    // The position plus one becomes the variable's code, so the order must match kLong to kMulti.
    const LONG types[] = {VT_LONG, VT_DOUBLE, VT_STRING, VT_LONG | VT_MULTI_DATA};
    for (LONG i = 0; i < 4; ++i) {
      code = i + 1;
      ComPtr<IKSVariable> v;
      ASSERT_EQ(m_->AddVariable(&code, types[i], nullptr, v.Put()), S_OK);
    }
  }

  // Looks the variable up through the current m_ at each call, because SaveAndReload() replaces
  // the matrix and a kept pointer would belong to the old dataset.
  ComPtr<IKSVariable> Var(LONG code) {
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m_->GetVariable(code, v.Put()), S_OK);
    return v;
  }
  LONG Records() {
    LONG n = 0;
    m_->GetRecordsCount(&n);
    return n;
  }
  // Operations, positions and values all draw from one generator, so an added or dropped draw
  // changes everything that follows for the same seed.
  LONG Random(LONG lo, LONG hi) { return std::uniform_int_distribution<LONG>(lo, hi)(rng_); }

  // A random value for each layout, sometimes empty.
  Row RandomRow() {
    Row r;
    if (Random(0, 4)) r.number = Random(-100000, 100000);
    // The fraction is a quarter, a half or three quarters, which a double holds exactly, so cells
    // can be compared for equality.
    if (Random(0, 4)) r.real = Random(-4000, 4000) + 0.25 * Random(1, 3);
    if (Random(0, 4)) {
      // The leading "t" keeps a set text from being empty or equal to "-", the mark for an empty
      // cell in Expected().
      std::string s = "t" + std::to_string(Random(0, 99999));
      s.append(static_cast<std::size_t>(Random(0, 20)), static_cast<char>('a' + Random(0, 25)));
      r.text = s;
    }
    for (LONG n = Random(0, 5); n > 0; --n) {
      LONG c = Random(1, 40);
      // Repeated codes are skipped and the order of drawing is kept; no draws at all leave the
      // cell empty.
      if (std::find(r.codes.begin(), r.codes.end(), c) == r.codes.end()) r.codes.push_back(c);
    }
    return r;
  }

  // With only = 0 all four cells are written, otherwise just the one with that code. An empty cell
  // is written as an empty string. A failed ASSERT leaves just this function; the test's loop then
  // stops on HasFatalFailure().
  void Write(LONG record, const Row& row, LONG only = 0) {
    if (!only || only == kLong) {
      ASSERT_EQ(Var(kLong)->SetData(record, row.number ? L(*row.number) : S("")), S_OK);
    }
    if (!only || only == kDouble) {
      ASSERT_EQ(Var(kDouble)->SetData(record, row.real ? D(*row.real) : S("")), S_OK);
    }
    if (!only || only == kString) {
      ASSERT_EQ(Var(kString)->SetData(record, row.text ? S(*row.text) : S("")), S_OK);
    }
    if (!only || only == kMulti) {
      ASSERT_EQ(Var(kMulti)->SetData(record, row.codes.empty() ? S("") : Array(row.codes)), S_OK);
    }
  }

  void CheckRecord(LONG record) {
    // Records count from 1, the model's rows from 0.
    const Row& want = model_[static_cast<std::size_t>(record - 1)];
    _variant_t x;
    ASSERT_EQ(Var(kLong)->GetData(record, &x), S_OK) << record;
    if (want.number) {
      ASSERT_EQ(x.vt, VT_I4) << record;
      EXPECT_EQ(x.lVal, *want.number) << record;
    } else {
      EXPECT_EQ(x.vt, VT_EMPTY) << record;
    }
    ASSERT_EQ(Var(kDouble)->GetData(record, &x), S_OK);
    if (want.real) {
      ASSERT_EQ(x.vt, VT_R8) << record;
      EXPECT_EQ(x.dblVal, *want.real) << record;
    } else {
      EXPECT_EQ(x.vt, VT_EMPTY) << record;
    }
    ASSERT_EQ(Var(kString)->GetData(record, &x), S_OK);
    if (want.text) {
      ASSERT_EQ(x.vt, VT_BSTR) << record;
      EXPECT_EQ(Utf8(x.bstrVal), *want.text) << record;
    } else {
      EXPECT_EQ(x.vt, VT_EMPTY) << record;
    }
    ASSERT_EQ(Var(kMulti)->GetData(record, &x), S_OK);
    if (want.codes.empty()) {
      EXPECT_EQ(x.vt, VT_EMPTY) << record;
    } else {
      ASSERT_EQ(x.vt, VT_ARRAY) << record;
      // A wrong count ends the check here, before the loop indexes the array by the model's size.
      ASSERT_EQ(SafeArrayCount(x.parray), want.codes.size()) << record;
      for (LONG i = 0; i < static_cast<LONG>(want.codes.size()); ++i) {
        _variant_t e;
        SafeArrayGetElement(x.parray, &i, &e);
        EXPECT_EQ(e.lVal, want.codes[static_cast<std::size_t>(i)]) << record;
      }
    }
  }

  void CheckAll() {
    ASSERT_EQ(Records(), static_cast<LONG>(model_.size()));
    for (LONG r = 1; r <= Records() && !HasFatalFailure(); ++r) CheckRecord(r);
  }

  // What the Python reader prints for each variable's cells.
  std::string Expected(LONG variable) {
    std::string out;
    for (std::size_t i = 0; i < model_.size(); ++i) {
      if (i) out += ";";
      const Row& r = model_[i];
      switch (variable) {
        case kLong:
          out += r.number ? std::to_string(*r.number) : "-";
          break;
        case kDouble:
          out += r.real ? RealText(*r.real) : "-";
          break;
        case kString:
          out += r.text ? *r.text : "-";
          break;
        default:
          if (r.codes.empty()) {
            out += "-";
          } else {
            out += "[";
            // Codes 2 and 5 give "[2 5]", in stored order.
            for (std::size_t j = 0; j < r.codes.size(); ++j) out += (j ? " " : "") + std::to_string(r.codes[j]);
            out += "]";
          }
      }
    }
    return out;
  }

  // Saves, checks the file with the independent reader, and loads it into a
  // new dataset that the test goes on with.
  void SaveAndReload() {
    // The number gives each save a fresh name, so no save of this test writes over the file that
    // the current dataset was loaded from.
    fs::path file = Data("model" + std::to_string(saves_++) + ".ks");
    ASSERT_EQ(d_->Save(B(file.string())), S_OK);
    auto r = ReadWithPython(file);
    ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
    ASSERT_EQ(r["m.1.records"], std::to_string(model_.size()));
    for (LONG v = kLong; v <= kMulti; ++v) {
      const std::string key = "v.1." + std::to_string(v);
      if (!model_.empty()) {
        EXPECT_EQ(r[key + ".data"], Expected(v)) << key;
      }
      EXPECT_EQ(r[key + ".records"], std::to_string(model_.size())) << key;
      if (r.count(key + ".data.trailing")) {
        EXPECT_EQ(r[key + ".data.trailing"], "0") << key;
      }
      // Strings and multi-valued codes have records of varying length, so their block offsets
      // can't be computed from the record number; this relies on kString and kMulti being the
      // highest codes.
      if (v >= kString && !model_.empty()) {
        EXPECT_EQ(r[key + ".indcheck"], "ok") << key << " " << r[key + ".ind"];
      }
    }
    m_ = nullptr;
    d_ = nullptr;
    session_ = MakeObject<tessel::CKSSession>();  // the old one still holds the file
    d_ = NewDataset();
    ASSERT_EQ(d_->Load(B(file.string())), S_OK);
    ASSERT_EQ(d_->GetMatrix(1, m_.Put()), S_OK);
    // No block size is negative, so an output left unwritten can't pass the comparison.
    LONG boot = -1;
    d_->GetBootSize(&boot);
    EXPECT_EQ(boot, block_);
    CheckAll();
  }

  std::mt19937 rng_;
  // Follows the dataset's block size; it must change with every SetBootSize(), since the test
  // computes block starts from it.
  LONG block_ = 0;
  int saves_ = 0;
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
  std::vector<Row> model_;
};

TEST_P(VariableModel, CellsFollowTheModelThroughEveryOperation) {
  const LONG sizes[] = {0, 1, 2, 3, 10};
  for (int step = 0; step < 700 && !HasFatalFailure(); ++step) {
    const LONG n = Records();
    const LONG op = Random(0, 99);
    // Below three records the step always appends, so the other branches can draw from 1 to n.
    if (op < 25 || n < 3) {
      ASSERT_EQ(m_->AddNewRecord(), S_OK);
      model_.emplace_back();
      Row row = RandomRow();
      Write(n + 1, row);
      model_.back() = row;
    } else if (op < 40) {
      // Before a block start, often.
      LONG at = Random(1, n);
      // With 10 records in blocks of 3 this picks 1, 4, 7 or 10. With 9 records the last choice
      // would be 10, past the end, and is cut to 9.
      if (block_ > 0 && Random(0, 1)) at = std::min<LONG>(n, Random(0, n / block_) * block_ + 1);
      ASSERT_EQ(m_->InsertNewRecord(at), S_OK) << at;
      // The new record must read as empty, and half of the time it stays so.
      model_.insert(model_.begin() + (at - 1), Row{});
      if (Random(0, 1)) {
        Row row = RandomRow();
        Write(at, row);
        model_[static_cast<std::size_t>(at - 1)] = row;
      }
    } else if (op < 52) {
      const LONG at = Random(1, n);
      ASSERT_EQ(m_->RemoveRecord(at), S_OK) << at;
      model_.erase(model_.begin() + (at - 1));
    } else if (op < 55 && block_ > 0 && n > block_) {
      // The whole last block goes.
      const LONG first = ((n - 1) / block_) * block_ + 1;
      // Going backwards, each removed record is the last one, so no numbers shift during the loop.
      for (LONG r = n; r >= first; --r) ASSERT_EQ(m_->RemoveRecord(r), S_OK);
      model_.resize(static_cast<std::size_t>(first - 1));
    } else if (op < 80) {
      const LONG at = Random(1, n);
      const LONG which = Random(kLong, kMulti);
      Row row = RandomRow();
      // A whole row is drawn but one cell written, so just that member is copied to the model
      // below.
      Write(at, row, which);
      Row& m = model_[static_cast<std::size_t>(at - 1)];
      if (which == kLong) m.number = row.number;
      if (which == kDouble) m.real = row.real;
      if (which == kString) m.text = row.text;
      if (which == kMulti) m.codes = row.codes;
    } else if (op < 90) {
      CheckRecord(Random(1, n));
    } else if (op < 93) {
      // The test parameter is just the starting size; the same size may be drawn again.
      const LONG b = sizes[Random(0, 4)];
      ASSERT_EQ(d_->SetBootSize(b), S_OK);
      block_ = b;
    } else if (op < 96) {
      if (Random(0, 1)) {
        LONG flags = 0;
        m_->GetFlags(&flags);
        // The flag is read and then inverted, so repeated steps switch full loading both on and
        // off with data present.
        if (flags & MF_FULL_LOADING)
          ASSERT_EQ(m_->ResetFlags(MF_FULL_LOADING), S_OK);
        else
          ASSERT_EQ(m_->SetFlags(MF_FULL_LOADING), S_OK);
      } else {
        ComPtr<IKSVariable> v = Var(Random(kLong, kMulti));
        LONG flags = 0;
        v->GetFlags(&flags);
        if (flags & VF_FULL_LOADING)
          ASSERT_EQ(v->ResetFlags(VF_FULL_LOADING), S_OK);
        else
          ASSERT_EQ(v->SetFlags(VF_FULL_LOADING), S_OK);
      }
    } else {
      SaveAndReload();
    }
  }
  CheckAll();
  SaveAndReload();
}

// The generator names the instances by block size, such as "B10", instead of by their index in the
// list.
INSTANTIATE_TEST_SUITE_P(BlockSizes, VariableModel, ::testing::Values(0, 1, 2, 3, 10),
                         [](const ::testing::TestParamInfo<LONG>& info) { return "B" + std::to_string(info.param); });

}  // namespace
