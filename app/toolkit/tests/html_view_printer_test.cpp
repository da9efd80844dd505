// Printing to a printer through the HTML view, on the offscreen platform: a
// PDF printer with a file stands in for the printer, read back by poppler
// (pdfinfo, pdfimages, pdftoppm).
#include <QImage>
#include <QPrinter>
#include <QProcess>
#include <cmath>

#include "print_test_pages.h"

using namespace toolkit;

namespace {

// The counts the bar is given, each with the print's stage then.
class CountsSeen final : public ProgressView {
 public:
  explicit CountsSeen(WebEngineHtmlView& view) : view_(view) {}
  void showProgressBar(int, int) override {}
  void setProgressBarValue(int) override {}
  void hideProgressBar() override {}
  void setProgressCount(qint64 done, qint64 all) override {
    if (view_.printStage() == PrintStage::Printer)
      printer << qMakePair(done, all);
    else if (view_.printStage() != PrintStage::None && all >= 0)
      elsewhere << QStringLiteral("%1 of %2 in stage %3").arg(done).arg(all).arg(int(view_.printStage()));
  }
  QList<QPair<qint64, qint64>> printer;
  QStringList elsewhere;

 private:
  WebEngineHtmlView& view_;
};

}  // namespace

class tst_HtmlViewPrinter : public QObject, PrintViewFixture {
  Q_OBJECT
 private slots:
  void init() { setUp(); }
  void cleanup() { tearDown(); }
  void aPrinterIsGivenTheEnginesPagesAsImages();
};

// A print to a printer (a PDF printer standing in, read back by poppler):
// the engine's pages given to it as images, as many as the print to a file
// has, the copies made where the printer makes none, one image a page at
// the printer's resolution down to 300 dpi, not blank; the printer keeps
// the page the dialog set. The bar counts the pages given of the pages to
// give, copies counted, and nothing in the other stages (its places mean
// nothing to the user). A stop before the first page is given leaves the
// printer without a job; one after it lets the pages follow (a job is not
// taken back from a printer) and the print says the stop came too late.
void tst_HtmlViewPrinter::aPrinterIsGivenTheEnginesPagesAsImages() {
  show(Page(DesignedTable(120, 12)));
  const QString reference = dir_->filePath("out/reference.pdf");
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(reference);
  QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
  const int pages = PdfPages(reference);
  QVERIFY2(pages >= 2, qPrintable(QString::number(pages)));

  view_->printFilesAsPrinter = true;
  const QString paper = dir_->filePath("out/paper.pdf");
  printer.setOutputFileName(paper);
  printer.setCopyCount(2);
  printer.setCollateCopies(true);
  const QPageLayout dialogs = printer.pageLayout();
  QList<PrintStage> stages;
  view_->onPrintStage = [&stages](PrintStage stage) { stages << stage; };
  CountsSeen counts(*view_);
  progress_->setView(&counts);
  const PrintResult whole = view_->print(&printer);
  progress_->setView(nullptr);
  view_->onPrintStage = nullptr;
  QCOMPARE(whole.outcome, PrintResult::Printed);
  QCOMPARE(whole.stopTooLate, PrintStage::None);
  QVERIFY(stages.contains(PrintStage::Printer));
  QVERIFY2(counts.elsewhere.isEmpty(), qPrintable(counts.elsewhere.join('\n')));
  QVERIFY(!counts.printer.isEmpty());
  for (const auto& [done, all] : counts.printer) {
    QCOMPARE(all, qint64(2 * pages));
    QVERIFY(done >= 0 && done <= all);
  }
  QCOMPARE(counts.printer.last().first, qint64(2 * pages));
  QVERIFY(printer.pageLayout().isEquivalentTo(dialogs));
  QCOMPARE(PdfPages(paper), 2 * pages);
  // pdfimages -list: two heading lines, then "page num type width height
  // color comp bpc enc interp object ID x-ppi y-ppi size ratio".
  QStringList images = PdfTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), paper}).split('\n');
  images = images.mid(2);
  images.removeAll(QString());
  QCOMPARE(images.size(), 2 * pages);
  for (const QString& line : images) {
    const QStringList f = line.simplified().split(' ');
    QVERIFY2(f.size() > 13 && std::abs(f.at(12).toInt() - 300) <= 2, qPrintable(line));
  }
  // The first page shows the table: dark pixels of its lines and text.
  QVERIFY(QProcess::execute(QStringLiteral("pdftoppm"), {QStringLiteral("-gray"), QStringLiteral("-r"),
                                                         QStringLiteral("30"), QStringLiteral("-f"), QStringLiteral("1"),
                                                         QStringLiteral("-l"), QStringLiteral("1"),
                                                         QStringLiteral("-singlefile"), paper,
                                                         dir_->filePath("first")}) == 0);
  const QImage first(dir_->filePath("first.pgm"));
  QVERIFY(!first.isNull());
  int dark = 0;
  for (int y = 0; y < first.height(); ++y)
    for (int x = 0; x < first.width(); ++x) dark += qGray(first.pixel(x, y)) < 128;
  QVERIFY2(dark > first.width() * first.height() / 100, qPrintable(QString::number(dark)));

  for (const int stopAt : {0, 2}) {  // pages given before the stop
    QVERIFY(!QFile::exists(paper) || QFile::remove(paper));
    int given = 0;
    progress_->stepObserver = [&] {
      if (view_->printStage() == PrintStage::Printer && given++ == stopAt) progress_->requestAbort();
    };
    const PrintResult r = view_->print(&printer);
    progress_->stepObserver = nullptr;
    QVERIFY(given > stopAt);
    if (stopAt == 0) {
      QCOMPARE(r.outcome, PrintResult::Stopped);
      QVERIFY(!QFile::exists(paper));
    } else {
      QCOMPARE(r.outcome, PrintResult::Printed);
      QCOMPARE(r.stopTooLate, PrintStage::Printer);
      QCOMPARE(PdfPages(paper), 2 * pages);
    }
    QVERIFY(printer.pageLayout().isEquivalentTo(dialogs));
  }
}

QTEST_MAIN(tst_HtmlViewPrinter)
#include "html_view_printer_test.moc"
