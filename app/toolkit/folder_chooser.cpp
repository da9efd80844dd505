#include "toolkit/folder_chooser.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace toolkit {

bool FolderHoldsMatch(const QString& folder, const QString& mask) {
  QDir dir(folder);
  if (folder.isEmpty() || !dir.exists()) return false;
  if (mask.trimmed().isEmpty()) return true;
  QStringList patterns;
  for (const QString& p : mask.split(';', Qt::SkipEmptyParts)) patterns << p.trimmed();
  dir.setNameFilters(patterns);
  // Without QDir::CaseSensitive the name filters ignore letter case: a
  // "*.dbf" mask must find "X.DBF".
  dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
  return !dir.entryList().isEmpty();
}

FolderChooser::FolderChooser(QWidget* parent, const QString& caption, const QString& title,
                             const QString& startFolder, const QString& mask)
    : QDialog(parent), mask_(mask) {
  setWindowTitle(caption);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(title, this);
  label->setWordWrap(true);
  layout->addWidget(label);

  model_ = new QFileSystemModel(this);
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  model_->setRootPath(QDir::rootPath());
  tree_ = new QTreeView(this);
  tree_->setObjectName("folders");
  tree_->setModel(model_);
  for (int c = 1; c < model_->columnCount(); ++c) tree_->hideColumn(c);
  tree_->header()->hide();
  layout->addWidget(tree_);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton("Выполнить", QDialogButtonBox::AcceptRole);
  ok_->setObjectName("ok");
  buttons->addButton("Отмена", QDialogButtonBox::RejectRole)->setObjectName("cancel");
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { onSelected(model_->filePath(current)); });

  ok_->setEnabled(false);
  resize(420, 420);
  if (!startFolder.isEmpty()) selectFolder(startFolder);
}

bool FolderChooser::okEnabled() const { return ok_->isEnabled(); }

void FolderChooser::selectFolder(const QString& folder) {
  QString clean = QDir::cleanPath(folder);
  QModelIndex index = model_->index(clean);
  if (index.isValid()) {
    tree_->setCurrentIndex(index);
    tree_->scrollTo(index);
  }
  onSelected(clean);
}

void FolderChooser::onSelected(const QString& folder) {
  ok_->setEnabled(false);
  selected_ = folder;
  ok_->setEnabled(FolderHoldsMatch(folder, mask_));
}

}  // namespace toolkit
