// The small register (20 generated cards) that the load benches open first,
// so that the load measured replaces an open register as the user's does.
#pragma once

#include <QString>

#include "document/register_document.h"
#include "ks_client/objects.h"
#include "register_fill.h"
#include "server_link/server_session.h"

namespace bench {

// Writes the register to path; false when it cannot be made or saved.
inline bool WriteSmallRegister(const QString& path) {
  ComPtr<IKSSession> session;
  if (shell::CreateServerSession(shell::kServerLibrary, session.Put()) != S_OK) return false;
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
  ComPtr<IKSDataset> d = registergen::NewDataset(session.Get());
  registergen::BuildRegister(d.Get(), helpers.Get());
  registergen::FillRegister(d.Get(), 20, 5);
  return d->Save(shell::ToBstr(path).GetBSTR()) == S_OK;
}

}  // namespace bench
