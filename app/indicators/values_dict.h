// The value dictionary of one indicator: ValuesDictController does the work
// without widgets, ValuesDictDialog ("Значения показателя") shows it.
//
// - New: one walk of the dictionary finds the first free generated value
//   ("Новое значение<n>" for texts, the integer n otherwise), then one
//   AddValue lets the server choose the code.
// - Rename in place: refused for protected values (flags exactly
//   VALUE_LOCK_REMOVE), for an empty text and for a text another value (or
//   the value itself) already has; a refusal of the server is reported with
//   its text and the list keeps the old text.
// - Delete: protected values stop it; the user is warned when formulas use
//   the indicator and asked when cards hold a value; every removal the
//   server refuses is reported with its text.
// - Merge: the kept value is the protected one (under its own name) or the
//   first selected one (under the name the user gives). Every record that
//   holds a merged value gets the kept one instead; then the other values
//   are removed and, last, the kept value takes the merged name (so the name
//   may be one of the removed values' texts). Refusals are reported.
//
// The list is in the dialog's order: ascending by text.
//
// Single-threaded: UI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace toolkit {
class PromptService;
}

namespace indicators {

struct ValueEntry {
  long code = 0;
  QString text;
  bool selected = false;
};

class ValuesDictController {
 public:
  // askMergeName: the merge name dialog with a preset; nullopt on Cancel.
  using MergeNamePrompt = std::function<std::optional<QString>(const QString& preset)>;

  ValuesDictController(toolkit::PromptService& prompt, IKSVariable* variable, QString indicatorName, int rights,
                       MergeNamePrompt askMergeName);

  // Lists the dictionary (conversion failures raise ServerError).
  void load();
  const std::vector<ValueEntry>& entries() const { return entries_; }
  void setSelected(long code, bool selected);
  void selectOnly(const std::vector<long>& codes);
  bool mergeAllowed() const;
  const QString& indicatorName() const { return name_; }

  bool isProtected(long code) const;
  // "Новое": the code of the new value, or nullopt.
  std::optional<long> addNew();
  // The value a new one would get (one walk of the dictionary).
  _variant_t nextNewValue() const;
  // Label editing: may it start; and the end with the user's text (true:
  // the value now has that text).
  bool canRename(long code) const { return !isProtected(code); }
  bool rename(long code, const QString& text);
  void removeSelected();
  void mergeSelected();

 private:
  void insertSorted(ValueEntry entry);
  int firstSelected() const;
  int nextSelected(int after) const;
  QString serverText(long hr) const;
  void refuse(const QString& text, long hr);
  bool recordsHold(long code) const;

  toolkit::PromptService& prompt_;
  IKSVariable* variable_;
  QString name_;
  int rights_;
  MergeNamePrompt askMergeName_;
  std::vector<ValueEntry> entries_;
};

class ValuesDictDialog final : public QDialog {
  Q_OBJECT
 public:
  ValuesDictDialog(toolkit::PromptService& prompt, IKSVariable* variable, const QString& indicatorName, int rights,
                   QWidget* parent = nullptr);
  ~ValuesDictDialog() override;

  ValuesDictController& controller() { return controller_; }
  QListWidget* list() const { return list_; }
  QLineEdit* nameEdit() const { return name_; }
  QPushButton* newButton() const { return new_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* mergeButton() const { return merge_; }
  // Replaces the merge name dialog (tests).
  void setMergeNamePrompt(ValuesDictController::MergeNamePrompt prompt) { mergeName_ = std::move(prompt); }

 private:
  void reload();
  void pushSelection();
  void itemChanged(QListWidgetItem* item);

  ValuesDictController::MergeNamePrompt mergeName_;
  ValuesDictController controller_;
  QLineEdit* name_;
  QListWidget* list_;
  QPushButton* new_;
  QPushButton* delete_;
  QPushButton* merge_;
  bool reloading_ = false;
};

}  // namespace indicators
