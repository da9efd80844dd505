/*
 * Builds the in-memory data that the formula tests run against, first the bare structure and then
 * a few records. The base constructor adds matrices and variables to ds; the derived one runs
 * after it, adds test variables, creates records and fills chosen cells, leaving the rest without
 * data. Record numbers follow from the order of the AddRecords and AddLinked calls, and the tests'
 * expected values rest on them, so reordering those calls breaks tests. A separate clock object
 * replaces the formula clock for its lifetime.
 */
#include "formula_fixture.h"

#include "com/oledate.h"
#include "ks_interfaces/ks_enums.h"

namespace tessel::testing {

namespace {

constexpr LONG kSelect = VT_SELECT | VT_STRING;                   // 0x208
constexpr LONG kMultiSelect = VT_SELECT | VT_STRING | VT_MULTI_DATA;  // 0x308
constexpr LONG kVector = VT_VALUES_VECTOR | VT_MULTI_DATA;        // 0x500
// VT_FUNCTION marks a computed variable, and the other flags say what its cells hold. The fixtures
// set no formula text or choice values; a test adds those itself.
constexpr LONG kComputedNumber = VT_FUNCTION | VT_LONG;            // 0x1001
constexpr LONG kComputedChoice = VT_FUNCTION | VT_SELECT | VT_STRING;  // 0x1208
constexpr LONG kComputedChoices = kComputedChoice | VT_MULTI_DATA;     // 0x1308


}  // namespace

RegisterSchema::RegisterSchema() {
  ds.AddMatrix(kCards);
  // Matrix 1: the card.
  const LONG cardTypes[] = {0,     kSelect, VT_LONG, VT_LONG, VT_DATETIME, VT_STRING, kSelect, kSelect, kSelect,
                            kSelect, VT_DATETIME, VT_LONG, VT_STRING, kSelect, kSelect, kSelect, VT_STRING, VT_LONG,
                            VT_LONG, VT_DATETIME, kSelect, VT_DATETIME, kSelect, kMultiSelect, kSelect};
  // The array is indexed by variable code, so slot 0 is a filler and the loop starts at 1: code 9
  // is a choice, 10 a date, 17 a long.
  for (LONG code = 1; code <= 24; ++code) ds.AddVariable(kCards, code, cardTypes[code]);
  ds.AddVariable(kCards, 101, kSelect);
  // Matrix 2 comes into being through this link, not through an AddMatrix call, so the link is
  // added before the matrix gets its variables.
  ds.AddVariable(kCards, 25, kVector, kYears);
  ds.AddVariable(kCards, 26, kComputedNumber);
  ds.AddVariable(kCards, 27, kComputedChoice);
  ds.AddVariable(kCards, 28, kComputedNumber);
  ds.AddVariable(kCards, 29, kComputedNumber);

  // Matrix 2: the yearly records, with vector matrices 3 to 15.
  ds.AddVariable(kYears, 1, VT_LONG);
  // Each linked matrix has the variable's code plus one: variable 5 leads to matrix 6 (kLab),
  // variable 12 to matrix 13 (kComplications).
  for (LONG code = 2; code <= 14; ++code) ds.AddVariable(kYears, code, kVector, code + 1);
  ds.AddBackLink(kYears, 15);
  ds.AddVariable(kYears, 17, kComputedNumber);
  for (LONG code = 18; code <= 23; ++code) ds.AddVariable(kYears, code, kComputedChoice);
  for (LONG code = 24; code <= 66; ++code) ds.AddVariable(kYears, code, kComputedNumber);
  for (LONG code = 67; code <= 69; ++code) ds.AddVariable(kYears, code, kComputedChoice);

  // Laboratory data.
  ds.AddVariable(kLab, 1, VT_DATETIME);
  for (LONG code : {2, 3, 4, 6, 7, 8, 9}) ds.AddVariable(kLab, code, VT_DOUBLE);
  ds.AddVariable(kLab, 5, kSelect);
  // Type of diabetes and its computed groupings.
  ds.AddVariable(kDiseaseType, 1, VT_DATETIME);
  ds.AddVariable(kDiseaseType, 2, kSelect);
  for (LONG code = 3; code <= 6; ++code) ds.AddVariable(kDiseaseType, code, kComputedChoice);
  // Quality of life: days of treatment.
  ds.AddVariable(kLifeQuality, 1, VT_DATETIME);
  for (LONG code = 2; code <= 5; ++code) ds.AddVariable(kLifeQuality, code, VT_LONG);
  ds.AddVariable(kLifeQuality, 6, kComputedNumber);
  // Disability.
  ds.AddVariable(kDisability, 1, VT_DATETIME);
  ds.AddVariable(kDisability, 2, kSelect);
  ds.AddVariable(kDisability, 3, kMultiSelect);
  ds.AddVariable(kDisability, 4, VT_LONG);
  ds.AddVariable(kDisability, 5, VT_LONG);
  ds.AddVariable(kDisability, 6, kComputedChoices);
  // Complications: kind, stage, year; the back link to the yearly record;
  // the computed groupings 6 and 7 (grouping 5 shares its code with the back
  // link, see the corpus test).
  ds.AddVariable(kComplications, 1, VT_DATETIME);
  ds.AddVariable(kComplications, 2, kSelect);
  ds.AddVariable(kComplications, 3, kSelect);
  ds.AddVariable(kComplications, 4, VT_LONG);
  ds.AddBackLink(kComplications, 5);
  ds.AddVariable(kComplications, 6, kComputedChoices);
  ds.AddVariable(kComplications, 7, kComputedChoices);
  // Insulins.
  ds.AddVariable(kInsulins, 1, VT_DATETIME);
  for (LONG code : {2, 3, 5}) ds.AddVariable(kInsulins, code, kSelect);
  ds.AddVariable(kInsulins, 4, VT_DOUBLE);
}

SmallRegister::SmallRegister() {
  // Added before any records exist; a variable added later needs its own Resize, as the batch test
  // does.
  ds.AddVariable(kCards, 201, VT_STRING);
  ds.AddVariable(kCards, 202, VT_LONG | VT_MULTI_DATA);
  ds.AddVariable(kCards, 203, kMultiSelect);
  ds.AddVariable(kCards, 204, VT_DOUBLE);
  ds.AddVariable(kCards, 205, VT_DATETIME | VT_MULTI_DATA);
  ds.AddVariable(kCards, 206, VT_DATETIME);

  MemoryMatrix* cards = M(kCards);
  cards->AddRecords(3);
  V(kCards, 9)->SetLong(1, 2);
  V(kCards, 10)->SetDate(1, D(1980, 5, 10));
  V(kCards, 17)->SetLong(1, 1995);
  V(kCards, 20)->SetLong(1, 1);
  V(kCards, 21)->SetDate(1, D(2003, 3, 15));
  V(kCards, 22)->SetLong(1, 3);
  V(kCards, 201)->SetText(1, u"Иванова");
  V(kCards, 202)->SetLongs(1, {5, 7});
  V(kCards, 203)->SetLongs(1, {1, 3});
  V(kCards, 204)->SetDouble(1, 2.5);
  V(kCards, 205)->SetDoubles(1, {D(2001, 1, 10), D(2000, 6, 1)});
  // The last day a DATE can express is 2958465 (31.12.9999), so Year() fails on this value, which
  // the tests use to provoke an evaluation error.
  V(kCards, 206)->SetDate(1, 3.0e6);
  V(kCards, 9)->SetLong(2, 1);
  V(kCards, 10)->SetDate(2, D(2000, 1, 1));
  V(kCards, 17)->SetLong(2, 2005);
  V(kCards, 201)->SetText(2, u"Петров");
  // With no birth or death date here, formulas that reach card 3 from yearly records 4 and 5 meet
  // no data.
  V(kCards, 17)->SetLong(3, 2010);

  MemoryVariable* years = V(kCards, 25);
  // AddLinked returns the first of the consecutive records it appends, so card 1 owns yearly
  // records 1 to 3 and card 3 owns 4 and 5.
  ds.AddLinked(years, 1, 3);
  ds.AddLinked(years, 3, 2);
  for (LONG r = 1; r <= 5; ++r) V(kYears, 1)->SetLong(r, 2000 + r);
  // Stored directly although the variable is computed; the values agree with the birth year, as
  // 2001 - 1980 = 21.
  for (LONG r = 1; r <= 3; ++r) V(kYears, 17)->SetLong(r, 20 + r);

  MemoryVariable* lab = V(kYears, 5);
  LONG l = ds.AddLinked(lab, 1, 1);
  V(kLab, 2)->SetDouble(l, 9.5);
  V(kLab, 3)->SetDouble(l, 6.4);
  V(kLab, 4)->SetDouble(l, 130);
  l = ds.AddLinked(lab, 2, 2);
  V(kLab, 2)->SetDouble(l, 11);
  V(kLab, 3)->SetDouble(l + 1, 7.2);
  l = ds.AddLinked(lab, 3, 2);
  V(kLab, 2)->SetDouble(l, 13);
  V(kLab, 2)->SetDouble(l + 1, 12);
  l = ds.AddLinked(lab, 5, 3);
  V(kLab, 2)->SetDouble(l, 5);
  V(kLab, 2)->SetDouble(l + 2, 7);
  // Lab record 5 is left out of the current ones, so Sum(@5.2) for yearly record 3 is 13, not 13 +
  // 12 = 25. Build the list after the last lab record is added, since it runs to RecordCount.
  std::vector<LONG> current;
  for (LONG r = 1; r <= M(kLab)->RecordCount(); ++r)
    if (r != 5) current.push_back(r);
  M(kLab)->SetCurrent(current);

  MemoryVariable* disability = V(kYears, 11);
  LONG d = ds.AddLinked(disability, 1, 2);
  V(kDisability, 2)->SetLong(d, 1);
  V(kDisability, 2)->SetLong(d + 1, 3);
  // This entry has no variable 2, so @11.2{#} holds for yearly record 2 just as for 3 and 5, which
  // have no entry at all.
  ds.AddLinked(disability, 2, 1);
  d = ds.AddLinked(disability, 4, 1);
  V(kDisability, 2)->SetLong(d, 1);

  MemoryVariable* complications = V(kYears, 12);
  // First(@12(if @2{5} then @4)) - @15.17 picks the second entry here: 2000 - 1995 = 5.
  LONG c = ds.AddLinked(complications, 1, 2);
  V(kComplications, 2)->SetLong(c, 4);
  V(kComplications, 3)->SetLong(c, 6);
  V(kComplications, 4)->SetLong(c, 1999);
  V(kComplications, 2)->SetLong(c + 1, 5);
  V(kComplications, 4)->SetLong(c + 1, 2000);
  c = ds.AddLinked(complications, 2, 1);
  V(kComplications, 2)->SetLong(c, 5);
  V(kComplications, 3)->SetLong(c, 10);
  V(kComplications, 4)->SetLong(c, 2002);

  LONG t = ds.AddLinked(V(kYears, 7), 1, 1);
  V(kDiseaseType, 2)->SetLong(t, 1);
  t = ds.AddLinked(V(kYears, 7), 2, 1);
  V(kDiseaseType, 2)->SetLong(t, 3);

  LONG i = ds.AddLinked(V(kYears, 14), 1, 1);
  V(kInsulins, 2)->SetLong(i, 2);
}

namespace {
// A DATE counts days, so the added half is twelve hours.
DATE PinnedNow() { return D(2024, 6, 15) + 0.5; }
}  // namespace

// SetFormulaClock hands back the clock it replaces, which the destructor reinstates; nested pins
// must therefore end in reverse order.
PinnedClock::PinnedClock() : previous_(SetFormulaClock(&PinnedNow)) {}
PinnedClock::~PinnedClock() { SetFormulaClock(previous_); }
DATE PinnedClock::Now() { return PinnedNow(); }

DATE D(int y, int m, int d) {
  DateParts p;
  p.year = y;
  p.month = m;
  p.day = d;
  DATE v = 0;
  DateFromParts(p, &v);
  return v;
}

}  // namespace tessel::testing
