/*
 * Drives the editing of indicators: it turns the selected row into the state of the detail
 * controls and turns the user's actions into calls on the register. showIndicator() is the centre:
 * it sets selVar_ from the selected row and derives details_ and the values list from what the
 * register stores. Changes go to the register first; on success the lists and details follow and a
 * hint is sent, on refusal the stored state is shown again. selVar_ is a borrowed pointer, so it
 * has to be dropped before the register or the indicator goes away.
 */
#include "indicators/dict_controller.h"

#include <QSet>

#include "com/bstr.h"
#include "com/unknown.h"
#include "common/modes_hints_rights.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"
#include "toolkit/prompt_service.h"

namespace indicators {

namespace {
constexpr com::LONG kCardMatrix = RegisterCodes::MATRIX_PATIENTS;
constexpr com::LONG kAdditionalPartition = RegisterCodes::PAT_PARTITION_ADDITIONAL;
constexpr com::LONG kFirstUserCode = 100;
// The position in this array is TypeChoice::base, so the order must match the entries of the
// value-type combo.
constexpr int kBaseTypes[] = {VT_STRING, VT_DATETIME, VT_LONG, VT_DOUBLE};

QString NameOf(IKSVariable* v) {
  _bstr_t name;
  v->GetName(name.GetAddress());
  return ToQString(name.GetBSTR());
}

com::LONG CodeOf(IKSVariable* v) {
  com::LONG code = 0;
  v->GetCode(&code);
  return code;
}

com::LONG TypeOf(IKSVariable* v) {
  com::LONG type = 0;
  v->GetType(&type);
  return type;
}
}  // namespace

// The low byte of the type word selects the base and the flags give the other two combos.
// VT_SELECT | VT_STRING becomes base 0, list 0, choice 0. An unlisted base type leaves base at -1,
// and without VT_SELECT the choice stays -1.
TypeChoice ChoiceOfType(long type) {
  TypeChoice c;
  for (int i = 0; i < 4; ++i)
    if ((type & 0xFF) == kBaseTypes[i]) {
      c.base = i;
      break;
    }
  if (type & VT_SELECT) {
    c.list = 0;
    c.choice = (type & VT_MULTI_DATA) ? 1 : 0;
  } else {
    c.list = 1;
  }
  return c;
}

// Inverse of ChoiceOfType() for complete choices: base 3, list 0, choice 1 gives VT_DOUBLE |
// VT_SELECT | VT_MULTI_DATA. A base outside 0..3 adds no type bits.
long TypeOfChoice(const TypeChoice& c) {
  long type = c.base >= 0 && c.base < 4 ? kBaseTypes[c.base] : 0;
  if (c.list == 0) type |= VT_SELECT;
  if (c.choice == 1) type |= VT_MULTI_DATA;
  return type;
}

bool ChoiceDiffers(const TypeChoice& c, long type) {
  // The masked type lies in 0..255, so -1 matches nothing and an empty base combo counts as
  // different.
  int base = c.base >= 0 && c.base < 4 ? kBaseTypes[c.base] : -1;
  if ((type & 0xFF) != base) return true;
  if ((type & VT_SELECT) && c.list != 0) return true;
  if (!(type & VT_SELECT) && c.list != 1) return true;
  if ((type & VT_MULTI_DATA) && c.choice != 1) return true;
  if (!(type & VT_MULTI_DATA) && c.choice != 0) return true;
  return false;
}

DictController::DictController(toolkit::PromptService& prompt, DictHost host, TreeList& indicators,
                               TreeList& values)
    : prompt_(prompt), host_(std::move(host)), indicators_(indicators), values_(values) {}

int DictController::rights() const { return host_.userRights ? host_.userRights() : 0; }

IKSDataset* DictController::dataset() const { return host_.dataset ? host_.dataset() : nullptr; }

void DictController::sendHint(unsigned hint) {
  if (host_.sendHint) host_.sendHint(hint);
}

bool DictController::canEditIndicators() const {
  int r = rights();
  return r == 0 || (r & shell::RIGHTS_EDIT_INDICATORS);
}

// The right to merge values is enough to open the dictionary, though it does not allow editing the
// indicator itself. As in canEditIndicators(), rights of 0 mean no restriction.
bool DictController::canOpenValues() const {
  int r = rights();
  return r == 0 || (r & (shell::RIGHTS_EDIT_INDICATORS | shell::RIGHTS_MERGE_VALUES));
}

void DictController::refuse(const QString& text, long hr) {
  QString why = shell::GetServerErrorText(static_cast<HRESULT>(hr));
  prompt_.message(why.isEmpty() ? text : text + QLatin1Char('\n') + why, toolkit::MessageKind::Warning);
}

void DictController::refill() {
  // Dropped before the rows are rebuilt, so no stale pointer is left while the lists change.
  selVar_ = nullptr;
  int size = host_.fontSize ? host_.fontSize() : 0;
  // The size takes effect with the next fill, so it has to be set before both fills.
  indicators_.setFontSize(size);
  values_.setFontSize(size);
  indicators_.fill(dataset());
  values_.fill(nullptr);
  showIndicator();
}

void DictController::onViewHint(unsigned hint) {
  // Tested first and left with a return, so a hint that combines closing with other bits never
  // reads the register again.
  if (hint & shell::HINT_REGISTER_CLOSING) {
    // The rows and the selected indicator point into the closing register.
    selVar_ = nullptr;
    indicators_.fill(nullptr);
    values_.fill(nullptr);
    clearDetails();
    // clearDetails() preserves newEnabled, so it has to be switched off separately here.
    details_.newEnabled = false;
    return;
  }
  if (hint & (shell::HINT_STRUCTURE_CHANGED | shell::HINT_CELL_CHANGED)) {
    showIndicator();
  } else if (hint == shell::HINT_REGISTER_LOADED || (hint & shell::HINT_FONT_CHANGED)) {
    refill();
  }
}

// Resets every detail except newEnabled, which depends on the rights and the open register and not
// on the selected row.
void DictController::clearDetails() {
  DictDetails cleared;
  cleared.newEnabled = details_.newEnabled;
  details_ = cleared;
  values_.fill(nullptr);
}

void DictController::showIndicator() {
  int row = indicators_.selectedRow();
  bool editable = canEditIndicators();
  // Set before the early return below, because an indicator can be added even when no indicator
  // row is selected.
  details_.newEnabled = editable && dataset();
  if (row < 0 || indicators_.tree().item(row).kind != ITEM_INDICATOR) {
    clearDetails();
    selVar_ = nullptr;
    return;
  }
  selVar_ = indicators_.tree().item(row).variable();
  QString name = NameOf(selVar_);
  if (indicators_.tree().row(row).text != name) indicators_.setRowText(row, name);
  details_.name = name;
  com::LONG type = TypeOf(selVar_);
  com::LONG code = CodeOf(selVar_);
  TypeChoice c = ChoiceOfType(type);
  details_.choice = {c.base, c.list, c.list == 0 ? c.choice : -1};
  if (type & VT_SELECT) {
    details_.valuesListEnabled = true;
    ComPtr<IKSMatrix> parent;
    com::LONG matrix = 0;
    if (selVar_->GetParent(parent.Put()) == S_OK && parent) parent->GetCode(&matrix);
    // The surname, first name and patronymic are dictionaries too, but far
    // too long to list.
    if (matrix == kCardMatrix && code >= RegisterCodes::PAT_SURNAME && code <= RegisterCodes::PAT_PATRONYMIC)
      values_.fill(nullptr);
    else
      fillValues();
    details_.valuesEnabled = canOpenValues();
  } else {
    values_.fill(nullptr);
    details_.valuesListEnabled = false;
    details_.valuesEnabled = false;
  }
  // Code 99 is still locked, 100 is the first that can be edited, and only with the editing right.
  bool own = code >= kFirstUserCode && editable;
  details_.nameEnabled = details_.typeEnabled = details_.listEnabled = own;
  details_.choiceEnabled = own && c.list == 0;
  details_.deleteEnabled = own;
  // The combos have just been set from the stored type, so there is nothing to change yet.
  details_.changeTypeEnabled = false;
}

void DictController::fillValues() {
  values_.fill(nullptr);
  if (!selVar_) return;
  // Rows are collected first so that the list announces them once. Any result other than S_OK ends
  // the walk.
  std::vector<ValueRow> rows;
  com::LONG code = 0;
  _variant_t value;
  _bstr_t formula;
  HRESULT hr = selVar_->GetFirstValue(&code, &value, formula.GetAddress());
  try {
    while (hr == S_OK) {
      rows.push_back({ValueText(value), static_cast<int>(code)});
      // Releases the previous value before the next call writes into the same variable.
      value.Clear();
      hr = selVar_->GetNextValue(&code, &value, formula.GetAddress());
    }
  } catch (...) {
    // Lists the values converted so far, then lets the exception travel on to the caller.
    values_.addValueRows(rows);
    throw;
  }
  values_.addValueRows(rows);
}

// Changes only the details; the register keeps its type until changeType() runs.
void DictController::choose(const TypeChoice& choice) {
  if (!selVar_ || !canEditIndicators()) return;
  details_.choice = choice;
  long type = TypeOf(selVar_);
  // Only the button "Сменить тип" changes the type; choosing never disables it.
  if (ChoiceDiffers(details_.choice, type)) details_.changeTypeEnabled = true;
  if (details_.choice.list == 1) {
    // Emptying the choice keeps VT_MULTI_DATA out of the type that TypeOfChoice() builds for an
    // indicator without a list.
    details_.choice.choice = -1;
    details_.choiceEnabled = false;
    values_.fill(nullptr);
    details_.valuesListEnabled = false;
    details_.valuesEnabled = false;
  } else if (details_.choice.list == 0 && details_.choice.choice < 0) {
    details_.choiceEnabled = true;
    // A list that was just switched on needs a choice, so it starts with a single one. For a plain
    // VT_LONG indicator, base 2, list 0, choice -1 becomes choice 0, and changeType() would send
    // VT_LONG | VT_SELECT.
    details_.choice.choice = 0;
    details_.valuesListEnabled = true;
    details_.valuesEnabled = canOpenValues();
    if (ChoiceDiffers(details_.choice, type)) details_.changeTypeEnabled = true;
  }
}

void DictController::changeType() {
  if (!selVar_ || !canEditIndicators()) return;
  if (CodeOf(selVar_) < kFirstUserCode) return;
  HRESULT hr = selVar_->SetType(TypeOfChoice(details_.choice));
  if (hr != S_OK) {
    // The details show the type the indicator kept.
    refuse(QStringLiteral("Невозможно сменить тип показателя."), hr);
    showIndicator();
    return;
  }
  details_.changeTypeEnabled = false;
  // Reads the type back from the register, so the enabled controls and the values list follow what
  // is stored.
  showIndicator();
  sendHint(shell::HINT_STRUCTURE_CHANGED);
}

// Updates the details and the row while typing; the register gets the name only in nameFinished().
void DictController::nameEdited(const QString& text) {
  if (!details_.nameEnabled) return;
  details_.name = text;
  int row = indicators_.selectedRow();
  if (row >= 0 && indicators_.tree().item(row).kind == ITEM_INDICATOR) indicators_.setRowText(row, text);
}

void DictController::nameFinished(const QString& typed) {
  if (!selVar_ || !details_.nameEnabled || !canEditIndicators()) return;
  details_.name = typed;
  QString text = typed.trimmed();
  QString old = NameOf(selVar_);
  int row = indicators_.selectedRow();
  // A name of nothing but spaces is empty after trimming; the stored name is put back without
  // asking the server.
  if (text.isEmpty()) {
    details_.name = old;
    if (row >= 0) indicators_.setRowText(row, old);
    return;
  }
  if (text == old) {
    details_.name = old;
    return;
  }
  HRESULT hr = selVar_->SetName(ks_client::Bstr(text.toStdU16String()));
  if (hr != S_OK) {
    // The register keeps the old name; the details and the row show it again.
    refuse(QStringLiteral("Невозможно переименовать показатель."), hr);
    showIndicator();
    return;
  }
  details_.name = text;
  if (row >= 0) indicators_.setRowText(row, text);
  sendHint(shell::HINT_STRUCTURE_CHANGED);
}

void DictController::openValues() {
  if (!selVar_ || !canOpenValues()) return;
  if (host_.runValuesDialog) host_.runValuesDialog(selVar_, details_.name, rights());
  fillValues();
  // The dialog callback returns no result, so the hint goes out whether or not any value was
  // changed.
  sendHint(shell::HINT_VALUES_CHANGED);
}

bool DictController::addIndicator() {
  IKSDataset* data = dataset();
  if (!data || !canEditIndicators()) return false;
  ComPtr<IKSMatrix> cards;
  if (data->GetMatrix(kCardMatrix, cards.Put()) != S_OK || !cards) return false;
  // One walk collects the names in use; the first free number is taken.
  QSet<QString> names;
  {
    ComPtr<IKSVariable> v;
    HRESULT hr = cards->GetFirstVariable(v.Put());
    while (hr == S_OK && v) {
      names.insert(NameOf(v.Get()));
      v.Reset();
      hr = cards->GetNextVariable(v.Put());
    }
  }
  QString name;
  // Numbering starts at 1 and fills gaps: with 1 and 3 taken, the new name ends in 2.
  for (unsigned n = 1;; ++n) {
    name = QStringLiteral("Новый показатель%1").arg(n);
    if (!names.contains(name)) break;
  }
  ComPtr<IKSVariable> added;
  com::LONG code = kFirstUserCode;
  // Searches upwards from the first user code: if 100 and 101 are in use, the indicator gets 102.
  for (;; ++code) {
    com::LONG requested = code;
    HRESULT hr =
        cards->AddVariable(&requested, VT_SELECT | VT_STRING, ks_client::Bstr(name.toStdU16String()), added.Put());
    if (hr == S_OK) {
      // The call takes the code by pointer, so the value it leaves there is the one used from here
      // on.
      code = requested;
      break;
    }
    // Only a taken code is worth the next one; anything else is final.
    if (hr != KS_S_CODE_IN_USE) {
      refuse(QStringLiteral("Невозможно добавить показатель."), hr);
      return false;
    }
  }
  ComPtr<IKSPartition> additional;
  // Without this partition the indicator still exists in the matrix; additional stays null and the
  // row goes to the top level.
  if (cards->GetPartition(kAdditionalPartition, additional.Put()) == S_OK && additional)
    additional->AddVariable(code);
  // The row goes under the partition of additional indicators, or to the
  // top level when the list has no such row.
  IndicatorTree& tree = indicators_.tree();
  int parent = -1;
  if (!tree.children(-1).empty()) {
    // Looks only at the direct children of the first top-level row. Rows that are not partitions
    // give a null pointer and are skipped.
    for (int r : tree.children(tree.children(-1).front())) {
      IKSPartition* p = tree.item(r).partition();
      com::LONG pc = 0;
      if (p && p->GetCode(&pc) == S_OK && pc == kAdditionalPartition) {
        parent = r;
        break;
      }
    }
  }
  int row = indicators_.addVariableItems(added.Get(), additional.Get(), parent, true);
  if (parent >= 0) indicators_.expandRow(parent);
  indicators_.selectRow(row);
  // Loads the new indicator into the details, which makes it selVar_ and enables its controls.
  showIndicator();
  sendHint(shell::HINT_STRUCTURE_CHANGED);
  return true;
}

bool DictController::deleteIndicator() {
  int row = indicators_.selectedRow();
  if (!selVar_ || row < 0 || indicators_.tree().item(row).kind != ITEM_INDICATOR || !canEditIndicators())
    return false;
  // Read while the variable still exists, since RemoveVariable() works by code.
  com::LONG code = CodeOf(selVar_);
  if (code < kFirstUserCode) return false;
  if (prompt_.ask(QStringLiteral("Вы действительно хотите удалить показатель '%1'?").arg(details_.name),
                  toolkit::Buttons::YesNo) != toolkit::Answer::Yes)
    return false;
  ComPtr<IKSMatrix> matrix;
  if (selVar_->GetParent(matrix.Put()) != S_OK || !matrix) return false;
  HRESULT hr = matrix->RemoveVariable(code);
  if (hr != S_OK) {
    // The indicator and its row stay.
    refuse(QStringLiteral("Невозможно удалить показатель."), hr);
    showIndicator();
    return false;
  }
  // Cleared as soon as the register has removed the variable, before the list changes, so nothing
  // reaches the removed indicator through it.
  selVar_ = nullptr;
  // Must be found before the removal, while row still denotes the deleted indicator.
  int previous = indicators_.rowAbove(row);
  indicators_.removeRow(row);
  details_.deleteEnabled = false;
  if (previous >= 0) indicators_.selectRow(previous);
  // Rebuilds the details from the row selected now; if that is a partition or there is none, they
  // are emptied and locked.
  showIndicator();
  sendHint(shell::HINT_STRUCTURE_CHANGED);
  return true;
}

}  // namespace indicators
