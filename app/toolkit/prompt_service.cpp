/*
 * Puts the program's questions to the user through Qt dialogs, or answers them with nobody
 * present, from queues or with fixed refusals. The dialog versions build a box or file dialog,
 * block in exec() until it closes, and turn the result into an Answer, a path or an empty value
 * for cancelled. A guard object keeps the arrow cursor up meanwhile. The scripted version takes
 * its replies from the front of its queues, so they must be filled in the order the code under
 * test asks. The logging version writes each message or question to a file and declines.
 */
#include "toolkit/prompt_service.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

#include "toolkit/folder_chooser.h"

namespace toolkit {

namespace {
// Read when a box is built, so a new title shows only in boxes made after it is set.
QString g_title = "Glebe";

// A long operation may show its wait cursor while it asks the user
// something: the dialog gets the arrow, and the wait cursor comes back when
// it closes.
class ArrowWhileAsking {
 public:
  // Qt stacks override cursors, so the arrow is pushed on top of the wait cursor and one pop
  // brings that back. With no override set nothing is pushed, and the destructor must then pop
  // nothing.
  ArrowWhileAsking() : set_(QGuiApplication::overrideCursor() != nullptr) {
    if (set_) QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
  }
  ~ArrowWhileAsking() {
    if (set_) QGuiApplication::restoreOverrideCursor();
  }
  ArrowWhileAsking(const ArrowWhileAsking&) = delete;
  ArrowWhileAsking& operator=(const ArrowWhileAsking&) = delete;

 private:
  bool set_;
};
}  // namespace

QString promptTitle() { return g_title; }
void setPromptTitle(const QString& title) { g_title = title; }

// The caller owns the box even when it has a parent; deleting it first also detaches it from that
// parent.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const QString& text, MessageKind kind) {
  QMessageBox::Icon icon = kind == MessageKind::Error     ? QMessageBox::Critical
                           : kind == MessageKind::Warning ? QMessageBox::Warning
                                                          : QMessageBox::Information;
  auto box = std::make_unique<QMessageBox>(icon, promptTitle(), text, QMessageBox::NoButton, parent);
  box->setTextFormat(Qt::PlainText);  // messages quote names and values as typed
  box->addButton("ОК", QMessageBox::AcceptRole);
  return box;
}

std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget* parent, const QString& text, Buttons buttons) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, promptTitle(), text, QMessageBox::NoButton, parent);
  box->setTextFormat(Qt::PlainText);
  // ask() reads the answer back from the button's role, so captions may change but roles may not.
  // The escape button is what Esc or closing the window counts as: in a YesNo box that is "Нет",
  // which gives Answer::No.
  switch (buttons) {
    case Buttons::YesNo:
      box->addButton("Да", QMessageBox::YesRole)->setObjectName("yes");
      box->setEscapeButton(box->addButton("Нет", QMessageBox::NoRole));
      break;
    case Buttons::YesNoCancel:
      box->addButton("Да", QMessageBox::YesRole)->setObjectName("yes");
      box->addButton("Нет", QMessageBox::NoRole)->setObjectName("no");
      box->setEscapeButton(box->addButton("Отмена", QMessageBox::RejectRole));
      break;
    case Buttons::OkCancel:
      box->addButton("ОК", QMessageBox::AcceptRole)->setObjectName("ok");
      box->setEscapeButton(box->addButton("Отмена", QMessageBox::RejectRole));
      break;
  }
  return box;
}

void DialogPromptService::message(const QString& text, MessageKind kind) {
  ArrowWhileAsking arrow;
  MakeMessageBox(parent_, text, kind)->exec();
}

Answer DialogPromptService::ask(const QString& text, Buttons buttons) {
  // Declared before the box, so it is destroyed after it: the wait cursor returns only once the
  // dialog is gone.
  ArrowWhileAsking arrow;
  std::unique_ptr<QMessageBox> box = MakeQuestionBox(parent_, text, buttons);
  box->exec();
  QAbstractButton* clicked = box->clickedButton();
  // A box ended without any button has no clicked button; it is treated as rejected and falls to
  // the default case below.
  QMessageBox::ButtonRole role = clicked ? box->buttonRole(clicked) : QMessageBox::RejectRole;
  switch (role) {
    case QMessageBox::YesRole:
      return Answer::Yes;
    case QMessageBox::NoRole:
      return Answer::No;
    case QMessageBox::AcceptRole:
      return Answer::Ok;
    default:
      // A YesNo caller is never handed Cancel, an answer its question did not offer.
      return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
  }
}

QString DialogPromptService::openFileName(const QString& title, const QString& folder, const QString& filter) {
  ArrowWhileAsking arrow;
  return QFileDialog::getOpenFileName(parent_, title, folder, filter);
}

QString DialogPromptService::saveFileName(const QString& title, const QString& proposed, const QString& filter,
                                          const QString& defaultSuffix) {
  ArrowWhileAsking arrow;
  QFileDialog dialog(parent_, title, proposed, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(defaultSuffix);
  // The suffix has to be set before exec(), since the dialog applies it while the user is
  // accepting.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

std::optional<QString> DialogPromptService::chooseFolder(const QString& caption, const QString& title,
                                                         const QString& startFolder, const QString& mask) {
  ArrowWhileAsking arrow;
  FolderChooser chooser(parent_, caption, title, startFolder, mask);
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFolder().isEmpty()) return std::nullopt;
  return chooser.selectedFolder();
}

// The text is recorded before onAsk runs, so the hook already finds it in questions. An answer
// from the hook leaves the queue untouched: with answers {Yes} and a hook that says No to the
// first question only, the first gets No, the second Yes, and a third the default.
Answer ScriptedPrompt::ask(const QString& text, Buttons buttons) {
  questions << text;
  if (onAsk) {
    if (const std::optional<Answer> a = onAsk(text)) return *a;
  }
  if (!answers.empty()) {
    Answer a = answers.front();
    answers.pop_front();
    return a;
  }
  return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
}

QString ScriptedPrompt::openFileName(const QString& title, const QString&, const QString&) {
  // The title is recorded even when the queue is empty and the dialog counts as cancelled. Opening
  // and saving draw on the same queue.
  fileTitles << title;
  if (files.empty()) return {};
  QString f = files.front();
  files.pop_front();
  return f;
}

QString ScriptedPrompt::saveFileName(const QString& title, const QString&, const QString&,
                                     const QString& defaultSuffix) {
  fileTitles << title;
  if (files.empty()) return {};
  QString f = files.front();
  files.pop_front();
  // Mimics the dialog's default suffix: with "ks", "report" becomes "report.ks" while "report.txt"
  // stays as it is.
  if (!defaultSuffix.isEmpty() && QFileInfo(f).suffix().isEmpty()) f += "." + defaultSuffix;
  return f;
}

std::optional<QString> ScriptedPrompt::chooseFolder(const QString&, const QString&, const QString&,
                                                    const QString&) {
  if (folders.empty()) return std::nullopt;
  QString f = folders.front();
  folders.pop_front();
  return f;
}

void LogFilePrompt::message(const QString& text, MessageKind) { append("message: " + text); }

Answer LogFilePrompt::ask(const QString& text, Buttons buttons) {
  append("question: " + text);
  return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
}

// The file is opened and closed for each line, so earlier lines survive if the program ends
// abruptly. A file that cannot be opened loses the line silently, and the caller goes on.
void LogFilePrompt::append(const QString& line) {
  QFile file(path_);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  QString flat = line;
  // Keeps one entry to one line: a message "a\nb" is written as "message: a b".
  flat.replace('\n', ' ');
  file.write(flat.toUtf8() + "\n");
}

QStringList ScriptedPrompt::messageTexts() const {
  QStringList out;
  for (const Shown& s : messages) out << s.text;
  return out;
}

}  // namespace toolkit
