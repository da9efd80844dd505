#include <algorithm>
#include <set>
// The dataset object: matrices, codes, properties, names, modified marks,
// enumeration, events, and a first save and load round trip.
#include "test_support.h"

using namespace ks_test;

namespace {

ComPtr<IKSMatrix> AddMatrix(IKSDataset* d, LONG code, const char* name = nullptr) {
  ComPtr<IKSMatrix> m;
  LONG c = code;
  EXPECT_EQ(d->AddMatrix(&c, name ? B(name).GetBSTR() : nullptr, m.Put()), S_OK);
  return m;
}

}  // namespace

class Dataset : public DataServerTest {};

TEST_F(Dataset, MatrixCodesFollowTheChildRule) {
  ComPtr<IKSDataset> d = NewDataset();
  AddMatrix(d, 2);
  AddMatrix(d, 3);
  LONG code = 0;
  ComPtr<IKSMatrix> m;
  EXPECT_EQ(d->AddMatrix(&code, nullptr, m.Put()), S_OK);
  EXPECT_EQ(code, 4);
  code = 3;
  EXPECT_EQ(d->AddMatrix(&code, nullptr, m.Put()), KS_S_CODE_IN_USE);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(m);
  LONG n = 0;
  d->GetMatrixCount(&n);
  EXPECT_EQ(n, 3);

  EXPECT_EQ(d->GetMatrix(9, m.Put()), KS_S_NOT_FOUND);
  EXPECT_FALSE(m);
  EXPECT_EQ(d->RemoveMatrix(9), KS_S_NOT_FOUND);
  EXPECT_EQ(d->RemoveMatrix(3), S_OK);
  d->GetMatrixCount(&n);
  EXPECT_EQ(n, 2);
}

TEST_F(Dataset, EnumerationProtocol) {
  ComPtr<IKSDataset> d = NewDataset();
  ComPtr<IKSMatrix> m;
  EXPECT_EQ(d->GetNextMatrix(m.Put()), KS_S_NOT_ENUMERATING);
  EXPECT_EQ(d->GetFirstMatrix(m.Put()), KS_S_NO_MORE_ITEMS);
  EXPECT_FALSE(m);
  AddMatrix(d, 5);
  AddMatrix(d, 1);
  std::vector<LONG> codes;
  for (HRESULT hr = d->GetFirstMatrix(m.Put()); hr == S_OK; hr = d->GetNextMatrix(m.Put())) {
    LONG c = 0;
    m->GetCode(&c);
    codes.push_back(c);
  }
  EXPECT_EQ(codes, (std::vector<LONG>{1, 5}));
  EXPECT_FALSE(m);
  EXPECT_EQ(d->GetNextMatrix(m.Put()), KS_S_NOT_ENUMERATING);
}

TEST_F(Dataset, NamesAndModifiedMarks) {
  ComPtr<IKSDataset> unnamed = NewDataset();
  LONG modified = 1;
  unnamed->IsModified(&modified);
  EXPECT_EQ(modified, 0);
  _bstr_t name;
  EXPECT_EQ(unnamed->GetName(name.GetAddress()), S_OK);
  EXPECT_FALSE(name.IsNull());
  EXPECT_EQ(name.length(), 0u);

  ComPtr<IKSDataset> named;
  ASSERT_EQ(session_->AddDataset(B("").GetBSTR(), named.Put()), S_OK);
  named->IsModified(&modified);
  EXPECT_EQ(modified, 1);
}

TEST_F(Dataset, PropertiesAreStoredAndMarkTheDataset) {
  ComPtr<IKSDataset> d = NewDataset();
  LONG modified = 0;
  _variant_t five = L(5);
  EXPECT_EQ(d->SetProperty(B("a"), _variant_t()), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(d->SetProperty(B(""), five), KS_S_EMPTY_ARGUMENT);
  EXPECT_EQ(d->SetProperty(B("a"), five), S_OK);
  d->IsModified(&modified);
  EXPECT_EQ(modified, 1);  // a property change marks the dataset modified
  EXPECT_EQ(d->SetProperty(B("b"), _variant_t(u"текст")), S_OK);
  EXPECT_EQ(d->SetProperty(B("a"), L(7)), S_OK);
  LONG count = 0;
  d->GetPropertyCount(&count);
  EXPECT_EQ(count, 2);
  _variant_t v;
  EXPECT_EQ(d->GetProperty(B("a"), &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 7);
  EXPECT_EQ(d->GetProperty(B("zz"), &v), KS_S_NOT_FOUND);
  EXPECT_EQ(v.vt, VT_EMPTY);
  _bstr_t n;
  EXPECT_EQ(d->GetPropertyByIndex(0, n.GetAddress(), &v), KS_E_BAD_INDEX);
  EXPECT_EQ(d->GetPropertyByIndex(2, n.GetAddress(), nullptr), S_OK);
  EXPECT_EQ(n.View(), u"b");

  // Values the file cannot hold are refused.
  VARIANT badDecimal;
  VariantInit(&badDecimal);
  badDecimal.vt = VT_DECIMAL;
  badDecimal.wReserved1 = 29;  // a scale beyond 28
  EXPECT_EQ(d->SetProperty(B("c"), badDecimal), KS_S_FORBIDDEN);
  VARIANT arr;
  arr.vt = VT_ARRAY;
  arr.parray = nullptr;
  EXPECT_EQ(d->SetProperty(B("c"), arr), KS_S_FORBIDDEN);

  EXPECT_EQ(d->RemoveProperty(B("a")), S_OK);
  EXPECT_EQ(d->RemoveProperty(B("a")), S_OK);
  EXPECT_EQ(d->RemoveAllProperty(), S_OK);
  d->GetPropertyCount(&count);
  EXPECT_EQ(count, 0);
}

namespace {
// A VT_DECIMAL of magnitude `m` with `scale` decimals.
_variant_t Decimal(ULONGLONG m, int scale, bool negative, std::uint32_t hi = 0) {
  _variant_t v;
  v.vt = VT_DECIMAL;
  v.wReserved1 = static_cast<WORD>(scale | (negative ? 0x8000 : 0));
  v.wReserved2 = static_cast<WORD>(hi & 0xFFFF);
  v.wReserved3 = static_cast<WORD>(hi >> 16);
  v.ullVal = m;
  return v;
}

// The decimal parts of a property as "sign magnitude/scale", or its type.
std::string DecimalOf(IKSDataset* d, const char* name) {
  _variant_t v;
  if (d->GetProperty(B(name), &v) != S_OK) return "missing";
  if (v.vt != VT_DECIMAL) return "vt " + std::to_string(v.vt);
  const std::uint32_t hi = v.wReserved2 | (static_cast<std::uint32_t>(v.wReserved3) << 16);
  return std::string((v.wReserved1 & 0x8000) ? "-" : "+") + (hi ? std::to_string(hi) + ":" : "") +
         std::to_string(v.ullVal) + "/" + std::to_string(v.wReserved1 & 0xFF);
}
}  // namespace

// Null and decimal properties are stored as their text, as the layout says
// of every type without a binary form, and come back as themselves: null
// whatever its text, a decimal from its number. A decimal text that is no
// number comes back as the text: one property never makes a register
// unreadable.
TEST_F(Dataset, NullAndDecimalPropertiesComeBack) {
  ComPtr<IKSDataset> d = NewDataset();
  VARIANT null;
  VariantInit(&null);
  null.vt = VT_NULL;
  EXPECT_EQ(d->SetProperty(B("пусто"), null), S_OK);
  EXPECT_EQ(d->SetProperty(B("сумма"), Decimal(12345, 2, true)), S_OK);
  EXPECT_EQ(d->SetProperty(B("целое"), Decimal(7, 0, false)), S_OK);
  EXPECT_EQ(d->SetProperty(B("большое"), Decimal(0xFFFFFFFFFFFFFFFFull, 28, false, 0xFFFFFFFFu)), S_OK);
  fs::path file = Data("props.ks");
  ASSERT_EQ(d->Save(B(file.string())), S_OK);

  // The independent reader sees the texts.
  auto r = ReadWithPython(file);
  ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
  EXPECT_EQ(r["property.1"], "пусто|1|<null>") << r["__raw__"];
  EXPECT_EQ(r["property.2"], "сумма|14|-123,45") << r["__raw__"];
  EXPECT_EQ(r["property.3"], "целое|14|7") << r["__raw__"];
  EXPECT_EQ(r["property.4"], "большое|14|7,9228162514264337593543950335") << r["__raw__"];

  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> e;
  other->AddDataset(nullptr, e.Put());
  ASSERT_EQ(e->Load(B(file.string())), S_OK);
  _variant_t v;
  ASSERT_EQ(e->GetProperty(B("пусто"), &v), S_OK);
  EXPECT_EQ(v.vt, VT_NULL);
  EXPECT_EQ(DecimalOf(e, "сумма"), "-12345/2");
  EXPECT_EQ(DecimalOf(e, "целое"), "+7/0");
  EXPECT_EQ(DecimalOf(e, "большое"), "+4294967295:18446744073709551615/28");

  // Written by another writer: texts of its own.
  fs::path fixture = Data("odd.ks");
  MakeFixture("odd-properties", fixture);
  ComPtr<IKSDataset> f;
  other->AddDataset(nullptr, f.Put());
  ASSERT_EQ(f->Load(B(fixture.string())), S_OK);
  for (const char* name : {"Пусто", "Пусто2"}) {
    ASSERT_EQ(f->GetProperty(B(name), &v), S_OK) << name;
    EXPECT_EQ(v.vt, VT_NULL) << name;
  }
  EXPECT_EQ(DecimalOf(f, "Сумма"), "+125/1");
  EXPECT_EQ(DecimalOf(f, "Малое"), "-123/6");
  EXPECT_EQ(DecimalOf(f, "Степень"), "+1500/0");
  ASSERT_EQ(f->GetProperty(B("Не число"), &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(Utf8(v.bstrVal), "abc");
  ASSERT_EQ(f->GetProperty(B("Счёт"), &v), S_OK);
  EXPECT_EQ(v.lVal, 5);
}

TEST_F(Dataset, FileNamesAreNormalised) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"reg", "reg.ks"},
      {"a.b/reg", "a.b/reg.ks"},  // a "." in a folder does not count
      {"./x/../reg.dat", "reg.dat"},
      {".hidden/reg", ".hidden/reg.ks"},
  };
  fs::path old = fs::current_path();
  fs::current_path(Data(""));
  for (const Case& c : cases) {
    std::u16string n = tessel::CKSDataset::NormalizeFileName(text::Utf8ToUtf16(c.in));
    EXPECT_EQ(text::Utf16ToUtf8(n), (Data("") / c.out).lexically_normal().string()) << c.in;
  }
  fs::current_path(old);
  EXPECT_EQ(tessel::CKSDataset::NormalizeFileName(u""), u"");
}

TEST_F(Dataset, SaveAndLoadRoundTrip) {
  ComPtr<IKSDataset> d = NewDataset();
  d->SetName(B("Регистр"));
  ComPtr<IKSMatrix> m = AddMatrix(d, 1, "Пациенты");
  LONG code = 0;
  ComPtr<IKSVariable> num, text, date, dbl;
  ASSERT_EQ(m->AddVariable(&code, VT_LONG, B("Номер"), num.Put()), S_OK);
  code = 0;
  ASSERT_EQ(m->AddVariable(&code, VT_STRING, B("ФИО"), text.Put()), S_OK);
  code = 0;
  ASSERT_EQ(m->AddVariable(&code, VT_DATETIME, B("Дата"), date.Put()), S_OK);
  code = 0;
  ASSERT_EQ(m->AddVariable(&code, VT_DOUBLE, B("Вес"), dbl.Put()), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m->AddNewRecord(), S_OK);
  EXPECT_EQ(num->SetData(1, L(7)), S_OK);
  EXPECT_EQ(num->SetData(3, L(-1)), S_OK);
  EXPECT_EQ(text->SetData(2, _variant_t(u"Иванов")), S_OK);
  EXPECT_EQ(date->SetData(1, _variant_t::Date(36526.5)), S_OK);
  EXPECT_EQ(dbl->SetData(3, _variant_t(u"72,5")), S_OK);
  EXPECT_EQ(d->SetProperty(B("Пользователь0"), _variant_t(u"admin")), S_OK);

  fs::path file = Data("reg.ks");
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  LONG modified = 1;
  d->IsModified(&modified);
  EXPECT_EQ(modified, 0);

  ComPtr<IKSDataset> e = NewDataset();
  ASSERT_EQ(e->Load(B(file.string())), KS_S_FORBIDDEN);  // d has that file
  ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> f;
  other->AddDataset(nullptr, f.Put());
  ASSERT_EQ(f->Load(B(file.string())), S_OK);
  _bstr_t name;
  f->GetName(name.GetAddress());
  EXPECT_EQ(Utf8(name.GetBSTR()), "Регистр");
  ComPtr<IKSMatrix> fm;
  ASSERT_EQ(f->GetMatrix(1, fm.Put()), S_OK);
  LONG records = 0;
  fm->GetRecordsCount(&records);
  EXPECT_EQ(records, 3);
  ComPtr<IKSVariable> v;
  ASSERT_EQ(fm->GetVariable(1, v.Put()), S_OK);
  _variant_t x;
  EXPECT_EQ(v->GetData(1, &x), S_OK);
  EXPECT_EQ(x.vt, VT_I4);
  EXPECT_EQ(x.lVal, 7);
  EXPECT_EQ(v->GetData(2, &x), S_OK);
  EXPECT_EQ(x.vt, VT_EMPTY);
  ASSERT_EQ(fm->GetVariable(2, v.Put()), S_OK);
  EXPECT_EQ(v->GetData(2, &x), S_OK);
  EXPECT_EQ(x.vt, VT_BSTR);
  EXPECT_EQ(Utf8(x.bstrVal), "Иванов");
  ASSERT_EQ(fm->GetVariable(3, v.Put()), S_OK);
  EXPECT_EQ(v->GetData(1, &x), S_OK);
  EXPECT_EQ(x.vt, VT_DATE);
  EXPECT_EQ(x.date, 36526.5);
  ASSERT_EQ(fm->GetVariable(4, v.Put()), S_OK);
  EXPECT_EQ(v->GetData(3, &x), S_OK);
  EXPECT_EQ(x.vt, VT_R8);
  EXPECT_EQ(x.dblVal, 72.5);
  EXPECT_EQ(f->GetProperty(B("Пользователь0"), &x), S_OK);
  EXPECT_EQ(Utf8(x.bstrVal), "admin");

  // Each dataset works on its own work copy.
  _bstr_t w1, w2;
  d->GetWorkFileName(w1.GetAddress());
  f->GetWorkFileName(w2.GetAddress());
  EXPECT_FALSE(w1.IsNull());
  EXPECT_FALSE(w2.IsNull());
  EXPECT_NE(w1.View(), w2.View());
}

TEST_F(Dataset, ProgressEventsOfLoadAndSave) {
  ComPtr<IKSDataset> d = NewDataset();
  AddMatrix(d, 1);
  AddMatrix(d, 2);
  ComPtr<EventSink> sink = MakeObject<EventSink>();
  ComPtr<IConnectionPointContainer> cpc = d.As<IConnectionPointContainer>();
  ASSERT_TRUE(cpc);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID__IKSDatasetEvents, cp.Put()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sink->GetUnknown(), &cookie), S_OK);
  fs::path file = Data("p.ks");
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  // A save announces its whole count (a step a matrix, two closing ones,
  // those of the copy into the new file) and fires exactly that many.
  {
    ASSERT_GE(sink->log.size(), 2u);
    EXPECT_EQ(sink->log[0], "flag 2");
    const std::vector<std::string> steps(sink->log.begin() + 2, sink->log.end());
    EXPECT_EQ(sink->log[1], "count " + std::to_string(steps.size()));
    EXPECT_GT(steps.size(), 4u);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "step"), static_cast<std::ptrdiff_t>(steps.size()));
  }
  sink->log.clear();
  ComPtr<IKSDataset> e = NewDataset();
  d = nullptr;
  session_->RemoveDatasetByIndex(1);
  ComPtr<IConnectionPoint> cp2;
  e.As<IConnectionPointContainer>()->FindConnectionPoint(DIID__IKSDatasetEvents, cp2.Put());
  cp2->Advise(sink->GetUnknown(), &cookie);
  ASSERT_EQ(e->Load(B(file.string())), S_OK);
  // The load announces its whole count before the file is copied (the copy,
  // each matrix in parts, two closing steps), and fires exactly that many.
  ASSERT_GE(sink->log.size(), 2u);
  EXPECT_EQ(sink->log[0], "flag 1");
  const std::vector<std::string> steps(sink->log.begin() + 2, sink->log.end());
  EXPECT_EQ(sink->log[1], "count " + std::to_string(steps.size()));
  EXPECT_GT(steps.size(), 4u);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "step"), static_cast<std::ptrdiff_t>(steps.size()));
}

namespace {
// The bytes this process has read so far (read, pread and the kernel's
// file copies), from /proc/self/io.
long long BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}
}  // namespace

// The load's steps go with the work done, from the copy of the file on: a
// register of several megabytes is loaded with the bytes the process read
// noted at every step. The copy steps as it goes, and no stretch between
// two steps (nor before the first) reads more than a small share of all the
// load reads; the steps reach the count announced. Two registers: one large
// matrix of long and text columns beside small ones, and a vector matrix of
// a million and a half records (their reference counters, four bytes a
// record, are read with the matrix's stream).
TEST_F(Dataset, LoadStepsFollowTheBytesReadFromTheCopyOn) {
  const auto columns = [this](IKSDataset* d) {
    const LONG records = 400000;
    ComPtr<IKSMatrix> m = AddMatrix(d, 1);
    std::vector<ComPtr<IKSVariable>> longs(3);
    for (LONG c = 1; c <= 3; ++c) {
      LONG code = c;
      ASSERT_EQ(m->AddVariable(&code, VT_LONG, nullptr, longs[c - 1].Put()), S_OK);
    }
    ComPtr<IKSVariable> text;
    LONG code = 4;
    ASSERT_EQ(m->AddVariable(&code, VT_STRING, nullptr, text.Put()), S_OK);
    for (LONG r = 1; r <= records; ++r) {
      m->AddNewRecord();
      for (LONG c = 0; c < 3; ++c) longs[static_cast<std::size_t>(c)]->SetData(r, L(r * (c + 1)));
      text->SetData(r, S("t" + std::to_string(r % 9973)));
    }
    // Small matrices, which take little of the load.
    for (LONG c = 2; c <= 8; ++c) {
      ComPtr<IKSMatrix> small = AddMatrix(d, c);
      ComPtr<IKSVariable> v;
      LONG vc = 1;
      small->AddVariable(&vc, VT_LONG, nullptr, v.Put());
      small->AddNewRecord();
      v->SetData(1, L(c));
    }
  };
  const auto vectorRecords = [this](IKSDataset* d) {
    const LONG records = 1500000;
    ComPtr<IKSMatrix> m = AddMatrix(d, 1);
    LONG vc = 1, mc = 0;
    ComPtr<IKSVariable> link;
    ASSERT_EQ(m->AddVectorVariable(&vc, &mc, VT_VALUES_VECTOR, nullptr, link.Put()), S_OK);
    ComPtr<IKSMatrix> vm;
    ASSERT_EQ(d->GetMatrix(mc, vm.Put()), S_OK);
    ComPtr<IKSVariable> v;
    LONG code = 1;
    ASSERT_EQ(vm->AddVariable(&code, VT_LONG, nullptr, v.Put()), S_OK);
    for (LONG r = 1; r <= records; ++r) vm->AddNewRecord();
    // A card refers to a few of them.
    m->AddNewRecord();
    for (LONG r = 1; r <= 3; ++r) {
      v->SetData(r, L(r));
      link->AddData(1, L(r));
    }
  };
  struct Case {
    const char* file;
    std::function<void(IKSDataset*)> make;
  };
  for (const Case& c : {Case{"columns.ks", columns}, Case{"vector-records.ks", vectorRecords}}) {
    SCOPED_TRACE(c.file);
    fs::path file = Data(c.file);
    {
      ComPtr<IKSDataset> d = NewDataset();
      c.make(d.Get());
      ASSERT_EQ(d->Save(B(file.string())), S_OK);
      d = nullptr;
      session_->RemoveDatasetByIndex(1);
    }
    const auto fileBytes = static_cast<long long>(fs::file_size(file));
    ASSERT_GT(fileBytes, 8ll << 20);

    ComPtr<IKSDataset> d = NewDataset();
    ComPtr<EventSink> sink = MakeObject<EventSink>();
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(d.As<IConnectionPointContainer>()->FindConnectionPoint(DIID__IKSDatasetEvents, cp.Put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink->GetUnknown(), &cookie), S_OK);
    // At each step: the bytes read so far, and whether the work copy is made
    // (its name appears only once the copy is complete).
    std::vector<long long> read;
    std::vector<bool> copied;
    auto workCopyMade = [&] {
      for (const fs::path& p : WorkFiles())
        if (p.filename().string().find("_kstmp") != std::string::npos) return true;
      return false;
    };
    std::function<void()> note = [&] {
      read.push_back(BytesRead());
      copied.push_back(workCopyMade());
      sink->atNextStep = note;
    };
    sink->atNextStep = note;
    const long long start = BytesRead();
    ASSERT_GE(start, 0);
    ASSERT_EQ(d->Load(B(file.string())), S_OK);
    const long long end = BytesRead();
    cp->Unadvise(cookie);
    d = nullptr;
    session_->RemoveDatasetByIndex(1);

    ASSERT_EQ(sink->announced, sink->steps);
    ASSERT_EQ(read.size(), static_cast<std::size_t>(sink->steps));
    // The copy steps at many moments as it reads, and the bytes it read (the
    // whole file) are among those counted.
    const auto copySteps = static_cast<std::size_t>(std::find(copied.begin(), copied.end(), true) - copied.begin());
    ASSERT_LT(copySteps, read.size());
    const std::set<long long> copyMoments(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(copySteps));
    EXPECT_GE(copyMoments.size(), 8u);
    EXPECT_GE(read[copySteps] - start, fileBytes);
    // Every stretch without a step reads at most a sixteenth of the load's
    // bytes.
    const long long all = end - start;
    long long previous = start;
    long long widest = 0;
    std::size_t widestAt = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (read[i] - previous > widest) {
        widest = read[i] - previous;
        widestAt = i;
      }
      previous = read[i];
    }
    EXPECT_LE(widest, all / 16) << "before step " << widestAt + 1 << " of " << read.size() << " ("
                                << (copied[widestAt] ? "reading" : "copy") << "), " << all << " bytes read in all";
  }
}

namespace {
// A register of one matrix with a long and a string variable, `records`
// records valued by `version`, saved to `file`.
void SaveVersion(IKSSession* session, const fs::path& file, LONG records, int version, bool vector = false) {
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  ComPtr<IKSMatrix> m;
  LONG c = 1;
  d->AddMatrix(&c, B("m" + std::to_string(version)), m.Put());
  ComPtr<IKSVariable> n, s;
  c = 1;
  m->AddVariable(&c, VT_LONG, nullptr, n.Put());
  c = 2;
  m->AddVariable(&c, VT_STRING, nullptr, s.Put());
  if (vector) {
    LONG vc = 3, mc = 0;
    ComPtr<IKSVariable> v;
    m->AddVectorVariable(&vc, &mc, VT_VALUES_VECTOR, nullptr, v.Put());
  }
  for (LONG r = 1; r <= records; ++r) {
    m->AddNewRecord();
    n->SetData(r, L(r + 100 * version));
    s->SetData(r, S("v" + std::to_string(version)));
  }
  d->SetName(B("name" + std::to_string(version)));
  d->SetProperty(B("p"), L(version));
  ASSERT_EQ(d->Save(B(file.string())), S_OK);
  LONG count = 0;
  session->GetDatasetsCount(&count);
  session->RemoveDatasetByIndex(count);
}

std::string Column(IKSDataset* d, LONG variable) {
  ComPtr<IKSMatrix> m;
  d->GetMatrix(1, m.Put());
  ComPtr<IKSVariable> v;
  m->GetVariable(variable, v.Put());
  LONG n = 0;
  m->GetRecordsCount(&n);
  std::string out;
  for (LONG r = 1; r <= n; ++r) {
    _variant_t x;
    v->GetData(r, &x);
    _variant_t t;
    VariantChangeType(&t, &x, 0, VT_BSTR);
    out += (r > 1 ? "," : "") + Utf8(t.bstrVal);
  }
  return out;
}
}  // namespace

TEST_F(Dataset, ReloadDataTakesTheDataAndKeepsTheRest) {
  fs::path a = Data("a.ks"), b = Data("b.ks"), c = Data("c.ks");
  ComPtr<tessel::CKSSession> maker = MakeObject<tessel::CKSSession>();
  SaveVersion(maker, a, 2, 1);
  SaveVersion(maker, b, 3, 2);
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(a.string())), S_OK);
  EXPECT_EQ(d->ReloadData(B(a.string())), S_OK);  // its own file: nothing to do
  ASSERT_EQ(d->ReloadData(B(b.string())), S_OK);
  EXPECT_EQ(Column(d, 1), "201,202,203");
  EXPECT_EQ(Column(d, 2), "v2,v2,v2");
  _variant_t p;
  d->GetProperty(B("p"), &p);
  EXPECT_EQ(p.lVal, 1);  // properties are not reread
  _bstr_t source;
  d->GetSourceFileName(source.GetAddress());
  EXPECT_EQ(Utf8(source.GetBSTR()), b.string());
  LONG modified = 1;
  d->IsModified(&modified);
  EXPECT_EQ(modified, 0);
  ASSERT_EQ(d->Save(B(c.string())), S_OK);
  auto r = ReadWithPython(c);
  EXPECT_EQ(r["v.1.1.data"], "201;202;203");
  EXPECT_EQ(r["property.1"], "p|3|1");
  EXPECT_EQ(r["m.1.records"], "3");
}

TEST_F(Dataset, AFailedReloadChangesNothing) {
  fs::path a = Data("a.ks"), b = Data("b.ks"), v = Data("vector.ks"), bad = Data("bad.ks");
  ComPtr<tessel::CKSSession> maker = MakeObject<tessel::CKSSession>();
  SaveVersion(maker, a, 2, 1);
  SaveVersion(maker, b, 3, 2);
  SaveVersion(maker, v, 3, 3, true);
  WriteBytes(bad, "not a register");
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_EQ(d->Load(B(a.string())), S_OK);
  _bstr_t work;
  d->GetWorkFileName(work.GetAddress());
  EXPECT_EQ(d->ReloadData(B(Data("none.ks").string())), STG_E_FILENOTFOUND);
  EXPECT_TRUE(FAILED(d->ReloadData(B(bad.string()))));

  // The dataset's vector variable is not in a file without it.
  ComPtr<IKSDataset> withVector = NewDataset();
  ASSERT_EQ(withVector->Load(B(v.string())), S_OK);
  EXPECT_EQ(withVector->ReloadData(B(a.string())), KS_S_FORBIDDEN);  // d has it
  fs::copy_file(a, Data("a2.ks"));
  EXPECT_EQ(withVector->ReloadData(B(Data("a2.ks").string())), STG_E_FILENOTFOUND);  // no storage m1v3
  EXPECT_EQ(Column(withVector, 1), "301,302,303");

  // An abort before the first matrix.
  DWORD cookie = 0;
  ComPtr<EventSink> sink = Listen(d, &cookie);
  sink->abortAtStep = 1;
  EXPECT_EQ(d->ReloadData(B(b.string())), KS_E_ABORTED);
  Unlisten(d, cookie);

  EXPECT_EQ(Column(d, 1), "101,102");
  _bstr_t source, workAfter;
  d->GetSourceFileName(source.GetAddress());
  d->GetWorkFileName(workAfter.GetAddress());
  EXPECT_EQ(Utf8(source.GetBSTR()), a.string());
  EXPECT_EQ(workAfter.View(), work.View());
}
