// IndicatorTreeModel over the rows of a register built by the schema, with
// QAbstractItemModelTester watching every change: the fill of each owner's
// rows, appended, renamed and removed rows, a refill and a clear. Built
// without Qt Widgets: which rows are open is the view's, not the model's.
#include <QAbstractItemModelTester>
#include <QColor>
#include <QSignalSpy>
#include <QtTest>

#include "indicators/indicator_tree_model.h"
#include "register_fixture.h"

using namespace indicators;

namespace {

// Every shown row of the model against the tree: the same children in the
// same order, the row's text, record, check and colour.
void CompareWithTree(const IndicatorTreeModel& model, const IndicatorTree& tree, const QModelIndex& parent,
                     int parentRow, int* seen) {
  const std::vector<int>& kids = tree.children(parentRow);
  QCOMPARE(model.rowCount(parent), static_cast<int>(kids.size()));
  for (int i = 0; i < static_cast<int>(kids.size()); ++i) {
    const int r = kids[i];
    const TreeRow& row = tree.row(r);
    QModelIndex index = model.index(i, 0, parent);
    QCOMPARE(IndicatorTreeModel::rowOf(index), r);
    QCOMPARE(model.indexOfRow(r), index);
    QCOMPARE(model.parent(index), parent);
    QCOMPARE(index.data(Qt::DisplayRole).toString(), row.text);
    QCOMPARE(index.data(Qt::UserRole).toInt(), row.record);
    QCOMPARE(index.data(Qt::CheckStateRole).isValid(), row.hasCheck);
    if (row.hasCheck)
      QCOMPARE(index.data(Qt::CheckStateRole).toInt(), int(tree.items()[row.record].checked ? Qt::Checked : Qt::Unchecked));
    QCOMPARE(index.data(Qt::ForegroundRole).value<QColor>() == QColor(Qt::blue), row.blue);
    Qt::ItemFlags flags = model.flags(index);
    QCOMPARE(bool(flags & Qt::ItemIsDragEnabled), tree.items()[row.record].draggable);
    QCOMPARE(bool(flags & Qt::ItemIsUserCheckable), row.hasCheck);
    QVERIFY(flags & Qt::ItemIsSelectable);
    ++*seen;
    CompareWithTree(model, tree, index, r, seen);
  }
}

int ShownRows(const IndicatorTreeModel& model, const IndicatorTree& tree) {
  int seen = 0;
  CompareWithTree(model, tree, {}, -1, &seen);
  return seen;
}

int FirstWithChildren(const IndicatorTree& tree, int parent) {
  for (int r : tree.children(parent))
    if (!tree.row(r).children.empty()) return r;
  return -1;
}

}  // namespace

class tst_IndicatorModel : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QVERIFY(reg_.build()); }
  void cleanupTestCase() { reg_.drop(); }

  void fillPerOwner_data();
  void fillPerOwner();
  void appendRenameRemoveRefillClear();
  void headerAndDragType();

 private:
  StandardRegister reg_;
};

void tst_IndicatorModel::fillPerOwner_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<int>("options");
  QTest::newRow("indicator editing") << int(TREE_MODE_INDICATOR_EDIT) << kOptionsIndicatorEdit;
  QTest::newRow("card information: checks and drags") << int(TREE_MODE_CARD_INFO) << kOptionsCardInfo;
  QTest::newRow("selection builder: value rows") << int(TREE_MODE_SELECTION_BUILDER) << kOptionsSelectionBuilder;
  QTest::newRow("tables axis") << int(TREE_MODE_TABLES) << kOptionsTablesAxis;
}

void tst_IndicatorModel::fillPerOwner() {
  QFETCH(int, mode);
  QFETCH(int, options);
  IndicatorTree tree;
  IndicatorTreeModel model(tree);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  model.beginChange();
  int root = IndicatorTreeBuilder(tree, mode, options).fill(reg_.dataset.Get());
  model.endChange();
  QVERIFY(root >= 0);
  // The whole fill is one reset, not a signal per row.
  QCOMPARE(resets.count(), 1);
  QCOMPARE(inserted.count(), 0);
  int shown = ShownRows(model, tree);
  int live = 0;
  for (int r = 0; r < tree.rowCount(); ++r) live += tree.row(r).removed ? 0 : 1;
  QCOMPARE(shown, live);
  QVERIFY(shown > 20);
}

void tst_IndicatorModel::appendRenameRemoveRefillClear() {
  IndicatorTree tree;
  IndicatorTreeModel model(tree);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  model.beginChange();
  const int root = IndicatorTreeBuilder(tree, TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit).fill(reg_.dataset.Get());
  model.endChange();
  const int before = ShownRows(model, tree);

  // A value row appended under the last row of the first partition, and one
  // at the top level.
  const int partition = FirstWithChildren(tree, root);
  QVERIFY(partition >= 0);
  const int leaf = tree.children(partition).back();
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  for (int parent : {leaf, -1}) {
    const int pos = static_cast<int>(tree.children(parent).size());
    model.beginAppend(parent, pos);
    int r = IndicatorTreeBuilder(tree, TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit)
                .addValueItem(QStringLiteral("Значение"), 5, parent);
    model.endAppend();
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.takeFirst().at(0).value<QModelIndex>(), model.indexOfRow(parent));
    QCOMPARE(model.indexOfRow(r).row(), pos);
  }
  QCOMPARE(ShownRows(model, tree), before + 2);

  // A new text is announced for that row only.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  tree.row(leaf).text = QStringLiteral("Переименован");
  model.rowChanged(leaf);
  QCOMPARE(changed.count(), 1);
  QCOMPARE(changed.first().at(0).value<QModelIndex>(), model.indexOfRow(leaf));
  QCOMPARE(model.indexOfRow(leaf).data().toString(), QStringLiteral("Переименован"));

  // The partition goes with everything beneath it; its records stay.
  std::vector<int> beneath;
  tree.collectLeaves(partition, &beneath);
  QVERIFY(!beneath.empty());
  const size_t records = tree.items().size();
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  model.beginRemove(partition);
  tree.removeRow(partition);
  model.endRemove();
  QCOMPARE(removed.count(), 1);
  QVERIFY(!model.indexOfRow(partition).isValid());
  for (int r : beneath) QVERIFY(!model.indexOfRow(r).isValid());
  QCOMPARE(tree.items().size(), records);
  ShownRows(model, tree);
  // A removed row or one out of range has no index; neither has -1.
  QVERIFY(!model.indexOfRow(-1).isValid());
  QVERIFY(!model.indexOfRow(tree.rowCount()).isValid());

  // Refilled: the register's rows again, as one reset.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  model.beginChange();
  IndicatorTreeBuilder(tree, TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit).fill(reg_.dataset.Get());
  model.endChange();
  QCOMPARE(resets.count(), 1);
  QCOMPARE(ShownRows(model, tree), before);

  // Cleared (the register closes): no rows, no records.
  model.beginChange();
  QCOMPARE(IndicatorTreeBuilder(tree, TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit).fill(nullptr), -1);
  model.endChange();
  QCOMPARE(model.rowCount(), 0);
  QVERIFY(tree.items().empty());
}

void tst_IndicatorModel::headerAndDragType() {
  IndicatorTree tree;
  IndicatorTreeModel model(tree);
  model.setHeader(QStringLiteral("Показатели"));
  QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Показатели"));
  QVERIFY(!model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
  QCOMPARE(model.mimeTypes(), QStringList{QString::fromLatin1(kIndicatorRowMime)});
  // Drops land between rows too.
  QVERIFY(model.flags({}) & Qt::ItemIsDropEnabled);
  QCOMPARE(model.rowCount(), 0);
}

QTEST_GUILESS_MAIN(tst_IndicatorModel)
#include "indicator_model_test.moc"
