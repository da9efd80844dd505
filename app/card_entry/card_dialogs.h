// The small dialogs of card entry: the three text dialogs of the card rules
// (statistics of mandatory data, missing mandatory fields with "Удалить" or
// with "Пропустить") and the hook that turns Enter in a navigator's number
// edit into a jump.
//
// The commands that show the texts run against a TextDialogs interface:
// DialogTextDialogs opens the real dialogs, ScriptedTextDialogs answers in
// tests. Each dialog answers 1 for its first button and 2 for its second,
// Esc or the close box. UI thread only.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>

#include "ks_interfaces/ks_dataset.h"

class QLineEdit;

namespace card_entry {

enum class TextDialogKind {
  MandatoryStatistics,  // "Статистика ввода обязательных данных": OK
  MissingFields,        // "Незаполненные обязательные поля": Заполнить / Удалить
  MissingFieldsSkip,    // "Незаполненные обязательные поля": Заполнить / Пропустить
};

class TextDialogs {
 public:
  virtual ~TextDialogs() = default;
  // Shows the text; 1 for the first button, 2 for the second (or Esc).
  virtual int show(TextDialogKind kind, const QString& text) = 0;
};

// Command 32818: the missing mandatory fields of the current card (or
// "Все обязательные показатели введены.") in the statistics dialog.
void ShowMissingFields(IKSDataset* dataset, long record, TextDialogs& dialogs);
// Command 32808: the statistics of missing mandatory data over the register.
void ShowMandatoryStatistics(IKSDataset* dataset, TextDialogs& dialogs);
// Leaving a new card with missing fields: true when the user chose
// "Удалить" (the caller deletes the card); false when nothing is missing or
// the user goes on filling it.
bool AskNewCardFields(IKSDataset* dataset, long record, TextDialogs& dialogs);
// Leaving an existing card: -1 when nothing is missing, else 1 "Заполнить"
// or 2 "Пропустить".
int AskCardFields(IKSDataset* dataset, long record, TextDialogs& dialogs);

// One of the text dialogs: its caption, static texts, the text read-only and
// its two buttons (one for the statistics).
class CardTextDialog : public QDialog {
  Q_OBJECT
 public:
  CardTextDialog(TextDialogKind kind, const QString& text, QWidget* parent = nullptr);
  QString text() const;
};

class DialogTextDialogs final : public TextDialogs {
 public:
  explicit DialogTextDialogs(QWidget* parent = nullptr) : parent_(parent) {}
  int show(TextDialogKind kind, const QString& text) override;

 private:
  QWidget* parent_;
};

class ScriptedTextDialogs final : public TextDialogs {
 public:
  struct Shown {
    TextDialogKind kind;
    QString text;
  };
  std::deque<int> answers;  // an empty script answers 2 (Esc)
  std::vector<Shown> shown;
  int show(TextDialogKind kind, const QString& text) override;
};

// Enter in a navigator's number edit: jump(ParseLong(text)), then the whole
// text is selected, whether or not the jump succeeded. Other keys go to the
// edit. Owned by the edit.
class NumberEditHook : public QObject {
  Q_OBJECT
 public:
  NumberEditHook(QLineEdit* edit, std::function<void(long)> jump);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* edit_;
  std::function<void(long)> jump_;
};

}  // namespace card_entry
