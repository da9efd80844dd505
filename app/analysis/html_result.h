// HtmlResult: the HTML result view without widgets.
//
// The view shows the pages that the analysis forms produce (standard
// reports, designed tables, card documents): an HTML body, which it wraps
// in a page with the reports' style block and writes to the temporary page
// "_kstmp.htm" of the private page directory, or a page file the producer
// wrote itself. "Закрыть" returns to the mode that produced the page.
//
// The page file the program wrote (by setHtml, or handed over by
// showFile) is the view's own: it is removed when the view is hidden and
// when the user opens another file in its place. Files the user opened are
// never removed. "Сохранить как Web-страницу" copies the bytes of the file
// shown, whichever it is, and says so when that fails; printing goes through
// a print dialog that, with no printer installed, offers a PDF file.
//
// A page file larger than partedPageBytes whose producer marked its units
// (toolkit::PageParts: the cards of the card output) is shown in parts of
// about partBytes, one at a time, each with the page's head and table
// header: a view holds one part, never the whole register. The part shown
// is a file of its own in the private page directory, removed with the
// page; "Сохранить как Web-страницу" and "Открыть в браузере" ask whether
// to take the whole page or the part shown (a copy of its own, removed
// with the page), printing takes the part shown.
//
// A page is laid out while the window answers: another part, "Закрыть" or
// another mode drops the page (or part) still being laid out at once.
//
// Inside a command (a BusyScope of the progress controller given with
// setProgress: the standard reports, the card output, a designed table)
// the page is handed over in stages, each a step of the controller (the bar
// moves, the abort keys are read): the page made in pieces and written, the
// parts of a large page found, the part written, the page given to the
// view. The parts of a large page are found beside the window (a page of
// hundreds of megabytes takes a second to read), the bar stepping
// meanwhile. See PageHandOver.
//
// Single-threaded: UI thread only.
#pragma once

#include <optional>

#include <QString>
#include <functional>

#include "toolkit/html_view.h"

class QPrinter;

namespace toolkit {
class HtmlView;
class PrivatePageDir;
class ProgressController;
class PromptService;
}  // namespace toolkit

namespace shell {
class Launcher;
}  // namespace shell

namespace analysis {

// "<style>\n" + the reports' style sheet + "\n</style>\n", built once.
const QString& ReportStyleBlock();
// The page written for an HTML body: UTF-8 declared, the style block, the
// body.
QString ReportPage(const QString& body);

// The print dialog, replaced in tests: true when the user chose to print
// (the printer then holds the choices). title says what is printed.
class PrintPrompt {
 public:
  virtual ~PrintPrompt() = default;
  virtual bool askPrint(QPrinter& printer, const QString& title) = 0;
};

// The system print dialog. With no printer installed the printer is set to
// write a PDF file (in the working folder), which the dialog then offers.
class DialogPrintPrompt final : public PrintPrompt {
 public:
  explicit DialogPrintPrompt(std::function<QString()> defFolder = {}) : defFolder_(std::move(defFolder)) {}
  bool askPrint(QPrinter& printer, const QString& title) override;

 private:
  std::function<QString()> defFolder_;
};

// Handing a command's page to the result view is the command's last phase
// (inside its BusyScope): the bar shows a range of its own, kSteps, which
// the stages of the hand-over step (the web engine's start for the first
// view, making the view, the switch to it, then the view's own stages, see
// HtmlResult); the abort keys are read between
// them. The result is complete by then: a key read in the hand-over stops
// nothing, as one read after the last step of the command's work. Outside a
// command (progress null or not busy) nothing is shown or pumped. The bar
// is hidden at the end.
class PageHandOver {
 public:
  static constexpr int kSteps = 100;

  explicit PageHandOver(toolkit::ProgressController* progress);
  ~PageHandOver();
  PageHandOver(const PageHandOver&) = delete;
  PageHandOver& operator=(const PageHandOver&) = delete;

  // A stage is done: one step.
  void step();
  // Shows the bar again where it stood, after something hid it (a switch of
  // modes recalculates the period's contexts and hides the bar with them).
  void showAgain();

 private:
  toolkit::ProgressController* progress_ = nullptr;  // null outside a command
};

class HtmlResult {
 public:
  // The services must outlive the view. The view's onRendererGone calls
  // this result from then on: an owner that destroys the result before the
  // view clears it.
  HtmlResult(toolkit::HtmlView& view, toolkit::PrivatePageDir& pages, toolkit::PromptService& prompt,
             shell::Launcher& launcher);
  // What the view and the status line say when the renderer of the page
  // shown ended (out of memory, crashed or killed): never a blank view.
  static const QString& RendererGoneMessage();
  static const QString& RendererGoneStatus();

  // Writes the page of body to the temporary page and shows it; false (and
  // nothing shown) when the page cannot be written. Inside a command the
  // page's bytes are made in pieces of the body, about pageChunkChars
  // characters each and at most kMaxPageChunks of them, a stage between
  // two (the page of the 93 reports holds megabytes). A page larger than
  // partedPageBytes whose body is a report table is shown in parts of its
  // rows (see MarkTableUnits).
  bool setHtml(const QString& body);
  qsizetype pageChunkChars = 1 << 18;
  static constexpr qsizetype kMaxPageChunks = 64;
  // Shows a page file the producer wrote; it becomes the view's own. An
  // empty path acts as "Закрыть".
  void showFile(const QString& path);
  // "Закрыть": onClose gets the source mode, which is then forgotten.
  void close();
  // A register was loaded: a page of the old register does not stay.
  void registerLoaded();

  // The command "Открыть Web-страницу...": asks for an HTML file and shows it;
  // the page shown before is removed once the new one is shown.
  bool openFile();
  // "Сохранить как Web-страницу": copies the file shown to a file the user
  // chooses, replacing it; false when cancelled or failed (failures are
  // reported). Of a page shown in parts the user chooses the whole page or
  // the part shown first.
  bool saveAsWebPage();
  // "Печать": the print dialog, then the page shown is printed; false when
  // cancelled, refused, stopped or failed, or nothing is shown. A failure
  // says why, a stop says so, and a "Печать" while the page is still being
  // printed is refused with a message. While it prints the status says
  // "Печать...", then what the print does ("Печать: разметка страниц...",
  // "Печать: подготовка страниц...", "Печать: запись файла..."), then
  // "Печать закончена" (cleared after a failure), "Печать прервана." after
  // a stop. A part of a page names itself in the dialog's title and in the
  // status instead ("Печать: часть 3 из 351 (карты 121-180 из 21921)", and
  // after it what is done; "Печать закончена: часть 3 из 351 (...)").
  bool print(QPrinter& printer, PrintPrompt& dialog);
  // What print() prints: "Печать", or "Печать: " and the part.
  QString printTitle() const;
  // What a print does in a stage, as the status line tells it after the
  // title ("Печать: запись файла..."); empty for none.
  static QString PrintStageText(toolkit::PrintStage stage);
  // Opens the file shown with the user's browser; a failure is reported. Of
  // a page shown in parts the user chooses the whole page or the part shown
  // first.
  bool openInBrowser();
  // The view was hidden: its own page file is removed and the producer
  // forgotten.
  void hidden();

  QString shownFile() const;

  // The parts of a large page: their count (0 when the page is shown
  // whole), the one shown (0-based) and its caption, which counts the units
  // as what they are: the rows of a table cut into tables (see
  // MarkTableUnits), else the cards of the card output.
  int partCount() const { return parts_.count(); }
  int part() const { return part_; }
  QString partCaption() const;
  // Shows part k of the page; false when there is no such part.
  bool showPart(int k);
  // Called when the parts or the part shown change (the window's buttons).
  std::function<void()> onPartsChanged;

  // The controller whose steps a hand-over inside a command takes (null:
  // none).
  void setProgress(toolkit::ProgressController* progress) { progress_ = progress; }
  // While the parts of a large page are found, the bar steps every
  // kPartsStepMs milliseconds, up to kStepsAfterParts steps before the end
  // of its range: the room for the stages after (the parts found, the part
  // read, written and given to the view).
  static constexpr int kPartsStepMs = 40;
  static constexpr int kStepsAfterParts = 4;

  // A page larger than this is shown in parts (when marked) of about
  // partBytes each.
  qint64 partedPageBytes = 2 << 20;
  qint64 partBytes = 1 << 20;
  // The page file the program wrote and the view removes; empty when none.
  QString ownFile() const { return ownFile_; }

  int sourceMode = 0;
  std::function<void(int)> onClose;
  // Shows a text in the status line (what is being printed); an empty text
  // clears it.
  std::function<void(const QString&)> showStatus;
  // The "DefFolder" setting: where the file dialogs start.
  std::function<QString()> defFolder;

 private:
  void removeOwnFile();
  QString startFolder() const;
  // Shows a page file, in parts when it is large and marked; false when it
  // cannot be read.
  bool showPage(const QString& path);
  void dropParts();
  // Finds the parts of the page at path into parts_: beside the window,
  // stepping the bar, inside a command.
  bool findParts(const QString& path);
  // A stage of a hand-over is done: a step inside a command.
  void stage();
  // A long stage goes on: a step inside a command while the bar has room
  // for the stages after it (kStepsAfterParts), else the keys read.
  void longStage();
  // The bytes of ReportPage(body) in UTF-8, made in pieces (see setHtml).
  QByteArray pageBytes(const QString& body);
  // A page (or a part) was given to the view.
  void pageShown();

  toolkit::HtmlView& view_;
  toolkit::PrivatePageDir& pages_;
  toolkit::PromptService& prompt_;
  shell::Launcher& launcher_;
  QString ownFile_;
  // The page shown in parts, its parts and the file of the part shown.
  QString partedFile_;
  toolkit::PageParts parts_;
  int part_ = 0;
  // What a save or the browser takes while a part is shown: the user is
  // asked whether the whole page ("Да") or the part shown ("Нет"; a copy of
  // it); `doing` begins the question ("Сохранить"). The file, empty when it
  // could not be written (said so); nullopt when cancelled.
  std::optional<QString> chooseCovered(const QString& doing);

  QString partFile_;
  QStringList partCopies_;  // parts handed to a save or a browser, removed with the page
  bool printing_ = false;
  // The status line tells that the renderer of the page shown ended.
  bool rendererGoneTold_ = false;
  // The status line tells how the last print of the page shown ended.
  bool printTold_ = false;
  toolkit::ProgressController* progress_ = nullptr;
};

}  // namespace analysis
