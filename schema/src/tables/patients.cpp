// Matrix list and matrix 1 (patient cards) of the standard register.
#include "schema/register_codes.h"
#include "schema/tables.h"
#include "tables/table_types.h"

// One row per entry, in creation order.
// clang-format off
namespace schema {
namespace {

using namespace RegisterCodes;

// The third and fourth columns say where a matrix hangs: the code of the parent matrix and the
// code of the vector variable there that links to it. Matrix 2 hangs on variable 25 of matrix 1,
// and matrices 3 to 15 hang on variables 2 to 14 of matrix 2, so a child's code is its link
// variable plus one; the upgrade computes matrix codes that way. The patient and population
// matrices have no parent, hence their zeros. The dynamics matrix lacks MF_UNIQUE_RECORD, which
// the thirteen matrices below it carry.
constexpr MatrixDef kMatricesData[] = {
    {MATRIX_PATIENTS, u"Регистр больных", 0, 0, 0},
    {MATRIX_DYNAMICS, u"Динамика", 1, 25, MF_VECTOR | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_DOCTOR, u"Врач", 2, 2, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_PHYSICAL, u"Физические данные больного", 2, 3, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_PRESSURE, u"Артериальное давление (мм рт. ст.)", 2, 4, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_LAB, u"Данные лабораторных исследований", 2, 5, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_PREGNANCY, u"Беременность и ее исход", 2, 6, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_DISEASE_TYPE, u"Тип диабета больного", 2, 7, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_DIET, u"Диета больного", 2, 8, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_SELF_CONTROL, u"Самоконтроль больного", 2, 9, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_LIFE_QUALITY, u"Качество жизни больного", 2, 10, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_DISABILITY, u"Инвалидность", 2, 11, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_COMPLICATIONS, u"Осложнения", 2, 12, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_TABLETS, u"Сахароснижающие таблетки", 2, 13, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_INSULINS, u"Инсулины", 2, 14, MF_VECTOR | MF_UNIQUE_RECORD | MF_FULL_LOADING | MF_MULTI_DATA},
    {MATRIX_POPULATION, u"Количество населения", 0, 0, 0},
};

// Dictionary of variable 9. Codes are local to one variable: 1 is the male sex here but death in
// the dictionary of variable 20.
constexpr DictionaryValue kPatients9Values[] = {
    {1, u"Мужской"},
    {2, u"Женский"},
};
// Dictionary of variable 20, the reason for removal from the register. Variables 21 to 24 give
// details that fit reason 1 (death), but nothing in these tables ties them to that choice.
constexpr DictionaryValue kPatients20Values[] = {
    {1, u"Смерть"},
    {2, u"Смена места жительства"},
    {3, u"Учтен ошибочно"},
    {4, u"Нормализация углеводного обмена"},
    {5, u"Прочие причины"},
};
// Dictionary of variable 22, the immediate cause of death. The variable is a kSelect, so a record
// names one cause, and code 8 takes whatever the first seven do not cover.
constexpr DictionaryValue kPatients22Values[] = {
    {1, u"Диабетическая кома"},
    {2, u"Гипогликемическая кома"},
    {3, u"Хроническая почечная недостаточность"},
    {4, u"Хроническая сердечно-сосудистая недостаточность"},
    {5, u"Инфаркт миокарда"},
    {6, u"Нарушение мозгового кровообращения"},
    {7, u"Гангрена, осложнившаяся сепсисом"},
    {8, u"Другие причины"},
};
// Dictionary of variable 23, the contributing diseases. Its variable is the one kMultiSelect in
// this matrix, so several of these codes can apply to one patient, for example 1 and 3 together.
constexpr DictionaryValue kPatients23Values[] = {
    {1, u"Хронические формы ИБС"},
    {2, u"Хронические заболевания легких"},
    {3, u"Острые инфекции"},
    {4, u"Злокачественные опухоли"},
    {5, u"Другие заболевания"},
};
// Dictionary of variable 24, the source of the information about a death; a single choice.
constexpr DictionaryValue kPatients24Values[] = {
    {1, u"Свидетельство о смерти"},
    {2, u"Выписка из протокола"},
    {3, u"Выписка из медицинской карты стационарного или амбулаторного лечения"},
    {4, u"От свидетелей смерти"},
};
// Dictionary of variable 101, the benefit category.
constexpr DictionaryValue kPatients101Values[] = {
    {1, u"ОЛ (не инвалиды)"},
    {2, u"ФЛ получающие СП (инвалиды)"},
    {3, u"ФЛ отказ от СП (инвалиды)"},
};

// Creation order: variable 25 comes fourth, so that its vector matrix is the
// second matrix of the dataset (code 2). One progress step follows every
// variable but 24, which shares the step after 101.
constexpr VariableDef kPatientVariablesData[] = {
    {.code = 1, .type = kSelect, .name = u"Название учреждения", .progressStep = true},
    {.code = 2, .type = VT_LONG, .name = u"Код учреждения по ОКПО", .progressStep = true},
    {.code = 3, .type = VT_LONG, .name = u"Дополнительный код", .progressStep = true},
    {.code = 25, .type = kVector, .name = u"Динамика", .progressStep = true},
    {.code = 4, .type = VT_DATETIME, .name = u"Дата постановки на учет", .progressStep = true},
    {.code = 5, .type = VT_STRING, .name = u"Номер в регистре", .progressStep = true},
    {.code = 6, .type = kSelect, .name = u"Фамилия", .progressStep = true},
    {.code = 7, .type = kSelect, .name = u"Имя", .progressStep = true},
    {.code = 8, .type = kSelect, .name = u"Отчество", .progressStep = true},
    {.code = 9, .type = kSelect, .name = u"Пол", .source = DictionarySource::kStandard, .values = kPatients9Values, .progressStep = true},
    {.code = 10, .type = VT_DATETIME, .name = u"Дата рождения", .progressStep = true},
    {.code = 11, .type = VT_LONG, .name = u"Почтовый индекс", .progressStep = true},
    {.code = 12, .type = VT_STRING, .name = u"Телефон", .progressStep = true},
    {.code = 13, .type = kSelect, .name = u"Субъект федерации", .source = DictionarySource::kTerritorial, .progressStep = true},
    {.code = 14, .type = kSelect, .name = u"Населенный пункт", .source = DictionarySource::kTerritorial, .progressStep = true},
    {.code = 15, .type = kSelect, .name = u"Район (округ)", .source = DictionarySource::kTerritorial, .progressStep = true},
    {.code = 16, .type = VT_STRING, .name = u"Улица, дом, корпус, квартира", .progressStep = true},
    {.code = 17, .type = VT_LONG, .name = u"Год установления диагноза", .progressStep = true},
    {.code = 18, .type = VT_LONG, .name = u"Год начала инсулинотерапии", .progressStep = true},
    {.code = 19, .type = VT_DATETIME, .name = u"Дата снятия с учета", .progressStep = true},
    {.code = 20, .type = kSelect, .name = u"Причина снятия с учета", .source = DictionarySource::kStandard, .values = kPatients20Values, .progressStep = true},
    {.code = 21, .type = VT_DATETIME, .name = u"Дата смерти", .progressStep = true},
    {.code = 22, .type = kSelect, .name = u"Непосредственные причины смерти", .source = DictionarySource::kStandard, .values = kPatients22Values, .progressStep = true},
    {.code = 23, .type = kMultiSelect, .name = u"Заболевания, которые способствовали наступлению смерти", .source = DictionarySource::kStandard, .values = kPatients23Values, .progressStep = true},
    {.code = 24, .type = kSelect, .name = u"Источник сведений о смерти", .source = DictionarySource::kStandard, .values = kPatients24Values, .progressStep = false},
    {.code = 101, .type = kSelect, .name = u"Категория льготности", .source = DictionarySource::kStandard, .values = kPatients101Values, .progressStep = true},
};

// Members are variable codes, not positions in the variable table. Variable 4, the registration
// date, stands before 1, so this list follows neither code order nor creation order; sorting it
// would change the sequence.
constexpr LONG kPatientPartition1Members[] = {4, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Variable 25, the link to the dynamics matrix, is listed in partitions 2, 3 and 4, so a variable
// may belong to more than one partition.
constexpr LONG kPatientPartition2Members[] = {17, 18, 25};
constexpr LONG kPatientPartition3Members[] = {25};
constexpr LONG kPatientPartition4Members[] = {25};
// The removal date and reason, then the four variables about a death.
constexpr LONG kPatientPartition5Members[] = {19, 20, 21, 22, 23, 24};
// With this list the partitions cover all 26 patient variables: 16 in partition 1, then 17, 18 and
// 25, then 19 to 24, then 101. A new variable joins a partition only by being added to one of
// these lists.
constexpr LONG kPatientPartition7Members[] = {101};

// Partition codes are not row numbers: there is no partition 6, so the sixth row has code 7. Look
// a partition up by its code and not by its index.
constexpr PartitionDef kPatientPartitionsData[] = {
    {1, u"Общие сведения", kPatientPartition1Members},
    {2, u"Сведения о заболевании", kPatientPartition2Members},
    {3, u"Осложнения и качество жизни", kPatientPartition3Members},
    {4, u"Другие сведения", kPatientPartition4Members},
    {5, u"Снятие с учета", kPatientPartition5Members},
    {7, u"Дополнительные показатели", kPatientPartition7Members},
};

}  // namespace

// The span takes its length from the array, here 16, so a new row needs no count changed
// elsewhere.
const std::span<const MatrixDef> kMatrices = kMatricesData;
// A view of the 26 variables in creation order. Index and code part at the fourth row: index 3
// holds variable 25 and index 4 holds variable 4.
const std::span<const VariableDef> kPatientVariables = kPatientVariablesData;
// The span refers to the array above without copying it; the array has static storage, so the view
// stays valid for the whole run.
const std::span<const PartitionDef> kPatientPartitions = kPatientPartitionsData;

}  // namespace schema
// clang-format on
