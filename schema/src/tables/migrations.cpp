// What older registers receive: the complication stages and kind and stage
// records that the upgrade adds when they are missing, and the value
// migrations that run after a merge. Old texts are matched exactly, letter
// case, blanks and the choice between look-alike Latin and Cyrillic letters
// included.
#include <cstddef>

#include "schema/register_codes.h"
#include "schema/tables.h"

// One row per entry, in creation order.
// clang-format off
namespace schema {
namespace {

using namespace RegisterCodes;

// Added in this order when "повторный" is missing; 25 "да" is added as well,
// since the second record needs it.
constexpr DictionaryValue kUpgradeStageValuesData[] = {
    {22, u"повторный"},
    {23, u"транзиторное"},
    {24, u"с нарушением двигательных функций"},
    {25, u"да"},
};

constexpr ComplicationRecord kUpgradeComplicationRecordsData[] = {
    {12, 22},
    {12, 25},
    {13, 23},
    {13, 24},
};

// "Актрапид MC" is no old name: it is the standard value 102, with its own
// fixed record, and stays as it is.
constexpr InsulinRename kInsulinRenamesData[] = {
    {u"Хумалог", 3, u"Хумалог Пенфилл 3 мл", 1},
    {u"Хумалог Пенфилл 1,5 мл", 3, u"Хумалог Пенфилл 3 мл", 1},
    {u"Актрапид HM Пенфилл 1,5 мл", 108, u"Актрапид HM Пенфилл 3 мл", 1},
    {u"Актрапид НМ Пенфилл 1,5 мл", 108, u"Актрапид HM Пенфилл 3 мл", 1},
    {u"Инсуман рапид Пенфилл 1,5 мл", 110, u"Инсуман Рапид Пенфилл 3 мл", 1},
    {u"Хумулин R Пенфилл 1,5 мл", 111, u"Хумулин R Пенфилл 3 мл", 1},
    {u"Инсуман Базал Пенфилл 1,5 мл", 217, u"Инсуман Базал Пенфилл 3 мл", 1},
    {u"Протофан HM Пенфилл 1,5 мл", 219, u"Протафан HM Пенфилл 3 мл", 1},
    {u"Протофан HM Пенфилл 3 мл", 219, u"Протафан HM Пенфилл 3 мл", 1},
    {u"Протофан HM", 210, u"Протафан HM", 3},
    {u"Протофан НМ Пенфилл 1,5 мл", 219, u"Протафан HM Пенфилл 3 мл", 1},
    {u"Протофан НМ Пенфилл 3 мл", 219, u"Протафан HM Пенфилл 3 мл", 1},
    {u"Протофан НМ", 210, u"Протафан HM", 3},
    {u"Хумулин N", 215, u"Хумулин NPH", 3},
    {u"Хумулин N Пенфилл 1,5 мл", 221, u"Хумулин NPH Пенфилл 3 мл", 1},
    {u"Хумулин N Пенфилл 3 мл", 221, u"Хумулин NPH Пенфилл 3 мл", 1},
    {u"Инсуман комб 25/75", 402, u"Инсуман комб 25", 2},
    {u"Инсуман комб 50/50", 403, u"Инсуман комб 50", 2},
    {u"Микстард 30", 404, u"Микстард 30 HM", 3},
    {u"Хумулин M1 (10/90)", 405, u"Хумулин М1", 3},
    {u"Хумулин M1 (10/90) Пенфилл 1,5 мл", 415, u"Хумулин М1 Пенфилл 3 мл", 1},
    {u"Хумулин M1 (10/90) Пенфилл 3 мл", 415, u"Хумулин М1 Пенфилл 3 мл", 1},
    {u"Хумулин M2 (20/80)", 406, u"Хумулин М2", 3},
    {u"Хумулин M2 (20/80) Пенфилл 1,5 мл", 416, u"Хумулин М2 Пенфилл 3 мл", 1},
    {u"Хумулин M2 (20/80) Пенфилл 3 мл", 416, u"Хумулин М2 Пенфилл 3 мл", 1},
    {u"Хумулин M3 (30/70)", 407, u"Хумулин М3", 3},
    {u"Хумулин M3 (30/70) Пенфилл 1,5 мл", 417, u"Хумулин М3 Пенфилл 3 мл", 1},
    {u"Хумулин M3 (30/70) Пенфилл 3 мл", 417, u"Хумулин М3 Пенфилл 3 мл", 1},
    {u"Хумулин M4 (40/60)", 408, u"Хумулин М4", 3},
    {u"Хумулин M4 (40/60) Пенфилл 1,5 мл", 418, u"Хумулин М4 Пенфилл 3 мл", 1},
    {u"Хумулин M4 (40/60) Пенфилл 3 мл", 418, u"Хумулин М4 Пенфилл 3 мл", 1},
};

// Applied only to records whose name matched no old name.
constexpr PackingRename kPackingRenamesData[] = {
    {u"Пенфиллы 3 мл (300 ед.)", 1},
    {u"Пенфиллы 1,5 мл (150 ед.)", 1},
    {u"Флаконы (400 ед.)", 2},
};

constexpr StageRename kStageRenamesData[] = {
    {u"диализ", u"стадия ХПН (диализ)"},
    {u"трансплантация почки", u"стадия ХПН (трансплантация почки)"},
};

// The first row of `rows` whose old text equals `text`.
template <class Row, std::size_t N>
const Row* FindRow(const Row (&rows)[N], std::u16string_view Row::*oldText, std::u16string_view text) {
  for (const Row& row : rows)
    if (row.*oldText == text) return &row;
  return nullptr;
}

}  // namespace

const InsulinRename* FindInsulinRename(std::u16string_view name) {
  return FindRow(kInsulinRenamesData, &InsulinRename::oldName, name);
}
const PackingRename* FindPackingRename(std::u16string_view packing) {
  return FindRow(kPackingRenamesData, &PackingRename::oldPacking, packing);
}
const StageRename* FindStageRename(std::u16string_view stage) {
  return FindRow(kStageRenamesData, &StageRename::oldStage, stage);
}

const std::span<const DictionaryValue> kUpgradeStageValues = kUpgradeStageValuesData;
const std::span<const ComplicationRecord> kUpgradeComplicationRecords = kUpgradeComplicationRecordsData;
const std::span<const InsulinRename> kInsulinRenames = kInsulinRenamesData;
const std::span<const PackingRename> kPackingRenames = kPackingRenamesData;
const std::span<const StageRename> kStageRenames = kStageRenamesData;

}  // namespace schema
// clang-format on
