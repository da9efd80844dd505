#include "card_entry/prolong_data.h"

#include <optional>
#include <vector>

#include "card_entry/entry_helpers.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "ks_client/errors.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace RC = RegisterCodes;

using toolkit::Answer;
using toolkit::Buttons;
using toolkit::MessageKind;

namespace {

constexpr long kCardLinks = RC::PAT_DYNAMICS;
constexpr long kDeregistration = RC::PAT_DEREGISTRATION_DATE;
constexpr long kYear = RC::DYN_YEAR;
constexpr long kBackLink = RC::DYN_CARD;
constexpr long kComplications = RC::DYN_COMPLICATIONS;

std::optional<long> LongOf(const _variant_t& v) {
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_R8) return static_cast<long>(v.dblVal);
  if (v.vt == VT_I2) return v.iVal;
  return std::nullopt;
}

// The year of yearly record `record`, or 0.
long YearOf(IKSVariable* year, com::LONG record) {
  _variant_t v;
  if (year->GetData(record, &v) != S_OK) return 0;
  return LongOf(v).value_or(0);
}

// The card's links (yearly record indices) in their order.
std::vector<com::LONG> Links(IKSVariable* links, com::LONG card) {
  std::vector<com::LONG> out;
  com::LONG n = 0;
  KS_CHECK(links->GetDataCount(card, &n));
  for (com::LONG i = 1; i <= n; ++i) {
    _variant_t v;
    KS_CHECK(links->GetDataByIndex(card, i, &v));
    if (auto l = LongOf(v)) out.push_back(*l);
  }
  return out;
}

// The matrices and variables both operations work on.
struct Register {
  ComPtr<IKSMatrix> patients, dynamics;
  ComPtr<IKSVariable> links, year;

  bool open(IKSDataset* dataset) {
    if (!dataset) return false;
    patients = GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS);
    dynamics = GetDatasetMatrix(dataset, RC::MATRIX_DYNAMICS);
    if (!patients || !dynamics) return false;
    patients->GetVariable(kCardLinks, links.Put());
    dynamics->GetVariable(kYear, year.Put());
    return links && year;
  }
};

// Carries indicator `code` of matrix 2 from yearly record `from` to `to`
// when `to` has no data of it; true when something was carried.
bool Carry(IKSMatrix* dynamics, long code, com::LONG from, com::LONG to) {
  ComPtr<IKSVariable> v;
  if (dynamics->GetVariable(code, v.Put()) != S_OK || !v) return false;
  com::LONG have = 0, source = 0;
  KS_CHECK(v->GetDataCount(to, &have));
  if (have > 0) return false;
  KS_CHECK(v->GetDataCount(from, &source));
  if (source == 0) return false;
  if (code == kComplications) {
    _variant_t all;
    KS_CHECK(v->GetData(from, &all));
    KS_CHECK_OK(v->SetData(to, all));
  } else {
    _variant_t last;
    KS_CHECK(v->GetDataByIndex(from, source, &last));
    KS_CHECK_OK(v->AddData(to, last));
  }
  return true;
}

// Every vector record that yearly record `record` links through indicator
// `code` gets `today` as its fill date.
void StampToday(IKSMatrix* dynamics, long code, com::LONG record, const QDate& today) {
  ComPtr<IKSVariable> v;
  if (dynamics->GetVariable(code, v.Put()) != S_OK || !v) return;
  com::LONG n = 0;
  KS_CHECK(v->GetDataCount(record, &n));
  for (com::LONG i = 1; i <= n; ++i) {
    ComPtr<IKSRecord> r;
    KS_CHECK_OK(v->GetVectorRecord(record, i, r.Put()));
    KS_CHECK(r->SetData(RC::ENTRY_DATE, _variant_t::Date(ToOleDate(today))));
    KS_CHECK(v->SetVectorRecord(record, r.Get()));
  }
}

// Sets a flag of a variable for a scope and resets it on every exit.
class VariableFlagScope {
 public:
  VariableFlagScope(IKSVariable* v, long flag) : v_(v), flag_(flag) {
    com::LONG flags = 0;
    v_->GetFlags(&flags);
    had_ = (flags & flag_) != 0;
    if (!had_) KS_CHECK(v_->SetFlags(flag_));
  }
  ~VariableFlagScope() {
    if (!had_) v_->ResetFlags(flag_);
  }
  VariableFlagScope(const VariableFlagScope&) = delete;
  VariableFlagScope& operator=(const VariableFlagScope&) = delete;

 private:
  IKSVariable* v_;
  long flag_;
  bool had_ = false;
};

void UpdateCurrent(IKSMatrix* m) {
  ComPtr<IKSContextManager> cm;
  if (m && m->GetContextManager(cm.Put()) == S_OK && cm) cm->UpdateCurrentContext();
}

}  // namespace

ProlongService::ProlongService(toolkit::PromptService& prompt, toolkit::ProgressController& progress,
                               YearlyDataHost host)
    : prompt_(prompt), progress_(progress), host_(std::move(host)) {}

bool ProlongService::confirmCardForYear(int year, com::LONG card) {
  if (prompt_.ask(QStringLiteral("Сейчас будет произведено подтверждение данных на текущую дату. Продолжить?"),
                  Buttons::OkCancel) != Answer::Ok)
    return false;
  IKSDataset* dataset = host_.dataset ? host_.dataset() : nullptr;
  Register reg;
  if (!reg.open(dataset) || card <= 0) return false;
  const QDate today = host_.today ? host_.today() : Today();
  bool carried = false;
  try {
    {
      ComPtr<IKSVariable> deregistered;
      KS_CHECK_OK(reg.patients->GetVariable(kDeregistration, deregistered.Put()));
      _variant_t d;
      deregistered->GetData(card, &d);
      if (d.vt != VT_EMPTY) {
        prompt_.message(
            QStringLiteral("Текущий пациент снят с учета. Подтверждение данных на текущую дату невозможно."),
            MessageKind::Information);
        return false;
      }
    }
    VariableFlagScope fullLoading(reg.links.Get(), VF_FULL_LOADING);
    const std::vector<com::LONG> links = Links(reg.links.Get(), card);
    if (links.empty()) return false;
    // The record of the year is looked for among all links first, whatever
    // their order, so that a card never gets a second record of one year.
    com::LONG target = 0, source = 0;
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      const long y = YearOf(reg.year.Get(), *it);
      if (y == year && target == 0) target = *it;
      if (y == year - 1 && source == 0) source = *it;
    }
    if (source == 0) {
      prompt_.message(QStringLiteral("В базе нет данных за предыдущий год."), MessageKind::Information);
      return false;
    }
    if (target == 0) {
      KS_CHECK_OK(reg.dynamics->InsertNewRecord(source + 1));
      target = source + 1;
      KS_CHECK_OK(reg.links->AddData(card, _variant_t(static_cast<com::LONG>(target))));
      KS_CHECK_OK(reg.year->SetData(target, _variant_t(static_cast<com::LONG>(year))));
    }
    for (long code : kCarriedIndicators) {
      if (Carry(reg.dynamics.Get(), code, source, target)) StampToday(reg.dynamics.Get(), code, target, today);
    }
    KS_CHECK(reg.links->UpdateBackLink());
    carried = true;
  } catch (const _com_error& e) {
    prompt_.message(QStringLiteral("Ошибка выполнения. ") + shell::GetServerErrorText(e.Error()),
                    MessageKind::Error);
  }
  // The closing steps, also after an error.
  progress_.hide();
  if (host_.showStatus) host_.showStatus(PROLONG_STATUS_DONE);
  UpdateCurrent(reg.dynamics.Get());
  UpdateCurrent(reg.patients.Get());
  if (host_.setPeriodEnd) host_.setPeriodEnd(year);
  return carried;
}

bool ProlongService::prolongData(int year) {
  const QDate today = host_.today ? host_.today() : Today();
  if (year > today.year()) {
    prompt_.message(QStringLiteral("Пролонгация в будущее невозможна."), MessageKind::Error);
    return false;
  }
  const int periodEnd = host_.periodEnd ? host_.periodEnd() : today.year();
  if (periodEnd < year - 1) {
    prompt_.message(QStringLiteral("Год пролонгации %1 выходит за период наблюдения. Если Вы все же хотите "
                                   "пролонгтровать данные на этот год, измените период наблюдения в меню "
                                   "Сервис-Установки.")
                        .arg(year - 1),
                    MessageKind::Error);
    return false;
  }
  if (prompt_.ask(QStringLiteral("Сейчас будет произведена пролонгация данных c %1 года на %2 год. Продолжить?")
                      .arg(year - 1)
                      .arg(year),
                  Buttons::OkCancel) != Answer::Ok)
    return false;
  IKSDataset* dataset = host_.dataset ? host_.dataset() : nullptr;
  Register reg;
  if (!reg.open(dataset)) return false;
  // The selection of the records, the copy and the links rebuilt after it
  // are one command: an abort key pressed in any of them counts.
  toolkit::BusyScope command(progress_);
  ComPtr<IKSVariable> back;
  ComPtr<IKSContextManager> contexts;
  reg.dynamics->GetVariable(kBackLink, back.Put());
  reg.dynamics->GetContextManager(contexts.Put());
  if (!back || !contexts) return false;

  // The yearly records of the year before whose card is not deregistered
  // (@1: DYN_YEAR; @15.19: the card's PAT_DEREGISTRATION_DATE through DYN_CARD).
  com::LONG context = -1, count = 0;
  const QString formula = QStringLiteral("(@1=%1) & @15.19{#}").arg(year - 1);
  const HRESULT added = contexts->AddContext(&context, ks_client::Bstr(u"Tmp"),
                                             ks_client::Bstr(formula.toStdU16String()), &count);
  // The context goes again on every exit, and the combination is
  // recomputed without it.
  struct ContextGuard {
    IKSContextManager* cm;
    com::LONG code;
    ~ContextGuard() {
      if (code > 0) cm->RemoveContext(code);
    }
  } guard{contexts.Get(), added == S_OK || context > 0 ? context : -1};
  if (added != S_OK || count == 0) {
    if (added == S_OK)
      prompt_.message(QStringLiteral("Нет данных для пролонгации по заданному году."), MessageKind::Information);
    else
      prompt_.message(QStringLiteral("Ошибка выполнения. ") + shell::GetServerErrorText(added), MessageKind::Error);
    return false;
  }

  bool completed = false;
  bool aborted = false;
  try {
    com::LONG n = 0;
    KS_CHECK_OK(contexts->AddContextToCurrent(context, CMF_INCURRENT_AND, &n));
    // The sources are listed before any record is added, so that the new
    // records never enter the walk.
    std::vector<com::LONG> sources;
    sources.reserve(static_cast<std::size_t>(n));
    for (com::LONG s = 0;;) {
      com::LONG next = 0;
      if (contexts->GetNextRecordInCurrent(s, &next) != S_OK || next <= 0) break;
      sources.push_back(next);
      s = next;
    }
    if (host_.showStatus) host_.showStatus(PROLONG_STATUS_RUNNING);
    progress_.setRange(0, static_cast<int>(sources.size()));
    com::LONG last = 0;
    KS_CHECK(reg.dynamics->GetRecordsCount(&last));
    for (com::LONG source : sources) {
      if (progress_.aborted()) {
        aborted = true;
        break;
      }
      progress_.step();
      if (progress_.aborted()) {
        aborted = true;
        break;
      }
      _variant_t c;
      KS_CHECK(back->GetData(source, &c));
      const std::optional<long> card = LongOf(c);
      if (!card || *card <= 0) continue;
      com::LONG target = 0;
      for (com::LONG l : Links(reg.links.Get(), *card))
        if (YearOf(reg.year.Get(), l) == year) {
          target = l;
          break;
        }
      if (target == 0) {
        KS_CHECK_OK(reg.dynamics->AddNewRecord());
        target = ++last;
        KS_CHECK_OK(reg.year->SetData(target, _variant_t(static_cast<com::LONG>(year))));
        KS_CHECK_OK(reg.links->AddData(*card, _variant_t(static_cast<com::LONG>(target))));
      }
      for (long code : kCarriedIndicators) Carry(reg.dynamics.Get(), code, source, target);
    }
    if (!aborted && host_.showStatus) host_.showStatus(PROLONG_STATUS_DONE);
    // The new yearly records know their cards, also after an abort.
    KS_CHECK(reg.links->UpdateBackLink());
    completed = !aborted;
  } catch (const _com_error& e) {
    prompt_.message(QStringLiteral("Ошибка выполнения. ") + shell::GetServerErrorText(e.Error()),
                    MessageKind::Error);
    completed = false;
    aborted = false;
  }
  // Removing the context restores the combination it was added to.
  contexts->RemoveContext(context);
  guard.code = -1;
  // An abort leaves the period as it was; an end or an error moves it.
  if (!aborted && host_.setPeriodEnd) host_.setPeriodEnd(year);
  progress_.hide();
  // A stop replaces the running text, and the period pane comes back.
  if (aborted && host_.showStatus) host_.showStatus(PROLONG_STATUS_ABORTED);
  return completed;
}

bool AddYearRecord(IKSDataset* dataset, com::LONG card, int year) {
  ComPtr<IKSMatrix> patients = GetDatasetMatrix(dataset, RC::MATRIX_PATIENTS);
  if (!patients) return false;
  ComPtr<IKSVariable> links;
  ComPtr<IKSMatrix> dynamics;
  if (patients->GetVariable(kCardLinks, links.Put()) != S_OK || !links) return false;
  if (links->GetVectorMatrix(dynamics.Put()) != S_OK || !dynamics) return false;
  ComPtr<IKSRecord> record;
  if (dynamics->CreateRecord(record.Put()) != S_OK || !record) return false;
  if (record->SetData(kYear, _variant_t(static_cast<com::LONG>(year))) != S_OK) return false;
  if (links->SetVectorRecord(card, record.Get()) != S_OK) return false;
  UpdateCurrent(dynamics.Get());
  return true;
}

}  // namespace card_entry
