// The indicator tree: rows per owner mode and options on the standard
// register, the keys and checks on the real widget, the drag payload, the
// reordering and the typed conditions.
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QtTest>

#include "indicators/indicator_tree_view.h"
#include "ks_interfaces/ks_enums.h"
#include "register_fixture.h"

using namespace indicators;

namespace {

// One row as the tests read it: depth, kind, what it stands for, text, box.
struct Row {
  int row;
  int depth;
  int kind;
  long matrix;  // for indicator and partition rows
  long code;    // variable, partition or value code
  QString text;
  bool check;
  bool drag;
};

long MatrixOf(IKSVariable* v) {
  ComPtr<IKSMatrix> m;
  com::LONG c = 0;
  if (v->GetParent(m.Put()) == S_OK) m->GetCode(&c);
  return c;
}

void Walk(const IndicatorTree& tree, int parent, int depth, std::vector<Row>* out) {
  for (int r : tree.children(parent)) {
    const IndicatorItem& item = tree.item(r);
    Row row{r, depth, item.kind, 0, 0, tree.row(r).text, tree.row(r).hasCheck, item.draggable};
    if (IKSVariable* v = item.variable()) {
      row.matrix = MatrixOf(v);
      com::LONG c = 0;
      v->GetCode(&c);
      row.code = c;
    } else if (IKSPartition* p = item.partition()) {
      ComPtr<IKSMatrix> m;
      com::LONG c = 0, mc = 0;
      p->GetCode(&c);
      if (p->GetParent(m.Put()) == S_OK) m->GetCode(&mc);
      row.matrix = mc;
      row.code = c;
    } else if (item.kind == ITEM_VALUE) {
      row.code = item.code();
    }
    out->push_back(row);
    Walk(tree, r, depth + 1, out);
  }
}

std::vector<Row> Rows(const IndicatorTree& tree) {
  std::vector<Row> rows;
  Walk(tree, -1, 0, &rows);
  return rows;
}

const Row* Find(const std::vector<Row>& rows, int kind, long matrix, long code) {
  for (const Row& r : rows)
    if (r.kind == kind && r.matrix == matrix && r.code == code) return &r;
  return nullptr;
}

class ScriptedConditions final : public ConditionPrompt {
 public:
  QString value;
  std::pair<QString, QString> range;
  QStringList refusals;
  QString askValue(const QPoint&) override { return value; }
  std::pair<QString, QString> askRange(const QPoint&) override { return range; }
  void refused(const QString& text) override { refusals << text; }
};

class RecordingOwner final : public TreeOwner {
 public:
  int selections = 0, pressed = 0, deletes = 0;
  std::vector<std::pair<int, int>> axes;
  std::vector<int> removing;
  bool negate = false;
  void treeSelectionChanged(IndicatorTreeView*) override { ++selections; }
  void treePressed(IndicatorTreeView*) override { ++pressed; }
  void treeDeleteKey(IndicatorTreeView*) override { ++deletes; }
  bool treeIsNegated(IndicatorTreeView*, int) override { return negate; }
  void treeRowRemoving(IndicatorTreeView*, int row) override { removing.push_back(row); }
  void treeAddToAxis(IndicatorTreeView*, int row, int axis) override { axes.push_back({row, axis}); }
};

// A window of another form that takes dropped indicators.
class DropPanel final : public QWidget {
 public:
  IKSVariable* received = nullptr;
  void takeDrop(const QMimeData* data) {
    auto source = DecodeIndicatorDrag(data);
    if (source) received = source->first->tree().items()[source->second].variable();
  }

 protected:
  void dropEvent(QDropEvent* event) override { takeDrop(event->mimeData()); }
};

}  // namespace

class tst_IndicatorTree : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY(reg_.build());
    // A register whose additional-indicators partition is empty.
    QVERIFY(empty7_.build());
    ComPtr<IKSPartition> additional;
    QCOMPARE(empty7_.matrix(1)->GetPartition(7, additional.Put()), S_OK);
    QCOMPARE(additional->RemoveVariable(101), S_OK);
  }
  void cleanupTestCase() {
    reg_.drop();
    empty7_.drop();
  }

  void optionsDropIndicatorChecksBesideValues();
  void rowsPerOwnerModeAndOptions();
  void partitionOrderAndTheYearlyPartitions();
  void valueRowsOfTheSelectionBuilder();
  void keysOnTheWidget();
  void clickOnTheCheckBoxNeverDrags();
  void closingClearsChecksInCardInfo();
  void deleteKeyInAnAxisList();
  void shiftArrowsPutOnAnAxis();
  void dragPayloadRoundTrip();
  void dropInsideReordersSiblings();
  void rangeBounds_data();
  void rangeBounds();
  void typedConditionsOfTheSelectionBuilder();
  void clearAllDropsRecords();
  void fontSizeSetting();

 private:
  StandardRegister reg_;
  StandardRegister empty7_;
};

void tst_IndicatorTree::optionsDropIndicatorChecksBesideValues() {
  IndicatorTreeView view;
  view.setOptions(0x30);
  QCOMPARE(view.options(), 0x10);
  view.setOptions(0x20);
  QCOMPARE(view.options(), 0x20);
}

void tst_IndicatorTree::rowsPerOwnerModeAndOptions() {
  struct Case {
    const char* owner;
    int mode;
    int options;
    bool partition7, partition8, names, checkIndicators, dragIndicators, values, yearFirst;
  };
  const Case cases[] = {
      {"indicator edit", TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit, true, false, true, false, false, false, false},
      {"selection builder", TREE_MODE_SELECTION_BUILDER, kOptionsSelectionBuilder, false, true, false, false, false, true, false},
      {"card info", TREE_MODE_CARD_INFO, kOptionsCardInfo, false, false, true, true, true, false, false},
      {"tables indicators", TREE_MODE_TABLES, kOptionsTablesIndicators, false, true, true, false, true, false, true},
      {"statistics", TREE_MODE_NONE, kOptionsStatistics, false, true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    IndicatorTree tree;
    int root = IndicatorTreeBuilder(tree, c.mode, c.options).fill(reg_.dataset.Get());
    QVERIFY2(root >= 0, c.owner);
    std::vector<Row> rows = Rows(tree);
    QCOMPARE(rows.front().kind, int(ITEM_ROOT));
    QCOMPARE(rows.front().depth, 0);
    QVERIFY2(Find(rows, ITEM_PARTITION, 1, 7) != nullptr, c.owner);  // holds indicator 101 here
    IndicatorTree emptied;
    IndicatorTreeBuilder(emptied, c.mode, c.options).fill(empty7_.dataset.Get());
    QVERIFY2((Find(Rows(emptied), ITEM_PARTITION, 1, 7) != nullptr) == c.partition7, c.owner);
    QVERIFY2((Find(rows, ITEM_PARTITION, 1, 8) != nullptr) == c.partition8, c.owner);
    for (long code : {6L, 7L, 8L}) QVERIFY2((Find(rows, ITEM_INDICATOR, 1, code) != nullptr) == c.names, c.owner);
    // The same codes of other matrices stay (yearly vector matrices).
    QVERIFY2(Find(rows, ITEM_INDICATOR, 3, 2) != nullptr, c.owner);
    const Row* sex = Find(rows, ITEM_INDICATOR, 1, 9);
    QVERIFY2(sex, c.owner);
    QVERIFY2(sex->check == c.checkIndicators, c.owner);
    QVERIFY2(sex->drag == c.dragIndicators, c.owner);
    bool anyValue = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.kind == ITEM_VALUE; });
    QVERIFY2(anyValue == c.values, c.owner);
    // The link to the yearly records has no row of its own.
    QVERIFY2(!Find(rows, ITEM_VECTOR, 1, 25) && !Find(rows, ITEM_INDICATOR, 1, 25), c.owner);
    const Row& first = rows[1];
    QVERIFY2((first.kind == ITEM_INDICATOR && first.matrix == 2 && first.code == 1) == c.yearFirst, c.owner);
    // Partition and vector rows are blue; indicator rows are not.
    for (const Row& r : rows)
      QVERIFY2(tree.row(r.row).blue == (r.kind == ITEM_PARTITION || r.kind == ITEM_VECTOR), c.owner);
  }
}

void tst_IndicatorTree::partitionOrderAndTheYearlyPartitions() {
  IndicatorTree tree;
  int root = IndicatorTreeBuilder(tree, TREE_MODE_NONE, 0).fill(reg_.dataset.Get());
  std::vector<Row> rows = Rows(tree);
  std::vector<long> top;
  for (const Row& r : rows)
    if (r.depth == 1 && r.kind == ITEM_PARTITION) top.push_back(r.code);
  QCOMPARE(top, (std::vector<long>{1, 2, 3, 4, 5, 7, 8}));
  QVERIFY(tree.row(root).expanded);
  // The yearly partitions below code 6 are flattened into the card sheet of
  // the same code: the doctor's vector row sits directly in a card sheet.
  const Row* doctor = Find(rows, ITEM_VECTOR, 2, 2);
  QVERIFY(doctor);
  QCOMPARE(doctor->depth, 2);
  int sheet = tree.row(doctor->row).parent;
  QCOMPARE(tree.item(sheet).kind, int(ITEM_PARTITION));
  // Attached partitions with code 6 or more get their own row under the
  // computed-indicators partition.
  const Row* ageGroups = Find(rows, ITEM_PARTITION, 2, 6);
  QVERIFY(ageGroups);
  QCOMPARE(tree.item(tree.row(ageGroups->row).parent).kind, int(ITEM_PARTITION));
  // A vector row holds the variables of its vector matrix.
  QVERIFY(!tree.row(doctor->row).children.empty());
  QCOMPARE(tree.item(tree.row(doctor->row).children.front()).kind, int(ITEM_INDICATOR));
}

void tst_IndicatorTree::valueRowsOfTheSelectionBuilder() {
  IndicatorTree tree;
  IndicatorTreeBuilder(tree, TREE_MODE_SELECTION_BUILDER, kOptionsSelectionBuilder).fill(reg_.dataset.Get());
  std::vector<Row> rows = Rows(tree);
  const Row* sex = Find(rows, ITEM_INDICATOR, 1, 9);
  QVERIFY(sex);
  const auto& kids = tree.row(sex->row).children;
  QVERIFY(kids.size() >= 3);
  QCOMPARE(tree.row(kids[0]).text, QStringLiteral("Нет данных"));
  QCOMPARE(tree.item(kids[0]).code(), 0);
  QVERIFY(tree.row(kids[1]).hasCheck);
  // The dictionary in the server's order.
  auto values = ks_client::ListValues(reg_.variable(1, 9).Get());
  QCOMPARE(kids.size(), values.size() + 1);
  QCOMPARE(tree.item(kids[1]).code(), int(values[0].code));
  // A computed yes/no indicator gets "Нет" and "Да".
  const Row* created = Find(rows, ITEM_INDICATOR, 2, 65);
  QVERIFY(created);
  QCOMPARE(tree.row(tree.row(created->row).children[1]).text, QStringLiteral("Да"));
  // A plain number gets "Нет данных" and "Значение".
  const Row* height = Find(rows, ITEM_INDICATOR, 4, 2);
  QVERIFY(height);
  QCOMPARE(tree.row(tree.row(height->row).children[1]).text, QStringLiteral("Значение"));
  // Elsewhere with values shown there are no such extra rows.
  IndicatorTree stats;
  IndicatorTreeBuilder(stats, TREE_MODE_NONE, TREE_SHOW_VALUES).fill(reg_.dataset.Get());
  std::vector<Row> srows = Rows(stats);
  QVERIFY(stats.row(Find(srows, ITEM_INDICATOR, 4, 2)->row).children.empty());
  QCOMPARE(stats.row(Find(srows, ITEM_INDICATOR, 1, 9)->row).children.size(), values.size());
}

void tst_IndicatorTree::keysOnTheWidget() {
  IndicatorTreeView view;
  RecordingOwner owner;
  view.setOwner(&owner, TREE_MODE_INDICATOR_EDIT);
  view.setOptions(TREE_KEEP_FIRST_OPEN);
  view.resize(400, 600);
  view.fill(reg_.dataset.Get());
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  int root = view.selectedRow();
  QCOMPARE(root, view.tree().children(-1).front());
  QVERIFY(view.isExpanded(view.indexOfRow(root)));
  // The first row stays open with TREE_KEEP_FIRST_OPEN.
  QTest::keyClick(&view, Qt::Key_Space);
  QTest::keyClick(&view, Qt::Key_Left);
  QVERIFY(view.isExpanded(view.indexOfRow(root)));
  // Down tells the owner and reaches the first partition.
  QTest::keyClick(&view, Qt::Key_Down);
  QCOMPARE(owner.selections, 1);
  int sheet = view.selectedRow();
  QCOMPARE(view.tree().item(sheet).kind, int(ITEM_PARTITION));
  QModelIndex si = view.indexOfRow(sheet);
  QVERIFY(!view.isExpanded(si));
  QTest::keyClick(&view, Qt::Key_Right);
  QVERIFY(view.isExpanded(si));
  QTest::keyClick(&view, Qt::Key_Right);
  QVERIFY(view.isExpanded(si));
  QTest::keyClick(&view, Qt::Key_Left);
  QVERIFY(!view.isExpanded(si));
  QCOMPARE(view.selectedRow(), sheet);
  QTest::keyClick(&view, Qt::Key_Space);
  QVERIFY(view.isExpanded(si));
  QTest::keyClick(&view, Qt::Key_Space);
  QVERIFY(!view.isExpanded(si));
  // Without TREE_DELETE_KEY, Delete removes nothing.
  QTest::keyClick(&view, Qt::Key_Delete);
  QVERIFY(view.indexOfRow(sheet).isValid());
  // A double click on the first row does not close it.
  view.selectRow(root);
  QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(view.indexOfRow(root)).center());
  QVERIFY(view.isExpanded(view.indexOfRow(root)));
}

namespace {
QPoint CheckBoxPoint(IndicatorTreeView& view, int row) {
  QModelIndex index = view.indexOfRow(row);
  view.scrollTo(index);
  QStyleOptionViewItem option;
  option.initFrom(&view);
  option.rect = view.visualRect(index);
  option.features |= QStyleOptionViewItem::HasCheckIndicator;
  return view.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &view).center();
}
}  // namespace

void tst_IndicatorTree::clickOnTheCheckBoxNeverDrags() {
  IndicatorTreeView view;
  view.setOwner(nullptr, TREE_MODE_CARD_INFO);
  view.setOptions(kOptionsCardInfo);
  view.resize(400, 600);
  view.fill(reg_.dataset.Get());
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  int sheet = view.tree().children(view.tree().children(-1).front()).front();
  view.expandRow(sheet);
  int first = view.tree().children(sheet).front();
  QVERIFY(view.tree().row(first).hasCheck);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, CheckBoxPoint(view, first));
  QVERIFY(view.tree().item(first).checked);
  QVERIFY(view.clickOnCheck());
  QCOMPARE(view.indexOfRow(first).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, CheckBoxPoint(view, first));
  QVERIFY(!view.tree().item(first).checked);
  // A press on the label is no click on the box.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(view.indexOfRow(first)).center() + QPoint(30, 0));
  QVERIFY(!view.clickOnCheck());
  QVERIFY(!view.tree().item(first).checked);
  // Space on a leaf with a box toggles it.
  view.selectRow(first);
  QTest::keyClick(&view, Qt::Key_Space);
  QVERIFY(view.tree().item(first).checked);
}

void tst_IndicatorTree::closingClearsChecksInCardInfo() {
  IndicatorTreeView view;
  view.setOwner(nullptr, TREE_MODE_CARD_INFO);
  view.setOptions(kOptionsCardInfo);
  view.fill(reg_.dataset.Get());
  view.show();
  int sheet = view.tree().children(view.tree().children(-1).front()).front();
  view.expandRow(sheet);
  int first = view.tree().children(sheet).front();
  view.toggleCheck(first);
  QVERIFY(view.tree().item(first).checked);
  view.selectRow(sheet);
  QTest::keyClick(&view, Qt::Key_Right);  // already open: nothing changes
  QVERIFY(view.tree().item(first).checked);
  QTest::keyClick(&view, Qt::Key_Left);
  QVERIFY(!view.tree().item(first).checked);
  std::vector<int> checked;
  view.tree().collectChecked(sheet, &checked);
  QVERIFY(checked.empty());
  // A double click closes without clearing.
  view.expandRow(sheet);
  view.toggleCheck(first);
  QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(view.indexOfRow(sheet)).center());
  QVERIFY(!view.isExpanded(view.indexOfRow(sheet)));
  QVERIFY(view.tree().item(first).checked);
}

void tst_IndicatorTree::deleteKeyInAnAxisList() {
  IndicatorTreeView view;
  RecordingOwner owner;
  view.setOwner(&owner, TREE_MODE_TABLES);
  view.setOptions(kOptionsTablesAxis);
  view.fill(nullptr);
  int heading = view.addRootItem(QStringLiteral("Строки"));
  view.tree().item(heading).object = -1;
  int a = view.addValueItem(QStringLiteral("A"), 11, heading);
  int b = view.addValueItem(QStringLiteral("B"), 12, heading);
  view.expandRow(heading);
  view.show();
  int recordB = view.tree().row(b).record;
  view.selectRow(b);
  QTest::keyClick(&view, Qt::Key_Delete);
  QCOMPARE(owner.removing, std::vector<int>{b});
  QVERIFY(!view.indexOfRow(b).isValid());
  QCOMPARE(view.selectedRow(), a);
  // The removed row's record is still there by its index.
  QCOMPARE(view.tree().items()[recordB].code(), 12);
  // The heading stays.
  view.selectRow(heading);
  QTest::keyClick(&view, Qt::Key_Delete);
  QVERIFY(view.indexOfRow(heading).isValid());
  // In a selection list the owner handles Delete.
  RecordingOwner listOwner;
  view.setOwner(&listOwner, TREE_MODE_SELECTION_LIST);
  view.selectRow(a);
  QTest::keyClick(&view, Qt::Key_Delete);
  QCOMPARE(listOwner.deletes, 1);
  QVERIFY(view.indexOfRow(a).isValid());
}

void tst_IndicatorTree::shiftArrowsPutOnAnAxis() {
  IndicatorTreeView view;
  RecordingOwner owner;
  view.setOwner(&owner, TREE_MODE_TABLES);
  view.setOptions(kOptionsTablesIndicators);
  view.fill(reg_.dataset.Get());
  view.show();
  int root = view.tree().children(-1).front();
  int year = view.tree().children(root).front();
  view.selectRow(year);
  QTest::keyClick(&view, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(&view, Qt::Key_Up, Qt::ShiftModifier);
  QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
  QCOMPARE(owner.axes, (std::vector<std::pair<int, int>>{{year, 1}, {year, 2}, {year, 3}}));
  QCOMPARE(view.selectedRow(), year);
  // On a row with children nothing happens and the key goes no further.
  view.selectRow(root);
  QTest::keyClick(&view, Qt::Key_Left, Qt::ShiftModifier);
  QCOMPARE(owner.axes.size(), size_t(3));
  QVERIFY(view.isExpanded(view.indexOfRow(root)));
}

void tst_IndicatorTree::dragPayloadRoundTrip() {
  IndicatorTreeView view;
  view.setOwner(nullptr, TREE_MODE_TABLES);
  view.setOptions(kOptionsTablesIndicators);
  view.fill(reg_.dataset.Get());
  std::vector<Row> rows = Rows(view.tree());
  const Row* sex = Find(rows, ITEM_INDICATOR, 1, 9);
  int record = view.tree().row(sex->row).record;
  std::unique_ptr<QMimeData> data(EncodeIndicatorDrag(&view, record));
  QVERIFY(data->hasFormat(QString::fromLatin1(kIndicatorRowMime)));
  auto decoded = DecodeIndicatorDrag(data.get());
  QVERIFY(decoded);
  QCOMPARE(decoded->first, &view);
  QCOMPARE(decoded->second, record);
  // The drop handler of another window receives the right indicator.
  DropPanel panel;
  panel.setAcceptDrops(true);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, data.get(), Qt::LeftButton, {});
  static_cast<QObject&>(panel).event(&drop);  // no drag runs, so past the application's filter
  QCOMPARE(panel.received, reg_.variable(1, 9).Get());
  // Garbage, a foreign record index and a dead tree are refused.
  QMimeData junk;
  junk.setData(QString::fromLatin1(kIndicatorRowMime), "xx");
  QVERIFY(!DecodeIndicatorDrag(&junk));
  std::unique_ptr<QMimeData> far(EncodeIndicatorDrag(&view, 1 << 30));
  QVERIFY(!DecodeIndicatorDrag(far.get()));
  std::unique_ptr<QMimeData> dead;
  {
    IndicatorTreeView gone;
    gone.addRootItem(QStringLiteral("x"));
    dead.reset(EncodeIndicatorDrag(&gone, 0));
  }
  QVERIFY(!DecodeIndicatorDrag(dead.get()));
}

void tst_IndicatorTree::dropInsideReordersSiblings() {
  IndicatorTreeView view;
  view.fill(nullptr);
  int head = view.addRootItem(QStringLiteral("Список"));
  std::vector<int> r;
  for (int i = 0; i < 4; ++i) r.push_back(view.addValueItem(QString::number(i), i, head));
  auto order = [&] { return view.tree().children(head); };
  view.expandRow(head);
  int child = view.addValueItem(QStringLiteral("x"), 9, r[0]);
  view.expand(view.indexOfRow(r[0]));  // opened by the user, not through the tree
  QVERIFY(view.reorder(r[0], r[2]));  // below: just after it
  QCOMPARE(order(), (std::vector<int>{r[1], r[2], r[0], r[3]}));
  QVERIFY(view.reorder(r[3], r[1]));  // above: just before it
  QCOMPARE(order(), (std::vector<int>{r[3], r[1], r[2], r[0]}));
  QCOMPARE(view.selectedRow(), r[3]);
  // Moving keeps what was open.
  QVERIFY(view.isExpanded(view.indexOfRow(head)));
  QVERIFY(view.isExpanded(view.indexOfRow(r[0])));
  QCOMPARE(view.tree().row(child).parent, r[0]);
  QVERIFY(!view.reorder(r[2], head));  // another parent: nothing moves
  QCOMPARE(order(), (std::vector<int>{r[3], r[1], r[2], r[0]}));
}

void tst_IndicatorTree::rangeBounds_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("to");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QString>("nfrom");
  QTest::addColumn<QString>("nto");
  QTest::newRow("long range") << int(VT_LONG) << " 3 " << "7" << true << "3" << "7";
  QTest::newRow("long reversed") << int(VT_LONG) << "8" << "7" << false << "" << "";
  QTest::newRow("long not a number") << int(VT_LONG) << "x" << "" << false << "" << "";
  QTest::newRow("long overflow") << int(VT_LONG) << "99999999999" << "" << false << "" << "";
  QTest::newRow("both empty") << int(VT_LONG) << " " << "" << false << "" << "";
  QTest::newRow("real mixed separators") << int(VT_DOUBLE) << "1.5" << "2,5" << true << "1,5" << "2,5";
  QTest::newRow("real only upper") << int(VT_DOUBLE) << "" << "2.25" << true << "" << "2,25";
  QTest::newRow("real reversed") << int(VT_DOUBLE) << "3" << "2.5" << false << "" << "";
  QTest::newRow("date any separator") << int(VT_DATETIME) << "01/02/2003" << "1-2-2003" << true << "01.02.2003"
                                      << "01.02.2003";
  QTest::newRow("date upper a day early") << int(VT_DATETIME) << "02.02.2003" << "01.02.2003" << false << "" << "";
  QTest::newRow("date bad") << int(VT_DATETIME) << "32.13.2003" << "" << false << "" << "";
}

void tst_IndicatorTree::rangeBounds() {
  QFETCH(int, type);
  QFETCH(QString, from);
  QFETCH(QString, to);
  QFETCH(bool, ok);
  auto r = CheckRange(type, from, to);
  QCOMPARE(r.has_value(), ok);
  if (ok) {
    QTEST(r->first, "nfrom");
    QTEST(r->second, "nto");
  }
}

void tst_IndicatorTree::typedConditionsOfTheSelectionBuilder() {
  IndicatorTreeView view;
  RecordingOwner owner;
  ScriptedConditions conditions;
  view.setOwner(&owner, TREE_MODE_SELECTION_BUILDER);
  view.setConditionPrompt(&conditions);
  view.setOptions(kOptionsSelectionBuilder);
  view.fill(reg_.dataset.Get());
  std::vector<Row> rows = Rows(view.tree());
  int height = view.tree().row(Find(rows, ITEM_INDICATOR, 6, 2)->row).children[1];  // HbA1, a real
  conditions.range = {"1.5", "2,5"};
  view.toggleCheck(height);
  QVERIFY(view.tree().item(height).checked);
  QCOMPARE(view.tree().row(height).text, QStringLiteral("от 1,5 до 2,5"));
  QCOMPARE(view.tree().item(height).from, QStringLiteral("1,5"));
  // Unchecking clears the condition.
  view.toggleCheck(height);
  QCOMPARE(view.tree().row(height).text, QStringLiteral("Значение"));
  QVERIFY(view.tree().item(height).from.isEmpty());
  // Invalid bounds: message, row unchecked.
  conditions.range = {"abc", ""};
  view.toggleCheck(height);
  QVERIFY(!view.tree().item(height).checked);
  QCOMPARE(conditions.refusals, QStringList{QStringLiteral("Неправильно введены значения.")});
  // Escape (empty texts) leaves it unchecked without a message.
  conditions.range = {};
  view.toggleCheck(height);
  QVERIFY(!view.tree().item(height).checked);
  QCOMPARE(conditions.refusals.size(), 1);
  // Only the lower bound, negated.
  owner.negate = true;
  conditions.range = {"2", ""};
  view.toggleCheck(height);
  QCOMPARE(view.tree().row(height).text, QStringLiteral("не больше или равно 2"));
  // A text indicator takes the typed text as it is.
  int phone = view.tree().row(Find(rows, ITEM_INDICATOR, 1, 12)->row).children[1];
  conditions.value = QStringLiteral(" 12-34");
  view.toggleCheck(phone);
  QCOMPARE(view.tree().row(phone).text, QStringLiteral("не  12-34"));
  QCOMPARE(view.tree().item(phone).from, QStringLiteral(" 12-34"));
  // "Нет данных" and dictionary values need no condition.
  int none = view.tree().row(Find(rows, ITEM_INDICATOR, 4, 2)->row).children[0];
  QVERIFY(view.editValueCondition(none, true));
  // Outside the selection builder the answer is always false.
  view.setOwner(&owner, TREE_MODE_CARD_INFO);
  QVERIFY(!view.editValueCondition(height, true));
}

void tst_IndicatorTree::clearAllDropsRecords() {
  IndicatorTreeView view;
  view.fill(reg_.dataset.Get());
  QVERIFY(!view.tree().items().empty());
  view.clearAll();
  QVERIFY(view.tree().items().empty());
  QCOMPARE(view.model()->rowCount(), 0);
}

void tst_IndicatorTree::fontSizeSetting() {
  IndicatorTreeView plain;
  const QFont before = plain.font();
  plain.setFontSize(0);
  plain.fill(reg_.dataset.Get());
  QCOMPARE(plain.font(), before);
  IndicatorTreeView ten;
  ten.setFontSize(10);
  ten.fill(reg_.dataset.Get());
  ten.show();
  QCOMPARE(ten.font().pointSize(), 10);
  QCOMPARE(ten.font().family(), QStringLiteral("MS Sans Serif"));
  QCOMPARE(ten.visualRect(ten.indexOfRow(ten.tree().children(-1).front())).height(), 16);
  IndicatorTreeView eight;
  eight.setFontSize(8);
  eight.fill(reg_.dataset.Get());
  QCOMPARE(eight.font().pointSize(), 8);
  QVERIFY(eight.styleSheet().isEmpty());
}

QTEST_MAIN(tst_IndicatorTree)
#include "tree_test.moc"
