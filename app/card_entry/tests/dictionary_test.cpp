// New texts of single-choice indicators: the first free code from 100 in
// one call, kept right by the server through additions, removals, code
// changes, renames and a save and load; an empty text is never offered.
#include <QTemporaryDir>
#include <QtTest>

#include "card_entry/dictionary_text.h"
#include "card_entry/entry_helpers.h"
#include "card_fixture.h"
#include "ks_client/snapshots.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_value_codes.h"

using namespace card_entry;
namespace RC = RegisterCodes;

// Each test builds its own register, so codes taken in one dictionary do not shift those another
// test expects.
class tst_Dictionary : public QObject {
  Q_OBJECT
 private slots:
  void newTextsTakeTheFirstFreeCode();
  void freeCodeFollowsRemovalAndLoad();
  void emptyTextAndNoDictionary();
  void serverAndWalkAgree();
};

void tst_Dictionary::newTextsTakeTheFirstFreeCode() {
  CardRegister reg;
  QVERIFY(reg.build());
  ComPtr<IKSVariable> surnames = reg.variable(RC::MATRIX_PATIENTS, RC::PAT_SURNAME);
  // The blanks around the text are cut before it is stored, as the value read back below shows.
  DictionaryText t = FindOrAddText(surnames.Get(), QStringLiteral("  Петров "));
  QCOMPARE(t.hr, S_OK);
  QCOMPARE(t.code, 100L);
  QVERIFY(t.added);
  _variant_t v;
  surnames->GetValue(100, &v);
  QCOMPARE(ValueText(v), QStringLiteral("Петров"));
  t = FindOrAddText(surnames.Get(), QStringLiteral("Сидоров"));
  QCOMPARE(t.code, 101L);
  // This value goes in directly with a code of the caller's choice, so the next new text has to
  // step over 102 and gets 103.
  com::LONG taken = 102;
  QCOMPARE(surnames->AddValue(ks_client::Text("Занятый"), &taken), S_OK);
  t = FindOrAddText(surnames.Get(), QStringLiteral("Кузнецов"));
  QCOMPARE(t.code, 103L);
  // A text that is there keeps its code.
  t = FindOrAddText(surnames.Get(), QStringLiteral("Петров"));
  // A found text and an added one both give S_OK; only `added` tells them apart.
  QCOMPARE(t.hr, S_OK);
  QCOMPARE(t.code, 100L);
  QVERIFY(!t.added);
}

void tst_Dictionary::freeCodeFollowsRemovalAndLoad() {
  // The directory is declared outside the inner block because the file must outlive the first
  // register; it is deleted when the test ends.
  QTemporaryDir dir;
  const QString path = dir.filePath("reg.ks");
  {
    CardRegister reg;
    QVERIFY(reg.build());
    ComPtr<IKSVariable> names = reg.variable(RC::MATRIX_PATIENTS, RC::PAT_FIRST_NAME);
    for (int i = 0; i < 5; ++i) QCOMPARE(FindOrAddText(names.Get(), QString("Имя %1").arg(i)).code, 100L + i);
    QCOMPARE(names->RemoveValue(102), S_OK);
    // The lowest gap is offered, not the code after the last one. Asking reserves nothing: 102
    // stays free until the next line stores a text there.
    QCOMPARE(FreeValueCode(names.Get(), 100), 102L);
    QCOMPARE(FindOrAddText(names.Get(), QStringLiteral("Новое")).code, 102L);
    // "Имя 4" moves from 104 to 200. The search from 100 passes 100 to 103 and stops at 104; the
    // one from 200 gives 201.
    QCOMPARE(names->ChangeValuesCode(104, 200), S_OK);
    QCOMPARE(FreeValueCode(names.Get(), 100), 104L);
    QCOMPARE(FreeValueCode(names.Get(), 200), 201L);
    // After the rename code 103 is still taken, but "Имя 3" is no longer in the dictionary, so it
    // counts as new and gets 104.
    QCOMPARE(names->SetValue(103, ks_client::Text("Другое")), S_OK);
    QCOMPARE(FindOrAddText(names.Get(), QStringLiteral("Имя 3")).code, 104L);
    QVERIFY(reg.save(path));
  }
  CardRegister loaded;
  // build() is not called here: the matrices and dictionaries come from the file alone.
  loaded.session = ks_client::CreateSession(TESSEL_PATH);
  QCOMPARE(loaded.session->AddDataset(nullptr, loaded.dataset.Put()), S_OK);
  QCOMPARE(loaded.dataset->Load(ks_client::Bstr(path.toStdString())), S_OK);
  ComPtr<IKSVariable> names = loaded.variable(RC::MATRIX_PATIENTS, RC::PAT_FIRST_NAME);
  // The file holds codes 100 to 104 and 200, so the first free code from 100 is 105.
  QCOMPARE(FreeValueCode(names.Get(), 100), 105L);
  const DictionaryText t = FindOrAddText(names.Get(), QStringLiteral("После загрузки"));
  QCOMPARE(t.code, 105L);
  QCOMPARE(FindOrAddText(names.Get(), QStringLiteral("Другое")).code, 103L);
}

void tst_Dictionary::emptyTextAndNoDictionary() {
  CardRegister reg;
  QVERIFY(reg.build());
  ComPtr<IKSVariable> surnames = reg.variable(RC::MATRIX_PATIENTS, RC::PAT_SURNAME);
  com::LONG before = 0, after = 0;
  surnames->GetValuesCount(&before);
  // Nothing is left after trimming, so no value is added. The result has code 0, which a caller
  // must not store as a value.
  const DictionaryText t = FindOrAddText(surnames.Get(), QStringLiteral("   "));
  QCOMPARE(t.hr, KS_S_EMPTY_ARGUMENT);
  QCOMPARE(t.code, 0L);
  surnames->GetValuesCount(&after);
  QCOMPARE(after, before);
  // A text indicator without a dictionary: one answer, no search.
  ComPtr<IKSVariable> address = reg.variable(RC::MATRIX_PATIENTS, RC::PAT_STREET_ADDRESS);
  QCOMPARE(FindOrAddText(address.Get(), QStringLiteral("ул. Садовая")).hr, KS_S_NO_DICTIONARY);
  ComPtr<IKSValueCodes> codes;
  QCOMPARE(address->QueryInterface(IID_IKSValueCodes, reinterpret_cast<void**>(codes.Put())), S_OK);
  // The 7 is there to show that the call clears its output to 0 even when it finds no dictionary.
  com::LONG code = 7;
  QCOMPARE(codes->GetFreeCode(1, &code), KS_S_NO_DICTIONARY);
  QCOMPARE(code, 0);
  QCOMPARE(codes->GetFreeCode(1, nullptr), KS_E_NULL_POINTER);
}

void tst_Dictionary::serverAndWalkAgree() {
  CardRegister reg;
  QVERIFY(reg.build());
  ComPtr<IKSVariable> v = reg.variable(RC::MATRIX_PATIENTS, RC::PAT_PATRONYMIC);
  // The list leaves gaps at 4, at 104 and from 107 to 399, and takes the two highest codes of a
  // signed 32-bit number.
  const int taken[] = {1, 2, 3, 5, 100, 101, 102, 103, 105, 106, 400, 2147483646, 2147483647};
  for (int c : taken) {
    com::LONG code = c;
    QCOMPARE(v->AddValue(ks_client::Text(QString("v%1").arg(c).toStdU16String()), &code), S_OK);
  }
  ComPtr<IKSValueCodes> codes;
  QCOMPARE(v->QueryInterface(IID_IKSValueCodes, reinterpret_cast<void**>(codes.Put())), S_OK);
  std::vector<ks_client::ValueItem> values = ks_client::ListValues(v.Get());
  for (long from : {-5L, 0L, 1L, 3L, 4L, 99L, 100L, 103L, 104L, 105L, 107L, 400L, 401L}) {
    // A start below 1 counts as 1, so -5 and 0 both pass 1, 2 and 3 and end at 4.
    long walk = from < 1 ? 1 : from;
    // One pass is enough only if the values are listed by rising code. From 100 the walk passes
    // 100 to 103 and stops at 104; from 105 it ends at 107.
    for (const auto& item : values)
      if (item.code == walk) ++walk;
    com::LONG fast = 0;
    QCOMPARE(codes->GetFreeCode(from, &fast), S_OK);
    QCOMPARE(long(fast), walk);
  }
  // Both codes from 2147483646 up are taken, so the search fails and clears its output. The case
  // stands outside the loop because the walk would count past the 32-bit range.
  com::LONG none = 5;
  QCOMPARE(codes->GetFreeCode(2147483646, &none), E_FAIL);
  QCOMPARE(none, 0);
}

QTEST_MAIN(tst_Dictionary)
#include "dictionary_test.moc"
