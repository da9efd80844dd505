/*
 * Builds the window for finding and replacing an indicator's value and passes each button to a
 * FindReplacer it owns. The combo box lists the replacer's indicators in their own order, so a
 * combo index is also an index into that list. After a search or replacement the buttons are
 * enabled again from the replacer's state. A yearly grid open in the current sheet is written
 * before the replacer touches its records and reloaded after a change. Closing ends the search and
 * stores the three inputs in the shared FindState, from which the next dialog is filled.
 */
#include "card_entry/find_replace_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "card_entry/card_view.h"
#include "card_entry/dynamic_grid.h"
#include "card_entry/find_card_dialog.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"

namespace card_entry {

FindReplaceDialog::FindReplaceDialog(CardView& view, FindState& state, toolkit::ProgressController* progress,
                                     QWidget* parent)
    : QDialog(parent), view_(view), state_(state) {
  setObjectName(QStringLiteral("findReplaceDialog"));
  setWindowTitle(QStringLiteral("Задайте условия поиска (замены)"));
  replacer_ = std::make_unique<FindReplacer>(
      view.cards(), [this](IKSVariable* v, const QString& t) { ShowIndicatorInView(view_, v, t); }, progress);
  // The replacer asks here which yearly record is current. The two matrices are compared by code,
  // so two different interface pointers to one matrix still match.
  replacer_->yearlyCell = [this](IKSMatrix* matrix) -> std::optional<DynamicRecordRef> {
    GeneralDataGrid* g = view_.sheets()->currentGrid();
    if (!g || !g->yearlyDataOpen() || !matrix) return std::nullopt;
    ComPtr<IKSMatrix> shown;
    g->dynamicRecords().vector()->GetVectorMatrix(shown.Put());
    com::LONG a = 0, b = 0;
    if (shown) shown->GetCode(&a);
    matrix->GetCode(&b);
    if (!shown || a != b) return std::nullopt;
    // What was typed into the grid is written before the record changes.
    if (g->commitYearlyData() == 0) return DynamicRecordRef{};
    const int column = g->dynamicGrid()->currentRecordColumn();
    // No record stands behind this column, for example with no record cell current. An empty
    // reference still tells the replacer that the grid shows this matrix, which nullopt would
    // deny.
    if (column < 0 || column >= g->dynamicRecords().columnCount()) return DynamicRecordRef{};
    return g->dynamicRecords().record(column);
  };

  indicator_ = new QComboBox(this);
  indicator_->setObjectName(QStringLiteral("indicator"));
  indicator_->setMinimumWidth(320);
  for (const FindIndicator& f : replacer_->indicators()) indicator_->addItem(f.name);
  // With index -1 nothing is selected and chosen() returns null until the user picks an indicator
  // or the loop below restores the kept one.
  indicator_->setCurrentIndex(-1);
  find_ = new QLineEdit(this);
  find_->setObjectName(QStringLiteral("findText"));
  replace_ = new QLineEdit(this);
  replace_->setObjectName(QStringLiteral("replaceText"));
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(QStringLiteral("Показатель"), this), 0, 0);
  grid->addWidget(indicator_, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Найти"), this), 1, 0);
  grid->addWidget(find_, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("Заменить на"), this), 2, 0);
  grid->addWidget(replace_, 2, 1);
  grid->setRowStretch(3, 1);

  findButton_ = new QPushButton(QStringLiteral("Найти"), this);
  findButton_->setObjectName(QStringLiteral("find"));
  findButton_->setDefault(true);
  replaceButton_ = new QPushButton(QStringLiteral("Заменить"), this);
  replaceButton_->setObjectName(QStringLiteral("replace"));
  replaceAllButton_ = new QPushButton(QStringLiteral("Заменить все"), this);
  replaceAllButton_->setObjectName(QStringLiteral("replaceAll"));
  auto* clear = new QPushButton(QStringLiteral("Очистить"), this);
  clear->setObjectName(QStringLiteral("clear"));
  auto* close = new QPushButton(QStringLiteral("Выйти"), this);
  close->setObjectName(QStringLiteral("close"));
  connect(findButton_, &QPushButton::clicked, this, [this] { onFind(); });
  connect(replaceButton_, &QPushButton::clicked, this, [this] { onReplace(); });
  connect(replaceAllButton_, &QPushButton::clicked, this, [this] { onReplaceAll(); });
  connect(clear, &QPushButton::clicked, this, [this] { onClear(); });
  connect(close, &QPushButton::clicked, this, [this] { onClose(); });
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {findButton_, replaceButton_, replaceAllButton_, clear, close}) buttons->addWidget(b);
  buttons->addStretch(1);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(grid, 1);
  layout->addLayout(buttons);

  // The kept indicator, find text and replacement.
  const FindRowState& kept = state_.rows[0];
  // The kept indicator is matched by interface pointer. If it is null or not offered by this
  // replacer, the box stays without a selection.
  for (std::size_t i = 0; kept.indicator && i < replacer_->indicators().size(); ++i)
    if (replacer_->indicators()[i].variable.Get() == kept.indicator.Get()) indicator_->setCurrentIndex(static_cast<int>(i));
  find_->setText(kept.value);
  replace_->setText(state_.replacement);
  updateButtons();
}

FindReplaceDialog::~FindReplaceDialog() {
  // Covers a dialog destroyed without onClose(). The flag keeps the replacer from being closed a
  // second time.
  if (!closed_) replacer_->close();
}

IKSVariable* FindReplaceDialog::chosen() const {
  const int i = indicator_->currentIndex();
  const auto& all = replacer_->indicators();
  return i >= 0 && i < static_cast<int>(all.size()) ? all[static_cast<std::size_t>(i)].variable.Get() : nullptr;
}

void FindReplaceDialog::updateButtons() {
  // Both buttons need a successful search first; each then depends on its own right, so one can be
  // enabled while the other is not.
  replaceButton_->setEnabled(replacer_->canReplace() && replacer_->mayReplace());
  replaceAllButton_->setEnabled(replacer_->canReplace() && replacer_->mayReplaceAll());
}

void FindReplaceDialog::onFind() {
  setCursor(Qt::WaitCursor);
  replacer_->find(chosen(), find_->text());
  unsetCursor();
  updateButtons();
}

void FindReplaceDialog::onReplace() {
  const bool replaced = replacer_->replace(chosen(), find_->text(), replace_->text());
  // The yearly grid shows the changed record, its current cell where it was.
  if (GeneralDataGrid* g = view_.sheets()->currentGrid(); replaced && g && g->yearlyDataOpen()) g->reloadYearlyData();
  updateButtons();
}

void FindReplaceDialog::onReplaceAll() {
  // The yearly grid's typed values are written first and its records show
  // the replacements afterwards.
  GeneralDataGrid* g = view_.sheets()->currentGrid();
  // If the grid refuses its typed data, the command ends before the replacer runs, so nothing is
  // replaced beside unsaved input.
  if (g && g->yearlyDataOpen() && g->commitYearlyData() == 0) return;
  const ReplaceAllResult result = replacer_->replaceAll(chosen(), find_->text(), replace_->text());
  // The count decides, not the aborted flag: a run stopped after 3 changes keeps those 3, and the
  // grid must show them.
  if (g && g->yearlyDataOpen() && result.changed > 0) g->reloadYearlyData();
  updateButtons();
}

void FindReplaceDialog::onClear() {
  // Only the inputs are emptied. The search stays open and the button states stay as they are;
  // FindState changes only on closing.
  indicator_->setCurrentIndex(-1);
  find_->clear();
  replace_->clear();
}

void FindReplaceDialog::onClose() {
  // Escape and the window's close button also arrive here through reject(). A repeated call skips
  // the saving and only hides the dialog.
  if (!closed_) {
    closed_ = true;
    replacer_->close();
    state_.rows[0].indicator = ComPtr<IKSVariable>(chosen());
    state_.rows[0].value = find_->text().trimmed();
    state_.replacement = replace_->text().trimmed();
  }
  // The base version is named explicitly because this class's reject() calls onClose() and would
  // recurse.
  QDialog::reject();
}

}  // namespace card_entry
