// The register file against independent tools: fixtures built byte by byte
// in Python from the layouts and packed by gsf are loaded here, and files
// saved here are read by olefile and decoded field by field in Python.
#include "test_support.h"

#include "com/safearray.h"
#include "streams/ks_format.h"

using namespace ks_test;

namespace {

ComPtr<IKSVariable> Var(IKSDataset* d, LONG matrix, LONG code) {
  ComPtr<IKSMatrix> m;
  EXPECT_EQ(d->GetMatrix(matrix, m.Put()), S_OK);
  ComPtr<IKSVariable> v;
  if (m) EXPECT_EQ(m->GetVariable(code, v.Put()), S_OK);
  return v;
}

// Cells of a variable as the Python reader prints them ("-" for empty).
std::string Cells(IKSVariable* v) {
  ComPtr<IKSMatrix> m;
  v->GetParent(m.Put());
  LONG n = 0;
  m->GetRecordsCount(&n);
  std::string out;
  for (LONG r = 1; r <= n; ++r) {
    _variant_t x;
    EXPECT_EQ(v->GetData(r, &x), S_OK);
    if (r > 1) out += ";";
    if (x.vt == VT_EMPTY) {
      out += "-";
    } else if (x.vt == VT_BSTR) {
      out += Utf8(x.bstrVal);
    } else {
      _variant_t t;
      VariantChangeType(&t, &x, 0, VT_BSTR);
      out += Utf8(t.bstrVal);
    }
  }
  return out;
}

class FileFormat : public DataServerTest {
 protected:
  void TearDown() override {
    sessions_.clear();
    DataServerTest::TearDown();
  }
  // A dataset of a session of its own, which may load a file that a dataset
  // of the test's session holds.
  ComPtr<IKSDataset> ElsewhereDataset() {
    sessions_.push_back(MakeObject<tessel::CKSSession>());
    ComPtr<IKSDataset> d;
    EXPECT_EQ(sessions_.back()->AddDataset(nullptr, d.Put()), S_OK);
    return d;
  }

 private:
  std::vector<ComPtr<tessel::CKSSession>> sessions_;
};

}  // namespace

TEST_F(FileFormat, LoadsTheReferenceFixture) {
  fs::path file = Data("small.ks");
  MakeFixture("small", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);

  _bstr_t s;
  d->GetName(s.GetAddress());
  EXPECT_EQ(Utf8(s.GetBSTR()), "Тестовый регистр");
  LONG n = 0;
  d->GetPropertyCount(&n);
  EXPECT_EQ(n, 4);
  _variant_t p;
  d->GetProperty(B("Пользователь0"), &p);
  EXPECT_EQ(Utf8(p.bstrVal), "Иванов");
  d->GetProperty(B("Счёт"), &p);
  EXPECT_EQ(p.vt, VT_I4);
  EXPECT_EQ(p.lVal, 5);
  d->GetProperty(B("Доля"), &p);
  EXPECT_EQ(p.vt, VT_R8);
  EXPECT_EQ(p.dblVal, 0.25);
  d->GetProperty(B("Флаг"), &p);
  EXPECT_EQ(p.vt, VT_BOOL);
  EXPECT_EQ(p.boolVal, VARIANT_TRUE);

  // Cells of every kind of column, as stored.
  EXPECT_EQ(Cells(Var(d, 1, 1)), "7;-;-1");
  EXPECT_EQ(Cells(Var(d, 1, 2)), "70,5;80;-");  // the missing cell keeps its value
  EXPECT_EQ(Cells(Var(d, 1, 3)), "01.01.2000;-;15.03.2023 06:00:00");
  EXPECT_EQ(Cells(Var(d, 1, 4)), "Иванов;-;");
  EXPECT_EQ(Cells(Var(d, 1, 5)), "1;2;-");
  EXPECT_EQ(Cells(Var(d, 1, 6)), "1;2;1");
  EXPECT_EQ(Cells(Var(d, 2, 1)), "2020;2021");
  EXPECT_EQ(Cells(Var(d, 2, 2)), "1;2");

  ComPtr<IKSVariable> weight = Var(d, 1, 2);
  weight->GetComment(s.GetAddress());
  EXPECT_EQ(Utf8(s.GetBSTR()), "кг");
  LONG x = 0;
  weight->GetFlagsEx(&x);
  EXPECT_EQ(x, 0x40);
  LONG used = 0;
  Var(d, 1, 1)->IsUsed(&used);
  EXPECT_EQ(used, 1);  // a stored context uses it
  LONG type = 0;
  Var(d, 1, 6)->GetType(&type);
  EXPECT_EQ(type, VT_SELECT | VT_STRING);
  Var(d, 1, 6)->GetValuesCount(&n);
  EXPECT_EQ(n, 2);

  // The vector matrix and its links.
  ComPtr<IKSMatrix> m2;
  ASSERT_EQ(d->GetMatrix(2, m2.Put()), S_OK);
  LONG flags = 0;
  m2->GetFlags(&flags);
  EXPECT_EQ(flags, MF_VECTOR | MF_FULL_LOADING);
  ComPtr<IKSVariable> link, back;
  m2->GetLinkVariable(link.Put());
  EXPECT_EQ(link.Get(), Var(d, 1, 5).Get());
  m2->GetBackLinkVariable(back.Put());
  EXPECT_EQ(back.Get(), Var(d, 2, 2).Get());
  ComPtr<IKSMatrix> vm;
  Var(d, 1, 5)->GetVectorMatrix(vm.Put());
  EXPECT_EQ(vm.Get(), m2.Get());

  // Partitions in both layouts, and the stored context.
  ComPtr<IKSMatrix> m1;
  d->GetMatrix(1, m1.Put());
  ComPtr<IKSPartition> part;
  ASSERT_EQ(m1->GetPartition(1, part.Put()), S_OK);
  part->GetName(s.GetAddress());
  EXPECT_EQ(Utf8(s.GetBSTR()), "Лист");
  part->GetVariablesFlags(2, &flags);
  EXPECT_EQ(flags, PRF_OBJ_READ_ONLY);
  part->FindSubPartition(7, &n);
  EXPECT_EQ(n, 3);
  part->GetAttachPartitionsCount(5, &n);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(m2->GetPartition(1, part.Put()), S_OK);
  part->FindSubPartition(-2, &n);
  EXPECT_EQ(n, 2);
  ComPtr<IKSContextManager> cm;
  m1->GetContextManager(cm.Put());
  _bstr_t name, formula;
  LONG count = -1;
  ASSERT_EQ(cm->GetContext(1, name.GetAddress(), formula.GetAddress(), &flags, &count), S_OK);
  EXPECT_EQ(Utf8(name.GetBSTR()), "Период наблюдения: 2020 - 2023");
  EXPECT_EQ(Utf8(formula.GetBSTR()), "@1 >= 0");
  EXPECT_EQ(flags, CMF_RECALCULATE | CMF_HIDE);
  EXPECT_EQ(count, 0);

  LONG modified = 1;
  d->IsModified(&modified);
  EXPECT_EQ(modified, 0);
}

TEST_F(FileFormat, SavingAnUnchangedRegisterKeepsEveryStream) {
  fs::path file = Data("small.ks"), copy = Data("copy.ks");
  MakeFixture("small", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ASSERT_EQ(d->Save(B(copy.string())), S_OK);
  auto before = ReadWithPython(file);
  auto after = ReadWithPython(copy);
  before.erase("__raw__");
  after.erase("__raw__");
  // Only the "dataset" stream is always rewritten, byte for byte the same.
  EXPECT_EQ(before, after);
  EXPECT_EQ(StreamHex(copy, "dataset"), StreamHex(file, "dataset"));
  EXPECT_EQ(StreamHex(copy, "property"), StreamHex(file, "property"));
}

TEST_F(FileFormat, ChangesAreWrittenFieldByField) {
  fs::path file = Data("small.ks");
  MakeFixture("small", file);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> m1;
  d->GetMatrix(1, m1.Put());
  m1->SetName(B("Карты"));
  ASSERT_EQ(m1->AddNewRecord(), S_OK);
  ASSERT_EQ(Var(d, 1, 4)->SetData(4, S("Петров")), S_OK);
  ASSERT_EQ(Var(d, 1, 4)->SetData(1, S("")), S_OK);  // emptied
  ASSERT_EQ(Var(d, 1, 2)->ResetMissingData(2), S_OK);
  LONG code = 0;
  ComPtr<IKSVariable> added;
  ASSERT_EQ(m1->AddVariable(&code, VT_DOUBLE, B("Рост"), added.Put()), S_OK);
  EXPECT_EQ(code, 7);
  ASSERT_EQ(added->SetData(4, D(1.75)), S_OK);
  ASSERT_EQ(m1->RemoveVariable(3), S_OK);
  ASSERT_EQ(d->SetProperty(B("Счёт"), L(6)), S_OK);
  ComPtr<IKSContextManager> cm;
  m1->GetContextManager(cm.Put());
  ASSERT_EQ(cm->SetContextComment(1, B("примечание")), S_OK);
  d->SetName(nullptr);
  ASSERT_EQ(d->Save(B(file.string())), S_OK);

  auto r = ReadWithPython(file);
  ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
  EXPECT_EQ(r["dataset.name"], "<null>");
  EXPECT_EQ(r["dataset.flags"], "3");
  EXPECT_EQ(r["dataset.links"], "1:5:2");
  EXPECT_EQ(r["property.2"], "Счёт|3|6");
  EXPECT_EQ(r["m.1.name"], "Карты");
  EXPECT_EQ(r["m.1.records"], "4");
  EXPECT_EQ(r["m.1.vars"], "1,2,4,5,6,7");
  EXPECT_EQ(r["m.1.partition.1"], "Лист|536870912|1:0,2:4,7:2||5:2:1");
  EXPECT_EQ(r["v.1.1.data"], "7;-;-1;-");
  EXPECT_EQ(r["v.1.2.data"], "70.5;80.0;-;-");
  EXPECT_EQ(r["v.1.4.data"], "-;-;;Петров");
  EXPECT_EQ(r["v.1.4.ind"], "0,0,0");
  EXPECT_EQ(r["v.1.5.data"], "1;2;-;-");
  EXPECT_EQ(r["v.1.6.data"], "1;2;1;-");
  EXPECT_EQ(r["v.1.6.dictionary"], "1:1:<null>:8:М;2:1:<null>:8:Ж");
  EXPECT_EQ(r["v.1.7.name"], "Рост");
  EXPECT_EQ(r["v.1.7.type"], "2");
  EXPECT_EQ(r["v.1.7.records"], "4");
  EXPECT_EQ(r["v.1.7.data"], "-;-;-;1.75");
  EXPECT_EQ(r["m.2.partition.1"], "Год|0|1,-2|3|");  // untouched matrix: its stream as it was
  EXPECT_EQ(r["ctx.1.1"], "Период наблюдения: 2020 - 2023|@1 >= 0|12|примечание||1:1");
  EXPECT_EQ(r["templates.bytes"], "000000000000000000000000");
  EXPECT_EQ(r["elements"].find("m1v3/"), std::string::npos);
  // Every stream holds exactly its content: a rewritten stream is cut to its
  // new length.
  for (auto& [key, value] : r)
    if (key.size() > 9 && key.compare(key.size() - 9, 9, ".trailing") == 0) EXPECT_EQ(value, "0") << key;
}

TEST_F(FileFormat, LayoutsOfNewStreamsByteForByte) {
  ComPtr<IKSDataset> d = NewDataset();
  fs::path empty = Data("empty.ks");
  ASSERT_EQ(d->Save(B(empty.string())), S_OK);
  // A null name, no matrices, no links: 36 bytes.
  EXPECT_EQ(StreamHex(empty, "dataset"),
            "00000000"
            "0c0000004b00530035002e0030000000"
            "00000000"
            "00000000"
            "00000000"
            "00000000");

  ComPtr<IKSMatrix> m;
  LONG code = 1;
  d->AddMatrix(&code, B("M"), m.Put());
  ComPtr<IKSVariable> lng, str;
  code = 0;
  m->AddVariable(&code, VT_LONG, nullptr, lng.Put());
  code = 0;
  m->AddVariable(&code, VT_STRING, B("s"), str.Put());
  for (int i = 0; i < 3; ++i) m->AddNewRecord();
  lng->SetData(1, L(7));
  lng->SetData(3, L(-1));
  str->SetData(1, S("ab"));
  str->SetData(2, S(""));
  d->SetProperty(B("n"), L(5));
  fs::path file = Data("layouts.ks");
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  EXPECT_EQ(StreamHex(file, "m1v1/data"), "0007000000" "0100000000" "00ffffffff");
  // A second independent reader agrees.
  EXPECT_EQ(ks_test::Run("gsf cat '" + file.string() + "' m1v1/data | od -An -tx1 | tr -d ' \\n'"),
            "0007000000" "0100000000" "00ffffffff");
  std::string listing = ks_test::Run("gsf list '" + file.string() + "'");
  for (const char* element : {"dataset", "property", "m1", "m1v1", "m1v2"})
    EXPECT_NE(listing.find(std::string(" ") + element + "\n"), std::string::npos) << element << "\n" << listing;
  EXPECT_EQ(StreamHex(file, "m1v2/data"), "00" "0600000061006200" "0000" "01" "01");
  EXPECT_EQ(StreamHex(file, "m1v2/ind"), std::string(48, '0'));
  EXPECT_EQ(StreamHex(file, "property"), "01000000" "040000006e000000" "030005000000");
  EXPECT_EQ(StreamHex(file, "m1"),
            "04000000" "4d000000"  // name "M"
            "00000000"             // flags
            "03000000"             // records
            "02000000"             // variables
            "00000000"             // reserved
            "01000000" "02000000"  // codes
            "00000000");           // partitions
  // "desc" of the long variable: null name, type 1, flags 0, null comment
  // and formula, users 0, values 0, records 3, flags ex 0, back link 0,
  // three empty lists.
  EXPECT_EQ(StreamHex(file, "m1v1/desc"), "00000000" "01000000" "00000000" "00000000" "00000000" "00000000"
                                          "00000000" "03000000" "00000000" "00000000" "00000000" "00000000"
                                          "00000000");
}

TEST_F(FileFormat, RemovedPropertiesLeaveNoTrace) {
  // Deleted data and old passwords must not survive in a saved file.
  const char* secret = "Секретный-пароль-Z9";
  const char* address = "ул. Длинная-Предлинная, дом 123456789";
  fs::path file = Data("secret.ks");
  ComPtr<IKSDataset> d = NewDataset();
  d->SetProperty(B("Пароль0"), S(secret));
  d->SetProperty(B("Пользователь0"), S("admin"));
  ComPtr<IKSMatrix> m;
  LONG code = 1;
  d->AddMatrix(&code, nullptr, m.Put());
  ComPtr<IKSVariable> street;
  code = 0;
  m->AddVariable(&code, VT_STRING, nullptr, street.Put());
  m->AddNewRecord();
  street->SetData(1, S(address));
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  std::u16string s16 = text::Utf8ToUtf16(secret), a16 = text::Utf8ToUtf16(address);
  std::string secretBytes(reinterpret_cast<const char*>(s16.data()), s16.size() * 2);
  std::string addressBytes(reinterpret_cast<const char*>(a16.data()), a16.size() * 2);
  ASSERT_NE(ReadBytes(file).find(secretBytes), std::string::npos);  // the search works

  d->RemoveAllProperty();
  street->SetData(1, S(""));
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  std::string raw = ReadBytes(file);
  EXPECT_EQ(raw.find(secretBytes), std::string::npos);
  EXPECT_EQ(raw.find(addressBytes), std::string::npos);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["dataset.flags"], "0");
  EXPECT_EQ(r["elements"].find("property"), std::string::npos);
}

TEST_F(FileFormat, DamagedFilesFailAndChangeNothing) {
  fs::path good = Data("good.ks");
  MakeFixture("small", good);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(good.string())), S_OK);
  _bstr_t workBefore;
  d->GetWorkFileName(workBefore.GetAddress());

  std::string names = ks_test::Run(Python() + " " + PyDir() + "/make_fixture.py --list-damage");
  std::istringstream list(names + "not-compound\n");
  std::string damage;
  int seen = 0;
  while (std::getline(list, damage)) {
    if (damage.empty()) continue;
    ++seen;
    fs::path bad = Data(damage + ".ks");
    MakeFixture(damage, bad);
    // A client's enumeration of the matrices survives the failed load.
    ComPtr<IKSMatrix> first, next;
    ASSERT_EQ(d->GetFirstMatrix(first.Put()), S_OK);
    HRESULT hr = d->Load(B(bad.string()));
    EXPECT_TRUE(FAILED(hr)) << damage << ": " << std::hex << hr;
    EXPECT_EQ(d->GetNextMatrix(next.Put()), S_OK) << damage;
    LONG nextCode = 0;
    if (next) next->GetCode(&nextCode);
    EXPECT_EQ(nextCode, 2) << damage;
    // The dataset still holds the good register, on its own work copy.
    _bstr_t source, work;
    d->GetSourceFileName(source.GetAddress());
    d->GetWorkFileName(work.GetAddress());
    EXPECT_EQ(Utf8(source.GetBSTR()), good.string()) << damage;
    EXPECT_EQ(work.View(), workBefore.View()) << damage;
    LONG count = 0;
    d->GetMatrixCount(&count);
    EXPECT_EQ(count, 2) << damage;
    EXPECT_EQ(WorkFiles().size(), 2u) << damage;  // the private directory and one copy
  }
  EXPECT_GT(seen, 20);
  EXPECT_EQ(Cells(Var(d, 1, 4)), "Иванов;-;");
}

TEST_F(FileFormat, DamageIsReportedWithItsCode) {
  struct Case {
    const char* damage;
    HRESULT result;
  } cases[] = {
      {"short-m1", STG_E_DOCFILECORRUPT},         {"huge-records", STG_E_DOCFILECORRUPT},
      {"record-mismatch", STG_E_DOCFILECORRUPT},  {"missing-data", STG_E_FILENOTFOUND},
      {"broken-link", KS_E_BROKEN_LINK},          {"repeated-matrix", STG_E_DOCFILECORRUPT},
      {"link-cycle", KS_E_BROKEN_LINK},           {"vector-without-link", KS_E_BROKEN_LINK},
      {"not-compound", STG_E_FILEALREADYEXISTS},
      // References past their matrix, and record counts nothing backs.
      {"vector-beyond-records", STG_E_DOCFILECORRUPT},
      {"backlink-beyond-records", STG_E_DOCFILECORRUPT},
      {"records-without-variables", STG_E_DOCFILECORRUPT},
      {"records-computed-only", STG_E_DOCFILECORRUPT},
      {"records-past-unbacked-limit", STG_E_DOCFILECORRUPT},
      // Elements that clash by name, or a forbidden name.
      {"clash-context-streams", STG_E_DOCFILECORRUPT},
      {"clash-storages", STG_E_DOCFILECORRUPT},
      {"clash-damaged-data", STG_E_DOCFILECORRUPT},
      {"clash-case", STG_E_DOCFILECORRUPT},
      {"forbidden-name", STG_E_DOCFILECORRUPT},
  };
  for (const Case& c : cases) {
    fs::path bad = Data(std::string(c.damage) + ".ks");
    MakeFixture(c.damage, bad);
    ComPtr<IKSDataset> d = NewDataset();
    EXPECT_EQ(d->Load(B(bad.string())), c.result) << c.damage;
    _bstr_t source;
    d->GetSourceFileName(source.GetAddress());
    EXPECT_TRUE(source.IsNull()) << c.damage;
  }
}

// A load reads one of two elements of one name, and a save would copy both,
// the second replacing the first. So a storage with two elements of one name
// (as compound files compare names: by length, then upper-cased), or with a
// name the format forbids, makes the file damaged: it is refused, and the
// open dataset keeps its register, saves it, and the saved file loads. Each
// file loads before its renames, and strict olefile refuses the clashes too.
TEST_F(FileFormat, ElementsThatClashByNameAreRefused) {
  fs::path good = Data("good.ks");
  MakeFixture("small", good);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(good.string())), S_OK);
  auto contexts = [&](LONG matrix) {
    ComPtr<IKSMatrix> m;
    EXPECT_EQ(d->GetMatrix(matrix, m.Put()), S_OK);
    ComPtr<IKSContextManager> cm;
    if (m) m->GetContextManager(cm.Put());
    LONG n = -1;
    if (cm) cm->GetContextCount(&n);
    return n;
  };
  struct Case {
    const char* damage;
    bool duplicate;  // false: a forbidden name
  } cases[] = {
      {"clash-context-streams", true}, {"clash-storages", true}, {"clash-damaged-data", true},
      {"clash-case", true},            {"forbidden-name", false},
  };
  fs::path source = good;
  for (const Case& c : cases) {
    const std::string damage = c.damage;
    fs::path before = Data(damage + "-before.ks"), bad = Data(damage + ".ks");
    int status = 0;
    std::string log =
        ks_test::Run(Python() + " " + PyDir() + "/make_fixture.py --unrenamed " + damage + " '" + before.string() + "' 2>&1",
            &status);
    ASSERT_EQ(status, 0) << log;
    MakeFixture(damage, bad);
    {
      ComPtr<IKSDataset> e = NewDataset();
      EXPECT_EQ(e->Load(B(before.string())), S_OK) << damage;
    }
    if (c.duplicate) {
      std::string strict = ks_test::Run(Python() +
                                   " -c 'import sys, olefile; olefile.OleFileIO(sys.argv[1], "
                                   "raise_defects=olefile.DEFECT_INCORRECT)' '" +
                                   bad.string() + "' 2>&1",
                               &status);
      EXPECT_NE(status, 0) << damage;
      EXPECT_NE(strict.find("Duplicate filename"), std::string::npos) << damage << ": " << strict;
    }

    EXPECT_EQ(d->Load(B(bad.string())), STG_E_DOCFILECORRUPT) << damage;
    _bstr_t name;
    d->GetSourceFileName(name.GetAddress());
    EXPECT_EQ(Utf8(name.GetBSTR()), source.string()) << damage;
    LONG count = 0;
    d->GetMatrixCount(&count);
    EXPECT_EQ(count, 2) << damage;
    EXPECT_EQ(contexts(1), 1) << damage;
    EXPECT_EQ(contexts(2), 0) << damage;
    EXPECT_EQ(Cells(Var(d, 1, 4)), "Иванов;-;") << damage;
    // Later saves work, and write files that load.
    source = Data(damage + "-saved.ks");
    ASSERT_EQ(d->Save(B(source.string())), S_OK) << damage;
    ComPtr<IKSDataset> e = ElsewhereDataset();
    EXPECT_EQ(e->Load(B(source.string())), S_OK) << damage;
  }
}

// Records that no stored variable holds (a matrix without variables, or with
// computed ones only) are stored as the record count alone: they save, load
// and reread as they were.
TEST_F(FileFormat, RecordsThatNoVariableHoldsRoundTrip) {
  ComPtr<IKSDataset> d = NewDataset();
  LONG code = 1;
  ComPtr<IKSMatrix> bare;
  ASSERT_EQ(d->AddMatrix(&code, B("Пусто"), bare.Put()), S_OK);
  ASSERT_EQ(bare->AddNewRecord(), S_OK);
  ASSERT_EQ(bare->AddNewRecord(), S_OK);
  code = 2;
  ComPtr<IKSMatrix> computedOnly;
  ASSERT_EQ(d->AddMatrix(&code, B("Расчёт"), computedOnly.Put()), S_OK);
  LONG vcode = 1;
  ComPtr<IKSVariable> two;
  ASSERT_EQ(computedOnly->AddVariable(&vcode, VT_LONG | VT_FUNCTION, B("Два"), two.Put()), S_OK);
  ASSERT_EQ(two->SetFormula(B("2")), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(computedOnly->AddNewRecord(), S_OK);
  EXPECT_EQ(Cells(two), "2;2;2");
  fs::path file = Data("bare.ks");
  ASSERT_EQ(d->Save(B(file.string())), S_OK);

  auto r = ReadWithPython(file);
  ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
  EXPECT_EQ(r["m.1.records"], "2");
  EXPECT_EQ(r["m.1.vars"], "");
  EXPECT_EQ(r["m.2.records"], "3");
  EXPECT_EQ(r["m.2.vars"], "1");

  auto records = [](IKSDataset* ds, LONG matrix) {
    ComPtr<IKSMatrix> m;
    EXPECT_EQ(ds->GetMatrix(matrix, m.Put()), S_OK);
    LONG n = -1;
    if (m) m->GetRecordsCount(&n);
    return n;
  };
  ComPtr<IKSDataset> e = ElsewhereDataset();
  ASSERT_EQ(e->Load(B(file.string())), S_OK);
  LONG modified = 1;
  e->IsModified(&modified);
  EXPECT_EQ(modified, 0);
  EXPECT_EQ(records(e, 1), 2);
  EXPECT_EQ(records(e, 2), 3);
  EXPECT_EQ(Cells(Var(e, 2, 1)), "2;2;2");
  // Saved again unchanged, and reread into a dataset of the same structure.
  fs::path again = Data("again.ks");
  ASSERT_EQ(e->Save(B(again.string())), S_OK);
  ASSERT_EQ(bare->AddNewRecord(), S_OK);
  fs::path more = Data("more.ks");
  ASSERT_EQ(d->Save(B(more.string())), S_OK);
  ASSERT_EQ(e->ReloadData(B(more.string())), S_OK);
  EXPECT_EQ(records(e, 1), 3);
  EXPECT_EQ(records(e, 2), 3);
  ComPtr<IKSDataset> f = ElsewhereDataset();
  ASSERT_EQ(f->Load(B(again.string())), S_OK);
  EXPECT_EQ(records(f, 1), 2);
}

// Such a record count is kept up to a limit, so that a few bytes cannot make
// the server size anything by billions of records (files claiming more are
// refused at load: see the damaged fixtures). A matrix at the limit saves
// and loads; one record more is refused by the save, which writes nothing.
TEST_F(FileFormat, RecordsThatNoVariableHoldsAreKeptUpToALimit) {
  ComPtr<IKSDataset> d = NewDataset();
  LONG code = 1;
  ComPtr<IKSMatrix> m;
  ASSERT_EQ(d->AddMatrix(&code, B("Пусто"), m.Put()), S_OK);
  for (LONG i = 0; i < tessel::ks_format::kMaxUnbackedRecords; ++i) ASSERT_EQ(m->AddNewRecord(), S_OK);
  fs::path file = Data("limit.ks");
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  const std::string saved = ReadBytes(file);
  ComPtr<IKSDataset> e = ElsewhereDataset();
  ASSERT_EQ(e->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> loaded;
  ASSERT_EQ(e->GetMatrix(1, loaded.Put()), S_OK);
  LONG n = 0;
  loaded->GetRecordsCount(&n);
  EXPECT_EQ(n, tessel::ks_format::kMaxUnbackedRecords);
  // A file from the independent writer at the limit loads as well.
  fs::path fixture = Data("fixture.ks");
  MakeFixture("records-at-unbacked-limit", fixture);
  ASSERT_EQ(e->Load(B(fixture.string())), S_OK);
  ASSERT_EQ(e->GetMatrix(3, loaded.Put()), S_OK);
  loaded->GetRecordsCount(&n);
  EXPECT_EQ(n, tessel::ks_format::kMaxUnbackedRecords);
  e = nullptr;

  ASSERT_EQ(m->AddNewRecord(), S_OK);
  EXPECT_EQ(d->Save(B(file.string())), STG_E_DOCFILECORRUPT);
  EXPECT_EQ(ReadBytes(file), saved);
  fs::path other = Data("other.ks");
  EXPECT_EQ(d->Save(B(other.string())), STG_E_DOCFILECORRUPT);
  EXPECT_FALSE(fs::exists(other));
  // A stored variable holds the records: the register saves again.
  LONG vcode = 1;
  ComPtr<IKSVariable> stored;
  ASSERT_EQ(m->AddVariable(&vcode, VT_LONG, B("Число"), stored.Put()), S_OK);
  ASSERT_EQ(d->Save(B(other.string())), S_OK);
}

// Variable-record data (multi-valued codes, strings) get their index for a
// new block size, whether their cells changed or not.
TEST_F(FileFormat, StoredDataAndTheirIndexFollowTheBlockSize) {
  fs::path file = Data("multi.ks");
  MakeFixture("multi", file);
  EXPECT_EQ(StreamHex(file, "m1v1/data"), "00" "02000000" "02000000" "05000000" "01" "00" "01000000" "07000000");
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> m;
  d->GetMatrix(1, m.Put());
  ComPtr<IKSVariable> multi, text;
  m->GetVariable(1, multi.Put());
  m->GetVariable(2, text.Put());
  _variant_t v;
  EXPECT_EQ(multi->GetData(1, &v), S_OK);
  EXPECT_EQ(v.vt, VT_ARRAY);
  EXPECT_EQ(SafeArrayCount(v.parray), 2u);
  LONG records = 0;
  m->GetRecordsCount(&records);
  EXPECT_EQ(records, 3);
  ASSERT_EQ(text->SetData(3, S("ccc")), S_OK);
  ASSERT_EQ(d->SetBootSize(2), S_OK);
  fs::path saved = Data("saved.ks");
  ASSERT_EQ(d->Save(B(saved.string())), S_OK);
  auto r = ReadWithPython(saved);
  EXPECT_EQ(r["dataset.boot"], "2");
  EXPECT_EQ(r["v.1.1.data"], "[2 5];-;[7]");
  EXPECT_EQ(r["v.1.1.dictionary"], "2:0:<null>:8:А;5:0:<null>:8:Б;7:0:<null>:8:В");
  // Records 1 and 3 start blocks; the record count is not a multiple of 2.
  EXPECT_EQ(r["v.1.1.ind"], "0,14,0,0");
  // "a" takes 9 bytes, "bb" 11, so record 3 starts at 20; with 3 records
  // no entry holds the length.
  EXPECT_EQ(r["v.1.2.data"], "a;bb;ccc");
  EXPECT_EQ(r["v.1.2.ind"], "0,20,0,0");
  // The file loads again, whole, whatever its block size.
  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> e;
  other->AddDataset(nullptr, e.Put());
  ASSERT_EQ(e->Load(B(saved.string())), S_OK);
  LONG boot = 0;
  e->GetBootSize(&boot);
  EXPECT_EQ(boot, 2);
}
