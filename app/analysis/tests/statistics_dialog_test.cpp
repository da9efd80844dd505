// The statistics dialog of the table designer shown offscreen: every text
// whole (the rows with their check boxes, the button) at the default font
// and at a larger one; CTest runs it again with QT_SCALE_FACTOR=2.
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "analysis/statistics_dialog.h"
#include "indicators/indicator_tree_view.h"

using namespace analysis;

class tst_StatisticsDialog : public QObject {
  Q_OBJECT
 private slots:
  void everyTextIsWhole_data();
  void everyTextIsWhole();
};

void tst_StatisticsDialog::everyTextIsWhole_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<int>("pointSize");
  for (int mode : {1, 2})
    for (int size : {0, 14})
      QTest::addRow("mode %d, font %d", mode, size) << mode << size;
}

void tst_StatisticsDialog::everyTextIsWhole() {
  QFETCH(int, mode);
  QFETCH(int, pointSize);
  const QFont before = QApplication::font();
  if (pointSize > 0) {
    QFont f = before;
    f.setPointSize(pointSize);
    QApplication::setFont(f);
  }
  {
    StatisticsDialog dialog(nullptr, 0, mode);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    indicators::IndicatorTreeView* list = dialog.list();
    QVERIFY(!dialog.choiceRows().empty());
    for (int row : dialog.choiceRows()) {
      const QModelIndex index = list->indexOfRow(row);
      const QString text = index.data().toString();
      const QRect shown = list->visualRect(index);
      // The box and the whole text fit in the row, and the row in the list.
      QVERIFY2(shown.width() >= list->sizeHintForIndex(index).width(), qPrintable(text));
      QVERIFY2(shown.right() < list->viewport()->width(), qPrintable(text));
      QVERIFY2(shown.bottom() < list->viewport()->height(), qPrintable(text));
    }
    QVERIFY(dialog.runButton()->width() >= dialog.runButton()->sizeHint().width());
    QVERIFY(dialog.runButton()->height() >= dialog.runButton()->sizeHint().height());
  }
  QApplication::setFont(before);
}

QTEST_MAIN(tst_StatisticsDialog)
#include "statistics_dialog_test.moc"
