// The computed indicators of the standard register: variables whose values
// the data server derives from the entered data, the contexts (named record
// selections) of matrices 1 and 2, and the partitions that group them.
//
// Two deliberate departures from the historical definitions, both in the
// complication conditions: kidney transplant is recognised by stage 12 (the
// code older registers used) or 30 "стадия ХПН (трансплантация почки)" (the
// code of the standard stage dictionary), in the onset families and in
// matrix 13 variable 6. Matrix 13 gets no back link (the data server refuses
// one on a matrix of shared records), so its variable 5 is the grouping for
// children and adolescents and the context "@4 = @5.1" over that back link
// does not exist.
#include "schema/register_codes.h"
#include "schema/tables.h"
#include "tables/table_types.h"

// One row per entry, in creation order.
// clang-format off
namespace schema {
namespace {

using namespace RegisterCodes;

// Each row pairs an output code with a condition on variable 22, so the codes are renumbered: 7
// becomes 4 and 8 becomes 5. Codes 4 to 6 of variable 22 have no row here.
constexpr DictionaryValue kChildDeathCauseValues[] = {
    {1, u"Диабетическая кома", u"@22{1}"},
    {2, u"Гипогликемическая кома", u"@22{2}"},
    {3, u"Хроническая почечная недостаточность", u"@22{3}"},
    {4, u"Гангрена, осложнившаяся сепсисом", u"@22{7}"},
    {5, u"Другие причины", u"@22{8}"},
};

// In matrix 1, @17 is the year of diagnosis and @10 the date of birth. The results are differences
// of calendar years: birth in 1990 and diagnosis in 2002 give 12 for variable 26, whatever the
// months. Number rows carry one formula, choice rows a list of values with a condition each.
constexpr ComputedVariableDef kPatientComputedData[] = {
    {.code = 26, .type = kComputedNumber, .name = u"Возраст развития СД", .formula = u"@17 - Year(@10)"},
    {.code = 27, .type = kComputedChoice, .name = u"Причина смерти (у детей и подростков)", .values = kChildDeathCauseValues},
    {.code = 28, .type = kComputedNumber, .name = u"Продолжительность жизни", .formula = u"Year(@21) - Year(@10)"},
    {.code = 29, .type = kComputedNumber, .name = u"Продолжительность жизни от начала заболевания", .formula = u"Year(@21) - @17"},
};

// Context 1 is CONTEXT_PERIOD: the zeros stand for the first and last year of
// the observation period, which the period code writes in.
constexpr ContextDef kPatientContextsData[] = {
    {1, u"Период отчета", u"if Min(@25.1) >= 0 then Max(@25.1) <= 0", CMF_HIDE},
    {3, u"Женщины", u"(@9{2})", CMF_HIDE},
};

// Within matrix 2, @17 is the computed age, not the year of diagnosis; that one is variable 17 of
// matrix 1 and is written @15.17, through the link in variable 15. Ages are whole numbers, so the
// ranges meet without a gap: 14 gives 1, 15 gives 2, 18 gives 3.
constexpr DictionaryValue kDynamics18Values[] = {
    {1, u"Дети", u"0 <= @17 <= 14"},
    {2, u"Подростки", u"15 <= @17 <= 17"},
    {3, u"Взрослые", u"@17 >= 18"},
};
// Finer bands for ages 0 to 17; an adult matches no row. Codes 1 to 5 together cover group 1 of
// variable 18 and code 6 equals its group 2, so a changed age limit has to be changed in both
// tables.
constexpr DictionaryValue kDynamics19Values[] = {
    {1, u"меньше 1", u"0 <= @17 < 1"},
    {2, u"1 - 2", u"1 <= @17 <= 2"},
    {3, u"3 - 6", u"3 <= @17 <= 6"},
    {4, u"7 - 9", u"7 <= @17 <= 9"},
    {5, u"10 - 14", u"10 <= @17 <= 14"},
    {6, u"15 - 17", u"15 <= @17 <= 17"},
};
// The adult counterpart of variable 19: a short band for 18 and 19, then five-year bands up to an
// open last one. Age 47 gives code 7; age 17 matches nothing.
constexpr DictionaryValue kDynamics20Values[] = {
    {1, u"18 - 19", u"18 <= @17 <= 19"},
    {2, u"20 - 24", u"20 <= @17 <= 24"},
    {3, u"25 - 29", u"25 <= @17 <= 29"},
    {4, u"30 - 34", u"30 <= @17 <= 34"},
    {5, u"35 - 39", u"35 <= @17 <= 39"},
    {6, u"40 - 44", u"40 <= @17 <= 44"},
    {7, u"45 - 49", u"45 <= @17 <= 49"},
    {8, u"50 - 54", u"50 <= @17 <= 54"},
    {9, u"55 - 59", u"55 <= @17 <= 59"},
    {10, u"60 - 64", u"60 <= @17 <= 64"},
    {11, u"65 - 69", u"65 <= @17 <= 69"},
    {12, u"70 - 74", u"70 <= @17 <= 74"},
    {13, u"75 - 79", u"75 <= @17 <= 79"},
    {14, u"с 80 и более", u"@17 >= 80"},
};
// Open at both ends, so each age falls in exactly one band. Code 2 is 18 - 19 here but 20 - 24 in
// variable 20, so codes of the two variables can't be compared.
constexpr DictionaryValue kDynamics21Values[] = {
    {1, u"меньше 18", u"@17 < 18"},
    {2, u"18 - 19", u"18 <= @17 <= 19"},
    {3, u"20 - 24", u"20 <= @17 <= 24"},
    {4, u"25 - 29", u"25 <= @17 <= 29"},
    {5, u"30 - 34", u"30 <= @17 <= 34"},
    {6, u"35 - 39", u"35 <= @17 <= 39"},
    {7, u"40 - 44", u"40 <= @17 <= 44"},
    {8, u"45 - 49", u"45 <= @17 <= 49"},
    {9, u"с 50 и более", u"@17 >= 50"},
};
// The duration is the observation year minus the year of diagnosis, and the guard limits the rows
// to ages up to 14. A child of 12 observed in 2005 and diagnosed in 1998 has 7 years and gets code
// 2.
constexpr DictionaryValue kDynamics22Values[] = {
    {1, u"менее 5", u"if @17 <= 14 then (@1 - @15.17) < 5"},
    {2, u"5 - 9", u"if @17 <= 14 then 5<=(@1 - @15.17) <= 9"},
    {3, u"с 10 и более", u"if @17 <= 14 then (@1 - @15.17) >= 10"},
};
// Takes over from variable 22 at age 15, so a record matches rows of only one of the two. The
// split at 15 years adds a band: a duration of 12 gives code 3 in both variables, but there it
// means 10 or more and here 10 - 14.
constexpr DictionaryValue kDynamics23Values[] = {
    {1, u"менее 5", u"if @17 >= 15 then (@1 - @15.17) < 5"},
    {2, u"5 - 9", u"if @17 >= 15 then 5 <=(@1 - @15.17) <= 9"},
    {3, u"10 - 14", u"if @17 >= 15 then 10 <=(@1 - @15.17) <= 14"},
    {4, u"с 15 и более", u"if @17 >= 15 then (@1 - @15.17) >= 15"},
};
// @5.2 goes through vector variable 5 of matrix 2 to variable 2 of the laboratory matrix. The
// first number is a variable, not a matrix, so @5 leads to matrix 6. Exactly 10 and exactly 12
// both belong to the middle row.
constexpr DictionaryValue kDynamics67Values[] = {
    {1, u"менее 10%", u"Last(@5.2) < 10"},
    {2, u"10% - 12%", u"10 <= Last(@5.2) <= 12"},
    {3, u"более 12%", u"Last(@5.2) > 12"},
};
// Stricter limits apply without type 1 diabetes: codes 1 to 3 need @7.2{1}, codes 4 to 6 its
// negation, which takes in all other types. A reading of 7.3 is therefore code 2 for type 1 and
// code 6 otherwise.
constexpr DictionaryValue kDynamics68Values[] = {
    {1, u"менее 7.0%", u"@7.2{1} & (Last(@5.3) <= 7.0)"},
    {2, u"7.1% - 7.5%", u"@7.2{1} & (7.1 <= Last(@5.3) <= 7.5)"},
    {3, u"более 7.5%", u"@7.2{1} & (Last(@5.3) > 7.5)"},
    {4, u"менее 6.5%", u"^@7.2{1} & (Last(@5.3) <= 6.5)"},
    {5, u"6.6% - 7.0%", u"^@7.2{1} & (6.6 <= Last(@5.3) <= 7)"},
    {6, u"более 7.0%", u"^@7.2{1} & (Last(@5.3) > 7)"},
};
// Two questions are crossed: whether the last disability group is one of 2 to 5 (1 means none),
// and whether the patient is a minor or a woman with diabetes of pregnancy. A woman of 30 with
// @7.2{3} and group 4 gets code 2, not 4, since the adult rows exclude type 3.
constexpr DictionaryValue kDynamics69Values[] = {
    {1, u"Дети, подростки, беременные - не инвалиды", u"if ^Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))"},
    {2, u"Дети, подростки, беременные - инвалиды", u"if Last(@11.2{2,3,4,5}) then ((0 <= @17 <= 17) | (@7.2{3} & @15.9{2}))"},
    {3, u"Взрослые не инвалиды", u"if ^Last(@11.2{2,3,4,5}) then ((@17 >= 18) & ^@7.2{3})"},
    {4, u"Взрослые инвалиды", u"if Last(@11.2{2,3,4,5}) then ((@17 >= 18) & ^@7.2{3})"},
};

// Variable 17 comes first because the conditions of 18 to 23 read it as @17; keep it ahead of
// them. Being a difference of years, it is the age reached by the end of the observation year:
// someone born in December 1990 counts as 15 throughout 2005 and so as an adolescent.
constexpr ComputedVariableDef kDynamicsComputedBeforeData[] = {
    {.code = 17, .type = kComputedNumber, .name = u"Количество полных лет", .formula = u"@1 - Year(@15.10)"},
    {.code = 18, .type = kComputedChoice, .name = u"Возрастные группы (обобщенные)", .values = kDynamics18Values},
    {.code = 19, .type = kComputedChoice, .name = u"Возрастные группы в годах (дети, подростки)", .values = kDynamics19Values},
    {.code = 20, .type = kComputedChoice, .name = u"Возрастные группы в годах (взрослые)", .values = kDynamics20Values},
    {.code = 21, .type = kComputedChoice, .name = u"Возрастные группы в годах (женщины)", .values = kDynamics21Values},
    {.code = 22, .type = kComputedChoice, .name = u"Длительность СД в годах (у детей)", .values = kDynamics22Values},
    {.code = 23, .type = kComputedChoice, .name = u"Длительность СД в годах (у подростков и взрослых)", .values = kDynamics23Values},
};

// The codes go on from 61, the last one taken by the complication families, so one more condition
// there would run into 62. Variables 62 to 66 are flags that yield 1 when the condition holds and
// have no other branch; the comparisons are strict, so creatinine of exactly 120 sets no flag.
constexpr ComputedVariableDef kDynamicsComputedAfterData[] = {
    {.code = 62, .type = kComputedNumber, .name = u"Содержание креатинина более 120 мкмоль/л", .formula = u"if Last(@5.4) > 120 then 1"},
    {.code = 63, .type = kComputedNumber, .name = u"Содержание протеинов в моче более 0,5 г/сут", .formula = u"if Last(@5.6) > 0.5 then 1"},
    {.code = 64, .type = kComputedNumber, .name = u"Дислипопротеидемия", .formula = u"if (Last(@5.7) > 7) | (Last(@5.9) > 2) then 1"},
    {.code = 65, .type = kComputedNumber, .name = u"Смерть в отчетном году", .formula = u"if (Year(@15.21) = @1) & @15.20{1} then 1"},
    {.code = 66, .type = kComputedNumber, .name = u"Диагноз установлен в отчетном году", .formula = u"if @15.17 = @1 then 1"},
    {.code = 67, .type = kComputedChoice, .name = u"Показатели компенсации СД по содержанию HbA1", .values = kDynamics67Values},
    {.code = 68, .type = kComputedChoice, .name = u"Показатели компенсации СД по содержанию HbA1c", .values = kDynamics68Values},
    {.code = 69, .type = kComputedChoice, .name = u"Группы населения", .values = kDynamics69Values},
};

// Condition k gives variables 24 + k and 43 + k.
constexpr ComplicationCondition kComplicationConditionsData[] = {
    {u"Диабетическая кома", u"@2{1}"},
    {u"Задержка физического развития", u"@2{2}"},
    {u"Хайропатия", u"@2{3}"},
    {u"Катаракта", u"@2{4} & ^@3{6}"},
    {u"Слепота на один или оба глаза вследствие катаракты", u"@2{4} & @3{6}"},
    {u"Ретинопатия", u"@2{5} & ^@3{10}"},
    {u"Слепота на один или оба глаза вследствие ретинопатии", u"@2{5} & @3{10}"},
    {u"Нефропатия", u"@2{6} & ^@3{12,30}"},
    {u"Трансплантация почки", u"@2{6} & @3{12,30}"},
    {u"Сенсорная нейропатия", u"@2{7}"},
    {u"Автономная нейропатия", u"@2{8}"},
    {u"Макроангиопатия нижних конечностей", u"@2{9}"},
    {u"Диабетическая стопа", u"@2{10} & ^@3{18,19}"},
    {u"Ампутация в пределах стопы, но более одного пальца", u"@2{10} & @3{18}"},
    {u"Ампутация на уровне голени и выше", u"@2{10} & @3{19}"},
    {u"Стенокардия", u"@2{11}"},
    {u"Инфаркт миокарда", u"@2{12}"},
    {u"Нарушение мозгового кровообращения", u"@2{13}"},
    {u"Гипертония", u"@2{14}"},
};

// Context 1 is CONTEXT_PERIOD and context 12 CONTEXT_REPORT_YEAR: their zeros
// stand for the years that the period and report code write in.
constexpr ContextDef kDynamicsContextsData[] = {
    {1, u"Отчетный год", u"0 <= @1 <= 0"},
    {2, u"Диагноз установлен в отчетном году", u"@15.17 = @1"},
    {3, u"Снятые с учета по причине смерти в отчетном году", u"if Year(@15.21) = @1 then @15.20{1}"},
    {4, u"Детская возрастная группа", u"0<= @17 <=14"},
    {5, u"Подростковая возрастная группа", u"15<= @17 <=17"},
    {6, u"Взрослая возрастная группа", u"@17 >= 18"},
    {7, u"Больные 1 типом СД", u"@7.2{1}"},
    {8, u"Больные 2 типом СД", u"@7.2{2}"},
    {9, u"Женщины больные ДБ", u"@7.2{3} & @15.9{2}"},
    {10, u"Больные НТГ", u"@7.2{4}"},
    {11, u"Больные другими типами СД", u"@7.2{5}"},
    {12, u"Отчетный год", u"@1 = 0"},
    {13, u"Инвалидность", u"@11.2{2,3,4,5}"},
    {14, u"Детская и подростковая возрастные группы", u"0<= @17 <=17"},
    {15, u"Больные не 1 типом диабета и без инсулина", u"^(^@7.2{1} & @14.2{#})"},
};

// The computed age itself, followed by groupings derived from it.
constexpr LONG kDynamicsPartition6Members[] = {17, 18, 19, 20};
// Durations for children and for older patients; the two split the records at age 15.
constexpr LONG kDynamicsPartition7Members[] = {22, 23};
// The ages of onset, one code per row of kComplicationConditionsData, that is 24 + k for k from 0
// to 18. A condition added, removed or moved there changes what these codes mean.
constexpr LONG kDynamicsPartition8Members[] = {24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42};
// The times of onset in the same order, each code 19 above its neighbour in partition 8. Kidney
// transplant, with k = 8, is 32 there and 51 here.
constexpr LONG kDynamicsPartition9Members[] = {43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61};
// Both variables come from kDynamicsComputedAfterData, as do those of partition 11.
constexpr LONG kDynamicsPartition10Members[] = {67, 68};
// The flags 62 to 66, kept apart from the choice variables that follow them.
constexpr LONG kDynamicsPartition11Members[] = {62, 63, 64, 65, 66};

// These partitions belong to matrix 2 together with 2 to 4 of kDynamicsPartitionsData, so a new
// one needs a code outside both sets. The codes are repeated in kPatientComputedAttachmentsData.
constexpr PartitionDef kDynamicsComputedPartitionsData[] = {
    {6, u"Возрастные группы", kDynamicsPartition6Members},
    {7, u"Длительность СД", kDynamicsPartition7Members},
    {8, u"Возраст развития осложнений", kDynamicsPartition8Members},
    {9, u"Время развития осложнений", kDynamicsPartition9Members},
    {10, u"Показатели компенсации", kDynamicsPartition10Members},
    {11, u"Признаки", kDynamicsPartition11Members},
};

// Variable 25 is not computed: it is the link from the patient to the yearly records, which the
// period context reads as @25.1.
constexpr LONG kPatientComputedMembers[] = {26, 28, 29, 25};
// The same numbers as the partition codes in kDynamicsComputedPartitionsData; keep the two lists
// in step.
constexpr LONG kPatientComputedAttachmentsData[] = {6, 7, 8, 9, 10, 11};
// Code 8 is a partition of matrix 1 here and does not clash with partition 8 of matrix 2, which
// groups the onset ages.
constexpr PartitionDef kPatientComputedPartitionData = {8, u"Вычисляемые показатели", kPatientComputedMembers};

// Matrix 8: groupings of the type of diabetes.
constexpr DictionaryValue kDiseaseType3Values[] = {
    {1, u"1 тип СД", u"@2{1}"},
    {2, u"2 тип СД", u"@2{2}"},
};
// Adds the other types to variable 3's pair. Source code 5 becomes 3, while codes 3 and 4 of the
// entered type match no row.
constexpr DictionaryValue kDiseaseType4Values[] = {
    {1, u"1 тип СД", u"@2{1}"},
    {2, u"2 тип СД", u"@2{2}"},
    {3, u"Другие типы диабета", u"@2{5}"},
};
// Source codes 4 and 5 become 1 and 2.
constexpr DictionaryValue kDiseaseType5Values[] = {
    {1, u"НТГ", u"@2{4}"},
    {2, u"Др. типы СД", u"@2{5}"},
};
// Inserting diabetes of pregnancy as code 3 moves the other types to 4, so code 3 means something
// else here than in variable 4. Source code 4 has no row.
constexpr DictionaryValue kDiseaseType6Values[] = {
    {1, u"1 тип СД", u"@2{1}"},
    {2, u"2 тип СД", u"@2{2}"},
    {3, u"Диабет беременных", u"@2{3}"},
    {4, u"Другие типы диабета", u"@2{5}"},
};
// The codes follow the entered variables 1 and 2 of matrix 8. Variables 4 and 6 have the same
// title and can be told apart only by code and values.
constexpr ComputedVariableDef kDiseaseTypeComputed[] = {
    {.code = 3, .type = kComputedChoice, .name = u"Тип СД (1 и 2 тип)", .values = kDiseaseType3Values},
    {.code = 4, .type = kComputedChoice, .name = u"Тип СД", .values = kDiseaseType4Values},
    {.code = 5, .type = kComputedChoice, .name = u"НТГ и др. типы СД", .values = kDiseaseType5Values},
    {.code = 6, .type = kComputedChoice, .name = u"Тип СД", .values = kDiseaseType6Values},
};

// Adds inpatient and outpatient days, so 10 and 14 give 24. Days with hypoglycaemia or
// ketoacidosis, variables 4 and 5, are not part of the sum.
constexpr ComputedVariableDef kLifeQualityComputed[] = {
    {.code = 6, .type = kComputedNumber, .name = u"Суммарное число дней нетрудоспособности", .formula = u"@2 + @3"},
};

// Only causes 1 and 8 of the entered variable 3 have a row; 8 is renumbered to 2.
constexpr DictionaryValue kDisabilityChildCausesValues[] = {
    {1, u"Сахарный диабет", u"@3{1}"},
    {2, u"Другие заболевания", u"@3{8}"},
};
// Multiple choice, because the entered causes are too: a record with causes 1 and 8 meets both
// rows.
constexpr ComputedVariableDef kDisabilityComputed[] = {
    {.code = 6, .type = kComputedMultiChoice, .name = u"Причины инвалидности (у детей и подростков)", .values = kDisabilityChildCausesValues},
};

// Tests the kind of complication alone, so blindness from cataract stays under code 3 with
// cataract. Codes are not the kind codes: kind 10 is 8 here, and kind 3 comes last as 9.
constexpr DictionaryValue kComplicationTypes5Values[] = {
    {1, u"Диабетическая кома", u"@2{1}"},
    {2, u"Задержка физического развития", u"@2{2}"},
    {3, u"Катаракта", u"@2{4}"},
    {4, u"Ретинопатия", u"@2{5}"},
    {5, u"Нефропатия", u"@2{6}"},
    {6, u"Сенсорная нейропатия", u"@2{7}"},
    {7, u"Автономная нейропатия", u"@2{8}"},
    {8, u"Диабетическая стопа", u"@2{10}"},
    {9, u"Хайропатия", u"@2{3}"},
};
// Severe stages get rows of their own: kind 6 with stage 30 gives 7, with stage 28 gives 6. Rows 4
// and 11 list the stages they accept instead of excluding some, so a new stage of kind 5 or 10 has
// to be added here, while one of kind 4 or 6 falls into the general row by itself.
constexpr DictionaryValue kComplicationTypes6Values[] = {
    {1, u"Диабетическая кома", u"@2{1}"},
    {2, u"Катаракта", u"@2{4} & ^@3{6}"},
    {3, u"Слепота на один или оба глаза вследствие катаракты", u"@2{4} & @3{6}"},
    {4, u"Ретинопатия", u"@2{5} & @3{7,8,9,#}"},
    {5, u"Слепота на один или оба глаза вследствие ретинопатии", u"@2{5} & @3{10}"},
    {6, u"Нефропатия", u"@2{6} & ^@3{12,30}"},
    {7, u"Трансплантация почки", u"@2{6} & @3{12,30}"},
    {8, u"Сенсорная нейропатия", u"@2{7}"},
    {9, u"Автономная нейропатия", u"@2{8}"},
    {10, u"Макроангиопатия нижних конечностей", u"@2{9}"},
    {11, u"Диабетическая стопа", u"@2{10} & @3{13,14,15,16,17,#}"},
    {12, u"Ампутация в пределах стопы, но более одного пальца", u"@2{10} & @3{18}"},
    {13, u"Ампутация на уровне голени и выше", u"@2{10} & @3{19}"},
    {14, u"Стенокардия", u"@2{11}"},
    {15, u"Инфаркт миокарда", u"@2{12}"},
    {16, u"Нарушение мозгового кровообращения", u"@2{13}"},
    {17, u"Гипертония", u"@2{14}"},
};
// No stages again, and kinds 2, 3 and 4 have no row. From kind 5 on the code is the kind minus 3,
// so kind 14 gives 11.
constexpr DictionaryValue kComplicationTypes7Values[] = {
    {1, u"Диабетическая кома", u"@2{1}"},
    {2, u"Ретинопатия", u"@2{5}"},
    {3, u"Нефропатия", u"@2{6}"},
    {4, u"Сенсорная нейропатия", u"@2{7}"},
    {5, u"Автономная нейропатия", u"@2{8}"},
    {6, u"Макроангиопатия нижних конечностей", u"@2{9}"},
    {7, u"Диабетическая стопа", u"@2{10}"},
    {8, u"Стенокардия", u"@2{11}"},
    {9, u"Инфаркт миокарда", u"@2{12}"},
    {10, u"Нарушение мозгового кровообращения", u"@2{13}"},
    {11, u"Гипертония", u"@2{14}"},
};
// The three variables classify the same entered kind and stage; their conditions test neither age
// nor pregnancy. Codes start after variable 4, the last entered one of matrix 13.
constexpr ComputedVariableDef kComplicationsComputed[] = {
    {.code = 5, .type = kComputedMultiChoice, .name = u"Типы осложнений (у детей и подростков)", .values = kComplicationTypes5Values},
    {.code = 6, .type = kComputedMultiChoice, .name = u"Типы осложнений (для взрослых)", .values = kComplicationTypes6Values},
    {.code = 7, .type = kComputedMultiChoice, .name = u"Типы осложнений (для беременных женщин)", .values = kComplicationTypes7Values},
};

// The matrix decides what a formula refers to: @2 is the type of diabetes under the first row and
// inpatient days under the second. A table paired with another matrix would still look valid but
// read other variables.
constexpr ComputedMatrixDef kVectorComputedData[] = {
    {MATRIX_DISEASE_TYPE, kDiseaseTypeComputed},
    {MATRIX_LIFE_QUALITY, kLifeQualityComputed},
    {MATRIX_DISABILITY, kDisabilityComputed},
    {MATRIX_COMPLICATIONS, kComplicationsComputed},
};

// Opens a formula evaluated in matrix 2: @12 leads to the complication records, and inside its
// brackets @2, @3 and @4 are the kind, stage and year of matrix 13. The brackets opened here are
// closed by the tails, so edit them together.
constexpr std::u16string_view kOnsetHead = u"First(@12(if ";
// Year of the complication minus year of birth: 2003 and 1990 give 13. The leading space keeps
// "then" apart from the condition.
constexpr std::u16string_view kOnsetAgeTail = u" then @4)) - Year(@15.10)";
// Year of the complication minus year of diagnosis: 2003 and 1998 give 5. The result is negative
// when the complication came first.
constexpr std::u16string_view kOnsetTimeTail = u" then @4)) - @15.17";

// Puts the condition between head and tail unchanged and unchecked, so it must be a complete
// expression in terms of matrix 13. For @2{1} and the age tail the result is "First(@12(if @2{1}
// then @4)) - Year(@15.10)". The reserved size is the exact sum of the parts, so appending does
// not reallocate.
std::u16string Join(std::u16string_view condition, std::u16string_view tail) {
  std::u16string formula;
  formula.reserve(kOnsetHead.size() + condition.size() + tail.size());
  formula.append(kOnsetHead).append(condition).append(tail);
  return formula;
}

}  // namespace

// For variables 24 to 42; the argument is the condition text of a row of kComplicationConditions.
// The returned string owns its text and does not depend on the argument afterwards.
std::u16string ComplicationOnsetAgeFormula(std::u16string_view condition) { return Join(condition, kOnsetAgeTail); }
// For variables 43 to 61, from the same conditions, so both families recognise a complication in
// the same way.
std::u16string ComplicationOnsetTimeFormula(std::u16string_view condition) { return Join(condition, kOnsetTimeTail); }

// The spans view constexpr arrays with static storage, so they stay valid for the whole run and
// take their length from the array when rows are added. A const at namespace scope has internal
// linkage unless declared extern beforehand, so each name needs such a declaration in an included
// header to be usable elsewhere.
const std::span<const ComputedVariableDef> kPatientComputed = kPatientComputedData;
const std::span<const ContextDef> kPatientContexts = kPatientContextsData;
const std::span<const ComputedVariableDef> kDynamicsComputedBefore = kDynamicsComputedBeforeData;
// The position in this span is the k of the variable codes, so the order of rows is part of the
// schema.
const std::span<const ComplicationCondition> kComplicationConditions = kComplicationConditionsData;
const std::span<const ComputedVariableDef> kDynamicsComputedAfter = kDynamicsComputedAfterData;
const std::span<const ContextDef> kDynamicsContexts = kDynamicsContextsData;
const std::span<const ComputedMatrixDef> kVectorComputed = kVectorComputedData;
const std::span<const PartitionDef> kDynamicsComputedPartitions = kDynamicsComputedPartitionsData;
// A single definition and not a span, so it is held by value.
const PartitionDef kPatientComputedPartition = kPatientComputedPartitionData;
const std::span<const LONG> kPatientComputedAttachments = kPatientComputedAttachmentsData;

}  // namespace schema
// clang-format on
