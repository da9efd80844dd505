// The toolkit's small parts: the view-hint hub, the folder chooser, the
// private page directory and HTML view, the grid base and the small
// controls, driven through their widgets.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QFile>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include "toolkit/folder_chooser.h"
#include "toolkit/grid_view.h"
#include "toolkit/html_view.h"
#include "toolkit/prompt_service.h"
#include "toolkit/small_controls.h"
#include "toolkit/view_hints.h"

using namespace toolkit;

namespace {
struct Recorder : ViewHintListener {
  Recorder(QStringList& log, QString name) : log_(log), name_(std::move(name)) {}
  void onViewHint(ViewHintListener* sender, unsigned hint) override {
    log_ << QString("%1:%2").arg(name_).arg(hint);
    if (action) action();
    Q_UNUSED(sender);
  }
  std::function<void()> action;
  QStringList& log_;
  QString name_;
};

void Touch(const QString& path) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
}
}  // namespace

class tst_Toolkit : public QObject {
  Q_OBJECT
 private slots:
  void hintsSkipTheSenderInOrder();
  void hintListenerRemovedDuringSendIsNotCalled();
  void folderMatchIgnoresLetterCase();
  void folderChooserEnablesOkOnlyWithAMatch();
  void folderChooserTakesATypedPath();
  void scriptedPromptAnswersAndRecords();
  void dialogsShowTheArrowOverAWaitCursor();
  void pagesArePrivate();
  void htmlViewShowsAPage();
  void gridFontAndReadOnly();
  void numberEditSwallowsEscape();
  void numberEditIsHotWhileFocused();
  void periodPaneReportsDoubleClicks();
  void pictureLabelIsPicturePlusBorder();
  void countBarReadsWholeWhereverTheFillEnds();
};

void tst_Toolkit::hintsSkipTheSenderInOrder() {
  QStringList log;
  Recorder a(log, "a"), b(log, "b"), c(log, "c");
  ViewHintHub hub;
  hub.add(&a);
  hub.add(&b);
  hub.add(&c);
  hub.add(&b);  // once only
  hub.send(0x20, &b);
  hub.send(0x1);
  QCOMPARE(log, QStringList({"a:32", "c:32", "a:1", "b:1", "c:1"}));
}

void tst_Toolkit::hintListenerRemovedDuringSendIsNotCalled() {
  QStringList log;
  Recorder a(log, "a"), b(log, "b");
  ViewHintHub hub;
  hub.add(&a);
  hub.add(&b);
  a.action = [&] { hub.remove(&b); };
  hub.send(0x1);
  QCOMPARE(log, QStringList({"a:1"}));
}

void tst_Toolkit::folderMatchIgnoresLetterCase() {
  QTemporaryDir dir;
  Touch(dir.filePath("PATIENTS.DBF"));
  QVERIFY(FolderHoldsMatch(dir.path(), "*.dbf"));
  QVERIFY(FolderHoldsMatch(dir.path(), "*.xls;*.dbf"));
  QVERIFY(!FolderHoldsMatch(dir.path(), "*.ks"));
  QVERIFY(FolderHoldsMatch(dir.path(), ""));
  QVERIFY(!FolderHoldsMatch(dir.filePath("missing"), ""));
}

void tst_Toolkit::folderChooserEnablesOkOnlyWithAMatch() {
  QTemporaryDir dir;
  QDir(dir.path()).mkdir("with");
  QDir(dir.path()).mkdir("without");
  Touch(dir.filePath("with/a.dbf"));
  FolderChooser chooser(nullptr, "Импорт", "Выберите папку", dir.path(), "*.dbf");
  QCOMPARE(chooser.windowTitle(), QString("Импорт"));
  auto* ok = chooser.findChild<QPushButton*>("ok");
  auto* cancel = chooser.findChild<QPushButton*>("cancel");
  QCOMPARE(ok->text(), QString("Выполнить"));
  QCOMPARE(cancel->text(), QString("Отмена"));
  QVERIFY(!chooser.okEnabled());
  chooser.selectFolder(dir.filePath("with"));
  QVERIFY(chooser.okEnabled());
  chooser.selectFolder(dir.filePath("without"));
  QVERIFY(!chooser.okEnabled());
  FolderChooser any(nullptr, "Папка", "", dir.filePath("without"), "");
  QVERIFY(any.okEnabled());
}

// The chooser opens at the start folder with its path in a field; a path
// typed or pasted into the field is what OK returns, and the tree follows
// it; a clicked folder shows its path in the field.
void tst_Toolkit::folderChooserTakesATypedPath() {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("data/dbf");
  QDir(dir.path()).mkdir("other");
  Touch(dir.filePath("data/dbf/a.DBF"));
  const QString start = dir.filePath("data");
  FolderChooser chooser(nullptr, "Импорт", "Выберите папку", start + "/", "*.dbf");
  QLineEdit* path = chooser.pathEdit();
  QVERIFY(path);
  QCOMPARE(path->text(), start);
  auto* tree = chooser.findChild<QTreeView*>("folders");
  QCOMPARE(static_cast<QFileSystemModel*>(tree->model())->filePath(tree->currentIndex()), start);
  QVERIFY(!chooser.okEnabled());

  struct Case {
    QString typed;
    QString selected;
    bool ok;
  };
  const Case cases[] = {
      {dir.filePath("data/dbf/"), dir.filePath("data/dbf"), true},
      {"  " + dir.filePath("data/dbf") + "  ", dir.filePath("data/dbf"), true},  // pasted with blanks
      {dir.filePath("other"), dir.filePath("other"), false},                      // no table there
      {dir.filePath("nothing"), dir.filePath("nothing"), false},                  // no such folder
      {"data/dbf", QString(), false},                                             // relative
      {"", QString(), false},
  };
  for (const Case& c : cases) {
    path->clear();
    QTest::keyClicks(path, c.typed);
    QCOMPARE(chooser.selectedFolder(), c.selected);
    QCOMPARE(chooser.okEnabled(), c.ok);
    QCOMPARE(path->text(), c.typed);  // the field is never rewritten while typed in
  }
  path->clear();
  QTest::keyClicks(path, dir.filePath("data/dbf"));
  QCOMPARE(static_cast<QFileSystemModel*>(tree->model())->filePath(tree->currentIndex()), dir.filePath("data/dbf"));
  // A folder clicked in the tree.
  tree->setCurrentIndex(static_cast<QFileSystemModel*>(tree->model())->index(dir.filePath("other")));
  QCOMPARE(path->text(), dir.filePath("other"));
  QCOMPARE(chooser.selectedFolder(), dir.filePath("other"));
}

void tst_Toolkit::scriptedPromptAnswersAndRecords() {
  ScriptedPrompt p;
  QCOMPARE(p.ask("q1", Buttons::YesNo), Answer::No);
  QCOMPARE(p.ask("q2", Buttons::YesNoCancel), Answer::Cancel);
  p.answers = {Answer::Yes};
  QCOMPARE(p.ask("q3", Buttons::YesNo), Answer::Yes);
  p.files = {"/tmp/x"};
  QCOMPARE(p.saveFileName("t", "", "", "mdb"), QString("/tmp/x.mdb"));
  QCOMPARE(p.openFileName("t", "", ""), QString());
  p.message("m", MessageKind::Warning);
  QCOMPARE(p.questions, QStringList({"q1", "q2", "q3"}));
  QCOMPARE(p.messageTexts(), QStringList({"m"}));
}

// A command that runs under the wait cursor and asks something: the dialog
// shows the arrow, and the wait cursor is back once it closes.
void tst_Toolkit::dialogsShowTheArrowOverAWaitCursor() {
  QTemporaryDir dir;
  DialogPromptService prompt;
  const std::vector<std::pair<const char*, std::function<void()>>> dialogs = {
      {"message", [&] { prompt.message("m", MessageKind::Warning); }},
      {"ask", [&] { prompt.ask("q", Buttons::YesNo); }},
      {"open", [&] { prompt.openFileName("t", dir.path(), "*"); }},
      {"save", [&] { prompt.saveFileName("t", dir.path(), "*", "xls"); }},
      {"folder", [&] { prompt.chooseFolder("c", "t", dir.path(), "*"); }},
  };
  for (const auto& [name, show] : dialogs) {
    for (const bool waiting : {true, false}) {
      if (waiting) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
      std::optional<Qt::CursorShape> shown;
      bool closed = false;
      // The look at the dialog goes with this case's locals when no dialog
      // came.
      QObject context;
      QTimer::singleShot(0, &context, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
          if (const QCursor* c = QGuiApplication::overrideCursor()) shown = c->shape();
          w->close();
          closed = true;
        }
      });
      show();
      QVERIFY2(closed, name);
      if (waiting) {
        QCOMPARE(shown, std::optional<Qt::CursorShape>(Qt::ArrowCursor));
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        QGuiApplication::restoreOverrideCursor();
      } else {
        QVERIFY2(!shown.has_value(), name);
      }
      QVERIFY2(!QGuiApplication::overrideCursor(), name);
    }
  }
}

void tst_Toolkit::pagesArePrivate() {
  QString dirPath, pagePath;
  {
    PrivatePageDir pages;
    QVERIFY(pages.isValid());
    dirPath = pages.path();
    pagePath = pages.writePage("_kstmp.htm", "<p>Иванов</p>");
    QVERIFY(!pagePath.isEmpty());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(dirPath).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    QCOMPARE(::stat(QFile::encodeName(pagePath).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QFile f(pagePath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), QString("<p>Иванов</p>"));
  }
  QVERIFY(!QFile::exists(pagePath));  // removed with its owner
  QVERIFY(!QFile::exists(dirPath));
}

void tst_Toolkit::htmlViewShowsAPage() {
  PrivatePageDir pages;
  QString path = pages.writePage("p.htm", "<html><body><h1>Отчет</h1><p>42</p></body></html>");
  WebEngineHtmlView view;
  QVERIFY(view.showFile(path));
  QVERIFY(view.plainText().contains("Отчет"));
  QCOMPARE(view.currentFile(), path);
  QVERIFY(!view.showFile(pages.path() + "/missing.htm"));
  view.clear();
  QCOMPARE(view.currentFile(), QString());
}

void tst_Toolkit::gridFontAndReadOnly() {
  QStandardItemModel model(2, 2);
  GridView grid;
  grid.setModel(&model);
  grid.setFontPointSize(8);
  QCOMPARE(grid.fontPointSize(), 8);
  QVERIFY(grid.isReadOnly());
  QCOMPARE(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
  grid.setReadOnly(false);
  QVERIFY(grid.editTriggers() & QAbstractItemView::DoubleClicked);
  QVERIFY(grid.commitPending());
  QCOMPARE(grid.currentRow(), -1);
}

void tst_Toolkit::numberEditSwallowsEscape() {
  QDialog dialog;
  auto* layout = new QVBoxLayout(&dialog);
  NavigatorBar bar(&dialog);
  bar.addEdit(60);
  layout->addWidget(&bar);
  QSignalSpy rejected(&dialog, &QDialog::rejected);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  bar.edit()->setFocus();
  QTest::keyClicks(bar.edit(), "12");
  QTest::keyClick(bar.edit(), Qt::Key_Escape);
  QCOMPARE(rejected.count(), 0);
  QVERIFY(dialog.isVisible());
  QCOMPARE(bar.edit()->number(), 12);
  // Escape elsewhere in the dialog still cancels it.
  dialog.setFocus();
  QTest::keyClick(&dialog, Qt::Key_Escape);
  QCOMPARE(rejected.count(), 1);
}

void tst_Toolkit::numberEditIsHotWhileFocused() {
  QWidget w;
  auto* layout = new QVBoxLayout(&w);
  FlatNumberEdit edit;
  QLineEdit other;
  layout->addWidget(&edit);
  layout->addWidget(&other);
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QApplication::setActiveWindow(&w);
  edit.setFocus();
  QTRY_VERIFY(edit.isHot());
  other.setFocus();
  QTRY_VERIFY(!edit.isHot());
}

void tst_Toolkit::periodPaneReportsDoubleClicks() {
  PeriodPane pane;
  pane.setText("Период наблюдения 2019 - 2024");
  pane.show();
  QSignalSpy spy(&pane, &PeriodPane::doubleClicked);
  QTest::mouseDClick(&pane, Qt::LeftButton);
  QCOMPARE(spy.count(), 1);
}

void tst_Toolkit::pictureLabelIsPicturePlusBorder() {
  QWidget parent;
  parent.resize(400, 300);
  QPixmap picture(100, 50);
  picture.fill(Qt::red);
  PictureLabel label(picture, &parent);
  QCOMPARE(label.size(), QSize(102, 52));
  label.centreInParent();
  QCOMPARE(label.pos(), QPoint(149, 124));
  // A picture drawn for a screen scaled by 2 takes the same room.
  QPixmap sharp(200, 100);
  sharp.setDevicePixelRatio(2.0);
  sharp.fill(Qt::red);
  PictureLabel scaled(sharp, &parent);
  QCOMPARE(scaled.size(), QSize(102, 52));
}

// The count on the status bar's progress bar reads whole wherever the fill
// ends: at every pixel the fill may end at (the empty bar, the fill's edge
// under each digit, half, full), every pixel of the count stands out from
// the bar under it about as clearly as it does on the empty groove, over
// the fill as over the groove (a digit drawn in the fill's text colour over
// the groove is lost). Clearly is measured against the most that black or
// white could give on that pixel of the bar.
void tst_Toolkit::countBarReadsWholeWhereverTheFillEnds() {
  const QString count = QStringLiteral("173\u00A0099 из 966\u00A0545");
  // How clearly a pixel of the count stands out from the bar under it.
  const auto clearness = [](QRgb shown, QRgb under) {
    const int grey = qGray(under);
    return std::abs(qGray(shown) - grey) / static_cast<double>(std::max(grey, 255 - grey));
  };
  // The style's own colours, and a dark fill (on which the count must
  // change its colour where it leaves the fill).
  QPalette dark = QApplication::palette();
  dark.setColor(QPalette::Highlight, QColor(0, 0, 128));
  const std::pair<QString, QPalette> palettes[] = {{"the style's colours", QApplication::palette()},
                                                   {"a dark fill", dark}};
  for (const auto& [colours, palette] : palettes)
    for (const int width : {160, 200, 260}) {
      CountBar bar;
      bar.setPalette(palette);
      bar.resize(width, 22);
      bar.setRange(0, width);
      // The bar filled to `value` without the count and with it.
      const auto grab = [&](int value) {
        bar.setValue(value);
        bar.setCount({});
        const QImage plain = bar.grab().toImage();
        bar.setCount(count);
        return std::make_pair(plain, bar.grab().toImage());
      };
      // The pixels the count covers well on the empty groove.
      const auto [emptyPlain, emptyShown] = grab(0);
      std::vector<std::pair<QPoint, double>> ink;
      for (int x = 0; x < width; ++x)
        for (int y = 0; y < emptyShown.height(); ++y) {
          const double c = clearness(emptyShown.pixel(x, y), emptyPlain.pixel(x, y));
          if (c >= 0.5) ink.emplace_back(QPoint(x, y), c);
        }
      QVERIFY(ink.size() > 100);
      // The count stands on the bar, about its middle.
      const auto [left, right] = std::minmax_element(
          ink.begin(), ink.end(), [](const auto& a, const auto& b) { return a.first.x() < b.first.x(); });
      QVERIFY(std::abs((left->first.x() + right->first.x()) / 2 - width / 2) <= 2);
      for (int value = 0; value <= width; ++value) {
        const auto [plain, shown] = grab(value);
        QStringList faint;
        for (const auto& [p, onGroove] : ink)
          if (clearness(shown.pixel(p), plain.pixel(p)) < 0.8 * onGroove)
            faint << QStringLiteral("%1,%2").arg(p.x()).arg(p.y());
        QVERIFY2(faint.isEmpty(), qPrintable(QStringLiteral("%1, %2 pixels wide, filled to %3: faint at %4")
                                                 .arg(colours)
                                                 .arg(width)
                                                 .arg(value)
                                                 .arg(faint.join(" "))));
      }
    }
  // Without a count the bar is the style's bar alone.
  CountBar bar;
  bar.resize(200, 22);
  bar.setRange(0, 200);
  bar.setValue(120);
  QProgressBar plain;
  plain.resize(bar.size());
  plain.setRange(0, 200);
  plain.setValue(120);
  plain.setTextVisible(false);
  QCOMPARE(bar.grab().toImage(), plain.grab().toImage());
}

QTEST_MAIN(tst_Toolkit)
#include "widgets_test.moc"
