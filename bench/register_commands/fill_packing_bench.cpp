// fill_packing_bench: for each card count given, generates a register with
// the register generator (bench/generator, seed 20240501 or SEED), saves it,
// and times on that file, in the same run, best of three:
//   - the bare IKSDataset::Load of the file;
//   - FillPackings (the document's packing fill) over every yearly record of
//     the loaded register against a dictionaries dataset of 1,000 packings
//     (500 tablet and 500 insulin records whose names cycle through the
//     register's drug names, so most names appear several times and the last
//     record of each name decides), on a fresh load each round.
// Prints one line per size:
//   <cards>|<yearly records>|<entries changed>|<bare load ms>|<fill ms>|<ratio>
// WORK_DIR keeps the generated files in that folder (and a register already
// there is used again).
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/variant.h"
#include "document/register_commands.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "register_fill.h"

namespace {

std::vector<LONG> ValueCodes(IKSDataset* ds, LONG matrix, LONG variable) {
  ComPtr<IKSVariable> v = ks_client::Variable(ks_client::Matrix(ds, matrix).Get(), variable);
  std::vector<LONG> codes;
  LONG code = 0;
  _variant_t value;
  BSTR formula = nullptr;
  HRESULT hr = v->GetFirstValue(&code, &value, &formula);
  while (hr == S_OK) {
    codes.push_back(code);
    SysFreeString(formula);
    formula = nullptr;
    value.Clear();
    hr = v->GetNextValue(&code, &value, &formula);
  }
  SysFreeString(formula);
  return codes;
}

// 500 packing records per drug matrix, names and packings taken from the
// register's own dictionaries.
ComPtr<IKSDataset> MakePackings(IKSSession* session, IKSDataset* reg) {
  ComPtr<IKSDataset> helpers;
  KS_CHECK_OK(session->AddDataset(ks_client::Bstr(std::string_view("packings")), helpers.Put()));
  for (LONG matrix : {14, 15}) {
    const std::vector<LONG> names = ValueCodes(reg, matrix, 3);
    const std::vector<LONG> packings = ValueCodes(reg, matrix, 5);
    if (names.empty() || packings.empty()) throw std::runtime_error("register without drug dictionaries");
    LONG code = matrix;
    ComPtr<IKSMatrix> m;
    KS_CHECK_OK(helpers->AddMatrix(&code, ks_client::Bstr(std::string_view("drugs")), m.Put()));
    ComPtr<IKSVariable> name, packing;
    LONG c3 = 3, c5 = 5;
    KS_CHECK_OK(m->AddVariable(&c3, VT_LONG, ks_client::Bstr(std::string_view("name")), name.Put()));
    KS_CHECK_OK(m->AddVariable(&c5, VT_LONG, ks_client::Bstr(std::string_view("packing")), packing.Put()));
    for (LONG r = 1; r <= 500; ++r) {
      KS_CHECK_OK(m->AddNewRecord());
      KS_CHECK_OK(name->SetData(r, ks_client::Long(names[(r - 1) % names.size()])));
      KS_CHECK_OK(packing->SetData(r, ks_client::Long(packings[(r * 7) % packings.size()])));
    }
  }
  return helpers;
}

double Ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fill_packing_bench <cards>...\n");
    return 2;
  }
  const char* seedText = std::getenv("SEED");
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 20240501;
  QTemporaryDir temp;
  const char* work = std::getenv("WORK_DIR");
  const QString folder = work ? QString::fromLocal8Bit(work) : temp.path();
  try {
    for (int a = 1; a < argc; ++a) {
      const long cards = std::strtol(argv[a], nullptr, 10);
      const std::string path = QDir(folder).filePath(QString("register_%1.ks").arg(cards)).toStdString();
      if (!work || !QFileInfo::exists(QString::fromStdString(path))) {
        ComPtr<IKSSession> session = ks_client::CreateSession();
        ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
        ComPtr<IKSDataset> reg = registergen::NewDataset(session.Get());
        std::fprintf(stderr, "generating %ld cards...\n", cards);
        registergen::BuildRegister(reg.Get(), helpers.Get());
        registergen::FillRegister(reg.Get(), cards, seed);
        KS_CHECK_OK(reg->Save(ks_client::Bstr(path)));
      }
      double bare = 1e300, fill = 1e300;
      long changed = 0;
      LONG yearly = 0;
      for (int round = 0; round < 3; ++round) {
        {
          ComPtr<IKSSession> session = ks_client::CreateSession();
          ComPtr<IKSDataset> ds;
          KS_CHECK_OK(session->AddDataset(nullptr, ds.Put()));
          QElapsedTimer t;
          t.start();
          KS_CHECK_OK(ds->Load(ks_client::Bstr(path)));
          bare = std::min(bare, Ms(t));
          session->RemoveDataset(ds.Get());
        }
        {
          ComPtr<IKSSession> session = ks_client::CreateSession();
          ComPtr<IKSDataset> ds;
          KS_CHECK_OK(session->AddDataset(nullptr, ds.Put()));
          KS_CHECK_OK(ds->Load(ks_client::Bstr(path)));
          ComPtr<IKSDataset> packings = MakePackings(session.Get(), ds.Get());
          yearly = ks_client::RecordCount(ks_client::Matrix(ds.Get(), 2).Get());
          QElapsedTimer t;
          t.start();
          changed = shell::FillPackings(ds.Get(), packings.Get(), {});
          fill = std::min(fill, Ms(t));
          session->RemoveDataset(packings.Get());
          session->RemoveDataset(ds.Get());
        }
      }
      std::printf("%ld|%ld|%ld|%.1f|%.1f|%.2f\n", cards, static_cast<long>(yearly), changed, bare, fill, fill / bare);
      std::fflush(stdout);
    }
  } catch (const ks_client::ServerError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
