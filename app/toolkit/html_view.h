// HtmlView: shows HTML pages (reports, tables, card documents, help) behind a
// small interface, so that the windows do not depend on the engine.
//
// WebEngineHtmlView lays pages out as a browser does (Qt WebEngine): a
// number or a word is never broken, a table wider than the window scrolls
// sideways, and printing lays a table wider than the paper out for the
// paper (print_layout.h: zoomed down, or in bands of columns, its text never
// under 6 pt). The engine works in a process of its own and answers
// asynchronously. showFile() starts the loading and returns: while the page
// is laid out the window answers (a click on another page or on "Закрыть"
// drops the page being laid out), the status bar shows the loading's
// progress and Ctrl+Break stops it (what was loaded stays shown). Only what
// needs the laid-out page waits for it, in a local event loop with user
// input swallowed (ProgressController::waitFor; no long operation starts
// inside that wait): the page's text, a script, printing (which returns
// once the page is printed, or failed, or the user stopped it). The page
// goes with clear() or the next page: its renderer process ends and its
// memory is given back.
//
// A page is trusted with nothing: its own scripts never run, it loads only
// files of the folder of the file shown (the help's pages each other's, a
// page opened by the user its images and style sheets), and it goes nowhere
// else: a link to a site that the user clicks opens in the desktop's
// browser, never inside the view.
//
// Pages that the program makes are written into a PrivatePageDir: a
// directory of this user only (mode 0700) with files of mode 0600, removed
// with its owner, because the pages hold patient data.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QLabel;
class QPageLayout;
class QPagedPaintDevice;
class QPrinter;
class QUrl;
class QWebEnginePage;
class QWebEngineView;
class QWidget;

namespace toolkit {

class ProgressController;

// What a print waits for: nothing, the print layout of the page, the
// engine, the writing of its PDF file, or the printer being given the
// printed pages.
enum class PrintStage { None, Layout, Engine, File, Printer };

// What became of a print.
struct PrintResult {
  enum Outcome {
    Printed,  // reason, when given: the file is written, not yet safe on the disk (why)
    Failed,   // reason says why
    Stopped,  // by the user (Ctrl+Break)
    Busy,     // a print of the page is still under way (a print asked for inside another): nothing was done
  };
  Outcome outcome = Failed;
  QString reason;
  // Printed: where the user asked to stop too late for the print, File
  // (its PDF file was being put in place) or Printer (the printer had been
  // given pages: a job is not taken back from a printer); None: no stop.
  PrintStage stopTooLate = PrintStage::None;
};

class HtmlView {
 public:
  virtual ~HtmlView() = default;
  // Shows the file at path (an HTML page); false when it cannot be read.
  // The page may still be laid out when it returns.
  virtual bool showFile(const QString& path) = 0;
  // The file shown, empty when none.
  virtual QString currentFile() const = 0;
  // The text of the page shown, without markup (tests, the screenshot tool).
  virtual QString plainText() const = 0;
  // The page's title, empty when it has none.
  virtual QString title() const = 0;
  // Drops the page shown.
  virtual void clear() = 0;
  // Prints the page shown on the device (a printer, or a QPrinter that
  // writes a PDF file).
  virtual PrintResult print(QPagedPaintDevice* device) = 0;
  virtual QWidget* widget() = 0;
  // Shows a text in place of the page shown, until the next page; the
  // page's file stays the file shown. An empty text takes it away.
  virtual void showMessage(const QString& text) = 0;
  // The text shown in place of the page, empty when none.
  virtual QString message() const = 0;
  // Called when the renderer of the page shown ended (it crashed, ran out
  // of memory, or was killed): the view shows nothing of the page from
  // then on. Called from the window's event loop, never inside a call of
  // the view.
  std::function<void()> onRendererGone;
  // Called as a print goes from one stage to the next (None at its end),
  // while it runs.
  std::function<void(PrintStage)> onPrintStage;
};

// Owns its QWebEngineView: destroying the view destroys the widget (unless
// its parent widget went first). Every view shares one profile that keeps
// nothing on disk.
class WebEngineHtmlView final : public HtmlView {
 public:
  explicit WebEngineHtmlView(QWidget* parent = nullptr);
  ~WebEngineHtmlView() override;
  // Starts the web engine (the profile every view shares), which the first
  // view otherwise starts as it is made: the longest part of making the
  // first view, done apart so that a command handing over its page steps
  // between the two. Nothing when it runs already.
  static void startEngine();
  WebEngineHtmlView(const WebEngineHtmlView&) = delete;
  WebEngineHtmlView& operator=(const WebEngineHtmlView&) = delete;

  // Waits with the progress of this controller (its bar, its abort keys);
  // without one the view waits with a controller of its own.
  void setProgress(ProgressController* progress) { progress_ = progress; }

  bool showFile(const QString& path) override;
  QString currentFile() const override { return file_; }
  QString plainText() const override;
  QString title() const override;
  void clear() override;
  // A long operation: the page is laid out for the paper (in steps, the
  // screen keeping its layout), then the engine prints it; the bar moves
  // throughout (the engine's part by the time expected) and Ctrl+Break
  // stops either part at once, the print layout then removed without a
  // wait; a stop read before the engine starts (also in the same pass of
  // events as the layout's last answer) is final: the engine never starts,
  // and nothing reaches the file or the printer. A PDF file is written only when the whole print succeeded
  // (replacing the file at once); a stopped or failed print leaves the file
  // as it was, and a failure to write it says the system's reason. A
  // printer is given the engine's pages as images once the engine is done
  // (the engine's own print to a printer tells nothing of a page that left
  // the view, which it then never lets go): a stop before the first page
  // is given sends nothing; once the printer has a page, the rest follow
  // and the print answers that the stop came too late. While the engine still
  // ends a print the user stopped, the next print shows the page afresh (a
  // page and a renderer of its own) and prints that; the stopped print's
  // page goes when the engine answers.
  PrintResult print(QPagedPaintDevice* device) override;
  QWidget* widget() override;
  void showMessage(const QString& text) override;
  QString message() const override;

  // Runs a script in the page, in the program's own script world (it runs
  // while the page's scripts are off), and waits for its result (tests,
  // printing).
  QVariant runScript(const QString& script) const;
  // The renderer process of the page, 0 when none runs (the benchmark).
  qint64 rendererPid() const;

  // Whether the page shown is still being loaded and laid out.
  bool loading() const { return loading_; }
  // Waits until the page shown is laid out, with user input swallowed and
  // the progress shown; the abort keys stop the loading. True when the
  // page is complete (or none is shown), false when its loading was
  // stopped.
  bool waitLoaded();
  // Stops the loading of the page shown; what was loaded stays shown.
  void stopLoading();
  // Whether the loading of the page shown was stopped by the user.
  bool loadStopped() const { return stopped_; }
  // Whether the engine is still at the last print of this view (also one
  // the user stopped: the engine ends it by itself).
  bool printing() const;
  // What the print running now waits for (the benchmark, tests): nothing,
  // the print layout, the engine, the writing of its PDF file, or the
  // printer.
  using PrintStage = toolkit::PrintStage;
  PrintStage printStage() const { return printStage_; }
  // Called with each answer of the print layout (the benchmark, tests): the
  // milliseconds its step worked in the renderer, and whether the layout is
  // done (its last answer).
  std::function<void(double workedMs, bool done)> onPrintLayoutStep;
  // Tests: a PDF printer with a file is given the pages as a printer is
  // (images of the engine's pages painted on it).
  bool printFilesAsPrinter = false;
  // Called when the loading of a page ends (laid out, stopped or dropped).
  std::function<void()> onLoadEnded;
  // Given a link to a site (http, https) that the user clicked in the page
  // (also one for a window of its own); opens it in the desktop's browser
  // unless replaced.
  std::function<void(const QUrl&)> openLink;

 private:
  class AbortKeys;
  // A page that may load the files of the folder of file (none when empty).
  void newPage(const QString& file);
  void dropPage();
  void watchLoading();
  void endLoading();
  // Whether the abort keys stop the page's loading (from the event loop).
  void watchAbortKeys(bool on);
  // Waits with the bar at position() of 0..high (no bar without position).
  bool waitFor(const std::function<bool()>& done, const std::function<int()>& position = {},
               int high = 100) const;
  template <typename T, typename Ask>
  T awaitAnswer(Ask ask) const;

  struct PrintJob;
  class PrintBar;
  class PdfTarget;
  // Each moves the job's state: the layout ends with it still LayingOut
  // (laid out) or moved on, the engine's wait with it out of InEngine.
  void layOutForPrint(const QPageLayout& layout, PrintJob& job, ProgressController& control, PrintBar& bar);
  void waitForEngine(QPrinter& printer, const std::shared_ptr<PrintJob>& job, ProgressController& control,
                     PrintBar& bar);
  void undoPrintLayout(const PrintJob& job);
  PrintResult writePdf(PdfTarget& out, const QByteArray& pdf, ProgressController& control, PrintBar& bar);
  PrintResult printOnPrinter(QPrinter& printer, QByteArray pdf, ProgressController& control, PrintBar& bar);
  void setPrintStage(PrintStage stage);

  QPointer<QWebEngineView> view_;
  QPointer<QWebEnginePage> page_;
  // The text shown over the view in place of the page (showMessage).
  QPointer<QLabel> message_;
  // The last print; the engine may still work on it after a stopped wait.
  std::shared_ptr<PrintJob> printJob_;
  QString file_;
  ProgressController* progress_ = nullptr;
  PrintStage printStage_ = PrintStage::None;
  bool stopped_ = false;
  bool loading_ = false;
  // The renderer of the page shown ended (it crashed, ran out of memory, or
  // was killed): the page answers nothing more.
  bool rendererGone_ = false;
  int loadProgress_ = 0;
  // Watches the abort keys while a page loads (not while a wait runs: the
  // wait watches them itself).
  std::unique_ptr<AbortKeys> abortKeys_;
};

class PrivatePageDir {
 public:
  PrivatePageDir();
  bool isValid() const { return dir_.isValid(); }
  QString path() const { return dir_.path(); }
  // Writes html (UTF-8) as file name in the directory, mode 0600; returns
  // its path, or an empty string when it cannot be written.
  QString writePage(const QString& name, const QString& html);
  // The same for bytes already encoded.
  QString writePageBytes(const QString& name, const QByteArray& bytes);

 private:
  QTemporaryDir dir_;
};

// A page too large for a view in one piece, shown in parts: the producer
// marks where the repeated units of its page (the rows of a table, the
// blocks of a list) begin with kUnitMark and where they end with kUnitsEnd;
// a part is the text before the first unit, a run of whole units and the
// text after the last one, so every part is a page of its own with the same
// head and the same table header. A unit that holds several items (a table
// of several cards) is marked with UnitMark(items); the parts are counted
// in items.
class PageParts {
 public:
  static constexpr const char* kUnitMark = "<!--unit-->";
  static constexpr const char* kUnitsEnd = "<!--/units-->";
  // The mark of a unit of `items` items ("<!--unit 25-->"; kUnitMark for one).
  static QString UnitMark(int items);

  // Reads the marks of the page file; false (and no parts) when the page
  // has none or cannot be read.
  bool scan(const QString& path, qint64 partBytes);
  int count() const { return static_cast<int>(parts_.size()); }
  // The items of part k (first, past the last), 0-based.
  std::pair<int, int> unitsOf(int k) const;
  // Whether the units are tables of their own (the rows of a table cut
  // into parts) rather than rows of one.
  bool unitsAreTables() const { return unitsAreTables_; }
  // The items of every unit together.
  int unitCount() const { return items_.empty() ? 0 : items_.back(); }
  // The page of part k; empty when the file cannot be read.
  QByteArray partPage(int k) const;

 private:
  QString path_;
  qint64 headEnd_ = 0;
  qint64 tailStart_ = 0;
  std::vector<qint64> units_;  // where each unit begins, and the end of the last
  std::vector<int> items_;     // the items before each unit, and in all of them
  std::vector<std::pair<int, int>> parts_;
  bool unitsAreTables_ = false;
};

}  // namespace toolkit
