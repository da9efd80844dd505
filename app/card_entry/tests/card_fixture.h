// The standard register of the indicators' tests (built by the schema in a
// fresh session of the real libtessel.so), with helpers to make cards and yearly records, and a card
// controller over it with a fixed clock and period, for the card entry tests.
#pragma once

#include <QDate>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>
#include <memory>
#include <vector>

#include "card_entry/card_controller.h"
#include "card_entry/card_values.h"
#include "card_entry/entry_helpers.h"
#include "com/bstr.h"
#include "indicators/tests/register_fixture.h"
#include "com/unknown.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "register_file_check.h"
#include "schema/schema.h"
#include "toolkit/prompt_service.h"

// Saves `dataset` as `path` and has the checker read the file whole: false
// (with the checker's account as a warning) when the save fails or the file
// is not sound.
inline bool SaveChecked(IKSDataset* dataset, const QString& path) {
  if (dataset->Save(ks_client::Bstr(path.toStdU16String())) != S_OK) return false;
  const std::string faults = ks_test::RegisterFileFaults(path.toStdString());
  if (faults.empty()) return true;
  qWarning("%s", faults.c_str());
  return false;
}

// The standard register with helpers to make cards and yearly records.
struct CardRegister : StandardRegister {
  bool load(const QString& path) {
    if (!session) session = ks_client::CreateSession(TESSEL_PATH);
    dataset.Reset();
    if (session->AddDataset(nullptr, dataset.Put()) != S_OK) return false;
    return dataset->Load(ks_client::Bstr(path.toStdString())) == S_OK;
  }
  bool save(const QString& path) { return SaveChecked(dataset.Get(), path); }
  // Appends a card with the given texts of matrix 1 (code, text); its index.
  com::LONG addCard(std::initializer_list<std::pair<com::LONG, QString>> values = {}) {
    ComPtr<IKSMatrix> cards = matrix(1);
    cards->AddNewRecord();
    com::LONG n = 0;
    cards->GetRecordsCount(&n);
    for (const auto& [code, text] : values) card_entry::StoreCellText(variable(1, code).Get(), n, text);
    return n;
  }
  // Indicator `code` of card `record` := text (by dictionary value), or a long.
  bool set(com::LONG record, com::LONG code, const char* text) {
    return variable(RegisterCodes::MATRIX_PATIENTS, code)->SetDataByValue(record, ks_client::Text(text)) == S_OK;
  }
  bool setLong(com::LONG record, com::LONG code, long value) {
    return variable(RegisterCodes::MATRIX_PATIENTS, code)->SetData(record, ks_client::Long(value)) == S_OK;
  }
  // A yearly record of the card with this observation year.
  bool addYear(com::LONG record, long year) {
    ComPtr<IKSVariable> link = variable(RegisterCodes::MATRIX_PATIENTS, RegisterCodes::PAT_DYNAMICS);
    ComPtr<IKSMatrix> yearly;
    link->GetVectorMatrix(yearly.Put());
    ComPtr<IKSRecord> r;
    if (yearly->CreateRecord(r.Put()) != S_OK) return false;
    r->SetData(RegisterCodes::DYN_YEAR, ks_client::Long(year));
    return link->SetVectorRecord(record, r.Get()) == S_OK;
  }
  // A yearly record of `year` for the card; its index in matrix 2.
  com::LONG addYearRecord(com::LONG card, com::LONG year) {
    ComPtr<IKSRecord> r;
    matrix(2)->CreateRecord(r.Put());
    r->SetData(1, ks_client::Long(year));
    variable(1, 25)->SetVectorRecord(card, r.Get());
    com::LONG n = 0;
    variable(1, 25)->GetDataCount(card, &n);
    _variant_t idx;
    variable(1, 25)->GetDataByIndex(card, n, &idx);
    return idx.lVal;
  }
  // A physical-data entry of yearly record `yearly`: its fill date, height
  // and weight (0 leaves the value empty); false when the server refuses it.
  bool addPhysical(com::LONG yearly, QDate fill, long height, long weight) {
    ComPtr<IKSVariable> v = variable(2, RegisterCodes::DYN_PHYSICAL);
    ComPtr<IKSMatrix> m;
    v->GetVectorMatrix(m.Put());
    ComPtr<IKSRecord> r;
    m->CreateRecord(r.Put());
    r->SetData(1, _variant_t::Date(card_entry::ToOleDate(fill)));
    if (height) r->SetData(RegisterCodes::PHYSICAL_HEIGHT, ks_client::Long(height));
    if (weight) r->SetData(RegisterCodes::PHYSICAL_WEIGHT, ks_client::Long(weight));
    return v->SetVectorRecord(yearly, r.Get()) == S_OK;
  }
  QString text(com::LONG card, com::LONG code) const { return card_entry::CellText(variable(1, code).Get(), card); }
  com::LONG cards() const {
    com::LONG n = 0;
    matrix(1)->GetRecordsCount(&n);
    return n;
  }
};

// Compiles `formula` as a context of matrix 1 and removes it again; the
// server's result.
inline HRESULT Compile(IKSMatrix* patients, const QString& formula, com::LONG* count = nullptr) {
  ComPtr<IKSContextManager> cm;
  patients->GetContextManager(cm.Put());
  com::LONG code = 0, n = 0;
  HRESULT hr = cm->AddContext(&code, ks_client::Bstr(u"probe"), ks_client::Bstr(formula.toStdString()), &n);
  if (code > 0) cm->RemoveContext(code);
  if (count) *count = n;
  return hr;
}

// The host of a card view over `reg` with all rights, the period
// 2020-2024, a fixed day (15.06.2024) and no registration numbers or
// settings.
inline card_entry::CardHost ViewHost(CardRegister& reg) {
  card_entry::CardHost host;
  host.dataset = [&reg]() -> IKSDataset* { return reg.dataset.Get(); };
  host.rights = [] { return 0; };
  host.sendHint = [](unsigned) {};
  host.registrationNumber = [](com::LONG, int, const document::CardRegion*) { return QString(); };
  host.settings = [] { return shell::Settings(); };
  host.periodStart = [] { return 2020; };
  host.periodEnd = [] { return 2024; };
  host.defaultFillDate = [] { return QString(); };
  host.today = [] { return QDate(2024, 6, 15); };
  return host;
}

// A controller over a register with a fixed day (15.06.2024), the period
// 2020-2024 and registration numbers "00000000000-<card>".
struct CardBench {
  CardRegister reg;
  toolkit::ScriptedPrompt prompt;
  int rights = 0;
  shell::Settings settings;
  std::vector<unsigned> hints;
  QStringList numbersAsked;
  std::unique_ptr<card_entry::CardController> cards;

  void make(card_entry::CardChecks* checks = nullptr) {
    card_entry::CardHost host;
    host.dataset = [this]() -> IKSDataset* { return reg.dataset.Get(); };
    host.rights = [this] { return rights; };
    host.sendHint = [this](unsigned h) { hints.push_back(h); };
    host.registrationNumber = [this](com::LONG card, int mode, const document::CardRegion*) {
      numbersAsked << QStringLiteral("%1:%2").arg(card).arg(mode);
      return QStringLiteral("00000000000-%1").arg(card);
    };
    host.settings = [this] { return settings; };
    host.periodStart = [] { return 2020; };
    host.periodEnd = [] { return 2024; };
    host.defaultFillDate = [] { return QStringLiteral("15.06.2024"); };
    host.today = [] { return QDate(2024, 6, 15); };
    cards = std::make_unique<card_entry::CardController>(prompt, std::move(host), checks);
  }
};
