// Printing through the HTML view gives the renderer's memory back: print
// after print, to a file and to a printer (a PDF printer with a file
// standing in), the renderer at rest holds about what it held after the
// first print.
#include <QFile>
#include <QPrinter>
#include <QTest>
#include <algorithm>

#include "print_test_pages.h"

using namespace toolkit;

namespace {

// The resident memory of a process in megabytes, -1 when it cannot be read.
long ResidentMb(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong() / 1024;
  }
  return -1;
}

}  // namespace

class tst_HtmlViewPrintMemory : public QObject, PrintViewFixture {
  Q_OBJECT
 private slots:
  void init() { setUp(); }
  void cleanup() { tearDown(); }
  void theRendererGivesBackWhatEachPrintTook();
};

// Several tables wider than the paper, so that each print lays out bands of
// columns and measures copies of the tables. After each print the renderer
// is given a script and a moment at rest, then its memory is read: none
// stands more than 100 MB over what it held after the first print.
void tst_HtmlViewPrintMemory::theRendererGivesBackWhatEachPrintTook() {
  QString body;
  for (int k = 0; k < 6; ++k) body += DesignedTable(200, 30);
  show(Page(body));
  const qint64 renderer = view_->rendererPid();
  QVERIFY(renderer > 0);
  QStringList afterEach;
  long first = -1, most = -1;
  for (int n = 0; n < 10; ++n) {
    view_->printFilesAsPrinter = n % 2 == 1;
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir_->filePath("out/print.pdf"));
    QCOMPARE(view_->print(&printer).outcome, PrintResult::Printed);
    QCOMPARE(view_->runScript(QStringLiteral("1")).toInt(), 1);
    QTest::qWait(1000);
    QCOMPARE(view_->rendererPid(), renderer);
    const long now = ResidentMb(renderer);
    QVERIFY(now > 0);
    afterEach << QString::number(now);
    if (n == 0) first = now;
    most = std::max(most, now);
  }
  const QString figures = QStringLiteral("MB at rest after each print: ") + afterEach.join(' ');
  qInfo().noquote() << figures;
  QVERIFY2(most - first <= 100, qPrintable(figures));
}

QTEST_MAIN(tst_HtmlViewPrintMemory)
#include "html_view_print_memory_test.moc"
