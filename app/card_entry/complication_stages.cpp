/*
 * Answers from one constant table which stages belong to a complication kind and how many rows its
 * stage list needs. Both functions look a kind up with Find, which compares exact texts, so a kind
 * with another letter case or an extra space counts as one without stages. The table is built on
 * first use and not changed after that.
 */
#include "card_entry/complication_stages.h"

#include <vector>

namespace card_entry {

namespace {

struct KindStages {
  const char* kind;
  std::vector<const char*> stages;
};

// Kinds of complication with stages, each with its stages in dictionary
// order. Kinds not listed have no stages.
const std::vector<KindStages>& StageTable() {
  static const std::vector<KindStages> table = {
      {"Диабетическая кома", {"кетоацидотическая", "гиперосмолярная", "лактацидотическая"}},
      {"Диабетическая катаракта", {"слепота на один или оба глаза вследствие катаракты"}},
      {"Диабетическая ретинопатия",
       {"непролиферативная стадия", "препролиферативная стадия", "пролиферативная стадия",
        "слепота на один или оба глаза вследствие ретинопатии"}},
      {"Диабетическая нефропатия",
       {"стадия МАУ", "стадия протеинурии", "стадия ХПН (без диализа)", "стадия ХПН (диализ)",
        "стадия ХПН (трансплантация почки)"}},
      {"Диабетическая стопа",
       {"ишемическая", "нейропатическая", "смешанная", "без изъязвления", "с изъязвлением",
        "ампутация (в пределах стопы, но более одного пальца)", "ампутация (на уровне голени и выше)"}},
      {"Стенокардия", {"напряжения", "покоя"}},
      {"Инфаркт миокарда", {"повторный", "да"}},
      {"Нарушение мозгового кровообращения", {"транзиторное", "с нарушением двигательных функций"}},
  };
  return table;
}

// The rows of the list while the kind is not chosen yet.
constexpr int kBlankRows = 19;

const KindStages* Find(const QString& kind) {
  for (const KindStages& k : StageTable())
    if (kind == QString::fromUtf8(k.kind)) return &k;
  return nullptr;
}

}  // namespace

bool IsStageAllowed(const QString& kind, const QString& stage) {
  // A stage is looked for under its own kind alone: "покоя" passes for "Стенокардия" and is
  // refused for "Инфаркт миокарда". An empty or unlisted kind refuses every stage.
  if (const KindStages* k = Find(kind))
    for (const char* s : k->stages)
      if (stage == QString::fromUtf8(s)) return true;
  return false;
}

int StageCapacity(const QString& kind) {
  // Tested before the lookup, which finds no empty kind and would give 0 rows. "Стенокардия" gives
  // 2.
  if (kind.isEmpty()) return kBlankRows;
  const KindStages* k = Find(kind);
  return k ? static_cast<int>(k->stages.size()) : 0;
}

}  // namespace card_entry
