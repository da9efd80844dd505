// IKSVariable::SetType as a table: every conversion of cells and dictionary
// with records, the kinds made without records, and the refusals and
// failures that must leave the variable as it was (also a window of a block
// that was changed in memory only).
#include "test_support.h"

#include "com/safearray.h"
#include "variables/variable.h"

using namespace ks_test;

namespace {

// Each test starts with a new dataset and one empty matrix under code 1. The fixture keeps both
// pointers, so records added to m_ are shared by the variables a test adds there.
class VariableType : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, nullptr, m_.Put()), S_OK);
  }
  // The check is an EXPECT because a fatal ASSERT returns without a value and so does not compile
  // in a function that returns one.
  ComPtr<IKSVariable> Add(LONG type) {
    LONG code = 0;
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m_->AddVariable(&code, type, nullptr, v.Put()), S_OK);
    return v;
  }
  // The number of matrices in the dataset. Turning a variable into a vector variable adds a
  // matrix, so comparing counts shows whether a SetType made one.
  LONG Matrices() {
    LONG n = 0;
    d_->GetMatrixCount(&n);
    return n;
  }
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
};

// Every record by value ("-" empty).
std::string ByValue(IKSVariable* v, LONG records) {
  std::string out;
  for (LONG r = 1; r <= records; ++r) {
    _variant_t x;
    // A failed read is written as "error" rather than skipped, so the other records keep their
    // places and the mismatch shows in the comparison.
    HRESULT hr = v->GetDataByValue(r, &x);
    out += (r > 1 ? ";" : "") + (hr == S_OK ? AsText(x) : "error");
  }
  return out;
}

// Every record's codes.
std::string Codes(IKSVariable* v, LONG records) {
  std::string out;
  for (LONG r = 1; r <= records; ++r) {
    _variant_t x;
    // For a dictionary variable GetData gives the stored code where GetDataByValue gives the entry
    // behind it: a cell holding 3 reads "3" here and "C" through ByValue.
    v->GetData(r, &x);
    out += (r > 1 ? ";" : "") + AsText(x);
  }
  return out;
}

// Lists the dictionary as "code:value" pairs in the order the variable gives them, such as
// "1:C;2:B". The loop stops at the first result other than S_OK, so an empty dictionary gives "".
std::string Entries(IKSVariable* v) {
  std::string out;
  LONG code = 0;
  _variant_t value;
  for (HRESULT hr = v->GetFirstValue(&code, &value, nullptr); hr == S_OK; hr = v->GetNextValue(&code, &value, nullptr))
    out += (out.empty() ? "" : ";") + std::to_string(code) + ":" + AsText(value);
  return out;
}

// One row of the table. The variable is made with type, filled from dictionary and cells, then
// converted to target. When result is not S_OK, values and entries describe the untouched
// variable.
struct Conversion {
  const char* name;
  LONG type;
  // Pairs of code and value. The codes are asked for explicitly, so a row can leave a gap, such as
  // 1 and 3.
  std::vector<std::pair<LONG, _variant_t>> dictionary;
  // Needs four elements, because the test indexes records 1 to 4 without looking at the size. For
  // a dictionary type the cells hold codes, not values.
  std::vector<_variant_t> cells;  // per record; VT_EMPTY leaves it empty
  LONG target;
  HRESULT result;
  const char* values;      // every record by value afterwards
  const char* entries;     // the dictionary afterwards
};

}  // namespace

// With records: each row converts four records; a refusal or a failure
// leaves type, cells and dictionary as they were.
TEST_F(VariableType, ConversionsOfRecords) {
  const _variant_t E;
  // In the text to dictionary row, C is met first and gets code 1, B gets 2, and the second C
  // reuses 1. Between two dictionary types the codes stay and the entries are converted: cells 2,
  // 1, empty, 2 still read 7, 5, empty, 7. Multi-valued to single is refused even when the cell
  // holds one element, as the last row shows.
  const Conversion table[] = {
      {"long to double", VT_LONG, {}, {L(7), E, L(-1), L(2)}, VT_DOUBLE, S_OK, "7;-;-1;2", ""},
      {"long to string", VT_LONG, {}, {L(7), E, L(-1), L(2)}, VT_STRING, S_OK, "7;-;-1;2", ""},
      {"long to date", VT_LONG, {}, {L(7), E, E, E}, VT_DATETIME, KS_S_FORBIDDEN, "7;-;-;-", ""},
      {"date to long", VT_DATETIME, {}, {S("01.02.2003"), E, E, E}, VT_LONG, KS_S_FORBIDDEN, "01.02.2003;-;-;-", ""},
      {"date to string", VT_DATETIME, {}, {S("01.02.2003"), E, S("15.03.2023 06:00:00"), E}, VT_STRING, S_OK,
       "01.02.2003;-;15.03.2023 06:00:00;-", ""},
      {"string to date", VT_STRING, {}, {S("1.2.2003"), E, S("2023-03-15"), E}, VT_DATETIME, S_OK,
       "01.02.2003;-;15.03.2023;-", ""},
      {"string to date, one no date", VT_STRING, {}, {S("01.02.2003"), S("x"), E, E}, VT_DATETIME,
       DISP_E_TYPEMISMATCH, "01.02.2003;x;-;-", ""},
      {"double to long rounds half to even", VT_DOUBLE, {}, {D(2.5), D(3.5), D(-0.5), E}, VT_LONG, S_OK,
       "2;4;0;-", ""},
      {"double to long overflows", VT_DOUBLE, {}, {D(1), D(1e20), E, E}, VT_LONG, DISP_E_OVERFLOW, "1;1E+20;-;-", ""},
      {"string to long, one no number", VT_STRING, {}, {S("12"), S("x"), E, E}, VT_LONG, DISP_E_TYPEMISMATCH,
       "12;x;-;-", ""},
      {"multi-valued to single", VT_LONG | VT_MULTI_DATA, {}, {Array({1, 2}), E, E, E}, VT_LONG, KS_S_FORBIDDEN,
       "[1 2];-;-;-", ""},
      {"single to multi-valued", VT_LONG, {}, {L(7), E, L(7), E}, VT_LONG | VT_MULTI_DATA, S_OK, "[7];-;[7];-", ""},
      {"multi-valued longs to doubles", VT_LONG | VT_MULTI_DATA, {}, {Array({1, 2}), E, Array({3}), E},
       VT_DOUBLE | VT_MULTI_DATA, S_OK, "[1 2];-;[3];-", ""},
      {"to computed", VT_LONG, {}, {L(1), E, E, E}, VT_LONG | VT_FUNCTION, KS_S_FORBIDDEN, "1;-;-;-", ""},
      {"dictionary to text", VT_SELECT | VT_STRING, {{1, S("B")}, {2, S("A")}, {3, S("C")}}, {L(3), E, L(1), L(3)},
       VT_STRING, S_OK, "C;-;B;C", ""},
      {"text to dictionary, in order of first appearance", VT_STRING, {}, {S("C"), E, S("B"), S("C")},
       VT_SELECT | VT_STRING, S_OK, "C;-;B;C", "1:C;2:B"},
      {"longs to a dictionary of longs", VT_LONG, {}, {L(5), L(9), E, L(5)}, VT_SELECT | VT_LONG, S_OK, "5;9;-;5",
       "1:5;2:9"},
      {"dictionary of longs to doubles keeps codes", VT_SELECT | VT_LONG, {{1, L(5)}, {2, L(7)}},
       {L(2), L(1), E, L(2)}, VT_SELECT | VT_DOUBLE, S_OK, "7;5;-;7", "1:5;2:7"},
      {"numeric zero becomes \"0\"", VT_SELECT | VT_LONG, {{1, L(0)}, {2, L(3)}}, {L(1), L(2), E, E},
       VT_SELECT | VT_STRING, S_OK, "0;3;-;-", "1:0;2:3"},
      {"dictionary of texts to longs, one no number", VT_SELECT | VT_STRING, {{1, S("12")}, {2, S("b")}},
       {L(1), L(2), E, E}, VT_SELECT | VT_LONG, DISP_E_TYPEMISMATCH, "12;b;-;-", "1:12;2:b"},
      {"dictionary becomes multi-valued", VT_SELECT | VT_STRING, {{1, S("a")}, {3, S("c")}}, {L(3), E, L(1), L(3)},
       VT_SELECT | VT_MULTI_DATA | VT_STRING, S_OK, "[c];-;[a];[c]", "1:a;3:c"},
      {"multi-valued dictionary to single", VT_SELECT | VT_MULTI_DATA | VT_STRING, {{1, S("a")}},
       {Array({1}), E, E, E}, VT_SELECT | VT_STRING, KS_S_FORBIDDEN, "[a];-;-;-", "1:a"},
  };
  for (const Conversion& c : table) {
    ComPtr<IKSVariable> v = Add(c.type);
    LONG records = 0;
    m_->GetRecordsCount(&records);
    // The rows share one matrix, so the first row adds the four records and later rows find them
    // there. Their own variable is new, so its cells start empty.
    while (records < 4) {
      ASSERT_EQ(m_->AddNewRecord(), S_OK);
      ++records;
    }
    for (auto& [code, value] : c.dictionary) {
      // AddValue takes a pointer to the code, and the table is const, so it gets a copy.
      LONG got = code;
      ASSERT_EQ(v->AddValue(value, &got), S_OK) << c.name;
    }
    for (LONG r = 1; r <= 4; ++r) {
      // Empty cells are left unset rather than written, so the conversion meets records that never
      // had a value.
      if (c.cells[r - 1].vt == VT_EMPTY) continue;
      ASSERT_EQ(v->SetData(r, c.cells[r - 1]), S_OK) << c.name << " " << r;
    }
    const std::string before = ByValue(v, 4);
    EXPECT_EQ(v->SetType(c.target), c.result) << c.name;
    LONG type = 0;
    v->GetType(&type);
    // A refusal must leave the old type: 1e20 to long gives DISP_E_OVERFLOW and the variable is
    // still VT_DOUBLE, although record 1 alone would have converted.
    EXPECT_EQ(type, c.result == S_OK ? c.target : c.type) << c.name;
    EXPECT_EQ(ByValue(v, 4), c.values) << c.name;
    if (c.result != S_OK) {
      EXPECT_EQ(ByValue(v, 4), before) << c.name;
    }
    EXPECT_EQ(Entries(v), c.entries) << c.name;
  }
}

// The two calls of the regional settings program: 8, then 520.
TEST_F(VariableType, TextsAndBackRenumberTheDictionary) {
  ComPtr<IKSVariable> v = Add(VT_SELECT | VT_STRING);
  for (const char* s : {"B", "A", "C"}) {
    // Code 0 leaves the numbering to the variable. B becomes 1 and C becomes 3, which the cells
    // set below rely on.
    LONG code = 0;
    v->AddValue(S(s), &code);
  }
  for (int i = 0; i < 4; ++i) m_->AddNewRecord();
  v->SetData(1, L(3));
  v->SetData(3, L(1));
  v->SetData(4, L(3));
  ASSERT_EQ(v->SetType(VT_STRING), S_OK);
  // The text variable has no dictionary left, so the next conversion can build one from the cells
  // alone. A, which no record uses, is lost, and C moves from code 3 to 1 because record 1 holds
  // it.
  EXPECT_EQ(Entries(v), "");
  ASSERT_EQ(v->SetType(VT_SELECT | VT_STRING), S_OK);
  EXPECT_EQ(Entries(v), "1:C;2:B");
  EXPECT_EQ(Codes(v, 4), "1;-;2;1");
}

// Without records: the kinds of vector and back-link variables, and the
// refusals that hold with or without records.
TEST_F(VariableType, KindsWithoutRecords) {
  const LONG matrices = Matrices();
  ComPtr<IKSVariable> v = Add(VT_LONG);
  ASSERT_EQ(v->SetType(0x400), S_OK);
  LONG type = 0;
  v->GetType(&type);
  // The call passed 0x400 and the type reads back as 0x401: the low bits of the long variable are
  // kept beside the new kind.
  EXPECT_EQ(type, 0x401);
  EXPECT_EQ(Matrices(), matrices + 1);
  ComPtr<IKSMatrix> vm;
  ASSERT_EQ(v->GetVectorMatrix(vm.Put()), S_OK);
  ASSERT_TRUE(vm);
  LONG flags = 0;
  vm->GetFlags(&flags);
  // The mask tests three flags at once: the first two must be set and MF_MULTI_DATA must be clear.
  // The 0x500 variable below is the opposite case for that last flag.
  EXPECT_EQ(flags & (MF_VECTOR | MF_FULL_LOADING | MF_MULTI_DATA), MF_VECTOR | MF_FULL_LOADING);
  // A vector variable keeps its kind, records or not.
  EXPECT_EQ(v->SetType(VT_STRING), KS_S_FORBIDDEN);
  EXPECT_EQ(v->SetType(0x801), KS_S_FORBIDDEN);

  ComPtr<IKSVariable> multi = Add(VT_LONG);
  ASSERT_EQ(multi->SetType(0x500), S_OK);
  multi->GetType(&type);
  EXPECT_EQ(type, 0x501);
  ComPtr<IKSMatrix> mvm;
  multi->GetVectorMatrix(mvm.Put());
  mvm->GetFlags(&flags);
  EXPECT_TRUE(flags & MF_MULTI_DATA);

  ComPtr<IKSVariable> back = Add(VT_LONG);
  ASSERT_EQ(back->SetType(0x800), S_OK);
  back->GetType(&type);
  EXPECT_EQ(type, 0x801);

  ComPtr<IKSVariable> s = Add(VT_SELECT | VT_STRING);
  EXPECT_EQ(s->SetType(0x108), KS_S_FORBIDDEN);
  // These two targets are answered with KS_E_BAD_TYPE, unlike the KS_S_FORBIDDEN of the line
  // before, so a caller can tell the two refusals apart.
  EXPECT_EQ(s->SetType(0x3), KS_E_BAD_TYPE);
  EXPECT_EQ(s->SetType(0x200), KS_E_BAD_TYPE);
  // The flag has to be set before the next call, which checks the refusal for a variable that
  // carries it.
  ASSERT_EQ(s->SetFlags(VF_DEPENDENT_VALUE), S_OK);
  EXPECT_EQ(s->SetType(0x1208), KS_S_FORBIDDEN);

  // A vector matrix of a matrix with MF_UNIQUE_RECORD is refused before
  // anything is made.
  ComPtr<IKSMatrix> unique = vm;
  // This is the vector matrix made for v above, not a new one, so the flag changes that matrix.
  ASSERT_EQ(unique->SetFlags(MF_UNIQUE_RECORD), S_OK);
  LONG code = 0;
  ComPtr<IKSVariable> inside;
  ASSERT_EQ(unique->AddVariable(&code, VT_LONG, nullptr, inside.Put()), S_OK);
  // Counted after the variable is added and just before the refused call, so an equal count
  // afterwards means no vector matrix was left behind.
  const LONG before = Matrices();
  EXPECT_EQ(inside->SetType(0x500), KS_S_FORBIDDEN);
  EXPECT_EQ(Matrices(), before);
}

TEST_F(VariableType, TheSameTypeChangesNothingAndUsersForbidConversion) {
  ComPtr<IKSVariable> v = Add(VT_LONG);
  m_->AddNewRecord();
  v->SetData(1, L(4));
  // Saved before the SetType, so that the flag bits tested below are read from a variable whose
  // earlier writes are already stored.
  ASSERT_EQ(d_->Save(B(Data("same.ks").string())), S_OK);
  ASSERT_EQ(v->SetType(VT_LONG), S_OK);
  LONG flags = 0;
  v->GetFlags(&flags);
  EXPECT_EQ(flags & 0x7, 0);
  // A variable a context reads keeps its type while it has records.
  auto* impl = static_cast<tessel::CKSVariable*>(v.Get());
  ASSERT_EQ(impl->AddDependentContext(1, 1), S_OK);
  EXPECT_EQ(v->SetType(VT_DOUBLE), KS_S_FORBIDDEN);
  // Takes back the dependency with the same arguments. The same conversion then succeeds, which
  // shows that the dependency was the reason for the refusal and not the record.
  impl->RemoveDependentContext(1, 1);
  EXPECT_EQ(v->SetType(VT_DOUBLE), S_OK);
}

// A failed conversion of a variable in blocks keeps the change that was only
// in memory; a successful one lays the new layout out in blocks.
TEST_F(VariableType, ConversionInBlocks) {
  // Blocks of two records put the six records in three blocks: 1-2, 3-4 and 5-6.
  ASSERT_EQ(d_->SetBootSize(2), S_OK);
  ComPtr<IKSVariable> v = Add(VT_STRING);
  for (int i = 0; i < 6; ++i) m_->AddNewRecord();
  for (LONG r = 1; r <= 6; ++r) v->SetData(r, S(std::to_string(r * 10)));
  _variant_t x;
  v->GetData(1, &x);             // the last block is written
  v->SetData(5, S("fifty"));     // only in memory
  // Records 1 to 4 would convert and the fifth does not, so the failure comes with the conversion
  // under way. The text "fifty" was not yet in a stored block and must survive the reading of the
  // others.
  EXPECT_EQ(v->SetType(VT_LONG), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(ByValue(v, 6), "10;20;30;40;fifty;60");
  v->SetData(5, S("50"));
  ASSERT_EQ(v->SetType(VT_LONG), S_OK);
  EXPECT_EQ(ByValue(v, 6), "10;20;30;40;50;60");
  fs::path file = Data("blocks.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  // Reads the saved file with a separate reader, so the check covers what was stored and not what
  // the variable still holds in memory.
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.1.data"], "10;20;30;40;50;60");
  EXPECT_EQ(r["v.1.1.type"], "1");
  EXPECT_EQ(r["elements"].find("m1v1/ind"), std::string::npos);  // fixed slots have none
  // Converts the longs to text and builds the dictionary in one call. The six values differ, so
  // the cells become codes 1 to 6 and the texts 10 to 60 move to the dictionary.
  ASSERT_EQ(v->SetType(VT_SELECT | VT_STRING), S_OK);
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.1.data"], "1;2;3;4;5;6");
  EXPECT_EQ(r["v.1.1.dictionary"],
            "1:0:<null>:8:10;2:0:<null>:8:20;3:0:<null>:8:30;4:0:<null>:8:40;5:0:<null>:8:50;6:0:<null>:8:60");
}
