// Confirm and prolong without a screen: the questions through a scripted
// prompt, progress and abort through a ProgressController. Small registers
// built by the schema show the rules; a generated register (the register
// generator of bench/) is prolonged, saved, loaded again through the server
// and checked card by card; an abort leaves it consistent.
#include <QLocale>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <map>

#include "card_entry/entry_helpers.h"
#include "card_entry/prolong_data.h"
#include "card_fixture.h"
#include "com/bstr.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "register_fill.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

using namespace card_entry;
namespace RC = RegisterCodes;

namespace {

std::optional<long> AsLong(const _variant_t& v) {
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_R8) return static_cast<long>(v.dblVal);
  return std::nullopt;
}

struct Register : StandardRegister {
  ~Register() { drop(); }
  bool load(const QString& path) {
    drop();
    if (session->AddDataset(nullptr, dataset.Put()) != S_OK) return false;
    return dataset->Load(ks_client::Bstr(path.toStdU16String())) == S_OK;
  }
  bool save(const QString& path) { return SaveChecked(dataset.Get(), path); }
  long count(long m) const {
    com::LONG n = 0;
    matrix(m)->GetRecordsCount(&n);
    return n;
  }
  long addCard() {
    matrix(1)->AddNewRecord();
    return count(1);
  }
  // The card's yearly records.
  std::vector<long> links(long card) const {
    std::vector<long> out;
    ComPtr<IKSVariable> l = variable(RC::MATRIX_PATIENTS, RC::PAT_DYNAMICS);
    com::LONG n = 0;
    l->GetDataCount(card, &n);
    for (com::LONG i = 1; i <= n; ++i) {
      _variant_t v;
      l->GetDataByIndex(card, i, &v);
      out.push_back(AsLong(v).value_or(0));
    }
    return out;
  }
  long year(long yearly) const {
    _variant_t v;
    variable(RC::MATRIX_DYNAMICS, RC::DYN_YEAR)->GetData(yearly, &v);
    return AsLong(v).value_or(0);
  }
  // The card's yearly records of `y`.
  std::vector<long> recordsOf(long card, long y) const {
    std::vector<long> out;
    for (long l : links(card))
      if (year(l) == y) out.push_back(l);
    return out;
  }
  // A yearly record of year y for the card; its index.
  long addYear(long card, long y) {
    ComPtr<IKSVariable> l = variable(RC::MATRIX_PATIENTS, RC::PAT_DYNAMICS);
    ComPtr<IKSRecord> r;
    matrix(2)->CreateRecord(r.Put());
    r->SetData(RC::DYN_YEAR, ks_client::Long(y));
    if (l->SetVectorRecord(card, r.Get()) != S_OK) return 0;
    const auto all = links(card);
    return all.empty() ? 0 : all.back();
  }
  // A vector record of indicator `code` of yearly record `yearly` with the
  // fill date and one more value (code 2 of the vector matrix).
  bool addEntry(long yearly, long code, QDate fill, const _variant_t& value, long valueCode = 2) {
    ComPtr<IKSVariable> v = variable(2, code);
    ComPtr<IKSMatrix> m;
    v->GetVectorMatrix(m.Put());
    ComPtr<IKSRecord> r;
    m->CreateRecord(r.Put());
    r->SetData(1, _variant_t::Date(ToOleDate(fill)));
    if (value.vt != VT_EMPTY) r->SetData(valueCode, value);
    return v->SetVectorRecord(yearly, r.Get()) == S_OK;
  }
  // The vector record indices of indicator `code` of a yearly record.
  std::vector<long> entries(long yearly, long code) const {
    std::vector<long> out;
    ComPtr<IKSVariable> v = variable(2, code);
    com::LONG n = 0;
    v->GetDataCount(yearly, &n);
    for (com::LONG i = 1; i <= n; ++i) {
      _variant_t x;
      v->GetDataByIndex(yearly, i, &x);
      out.push_back(AsLong(x).value_or(0));
    }
    return out;
  }
  std::optional<QDate> fillDate(long yearly, long code, long position) const {
    ComPtr<IKSRecord> r;
    if (variable(2, code)->GetVectorRecord(yearly, position, r.Put()) != S_OK) return std::nullopt;
    _variant_t d;
    r->GetData(1, &d);
    return DateOf(d);
  }
  long contextCount(long m) const {
    ComPtr<IKSContextManager> cm;
    matrix(m)->GetContextManager(cm.Put());
    com::LONG n = 0;
    cm->GetContextCount(&n);
    return n;
  }
};

// A service over a register with a fixed "today".
struct Bench {
  Register* reg;
  toolkit::ScriptedPrompt prompt;
  toolkit::ProgressController progress;
  QDate today;
  int periodEnd;
  std::vector<int> statuses;
  std::unique_ptr<ProlongService> service;

  Bench(Register& r, QDate day, int end) : reg(&r), today(day), periodEnd(end) {
    YearlyDataHost host;
    host.dataset = [this]() -> IKSDataset* { return reg->dataset.Get(); };
    host.today = [this] { return today; };
    host.periodEnd = [this] { return periodEnd; };
    host.setPeriodEnd = [this](int y) { periodEnd = y; };
    host.showStatus = [this](int code) { statuses.push_back(code); };
    progress.setPumpInterval(0);
    service = std::make_unique<ProlongService>(prompt, progress, std::move(host));
  }
};

}  // namespace

class tst_Prolong : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
  void confirmCarriesAndStamps();
  void confirmFindsTheYearAmongAllLinks();
  void confirmRefusals();
  void prolongRules();
  void prolongRefusals();
  void prolongGeneratedRegister();
  void abortLeavesAConsistentRegister();
  void addYearRecord();
};

void tst_Prolong::confirmCarriesAndStamps() {
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  const long y23 = reg.addYear(card, 2023);
  QVERIFY(reg.addEntry(y23, RC::DYN_DOCTOR, QDate(2023, 3, 1), {}));
  QVERIFY(reg.addEntry(y23, RC::DYN_DOCTOR, QDate(2023, 9, 1), {}));
  QVERIFY(reg.addEntry(y23, RC::DYN_COMPLICATIONS, QDate(2023, 3, 1), ks_client::Long(2010), 4));
  QVERIFY(reg.addEntry(y23, RC::DYN_COMPLICATIONS, QDate(2023, 4, 1), ks_client::Long(2011), 4));
  QVERIFY(reg.addEntry(y23, RC::DYN_LAB, QDate(2023, 4, 1), {}));
  const long lastDoctor = reg.entries(y23, RC::DYN_DOCTOR).back();

  Bench b(reg, QDate(2024, 6, 15), 2023);
  b.prompt.answers = {toolkit::Answer::Ok};
  QVERIFY2(b.service->confirmCardForYear(2024, card), qPrintable(b.prompt.messageTexts().join('|')));
  const auto y24 = reg.recordsOf(card, 2024);
  QCOMPARE(y24.size(), std::size_t(1));
  // The doctor by the last record, every complication; never the laboratory.
  // The stamped date goes into the new year's records only: the year before
  // keeps its own dates.
  QCOMPARE(reg.entries(y24[0], RC::DYN_DOCTOR).size(), std::size_t(1));
  QCOMPARE(reg.entries(y23, RC::DYN_DOCTOR).back(), lastDoctor);
  QCOMPARE(reg.fillDate(y23, RC::DYN_DOCTOR, 2), std::optional<QDate>(QDate(2023, 9, 1)));
  QCOMPARE(reg.fillDate(y23, RC::DYN_COMPLICATIONS, 1), std::optional<QDate>(QDate(2023, 3, 1)));
  QCOMPARE(reg.entries(y24[0], RC::DYN_COMPLICATIONS).size(), std::size_t(2));
  QVERIFY(reg.entries(y24[0], RC::DYN_LAB).empty());
  QCOMPARE(reg.fillDate(y24[0], RC::DYN_DOCTOR, 1), std::optional<QDate>(QDate(2024, 6, 15)));
  QCOMPARE(reg.fillDate(y24[0], RC::DYN_COMPLICATIONS, 2), std::optional<QDate>(QDate(2024, 6, 15)));
  QCOMPARE(b.periodEnd, 2024);
  // The back link of the new record names its card.
  _variant_t back;
  reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_CARD)->GetData(y24[0], &back);
  QCOMPARE(AsLong(back), std::optional<long>(card));

  // Confirming again fills only what the record lacks: nothing new.
  b.prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(b.service->confirmCardForYear(2024, card));
  QCOMPARE(reg.recordsOf(card, 2024).size(), std::size_t(1));
  QCOMPARE(reg.entries(y24[0], RC::DYN_DOCTOR).size(), std::size_t(1));
}

void tst_Prolong::confirmFindsTheYearAmongAllLinks() {
  // The record of the year stands before the record of the year before
  // (years changed in place): it is filled, and no second one is made.
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  const long first = reg.addYear(card, 2024);
  const long second = reg.addYear(card, 2023);
  QVERIFY(first > 0 && second > 0);
  QVERIFY(reg.addEntry(second, RC::DYN_PHYSICAL, QDate(2023, 3, 1), ks_client::Long(170)));
  Bench b(reg, QDate(2024, 6, 15), 2024);
  b.prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(b.service->confirmCardForYear(2024, card));
  QCOMPARE(reg.recordsOf(card, 2024), std::vector<long>{first});
  QCOMPARE(reg.entries(first, RC::DYN_PHYSICAL).size(), std::size_t(1));
  ComPtr<IKSRecord> r;
  QCOMPARE(reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_PHYSICAL)->GetVectorRecord(first, 1, r.Put()), S_OK);
  _variant_t height;
  r->GetData(2, &height);
  QCOMPARE(AsLong(height), std::optional<long>(170));
  QCOMPARE(reg.fillDate(first, RC::DYN_PHYSICAL, 1), std::optional<QDate>(QDate(2024, 6, 15)));
}

void tst_Prolong::confirmRefusals() {
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  reg.addYear(card, 2022);
  Bench b(reg, QDate(2024, 6, 15), 2024);
  // Cancel: nothing asked further, nothing changed.
  QVERIFY(!b.service->confirmCardForYear(2024, card));
  QVERIFY(b.prompt.messages.empty());
  QCOMPARE(reg.count(2), 1L);
  // No record of the year before.
  b.prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(!b.service->confirmCardForYear(2024, card));
  QCOMPARE(b.prompt.messageTexts(), QStringList{"В базе нет данных за предыдущий год."});
  QCOMPARE(reg.count(2), 1L);
  // A deregistered patient.
  reg.addYear(card, 2023);
  QCOMPARE(reg.variable(RC::MATRIX_PATIENTS, RC::PAT_DEREGISTRATION_DATE)
               ->SetData(card, _variant_t::Date(ToOleDate(QDate(2024, 1, 10)))),
           S_OK);
  b.prompt.messages.clear();
  b.prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(!b.service->confirmCardForYear(2024, card));
  QCOMPARE(b.prompt.messageTexts(),
           QStringList{"Текущий пациент снят с учета. Подтверждение данных на текущую дату невозможно."});
  QCOMPARE(reg.count(2), 2L);
}

void tst_Prolong::prolongRules() {
  Register reg;
  QVERIFY(reg.build());
  // Card 1: a record of 2023 with the carried and the never-carried data.
  const long c1 = reg.addCard();
  const long c1y = reg.addYear(c1, 2023);
  for (long code : {RC::DYN_DOCTOR, RC::DYN_PHYSICAL, RC::DYN_PRESSURE, RC::DYN_DISEASE_TYPE, RC::DYN_DIET,
                    RC::DYN_SELF_CONTROL, RC::DYN_DISABILITY, RC::DYN_COMPLICATIONS, RC::DYN_LAB,
                    RC::DYN_PREGNANCY, RC::DYN_LIFE_QUALITY, RC::DYN_TABLETS, RC::DYN_INSULINS})
    QVERIFY(reg.addEntry(c1y, code, QDate(2023, 5, 5), {}));
  // Card 2: deregistered, skipped.
  const long c2 = reg.addCard();
  reg.addEntry(reg.addYear(c2, 2023), RC::DYN_DOCTOR, QDate(2023, 5, 5), {});
  reg.variable(RC::MATRIX_PATIENTS, RC::PAT_DEREGISTRATION_DATE)
      ->SetData(c2, _variant_t::Date(ToOleDate(QDate(2023, 8, 1))));
  // Card 3: has its 2024 record with a doctor already; it gets only the rest.
  const long c3 = reg.addCard();
  const long c3a = reg.addYear(c3, 2023);
  reg.addEntry(c3a, RC::DYN_DOCTOR, QDate(2023, 5, 5), {});
  reg.addEntry(c3a, RC::DYN_DIET, QDate(2023, 5, 5), {});
  const long c3b = reg.addYear(c3, 2024);
  reg.addEntry(c3b, RC::DYN_DOCTOR, QDate(2024, 2, 2), {});
  const long c3bDoctor = reg.entries(c3b, RC::DYN_DOCTOR).front();
  // Card 4: only an older year.
  const long c4 = reg.addCard();
  reg.addYear(c4, 2021);
  const long contexts = reg.contextCount(2);

  Bench b(reg, QDate(2024, 6, 15), 2023);
  b.prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(b.service->prolongData(2024));
  QCOMPARE(b.prompt.questions, QStringList{"Сейчас будет произведена пролонгация данных c 2023 года на 2024 год. Продолжить?"});
  QCOMPARE(b.periodEnd, 2024);
  QCOMPARE(b.statuses, (std::vector<int>{161, 162}));
  QCOMPARE(reg.contextCount(2), contexts);

  const auto n1 = reg.recordsOf(c1, 2024);
  QCOMPARE(n1.size(), std::size_t(1));
  for (long code : kCarriedIndicators) QCOMPARE(reg.entries(n1[0], code), reg.entries(c1y, code));
  for (long code : {RC::DYN_LAB, RC::DYN_PREGNANCY, RC::DYN_LIFE_QUALITY, RC::DYN_TABLETS, RC::DYN_INSULINS})
    QVERIFY2(reg.entries(n1[0], code).empty(), qPrintable(QString::number(code)));
  // Prolongation stamps no date.
  QCOMPARE(reg.fillDate(n1[0], RC::DYN_DOCTOR, 1), std::optional<QDate>(QDate(2023, 5, 5)));
  QVERIFY(reg.recordsOf(c2, 2024).empty());
  QCOMPARE(reg.recordsOf(c3, 2024), std::vector<long>{c3b});
  QCOMPARE(reg.entries(c3b, RC::DYN_DOCTOR), std::vector<long>{c3bDoctor});
  QCOMPARE(reg.entries(c3b, RC::DYN_DIET), reg.entries(c3a, RC::DYN_DIET));
  QVERIFY(reg.recordsOf(c4, 2024).empty());
}

void tst_Prolong::prolongRefusals() {
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  reg.addYear(card, 2020);
  Bench b(reg, QDate(2024, 6, 15), 2024);
  QVERIFY(!b.service->prolongData(2025));
  QCOMPARE(b.prompt.messages.back().text, QString("Пролонгация в будущее невозможна."));
  b.periodEnd = 2022;
  QVERIFY(!b.service->prolongData(2024));
  QVERIFY(b.prompt.messages.back().text.startsWith("Год пролонгации 2023 выходит за период наблюдения."));
  // Nothing of the year before: said, and the context goes again.
  b.periodEnd = 2023;
  const long contexts = reg.contextCount(2);
  b.prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(!b.service->prolongData(2024));
  QCOMPARE(b.prompt.messages.back().text, QString("Нет данных для пролонгации по заданному году."));
  QCOMPARE(reg.contextCount(2), contexts);
  QCOMPARE(b.periodEnd, 2023);
  QCOMPARE(reg.count(2), 1L);
}

namespace {

// Generates a register of `cards` cards, saved to `path`.
bool Generate(const QString& path, long cards) {
  ComPtr<IKSSession> session = ks_client::CreateSession(TESSEL_PATH);
  ComPtr<IKSDataset> helpers = registergen::MakeDictionaries(session.Get());
  ComPtr<IKSDataset> dataset = registergen::NewDataset(session.Get());
  registergen::BuildRegister(dataset.Get(), helpers.Get());
  registergen::FillRegister(dataset.Get(), cards, 20241215);
  return SaveChecked(dataset.Get(), path);
}

// What each registered card of the year before should have in the year:
// its carried-over indicators of the last record of the year before.
struct Expected {
  long card;
  std::map<long, std::vector<long>> carried;
};

std::vector<Expected> ExpectedAfterProlong(const Register& reg, long year) {
  std::vector<Expected> out;
  const long cards = reg.count(1);
  ComPtr<IKSVariable> dereg = reg.variable(RC::MATRIX_PATIENTS, RC::PAT_DEREGISTRATION_DATE);
  for (long c = 1; c <= cards; ++c) {
    _variant_t d;
    dereg->GetData(c, &d);
    if (d.vt != VT_EMPTY) continue;
    auto before = reg.recordsOf(c, year - 1);
    std::sort(before.begin(), before.end());
    if (before.empty()) continue;
    Expected e{c, {}};
    // Each source record of the year before carries into the one target,
    // in the order of the records; the first that has data wins.
    for (long code : kCarriedIndicators)
      for (long s : before) {
        const auto list = reg.entries(s, code);
        if (list.empty()) continue;
        e.carried[code] = code == RC::DYN_COMPLICATIONS ? list : std::vector<long>{list.back()};
        break;
      }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void tst_Prolong::prolongGeneratedRegister() {
  QTemporaryDir dir;
  const QString source = dir.filePath("generated.ks");
  QVERIFY(Generate(source, 400));
  Register reg;
  reg.session = ks_client::CreateSession(TESSEL_PATH);
  QVERIFY(reg.load(source));
  const int target = registergen::kLastYear + 1;
  QVERIFY(reg.recordsOf(1, target).empty());
  const std::vector<Expected> expected = ExpectedAfterProlong(reg, target);
  QVERIFY(expected.size() > 100);
  for (const Expected& e : expected) QVERIFY(reg.recordsOf(e.card, target).empty());

  Bench b(reg, QDate(target, 3, 1), registergen::kLastYear);
  b.prompt.answers = {toolkit::Answer::Ok};
  QVERIFY(b.service->prolongData(target));
  QVERIFY2(b.prompt.messages.empty(), qPrintable(b.prompt.messageTexts().join('|')));
  QCOMPARE(b.progress.position(), static_cast<int>(b.progress.high()));
  const QString saved = dir.filePath("prolonged.ks");
  QVERIFY(reg.save(saved));
  QVERIFY(reg.load(saved));

  std::size_t checked = 0;
  for (const Expected& e : expected) {
    const auto now = reg.recordsOf(e.card, target);
    QCOMPARE(now.size(), std::size_t(1));
    _variant_t back;
    reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_CARD)->GetData(now[0], &back);
    QCOMPARE(AsLong(back), std::optional<long>(e.card));
    for (long code : kCarriedIndicators) {
      auto it = e.carried.find(code);
      const std::vector<long> want = it == e.carried.end() ? std::vector<long>{} : it->second;
      QCOMPARE(reg.entries(now[0], code), want);
    }
    for (long code : {RC::DYN_LAB, RC::DYN_TABLETS, RC::DYN_INSULINS}) QVERIFY(reg.entries(now[0], code).empty());
    ++checked;
  }
  QCOMPARE(checked, expected.size());
  // No card outside the expected ones got a record of the year.
  long withTarget = 0;
  for (long c = 1; c <= reg.count(1); ++c) withTarget += reg.recordsOf(c, target).empty() ? 0 : 1;
  QCOMPARE(withTarget, static_cast<long>(expected.size()));
}

void tst_Prolong::abortLeavesAConsistentRegister() {
  QTemporaryDir dir;
  const QString source = dir.filePath("generated.ks");
  QVERIFY(Generate(source, 200));
  Register reg;
  reg.session = ks_client::CreateSession(TESSEL_PATH);
  QVERIFY(reg.load(source));
  const int target = registergen::kLastYear + 1;
  const std::vector<Expected> expected = ExpectedAfterProlong(reg, target);
  const long contexts = reg.contextCount(2);

  Bench b(reg, QDate(target, 3, 1), registergen::kLastYear);
  b.prompt.answers = {toolkit::Answer::Ok};
  // The user breaks off after a few cards (the abort keys set the flag while
  // the progress pumps events).
  int steps = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (b.progress.position() >= 10 && steps++ == 0) b.progress.requestAbort();
  });
  ticker.start(0);
  QVERIFY(!b.service->prolongData(target));
  ticker.stop();
  QCOMPARE(b.periodEnd, registergen::kLastYear);
  QCOMPARE(reg.contextCount(2), contexts);
  QVERIFY(b.progress.aborted());
  // The running text gives way to the stop (which shows the period pane).
  QCOMPARE(b.statuses, (std::vector<int>{161, 255}));

  const QString saved = dir.filePath("aborted.ks");
  QVERIFY(reg.save(saved));
  QVERIFY(reg.load(saved));
  // Every card has either its complete record of the year or none, and each
  // new record knows its card.
  std::size_t done = 0;
  for (const Expected& e : expected) {
    const auto now = reg.recordsOf(e.card, target);
    QVERIFY(now.size() <= 1);
    if (now.empty()) continue;
    ++done;
    _variant_t back;
    reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_CARD)->GetData(now[0], &back);
    QCOMPARE(AsLong(back), std::optional<long>(e.card));
    for (long code : kCarriedIndicators) {
      auto it = e.carried.find(code);
      QCOMPARE(reg.entries(now[0], code), it == e.carried.end() ? std::vector<long>{} : it->second);
    }
  }
  QVERIFY(done > 0);
  QVERIFY(done < expected.size());
  // The yearly records of the year are exactly those the cards link.
  long orphans = 0;
  for (long r = 1; r <= reg.count(2); ++r) {
    if (reg.year(r) != target) continue;
    _variant_t back;
    reg.variable(RC::MATRIX_DYNAMICS, RC::DYN_CARD)->GetData(r, &back);
    if (!AsLong(back)) ++orphans;
  }
  QCOMPARE(orphans, 0L);
}

void tst_Prolong::addYearRecord() {
  Register reg;
  QVERIFY(reg.build());
  const long card = reg.addCard();
  QVERIFY(AddYearRecord(reg.dataset.Get(), card, 2024));
  QCOMPARE(reg.recordsOf(card, 2024).size(), std::size_t(1));
  QVERIFY(!AddYearRecord(nullptr, card, 2024));
}

QTEST_MAIN(tst_Prolong)
#include "prolong_test.moc"
