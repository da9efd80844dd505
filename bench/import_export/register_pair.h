// Two generated registers for the merge benchmarks: `current` with `cards`
// cards and `added` with four fifths as many, of which a fifth of `current`'s
// cards (every fifth one) are copies, so that a merge finds them again.
#pragma once

#include "import_export/register_merge.h"
#include "ks_client/session.h"
#include "ks_interfaces/ks_interfaces.h"
#include "register_fill.h"
#include "schema/register_codes.h"

namespace benchpair {

struct RegisterPair {
  ComPtr<IKSDataset> current, added;
};

inline RegisterPair MakeRegisterPair(IKSSession* session, long cards) {
  const long shared = cards / 5;
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session);
  RegisterPair pair;
  pair.current = registergen::NewDataset(session);
  registergen::BuildRegister(pair.current.Get(), helpers.Get());
  registergen::FillRegister(pair.current.Get(), cards, 20240501);
  pair.added = registergen::NewDataset(session);
  registergen::BuildRegister(pair.added.Get(), helpers.Get());
  registergen::FillRegister(pair.added.Get(), cards - shared, 777);
  ComPtr<IKSMatrix> from, to;
  pair.current->GetMatrix(RegisterCodes::MATRIX_PATIENTS, from.Put());
  pair.added->GetMatrix(RegisterCodes::MATRIX_PATIENTS, to.Put());
  // The shared cards are copied with the merge's own card copy (the
  // server's CopyRecord takes minutes for this many).
  ComPtr<IKSRecord> card;
  from->CreateRecord(card.Put());
  for (long i = 0; i < shared; ++i) {
    IKSRecord* p = card.Get();
    from->InitRecord(static_cast<com::LONG>(1 + i * 5), &p);
    import_export::CopyCardRecord(card.Get(), to.Get(), 0);
  }
  return pair;
}

}  // namespace benchpair
