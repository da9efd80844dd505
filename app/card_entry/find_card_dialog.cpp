/*
 * Lets the user set up to two search conditions for cards and moves the card view's cursor to the
 * row of a found indicator. The chosen indicator decides whether its row takes a value or a range,
 * and a filled first row opens the second. onFind() gathers the controls into a FindState for the
 * CardFinder, whose callback leads back to ShowIndicatorInView(). The conditions outlive the
 * dialog in the caller's FindState, read by the constructor and written by onClose(). Whether a
 * control is enabled, not whether it is visible, tells if it takes part.
 */
#include "card_entry/find_card_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QVBoxLayout>

#include "card_entry/card_values.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/card_view.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"

namespace card_entry {

namespace {

// Matrix code and variable code of an indicator.
std::pair<com::LONG, com::LONG> Key(IKSVariable* v) {
  // Both codes start at 0, so a variable without a reachable parent still yields a key that can be
  // compared.
  com::LONG code = 0, matrix = 0;
  v->GetCode(&code);
  ComPtr<IKSMatrix> m;
  if (v->GetParent(m.Put()) == S_OK && m) m->GetCode(&matrix);
  return {matrix, code};
}

}  // namespace

// Walks the sheets in order and stops at the first row whose matrix and variable codes equal the
// key. Codes are compared, not pointers, so two interface pointers to one indicator still match.
void ShowIndicatorInView(CardView& view, IKSVariable* variable, const QString& text) {
  if (!variable) return;
  // An indicator of a yearly record's vector matrix shows in the yearly data
  // of its link indicator (a per-year row).
  ComPtr<IKSVariable> shown(variable);
  auto key = Key(variable);
  bool yearly = false;
  if (key.first != 1) {
    ComPtr<IKSMatrix> matrix;
    ComPtr<IKSVariable> link;
    if (variable->GetParent(matrix.Put()) != S_OK || !matrix || matrix->GetLinkVariable(link.Put()) != S_OK || !link)
      return;
    // The search now looks for the row of the link indicator, while `shown` keeps the indicator
    // asked for, which showYearlyValue() needs.
    key = Key(link.Get());
    yearly = true;
  }
  CardController& cards = view.cards();
  for (int s = 0; s < cards.sheetCount(); ++s) {
    const CardSheet& sheet = cards.sheet(s);
    for (int r = 0; r < sheet.rowCount(); ++r) {
      const SheetRow& row = sheet.row(r);
      if (!row.variable || Key(row.variable.Get()) != key) continue;
      if (view.tabs()->currentIndex() != s) view.tabs()->setCurrentIndex(s);
      if (cards.currentSheet() != s) return;  // the sheet left kept a refused edit
      GeneralDataGrid* grid = view.sheets()->currentGrid();
      if (!grid) return;
      if (yearly && row.perYear)
        grid->showYearlyValue(r, shown.Get(), text);
      else
        grid->goToRow(r);
      return;
    }
  }
}

// Builds both rows with nothing chosen, hides what does not apply, then restores the saved
// conditions. `view` and `state` are kept by reference and must outlive the dialog.
FindCardDialog::FindCardDialog(CardView& view, FindState& state, QWidget* parent)
    : QDialog(parent), view_(view), state_(state) {
  setObjectName(QStringLiteral("findCardDialog"));
  setWindowTitle(QStringLiteral("Задайте условия поиска"));
  finder_ = std::make_unique<CardFinder>(view.cards(), [this](IKSVariable* v, const QString& t) {
    ShowIndicatorInView(view_, v, t);
  });
  ComPtr<IKSMatrix> patients = view.cards().patients();
  indicators_ = ListFindIndicators(patients.Get());

  auto* grid = new QGridLayout;
  for (int i = 0; i < 2; ++i) {
    Row& row = rows_[i];
    row.label = new QLabel(QStringLiteral("Показатель"), this);
    row.indicator = new QComboBox(this);
    row.indicator->setObjectName(QStringLiteral("indicator%1").arg(i + 1));
    row.indicator->setMinimumWidth(320);
    // Items follow the order of indicators_, so a combo index is also an index into that vector;
    // chosen() and restore() depend on it.
    for (const FindIndicator& f : indicators_) row.indicator->addItem(f.name);
    // A non-editable combo selects its first item when filled. The reset comes before the signals
    // are connected, so onIndicatorChanged() is not called.
    row.indicator->setCurrentIndex(-1);
    row.valueLabel = new QLabel(QStringLiteral("Значение"), this);
    row.value = new QComboBox(this);
    row.value->setObjectName(QStringLiteral("value%1").arg(i + 1));
    row.value->setEditable(true);
    row.fromLabel = new QLabel(QStringLiteral("В интервале от"), this);
    row.from = new QLineEdit(this);
    row.from->setObjectName(QStringLiteral("from%1").arg(i + 1));
    row.toLabel = new QLabel(QStringLiteral("до"), this);
    row.to = new QLineEdit(this);
    row.to->setObjectName(QStringLiteral("to%1").arg(i + 1));
    // Each condition takes three grid rows: the first starts at 0, the second at 1 * 3 + 1 = 4,
    // which leaves grid row 3 for the И/ИЛИ line.
    const int base = i * 3 + (i ? 1 : 0);
    grid->addWidget(row.label, base, 0);
    grid->addWidget(row.indicator, base, 1, 1, 4);
    grid->addWidget(row.valueLabel, base + 1, 0);
    grid->addWidget(row.value, base + 1, 1, 1, 4);
    grid->addWidget(row.fromLabel, base + 2, 0);
    grid->addWidget(row.from, base + 2, 1);
    grid->addWidget(row.toLabel, base + 2, 2);
    grid->addWidget(row.to, base + 2, 3, 1, 2);
    connect(row.indicator, &QComboBox::currentIndexChanged, this, [this, i] { onIndicatorChanged(i); });
    if (i == 0) {
      connect(row.value, &QComboBox::currentIndexChanged, this, [this] { onConditionChanged(); });
      connect(row.value, &QComboBox::editTextChanged, this, [this] { onConditionChanged(); });
      connect(row.from, &QLineEdit::editingFinished, this, [this] { onConditionChanged(); });
      connect(row.to, &QLineEdit::editingFinished, this, [this] { onConditionChanged(); });
    }
  }
  joinLabel_ = new QLabel(QStringLiteral("Условие"), this);
  and_ = new QRadioButton(QStringLiteral("И"), this);
  and_->setObjectName(QStringLiteral("joinAnd"));
  or_ = new QRadioButton(QStringLiteral("ИЛИ"), this);
  or_->setObjectName(QStringLiteral("joinOr"));
  auto* join = new QHBoxLayout;
  join->addWidget(joinLabel_);
  join->addWidget(and_);
  join->addWidget(or_);
  join->addStretch(1);
  grid->addLayout(join, 3, 0, 1, 5);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  // The rows stay at the top while some of them are hidden.
  grid->setRowStretch(7, 1);

  find_ = new QPushButton(QStringLiteral("Найти"), this);
  find_->setObjectName(QStringLiteral("find"));
  find_->setDefault(true);
  auto* close = new QPushButton(QStringLiteral("Выйти"), this);
  close->setObjectName(QStringLiteral("close"));
  auto* clear = new QPushButton(QStringLiteral("Очистить"), this);
  clear->setObjectName(QStringLiteral("clear"));
  connect(find_, &QPushButton::clicked, this, [this] { onFind(); });
  connect(close, &QPushButton::clicked, this, [this] { onClose(); });
  connect(clear, &QPushButton::clicked, this, [this] { onClear(); });
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(find_);
  buttons->addWidget(close);
  buttons->addWidget(clear);
  buttons->addStretch(1);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(grid, 1);
  layout->addLayout(buttons);

  // No signal has fired for the unchosen rows, so this call hides their value and range fields.
  for (int i = 0; i < 2; ++i) onIndicatorChanged(i);
  showRowTwo(false);
  restore(0, state_.rows[0]);
  const FindRowState& r1 = state_.rows[0];
  // A restored value emits editTextChanged and can open the second row by itself, but setText() on
  // the range ends emits no editingFinished, so a saved range needs this check.
  if (r1.indicator && (!r1.value.isEmpty() || !r1.from.isEmpty() || !r1.to.isEmpty())) showRowTwo(true);
  (state_.andJoin ? and_ : or_)->setChecked(true);
  // Comes last, because opening the second row runs onIndicatorChanged(1), which clears its value.
  restore(1, state_.rows[1]);
}

FindCardDialog::~FindCardDialog() {
  if (!closed_) finder_->close();
}

// Returns a borrowed pointer that indicators_ keeps alive, or null when nothing is chosen.
IKSVariable* FindCardDialog::chosen(int row) const {
  const int i = rows_[row].indicator->currentIndex();
  return i >= 0 && i < static_cast<int>(indicators_.size()) ? indicators_[static_cast<std::size_t>(i)].variable.Get()
                                                            : nullptr;
}

// Matches the saved indicator by pointer; null or one that is not listed leaves the row unchosen.
void FindCardDialog::restore(int row, const FindRowState& state) {
  Row& r = rows_[row];
  int index = -1;
  for (std::size_t i = 0; state.indicator && i < indicators_.size(); ++i)
    if (indicators_[i].variable.Get() == state.indicator.Get()) index = static_cast<int>(i);
  r.indicator->setCurrentIndex(index);
  // Called explicitly because an unchanged index emits no signal. The texts are set afterwards,
  // since this call clears the value.
  onIndicatorChanged(row);
  r.value->setEditText(state.value);
  r.from->setText(state.from);
  r.to->setText(state.to);
}

// Fits the row to the indicator's type: a string type gets the value box, another type the range,
// and no choice gets neither. The value is cleared, while range texts stay.
void FindCardDialog::onIndicatorChanged(int row) {
  Row& r = rows_[row];
  IKSVariable* v = chosen(row);
  com::LONG type = 0;
  if (v) v->GetType(&type);
  const bool text = v && IsStringType(type);
  const bool range = v && !text;
  r.valueLabel->setVisible(text);
  r.value->setVisible(text);
  r.value->setEnabled(text);
  r.value->clear();
  if (text && (type & VT_SELECT)) {
    // Filling chooses no value: the first item added must not read as the
    // user's choice (it would show the second row).
    const QSignalBlocker quiet(r.value);
    com::LONG code = 0;
    _variant_t value;
    for (HRESULT hr = v->GetFirstValue(&code, &value, nullptr); hr == S_OK; hr = v->GetNextValue(&code, &value, nullptr))
      r.value->addItem(ValueText(value));
    r.value->setCurrentIndex(-1);
  }
  for (QWidget* w : {static_cast<QWidget*>(r.fromLabel), static_cast<QWidget*>(r.from),
                     static_cast<QWidget*>(r.toLabel), static_cast<QWidget*>(r.to)}) {
    w->setVisible(range);
    w->setEnabled(range);
  }
  if (row == 0) onConditionChanged();
}

// Showing brings back just the join and the indicator box; the value or range fields wait for
// onIndicatorChanged(1), which knows the type. Hiding covers them all.
void FindCardDialog::showRowTwo(bool show) {
  for (QWidget* w : {static_cast<QWidget*>(joinLabel_), static_cast<QWidget*>(and_), static_cast<QWidget*>(or_),
                     static_cast<QWidget*>(rows_[1].label), static_cast<QWidget*>(rows_[1].indicator)}) {
    w->setVisible(show);
    w->setEnabled(show);
  }
  if (!show) {
    for (QWidget* w : {static_cast<QWidget*>(rows_[1].valueLabel), static_cast<QWidget*>(rows_[1].value),
                       static_cast<QWidget*>(rows_[1].fromLabel), static_cast<QWidget*>(rows_[1].from),
                       static_cast<QWidget*>(rows_[1].toLabel), static_cast<QWidget*>(rows_[1].to)}) {
      w->setVisible(false);
      w->setEnabled(false);
    }
  }
}

// Opens the second row once the first has an indicator and a value or at least one range end.
// Emptying the text does not close it again; onClear() does.
void FindCardDialog::onConditionChanged() {
  const Row& r = rows_[0];
  if (!chosen(0)) return;
  const bool value = r.value->isEnabled() && !r.value->currentText().trimmed().isEmpty();
  const bool range = r.from->isEnabled() && (!r.from->text().trimmed().isEmpty() || !r.to->text().trimmed().isEmpty());
  if (!value && !range) return;
  // A disabled indicator box means the row is still closed. Without this test, later edits of the
  // first row would clear the second row's value.
  if (!rows_[1].indicator->isEnabled()) {
    showRowTwo(true);
    onIndicatorChanged(1);
  }
  if (!and_->isChecked() && !or_->isChecked()) and_->setChecked(true);
}

// Disabled controls give empty fields, so a hidden second row or a range left under a string
// indicator does not reach the search.
FindState FindCardDialog::conditions() const {
  FindState s = state_;
  for (int i = 0; i < 2; ++i) {
    const Row& r = rows_[i];
    FindRowState& out = s.rows[i];
    IKSVariable* v = r.indicator->isEnabled() ? chosen(i) : nullptr;
    out.indicator = ComPtr<IKSVariable>(v);
    out.value = v && r.value->isEnabled() ? r.value->currentText().trimmed() : QString();
    out.from = v && r.from->isEnabled() ? r.from->text().trimmed() : QString();
    out.to = v && r.to->isEnabled() ? r.to->text().trimmed() : QString();
  }
  // With neither button checked, as after onClear(), the join counts as И.
  s.andJoin = !or_->isChecked();
  return s;
}

void FindCardDialog::onFind() {
  setCursor(Qt::WaitCursor);
  finder_->find(conditions());
  unsetCursor();
}

void FindCardDialog::onClear() {
  for (int i = 0; i < 2; ++i) {
    rows_[i].indicator->setCurrentIndex(-1);
    rows_[i].value->clear();
    rows_[i].from->clear();
    rows_[i].to->clear();
    onIndicatorChanged(i);
  }
  showRowTwo(false);
  // An auto-exclusive group does not let its checked button be unchecked, so exclusivity is lifted
  // while both are cleared.
  and_->setAutoExclusive(false);
  or_->setAutoExclusive(false);
  and_->setChecked(false);
  or_->setChecked(false);
  and_->setAutoExclusive(true);
  or_->setAutoExclusive(true);
}

void FindCardDialog::onClose() {
  if (!closed_) {
    finder_->close();
    closed_ = true;
    const FindState kept = conditions();
    state_.rows[0] = kept.rows[0];
    state_.rows[1] = kept.rows[1];
    state_.andJoin = kept.andJoin;
  }
  // Calls the base class directly, because the overridden reject() calls onClose() and would
  // recurse.
  QDialog::reject();
}

}  // namespace card_entry
