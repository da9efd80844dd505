// The register and the ten indicators the card information benchmarks run
// on (five of the card, the year and the age of the yearly records, height
// and weight, the complication kind: eight groups).
#pragma once

#include <QString>
#include <vector>

#include "document/register_document.h"
#include "ks_client/objects.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "server_link/server_session.h"

namespace cardbench {

// The register file at `path` loaded into the session; null when it does
// not load.
inline ComPtr<IKSDataset> LoadRegister(IKSSession* session, const QString& path) {
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  if (d->Load(shell::ToBstr(path).GetBSTR()) != S_OK) return {};
  return d;
}

// A register of `cards` generated cards (seed 7), its dictionaries dropped
// again.
inline ComPtr<IKSDataset> GenerateRegister(IKSSession* session, long cards) {
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session);
  ComPtr<IKSDataset> d = registergen::NewDataset(session);
  registergen::BuildRegister(d.Get(), helpers.Get());
  registergen::FillRegister(d.Get(), cards, 7);
  session->RemoveDataset(helpers.Get());
  return d;
}

// The ten indicators, held, and as the list the output takes.
struct Indicators {
  std::vector<ComPtr<IKSVariable>> held;
  std::vector<IKSVariable*> chosen;
};

inline Indicators TenIndicators(IKSDataset* d) {
  using namespace RegisterCodes;
  const auto var = [d](LONG matrix, LONG code) {
    return ks_client::Variable(ks_client::Matrix(d, matrix).Get(), code);
  };
  Indicators out;
  out.held = {var(MATRIX_PATIENTS, PAT_SURNAME),     var(MATRIX_PATIENTS, PAT_FIRST_NAME),
              var(MATRIX_PATIENTS, PAT_SEX),         var(MATRIX_PATIENTS, PAT_BIRTH_DATE),
              var(MATRIX_PATIENTS, PAT_SETTLEMENT),  var(MATRIX_DYNAMICS, DYN_YEAR),
              var(MATRIX_DYNAMICS, DYN_AGE),         var(MATRIX_PHYSICAL, PHYSICAL_HEIGHT),
              var(MATRIX_PHYSICAL, PHYSICAL_WEIGHT), var(MATRIX_COMPLICATIONS, COMPLICATION_KIND)};
  for (const auto& v : out.held) out.chosen.push_back(v.Get());
  return out;
}

}  // namespace cardbench
