#include "analysis/html_result.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

#include "analysis/table_parts.h"
#include "document/launcher.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/window_title.h"

// The style sheet lives in this static library's resources: registered on
// first use.
static void InitResultResources() { Q_INIT_RESOURCE(html_result); }

namespace analysis {

namespace {
const char* const kTempPageName = "_kstmp.htm";
const char* const kPartPageName = "_kspart.htm";
const char* const kPageTail = "\n</body>\n</html>\n";

// The page's text before the body.
QString PageHead() {
  return "<html>\n<head>\n<meta charset=\"utf-8\">\n" + ReportStyleBlock() + "</head>\n<body>\n";
}
}  // namespace

const QString& ReportStyleBlock() {
  static const QString block = [] {
    InitResultResources();
    QFile css(QStringLiteral(":/vantrel/reports.css"));
    QString text;
    if (css.open(QIODevice::ReadOnly)) text = QString::fromUtf8(css.readAll());
    return "<style>\n" + text + "\n</style>\n";
  }();
  return block;
}

QString ReportPage(const QString& body) { return PageHead() + body + QLatin1String(kPageTail); }

namespace {

// The file a chain of links ends at when that file does not exist yet; empty
// for anything else.
QString DanglingLinkTarget(const QString& path) {
  QFileInfo info(path);
  if (!info.isSymLink() || info.exists()) return {};
  QString target = info.absoluteFilePath();
  for (int hops = 0; hops < 40 && QFileInfo(target).isSymLink(); ++hops) target = QFileInfo(target).symLinkTarget();
  return QFileInfo(target).isSymLink() ? QString() : target;
}

// The system print dialog. Before it takes a file name it checks that the
// file can be written by opening it, and removes the path again when the
// file was not there: a link to a file not made yet went with it, and an
// empty file stayed where the link pointed. A name that is such a link is
// given to the dialog as the file it names once it is typed (the field's
// editing ends with Return, or as the focus leaves it for a button), so that
// the link stays and the print is written through it.
class LinkKeepingPrintDialog final : public QPrintDialog {
 public:
  explicit LinkKeepingPrintDialog(QPrinter* printer) : QPrintDialog(printer) {
    if (auto* name = findChild<QLineEdit*>(QStringLiteral("filename"))) {
      QObject::connect(name, &QLineEdit::editingFinished, this, [name] {
        const QString target = DanglingLinkTarget(name->text());
        if (!target.isEmpty()) name->setText(target);
      });
    }
  }
};

// The print dialog's own questions and warnings (a file that exists, one
// that cannot be written) take its title, which names the part printed, and
// a message box is narrower than such a title: while the dialog is open,
// each such box is titled "Печать" and names the part in its text.
class TitleRoom final : public QObject {
 public:
  explicit TitleRoom(const QString& title) : title_(title) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      if (auto* box = qobject_cast<QMessageBox*>(watched); box && box->windowTitle() == title_) {
        const qsizetype colon = title_.indexOf(QStringLiteral(": "));
        box->setWindowTitle(colon < 0 ? title_ : title_.left(colon));
        if (colon >= 0) {
          QString part = title_.mid(colon + 2);
          if (!part.isEmpty()) part[0] = part[0].toUpper();
          box->setInformativeText(part + QLatin1Char('.'));
        }
      }
    return false;
  }

 private:
  QString title_;
};

}  // namespace

bool DialogPrintPrompt::askPrint(QPrinter& printer, const QString& title) {
  if (printer.outputFormat() == QPrinter::NativeFormat && QPrinterInfo::availablePrinters().isEmpty()) {
    // No printer: the dialog offers the PDF file instead of waiting for one.
    printer.setOutputFormat(QPrinter::PdfFormat);
    QString folder = defFolder_ ? defFolder_() : QString();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
    if (printer.outputFileName().isEmpty()) printer.setOutputFileName(QDir(folder).filePath("page.pdf"));
  }
  // The name proposed, too.
  if (const QString target = DanglingLinkTarget(printer.outputFileName()); !target.isEmpty())
    printer.setOutputFileName(target);
  LinkKeepingPrintDialog dialog(&printer);
  dialog.setWindowTitle(title);
  // The title names the part printed: shown whole, also on its questions.
  toolkit::FitTitle(dialog);
  TitleRoom room(title);
  qApp->installEventFilter(&room);
  const bool accepted = dialog.exec() == QDialog::Accepted;
  qApp->removeEventFilter(&room);
  return accepted;
}

PageHandOver::PageHandOver(toolkit::ProgressController* progress) {
  if (!progress || !progress->busy()) return;
  progress_ = progress;
  progress_->setRange(0, kSteps);
}

PageHandOver::~PageHandOver() {
  if (progress_) progress_->hide();
}

void PageHandOver::step() {
  if (progress_) progress_->step();
}

void PageHandOver::showAgain() {
  if (!progress_) return;
  const int position = progress_->position();
  progress_->setRange(0, kSteps);
  progress_->moveTo(position);
}

HtmlResult::HtmlResult(toolkit::HtmlView& view, toolkit::PrivatePageDir& pages, toolkit::PromptService& prompt,
                       shell::Launcher& launcher)
    : view_(view), pages_(pages), prompt_(prompt), launcher_(launcher) {
  // The page's file is still there: the browser shows it, or a smaller
  // table shows here.
  view_.onRendererGone = [this] {
    view_.showMessage(RendererGoneMessage());
    rendererGoneTold_ = true;
    if (showStatus) showStatus(RendererGoneStatus());
  };
}

void HtmlResult::pageShown() {
  // What the status line told of the page before (its renderer gone, its
  // print) goes with it.
  const bool told = std::exchange(rendererGoneTold_, false);
  if (!std::exchange(printTold_, false) && !told) return;
  if (showStatus) showStatus(QString());
}

const QString& HtmlResult::RendererGoneMessage() {
  static const QString text = QStringLiteral(
      "Страница не может быть показана: программа, которая её отображала, завершилась "
      "(ей не хватило памяти, или она была остановлена).\n\n"
      "Страницу можно открыть в браузере кнопкой «Открыть в браузере». "
      "Таблицу поменьше (меньше строк или столбцов) можно рассчитать снова.");
  return text;
}

const QString& HtmlResult::RendererGoneStatus() {
  static const QString text = QStringLiteral("Страница не показана: программа её отображения завершилась.");
  return text;
}

QString HtmlResult::shownFile() const {
  if (!partedFile_.isEmpty() && view_.currentFile() == partFile_) return partedFile_;
  return view_.currentFile();
}

void HtmlResult::stage() {
  if (progress_ && progress_->busy()) progress_->step();
}

void HtmlResult::longStage() {
  if (!progress_ || !progress_->busy()) return;
  if (progress_->position() < progress_->high() - kStepsAfterParts)
    progress_->step();
  else
    progress_->pump();
}

bool HtmlResult::findParts(const QString& path) {
  if (!progress_ || !progress_->busy()) return parts_.scan(path, partBytes);
  toolkit::PageParts parts;
  std::future<bool> found;
  try {
    found = std::async(std::launch::async, [&parts, path, bytes = partBytes] { return parts.scan(path, bytes); });
  } catch (const std::system_error&) {
    return parts_.scan(path, partBytes);
  }
  // The bar steps while the page is read, leaving room for the stages
  // after it; the keys are read in any case.
  while (found.wait_for(std::chrono::milliseconds(kPartsStepMs)) != std::future_status::ready) longStage();
  const bool ok = found.get();
  parts_ = std::move(parts);
  return ok;
}

bool HtmlResult::showPage(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile() || !info.isReadable()) return false;
  dropParts();
  if (info.size() > partedPageBytes && findParts(info.absoluteFilePath())) {
    stage();
    partedFile_ = info.absoluteFilePath();
    if (showPart(0)) return true;
    dropParts();
  }
  const bool shown = view_.showFile(path);
  pageShown();
  stage();
  if (onPartsChanged) onPartsChanged();
  return shown;
}

bool HtmlResult::showPart(int k) {
  if (partedFile_.isEmpty() || k < 0 || k >= parts_.count()) return false;
  const QByteArray page = parts_.partPage(k);
  stage();
  const QString path = pages_.writePageBytes(QString::fromLatin1(kPartPageName), page);
  stage();
  if (path.isEmpty()) return false;
  partFile_ = path;
  part_ = k;
  const bool shown = view_.showFile(path);
  pageShown();
  stage();
  if (onPartsChanged) onPartsChanged();
  return shown;
}

QString HtmlResult::partCaption() const {
  if (parts_.count() == 0) return {};
  const auto [first, last] = parts_.unitsOf(part_);
  return (parts_.unitsAreTables() ? QStringLiteral("Часть %1 из %2 (строки %3-%4 из %5)")
                     : QStringLiteral("Часть %1 из %2 (карты %3-%4 из %5)"))
      .arg(part_ + 1)
      .arg(parts_.count())
      .arg(first + 1)
      .arg(last)
      .arg(parts_.unitCount());
}

void HtmlResult::dropParts() {
  if (!partFile_.isEmpty()) QFile::remove(partFile_);
  for (const QString& copy : std::as_const(partCopies_)) QFile::remove(copy);
  partCopies_.clear();
  partFile_.clear();
  partedFile_.clear();
  parts_ = toolkit::PageParts();
  part_ = 0;
}

QByteArray HtmlResult::pageBytes(const QString& body) {
  QByteArray bytes = PageHead().toUtf8();
  bytes.reserve(bytes.size() + body.size() + qsizetype(std::strlen(kPageTail)));
  const qsizetype piece = std::max<qsizetype>({pageChunkChars, body.size() / kMaxPageChunks + 1, 2});
  for (qsizetype at = 0; at < body.size();) {
    if (at > 0) stage();
    qsizetype n = std::min(piece, body.size() - at);
    // A surrogate pair is converted in one piece.
    if (at + n < body.size() && body.at(at + n - 1).isHighSurrogate()) --n;
    bytes += QStringView(body).sliced(at, n).toUtf8();
    at += n;
  }
  bytes += kPageTail;
  return bytes;
}

bool HtmlResult::setHtml(const QString& body) {
  QByteArray page = pageBytes(body);
  stage();
  if (page.size() > partedPageBytes) {
    QByteArray marked = MarkTableUnits(page, partBytes, [this] { longStage(); });
    if (!marked.isEmpty()) page = std::move(marked);
    stage();
  }
  const QString path = pages_.writePageBytes(QString::fromLatin1(kTempPageName), page);
  page.clear();
  stage();
  if (path.isEmpty()) return false;
  if (!ownFile_.isEmpty() && ownFile_ != path) QFile::remove(ownFile_);
  ownFile_ = path;
  return showPage(path);
}

void HtmlResult::showFile(const QString& path) {
  if (path.isEmpty()) {
    close();
    return;
  }
  const QString previous = ownFile_;
  ownFile_ = QFileInfo(path).absoluteFilePath();
  if (!previous.isEmpty() && previous != ownFile_) QFile::remove(previous);
  showPage(path);
}

void HtmlResult::close() {
  const int source = sourceMode;
  sourceMode = 0;
  if (onClose) onClose(source);
}

void HtmlResult::registerLoaded() {
  if (sourceMode != 0) close();
}

QString HtmlResult::startFolder() const {
  QString folder = defFolder ? defFolder() : QString();
  while (folder.endsWith(QLatin1Char('/')) && folder.size() > 1) folder.chop(1);
  return (!folder.isEmpty() && QFileInfo(folder).isDir()) ? folder + QLatin1Char('/') : QString();
}

bool HtmlResult::openFile() {
  const QString path = prompt_.openFileName(QStringLiteral("Открыть отчет"), startFolder(),
                                            QStringLiteral("Файлы HTML (*.htm *.html);;Все файлы (*)"));
  if (path.isEmpty()) return false;
  if (!showPage(path)) {
    prompt_.message(QStringLiteral("Не удалось открыть файл ") + QDir::toNativeSeparators(path) + ".",
                    toolkit::MessageKind::Error);
    return false;
  }
  // The page shown before is no longer needed once another one is shown.
  if (ownFile_ != shownFile()) removeOwnFile();
  return true;
}

std::optional<QString> HtmlResult::chooseCovered(const QString& doing) {
  const QString whole = shownFile();
  if (partedFile_.isEmpty() || whole != partedFile_) return whole;
  QString part = partCaption();
  if (!part.isEmpty()) part[0] = part[0].toLower();
  const QString question = QStringLiteral("Страница показана по частям. %1 всю страницу?\n"
                                          "«Да» - всю страницу, «Нет» - только показанную %2.")
                               .arg(doing, part);
  switch (prompt_.ask(question, toolkit::Buttons::YesNoCancel)) {
    case toolkit::Answer::Yes:
      return whole;
    case toolkit::Answer::No:
      break;
    default:
      return std::nullopt;
  }
  // The part as a page of its own, which the next part shown does not
  // replace (a browser may read it again later); it goes with the page.
  QFile in(partFile_);
  const QString copy = in.open(QIODevice::ReadOnly)
                           ? pages_.writePageBytes(QStringLiteral("_kspart%1.htm").arg(part_ + 1), in.readAll())
                           : QString();
  if (copy.isEmpty()) {
    prompt_.message(QStringLiteral("Не удалось записать показанную часть страницы в файл."),
                    toolkit::MessageKind::Error);
    return QString();
  }
  if (!partCopies_.contains(copy)) partCopies_ << copy;
  return copy;
}

bool HtmlResult::saveAsWebPage() {
  const std::optional<QString> chosen = chooseCovered(QStringLiteral("Сохранить"));
  if (!chosen) return false;
  const QString source = *chosen;
  if (source.isEmpty()) return false;
  const QString target =
      prompt_.saveFileName(QStringLiteral("Сохранить как Web-страницу"), startFolder(),
                           QStringLiteral("Файлы HTML (*.htm);;Все файлы (*.*)"), QStringLiteral("htm"));
  if (target.isEmpty()) return false;
  QString error;
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) {
    error = in.errorString();
  } else if (QFileInfo(target).absoluteFilePath() == QFileInfo(source).absoluteFilePath()) {
    return true;  // the page is that file already
  } else {
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError) {
      error = in.errorString();
    } else {
      QSaveFile out(target);
      if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        error = out.errorString();
    }
  }
  if (error.isEmpty()) return true;
  prompt_.message(
      QStringLiteral("Не удалось сохранить Web-страницу в файл ") + QDir::toNativeSeparators(target) + ".\n" + error,
      toolkit::MessageKind::Error);
  return false;
}

QString HtmlResult::PrintStageText(toolkit::PrintStage stage) {
  switch (stage) {
    case toolkit::PrintStage::Layout:
      return QStringLiteral("разметка страниц...");
    case toolkit::PrintStage::Engine:
      return QStringLiteral("подготовка страниц...");
    case toolkit::PrintStage::File:
      return QStringLiteral("запись файла...");
    case toolkit::PrintStage::Printer:
      return QStringLiteral("передача на принтер...");
    case toolkit::PrintStage::None:
      break;
  }
  return {};
}

QString HtmlResult::printTitle() const {
  QString title = QStringLiteral("Печать");
  QString part = partCaption();
  if (part.isEmpty() || view_.currentFile() != partFile_) return title;
  part[0] = part[0].toLower();
  return title + QStringLiteral(": ") + part;
}

bool HtmlResult::print(QPrinter& printer, PrintPrompt& dialog) {
  if (shownFile().isEmpty()) return false;
  const QString busy = QStringLiteral("Страница ещё печатается. Дождитесь окончания печати.");
  if (printing_) {
    prompt_.message(busy, toolkit::MessageKind::Warning);
    return false;
  }
  printing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{printing_};
  const QString title = printTitle();
  if (!dialog.askPrint(printer, title)) return false;
  // The status line says that the page is printed (a part says which one),
  // then what the print does.
  if (showStatus) showStatus(title == QStringLiteral("Печать") ? QStringLiteral("Печать...") : title);
  view_.onPrintStage = [this, &title](toolkit::PrintStage stage) {
    const QString doing = PrintStageText(stage);
    if (showStatus && !doing.isEmpty()) showStatus(title + QStringLiteral(": ") + doing);
  };
  const toolkit::PrintResult result = view_.print(&printer);
  view_.onPrintStage = nullptr;
  // A page whose renderer ended meanwhile is still told of; a print done
  // says so (a part says which one).
  if (result.outcome != toolkit::PrintResult::Stopped && showStatus) {
    QString status;
    if (rendererGoneTold_)
      status = RendererGoneStatus();
    else if (result.outcome == toolkit::PrintResult::Printed)
      status = QStringLiteral("Печать закончена") + title.mid(QStringLiteral("Печать").size());
    showStatus(status);
    printTold_ = !status.isEmpty();
  }
  // A reason as the system gives it, ended as a sentence.
  auto sentence = [](QString reason) {
    if (!reason.isEmpty() && !reason.endsWith(QLatin1Char('.'))) reason += QLatin1Char('.');
    return reason;
  };
  switch (result.outcome) {
    case toolkit::PrintResult::Printed:
      // A stop that came once the printer had pages (they all went) or
      // once the file was being put in place.
      if (result.stopTooLate == toolkit::PrintStage::Printer)
        prompt_.message(QStringLiteral("Страницы уже переданы принтеру: печать не прервать."),
                        toolkit::MessageKind::Information);
      else if (result.stopTooLate == toolkit::PrintStage::File)
        prompt_.message(QStringLiteral("Файл %1 уже записан: печать не прервать.")
                            .arg(QDir::toNativeSeparators(printer.outputFileName())),
                        toolkit::MessageKind::Information);
      // Written; the system did not confirm that its name is safe on the
      // disk (the folder's flush failed).
      if (!result.reason.isEmpty())
        prompt_.message(QStringLiteral("Файл %1 записан, но система не подтвердила его сохранение на диске: %2")
                            .arg(QDir::toNativeSeparators(printer.outputFileName()), sentence(result.reason)),
                        toolkit::MessageKind::Warning);
      return true;
    case toolkit::PrintResult::Busy:
      prompt_.message(busy, toolkit::MessageKind::Warning);
      return false;
    case toolkit::PrintResult::Stopped:
      if (showStatus) showStatus(QStringLiteral("Печать прервана."));
      printTold_ = true;
      prompt_.message(QStringLiteral("Печать прервана."), toolkit::MessageKind::Warning);
      return false;
    case toolkit::PrintResult::Failed:
      break;
  }
  const bool toFile = printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty();
  QString text = QStringLiteral("Не удалось напечатать страницу");
  if (toFile) text += QStringLiteral(" в файл ") + QDir::toNativeSeparators(printer.outputFileName());
  text += QStringLiteral(".\n") + sentence(result.reason);
  prompt_.message(text, toolkit::MessageKind::Error);
  return false;
}

bool HtmlResult::openInBrowser() {
  const std::optional<QString> chosen = chooseCovered(QStringLiteral("Открыть в браузере"));
  if (!chosen) return false;
  const QString path = *chosen;
  if (path.isEmpty()) return false;
  if (launcher_.openFile(path)) return true;
  prompt_.message(QStringLiteral("Не удалось открыть страницу в браузере."), toolkit::MessageKind::Error);
  return false;
}

void HtmlResult::hidden() {
  removeOwnFile();
  // The page leaves the view with its memory.
  dropParts();
  view_.clear();
  if (onPartsChanged) onPartsChanged();
  // A page shown later names its producer anew.
  sourceMode = 0;
}

void HtmlResult::removeOwnFile() {
  if (ownFile_.isEmpty()) return;
  QFile::remove(ownFile_);
  ownFile_.clear();
}

}  // namespace analysis
