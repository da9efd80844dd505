// The copy of many records between matrices (IKSRecordCopy): every case is
// checked against the path a client takes one record at a time (a detached
// record filled with the values the client would store, then AddRecord or
// SetVectorRecord) on a second, identical target: cells, record counts,
// references in order, reference counters, back links and dictionaries
// must come out the same, and so must the record each copy went to.
// Refusals leave the target as it was; ReadVectorRefs reads the references
// of many records; the users of the link variable follow a copy.
#include "test_support.h"

#include <functional>

#include "com/safearray.h"
#include "ks_interfaces/ks_record_copy.h"
#include "matrices/matrix.h"
#include "variables/variable.h"

using namespace ks_test;

namespace {

std::vector<_variant_t> Elements(const VARIANT& x) {
  std::vector<_variant_t> out;
  if (x.vt == VT_EMPTY) return out;
  if (x.vt != VT_ARRAY) {
    out.emplace_back(x);
    return out;
  }
  for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(x.parray)); ++i) {
    _variant_t e;
    SafeArrayGetElement(x.parray, &i, &e);
    out.push_back(e);
  }
  return out;
}

LONG Count(IKSMatrix* m) {
  LONG n = 0;
  m->GetRecordsCount(&n);
  return n;
}

ComPtr<IKSVariable> Var(IKSMatrix* m, LONG code) {
  ComPtr<IKSVariable> v;
  EXPECT_EQ(m->GetVariable(code, v.Put()), S_OK) << code;
  return v;
}

ComPtr<IKSMatrix> Matrix(IKSDataset* d, LONG code) {
  ComPtr<IKSMatrix> m;
  EXPECT_EQ(d->GetMatrix(code, m.Put()), S_OK) << code;
  return m;
}

// Everything a client sees of a dataset: per matrix its records, each
// variable's cells and dictionary (codes and values in order), and the
// reference counters of a vector matrix.
std::string Dump(IKSDataset* d) {
  std::string out;
  ComPtr<IKSMatrix> m;
  for (HRESULT hm = d->GetFirstMatrix(m.Put()); hm == S_OK && m; hm = d->GetNextMatrix(m.Put())) {
    LONG code = 0;
    m->GetCode(&code);
    const LONG n = Count(m);
    out += "matrix " + std::to_string(code) + ": " + std::to_string(n) + " records";
    auto* impl = static_cast<tessel::CKSMatrix*>(m.Get());
    if (!impl->Counters().empty()) {
      out += ", counters";
      for (LONG c : impl->Counters()) out += " " + std::to_string(c);
    }
    out += "\n";
    ComPtr<IKSVariable> v;
    for (HRESULT hv = m->GetFirstVariable(v.Put()); hv == S_OK && v; hv = m->GetNextVariable(v.Put())) {
      LONG vcode = 0;
      v->GetCode(&vcode);
      out += "  " + std::to_string(vcode) + ":";
      for (LONG r = 1; r <= n; ++r) {
        _variant_t x;
        v->GetData(r, &x);
        out += " " + AsText(x);
        // The missing mark, which GetData does not show.
        tessel::CCellValue cell;
        static_cast<tessel::CKSVariable*>(v.Get())->GetCell(r, &cell);
        if (cell.IsMissing()) out += "?";
      }
      LONG value = 0;
      _variant_t text;
      std::string dict;
      for (HRESULT hd = v->GetFirstValue(&value, &text, nullptr); hd == S_OK && value != 0;
           hd = v->GetNextValue(&value, &text, nullptr))
        dict += " " + std::to_string(value) + "=" + AsText(text);
      if (!dict.empty()) out += " | dict" + dict;
      out += "\n";
    }
  }
  return out;
}

// The copied columns: source variable code, its type; the target variable
// is code + 10 with the same type. Target variable 30 is never copied to.
struct ColumnDef {
  LONG code;
  LONG type;
};
constexpr ColumnDef kColumns[] = {
    {1, VT_LONG},
    {2, VT_DOUBLE},
    {3, VT_DATETIME},
    {4, VT_STRING},
    {5, VT_SELECT | VT_STRING},                  // one dictionary code
    {6, VT_SELECT | VT_STRING | VT_MULTI_DATA},  // several codes
    {7, VT_DOUBLE | VT_MULTI_DATA},
    {8, VT_SELECT | VT_LONG},  // holds a value without text (0)
};
constexpr LONG kPick = 5, kPicks = 6, kZeroPick = 8;
constexpr LONG kTargetShift = 10, kUnmapped = 30;

void AddColumns(IKSMatrix* m, LONG shift) {
  for (const ColumnDef& c : kColumns) {
    LONG code = c.code + shift;
    ComPtr<IKSVariable> v;
    ASSERT_EQ(m->AddVariable(&code, c.type, nullptr, v.Put()), S_OK);
  }
}

void AddValues(IKSVariable* v, std::initializer_list<_variant_t> values) {
  for (const _variant_t& x : values) {
    LONG code = 0;
    ASSERT_EQ(v->AddValue(x, &code), S_OK);
  }
}

// Where the copies go in a target dataset: matrix 1 holds the parents with
// link 1 to vector matrix 2 (with a back link unless its records are
// shared); matrix 3 is a plain
// matrix. Both 2 and 3 have the target columns.
enum class Into { Plain, Vector, Shared };
enum class Link { None, Many, One };

struct Case {
  const char* name;
  Into into;
  Link link;
  std::vector<LONG> records{}, parents{}, keep{};
  bool known = false;
  // Pre-filled translation tables of the single and the multi-valued
  // dictionary column (empty: every code untranslated, room for all).
  std::vector<LONG> pickCodes{}, picksCodes{};
  HRESULT expected = S_OK;
};

// The source: matrix 1 with the columns and these records.
//  1: every column filled    2: equal to 1       3: empty
//  4: another code, a number marked missing      5: a new dictionary value
//  6: equal to the target's fixed records        7: only a value without text
//  8: a code the target has, repeated codes in the multi-valued column
class RecordCopy : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    src_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(src_->AddMatrix(&code, B("Источник"), sm_.Put()), S_OK);
    AddColumns(sm_, 0);
    AddValues(Var(sm_, kPick), {S("альфа"), S("бета"), S("гамма"), S("дельта")});
    AddValues(Var(sm_, kPicks), {S("x"), S("y"), S("z"), S("w")});
    AddValues(Var(sm_, kZeroPick), {L(0), L(7)});
    for (LONG r = 1; r <= 8; ++r) ASSERT_EQ(sm_->AddNewRecord(), S_OK);
    auto set = [&](LONG r, LONG c, const _variant_t& x) { ASSERT_EQ(Var(sm_, c)->SetData(r, x), S_OK) << r << " " << c; };
    for (LONG r : {1, 2}) {
      set(r, 1, L(1));
      set(r, 2, D(1.5));
      _variant_t date(45000.25);
      date.vt = VT_DATE;
      set(r, 3, date);
      set(r, 4, S("первый"));
      set(r, kPick, L(2));
      set(r, kPicks, Array({L(3), L(1)}));
      set(r, 7, Array({D(2.5), D(1.5)}));
      set(r, kZeroPick, L(2));
    }
    set(4, kPick, L(1));
    set(4, kPicks, Array({L(2)}));
    set(4, 1, L(4));
    ASSERT_EQ(Var(sm_, 1)->SetMissingData(4), S_OK);
    set(5, 1, L(5));
    set(5, kPick, L(4));
    set(5, kZeroPick, L(1));
    set(6, 1, L(6));
    set(6, 4, S("шестой"));
    set(7, kZeroPick, L(1));
    set(8, kPick, L(3));
    set(8, kPicks, Array({L(4), L(2), L(3)}));
  }

  // A target dataset (see Into): 4 parents; the target dictionaries hold
  // some of the source's values under other codes; the vector matrix holds
  // records already, two of them equal (fixed records of a matrix of shared
  // records) and referred to from parent 4 where the link allows it.
  ComPtr<IKSDataset> Target(Into into, Link link) {
    ComPtr<IKSDataset> d = NewDataset();
    LONG code = 1;
    ComPtr<IKSMatrix> parents, vectors, plain;
    EXPECT_EQ(d->AddMatrix(&code, B("Карты"), parents.Put()), S_OK);
    LONG vcode = 1, mcode = 2;
    ComPtr<IKSVariable> l;
    const LONG type = VT_VALUES_VECTOR | VT_LONG | (link == Link::One ? 0 : VT_MULTI_DATA);
    EXPECT_EQ(parents->AddVectorVariable(&vcode, &mcode, type, B("Годы"), l.Put()), S_OK);
    vectors = Matrix(d, 2);
    if (into == Into::Shared) {
      EXPECT_EQ(vectors->SetFlags(MF_UNIQUE_RECORD), S_OK);
    }
    code = 3;
    EXPECT_EQ(d->AddMatrix(&code, B("Простая"), plain.Put()), S_OK);
    for (IKSMatrix* m : {vectors.Get(), plain.Get()}) {
      AddColumns(m, kTargetShift);
      LONG u = kUnmapped;
      ComPtr<IKSVariable> v;
      EXPECT_EQ(m->AddVariable(&u, VT_LONG, nullptr, v.Put()), S_OK);
      AddValues(Var(m, kPick + kTargetShift), {S("гамма"), S("альфа")});
      AddValues(Var(m, kPicks + kTargetShift), {S("z")});
      AddValues(Var(m, kZeroPick + kTargetShift), {L(7)});
    }
    // A matrix of shared records has no back link.
    LONG back = 0;
    if (into != Into::Shared) {
      EXPECT_EQ(vectors->CreateBackLink(&back), S_OK);
    }
    for (LONG r = 0; r < 4; ++r) EXPECT_EQ(parents->AddNewRecord(), S_OK);
    // Records there before: two equal ones and another.
    for (const char* text : {"шестой", "шестой", "иной"}) {
      for (IKSMatrix* m : {vectors.Get(), plain.Get()}) {
        ComPtr<IKSRecord> rec;
        EXPECT_EQ(m->CreateRecord(rec.Put()), S_OK);
        EXPECT_EQ(rec->SetData(1 + kTargetShift, L(std::string(text) == "иной" ? 9 : 6)), S_OK);
        EXPECT_EQ(rec->SetData(4 + kTargetShift, S(text)), S_OK);
        EXPECT_EQ(m->AddRecord(rec), S_OK);
      }
    }
    if (into == Into::Shared && link == Link::One) {
      // Parent 4 holds the only reference to a record of its own.
      ComPtr<IKSRecord> rec;
      EXPECT_EQ(vectors->CreateRecord(rec.Put()), S_OK);
      EXPECT_EQ(rec->SetData(1 + kTargetShift, L(100)), S_OK);
      EXPECT_EQ(l->SetVectorRecord(4, rec), S_OK);
    }
    if (into != Into::Shared && link != Link::None) {
      EXPECT_EQ(l->AddData(4, L(1)), S_OK);
      if (link == Link::Many) {
        EXPECT_EQ(l->AddData(4, L(3)), S_OK);
      }
    }
    return d;
  }

  static IKSMatrix* Into_(IKSDataset* d, Into into, ComPtr<IKSMatrix>& keep) {
    keep = Matrix(d, into == Into::Plain ? 3 : 2);
    return keep.Get();
  }

  // The translation tables of a case, as the client starts them.
  struct Tables {
    std::vector<LONG> pick, picks;
  };
  static Tables StartTables(const Case& c) {
    Tables t;
    t.pick = c.pickCodes.empty() ? std::vector<LONG>(5, KS_CODE_UNKNOWN) : c.pickCodes;
    t.picks = c.picksCodes.empty() ? std::vector<LONG>(5, KS_CODE_UNKNOWN) : c.picksCodes;
    return t;
  }

  // The copy through IKSRecordCopy. Returns its result; placed and the
  // tables as it left them.
  using Tweak = std::function<void(KSRecordCopy&, std::vector<KSCopyColumn>&)>;
  HRESULT CopyMany(IKSDataset* d, const Case& c, Tables& t, std::vector<LONG>* known, std::vector<LONG>& placed,
                   const Tweak& tweak = nullptr) {
    ComPtr<IKSMatrix> target;
    Into_(d, c.into, target);
    ComPtr<IKSRecordCopy> copier;
    EXPECT_EQ(target->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(copier.Put())), S_OK);
    std::vector<KSCopyColumn> columns;
    for (const ColumnDef& col : kColumns) {
      KSCopyColumn k;
      k.sourceCode = col.code;
      k.targetCode = col.code + kTargetShift;
      if (col.code == kPick) {
        k.codes = t.pick.data();
        k.codeCount = static_cast<LONG>(t.pick.size());
      } else if (col.code == kPicks) {
        k.codes = t.picks.data();
        k.codeCount = static_cast<LONG>(t.picks.size());
      } else if (col.code == kZeroPick) {
        // Translated each time (no table).
        static LONG none = 0;
        k.codes = &none;
        k.codeCount = 0;
      }
      columns.push_back(k);
    }
    ComPtr<IKSVariable> link;
    if (c.link != Link::None) link = Var(Matrix(d, 1), 1);
    KSRecordCopy copy;
    copy.source = sm_.Get();
    copy.count = static_cast<LONG>(c.records.size());
    copy.records = c.records.data();
    copy.link = link.Get();
    copy.parents = c.parents.empty() ? nullptr : c.parents.data();
    copy.keep = c.keep.empty() ? nullptr : c.keep.data();
    copy.columnCount = static_cast<LONG>(columns.size());
    copy.columns = columns.data();
    if (known) {
      copy.known = known->data();
      copy.knownCount = static_cast<LONG>(known->size());
    }
    placed.assign(c.records.size(), -7);
    copy.placed = placed.data();
    if (tweak) tweak(copy, columns);
    if (copy.columns) {
      copy.columns = columns.data();
      copy.columnCount = static_cast<LONG>(columns.size());
    }
    return copier->CopyRecords(&copy);
  }

  // The target code of source code `code` of dictionary column `col`, as a
  // client translates it with its table: by the value's text.
  static LONG Translate(IKSVariable* from, IKSVariable* to, std::vector<LONG>* table, LONG code) {
    if (code <= 0) return 0;
    const bool remembered = table && code < static_cast<LONG>(table->size());
    if (remembered && (*table)[code] != KS_CODE_UNKNOWN) return (*table)[code];
    _variant_t text;
    from->GetValue(code, &text);
    LONG out = 0;
    if (text.vt != VT_EMPTY) {
      EXPECT_EQ(to->FindValue(text, &out), S_OK);
      if (out == 0) {
        EXPECT_EQ(to->AddValue(text, &out), S_OK);
      }
    }
    if (remembered) (*table)[code] = out;
    return out;
  }

  // The same copy one record at a time, as a client does it.
  HRESULT CopyOneByOne(IKSDataset* d, const Case& c, Tables& t, std::vector<LONG>& placed) {
    ComPtr<IKSMatrix> target;
    Into_(d, c.into, target);
    ComPtr<IKSVariable> link;
    if (c.link != Link::None) link = Var(Matrix(d, 1), 1);
    placed.assign(c.records.size(), 0);
    HRESULT result = S_OK;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      ComPtr<IKSRecord> rec;
      EXPECT_EQ(target->CreateRecord(rec.Put()), S_OK);
      for (const ColumnDef& col : kColumns) {
        ComPtr<IKSVariable> from = Var(sm_, col.code), to = Var(target, col.code + kTargetShift);
        _variant_t x;
        EXPECT_EQ(from->GetData(c.records[i], &x), S_OK);
        std::vector<_variant_t> values = Elements(x);
        if (col.type & VT_SELECT) {
          std::vector<LONG>* table = col.code == kPick ? &t.pick : col.code == kPicks ? &t.picks : nullptr;
          std::vector<_variant_t> codes;
          for (const _variant_t& v : values) {
            const LONG code = Translate(from, to, table, v.lVal);
            if (code > 0) codes.push_back(L(code));
          }
          values = codes;
        }
        for (const _variant_t& v : values) {
          // A value the record refuses is not stored; the first refusal is
          // the copy's answer.
          const HRESULT hr = (col.type & VT_MULTI_DATA) ? rec->AddData(col.code + kTargetShift, v)
                                                        : rec->SetData(col.code + kTargetShift, v);
          EXPECT_TRUE(SUCCEEDED(hr));
          if (hr != S_OK && result == S_OK) result = hr;
        }
      }
      HRESULT hr = S_OK;
      LONG goes = 0;
      if (!link) {
        hr = target->AddRecord(rec);
        if (SUCCEEDED(hr)) placed[i] = Count(target);
      } else {
        LONG empty = 0;
        rec->IsEmpty(&empty);
        const LONG parent = c.parents[i];
        // A single reference replaced: the record it named goes with its
        // last reference (unless fixed, or the one referred to again), and
        // the records after it move down.
        if (c.link == Link::One && !(empty && (c.keep.empty() || !c.keep[i]))) {
          _variant_t old;
          link->GetData(parent, &old);
          if (old.vt == VT_I4 && old.lVal > 0) {
            const LONG counter = static_cast<tessel::CKSMatrix*>(target.Get())->Counters()[static_cast<std::size_t>(old.lVal - 1)];
            LONG equal = 0;
            if (c.into == Into::Shared) target->FindEqualRecord(rec, &equal);
            if (tessel::CKSMatrix::RefCount(counter) == 1 && !tessel::CKSMatrix::IsFixed(counter) && equal != old.lVal)
              goes = old.lVal;
          }
        }
        if (empty && !c.keep.empty() && c.keep[i]) {
          // An empty record kept for the entries below it.
          EXPECT_EQ(target->AddNewRecord(), S_OK);
          placed[i] = Count(target);
          hr = link->AddData(parent, L(placed[i]));
        } else {
          hr = link->SetVectorRecord(parent, rec);
          if (hr == KS_S_EMPTY_ARGUMENT) {
            hr = S_OK;
          } else if (SUCCEEDED(hr)) {
            // The record referred to: the cell's only one, or the one the
            // detached record was stored as.
            if (c.link == Link::One) {
              _variant_t ref;
              link->GetData(parent, &ref);
              placed[i] = ref.lVal;
            } else {
              rec->GetInitRecord(&placed[i]);
            }
          }
        }
      }
      if (FAILED(hr)) return hr;
      if (hr != S_OK && result == S_OK) result = hr;
      if (goes) {
        for (std::size_t j = 0; j < i; ++j) {
          if (placed[j] == goes) {
            placed[j] = 0;
          } else if (placed[j] > goes) {
            --placed[j];
          }
        }
      }
    }
    return result;
  }

  static void ExpectLinksHold(IKSDataset* d, const char* name) {
    EXPECT_EQ(Var(Matrix(d, 1), 1)->VerifyLinks(), S_OK) << name;
  }

  // Arrays of the refusals: a bad record or parent after good ones.
  static constexpr LONG kOne[] = {1};
  static constexpr LONG kBadLast0[] = {1, 2, 3, 7, 4, 8, 5, 0};
  static constexpr LONG kBadLast9[] = {1, 2, 3, 7, 4, 8, 5, 9};
  static constexpr LONG kKeepLast[] = {0, 0, 0, 0, 0, 0, 0, 0, 1};

  ComPtr<IKSDataset> src_;
  ComPtr<IKSMatrix> sm_, otherSource_;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Without a link every record is appended, the empty ones too.
      {"plain", Into::Plain, Link::None, {1, 3, 5, 7, 4, 8, 2}, {}, {}},
      // A vector matrix of its own records; parent 4 refers to records
      // already. Empty records are not stored.
      {"vector", Into::Vector, Link::Many, {1, 2, 3, 7, 4, 8, 5, 6}, {1, 1, 2, 2, 3, 4, 4, 1}, {}},
      // Kept although empty: appended and referred to.
      {"vector kept", Into::Vector, Link::Many, {3, 1, 7, 3, 8}, {1, 1, 2, 3, 3}, {1, 0, 1, 0, 0}},
      {"vector single", Into::Vector, Link::One, {1, 3, 8}, {1, 2, 3}, {}},
      // Without a link, even into a matrix of shared records: appended as
      // AddRecord appends (fixed records, no search).
      {"shared top", Into::Shared, Link::None, {6, 1, 1}, {}, {}},
      // Shared records: equal ones within the copy and equal to the target's
      // records (the first of two equal ones) are referred to.
      {"shared", Into::Shared, Link::Many, {1, 2, 6, 3, 4, 1, 8, 7, 5}, {1, 2, 3, 1, 2, 3, 4, 4, 4}, {}},
      {"shared known", Into::Shared, Link::Many, {1, 2, 6, 3, 4, 1, 8, 7, 3}, {1, 2, 3, 1, 2, 3, 4, 4, 2}, {}, true},
      // Parent 4's single reference is replaced: the record it named goes
      // and the records after it move down, those of this copy too.
      {"vector single replaced", Into::Vector, Link::One, {5, 8, 1}, {4, 1, 4}, {}},
      {"shared single", Into::Shared, Link::One, {8, 1, 6, 2, 8}, {4, 1, 2, 3, 1}, {}, true},
      // Tables filled in before: kept as they are; a code past the table is
      // translated each time; 0 drops a value; two codes becoming one target
      // code keep it once.
      {"tables", Into::Vector, Link::Many, {1, 4, 5, 8, 2}, {1, 2, 3, 4, 4}, {}, false,
       {KS_CODE_UNKNOWN, KS_CODE_UNKNOWN, 0, 1}, {KS_CODE_UNKNOWN, 1, 1, KS_CODE_UNKNOWN}},
      // Records put together ahead of their turn (shared records) fill the
      // table with the codes they find as well.
      {"shared found ahead", Into::Shared, Link::Many, {3, 8, 4}, {1, 2, 3}, {}, false, {},
       {KS_CODE_UNKNOWN, 1, 1, 1, 1}},
      // A table entry naming a code the target's dictionary lacks: the value
      // is refused as a record refuses it, the copy goes on, the refusal is
      // the answer; in shared records the search is made without it.
      {"refused code", Into::Plain, Link::None, {4, 1, 8}, {}, {}, false, {KS_CODE_UNKNOWN, 99}, {}, KS_S_NOT_FOUND},
      {"refused code shared", Into::Shared, Link::Many, {4, 4, 1}, {1, 2, 3}, {}, false, {KS_CODE_UNKNOWN, 99}, {},
       KS_S_NOT_FOUND},
  };
  return cases;
}

}  // namespace

// Every case against the copy one record at a time: the same targets, the
// same places, the same tables; the links hold.
TEST_F(RecordCopy, CopiesAsClientsCopyOneRecordAtATime) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ComPtr<IKSDataset> many = Target(c.into, c.link), one = Target(c.into, c.link);
    ASSERT_EQ(Dump(many), Dump(one));
    Tables tm = StartTables(c), to = StartTables(c);
    std::vector<LONG> known(9, 0), placedMany, placedOne;
    EXPECT_EQ(CopyMany(many, c, tm, c.known ? &known : nullptr, placedMany), c.expected);
    EXPECT_EQ(CopyOneByOne(one, c, to, placedOne), c.expected);
    EXPECT_EQ(Dump(many), Dump(one));
    EXPECT_EQ(placedMany, placedOne);
    EXPECT_EQ(tm.pick, to.pick);
    EXPECT_EQ(tm.picks, to.picks);
    if (c.known) {
      // Each source record copied: where it went, or -1 when empty.
      for (std::size_t i = 0; i < c.records.size(); ++i) {
        const LONG r = c.records[i];
        EXPECT_EQ(known[static_cast<std::size_t>(r)], placedOne[i] ? placedOne[i] : -1) << r;
      }
      // A second copy of the same records refers to them again.
      std::vector<LONG> again;
      Tables tm2 = tm, to2 = to;
      EXPECT_EQ(CopyMany(many, c, tm2, &known, again), c.expected);
      EXPECT_EQ(CopyOneByOne(one, c, to2, placedOne), c.expected);
      EXPECT_EQ(Dump(many), Dump(one));
      EXPECT_EQ(again, placedOne);
    }
    ExpectLinksHold(many, c.name);
    ExpectLinksHold(one, c.name);
    EXPECT_EQ(Dump(many), Dump(one));
  }
}

// What the copy does, spelled out once for a matrix of shared records
// (the comparison above would pass if both paths went wrong the same way).
TEST_F(RecordCopy, SharedRecordsSpelledOut) {
  const Case& c = Cases()[5];
  ASSERT_STREQ(c.name, "shared");
  ComPtr<IKSDataset> d = Target(c.into, c.link);
  Tables t = StartTables(c);
  std::vector<LONG> placed;
  ASSERT_EQ(CopyMany(d, c, t, nullptr, placed), S_OK);
  // 1 and 2 are equal: one record 4; 6 is the first of the fixed records;
  // 3 and 7 (emptied by the value without text) are not stored.
  EXPECT_EQ(placed, (std::vector<LONG>{4, 4, 1, 0, 5, 4, 6, 0, 7}));
  ComPtr<IKSMatrix> vectors = Matrix(d, 2);
  EXPECT_EQ(Count(vectors), 7);
  auto cells = [&](LONG code) {
    std::string out;
    for (LONG r = 1; r <= Count(vectors); ++r) {
      _variant_t x;
      Var(vectors, code)->GetData(r, &x);
      out += (r > 1 ? ";" : "") + AsText(x);
    }
    return out;
  };
  // The single code: "бета" and "дельта" new to the target in the order
  // met (3, 4), "альфа" found (2), "гамма" found (1).
  EXPECT_EQ(cells(kPick + kTargetShift), "-;-;-;3;2;1;4");
  // The multi-valued codes: "z" found (1), "x", "y", "w" added as met.
  EXPECT_EQ(cells(kPicks + kTargetShift), "-;-;-;[1 2];[3];[4 3 1];-");
  // The missing mark of record 4's number is not copied, its value is.
  EXPECT_EQ(cells(1 + kTargetShift), "6;6;9;1;4;-;5");
  EXPECT_EQ(cells(kZeroPick + kTargetShift), "-;-;-;1;-;-;-");
  EXPECT_EQ(cells(kUnmapped), "-;-;-;-;-;-;-");
  EXPECT_EQ(t.pick, (std::vector<LONG>{KS_CODE_UNKNOWN, 2, 3, 1, 4}));
  EXPECT_EQ(t.picks, (std::vector<LONG>{KS_CODE_UNKNOWN, 2, 3, 1, 4}));
  // Counters: 1 referred to once (fixed mark beside it), 4 three times.
  const auto& counters = static_cast<tessel::CKSMatrix*>(vectors.Get())->Counters();
  ASSERT_EQ(counters.size(), 7u);
  EXPECT_EQ(tessel::CKSMatrix::RefCount(counters[0]), 1);
  EXPECT_EQ(tessel::CKSMatrix::RefCount(counters[3]), 3);
  // Parent 1 refers to 4 only (record 3 of the copy was empty), parent 4
  // to 6 and 7 (record 7 emptied).
  _variant_t refs;
  Var(Matrix(d, 1), 1)->GetData(1, &refs);
  EXPECT_EQ(AsText(refs), "[4]");
  Var(Matrix(d, 1), 1)->GetData(4, &refs);
  EXPECT_EQ(AsText(refs), "[6 7]");
}

// The copied target kept in a file: what the independent reader reads is
// what the copy one record at a time leaves, and a reload shows it again.
TEST_F(RecordCopy, CopiedTargetSavedAndReloaded) {
  for (const char* name : {"vector kept", "shared known"}) {
    SCOPED_TRACE(name);
    const Case& c = *std::find_if(Cases().begin(), Cases().end(), [&](const Case& k) { return std::string(k.name) == name; });
    ComPtr<IKSDataset> many = Target(c.into, c.link), one = Target(c.into, c.link);
    Tables tm = StartTables(c), to = StartTables(c);
    std::vector<LONG> known(9, 0), placedMany, placedOne;
    ASSERT_EQ(CopyMany(many, c, tm, c.known ? &known : nullptr, placedMany), S_OK);
    ASSERT_EQ(CopyOneByOne(one, c, to, placedOne), S_OK);
    const std::string before = Dump(many);
    const std::string tag = c.into == Into::Shared ? "shared" : "vector";
    const fs::path a = Data("many_" + tag + ".ks"), b = Data("one_" + tag + ".ks");
    ASSERT_EQ(many->Save(B(a.string())), S_OK);
    ASSERT_EQ(one->Save(B(b.string())), S_OK);
    int status = 0;
    auto readA = ReadWithPython(a, &status);
    ASSERT_EQ(status, 0) << readA["__raw__"];
    auto readB = ReadWithPython(b);
    readA.erase("__raw__");
    readB.erase("__raw__");
    EXPECT_GT(readA.size(), 20u);
    EXPECT_EQ(readA, readB);
    // Loaded from a copy: the saved dataset keeps its file.
    const fs::path c2 = Data("again_" + tag + ".ks");
    fs::copy_file(a, c2, fs::copy_options::overwrite_existing);
    ComPtr<IKSDataset> again = NewDataset();
    ASSERT_EQ(again->Load(B(c2.string())), S_OK);
    EXPECT_EQ(Dump(again), before);
    ExpectLinksHold(again, name);
    again = nullptr;
    many = nullptr;
    one = nullptr;
  }
}

// Refusals: nothing is stored, no dictionary value added, no table entry
// filled, no record placed.
TEST_F(RecordCopy, RefusalsDoNothing) {
  const Case& vector = Cases()[1];
  ASSERT_STREQ(vector.name, "vector");
  const Case& shared = Cases()[5];
  ASSERT_STREQ(shared.name, "shared");
  // The column into target variable `to` now comes from `from` (a column
  // of its own for a target not copied to yet).
  auto column = [](std::vector<KSCopyColumn>& cols, LONG from, LONG to) {
    for (KSCopyColumn& k : cols) {
      if (k.targetCode != to) continue;
      k.sourceCode = from;
      k.codes = nullptr;
      k.codeCount = 0;
      return &k;
    }
    KSCopyColumn k;
    k.sourceCode = from;
    k.targetCode = to;
    cols.push_back(k);
    return &cols.back();
  };
  static LONG table[5] = {KS_CODE_UNKNOWN, KS_CODE_UNKNOWN, KS_CODE_UNKNOWN, KS_CODE_UNKNOWN, KS_CODE_UNKNOWN};
  struct Refusal {
    const char* name;
    const Case* base;
    HRESULT expected;
    Tweak tweak;
  };
  const std::vector<Refusal> refusals = {
      {"cell types differ", &vector, E_NOTIMPL, [&](KSRecordCopy&, auto& cols) { column(cols, 1, 2 + kTargetShift); }},
      {"dictionary only in the target", &vector, E_NOTIMPL,
       [&](KSRecordCopy&, auto& cols) { column(cols, 4, kPick + kTargetShift); }},
      {"dictionary only in the source", &vector, E_NOTIMPL,
       [&](KSRecordCopy&, auto& cols) {
         KSCopyColumn* k = column(cols, kPick, 4 + kTargetShift);
         k->codes = table;
         k->codeCount = 5;
       }},
      {"codes for plain texts", &vector, E_NOTIMPL,
       [&](KSRecordCopy&, auto& cols) {
         KSCopyColumn* k = column(cols, 4, 4 + kTargetShift);
         k->codes = table;
         k->codeCount = 5;
       }},
      {"codes of another dictionary without a table", &vector, E_NOTIMPL,
       [&](KSRecordCopy&, auto& cols) {
         cols[kPick - 1].codes = nullptr;
         cols[kPick - 1].codeCount = 0;
       }},
      {"computed target", &vector, E_NOTIMPL, [&](KSRecordCopy&, auto& cols) { column(cols, 1, 31); }},
      {"back-link target", &vector, E_NOTIMPL, [&](KSRecordCopy&, auto& cols) { column(cols, 1, 10); }},
      {"vector source", &vector, E_NOTIMPL,
       [&](KSRecordCopy& copy, auto& cols) {
         // Single references are long cells like the target's numbers.
         copy.source = otherSource_.Get();
         copy.records = kOne;
         copy.count = 1;
         copy.parents = kOne;
         cols.clear();
         column(cols, 1, 1 + kTargetShift);
       }},
      {"unknown variable", &vector, E_INVALIDARG, [&](KSRecordCopy&, auto& cols) { column(cols, 99, kUnmapped); }},
      {"the same target twice", &vector, E_INVALIDARG, [&](KSRecordCopy&, auto& cols) { cols.push_back(cols[0]); }},
      {"record 0", &vector, E_INVALIDARG, [&](KSRecordCopy& copy, auto&) { copy.records = kBadLast0; }},
      {"record past the end", &vector, E_INVALIDARG, [&](KSRecordCopy& copy, auto&) { copy.records = kBadLast9; }},
      {"parent 0", &vector, E_INVALIDARG, [&](KSRecordCopy& copy, auto&) { copy.parents = kBadLast0; }},
      {"parent past the end", &vector, E_INVALIDARG, [&](KSRecordCopy& copy, auto&) { copy.parents = kBadLast9; }},
      {"negative count", &vector, E_INVALIDARG, [&](KSRecordCopy& copy, auto&) { copy.count = -1; }},
      {"negative code count", &vector, E_INVALIDARG, [&](KSRecordCopy&, auto& cols) { cols[kPick - 1].codeCount = -1; }},
      {"keep in shared records", &shared, E_INVALIDARG, [&](KSRecordCopy& copy, auto&) { copy.keep = kKeepLast; }},
      {"no source", &vector, KS_E_NULL_POINTER, [&](KSRecordCopy& copy, auto&) { copy.source = nullptr; }},
      {"no records", &vector, KS_E_NULL_POINTER, [&](KSRecordCopy& copy, auto&) { copy.records = nullptr; }},
      {"no parents", &vector, KS_E_NULL_POINTER, [&](KSRecordCopy& copy, auto&) { copy.parents = nullptr; }},
      {"no places", &vector, KS_E_NULL_POINTER, [&](KSRecordCopy& copy, auto&) { copy.placed = nullptr; }},
      {"no columns", &vector, KS_E_NULL_POINTER, [&](KSRecordCopy& copy, auto&) { copy.columns = nullptr; }},
      {"table without codes", &vector, E_INVALIDARG, [&](KSRecordCopy&, auto& cols) { cols[kPick - 1].codes = nullptr; }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ComPtr<IKSDataset> d = Target(r.base->into, r.base->link);
    // A computed variable beside the back link (10) of the vector matrix.
    ComPtr<IKSMatrix> vectors = Matrix(d, 2);
    LONG computed = 31;
    ComPtr<IKSVariable> f;
    ASSERT_EQ(vectors->AddVariable(&computed, VT_LONG | VT_FUNCTION, nullptr, f.Put()), S_OK);
    ASSERT_EQ(f->SetFormula(B("@11 * 2")), S_OK);
    // Another source: parents with single references.
    otherSource_ = Matrix(Target(Into::Vector, Link::One), 1);
    const std::string before = Dump(d);
    Tables t = StartTables(*r.base);
    const Tables start = t;
    std::vector<LONG> placed;
    EXPECT_EQ(CopyMany(d, *r.base, t, nullptr, placed, r.tweak), r.expected);
    EXPECT_EQ(Dump(d), before);
    EXPECT_EQ(t.pick, start.pick);
    EXPECT_EQ(t.picks, start.picks);
    for (LONG p : placed) EXPECT_EQ(p, -7);
  }
  ComPtr<IKSRecordCopy> copier;
  ComPtr<IKSDataset> d = Target(Into::Vector, Link::Many);
  ASSERT_EQ(Matrix(d, 2)->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(copier.Put())), S_OK);
  EXPECT_EQ(copier->CopyRecords(nullptr), KS_E_NULL_POINTER);
  // Nothing to copy: nothing done.
  KSRecordCopy none;
  none.source = sm_.Get();
  const std::string before = Dump(d);
  EXPECT_EQ(copier->CopyRecords(&none), S_OK);
  EXPECT_EQ(Dump(d), before);
}

// The references of many records: counts and references in order, room
// asked for when short, and the refusals.
TEST_F(RecordCopy, ReadVectorRefs) {
  ComPtr<IKSDataset> many = Target(Into::Vector, Link::Many), one = Target(Into::Vector, Link::One);
  ComPtr<IKSVariable> link = Var(Matrix(many, 1), 1);
  ASSERT_EQ(link->AddData(1, L(3)), S_OK);
  ASSERT_EQ(link->AddData(1, L(2)), S_OK);
  ASSERT_EQ(link->AddData(1, L(1)), S_OK);
  ComPtr<IKSRecordCopy> reader;
  ASSERT_EQ(Matrix(many, 1)->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(reader.Put())), S_OK);
  const LONG records[] = {4, 1, 2, 4};
  LONG counts[4] = {-1, -1, -1, -1}, refs[8] = {}, total = -1;
  ASSERT_EQ(reader->ReadVectorRefs(1, 4, records, counts, refs, 8, &total), S_OK);
  EXPECT_EQ(std::vector<LONG>(counts, counts + 4), (std::vector<LONG>{2, 3, 0, 2}));
  EXPECT_EQ(total, 7);
  EXPECT_EQ(std::vector<LONG>(refs, refs + 7), (std::vector<LONG>{1, 3, 3, 2, 1, 1, 3}));
  // Short of room: the counts and the total, then again with room.
  std::fill(counts, counts + 4, -1);
  EXPECT_EQ(reader->ReadVectorRefs(1, 4, records, counts, refs, 6, &total), S_FALSE);
  EXPECT_EQ(total, 7);
  EXPECT_EQ(std::vector<LONG>(counts, counts + 4), (std::vector<LONG>{2, 3, 0, 2}));
  EXPECT_EQ(reader->ReadVectorRefs(1, 4, records, counts, nullptr, 0, &total), S_FALSE);
  EXPECT_EQ(total, 7);
  EXPECT_EQ(reader->ReadVectorRefs(1, 1, records + 2, counts, nullptr, 0, &total), S_OK);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(reader->ReadVectorRefs(1, 0, nullptr, nullptr, nullptr, 0, &total), S_OK);
  // A single reference per record.
  ComPtr<IKSRecordCopy> single;
  ASSERT_EQ(Matrix(one, 1)->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(single.Put())), S_OK);
  ASSERT_EQ(single->ReadVectorRefs(1, 4, records, counts, refs, 8, &total), S_OK);
  EXPECT_EQ(std::vector<LONG>(counts, counts + 4), (std::vector<LONG>{1, 0, 0, 1}));
  EXPECT_EQ(total, 2);
  EXPECT_EQ(refs[0], 1);
  EXPECT_EQ(refs[1], 1);
  // Refusals.
  ComPtr<IKSRecordCopy> vectors;
  ASSERT_EQ(Matrix(many, 2)->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(vectors.Put())), S_OK);
  const LONG first[] = {1}, zero[] = {0}, past[] = {5};
  EXPECT_EQ(vectors->ReadVectorRefs(11, 1, first, counts, refs, 8, &total), KS_S_NOT_VECTOR);
  EXPECT_EQ(reader->ReadVectorRefs(99, 1, first, counts, refs, 8, &total), KS_E_BAD_INDEX);
  EXPECT_EQ(reader->ReadVectorRefs(1, 1, zero, counts, refs, 8, &total), KS_E_BAD_INDEX);
  EXPECT_EQ(reader->ReadVectorRefs(1, 1, past, counts, refs, 8, &total), KS_E_BAD_INDEX);
  EXPECT_EQ(reader->ReadVectorRefs(1, 1, first, counts, refs, 8, nullptr), KS_E_NULL_POINTER);
  EXPECT_EQ(reader->ReadVectorRefs(1, 1, nullptr, counts, refs, 8, &total), KS_E_NULL_POINTER);
  EXPECT_EQ(reader->ReadVectorRefs(1, 1, first, counts, nullptr, 8, &total), KS_E_NULL_POINTER);
}

// The references of several vector variables at once: per variable and
// record what ReadVectorRefs of each gives, in that order; room asked for
// when short; the refusals. Fetching cells ahead reads and changes nothing,
// whatever it is given.
TEST_F(RecordCopy, ReadManyVectorRefsAndPrefetchCells) {
  ComPtr<IKSDataset> d = Target(Into::Vector, Link::Many);
  ComPtr<IKSMatrix> parents = Matrix(d, 1);
  LONG vcode = 2, mcode = 4, plainCode = 3;
  ComPtr<IKSVariable> second, plain;
  ASSERT_EQ(parents->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR | VT_LONG | VT_MULTI_DATA, B("Разделы"),
                                       second.Put()),
            S_OK);
  ASSERT_EQ(parents->AddVariable(&plainCode, VT_LONG, nullptr, plain.Put()), S_OK);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(Matrix(d, mcode)->AddNewRecord(), S_OK);
  ComPtr<IKSVariable> first = Var(parents, 1);
  for (LONG ref : {3, 2, 1}) ASSERT_EQ(first->AddData(1, L(ref)), S_OK);
  ASSERT_EQ(first->AddData(3, L(2)), S_OK);
  for (LONG ref : {2, 3}) ASSERT_EQ(second->AddData(4, L(ref)), S_OK);
  ASSERT_EQ(second->AddData(1, L(1)), S_OK);
  ASSERT_EQ(plain->SetData(2, L(5)), S_OK);
  ComPtr<IKSRecordCopy> reader;
  ASSERT_EQ(parents->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(reader.Put())), S_OK);
  const LONG records[] = {4, 1, 2, 3, 4};
  const LONG codes[] = {2, 1};
  // What ReadVectorRefs gives variable after variable.
  std::vector<LONG> wantCounts, wantRefs;
  for (LONG code : codes) {
    LONG counts[5] = {}, refs[8] = {}, total = 0;
    ASSERT_EQ(reader->ReadVectorRefs(code, 5, records, counts, refs, 8, &total), S_OK);
    wantCounts.insert(wantCounts.end(), counts, counts + 5);
    wantRefs.insert(wantRefs.end(), refs, refs + total);
  }
  const auto all = static_cast<LONG>(wantRefs.size());
  ASSERT_GE(all, 10);
  LONG counts[10], refs[16], total = -1;
  std::fill(counts, counts + 10, -1);
  ASSERT_EQ(reader->ReadManyVectorRefs(2, codes, 5, records, counts, refs, 16, &total), S_OK);
  EXPECT_EQ(std::vector<LONG>(counts, counts + 10), wantCounts);
  EXPECT_EQ(total, all);
  EXPECT_EQ(std::vector<LONG>(refs, refs + all), wantRefs);
  // Short of room: the counts and the total.
  std::fill(counts, counts + 10, -1);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, codes, 5, records, counts, refs, all - 1, &total), S_FALSE);
  EXPECT_EQ(total, all);
  EXPECT_EQ(std::vector<LONG>(counts, counts + 10), wantCounts);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, codes, 5, records, counts, nullptr, 0, &total), S_FALSE);
  EXPECT_EQ(reader->ReadManyVectorRefs(0, nullptr, 5, records, nullptr, nullptr, 0, &total), S_OK);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, codes, 0, nullptr, nullptr, nullptr, 0, &total), S_OK);
  EXPECT_EQ(total, 0);
  // Refusals: a variable that is not a vector variable, a variable or a
  // record that does not exist, missing pointers.
  const LONG withPlain[] = {1, plainCode}, withUnknown[] = {1, 99}, past[] = {1, 5};
  total = -1;
  EXPECT_EQ(reader->ReadManyVectorRefs(2, withPlain, 1, records, counts, refs, 16, &total), KS_S_NOT_VECTOR);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, withUnknown, 1, records, counts, refs, 16, &total), KS_E_BAD_INDEX);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, codes, 2, past, counts, refs, 16, &total), KS_E_BAD_INDEX);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, codes, 1, records, counts, refs, 16, nullptr), KS_E_NULL_POINTER);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, nullptr, 1, records, counts, refs, 16, &total), KS_E_NULL_POINTER);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, codes, 1, records, nullptr, refs, 16, &total), KS_E_NULL_POINTER);
  EXPECT_EQ(reader->ReadManyVectorRefs(2, codes, 1, nullptr, counts, refs, 16, &total), KS_E_NULL_POINTER);
  // Fetching ahead: vector, plain, unknown variables; records in and out of
  // range.
  const std::string before = Dump(d);
  const LONG anyCodes[] = {1, 2, 3, 99, 0, -4};
  const LONG anyRecords[] = {1, 4, 0, 5, -1, 1000000};
  EXPECT_EQ(reader->PrefetchCells(6, anyCodes, 6, anyRecords), S_OK);
  EXPECT_EQ(reader->PrefetchCells(0, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(reader->PrefetchCells(1, nullptr, 1, anyRecords), KS_E_NULL_POINTER);
  EXPECT_EQ(reader->PrefetchCells(1, anyCodes, 1, nullptr), KS_E_NULL_POINTER);
  EXPECT_EQ(Dump(d), before);
}

// The users of the link variable learn of the references a copy adds: a
// context over the parents that reads through the link gives the new answer.
TEST_F(RecordCopy, ContextsOverTheParentsFollowACopy) {
  for (const Case* c : {&Cases()[1], &Cases()[5]}) {
    SCOPED_TRACE(c->name);
    ComPtr<IKSDataset> d = Target(c->into, c->link);
    ComPtr<IKSContextManager> cm;
    ASSERT_EQ(Matrix(d, 1)->GetContextManager(cm.Put()), S_OK);
    LONG code = 0, count = -1;
    // Parents with an entry whose number is 5 (source record 5).
    ASSERT_EQ(cm->AddContext(&code, nullptr, B("@1.11{5}"), &count), S_OK);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(cm->AddContextToCurrent(code, CMF_INCURRENT_AND, &count), S_OK);
    EXPECT_EQ(count, 0);
    Tables t = StartTables(*c);
    std::vector<LONG> placed;
    ASSERT_EQ(CopyMany(d, *c, t, nullptr, placed), S_OK);
    LONG flags = 0;
    ASSERT_EQ(cm->GetContext(code, nullptr, nullptr, &flags, nullptr), S_OK);
    EXPECT_TRUE(flags & CMF_RECALCULATE);
    ASSERT_EQ(cm->UpdateCurrentContext(), S_OK);
    LONG in = 0;
    for (LONG r = 1; r <= 4; ++r) {
      ASSERT_EQ(cm->IsRecordInCurrent(r, &in), S_OK);
      EXPECT_EQ(in, r == 4 ? 1 : 0) << r;
    }
  }
}

// A record whose counter is at its limit takes no further reference: the
// copy stops there as SetVectorRecord fails there; the records before it
// stay stored and placed, the rest are not placed.
TEST_F(RecordCopy, FullCounterStopsTheCopy) {
  Case c{"full counter", Into::Shared, Link::Many, {1, 6, 8}, {1, 2, 3}, {}};
  c.expected = DISP_E_OVERFLOW;
  ComPtr<IKSDataset> many = Target(c.into, c.link), one = Target(c.into, c.link);
  for (IKSDataset* d : {many.Get(), one.Get()}) {
    auto* vectors = static_cast<tessel::CKSMatrix*>(Matrix(d, 2).Get());
    std::vector<LONG> counters = vectors->Counters();
    counters[0] = tessel::CKSMatrix::kMaxReferences | tessel::CKSMatrix::kFixedRecord;
    vectors->ReplaceLoadedCounters(counters);
  }
  Tables tm = StartTables(c), to = StartTables(c);
  std::vector<LONG> known(9, 0), placedMany, placedOne;
  EXPECT_EQ(CopyMany(many, c, tm, &known, placedMany), DISP_E_OVERFLOW);
  EXPECT_EQ(CopyOneByOne(one, c, to, placedOne), DISP_E_OVERFLOW);
  EXPECT_EQ(placedMany, (std::vector<LONG>{4, 0, 0}));
  EXPECT_EQ(Dump(many), Dump(one));
  EXPECT_EQ(known[1], 4);
  EXPECT_EQ(known[6], 0);
  EXPECT_EQ(known[8], 0);
}

// One record at a time: a detached record stored under a parent whose single
// reference it replaces tells where it stands once the record it replaced
// is gone (the records after that one moved down), and can be changed and
// stored again from there.
TEST_F(RecordCopy, DetachedRecordReplacingASingleReference) {
  struct Expect {
    Into into;
    LONG stored;  // where the new record stands
    LONG count;   // vector records after the replacement
  };
  // Plain vector records: record 1 goes (3 records stay); shared ones: the
  // parent's own record 4 goes (the three fixed records stay).
  for (const Expect& e : {Expect{Into::Vector, 3, 3}, Expect{Into::Shared, 4, 4}}) {

    SCOPED_TRACE(e.into == Into::Vector ? "vector" : "shared");
    ComPtr<IKSDataset> d = Target(e.into, Link::One);
    ComPtr<IKSMatrix> vectors = Matrix(d, 2);
    ComPtr<IKSVariable> link = Var(Matrix(d, 1), 1);
    ComPtr<IKSRecord> rec;
    ASSERT_EQ(vectors->CreateRecord(rec.Put()), S_OK);
    ASSERT_EQ(rec->SetData(1 + kTargetShift, L(5)), S_OK);
    ASSERT_EQ(link->SetVectorRecord(4, rec), S_OK);
    EXPECT_EQ(Count(vectors), e.count);
    _variant_t ref;
    link->GetData(4, &ref);
    EXPECT_EQ(ref.lVal, e.stored);
    LONG init = 0, refIndex = 0, parent = 0;
    rec->GetInitRecord(&init);
    rec->GetRefIndex(&refIndex);
    rec->GetParentRecord(&parent);
    EXPECT_EQ(init, e.stored);
    EXPECT_EQ(refIndex, 1);
    EXPECT_EQ(parent, 4);
    // Changed and stored again: the same record (or its new equal) holds it.
    ASSERT_EQ(rec->SetData(1 + kTargetShift, L(55)), S_OK);
    ASSERT_EQ(link->SetVectorRecord(4, rec), S_OK);
    _variant_t number;
    link->GetData(4, &ref);
    Var(vectors, 1 + kTargetShift)->GetData(ref.lVal, &number);
    EXPECT_EQ(number.lVal, 55);
    EXPECT_EQ(Count(vectors), e.count);
    ExpectLinksHold(d, "replaced");
  }
}

// The table of records copied before is consulted first: an entry is
// referred to as it stands, without a search, and -1 stores nothing.
TEST_F(RecordCopy, KnownRecordsAreReferredToWithoutASearch) {
  Case c{"known", Into::Shared, Link::Many, {5, 1}, {1, 2}, {}};
  ComPtr<IKSDataset> d = Target(c.into, c.link);
  Tables t = StartTables(c);
  std::vector<LONG> known(9, 0), placed;
  known[5] = 3;   // not equal to record 5 of the source, but trusted
  known[1] = -1;  // stored as nothing before
  const std::string before = Dump(d);
  ASSERT_EQ(CopyMany(d, c, t, &known, placed), S_OK);
  EXPECT_EQ(placed, (std::vector<LONG>{3, 0}));
  EXPECT_EQ(Count(Matrix(d, 2)), 3);
  _variant_t refs;
  Var(Matrix(d, 1), 1)->GetData(1, &refs);
  EXPECT_EQ(AsText(refs), "[3]");
  Var(Matrix(d, 1), 1)->GetData(2, &refs);
  EXPECT_EQ(AsText(refs), "-");
  // Nothing was translated either.
  EXPECT_EQ(t.pick, StartTables(c).pick);
}

// The first copy into a matrix of shared records builds the matrix's index
// of its records by content, with a step after each column and between the
// passes of the build. An abort at a step in the middle of the build ends
// the copy with KS_E_ABORTED and nothing done; the copy asked again then
// stores what a copy without the stop stores.
TEST_F(RecordCopy, AbortWhileTheIndexIsBuiltChangesNothing) {
  const Case& c = Cases()[5];
  ASSERT_STREQ(c.name, "shared");
  // The steps of a copy run to its end, on a twin.
  ComPtr<IKSDataset> twin = Target(c.into, c.link);
  ComPtr<EventSink> counted = Listen(twin);
  Tables twinTables = StartTables(c);
  std::vector<LONG> twinPlaced;
  ASSERT_EQ(CopyMany(twin, c, twinTables, nullptr, twinPlaced), S_OK);
  const LONG steps = counted->steps;
  ASSERT_GE(steps, 3);

  ComPtr<IKSDataset> d = Target(c.into, c.link);
  ComPtr<EventSink> sink = Listen(d);
  sink->abortAtStep = (steps + 1) / 2;
  const std::string before = Dump(d);
  Tables t = StartTables(c);
  std::vector<LONG> placed;
  EXPECT_EQ(CopyMany(d, c, t, nullptr, placed), KS_E_ABORTED);
  EXPECT_EQ(sink->steps, sink->abortAtStep);
  EXPECT_EQ(placed, std::vector<LONG>(c.records.size(), 0));
  EXPECT_EQ(Dump(d), before);
  EXPECT_EQ(t.pick, StartTables(c).pick);
  EXPECT_EQ(t.picks, StartTables(c).picks);
  ExpectLinksHold(d, "stopped");

  sink->abortAtStep = 0;
  ASSERT_EQ(CopyMany(d, c, t, nullptr, placed), S_OK);
  EXPECT_EQ(placed, twinPlaced);
  EXPECT_EQ(Dump(d), Dump(twin));
}

// Every "step" of an event log comes after a "count", and each count is
// followed by exactly that many steps.
void ExpectStepsAsAnnounced(const std::vector<std::string>& log) {
  LONG left = 0;
  bool announced = false;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("count ", 0) == 0) {
      EXPECT_EQ(left, 0) << "steps left of the count before event " << i + 1;
      left = std::stol(log[i].substr(6));
      announced = true;
    } else if (log[i] == "step") {
      EXPECT_GT(left, 0) << "a step without a count left, event " << i + 1;
      --left;
    }
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(left, 0) << "steps left of the last count";
}

// A copy into a target just read from its file, whose columns hold exactly
// its records: the columns make room for the records the copy brings (and
// a matrix of shared records builds its index), each with steps, before any
// record is stored. Stopped at any step, the copy ends with KS_E_ABORTED
// and the target as it was; asked again, it stores what a copy without a
// stop stores.
TEST_F(RecordCopy, EveryStepOfACopyComesBeforeItStoresAnything) {
  for (const char* name : {"plain", "vector", "shared"}) {
    SCOPED_TRACE(name);
    const Case& c =
        *std::find_if(Cases().begin(), Cases().end(), [&](const Case& k) { return k.name == std::string(name); });
    const fs::path file = Data(std::string("target-") + name + ".ks");
    {
      ComPtr<IKSDataset> made = Target(c.into, c.link);
      ASSERT_EQ(made->Save(B(file.string())), S_OK);
      session_->RemoveDataset(made);
    }
    // Each dataset reads a copy of its own (a file stays with the dataset
    // that read it).
    int copies = 0;
    auto reread = [&] {
      const fs::path copy = Data(std::string("copy-") + std::to_string(++copies) + "-" + name + ".ks");
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
      ComPtr<IKSDataset> d = NewDataset();
      EXPECT_EQ(d->Load(B(copy.string())), S_OK);
      return d;
    };
    // The steps of a copy run to its end.
    ComPtr<IKSDataset> twin = reread();
    ComPtr<EventSink> counted = Listen(twin);
    Tables twinTables = StartTables(c);
    std::vector<LONG> twinPlaced;
    ASSERT_EQ(CopyMany(twin, c, twinTables, nullptr, twinPlaced), S_OK);
    const LONG steps = counted->steps;
    EXPECT_GE(steps, 1);
    // Every step comes within a count announced before it (the room's, the
    // index's), exactly as many as announced, so that a client moves its
    // bar at each and fills it.
    ExpectStepsAsAnnounced(counted->log);
    for (LONG k = 1; k <= steps; ++k) {
      ComPtr<IKSDataset> d = reread();
      ComPtr<EventSink> sink = Listen(d);
      sink->abortAtStep = k;
      const std::string before = Dump(d);
      Tables t = StartTables(c);
      std::vector<LONG> placed;
      EXPECT_EQ(CopyMany(d, c, t, nullptr, placed), KS_E_ABORTED) << "step " << k;
      EXPECT_EQ(placed, std::vector<LONG>(c.records.size(), 0)) << "step " << k;
      EXPECT_EQ(Dump(d), before) << "step " << k;
      EXPECT_EQ(t.pick, StartTables(c).pick) << "step " << k;
      sink->abortAtStep = 0;
      ASSERT_EQ(CopyMany(d, c, t, nullptr, placed), S_OK) << "step " << k;
      EXPECT_EQ(placed, twinPlaced) << "step " << k;
      EXPECT_EQ(Dump(d), Dump(twin)) << "step " << k;
      // (The check of the links drops vector records nothing refers to.)
      ExpectLinksHold(d, name);
      session_->RemoveDataset(d);
    }
    session_->RemoveDataset(twin);
  }
}

// Entries of a matrix of shared records given to another parent record
// (IKSRecordShare): for each way of taking a record, the same references,
// counters and records as SetVectorRecord of the detached record a client
// would store, on a twin dataset. The fixed records 1 and 2 are equal; 4 is
// referred to by parent 1 only and then released while the matrix holds
// released records back; 5 is a fixed record equal to fixed record 3; 6,
// referred to by parent 1, has a missing mark; 7 is empty.
TEST_F(RecordCopy, SharedRecordsGivenToAnotherParent) {
  auto build = [&] {
    ComPtr<IKSDataset> d = Target(Into::Shared, Link::Many);
    ComPtr<IKSMatrix> vectors = Matrix(d, 2);
    ComPtr<IKSVariable> link = Var(Matrix(d, 1), 1);
    auto make = [&](LONG number, const char* text, LONG pick) {
      ComPtr<IKSRecord> rec;
      EXPECT_EQ(vectors->CreateRecord(rec.Put()), S_OK);
      EXPECT_EQ(rec->SetData(1 + kTargetShift, L(number)), S_OK);
      if (text) EXPECT_EQ(rec->SetData(4 + kTargetShift, S(text)), S_OK);
      if (pick) EXPECT_EQ(rec->SetData(kPicks + kTargetShift, Array({L(pick)})), S_OK);
      return rec;
    };
    EXPECT_EQ(link->SetVectorRecord(1, make(40, "четвертый", 1)), S_OK);  // 4
    EXPECT_EQ(vectors->AddRecord(make(9, "иной", 0)), S_OK);              // 5: equal to 3
    EXPECT_EQ(link->SetVectorRecord(1, make(60, nullptr, 0)), S_OK);      // 6
    EXPECT_EQ(Var(vectors, 1 + kTargetShift)->SetMissingData(6), S_OK);
    EXPECT_EQ(vectors->AddNewRecord(), S_OK);  // 7
    EXPECT_EQ(Count(vectors), 7);
    EXPECT_EQ(vectors->SetFlags(MF_KEEP_RELEASED), S_OK);
    return d;
  };
  const std::vector<LONG> records{1, 2, 3, 5, 6, 7, 4, 1};
  for (LONG how : {KS_SHARE_AS_READ, KS_SHARE_AS_NEW, KS_SHARE_AS_COPY}) {
    SCOPED_TRACE(how);
    ComPtr<IKSDataset> server = build(), client = build();
    ASSERT_EQ(Dump(server), Dump(client));
    // The client's way: a detached record per entry, stored by
    // SetVectorRecord.
    auto store = [&](IKSDataset* d, LONG record) -> LONG {
      ComPtr<IKSMatrix> vectors = Matrix(d, 2);
      ComPtr<IKSVariable> link = Var(Matrix(d, 1), 1);
      ComPtr<IKSRecord> rec;
      EXPECT_EQ(vectors->CreateRecord(rec.Put()), S_OK);
      if (how == KS_SHARE_AS_COPY) {
        ComPtr<IKSVariable> v;
        for (HRESULT hv = vectors->GetFirstVariable(v.Put()); hv == S_OK && v; hv = vectors->GetNextVariable(v.Put())) {
          LONG code = 0, type = 0;
          v->GetCode(&code);
          v->GetType(&type);
          _variant_t x;
          EXPECT_EQ(v->GetData(record, &x), S_OK);
          if (x.vt == VT_EMPTY) continue;
          if (!(type & VT_MULTI_DATA)) {
            EXPECT_EQ(rec->SetData(code, x), S_OK);
            continue;
          }
          std::vector<_variant_t> values;
          if (x.vt & VT_ARRAY) {
            for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(x.parray)); ++i) {
              _variant_t e;
              SafeArrayGetElement(x.parray, &i, &e);
              values.push_back(e);
            }
          } else {
            values.push_back(x);
          }
          for (const _variant_t& e : values) EXPECT_EQ(rec->AddData(code, e), S_OK);
        }
      } else {
        IKSRecord* p = rec.Get();
        EXPECT_EQ(vectors->InitRecord(record, &p), S_OK);
        if (how == KS_SHARE_AS_NEW) EXPECT_EQ(rec->SetInitRecord(0), S_OK);
      }
      const HRESULT hr = link->SetVectorRecord(2, rec);
      if (hr == KS_S_EMPTY_ARGUMENT) return 0;
      EXPECT_EQ(hr, S_OK);
      LONG placed = 0;
      rec->GetInitRecord(&placed);
      return placed;
    };
    // Record 4 loses its only reference and is held back released.
    for (IKSDataset* d : {server.Get(), client.Get()}) {
      EXPECT_EQ(Var(Matrix(d, 1), 1)->RemoveDataByIndex(1, 1), S_OK);
      EXPECT_EQ(Count(Matrix(d, 2)), 7);
    }
    std::vector<LONG> expected;
    for (LONG r : records) expected.push_back(store(client, r));
    ComPtr<IKSRecordShare> sharer;
    ASSERT_EQ(Matrix(server, 2)->QueryInterface(IKSRecordShare::kIid, reinterpret_cast<void**>(sharer.Put())), S_OK);
    ComPtr<IKSVariable> link = Var(Matrix(server, 1), 1);
    std::vector<LONG> placed(records.size(), -7), stops;
    for (std::size_t at = 0; at < records.size();) {
      LONG done = -1;
      ASSERT_EQ(sharer->ShareRecords(link, 2, static_cast<LONG>(records.size() - at), records.data() + at, how,
                                     placed.data() + at, &done),
                S_OK);
      at += static_cast<std::size_t>(done);
      if (at < records.size()) {
        stops.push_back(records[at]);
        placed[at] = store(server, records[at]);
        ++at;
      }
    }
    EXPECT_EQ(placed, expected);
    EXPECT_EQ(Dump(server), Dump(client));
    // A copy value by value drops the missing mark: record 6 is left to the
    // client; the released record 4 is found again only as read.
    if (how == KS_SHARE_AS_READ) EXPECT_EQ(stops, std::vector<LONG>{});
    if (how == KS_SHARE_AS_NEW) EXPECT_EQ(stops, std::vector<LONG>{4});
    if (how == KS_SHARE_AS_COPY) EXPECT_EQ(stops, (std::vector<LONG>{6, 4}));
  }
  // Refusals: nothing done.
  ComPtr<IKSDataset> d = build();
  const std::string before = Dump(d);
  ComPtr<IKSRecordShare> sharer;
  ASSERT_EQ(Matrix(d, 2)->QueryInterface(IKSRecordShare::kIid, reinterpret_cast<void**>(sharer.Put())), S_OK);
  ComPtr<IKSVariable> link = Var(Matrix(d, 1), 1);
  LONG placed[2] = {0, 0}, done = -1;
  const LONG two[2] = {1, 3};
  EXPECT_EQ(sharer->ShareRecords(link, 9, 2, two, KS_SHARE_AS_NEW, placed, &done), E_INVALIDARG);
  EXPECT_EQ(sharer->ShareRecords(link, 2, 2, two, 7, placed, &done), E_INVALIDARG);
  const LONG outside[1] = {99};
  EXPECT_EQ(sharer->ShareRecords(link, 2, 1, outside, KS_SHARE_AS_NEW, placed, &done), E_INVALIDARG);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(Dump(d), before);
  ComPtr<IKSDataset> plain = Target(Into::Vector, Link::Many);
  ComPtr<IKSRecordShare> notShared;
  ASSERT_EQ(Matrix(plain, 2)->QueryInterface(IKSRecordShare::kIid, reinterpret_cast<void**>(notShared.Put())), S_OK);
  EXPECT_EQ(notShared->ShareRecords(Var(Matrix(plain, 1), 1), 2, 2, two, KS_SHARE_AS_READ, placed, &done), E_NOTIMPL);
}
