/*
 * Keeps a sorted, selectable snapshot of an indicator's value dictionary and applies additions,
 * renames, removals and merges to the server's variable and to the snapshot together. The
 * controller does the work and talks to the user through the prompt service; the dialog is a view
 * over it. load() must run before the entries can be used, and the dialog does this in its
 * constructor. Before a delete or a merge the dialog pushes the list's selection into the
 * controller, and after every operation it rebuilds the list from the entries. Entries are tied to
 * list items by value code, because positions change with each insertion, rename or removal.
 */
#include "indicators/values_dict.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>
#include <algorithm>

#include "com/bstr.h"
#include "com/unknown.h"
#include "common/modes_hints_rights.h"
#include "indicators/indicator_tree.h"
#include "ks_client/errors.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"
#include "toolkit/prompt_service.h"
#include "toolkit/wait_cursor.h"

namespace indicators {

namespace {

// The value flag of the standard values of the register: they are never
// removed, and a merge keeps them under their own name.
constexpr com::LONG kValueLockRemove = RegisterCodes::VALUE_LOCK_REMOVE;

// The result combines a base type in the low byte with flags such as VT_SELECT and VT_MULTI_DATA,
// so callers mask it before comparing. It is 0 if the call writes nothing.
long TypeOf(IKSVariable* v) {
  com::LONG t = 0;
  v->GetType(&t);
  return t;
}

// The shown text of a dictionary value; dates as dates.
QString ShownText(const VARIANT& value, long type) {
  // The mask drops the flags and leaves the base type. A date dictionary may hand over a plain
  // number, as addNew() does: 1 becomes the date 31.12.1899.
  if ((type & 0xFF) == VT_DATETIME && value.vt != VT_DATE) {
    _variant_t date;
    HRESULT hr = VariantChangeType(&date, &value, 0, VT_DATE);
    // Nothing in this class catches this, so it leaves load() or addNew() and reaches their
    // caller.
    if (FAILED(hr)) throw ks_client::ServerError(hr);
    return ValueText(date);
  }
  return ValueText(value);
}

}  // namespace

ValuesDictController::ValuesDictController(toolkit::PromptService& prompt, IKSVariable* variable, QString indicatorName,
                                           int rights, MergeNamePrompt askMergeName)
    : prompt_(prompt),
      variable_(variable),
      name_(std::move(indicatorName)),
      rights_(rights),
      askMergeName_(std::move(askMergeName)) {}

// Rights of 0 mean no restriction. Otherwise the merge bit itself is required; the right to edit
// indicators alone does not include it.
bool ValuesDictController::mergeAllowed() const { return rights_ == 0 || (rights_ & shell::RIGHTS_MERGE_VALUES); }

// Replaces the snapshot with the dictionary as it is now. Selection flags are lost, and without a
// variable the list is left empty.
void ValuesDictController::load() {
  entries_.clear();
  if (!variable_) return;
  long type = TypeOf(variable_);
  com::LONG code = 0;
  _variant_t value;
  _bstr_t formula;
  HRESULT hr = variable_->GetFirstValue(&code, &value, formula.GetAddress());
  // The end of the dictionary and an error both stop the walk, since anything other than S_OK ends
  // it.
  while (hr == S_OK) {
    entries_.push_back({code, ShownText(value, type), false});
    // The variant is reused for the next call, so the string of the previous value has to be
    // released first.
    value.Clear();
    hr = variable_->GetNextValue(&code, &value, formula.GetAddress());
  }
  // Values that differ only in case count as equal here and stay in dictionary order, which the
  // stable sort guarantees.
  std::stable_sort(entries_.begin(), entries_.end(), [](const ValueEntry& a, const ValueEntry& b) {
    return QString::compare(a.text, b.text, Qt::CaseInsensitive) < 0;
  });
}

// Needs entries_ sorted by the same comparison as in load(); change one and the other must follow.
// A new entry goes after those that compare equal.
void ValuesDictController::insertSorted(ValueEntry entry) {
  auto at = std::upper_bound(entries_.begin(), entries_.end(), entry, [](const ValueEntry& a, const ValueEntry& b) {
    return QString::compare(a.text, b.text, Qt::CaseInsensitive) < 0;
  });
  entries_.insert(at, std::move(entry));
}

// A code that is not among the entries is ignored.
void ValuesDictController::setSelected(long code, bool selected) {
  for (ValueEntry& e : entries_)
    if (e.code == code) e.selected = selected;
}

// Also clears the flag of everything not listed, so an empty list deselects all values.
void ValuesDictController::selectOnly(const std::vector<long>& codes) {
  for (ValueEntry& e : entries_) e.selected = std::find(codes.begin(), codes.end(), e.code) != codes.end();
}

int ValuesDictController::firstSelected() const { return nextSelected(-1); }

// Takes and returns positions, not codes, with -1 for "none"; starting from -1 finds the first
// one. Once an entry is erased, positions held by the caller are out of date and the search has to
// start over.
int ValuesDictController::nextSelected(int after) const {
  for (int i = after + 1; i < static_cast<int>(entries_.size()); ++i)
    if (entries_[i].selected) return i;
  return -1;
}

// Without a variable, or when the flags can't be read, the value counts as unprotected.
bool ValuesDictController::isProtected(long code) const {
  com::LONG flags = 0;
  return variable_ && variable_->GetValuesFlags(code, &flags) == S_OK && flags == kValueLockRemove;
}

QString ValuesDictController::serverText(long hr) const { return shell::GetServerErrorText(static_cast<HRESULT>(hr)); }

// Shows the operation's own text and, on a second line, the server's explanation of the code. When
// the server has no text for it, the first line stands alone.
void ValuesDictController::refuse(const QString& text, long hr) {
  QString why = serverText(hr);
  prompt_.message(why.isEmpty() ? text : text + QLatin1Char('\n') + why, toolkit::MessageKind::Warning);
}

// Finds the smallest free number in one walk over the dictionary. Values 1, 2 and 4 give a count
// of 3 and marks for 1 to 4; 3 stays unmarked and is returned. Text dictionaries get it after the
// prefix, others as an integer.
_variant_t ValuesDictController::nextNewValue() const {
  long type = TypeOf(variable_);
  bool text = (type & 0xFF) == VT_STRING;
  static const std::u16string prefix = u"Новое значение";
  com::LONG count = 0;
  variable_->GetValuesCount(&count);
  // The first free n is at most count + 1: one mark per candidate.
  std::vector<bool> taken(static_cast<size_t>(std::max<com::LONG>(count, 0)) + 2, false);
  // Numbers outside the range are dropped: with count values, at least one of 1 to count + 1 stays
  // free, so larger ones can't affect the result.
  auto mark = [&](long long n) {
    if (n >= 1 && n < static_cast<long long>(taken.size())) taken[static_cast<size_t>(n)] = true;
  };
  com::LONG code = 0;
  _variant_t value;
  _bstr_t formula;
  HRESULT hr = variable_->GetFirstValue(&code, &value, formula.GetAddress());
  while (hr == S_OK) {
    if (text) {
      // Only texts "<prefix><decimal n>" can take a candidate; they are
      // compared in place, without copies.
      if (value.vt == VT_BSTR && value.bstrVal) {
        std::u16string_view s(value.bstrVal, SysStringLen(value.bstrVal));
        // A leading zero is passed over because generated names never have one: "Новое значение01"
        // does not occupy the name with 1.
        if (s.size() > prefix.size() && s.substr(0, prefix.size()) == prefix && s[prefix.size()] != u'0') {
          long long n = 0;
          bool digits = true;
          for (char16_t ch : s.substr(prefix.size())) {
            // The limit stops long digit strings before n can overflow. A name with such a number
            // is treated like one without a number and marks nothing.
            if (ch < u'0' || ch > u'9' || n > 1000000000LL) {
              digits = false;
              break;
            }
            n = n * 10 + (ch - u'0');
          }
          if (digits) mark(n);
        }
      }
    } else if (value.vt == VT_I4) {
      mark(value.lVal);
    } else {
      _variant_t n;
      // Handles dates and other stored types: a date turns into its day number, so 31.12.1899
      // marks 1.
      HRESULT c = VariantChangeType(&n, &value, 0, VT_I4);
      if (FAILED(c)) throw ks_client::ServerError(c);
      mark(n.lVal);
    }
    hr = variable_->GetNextValue(&code, &value, formula.GetAddress());
  }
  long n = 1;
  while (n < static_cast<long>(taken.size()) && taken[static_cast<size_t>(n)]) ++n;
  if (text) return _variant_t(std::u16string_view(QStringLiteral("Новое значение%1").arg(n).toStdU16String()));
  // Date dictionaries get an integer too; ShownText() turns it into a date for the list.
  return _variant_t(static_cast<com::LONG>(n), VT_I4);
}

// Returns the code of the new value, or nothing if the user did not answer Yes or the server
// refused. The list changes only after the server has accepted the value.
std::optional<long> ValuesDictController::addNew() {
  if (!variable_) return std::nullopt;
  if (prompt_.ask(QStringLiteral("Вы уверены, что хотите добавить новое значение?"), toolkit::Buttons::YesNo) !=
      toolkit::Answer::Yes)
    return std::nullopt;
  _variant_t value = nextNewValue();
  com::LONG code = 0;
  HRESULT hr = variable_->AddValue(value, &code);
  // Both conditions are needed, because a code of 0 means no value was created even if the call
  // reports success.
  if (hr != S_OK || code == 0) {
    refuse(QStringLiteral("Невозможно добавить значение."), hr);
    return std::nullopt;
  }
  // Inserting in place instead of loading again preserves the selection of the other entries.
  insertSorted({code, ShownText(value, TypeOf(variable_)), false});
  return code;
}

// Empty text and protected values are turned down without a message; a duplicate or a server error
// is reported. On success the entry moves to its new place in the order.
bool ValuesDictController::rename(long code, const QString& text) {
  if (text.isEmpty() || !variable_ || isProtected(code)) return false;
  com::LONG found = 0;
  // The search covers the whole dictionary, the value being renamed included, so passing its
  // current text also ends in the "already exists" message.
  variable_->FindValue(ks_client::Text(text.toStdU16String()), &found);
  if (found != 0) {
    prompt_.message(QStringLiteral("Значение '%1' уже существует для показателя '%2'.").arg(text, name_),
                    toolkit::MessageKind::Warning);
    return false;
  }
  HRESULT hr = variable_->SetValue(code, ks_client::Text(text.toStdU16String()));
  if (hr != S_OK) {
    refuse(QStringLiteral("Ошибка при установке значения '%1' в показателе '%2'.").arg(text, name_), hr);
    return false;
  }
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ValueEntry& e) { return e.code == code; });
  if (it != entries_.end()) {
    // Copied before the erase, which invalidates the iterator. The copy carries the selection flag
    // along to the new position.
    ValueEntry e = *it;
    entries_.erase(it);
    e.text = text;
    insertSorted(e);
  }
  return true;
}

// Asks the records one by one from 1 and stops at the first that holds the code, so a value that
// is not in use costs a call for every record. If the matrix can't be reached, the answer is no.
bool ValuesDictController::recordsHold(long code) const {
  ComPtr<IKSMatrix> matrix;
  if (variable_->GetParent(matrix.Put()) != S_OK || !matrix) return false;
  com::LONG count = 0;
  matrix->GetRecordsCount(&count);
  // HaveData() is given the code as text, for instance "7", not as a number; the merge does the
  // same.
  _variant_t codeText = ks_client::Text(std::to_string(code));
  for (com::LONG r = 1; r <= count; ++r) {
    com::LONG holds = 0;
    if (variable_->HaveData(r, codeText, &holds) == S_OK && holds) return true;
  }
  return false;
}

// Works in two passes. The first checks the whole selection and collects the names, so one
// protected value stops the deletion before anything is asked or removed. The second removes value
// by value, with further questions where the value or the variable is in use.
void ValuesDictController::removeSelected() {
  if (!variable_) return;
  if (firstSelected() < 0) {
    prompt_.message(QStringLiteral("Не выбрано значений для удаления."));
    return;
  }
  QStringList quoted;
  for (int i = firstSelected(); i >= 0; i = nextSelected(i)) {
    if (isProtected(entries_[i].code)) {
      prompt_.message(QStringLiteral("Значение '%1' запрещено для удаления.").arg(entries_[i].text),
                      toolkit::MessageKind::Warning);
      return;
    }
    quoted << QLatin1Char('\'') + entries_[i].text + QLatin1Char('\'');
  }
  QString question = quoted.size() == 1
                         ? QStringLiteral("Вы действительно хотите удалить значение %1?").arg(quoted.front())
                         : QStringLiteral("Вы действительно хотите удалить значения %1?").arg(quoted.join(QStringLiteral(", ")));
  if (prompt_.ask(question, toolkit::Buttons::YesNo) != toolkit::Answer::Yes) return;
  int i = firstSelected();
  while (i >= 0) {
    ValueEntry entry = entries_[i];
    com::LONG used = 0;
    variable_->IsUsed(&used);
    // Asked again for each value. Anything but Ok ends the whole deletion, while values removed up
    // to that point stay removed.
    if (used &&
        prompt_.ask(QStringLiteral("Переменная, значения которой вы хотите удалить, используется при вычислениях. "
                                   "После удаления возможны ошибки при формировании выборок."),
                    toolkit::Buttons::OkCancel) != toolkit::Answer::Ok)
      return;
    // The second question appears only when some record holds the value. Any answer but Yes skips
    // this value, leaves it selected and goes on with the next.
    if (recordsHold(entry.code) &&
        prompt_.ask(QStringLiteral("Значение '%1' используется в данных. При его удалении эти данные будут потеряны. "
                                   "Удалить значение?")
                        .arg(entry.text),
                    toolkit::Buttons::YesNo) != toolkit::Answer::Yes) {
      i = nextSelected(i);
      continue;
    }
    HRESULT hr = variable_->RemoveValue(entry.code);
    if (hr != S_OK) {
      refuse(QStringLiteral("Значение '%1' удалить не удалось.").arg(entry.text), hr);
      i = nextSelected(i);
      continue;
    }
    // The erase shifts later entries down, so the position is no longer valid and the search
    // restarts. The loop still ends, since each restart follows a removal.
    entries_.erase(entries_.begin() + i);
    // A value kept by a No earlier is offered again.
    i = firstSelected();
  }
}

// Merges the selected values into one in four stages: choose the surviving value and its name,
// move the records to its code, remove the other values, rename the survivor. Nothing is changed
// until the name is settled, so cancelling leaves both the data and the dictionary as they were.
void ValuesDictController::mergeSelected() {
  if (!variable_ || !mergeAllowed()) return;
  int first = firstSelected();
  if (first < 0) {
    prompt_.message(QStringLiteral("Не выбрано значений для объединения."));
    return;
  }
  if (nextSelected(first) < 0) {
    prompt_.message(QStringLiteral("Выбрано только одно значение."));
    return;
  }
  // Position of the one protected value in the selection. A second one makes the merge impossible,
  // because all but one of the values have to be removed.
  int kept = -1;
  for (int i = first; i >= 0; i = nextSelected(i)) {
    if (!isProtected(entries_[i].code)) continue;
    if (kept >= 0) {
      prompt_.message(
          QStringLiteral("Более одного из выбранных значений запрещено для удаления. Объединение невозможно."),
          toolkit::MessageKind::Warning);
      return;
    }
    kept = i;
  }
  QString name;
  if (kept >= 0) {
    if (prompt_.ask(QStringLiteral("Значение '%1' запрещено для удаления. Объединение возможно только под этим именем.")
                        .arg(entries_[kept].text),
                    toolkit::Buttons::OkCancel) != toolkit::Answer::Ok)
      return;
    name = entries_[kept].text;
  } else {
    // The text of the first selected value is offered as the preset. Without a callback there is
    // no name, and the merge ends here.
    std::optional<QString> typed = askMergeName_ ? askMergeName_(entries_[first].text) : std::nullopt;
    if (!typed) return;
    name = typed->trimmed();
    if (name.isEmpty()) return;
    // With no protected value the first selected entry survives; the typed name affects its text,
    // not which code is kept.
    kept = first;
  }
  toolkit::WaitCursor wait;
  // The code is remembered because the position in kept stops being valid once entries are erased.
  const long keptCode = entries_[kept].code;
  std::vector<long> codes;
  for (int i = first; i >= 0; i = nextSelected(i)) codes.push_back(entries_[i].code);
  ComPtr<IKSMatrix> matrix;
  com::LONG count = 0;
  // If the matrix can't be reached, count stays 0 and the record loop does nothing. The records
  // must be moved before the values are removed, since removing a value loses the data that refers
  // to it.
  if (variable_->GetParent(matrix.Put()) == S_OK && matrix) matrix->GetRecordsCount(&count);
  bool multi = (TypeOf(variable_) & VT_MULTI_DATA) != 0;
  for (com::LONG r = 1; r <= count; ++r) {
    _variant_t data;
    // Records without data are skipped, so the merge gives no value to an empty card.
    if (variable_->GetDataByIndex(r, 1, &data) != S_OK || data.vt == VT_EMPTY) continue;
    if (!multi) {
      _variant_t n;
      if (FAILED(VariantChangeType(&n, &data, 0, VT_I4))) continue;
      // Records that already hold the kept code are not written again.
      if (std::find(codes.begin(), codes.end(), n.lVal) != codes.end() && n.lVal != keptCode)
        variable_->SetData(r, ks_client::Long(keptCode));
    } else {
      bool removed = false;
      // The kept code is taken out along with the others and added back once below, which prevents
      // duplicates: merging 5 and 7 in a card with 5, 7, 9 leaves 9, 5.
      for (long c : codes) {
        _variant_t codeText = ks_client::Text(std::to_string(c));
        com::LONG holds = 0;
        if (variable_->HaveData(r, codeText, &holds) == S_OK && holds && variable_->RemoveData(r, codeText) == S_OK)
          removed = true;
      }
      // A record that held none of the merged values must not receive the kept one.
      if (removed) variable_->AddData(r, ks_client::Long(keptCode));
    }
  }
  // The other values go first, so that the merged name may be the text of
  // one of them; the kept value is renamed last.
  int i = firstSelected();
  while (i >= 0) {
    // The kept entry is still selected, so each new search meets it again and has to step over it.
    if (entries_[i].code == keptCode) {
      i = nextSelected(i);
      continue;
    }
    HRESULT hr = variable_->RemoveValue(entries_[i].code);
    if (hr != S_OK) {
      refuse(QStringLiteral("Значение '%1' удалить не удалось.").arg(entries_[i].text), hr);
      // A value the server refuses to remove stays in the list and selected, and the merge
      // continues with the rest.
      i = nextSelected(i);
      continue;
    }
    entries_.erase(entries_.begin() + i);
    i = firstSelected();
  }
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ValueEntry& e) { return e.code == keptCode; });
  // When the name is unchanged there is nothing to write. This is also the case for a protected
  // survivor, whose own text was taken as the name.
  if (it != entries_.end() && it->text != name) {
    HRESULT hr = variable_->SetValue(keptCode, ks_client::Text(name.toStdU16String()));
    if (hr != S_OK) {
      refuse(QStringLiteral("Ошибка при установке значения '%1' в показателе '%2'.").arg(name, name_), hr);
      // Only the rename is given up here; the records already moved and the values already removed
      // stay that way.
      return;
    }
    ValueEntry e = *it;
    entries_.erase(it);
    e.text = name;
    insertSorted(e);
  }
}

// ---- the dialog -------------------------------------------------------------

ValuesDictDialog::ValuesDictDialog(toolkit::PromptService& prompt, IKSVariable* variable, const QString& indicatorName,
                                   int rights, QWidget* parent)
    : QDialog(parent),
      controller_(prompt, variable, indicatorName, rights, [this](const QString& preset) -> std::optional<QString> {
        // A prompt set through setMergeNamePrompt() replaces the input dialog. It is looked up at
        // the time of the merge, so it can be set after construction.
        if (mergeName_) return mergeName_(preset);
        bool ok = false;
        QString text = QInputDialog::getText(this, QStringLiteral("Объединение выделенных значений"),
                                             QStringLiteral("Название объединенных значений:"), QLineEdit::Normal,
                                             preset, &ok);
        return ok ? std::optional<QString>(text) : std::nullopt;
      }) {
  setWindowTitle(QStringLiteral("Значения показателя"));
  name_ = new QLineEdit(indicatorName, this);
  name_->setReadOnly(true);
  list_ = new QListWidget(this);
  list_->setViewMode(QListView::ListMode);
  list_->setFlow(QListView::TopToBottom);
  list_->setWrapping(true);
  list_->setResizeMode(QListView::Adjust);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Editing starts with the platform's edit key or a click on an item that is already selected; a
  // double click is not among the triggers.
  list_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  new_ = new QPushButton(QStringLiteral("Новое"), this);
  delete_ = new QPushButton(QStringLiteral("Удалить"), this);
  merge_ = new QPushButton(QStringLiteral("Объединить..."), this);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Название показателя"), this));
  layout->addWidget(name_);
  layout->addWidget(new QLabel(QStringLiteral("Список значений:"), this));
  auto* row = new QHBoxLayout;
  row->addWidget(list_, 1);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(new_);
  buttons->addWidget(delete_);
  buttons->addWidget(merge_);
  buttons->addStretch(1);
  buttons->addWidget(close);
  row->addLayout(buttons);
  layout->addLayout(row, 1);
  resize(560, 340);

  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(new_, &QPushButton::clicked, this, [this] {
    std::optional<long> code = controller_.addNew();
    // The rebuild creates new items, so the added value is then found by its code and not by a
    // remembered item or row.
    reload();
    if (code) {
      for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->data(Qt::UserRole).toLongLong() == *code) list_->setCurrentRow(i);
    }
  });
  connect(delete_, &QPushButton::clicked, this, [this] {
    // The controller acts on its own flags, so the list's selection has to be copied into it
    // first; the merge button does the same.
    pushSelection();
    controller_.removeSelected();
    reload();
  });
  connect(merge_, &QPushButton::clicked, this, [this] {
    pushSelection();
    controller_.mergeSelected();
    reload();
  });
  connect(list_, &QListWidget::itemChanged, this, &ValuesDictDialog::itemChanged);

  // The entries must be loaded before the first rebuild, which reads them to create the items.
  controller_.load();
  merge_->setEnabled(controller_.mergeAllowed());
  reload();
}

ValuesDictDialog::~ValuesDictDialog() = default;

// Copies the selection of every item, deselected ones too, so flags left from an earlier operation
// are overwritten.
void ValuesDictDialog::pushSelection() {
  for (int i = 0; i < list_->count(); ++i)
    controller_.setSelected(list_->item(i)->data(Qt::UserRole).toLongLong(), list_->item(i)->isSelected());
}

void ValuesDictDialog::reload() {
  // Creating items and setting their data, flags and text can emit itemChanged; the flag keeps
  // those signals from being taken for a user's edit.
  reloading_ = true;
  list_->clear();
  for (const ValueEntry& e : controller_.entries()) {
    // Passing the list as parent inserts the item at once and makes the list its owner. It has to
    // be in the list before setSelected() below can work.
    auto* item = new QListWidgetItem(e.text, list_);
    item->setData(Qt::UserRole, static_cast<qlonglong>(e.code));
    Qt::ItemFlags flags = item->flags();
    // Protected values can't be renamed: editing them never starts.
    if (controller_.canRename(e.code))
      flags |= Qt::ItemIsEditable;
    else
      flags &= ~Qt::ItemIsEditable;
    item->setFlags(flags);
    item->setSelected(e.selected);
  }
  reloading_ = false;
}

// Reacts to a finished edit by queuing the rename. Code and text are copied now, because the item
// may be deleted by a rebuild before the queued call runs.
void ValuesDictDialog::itemChanged(QListWidgetItem* item) {
  if (reloading_) return;
  long code = item->data(Qt::UserRole).toLongLong();
  QString text = item->text();
  // The item's editor is still committing: the list is rebuilt after it.
  QMetaObject::invokeMethod(
      this,
      [this, code, text] {
        // Saves the current selection first, since the rebuild below restores it from the
        // controller's flags.
        pushSelection();
        controller_.rename(code, text);
        // The list shows the dictionary as it now is: the new text, or the
        // old one after a refusal.
        reload();
      },
      Qt::QueuedConnection);
}

}  // namespace indicators
