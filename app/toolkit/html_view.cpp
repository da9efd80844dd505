#include "toolkit/html_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPrinter>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "files/file_ops.h"
#include "files/replacement_file.h"
#include "files/system_error.h"
#include "toolkit/print_job_state.h"
#include "toolkit/print_layout.h"
#include "toolkit/progress_controller.h"

namespace toolkit {

namespace {

// Before the application object exists: the engine shares its OpenGL
// contexts with the widgets, and Chromium's sandbox, which cannot start for
// the superuser, is left off there (no page runs a script of its own).
// Without the sandbox the renderers are started directly rather than forked
// from zygote processes, which would otherwise stay for the whole run.
// The program's scripts may start a full garbage collection (gc()): the
// print layout's undo does, because an idle renderer runs none and would
// keep the copies and grids of the tables a print laid out. The pages' own
// scripts never run (SharedProfile), so no page can call it. Script flags
// given by the user are left as they are (the undo then collects nothing).
// These reach the engine through its environment variables, which it
// reads once, as it starts; they are the program's engine's only: once the
// engine has started (SharedProfile), the variables are as the user had
// them, so that no program this one starts (the browser a page is opened
// in) inherits them.
struct EngineVariable {
  const char* name;
  std::optional<QByteArray> users;  // as the program found it
};
std::array<EngineVariable, 2>& EngineVariables() {
  static std::array<EngineVariable, 2> variables{
      {{"QTWEBENGINE_DISABLE_SANDBOX", std::nullopt}, {"QTWEBENGINE_CHROMIUM_FLAGS", std::nullopt}}};
  return variables;
}

const bool kEngineSetUp = [] {
  for (EngineVariable& v : EngineVariables())
    if (qEnvironmentVariableIsSet(v.name)) v.users = qgetenv(v.name);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (qEnvironmentVariableIntValue("QTWEBENGINE_DISABLE_SANDBOX") != 0 && !flags.contains("--no-zygote"))
    flags += " --no-zygote";
  if (!flags.contains("--js-flags")) flags += " --js-flags=--expose-gc";
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
  return true;
}();

// The engine has started (its first profile made): the variables go back
// to the user's.
void GiveBackEngineVariables() {
  for (const EngineVariable& v : EngineVariables()) {
    if (v.users)
      qputenv(v.name, *v.users);
    else
      qunsetenv(v.name);
  }
}

// One profile for every view of the program: off the record, so nothing of
// a page (cache, cookies, storage) is written to disk. The program's pages
// hold no script, and a page opened from elsewhere is trusted with none:
// the page's own scripts never run (the program's scripts run in a world of
// their own, QWebEngineScript::ApplicationWorld, which this does not stop).
// Local pages keep access to file: addresses, without which the engine
// loads not even the images and style sheets beside the page; what a page
// may load is limited by its FolderGuard instead.
QWebEngineProfile* SharedProfile() {
  static QPointer<QWebEngineProfile> profile;
  if (!profile) {
    profile = new QWebEngineProfile(QCoreApplication::instance());
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QWebEngineSettings* s = profile->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    GiveBackEngineVariables();
  }
  return profile;
}

// The files a page may load: those under the folder of the file shown
// (sub-folders included), and the file shown itself. Paths are compared
// canonical, so neither ".." nor a symbolic link leads out of the folder;
// a file that does not exist is refused. Nothing but file: addresses.
class FolderGuard final : public QWebEngineUrlRequestInterceptor {
 public:
  FolderGuard(const QString& file, QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {
    if (file.isEmpty()) return;
    const QFileInfo info(file);
    file_ = info.canonicalFilePath();
    folder_ = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (!folder_.isEmpty() && !folder_.endsWith('/')) folder_ += '/';
  }

  bool allows(const QUrl& url) const {
    if (!url.isLocalFile() || !url.host().isEmpty() || folder_.isEmpty()) return false;
    const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
    if (path.isEmpty()) return false;
    return path == file_ || path.startsWith(folder_);
  }

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (!allows(info.requestUrl())) info.block(true);
  }

 private:
  QString file_;
  QString folder_;  // with a trailing '/'; empty: nothing is allowed
};

bool IsSite(const QUrl& url) {
  return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// A page of the view: it loads files of its folder only (FolderGuard) and
// goes nowhere else. A link to a site (http, https) that the user clicks,
// in the page or for a window of its own, is handed to openLink and never
// followed in the view; a page opens no windows.
class FolderPage final : public QWebEnginePage {
 public:
  FolderPage(QWebEngineProfile* profile, const QString& file, std::function<void(const QUrl&)> openLink,
             QObject* parent)
      : QWebEnginePage(profile, parent), guard_(new FolderGuard(file, this)), openLink_(std::move(openLink)) {
    setUrlRequestInterceptor(guard_);
    // A link that asks for a window of its own (target="_blank"): a site
    // goes to the desktop's browser as any other link to a site; nothing
    // opens a window (the request is left unhandled, and createWindow
    // answers none).
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
      const QUrl url = request.requestedUrl();
      if (request.isUserInitiated() && IsSite(url) && openLink_) openLink_(url);
    });
  }

  // The page outlives its view (a print the engine still works on).
  void forgetView() { openLink_ = nullptr; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool) override {
    if (guard_->allows(url)) return true;
    if (type == NavigationTypeLinkClicked && IsSite(url) && openLink_) openLink_(url);
    return false;
  }

  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  FolderGuard* guard_;  // a child of the page
  std::function<void(const QUrl&)> openLink_;
};

QString SystemReason(int error) { return QString::fromStdString(files::SystemErrorText(error)); }

}  // namespace

// The PDF file of a print, written as the user's files beside their own
// are (files::ReplacementFile): into a new file beside the target, put in
// place only when whole, with the replaced file's mode or the user's, through
// a symbolic link; every failure keeps the system's errno, so that the
// message names the reason. A target that is not replaced is left as it
// was, and the new file goes. The bytes are written, flushed and put in
// place on a thread of their own (files::BackgroundCommit), so that the
// print's wait reads the abort keys while a busy disk takes its time.
class WebEngineHtmlView::PdfTarget {
 public:
  // Creates the new file beside target: 0 or the errno of the failure.
  int open(const QString& target) {
    return file_.Open(QFile::encodeName(QFileInfo(target).absoluteFilePath()).toStdString());
  }

  // Removes the new file; the target stays as it was.
  void cancel() { file_.Discard(); }

  // Starts writing pdf and putting the file in place.
  std::shared_ptr<files::BackgroundCommit> commit(const QByteArray& pdf) {
    return files::BackgroundCommit::Start(std::move(file_), [pdf](files::ReplacementFile& file) {
      return file.Write(pdf.constData(), static_cast<std::size_t>(pdf.size()));
    });
  }

 private:
  files::ReplacementFile file_;
};

// The bar of a print, 0..kHigh: the layout's share by its steps, the
// engine's by the time expected for a page of that many elements (the
// engine tells nothing of its progress); each part also creeps on with the
// time, so that the bar moves while a long step or the engine works. A
// print to a printer keeps the last part of the bar for the pages given to
// the printer, one share a page.
class WebEngineHtmlView::PrintBar {
 public:
  static constexpr int kHigh = 10000;

  explicit PrintBar(bool toPrinter) : workEnd_(toPrinter ? kWorkShareBeforePrinter : 1.0) { clock_.start(); }

  // An answer of the layout: its progress (0..1), the elements of the page
  // and whether it is done.
  void layoutStarted() { layoutStart_ = clock_.elapsed(); }
  void layoutAnswered(double progress, int elements, bool done) {
    if (progress > layoutProgress_) progressAt_ = clock_.elapsed() - layoutStart_;
    layoutProgress_ = progress;
    elements_ = elements;
    layoutDone_ = done;
  }
  // The layout answered nothing (the page has nothing to lay out).
  void layoutEnded() { layoutDone_ = true; }

  void engineStarted() { engineStart_ = clock_.elapsed(); }

  // The printer is given `pages` pages from here on (the rest of the bar).
  void printerStarted(int pages) {
    printerFrom_ = shown_;
    printerPages_ = std::max(1, pages);
    printerPage_ = 0;
    printerStart_ = pageStart_ = clock_.elapsed();
  }
  // The printer has `done` pages.
  void printerGiven(int done) {
    const qint64 now = clock_.elapsed();
    if (done > 0) pageMs_ = static_cast<double>(now - printerStart_) / done;
    printerPage_ = done;
    pageStart_ = now;
  }

  // Never back: the shares change once the page's size is known.
  int position() {
    const bool sizeKnown = elements_ || layoutDone_;
    double at = 0;
    if (printerFrom_ >= 0) {
      const double pages = printerPage_ + 0.99 * Creep(static_cast<double>(clock_.elapsed() - pageStart_), pageMs_);
      const double from = static_cast<double>(printerFrom_) / kHigh;
      at = from + (1.0 - from) * std::min(1.0, pages / printerPages_);
    } else {
      at = sizeKnown ? kStartShare + (workEnd_ - kStartShare) * placeOfTheWork()
                     : kStartShare * Creep(static_cast<double>(clock_.elapsed()), kStartMs);
    }
    const int place = static_cast<int>(std::min(at, 0.999) * kHigh);
    const qint64 now = clock_.elapsed();
    shown_ = std::max(shown_, place);
    if (now - raisedAt_ >= kStandMs) {
      // The place computed moves slower than the least pace (the pace
      // revised after a slow step, a first step or an engine slower than
      // expected): the bar goes on by a share of what is left rather than
      // creep until the computed place catches up (on a bar of a hundred
      // pixels, a pixel in under half a second while most of it is left).
      const int least = std::min(kLast, raisedFrom_ + std::max(1, (kLast - raisedFrom_) / 200));
      shown_ = std::max(shown_, least);
      raisedFrom_ = shown_;
      raisedAt_ = now;
    }
    return shown_;
  }

 private:
  // Milliseconds per element of the page for the layout and for the engine
  // (measured with bench/abort print).
  static constexpr double kLayoutMsPerElement = 0.1;
  static constexpr double kEngineMsPerElement = 0.2;
  // Until the first step of the layout answers (a page shown afresh, a
  // large page's first step: 0.1-0.6 s) nothing is known of the page's
  // size, which sets the shares: the bar creeps through a small share of
  // its own meanwhile, a pixel of a hundred in about 0.2 s.
  static constexpr double kStartShare = 0.05;
  static constexpr double kStartMs = 1000;
  // The layout and the engine's share of a print to a printer; the pages
  // given to the printer take the rest (measured: 30 pages in 1.7 s after
  // an engine's part of 12 s, at 300 dpi).
  static constexpr double kWorkShareBeforePrinter = 0.85;
  // The time a page given to the printer is expected to take before the
  // first one is done (measured: 57 ms).
  static constexpr double kPageMs = 60;

  // 0..1 of the layout and the engine together, once the page's size is
  // known.
  double placeOfTheWork() const {
    const bool engine = engineStart_ >= 0;
    const double layoutTime = static_cast<double>((engine ? engineStart_ : clock_.elapsed()) - layoutStart_);
    const double layoutMs = layoutExpectedMs();
    // A machine slower than the measured pace (a busy one) is as slow for
    // the engine as it was for the layout.
    const double engineMs = (kEngineMsPerElement * elements_ + 500.0) * (layoutMs / layoutMsAtMeasuredPace());
    const double layoutShare = layoutMs / (layoutMs + engineMs);
    double at = 0;
    if (!engine) {
      at = layoutShare * std::max(layoutProgress_, 0.99 * Creep(layoutTime, layoutMs));
    } else {
      const double engineTime = static_cast<double>(clock_.elapsed() - engineStart_);
      at = layoutShare + (1.0 - layoutShare) * 0.99 * Creep(engineTime, engineMs);
    }
    return at;
  }

  // The share of the bar a part of a long wait takes while its end is not
  // known: the elapsed time against the time expected, followed at first,
  // then approached ever more slowly, so that the bar keeps moving and
  // never reaches the end before the work is done. 0..1 for elapsed >= 0.
  static double Creep(double elapsed, double expected) {
    const double x = elapsed / std::max(expected, 1.0);
    if (x <= 0.8) return x;
    return 1.0 - 0.04 / (x - 0.6);
  }

  double layoutMsAtMeasuredPace() const { return kLayoutMsPerElement * elements_ + 200.0; }
  // The layout's own pace, once it has done part of its work.
  double layoutExpectedMs() const {
    if (layoutProgress_ <= 0) return layoutMsAtMeasuredPace();
    return std::max(layoutMsAtMeasuredPace(), static_cast<double>(progressAt_) / layoutProgress_);
  }

  QElapsedTimer clock_;
  double layoutProgress_ = 0;
  qint64 layoutStart_ = 0;
  qint64 progressAt_ = 0;    // when the layout's progress last grew, from its start
  int elements_ = 0;         // of the page; 0 until known
  bool layoutDone_ = false;
  qint64 engineStart_ = -1;  // -1 until the engine starts
  const double workEnd_;     // the share of the layout and the engine
  int printerFrom_ = -1;     // the place the printer's pages begin at; -1 before
  int printerPages_ = 1;
  int printerPage_ = 0;      // pages given
  qint64 printerStart_ = 0;  // when the first page was begun
  qint64 pageStart_ = 0;     // when the page being given began
  double pageMs_ = kPageMs;  // per page, measured once a page is given
  int shown_ = 0;
  // The place shown at the last look at the pace, and when it was.
  int raisedFrom_ = 0;
  qint64 raisedAt_ = 0;
  // How often the bar's pace is looked at; it never reaches its end
  // before the print is done.
  static constexpr qint64 kStandMs = 100;
  static constexpr int kLast = kHigh * 999 / 1000;
};

// Stops the page's loading on the abort keys; every other input goes on to
// the window.
class WebEngineHtmlView::AbortKeys final : public QObject {
 public:
  explicit AbortKeys(WebEngineHtmlView& view) : view_(view) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress || !IsAbortKey(*static_cast<QKeyEvent*>(e))) return false;
    view_.stopLoading();
    return true;
  }

 private:
  WebEngineHtmlView& view_;
};

// One print of a page: its state (print_job_state.h) and what the engine
// gave. It outlives the print's wait: the engine's answer to a stopped
// print, or the end of the page's renderer, still moves it.
struct WebEngineHtmlView::PrintJob {
  QPointer<QWebEnginePage> page;
  PrintJobState state;
  QByteArray pdf;

  // Does to the page what a move of the state asks.
  void apply(PrintJobState::PageAction action) {
    if (!page) return;
    switch (action) {
      case PrintJobState::PageAction::Keep:
        break;
      case PrintJobState::PageAction::UndoLayout:
        page->runJavaScript(PrintLayoutUndoScript(), QWebEngineScript::ApplicationWorld);
        break;
      case PrintJobState::PageAction::Delete:
        page->deleteLater();
        break;
    }
  }
  void engineAnswered(const QByteArray& result, bool ok) {
    apply(state.engineAnswered(ok));
    // The answer to a stopped print is thrown away.
    if (state.state() == PrintJobState::State::Answered) pdf = result;
  }
};

void WebEngineHtmlView::startEngine() {
  (void)kEngineSetUp;
  SharedProfile();
}

WebEngineHtmlView::WebEngineHtmlView(QWidget* parent) : view_(new QWebEngineView(parent)) {
  (void)kEngineSetUp;
  view_->setObjectName("htmlView");
  openLink = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  newPage({});
}

WebEngineHtmlView::~WebEngineHtmlView() {
  onLoadEnded = nullptr;
  endLoading();
  // The page before its view, so the profile is never left with a page.
  dropPage();
  delete view_.data();
}

void WebEngineHtmlView::dropPage() {
  QWebEnginePage* page = page_.data();
  page_ = nullptr;
  if (!page) return;
  // The engine may still be printing the page (also a print the user
  // stopped): a page deleted under a running print brings the engine down,
  // so it is kept, owned by no view, until the engine answers (for good
  // when its renderer ended meanwhile: no answer comes then). A page whose
  // print is still laid out goes at once, with its layout and its renderer
  // (the print then finds its page gone).
  if (printJob_ && printJob_->page == page &&
      printJob_->state.pageDropped() == PrintJobState::PageAction::Keep) {
    page->setParent(nullptr);
    static_cast<FolderPage*>(page)->forgetView();
    return;
  }
  // Gone before a new page is made: a new page would otherwise be placed in
  // the old page's renderer process and keep it, with its memory, alive.
  delete page;
}

namespace {

// A row header of a report table that spans rows stays in sight while its
// rows scroll: its content goes into a box that sticks to the top of the
// view, within its cell (so it goes when its rows go); in print it stays
// where its rows begin. Run in the program's own script world when the
// page is ready.
QWebEngineScript StickyRowHeadersScript() {
  QWebEngineScript script;
  script.setName(QStringLiteral("vantrel-sticky-row-headers"));
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  script.setInjectionPoint(QWebEngineScript::DocumentReady);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(QStringLiteral(
      "(function () {"
      "  var boxes = 0;"
      "  for (const td of document.querySelectorAll('table.clsReportTable > tbody > tr > td[rowspan]')) {"
      "    if (td.rowSpan < 2) continue;"
      "    ++boxes;"
      "    var box = document.createElement('div');"
      "    box.className = 'vantrel-sticky';"
      "    box.style.cssText = 'position:sticky;top:0;display:inline-block';"
      "    while (td.firstChild) box.appendChild(td.firstChild);"
      "    td.appendChild(box);"
      "  }"
      // On paper a header stands where its rows begin: the place it kept
      // on the screen as it scrolled would move it on the printed page.
      "  if (!boxes) return;"
      "  var style = document.createElement('style');"
      "  style.textContent = '@media print{.vantrel-sticky{position:static!important;display:block!important}}';"
      "  (document.head || document.body).appendChild(style);"
      "})();"));
  return script;
}

}  // namespace

void WebEngineHtmlView::newPage(const QString& file) {
  dropPage();
  auto open = [this](const QUrl& url) {
    if (openLink) openLink(url);
  };
  page_ = new FolderPage(SharedProfile(), file, open, view_);
  page_->scripts().insert(StickyRowHeadersScript());
  rendererGone_ = false;
  // (A page dropped while the engine still prints it tells nothing of the
  // page shown.)
  QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, view_, [this, page = page_.data()] {
    if (page_ != page) return;
    rendererGone_ = true;
    // Told from the event loop: the page is not replaced inside its own
    // signal, nor inside a wait of the view's. A view being destroyed
    // tells nothing.
    if (!view_) return;
    QTimer::singleShot(0, view_.data(), [this, page] {
      if (page_ == page && rendererGone_ && onRendererGone) onRendererGone();
    });
  });
  showMessage({});
  // A link followed inside the view (between the pages of a folder: the
  // help) is the file shown from then on.
  QObject::connect(page_, &QWebEnginePage::urlChanged, view_, [this](const QUrl& url) {
    if (url.isLocalFile()) file_ = QFileInfo(url.toLocalFile()).absoluteFilePath();
  });
  if (view_) view_->setPage(page_);
}

bool WebEngineHtmlView::waitFor(const std::function<bool()>& done, const std::function<int()>& position,
                                int high) const {
  // No autosave or other long operation starts inside the wait.
  std::optional<BusyScope> busy;
  if (progress_) busy.emplace(*progress_);
  if (progress_ && position) {
    progress_->setRange(0, high);
    const bool finished = progress_->waitFor(done, position);
    progress_->hide();
    return finished;
  }
  ProgressController local;
  return local.waitFor(done, position);
}

bool WebEngineHtmlView::showFile(const QString& path) {
  QFileInfo info(path);
  if (!info.isFile() || !info.isReadable() || !view_) return false;
  file_ = info.absoluteFilePath();
  // A page still being laid out is dropped with its page.
  endLoading();
  // Each page in a page of its own: the previous one goes with its renderer
  // process and all its memory.
  newPage(file_);
  watchLoading();
  page_->load(QUrl::fromLocalFile(file_));
  return true;
}

// Follows the loading of the page (also of a link followed inside it) until
// it ends; the connections go with the page.
void WebEngineHtmlView::watchLoading() {
  QWebEnginePage* page = page_;
  auto start = [this] {
    if (loading_) return;
    loading_ = true;
    stopped_ = false;
    loadProgress_ = 0;
    watchAbortKeys(true);
    if (progress_) progress_->showBackgroundProgress(0, 100);
  };
  QObject::connect(page, &QWebEnginePage::loadStarted, page, start);
  QObject::connect(page, &QWebEnginePage::loadProgress, page, [this](int p) {
    // (The engine's figure may go back a little as the page's parts come
    // in; the bar never does.)
    if (!loading_ || p <= loadProgress_) return;
    loadProgress_ = p;
    if (progress_) progress_->showBackgroundProgress(p, 100);
  });
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [this] { endLoading(); });
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page, [this] { endLoading(); });
  start();
}

void WebEngineHtmlView::watchAbortKeys(bool on) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  if (!abortKeys_) abortKeys_ = std::make_unique<AbortKeys>(*this);
  if (on)
    app->installEventFilter(abortKeys_.get());
  else
    app->removeEventFilter(abortKeys_.get());
}

void WebEngineHtmlView::endLoading() {
  if (!loading_) return;
  loading_ = false;
  watchAbortKeys(false);
  if (progress_) progress_->hideBackgroundProgress();
  if (onLoadEnded) onLoadEnded();
}

void WebEngineHtmlView::stopLoading() {
  if (!loading_) return;
  stopped_ = true;
  // What was loaded stays shown.
  if (page_) page_->triggerAction(QWebEnginePage::Stop);
  endLoading();
}

bool WebEngineHtmlView::waitLoaded() {
  if (loading_ && !waitFor([this] { return !loading_ || !page_; }, [this] { return loadProgress_; })) stopLoading();
  return !loading_ && !stopped_;
}

// Asks the page for something it answers through a callback and waits for
// the answer (or for the page to go); an empty value when none came. An
// answer that comes after the wait has ended finds its context gone.
template <typename T, typename Ask>
T WebEngineHtmlView::awaitAnswer(Ask ask) const {
  bool done = false;
  T result;
  QObject context;
  QPointer<QObject> alive(&context);
  ask([&, alive](const T& v) {
    if (!alive) return;
    result = v;
    done = true;
  });
  waitFor([&] { return done || !page_ || rendererGone_; });
  return result;
}

QVariant WebEngineHtmlView::runScript(const QString& script) const {
  // A script works on the laid-out page (the wait may stop the loading).
  const_cast<WebEngineHtmlView*>(this)->waitLoaded();
  if (!page_) return {};
  return awaitAnswer<QVariant>([&](const std::function<void(const QVariant&)>& answer) {
    page_->runJavaScript(script, QWebEngineScript::ApplicationWorld, answer);
  });
}

QString WebEngineHtmlView::plainText() const {
  const_cast<WebEngineHtmlView*>(this)->waitLoaded();
  if (!page_) return {};
  return awaitAnswer<QString>([&](const std::function<void(const QString&)>& answer) { page_->toPlainText(answer); });
}

QString WebEngineHtmlView::title() const {
  if (!page_) return {};
  const QString t = page_->title();
  // The engine names a page without a title by its address.
  const QUrl url = page_->url();
  if (t == url.toString() || t == url.toDisplayString() || t == url.fileName() ||
      (url.isLocalFile() && t == url.toLocalFile()))
    return {};
  return t;
}

void WebEngineHtmlView::clear() {
  file_.clear();
  showMessage({});
  endLoading();
  stopped_ = false;
  // The renderer process ends with the page; the next page gets a new one.
  dropPage();
}

PrintResult WebEngineHtmlView::print(QPagedPaintDevice* device) {
  // The page is printed as laid out; stopped, as far as it was loaded.
  waitLoaded();
  auto* printer = dynamic_cast<QPrinter*>(device);
  if (!printer || !page_ || !view_ || file_.isEmpty())
    return {PrintResult::Failed, QStringLiteral("Нет страницы для печати.")};
  // A page whose renderer has ended would answer no step of the print.
  if (rendererGone_) return {PrintResult::Failed, QStringLiteral("Документ не был напечатан.")};
  // A print the user stopped while the engine worked holds its page there
  // until the engine answers (a large page: a minute). The page is then
  // shown afresh, in a page and a renderer of its own, and that one is
  // printed; the stopped one goes when the engine answers.
  const bool afresh =
      printJob_ && printJob_->page == page_ && printJob_->state.state() == PrintJobState::State::StoppedInEngine;
  // The engine takes one print of a page at a time (a second one would be
  // dropped without an answer).
  if (!afresh && printJob_ && printJob_->page == page_ && printJob_->state.busy())
    return {PrintResult::Busy, {}};
  const bool toFile = !printFilesAsPrinter && printer->outputFormat() == QPrinter::PdfFormat &&
                      !printer->outputFileName().isEmpty();
  // A PDF file: the new file is made first, so that a place that cannot be
  // written is told before the page is printed; the target is replaced only
  // by a whole print.
  PdfTarget out;
  if (toFile) {
    if (const int error = out.open(printer->outputFileName())) return {PrintResult::Failed, SystemReason(error)};
  }

  // One command for the whole print: the page shown afresh, the layout and
  // the engine share its bar and its abort keys (no other long operation
  // starts inside it).
  std::optional<BusyScope> busy;
  if (progress_) busy.emplace(*progress_);
  ProgressController local;
  ProgressController& control = progress_ ? *progress_ : local;
  PrintBar bar(!toFile);
  // The bar's places mean nothing to the user: no count, but for the pages
  // given to a printer.
  if (progress_) progress_->setRange(0, PrintBar::kHigh, false);
  // The bar goes when the print ends, however it ends (before the command).
  struct PrintEnd {
    WebEngineHtmlView& view;
    ~PrintEnd() {
      if (view.progress_) view.progress_->hide();
      view.setPrintStage(PrintStage::None);
    }
  } printEnd{*this};
  if (afresh) {
    setPrintStage(PrintStage::Layout);
    if (!showFile(file_)) {
      out.cancel();
      return {PrintResult::Failed, QStringLiteral("Нет страницы для печати.")};
    }
    // The print's wait reads the abort keys: a stop ends the print, and
    // the page goes on loading whole, as it was shown before the print.
    watchAbortKeys(false);
    const bool loaded =
        control.waitFor([this] { return !loading_ || !page_; }, [&bar] { return bar.position(); }) &&
        !control.aborted();
    if (loading_) watchAbortKeys(true);
    if (!loaded) {
      out.cancel();
      return {PrintResult::Stopped, {}};
    }
    if (!page_ || rendererGone_) {
      out.cancel();
      return {PrintResult::Failed, QStringLiteral("Документ не был напечатан.")};
    }
  }

  auto job = std::make_shared<PrintJob>();
  job->page = page_;
  printJob_ = job;
  QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, page_, [weak = std::weak_ptr<PrintJob>(job)] {
    if (const auto j = weak.lock()) j->state.rendererEnded();
  });
  layOutForPrint(printer->pageLayout(), *job, control, bar);
  if (job->state.state() == PrintJobState::State::LayingOut) waitForEngine(*printer, job, control, bar);

  // Every end but a whole print leaves no file.
  switch (job->state.state()) {
    case PrintJobState::State::Answered:
      break;
    case PrintJobState::State::Stopped:
      // Stopped before the engine had the page (or after it answered): the
      // layout made so far is undone on the page (not waited for: the
      // renderer takes the undo script after the step it is in, and stops
      // there).
      out.cancel();
      undoPrintLayout(*job);
      return {PrintResult::Stopped, {}};
    case PrintJobState::State::StoppedInEngine:
      // The engine cannot be stopped in the middle of a print, and a page
      // changed under a running print brings it down: the page is left
      // alone until the engine answers, which undoes the print layout, and
      // the answer is thrown away.
      out.cancel();
      return {PrintResult::Stopped, {}};
    case PrintJobState::State::RendererGone:
    case PrintJobState::State::RendererGoneInEngine:
      out.cancel();
      return {PrintResult::Failed, QStringLiteral("Документ не был напечатан.")};
    default:  // the page went (with its layout)
      out.cancel();
      return {PrintResult::Failed, QStringLiteral("Страница закрыта во время печати.")};
  }
  // The print layout goes; the next script or print comes after it.
  undoPrintLayout(*job);
  if (!job->state.ok()) {
    job->state.ended();
    out.cancel();
    return {PrintResult::Failed,
            toFile ? QStringLiteral("Документ PDF не был создан.") : QStringLiteral("Документ не был напечатан.")};
  }
  job->state.writing();
  const PrintResult written = toFile ? writePdf(out, std::exchange(job->pdf, QByteArray()), control, bar)
                                     : printOnPrinter(*printer, std::exchange(job->pdf, QByteArray()), control, bar);
  if (written.outcome == PrintResult::Stopped)
    job->state.stop();
  else
    job->state.ended();
  return written;
}

// The file of a print to PDF: written on a thread of its own while the wait
// reads the abort keys and the bar goes on.
PrintResult WebEngineHtmlView::writePdf(PdfTarget& out, const QByteArray& pdf, ProgressController& control,
                                        PrintBar& bar) {
  setPrintStage(PrintStage::File);
  const std::shared_ptr<files::BackgroundCommit> commit = out.commit(pdf);
  // A stop before the file is being put in place leaves the target as it
  // was (the thread removes the new file when its flush returns); one that
  // comes later is too late: it is spent here and the print says so.
  const files::CommitWaitEnd end = files::WaitForCommit(
      *commit,
      [&](double) {
        control.moveTo(bar.position());
        return control.stopPending() && !control.noAbortCheck();
      });
  if (end == files::CommitWaitEnd::kStopped) return {PrintResult::Stopped, {}};
  const bool late = end == files::CommitWaitEnd::kFinishedAfterStop && control.aborted();
  if (const int error = commit->Error()) return {PrintResult::Failed, SystemReason(error)};
  PrintResult printed{PrintResult::Printed, {}};
  if (const int notSafe = commit->NotSafe()) printed.reason = SystemReason(notSafe);
  if (late) printed.stopTooLate = PrintStage::File;
  return printed;
}

namespace {

// The resolution a printer is given the pages at: a printer set higher
// (1200 dpi) gets the images scaled up, which prints a table as sharply at
// a sixteenth of the memory and the time.
constexpr int kPrinterDpi = 300;

// Gives a printer back the page the print dialog set (the pages given to it
// take the size of the engine's pages, whose margins are in them).
class PrinterPageKept {
 public:
  explicit PrinterPageKept(QPrinter& printer) : printer_(printer), layout_(printer.pageLayout()) {}
  ~PrinterPageKept() { printer_.setPageLayout(layout_); }
  PrinterPageKept(const PrinterPageKept&) = delete;
  PrinterPageKept& operator=(const PrinterPageKept&) = delete;

 private:
  QPrinter& printer_;
  const QPageLayout layout_;
};

// A page of the engine's PDF as an image on white.
QImage PageImage(QPdfDocument& document, int page, double dpi) {
  const QSize size = (document.pagePointSize(page) * (dpi / 72.0)).toSize();
  QImage image = document.render(page, size);
  if (image.isNull() || !image.hasAlphaChannel()) return image;
  QImage opaque(image.size(), QImage::Format_RGB32);
  opaque.fill(Qt::white);
  QPainter(&opaque).drawImage(0, 0, image);
  return opaque;
}

}  // namespace

// The engine's pages given to a printer as images, in the order and the
// copies the dialog set (a print system that makes the copies itself gets
// each page once), the bar counting them. The printer sends nothing out
// before its painter ends: a stop before the first page leaves it without a
// job; from the first page on the rest follow (a job cannot be taken back
// from the printer), and a key read meanwhile, or as the pages are handed
// over, is answered as too late (the print is done: no phase of it is left
// for the key).
PrintResult WebEngineHtmlView::printOnPrinter(QPrinter& printer, QByteArray pdf, ProgressController& control,
                                              PrintBar& bar) {
  setPrintStage(PrintStage::Printer);
  const PrintResult notPrinted{PrintResult::Failed, QStringLiteral("Документ не был напечатан.")};
  QBuffer buffer(&pdf);
  buffer.open(QIODevice::ReadOnly);
  QPdfDocument document;
  document.load(&buffer);
  const auto loaded = [&document] {
    return document.status() == QPdfDocument::Status::Ready || document.status() == QPdfDocument::Status::Error;
  };
  if (!control.waitFor(loaded, [&bar] { return bar.position(); }) || control.aborted())
    return {PrintResult::Stopped, {}};
  const int pages = document.pageCount();
  if (document.status() != QPdfDocument::Status::Ready || pages < 1) return notPrinted;

  const int copies = printer.supportsMultipleCopies() ? 1 : std::max(1, printer.copyCount());
  const bool lastFirst = printer.pageOrder() == QPrinter::LastPageFirst;
  std::vector<int> order;
  for (int i = 0; i < pages * copies; ++i) {
    const int page = printer.collateCopies() ? i % pages : i / copies;
    order.push_back(lastFirst ? pages - 1 - page : page);
  }
  const int total = static_cast<int>(order.size());
  bar.printerStarted(total);
  control.setCount(0, total);
  const double dpi = std::min(printer.resolution(), kPrinterDpi);
  PrinterPageKept kept(printer);
  QPainter painter;
  std::optional<NoAbortCheckScope> given;
  for (std::size_t n = 0; n < order.size(); ++n) {
    control.moveTo(bar.position());
    if (!given && control.aborted()) return {PrintResult::Stopped, {}};
    const int page = order[n];
    const QSizeF points = document.pagePointSize(page);
    // Made before the page is added: a page that cannot be made sends
    // nothing more to the printer.
    const QImage image = PageImage(document, page, dpi);
    if (image.isNull()) return notPrinted;
    // The size and orientation are the printer's before its painter begins
    // or a page is added.
    printer.setPageSize(QPageSize(points, QPageSize::Point, QString(), QPageSize::FuzzyOrientationMatch));
    printer.setPageOrientation(points.width() > points.height() ? QPageLayout::Landscape : QPageLayout::Portrait);
    printer.setPageMargins(QMarginsF());
    if (!given) {
      if (!painter.begin(&printer)) return {PrintResult::Failed, QStringLiteral("Принтер не принял задание.")};
      given.emplace(control);
    } else if (!printer.newPage()) {
      return notPrinted;
    }
    const QSizeF area = printer.pageLayout().paintRectPixels(printer.resolution()).size();
    const QSizeF size = (points * (printer.resolution() / 72.0)).scaled(area, Qt::KeepAspectRatio);
    painter.drawImage(QRectF(QPointF(), size), image);
    bar.printerGiven(static_cast<int>(n) + 1);
    control.setCount(static_cast<qint64>(n) + 1, total);
  }
  control.moveTo(bar.position());
  if (!painter.end()) return {PrintResult::Failed, QStringLiteral("Принтер не принял задание.")};
  // A key that waited for the hand-over's end, or came as it ended, is
  // spent here.
  given.reset();
  control.settle();
  PrintResult printed{PrintResult::Printed, {}};
  if (control.aborted()) printed.stopTooLate = PrintStage::Printer;
  return printed;
}

// The print layout runs in steps in the renderer (print_layout.h), each
// sent when the last one answered, without a wait, while the wait pumps
// events and watches the abort keys. The sizes are in CSS pixels of the
// printed area (96 to the inch, the page in points).
void WebEngineHtmlView::layOutForPrint(const QPageLayout& layout, PrintJob& job, ProgressController& control,
                                       PrintBar& bar) {
  setPrintStage(PrintStage::Layout);
  bar.layoutStarted();
  bool asking = false;
  bool done = false;
  // An answer that comes after the wait finds its context gone.
  QObject context;
  QPointer<QObject> alive(&context);
  const QRectF area = layout.paintRect(QPageLayout::Point);
  page_->runJavaScript(PrintLayoutScript(area.width() * 96.0 / 72.0, area.height() * 96.0 / 72.0),
                       QWebEngineScript::ApplicationWorld);
  auto askNextStep = [&] {
    asking = true;
    page_->runJavaScript(PrintLayoutStepScript(), QWebEngineScript::ApplicationWorld,
                         [this, &asking, &done, &bar, alive](const QVariant& v) {
                           if (!alive) return;
                           asking = false;
                           const QVariantMap state = v.toMap();
                           if (v.isNull() || state.isEmpty()) {
                             done = true;  // nothing to lay out
                             bar.layoutEnded();
                           } else {
                             done = state.value("done").toBool() || state.value("cancelled").toBool();
                             bar.layoutAnswered(state.value("progress").toDouble() / 1000.0,
                                                state.value("elements").toInt(), done);
                           }
                           if (onPrintLayoutStep) onPrintLayoutStep(state.value("worked").toDouble(), done);
                         });
  };
  // The steps are sent from the wait, one after the other, none after a
  // stop; the page dropped or its renderer ended moves the state.
  auto laidOut = [&] {
    if (job.state.state() != PrintJobState::State::LayingOut || done) return true;
    if (!asking && !control.aborted()) askNextStep();
    return false;
  };
  // The wait may end with the layout done and a stop read in the same pass
  // of events (even after the last answer): a stop is final, the engine
  // then never starts.
  if (!control.waitFor(laidOut, [&bar] { return bar.position(); }) || control.aborted()) job.state.stop();
}

// The engine prints the page as laid out, to PDF (for a file or a printer),
// and cannot be stopped in the middle; it answers also for a page that left
// the view meanwhile. The wait ends when the state leaves InEngine: the
// engine answered, the page or its renderer went, or the wait was stopped.
void WebEngineHtmlView::waitForEngine(QPrinter& printer, const std::shared_ptr<PrintJob>& job,
                                      ProgressController& control, PrintBar& bar) {
  setPrintStage(PrintStage::Engine);
  job->state.engineStarted();
  bar.engineStarted();
  page_->printToPdf([job](const QByteArray& pdf) { job->engineAnswered(pdf, !pdf.isEmpty()); },
                    printer.pageLayout(), printer.pageRanges());
  if (!control.waitFor([&job = *job] { return job.state.state() != PrintJobState::State::InEngine; },
                       [&bar] { return bar.position(); }))
    job->state.stop();
}

// Removes the print layout from the page that was printed, when it is still
// the page shown (a dropped page took its layout with it).
void WebEngineHtmlView::undoPrintLayout(const PrintJob& job) {
  if (page_ && page_ == job.page.data())
    page_->runJavaScript(PrintLayoutUndoScript(), QWebEngineScript::ApplicationWorld);
}

QWidget* WebEngineHtmlView::widget() { return view_; }

void WebEngineHtmlView::setPrintStage(PrintStage stage) {
  if (printStage_ == stage) return;
  printStage_ = stage;
  if (onPrintStage) onPrintStage(stage);
}

namespace {

// Keeps a widget over the whole of its parent.
class FillsParent final : public QObject {
 public:
  FillsParent(QWidget* widget) : QObject(widget), widget_(widget) { widget->parentWidget()->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Resize && watched == widget_->parentWidget())
      widget_->setGeometry(widget_->parentWidget()->rect());
    return false;
  }

 private:
  QWidget* widget_;
};

}  // namespace

void WebEngineHtmlView::showMessage(const QString& text) {
  if (text.isEmpty()) {
    if (message_) message_->hide();
    return;
  }
  if (!view_) return;
  if (!message_) {
    message_ = new QLabel(view_);
    message_->setObjectName("pageMessage");
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    message_->setMargin(24);
    message_->setAutoFillBackground(true);
    message_->setTextFormat(Qt::PlainText);
    new FillsParent(message_);
  }
  message_->setText(text);
  message_->setGeometry(view_->rect());
  message_->show();
  message_->raise();
}

QString WebEngineHtmlView::message() const {
  return message_ && !message_->isHidden() ? message_->text() : QString();
}

bool WebEngineHtmlView::printing() const { return printJob_ && printJob_->state.busy() && printJob_->page; }

qint64 WebEngineHtmlView::rendererPid() const { return page_ ? page_->renderProcessPid() : 0; }

PrivatePageDir::PrivatePageDir() : dir_(QDir::tempPath() + "/vantrel-pages-XXXXXX") {
  if (dir_.isValid()) {
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
}

QString PrivatePageDir::writePage(const QString& name, const QString& html) {
  return writePageBytes(name, html.toUtf8());
}

QString PrivatePageDir::writePageBytes(const QString& name, const QByteArray& bytes) {
  if (!dir_.isValid()) return {};
  const QString path = dir_.filePath(name);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  file.write(bytes);
  if (!file.commit()) return {};
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  return path;
}

QString PageParts::UnitMark(int items) {
  if (items == 1) return QString::fromLatin1(kUnitMark);
  return QStringLiteral("<!--unit %1-->").arg(items);
}

std::pair<int, int> PageParts::unitsOf(int k) const {
  const auto [first, last] = parts_[static_cast<size_t>(k)];
  return {items_[static_cast<size_t>(first)], items_[static_cast<size_t>(last)]};
}

bool PageParts::scan(const QString& path, qint64 partBytes) {
  path_ = path;
  unitsAreTables_ = false;
  units_.clear();
  items_.clear();
  parts_.clear();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const qint64 size = file.size();
  if (size <= 0) return false;
  // Mapped, not read: a page may be far larger than the view shows at once.
  uchar* map = file.map(0, size);
  if (!map) return false;
  const char* text = reinterpret_cast<const char*>(map);
  // A mark is kUnitMark, or its head, a blank, the count of items and its
  // tail.
  static constexpr char kHead[] = "<!--unit";
  static constexpr char kTail[] = "-->";
  const size_t headLength = std::strlen(kHead);
  const size_t endLength = std::strlen(kUnitsEnd);
  const char* at = text;
  const char* end = text + size;
  int items = 0;
  while (at < end) {
    const void* found = ::memmem(at, static_cast<size_t>(end - at), kHead, headLength);
    if (!found) break;
    const char* mark = static_cast<const char*>(found);
    at = mark + headLength;
    int count = 0;
    if (at < end && *at == ' ') {
      const char* digits = ++at;
      while (at < end && *at >= '0' && *at <= '9' && at - digits < 9) count = count * 10 + (*at++ - '0');
      if (at == digits) count = 0;
    } else {
      count = 1;
    }
    if (count < 1 || end - at < 3 || std::memcmp(at, kTail, 3) != 0) continue;
    at += 3;
    units_.push_back(mark - text);
    items_.push_back(items);
    items += count;
  }
  const void* last = units_.empty() ? nullptr
                                    : ::memmem(text + units_.back(), static_cast<size_t>(size - units_.back()),
                                               kUnitsEnd, endLength);
  if (last) {
    // The first unit's text past its mark.
    const char* unit = static_cast<const char*>(
        ::memchr(text + units_.front(), '>', static_cast<size_t>(size - units_.front())));
    static constexpr char kTable[] = "<table";
    const size_t length = std::strlen(kTable);
    unitsAreTables_ = unit && static_cast<size_t>(end - unit - 1) >= length && std::memcmp(unit + 1, kTable, length) == 0;
  }
  file.unmap(map);
  if (!last) {
    units_.clear();
    items_.clear();
    return false;
  }
  headEnd_ = units_.front();
  tailStart_ = static_cast<const char*>(last) - text;
  units_.push_back(tailStart_);
  items_.push_back(items);
  const int n = static_cast<int>(units_.size()) - 1;
  int first = 0;
  for (int u = 0; u < n; ++u) {
    if (units_[static_cast<size_t>(u) + 1] - units_[static_cast<size_t>(first)] >= partBytes || u + 1 == n) {
      parts_.emplace_back(first, u + 1);
      first = u + 1;
    }
  }
  if (parts_.size() < 2) {
    parts_.clear();
    units_.clear();
    items_.clear();
    return false;
  }
  return true;
}

QByteArray PageParts::partPage(int k) const {
  if (k < 0 || k >= count()) return {};
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const auto [first, last] = parts_[static_cast<size_t>(k)];
  QByteArray page = file.read(headEnd_);
  const qint64 from = units_[static_cast<size_t>(first)];
  const qint64 to = units_[static_cast<size_t>(last)];
  if (!file.seek(from)) return {};
  page += file.read(to - from);
  if (!file.seek(tailStart_)) return {};
  page += file.readAll();
  if (file.error() != QFileDevice::NoError) return {};
  return page;
}

}  // namespace toolkit
