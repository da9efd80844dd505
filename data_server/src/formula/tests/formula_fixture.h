// Fixtures of the formula tests: the matrices and variables of the standard
// register that the schema's formulas name (cards, yearly records and their
// vector matrices, back links), built in the memory host, and a small
// register filled with data for the value tables.
#pragma once

#include <string>

#include "formula_engine.h"
#include "memory_host.h"

namespace tessel::testing {

// Matrix codes of the standard register.
constexpr LONG kCards = 1, kYears = 2, kLab = 6, kDiseaseType = 8, kLifeQuality = 11, kDisability = 12,
               kComplications = 13, kInsulins = 15;

// The register's structure: matrix 1 with its entered variables (1 to 25,
// 101) and computed ones (26 to 29); matrix 2 with the observation year, the
// vector variables 2 to 14 (vector matrices 3 to 15), the back link 15 to the
// card and its computed variables (17 to 69); the variables of the vector
// matrices that the formulas read, their computed variables, and the back
// link 5 of matrix 13 to the yearly record. No records.
struct RegisterSchema {
  RegisterSchema();
  MemoryMatrix* M(LONG code) { return ds.Matrix(code); }
  MemoryVariable* V(LONG matrix, LONG code) { return ds.Matrix(matrix)->Var(code); }

  MemoryDataset ds;
};

// RegisterSchema plus test-only variables of matrix 1 (201 text, 202
// multi-valued long, 203 multi-valued choice, 204 double, 205 multi-valued
// date, 206 date) and a few records:
//
//   card 1: female (9 = 2), born 10.05.1980, diagnosis 1995, deregistered for
//           death (20 = 1) on 15.03.2003, cause 3; 201 "Иванова", 202 {5, 7},
//           203 {1, 3}, 204 2.5, 205 {10.01.2001, 01.06.2000}, 206 a date
//           beyond the year 9999; yearly records 1, 2, 3 (2001 .. 2003)
//   card 2: male, born 01.01.2000, diagnosis 2005, 201 "Петров"; no years
//   card 3: diagnosis 2010, nothing else; yearly records 4, 5 (2004, 2005)
//
//   yearly | 17 (age) | lab (2 HbA1, 3 HbA1c, 4)     | disability 2 | complications (2, 3, 4) | type | insulin
//   1      | 21       | 1: 9.5, 6.4, 130             | 1: 1, 2: 3   | 1: (4, 6, 1999), 2: (5, -, 2000) | 1 | 2
//   2      | 22       | 2: 11, -, -  3: -, 7.2, -    | 3: -         | 3: (5, 10, 2002)         | 3    | -
//   3      | 23       | 4: 13        5: 12 (not current) | -        | -                        | -    | -
//   4      | -        | -                            | 4: 1         | -                        | -    | -
//   5      | -        | 6: 5   7: -   8: 7           | -            | -                        | -    | -
struct SmallRegister : RegisterSchema {
  SmallRegister();
};

// A clock pinned to 15.06.2024 12:00 while the object lives.
class PinnedClock {
 public:
  PinnedClock();
  ~PinnedClock();
  static DATE Now();

 private:
  FormulaClock previous_;
};

// The date y-m-d as the server keeps dates.
DATE D(int y, int m, int d);

}  // namespace tessel::testing
