// Matrix 100 of the standard register: the population tables, in thousands
// by age group and sex. Variables 2 to 70 form 23 groups of three codes
// (total, male, female); the names of 27 and 28 repeat those of 3 and 4, as
// code 3 is the whole male population and 27 the adult male population.
#include "schema/tables.h"
#include "tables/table_types.h"

// One row per entry, in creation order.
// clang-format off
namespace schema {
namespace {

// The same text stands in the MATRIX_POPULATION row of the matrix list in patients.cpp. The two
// are separate literals, so a change to one does not reach the other and both have to be edited
// together. The view's length is worked out at compile time and leaves out the terminating zero:
// 20 characters here.
constexpr std::u16string_view kPopulationNameData = u"Количество населения";
// The name means "the whole database". Variable 1, the name of the sample, is the only VT_STRING
// variable in the table below; the others are VT_DOUBLE figures, apart from the VT_LONG variable
// 71. Nothing in this file links this text to a variable code, so that pairing is left to the code
// that creates the record.
constexpr std::u16string_view kFirstRecordNameData = u"Вся база данных";

// Variables 1 to 70 are members of partition 1; variable 71 is not.
constexpr VariableDef kPopulationVariablesData[] = {
    {.code = 1, .type = VT_STRING, .name = u"Название выборки", .inPartition1 = true},
    {.code = 2, .type = VT_DOUBLE, .name = u"Население всего (тыс.)", .inPartition1 = true},
    {.code = 3, .type = VT_DOUBLE, .name = u"Мужчины всего (тыс.)", .inPartition1 = true},
    {.code = 4, .type = VT_DOUBLE, .name = u"Женщины всего (тыс.)", .inPartition1 = true},
    {.code = 5, .type = VT_DOUBLE, .name = u"Дети всего (тыс.)", .inPartition1 = true},
    {.code = 6, .type = VT_DOUBLE, .name = u"Мальчики всего (тыс.)", .inPartition1 = true},
    {.code = 7, .type = VT_DOUBLE, .name = u"Девочки всего (тыс.)", .inPartition1 = true},
    {.code = 8, .type = VT_DOUBLE, .name = u"Дети < 1 года (тыс.)", .inPartition1 = true},
    {.code = 9, .type = VT_DOUBLE, .name = u"Мальчики < 1 года (тыс.)", .inPartition1 = true},
    {.code = 10, .type = VT_DOUBLE, .name = u"Девочки < 1 года (тыс.)", .inPartition1 = true},
    {.code = 11, .type = VT_DOUBLE, .name = u"Дети 1-2 года (тыс.)", .inPartition1 = true},
    {.code = 12, .type = VT_DOUBLE, .name = u"Мальчики 1-2 года (тыс.)", .inPartition1 = true},
    {.code = 13, .type = VT_DOUBLE, .name = u"Девочки 1-2 года (тыс.)", .inPartition1 = true},
    {.code = 14, .type = VT_DOUBLE, .name = u"Дети 3-6 лет (тыс.)", .inPartition1 = true},
    {.code = 15, .type = VT_DOUBLE, .name = u"Мальчики 3-6 лет (тыс.)", .inPartition1 = true},
    {.code = 16, .type = VT_DOUBLE, .name = u"Девочки 3-6 лет (тыс.)", .inPartition1 = true},
    {.code = 17, .type = VT_DOUBLE, .name = u"Дети 7-9 лет (тыс.)", .inPartition1 = true},
    {.code = 18, .type = VT_DOUBLE, .name = u"Мальчики 7-9 лет (тыс.)", .inPartition1 = true},
    {.code = 19, .type = VT_DOUBLE, .name = u"Девочки 7-9 лет (тыс.)", .inPartition1 = true},
    {.code = 20, .type = VT_DOUBLE, .name = u"Дети 10-14 лет (тыс.)", .inPartition1 = true},
    {.code = 21, .type = VT_DOUBLE, .name = u"Мальчики 10-14 лет (тыс.)", .inPartition1 = true},
    {.code = 22, .type = VT_DOUBLE, .name = u"Девочки 10-14 лет (тыс.)", .inPartition1 = true},
    {.code = 23, .type = VT_DOUBLE, .name = u"Подростки 15-17 лет (тыс.)", .inPartition1 = true},
    {.code = 24, .type = VT_DOUBLE, .name = u"Юноши 15-17 лет (тыс.)", .inPartition1 = true},
    {.code = 25, .type = VT_DOUBLE, .name = u"Девушки 15-17 лет (тыс.)", .inPartition1 = true},
    {.code = 26, .type = VT_DOUBLE, .name = u"Взрослые всего (тыс.)", .inPartition1 = true},
    {.code = 27, .type = VT_DOUBLE, .name = u"Мужчины всего (тыс.)", .inPartition1 = true},
    {.code = 28, .type = VT_DOUBLE, .name = u"Женщины всего (тыс.)", .inPartition1 = true},
    {.code = 29, .type = VT_DOUBLE, .name = u"Взрослые 18-19 лет (тыс.)", .inPartition1 = true},
    {.code = 30, .type = VT_DOUBLE, .name = u"Мужчины 18-19 лет (тыс.)", .inPartition1 = true},
    {.code = 31, .type = VT_DOUBLE, .name = u"Женщины 18-19 лет (тыс.)", .inPartition1 = true},
    {.code = 32, .type = VT_DOUBLE, .name = u"Взрослые 20-24 года (тыс.)", .inPartition1 = true},
    {.code = 33, .type = VT_DOUBLE, .name = u"Мужчины 20-24 года (тыс.)", .inPartition1 = true},
    {.code = 34, .type = VT_DOUBLE, .name = u"Женщины 20-24 года (тыс.)", .inPartition1 = true},
    {.code = 35, .type = VT_DOUBLE, .name = u"Взрослые 25-29 лет (тыс.)", .inPartition1 = true},
    {.code = 36, .type = VT_DOUBLE, .name = u"Мужчины 25-29 лет (тыс.)", .inPartition1 = true},
    {.code = 37, .type = VT_DOUBLE, .name = u"Женщины 25-29 лет (тыс.)", .inPartition1 = true},
    {.code = 38, .type = VT_DOUBLE, .name = u"Взрослые 30-34 года (тыс.)", .inPartition1 = true},
    {.code = 39, .type = VT_DOUBLE, .name = u"Мужчины 30-34 года (тыс.)", .inPartition1 = true},
    {.code = 40, .type = VT_DOUBLE, .name = u"Женщины 30-34 года (тыс.)", .inPartition1 = true},
    {.code = 41, .type = VT_DOUBLE, .name = u"Взрослые 35-39 лет (тыс.)", .inPartition1 = true},
    {.code = 42, .type = VT_DOUBLE, .name = u"Мужчины 35-39 лет (тыс.)", .inPartition1 = true},
    {.code = 43, .type = VT_DOUBLE, .name = u"Женщины 35-39 лет (тыс.)", .inPartition1 = true},
    {.code = 44, .type = VT_DOUBLE, .name = u"Взрослые 40-44 года (тыс.)", .inPartition1 = true},
    {.code = 45, .type = VT_DOUBLE, .name = u"Мужчины 40-44 года (тыс.)", .inPartition1 = true},
    {.code = 46, .type = VT_DOUBLE, .name = u"Женщины 40-44 года (тыс.)", .inPartition1 = true},
    {.code = 47, .type = VT_DOUBLE, .name = u"Взрослые 45-49 лет (тыс.)", .inPartition1 = true},
    {.code = 48, .type = VT_DOUBLE, .name = u"Мужчины 45-49 лет (тыс.)", .inPartition1 = true},
    {.code = 49, .type = VT_DOUBLE, .name = u"Женщины 45-49 лет (тыс.)", .inPartition1 = true},
    {.code = 50, .type = VT_DOUBLE, .name = u"Взрослые 50-54 года (тыс.)", .inPartition1 = true},
    {.code = 51, .type = VT_DOUBLE, .name = u"Мужчины 50-54 года (тыс.)", .inPartition1 = true},
    {.code = 52, .type = VT_DOUBLE, .name = u"Женщины 50-54 года (тыс.)", .inPartition1 = true},
    {.code = 53, .type = VT_DOUBLE, .name = u"Взрослые 55-59 лет (тыс.)", .inPartition1 = true},
    {.code = 54, .type = VT_DOUBLE, .name = u"Мужчины 55-59 лет (тыс.)", .inPartition1 = true},
    {.code = 55, .type = VT_DOUBLE, .name = u"Женщины 55-59 лет (тыс.)", .inPartition1 = true},
    {.code = 56, .type = VT_DOUBLE, .name = u"Взрослые 60-64 года (тыс.)", .inPartition1 = true},
    {.code = 57, .type = VT_DOUBLE, .name = u"Мужчины 60-64 года (тыс.)", .inPartition1 = true},
    {.code = 58, .type = VT_DOUBLE, .name = u"Женщины 60-64 года (тыс.)", .inPartition1 = true},
    {.code = 59, .type = VT_DOUBLE, .name = u"Взрослые 65-69 лет (тыс.)", .inPartition1 = true},
    {.code = 60, .type = VT_DOUBLE, .name = u"Мужчины 65-69 лет (тыс.)", .inPartition1 = true},
    {.code = 61, .type = VT_DOUBLE, .name = u"Женщины 65-69 лет (тыс.)", .inPartition1 = true},
    {.code = 62, .type = VT_DOUBLE, .name = u"Взрослые 70-74 года (тыс.)", .inPartition1 = true},
    {.code = 63, .type = VT_DOUBLE, .name = u"Мужчины 70-74 года (тыс.)", .inPartition1 = true},
    {.code = 64, .type = VT_DOUBLE, .name = u"Женщины 70-74 года (тыс.)", .inPartition1 = true},
    {.code = 65, .type = VT_DOUBLE, .name = u"Взрослые 75-79 лет (тыс.)", .inPartition1 = true},
    {.code = 66, .type = VT_DOUBLE, .name = u"Мужчины 75-79 лет (тыс.)", .inPartition1 = true},
    {.code = 67, .type = VT_DOUBLE, .name = u"Женщины 75-79 лет (тыс.)", .inPartition1 = true},
    {.code = 68, .type = VT_DOUBLE, .name = u"Взрослые 80 лет и старше (тыс.)", .inPartition1 = true},
    {.code = 69, .type = VT_DOUBLE, .name = u"Мужчины 80 лет и старше (тыс.)", .inPartition1 = true},
    {.code = 70, .type = VT_DOUBLE, .name = u"Женщины 80 лет и старше (тыс.)", .inPartition1 = true},
    {.code = 71, .type = VT_LONG, .name = u"Код контекста"},
};

}  // namespace

// The constants above sit in an unnamed namespace and cannot be reached from other source files,
// so these three definitions give them names in schema. A const at namespace scope is itself local
// to its file unless an earlier declaration says extern, so the include of schema/tables.h matters
// here even though the file would read complete without it. The view is copied, not the
// characters, which live in a literal and last for the whole run.
const std::u16string_view kPopulationName = kPopulationNameData;
// The 71 rows run in code order without gaps, so variable c is at index c - 1. Group g, counted
// from 0 to 22, starts at code 2 + 3g, with men at +1 and women at +2: ages 30-34 are group 12,
// codes 38, 39 and 40. The groups at 2, 5 and 26 are totals and the other 20 are age bands. The
// totals are plain VT_DOUBLE without VT_FUNCTION, so they are stored figures and do not follow the
// bands. Find variables by code, since two names occur twice.
const std::span<const VariableDef> kPopulationVariables = kPopulationVariablesData;
// The exported name adds "Population", which the constant above can do without, because this one
// shares the schema namespace with the other tables. Like the two definitions before it, it is
// built from constexpr data and needs no code at start-up, so initializers in other source files
// can read it whatever order the files are initialized in. That holds only while the sources stay
// constexpr; a text built at run time would bring the order of initialization into play.
const std::u16string_view kPopulationFirstRecordName = kFirstRecordNameData;

}  // namespace schema
// clang-format on
