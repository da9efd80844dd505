// The demographic tables behind the per-100,000 rates: the rounding to
// thousandths, the completeness check of a table, the population of the
// table in use by group, age class and sex, its name, and the figures a
// table is filled with from its total.
//
// A table is one record of matrix 100 (tables are numbered by record from
// 1). Variable 1 holds its name, variables 2 to 70 the population in
// thousands as triples of total, men and women (2 all, 5 children, 8-20
// the five children's bands, 23 adolescents, 26 adults, 29-68 the fourteen
// adults' bands), variable 71 the code of its demographic selection.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <array>

#include "ks_interfaces/ks_fwd.h"

namespace shell {
class RegisterDocument;
}  // namespace shell

namespace analysis {

// Rounds to thousandths, halves away from zero: the integer part of
// x * 1000, moved one step away from zero when the fraction is 0.5 or more
// in size, times the double 0.001 (0.0005 gives 0.001, -0.0015 -0.002).
double Round3(double x);

// The variable of matrix 100 holding the population of a group (0 all,
// 1 children, 2 adolescents, 3 adults), an age class (children 0 all or
// 1-5 a band, adults 0 all or 1-14 a band; ignored for groups 0 and 2) and
// a sex (1 men, 2 women, anything else the total); 0 for keys outside those.
int PopulationVariable(int group, int ageClass, int sex);

// Whether table `table` of the register is complete and consistent: every
// figure non-zero after Round3, men and women adding up to each total, the
// children's and the adults' bands adding up to their totals, and children,
// adolescents and adults to the whole population (exact comparisons of
// Round3 values). False with the question to ask in *message otherwise.
// Without matrix 100: false, *message untouched.
bool CheckPopulationData(IKSDataset* dataset, int table, QString* message);
// The same for the open register of the document.
bool CheckPopulationData(const shell::RegisterDocument& document, int table, QString* message);

// The population in thousands of the table in use, unrounded; 0 for an
// empty cell, keys outside the table or a register without matrix 100.
double GetPopulation(IKSDataset* dataset, int table, int group, int ageClass, int sex);
double GetPopulation(const shell::RegisterDocument& document, int group, int ageClass, int sex);

// The name of a table (variable 1), empty when the cell is empty.
QString GetPopulationName(IKSDataset* dataset, int table);
QString GetPopulationName(const shell::RegisterDocument& document);

// The shares of the sexes and age groups that a table is recalculated with.
// Some are written as the double next to their decimal (0.18300000000000002
// for 0.183 ...): the tables of registers in use were computed with these,
// and a recalculation has to give the same thousandths.
struct PopulationBand {
  double total;  // share of the group's total
  double men;    // share of the group's men
};
inline constexpr double kShareMen = 0.469;
inline constexpr double kShareChildren = 0.18300000000000002;
inline constexpr double kShareBoys = 0.1996;
inline constexpr double kShareAdolescents = 0.05;
inline constexpr double kShareAdolescentBoys = 0.0543;
// The children's bands under 1, 1-2, 3-6 and 7-9 years; the band 10-14
// takes what remains of the children, with this share of the boys.
inline constexpr PopulationBand kChildrenBands[] = {
    {0.046, 0.045899999999999996}, {0.095, 0.09550000000000002}, {0.207, 0.2072}, {0.204, 0.2045}};
inline constexpr double kShareLastBoys = 0.44689999999999996;
// The adults' bands 18-19 ... 75-79 years; the band of 80 and older takes
// what remains of the adults, with this share of the men.
inline constexpr PopulationBand kAdultBands[] = {
    {0.04, 0.044500000000000005}, {0.096, 0.1066},
    {0.091, 0.10300000000000001}, {0.085, 0.0944},
    {0.106, 0.11599999999999999}, {0.11199999999999999, 0.12029999999999999},
    {0.10099999999999999, 0.1061}, {0.075, 0.0765},
    {0.052000000000000005, 0.0496}, {0.078, 0.0712},
    {0.054000000000000006, 0.0455}, {0.055, 0.04},
    {0.027000000000000003, 0.0146}};
inline constexpr double kShareLastMen = 0.0118;

// The figures of a table recalculated from its total by the fixed shares of
// the sexes and age groups: element k is the value of variable k for
// k = 3..70 (elements 0 to 2 are unused). `total` is the table's total
// already rounded by Round3, not 0.
std::array<double, 71> PopulationConstants(double total);

}  // namespace analysis
