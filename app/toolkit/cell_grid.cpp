/*
 * Edits table cells in place, letting a typed text into the model only after the grid's own
 * checks. edit decides whether a cell may open, and the delegate's createEditor then reports the
 * new editor to editorCreated, which records its index and start text. commitData, currentChanged
 * and commitPending all store through commitEditor, which validates, may ask the user, and puts a
 * refused text back. Messages and stores can re-enter the grid through focus changes, so
 * inCommit_, restoring_ and refused_ tell the nested calls to hold still.
 */
#include "toolkit/cell_grid.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>

#include "toolkit/prompt_service.h"

namespace toolkit {

CellDelegate::CellDelegate(CellGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

QWidget* CellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  const auto kind = static_cast<CellKind>(index.data(CellKindRole).toInt());
  if (kind == CellKind::Static || kind == CellKind::Window) return nullptr;
  auto* edit = new QLineEdit(parent);
  edit->setFrame(false);
  // textEdited fires for typing but not for setText, so putBack keeps the remembered refusal,
  // while the same text typed again is checked and reported again.
  connect(edit, &QLineEdit::textEdited, grid_, [grid = grid_] { grid->lastRefused_.clear(); });
  if (kind == CellKind::Masked) edit->setInputMask(index.data(CellMaskRole).toString());
  grid_->editorCreated(edit, index);
  return edit;
}

void CellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* edit = qobject_cast<QLineEdit*>(editor);
  if (!edit) return;
  // Only when the editor opens: a refused value stays as typed.
  if (edit->property("filled").toBool()) return;
  edit->setProperty("filled", true);
  edit->setText(index.data(Qt::EditRole).toString());
  edit->selectAll();
}

void CellDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {
  // The grid stores (CellGrid::commitEditor), after its checks.
}

QString CellDelegate::editorText(const QWidget* editor) {
  if (auto* edit = qobject_cast<const QLineEdit*>(editor)) return edit->text();
  return {};
}

// The grid sees a key before the base filter, which would otherwise handle Enter, Tab and Escape
// itself. True swallows the key.
bool CellDelegate::eventFilter(QObject* object, QEvent* event) {
  if (event->type() == QEvent::KeyPress && object == grid_->editor_) {
    if (grid_->handleKey(static_cast<QKeyEvent*>(event), true)) return true;
  }
  return QStyledItemDelegate::eventFilter(object, event);
}

CellGrid::CellGrid(PromptService& prompt, QWidget* parent) : GridView(parent), prompt_(prompt) {
  setItemDelegate(new CellDelegate(this));
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setAlternatingRowColors(false);
  horizontalHeader()->setStretchLastSection(false);
}

// Default hooks for derived grids: each cell may open, each text is accepted, and no key is taken.
bool CellGrid::startEditing(const QModelIndex&) { return true; }
EditVerdict CellGrid::validateEdit(const QModelIndex&, const QString&) { return EditVerdict::accept(); }
void CellGrid::endEditing(const QModelIndex&) {}
void CellGrid::storeRefused(const QModelIndex&) {}
bool CellGrid::processKey(QKeyEvent*, bool) { return false; }

bool CellGrid::handleKey(QKeyEvent* event, bool inEditor) { return processKey(event, inEditor); }

QString CellGrid::editorText() const { return editor_ ? CellDelegate::editorText(editor_) : QString(); }

bool CellGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  if (!index.isValid() || !model()) return QTableView::edit(index, trigger, event);
  if (editor_ && index == editingIndex_) return QTableView::edit(index, trigger, event);
  // AllEditTriggers marks a direct request, as from editCurrent, and passes whatever triggers the
  // view has set.
  const bool wanted = trigger == AllEditTriggers || (editTriggers() & trigger);
  if (!wanted) return QTableView::edit(index, trigger, event);
  // One editor at a time, and none while a commit is showing its message or storing.
  if (isReadOnly() || editor_ || inCommit_) return false;
  if (!(model()->flags(index) & Qt::ItemIsEditable)) return false;
  const auto kind = static_cast<CellKind>(index.data(CellKindRole).toInt());
  if (kind == CellKind::Static || kind == CellKind::Window) return false;
  if (!startEditing(index)) return false;
  return QTableView::edit(index, trigger, event);
}

bool CellGrid::editCurrent() {
  const QModelIndex index = currentIndex();
  return index.isValid() && edit(index, AllEditTriggers, nullptr);
}

void CellGrid::editorCreated(QWidget* editor, const QModelIndex& index) {
  editor_ = editor;
  editingIndex_ = index;
  startText_ = index.data(Qt::EditRole).toString();
  storedText_ = QString();
  lastRefused_ = QString();
  refused_ = false;
}

// True means that nothing is left to store: no editor, an unchanged text, or a successful store.
// Unchanged text skips the validation, so an old value that would now be refused can still be
// left.
bool CellGrid::commitEditor() {
  if (!editor_) return true;
  if (inCommit_) return false;
  const QModelIndex index = editingIndex_;
  QString text = CellDelegate::editorText(editor_);
  if (!index.isValid()) return true;
  if (text == startText_ || text == storedText_) return true;
  // Guarded, because the message or the store below may delete the editor; putBack then gets null
  // and does nothing.
  QPointer<QWidget> editor = editor_;
  // The same refused text again (a focus-out after the message, then the
  // click that caused it): refused without a second message.
  if (!lastRefused_.isNull() && text == lastRefused_) {
    putBack(editor);
    return false;
  }
  // The message box takes the focus from the editor. While this is set, the commitData and
  // closeEditor calls that result are ignored.
  inCommit_ = true;
  const EditVerdict verdict = validateEdit(index, text);
  bool accepted = verdict.kind == EditVerdict::Accept;
  if (verdict.kind == EditVerdict::Refuse) {
    prompt_.message(verdict.text, MessageKind::Error);
  } else if (verdict.kind == EditVerdict::Ask) {
    accepted = prompt_.ask(verdict.text, Buttons::YesNo) == Answer::Yes;
  }
  bool stored = false;
  if (accepted) {
    stored = model()->setData(index, text, Qt::EditRole);
    if (!stored) storeRefused(index);
  }
  inCommit_ = false;
  // A refusal, a "no" to the question and a store the model rejects all end here.
  if (!stored) {
    lastRefused_ = text;
    putBack(editor);
    return false;
  }
  lastRefused_ = QString();
  storedText_ = text;
  // The model may hold the value in another form. If "5" is stored as "05", storedText_ is "5" and
  // startText_ "05", and a second commit takes either as unchanged.
  startText_ = index.data(Qt::EditRole).toString();
  endEditing(index);
  return true;
}

void CellGrid::putBack(QWidget* editor) {
  if (!editor) return;
  // What the cell holds now: the text its editing started with, or what the
  // refusal left in it (a check that also empties the cell). A store that
  // reset the model has released the index; the start text stands then.
  const QString kept = editingIndex_.isValid() ? editingIndex_.data(Qt::EditRole).toString() : startText_;
  // The restored text becomes the start text, so committing it without further typing passes
  // without a check.
  startText_ = kept;
  if (auto* line = qobject_cast<QLineEdit*>(editor)) {
    line->setText(kept);
    line->selectAll();
  }
  editor->setFocus();
}

void CellGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  if (editor_ && !restoring_ && !inCommit_ && current != editingIndex_) {
    if (!commitEditor()) {
      // The refused value keeps its cell current and in edit.
      restoring_ = true;
      // Calls currentChanged again for the way back; restoring_ sends that nested call straight to
      // the base class.
      selectionModel()->setCurrentIndex(editingIndex_, QItemSelectionModel::NoUpdate);
      restoring_ = false;
      if (editor_) editor_->setFocus();
      return;
    }
  }
  QTableView::currentChanged(current, previous);
}

void CellGrid::commitData(QWidget* editor) {
  if (editor != editor_ || inCommit_ || restoring_) return;
  // Kept for closeEditor, which the delegate requests right after the commit and which must then
  // leave the editor open.
  refused_ = !commitEditor();
}

void CellGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  if (editor != editor_) {
    QTableView::closeEditor(editor, hint);
    return;
  }
  // A focus-out during a message of our own: the editor stays.
  if (inCommit_) return;
  // A revert, as with Escape, closes the editor even after a refusal.
  if (refused_ && hint != QAbstractItemDelegate::RevertModelCache) {
    refused_ = false;
    if (editor_) editor_->setFocus();
    return;
  }
  refused_ = false;
  // Forgotten before the base class closes it, so a late focus-out commit no longer matches
  // editor_ and is ignored.
  editor_ = nullptr;
  editingIndex_ = QPersistentModelIndex();
  // The grid moves itself after Enter and Tab (processKey): the editor only
  // closes here.
  QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
}

bool CellGrid::commitPending() {
  if (!editor_) return true;
  if (inCommit_) return false;
  if (!commitEditor()) return false;
  QWidget* editor = editor_;
  // A model reset during the store (a grid that shows its data anew) has
  // released the editor already, and the edited index with it.
  const bool released = !editingIndex_.isValid();
  editor_ = nullptr;
  editingIndex_ = QPersistentModelIndex();
  if (editor && !released) QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
  setFocus();
  return true;
}

// Drops the typed text without a check; during a commit it does nothing.
void CellGrid::cancelPending() {
  if (!editor_ || inCommit_) return;
  QWidget* editor = editor_;
  editor_ = nullptr;
  editingIndex_ = QPersistentModelIndex();
  QTableView::closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
}

bool CellGrid::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Handled here because QWidget::event turns Tab into a focus change before keyPressEvent is
    // reached.
    if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
        !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) && processKey(key, false)) {
      key->accept();
      return true;
    }
  }
  return GridView::event(event);
}

// Skips the item view's version, which would move between cells, so a Tab that processKey leaves
// alone goes on to the next widget.
bool CellGrid::focusNextPrevChild(bool next) { return QWidget::focusNextPrevChild(next); }

void CellGrid::keyPressEvent(QKeyEvent* event) {
  if (processKey(event, false)) {
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}

void CellGrid::setCellWidget(int row, int column, QWidget* widget, int columns) {
  const QModelIndex index = model() ? model()->index(row, column) : QModelIndex();
  if (!index.isValid()) return;
  // With columns of 1 the span is touched only where an earlier, wider one has to shrink back to a
  // single cell.
  if (columns > 1 || columnSpan(row, column) > 1) setSpan(row, column, 1, std::max(1, columns));
  setIndexWidget(index, widget);
}

void CellGrid::setColumnWidths(const QList<int>& widths) {
  for (int c = 0; c < widths.size(); ++c) setColumnWidth(c, widths[c]);
}

}  // namespace toolkit
