/*
 * Lays out the table designer window and keeps its widgets in step with `designer_`, which holds
 * the design itself. A drop on an axis list, an entry of the chooser's menu and the trees'
 * `treeAddToAxis` callback all end in `place()`, which asks `designer_` first and adds a row to
 * the axis list only after it agrees. Removal runs the other way: the tree reports a row that is
 * going, and the form takes it out of the design. The check boxes mirror the design, so code that
 * changes the design's checks calls `syncChecks()` afterwards.
 */
#include "analysis/table_designer_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "analysis/report_settings_dialog.h"
#include "analysis/statistics_dialog.h"
#include "common/modes_hints_rights.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_variable.h"

namespace analysis {

using indicators::IndicatorTreeView;

namespace {

constexpr int kAxisListHeight = 60;
// Indexed by axis - 1, as are the object names in the constructor and `axes_`, so the order must
// stay rows, columns, cells.
const char* const kAxisRoots[] = {"Строки", "Столбцы", "Клетки"};

}  // namespace

// ---- the axis lists ---------------------------------------------------------

AxisListView::AxisListView(int axis, QWidget* parent) : IndicatorTreeView(parent), axis_(axis) {}

// The payload names the tree it was dragged from, and that pointer must be `source` itself. A drag
// from another axis list is therefore refused, and a list with no `source` set refuses everything.
bool AxisListView::acceptsDrop(const QMimeData* data) const {
  auto payload = indicators::DecodeIndicatorDrag(data);
  return payload && source && payload->first == source;
}

// Tests the payload itself, so it can also be called without a drop event. Returns false when
// `onDrop` is not set.
bool AxisListView::dropPayload(const QMimeData* data) {
  if (!acceptsDrop(data) || !onDrop) return false;
  return onDrop(axis_, data);
}

void AxisListView::dragEnterEvent(QDragEnterEvent* event) {
  if (acceptsDrop(event->mimeData()))
    event->acceptProposedAction();
  else
    event->ignore();
}

// Answers by the same test as the enter event and does not call the base class, so the tree's own
// drop rules have no say here.
void AxisListView::dragMoveEvent(QDragMoveEvent* event) {
  if (acceptsDrop(event->mimeData()))
    event->acceptProposedAction();
  else
    event->ignore();
}

void AxisListView::dropEvent(QDropEvent* event) {
  if (!acceptsDrop(event->mimeData())) {
    event->ignore();
    return;
  }
  dropPayload(event->mimeData());
  // Reported as a copy whatever action was proposed, so the source of the drag is not told that
  // its row moved away: an indicator stays in the chooser after it is placed.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

// ---- the form ---------------------------------------------------------------

TableDesignerForm::TableDesignerForm(toolkit::PromptService& prompt, TableDesignerHost host, QWidget* parent)
    : QWidget(parent), designer_(prompt, std::move(host)) {
  // The widgets made below are children of this form or are handed to its layouts, so Qt deletes
  // them and the members are plain pointers.
  setObjectName(QStringLiteral("tableDesigner"));

  title_ = new QLabel(QStringLiteral("Конструктор таблиц"), this);
  title_->setObjectName(QStringLiteral("title"));
  title_->setAlignment(Qt::AlignCenter);
  QFont titleFont(QStringLiteral("MS Sans Serif"));
  titleFont.setPointSize(16);
  titleFont.setWeight(QFont::DemiBold);
  titleFont.setStyleHint(QFont::SansSerif);
  title_->setFont(titleFont);
  title_->setStyleSheet(QStringLiteral("color: rgb(0, 0, 128);"));
  title_->setFixedHeight(30);

  chooser_ = new IndicatorTreeView(this);
  chooser_->setObjectName(QStringLiteral("chooser"));
  chooser_->setHeaderText(QStringLiteral("Выбор показателей"));
  // Makes the form the tree's `TreeOwner`. The axis lists get the same owner, so the callbacks
  // have to compare the tree they are given with `chooser_` or `axes_`.
  chooser_->setOwner(this, indicators::TREE_MODE_TABLES);
  chooser_->setOptions(indicators::kOptionsTablesIndicators);
  chooser_->setAcceptDrops(false);
  chooser_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(chooser_, &QWidget::customContextMenuRequested, this, &TableDesignerForm::showAxisMenu);

  static const char* const names[] = {"rowsList", "columnsList", "cellsList"};
  // Counts on the axis constants running without a gap from 1 to 3; with any other values a - 1
  // would miss the slots of `axes_`.
  for (int a = AXIS_ROWS; a <= AXIS_CELLS; ++a) {
    auto* list = new AxisListView(a, this);
    list->setObjectName(QString::fromLatin1(names[a - 1]));
    list->setOwner(this, indicators::TREE_MODE_TABLES);
    list->setOptions(indicators::kOptionsTablesAxis);
    list->header()->hide();
    list->setFixedHeight(kAxisListHeight);
    // Needs the chooser to exist already, which is why it is created before the axis lists.
    list->source = chooser_;
    list->onDrop = [this](int axis, const QMimeData* data) { return dropOnAxis(axis, data); };
    axes_[a - 1] = list;
  }

  selection_ = new QLabel(this);
  selection_->setObjectName(QStringLiteral("selectionCaption"));
  count_ = new QLabel(this);
  count_->setObjectName(QStringLiteral("countCaption"));
  for (QLabel* caption : {selection_, count_}) {
    caption->setAlignment(Qt::AlignCenter);
    caption->setTextFormat(Qt::PlainText);  // the selection caption names the user's selections
    caption->setFixedHeight(15);
  }

  auto* decimalsLabel = new QLabel(QStringLiteral("Количество десятичных знаков"), this);
  decimals_ = new QComboBox(this);
  decimals_->setObjectName(QStringLiteral("decimals"));
  // Item i reads "i", so the index of the combo box is itself the number of decimals and goes to
  // `designer_` unconverted.
  for (int i = 0; i <= kMaxDecimals; ++i) decimals_->addItem(QString::number(i));
  // Chosen before the signal is connected, so this first choice is not sent to `designer_`.
  decimals_->setCurrentIndex(kDefaultDecimals);
  connect(decimals_, &QComboBox::currentIndexChanged, this, [this](int i) { designer_.setDecimals(i); });

  // Texts, object names and the design's check states share one index, so both arrays must follow
  // the order of the CHECK_ constants that the layout below uses.
  static const char* const checkTexts[] = {"% по строкам", "% по столбцам", "Не выводить пустые сочетания в строках",
                                           "Не выводить пустые сочетания в столбцах"};
  static const char* const checkNames[] = {"perRow", "perColumn", "missEmptyRows", "missEmptyColumns"};
  for (int c = 0; c < kCheckCount; ++c) {
    checks_[c] = new QCheckBox(QString::fromUtf8(checkTexts[c]), this);
    checks_[c]->setObjectName(QString::fromLatin1(checkNames[c]));
    // `toggled` also fires when code changes the box, not just the user, hence the signal blocker
    // in `syncChecks()`.
    connect(checks_[c], &QCheckBox::toggled, this, [this, c](bool on) { designer_.setChecked(c, on); });
  }

  settings_ = new QPushButton(QStringLiteral("Настройка"), this);
  settings_->setObjectName(QStringLiteral("settingsButton"));
  statistics_ = new QPushButton(QStringLiteral("Статистика"), this);
  statistics_->setObjectName(QStringLiteral("statisticsButton"));
  clear_ = new QPushButton(QStringLiteral("Очистить"), this);
  clear_->setObjectName(QStringLiteral("clearButton"));
  run_ = new QPushButton(QStringLiteral("Выполнить"), this);
  run_->setObjectName(QStringLiteral("runButton"));
  connect(settings_, &QPushButton::clicked, this, &TableDesignerForm::editSettings);
  connect(statistics_, &QPushButton::clicked, this, &TableDesignerForm::editStatistics);
  connect(clear_, &QPushButton::clicked, this, &TableDesignerForm::clearDesign);
  connect(run_, &QPushButton::clicked, this, &TableDesignerForm::execute);

  // The cross table: columns above the cells, rows to the left of them.
  auto* lists = new QGridLayout;
  // Cell (0, 0) of the grid stays empty, as the corner of a cross table does; equal stretch keeps
  // the two columns aligned at the same width.
  lists->setSpacing(4);
  lists->addWidget(axes_[AXIS_COLUMNS - 1], 0, 1);
  lists->addWidget(axes_[AXIS_ROWS - 1], 1, 0);
  lists->addWidget(axes_[AXIS_CELLS - 1], 1, 1);
  lists->setColumnStretch(0, 1);
  lists->setColumnStretch(1, 1);

  auto* options = new QGridLayout;
  options->setHorizontalSpacing(10);
  auto* decimalsRow = new QHBoxLayout;
  decimalsRow->addWidget(decimalsLabel);
  decimalsRow->addWidget(decimals_);
  decimalsRow->addStretch();
  options->addLayout(decimalsRow, 0, 0, 1, 2);
  options->addWidget(checks_[CHECK_PER_COL], 1, 0);
  options->addWidget(checks_[CHECK_MISS_EMPTY_ROWS], 1, 1);
  options->addWidget(checks_[CHECK_PER_ROW], 2, 0);
  options->addWidget(checks_[CHECK_MISS_EMPTY_COLS], 2, 1);
  // Column 2 holds no widget. It takes the spare width, so the check boxes stay together at the
  // left.
  options->setColumnStretch(2, 1);
  auto* buttons = new QGridLayout;
  buttons->setSpacing(4);
  buttons->addWidget(settings_, 0, 0);
  buttons->addWidget(statistics_, 0, 1);
  buttons->addWidget(clear_, 1, 0);
  buttons->addWidget(run_, 1, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addLayout(options, 1);
  bottom->addLayout(buttons);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 10, 4, 4);
  layout->setSpacing(4);
  layout->addWidget(title_);
  // The chooser alone has a stretch factor here, so it takes the height gained when the window
  // grows, while the axis lists keep their fixed height.
  layout->addWidget(chooser_, 1);
  layout->addLayout(lists);
  layout->addWidget(selection_);
  layout->addWidget(count_);
  layout->addLayout(bottom);

  // The default dialogs are modal. Both functions are public members that can be replaced, and
  // they return a value only when the dialog was accepted.
  askStatistics = [this](long statistics, int mode) -> std::optional<long> {
    StatisticsDialog dialog(statistics_, statistics, mode, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.statistics();
  };
  askSettings = [this](const std::array<long, 4>& flags) -> std::optional<std::array<long, 4>> {
    ReportSettingsDialog dialog(flags, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.flags();
  };
  syncChecks();
}

TableDesignerForm::~TableDesignerForm() = default;

// Leaves the axis lists with their root rows, under which `place()` hangs the indicators. It does
// not touch `designer_`, so callers pair it with `reset()`, `clear()` or `dropIndicators()`;
// otherwise the lists and the design would disagree.
void TableDesignerForm::resetAxisLists() {
  for (int a = AXIS_ROWS; a <= AXIS_CELLS; ++a) {
    AxisListView* list = axes_[a - 1];
    list->fill(nullptr);
    const int root = list->addRootItem(QString::fromUtf8(kAxisRoots[a - 1]));
    list->expandRow(root);
  }
}

// Starts over from the current register. Without a `fontSize` function the size is 0, the default
// font, and without a dataset the chooser is filled from null.
void TableDesignerForm::resetDesign() {
  const int size = fontSize ? fontSize() : 0;
  chooser_->setFontSize(size);
  for (AxisListView* list : axes_) list->setFontSize(size);
  chooser_->fill(designer_.host().dataset ? designer_.host().dataset() : nullptr);
  resetAxisLists();
  designer_.reset();
  syncChecks();
  // Comes after `designer_.reset()`. If the index really changes, the signal passes the default on
  // to `designer_`; if it is the default already, nothing is sent.
  decimals_->setCurrentIndex(kDefaultDecimals);
  chooser_->setFocus();
  showCaptions();
}

// The hint is a set of bits. Closing is tested on its own, so a hint with both the closing and the
// loaded bit first drops the old indicators and then fills the form anew. The lighter caption
// refresh is skipped after a full reset, which shows the captions itself.
void TableDesignerForm::onViewHint(unsigned hint) {
  if (hint & shell::HINT_REGISTER_CLOSING) {
    // Nothing keeps a pointer into a register that goes.
    chooser_->clearAll();
    resetAxisLists();
    designer_.dropIndicators();
    syncChecks();
  }
  if (hint & (shell::HINT_REGISTER_LOADED | shell::HINT_STRUCTURE_CHANGED | shell::HINT_FONT_CHANGED)) {
    resetDesign();
  } else if (hint & (shell::HINT_CURRENT_SELECTION | shell::HINT_CARD_CHANGED | shell::HINT_PERIOD_CHANGED |
                     shell::HINT_POPULATION_TABLE | shell::HINT_POPULATION_SELECTION)) {
    if (designer_.host().dataset && designer_.host().dataset()) {
      // Done before the refresh, so that the captions are taken after the population check.
      if (hint & shell::HINT_POPULATION_TABLE) designer_.checkPopulation();
      refreshSelection();
    }
  }
  update();
}

// Does nothing while no register is open: the dataset function may be unset or may return null,
// and both are tested.
void TableDesignerForm::refreshSelection() {
  if (!designer_.host().dataset || !designer_.host().dataset()) return;
  designer_.refreshSelection();
  showCaptions();
}

void TableDesignerForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A switch of modes, not a restored window: the selection may have
  // changed while another form was shown.
  if (!event->spontaneous()) refreshSelection();
}

void TableDesignerForm::showCaptions() {
  selection_->setText(designer_.selectionCaption());
  count_->setText(designer_.countCaption());
}

// Copies one way, from the design to the boxes, both the tick and whether the box can be used.
void TableDesignerForm::syncChecks() {
  for (int c = 0; c < kCheckCount; ++c) {
    const CheckState& state = designer_.design().checks[c];
    // Without the blocker `setChecked()` would emit `toggled` and write back into the design while
    // it is being read.
    QSignalBlocker block(checks_[c]);
    checks_[c]->setChecked(state.checked);
    checks_[c]->setEnabled(state.enabled);
  }
}

// The design decides first: when it refuses, the list stays as it was and the result is false. The
// axis must be 1 to 3, since it is used as an index unchecked.
bool TableDesignerForm::place(int axis, IKSVariable* variable) {
  if (!designer_.addToAxis(axis, variable)) return false;
  AxisListView* list = axes_[axis - 1];
  // The children of -1 are the top rows; the first is the root added by `resetAxisLists()`.
  const std::vector<int>& top = list->tree().children(-1);
  if (!top.empty()) list->addVariableItems(variable, nullptr, top.front(), true);
  if (!top.empty()) list->expandRow(top.front());
  syncChecks();
  list->viewport()->update();
  return true;
}

// Works on the chooser's selection, so callers select the row first. False when nothing is
// selected, when the row is not an indicator or when the design refuses.
bool TableDesignerForm::addToAxis(int axis) {
  const int row = chooser_->selectedRow();
  if (row < 0) return false;
  IKSVariable* variable = chooser_->tree().item(row).kind == indicators::ITEM_INDICATOR
                              ? chooser_->tree().item(row).variable()
                              : nullptr;
  return variable && place(axis, variable);
}

bool TableDesignerForm::dropOnAxis(int axis, const QMimeData* data) {
  auto payload = indicators::DecodeIndicatorDrag(data);
  if (!payload || payload->first != chooser_) return false;
  // The payload carries an index into `items()`, so the selection of the chooser plays no part in
  // a drop.
  const indicators::IndicatorItem& item = chooser_->tree().items()[payload->second];
  if (item.kind != indicators::ITEM_INDICATOR || !item.variable()) return false;
  return place(axis, item.variable());
}

// Smaller than `resetDesign()`: the chooser, the decimals box and the captions are left as they
// are.
void TableDesignerForm::clearDesign() {
  resetAxisLists();
  designer_.clear();
  syncChecks();
}

bool TableDesignerForm::execute() { return designer_.execute(); }

void TableDesignerForm::editStatistics() {
  if (!askStatistics) return;
  if (auto chosen = askStatistics(designer_.design().statistics, designer_.statisticsMode()))
    designer_.setStatistics(*chosen);
}

// Accepted settings may alter the check states, so the boxes are read again; a cancelled dialog
// changes nothing.
void TableDesignerForm::editSettings() {
  if (!askSettings) return;
  if (auto chosen = askSettings(designer_.settingsInput())) {
    designer_.applySettings(*chosen);
    syncChecks();
  }
}

std::unique_ptr<QMenu> TableDesignerForm::makeAxisMenu() {
  const int row = chooser_->selectedRow();
  if (row < 0 || chooser_->tree().item(row).kind != indicators::ITEM_INDICATOR) return nullptr;
  IKSVariable* variable = chooser_->tree().item(row).variable();
  if (!variable) return nullptr;
  com::LONG type = 0;
  variable->GetType(&type);
  auto menu = std::make_unique<QMenu>(this);
  // The actions capture no variable. They read the chooser's selection again when triggered, so it
  // must still be on the same row.
  menu->addAction(QStringLiteral("Строки"), this, [this] { addToAxis(AXIS_ROWS); });
  menu->addAction(QStringLiteral("Столбцы"), this, [this] { addToAxis(AXIS_COLUMNS); });
  // Either bit is enough to leave the entry out. This limits the menu alone; for a drop or a key
  // the answer comes from `designer_.addToAxis()`.
  if (!(type & (VT_DATETIME | VT_STRING)))
    menu->addAction(QStringLiteral("Клетки"), this, [this] { addToAxis(AXIS_CELLS); });
  return menu;
}

void TableDesignerForm::showAxisMenu(const QPoint& pos) {
  const QModelIndex index = chooser_->indexAt(pos);
  if (!index.isValid()) return;
  // `makeAxisMenu()` looks at the selected row, so the row under the mouse has to become current
  // first.
  chooser_->setCurrentIndex(index);
  if (std::unique_ptr<QMenu> menu = makeAxisMenu()) menu->exec(chooser_->viewport()->mapToGlobal(pos));
}

// Must run while the row is still in the tree, because its parent and its place among its siblings
// are read here. That place is the index removed from the design, so a list and its axis have to
// keep the same order. A root row has no parent and is not part of the design.
void TableDesignerForm::treeRowRemoving(IndicatorTreeView* tree, int row) {
  for (int a = AXIS_ROWS; a <= AXIS_CELLS; ++a) {
    if (axes_[a - 1] != tree) continue;
    const int parent = tree->tree().row(row).parent;
    if (parent < 0) return;
    designer_.removeFromAxis(a, tree->tree().childIndex(row));
    syncChecks();
    return;
  }
}

void TableDesignerForm::treeAddToAxis(IndicatorTreeView* tree, int row, int axis) {
  if (tree != chooser_) return;
  // `addToAxis()` takes the selected row, not a row number, so the row is selected first.
  chooser_->selectRow(row);
  addToAxis(axis);
}

}  // namespace analysis
