/*
 * Shows one demographic table in a three-column grid with a navigator under it, and offers a
 * dialog that turns ticked territory values into a selection. Edits and button presses go down to
 * the controller, which holds the table data; its changed callback runs the form's refresh, which
 * re-reads the rows, the table number and the caption. The grid model keeps nothing but the row
 * count it last announced to the view. The form has to get initialUpdate to load the tables, and
 * while the controller has no rows the navigator stays disabled.
 */
#include "analysis/demography_form.h"

#include <QAction>
#include <QBrush>
#include <QColor>
#include <QDialogButtonBox>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "indicators/indicator_tree_view.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "toolkit/plain_text.h"
#include "toolkit/small_controls.h"

namespace analysis {

namespace {

const QColor kNameBackground(255, 255, 220);
const QColor kInUseBackground(64, 128, 128);
const QColor kGroupTotal(255, 0, 0);
const QColor kBandTotal(0, 0, 255);

}  // namespace

// --- The grid's rows -------------------------------------------------------

PopulationGridModel::PopulationGridModel(DemographyController& controller, QObject* parent)
    : QAbstractTableModel(parent), controller_(controller) {}

// Answers from the cached rows_ and not from the controller, because Qt requires the count to
// change only inside a model reset, which refresh performs.
int PopulationGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int PopulationGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant PopulationGridModel::data(const QModelIndex& index, int role) const {
  // The controller may already hold fewer rows than the view was told of, until refresh runs. The
  // second bound keeps the row accessors, which index a vector unchecked, within range in that
  // interval.
  if (!index.isValid() || index.row() >= rows_ || index.row() >= controller_.rowCount()) return {};
  const int row = index.row() + 1;
  // Row 1 holds the table's name. The mark is tested before the column in the colour roles below,
  // so it covers the row's whole width.
  const bool inUse = row == 1 && controller_.currentTable() == controller_.tableInUse();
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      // The number is the row's position and not its variable code; it has no edit value.
      if (index.column() == 0) return role == Qt::DisplayRole ? QVariant(row) : QVariant();
      if (index.column() == 1) return controller_.rowName(row);
      return controller_.rowText(row);
    case Qt::ToolTipRole:
      return index.column() == 1 ? QVariant(toolkit::PlainToolTip(controller_.rowName(row))) : QVariant();
    case Qt::BackgroundRole:
      if (inUse) return QBrush(kInUseBackground);
      return index.column() == 1 ? QVariant(QBrush(kNameBackground)) : QVariant();
    case Qt::ForegroundRole:
      if (inUse) return QBrush(Qt::white);
      if (index.column() == 1) {
        // The kind depends on the variable's code, so the code is looked up first instead of
        // passing the grid position.
        switch (DemographyController::KindOfRow(controller_.rowCode(row))) {
          case DemographyController::ROW_GROUP_TOTAL:
            return QBrush(kGroupTotal);
          case DemographyController::ROW_BAND_TOTAL:
            return QBrush(kBandTotal);
          default:
            return QBrush(Qt::black);
        }
      }
      return {};
    case Qt::TextAlignmentRole:
      return index.column() == 0 ? QVariant(Qt::AlignCenter) : QVariant();
    default:
      return {};
  }
}

QVariant PopulationGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Section 0, the row numbers, falls through to the end and gets no caption.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == 1) return QString::fromUtf8("Показатели");
  if (section == 2) return QString::fromUtf8("Данные");
  return {};
}

Qt::ItemFlags PopulationGridModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  // Row 1 is editable here as well: its value is the table's name, and editing it renames the
  // table.
  if (index.isValid() && index.column() == 2) f |= Qt::ItemIsEditable;
  return f;
}

bool PopulationGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Converts the 0-based grid row to the controller's 1-based row, so grid row 0 edits row 1.
  // False means the controller did not store the text. No dataChanged is emitted here; refresh is
  // the place that does it.
  if (role != Qt::EditRole || !index.isValid() || index.column() != 2) return false;
  return controller_.editValue(index.row() + 1, value.toString());
}

// Picks the lighter of two notifications. Going from 0 to 70 rows on load needs a full reset,
// which also drops the view's current cell and selection. Moving from one table of 70 rows to
// another emits dataChanged for cells (0, 0) to (69, 2), so the user keeps his place in the grid.
// With no rows before and after, nothing is sent.
void PopulationGridModel::refresh() {
  if (rows_ != controller_.rowCount()) {
    beginResetModel();
    rows_ = controller_.rowCount();
    endResetModel();
  } else if (rows_ > 0) {
    emit dataChanged(index(0, 0), index(rows_ - 1, 2));
  }
}

PopulationGrid::PopulationGrid(QWidget* parent) : toolkit::GridView(parent) {
  setObjectName("populationGrid");
  setAlternatingRowColors(false);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  // The model's own column 0 carries the row numbers, so the view's vertical header would repeat
  // them.
  verticalHeader()->hide();
  setReadOnly(false);
}

// --- The selection dialog ----------------------------------------------------

PopulationSelectionDialog::PopulationSelectionDialog(IKSDataset* dataset, int fontSize, QWidget* parent)
    : QDialog(parent), tree_(new indicators::IndicatorTreeView(this)) {
  setWindowTitle(QString::fromUtf8("Создание демографической выборки"));
  tree_->setObjectName("populationIndicators");
  tree_->setHeaderHidden(true);
  tree_->setOwner(nullptr, indicators::TREE_MODE_NONE);
  tree_->setOptions(indicators::kOptionsPopulationSelection);
  tree_->setFontSize(fontSize);
  tree_->fill(nullptr);
  // Without a dataset the dialog still opens, with no indicators to tick.
  if (dataset) {
    const int root = tree_->addRootItem(QString::fromUtf8("Демографические показатели"));
    ComPtr<IKSMatrix> cards;
    if (dataset->GetMatrix(RegisterCodes::MATRIX_PATIENTS, cards.Put()) == S_OK && cards) {
      for (com::LONG code :
           {RegisterCodes::PAT_FEDERAL_SUBJECT, RegisterCodes::PAT_SETTLEMENT, RegisterCodes::PAT_DISTRICT}) {
        // Declared inside the loop so that each pass starts with an empty pointer and a failed
        // lookup cannot reuse the previous indicator. An indicator the register lacks is skipped
        // and the others are still offered.
        ComPtr<IKSVariable> variable;
        if (cards->GetVariable(code, variable.Put()) == S_OK && variable)
          tree_->addVariableItems(variable.Get(), nullptr, root, true);
      }
    }
    tree_->expandRow(root);
  }
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QString::fromUtf8("Создать"), QDialogButtonBox::AcceptRole)->setObjectName("create");
  buttons->addButton(QString::fromUtf8("Отменить"), QDialogButtonBox::RejectRole)->setObjectName("cancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tree_);
  layout->addWidget(buttons);
  resize(460, 420);
}

// Builds the selection before the base class closes the dialog, so that it is ready when exec
// returns. Cancelling does not come through here and leaves the selection empty. Accepting with
// nothing ticked also gives an empty selection, so Accepted alone does not mean that a value was
// chosen.
void PopulationSelectionDialog::accept() {
  std::vector<int> checked;
  tree_->tree().collectChecked(-1, &checked);
  selection_ = BuildPopulationSelection(tree_->tree(), checked);
  QDialog::accept();
}

// --- The form ----------------------------------------------------------------

DemographyForm::DemographyForm(shell::AppContext& app, QWidget* parent)
    : QWidget(parent),
      app_(app),
      controller_(app),
      title_(new QLabel(QString::fromUtf8("Демография"), this)),
      grid_(new PopulationGrid(this)),
      model_(new PopulationGridModel(controller_, this)),
      navigator_(new toolkit::NavigatorBar(this)),
      count_(new QLabel(this)) {
  setObjectName("demographyForm");
  QFont titleFont = title_->font();
  titleFont.setPointSize(16);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  title_->setAlignment(Qt::AlignCenter);
  title_->setStyleSheet("color: rgb(0, 0, 128);");
  QFont countFont = count_->font();
  countFont.setPointSize(8);
  countFont.setWeight(QFont::Medium);
  count_->setFont(countFont);
  count_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  count_->setObjectName("tableCount");

  // The model has to be attached before the header calls below: the header has no sections 0 to 2
  // to size until the model supplies the columns.
  grid_->setModel(model_);
  grid_->setFontPointSize(app_.settings.fontSize);
  grid_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
  grid_->horizontalHeader()->resizeSection(0, 32);
  grid_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  grid_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);

  navigator_->setObjectName("demographyNavigator");
  // Buttons and the number field appear in the order they are added, which puts the field between
  // the previous and next commands.
  addCommand("firstTable", QStyle::SP_MediaSkipBackward, "Переход к первой демографической таблице",
             "Первая демографическая таблицa", &DemographyController::firstTable);
  addCommand("previousTable", QStyle::SP_MediaSeekBackward, "Переход к предыдущей демографической таблице",
             "Предыдущая демографическая таблицa", &DemographyController::previousTable);
  navigator_->addEdit(48);
  navigator_->edit()->setToolTip(QString::fromUtf8("Номер демографической таблицы"));
  // The typed number is passed on unchecked, since showTable itself keeps it within 1..count.
  connect(navigator_->edit(), &QLineEdit::returnPressed, this,
          [this] { controller_.showTable(navigator_->edit()->number()); });
  addCommand("nextTable", QStyle::SP_MediaSeekForward, "Переход к следующей демографической таблице",
             "Следующая демографическая таблицa", &DemographyController::nextTable);
  addCommand("lastTable", QStyle::SP_MediaSkipForward, "Переход к последней демографической таблице",
             "Последняя демографическая таблицa", &DemographyController::lastTable);
  navigator_->addSeparator();
  addCommand("addTable", QStyle::SP_FileDialogNewFolder, "Добавить демографическую таблицу",
             "Добавить демографическую таблицу", &DemographyController::addTable);
  addCommand("deleteTable", QStyle::SP_TrashIcon, "Удалить демографическую таблицу",
             "Удалить демографическую таблицу", &DemographyController::deleteTable);
  navigator_->addSeparator();
  addCommand("recalcConstants", QStyle::SP_BrowserReload, "Пересчитать константы", "Пересчитать константы",
             &DemographyController::recalcConstants);
  addCommand("setForCalculations", QStyle::SP_DialogApplyButton, "Установить для расчетов",
             "Установить для расчетов", &DemographyController::setForCalculations);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(navigator_);
  bottom->addStretch(1);
  bottom->addWidget(count_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 10, 5, 5);
  layout->addWidget(title_);
  layout->addWidget(grid_, 1);
  layout->addLayout(bottom);

  // Set only after the widgets and the model exist, because refresh touches all of them.
  controller_.changed = [this] { refresh(); };
  controller_.askSelection = [this]() -> std::optional<PopulationSelection> {
    // The document is looked up on each call, as the register may be opened or replaced during the
    // form's life. With no document the dialog gets a null dataset.
    PopulationSelectionDialog dialog(app_.document ? app_.document->dataset() : nullptr, app_.settings.fontSize,
                                     this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selection();
  };
  // Brings the widgets in line with the controller at once, without waiting for the first change
  // callback.
  refresh();
}

// The callback captures this form. Clearing it first means that nothing the controller does during
// its own destruction can call refresh on a form that is being torn down.
DemographyForm::~DemographyForm() { controller_.changed = nullptr; }

// Ties a button to a controller method without arguments. The name becomes the object name by
// which action() finds it, tip serves as both the text and the tooltip, and status goes to the
// status bar. The texts must be UTF-8.
QAction* DemographyForm::addCommand(const char* name, int icon, const char* status, const char* tip,
                                    void (DemographyController::*command)()) {
  QAction* action = navigator_->addAction(style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)),
                                          QString::fromUtf8(tip));
  action->setObjectName(name);
  action->setStatusTip(QString::fromUtf8(status));
  action->setToolTip(QString::fromUtf8(tip));
  connect(action, &QAction::triggered, this, [this, command] {
    // An open cell editor is committed before the command runs. Otherwise a figure typed in table
    // 1 could still be pending when the next command shows table 2, and would then be stored in
    // the wrong table.
    grid_->commitPending();
    (controller_.*command)();
  });
  return action;
}

// Gives null when no action in the navigator has that name.
QAction* DemographyForm::action(const QString& name) const { return navigator_->findChild<QAction*>(name); }

void DemographyForm::initialUpdate() { controller_.load(); }

// The hint is a bit mask that may carry several changes at once, so the font bit is handled here
// and the whole mask still goes on to the controller.
void DemographyForm::onViewHint(unsigned hint) {
  if (hint & shell::HINT_FONT_CHANGED) grid_->setFontPointSize(app_.settings.fontSize);
  controller_.onViewHint(hint);
}

// Takes everything from the controller, so it can be called at any time and repeated without harm.
// Zero rows stand for no open register or no demographic matrix.
void DemographyForm::refresh() {
  model_->refresh();
  const bool open = controller_.rowCount() > 0;
  navigator_->edit()->setNumber(open ? controller_.currentTable() : 0);
  // Removes the 0 just set, so that the closed state shows an empty field and not a table number.
  if (!open) navigator_->edit()->clear();
  count_->setText(controller_.countCaption());
  // Disabling the bar blocks the number field and its buttons together, so no command can be
  // started from it without a table.
  navigator_->setEnabled(open);
}

}  // namespace analysis
