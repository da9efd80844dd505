// The dBase export dialog: its rows, the checks on the real tree widget, the
// folder, "Выполнить" with its refusals, and the tables it writes.
#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "../../../platform/files/tests/small_filesystem.h"
#include "../../indicators/tests/register_fixture.h"
#include "exchange/dbf_export_dialog.h"
#include "indicators/indicator_tree_view.h"
#include "ks_interfaces/ks_enums.h"
#include "schema/register_codes.h"
#include "toolkit/prompt_service.h"

using namespace exchange_ui;
using namespace RegisterCodes;

namespace {

// Records the statuses and messages in the order they come and ignores progress. It never reports
// an abort, so a run ends by finishing or by being refused.
struct Host : import_export::DbfExportHost {
  QStringList statuses, messages;
  void Status(const std::u16string& t) override { statuses << QString::fromStdU16String(t); }
  void StatusAborted() override { statuses << QStringLiteral("aborted"); }
  void SetRange(int, int) override {}
  void Step() override {}
  bool Aborted() override { return false; }
  void ShowMessage(const std::u16string& t) override { messages << QString::fromStdU16String(t); }
};

// Reads a table back through an outside Python script instead of the program's own code. The
// script's error output is added to the result, so a failed read shows up in the text of the
// failed check.
QString ReadTable(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(DBF_READ_PY), path});
  p.waitForFinished(30000);
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// Every file and folder below `root`, sorted.
QStringList Tree(const QString& root) {
  QStringList out;
  // Hidden entries are listed too, so a leftover hidden file would also break the comparison of
  // the tree before and after.
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
  // QDirIterator promises no order, and the lists are compared element by element.
  out.sort();
  return out;
}

// The caption must match exactly; null when no button below the parent has it.
QPushButton* Button(QWidget* parent, const QString& text) {
  for (QPushButton* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

}  // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so every case
// starts from a newly built register and no card is carried over.
class DbfExportDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    QVERIFY(reg_.build());
    // The names of the expected tables begin with this name without its extension: "Регистр.ks"
    // gives "Регистр_Общие сведения.dbf".
    reg_.dataset->SetName(ks_client::Bstr(std::string_view("Регистр.ks")));
  }
  void cleanup() { reg_.drop(); }

  // The folder as typed: the tables land in it with or without a "/" at its
  // end; a folder that is not there or is read-only (even for root: a
  // read-only file system) is refused with the folder and the reason, the
  // dialog stays open and nothing is written anywhere.
  void writesIntoTheTypedFolderOrRefusesIt_data() {
    QTest::addColumn<QString>("folder");  // below the scratch folder
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("reason");  // empty: the export runs
    QTest::newRow("with a slash") << "u/ro/" << false << QString();
    QTest::newRow("without a slash") << "u/ro" << false << QString();
    QTest::newRow("not there") << "u/missing" << false << QStringLiteral("Нет такого файла или каталога");
    QTest::newRow("read-only") << "u/ro" << true << QStringLiteral("Файловая система доступна только для чтения");
  }
  void writesIntoTheTypedFolderOrRefusesIt() {
    QFETCH(QString, folder);
    QFETCH(bool, readOnly);
    QFETCH(QString, reason);
    // Records are numbered from 1, so the surname below goes into the card just added.
    QCOMPARE(reg_.matrix(MATRIX_PATIENTS)->AddNewRecord(), S_OK);
    reg_.variable(MATRIX_PATIENTS, PAT_SURNAME)->SetDataByValue(1, ks_client::Text("Иванов"));
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("u")));
    // Declared after the temporary folder, hence destroyed before it: the mount object goes first,
    // then the folder that contains its mount point.
    std::unique_ptr<files_test::SmallFilesystem> small;
    if (readOnly) {
      std::string why;
      small = files_test::SmallFilesystem::Mount(dir.filePath("u/ro").toStdString(), 1u << 20, &why);
      // Where the file system cannot be mounted, the row is skipped with the reason instead of
      // failing.
      if (!small) QSKIP(why.c_str());
      QVERIFY(small->MakeReadOnly());
    } else {
      QVERIFY(QDir().mkpath(dir.filePath("u/ro")));
    }
    // Taken once the folders are in place, so a later difference can come only from the dialog and
    // its export.
    const QStringList before = Tree(dir.path());

    Host host;
    toolkit::ScriptedPrompt prompt;
    DbfExportDialog dialog(reg_.dataset.Get(), host, prompt, QString());
    dialog.show();
    // Children of -1 are the top rows; the single one here is the parent of all the rows offered.
    const int root = dialog.tree()->tree().children(-1)[0];
    for (int r : dialog.tree()->tree().children(root)) {
      com::LONG code = 0;
      dialog.tree()->tree().item(r).variable()->GetCode(&code);
      // The blue rows are sections, whose codes belong to another matrix and may equal a card
      // indicator's code, so the code alone does not identify the row.
      if (!dialog.tree()->tree().row(r).blue && code == PAT_INSTITUTION_OKPO) dialog.tree()->toggleCheck(r);
    }
    // The folder is typed key by key into the emptied field, and the button is clicked, so the
    // test takes the same path as a user.
    dialog.folderEdit()->clear();
    QTest::keyClicks(dialog.folderEdit(), dir.filePath(folder));
    QTest::mouseClick(Button(&dialog, QStringLiteral("Выполнить")), Qt::LeftButton);

    if (reason.isEmpty()) {
      QVERIFY2(host.messages.isEmpty(), qPrintable(host.messages.join("\n")));
      QCOMPARE(host.statuses.last(), QStringLiteral("Экспорт данных закончен"));
      QVERIFY(!dialog.isVisible());
      // The new file sorts after "u" and "u/ro", so appending it to the earlier list keeps the
      // sorted order. The exact match also proves that nothing else was left behind.
      QCOMPARE(Tree(dir.path()), before + QStringList{QStringLiteral("u/ro/Регистр_Общие сведения.dbf")});
      const QString table = ReadTable(dir.filePath(QStringLiteral("u/ro/Регистр_Общие сведения.dbf")));
      // The row holds the card number, the surname, three empty fields and the OKPO, which is
      // empty too because this card was given none.
      QVERIFY2(table.contains(QStringLiteral("\n1|Иванов||||\n")), qPrintable(table));
    } else {
      QCOMPARE(host.messages, QStringList{QStringLiteral("Ошибка при создании файла для вывода.\n%1: %2")
                                              .arg(dir.filePath(folder), reason)});
      // No status at all: the refusal comes before the export reports any progress.
      QVERIFY(host.statuses.isEmpty());
      QVERIFY(dialog.isVisible());
      QCOMPARE(Tree(dir.path()), before);
    }
  }

  // Checks only what the dialog offers; the register has no cards and nothing is exported.
  void offersTheCardIndicatorsAndTheSections() {
    Host host;
    toolkit::ScriptedPrompt prompt;
    DbfExportDialog dialog(reg_.dataset.Get(), host, prompt, QStringLiteral("/data/"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Экспорт данных в dBase"));
    QCOMPARE(dialog.folderEdit()->text(), QStringLiteral("/data/"));
    const indicators::IndicatorTree& tree = dialog.tree()->tree();
    QCOMPARE(tree.children(-1).size(), size_t{1});
    const int root = tree.children(-1)[0];
    int sections = 0, indicators = 0;
    for (int r : tree.children(root)) {
      IKSVariable* v = tree.item(r).variable();
      // Every row below the root has a variable and a check box, and starts unchecked.
      QVERIFY(v && tree.row(r).hasCheck && !tree.item(r).checked);
      ComPtr<IKSMatrix> m;
      com::LONG matrix = 0, code = 0, type = 0;
      v->GetParent(m.Put());
      m->GetCode(&matrix);
      v->GetCode(&code);
      v->GetType(&type);
      if (matrix == MATRIX_DYNAMICS) {
        QVERIFY(type & VT_VALUES_VECTOR);
        QVERIFY(tree.row(r).blue);
        ++sections;
      } else {
        QCOMPARE(matrix, MATRIX_PATIENTS);
        QVERIFY(!(type & (VT_VALUES_VECTOR | VT_BACKLINK | VT_FUNCTION)));
        // The names and the birth date are not offered as choices. The surname reaches the table
        // anyway: the other tests find it there with only other rows checked.
        QVERIFY(code != PAT_SURNAME && code != PAT_FIRST_NAME && code != PAT_PATRONYMIC && code != PAT_BIRTH_DATE);
        // Holds only while no section has been counted, so a card indicator that follows a section
        // fails here.
        QVERIFY2(sections == 0, "card indicators come before the sections");
        ++indicators;
      }
    }
    // The number of sections is exact, so adding or removing one means changing this line; the
    // card indicators have only a lower bound.
    QCOMPARE(sections, 13);
    QVERIFY(indicators >= 15);
    QVERIFY(dialog.tree()->isExpanded(dialog.tree()->indexOfRow(root)));
  }

  void runsTheCheckedRowsOrStaysOpen() {
    ComPtr<IKSMatrix> m1 = reg_.matrix(MATRIX_PATIENTS);
    Host host;
    toolkit::ScriptedPrompt prompt;
    // Without cards the check itself shows the message and returns false; after one card is added,
    // the same call returns true.
    QVERIFY(!DbfExportHasData(reg_.dataset.Get(), prompt));
    QCOMPARE(prompt.messageTexts(), QStringList{QStringLiteral("Нет данных для экспорта в dBase.")});
    QCOMPARE(m1->AddNewRecord(), S_OK);
    reg_.variable(MATRIX_PATIENTS, PAT_SURNAME)->SetDataByValue(1, ks_client::Text("Иванов"));
    reg_.variable(MATRIX_PATIENTS, PAT_INSTITUTION_OKPO)->SetData(1, ks_client::Long(-7));
    QVERIFY(DbfExportHasData(reg_.dataset.Get(), prompt));

    QTemporaryDir dir;
    DbfExportDialog dialog(reg_.dataset.Get(), host, prompt, QString());
    dialog.show();
    // The scripted prompt needs its answer queued before browse() asks for a folder.
    prompt.folders.push_back(dir.path());
    dialog.browse();
    // Browsing adds the closing slash to the chosen folder.
    QCOMPARE(dialog.folderEdit()->text(), dir.path() + QLatin1Char('/'));

    dialog.accept();  // nothing checked: stays open
    QCOMPARE(host.messages, QStringList{QStringLiteral("Выберите данные для экспорта.")});
    QVERIFY(dialog.isVisible());

    // Check the OKPO row and the tablets section on the widget.
    indicators::IndicatorTree& tree = dialog.tree()->tree();
    const int root = tree.children(-1)[0];
    for (int r : tree.children(root)) {
      com::LONG code = 0;
      tree.item(r).variable()->GetCode(&code);
      // Picks one row of each kind: a card indicator by its patient code and a section by its
      // dynamics code. The blue flag keeps the two sets of codes apart.
      if ((!tree.row(r).blue && code == PAT_INSTITUTION_OKPO) || (tree.row(r).blue && code == DYN_TABLETS))
        dialog.tree()->toggleCheck(r);
    }
    // Makes sure that both rows were found; otherwise the export below would run with less than
    // intended.
    QCOMPARE(dialog.controller().checked().size(), size_t{2});
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(host.statuses.last(), QStringLiteral("Экспорт данных закончен"));
    const QString patients = ReadTable(dir.filePath(QStringLiteral("Регистр_Общие сведения.dbf")));
    // The OKPO column is numeric, 20 wide with no decimals, and -7 comes back with its sign. The
    // three empty fields before it are columns this test leaves unfilled.
    QVERIFY2(patients.contains(QStringLiteral("field OKPO N 20 0\n1|Иванов||||-7\n")), qPrintable(patients));
    // The checked section gets a table of its own, although this test adds no tablet records.
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("Регистр_Сахароснижающие таблетки.dbf"))));
  }

 private:
  StandardRegister reg_;
};

// The dialog is made of real widgets, so the test needs the application object that this macro
// creates.
QTEST_MAIN(DbfExportDialogTest)
#include "dbf_export_dialog_test.moc"
