#include "analysis/selection_list.h"

#include <QCursor>
#include <algorithm>
#include <optional>

#include "com/bstr.h"
#include "com/variant.h"
#include "common/modes_hints_rights.h"
#include "indicators/dict_controller.h"
#include "indicators/indicator_tree.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/progress_target.h"
#include "server_link/server_errors.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/wait_cursor.h"

namespace analysis {

namespace {

constexpr long kPeriodContext = RegisterCodes::CONTEXT_PERIOD;
constexpr long kPopulationMatrix = RegisterCodes::MATRIX_POPULATION;
constexpr long kPopulationSelection = RegisterCodes::POP_CONTEXT_CODE;

// A demographic selection's rows, and the operators of the combination.
constexpr int kDemographicColour = 0x008080;
constexpr int kOperatorColour = 0x800000;

const QString kRecalcFailed = QStringLiteral("Ошибка при пересчете текущей выборки.");
const QString kCaptionPrefix = QStringLiteral("Выборка - ");

ks_client::BstrArg Arg(const QString& text) { return ks_client::Bstr(text.toStdU16String()); }
QString Text(const _bstr_t& b) { return indicators::ToQString(b.GetBSTR()); }

struct ContextInfo {
  QString name;
  QString formula;
  long flags = 0;
  bool found = false;
};

ContextInfo InfoOf(IKSContextManager* contexts, long code) {
  ContextInfo info;
  _bstr_t name, formula;
  com::LONG flags = 0;
  if (contexts->GetContext(code, name.GetAddress(), formula.GetAddress(), &flags, nullptr) == S_OK) {
    info = {Text(name), Text(formula), flags, true};
  }
  return info;
}

QString CommentOf(IKSContextManager* contexts, long code) {
  _bstr_t comment;
  contexts->GetContextComment(code, comment.GetAddress());
  return Text(comment);
}

std::vector<ks_client::ContextItem> InCurrent(IKSContextManager* contexts) {
  std::vector<ks_client::ContextItem> items;
  if (ks_client::SnapshotContextsInCurrent(contexts, &items) != S_OK) items.clear();
  return items;
}

}  // namespace

ComPtr<IKSContextManager> PatientContexts(IKSDataset* dataset) {
  ComPtr<IKSContextManager> contexts;
  if (!dataset) return contexts;
  ComPtr<IKSMatrix> patients;
  if (dataset->GetMatrix(RegisterCodes::MATRIX_PATIENTS, patients.Put()) != S_OK || !patients) return contexts;
  if (patients->GetContextManager(contexts.Put()) != S_OK) contexts.Reset();
  return contexts;
}

HRESULT AddToCombination(IKSContextManager* contexts, long code, long flag) {
  HRESULT hr = contexts->AddContextToCurrent(code, flag, nullptr);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  const std::vector<ks_client::ContextItem> items = InCurrent(contexts);
  int lastVisible = -1;
  for (int i = 0; i < static_cast<int>(items.size()); ++i)
    if (!(items[i].flags & CMF_HIDE)) lastVisible = i;
  // The hidden contexts (the observation period) go behind the visible
  // ones, in their order: the period then holds for the whole group.
  for (int i = 0; i < lastVisible; ++i) {
    const ks_client::ContextItem& c = items[i];
    if (!(c.flags & CMF_HIDE)) continue;
    const long keep = (c.flags & CMF_INCURRENT_OR) ? CMF_INCURRENT_OR : CMF_INCURRENT_AND;
    hr = contexts->RemoveContextFromCurrent(c.code, nullptr);
    if (hr == S_OK) hr = contexts->AddContextToCurrent(c.code, keep, nullptr);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  }
  return S_OK;
}

CombinedContext CombineContexts(const std::vector<CombinedContext>& contexts) {
  QString f, n, c;
  for (const CombinedContext& x : contexts) {
    if (!f.isEmpty()) {
      const bool byAnd = x.flags & CMF_INCURRENT_AND;
      f += byAnd ? QStringLiteral("&") : QStringLiteral("|");
      n += byAnd ? QStringLiteral(" И ") : QStringLiteral(" ИЛИ ");
      c += byAnd ? QStringLiteral(" и ") : QStringLiteral(" или ");
    }
    f += "(" + x.formula + ")";
    n += x.name;
    c += x.comment;
    f = "(" + f + ")";
    n = "(" + n + ")";
    c = "(" + c + ")";
  }
  auto strip = [](const QString& s) { return s.size() >= 2 ? s.mid(1, s.size() - 2) : QString(); };
  return {strip(f), strip(n), strip(c), 0};
}

QString CombinationCaption(const std::vector<QString>& operators) {
  QString q = QStringLiteral("@1");
  for (size_t i = 0; i < operators.size(); ++i) {
    const QString op = operators[i] == QStringLiteral("И") ? QStringLiteral(" И ") : QStringLiteral(" ИЛИ ");
    if (i == 0)
      q += op;
    else
      q = "(" + q + ")" + op;
    q += QStringLiteral("@%1").arg(i + 2);
  }
  return kCaptionPrefix + q;
}

QString ExistingSelectionText(const QString& name) {
  return QStringLiteral("Указанная выборка уже есть в списке выборок под названием \"") + name + "\"";
}

long StoreContext(toolkit::PromptService& prompt, const SelectionHost& host, IKSContextManager* contexts,
                  const QString& name, const QString& formula, const QString& comment) {
  toolkit::WaitCursor wait;
  com::LONG code = 0;
  HRESULT hr = S_OK;
  {
    shell::DatasetProgressScope events(host.dataset ? host.dataset() : nullptr,
                                       host.progress ? host.progress() : nullptr);
    std::optional<toolkit::ServerAbortableScope> abortable;
    if (host.abort) abortable.emplace(*host.abort);
    hr = contexts->AddContext(&code, Arg(name), Arg(formula), nullptr);
    if (hr == S_OK) hr = contexts->SetContextComment(code, Arg(comment));
  }
  if (hr == S_OK) return code;
  // The half-made context never stays.
  if (code > 0 && InfoOf(contexts, code).found) contexts->RemoveContext(code);
  if (host.abort && host.abort->aborted()) {
    if (host.showStatus) host.showStatus(shell::STATUS_ABORTED);
  } else {
    prompt.message(QStringLiteral("Ошибка выполнения. ") + shell::GetServerErrorText(hr), toolkit::MessageKind::Error);
    if (host.showStatus) host.showStatus(shell::STATUS_CLEAR);
  }
  return 0;
}

// ---- the list -------------------------------------------------------------

SelectionList::SelectionList(toolkit::PromptService& prompt, SelectionHost host, indicators::TreeList& contexts,
                             indicators::TreeList& current)
    : prompt_(prompt), host_(std::move(host)), contextsList_(contexts), currentList_(current) {
  selectionCaption_ = kCaptionPrefix + QStringLiteral("Вся база данных");
}

ComPtr<IKSContextManager> SelectionList::contexts() const {
  return PatientContexts(host_.dataset ? host_.dataset() : nullptr);
}

long SelectionList::codeOfRow(indicators::TreeList& list, int row) const {
  if (row < 0 || row >= list.tree().rowCount() || list.tree().row(row).removed) return 0;
  const indicators::IndicatorItem& item = list.tree().item(row);
  return item.kind == indicators::ITEM_VALUE ? item.code() : 0;
}

int SelectionList::contextsRowCount() const { return static_cast<int>(contextsList_.tree().children(-1).size()); }

void SelectionList::setDocPopulation(int record) {
  populationRecord_ = record;
  docRecord_ = record;
  if (host_.setPopulationRecord) host_.setPopulationRecord(record);
}

void SelectionList::fillContexts() {
  if (host_.fontSize) contextsList_.setFontSize(host_.fontSize());
  contextsList_.fill(nullptr);
  ComPtr<IKSContextManager> cm = contexts();
  if (!cm) return;
  std::vector<ks_client::ContextItem> items;
  if (ks_client::SnapshotContexts(cm.Get(), &items) != S_OK) items.clear();
  std::vector<indicators::ValueRow> rows;
  for (const ks_client::ContextItem& c : items)
    if (!(c.flags & CMF_HIDE))
      rows.push_back({Text(c.name), static_cast<int>(c.code), (c.flags & kDemographicFlag) ? kDemographicColour : -1});
  if (!rows.empty()) contextsList_.addValueRows(rows);
}

void SelectionList::fillCurrent() {
  if (host_.fontSize) currentList_.setFontSize(host_.fontSize());
  currentList_.fill(nullptr);
  currentCodes_.clear();
  populationRecord_ = 1;
  ComPtr<IKSContextManager> cm = contexts();
  if (!cm) {
    countCaption_.clear();
    selectionCaption_ = kCaptionPrefix + QStringLiteral("Вся база данных");
    return;
  }
  cm->UpdateCurrentContext();
  com::LONG inCurrent = 0, all = 0;
  cm->GetRecordsCountInCurrent(&inCurrent);
  ComPtr<IKSMatrix> patients;
  if (cm->GetParent(patients.Put()) == S_OK && patients) patients->GetRecordsCount(&all);
  countCaption_ = QStringLiteral("Количество: %1 из %2").arg(inCurrent).arg(all);
  std::vector<indicators::ValueRow> rows;
  std::vector<QString> operators;
  for (const ks_client::ContextItem& c : InCurrent(cm.Get())) {
    if (c.flags & CMF_HIDE) continue;
    const int k = static_cast<int>(rows.size()) + 1;
    const QString op = (c.flags & CMF_INCURRENT_AND) ? QStringLiteral("И") : QStringLiteral("ИЛИ");
    if (k > 1) operators.push_back(op);
    rows.push_back({QStringLiteral("@%1   ").arg(k) + Text(c.name), static_cast<int>(c.code),
                    (c.flags & kDemographicFlag) ? kDemographicColour : -1, k > 1 ? op : QString(), kOperatorColour});
    currentCodes_.push_back(c.code);
    if (c.flags & kDemographicFlag) populationRecord_ = host_.populationRecord ? host_.populationRecord() : docRecord_;
  }
  if (!rows.empty()) currentList_.addValueRows(rows);
  selectionCaption_ = rows.empty() ? kCaptionPrefix + QStringLiteral("Вся база данных") : CombinationCaption(operators);
}

void SelectionList::updateButtons() {
  SelectionListButtons b;
  if (contextsRowCount() > 0) {
    if (focus_ == CONTEXTS) {
      const bool selected = codeOfRow(contextsList_, contextsList_.selectedRow()) != 0;
      b.set = b.remove = b.rename = selected;
    }
    if (currentRowCount() > 0) {
      b.save = currentRowCount() > 1;
      b.clear = true;
    }
    if (focus_ == CURRENT) b.remove = b.rename = codeOfRow(currentList_, currentList_.selectedRow()) != 0;
  }
  buttons_ = b;
}

void SelectionList::setFocusList(Focus focus) {
  focus_ = focus;
  updateButtons();
}

void SelectionList::onViewHint(unsigned hint) {
  if (hint & shell::HINT_REGISTER_CLOSING) {
    // The rows hold nothing of the register, but the lists must not show
    // the selections of a register that is gone.
    contextsList_.fill(nullptr);
    currentList_.fill(nullptr);
    currentCodes_.clear();
    countCaption_.clear();
    selectionCaption_ = kCaptionPrefix + QStringLiteral("Вся база данных");
    updateButtons();
    return;
  }
  if (hint == 0 || (hint & (shell::HINT_REGISTER_LOADED | shell::HINT_FONT_CHANGED))) {
    if (!contexts()) return;
    fillContexts();
    if (contextsRowCount() > 0) {
      focus_ = CONTEXTS;
      contextsList_.selectRow(contextsList_.tree().children(-1).front());
    }
    fillCurrent();
    updateButtons();
  } else if (hint & (shell::HINT_CARD_CHANGED | shell::HINT_PERIOD_CHANGED)) {
    ComPtr<IKSContextManager> cm = contexts();
    if (!cm) return;
    fillCurrent();
    updateButtons();
  } else if (hint & shell::HINT_POPULATION_SELECTION) {
    const int before = contextsRowCount();
    fillContexts();
    if (contextsRowCount() > before) {
      contextsList_.selectRow(contextsList_.tree().children(-1).back());
      focus_ = CONTEXTS;
    }
    updateButtons();
    fillCurrent();
  } else if (hint & shell::HINT_SELECTION_LIST) {
    fillContexts();
    focus_ = CONTEXTS;
    if (contextsRowCount() > 0) contextsList_.selectRow(contextsList_.tree().children(-1).back());
    updateButtons();
  } else if (hint & (shell::HINT_POPULATION_TABLE | shell::HINT_CURRENT_SELECTION)) {
    fillCurrent();
    if (currentRowCount() == 0 && contextsRowCount() > 0) {
      contextsList_.selectRow(contextsList_.tree().children(-1).front());
      focus_ = CONTEXTS;
      if (focusRequested) focusRequested(CONTEXTS);
    }
    updateButtons();
  }
}

bool SelectionList::addToCurrent(int flag) {
  ComPtr<IKSContextManager> cm = contexts();
  const long code = codeOfRow(contextsList_, contextsList_.selectedRow());
  if (!cm || code == 0) return false;
  const ContextInfo info = InfoOf(cm.Get(), code);
  const bool demographic = info.flags & kDemographicFlag;
  if (demographic && populationRecord_ > 1) {
    prompt_.message(QStringLiteral("В текущей выборке уже задана демография."));
    return false;
  }
  if (flag == 0) {
    flag = 1;
    if (currentRowCount() > 0) {
      flag = host_.askAndOr ? host_.askAndOr() : 1;
      if (flag == 0) return false;
    }
  }
  com::LONG in = 0;
  cm->IsContextInCurrent(code, &in);
  if (in) {
    prompt_.message(QStringLiteral("Выборка уже добавлена в текущую."));
    return false;
  }
  if (AddToCombination(cm.Get(), code, flag == 2 ? CMF_INCURRENT_OR : CMF_INCURRENT_AND) != S_OK) {
    prompt_.message(kRecalcFailed, toolkit::MessageKind::Error);
    fillCurrent();
    updateButtons();
    return false;
  }
  if (demographic) {
    ComPtr<IKSMatrix> population;
    ComPtr<IKSVariable> selection;
    IKSDataset* ds = host_.dataset ? host_.dataset() : nullptr;
    if (ds && ds->GetMatrix(kPopulationMatrix, population.Put()) == S_OK && population &&
        population->GetVariable(kPopulationSelection, selection.Put()) == S_OK && selection) {
      com::LONG records = 0;
      population->GetRecordsCount(&records);
      for (com::LONG r = 1; r <= records; ++r) {
        _variant_t v;
        if (selection->GetData(r, &v) == S_OK && v.vt == VT_I4 && v.lVal == code) {
          setDocPopulation(r);
          if (host_.sendHint) host_.sendHint(shell::HINT_POPULATION_TABLE);
          break;
        }
      }
    }
  }
  fillCurrent();
  updateButtons();
  focus_ = CONTEXTS;
  if (focusRequested) focusRequested(CONTEXTS);
  return true;
}

void SelectionList::addSelected(int flag) {
  addToCurrent(flag);
  if (host_.sendHint) host_.sendHint(shell::HINT_CURRENT_SELECTION);
}

bool SelectionList::addRow(int contextsRow) {
  if (codeOfRow(contextsList_, contextsRow) == 0) return false;
  contextsList_.selectRow(contextsRow);
  focus_ = CONTEXTS;
  addSelected(0);
  return true;
}

void SelectionList::deleteSelected() {
  ComPtr<IKSContextManager> cm = contexts();
  if (!cm) return;
  if (focus_ == CONTEXTS) {
    const int row = contextsList_.selectedRow();
    const long code = codeOfRow(contextsList_, row);
    if (code == 0) return;
    const ContextInfo info = InfoOf(cm.Get(), code);
    const bool demographic = info.flags & kDemographicFlag;
    if (demographic && prompt_.ask(QStringLiteral("С выборкой связаны демографические данные. Удалить?"),
                                   toolkit::Buttons::YesNo) != toolkit::Answer::Yes)
      return;
    const bool wasIn = cm->RemoveContextFromCurrent(code, nullptr) == S_OK;
    const HRESULT hr = cm->RemoveContext(code);
    if (hr != S_OK)
      prompt_.message(QStringLiteral("Ошибка выполнения. ") + shell::GetServerErrorText(hr),
                      toolkit::MessageKind::Error);
    const auto& top = contextsList_.tree().children(-1);
    const int at = static_cast<int>(std::find(top.begin(), top.end(), row) - top.begin());
    contextsList_.removeRow(row);
    if (demographic && wasIn) setDocPopulation(1);
    if (demographic && host_.sendHint) host_.sendHint(shell::HINT_POPULATION_SELECTION);
    if (wasIn && host_.sendHint)
      host_.sendHint(shell::HINT_CURRENT_SELECTION);
    else
      updateButtons();
    const auto& left = contextsList_.tree().children(-1);
    if (!left.empty()) contextsList_.selectRow(left[std::min<size_t>(at, left.size() - 1)]);
    focus_ = CONTEXTS;
    updateButtons();
    if (focusRequested) focusRequested(CONTEXTS);
    return;
  }
  const int row = currentList_.selectedRow();
  const long code = codeOfRow(currentList_, row);
  if (code == 0) return;
  const auto& top = currentList_.tree().children(-1);
  const int at = static_cast<int>(std::find(top.begin(), top.end(), row) - top.begin());
  const bool demographic = InfoOf(cm.Get(), code).flags & kDemographicFlag;
  if (cm->RemoveContextFromCurrent(code, nullptr) != S_OK) prompt_.message(kRecalcFailed, toolkit::MessageKind::Error);
  if (demographic) {
    setDocPopulation(1);
    if (host_.sendHint) host_.sendHint(shell::HINT_POPULATION_TABLE);
  } else if (host_.sendHint) {
    host_.sendHint(shell::HINT_CURRENT_SELECTION);
  }
  const auto& left = currentList_.tree().children(-1);
  if (!left.empty()) {
    currentList_.selectRow(left[at > 0 ? std::min<size_t>(at - 1, left.size() - 1) : 0]);
    focus_ = CURRENT;
    if (focusRequested) focusRequested(CURRENT);
  }
  updateButtons();
}

void SelectionList::renameSelected() {
  ComPtr<IKSContextManager> cm = contexts();
  if (!cm) return;
  indicators::TreeList& list = focus_ == CONTEXTS ? contextsList_ : currentList_;
  const int row = list.selectedRow();
  const long code = codeOfRow(list, row);
  if (code == 0 || !host_.askName) return;
  const ContextInfo info = InfoOf(cm.Get(), code);
  const QString comment = CommentOf(cm.Get(), code);
  std::optional<QString> typed = host_.askName(info.name, comment);
  if (!typed) return;
  const QString name = typed->isEmpty() ? comment : *typed;
  const auto& top = list.tree().children(-1);
  const int at = static_cast<int>(std::find(top.begin(), top.end(), row) - top.begin());
  if (name != info.name) {
    cm->ChangeContext(code, Arg(name), nullptr, nullptr);
    if (info.flags & kDemographicFlag) {
      if (host_.sendHint) host_.sendHint(shell::HINT_POPULATION_SELECTION);
    } else {
      fillContexts();
      fillCurrent();
    }
  }
  const auto& rows = list.tree().children(-1);
  if (at >= 0 && at < static_cast<int>(rows.size())) list.selectRow(rows[at]);
  if (focusRequested) focusRequested(focus_);
  updateButtons();
  if (host_.sendHint) host_.sendHint(shell::HINT_CURRENT_SELECTION);
}

void SelectionList::clearCurrent() {
  ComPtr<IKSContextManager> cm = contexts();
  if (!cm) return;
  cm->SetUniversalContext();
  cm->AddContextToCurrent(kPeriodContext, CMF_INCURRENT_AND, nullptr);
  unsigned hint = shell::HINT_CURRENT_SELECTION;
  if (populationRecord_ >= 2) {
    setDocPopulation(1);
    hint |= shell::HINT_POPULATION_TABLE;
  }
  if (host_.sendHint) host_.sendHint(hint);
}

bool SelectionList::saveCurrentAsContext() {
  ComPtr<IKSContextManager> cm = contexts();
  if (!cm) return false;
  com::LONG count = 0;
  cm->GetContextCountInCurrent(&count);
  if (count == 0) return false;
  std::vector<CombinedContext> parts;
  for (const ks_client::ContextItem& c : InCurrent(cm.Get())) {
    if (c.flags & CMF_HIDE) continue;
    parts.push_back({Text(c.formula), Text(c.name), CommentOf(cm.Get(), c.code), c.flags});
  }
  const CombinedContext combined = CombineContexts(parts);
  com::LONG existing = 0;
  cm->HaveContext(Arg(combined.formula), &existing);
  if (existing >= 1) {
    prompt_.message(ExistingSelectionText(InfoOf(cm.Get(), existing).name));
    return false;
  }
  const long code = StoreContext(prompt_, host_, cm.Get(), combined.name, combined.formula, combined.comment);
  if (code == 0) return false;
  if (host_.showStatus) host_.showStatus(shell::STATUS_CALC_DONE);
  cm->SetUniversalContext();
  cm->AddContextToCurrent(kPeriodContext, CMF_INCURRENT_AND, nullptr);
  AddToCombination(cm.Get(), code, CMF_INCURRENT_AND);
  return true;
}

void SelectionList::saveCurrent() {
  if (currentRowCount() <= 1) return;
  const bool demographic = populationRecord_ > 1;
  if (!saveCurrentAsContext()) return;
  unsigned hint = shell::HINT_CURRENT_SELECTION;
  if (demographic) {
    setDocPopulation(1);
    hint |= shell::HINT_POPULATION_TABLE;
  }
  if (host_.sendHint) {
    host_.sendHint(hint);
    host_.sendHint(shell::HINT_SELECTION_LIST);
  }
}

std::vector<std::pair<int, QString>> SelectionList::popupItems(Focus list) const {
  std::vector<std::pair<int, QString>> items;
  if (list == CONTEXTS) {
    if (codeOfRow(contextsList_, contextsList_.selectedRow()) == 0) return items;
    if (currentRowCount() > 0) {
      items.emplace_back(2042, QStringLiteral("Добавить по И"));
      items.emplace_back(2043, QStringLiteral("Добавить по ИЛИ"));
    } else {
      items.emplace_back(2042, QStringLiteral("Установить"));
    }
  } else if (codeOfRow(currentList_, currentList_.selectedRow()) == 0) {
    return items;
  }
  items.emplace_back(2044, QStringLiteral("Переименовать"));
  items.emplace_back(2045, QStringLiteral("Удалить"));
  return items;
}

void SelectionList::runPopup(int command) {
  switch (command) {
    case 2042:
      addSelected(1);
      break;
    case 2043:
      addSelected(2);
      break;
    case 2044:
      renameSelected();
      break;
    case 2045:
      deleteSelected();
      break;
    default:
      break;
  }
}

}  // namespace analysis
