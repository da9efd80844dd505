// DictController: the indicator editing mode without widgets.
//
// The user browses the indicators of the patient card in their partitions
// (the indicator list), sees the selected one's name, value type and whether
// it has a value dictionary with one or many choices, adds indicators of
// their own to the partition of additional indicators, renames, retypes and
// deletes them, and opens the value dictionary dialog. Standard indicators
// (codes below 100) are shown but locked. Every change goes straight into
// the register through the data server and is announced with a view hint.
//
// The controller decides all of it: it drives the two tree-lists through
// TreeList (the view keeps the selection and the open rows), keeps what the
// detail controls show in DictDetails, and asks and reports through the
// prompt service. DictForm binds its controls to it and forwards the user's
// actions; tests drive it with lists over IndicatorTree and its model.
//
// Rights: with rights other than 0 that lack RIGHTS_EDIT_INDICATORS the mode
// only shows indicators and opens the value dictionary; every action checks
// the rights itself, not only the enabling of its control.
//
// A change the server refuses (rename, retype, delete, add) changes nothing
// and says why, with the server's text. Adding tries the next code only
// while the server answers that the code is in use.
//
// When the register closes (HINT_REGISTER_CLOSING) both lists and the
// selected indicator are dropped: they hold pointers into the register.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <utility>
#include <vector>

#include "indicators/indicator_tree.h"
#include "ks_interfaces/ks_fwd.h"

namespace toolkit {
class PromptService;
}

namespace indicators {

// The value-type combo, the list combo and the choice combo as a type word
// and back.
struct TypeChoice {
  int base = -1;    // 0 "Текст", 1 "Дата", 2 "Целое число", 3 "Действительное"; -1 none
  int list = -1;    // 0 "Да", 1 "Нет"; -1 none
  int choice = -1;  // 0 "Один", 1 "Много"; -1 none
};
TypeChoice ChoiceOfType(long type);
// The type word SetType gets for the combos.
long TypeOfChoice(const TypeChoice& choice);
// True when the combos differ from type ("Сменить тип" is enabled); an
// empty choice counts as different.
bool ChoiceDiffers(const TypeChoice& choice, long type);

// A tree-list as the controller drives it: its rows (an IndicatorTree whose
// changes the list announces to its view) and what only the view knows, the
// current row and the open rows. IndicatorTreeView stands behind it in the
// form.
class TreeList {
 public:
  virtual ~TreeList() = default;
  virtual IndicatorTree& tree() = 0;
  // The "FontSize" setting, applied by the next fill.
  virtual void setFontSize(int size) = 0;
  // Empties the rows and drops every record; with a dataset, builds the
  // register's rows for the list's mode, opens and selects the top row.
  virtual void fill(IKSDataset* dataset) = 0;
  // Appends top-level value rows, announced once.
  virtual void addValueRows(const std::vector<ValueRow>& rows) = 0;
  // The row of one indicator with everything beneath it under parentRow
  // (-1: the top level); returns the new row.
  virtual int addVariableItems(IKSVariable* variable, IKSPartition* partition, int parentRow, bool addRow) = 0;
  // Removes the row and its descendants; their records stay.
  virtual void removeRow(int row) = 0;
  virtual void setRowText(int row, const QString& text) = 0;
  // The current row, or -1.
  virtual int selectedRow() const = 0;
  virtual void selectRow(int row) = 0;
  virtual void expandRow(int row) = 0;
  // The row shown just above row, or -1.
  virtual int rowAbove(int row) const = 0;
};

// What the mode needs of the program.
struct DictHost {
  std::function<IKSDataset*()> dataset;    // the open register or null
  std::function<int()> userRights;         // the logged-in user's rights
  std::function<int()> fontSize;           // the "FontSize" setting (may be empty)
  std::function<void(unsigned)> sendHint;  // to the other views
  // Runs the value dictionary dialog for the indicator, under the name the
  // name edit shows, with the user's rights. The form runs
  // ValuesDictDialog when this is empty.
  std::function<void(IKSVariable* variable, const QString& name, int rights)> runValuesDialog;
};

// What the detail controls show.
struct DictDetails {
  QString name;       // the name edit
  TypeChoice choice;  // the three combos
  bool nameEnabled = false;
  bool typeEnabled = false;    // the value-type combo
  bool listEnabled = false;    // the list combo
  bool choiceEnabled = false;  // the choice combo
  bool valuesListEnabled = false;
  bool valuesEnabled = false;  // "Значения"
  bool newEnabled = false;     // "Новый"
  bool deleteEnabled = false;  // "Удалить"
  bool changeTypeEnabled = false;  // "Сменить тип"
};

class DictController {
 public:
  // The lists must outlive the controller.
  DictController(toolkit::PromptService& prompt, DictHost host, TreeList& indicators, TreeList& values);

  const DictDetails& details() const { return details_; }
  // The indicator shown in the details (borrowed from the register), or null.
  IKSVariable* selectedVariable() const { return selVar_; }
  bool canEditIndicators() const;
  bool canOpenValues() const;

  // Fills both lists again (the indicator list with the register, the values
  // list empty) and shows the new selection.
  void refill();
  // A view hint: closing drops everything; a structure, cell or values
  // change shows the selected row again; a loaded register or a new font
  // fills the lists again; other hints do nothing.
  void onViewHint(unsigned hint);
  // Shows the indicator of the selected row of the indicator list; with no
  // indicator row selected the details are emptied and locked.
  void showIndicator();
  // Refills the values list from the selected indicator's dictionary, in the
  // server's order. A value that does not convert to text raises
  // ServerError; the values before it stay listed.
  void fillValues();

  // The user chose in one of the three combos; `choice` holds all three.
  void choose(const TypeChoice& choice);
  // "Сменить тип": the combos' type goes to the server.
  void changeType();
  // The name edit: typed text (the row follows at once), and the edit left
  // with the text it holds (stored trimmed).
  void nameEdited(const QString& text);
  void nameFinished(const QString& text);
  // "Значения": runs the value dictionary dialog, lists the dictionary again
  // and tells the other views.
  void openValues();
  // "Новый": true when the new indicator was added and selected (the name
  // edit then takes the focus with its text selected).
  bool addIndicator();
  // "Удалить": asks first; true when the indicator is gone (the indicator
  // list then takes the focus).
  bool deleteIndicator();

 private:
  int rights() const;
  IKSDataset* dataset() const;
  void sendHint(unsigned hint);
  void clearDetails();
  void refuse(const QString& text, long hr);

  toolkit::PromptService& prompt_;
  DictHost host_;
  TreeList& indicators_;
  TreeList& values_;
  IKSVariable* selVar_ = nullptr;
  DictDetails details_;
};

}  // namespace indicators
