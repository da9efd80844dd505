// CellGrid: the editing layer of the program's grids over GridView.
//
// A cell is edited in four steps, each a virtual of the grid that a subclass
// fills in:
//   1. startEditing(index): may refuse the edit (read-only rows, no card);
//   2. validateEdit(index, text): run when the editor is committed (Enter,
//      Tab, a move, a focus-out, commitPending); it accepts, refuses with a
//      message, or asks a Yes/No question;
//   3. the store: the model's setData(index, text, Qt::EditRole); a false
//      answer is a refused store (storeRefused tells the subclass);
//   4. endEditing(index): after a successful store.
// A refused value (a refusal, a No to the question, a refused store) is not
// stored: after the message the cell stays in edit and its editor shows again
// the text the cell had when its editing started (what the model holds now),
// so that the cell never shows a value it does not hold. Escape drops the
// edit. A commit of a text equal to the text the editor started with stores
// nothing.
//
// Every message and question goes through the PromptService. A message shown
// while a commit runs may take the focus from the editor; the second commit
// that the focus-out asks for is ignored, so a focus-out never shows a second
// message or stores behind the user's back.
//
// Keys: processKey(event, inEditor) sees every key press, from the grid and
// from an open editor (before the editor acts on it); a subclass returns true
// for a key it consumed. commitPending() stores the open editor (steps 2-4)
// and closes it; the keys that leave a cell call it first.
//
// Cells by the model's CellKindRole: an edit (the default), static text (can
// be current, cannot be typed into), a masked edit (CellMaskRole holds the Qt
// input mask), or a cell that hosts a window (setCellWidget).
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>
#include <QStyledItemDelegate>

#include "toolkit/grid_view.h"

namespace toolkit {

class PromptService;

enum GridRole : int {
  CellKindRole = Qt::UserRole + 100,  // CellKind as int
  CellMaskRole,                       // QString: the input mask of a masked cell
};

enum class CellKind : int { Edit = 0, Static = 1, Masked = 2, Window = 3 };

// What validating a typed value gives.
struct EditVerdict {
  enum Kind { Accept, Refuse, Ask };
  Kind kind = Accept;
  QString text;  // the message of a refusal, the question to ask
  static EditVerdict accept() { return {}; }
  static EditVerdict refuse(const QString& message) { return {Refuse, message}; }
  static EditVerdict ask(const QString& question) { return {Ask, question}; }
};

class CellGrid;

// The delegate of a CellGrid: editors by cell kind, and the grid's key
// handling ahead of the editor's own.
class CellDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit CellDelegate(CellGrid* grid);
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  // The text an editor holds now.
  static QString editorText(const QWidget* editor);

 protected:
  bool eventFilter(QObject* object, QEvent* event) override;

 private:
  CellGrid* grid_;
};

class CellGrid : public GridView {
  Q_OBJECT
 public:
  CellGrid(PromptService& prompt, QWidget* parent = nullptr);

  PromptService& prompt() const { return prompt_; }

  // Stores the open editor's value (validate, store, end) and closes the
  // editor; false when the value was refused (the editor stays open).
  bool commitPending() override;
  // Drops the open editor without storing.
  void cancelPending();
  bool isEditing() const { return editor_ != nullptr; }
  // The open editor (null when none) and its current text.
  QWidget* editor() const { return editor_; }
  QString editorText() const;
  QModelIndex editingIndex() const { return editingIndex_; }

  // Makes (row, column) a cell that hosts `widget` over `columns` columns
  // (the grid's viewport adopts it); null removes a hosted window.
  void setCellWidget(int row, int column, QWidget* widget, int columns = 1);

  // Column widths in pixels, from column 0.
  void setColumnWidths(const QList<int>& widths);

  // Opens the editor of the current cell, as a typed key would; false when
  // the cell cannot be edited.
  bool editCurrent();

  // Runs the key as the grid handles it (what keyPressEvent does); for the
  // owner's shortcuts and tests.
  bool handleKey(QKeyEvent* event, bool inEditor);

 protected:
  virtual bool startEditing(const QModelIndex& index);
  virtual EditVerdict validateEdit(const QModelIndex& index, const QString& text);
  virtual void endEditing(const QModelIndex& index);
  virtual void storeRefused(const QModelIndex& index);
  virtual bool processKey(QKeyEvent* event, bool inEditor);

  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void commitData(QWidget* editor) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Tab reaches processKey as a key; a focus move that Qt makes itself (a
  // grid hidden while it has the focus) is no key of the user's.
  bool event(QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  // Typing never searches the rows (a read-only cell takes no keys).
  void keyboardSearch(const QString&) override {}

 private:
  friend class CellDelegate;
  // Steps 2 to 4 on the open editor; true when stored (or unchanged).
  bool commitEditor();
  // A refused value: the editor shows the cell's text again.
  void putBack(QWidget* editor);
  void editorCreated(QWidget* editor, const QModelIndex& index);

  PromptService& prompt_;
  QPointer<QWidget> editor_;
  QPersistentModelIndex editingIndex_;
  QString startText_;
  QString storedText_;   // the text stored last from the open editor
  QString lastRefused_;  // the text refused last, until the user changes it
  bool inCommit_ = false;
  bool refused_ = false;
  bool restoring_ = false;
};

}  // namespace toolkit
