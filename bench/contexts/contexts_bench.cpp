// contexts_bench: contexts over a register of 50,000 cards.
//
//   contexts_bench [directory]     (default: the current directory)
//
// Builds through the data server's interfaces a register shaped like the
// diabetes register:
//   matrix 1 "cards", 50,000 records: 17 age, 2 sex, 25 yearly records
//     (multi-valued vector variable to matrix 2, 4 to 8 per card), 11 type
//     records (multi-valued vector variable to matrix 4, 1 or 2 per card);
//   matrix 2 "yearly records", about 300,000: 1 year, 17 age that year,
//     7 complications (multi-valued vector variable to matrix 3, 0 to 3 per
//     year), 15 the back link to the card;
//   matrix 3 "complications": 2 kind (1..6);
//   matrix 4 "diabetes types": 2 kind (1..5).
// Then it times, each step on its own:
//   - adding four contexts on matrix 2 and one on matrix 1 (nested paths);
//   - putting three into the current combinations (two on matrix 2, AND and
//     OR, one on matrix 1);
//   - the full walk over the current records (GetNextRecordInCurrent, and
//     IKSMatrix::GetNextRecord), best of five;
//   - Save, Load (into another session);
//   - after the load, the recomputation of all five contexts (every one
//     joins its matrix's combination), back to the three (the card context
//     follows the yearly combination), UpdateCurrentContext with nothing
//     stale, and the walk again;
//   - one yearly record changed: the update of matrix 2 and then of matrix 1
//     (whose card context reads matrix 2's current records).
// Targets: the walk under 20 ms; the recomputation of all contexts after the
// load under 1 s.
//
// Build it in Release (cmake -DCMAKE_BUILD_TYPE=Release) for figures that
// mean anything.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "contexts/context_manager.h"
#include "dataset/dataset.h"
#include "files/file_ops.h"
#include "ks_interfaces/ks_interfaces.h"
#include "session/session.h"
#include "text/text.h"

using namespace tessel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr LONG kCards = 50000;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// A small deterministic generator.
struct Random {
  unsigned long long state = 0x9E3779B97F4A7C15ull;
  LONG Next(LONG n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<LONG>((state >> 33) % static_cast<unsigned long long>(n));
  }
};

void Check(HRESULT hr, const char* what) {
  if (hr != S_OK) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    std::exit(1);
  }
}

ComPtr<IKSVariable> AddVariable(IKSMatrix* m, LONG code, LONG type) {
  ComPtr<IKSVariable> v;
  Check(m->AddVariable(&code, type, nullptr, v.Put()), "AddVariable");
  return v;
}

ComPtr<IKSVariable> AddVector(IKSDataset* d, IKSMatrix* m, LONG code, LONG matrix, ComPtr<IKSMatrix>* vm) {
  ComPtr<IKSVariable> v;
  Check(m->AddVectorVariable(&code, &matrix, VT_VALUES_VECTOR | VT_MULTI_DATA, nullptr, v.Put()), "AddVectorVariable");
  Check(d->GetMatrix(matrix, vm->Put()), "GetMatrix");
  return v;
}

// Appends `n` records to the vector matrix and links them to `record`.
void AppendLinked(IKSMatrix* vm, IKSVariable* link, LONG record, LONG n, LONG* count) {
  for (LONG i = 0; i < n; ++i) {
    Check(vm->AddNewRecord(), "AddNewRecord");
    Check(link->AddData(record, _variant_t(++*count)), "AddData of a vector reference");
  }
}

struct Register {
  ComPtr<IKSMatrix> cards, years, complications, types;
};

Register Build(IKSDataset* d) {
  Register r;
  LONG code = 1;
  Check(d->AddMatrix(&code, nullptr, r.cards.Put()), "AddMatrix");
  ComPtr<IKSVariable> age = AddVariable(r.cards, 17, VT_LONG);
  ComPtr<IKSVariable> sex = AddVariable(r.cards, 2, VT_LONG);
  ComPtr<IKSVariable> yearly = AddVector(d, r.cards, 25, 2, &r.years);
  ComPtr<IKSVariable> typeLink = AddVector(d, r.cards, 11, 4, &r.types);
  ComPtr<IKSVariable> year = AddVariable(r.years, 1, VT_LONG);
  ComPtr<IKSVariable> yearAge = AddVariable(r.years, 17, VT_LONG);
  ComPtr<IKSVariable> compLink = AddVector(d, r.years, 7, 3, &r.complications);
  LONG back = 15;
  Check(r.years->CreateBackLink(&back), "CreateBackLink");
  ComPtr<IKSVariable> kind = AddVariable(r.complications, 2, VT_LONG);
  ComPtr<IKSVariable> typeKind = AddVariable(r.types, 2, VT_LONG);

  Random rnd;
  LONG yearCount = 0, compCount = 0, typeCount = 0;
  for (LONG c = 1; c <= kCards; ++c) {
    Check(r.cards->AddNewRecord(), "AddNewRecord");
    const LONG a = rnd.Next(90);
    age->SetData(c, _variant_t(a));
    sex->SetData(c, _variant_t(1 + rnd.Next(2)));
    const LONG firstType = typeCount + 1;
    AppendLinked(r.types, typeLink, c, 1 + rnd.Next(2), &typeCount);
    for (LONG t = firstType; t <= typeCount; ++t) typeKind->SetData(t, _variant_t(1 + rnd.Next(5)));
    const LONG years = 4 + rnd.Next(5), firstYear = 2011 - years;
    const LONG first = yearCount + 1;
    AppendLinked(r.years, yearly, c, years, &yearCount);
    for (LONG y = first; y <= yearCount; ++y) {
      const LONG k = y - first;
      year->SetData(y, _variant_t(firstYear + k));
      yearAge->SetData(y, _variant_t(a - (years - 1 - k) > 0 ? a - (years - 1 - k) : 0));
      const LONG firstComp = compCount + 1;
      AppendLinked(r.complications, compLink, y, rnd.Next(4), &compCount);
      for (LONG x = firstComp; x <= compCount; ++x) kind->SetData(x, _variant_t(1 + rnd.Next(6)));
    }
  }
  std::printf("register: %ld cards, %ld yearly records, %ld complications, %ld type records\n",
              static_cast<long>(kCards), static_cast<long>(yearCount), static_cast<long>(compCount),
              static_cast<long>(typeCount));
  return r;
}

ComPtr<IKSContextManager> Manager(IKSMatrix* m) {
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  return cm;
}

// The five contexts: four on the yearly records, one on the cards.
std::vector<std::pair<bool, std::u16string>> Formulas() {
  return {{false, u"@1 = 2005"},
          {false, u"0 <= @17 <= 14"},
          {false, u"@7.2{1}"},
          {false, u"@15.17 >= 18"},
          {true, u"(@17 >= 18) & Last(@11.2{2,3,4,5}) & (Last(@25.1) >= 2008)"}};
}

// Walks the current records of a matrix three ways; returns the best time of
// five rounds of the slowest way, and the count.
double Walk(IKSMatrix* m, LONG* selected) {
  ComPtr<IKSContextManager> cm = Manager(m);
  auto* manager = static_cast<CKSContextManager*>(cm.Get());
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    Clock::time_point t = Clock::now();
    LONG n = 0;
    for (LONG r = 0; cm->GetNextRecordInCurrent(r, &r) == S_OK && r != 0;) ++n;
    const double viaManager = Ms(t);
    t = Clock::now();
    LONG k = 0;
    for (LONG r = 0; m->GetNextRecord(r, &r, nullptr) == S_OK;) ++k;
    const double viaMatrix = Ms(t);
    t = Clock::now();
    LONG j = 0;
    for (LONG r = manager->NextCurrent(0); r != 0; r = manager->NextCurrent(r)) ++j;
    const double viaAccessor = Ms(t);
    if (n != k || n != j) std::printf("walks disagree: %ld %ld %ld\n", long(n), long(k), long(j));
    *selected = n;
    best = std::min(best, std::max({viaManager, viaMatrix, viaAccessor}));
  }
  return best;
}

void ReportWalk(const char* when, Register& r) {
  LONG n2 = 0, n1 = 0;
  const double w2 = Walk(r.years, &n2), w1 = Walk(r.cards, &n1);
  std::printf("%-34s %8.3f ms (yearly: %ld current)  %8.3f ms (cards: %ld current)\n", when, w2, long(n2), w1,
              long(n1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const std::string file = dir + "/contexts_bench.ks";
  const std::string copy = dir + "/contexts_bench_copy.ks";
  ComPtr<CKSSession> session = MakeObject<CKSSession>();
  ComPtr<IKSDataset> d;
  Check(session->AddDataset(nullptr, d.Put()), "AddDataset");

  Clock::time_point t = Clock::now();
  Register r = Build(d);
  std::printf("%-34s %8.1f ms\n", "build", Ms(t));

  std::vector<LONG> codes;
  t = Clock::now();
  for (auto& [onCards, text] : Formulas()) {
    Clock::time_point one = Clock::now();
    LONG code = 0, count = 0;
    _bstr_t formula(text);
    Check(Manager(onCards ? r.cards : r.years)->AddContext(&code, nullptr, formula.GetBSTR(), &count), "AddContext");
    codes.push_back(code);
    std::printf("  add %-58s %8.1f ms  %7ld records\n", text::Utf16ToUtf8(text).c_str(), Ms(one), long(count));
  }
  std::printf("%-34s %8.1f ms\n", "add five contexts", Ms(t));

  // Two on the yearly records (AND, OR), one on the cards.
  auto joinThree = [&](Register& reg) {
    LONG count = 0;
    Check(Manager(reg.years)->AddContextToCurrent(codes[0], CMF_INCURRENT_AND, &count), "AddContextToCurrent");
    Check(Manager(reg.years)->AddContextToCurrent(codes[2], CMF_INCURRENT_OR, &count), "AddContextToCurrent");
    Check(Manager(reg.cards)->AddContextToCurrent(codes[4], CMF_INCURRENT_AND, &count), "AddContextToCurrent");
  };
  t = Clock::now();
  joinThree(r);
  std::printf("%-34s %8.1f ms\n", "three into the combinations", Ms(t));
  ReportWalk("walk before saving", r);

  t = Clock::now();
  Check(d->Save(_bstr_t::FromUtf8(file).GetBSTR()), "Save");
  std::printf("%-34s %8.1f ms\n", "save", Ms(t));
  files::CopyFile(file, copy);

  ComPtr<CKSSession> session2 = MakeObject<CKSSession>();
  ComPtr<IKSDataset> e;
  Check(session2->AddDataset(nullptr, e.Put()), "AddDataset");
  t = Clock::now();
  Check(e->Load(_bstr_t::FromUtf8(copy).GetBSTR()), "Load");
  std::printf("%-34s %8.1f ms\n", "load", Ms(t));
  Register s;
  e->GetMatrix(1, s.cards.Put());
  e->GetMatrix(2, s.years.Put());

  // Every context is stale after the load: each one joins its combination
  // (and is recomputed); the two that are not wanted leave again.
  t = Clock::now();
  joinThree(s);
  const double three = Ms(t);
  LONG count = 0;
  Check(Manager(s.years)->AddContextToCurrent(codes[1], CMF_INCURRENT_OR, &count), "AddContextToCurrent");
  Check(Manager(s.years)->AddContextToCurrent(codes[3], CMF_INCURRENT_OR, &count), "AddContextToCurrent");
  const double all = Ms(t);
  std::printf("%-34s %8.1f ms (the three current ones: %.1f ms)\n", "recompute all five after load", all, three);
  // Back to the three: the yearly combination moves twice, so the card
  // context (which reads the current yearly records) is stale again.
  t = Clock::now();
  Check(Manager(s.years)->RemoveContextFromCurrent(codes[1], &count), "RemoveContextFromCurrent");
  Check(Manager(s.years)->RemoveContextFromCurrent(codes[3], &count), "RemoveContextFromCurrent");
  Check(Manager(s.cards)->UpdateCurrentContext(), "UpdateCurrentContext");
  std::printf("%-34s %8.1f ms\n", "back to three, cards updated", Ms(t));
  t = Clock::now();
  Check(Manager(s.years)->UpdateCurrentContext(), "UpdateCurrentContext");
  Check(Manager(s.cards)->UpdateCurrentContext(), "UpdateCurrentContext");
  std::printf("%-34s %8.3f ms\n", "UpdateCurrentContext (nothing stale)", Ms(t));
  ReportWalk("walk after load", s);

  // One yearly record changes: its matrix's contexts that read the year are
  // stale, and after that combination moves the card context is stale too.
  ComPtr<IKSVariable> year;
  s.years->GetVariable(1, year.Put());
  Check(year->SetData(7, _variant_t(LONG{2005})), "SetData");
  t = Clock::now();
  Check(Manager(s.years)->UpdateCurrentContext(), "UpdateCurrentContext");
  const double yearly = Ms(t);
  t = Clock::now();
  Check(Manager(s.cards)->UpdateCurrentContext(), "UpdateCurrentContext");
  std::printf("%-34s %8.1f ms (yearly), %.1f ms (cards)\n", "update after one change", yearly, Ms(t));

  e = nullptr;
  d = nullptr;
  files::RemoveFile(file);
  files::RemoveFile(copy);
  return 0;
}
