// The standard reports without widgets (std_report.h).
#include "analysis/std_report.h"

#include <QElapsedTimer>
#include <algorithm>
#include <optional>

#include "analysis/report_definitions.h"
#include "com/bstr.h"
#include "com/com_error.h"
#include "com/variant.h"
#include "document/register_commands.h"
#include "document/register_document.h"
#include "schema/register_codes.h"
#include "server_link/progress_target.h"
#include "server_link/server_errors.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

namespace analysis {

using shell::FromBstr;
using shell::ToBstr;

namespace {

constexpr long kPatients = RegisterCodes::MATRIX_PATIENTS;
constexpr long kDynamics = RegisterCodes::MATRIX_DYNAMICS;
constexpr long kComplications = RegisterCodes::MATRIX_COMPLICATIONS;
constexpr long kTablets = RegisterCodes::MATRIX_TABLETS;
constexpr long kInsulins = RegisterCodes::MATRIX_INSULINS;
// This context is looked up by its fixed code, and in the kDynamics matrix only.
constexpr long kReportYearContext = RegisterCodes::CONTEXT_REPORT_YEAR;
constexpr long kWomenContext = RegisterCodes::CONTEXT_WOMEN;  // hidden context "Женщины" of matrix 1
constexpr long kLinkVariable = RegisterCodes::PAT_DYNAMICS;   // matrix 1's link to the yearly records

// The changes a definition makes to the contexts, undone in reverse order
// when it ends, whatever way it ends.
class ContextChanges {
 public:
  explicit ContextChanges(IKSDataset* dataset) : dataset_(dataset) {}
  // The recalculation comes after the undo steps, so it works on the restored combination. Being a
  // destructor, this also covers Define's early returns and a _com_error thrown on the way.
  ~ContextChanges() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    if (recalc_) RecalcSelection(dataset_);
  }
  ContextChanges(const ContextChanges&) = delete;
  ContextChanges& operator=(const ContextChanges&) = delete;

  // Adds context `code` to the current combination (AND); only a context
  // that was not there is taken out again.
  HRESULT add(IKSContextManager* contexts, long code) {
    LONG in = 0;
    contexts->IsContextInCurrent(code, &in);
    if (in) return S_OK;
    HRESULT hr = contexts->AddContextToCurrent(code, CMF_INCURRENT_AND, nullptr);
    // A success code other than S_OK also ends here, with no undo step recorded.
    if (hr != S_OK) return hr;
    // The undo step carries its own ComPtr: Define's pointers to the complication and patient
    // managers go out of scope before the undo steps run.
    ComPtr<IKSContextManager> keep(contexts);
    undo_.push_back([keep, code] { keep->RemoveContextFromCurrent(code, nullptr); });
    return S_OK;
  }
  // Takes context `code` out of the current combination; it is put back
  // (AND) at the end when it was there.
  void takeOut(IKSContextManager* contexts, long code) {
    LONG in = 0;
    contexts->IsContextInCurrent(code, &in);
    if (!in) return;
    contexts->RemoveContextFromCurrent(code, nullptr);
    ComPtr<IKSContextManager> keep(contexts);
    undo_.push_back([keep, code] { keep->AddContextToCurrent(code, CMF_INCURRENT_AND, nullptr); });
  }
  // A context created for the calculation, deleted at the end.
  void created(IKSContextManager* contexts, long code) {
    // Must be called before add() for the same context. The steps run backwards, so the context
    // first leaves the combination and is then deleted.
    ComPtr<IKSContextManager> keep(contexts);
    undo_.push_back([keep, code] { keep->RemoveContext(code); });
  }
  // The current selection is recalculated at the end.
  void recalcAtEnd() { recalc_ = true; }

 private:
  // Not owned; the dataset must outlive this object, whose destructor may still recalculate it.
  IKSDataset* dataset_;
  std::vector<std::function<void()>> undo_;
  bool recalc_ = false;
};

// S_OK guarantees a non-null out, because success with an empty pointer becomes KS_E_NULL_POINTER.
// Callers therefore compare with S_OK and then use the pointer unchecked. The dataset itself must
// not be null.
HRESULT ContextManager(IKSDataset* dataset, long matrix, ComPtr<IKSContextManager>& out) {
  ComPtr<IKSMatrix> m;
  HRESULT hr = dataset->GetMatrix(matrix, m.Put());
  if (hr != S_OK) return hr;
  if (!m) return KS_E_NULL_POINTER;
  hr = m->GetContextManager(out.Put());
  if (hr == S_OK && !out) return KS_E_NULL_POINTER;
  return hr;
}

// Keeps the same promise as ContextManager: S_OK means that out can be used.
HRESULT GetVariable(IKSDataset* dataset, long matrix, long code, ComPtr<IKSVariable>& out) {
  ComPtr<IKSMatrix> m;
  HRESULT hr = dataset->GetMatrix(matrix, m.Put());
  if (hr != S_OK) return hr;
  if (!m) return KS_E_NULL_POINTER;
  hr = m->GetVariable(code, out.Put());
  if (hr == S_OK && !out) return KS_E_NULL_POINTER;
  return hr;
}

// The statistic names of the need and the self-control reports.
void SetNames(IKSReport* report, StatNames names) {
  // Define calls this after its rate set-up, so None leaves the rate name of STAT_USER1 standing.
  switch (names) {
    case StatNames::Need:
      report->SetStatName(STAT_USER1, ToBstr(QStringLiteral("Годовая потребность")).GetBSTR());
      report->SetStatName(STAT_AVER, ToBstr(QStringLiteral("Средняя доза")).GetBSTR());
      break;
    case StatNames::SelfControl:
      report->SetStatName(STAT_USER1,
                          ToBstr(QStringLiteral("Тест полоски для определения гликемии (шт. упаковок)")).GetBSTR());
      report->SetStatName(STAT_USER2, ToBstr(QStringLiteral("Число определений HbA1")).GetBSTR());
      break;
    case StatNames::None:
      break;
  }
}

// The empty-value name of the packing variable (15.5 or 14.5), set right
// after it.
void SetEmptyName(IKSReport* report, const ReportDefinition& d, const ReportVariable& v, IKSVariable* variable) {
  // The insulin and the tablet matrix share this variable code, so the matrix is compared as well
  // before a name is chosen.
  if (v.code != RegisterCodes::DRUG_PACKING) return;
  if (d.emptyName == EmptyName::Insulin && v.matrix == kInsulins)
    report->SetEmptyName(variable, ToBstr(QStringLiteral("Нет данных (пересчитано во флаконах по 1000 ЕД)")).GetBSTR());
  if (d.emptyName == EmptyName::Tablet && v.matrix == kTablets)
    report->SetEmptyName(variable, ToBstr(QStringLiteral("Нет данных (пересчитано в упаковках № 60)")).GetBSTR());
}

// Sets up the report first and touches the contexts last, in a block of their own around
// Calculate(). A failing step returns at once with its code in result.hr, and whatever was changed
// in the contexts by then is undone by ContextChanges.
DefineResult Define(IKSDataset* dataset, const ReportDefinition& d, IKSReport* report,
                    const DefineOptions& options) {
  DefineResult result;
  ComPtr<IKSContextManager> dynamics;
  if ((result.hr = ContextManager(dataset, kDynamics, dynamics)) != S_OK) return result;

  report->SetSettings(SET_MISS_EMPTY_ROWS);
  report->SetSettings(SET_MISS_EMPTY_COLS);
  report->SetReportsName(ToBstr(ReportName(d.number)).GetBSTR());

  for (const ReportVariable& v : d.variables) {
    ComPtr<IKSVariable> variable;
    if ((result.hr = GetVariable(dataset, v.matrix, v.code, variable)) != S_OK) return result;
    if ((result.hr = report->SetVariable(v.flags, variable.Get())) != S_OK) return result;
    SetEmptyName(report, d, v, variable.Get());
  }

  // A population report is still made when the population data did not pass the check, only
  // without its rate column.
  const bool rates = d.population && options.populationOk;
  if (rates) {
    report->SetStatistics(STAT_COUNT | STAT_USER1);
    report->SetSettings(SET_ABS);
    report->SetSettings(SET_STAT_NAME_COL);
    report->SetStatName(STAT_USER1, ToBstr(QStringLiteral("на 100 тыс.")).GetBSTR());
  }
  if (d.statistics) report->SetStatistics(d.statistics);
  for (long setting : d.settings) report->SetSettings(setting);
  SetNames(report, d.names);
  // A negative precision means that the definition asks for none.
  if (d.userPrecision >= 0) report->SetUserPrecision(d.userPrecision);

  {
    // The end of this block puts the contexts back, so everything that depends on the changed
    // selection has to stay inside it.
    ContextChanges changes(dataset);
    if (d.withoutReportYear) {
      // All years of the observation period, with the year as a column.
      changes.takeOut(dynamics.Get(), kReportYearContext);
      // Without the year the current selection itself changes, so it is recalculated twice: below,
      // before the calculation, and once more when the year is back.
      changes.recalcAtEnd();
    }
    if (d.temporaryComplications) {
      ComPtr<IKSContextManager> complications;
      if ((result.hr = ContextManager(dataset, kComplications, complications)) != S_OK) return result;
      // Starts at 0 and is filled in by AddContext; a value above 0 tells that there is a context
      // to delete. For the year text 2005 the formula is "@4 = 2005".
      LONG code = 0;
      // @4: COMPLICATION_YEAR.
      result.hr = complications->AddContext(&code, ToBstr(QStringLiteral("Tmp")).GetBSTR(),
                                            ToBstr(QStringLiteral("@4 = ") + options.yearText).GetBSTR(), nullptr);
      // A context that was added, even one whose formula failed, is deleted.
      if (code > 0 && result.hr != KS_S_CODE_IN_USE && result.hr != KS_S_EMPTY_ARGUMENT)
        changes.created(complications.Get(), code);
      if (result.hr != S_OK) return result;
      // Added after created() was recorded, so that the undo takes the context out of the
      // combination before deleting it.
      if ((result.hr = changes.add(complications.Get(), code)) != S_OK) return result;
    }
    if (d.womenOfMatrix1) {
      ComPtr<IKSContextManager> patients;
      if ((result.hr = ContextManager(dataset, kPatients, patients)) != S_OK) return result;
      if ((result.hr = changes.add(patients.Get(), kWomenContext)) != S_OK) return result;
    }
    // A context that the user already has in the combination stays there afterwards. A code listed
    // twice is added and undone once, since the second add() finds it present.
    for (long code : d.contexts)
      if ((result.hr = changes.add(dynamics.Get(), code)) != S_OK) return result;
    // Runs after all additions, so one recalculation covers the missing year and the added
    // contexts together.
    if (d.withoutReportYear) RecalcSelection(dataset);

    result.hr = report->Calculate();
  }
  if (d.resetCount) report->ResetStatistics(STAT_COUNT);
  // A population report gives 1 with rates and 0 without; any other report gives its definition's
  // own type. In run() a type above 0 binds the user statistics, and type 1 also puts the
  // population's name in the header.
  result.userStatType = d.population ? (rates ? 1 : 0) : d.userStatType;
  return result;
}

}  // namespace

// Turns each way of failing into a code in hr: a null argument, a number without a definition, or
// a _com_error thrown inside Define. By the time the exception is caught here, the context changes
// are already undone.
DefineResult DefineStandardReport(IKSDataset* dataset, int n, IKSReport* report, const DefineOptions& options) {
  if (!dataset || !report) return {KS_E_NULL_POINTER, 0};
  const ReportDefinition* d = Definition(n);
  if (!d) return {E_INVALIDARG, 0};
  try {
    return Define(dataset, *d, report, options);
  } catch (const _com_error& e) {
    return {e.Error(), 0};
  }
}

// Returns false only when the user aborted, and then the patients matrix is not updated after an
// abort in the yearly records. Other errors, and a null dataset, count as true.
bool RecalcSelection(IKSDataset* dataset) {
  if (!dataset) return true;
  for (long matrix : {kDynamics, kPatients}) {
    ComPtr<IKSContextManager> contexts;
    if (ContextManager(dataset, matrix, contexts) == S_OK && contexts->UpdateCurrentContext() == KS_E_ABORTED)
      return false;
  }
  return true;
}

// Gives the year context its new formula, creating it if the database has none, and makes sure
// that it is in the current combination. The year text 2005 becomes "@1=2005". The selection is
// not recalculated here, so a caller that needs it must call RecalcSelection. The dataset must not
// be null.
HRESULT PutReportYear(IKSDataset* dataset, const QString& yearText) {
  ComPtr<IKSContextManager> dynamics;
  HRESULT hr = ContextManager(dataset, kDynamics, dynamics);
  if (hr != S_OK) return hr;
  const _bstr_t formula = ToBstr(QStringLiteral("@1=") + yearText);  // @1: DYN_YEAR
  hr = dynamics->ChangeContext(kReportYearContext, nullptr, formula.GetBSTR(), nullptr);
  if (hr == KS_S_NOT_FOUND) {
    // The code is passed in, not 0 as for the temporary context, so that later lookups by
    // kReportYearContext find this one.
    LONG code = kReportYearContext;
    hr = dynamics->AddContext(&code, ToBstr(QStringLiteral("Отчетный год")).GetBSTR(), formula.GetBSTR(), nullptr);
  }
  if (hr != S_OK) return hr;
  LONG in = 0;
  dynamics->IsContextInCurrent(kReportYearContext, &in);
  if (!in) hr = dynamics->AddContextToCurrent(kReportYearContext, CMF_INCURRENT_AND, nullptr);
  return hr;
}

// Only the membership in the combination ends; the context and its formula stay, and nothing is
// recalculated.
void TakeOutReportYear(IKSDataset* dataset) {
  ComPtr<IKSContextManager> dynamics;
  if (!dataset || ContextManager(dataset, kDynamics, dynamics) != S_OK) return;
  LONG in = 0;
  dynamics->IsContextInCurrent(kReportYearContext, &in);
  if (in) dynamics->RemoveContextFromCurrent(kReportYearContext, nullptr);
}

// No value means that there is no dataset, no yearly matrix or no year context. An empty formula
// is still a value.
std::optional<QString> ReportYearFormula(IKSDataset* dataset) {
  ComPtr<IKSContextManager> dynamics;
  if (!dataset || ContextManager(dataset, kDynamics, dynamics) != S_OK) return std::nullopt;
  _bstr_t formula;
  if (dynamics->GetContext(kReportYearContext, nullptr, formula.GetAddress(), nullptr, nullptr) != S_OK)
    return std::nullopt;
  return FromBstr(formula.GetBSTR());
}

// Writes only when the context exists and its formula differs from a non-empty saved one. A null
// dataset also stops at the first test, because ReportYearFormula then gives no value.
void RestoreReportYearFormula(IKSDataset* dataset, const QString& formula) {
  const std::optional<QString> now = ReportYearFormula(dataset);
  if (!now || *now == formula || formula.isEmpty()) return;
  ComPtr<IKSContextManager> dynamics;
  if (ContextManager(dataset, kDynamics, dynamics) != S_OK) return;
  dynamics->ChangeContext(kReportYearContext, nullptr, ToBstr(formula).GetBSTR(), nullptr);
}

QString EscapeHtml(const QString& text) { return text.toHtmlEscaped(); }

QString StoppedReportsLine(int written, int ticked) {
  return QStringLiteral("<p class=\"clsStopped\">Расчет отчетов прерван пользователем: выполнено %1 из %2.</p>\n")
      .arg(written)
      .arg(ticked);
}

// The body goes in as it is, so it must already be HTML with its texts escaped.
QString StandardReportPage(const QString& body) {
  return "<html><head><meta charset=\"utf-8\"></head><body>\n" + body + "\n</body></html>\n";
}

// --- The progress of a run ----------------------------------------------------

ReportRunProgress::ReportRunProgress(ks_client::ProgressTarget* status, toolkit::ProgressController& progress,
                                     int reports)
    : status_(status), progress_(progress) {
  // Each report gets kReportSpan units, so three reports make a range of three spans. Only the
  // range goes through the status target; the position is read and moved on progress_ in both
  // cases.
  if (status_)
    status_->SetRange(static_cast<com::LONG>(reports) * kReportSpan);
  else
    progress_.setRange(0, reports * kReportSpan);
}

// The flag is kept because the next SetRange uses it to choose the size of the phase.
void ReportRunProgress::ShowStatus(com::LONG processFlag) {
  flag_ = processFlag;
  if (status_) status_->ShowStatus(processFlag);
}

// Starts a phase of the server's work inside the current report's span, from wherever the bar now
// stands. The report calculation gets three quarters of what is left, any other phase one quarter.
// With 1000 units left that is 1000 - 250 = 750 for the calculation, or 250 for another phase. The
// clamp keeps the start within this report's span.
void ReportRunProgress::SetRange(com::LONG count) {
  count_ = count;
  done_ = 0;
  from_ = std::clamp(progress_.position() - base_, 0, kReportSpan);
  const int left = kReportSpan - from_;
  share_ = flag_ == PF_CALC_REPORT ? left - left / 4 : left / 4;
}

// Steps beyond the announced count are ignored, and a count of 0 leaves the bar at the start of
// the phase. From 0 with a share of 750, step 2 of 4 gives 375. The product is taken in long long
// so that large counts do not overflow, and the maximum keeps the bar from moving back.
void ReportRunProgress::Step() {
  if (done_ < count_) ++done_;
  const long long within = count_ > 0 ? from_ + static_cast<long long>(share_) * done_ / count_ : from_;
  progress_.moveTo(std::max(progress_.position(), base_ + static_cast<int>(within)));
}

bool ReportRunProgress::AbortRequested() {
  return status_ ? status_->AbortRequested() : progress_.serverAbortRequested();
}

// Moves to the end of the report's span even if its phases used less of it. The flag is cleared so
// that the next report's first phase is not sized by an old one.
void ReportRunProgress::reportDone() {
  base_ += kReportSpan;
  count_ = done_ = 0;
  flag_ = 0;
  progress_.moveTo(base_);
}

// --- The run -------------------------------------------------------------------

bool StdReportRunner::packingsAreStandard() {
  // The position gives the code: entry 0 belongs to code 1, entry 2 to code 3. The texts must
  // match exactly.
  static const char16_t* const kExpected[] = {u"Картридж 3,0 мл N5", u"Флаконы (500 ед.)", u"Флаконы (1000 ед.)"};
  ComPtr<IKSVariable> packing;
  if (GetVariable(dataset, kInsulins, RegisterCodes::DRUG_PACKING, packing) != S_OK) return false;
  for (long code = 1; code <= 3; ++code) {
    const QString expected = QString::fromUtf16(kExpected[code - 1]);
    _variant_t value;
    // Stays empty when the value is missing or cannot be turned into text, so such a packing
    // counts as a mismatch and is reported like a wrong name.
    QString text;
    if (packing->GetValue(code, value.GetAddress()) == S_OK) {
      _variant_t asText;
      if (VariantChangeType(&asText, &value, 0, VT_BSTR) == S_OK) text = FromBstr(asText.bstrVal);
    }
    if (text != expected) {
      prompt_.message(QStringLiteral("Упаковка инсулина с кодом %1 должна быть \"%2\".").arg(code).arg(expected),
                      toolkit::MessageKind::Warning);
      return false;
    }
  }
  return true;
}

QString StdReportRunner::header(int n, const QString& name, int userStatType) {
  QString h = "<p class=clsTableHead>\n" + EscapeHtml(name) + "\n</p>\n";
  h += "<p class = \"clsTableSubHead\">\n";
  h += QStringLiteral("База данных: ") + EscapeHtml(shell::DatasetName(dataset));
  if (userStatType == 1 && population) {
    const QString populationName = population->populationName();
    if (!populationName.isEmpty()) h += QStringLiteral("<br>Демографические данные: ") + EscapeHtml(populationName);
  }
  h += QStringLiteral("<br>Отчетный год: ") + EscapeHtml(yearText);
  // The first context follows "Выборка:" without its join sign, as there is nothing before it to
  // join. With A and then B joined by OR, the lines read "Выборка: A" and "(ИЛИ) B".
  bool first = true;
  for (const shell::SelectionContext& c : shell::SelectionContexts(dataset)) {
    const QString contextName = EscapeHtml(c.name);
    if (first) {
      h += QStringLiteral("<br>Выборка: ") + contextName;
      first = false;
    } else {
      h += QStringLiteral("<br>") + (c.andJoin ? QStringLiteral("(И) ") : QStringLiteral("(ИЛИ) ")) + contextName;
    }
  }
  h += QStringLiteral("<br><div class=clsTableNumber>Таблица %1</div>\n</p>\n").arg(n);
  return h;
}

StdReportRunner::Result StdReportRunner::run(const std::vector<int>& ticks) {
  // The checks before the loop return this untouched result, so a refused run shows no page and no
  // status.
  Result result;
  timings_.clear();
  // Report n is entry n - 1. A vector shorter than the report list leaves the rest unticked: {0,
  // 1} means report 2 only.
  auto ticked = [&](int n) { return n >= 1 && static_cast<std::size_t>(n) <= ticks.size() && ticks[n - 1] != 0; };

  // 1. The population data, checked at every run; the question at most once.
  QString question;
  const bool populationOk = population && population->checkPopulationData(&question);
  if (!populationOk && !question.isEmpty()) {
    // Asked at the first ticked report that needs the data, and the break keeps it to once. Any
    // answer but Yes gives up the whole run; Yes goes on with populationOk still false, so those
    // reports come without rates.
    for (int n = 1; n <= kReportCount; ++n) {
      if (!ticked(n) || !NeedsPopulation(n)) continue;
      if (prompt_.ask(question, toolkit::Buttons::YesNo) != toolkit::Answer::Yes) return result;
      break;
    }
  }
  if (!dataset) return result;

  // 2. The insulin packings of the need statistics.
  for (int n = 1; n <= kReportCount; ++n) {
    if (ticked(n) && NeedsInsulinPackings(n)) {
      if (!packingsAreStandard()) return result;
      break;
    }
  }

  ComPtr<IKSMatrix> patients;
  if (dataset->GetMatrix(kPatients, patients.Put()) != S_OK || !patients) return result;

  // A link optimisation is due before the first report when the links of
  // the cards changed and the matrix is not fully loaded.
  bool optimise = false;
  // Declared outside the block because the optimisation itself waits for the first pass of the
  // loop, where its progress can be shown.
  ComPtr<IKSVariable> link;
  {
    LONG matrixFlags = 0, variableFlags = 0;
    patients->GetFlags(&matrixFlags);
    if (patients->GetVariable(kLinkVariable, link.Put()) == S_OK && link && link->GetFlags(&variableFlags) == S_OK)
      optimise = (variableFlags & VF_OPTIMIZATION) && !(matrixFlags & MF_FULL_LOADING);
  }

  toolkit::BusyScope busy(progress_);
  DefineOptions options{populationOk, yearText};
  int reports = 0;
  // Counts the ticked reports: it sets the length of the bar, and later tells a complete run from
  // a stopped one.
  for (int n = 1; n <= kReportCount; ++n) reports += ticked(n) ? 1 : 0;
  ReportRunProgress bar(progressTarget, progress_, reports);
  for (int n = 1; n <= kReportCount && !result.stopped; ++n) {
    if (!ticked(n)) continue;
    QElapsedTimer clock;
    clock.start();
    ComPtr<IKSReport> report;
    if (patients->CreateReport(report.Put()) != S_OK || !report) {
      // Without a report object nothing more can be built, and no page is
      // shown.
      result.stopped = true;
      result.written = 0;
      result.body.clear();
      return result;
    }
    HRESULT hr = S_OK;
    DefineResult defined;
    {
      // Server events and the abort key are connected only while the report is defined and
      // calculated. Both scopes close before the page text is asked for.
      shell::DatasetProgressScope events(dataset, &bar);
      toolkit::ServerAbortableScope abortable(progress_);
      if (optimise) {
        // Done once, for the first report only, and followed by a recalculation of the selection
        // before anything is calculated on it.
        link->LinksOptimization();
        RecalcSelection(dataset);
        optimise = false;
      }
      defined = DefineStandardReport(dataset, n, report.Get(), options);
      hr = defined.hr;
    }
    QString html;
    if (hr == S_OK) {
      std::unique_ptr<UserStatisticsBinding> binding;
      // Opened only when user statistics are bound. Declared after the binding, so both scopes are
      // closed before the binding is released.
      std::optional<shell::DatasetProgressScope> events;
      std::optional<toolkit::ServerAbortableScope> abortable;
      if (defined.userStatType > 0 && userStatistics) {
        binding = userStatistics->bind(report.Get(), defined.userStatType);
        events.emplace(dataset, &bar);
        abortable.emplace(progress_);
      }
      BSTR text = nullptr;
      try {
        const HRESULT written = report->GetHTMLReport(&text);
        // Only a real failure counts here; other success codes still give a page text.
        if (FAILED(written)) hr = written;
      } catch (const _com_error& e) {
        hr = e.Error();
      }
      html = FromBstr(text);
      // Reached after an exception as well, so the string is freed on both paths; SysFreeString
      // accepts null.
      SysFreeString(text);
      // An error met inside the user statistics is kept by the binding and asked for here, but an
      // earlier error of the report itself goes first.
      if (hr == S_OK && binding) hr = binding->failure();
    }
    // The failed report's text is dropped, while the pages made before it stay in the body.
    if (hr != S_OK) {
      result.stopped = true;
      result.failure = hr;
      result.failedReport = n;
      break;
    }
    BSTR nameB = nullptr;
    report->GetReportsName(&nameB);
    const QString name = FromBstr(nameB);
    SysFreeString(nameB);
    // A report's caption and table kept together on a printed page as far
    // as they fit (reports.css).
    result.body += "<div class=\"clsTableBlock\">" + header(n, name, defined.userStatType) + html + "</div>\n";
    ++result.written;
    bar.reportDone();
    // Keys read between the server's calls (the page text, the next
    // report's set-up) stop the run before the next report.
    if (progress_.aborted()) {
      result.stopped = true;
      result.failure = KS_E_ABORTED;
    }
    // Milliseconds: 2,500,000 ns is stored as 2.5. A report that failed leaves the loop earlier
    // and has no entry.
    timings_.emplace_back(n, static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }

  // A key read once every report is made stops nothing: the run is
  // complete, and its page says so.
  if (result.stopped && result.failure == KS_E_ABORTED && result.written == reports) {
    // With three reports ticked and three written, an abort read after the last one is cleared,
    // and the run ends as done.
    result.stopped = false;
    result.failure = S_OK;
  }
  if (!result.stopped) {
    if (showStatus) showStatus(shell::STATUS_CALC_DONE);
  } else if (result.failure == KS_E_ABORTED) {
    if (showStatus) showStatus(shell::STATUS_ABORTED);
    // The page says itself that it is not complete, on the screen and in
    // print.
    if (!result.body.isEmpty()) result.body.prepend(StoppedReportsLine(result.written, reports));
  } else {
    const QString text = QStringLiteral("Ошибка выполнения. ") + shell::GetServerErrorText(result.failure);
    // The failure is told on the page too, after the reports made before it.
    result.body += QStringLiteral("<p class=clsTableHead>\n") + EscapeHtml(ReportName(result.failedReport)) +
                   QStringLiteral("\n</p>\n<p class = \"clsTableSubHead\">\n") + EscapeHtml(text) +
                   QStringLiteral("<br><div class=clsTableNumber>Таблица %1</div>\n</p>\n").arg(result.failedReport);
    prompt_.message(text, toolkit::MessageKind::Error);
    if (showStatus) showStatus(shell::STATUS_CLEAR);
  }
  // The body is empty when nothing was ticked or when the abort came before the first report was
  // finished; then no page is shown. A failed run does have a page, because its error text was
  // added above.
  if (!result.body.isEmpty() && showPage) showPage(result.body);
  return result;
}

}  // namespace analysis
