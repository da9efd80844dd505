// A register of the register generator (bench/generator) saved to a file
// for the tests through the real window.
#pragma once

#include <QString>
#include <cstdint>
#include <string_view>

#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "server_link/server_session.h"

// Generates a register of `cards` cards from `seed` over new dictionaries
// and saves it as `path`, and the dictionaries as `helpersPath` when one is
// given; false when the data server refuses a step.
inline bool SaveGeneratedRegister(long cards, std::uint64_t seed, const QString& path,
                                  const QString& helpersPath = {}) {
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return false;
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
  ComPtr<IKSDataset> d = registergen::NewDataset(session.Get());
  registergen::BuildRegister(d.Get(), helpers.Get());
  registergen::FillRegister(d.Get(), cards, seed);
  bool saved = d->Save(ks_client::Bstr(std::string_view(path.toStdString()))) == S_OK;
  if (!helpersPath.isEmpty())
    saved = saved && helpers->Save(ks_client::Bstr(std::string_view(helpersPath.toStdString()))) == S_OK;
  session->RemoveDataset(d.Get());
  session->RemoveDataset(helpers.Get());
  return saved;
}
