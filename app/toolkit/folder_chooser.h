// The folder chooser behind PromptService::chooseFolder: a tree of folders
// under a title line, with the buttons "Выполнить" and "Отмена". OK is
// enabled only while the selected folder holds at least one file matching
// the mask (letter case ignored), or for any folder when no mask is given.
#pragma once

#include <QDialog>
#include <QString>

class QFileSystemModel;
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

 private:
  void onSelected(const QString& folder);

  QString mask_;
  QString selected_;
  QFileSystemModel* model_;
  QTreeView* tree_;
  QPushButton* ok_;
};

}  // namespace toolkit
