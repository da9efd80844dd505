// The variable's storage element byte for byte and its block window: the
// layouts of "data" and "ind", block loads and writes, the one-copy rewrite
// through "newdata", reading damaged streams, and ReloadData's code map.
// Files are checked with the independent reader of tests/py; fixtures are
// built there byte by byte.
#include "test_support.h"

#include "com/safearray.h"
#include "variables/variable.h"
#include "variables/variable_storage.h"

using namespace ks_test;

namespace {

class VariableStorage : public DataServerTest {
 protected:
  ComPtr<IKSVariable> Var(IKSDataset* d, LONG matrix, LONG code) {
    ComPtr<IKSMatrix> m;
    EXPECT_EQ(d->GetMatrix(matrix, m.Put()), S_OK);
    ComPtr<IKSVariable> v;
    if (m) {
      EXPECT_EQ(m->GetVariable(code, v.Put()), S_OK);
    }
    return v;
  }
  // A dataset with block size `block` and matrix 1 holding one variable of
  // `type` and `records` records.
  ComPtr<IKSVariable> Make(LONG block, LONG type, LONG records) {
    d_ = NewDataset();
    EXPECT_EQ(d_->SetBootSize(block), S_OK);
    LONG code = 1;
    EXPECT_EQ(d_->AddMatrix(&code, B("M"), m_.Put()), S_OK);
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m_->AddVariable(&code, type, B("v"), v.Put()), S_OK);
    for (LONG r = 0; r < records; ++r) EXPECT_EQ(m_->AddNewRecord(), S_OK);
    return v;
  }
  std::map<std::string, std::string> Saved(const std::string& name) {
    fs::path file = Data(name);
    EXPECT_EQ(d_->Save(B(file.string())), S_OK);
    return ReadWithPython(file);
  }
  static tessel::CKSVariable* Impl(IKSVariable* v) { return static_cast<tessel::CKSVariable*>(v); }

  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
};

std::string Text(IKSVariable* v, LONG r) {
  _variant_t x;
  HRESULT hr = v->GetData(r, &x);
  if (hr != S_OK) return "error " + std::to_string(hr);
  if (x.vt == VT_EMPTY) return "-";
  if (x.vt == VT_ARRAY) {
    std::string s = "[";
    for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(x.parray)); ++i) {
      _variant_t e;
      SafeArrayGetElement(x.parray, &i, &e);
      s += (i ? " " : "") + std::to_string(e.lVal);
    }
    return s + "]";
  }
  _variant_t t;
  VariantChangeType(&t, &x, 0, VT_BSTR);
  return Utf8(t.bstrVal);
}

std::vector<ULONGLONG> Entries(const std::string& csv) {
  std::vector<ULONGLONG> out;
  std::istringstream in(csv);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoull(item));
  return out;
}

}  // namespace

// The examples of the layouts, byte for byte.
TEST_F(VariableStorage, LayoutsOfTheDataStream) {
  ComPtr<IKSVariable> lng = Make(0, VT_LONG, 3);
  ASSERT_EQ(lng->SetData(1, L(7)), S_OK);
  ASSERT_EQ(lng->SetData(3, L(-1)), S_OK);
  LONG code = 0;
  ComPtr<IKSVariable> multi, text;
  ASSERT_EQ(m_->AddVariable(&code, VT_SELECT | VT_MULTI_DATA | VT_STRING, nullptr, multi.Put()), S_OK);
  for (const char* s : {"a", "b", "c", "d", "e"}) {
    LONG c = 0;
    ASSERT_EQ(multi->AddValue(S(s), &c), S_OK);
  }
  ASSERT_EQ(multi->SetData(1, Array({2, 5})), S_OK);
  code = 0;
  ASSERT_EQ(m_->AddVariable(&code, VT_STRING, nullptr, text.Put()), S_OK);
  ASSERT_EQ(text->SetData(1, S("ab")), S_OK);
  ASSERT_EQ(text->SetData(2, S("x")), S_OK);
  ASSERT_EQ(text->SetData(2, S("")), S_OK);  // emptied again
  fs::path file = Data("layouts.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  // A long variable holding 7, empty, -1: 15 bytes.
  EXPECT_EQ(StreamHex(file, "m1v1/data"), "0007000000" "0100000000" "00ffffffff");
  // A multi-valued record holding codes 2 and 5: 13 bytes; empty ones 1 byte.
  EXPECT_EQ(StreamHex(file, "m1v2/data"), "00" "02000000" "02000000" "05000000" "01" "01");
  // A string record: the flag byte and the BSTR; an emptied one 1 byte.
  EXPECT_EQ(StreamHex(file, "m1v3/data"), "00" "06000000" "61006200" "0000" "01" "01");
  EXPECT_EQ(StreamHex(file, "m1v2/ind"), std::string(48, '0'));
  // gsf, a second reader, agrees.
  EXPECT_EQ(ks_test::Run("gsf cat '" + file.string() + "' m1v2/data | od -An -tx1 | tr -d ' \\n'"),
            "00" "02000000" "02000000" "05000000" "01" "01");
}

// B = 10, 25 multi-valued records: "ind" holds the offsets of records 1, 11
// and 21, then two zero entries; reading record 17 loads records 11 to 20.
TEST_F(VariableStorage, IndexOfTwentyFiveRecordsInBlocksOfTen) {
  ComPtr<IKSVariable> v = Make(0, VT_LONG | VT_MULTI_DATA, 25);
  for (LONG r = 1; r <= 25; ++r) {
    if (r % 4 == 0) continue;
    ASSERT_EQ(v->SetData(r, Array({r, r + 100})), S_OK);
  }
  ASSERT_EQ(d_->SetBootSize(10), S_OK);
  auto file = Saved("b10.ks");
  EXPECT_EQ(file["v.1.1.indcheck"], "ok");
  // Records of 13 bytes, every fourth 1 byte: record 11 at 8 * 13 + 2, record
  // 21 at 106 + 7 * 13 + 3.
  EXPECT_EQ(file["v.1.1.ind"], "0,106,200,0,0");

  LONG first = 0, last = 0;
  ASSERT_EQ(Text(v, 17), "[17 117]");
  Impl(v)->WindowRange(&first, &last);
  EXPECT_EQ(first, 11);
  EXPECT_EQ(last, 20);
  ASSERT_EQ(Text(v, 25), "[25 125]");
  Impl(v)->WindowRange(&first, &last);
  EXPECT_EQ(first, 21);
  EXPECT_EQ(last, 25);
}

// A record of block 1 of 0, 1, 2 that grows: "data" is rewritten once
// through "newdata", entry 1 stays, entry 2 moves by the growth.
TEST_F(VariableStorage, AGrowingRecordInTheMiddleMovesTheBlocksBehindIt) {
  ComPtr<IKSVariable> v = Make(10, VT_STRING, 25);
  for (LONG r = 1; r <= 25; ++r) ASSERT_EQ(v->SetData(r, S("t" + std::to_string(r))), S_OK);
  auto before = Entries(Saved("before.ks")["v.1.1.ind"]);
  ASSERT_EQ(before.size(), 5u);
  const std::size_t copies = tessel::NewDataSwapCount();
  ASSERT_EQ(v->SetData(15, S("t15, now longer by 20")), S_OK);
  ASSERT_EQ(Text(v, 1), "t1");  // the window moves: block 1 is written
  EXPECT_EQ(tessel::NewDataSwapCount(), copies + 1);
  auto r = Saved("after.ks");
  auto after = Entries(r["v.1.1.ind"]);
  EXPECT_EQ(r["v.1.1.indcheck"], "ok");
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[2] + 2 * (std::string("t15, now longer by 20").size() - 3));
  EXPECT_EQ(Text(v, 21), "t21");
  EXPECT_EQ(Text(v, 15), "t15, now longer by 20");

  // A change that keeps the record's length is written in place.
  const std::size_t again = tessel::NewDataSwapCount();
  ASSERT_EQ(v->SetData(5, S("T5")), S_OK);
  ASSERT_EQ(Text(v, 25), "t25");
  EXPECT_EQ(tessel::NewDataSwapCount(), again);
}

// Removing all records of the last block cuts "data" at the block's start;
// the entry after the last block holds that length (the rebuilt form).
TEST_F(VariableStorage, RemovingTheLastBlockCutsTheData) {
  ComPtr<IKSVariable> v = Make(10, VT_LONG | VT_MULTI_DATA, 25);
  for (LONG r = 1; r <= 25; ++r) ASSERT_EQ(v->SetData(r, Array({r})), S_OK);
  auto before = Entries(Saved("before.ks")["v.1.1.ind"]);
  for (LONG r = 25; r >= 21; --r) ASSERT_EQ(m_->RemoveRecord(r), S_OK);
  fs::path file = Data("after.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.1.indcheck"], "ok");
  EXPECT_EQ(r["v.1.1.ind"], "0," + std::to_string(before[1]) + "," + std::to_string(before[2]) + ",0,0");
  EXPECT_EQ(StreamHex(file, "m1v1/data").size() / 2, before[2]);
  EXPECT_EQ(r["v.1.1.data.trailing"], "0");
}

// Inserting and removing in the middle costs one copy of each stream, fixed
// slots included; changes of the same size cost none.
TEST_F(VariableStorage, OneCopyPerInsertOrRemovalInTheMiddle) {
  ComPtr<IKSVariable> n = Make(4, VT_LONG, 20);
  LONG code = 0;
  ComPtr<IKSVariable> s;
  ASSERT_EQ(m_->AddVariable(&code, VT_STRING, nullptr, s.Put()), S_OK);
  for (LONG r = 1; r <= 20; ++r) {
    ASSERT_EQ(n->SetData(r, L(r)), S_OK);
    ASSERT_EQ(s->SetData(r, S("s" + std::to_string(r))), S_OK);
  }
  ASSERT_EQ(Text(n, 1), "1");
  ASSERT_EQ(Text(s, 1), "s1");
  std::size_t copies = tessel::NewDataSwapCount();
  ASSERT_EQ(m_->InsertNewRecord(6), S_OK);
  ASSERT_EQ(Text(n, 20), "19");
  ASSERT_EQ(Text(s, 20), "s19");
  EXPECT_EQ(tessel::NewDataSwapCount(), copies + 2);
  copies = tessel::NewDataSwapCount();
  ASSERT_EQ(m_->RemoveRecord(10), S_OK);
  ASSERT_EQ(Text(n, 1), "1");
  ASSERT_EQ(Text(s, 1), "s1");
  EXPECT_EQ(tessel::NewDataSwapCount(), copies + 2);
  copies = tessel::NewDataSwapCount();
  ASSERT_EQ(n->SetData(11, L(-11)), S_OK);
  ASSERT_EQ(Text(n, 1), "1");
  EXPECT_EQ(tessel::NewDataSwapCount(), copies);
  auto r = Saved("copies.ks");
  EXPECT_EQ(r["v.1.1.data"], "1;2;3;4;5;-;6;7;8;10;-11;12;13;14;15;16;17;18;19;20");
  EXPECT_EQ(r["v.1.2.indcheck"], "ok");
}

// A write that fails before "newdata" replaces "data" leaves the old stream
// in place and the changed window in memory; the next write succeeds.
TEST_F(VariableStorage, AFailedRewriteKeepsTheOldDataAndTheChange) {
  ComPtr<IKSVariable> v = Make(3, VT_STRING, 9);
  for (LONG r = 1; r <= 9; ++r) ASSERT_EQ(v->SetData(r, S("v" + std::to_string(r))), S_OK);
  ASSERT_EQ(Text(v, 9), "v9");
  ASSERT_EQ(v->SetData(4, S("v4 grown")), S_OK);
  files::failure_points::Arm(tessel::kNewDataSwapPoint);
  _variant_t x;
  EXPECT_EQ(v->GetData(8, &x), STG_E_WRITEFAULT);
  EXPECT_EQ(Text(v, 4), "v4 grown");
  LONG flags = 0;
  v->GetFlags(&flags);
  EXPECT_TRUE(flags & VF_MODIFIED_DATA);
  EXPECT_EQ(Text(v, 8), "v8");
  auto r = Saved("recovered.ks");
  EXPECT_EQ(r["v.1.1.data"], "v1;v2;v3;v4 grown;v5;v6;v7;v8;v9");
  EXPECT_EQ(r["v.1.1.indcheck"], "ok");
  EXPECT_EQ(r["elements"].find("newdata"), std::string::npos);
}

// Blocks of a register written elsewhere: read on demand; a wrong "ind" is
// rebuilt from the records; 0 after the last block is accepted, and
// the next write gives the rebuilt form.
TEST_F(VariableStorage, BlocksOfAFileFromElsewhere) {
  for (const char* name : {"blocks", "blocks-wrong-ind"}) {
    fs::path file = Data(std::string(name) + ".ks");
    MakeFixture(name, file);
    ComPtr<IKSDataset> d = NewDataset();
    ASSERT_EQ(d->Load(B(file.string())), S_OK) << name;
    ComPtr<IKSVariable> text = Var(d, 1, 1), codes = Var(d, 1, 2), number = Var(d, 1, 3);
    const char* texts[] = {"r1", "r22", "-", "r4444", "r5"};
    const char* lists[] = {"[1 2]", "-", "[3]", "[4 5 6]", "[7]"};
    for (LONG r : {5, 1, 3, 4, 2}) {
      EXPECT_EQ(Text(text, r), texts[r - 1]) << name << " " << r;
      EXPECT_EQ(Text(codes, r), lists[r - 1]) << name << " " << r;
      EXPECT_EQ(Text(number, r), std::to_string(10 * r)) << name;
    }
    session_ = MakeObject<tessel::CKSSession>();
  }

  fs::path file = Data("zero-tail.ks");
  MakeFixture("blocks-zero-tail", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ComPtr<IKSVariable> text = Var(d, 1, 1);
  EXPECT_EQ(Text(text, 4), "dddd");
  ComPtr<IKSMatrix> m;
  d->GetMatrix(1, m.Put());
  ASSERT_EQ(m->AddNewRecord(), S_OK);
  ASSERT_EQ(text->SetData(5, S("e")), S_OK);
  fs::path saved = Data("zero-tail-saved.ks");
  ASSERT_EQ(d->Save(B(saved.string())), S_OK);
  auto r = ReadWithPython(saved);
  EXPECT_EQ(r["v.1.1.data"], "a;bb;ccc;dddd;e");
  EXPECT_EQ(r["v.1.1.ind"], "0,20,48,0,0");
  EXPECT_EQ(r["v.1.1.indcheck"], "ok");
}

// Damage inside any block is found by the load (which steps over every
// stored record), not by the first read of the block: a damaged block
// would otherwise fail every later save, and record removals before it
// would move block boundaries over it. The dataset keeps what it held.
TEST_F(VariableStorage, DamageInABlockFailsTheLoad) {
  fs::path good = Data("good.ks"), file = Data("damaged.ks");
  MakeFixture("blocks", good);
  MakeFixture("blocks-damaged-record", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(good.string())), S_OK);
  EXPECT_EQ(d->Load(B(file.string())), STG_E_DOCFILECORRUPT);
  EXPECT_EQ(Text(Var(d, 1, 1), 5), "r5");
  EXPECT_EQ(Text(Var(d, 1, 1), 2), "r22");
}

// A repeated code or a code 0 is dropped, an empty value kept as a zero
// value; the register loads.
TEST_F(VariableStorage, BadDictionaryEntriesDoNotFailTheLoad) {
  fs::path file = Data("values.ks");
  MakeFixture("values-bad-entries", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ComPtr<IKSVariable> v = Var(d, 1, 1);
  LONG n = 0;
  v->GetValuesCount(&n);
  EXPECT_EQ(n, 2);
  _variant_t x;
  EXPECT_EQ(v->GetValue(1, &x), S_OK);
  EXPECT_EQ(Utf8(x.bstrVal), "a");
  EXPECT_EQ(v->GetValue(2, &x), S_OK);
  EXPECT_EQ(x.vt, VT_EMPTY);

  // The dropped entries make the dictionary count as changed: a save after
  // a change of the description alone writes "values" with the count, so
  // that the entries after the dropped ones survive.
  LONG modified = 0;
  d->IsModified(&modified);
  EXPECT_EQ(modified, 1);
  ASSERT_EQ(v->SetComment(B("описание")), S_OK);
  fs::path saved = Data("saved.ks");
  ASSERT_EQ(d->Save(B(saved.string())), S_OK);
  auto r = ReadWithPython(saved);
  EXPECT_EQ(r["v.1.1.values"], "2");
  EXPECT_EQ(r["v.1.1.dictionary"], "1:0:<null>:8:a;2:0:<null>:8:<null>");
  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> e;
  ASSERT_EQ(other->AddDataset(nullptr, e.Put()), S_OK);
  ASSERT_EQ(e->Load(B(saved.string())), S_OK);
  ComPtr<IKSVariable> w = Var(e, 1, 1);
  w->GetValuesCount(&n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(w->GetValue(2, &x), S_OK);
  e->IsModified(&modified);
  EXPECT_EQ(modified, 0);
}

// ReloadData merges the file's dictionary into the dataset's and translates
// the codes of every record, also of blocks read after the reload.
TEST_F(VariableStorage, ReloadDataTranslatesTheCodesOfEveryBlock) {
  fs::path a = Data("a.ks"), b = Data("b.ks");
  MakeFixture("dict-a", a);
  MakeFixture("dict-b", b);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(a.string())), S_OK);
  ASSERT_EQ(d->ReloadData(B(b.string())), S_OK);
  ComPtr<IKSVariable> v = Var(d, 1, 1);
  const char* want[] = {"Альфа", "Бета Гамма", "Дельта", "", "Гамма Альфа", "Дельта Бета"};
  for (LONG r : {6, 1, 5, 2, 4, 3}) {
    _variant_t x;
    ASSERT_EQ(v->GetDataByValue(r, &x), S_OK) << r;
    std::string s;
    if (x.vt == VT_ARRAY) {
      for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(x.parray)); ++i) {
        _variant_t e;
        SafeArrayGetElement(x.parray, &i, &e);
        s += (i ? " " : "") + Utf8(e.bstrVal);
      }
    }
    EXPECT_EQ(s, want[r - 1]) << r;
  }
  fs::path saved = Data("reloaded.ks");
  ASSERT_EQ(d->Save(B(saved.string())), S_OK);
  auto r = ReadWithPython(saved);
  EXPECT_EQ(r["v.1.1.dictionary"],
            "1:0:<null>:8:Альфа;2:0:<null>:8:Бета;3:0:<null>:8:Гамма;4:0:<null>:8:Дельта");
  EXPECT_EQ(r["v.1.1.data"], "[1];[2 3];[4];-;[3 1];[4 2]");
  EXPECT_EQ(r["v.1.1.indcheck"], "ok");
  EXPECT_EQ(r["m.1.records"], "6");

  // A file with another block size: its blocks, and the saved "ind", follow
  // the file's.
  fs::path b3 = Data("b3.ks");
  MakeFixture("dict-b3", b3);
  ASSERT_EQ(d->ReloadData(B(b3.string())), S_OK);
  LONG boot = 0;
  d->GetBootSize(&boot);
  EXPECT_EQ(boot, 3);
  ASSERT_EQ(d->Save(B(saved.string())), S_OK);
  r = ReadWithPython(saved);
  EXPECT_EQ(r["dataset.boot"], "3");
  EXPECT_EQ(r["v.1.1.data"], "[1];[2 3];[4];-;[3 1];[4 2]");
  EXPECT_EQ(r["v.1.1.indcheck"], "ok");
}

// Counts and lengths of the variables' streams beyond the bytes there fail
// the load with the format error, and nothing is sized by them.
TEST_F(VariableStorage, CountsBeyondTheStreamFailTheLoad) {
  for (const char* damage :
       {"huge-values-count", "short-values", "huge-element-count", "string-beyond-data", "records-beyond-data"}) {
    fs::path bad = Data(std::string(damage) + ".ks");
    MakeFixture(damage, bad);
    ComPtr<IKSDataset> d = NewDataset();
    EXPECT_EQ(d->Load(B(bad.string())), STG_E_DOCFILECORRUPT) << damage;
    LONG count = -1;
    d->GetMatrixCount(&count);
    EXPECT_EQ(count, 0) << damage;
  }
}

// A change that went into the work copy with a block write still makes the
// dataset modified until it is saved.
TEST_F(VariableStorage, BlockWritesKeepTheDatasetModified) {
  ComPtr<IKSVariable> v = Make(2, VT_LONG, 6);
  ASSERT_EQ(d_->Save(B(Data("m.ks").string())), S_OK);
  LONG modified = 1;
  d_->IsModified(&modified);
  ASSERT_EQ(modified, 0);
  ASSERT_EQ(v->SetData(1, L(3)), S_OK);
  ASSERT_EQ(Text(v, 6), "-");  // block 1 is written into the work copy
  LONG flags = 0;
  v->GetFlags(&flags);
  EXPECT_FALSE(flags & VF_MODIFIED_DATA);
  d_->IsModified(&modified);
  EXPECT_EQ(modified, 1);
  ASSERT_EQ(d_->Save(B(Data("m.ks").string())), S_OK);
  d_->IsModified(&modified);
  EXPECT_EQ(modified, 0);
  EXPECT_EQ(ReadWithPython(Data("m.ks"))["v.1.1.data"], "3;-;-;-;-;-");
}

// A client's walk through a dictionary survives ReloadData, whether the
// reread fails or succeeds (the dictionary keeps its codes and gains the
// file's new values).
TEST_F(VariableStorage, ReloadDataLeavesAValueEnumerationAlone) {
  fs::path a = Data("a.ks"), b = Data("b.ks");
  MakeFixture("dict-a", a);
  MakeFixture("dict-b", b);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(a.string())), S_OK);
  ComPtr<IKSVariable> v = Var(d, 1, 1);
  LONG code = 0;
  _variant_t value;
  _bstr_t formula;
  ASSERT_EQ(v->GetFirstValue(&code, &value, formula.GetAddress()), S_OK);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(FAILED(d->ReloadData(B(Data("missing.ks").string()))));
  ASSERT_EQ(v->GetNextValue(&code, &value, formula.GetAddress()), S_OK);
  EXPECT_EQ(code, 2);
  ASSERT_EQ(d->ReloadData(B(b.string())), S_OK);
  ASSERT_EQ(v->GetNextValue(&code, &value, formula.GetAddress()), S_OK);
  EXPECT_EQ(code, 3);
}

// ReloadData of a file whose dictionary holds fewer values than the
// dataset's (all of them known) writes the dataset's dictionary with its
// count: the saved register loads with every value.
TEST_F(VariableStorage, ReloadDataWritesTheDictionaryItCounts) {
  fs::path a = Data("a.ks"), b = Data("b.ks"), saved = Data("saved.ks");
  MakeFixture("dict-a", a);
  MakeFixture("dict-b", b);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(b.string())), S_OK);
  ASSERT_EQ(d->ReloadData(B(a.string())), S_OK);
  ASSERT_EQ(d->Save(B(saved.string())), S_OK);
  EXPECT_EQ(ReadWithPython(saved)["v.1.1.dictionary"],
            "1:0:<null>:8:Гамма;2:0:<null>:8:Дельта;5:0:<null>:8:Альфа;7:0:<null>:8:Бета");
  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> e;
  ASSERT_EQ(other->AddDataset(nullptr, e.Put()), S_OK);
  ASSERT_EQ(e->Load(B(saved.string())), S_OK);
  LONG n = 0;
  Var(e, 1, 1)->GetValuesCount(&n);
  EXPECT_EQ(n, 4);
}
