/*
 * Shows the records of one vector indicator under a title until they are written and left. open()
 * first closes what is shown, then loads the records, refreshes the grid's model and goes to the
 * last record. close() stores the open editor and writes the records, and stops with the panel
 * still shown if either refuses.
 */
#include "card_entry/dynamic_panel.h"

#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "card_entry/dynamic_grid.h"

namespace card_entry {

DynamicPanel::DynamicPanel(toolkit::PromptService& prompt, QWidget* parent)
    : QWidget(parent), records_(std::make_unique<DynamicRecords>(prompt)) {
  setObjectName(QStringLiteral("dynamicPanel"));
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("dynamicTitle"));
  QFont f = title_->font();
  f.setBold(true);
  title_->setFont(f);
  grid_ = new DynamicGrid(*records_, this);
  grid_->installEventFilter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 2, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(title_);
  layout->addWidget(grid_, 1);
  hide();
}

DynamicPanel::~DynamicPanel() {
  // The grid keeps a reference to *records_, and members are destroyed before QWidget deletes its
  // children, so the grid has to go here, while the records still exist.
  grid_->removeEventFilter(this);
  delete grid_;
}

bool DynamicPanel::open(const DynamicEnvironment& env, IKSVariable* vector, int hostRow, const QString& name) {
  if (isOpen() && !close()) return false;
  if (!records_->load(env, vector)) return false;
  grid_->gridModel()->setHostRow(hostRow);
  grid_->gridModel()->reload();
  title_->setText(QStringLiteral("%1. %2").arg(hostRow).arg(name));
  show();
  if (records_->columnCount() == 0) records_->addRecord();
  // Two label columns stand before the records, so the last of 3 records is view column 4.
  const int column = records_->columnCount() + 1;
  grid_->setCurrentIndex(grid_->model()->index(std::min(2, grid_->model()->rowCount() - 1), column));
  grid_->setFocus();
  return true;
}

int DynamicPanel::commit() { return isOpen() ? grid_->commit() : 1; }

bool DynamicPanel::close() {
  if (!isOpen()) {
    hide();
    return true;
  }
  if (!grid_->commitPending()) return false;
  if (records_->closeRecords() == 0) return false;
  // clear() drops the vector, so isOpen() is already false when closed() runs.
  records_->clear();
  hide();
  if (closed) closed();
  return true;
}

bool DynamicPanel::eventFilter(QObject* object, QEvent* event) {
  // Esc and Page Up leave the yearly data for the sheet.
  if (object == grid_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Escape && !grid_->isEditing()) || key->key() == Qt::Key_PageUp) {
      close();
      return true;
    }
  }
  return QWidget::eventFilter(object, event);
}

}  // namespace card_entry
