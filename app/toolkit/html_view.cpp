#include "toolkit/html_view.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPageLayout>
#include <QPrinter>
#include <QSaveFile>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <cstring>
#include <optional>

#include "toolkit/progress_controller.h"

namespace toolkit {

namespace {

// Before the application object exists: the engine shares its OpenGL
// contexts with the widgets, and Chromium's sandbox, which cannot start for
// the superuser, is left off there (the pages are the program's own).
// Without the sandbox the renderers are started directly rather than forked
// from zygote processes, which would otherwise stay for the whole run.
const bool kEngineSetUp = [] {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  if (qEnvironmentVariableIntValue("QTWEBENGINE_DISABLE_SANDBOX") != 0) {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--no-zygote")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --no-zygote").trimmed());
  }
  return true;
}();

// One profile for every view of the program: off the record, so nothing of
// a page (cache, cookies, storage) is written to disk.
QWebEngineProfile* SharedProfile() {
  static QPointer<QWebEngineProfile> profile;
  if (!profile) {
    profile = new QWebEngineProfile(QCoreApplication::instance());
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QWebEngineSettings* s = profile->settings();
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  }
  return profile;
}

// Scales each table wider than the paper down to the paper's width (a
// table's cells never break inside a word, so its width has a floor): a
// print-only zoom of that table, measured with the body as wide as the
// printed area. The other tables and texts keep their size, and the screen
// its layout.
QString FitToWidthScript(double width) {
  return QStringLiteral(
             "(function(w){var b=document.body;if(!b)return 0;"
             "var old=document.getElementById('vantrel-print-fit');if(old)old.remove();"
             "for(const e of document.querySelectorAll('[data-vantrel-fit]'))e.removeAttribute('data-vantrel-fit');"
             "var keep=b.style.width;b.style.width=Math.max(w-16,1)+'px';var left=b.getBoundingClientRect().left;"
             "var rules='',n=0;for(const t of document.querySelectorAll('table')){"
             "if(t.parentElement&&t.parentElement.closest('table'))continue;"
             "var r=t.getBoundingClientRect();var need=r.right-left;if(need<=w-16)continue;"
             "t.setAttribute('data-vantrel-fit',String(n));"
             "rules+='[data-vantrel-fit=\"'+n+'\"]{zoom:'+((w-16)/need*0.98)+'}';++n;}"
             "b.style.width=keep;if(n){var st=document.createElement('style');st.id='vantrel-print-fit';"
             "st.textContent='@media print{'+rules+'}';(document.head||b).appendChild(st);}return n;})(%1)")
      .arg(width, 0, 'f', 1);
}

const char* const kUnfitScript =
    "(function(){var s=document.getElementById('vantrel-print-fit');if(s)s.remove();"
    "for(const e of document.querySelectorAll('[data-vantrel-fit]'))e.removeAttribute('data-vantrel-fit');"
    "return 1;})()";

}  // namespace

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

WebEngineHtmlView::WebEngineHtmlView(QWidget* parent) : view_(new QWebEngineView(parent)) {
  (void)kEngineSetUp;
  view_->setObjectName("htmlView");
  newPage();
}

WebEngineHtmlView::~WebEngineHtmlView() {
  onLoadEnded = nullptr;
  endLoading();
  // The page before its view, so the profile is never left with a page.
  delete page_.data();
  delete view_.data();
}

void WebEngineHtmlView::dropPage() {
  // Gone before a new page is made: a new page would otherwise be placed in
  // the old page's renderer process and keep it, with its memory, alive.
  delete page_.data();
  page_ = nullptr;
}

void WebEngineHtmlView::newPage() {
  dropPage();
  page_ = new QWebEnginePage(SharedProfile(), view_);
  // Pages are the program's; a link followed inside the view (the help) is
  // the file shown from then on.
  QObject::connect(page_, &QWebEnginePage::urlChanged, view_, [this](const QUrl& url) {
    if (url.isLocalFile()) file_ = QFileInfo(url.toLocalFile()).absoluteFilePath();
  });
  if (view_) view_->setPage(page_);
}

bool WebEngineHtmlView::waitFor(const std::function<bool()>& done, const std::function<int()>& position) const {
  // No autosave or other long operation starts inside the wait.
  std::optional<BusyScope> busy;
  if (progress_) busy.emplace(*progress_);
  if (progress_ && position) {
    progress_->setRange(0, 100);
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
  newPage();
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
    if (!abortKeys_) abortKeys_ = std::make_unique<AbortKeys>(*this);
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(abortKeys_.get());
    if (progress_) progress_->showBackgroundProgress(0, 100);
  };
  QObject::connect(page, &QWebEnginePage::loadStarted, page, start);
  QObject::connect(page, &QWebEnginePage::loadProgress, page, [this](int p) {
    if (!loading_) return;
    loadProgress_ = p;
    if (progress_) progress_->showBackgroundProgress(p, 100);
  });
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [this] { endLoading(); });
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page, [this] { endLoading(); });
  start();
}

void WebEngineHtmlView::endLoading() {
  if (!loading_) return;
  loading_ = false;
  if (auto* app = QCoreApplication::instance(); app && abortKeys_) app->removeEventFilter(abortKeys_.get());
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
  waitFor([&] { return done || !page_; });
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
  endLoading();
  stopped_ = false;
  // The renderer process ends with the page; the next page gets a new one.
  dropPage();
}

void WebEngineHtmlView::print(QPagedPaintDevice* device) {
  // The page is printed as laid out; stopped, as far as it was loaded.
  waitLoaded();
  auto* printer = dynamic_cast<QPrinter*>(device);
  if (!printer || !page_ || !view_ || file_.isEmpty()) return;
  const QPageLayout layout = printer->pageLayout();
  // CSS pixels of the printed width (96 to the inch, the page in points).
  runScript(FitToWidthScript(layout.paintRect(QPageLayout::Point).width() * 96.0 / 72.0));
  bool done = false;
  QObject context;
  if (printer->outputFormat() == QPrinter::PdfFormat && !printer->outputFileName().isEmpty()) {
    // A PDF file keeps the text of the page.
    QObject::connect(page_, &QWebEnginePage::pdfPrintingFinished, &context, [&] { done = true; });
    page_->printToPdf(printer->outputFileName(), layout, printer->pageRanges());
  } else {
    QObject::connect(view_, &QWebEngineView::printFinished, &context, [&] { done = true; });
    view_->print(printer);
  }
  int position = 0;
  waitFor([&] { return done || !page_; }, [&] { return position; });
  runScript(QString::fromLatin1(kUnfitScript));
}

QWidget* WebEngineHtmlView::widget() { return view_; }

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
