// LinksOptimization, VerifyLinks and a save/load round trip on a register
// whose yearly records were entered in random order: every card keeps exactly
// its data (a full dump before and after), and after the optimisation each
// card's yearly records stand together, in the card's order.
#include <random>

#include "com/safearray.h"
#include "test_support.h"

using namespace ks_test;

namespace {

_variant_t Refs(const std::vector<LONG>& refs) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(refs.size()));
  for (LONG i = 0; i < static_cast<LONG>(refs.size()); ++i) {
    _variant_t e(refs[i]);
    SafeArrayPutElement(psa, &i, &e);
  }
  _variant_t r;
  r.vt = VT_ARRAY;
  r.parray = psa;
  return r;
}

std::vector<LONG> Longs(IKSVariable* v, LONG rec) {
  _variant_t x;
  EXPECT_EQ(v->GetData(rec, &x), S_OK);
  std::vector<LONG> out;
  if (x.vt == VT_I4) out.push_back(x.lVal);
  if (x.vt == VT_ARRAY)
    for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(x.parray)); ++i) {
      _variant_t e;
      SafeArrayGetElement(x.parray, &i, &e);
      out.push_back(e.lVal);
    }
  return out;
}

LONG Count(IKSMatrix* m) {
  LONG n = 0;
  m->GetRecordsCount(&n);
  return n;
}

// Cards (matrix 1: id, link to years) -> yearly records (year, back link,
// link to lab records) -> lab records (value, back link).
struct Register {
  ComPtr<IKSDataset> d;
  ComPtr<IKSMatrix> cards, years, labs;
  ComPtr<IKSVariable> id, toYears, year, yearBack, toLabs, value, labBack;

  void Open(IKSDataset* dataset) {
    d = dataset;
    ASSERT_EQ(d->GetMatrix(1, cards.Put()), S_OK);
    ASSERT_EQ(cards->GetVariable(1, toYears.Put()), S_OK);
    ASSERT_EQ(cards->GetVariable(2, id.Put()), S_OK);
    ASSERT_EQ(toYears->GetVectorMatrix(years.Put()), S_OK);
    ASSERT_EQ(years->GetVariable(1, toLabs.Put()), S_OK);
    ASSERT_EQ(years->GetVariable(2, year.Put()), S_OK);
    ASSERT_EQ(toLabs->GetVectorMatrix(labs.Put()), S_OK);
    ASSERT_EQ(labs->GetVariable(1, value.Put()), S_OK);
    ASSERT_EQ(years->GetBackLinkVariable(yearBack.Put()), S_OK);
    ASSERT_EQ(labs->GetBackLinkVariable(labBack.Put()), S_OK);
  }

  // Every card with its years (in the card's order) and their lab values;
  // back links must point at the record that refers.
  std::string Dump() {
    std::string out;
    for (LONG c = 1; c <= Count(cards); ++c) {
      out += "card " + std::to_string(Longs(id, c).at(0)) + ":";
      for (LONG y : Longs(toYears, c)) {
        EXPECT_EQ(Longs(yearBack, y), std::vector<LONG>{c}) << "year record " << y;
        out += " " + std::to_string(Longs(year, y).at(0)) + "[";
        for (LONG l : Longs(toLabs, y)) {
          EXPECT_EQ(Longs(labBack, l), std::vector<LONG>{y}) << "lab record " << l;
          out += std::to_string(Longs(value, l).at(0)) + " ";
        }
        out += "]";
      }
      out += "\n";
    }
    return out;
  }
};

class LinksDump : public DataServerTest {
 protected:
  void Build(unsigned seed, Register* r) {
    ComPtr<IKSDataset> d = NewDataset();
    LONG code = 1;
    ComPtr<IKSMatrix> cards;
    ASSERT_EQ(d->AddMatrix(&code, B("Карты"), cards.Put()), S_OK);
    LONG vcode = 1, mcode = 0;
    ComPtr<IKSVariable> toYears;
    ASSERT_EQ(cards->AddVectorVariable(&vcode, &mcode, 0x501, B("Динамика"), toYears.Put()), S_OK);
    code = 2;
    ComPtr<IKSVariable> id;
    ASSERT_EQ(cards->AddVariable(&code, VT_LONG, B("Номер"), id.Put()), S_OK);
    ComPtr<IKSMatrix> years;
    ASSERT_EQ(d->GetMatrix(mcode, years.Put()), S_OK);
    LONG lcode = 1, lmcode = 0;
    ComPtr<IKSVariable> toLabs;
    ASSERT_EQ(years->AddVectorVariable(&lcode, &lmcode, 0x501, B("Анализы"), toLabs.Put()), S_OK);
    code = 2;
    ComPtr<IKSVariable> year;
    ASSERT_EQ(years->AddVariable(&code, VT_LONG, B("Год"), year.Put()), S_OK);
    LONG b = 0;
    ASSERT_EQ(years->CreateBackLink(&b), S_OK);
    ComPtr<IKSMatrix> labs;
    ASSERT_EQ(d->GetMatrix(lmcode, labs.Put()), S_OK);
    code = 1;
    ComPtr<IKSVariable> value;
    ASSERT_EQ(labs->AddVariable(&code, VT_LONG, B("Значение"), value.Put()), S_OK);
    ASSERT_EQ(labs->CreateBackLink(&b), S_OK);

    std::mt19937 rng(seed);
    const LONG kCards = 60;
    for (LONG c = 1; c <= kCards; ++c) {
      ASSERT_EQ(cards->AddNewRecord(), S_OK);
      ASSERT_EQ(id->SetData(c, L(1000 + c)), S_OK);
    }
    // Yearly records of all cards, entered in random order.
    std::vector<std::pair<LONG, LONG>> entries;  // card, year
    for (LONG c = 1; c <= kCards; ++c) {
      LONG n = 1 + static_cast<LONG>(rng() % 6);
      for (LONG k = 0; k < n; ++k) entries.emplace_back(c, 2000 + k);
    }
    std::shuffle(entries.begin(), entries.end(), rng);
    std::vector<std::vector<LONG>> yearsOf(kCards + 1);
    for (auto [c, y] : entries) {
      ASSERT_EQ(years->AddNewRecord(), S_OK);
      LONG rec = Count(years);
      ASSERT_EQ(year->SetData(rec, L(y)), S_OK);
      yearsOf[c].push_back(rec);
    }
    // Each card refers to its years in year order.
    for (LONG c = 1; c <= kCards; ++c) {
      std::sort(yearsOf[c].begin(), yearsOf[c].end(), [&](LONG a, LONG z) {
        return Longs(year, a).at(0) < Longs(year, z).at(0);
      });
      ASSERT_EQ(toYears->SetData(c, Refs(yearsOf[c])), S_OK);
    }
    // Lab records of random yearly records, also in random order.
    std::vector<LONG> owners;
    for (LONG y = 1; y <= Count(years); ++y)
      for (LONG k = static_cast<LONG>(rng() % 4); k > 0; --k) owners.push_back(y);
    std::shuffle(owners.begin(), owners.end(), rng);
    std::vector<std::vector<LONG>> labsOf(Count(years) + 1);
    for (LONG owner : owners) {
      ASSERT_EQ(labs->AddNewRecord(), S_OK);
      LONG rec = Count(labs);
      ASSERT_EQ(value->SetData(rec, L(static_cast<LONG>(rng() % 900) + 100)), S_OK);
      labsOf[owner].push_back(rec);
    }
    for (LONG y = 1; y <= Count(years); ++y)
      if (!labsOf[y].empty()) ASSERT_EQ(toLabs->SetData(y, Refs(labsOf[y])), S_OK);
    r->Open(d);
  }
};

}  // namespace

TEST_F(LinksDump, OptimisationVerificationAndReloadKeepEveryCard) {
  for (unsigned seed : {1u, 7u, 2024u}) {
    SCOPED_TRACE(seed);
    Register r;
    Build(seed, &r);
    if (HasFatalFailure()) return;
    const std::string before = r.Dump();

    ASSERT_EQ(r.toYears->LinksOptimization(), S_OK);
    EXPECT_EQ(r.Dump(), before);
    // The yearly records now follow the cards: card 1's first, in its order.
    LONG expected = 1;
    for (LONG c = 1; c <= Count(r.cards); ++c)
      for (LONG y : Longs(r.toYears, c)) EXPECT_EQ(y, expected++) << "card " << c;
    ASSERT_EQ(r.toLabs->LinksOptimization(), S_OK);
    EXPECT_EQ(r.Dump(), before);

    ASSERT_EQ(r.toYears->VerifyLinks(), S_OK);
    ASSERT_EQ(r.toLabs->VerifyLinks(), S_OK);
    EXPECT_EQ(r.Dump(), before);

    const fs::path file = Data("links" + std::to_string(seed) + ".ks");
    ASSERT_EQ(r.d->Save(B(file.string())), S_OK);
    session_->RemoveDataset(r.d);  // the file may be open in one dataset only
    ComPtr<IKSDataset> loaded = NewDataset();
    ASSERT_EQ(loaded->Load(B(file.string())), S_OK);
    Register again;
    again.Open(loaded);
    EXPECT_EQ(again.Dump(), before);
  }
}
