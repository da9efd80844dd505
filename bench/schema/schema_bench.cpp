// schema_bench: the register build and the upgrade with both repairs.
//
//   schema_bench [cards]     (default 50,000)
//
// 1. BuildStandardSchema with a dictionaries dataset of 100 federal
//    subjects, 30,000 settlements and 2,000 districts (target: under 1 s),
//    and DefineComputedIndicators on the new register.
// 2. UpgradeRegister with repairOnLoad on a register of `cards` cards with 8
//    yearly records each; 5% of the cards have a duplicate year (two yearly
//    records of one year, both with entries) and another 5% have their years
//    out of order; every yearly record has 1 to 3 entries in the laboratory,
//    complication and insulin matrices (target: under 10 s). Printed: the
//    time of the fill (not part of the target), of the upgrade, its
//    incidents, and the yearly records left.
//
// Build it in Release (cmake -DCMAKE_BUILD_TYPE=Release) for figures that
// mean anything.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/variant.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "schema/tables.h"
#include "session/session.h"
#include "text/text.h"

using Clock = std::chrono::steady_clock;
using namespace RegisterCodes;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Check(HRESULT hr, const char* what) {
  if (hr != S_OK) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    std::exit(1);
  }
}

ComPtr<IKSDataset> NewDataset(IKSSession* session) {
  ComPtr<IKSDataset> d;
  Check(session->AddDataset(nullptr, d.Put()), "AddDataset");
  return d;
}

ComPtr<IKSDataset> Helpers(IKSSession* session, int subjects, int settlements, int districts) {
  ComPtr<IKSDataset> h = NewDataset(session);
  LONG code = MATRIX_PATIENTS;
  ComPtr<IKSMatrix> m;
  Check(h->AddMatrix(&code, nullptr, m.Put()), "AddMatrix");
  const std::pair<LONG, std::pair<int, const char*>> dictionaries[] = {
      {PAT_FEDERAL_SUBJECT, {subjects, "Субъект "}},
      {PAT_SETTLEMENT, {settlements, "Населённый пункт "}},
      {PAT_DISTRICT, {districts, "Район "}}};
  for (auto [vcode, dictionary] : dictionaries) {
    LONG c = vcode;
    ComPtr<IKSVariable> v;
    Check(m->AddVariable(&c, VT_SELECT | VT_STRING, nullptr, v.Put()), "AddVariable");
    for (int i = 1; i <= dictionary.first; ++i) {
      LONG valueCode = 0;
      const std::u16string text = text::Utf8ToUtf16(dictionary.second + std::to_string(i));
      Check(v->AddValue(_variant_t(std::u16string_view(text)), &valueCode), "AddValue");
    }
  }
  return h;
}

ComPtr<IKSVariable> Var(IKSMatrix* m, LONG code) {
  ComPtr<IKSVariable> v;
  Check(m->GetVariable(code, v.Put()), "GetVariable");
  return v;
}

ComPtr<IKSMatrix> VectorOf(IKSVariable* v) {
  ComPtr<IKSMatrix> m;
  Check(v->GetVectorMatrix(m.Put()), "GetVectorMatrix");
  return m;
}

// Appends `n` entries of vector variable `link` to yearly record `yearly`,
// each with its own date and one value in `variable`.
void AddEntries(IKSVariable* link, IKSMatrix* vector, IKSVariable* date, IKSVariable* value, LONG yearly, int n,
                LONG& serial, const _variant_t& data) {
  for (int k = 0; k < n; ++k) {
    Check(vector->AddNewRecord(), "AddNewRecord");
    LONG index = 0;
    vector->GetRecordsCount(&index);
    Check(date->SetData(index, _variant_t(30000.0 + (serial++ % 9000), VT_DATE)), "SetData date");
    if (value) Check(value->SetData(index, data), "SetData entry");
    Check(link->AddData(yearly, _variant_t(index)), "AddData entry");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const LONG cards = argc > 1 ? std::atol(argv[1]) : 50000;
  ComPtr<IKSSession> session = MakeObject<tessel::CKSSession>();

  // 1. The build.
  {
    ComPtr<IKSDataset> helpers = Helpers(session, 100, 30000, 2000);
    ComPtr<IKSDataset> d = NewDataset(session);
    Clock::time_point t = Clock::now();
    const schema::Incidents built = schema::BuildStandardSchema(d, helpers, nullptr);
    const double build = Seconds(t);
    t = Clock::now();
    const schema::Incidents computed = schema::DefineComputedIndicators(d);
    const double define = Seconds(t);
    std::printf("build (100 / 30000 / 2000 territorial values): %.3f s, %zu incidents\n", build, built.size());
    std::printf("computed indicators on the new register:       %.3f s, %zu incidents\n", define, computed.size());
  }

  // 2. The upgrade with both repairs.
  ComPtr<IKSDataset> d = NewDataset(session);
  if (!schema::BuildStandardSchema(d, nullptr, nullptr).empty()) return 1;
  ComPtr<IKSMatrix> patients, dynamics;
  Check(d->GetMatrix(MATRIX_PATIENTS, patients.Put()), "GetMatrix 1");
  Check(d->GetMatrix(MATRIX_DYNAMICS, dynamics.Put()), "GetMatrix 2");
  ComPtr<IKSVariable> yearsLink = Var(patients, PAT_DYNAMICS), year = Var(dynamics, DYN_YEAR);
  ComPtr<IKSVariable> labLink = Var(dynamics, DYN_LAB), complLink = Var(dynamics, DYN_COMPLICATIONS),
                      insLink = Var(dynamics, DYN_INSULINS);
  ComPtr<IKSMatrix> lab = VectorOf(labLink), compl_ = VectorOf(complLink), ins = VectorOf(insLink);
  ComPtr<IKSVariable> labDate = Var(lab, ENTRY_DATE), labHba1c = Var(lab, LAB_HBA1C);
  ComPtr<IKSVariable> complDate = Var(compl_, ENTRY_DATE), complKind = Var(compl_, COMPLICATION_KIND);
  ComPtr<IKSVariable> insDate = Var(ins, ENTRY_DATE), insName = Var(ins, DRUG_NAME);

  Clock::time_point t = Clock::now();
  LONG serial = 0, yearly = 0;
  std::srand(7);
  for (LONG c = 1; c <= cards; ++c) {
    Check(patients->AddNewRecord(), "AddNewRecord card");
    std::vector<LONG> years;
    for (LONG y = 0; y < 8; ++y) years.push_back(2000 + y);
    if (c % 20 == 0) years[5] = years[4];                      // 5%: a duplicate year
    if (c % 20 == 10) std::swap(years[2], years[6]);           // 5%: years out of order
    for (LONG y : years) {
      Check(dynamics->AddNewRecord(), "AddNewRecord yearly");
      ++yearly;
      Check(year->SetData(yearly, _variant_t(y)), "SetData year");
      Check(yearsLink->AddData(c, _variant_t(yearly)), "AddData yearly");
      AddEntries(labLink, lab, labDate, labHba1c, yearly, 1 + std::rand() % 3, serial, _variant_t(6.5 + (serial % 30) / 10.0));
      AddEntries(complLink, compl_, complDate, complKind, yearly, 1 + std::rand() % 3, serial, _variant_t(LONG(1 + serial % 14)));
      AddEntries(insLink, ins, insDate, insName, yearly, 1 + std::rand() % 3, serial, _variant_t(LONG(101)));
    }
  }
  std::printf("fill: %ld cards, %ld yearly records: %.2f s\n", static_cast<long>(cards), static_cast<long>(yearly),
              Seconds(t));

  bool repair = true;
  t = Clock::now();
  schema::Incidents upgraded;
  if (std::getenv("SCHEMA_BENCH_SPLIT")) {
    // The two repair passes one by one (what the upgrade spends its time on).
    upgraded = schema::RepairDynamicsRecords(d);
    std::printf("  RepairDynamicsRecords: %.2f s\n", Seconds(t));
    const Clock::time_point links = Clock::now();
    const schema::Incidents more = schema::RepairDynamicsLinks(d);
    upgraded.insert(upgraded.end(), more.begin(), more.end());
    std::printf("  RepairDynamicsLinks:   %.2f s\n", Seconds(links));
  } else {
    upgraded = schema::UpgradeRegister(d, repair);
  }
  const double upgrade = Seconds(t);
  LONG left = 0;
  dynamics->GetRecordsCount(&left);
  std::printf("upgrade with both repairs: %.2f s, %zu incidents, %ld yearly records left\n", upgrade, upgraded.size(),
              static_cast<long>(left));
  for (std::size_t i = 0; i < upgraded.size() && i < 5; ++i)
    std::printf("  %s m%ld c%ld d%ld 0x%08X\n", upgraded[i].what, static_cast<long>(upgraded[i].matrix),
                static_cast<long>(upgraded[i].code), static_cast<long>(upgraded[i].detail),
                static_cast<unsigned>(upgraded[i].result));
  return 0;
}
