// The observation period, without widgets: the name and formulas of the two
// period contexts (context 1 of matrices 1 and 2), reading the period back
// from the context's name, and computing it from the observation years.
#pragma once

#include <optional>

#include <QString>
#include <utility>

#include "ks_interfaces/ks_dataset.h"
#include "server_link/progress_target.h"

namespace shell {

struct Period {
  int start = 0;
  int end = 0;
  bool operator==(const Period&) const = default;
};

// "Период наблюдения: 2003" or "Период наблюдения: 2001 - 2004".
QString PeriodContextName(Period p);
// The status pane: "Период наблюдения 2003" or "Период наблюдения 2001 - 2004".
QString PeriodPaneText(Period p);
// Context 1 of matrix 2: the yearly records of the period.
QString DynamicsPeriodFormula(Period p);
// Context 1 of matrix 1: the cards of the period; in the card entry also
// the cards without yearly records.
QString PatientsPeriodFormula(Period p, bool cardEntry);
// The period a context name stores; {0, 0} when the name holds none (the
// period is then computed from the data).
Period PeriodFromName(const QString& name);

// The period of a register from its observation years (variable 1 of
// matrix 2): `stored` when both its years are set, else the smallest and
// largest year; the current year without records or without any year. An
// end later than the current year becomes the current year and sets
// *future. The years are read record by record (millions in a large
// register): `progress`, when given, gets a range and a step per
// kPeriodRecordsPerStep records read.
constexpr long kPeriodRecordsPerStep = 16384;
Period ComputePeriod(IKSDataset* dataset, Period stored, int currentYear, bool* future,
                     ProgressTarget* progress = nullptr);

// Gives context 1 of matrix 2 the period's formula and context 1 of
// matrix 1 the period's name and formula (for the card entry or for the
// other modes), after bringing each current combination up to date. A
// context that holds them already is left alone: the data server counts
// every change as a modification, and a register whose period stays as it
// was must not ask to be saved. A register without the contexts has no
// period to apply (S_OK). S_OK, or the first failure; *changed (optional)
// tells whether a context was changed.
HRESULT ApplyPeriodContexts(IKSDataset* dataset, Period p, bool cardEntry, bool* changed = nullptr);
// The names and formulas of the two period contexts, as a register's file
// holds them (ReadPeriodContexts) and as they are given back to it
// (RestorePeriodContexts).
struct PeriodContexts {
  QString patientsName, patientsFormula, dynamicsName, dynamicsFormula;
  bool operator==(const PeriodContexts&) const = default;
};
// Both contexts; nullopt when a register lacks one of them.
std::optional<PeriodContexts> ReadPeriodContexts(IKSDataset* dataset);
// Gives both contexts exactly these names and formulas (a context that
// holds them already is left alone); *changed (optional) tells whether one
// was changed. S_OK, or the first failure.
HRESULT RestorePeriodContexts(IKSDataset* dataset, const PeriodContexts& texts, bool* changed = nullptr);

// The formula context 1 of matrix 1 holds (empty when it cannot be read).
QString StoredPeriodFormula(IKSDataset* dataset);
// Whether a period formula of matrix 1 has the card entry's form (it also
// selects the cards without yearly records); nullopt for an empty one.
std::optional<bool> IsCardEntryPeriodFormula(const QString& formula);

}  // namespace shell
