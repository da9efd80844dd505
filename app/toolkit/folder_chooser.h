// The folder chooser behind PromptService::chooseFolder: under a title line a
// field with the folder's path (a path typed or pasted there is taken as it
// is, and shown in the tree when it names a folder) and a tree of folders
// opened at the start folder, with the buttons "Выполнить" and "Отмена". OK
// is enabled only while the chosen folder holds at least one file matching
// the mask (letter case ignored), or for any existing folder when no mask is
// given.
#pragma once

#include <QDialog>
#include <QString>

class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QTreeView;

namespace toolkit {

// True when folder exists and, with a non-empty mask ("*.dbf", or several
// separated by ";"), holds at least one file matching it, letter case
// ignored. The current directory of the process is never changed.
bool FolderHoldsMatch(const QString& folder, const QString& mask);

class FolderChooser : public QDialog {
  Q_OBJECT
 public:
  FolderChooser(QWidget* parent, const QString& caption, const QString& title, const QString& startFolder,
                const QString& mask);
  // The selected folder (no trailing "/"), empty when none.
  QString selectedFolder() const { return selected_; }
  bool okEnabled() const;
  // Selects folder as if the user clicked it.
  void selectFolder(const QString& folder);
  // The path field.
  QLineEdit* pathEdit() const { return path_; }

 private:
  void onSelected(const QString& folder);
  void onPathEdited(const QString& text);
  void showInTree(const QString& folder);

  QString mask_;
  QString selected_;
  QFileSystemModel* model_;
  QLineEdit* path_;
  QTreeView* tree_;
  QPushButton* ok_;
  bool fromField_ = false;  // the tree follows the field: the field is not rewritten
};

}  // namespace toolkit
