/*
 * Shows an IndicatorTree as a widget and turns keys, presses and drops into changes of that tree.
 * Handlers translate an index to a row number, change the tree through the announcing methods, and
 * tell the owner where the mode asks for it. A model reset makes the view forget its open rows, so
 * reorder and addVariableItems collect them first and reopen them afterwards. Checking a value row
 * in the selection builder runs from toggleCheck through editValueCondition to a dialog, whose
 * answer decides whether the check stays. A registry of living views backs the address carried in
 * a drag payload.
 */
#include "indicators/indicator_tree_view.h"

#include <QApplication>
#include <QDataStream>
#include <QDialog>
#include <QDrag>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QSet>
#include <QStyle>
#include <QStyleOptionViewItem>

#include "com/variant.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

namespace indicators {

// ---- bounds of a condition ------------------------------------------------

namespace {

// Turns each non-digit into a dot before parsing, so "1/2/2020" and "1-2-2020" both reach
// ParseDate as "1.2.2020".
std::optional<double> DateOf(const QString& text) {
  QString s = text;
  for (QChar& c : s)
    if (!c.isDigit()) c = QLatin1Char('.');
  com::DATE d = 0;
  if (FAILED(ParseDate(s.toStdU16String(), &d))) return std::nullopt;
  return d;
}

// OLE dates below 0 count their fraction forwards; make them linear.
double LinearDay(double d) { return d < 0 ? 2 * std::ceil(d) - d : d; }

}  // namespace

// Both texts are private copies that are trimmed, partly rewritten and then returned. A single
// missing bound is allowed: it skips the comparison and comes back as an empty string.
std::optional<std::pair<QString, QString>> CheckRange(int baseType, QString from, QString to) {
  from = from.trimmed();
  to = to.trimmed();
  if (from.isEmpty() && to.isEmpty()) return std::nullopt;
  // Only the low byte picks the kind of bound; flags in the higher bits are dropped.
  int base = baseType & 0xFF;
  if (base == VT_LONG) {
    std::optional<long long> lo, hi;
    for (auto [text, out] : {std::pair{&from, &lo}, std::pair{&to, &hi}}) {
      if (text->isEmpty()) continue;
      _variant_t src(std::u16string_view(text->toStdU16String()));
      _variant_t v;
      // The conversion serves as the check and feeds the comparison; the text itself is returned
      // as typed, apart from the trimming.
      if (FAILED(VariantChangeType(&v, &src, 0, VT_I4))) return std::nullopt;
      *out = v.lVal;
    }
    if (lo && hi && *lo > *hi) return std::nullopt;
  } else if (base == VT_DOUBLE) {
    std::optional<double> lo, hi;
    for (auto [text, out] : {std::pair{&from, &lo}, std::pair{&to, &hi}}) {
      // The replacement is made in the returned text as well, so "2.5" is parsed and handed back
      // as "2,5".
      text->replace(QLatin1Char('.'), QLatin1Char(','));
      if (text->isEmpty()) continue;
      double d = 0;
      if (FAILED(ParseDouble(text->toStdU16String(), &d))) return std::nullopt;
      *out = d;
    }
    if (lo && hi && *lo > *hi) return std::nullopt;
  } else {
    // Every base type other than VT_LONG and VT_DOUBLE is read as a date, and the text is replaced
    // by FormatDate's form of it.
    std::optional<double> lo, hi;
    for (auto [text, out] : {std::pair{&from, &lo}, std::pair{&to, &hi}}) {
      if (text->isEmpty()) continue;
      *out = DateOf(*text);
      if (!*out) return std::nullopt;
      *text = QString::fromStdU16String(FormatDate(**out));
    }
    // Raw values before day 0 would compare wrongly within a day: -1.75 is later than -1.25.
    // LinearDay turns them into -0.25 and -0.75, which restores the order.
    if (lo && hi && LinearDay(*hi) < LinearDay(*lo)) return std::nullopt;
  }
  return std::pair{from, to};
}

// ---- the condition dialogs ------------------------------------------------

namespace {

// Qt closes a popup window on a click outside it, which ends exec() without acceptance, the same
// as Escape.
class ConditionDialog : public QDialog {
 public:
  ConditionDialog() : QDialog(nullptr, Qt::FramelessWindowHint | Qt::Popup) {}
};

}  // namespace

// An empty result stands both for a cancelled dialog and for Enter on an empty field;
// editValueCondition treats the two alike. The widgets belong to the dialog on the stack, so the
// text is read before it goes out of scope.
QString DialogConditionPrompt::askValue(const QPoint& at) {
  ConditionDialog dlg;
  auto* edit = new QLineEdit(&dlg);
  auto* layout = new QHBoxLayout(&dlg);
  layout->setContentsMargins(1, 1, 1, 1);
  layout->addWidget(edit);
  QObject::connect(edit, &QLineEdit::returnPressed, &dlg, &QDialog::accept);
  dlg.move(at);
  return dlg.exec() == QDialog::Accepted ? edit->text() : QString();
}

std::pair<QString, QString> DialogConditionPrompt::askRange(const QPoint& at) {
  ConditionDialog dlg;
  auto* layout = new QHBoxLayout(&dlg);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(new QLabel(QStringLiteral("От"), &dlg));
  auto* from = new QLineEdit(&dlg);
  layout->addWidget(from);
  layout->addWidget(new QLabel(QStringLiteral("До"), &dlg));
  auto* to = new QLineEdit(&dlg);
  layout->addWidget(to);
  // Enter in either field accepts both texts, so one bound can be left empty.
  QObject::connect(from, &QLineEdit::returnPressed, &dlg, &QDialog::accept);
  QObject::connect(to, &QLineEdit::returnPressed, &dlg, &QDialog::accept);
  dlg.move(at);
  if (dlg.exec() != QDialog::Accepted) return {};
  return {from->text(), to->text()};
}

// Without a prompt service the message is dropped.
void DialogConditionPrompt::refused(const QString& text) {
  if (prompt_) prompt_->message(text, toolkit::MessageKind::Warning);
}

// ---- drag payload ---------------------------------------------------------

namespace {
// The set is created on first use. Each view enters itself in its constructor and leaves in its
// destructor, so membership means that the object still exists.
QSet<const IndicatorTreeView*>& LiveTrees() {
  static QSet<const IndicatorTreeView*> trees;
  return trees;
}
}  // namespace

// Writes process id, view address and record index, in the order in which DecodeIndicatorDrag
// reads them. The caller owns the returned object; startDrag passes it on to the QDrag.
QMimeData* EncodeIndicatorDrag(const IndicatorTreeView* tree, int record) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out << static_cast<quint64>(QCoreApplication::applicationPid()) << static_cast<quint64>(reinterpret_cast<quintptr>(tree))
      << static_cast<qint32>(record);
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(kIndicatorRowMime), bytes);
  return data;
}

std::optional<std::pair<IndicatorTreeView*, int>> DecodeIndicatorDrag(const QMimeData* data) {
  if (!data || !data->hasFormat(QString::fromLatin1(kIndicatorRowMime))) return std::nullopt;
  QByteArray bytes = data->data(QString::fromLatin1(kIndicatorRowMime));
  QDataStream in(bytes);
  quint64 pid = 0, address = 0;
  qint32 record = -1;
  in >> pid >> address >> record;
  // An address means something only in the process that wrote it, so the process id is compared
  // before the address is used. A payload that is too short fails the status test.
  if (in.status() != QDataStream::Ok || pid != static_cast<quint64>(QCoreApplication::applicationPid()))
    return std::nullopt;
  // Only a tree that still lives in this process is trusted as a source.
  auto* tree = reinterpret_cast<IndicatorTreeView*>(static_cast<quintptr>(address));
  // The lookup compares the pointer value alone; the view is dereferenced only after it has been
  // found.
  if (!LiveTrees().contains(tree)) return std::nullopt;
  // The source may have been refilled since the payload was written, so the record index is
  // checked against its present size.
  if (record < 0 || record >= static_cast<qint32>(tree->tree().items().size())) return std::nullopt;
  return std::pair{tree, static_cast<int>(record)};
}

// ---- the view -------------------------------------------------------------

IndicatorTreeView::IndicatorTreeView(QWidget* parent) : QTreeView(parent), model_(new IndicatorTreeModel(tree_, this)) {
  LiveTrees().insert(this);
  setModel(model_);
  setUniformRowHeights(true);
  // Double clicks are handled in mouseDoubleClickEvent, which leaves the first row alone; Qt's own
  // toggling would work against it.
  setExpandsOnDoubleClick(false);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setSelectionMode(QAbstractItemView::SingleSelection);
  header()->setSectionsClickable(false);
}

IndicatorTreeView::~IndicatorTreeView() { LiveTrees().remove(this); }

void IndicatorTreeView::showNoteColumn(int width) {
  // This must come first: the header has a section 1 to move only once the model reports two
  // columns.
  model_->setNoteColumn(true);
  // The texts keep column 0 (selection, checks and drags go by it); the
  // notes are only shown first.
  header()->moveSection(header()->visualIndex(1), 0);
  header()->resizeSection(1, width);
  // The last section in visual order is now the text column, so it takes the width that the notes
  // leave.
  header()->setStretchLastSection(true);
}

void IndicatorTreeView::fill(IKSDataset* dataset) {
  if (fontSize_ > 0) {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSize(fontSize_);
    setFont(font);
    setStyleSheet(fontSize_ == 10 ? QStringLiteral("QTreeView::item { height: 16px; }") : QString());
  }
  model_->beginChange();
  IndicatorTreeBuilder builder(tree_, mode_, options_);
  int root = -1;
  try {
    root = builder.fill(dataset);
  } catch (...) {
    // beginChange must be matched even when the builder throws, or the model would stay in the
    // middle of a reset. The exception then goes on to the caller.
    model_->endChange();
    throw;
  }
  model_->endChange();
  // Opening and selecting wait for the end of the reset, which would discard both.
  if (root >= 0) {
    expandRow(root);
    selectRow(root);
  }
}

// The reset closes open rows and drops the current one, and nothing is restored here.
int IndicatorTreeView::addRootItem(const QString& text) {
  model_->beginChange();
  int r = IndicatorTreeBuilder(tree_, mode_, options_).addRootItem(text);
  model_->endChange();
  return r;
}

int IndicatorTreeView::addValueItem(const QString& text, int code, int parentRow) {
  // The count is taken before the insertion because it is the new row's position: with three
  // children the row goes to position 3. The builder call must append exactly this one row, as
  // that is what beginAppend announces.
  int pos = static_cast<int>(tree_.children(parentRow).size());
  model_->beginAppend(parentRow, pos);
  int r = IndicatorTreeBuilder(tree_, mode_, options_).addValueItem(text, code, parentRow);
  model_->endAppend();
  return r;
}

// Collects row numbers, not model indexes, because indexes do not survive a reset.
QSet<int> IndicatorTreeView::expandedRows() const {
  QSet<int> expanded;
  for (int r = 0; r < tree_.rowCount(); ++r)
    if (!tree_.row(r).removed && isExpanded(model_->indexOfRow(r))) expanded.insert(r);
  return expanded;
}

// Works only if the row numbers still mean the same rows after the change. A row that is gone
// gives an invalid index, which expand ignores.
void IndicatorTreeView::restoreExpanded(const QSet<int>& rows) {
  for (int r : rows) expand(model_->indexOfRow(r));
}

// Open rows are carried over the reset, but the current row is not, so a caller that needs a
// selection must set it again.
int IndicatorTreeView::addVariableItems(IKSVariable* variable, IKSPartition* partition, int parentRow, bool addRow) {
  QSet<int> expanded = expandedRows();
  model_->beginChange();
  int r = IndicatorTreeBuilder(tree_, mode_, options_).addVariableItems(variable, partition, parentRow, addRow);
  model_->endChange();
  restoreExpanded(expanded);
  return r;
}

void IndicatorTreeView::removeRow(int row) {
  QModelIndex i = model_->indexOfRow(row);
  // Removing a row twice, or one out of range, ends here, before beginRemove would announce a
  // range without a valid position.
  if (!i.isValid()) return;
  model_->beginRemove(row);
  tree_.removeRow(row);
  model_->endRemove();
}

void IndicatorTreeView::setRowText(int row, const QString& text) {
  tree_.row(row).text = text;
  model_->rowChanged(row);
}

int IndicatorTreeView::selectedRow() const { return IndicatorTreeModel::rowOf(currentIndex()); }

// A row without an index, such as -1, clears the current row.
void IndicatorTreeView::selectRow(int row) {
  QModelIndex i = model_->indexOfRow(row);
  setCurrentIndex(i);
  if (i.isValid()) scrollTo(i);
}

void IndicatorTreeView::expandRow(int row) {
  // The open state is kept twice, in the tree row and in the view, so both are set together.
  tree_.row(row).expanded = true;
  expand(model_->indexOfRow(row));
}

bool IndicatorTreeView::isFirstRow(int row) const {
  return row >= 0 && !tree_.children(-1).empty() && tree_.children(-1).front() == row;
}

// Changes only the record and its display; asking for or clearing a condition is left to the
// callers.
void IndicatorTreeView::setChecked(int row, bool checked) {
  tree_.item(row).checked = checked;
  model_->rowChanged(row);
}

void IndicatorTreeView::toggleCheck(int row) {
  if (row < 0 || !tree_.row(row).hasCheck) return;
  if (tree_.item(row).checked) {
    setChecked(row, false);
    if (mode_ == TREE_MODE_SELECTION_BUILDER) editValueCondition(row, false);
  } else {
    setChecked(row, true);
    // The box is already checked while the dialog is open, and the check is taken back when no
    // valid condition was given.
    if (mode_ == TREE_MODE_SELECTION_BUILDER && !editValueCondition(row, true)) setChecked(row, false);
  }
}

// Descends only into open branches, so leaves under a closed child row keep their checks and
// conditions.
void IndicatorTreeView::uncheckLeaves(int row) {
  for (int c : tree_.children(row)) {
    if (tree_.row(c).children.empty()) {
      if (tree_.row(c).hasCheck) {
        setChecked(c, false);
        if (mode_ == TREE_MODE_SELECTION_BUILDER) editValueCondition(c, false);
      }
    } else if (isExpanded(model_->indexOfRow(c))) {
      uncheckLeaves(c);
    }
  }
}

bool IndicatorTreeView::editValueCondition(int row, bool set) {
  if (mode_ != TREE_MODE_SELECTION_BUILDER) return false;
  int parent = tree_.row(row).parent;
  // A top-level row has no parent variable to take a type from, so its check stands without a
  // condition.
  if (parent < 0) return true;
  IKSVariable* variable = tree_.item(parent).variable();
  com::LONG type = 0, code = 0;
  if (variable) {
    variable->GetType(&type);
    variable->GetCode(&code);
  }
  // These rows take no typed condition: a missing variable, a select type, a function whose code
  // lies in the given range with both ends included, or a value with code 0. True lets the check
  // stand, and the row's text is not touched.
  if (!variable || (type & VT_SELECT) ||
      ((type & VT_FUNCTION) && code >= RegisterCodes::DYN_CREATININE_HIGH &&
       code <= RegisterCodes::DYN_DIAGNOSIS_IN_YEAR) ||
      tree_.item(row).code() == 0)
    return true;
  // The owner is asked about the parent row, since negation applies to the indicator and not to
  // the single value.
  bool negated = owner_ && owner_->treeIsNegated(this, parent);
  const QString no = negated ? QStringLiteral("не ") : QString();
  IndicatorItem& item = tree_.item(row);
  if (!set) {
    setRowText(row, no + QStringLiteral("Значение"));
    item.from.clear();
    item.to.clear();
    return true;
  }
  ConditionPrompt* prompt = conditions_ ? conditions_ : &defaultConditions_;
  QRect rect = visualRect(model_->indexOfRow(row));
  // A string has one value instead of a range; it is stored as the lower bound and is not passed
  // through CheckRange.
  if ((type & 0xFF) == VT_STRING) {
    QString value = prompt->askValue(viewport()->mapToGlobal(rect.topLeft()));
    if (value.isEmpty()) return false;
    setRowText(row, no + value);
    item.from = value;
    return true;
  }
  // Opens at the row's lower edge, so the row stays visible, while the one-value dialog starts at
  // its upper edge.
  auto [from, to] = prompt->askRange(viewport()->mapToGlobal(rect.bottomLeft()));
  auto checked = CheckRange(type, from, to);
  if (!checked) {
    // Two blank texts count as a cancel and pass silently. A message appears only when something
    // was typed, such as 10 and 5 for an integer.
    if (!from.trimmed().isEmpty() || !to.trimmed().isEmpty())
      prompt->refused(QStringLiteral("Неправильно введены значения."));
    return false;
  }
  QString text;
  if (!checked->first.isEmpty() && !checked->second.isEmpty())
    text = QStringLiteral("от %1 до %2").arg(checked->first, checked->second);
  else if (!checked->first.isEmpty())
    text = QStringLiteral("больше или равно %1").arg(checked->first);
  else
    text = QStringLiteral("меньше или равно %1").arg(checked->second);
  setRowText(row, no + text);
  if (!checked->first.isEmpty()) item.from = checked->first;
  if (!checked->second.isEmpty()) item.to = checked->second;
  return true;
}

bool IndicatorTreeView::reorder(int dragged, int target) {
  // Rows move only among siblings; a target under another parent is refused before anything
  // changes.
  if (dragged < 0 || target < 0 || tree_.row(dragged).parent != tree_.row(target).parent) return false;
  int from = tree_.childIndex(dragged);
  // With children A, B, C, D, dropping A on C gives at = 2 and the order B, C, A, D; dropping D on
  // B gives at = 1 and A, D, B, C.
  int at = tree_.childIndex(target);
  // After the target when it lies below, else just before it.
  // With the dragged row taken out, index `at` is just after a target
  // below it and just before a target above it.
  int dest = at;
  QSet<int> expanded = expandedRows();
  model_->beginChange();
  tree_.moveRow(dragged, dest);
  model_->endChange();
  restoreExpanded(expanded);
  selectRow(dragged);
  // A row dropped on itself keeps its position, so the result is false although the row was
  // selected.
  return from != at;
}

void IndicatorTreeView::tellSelection() {
  if (!owner_) return;
  if (mode_ == TREE_MODE_INDICATOR_EDIT || mode_ == TREE_MODE_SELECTION_LIST) owner_->treeSelectionChanged(this);
}

// In the switch, return means the key is used up and break hands it to QTreeView. A leaf's Left
// and Right therefore get Qt's own handling, while on a row with children they never do.
void IndicatorTreeView::keyPressEvent(QKeyEvent* event) {
  int row = selectedRow();
  if (row < 0) {
    event->ignore();
    return;
  }
  QModelIndex index = model_->indexOfRow(row);
  bool hasKids = !tree_.row(row).children.empty();
  bool locked = (options_ & TREE_KEEP_FIRST_OPEN) && isFirstRow(row);
  bool shift = event->modifiers() & Qt::ShiftModifier;
  int key = event->key();
  // In this mode the shifted arrows are used up even on a row with children, where no axis is
  // reported.
  if (shift && (key == Qt::Key_Left || key == Qt::Key_Up || key == Qt::Key_Right) && mode_ == TREE_MODE_TABLES) {
    if (!hasKids && owner_) owner_->treeAddToAxis(this, row, key == Qt::Key_Left ? 1 : key == Qt::Key_Up ? 2 : 3);
    return;
  }
  switch (key) {
    case Qt::Key_Space:
      if (hasKids) {
        if (!locked) {
          bool open = isExpanded(index);
          // Only the closing direction clears checks; opening a row leaves them alone.
          if (open && clearsChecksOnClose()) uncheckLeaves(row);
          setExpanded(index, !open);
          tree_.row(row).expanded = !open;
        }
      } else if ((options_ & (TREE_CHECK_INDICATORS | TREE_CHECK_VALUES)) && tree_.row(row).hasCheck) {
        toggleCheck(row);
      }
      return;
    case Qt::Key_Left:
      if (hasKids) {
        if (!locked && isExpanded(index)) {
          if (clearsChecksOnClose()) uncheckLeaves(row);
          collapse(index);
          tree_.row(row).expanded = false;
        }
        return;
      }
      break;
    case Qt::Key_Right:
      if (hasKids) {
        if (!locked && !isExpanded(index)) {
          expand(index);
          tree_.row(row).expanded = true;
        }
        return;
      }
      break;
    case Qt::Key_Delete:
      if (!(options_ & TREE_DELETE_KEY)) break;
      if (mode_ == TREE_MODE_SELECTION_LIST) {
        if (owner_) owner_->treeDeleteKey(this);
        return;
      } else {
        // Taken before the removal, while the row still has a neighbour above it, and held as a
        // row number because that outlasts the change.
        int previous = IndicatorTreeModel::rowOf(indexAbove(index));
        if (tree_.item(row).object == -1) return;  // heading rows stay
        // The owner is told first, so it can still read the row.
        if (mode_ == TREE_MODE_TABLES && owner_) owner_->treeRowRemoving(this, row);
        removeRow(row);
        if (previous >= 0) selectRow(previous);
        return;
      }
    default: break;
  }
  QTreeView::keyPressEvent(event);
  // Sent after the base class has moved the current row, so the owner reads the new one.
  if (key == Qt::Key_Up || key == Qt::Key_Down) tellSelection();
}

void IndicatorTreeView::mousePressEvent(QMouseEvent* event) {
  clickOnCheck_ = false;
  QModelIndex index = indexAt(event->position().toPoint());
  int row = IndicatorTreeModel::rowOf(index);
  if (event->button() == Qt::LeftButton && row >= 0) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    // The option describes the view and not this index, so the rectangle and the check feature are
    // set by hand before the style is asked for the box.
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
    if (tree_.row(row).hasCheck && box.contains(event->position().toPoint())) {
      // Stays set until the next press, so startDrag can tell that the press began on a check box.
      clickOnCheck_ = true;
      toggleCheck(row);
      // The base class is skipped for a press on the box, so the row has to be made current here.
      setCurrentIndex(index);
      if (owner_ && mode_ == TREE_MODE_SELECTION_BUILDER) owner_->treePressed(this);
      tellSelection();
      return;
    }
    // A press on the expand button of an open row closes it: the checks
    // beneath go first where closing clears them.
    bool onButton = event->position().x() < visualRect(index).x();
    // A press left of the row's rectangle counts as the button: with the rectangle starting at x =
    // 40, a press at 25 does. The base class does the closing afterwards.
    if (onButton && clearsChecksOnClose() && isExpanded(index)) uncheckLeaves(row);
  }
  QTreeView::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) {
    // The base class has already made the pressed row current, so selectedRow is up to date for
    // the owner.
    if (owner_ && mode_ == TREE_MODE_SELECTION_BUILDER) owner_->treePressed(this);
    tellSelection();
  }
}

void IndicatorTreeView::mouseDoubleClickEvent(QMouseEvent* event) {
  // Acts on the current row, which the first press of the double click has set.
  int row = selectedRow();
  if (row < 0 || isFirstRow(row)) return;
  QModelIndex index = model_->indexOfRow(row);
  if (!tree_.row(row).children.empty()) {
    setExpanded(index, !isExpanded(index));
    // Reads the state back from the view, so the tree row records what really happened.
    tree_.row(row).expanded = isExpanded(index);
  }
  event->accept();
}

void IndicatorTreeView::focusInEvent(QFocusEvent* event) {
  QTreeView::focusInEvent(event);
  if (owner_ && mode_ == TREE_MODE_SELECTION_LIST) owner_->treeFocused(this);
}

void IndicatorTreeView::startDrag(Qt::DropActions) {
  int row = selectedRow();
  if (clickOnCheck_ || row < 0 || !tree_.item(row).draggable) return;
  auto* drag = new QDrag(this);
  // Carries the record index and not the row number; dropEvent maps it back with rowOfRecord.
  drag->setMimeData(EncodeIndicatorDrag(this, tree_.row(row).record));
  drag->exec(Qt::CopyAction | Qt::MoveAction);
}

void IndicatorTreeView::dragEnterEvent(QDragEnterEvent* event) {
  auto source = DecodeIndicatorDrag(event->mimeData());
  // Accepts only rows of this same view; rows of another tree are refused here and again in
  // dragMoveEvent and dropEvent.
  if (source && source->first == this)
    event->acceptProposedAction();
  else
    event->ignore();
}

void IndicatorTreeView::dragMoveEvent(QDragMoveEvent* event) {
  auto source = DecodeIndicatorDrag(event->mimeData());
  if (source && source->first == this)
    event->acceptProposedAction();
  else
    event->ignore();
}

void IndicatorTreeView::dropEvent(QDropEvent* event) {
  auto source = DecodeIndicatorDrag(event->mimeData());
  if (!source || source->first != this) {
    event->ignore();
    return;
  }
  int dragged = tree_.rowOfRecord(source->second);
  int target = IndicatorTreeModel::rowOf(indexAt(event->position().toPoint()));
  // A drop on empty space has no target row and moves nothing, but the event is still accepted.
  if (dragged >= 0 && target >= 0) reorder(dragged, target);
  event->setDropAction(Qt::IgnoreAction);  // the move is done here, not by the source
  event->accept();
}

}  // namespace indicators
