// SelectionList: the right pane of the selections mode without widgets, and
// the rules of the current combination that the selection builder shares.
//
// "Выборки" lists every visible context of matrix 1 (hidden ones, such as
// the observation period, are left out); "Текущая выборка" lists the visible
// contexts of the current combination, each with its operator ("И", "ИЛИ")
// and its position "@k". The user adds the selected selection to the
// combination by AND or by OR (asked when the combination has rows),
// deletes a selection from the register or from the combination, renames
// one, empties the combination back to the observation period, and stores
// a combination of two or more as a new selection. A demographic selection
// (flag 0x100) stands in the combination at most once; putting it there
// makes its table of matrix 100 the one the per-100,000 rates use.
//
// The observation period always holds for the whole combination: the
// hidden contexts stand after the visible ones, so that the server's fold
// (the first context, then each further one ANDed or ORed by its flag)
// gives (visible group) AND period, and an OR never admits cards outside
// the period. Storing the combination keeps the count it shows.
//
// Every change is announced to all views (this one included) with a view
// hint through SelectionHost::sendHint.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

class QMimeData;

namespace indicators {
class TreeList;
}
namespace toolkit {
class ProgressController;
class PromptService;
}  // namespace toolkit
namespace ks_client {
class ProgressTarget;
}

namespace analysis {

constexpr long kDemographicFlag = 0x100;

// What the selections mode needs of the program.
struct SelectionHost {
  std::function<IKSDataset*()> dataset;                  // the open register or null
  std::function<void(unsigned)> sendHint;                // to every view
  std::function<void(int)> showStatus;                   // a StatusCode
  std::function<ks_client::ProgressTarget*()> progress;  // the server's progress events; may be empty
  toolkit::ProgressController* abort = nullptr;          // Ctrl+Break during a calculation
  // "Добавить к текущей...": 1 by AND, 2 by OR, 0 cancelled.
  std::function<int()> askAndOr;
  // The rename dialog with the name and the comment: the name typed, or
  // nullopt when cancelled.
  std::function<std::optional<QString>(const QString& name, const QString& comment)> askName;
  // The demographic table in use (record of matrix 100); may be empty, then
  // the list keeps the one it set.
  std::function<int()> populationRecord;
  std::function<void(int)> setPopulationRecord;
  std::function<int()> fontSize;  // the "FontSize" setting; may be empty
};

// The context manager of matrix 1 of the register, or null.
ComPtr<IKSContextManager> PatientContexts(IKSDataset* dataset);

// Appends the context to the current combination with CMF_INCURRENT_AND or
// CMF_INCURRENT_OR and moves the hidden contexts of the combination behind
// the visible ones (see above).
HRESULT AddToCombination(IKSContextManager* contexts, long code, long flag);

// Stores a new context of matrix 1 (the server chooses its code) with its
// comment, under the wait cursor, with the server's progress shown and
// Ctrl+Break; returns its code, or 0 after a failure, which removes the
// half-made context and is reported (an abort only in the status line).
long StoreContext(toolkit::PromptService& prompt, const SelectionHost& host, IKSContextManager* contexts,
                  const QString& name, const QString& formula, const QString& comment);

// The message for a formula that a selection has already.
QString ExistingSelectionText(const QString& name);

// A context of the combination as the combined selection reads it.
struct CombinedContext {
  QString formula;
  QString name;
  QString comment;
  long flags = 0;
};
// The formula, name and comment of a selection that is the combination of
// the given visible contexts, in order: "(((A))&(B))|(C)", "((a) И b) ИЛИ c".
CombinedContext CombineContexts(const std::vector<CombinedContext>& contexts);

// "Выборка - " and the combination of n rows in short form, with the
// operators of rows 2 to n ("И" or "ИЛИ").
QString CombinationCaption(const std::vector<QString>& operators);

// What the buttons allow.
struct SelectionListButtons {
  bool set = false;     // "Установить"
  bool save = false;    // "Сохранить"
  bool clear = false;   // "Очистить"
  bool rename = false;  // "Переименовать"
  bool remove = false;  // "Удалить"
};

class SelectionList {
 public:
  enum Focus { CONTEXTS, CURRENT };

  // The lists must outlive the controller.
  SelectionList(toolkit::PromptService& prompt, SelectionHost host, indicators::TreeList& contexts,
                indicators::TreeList& current);

  void onViewHint(unsigned hint);
  void fillContexts();
  void fillCurrent();
  void updateButtons();

  // A list got the focus, or its selection changed.
  void setFocusList(Focus focus);
  void selectionChanged() { updateButtons(); }
  Focus focusList() const { return focus_; }
  // The list that should take the keyboard focus after an operation.
  std::function<void(Focus)> focusRequested;

  // "Установить" (ask = 0) and the popup's "Добавить по И" (1) and
  // "Добавить по ИЛИ" (2): the selected selection joins the combination;
  // the views get HINT_CURRENT_SELECTION.
  void addSelected(int flag);
  // A row of "Выборки" dropped on "Текущая выборка" joins as "Установить"
  // does; false when the row is no selection.
  bool addRow(int contextsRow);
  void deleteSelected();
  void renameSelected();
  void clearCurrent();
  void saveCurrent();
  // The popup menu of a list with a selected row: (command, text) items.
  std::vector<std::pair<int, QString>> popupItems(Focus list) const;
  void runPopup(int command);

  const SelectionListButtons& buttons() const { return buttons_; }
  QString selectionCaption() const { return selectionCaption_; }
  QString countCaption() const { return countCaption_; }
  // The contexts of the rows of "Текущая выборка", in order.
  const std::vector<long>& currentCodes() const { return currentCodes_; }
  int populationRecord() const { return populationRecord_; }

 private:
  ComPtr<IKSContextManager> contexts() const;
  long codeOfRow(indicators::TreeList& list, int row) const;
  bool addToCurrent(int flag);
  bool saveCurrentAsContext();
  void setDocPopulation(int record);
  int currentRowCount() const { return static_cast<int>(currentCodes_.size()); }
  int contextsRowCount() const;

  toolkit::PromptService& prompt_;
  SelectionHost host_;
  indicators::TreeList& contextsList_;
  indicators::TreeList& currentList_;
  Focus focus_ = CONTEXTS;
  SelectionListButtons buttons_;
  QString selectionCaption_;
  QString countCaption_;
  std::vector<long> currentCodes_;
  int populationRecord_ = 1;
  // The table in use as this list set it, for a host that keeps none.
  int docRecord_ = 1;
};

}  // namespace analysis
