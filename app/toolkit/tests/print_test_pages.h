// What the print tests of the HTML view share: a page's text as pdftotext
// reads it, the program's report page styles, a designed table, and a view
// in a window with its progress and a folder of its own.
#pragma once

#include <QDir>
#include <QFile>
#include <QMultiHash>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <memory>
#include <utility>

#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"

inline QString PdfText(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
  if (!p.waitForFinished(60000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// What a poppler tool prints of a PDF file (pdfinfo, pdfimages -list).
inline QString PdfTool(const QString& tool, const QStringList& arguments) {
  QProcess p;
  p.start(tool, arguments);
  if (!p.waitForFinished(60000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The pages of a PDF file as pdfinfo counts them (0 when it cannot read it).
inline int PdfPages(const QString& path) {
  for (const QString& line : PdfTool(QStringLiteral("pdfinfo"), {path}).split('\n')) {
    if (line.startsWith(QStringLiteral("Pages:"))) return line.mid(6).trimmed().toInt();
  }
  return 0;
}

// Where each word of a PDF file stands on its page, as pdftotext -bbox
// reads it: per page, each word's left edges in points, in the order read.
inline QList<QMultiHash<QString, double>> PdfWordsLeft(const QString& path) {
  QList<QMultiHash<QString, double>> pages;
  const QString html = PdfTool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), path, QStringLiteral("-")});
  static const QRegularExpression word(QStringLiteral("<word xMin=\"([\\d.]+)\"[^>]*>([^<]*)</word>"));
  for (const QString& page : html.split(QStringLiteral("<page ")).mid(1)) {
    QMultiHash<QString, double> words;
    for (auto it = word.globalMatch(page); it.hasNext();) {
      const auto m = it.next();
      words.insert(m.captured(2), m.captured(1).toDouble());
    }
    pages << words;
  }
  return pages;
}

// A word of a PDF file with its box, in points (y downwards).
struct PdfWord {
  QString text;
  double left, top, right, bottom;
};

// The words of a PDF file with their boxes, as pdftotext -bbox reads them:
// per page, in the order read.
inline QList<QList<PdfWord>> PdfWordBoxes(const QString& path) {
  QList<QList<PdfWord>> pages;
  const QString html = PdfTool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), path, QStringLiteral("-")});
  static const QRegularExpression word(QStringLiteral(
      "<word xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"([\\d.]+)\" yMax=\"([\\d.]+)\">([^<]*)</word>"));
  for (const QString& page : html.split(QStringLiteral("<page ")).mid(1)) {
    QList<PdfWord> words;
    for (auto it = word.globalMatch(page); it.hasNext();) {
      const auto m = it.next();
      words.append({m.captured(5), m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                    m.captured(4).toDouble()});
    }
    pages << words;
  }
  return pages;
}

// The lowest box of a word of a PDF file, in points, as pdftotext -bbox
// reads it (a word's box is as high as its font's ascent and descent, 1.164
// times the size for DejaVu Sans: 6 pt text has boxes of 6.98 pt), with the
// word; {0, ""} for a file without words.
inline std::pair<double, QString> PdfLowestWord(const QString& path) {
  const QString html = PdfTool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), path, QStringLiteral("-")});
  static const QRegularExpression word(
      QStringLiteral("<word xMin=\"[\\d.]+\" yMin=\"([\\d.]+)\" xMax=\"[\\d.]+\" yMax=\"([\\d.]+)\">([^<]*)</word>"));
  std::pair<double, QString> lowest{0, QString()};
  for (auto it = word.globalMatch(html); it.hasNext();) {
    const auto m = it.next();
    const double h = m.captured(2).toDouble() - m.captured(1).toDouble();
    if (lowest.second.isEmpty() || h < lowest.first) lowest = {h, m.captured(3)};
  }
  return lowest;
}

// A page with the styles of the program's report pages around body.
inline QString Page(const QString& body) {
  return QStringLiteral(
             "<html><head><meta charset=\"utf-8\"><style>"
             "body { font-family: \"DejaVu Sans\", sans-serif; font-size: 10pt; }"
             "table.clsReportTable { border-collapse: collapse; }"
             ".clsReportTable td { border: 1px solid #808080; padding: 2px 4px; }"
             ".clsVarName { font-weight: bold; } .clsDataName { text-align: right; }"
             "@media print { .clsReportTable tr { break-inside: avoid; } thead { display: table-header-group; } }"
             "</style></head><body>") +
         body + "</body></html>";
}

// A table as the table designer writes one: districts in rows, a row
// header column, two levels of column headings (sex, then year) in its
// <thead>, a number in each cell ("<row>.<column>", each one of its own).
inline QString DesignedTable(int rows, int columns) {
  const int half = columns / 2;
  QString t = QStringLiteral(
                  "<p>Районы по полу и году</p><table cellspacing=\"0\" class=\"clsReportTable\">\n<thead><tr>\n"
                  "<td rowspan = 2 class = \"clsVarName\">Район</td>\n"
                  "<td colspan = %1 class = \"clsVarName\">Мужской</td><td colspan = %2 class = \"clsVarName\">Женский</td>"
                  "</tr><tr>")
                  .arg(half)
                  .arg(columns - half);
  for (int c = 0; c < columns; ++c) t += QStringLiteral("<td class = \"clsVarName\">Г%1</td>\n").arg(c + 1);
  t += "</tr></thead>\n<tbody>";
  for (int r = 1; r <= rows; ++r) {
    t += QStringLiteral("<tr>\n<td class = \"clsVarName\">Район %1</td>\n").arg(r);
    for (int c = 1; c <= columns; ++c) t += QStringLiteral("<td class = \"clsDataName\">%1.%2</td>\n").arg(r).arg(c);
    t += "</tr>";
  }
  return t + "</tbody>\n</table>\n";
}

// The view under test, 900 x 600 in a window shown on the offscreen
// platform, with a progress controller and a folder holding "out".
struct PrintViewFixture {
  void setUp() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir(dir_->path()).mkpath("out"));
    window_ = std::make_unique<QWidget>();
    window_->resize(900, 600);
    view_ = std::make_unique<toolkit::WebEngineHtmlView>(window_.get());
    view_->widget()->setGeometry(0, 0, 900, 600);
    progress_ = std::make_unique<toolkit::ProgressController>();
    view_->setProgress(progress_.get());
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }

  void tearDown() {
    view_.reset();
    progress_.reset();
    window_.reset();
    dir_.reset();
  }

  // Shows html as a file of the folder, laid out.
  void show(const QString& html) {
    const QString path = dir_->filePath("page.htm");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(html.toUtf8());
    f.close();
    QVERIFY(view_->showFile(path));
    QVERIFY(view_->waitLoaded());
  }

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<toolkit::WebEngineHtmlView> view_;
  std::unique_ptr<toolkit::ProgressController> progress_;
};
