// The register generator: a standard register filled with seeded synthetic
// cards that keep the register's own rules and look like a regional register
// (see bench/README.md for the mix). It reaches the data server only through
// its interfaces and the client library: the caller makes the session with
// ks_client::CreateSession, as the program does. Failed server calls throw
// ks_client::ServerError.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "ks_interfaces/ks_interfaces.h"

namespace registergen {

// The last observation year of every generated register (fixed, so that one
// seed always gives the same register).
constexpr int kLastYear = 2025;
// Observation covers at most this many years before kLastYear (inclusive).
constexpr int kMaxObservedYears = 10;

// A new empty dataset of `session`.
ComPtr<IKSDataset> NewDataset(IKSSession* session);

// A synthetic dictionaries dataset: matrix 1 with the territorial
// dictionaries (variables 13, 14, 15: 85 federal subjects, 3,000 settlements,
// 400 districts).
ComPtr<IKSDataset> MakeDictionaries(IKSSession* session);

// Builds the standard register (with its computed indicators) in `dataset`,
// which must be empty, with the territorial dictionaries of `helpers`.
// Throws std::runtime_error when the build reports incidents.
void BuildRegister(IKSDataset* dataset, IKSDataset* helpers);

// Fills a register that BuildRegister has just built with `cards` cards from
// the seed: the same seed and count always give the same register. Vector
// entries go through the unique-record path (IKSVariable::SetVectorRecord),
// so matrices that keep equal records once hold no duplicates.
void FillRegister(IKSDataset* dataset, long cards, std::uint64_t seed);

}  // namespace registergen
