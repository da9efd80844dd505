// duplicates_bench: the duplicate check and the renumbering of the register
// document on generated registers, against a bare IKSDataset::Load of the
// same file. Run by hand (a Release build gives the meaningful figures):
//
//   build/bin/duplicates_bench [cards...]      default 50000 100000
//
// For each size: a register from the generator (bench/generator), whose
// cards get names and a place of residence taken from a dictionaries dataset
// of 5,000 territory records, with 200 planted duplicate pairs and 100
// planted shared registration numbers, saved to a private temporary folder.
// Then, best of three each:
//   load      the bare IKSDataset::Load of the file
//   check     the whole duplicate check (both passes and the log) answering
//             No, as after a load (target: at most one bare load)
//   delete    the check answering Yes: merges (a no-op here), removal of the
//             duplicates and the rebuild of the back links (once)
//   renumber  all cards renumbered from 1 against the 5,000 territory records
// and prints
//   cards|load ms|check ms|check/load|pairs|shared|delete ms|renumber ms|renumber/load|lookups
// With ONE_BY_ONE set in the environment it also prints on stderr the time of
// removing the same cards one by one (IKSMatrix::RemoveRecord) instead.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "document/duplicate_check.h"
#include "document/registration_numbers.h"
#include "files/temp_dir.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"

namespace {

using Clock = std::chrono::steady_clock;
using ks_client::Variable;

constexpr int kTerritories = 5000;
constexpr int kDuplicatePairs = 200;
constexpr int kSharedNumbers = 100;

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

struct Territory {
  com::LONG subject, settlement, district;
};

// 5,000 territory records on the dictionaries' matrix 1, each with its
// 11-digit code (variable 26).
std::vector<Territory> AddTerritories(IKSDataset* helpers, std::mt19937& rnd) {
  ComPtr<IKSMatrix> m = ks_client::Matrix(helpers, 1);
  com::LONG code = 26;
  ComPtr<IKSVariable> okato;
  KS_CHECK_OK(m->AddVariable(&code, VT_STRING, nullptr, okato.Put()));
  ComPtr<IKSVariable> subject = Variable(m.Get(), 13), settlement = Variable(m.Get(), 14),
                      district = Variable(m.Get(), 15);
  std::vector<Territory> out;
  std::set<std::tuple<com::LONG, com::LONG, com::LONG>> seen;
  while (static_cast<int>(out.size()) < kTerritories) {
    Territory t{static_cast<com::LONG>(rnd() % 85 + 1), static_cast<com::LONG>(rnd() % 3000 + 1),
                static_cast<com::LONG>(rnd() % 400 + 1)};
    if (!seen.insert({t.subject, t.settlement, t.district}).second) continue;
    KS_CHECK_OK(m->AddNewRecord());
    const com::LONG r = ks_client::RecordCount(m.Get());
    KS_CHECK(subject->SetData(r, ks_client::Long(t.subject)));
    KS_CHECK(settlement->SetData(r, ks_client::Long(t.settlement)));
    KS_CHECK(district->SetData(r, ks_client::Long(t.district)));
    char text[16];
    std::snprintf(text, sizeof text, "%02d%09d", static_cast<int>(t.subject), r);
    KS_CHECK(okato->SetData(r, ks_client::Text(std::string_view(text))));
    out.push_back(t);
  }
  return out;
}

const char* const kSurnames[] = {"Иванов", "Смирнов", "Кузнецов", "Попов", "Васильев", "Петров", "Соколов",
                                 "Михайлов", "Новиков", "Федоров", "Морозов", "Волков", "Алексеев", "Лебедев",
                                 "Семенов", "Егоров", "Павлов", "Козлов", "Степанов", "Николаев"};
const char* const kNames[] = {"Александр", "Сергей", "Владимир", "Николай", "Алексей", "Андрей", "Михаил",
                              "Иван", "Дмитрий", "Юрий", "Анатолий", "Виктор"};
const char* const kPatronymics[] = {"Александрович", "Сергеевич", "Владимирович", "Николаевич", "Алексеевич",
                                    "Андреевич", "Михайлович", "Иванович", "Дмитриевич", "Юрьевич"};

// Names for every card (the generator leaves them empty), a place of
// residence from the territory records, then the planted pairs.
void Personalise(IKSDataset* reg, const std::vector<Territory>& territories, std::mt19937& rnd) {
  ComPtr<IKSMatrix> cards = ks_client::Matrix(reg, 1);
  const com::LONG n = ks_client::RecordCount(cards.Get());
  ComPtr<IKSVariable> surname = Variable(cards.Get(), 6), name = Variable(cards.Get(), 7),
                      patronymic = Variable(cards.Get(), 8), birth = Variable(cards.Get(), 10),
                      number = Variable(cards.Get(), 5), subject = Variable(cards.Get(), 13),
                      settlement = Variable(cards.Get(), 14), district = Variable(cards.Get(), 15);
  // The names are dictionaries: their values first, then the codes per card.
  auto values = [](IKSVariable* v, const std::vector<std::string>& texts) {
    std::vector<com::LONG> codes;
    for (const std::string& text : texts) {
      com::LONG code = 0;
      KS_CHECK(v->AddValue(ks_client::Text(std::string_view(text)), &code));
      if (code == 0) KS_CHECK_OK(v->FindValue(ks_client::Text(std::string_view(text)), &code));
      codes.push_back(code);
    }
    return codes;
  };
  std::vector<std::string> texts;
  // A number in the surname keeps chance twins few.
  for (const char* s : kSurnames)
    for (int k = 1; k <= 100; ++k) texts.push_back(std::string(s) + "-" + std::to_string(k));
  const std::vector<com::LONG> surnames = values(surname.Get(), texts);
  const std::vector<com::LONG> names = values(name.Get(), {std::begin(kNames), std::end(kNames)});
  const std::vector<com::LONG> patronymics = values(patronymic.Get(), {std::begin(kPatronymics), std::end(kPatronymics)});
  for (com::LONG c = 1; c <= n; ++c) {
    KS_CHECK(surname->SetData(c, ks_client::Long(surnames[rnd() % surnames.size()])));
    KS_CHECK(name->SetData(c, ks_client::Long(names[rnd() % names.size()])));
    KS_CHECK(patronymic->SetData(c, ks_client::Long(patronymics[rnd() % patronymics.size()])));
    const Territory& t = territories[rnd() % territories.size()];
    KS_CHECK(subject->SetData(c, ks_client::Long(t.subject)));
    KS_CHECK(settlement->SetData(c, ks_client::Long(t.settlement)));
    KS_CHECK(district->SetData(c, ks_client::Long(t.district)));
  }
  // Disjoint cards for every planted pair.
  std::vector<com::LONG> order(n);
  for (com::LONG c = 1; c <= n; ++c) order[c - 1] = c;
  std::shuffle(order.begin(), order.end(), rnd);
  std::size_t next = 0;
  for (int p = 0; p < kDuplicatePairs; ++p) {
    const com::LONG a = order[next++], b = order[next++];
    for (IKSVariable* v : {surname.Get(), name.Get(), patronymic.Get(), birth.Get()}) {
      _variant_t value;
      KS_CHECK(v->GetData(a, &value));
      KS_CHECK(v->SetData(b, value));
    }
  }
  for (int p = 0; p < kSharedNumbers; ++p) {
    const com::LONG a = order[next++], b = order[next++];
    _variant_t value;
    KS_CHECK(number->GetData(a, &value));
    KS_CHECK(number->SetData(b, value));
  }
}

struct QuietHost : document::DuplicateCheckHost {
  explicit QuietHost(bool yes) : yes_(yes) {}
  bool Step() override { return true; }
  void BeginPhase(int, com::LONG) override {}
  bool AskDeleteDuplicates(unsigned) override { return yes_; }
  void MergeCards(com::LONG, com::LONG) override {}
  void ReportSharedNumbers(unsigned) override {}
  void ReportLogFailure(const std::string& path, int error) override {
    std::fprintf(stderr, "log %s: error %d\n", path.c_str(), error);
  }
  bool yes_;
};

ComPtr<IKSDataset> Load(IKSSession* session, const std::string& path, double* ms) {
  ComPtr<IKSDataset> ds = registergen::NewDataset(session);
  const auto t = Clock::now();
  KS_CHECK_OK(ds->Load(ks_client::Bstr(path)));
  if (ms) *ms = Ms(t);
  return ds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {50000, 100000};
  const std::string dir = files::PrivateTempDirectory() + "/duplicates-bench-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  try {
    ComPtr<IKSSession> session = ks_client::CreateSession();
    std::mt19937 rnd(20240501);
    ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
    const std::vector<Territory> territories = AddTerritories(helpers.Get(), rnd);
    std::printf("cards|load ms|check ms|check/load|pairs|shared|delete ms|renumber ms|renumber/load|lookups\n");
    for (long size : sizes) {
      const std::string path = dir + "/register_" + std::to_string(size) + ".ks";
      {
        std::fprintf(stderr, "generating %ld cards...\n", size);
        ComPtr<IKSDataset> reg = registergen::NewDataset(session.Get());
        registergen::BuildRegister(reg.Get(), helpers.Get());
        registergen::FillRegister(reg.Get(), size, 20240501);
        Personalise(reg.Get(), territories, rnd);
        KS_CHECK_OK(reg->Save(ks_client::Bstr(path)));
        session->RemoveDataset(reg.Get());
      }
      const std::string log = document::DoublesLogPath(path);
      double load = 1e300, check = 1e300, renumber = 1e300, remove = 0;
      std::size_t pairs = 0, lookups = 0;
      unsigned shared = 0;
      for (int round = 0; round < 3; ++round) {
        double ms = 0;
        ComPtr<IKSDataset> ds = Load(session.Get(), path, &ms);
        load = std::min(load, ms);
        ComPtr<IKSMatrix> cards = ks_client::Matrix(ds.Get(), 1);
        QuietHost no(false);
        auto t = Clock::now();
        document::CheckDuplicates(cards.Get(), log, no);
        check = std::min(check, Ms(t));
        // The pairs themselves, for the record.
        const std::vector<com::LONG> equal = document::FindEqualCards(cards.Get());
        pairs = static_cast<std::size_t>(std::count_if(equal.begin(), equal.end(), [](com::LONG e) { return e != 0; }));
        document::RegistrationNumbers numbers(cards.Get(), helpers.Get());
        t = Clock::now();
        numbers.Renumber(1);
        renumber = std::min(renumber, Ms(t));
        lookups = numbers.Lookup().Lookups();
        session->RemoveDataset(ds.Get());
      }
      {
        ComPtr<IKSDataset> ds = Load(session.Get(), path, nullptr);
        ComPtr<IKSMatrix> cards = ks_client::Matrix(ds.Get(), 1);
        QuietHost yes(true);
        const auto t = Clock::now();
        const document::DuplicateCheckResult r = document::CheckDuplicates(cards.Get(), log, yes);
        remove = Ms(t);
        shared = r.sharedNumbers;
        session->RemoveDataset(ds.Get());
      }
      if (std::getenv("ONE_BY_ONE")) {
        // For comparison: the removal of the same cards one by one
        // (IKSMatrix::RemoveRecord), and the rebuild of the back links.
        ComPtr<IKSDataset> ds = Load(session.Get(), path, nullptr);
        ComPtr<IKSMatrix> cards = ks_client::Matrix(ds.Get(), 1);
        const std::vector<com::LONG> equal = document::FindEqualCards(cards.Get());
        std::vector<com::LONG> gone;
        for (com::LONG e : equal)
          if (e) gone.push_back(e);
        std::sort(gone.begin(), gone.end(), std::greater<>());
        auto t = Clock::now();
        for (com::LONG index : gone) KS_CHECK(cards->RemoveRecord(index));
        const double removing = Ms(t);
        t = Clock::now();
        KS_CHECK(Variable(cards.Get(), 25)->UpdateBackLink());
        std::fprintf(stderr, "%ld cards: %zu RemoveRecord %.1f ms, UpdateBackLink %.1f ms\n", size, gone.size(),
                     removing, Ms(t));
        session->RemoveDataset(ds.Get());
      }
      std::printf("%ld|%.1f|%.1f|%.2f|%zu|%u|%.1f|%.1f|%.2f|%zu\n", size, load, check, check / load, pairs, shared,
                  remove, renumber, renumber / load, lookups);
      std::fflush(stdout);
      std::remove(path.c_str());
      std::remove(log.c_str());
    }
  } catch (const ks_client::ServerError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  ::rmdir(dir.c_str());
  return 0;
}
