/*
 * Decides when a card text dialog is shown, builds that dialog and turns the way it was closed
 * into a number. The command functions collect their text through the card rules, hand it to
 * whichever TextDialogs they were given and interpret the answer, so they touch no widget
 * themselves. The real implementation runs a modal CardTextDialog, the scripted one pops prepared
 * answers. The key hook stands apart and serves a single number edit.
 */
#include "card_entry/card_dialogs.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "card_entry/card_rules.h"
#include "card_entry/entry_helpers.h"
#include "schema/register_codes.h"

namespace card_entry {

void ShowMissingFields(IKSDataset* dataset, long record, TextDialogs& dialogs) {
  dialogs.show(TextDialogKind::MandatoryStatistics, MissingFieldsText(dataset, record));
}

void ShowMandatoryStatistics(IKSDataset* dataset, TextDialogs& dialogs) {
  // MandatoryStatistics returns an empty string without the patients matrix, so this test keeps an
  // empty dialog from opening.
  if (!GetDatasetMatrix(dataset, RegisterCodes::MATRIX_PATIENTS)) return;
  dialogs.show(TextDialogKind::MandatoryStatistics, MandatoryStatistics(dataset));
}

bool AskNewCardFields(IKSDataset* dataset, long record, TextDialogs& dialogs) {
  QString list;
  if (ListMissingFields(dataset, record, &list)) return false;
  // Esc and the close box also answer 2, so they return true just as the second button does.
  return dialogs.show(TextDialogKind::MissingFields, list) == 2;
}

int AskCardFields(IKSDataset* dataset, long record, TextDialogs& dialogs) {
  QString list;
  if (ListMissingFields(dataset, record, &list)) return -1;
  // Folds each answer other than 1 into 2, which leaves -1 free to mean that no dialog was shown.
  return dialogs.show(TextDialogKind::MissingFieldsSkip, list) == 1 ? 1 : 2;
}

CardTextDialog::CardTextDialog(TextDialogKind kind, const QString& text, QWidget* parent) : QDialog(parent) {
  auto* layout = new QVBoxLayout(this);
  QString first, second, note, hint;
  switch (kind) {
    case TextDialogKind::MandatoryStatistics:
      setWindowTitle(QStringLiteral("Статистика ввода обязательных данных"));
      first = QStringLiteral("OK");
      break;
    case TextDialogKind::MissingFields:
      setWindowTitle(QStringLiteral("Незаполненные обязательные поля"));
      first = QStringLiteral("Заполнить");
      second = QStringLiteral("Удалить");
      note = QStringLiteral(
          "Заполните не введенные обязательные показатели.\n Без них карта не может быть введена в базу данных.");
      hint = QStringLiteral("Заполнить - продолжить заполнение карты.\n Удалить - удалить документ.");
      break;
    case TextDialogKind::MissingFieldsSkip:
      setWindowTitle(QStringLiteral("Незаполненные обязательные поля"));
      first = QStringLiteral("Заполнить");
      second = QStringLiteral("Пропустить");
      note = QStringLiteral("Заполните не введенные обязательные показатели.");
      hint = QStringLiteral("Заполнить - продолжить заполнение карты.\n Пропустить - перейти к следующей карте.");
      break;
  }
  if (!note.isEmpty()) layout->addWidget(new QLabel(note, this));
  auto* edit = new QPlainTextEdit(this);
  // text() finds the edit by this name, so the two must change together.
  edit->setObjectName(QStringLiteral("text"));
  edit->setReadOnly(true);
  edit->setPlainText(text);
  edit->setMinimumSize(380, 200);
  layout->addWidget(edit);
  if (!hint.isEmpty()) layout->addWidget(new QLabel(hint, this));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* ok = new QPushButton(first, this);
  ok->setObjectName(QStringLiteral("button1"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(ok);
  // The statistics kind leaves second empty and gets one button; Esc still rejects it, and its
  // callers ignore the answer.
  if (!second.isEmpty()) {
    auto* other = new QPushButton(second, this);
    other->setObjectName(QStringLiteral("button2"));
    connect(other, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(other);
  }
  buttons->addStretch();
  layout->addLayout(buttons);
}

QString CardTextDialog::text() const { return findChild<QPlainTextEdit*>(QStringLiteral("text"))->toPlainText(); }

int DialogTextDialogs::show(TextDialogKind kind, const QString& text) {
  CardTextDialog dialog(kind, text, parent_);
  return dialog.exec() == QDialog::Accepted ? 1 : 2;
}

int ScriptedTextDialogs::show(TextDialogKind kind, const QString& text) {
  // Recorded before the script is consulted, so a dialog is logged even when no answer is left.
  shown.push_back({kind, text});
  if (answers.empty()) return 2;
  const int a = answers.front();
  answers.pop_front();
  return a;
}

// The edit becomes the QObject parent, so Qt deletes the hook together with it.
NumberEditHook::NumberEditHook(QLineEdit* edit, std::function<void(long)> jump)
    : QObject(edit), edit_(edit), jump_(std::move(jump)) {
  edit->installEventFilter(this);
}

bool NumberEditHook::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // An empty std::function would throw when called, so a hook without a jump merely selects
      // the text.
      if (jump_) jump_(ParseLong(edit_->text()));
      edit_->selectAll();
    }
  }
  // The base filter returns false, so Enter too travels on to the edit after the jump.
  return QObject::eventFilter(watched, event);
}

}  // namespace card_entry
