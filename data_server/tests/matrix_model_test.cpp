// A matrix of a number, a text and a list at the size of a large register
// (a million records) against a plain model of its rows: large removals in
// and out of a selection, appends filled in several orders, edits anywhere,
// copies of many records from another register, and a save and a load,
// compared cell by cell after every batch; the saved files are read whole by
// the independent reader. MODEL_SEED=<n> in the environment runs another
// sequence of operations.
#include <algorithm>
#include <numeric>
#include <optional>
#include <random>

#include "test_support.h"

#include "com/safearray.h"
#include "ks_interfaces/ks_record_copy.h"
#include "variables/variable.h"

using namespace ks_test;

namespace {

constexpr LONG kNumber = 1, kText = 2, kList = 3;
constexpr LONG kRecords = 1000000;

// One record of the model: the number is always set; an empty text or list
// is an empty cell.
struct Row {
  LONG number = 0;
  std::optional<std::u16string> text;
  std::vector<LONG> list;
  bool operator==(const Row&) const = default;
};

std::string Utf8(const std::u16string& s) { return text::Utf16ToUtf8(s); }

std::string Describe(const Row& r) {
  std::string s = std::to_string(r.number) + " | " + (r.text ? "\"" + Utf8(*r.text) + "\"" : "-") + " | [";
  for (std::size_t i = 0; i < r.list.size(); ++i) s += (i ? " " : "") + std::to_string(r.list[i]);
  return s + "]";
}

_variant_t ListValue(const std::vector<LONG>& list) { return list.empty() ? _variant_t() : Array(list); }

_variant_t TextValue(const std::optional<std::u16string>& text) {
  if (!text) return _variant_t();
  _variant_t r;
  r.vt = VT_BSTR;
  r.bstrVal = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
  return r;
}

// The three variables of a matrix, with their cells read in place.
struct Columns {
  ComPtr<IKSMatrix> matrix;
  ComPtr<IKSVariable> number, text, list;

  static Columns Of(IKSDataset* d) {
    Columns c;
    EXPECT_EQ(d->GetMatrix(1, c.matrix.Put()), S_OK);
    if (!c.matrix) return c;
    EXPECT_EQ(c.matrix->GetVariable(kNumber, c.number.Put()), S_OK);
    EXPECT_EQ(c.matrix->GetVariable(kText, c.text.Put()), S_OK);
    EXPECT_EQ(c.matrix->GetVariable(kList, c.list.Put()), S_OK);
    return c;
  }
  LONG Count() const {
    LONG n = 0;
    matrix->GetRecordsCount(&n);
    return n;
  }
  void Store(LONG record, const Row& r, bool number = true) const {
    if (number) {
      ASSERT_EQ(this->number->SetData(record, _variant_t(r.number)), S_OK) << record;
    }
    ASSERT_EQ(text->SetData(record, TextValue(r.text)), S_OK) << record;
    ASSERT_EQ(list->SetData(record, ListValue(r.list)), S_OK) << record;
  }
};

// The matrix and its model, and the operations on both.
class MatrixCells : public DataServerTest {
 protected:

  // A dataset whose matrix 1 has the three variables.
  ComPtr<IKSDataset> MakeDataset() {
    ComPtr<IKSDataset> d = NewDataset();
    LONG code = 1;
    ComPtr<IKSMatrix> m;
    EXPECT_EQ(d->AddMatrix(&code, B("Cards"), m.Put()), S_OK);
    const LONG types[] = {VT_LONG, VT_STRING, VT_LONG | VT_MULTI_DATA};
    for (LONG i = 0; i < 3; ++i) {
      code = i + 1;
      ComPtr<IKSVariable> v;
      EXPECT_EQ(m->AddVariable(&code, types[i], nullptr, v.Put()), S_OK);
    }
    return d;
  }

  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // Texts and lists mostly of one length, so that a cell's new value is as
  // long as the value of a cell removed before it, and the pool's end falls
  // where a removed cell's value ended.
  std::optional<std::u16string> RandomText() {
    if (Chance(0.1)) return std::nullopt;
    static constexpr char16_t kLetters[] = u"ABCDEFGHабвгдежзийклмн0123456789";
    const std::size_t n = Chance(0.85) ? 8 : 1 + Pick(16);
    std::u16string s(n, u' ');
    for (char16_t& c : s) c = kLetters[Pick(std::size(kLetters) - 1)];
    return s;
  }
  std::vector<LONG> RandomList() {
    if (Chance(0.1)) return {};
    const std::size_t n = Chance(0.85) ? 2 : 1 + Pick(5);
    std::vector<LONG> list;
    while (list.size() < n) {
      const auto v = static_cast<LONG>(Pick(100000)) - 1000;
      if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }
    return list;
  }
  Row NewRow() { return Row{serial_++, RandomText(), RandomList()}; }

  // Every record of the matrix against the model.
  void Compare(const Columns& c, const std::string& when) {
    ASSERT_EQ(c.Count(), static_cast<LONG>(model_.size())) << when;
    auto* number = static_cast<tessel::CKSVariable*>(c.number.Get());
    auto* text = static_cast<tessel::CKSVariable*>(c.text.Get());
    auto* list = static_cast<tessel::CKSVariable*>(c.list.Get());
    std::size_t wrong = 0;
    std::string first;
    const auto miss = [&](LONG r, const std::string& what) {
      if (wrong++ == 0) first = "record " + std::to_string(r) + " " + what + "; the model: " + Describe(model_[r - 1]);
    };
    number->ForEachCell([&](LONG r, const tessel::CCellValue& cell) {
      if ((cell.State() & CF_EMPTY) || cell.LongValue() != model_[r - 1].number)
        miss(r, "number " + std::to_string(cell.LongValue()));
    });
    text->ForEachCell([&](LONG r, const tessel::CCellValue& cell) {
      const Row& want = model_[r - 1];
      const bool empty = cell.State() & CF_EMPTY;
      BSTR b = cell.StringValue();
      const std::u16string got = empty || !b ? u"" : std::u16string(b, SysStringLen(b));
      if (empty != !want.text || (!empty && got != *want.text)) miss(r, "text " + (empty ? "-" : Utf8(got)));
    });
    list->ForEachCell([&](LONG r, const tessel::CCellValue& cell) {
      const Row& want = model_[r - 1];
      const std::vector<LONG> got = (cell.State() & CF_EMPTY) ? std::vector<LONG>{} : cell.LongVector();
      if (got != want.list) miss(r, "list of " + std::to_string(got.size()));
    });
    EXPECT_EQ(wrong, 0U) << when << ": " << wrong << " cells differ, the first: " << first;
    // A sample through the interface as a client reads it.
    for (int i = 0; i < 200 && !model_.empty(); ++i) {
      const auto r = static_cast<LONG>(1 + Pick(model_.size()));
      _variant_t t;
      ASSERT_EQ(c.text->GetData(r, &t), S_OK);
      const Row& want = model_[static_cast<std::size_t>(r - 1)];
      if (want.text) {
        ASSERT_EQ(t.vt, VT_BSTR) << when << ", record " << r;
        EXPECT_EQ(std::u16string(t.bstrVal, SysStringLen(t.bstrVal)), *want.text) << when << ", record " << r;
      } else {
        EXPECT_EQ(t.vt, VT_EMPTY) << when << ", record " << r;
      }
    }
  }

  // The saved file read whole by the independent reader, against the model.
  void CompareSaved(const fs::path& file, const std::string& when) {
    int status = 0;
    auto r = ReadWithPython(file, &status);
    ASSERT_EQ(status, 0) << when << ": " << r["__raw__"].substr(0, 2000);
    ASSERT_EQ(r["v.1.1.records"], std::to_string(model_.size())) << when;
    std::string numbers, texts, lists;
    for (std::size_t i = 0; i < model_.size(); ++i) {
      const Row& row = model_[i];
      const char* sep = i ? ";" : "";
      numbers += sep + std::to_string(row.number);
      texts += sep + (row.text ? Utf8(*row.text) : "-");
      lists += sep;
      if (row.list.empty()) {
        lists += "-";
      } else {
        lists += "[";
        for (std::size_t k = 0; k < row.list.size(); ++k) lists += (k ? " " : "") + std::to_string(row.list[k]);
        lists += "]";
      }
    }
    const auto expectSame = [&](const std::string& key, const std::string& want) {
      const std::string& got = r[key];
      if (got == want) return;
      const std::size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
      const std::size_t record = static_cast<std::size_t>(std::count(want.begin(), want.begin() + at, ';')) + 1;
      ADD_FAILURE() << when << ": " << key << " differs first at record " << record << " (the model: "
                    << Describe(model_[std::min(record, model_.size()) - 1]) << ")";
    };
    expectSame("v.1.1.data", numbers);
    expectSame("v.1.2.data", texts);
    expectSame("v.1.3.data", lists);
  }

  // Appends n records and fills them in one of the orders (in order, the
  // newest first, shuffled); some new records keep empty cells.
  void Append(const Columns& c, std::size_t n, int order, std::string* log) {
    const auto first = static_cast<LONG>(model_.size()) + 1;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c.matrix->AddNewRecord(), S_OK);
    model_.resize(model_.size() + n);
    std::vector<LONG> records(n);
    std::iota(records.begin(), records.end(), first);
    if (order == 1) std::reverse(records.begin(), records.end());
    if (order == 2) std::shuffle(records.begin(), records.end(), rng_);
    for (LONG r : records) {
      Row row = NewRow();
      if (Chance(0.05)) row.text.reset(), row.list.clear();
      model_[static_cast<std::size_t>(r - 1)] = row;
      c.Store(r, row);
    }
    *log += " append " + std::to_string(n) + (order == 0 ? " in order" : order == 1 ? " newest first" : " shuffled");
  }

  // Removes the records whose number is above (or, with keepLow or by
  // chance, not above) a threshold, keeping `share` of them, through a
  // selection and RemoveRecords in or out of it.
  void Remove(const Columns& c, double share, bool keepLow, std::string* log) {
    keepLow = keepLow || Chance(0.5);
    const bool outside = Chance(0.5);
    std::vector<LONG> numbers;
    numbers.reserve(model_.size());
    for (const Row& r : model_) numbers.push_back(r.number);
    std::size_t k = static_cast<std::size_t>(share * static_cast<double>(numbers.size()));
    k = std::clamp<std::size_t>(k, 1, numbers.size() - 1);
    const std::size_t at = keepLow ? k - 1 : numbers.size() - k - 1;
    std::nth_element(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(at), numbers.end());
    const LONG threshold = numbers[at];
    // The records selected are those removed (in) or kept (out).
    const bool selectLow = keepLow == outside;
    const std::string formula = std::string("@1 ") + (selectLow ? "<= " : "> ") + std::to_string(threshold);
    ComPtr<IKSContextManager> cm;
    ASSERT_EQ(c.matrix->GetContextManager(cm.Put()), S_OK);
    LONG context = 0, count = 0;
    ASSERT_EQ(cm->AddContext(&context, B("selection"), B(formula), &count), S_OK);
    ASSERT_EQ(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, &count), S_OK);
    ASSERT_EQ(c.matrix->RemoveRecords(outside ? MF_REMOVE_OUT_CONTEXT : MF_REMOVE_IN_CONTEXT), S_OK) << formula;
    std::vector<Row> kept;
    for (Row& r : model_)
      if ((r.number <= threshold) == keepLow) kept.push_back(std::move(r));
    *log += " remove " + std::string(outside ? "out of " : "in ") + formula + " keeping " +
            std::to_string(kept.size()) + " of " + std::to_string(model_.size());
    model_ = std::move(kept);
    ASSERT_EQ(cm->RemoveContextFromCurrent(context, &count), S_OK);
    ASSERT_EQ(cm->RemoveContext(context), S_OK);
  }

  // Changes cells anywhere: new values, empty ones, a value added to a
  // list, and the cell changed last changed again.
  void Edit(const Columns& c, std::size_t n, std::string* log) {
    std::size_t last = Pick(model_.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Also the newest records, and the cell changed last.
      const std::size_t at = Chance(0.2)   ? last
                             : Chance(0.2) ? model_.size() - 1 - Pick(std::min<std::size_t>(64, model_.size()))
                                           : Pick(model_.size());
      last = at;
      Row& row = model_[at];
      const auto record = static_cast<LONG>(at + 1);
      switch (Pick(5)) {
        case 0:
          row.number = static_cast<LONG>(Pick(static_cast<std::size_t>(serial_)));
          ASSERT_EQ(c.number->SetData(record, _variant_t(row.number)), S_OK);
          break;
        case 1:
          row.text = RandomText();
          ASSERT_EQ(c.text->SetData(record, TextValue(row.text)), S_OK);
          break;
        case 2:
          row.list = RandomList();
          ASSERT_EQ(c.list->SetData(record, ListValue(row.list)), S_OK);
          break;
        case 3: {
          const auto v = static_cast<LONG>(200000 + Pick(1000));
          ASSERT_EQ(c.list->AddData(record, _variant_t(v)), S_OK);
          if (std::find(row.list.begin(), row.list.end(), v) == row.list.end()) row.list.push_back(v);
          break;
        }
        default:
          row.text.reset();
          row.list.clear();
          ASSERT_EQ(c.text->DataClear(record), S_OK);
          ASSERT_EQ(c.list->DataClear(record), S_OK);
      }
    }
    *log += " edit " + std::to_string(n);
  }

  // Copies n records picked at random (repeats allowed) from the source
  // register in one call.
  void Copy(const Columns& c, const Columns& source, const std::vector<Row>& sourceRows, std::size_t n,
            std::string* log) {
    std::vector<LONG> records(n), placed(n);
    for (LONG& r : records) r = static_cast<LONG>(1 + Pick(sourceRows.size()));
    KSCopyColumn columns[] = {{kNumber, kNumber}, {kText, kText}, {kList, kList}};
    KSRecordCopy copy;
    copy.source = source.matrix.Get();
    copy.count = static_cast<LONG>(n);
    copy.records = records.data();
    copy.columnCount = 3;
    copy.columns = columns;
    copy.placed = placed.data();
    ComPtr<IKSRecordCopy> copier;
    ASSERT_EQ(c.matrix->QueryInterface(IKSRecordCopy::kIid, copier.PutVoid()), S_OK);
    ASSERT_EQ(copier->CopyRecords(&copy), S_OK);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(placed[i], static_cast<LONG>(model_.size()) + 1);
      model_.push_back(sourceRows[static_cast<std::size_t>(records[i] - 1)]);
    }
    *log += " copy " + std::to_string(n);
  }

  std::mt19937_64 rng_;
  std::vector<Row> model_;
  LONG serial_ = 1;
};

class MatrixModel : public MatrixCells, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    MatrixCells::SetUp();
    const char* seed = std::getenv("MODEL_SEED");
    rng_.seed((seed ? static_cast<unsigned>(std::atoi(seed)) : 20261216u) + GetParam());
  }
};

}  // namespace

// A removal that keeps the first 400,001 of a million cards, 20 cards
// added, and two of them given a text and a list, the later card first:
// each card keeps its own values, in memory, in the saved file and after a
// load.
TEST_F(MatrixCells, CardsAddedAfterARemovalOfMostCardsKeepTheirValues) {
  ComPtr<IKSDataset> d = MakeDataset();
  Columns c = Columns::Of(d);
  for (LONG r = 1; r <= kRecords; ++r) {
    ASSERT_EQ(c.matrix->AddNewRecord(), S_OK);
    std::string digits = std::to_string(r);
    digits.insert(0, 8 - digits.size(), '0');
    Row row{r, std::u16string(digits.begin(), digits.end()), {r, -r}};
    c.Store(r, row);
    if (r <= 400001) model_.push_back(row);
  }
  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(c.matrix->GetContextManager(cm.Put()), S_OK);
  LONG context = 0, count = 0;
  ASSERT_EQ(cm->AddContext(&context, B("kept"), B("@1 <= 400001"), &count), S_OK);
  ASSERT_EQ(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, &count), S_OK);
  ASSERT_EQ(c.matrix->RemoveRecords(MF_REMOVE_OUT_CONTEXT), S_OK);
  ASSERT_EQ(cm->RemoveContextFromCurrent(context, &count), S_OK);
  for (LONG i = 1; i <= 20; ++i) {
    ASSERT_EQ(c.matrix->AddNewRecord(), S_OK);
    ASSERT_EQ(c.number->SetData(400001 + i, _variant_t(1000000 + i)), S_OK);
    model_.push_back(Row{1000000 + i, std::nullopt, {}});
  }
  for (const LONG card : {400008, 400002}) {
    const std::string digit = std::to_string(card - 400001);
    Row& row = model_[static_cast<std::size_t>(card - 1)];
    row.text = u"NEWVAL0" + std::u16string(digit.begin(), digit.end());
    row.list = {555 + card - 400001, 777};
    c.Store(card, row, false);
  }
  Compare(c, "in memory");
  const fs::path file = Data("cards.ks");
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  CompareSaved(file, "saved");
  c = Columns{};
  ASSERT_EQ(session_->RemoveDataset(d), S_OK);
  d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  c = Columns::Of(d);
  Compare(c, "loaded");
}

// Each batch is compared whole; the log names the batches up to a failure.
TEST_P(MatrixModel, EveryCellKeepsItsLastValue) {
  ComPtr<IKSDataset> d = MakeDataset();
  Columns c = Columns::Of(d);
  std::string log;
  // The register: a million records filled in order, so that the first
  // removal below keeps the records of one end.
  Append(c, kRecords, 0, &log);
  ASSERT_FALSE(HasFatalFailure());
  Compare(c, log);

  // Another register to copy from.
  ComPtr<IKSDataset> other = MakeDataset();
  Columns source = Columns::Of(other);
  std::vector<Row> sourceRows(20000);
  for (std::size_t i = 0; i < sourceRows.size(); ++i) {
    ASSERT_EQ(source.matrix->AddNewRecord(), S_OK);
    sourceRows[i] = NewRow();
    source.Store(static_cast<LONG>(i + 1), sourceRows[i]);
  }

  const int kBatches = 24;
  for (int batch = 0; batch < kBatches && !HasFailure(); ++batch) {
    log += " |";
    // First a removal that keeps fewer than half the records, those of one
    // end (they were filled in order), and a few records appended at a
    // time; then any mix, with records appended in large numbers where
    // removals have left fewer than half.
    const std::size_t op = batch == 0 ? 0 : batch < 4 ? 1 : Pick(5);
    switch (op) {
      case 0: {
        const double share = 0.05 + 0.9 * std::uniform_real_distribution<>()(rng_);
        Remove(c, batch == 0 ? 0.3 + 0.18 * share : share, batch == 0, &log);
        break;
      }
      case 1:
        if (batch < 4 || (model_.size() >= kRecords / 2 && Chance(0.5)))
          Append(c, 2 + Pick(8), static_cast<int>(1 + Pick(2)), &log);
        else if (model_.size() < kRecords / 2)
          Append(c, 1 + Pick(kRecords - model_.size()), static_cast<int>(Pick(3)), &log);
        else
          Append(c, 1 + Pick(150000), static_cast<int>(Pick(3)), &log);
        break;
      case 2:
        Edit(c, 1 + Pick(30000), &log);
        break;
      case 3:
        Copy(c, source, sourceRows, 1 + Pick(60000), &log);
        break;
      default: {
        const fs::path file = Data("model_" + std::to_string(batch) + ".ks");
        ASSERT_EQ(d->Save(B(file.string())), S_OK) << log;
        CompareSaved(file, log + " saved");
        // The saved register is open in `d` until the session lets it go.
        c = Columns{};
        ASSERT_EQ(session_->RemoveDataset(d), S_OK);
        d = NewDataset();
        ASSERT_EQ(d->Load(B(file.string())), S_OK) << log;
        c = Columns::Of(d);
        log += " saved and loaded";
        fs::remove(file);
      }
    }
    ASSERT_FALSE(HasFatalFailure()) << log;
    Compare(c, log);
  }
  // The last state saved and read whole by the independent reader.
  const fs::path file = Data("model_last.ks");
  ASSERT_EQ(d->Save(B(file.string())), S_OK) << log;
  CompareSaved(file, log + " | saved at the end");
}

INSTANTIATE_TEST_SUITE_P(Seeds, MatrixModel, ::testing::Range(0u, 8u));
