// The editing grid layer on a plain item model: the four steps of an edit,
// refusals that keep the cell in edit with its own text back, questions, the keys an open editor
// passes to the grid first, and a cell that hosts a window.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QtTest>

#include "toolkit/cell_grid.h"
#include "toolkit/prompt_service.h"

using toolkit::Answer;
using toolkit::CellGrid;
using toolkit::EditVerdict;

namespace {

class StoreModel : public QStandardItemModel {
 public:
  StoreModel() : QStandardItemModel(4, 2) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 2; ++c) setItem(r, c, new QStandardItem(QStringLiteral("%1-%2").arg(r).arg(c)));
  }
  bool refuseStores = false;
  bool resetOnStore = false;  // a model that shows its data anew after a store
  QStringList stores;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || refuseStores) return false;
    stores << value.toString();
    if (resetOnStore) beginResetModel();
    const bool ok = QStandardItemModel::setData(index, value.toString().toUpper(), role);  // the model's own form
    if (resetOnStore) endResetModel();
    return ok;
  }
};

class TestGrid : public CellGrid {
 public:
  using CellGrid::CellGrid;
  QStringList ended, refusedStores, keys;

 protected:
  bool startEditing(const QModelIndex& index) override { return index.row() != 2; }
  EditVerdict validateEdit(const QModelIndex&, const QString& text) override {
    if (text == "bad") return EditVerdict::refuse("плохо");
    if (text == "ask") return EditVerdict::ask("точно?");
    return EditVerdict::accept();
  }
  void endEditing(const QModelIndex& index) override { ended << index.data().toString(); }
  void storeRefused(const QModelIndex& index) override { refusedStores << index.data().toString(); }
  bool processKey(QKeyEvent* event, bool inEditor) override {
    if (event->key() != Qt::Key_F5) return false;
    keys << (inEditor ? "editor" : "grid");
    return true;
  }
};

struct Bench {
  toolkit::ScriptedPrompt prompt;
  StoreModel model;
  TestGrid grid{prompt};
  Bench() {
    grid.setModel(&model);
    grid.setReadOnly(false);
    grid.resize(400, 300);
    grid.show();
    QApplication::setActiveWindow(&grid);
  }
  QLineEdit* open(int row, const QString& text) {
    grid.setCurrentIndex(model.index(row, 1));
    if (!grid.editCurrent()) return nullptr;
    auto* edit = qobject_cast<QLineEdit*>(grid.editor());
    if (edit) edit->setText(text);
    return edit;
  }
};

}  // namespace

class CellGridTest : public QObject {
  Q_OBJECT
 private slots:
  void acceptedValueIsStoredOnce();
  void storeThatResetsTheModel();
  void refusedValueStaysInEdit();
  void questionDecides();
  void unchangedTextStoresNothing();
  void escapeDropsTheEdit();
  void startCanRefuse();
  void refusedStoreKeepsTheEditor();
  void leavingARefusedCellIsRefusedOnce();
  void editorKeysReachTheGridFirst();
  void windowCell();
};

void CellGridTest::acceptedValueIsStoredOnce() {
  Bench b;
  QVERIFY(b.open(0, "good"));
  QVERIFY(b.grid.commitPending());
  QCOMPARE(b.model.stores, QStringList{"good"});
  QVERIFY(!b.grid.isEditing());
  QCOMPARE(b.grid.ended, QStringList{"GOOD"});
  QCOMPARE(b.model.index(0, 1).data().toString(), QString("GOOD"));
}

// A model reset by the store releases the editor itself: the grid closes
// nothing more (Qt would warn of an editor that is not its own), and the
// editor goes.
void CellGridTest::storeThatResetsTheModel() {
  Bench b;
  b.model.resetOnStore = true;
  QPointer<QLineEdit> edit = b.open(0, "good");
  QVERIFY(edit);
  QTest::failOnWarning(QRegularExpression("closeEditor"));
  QVERIFY(b.grid.commitPending());
  QVERIFY(!b.grid.isEditing());
  QCOMPARE(b.model.index(0, 1).data().toString(), QString("GOOD"));
  QTRY_VERIFY(edit.isNull());
}

void CellGridTest::refusedValueStaysInEdit() {
  Bench b;
  QLineEdit* edit = b.open(1, "bad");
  QVERIFY(edit);
  QVERIFY(!b.grid.commitPending());
  QCOMPARE(b.prompt.messageTexts(), QStringList{"плохо"});
  QVERIFY(b.grid.isEditing());
  QCOMPARE(edit->text(), QString("1-1"));  // the cell's own text is back in the editor
  QVERIFY(b.model.stores.isEmpty());
  // Nothing changed since: the cell may be left, storing nothing.
  QVERIFY(b.grid.commitPending());
  QVERIFY(b.model.stores.isEmpty());
  QVERIFY(b.open(1, "fixed"));
  QVERIFY(b.grid.commitPending());
  QCOMPARE(b.model.stores, QStringList{"fixed"});
}

void CellGridTest::questionDecides() {
  Bench b;
  b.prompt.answers = {Answer::No, Answer::Yes};
  QVERIFY(b.open(0, "ask"));
  QVERIFY(!b.grid.commitPending());
  QVERIFY(b.model.stores.isEmpty());
  QCOMPARE(b.grid.editorText(), QString("0-1"));  // No puts the cell's text back
  static_cast<QLineEdit*>(b.grid.editor())->setText("ask");
  // The user changed nothing since the refusal: refused again, not asked again.
  QVERIFY(!b.grid.commitPending());
  QCOMPARE(b.prompt.questions.size(), 1);
  QTest::keyClicks(b.grid.editor(), "");  // an edit by the user asks anew
  static_cast<QLineEdit*>(b.grid.editor())->clear();
  QTest::keyClicks(b.grid.editor(), "ask");
  QVERIFY(b.grid.commitPending());
  QCOMPARE(b.prompt.questions, (QStringList{"точно?", "точно?"}));
  QCOMPARE(b.model.stores, QStringList{"ask"});
}

void CellGridTest::unchangedTextStoresNothing() {
  Bench b;
  QVERIFY(b.open(3, "3-1"));
  QVERIFY(b.grid.commitPending());
  QVERIFY(b.model.stores.isEmpty());
  QVERIFY(b.grid.ended.isEmpty());
}

void CellGridTest::escapeDropsTheEdit() {
  Bench b;
  QLineEdit* edit = b.open(0, "typed");
  QVERIFY(edit);
  QTest::keyClick(edit, Qt::Key_Escape);
  QVERIFY(!b.grid.isEditing());
  QVERIFY(b.model.stores.isEmpty());
  QCOMPARE(b.model.index(0, 1).data().toString(), QString("0-1"));
}

void CellGridTest::startCanRefuse() {
  Bench b;
  QVERIFY(!b.open(2, "x"));
  QVERIFY(!b.grid.isEditing());
  b.grid.setReadOnly(true);
  QVERIFY(!b.open(0, "x"));
}

void CellGridTest::refusedStoreKeepsTheEditor() {
  Bench b;
  b.model.refuseStores = true;
  QVERIFY(b.open(0, "good"));
  QVERIFY(!b.grid.commitPending());
  QCOMPARE(b.grid.refusedStores, QStringList{"0-1"});
  QVERIFY(b.grid.isEditing());
  QCOMPARE(b.grid.editorText(), QString("0-1"));
}

void CellGridTest::leavingARefusedCellIsRefusedOnce() {
  Bench b;
  QVERIFY(QTest::qWaitForWindowActive(&b.grid));
  QLineEdit* edit = b.open(0, "bad");
  QVERIFY(edit);
  edit->setFocus();
  // A move to another cell commits, is refused, and the cell stays current.
  b.grid.setCurrentIndex(b.model.index(3, 1));
  QCOMPARE(b.grid.currentIndex(), b.model.index(0, 1));
  QVERIFY(b.grid.isEditing());
  // The focus-out that follows shows no second message.
  b.grid.clearFocus();
  QApplication::processEvents();
  QCOMPARE(b.prompt.messageTexts(), QStringList{"плохо"});
  QVERIFY(b.model.stores.isEmpty());
}

void CellGridTest::editorKeysReachTheGridFirst() {
  Bench b;
  QVERIFY(QTest::qWaitForWindowActive(&b.grid));
  QLineEdit* edit = b.open(0, "x");
  QVERIFY(edit);
  QTest::keyClick(edit, Qt::Key_F5);
  QVERIFY(b.grid.commitPending());
  b.grid.setFocus();
  QTest::keyClick(&b.grid, Qt::Key_F5);
  QCOMPARE(b.grid.keys, (QStringList{"editor", "grid"}));
}

void CellGridTest::windowCell() {
  Bench b;
  auto* label = new QLabel("окно");
  b.grid.setCellWidget(1, 0, label, 2);
  QCOMPARE(b.grid.indexWidget(b.model.index(1, 0)), static_cast<QWidget*>(label));
  QCOMPARE(b.grid.columnSpan(1, 0), 2);
  b.grid.setColumnWidths({50, 120});
  QCOMPARE(b.grid.columnWidth(0), 50);
  QCOMPARE(b.grid.columnWidth(1), 120);
}

QTEST_MAIN(CellGridTest)
#include "cell_grid_test.moc"
