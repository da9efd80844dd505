// Matrix 2 (yearly records) and the vector matrices 3 to 15 of the standard
// register: variables, dictionaries and partitions.
#include "schema/register_codes.h"
#include "schema/tables.h"
#include "tables/table_types.h"

// One row per entry, in creation order.
// clang-format off
namespace schema {
namespace {

using namespace RegisterCodes;

// Variable 1, then the vector variables 2 to 14; each of those creates its
// vector matrix (3 to 15 in turn), which the build fills before the next one.
constexpr VariableDef kDynamicsVariablesData[] = {
    {.code = 1, .type = VT_LONG, .name = u"Год наблюдения", .progressStep = true},
    {.code = 2, .type = kVector, .name = u"Врач", .progressStep = true},
    {.code = 3, .type = kVector, .name = u"Физические данные больного", .progressStep = true},
    {.code = 4, .type = kVector, .name = u"Артериальное давление (мм рт. ст.)", .progressStep = true},
    {.code = 5, .type = kVector, .name = u"Данные лабораторных исследований", .progressStep = true},
    {.code = 6, .type = kVector, .name = u"Беременность и ее исход", .progressStep = true},
    {.code = 7, .type = kVector, .name = u"Тип диабета больного", .progressStep = true},
    {.code = 8, .type = kVector, .name = u"Диета больного", .progressStep = true},
    {.code = 9, .type = kVector, .name = u"Самоконтроль больного", .progressStep = true},
    {.code = 10, .type = kVector, .name = u"Качество жизни больного", .progressStep = true},
    {.code = 11, .type = kVector, .name = u"Инвалидность", .progressStep = true},
    {.code = 12, .type = kVector, .name = u"Осложнения", .progressStep = true},
    {.code = 13, .type = kVector, .name = u"Сахароснижающие таблетки", .progressStep = true},
    {.code = 14, .type = kVector, .name = u"Инсулины", .progressStep = true},
};

// Codes of matrix 2 variables, deliberately not in numeric order: the type of diabetes leads and
// the laboratory data close the list. Together the three member lists name each vector variable
// from 2 to 14 once; variable 1, the year, is in none of them.
constexpr LONG kDynamicsPartition2Members[] = {7, 3, 4, 8, 9, 13, 14, 5};
// Complications come before quality of life, although their code is higher.
constexpr LONG kDynamicsPartition3Members[] = {12, 10};
// Disability, pregnancy and the doctor, the vector variables left over from the two lists above.
constexpr LONG kDynamicsPartition4Members[] = {11, 6, 2};

// Codes 6 to 11 of the same matrix are taken by kDynamicsComputedPartitionsData, so a partition
// added here must avoid them.
constexpr PartitionDef kDynamicsPartitionsData[] = {
    {2, u"Сведения о заболевании", kDynamicsPartition2Members},
    {3, u"Осложнения и качество жизни", kDynamicsPartition3Members},
    {4, u"Другие сведения", kDynamicsPartition4Members},
};

// With a single value the variable works like a tick: either it is chosen or the field is left
// empty.
constexpr DictionaryValue kLabMicroalbuminuriaValues[] = {
    {1, u"Микроальбуминурия"},
};
// Used by a multiple choice, so one record can hold several outcomes, such as 6 together with 8.
constexpr DictionaryValue kPregnancyOutcomeValues[] = {
    {1, u"Нет беременности"},
    {2, u"Беременна в настоящий момент"},
    {3, u"Нормальные роды"},
    {4, u"Беременность прервана"},
    {5, u"Самопроизвольный аборт"},
    {6, u"Недоношенность"},
    {7, u"Мертворождение"},
    {8, u"Врожденные пороки"},
};
// Formulas refer to these codes by number: as @2 in the groupings of matrix 8, and as @7.2 in the
// contexts, the HbA1c limits and the population groups of matrix 2. Renumbering a row would change
// what all of them select without any error here.
constexpr DictionaryValue kDiseaseTypeValues[] = {
    {1, u"1 тип СД"},
    {2, u"2 тип СД"},
    {3, u"Диабет беременных"},
    {4, u"НТГ"},
    {5, u"Другие типы диабета"},
};
// Code 1 is the negative answer and 2 the positive one, so a test for a diet has to compare codes
// and not just look for a filled field.
constexpr DictionaryValue kDietValues[] = {
    {1, u"Нет"},
    {2, u"Да"},
    {3, u"Не регулярно"},
};
// Code 1 records that there is no disability; codes 2 to 5 count as disabled in context 13 and
// variable 69 of matrix 2. Both spell out the list {2,3,4,5}, so a further group would have to be
// added there as well.
constexpr DictionaryValue kDisabilityGroupValues[] = {
    {1, u"Нет инвалидности"},
    {2, u"Инвалид детства"},
    {3, u"Первая группа"},
    {4, u"Вторая группа"},
    {5, u"Третья группа"},
};
// The computed variable 6 of matrix 12 keeps only codes 1 and 8 of this list, for children and
// adolescents.
constexpr DictionaryValue kDisabilityCauseValues[] = {
    {1, u"Сахарный диабет"},
    {2, u"Инфаркт миокарда"},
    {3, u"Инсульт"},
    {4, u"Отсутствие зрения"},
    {5, u"Нефропатия"},
    {6, u"Ампутация конечностей"},
    {7, u"Сосудистые заболевания"},
    {8, u"Другие заболевания"},
};
// The code is the @2 of matrix 13. It is tested by the stage dictionary below, by the onset
// conditions and by the three groupings of complication types, so these numbers have to stay as
// they are.
constexpr DictionaryValue kComplicationKindValues[] = {
    {1, u"Диабетическая кома"},
    {2, u"Задержка физического развития у детей"},
    {3, u"Хайропатия"},
    {4, u"Диабетическая катаракта"},
    {5, u"Диабетическая ретинопатия"},
    {6, u"Диабетическая нефропатия"},
    {7, u"Диабетическая сенсорная нейропатия"},
    {8, u"Автономная нейропатия"},
    {9, u"Диабетическая макроангиопатия нижних конечностей"},
    {10, u"Диабетическая стопа"},
    {11, u"Стенокардия"},
    {12, u"Инфаркт миокарда"},
    {13, u"Нарушение мозгового кровообращения"},
    {14, u"Гипертония"},
};
// The third column ties a stage to its kind: stage 18 is offered for @2{10} only. Codes are unique
// across all kinds and rows are grouped by kind, which is why 25 stands before 23. Kinds 2, 3, 7,
// 8, 9 and 14 have no stages. The computed conditions single out 6, 10, 18, 19 and 30, so those
// codes must keep their meaning.
constexpr DictionaryValue kComplicationStagesData[] = {
    {3, u"кетоацидотическая", u"@2{1}"},
    {4, u"гиперосмолярная", u"@2{1}"},
    {5, u"лактацидотическая", u"@2{1}"},
    {6, u"слепота на один или оба глаза вследствие катаракты", u"@2{4}"},
    {7, u"непролиферативная стадия", u"@2{5}"},
    {8, u"препролиферативная стадия", u"@2{5}"},
    {9, u"пролиферативная стадия", u"@2{5}"},
    {10, u"слепота на один или оба глаза вследствие ретинопатии", u"@2{5}"},
    {13, u"ишемическая", u"@2{10}"},
    {14, u"нейропатическая", u"@2{10}"},
    {15, u"смешанная", u"@2{10}"},
    {16, u"без изъязвления", u"@2{10}"},
    {17, u"с изъязвлением", u"@2{10}"},
    {18, u"ампутация (в пределах стопы, но более одного пальца)", u"@2{10}"},
    {19, u"ампутация (на уровне голени и выше)", u"@2{10}"},
    {20, u"напряжения", u"@2{11}"},
    {21, u"покоя", u"@2{11}"},
    {22, u"повторный", u"@2{12}"},
    {25, u"да", u"@2{12}"},
    {23, u"транзиторное", u"@2{13}"},
    {24, u"с нарушением двигательных функций", u"@2{13}"},
    {26, u"стадия МАУ", u"@2{6}"},
    {27, u"стадия протеинурии", u"@2{6}"},
    {28, u"стадия ХПН (без диализа)", u"@2{6}"},
    {29, u"стадия ХПН (диализ)", u"@2{6}"},
    {30, u"стадия ХПН (трансплантация почки)", u"@2{6}"},
};
// Code 2 is not used; the codes are stored values and need not be consecutive.
constexpr DictionaryValue kTabletTypeValues[] = {
    {1, u"Сульфаниламиды"},
    {3, u"Бигуаниды"},
    {4, u"Ингибиторы альфа-глюкозооксидазы"},
    {5, u"Другие препараты"},
};
// Different strengths of one preparation are separate entries with their own codes, which fits a
// dose counted in tablets per day. The table itself does not tie a name to a type of medicine.
constexpr DictionaryValue kTabletNameValues[] = {
    {1, u"Апо-хлорпропамид"},
    {2, u"Бетаназ"},
    {3, u"Апо-глибурид"},
    {4, u"Амарил 1 мг"},
    {5, u"Амарил 2 мг"},
    {6, u"Амарил 3 мг"},
    {7, u"Амарил 4 мг"},
    {8, u"Акарбоза"},
    {9, u"Глибинез ретард"},
    {10, u"Глюкобай"},
    {11, u"Глиформин"},
    {12, u"Глюкофаж"},
    {13, u"Диабрезид"},
    {14, u"Глюренорм"},
    {15, u"Даонил"},
    {16, u"Диабетон"},
    {17, u"Диабинезе"},
    {18, u"Эуглюкон 5"},
    {19, u"Диабетон MB"},
    {20, u"Манинил 5 мг"},
    {21, u"Манинил 3,5 мг"},
    {22, u"Метформин"},
    {23, u"Минидиаб"},
    {24, u"Манинил 1,75 мг"},
    {25, u"Диамикрон"},
    {26, u"Предиан"},
    {27, u"Хлорпропамид"},
    {28, u"Сиофор 500"},
    {29, u"Сиофор 850"},
    {30, u"НовоНорм 0,5 мг"},
    {31, u"НовоНорм 1 мг"},
    {32, u"НовоНорм 2 мг"},
    {33, u"Актос 15 мг"},
    {34, u"Актос 30 мг"},
    {35, u"Актос 45 мг"},
    {36, u"Глюкофаж-ретард"},
};
// The code is the number of tablets itself, so 120 stands for a pack of 120. A new size should
// follow the same rule to keep code and label equal.
constexpr DictionaryValue kTabletPackingValues[] = {
    {10, u"10"},
    {20, u"20"},
    {30, u"30"},
    {40, u"40"},
    {50, u"50"},
    {60, u"60"},
    {70, u"70"},
    {80, u"80"},
    {90, u"90"},
    {100, u"100"},
    {120, u"120"},
    {160, u"160"},
};
// Stored in variable 2 of matrix 15, which matrix 2 reaches as @14.2.
constexpr DictionaryValue kInsulinTypeValues[] = {
    {1, u"Ультра-короткого действия"},
    {2, u"Короткого действия"},
    {3, u"Среднего действия"},
    {4, u"Длительного действия"},
    {5, u"Смешанного действия"},
};
// The label carries the form and the size of the pack, so unlike the tablet packs the code is only
// a key and not a quantity.
constexpr DictionaryValue kInsulinPackingsData[] = {
    {1, u"Картридж 3,0 мл N5"},
    {2, u"Флаконы (500 ед.)"},
    {3, u"Флаконы (1000 ед.)"},
};

// Variables 2 and 3 are selections without values or a source given here, so those members keep
// their defaults. As in the other vector matrices, variable 1 is the date and inPartition1 is set
// on each row; matrix 2 uses explicit member lists instead.
constexpr VariableDef kMatrix3Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kSelect, .name = u"Фамилия, имя, отчество врача", .inPartition1 = true},
    {.code = 3, .type = kSelect, .name = u"Телефон врача", .inPartition1 = true},
};
// Height and weight are whole numbers of centimetres and kilograms.
constexpr VariableDef kMatrix4Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = VT_LONG, .name = u"Рост (см)", .inPartition1 = true},
    {.code = 3, .type = VT_LONG, .name = u"Вес (кг)", .inPartition1 = true},
};
// The two pressures are separate numbers, so each can be compared on its own in a formula.
constexpr VariableDef kMatrix5Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = VT_LONG, .name = u"Систолическое", .inPartition1 = true},
    {.code = 3, .type = VT_LONG, .name = u"Диастолическое", .inPartition1 = true},
};
// Matrix 2 reads these through its variable 5: @5.2 and @5.3 give the compensation groups 67 and
// 68, @5.4 and @5.6 the flags 62 and 63, and @5.7 with @5.9 the flag 64. Real numbers are needed,
// since the limits there include 7.1 and 0.5. A changed code here would make those formulas read
// another test.
constexpr VariableDef kMatrix6Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = VT_DOUBLE, .name = u"HbA1 (%)", .inPartition1 = true},
    {.code = 3, .type = VT_DOUBLE, .name = u"HbA1c (%)", .inPartition1 = true},
    {.code = 4, .type = VT_DOUBLE, .name = u"Креатинин (мкмоль/л)", .inPartition1 = true},
    {.code = 5, .type = kSelect, .name = u"Микроальбуминурия", .source = DictionarySource::kStandard, .values = kLabMicroalbuminuriaValues, .inPartition1 = true},
    {.code = 6, .type = VT_DOUBLE, .name = u"Протеинурия (г/л)", .inPartition1 = true},
    {.code = 7, .type = VT_DOUBLE, .name = u"Общий холестерин (ммоль/л)", .inPartition1 = true},
    {.code = 8, .type = VT_DOUBLE, .name = u"Альфа-холестерин (ммоль/л)", .inPartition1 = true},
    {.code = 9, .type = VT_DOUBLE, .name = u"Триглицериды (ммоль/л)", .inPartition1 = true},
};
// The outcome is a multiple choice, unlike the type of diabetes in the next matrix.
constexpr VariableDef kMatrix7Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kMultiSelect, .name = u"Исход беременности", .source = DictionarySource::kStandard, .values = kPregnancyOutcomeValues, .inPartition1 = true},
};
// One record holds one type, so the groupings 3 to 6 computed from it can be single choices. Those
// computed codes come straight after 2, so another entered variable can't take 3.
constexpr VariableDef kMatrix8Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kSelect, .name = u"Тип диабета", .source = DictionarySource::kStandard, .values = kDiseaseTypeValues, .inPartition1 = true},
};
// Yes, no or irregular, as a single choice for each dated record.
constexpr VariableDef kMatrix9Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kSelect, .name = u"Диета", .source = DictionarySource::kStandard, .values = kDietValues, .inPartition1 = true},
};
// The selection gives no dictionary here, in contrast to the diet above.
constexpr VariableDef kMatrix10Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kSelect, .name = u"Самоконтроль", .inPartition1 = true},
};
// Variables 2 and 3 are added up by the computed variable 6 of this matrix, which works because
// both count days per year. Its code follows 5 directly, so a new entered variable needs a code
// from 7 on.
constexpr VariableDef kMatrix11Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = VT_LONG, .name = u"Стационарное лечение (кол-во дней за год)", .inPartition1 = true},
    {.code = 3, .type = VT_LONG, .name = u"Амбулаторное лечение (кол-во дней за год)", .inPartition1 = true},
    {.code = 4, .type = VT_LONG, .name = u"Гипогликемии (кол-во дней за год)", .inPartition1 = true},
    {.code = 5, .type = VT_LONG, .name = u"Кетоацитоз (кол-во дней за год)", .inPartition1 = true},
};
// Variable 2 is a single choice whose last value decides between the disabled and other population
// groups in matrix 2. Variable 3 allows several causes, and the computed variable 6 is a multiple
// choice for that reason.
constexpr VariableDef kMatrix12Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kSelect, .name = u"Группа инвалидности", .source = DictionarySource::kStandard, .values = kDisabilityGroupValues, .inPartition1 = true},
    {.code = 3, .type = kMultiSelect, .name = u"Причина инвалидности", .source = DictionarySource::kStandard, .values = kDisabilityCauseValues, .inPartition1 = true},
    {.code = 4, .type = VT_LONG, .name = u"Год установления", .inPartition1 = true},
    {.code = 5, .type = VT_LONG, .name = u"Год снятия", .inPartition1 = true},
};
// VF_DEPENDENT_VALUE marks the stage as depending on another variable: its dictionary conditions
// test @2, so the kind has to exist before it. Variable 4 is the year that the onset formulas take
// as @4; it is a plain number, so they subtract years from it directly. Codes 5 to 7 belong to the
// computed groupings.
constexpr VariableDef kMatrix13Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kSelect, .name = u"Вид осложнения", .source = DictionarySource::kStandard, .values = kComplicationKindValues, .inPartition1 = true},
    {.code = 3, .type = kSelect, .name = u"Стадия осложнения", .flags = VF_DEPENDENT_VALUE, .source = DictionarySource::kStandard, .values = kComplicationStagesData, .inPartition1 = true},
    {.code = 4, .type = VT_LONG, .name = u"Год установления осложнения", .inPartition1 = true},
};
// Type, name and pack are independent selections in this table: none has VF_DEPENDENT_VALUE, and
// the dictionaries carry no conditions. The dose is a real number, so half a tablet can be entered
// as 0.5.
constexpr VariableDef kMatrix14Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kSelect, .name = u"Тип медикамента", .source = DictionarySource::kStandard, .values = kTabletTypeValues, .inPartition1 = true},
    {.code = 3, .type = kSelect, .name = u"Название медикамента", .source = DictionarySource::kStandard, .values = kTabletNameValues, .inPartition1 = true},
    {.code = 4, .type = VT_DOUBLE, .name = u"Доза (таб./сутки)", .inPartition1 = true},
    {.code = 5, .type = kSelect, .name = u"Упаковка (таб.)", .source = DictionarySource::kStandard, .values = kTabletPackingValues, .inPartition1 = true},
};
// The same layout as matrix 14, except that the names come from DictionarySource::kInsulinNames
// and so have no values here, while type and pack use fixed dictionaries. The dose is in units per
// day and not in tablets.
constexpr VariableDef kMatrix15Variables[] = {
    {.code = 1, .type = VT_DATETIME, .name = u"Дата заполнения", .inPartition1 = true},
    {.code = 2, .type = kSelect, .name = u"Тип инсулина", .source = DictionarySource::kStandard, .values = kInsulinTypeValues, .inPartition1 = true},
    {.code = 3, .type = kSelect, .name = u"Название инсулина", .source = DictionarySource::kInsulinNames, .inPartition1 = true},
    {.code = 4, .type = VT_DOUBLE, .name = u"Доза (ЕД/сутки)", .inPartition1 = true},
    {.code = 5, .type = kSelect, .name = u"Упаковка", .source = DictionarySource::kStandard, .values = kInsulinPackingsData, .inPartition1 = true},
};

// Matrix 13 gets its kind and stage records after variable 3, matrices 14
// and 15 their drug combinations after variable 5.
constexpr VectorMatrixDef kVectorMatricesData[] = {
    {2, 3, kMatrix3Variables},
    {3, 4, kMatrix4Variables},
    {4, 5, kMatrix5Variables},
    {5, 6, kMatrix6Variables},
    {6, 7, kMatrix7Variables},
    {7, 8, kMatrix8Variables},
    {8, 9, kMatrix9Variables},
    {9, 10, kMatrix10Variables},
    {10, 11, kMatrix11Variables},
    {11, 12, kMatrix12Variables},
    {12, 13, kMatrix13Variables, 3},
    {13, 14, kMatrix14Variables, 5},
    {14, 15, kMatrix15Variables, 5},
};

}  // namespace

// Read in order: variable 1 first, then each vector variable with its matrix.
const std::span<const VariableDef> kDynamicsVariables = kDynamicsVariablesData;
// Holds only the partitions of entered variables; the computed ones are in
// kDynamicsComputedPartitions.
const std::span<const PartitionDef> kDynamicsPartitions = kDynamicsPartitionsData;
// In each row the matrix number is the variable number plus 1, so variable 12 leads to matrix 13.
// This is the link behind formulas such as @12(...), which name the variable and not the matrix.
const std::span<const VectorMatrixDef> kVectorMatrices = kVectorMatricesData;
// Views the same array that variable 3 of matrix 13 uses as its dictionary, so the codes seen
// through either are identical.
const std::span<const DictionaryValue> kComplicationStages = kComplicationStagesData;
// Likewise shares its array with variable 5 of matrix 15, so a pack added there shows up in both
// places.
const std::span<const DictionaryValue> kInsulinPackings = kInsulinPackingsData;

}  // namespace schema
// clang-format on
