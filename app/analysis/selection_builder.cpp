/*
 * Turns the ticked condition rows of the indicator tree into a stored selection and, on request,
 * puts it into the register's current combination. The tree holds the ticks and typed bounds,
 * while negated_ holds only the row numbers of negated indicators; the formula is built afresh
 * from both whenever it is needed. Since the marks are row numbers, they are dropped before each
 * refill. Applying goes through saving first, and a code of 0 ends the chain. Each host callback
 * is tested before use, so it may be unset.
 */
#include "analysis/selection_builder.h"

#include <algorithm>

#include "com/bstr.h"
#include "common/modes_hints_rights.h"
#include "indicators/dict_controller.h"
#include "indicators/indicator_tree.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/status_codes.h"
#include "toolkit/prompt_service.h"

namespace analysis {

namespace {
const QString kNot = QStringLiteral("не ");
}

SelectionBuilder::SelectionBuilder(toolkit::PromptService& prompt, SelectionHost host, indicators::TreeList& conditions)
    : prompt_(prompt), host_(std::move(host)), list_(conditions) {}

void SelectionBuilder::onViewHint(unsigned hint) {
  // Closing is tested first and returns, so the list is emptied even if other bits are set in the
  // same hint.
  if (hint & shell::HINT_REGISTER_CLOSING) {
    // The rows hold the register's variables: they go with it.
    negated_.clear();
    list_.fill(nullptr);
    return;
  }
  // A hint of 0 counts as a full refresh. Without patient contexts the rows and marks stay as they
  // were.
  if (hint == 0 || (hint & (shell::HINT_REGISTER_LOADED | shell::HINT_FONT_CHANGED | shell::HINT_STRUCTURE_CHANGED |
                            shell::HINT_CELL_CHANGED))) {
    IKSDataset* ds = host_.dataset ? host_.dataset() : nullptr;
    if (!PatientContexts(ds)) return;
    if (host_.fontSize) list_.setFontSize(host_.fontSize());
    negated_.clear();
    list_.fill(ds);
  }
}

bool SelectionBuilder::negatable(int row) const {
  indicators::IndicatorTree& tree = list_.tree();
  if (row < 0 || row >= tree.rowCount() || tree.row(row).removed) return false;
  const indicators::IndicatorItem& item = tree.item(row);
  IKSVariable* v = item.variable();
  if (item.kind != indicators::ITEM_INDICATOR || !v) return false;
  com::LONG type = 0, code = 0;
  v->GetType(&type);
  v->GetCode(&code);
  // Within the code range, both ends included, a function variable can't be negated unless it also
  // carries VT_SELECT.
  return !((type & VT_FUNCTION) && !(type & VT_SELECT) && code >= RegisterCodes::DYN_CREATININE_HIGH &&
           code <= RegisterCodes::DYN_DIAGNOSIS_IN_YEAR);
}

bool SelectionBuilder::canNegate() const { return negatable(list_.selectedRow()); }

bool SelectionBuilder::isNegated(int indicatorRow) const {
  return std::find(negated_.begin(), negated_.end(), indicatorRow) != negated_.end();
}

void SelectionBuilder::negateSelected() {
  const int row = list_.selectedRow();
  if (!negatable(row) || list_.tree().children(row).empty()) return;
  toggleNegation(row);
}

// The prefix on the value rows is for display; what negates the condition in the formula is the
// row's entry in negated_. Both change here together. Taking it back cuts the three characters of
// the prefix, and a text that doesn't start with it is left alone.
void SelectionBuilder::toggleNegation(int row) {
  indicators::IndicatorTree& tree = list_.tree();
  const std::vector<int> values = tree.children(row);
  auto at = std::find(negated_.begin(), negated_.end(), row);
  if (at == negated_.end()) {
    for (int v : values) list_.setRowText(v, kNot + tree.row(v).text);
    negated_.push_back(row);
  } else {
    for (int v : values)
      if (tree.row(v).text.startsWith(kNot)) list_.setRowText(v, tree.row(v).text.mid(kNot.size()));
    negated_.erase(at);
  }
}

void SelectionBuilder::clear() {
  // Works on a copy because toggleNegation erases from negated_ during the loop.
  const std::vector<int> negated = negated_;
  for (int row : negated) toggleNegation(row);
  negated_.clear();
  indicators::IndicatorTree& tree = list_.tree();
  std::vector<int> ticked;
  for (int top : tree.children(-1)) tree.collectChecked(top, &ticked);
  for (int row : ticked) {
    indicators::IndicatorItem& item = tree.item(row);
    item.checked = false;
    // Must be read before the bounds are cleared, or no row would count as typed.
    const bool typed = !item.from.isEmpty() || !item.to.isEmpty();
    item.from.clear();
    item.to.clear();
    // A typed condition goes back to "Значение".
    if (typed)
      list_.setRowText(row, QStringLiteral("Значение"));
    else
      list_.setRowText(row, tree.row(row).text);
  }
}

SelectionFormula SelectionBuilder::formula() const {
  const std::set<int> negated(negated_.begin(), negated_.end());
  return BuildFormula(CollectConditions(list_.tree(), negated));
}

long SelectionBuilder::saveContext() {
  const SelectionFormula built = formula();
  if (!built.refused.isEmpty()) {
    prompt_.message(built.refused, toolkit::MessageKind::Warning);
    return 0;
  }
  if (built.formula.isEmpty()) {
    prompt_.message(QStringLiteral("Выборка не сформирована."));
    return 0;
  }
  ComPtr<IKSContextManager> contexts = PatientContexts(host_.dataset ? host_.dataset() : nullptr);
  if (!contexts) return 0;
  com::LONG existing = 0;
  // The duplicate test passes only the formula, so the description plays no part in it. A code of
  // 1 or more means such a selection exists; it is named to the user and nothing is stored.
  contexts->HaveContext(ks_client::Bstr(built.formula.toStdU16String()), &existing);
  if (existing >= 1) {
    _bstr_t name;
    contexts->GetContext(existing, name.GetAddress(), nullptr, nullptr, nullptr);
    prompt_.message(ExistingSelectionText(indicators::ToQString(name.GetBSTR())));
    return 0;
  }
  const long code = StoreContext(prompt_, host_, contexts.Get(), built.description, built.formula, built.description);
  if (code == 0) return 0;
  if (host_.showStatus) host_.showStatus(shell::STATUS_CALC_DONE);
  if (host_.sendHint) host_.sendHint(shell::HINT_SELECTION_LIST);
  return code;
}

void SelectionBuilder::apply() {
  const long code = saveContext();
  if (code == 0) return;
  ComPtr<IKSContextManager> contexts = PatientContexts(host_.dataset ? host_.dataset() : nullptr);
  if (!contexts) return;
  com::LONG count = 0;
  contexts->GetContextCountInCurrent(&count);
  // With a count of 0 or 1 the selection joins by AND without a question. With 2 or more, answer 2
  // means OR and answer 0 leaves the combination alone, though the new selection stays stored.
  // Without the callback the answer is 1, which gives AND.
  long flag = CMF_INCURRENT_AND;
  if (count > 1) {
    const int answer = host_.askAndOr ? host_.askAndOr() : 1;
    if (answer == 0) return;
    flag = answer == 2 ? CMF_INCURRENT_OR : CMF_INCURRENT_AND;
  }
  if (AddToCombination(contexts.Get(), code, flag) != S_OK)
    prompt_.message(QStringLiteral("Ошибка при пересчете текущей выборки."), toolkit::MessageKind::Error);
  if (host_.sendHint) host_.sendHint(shell::HINT_CURRENT_SELECTION);
}

}  // namespace analysis
