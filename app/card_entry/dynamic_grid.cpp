#include "card_entry/dynamic_grid.h"

#include <QBrush>
#include <QColor>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>

#include "card_entry/card_checks.h"
#include "com/variant.h"
#include "card_entry/entry_helpers.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_record.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace {
const QColor kLightYellow(255, 255, 220);
const QColor kDarkRed(191, 0, 0);
}  // namespace

void ApplyCardRights(DynamicEnvironment& env, int rights, bool cardAddedThisVisit) {
  env.mayStore = CardActionAllowed(rights, CardAction::Store, cardAddedThisVisit);
  env.mayDelete = CardActionAllowed(rights, CardAction::Delete, cardAddedThisVisit);
}

DynamicGridModel::DynamicGridModel(DynamicRecords& records, QObject* parent)
    : QAbstractTableModel(parent), records_(records) {}

DynamicGridModel::~DynamicGridModel() = default;

void DynamicGridModel::reload() {
  beginResetModel();
  endResetModel();
}

int DynamicGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !records_.vector() ? 0 : records_.rowCount();
}

int DynamicGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() || !records_.vector() ? 0 : records_.columnCount() + 2;
}

QVariant DynamicGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int row = index.row() + 1;  // the records' rows count from 1
  const int column = index.column();
  const int record = column - 2;
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::ToolTipRole:
      if (column == 0) return hostRow_ > 0 ? QStringLiteral("%1.%2").arg(hostRow_).arg(row) : QString::number(row);
      if (column == 1) return records_.rowName(row);
      return records_.text(row, record);
    case Qt::BackgroundRole:
      if (column < 2) return QBrush(kLightYellow);
      return {};
    case Qt::ForegroundRole:
      if (column == 1 && records_.isMultiRow(row)) return QBrush(kDarkRed);
      if (column >= 2 && row <= 2 && !records_.canEdit(row, record)) return QBrush(Qt::gray);
      return {};
    case toolkit::CellKindRole:
      if (column < 2 || records_.isMultiRow(row)) return static_cast<int>(toolkit::CellKind::Static);
      if (records_.isDateRow(row)) return static_cast<int>(toolkit::CellKind::Masked);
      return static_cast<int>(toolkit::CellKind::Edit);
    case toolkit::CellMaskRole:
      return QStringLiteral("99.99.9999;_");
    default:
      return {};
  }
}

bool DynamicGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::EditRole || index.column() < 2) return false;
  QString text = value.toString().trimmed();
  if (text == QLatin1String("..")) text.clear();  // an empty date mask
  if (hasNormalized_) text = normalized_;
  hasNormalized_ = false;
  const bool ok = records_.setText(index.row() + 1, index.column() - 2, text);
  emit dataChanged(this->index(index.row(), 0), this->index(rowCount() - 1, columnCount() - 1));
  return ok;
}

Qt::ItemFlags DynamicGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() >= 2 && records_.canEdit(index.row() + 1, index.column() - 2)) f |= Qt::ItemIsEditable;
  if (index.column() == 0) f &= ~Qt::ItemIsSelectable;
  return f;
}

DynamicGrid::DynamicGrid(DynamicRecords& records, QWidget* parent)
    : CellGrid(records.prompt(), parent), records_(records), model_(new DynamicGridModel(records, this)) {
  setObjectName(QStringLiteral("dynamicGrid"));
  setModel(model_);
  horizontalHeader()->hide();
  verticalHeader()->hide();
  setReadOnly(false);
  // Whoever commits the records (the card controller, the panel) stores
  // the open editor first.
  records_.commitEditor = [this] { return commitPending(); };
  records_.changed = [this] {
    const QModelIndex current = currentIndex();
    model_->reload();
    fitColumns();
    if (current.isValid() && current.row() < model_->rowCount() && current.column() < model_->columnCount())
      setCurrentIndex(model_->index(current.row(), current.column()));
  };
  model_->reload();
  fitColumns();
}

DynamicGrid::~DynamicGrid() {
  records_.changed = nullptr;
  records_.commitEditor = nullptr;
}

void DynamicGrid::fitColumns() {
  QList<int> widths{40, 200};
  for (int c = 0; c < records_.columnCount(); ++c) widths << 90;
  setColumnWidths(widths);
}

int DynamicGrid::currentRecordColumn() const {
  const QModelIndex i = currentIndex();
  return i.isValid() ? recordColumn(i.column()) : -1;
}

int DynamicGrid::commit() { return records_.commit(); }

bool DynamicGrid::startEditing(const QModelIndex& index) {
  if (!index.isValid() || index.column() < 2) return false;
  return records_.startEdit(index.row() + 1, index.column() - 2);
}

toolkit::EditVerdict DynamicGrid::validateEdit(const QModelIndex& index, const QString& text) {
  QString t = text.trimmed();
  if (t == QLatin1String("..")) t.clear();
  const DynamicVerdict v = records_.checkCell(index.row() + 1, index.column() - 2, t);
  if (!v.accepted) {
    if (v.clearCell) return toolkit::EditVerdict::refuse(v.message);
    return toolkit::EditVerdict::refuse(v.message);
  }
  if (!v.normalized.isEmpty()) {
    model_->normalized_ = v.normalized;
    model_->hasNormalized_ = true;
  }
  return toolkit::EditVerdict::accept();
}

bool DynamicGrid::processKey(QKeyEvent* event, bool inEditor) {
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  switch (key) {
    case Qt::Key_F5:
      if (!commitPending()) return true;
      if (records_.addRecord(currentRecordColumn()) && records_.newColumn() >= 0)
        setCurrentIndex(model_->index(std::min(2, model_->rowCount() - 1), records_.newColumn() + 2));
      return true;
    case Qt::Key_F4: {
      cancelPending();
      const int c = currentRecordColumn();
      if (c >= 0 && records_.deleteRecord(c)) {
        const int column = std::max(2, std::min(c + 1, model_->columnCount() - 1));
        setCurrentIndex(model_->index(std::max(0, currentIndex().row()), column));
      }
      return true;
    }
    case Qt::Key_Delete: {
      if (inEditor) return false;
      const QModelIndex i = currentIndex();
      if (i.isValid() && i.column() >= 2 && records_.canEdit(i.row() + 1, i.column() - 2))
        records_.clearCell(i.row() + 1, i.column() - 2);
      return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      if (event->isAutoRepeat()) return true;
      if (!commitPending()) return true;
      const QModelIndex i = currentIndex();
      if (!i.isValid()) return true;
      if (i.row() + 1 < model_->rowCount()) {
        setCurrentIndex(model_->index(i.row() + 1, i.column()));
        return true;
      }
      if (mods & Qt::ControlModifier) {
        if (i.column() + 1 >= model_->columnCount()) records_.addRecord(currentRecordColumn());
        if (i.column() + 1 < model_->columnCount()) setCurrentIndex(model_->index(2, i.column() + 1));
        return true;
      }
      commit();
      return true;
    }
    default:
      return false;
  }
}

void DynamicGrid::copyFromDictionary(int column, com::LONG record) {
  IKSMatrix* m = nullptr;
  ComPtr<IKSMatrix> vectorMatrix;
  if (records_.vector()) records_.vector()->GetVectorMatrix(vectorMatrix.Put());
  m = vectorMatrix.Get();
  if (!m || record <= 0) return;
  for (int row = 2; row <= records_.rowCount(); ++row) {
    IKSVariable* v = records_.rowVariable(row);
    if (!v) continue;
    _variant_t value;
    v->GetDataByValue(record, &value);
    if (value.vt == VT_BSTR) records_.setText(row, column, ValueText(value));
  }
}

void DynamicGrid::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex index = indexAt(event->pos());
  if (!index.isValid() || index.column() < 2) return;
  setCurrentIndex(index);
  const int column = index.column() - 2;
  QMenu menu(this);
  QAction* pick = nullptr;
  if (pickRecord && records_.canEdit(3, column)) pick = menu.addAction(QStringLiteral("Выбрать из справочника"));
  QAction* add = menu.addAction(QStringLiteral("Добавить"));
  QAction* remove = menu.addAction(QStringLiteral("Удалить"));
  QAction* chosen = menu.exec(event->globalPos());
  if (!chosen) return;
  if (chosen == add) {
    if (commitPending()) records_.addRecord(column);
  } else if (chosen == remove) {
    cancelPending();
    records_.deleteRecord(column);
  } else if (chosen == pick) {
    ComPtr<IKSMatrix> vectorMatrix;
    records_.vector()->GetVectorMatrix(vectorMatrix.Put());
    const com::LONG record = pickRecord(vectorMatrix.Get(), records_.rowVariable(3));
    if (record > 0) copyFromDictionary(column, record);
  }
}

}  // namespace card_entry
