// PromptService: the one way the program asks the user anything.
//
// Every message box, question and file or folder dialog of the program goes
// through this interface, so that commands run without a screen in tests: a
// test hands the code a ScriptedPrompt with the answers it wants and reads
// back what was shown. Widgets never open QMessageBox or QFileDialog
// themselves.
//
// Single-threaded: call only from the UI thread.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QMessageBox;
class QWidget;

namespace toolkit {

enum class MessageKind { Information, Warning, Error };
enum class Buttons { YesNo, YesNoCancel, OkCancel };
enum class Answer { Ok, Cancel, Yes, No };

class PromptService {
 public:
  virtual ~PromptService() = default;

  // A message with one OK button.
  virtual void message(const QString& text, MessageKind kind = MessageKind::Information) = 0;
  // A question; returns the button pressed. Closing the box counts as Cancel
  // for YesNoCancel and OkCancel, as No for YesNo.
  virtual Answer ask(const QString& text, Buttons buttons) = 0;
  // The file to open; an empty string when cancelled. filter is a Qt name
  // filter list ("Регистры (*.ks *.ksd);;Все файлы (*)").
  virtual QString openFileName(const QString& title, const QString& folder, const QString& filter) = 0;
  // The file to save to; the default suffix is added before the overwrite
  // question, so the question covers the final name. Empty when cancelled.
  virtual QString saveFileName(const QString& title, const QString& proposed, const QString& filter,
                               const QString& defaultSuffix) = 0;
  // A folder; OK is possible only in a folder that holds a file matching
  // mask (any folder when mask is empty). nullopt when cancelled.
  virtual std::optional<QString> chooseFolder(const QString& caption, const QString& title,
                                              const QString& startFolder, const QString& mask) = 0;
};

// The message box that DialogPromptService::message shows (also rendered by
// the screenshot tool), and the question box of DialogPromptService::ask.
// Both show their text as plain text: messages quote names and values that
// the user typed.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const QString& text, MessageKind kind);
std::unique_ptr<QMessageBox> MakeQuestionBox(QWidget* parent, const QString& text, Buttons buttons);

// The real dialogs, owned by `parent` (may be null).
class DialogPromptService final : public PromptService {
 public:
  explicit DialogPromptService(QWidget* parent = nullptr) : parent_(parent) {}
  void setParent(QWidget* parent) { parent_ = parent; }

  void message(const QString& text, MessageKind kind) override;
  Answer ask(const QString& text, Buttons buttons) override;
  QString openFileName(const QString& title, const QString& folder, const QString& filter) override;
  QString saveFileName(const QString& title, const QString& proposed, const QString& filter,
                       const QString& defaultSuffix) override;
  std::optional<QString> chooseFolder(const QString& caption, const QString& title, const QString& startFolder,
                                      const QString& mask) override;

 private:
  QWidget* parent_;
};

// A service that hands everything to another: the base of those that add to
// some of its calls (override them, and call inner() for the rest).
class ForwardingPrompt : public PromptService {
 public:
  // `inner` must outlive this object.
  explicit ForwardingPrompt(PromptService& inner) : inner_(inner) {}

  void message(const QString& text, MessageKind kind) override { inner_.message(text, kind); }
  Answer ask(const QString& text, Buttons buttons) override { return inner_.ask(text, buttons); }
  QString openFileName(const QString& title, const QString& folder, const QString& filter) override {
    return inner_.openFileName(title, folder, filter);
  }
  QString saveFileName(const QString& title, const QString& proposed, const QString& filter,
                       const QString& defaultSuffix) override {
    return inner_.saveFileName(title, proposed, filter, defaultSuffix);
  }
  std::optional<QString> chooseFolder(const QString& caption, const QString& title, const QString& startFolder,
                                      const QString& mask) override {
    return inner_.chooseFolder(caption, title, startFolder, mask);
  }

  PromptService& inner() { return inner_; }

 private:
  PromptService& inner_;
};

// Answers from a script and a record of everything asked; for tests and for
// tools that run the program without a user. An empty script answers
// questions with the default of each kind (No, Cancel) and dialogs with
// "cancelled".
class ScriptedPrompt final : public PromptService {
 public:
  struct Shown {
    QString text;
    MessageKind kind;
  };

  std::deque<Answer> answers;        // for ask(), in order
  std::deque<QString> files;         // for openFileName() and saveFileName()
  std::deque<QString> folders;       // for chooseFolder()
  std::vector<Shown> messages;       // every message() in order
  QStringList questions;             // every ask() text in order
  QStringList fileTitles;            // the title of every file dialog in order
  // Called with each question before the script is read: an answer it
  // gives is taken instead (a test that acts at the moment of a question).
  std::function<std::optional<Answer>(const QString&)> onAsk;

  void message(const QString& text, MessageKind kind) override { messages.push_back({text, kind}); }
  Answer ask(const QString& text, Buttons buttons) override;
  QString openFileName(const QString& title, const QString& folder, const QString& filter) override;
  QString saveFileName(const QString& title, const QString& proposed, const QString& filter,
                       const QString& defaultSuffix) override;
  std::optional<QString> chooseFolder(const QString& caption, const QString& title, const QString& startFolder,
                                      const QString& mask) override;

  QStringList messageTexts() const;
};

// For running the program without a user (reviewers' tools, tests that
// start the program in a child process): every message and question is
// appended to a text file, one line each ("message: ...", "question: ..."),
// questions are answered No or Cancel and dialogs are cancelled.
class LogFilePrompt final : public PromptService {
 public:
  explicit LogFilePrompt(const QString& path) : path_(path) {}
  void message(const QString& text, MessageKind kind) override;
  Answer ask(const QString& text, Buttons buttons) override;
  QString openFileName(const QString&, const QString&, const QString&) override { return {}; }
  QString saveFileName(const QString&, const QString&, const QString&, const QString&) override { return {}; }
  std::optional<QString> chooseFolder(const QString&, const QString&, const QString&, const QString&) override {
    return std::nullopt;
  }

 private:
  void append(const QString& line);
  QString path_;
};

// The application's title, shown in the caption of every message box.
QString promptTitle();
void setPromptTitle(const QString& title);

}  // namespace toolkit
