// variables_bench: the cells of variables in blocks and whole, and a large
// value dictionary.
//
//   variables_bench [directory]   (default: the current directory)
//
// For block sizes 1024 and 0: a matrix of 100,000 records with four
// variables (long, double, 20-character string, multi-valued long with about
// 5 values per record), filled record by record and saved; then timed:
//   - a sequential read of every cell (IKSVariable::GetData),
//   - 10,000 reads of random cells,
//   - 1,000 IKSVariable::SetData of random cells (same-size values),
//   - 200 inserts and 200 removals of records in the middle, with the number
//     of stream copies ("newdata" replacing "data") they cost,
//   - a save.
// Then a dictionary of 30,000 values: the time of AddValue for the first
// and for the last thousand values, and of FindValue at full size.
//
// Build it in Release (cmake -DCMAKE_BUILD_TYPE=Release) for figures that
// mean anything.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "com/safearray.h"
#include "dataset/dataset.h"
#include "files/file_ops.h"
#include "ks_interfaces/ks_interfaces.h"
#include "session/session.h"
#include "variables/variable_storage.h"

using namespace tessel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr LONG kRecords = 100000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A 20-character text.
_variant_t Text(LONG r) {
  std::string s = "record-" + std::to_string(r);
  s.resize(20, 'x');
  return _variant_t(_bstr_t::FromUtf8(s));
}

_variant_t Codes(LONG r) {
  const LONG n = 4 + r % 3;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n));
  for (LONG i = 0; i < n; ++i) {
    _variant_t e(static_cast<LONG>((r * 7 + i * 13) % 1000 + 1));
    SafeArrayPutElement(psa, &i, &e);
  }
  _variant_t v;
  v.vt = VT_ARRAY;
  v.parray = psa;
  return v;
}

_variant_t Value(LONG variable, LONG r) {
  switch (variable) {
    case 1:
      return _variant_t(static_cast<LONG>(r * 3));
    case 2:
      return _variant_t(r * 0.5);
    case 3:
      return Text(r);
    default:
      return Codes(r);
  }
}

void RunCells(const std::string& dir, LONG block) {
  ComPtr<CKSSession> session = MakeObject<CKSSession>();
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  d->SetBootSize(block);
  ComPtr<IKSMatrix> m;
  LONG code = 1;
  d->AddMatrix(&code, nullptr, m.Put());
  const LONG types[] = {VT_LONG, VT_DOUBLE, VT_STRING, VT_LONG | VT_MULTI_DATA};
  ComPtr<IKSVariable> v[5];
  for (LONG i = 1; i <= 4; ++i) {
    code = i;
    m->AddVariable(&code, types[i - 1], nullptr, v[i].Put());
  }
  auto start = Clock::now();
  for (LONG r = 1; r <= kRecords; ++r) {
    m->AddNewRecord();
    for (LONG i = 1; i <= 4; ++i) v[i]->SetData(r, Value(i, r));
  }
  const double fill = Seconds(start);
  const std::string file = dir + "/variables_bench_" + std::to_string(block) + ".ks";
  _bstr_t name = _bstr_t::FromUtf8(file);
  start = Clock::now();
  HRESULT hr = d->Save(name.GetBSTR());
  const double save1 = Seconds(start);
  if (hr != S_OK) std::printf("save failed %08x\n", static_cast<unsigned>(hr));

  start = Clock::now();
  long cells = 0;
  for (LONG i = 1; i <= 4; ++i) {
    for (LONG r = 1; r <= kRecords; ++r) {
      _variant_t x;
      v[i]->GetData(r, &x);
      cells += x.vt != VT_EMPTY;
    }
  }
  const double sequential = Seconds(start);

  std::mt19937 rng(7);
  std::uniform_int_distribution<LONG> record(1, kRecords), variable(1, 4);
  start = Clock::now();
  for (int k = 0; k < 10000; ++k) {
    _variant_t x;
    v[variable(rng)]->GetData(record(rng), &x);
  }
  const double randomReads = Seconds(start);

  start = Clock::now();
  for (int k = 0; k < 1000; ++k) {
    const LONG i = variable(rng), r = record(rng);
    v[i]->SetData(r, Value(i, r + 3));
  }
  for (LONG i = 1; i <= 4; ++i) {
    _variant_t x;
    v[i]->GetData(1, &x);  // writes the last changed window
  }
  const double randomWrites = Seconds(start);

  std::size_t copies = NewDataSwapCount();
  start = Clock::now();
  std::uniform_int_distribution<LONG> middle(kRecords / 4, kRecords * 3 / 4);
  for (int k = 0; k < 200; ++k) m->InsertNewRecord(middle(rng));
  for (LONG i = 1; i <= 4; ++i) {
    _variant_t x;
    v[i]->GetData(1, &x);
  }
  const double inserts = Seconds(start);
  const std::size_t insertCopies = NewDataSwapCount() - copies;
  copies = NewDataSwapCount();
  start = Clock::now();
  for (int k = 0; k < 200; ++k) m->RemoveRecord(middle(rng));
  for (LONG i = 1; i <= 4; ++i) {
    _variant_t x;
    v[i]->GetData(1, &x);
  }
  const double removals = Seconds(start);
  const std::size_t removalCopies = NewDataSwapCount() - copies;

  start = Clock::now();
  hr = d->Save(name.GetBSTR());
  const double save2 = Seconds(start);
  if (hr != S_OK) std::printf("save failed %08x\n", static_cast<unsigned>(hr));

  std::printf("B=%ld  fill %.3f s  save %.3f s\n", static_cast<long>(block), fill, save1);
  std::printf("  sequential read of %ld cells: %.3f s\n", cells, sequential);
  std::printf("  10,000 random reads: %.3f s\n", randomReads);
  std::printf("  1,000 random SetData: %.3f s\n", randomWrites);
  std::printf("  200 inserts in the middle: %.3f s, %zu stream copies\n", inserts, insertCopies);
  std::printf("  200 removals in the middle: %.3f s, %zu stream copies\n", removals, removalCopies);
  std::printf("  save after them: %.3f s\n", save2);
  d = nullptr;
  m = nullptr;
  files::RemoveFile(file);
}

void RunDictionary() {
  ComPtr<CKSSession> session = MakeObject<CKSSession>();
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  ComPtr<IKSMatrix> m;
  LONG code = 1;
  d->AddMatrix(&code, nullptr, m.Put());
  ComPtr<IKSVariable> v;
  code = 1;
  m->AddVariable(&code, VT_SELECT | VT_STRING, nullptr, v.Put());
  double first = 0, last = 0;
  auto start = Clock::now();
  for (LONG i = 0; i < 30000; ++i) {
    std::string t = "значение " + std::to_string(i);
    LONG c = 0;
    auto one = Clock::now();
    v->AddValue(_variant_t(_bstr_t::FromUtf8(t)), &c);
    const double s = Seconds(one);
    if (i < 1000) first += s;
    if (i >= 29000) last += s;
  }
  const double all = Seconds(start);
  start = Clock::now();
  LONG found = 0;
  for (LONG i = 0; i < 30000; i += 3) {
    LONG c = 0;
    v->FindValue(_variant_t(_bstr_t::FromUtf8("значение " + std::to_string(i))), &c);
    found += c != 0;
  }
  const double finds = Seconds(start);
  std::printf("dictionary of 30,000 values: %.3f s; AddValue %.2f us each for the first 1,000, %.2f us for the last\n",
              all, first * 1e3, last * 1e3);
  std::printf("  10,000 FindValue at full size: %.3f s (%ld found)\n", finds, static_cast<long>(found));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  RunCells(dir, 1024);
  RunCells(dir, 0);
  RunDictionary();
  return 0;
}
