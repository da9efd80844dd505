/*
 * Shows a YearCorrection in a window and carries the user's choices back into it. A search fills
 * the rows of the YearCorrection, fillGrid draws them, and row k of the grid stands for element k
 * of rows() from then on. That match by position is what ties the two sides together, so
 * takeReplacements must copy the grid's years into the rows before anything sorts, changes or
 * saves them, and fillGrid must follow whatever reorders them. A delegate supplies the year list
 * for the cell under edit and reports a choice through onGridClick, which also refreshes the texts
 * beside the grid.
 */
#include "card_entry/year_correction_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "toolkit/prompt_service.h"

namespace card_entry {

namespace {
const QColor kYellow(255, 255, 0);

// The "Заменить на" column: the cell keeps the year chosen as its text; the
// drop-down list of the years is made only for the cell being edited, so
// that any number of rows costs no widgets. A choice is stored at once and
// told through `chosen`.
class ReplacementDelegate : public QStyledItemDelegate {
 public:
  ReplacementDelegate(QStringList choices, std::function<void(int)> chosen, QObject* parent)
      : QStyledItemDelegate(parent), choices_(std::move(choices)), chosen_(std::move(chosen)) {}

  // The signal is connected only after addItems, because filling an empty combo box already moves
  // its index from -1 to 0 and would count as a choice. commitData is a non-const signal, hence
  // the const_cast in this const method.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* combo = new QComboBox(parent);
    combo->addItems(choices_);
    auto* self = const_cast<ReplacementDelegate*>(this);
    connect(combo, &QComboBox::currentIndexChanged, self, [self, combo] {
      if (!self->loading_) emit self->commitData(combo);
    });
    return combo;
  }
  // An index of -1 (text not in the list) and an empty cell both select entry 0, "none". With the
  // list "", 2024, 2023 a cell holding "2023" selects entry 2.
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* combo = static_cast<QComboBox*>(editor);
    const auto found = choices_.indexOf(index.data(Qt::EditRole).toString());
    // Loading a value is not a choice: without the flag, setCurrentIndex would fire
    // currentIndexChanged and send the editor's text back to the model in the middle of reading
    // it.
    loading_ = true;
    combo->setCurrentIndex(found > 0 ? static_cast<int>(found) : 0);
    loading_ = false;
  }
  // Runs at the moment of the choice, through commitData, and can run again when the view closes
  // the editor. The comparison with the stored text makes the second run do nothing, so chosen_ is
  // told once per change. The model is written first, because onGridClick reads the new year from
  // the cell.
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    const QString text = static_cast<QComboBox*>(editor)->currentText();
    if (model->data(index, Qt::EditRole).toString() == text) return;
    model->setData(index, text, Qt::EditRole);
    if (chosen_) chosen_(index.row());
  }
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    editor->setGeometry(option.rect);
  }

 private:
  QStringList choices_;  // "" (none), then the years, newest first
  std::function<void(int)> chosen_;
  // True only while setEditorData sets the index; mutable because that method is const.
  mutable bool loading_ = false;
};
}  // namespace

// The child widgets belong to the dialog through their Qt parents. YearCorrection keeps prompt by
// reference, so the prompt service must outlive the dialog.
YearCorrectionDialog::YearCorrectionDialog(IKSDataset* dataset, toolkit::PromptService& prompt, QDateTime now,
                                           QString logPath, QWidget* parent)
    : QDialog(parent),
      correction_(std::make_unique<YearCorrection>(dataset, prompt, std::move(now), std::move(logPath))) {
  setObjectName(QStringLiteral("yearCorrectionDialog"));
  setWindowTitle(QStringLiteral("Корректировка года наблюдения"));

  from_ = new QLineEdit(correction_->defaultFrom(), this);
  from_->setObjectName(QStringLiteral("from"));
  to_ = new QLineEdit(correction_->defaultTo(), this);
  to_->setObjectName(QStringLiteral("to"));
  for (QLineEdit* e : {from_, to_}) {
    // Stops letters and numbers above 9999 as they are typed, but a field can still be left empty;
    // onFind passes the text on as it stands.
    e->setValidator(new QIntValidator(0, 9999, e));
    e->setMaximumWidth(70);
  }
  find_ = new QPushButton(QStringLiteral("Найти"), this);
  find_->setObjectName(QStringLiteral("find"));
  // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would then
  // take Return for itself. With this off here and on the other two, Return stays with save_.
  find_->setAutoDefault(false);
  auto* range = new QHBoxLayout;
  range->addWidget(new QLabel(QStringLiteral("Найти года наблюдения вне диапазона"), this));
  range->addWidget(new QLabel(QStringLiteral("от"), this));
  range->addWidget(from_);
  range->addWidget(new QLabel(QStringLiteral("до"), this));
  range->addWidget(to_);
  range->addWidget(find_);
  range->addStretch(1);

  grid_ = new QTableWidget(0, 3, this);
  grid_->setObjectName(QStringLiteral("years"));
  grid_->setHorizontalHeaderLabels(
      {QStringLiteral("№ карты"), QStringLiteral("Год наблюдения"), QStringLiteral("Заменить на")});
  grid_->verticalHeader()->hide();
  grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The year list opens by F2, by typing, by a double click, and by a click
  // on the cell (dropped down at once, as a drop-down list does).
  grid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                         QAbstractItemView::AnyKeyPressed);
  // The view does not take ownership of a delegate, so the grid is given as its parent. The empty
  // string put before the years makes entry 0 of the list mean "no replacement".
  grid_->setItemDelegateForColumn(
      2, new ReplacementDelegate(QStringList{QString()} + correction_->yearChoices(),
                                 [this](int row) {
                                   // When the cell is already current, setCurrentCell emits no
                                   // currentCellChanged, so onGridClick is called directly to
                                   // store the new year and renew the change text.
                                   grid_->setCurrentCell(row, 2);
                                   onGridClick();
                                 },
                                 grid_));
  grid_->setMinimumSize(360, 240);

  replaceAll_ = new QPushButton(QStringLiteral("Заменить все"), this);
  replaceAll_->setObjectName(QStringLiteral("replaceAll"));
  replaceAll_->setAutoDefault(false);
  save_ = new QPushButton(QStringLiteral("Сохранить"), this);
  save_->setObjectName(QStringLiteral("save"));
  save_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Отменить"), this);
  cancel->setObjectName(QStringLiteral("cancel"));
  cancel->setAutoDefault(false);
  progress_ = new QLabel(this);
  progress_->setObjectName(QStringLiteral("progress"));
  change_ = new QLabel(this);
  change_->setObjectName(QStringLiteral("change"));
  name_ = new QLabel(this);
  name_->setObjectName(QStringLiteral("name"));
  birth_ = new QLabel(this);
  birth_->setObjectName(QStringLiteral("birth"));
  diagnosis_ = new QLabel(this);
  diagnosis_->setObjectName(QStringLiteral("diagnosis"));
  count_ = new QLabel(this);
  count_->setObjectName(QStringLiteral("count"));
  // The texts that change with the clicked row or the save keep to a column
  // of fixed width, wide enough for the fixed texts: a longer text never
  // widens the dialog. The name wraps onto a second line kept for it.
  const int textWidth = std::max(fontMetrics().horizontalAdvance(QStringLiteral("Год установления диагноза:0000")),
                                 fontMetrics().horizontalAdvance(QStringLiteral("Изменяется 00000 запись из 00000")));
  // The card's name and diagnosis, and the years typed, as they stand.
  for (QLabel* label : {progress_, change_, name_, birth_, diagnosis_, count_}) {
    // Without a fixed format QLabel guesses, and a text that looks like markup would be rendered
    // instead of shown.
    label->setTextFormat(Qt::PlainText);
    // Ignored takes the text's own width out of the layout's reckoning, which leaves the minimum
    // width below as all that the label asks for.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setMinimumWidth(textWidth);
  }
  name_->setWordWrap(true);
  name_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  name_->setMinimumHeight(2 * fontMetrics().lineSpacing());

  auto* info = new QGroupBox(QStringLiteral("Информация по карте"), this);
  auto* infoLayout = new QVBoxLayout(info);
  infoLayout->addWidget(name_);
  infoLayout->addWidget(birth_);
  infoLayout->addWidget(diagnosis_);
  auto* side = new QVBoxLayout;
  side->addWidget(replaceAll_);
  side->addWidget(change_);
  side->addWidget(info);
  side->addWidget(count_);
  side->addStretch(1);
  side->addWidget(progress_);
  side->addWidget(save_);
  side->addWidget(cancel);
  auto* middle = new QHBoxLayout;
  middle->addWidget(grid_, 1);
  middle->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(range);
  layout->addLayout(middle, 1);

  // Return in "от" or "до" searches and does nothing else.
  from_->installEventFilter(this);
  to_->installEventFilter(this);
  connect(find_, &QPushButton::clicked, this, [this] { onFind(); });
  connect(replaceAll_, &QPushButton::clicked, this, [this] { onReplaceAll(); });
  connect(save_, &QPushButton::clicked, this, [this] { onSave(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Follows the current cell rather than the mouse, so moving through the grid with the arrow keys
  // updates the card information too.
  connect(grid_, &QTableWidget::currentCellChanged, this, [this] { onGridClick(); });
  connect(grid_, &QTableWidget::clicked, this, [this](const QModelIndex& index) {
    // Clicks on the first two columns and on a deregistered card's row open no list.
    if (index.column() != 2 || !(index.flags() & Qt::ItemIsEditable)) return;
    grid_->edit(index);
    if (auto* combo = qobject_cast<QComboBox*>(grid_->indexWidget(index))) combo->showPopup();
  });
  // The sort moves the rows but not the grid's cells, so the years are taken over first, while
  // positions still match, and the grid is redrawn afterwards. Sections count from 0 and sortRows
  // from 1: a click on "Год наблюдения" (section 1) sorts by column 2.
  connect(grid_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    takeReplacements();
    correction_->sortRows(column + 1);
    fillGrid();
  });
  count_->setText(correction_->countText());
}

YearCorrectionDialog::~YearCorrectionDialog() = default;

bool YearCorrectionDialog::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == from_ || watched == to_) && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // Taken here, so the press never reaches the dialog's default button.
      onFind();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Rebuilds the cells from the rows, so a year that stands only in the grid is lost unless
// takeReplacements ran before. The grid owns the items handed to setItem, and clearContents
// deletes those of the previous fill.
void YearCorrectionDialog::fillGrid() {
  const auto& rows = correction_->rows();
  grid_->clearContents();
  grid_->setRowCount(static_cast<int>(rows.size()));
  constexpr Qt::ItemFlags kReadOnly = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  for (int k = 0; k < static_cast<int>(rows.size()); ++k) {
    const YearRow& row = rows[static_cast<std::size_t>(k)];
    auto* card = new QTableWidgetItem(QString::number(row.card));
    auto* year = new QTableWidgetItem(QString::number(row.year));
    card->setFlags(kReadOnly);
    year->setFlags(kReadOnly);
    auto* replacement = new QTableWidgetItem;
    // The missing ItemIsEditable flag is the mark of a deregistered row that the other methods
    // test; without it they would take the notice in the cell for a year.
    if (row.deregistered) {
      card->setBackground(kYellow);
      replacement->setText(QStringLiteral("снят с учёта"));
      replacement->setFlags(kReadOnly);
    } else {
      if (row.replacement > 0) replacement->setText(QString::number(row.replacement));
      replacement->setFlags(kReadOnly | Qt::ItemIsEditable);
    }
    grid_->setItem(k, 0, card);
    grid_->setItem(k, 1, year);
    grid_->setItem(k, 2, replacement);
    // clearContents leaves the hidden state of a row alone, so a row hidden by an earlier fill has
    // to be shown again here as well.
    if (grid_->isRowHidden(k) != row.hidden) grid_->setRowHidden(k, row.hidden);
  }
}

QString YearCorrectionDialog::replacementText(int row) const {
  const QTableWidgetItem* item = grid_->item(row, 2);
  return item && (item->flags() & Qt::ItemIsEditable) ? item->text() : QString();
}

// An index outside the grid carries no editable flag, so a wrong row number gives null as well.
QComboBox* YearCorrectionDialog::editReplacement(int row) {
  const QModelIndex index = grid_->model()->index(row, 2);
  if (!(index.flags() & Qt::ItemIsEditable)) return nullptr;
  grid_->setCurrentIndex(index);
  grid_->edit(index);
  return qobject_cast<QComboBox*>(grid_->indexWidget(index));
}

// Reads the editable cells only and leaves the replacement of deregistered rows untouched. An
// empty cell converts to 0, which is the row's value for "none"; "2019" becomes 2019.
void YearCorrectionDialog::takeReplacements() {
  auto& rows = correction_->rows();
  for (int k = 0; k < grid_->rowCount() && k < static_cast<int>(rows.size()); ++k)
    if (const QTableWidgetItem* item = grid_->item(k, 2); item && (item->flags() & Qt::ItemIsEditable))
      rows[static_cast<std::size_t>(k)].replacement = item->text().toLong();
}

void YearCorrectionDialog::onFind() {
  setCursor(Qt::WaitCursor);
  const YearCorrection::FindResult r = correction_->find(from_->text(), to_->text());
  unsetCursor();
  // The rows are unchanged in this case, so the grid, the clicked row and the count still fit
  // them. After the other results the rows are new or empty, and the old clicked_ would point at a
  // row of the previous search.
  if (r == YearCorrection::FindResult::OrderError) return;
  clicked_ = -1;
  fillGrid();
  if (r == YearCorrection::FindResult::StartError) {
    from_->selectAll();
    from_->setFocus();
  } else if (r == YearCorrection::FindResult::EndError) {
    to_->selectAll();
    to_->setFocus();
  }
  count_->setText(correction_->countText());
  change_->clear();
}

// Stores the year of the current row at once, then shows it: a found year 2031 with "2021" chosen
// reads "2031 на 2021". A deregistered row shows its notice in place of the year, and its
// replacement is left alone.
void YearCorrectionDialog::onGridClick() {
  const int row = grid_->currentRow();
  if (row < 0 || row >= static_cast<int>(correction_->rows().size())) return;
  clicked_ = row;
  YearRow& r = correction_->rows()[static_cast<std::size_t>(row)];
  QString replacement;
  if (QTableWidgetItem* item = grid_->item(row, 2)) replacement = item->text();
  if (!r.deregistered) r.replacement = replacement.toLong();
  change_->setText(QString::number(r.year) + QStringLiteral(" на ") + replacement);
  const YearCorrection::CardInfo info = correction_->cardInfo(r.card);
  name_->setText(info.name);
  birth_->setText(info.birth);
  diagnosis_->setText(info.diagnosis);
}

// Years chosen in other rows are taken over first, since fillGrid redraws every cell from the
// rows. The text comes from the last clicked row; when replaceAll refuses it, the grid stays as it
// is.
void YearCorrectionDialog::onReplaceAll() {
  takeReplacements();
  QString text;
  if (clicked_ >= 0) text = replacementText(clicked_);
  if (!correction_->replaceAll(clicked_, text)) return;
  fillGrid();
}

// The header goes out before save, so that the protocol lines of this save stand under it. The
// dialog closes with accept whether or not save met a conflict.
void YearCorrectionDialog::onSave() {
  takeReplacements();
  correction_->writeHeader();
  correction_->save([this](const QString& t) { progress_->setText(t); });
  accept();
}

}  // namespace card_entry
