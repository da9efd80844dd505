/*
 * Lets the user pick a folder by typing a path or clicking in a tree, and keeps the field, the
 * tree, the selected folder and the OK button in step. A typed path goes through onPathEdited, a
 * clicked one through onSelected; both set selected_ and ask FolderHoldsMatch whether OK is
 * enabled. While showInTree moves the tree, fromField_ mutes the tree's signal, so that the move
 * is not taken for a click.
 */
#include "toolkit/folder_chooser.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace toolkit {

bool FolderHoldsMatch(const QString& folder, const QString& mask) {
  QDir dir(folder);
  // QDir takes an empty path as the current directory, which exists, so an empty folder has to be
  // refused by itself.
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

  path_ = new QLineEdit(this);
  path_->setObjectName("path");
  path_->setClearButtonEnabled(true);
  layout->addWidget(path_);
  connect(path_, &QLineEdit::textEdited, this, &FolderChooser::onPathEdited);

  model_ = new QFileSystemModel(this);
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  model_->setRootPath(QDir::rootPath());
  tree_ = new QTreeView(this);
  tree_->setObjectName("folders");
  tree_->setModel(model_);
  for (int c = 1; c < model_->columnCount(); ++c) tree_->hideColumn(c);
  tree_->setSortingEnabled(true);
  tree_->sortByColumn(0, Qt::AscendingOrder);
  tree_->header()->hide();
  layout->addWidget(tree_);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton("Выполнить", QDialogButtonBox::AcceptRole);
  ok_->setObjectName("ok");
  buttons->addButton("Отмена", QDialogButtonBox::RejectRole)->setObjectName("cancel");
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
    if (!fromField_) onSelected(model_->filePath(current));
  });
  // The tree fills in the background: once the chosen folder's directory is
  // read, it is scrolled into view.
  connect(model_, &QFileSystemModel::directoryLoaded, this, [this](const QString& dir) {
    // The signal comes for each directory read; only the selected folder or its parent matters
    // here, since the parent's reading gives the folder its place among its siblings.
    if (!selected_.isEmpty() && (selected_ == dir || QFileInfo(selected_).path() == dir)) {
      const QModelIndex index = model_->index(selected_);
      if (index.isValid()) tree_->scrollTo(index, QAbstractItemView::PositionAtCenter);
    }
  });

  ok_->setEnabled(false);
  resize(480, 460);
  // Needs the field, the tree and OK made above; it may enable OK again.
  if (!startFolder.isEmpty()) selectFolder(startFolder);
  path_->setFocus();
}

bool FolderChooser::okEnabled() const { return ok_->isEnabled(); }

// Sets the field and OK first, then moves the tree muted, so the selection is handled once. A
// folder that does not exist still stands in the field, with OK disabled.
void FolderChooser::selectFolder(const QString& folder) {
  const QString clean = QDir::cleanPath(folder);
  onSelected(clean);
  showInTree(clean);
}

void FolderChooser::showInTree(const QString& folder) {
  const QModelIndex index = model_->index(folder);
  if (!index.isValid()) return;
  // Without the flag, typing "/home/" would select "/home" in the tree, and onSelected would
  // rewrite the field and take away the slash just typed.
  fromField_ = true;
  tree_->setCurrentIndex(index);
  tree_->expand(index);
  tree_->scrollTo(index, QAbstractItemView::PositionAtCenter);
  fromField_ = false;
}

void FolderChooser::onPathEdited(const QString& text) {
  QString folder = text.trimmed();
  // "~/docs" becomes the home path plus "/docs"; "~name" is not expanded, counts as relative and
  // leaves nothing selected.
  if (folder.startsWith(QLatin1String("~/")) || folder == QLatin1String("~"))
    folder = QDir::homePath() + folder.mid(1);
  folder = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
  // A relative path would depend on the process's current directory.
  const bool absolute = QDir::isAbsolutePath(folder);
  selected_ = absolute ? folder : QString();
  ok_->setEnabled(absolute && FolderHoldsMatch(folder, mask_));
  if (absolute && QFileInfo(folder).isDir()) showInTree(folder);
}

void FolderChooser::onSelected(const QString& folder) {
  selected_ = folder;
  // setText does not emit textEdited, so onPathEdited is not run in turn.
  if (path_->text() != folder) path_->setText(folder);
  ok_->setEnabled(FolderHoldsMatch(folder, mask_));
}

}  // namespace toolkit
