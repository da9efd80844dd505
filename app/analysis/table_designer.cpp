#include "analysis/table_designer.h"

#include <QCursor>
#include <QLocale>
#include <bitset>
#include <optional>

#include "com/bstr.h"
#include "document/register_document.h"
#include "ks_client/dataset_events.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_report.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/progress_target.h"
#include "server_link/server_errors.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/wait_cursor.h"

namespace analysis {

namespace {

constexpr com::LONG kPatients = RegisterCodes::MATRIX_PATIENTS;
constexpr com::LONG kDynamicsLink = RegisterCodes::PAT_DYNAMICS;
// The user statistics of the designer's tables: the rate per 100,000.
constexpr int kPopulationSinkType = 1;

// A receiver of the report's events advised for the lifetime of this object.
class ReportEventsAdvice {
 public:
  ReportEventsAdvice(IKSReport* report, IUnknown* sink) {
    if (!report || !sink) return;
    ComPtr<IConnectionPointContainer> container = ComPtr<IKSReport>(report).As<IConnectionPointContainer>();
    if (!container) return;
    if (container->FindConnectionPoint(DIID__IKSReportEvents, point_.Put()) != S_OK || !point_) return;
    if (point_->Advise(sink, &cookie_) != S_OK) cookie_ = 0;
  }
  ~ReportEventsAdvice() {
    if (point_ && cookie_) point_->Unadvise(cookie_);
  }
  ReportEventsAdvice(const ReportEventsAdvice&) = delete;
  ReportEventsAdvice& operator=(const ReportEventsAdvice&) = delete;

 private:
  ComPtr<IConnectionPoint> point_;
  com::DWORD cookie_ = 0;
};

// The abortable mark of a server call, when there is a progress controller.
class AbortableCall {
 public:
  explicit AbortableCall(toolkit::ProgressController* progress) {
    if (progress) scope_.emplace(*progress);
  }

 private:
  std::optional<toolkit::ServerAbortableScope> scope_;
};

}  // namespace

TableDesigner::TableDesigner(toolkit::PromptService& prompt, TableDesignerHost host)
    : prompt_(prompt), host_(std::move(host)) {}

void TableDesigner::resetAxes() {
  for (auto& axis : design_.axes) axis.clear();
  design_.rowFlags = {kDefaultRowFlags, kDefaultRowFlags};
  design_.colFlags = {kDefaultColFlags, kDefaultColFlags};
  design_.checks = {};
}

void TableDesigner::reset() {
  resetAxes();
  design_.decimals = kDefaultDecimals;
  checkPopulation();
  refreshSelection();
}

void TableDesigner::clear() {
  resetAxes();
  design_.statistics = 0;
}

void TableDesigner::dropIndicators() { resetAxes(); }

void TableDesigner::enablePercent(int check, long flags) {
  if (!design_.checks[check].enabled && (flags & RF_OUT_TOTAL)) design_.checks[check].enabled = true;
}

bool TableDesigner::addToAxis(int axis, IKSVariable* variable) {
  if (!variable || axis < AXIS_ROWS || axis > AXIS_CELLS) return false;
  auto& list = design_.axis(axis);
  if (axis == AXIS_CELLS) {
    com::LONG type = 0;
    variable->GetType(&type);
    if (type & (VT_SELECT | VT_DATETIME | VT_STRING)) {
      prompt_.message(NumericOnlyText(), toolkit::MessageKind::Warning);
      return false;
    }
  }
  if (static_cast<int>(list.size()) >= kAxisCapacity) {
    prompt_.message(AxisFullText(), toolkit::MessageKind::Warning);
    return false;
  }
  if (axis == AXIS_CELLS && list.empty()) design_.statistics = 0;
  list.push_back(ComPtr<IKSVariable>(variable));
  const std::size_t position = list.size() - 1;
  if (axis == AXIS_ROWS) {
    design_.checks[CHECK_MISS_EMPTY_ROWS].enabled = true;
    enablePercent(CHECK_PER_COL, design_.rowFlags[position]);
  } else if (axis == AXIS_COLUMNS) {
    design_.checks[CHECK_MISS_EMPTY_COLS].enabled = true;
    enablePercent(CHECK_PER_ROW, design_.colFlags[position]);
  }
  return true;
}

void TableDesigner::removeFromAxis(int axis, int index) {
  if (axis < AXIS_ROWS || axis > AXIS_CELLS) return;
  auto& list = design_.axis(axis);
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  if (axis == AXIS_CELLS) {
    if (list.size() == 1) design_.statistics = 0;
  } else {
    const bool rows = axis == AXIS_ROWS;
    const int percent = rows ? CHECK_PER_COL : CHECK_PER_ROW;
    const int empty = rows ? CHECK_MISS_EMPTY_ROWS : CHECK_MISS_EMPTY_COLS;
    const long firstFlags = rows ? design_.rowFlags[0] : design_.colFlags[0];
    if (list.size() == 1) {
      design_.checks[percent] = {};
      design_.checks[empty] = {};
    } else {
      enablePercent(percent, firstFlags);
    }
  }
  list.erase(list.begin() + index);
}

void TableDesigner::setChecked(int check, bool checked) {
  if (check < 0 || check >= kCheckCount || !design_.checks[check].enabled) return;
  design_.checks[check].checked = checked;
}

void TableDesigner::setDecimals(int decimals) {
  if (decimals >= 0 && decimals <= kMaxDecimals) design_.decimals = decimals;
}

std::array<long, 4> TableDesigner::settingsInput() const {
  const std::size_t rows = design_.axis(AXIS_ROWS).size();
  const std::size_t cols = design_.axis(AXIS_COLUMNS).size();
  return {rows >= 1 ? design_.rowFlags[0] : 0, rows >= 2 ? design_.rowFlags[1] : 0,
          cols >= 1 ? design_.colFlags[0] : 0, cols >= 2 ? design_.colFlags[1] : 0};
}

void TableDesigner::applySettings(const std::array<long, 4>& flags) {
  auto take = [this](std::size_t count, std::array<long, 2>& axisFlags, long first, long second, int percent) {
    if (count == 0) return;
    axisFlags[0] = first;
    if (count >= 2) axisFlags[1] = second;
    // The percentage follows the flags of the last indicator of the axis.
    const long last = count >= 2 ? second : first;
    CheckState& check = design_.checks[percent];
    if (last & RF_OUT_TOTAL)
      check.enabled = true;
    else if (check.enabled)
      check = {};
  };
  take(design_.axis(AXIS_ROWS).size(), design_.rowFlags, flags[0], flags[1], CHECK_PER_COL);
  take(design_.axis(AXIS_COLUMNS).size(), design_.colFlags, flags[2], flags[3], CHECK_PER_ROW);
}

void TableDesigner::checkPopulation() {
  populationQuestion_.clear();
  populationOk_ = host_.checkPopulation ? host_.checkPopulation(&populationQuestion_) : true;
}

void TableDesigner::refreshSelection() {
  QString caption;
  long inSelection = 0, total = 0;
  if (host_.recalcSelection && host_.dataset && host_.dataset()) host_.recalcSelection(&caption, &inSelection, &total);
  selectionCaption_ = caption;
  countCaption_ = QStringLiteral("Количество: %1 из %2").arg(inSelection).arg(total);
}

void TableDesigner::failed(HRESULT hr) {
  if (hr == KS_E_ABORTED) {
    if (host_.showStatus) host_.showStatus(shell::STATUS_ABORTED);
    return;
  }
  prompt_.message(QStringLiteral("Ошибка выполнения. ") + shell::GetServerErrorText(hr), toolkit::MessageKind::Error);
  if (host_.showStatus) host_.showStatus(shell::STATUS_CLEAR);
}

QString TableDesigner::TooWideMessage(qint64 cells, qint64 limit) {
  const QLocale russian(QLocale::Russian);
  return QStringLiteral(
             "Таблица слишком широка для просмотра: ячеек в строке %1, можно не более %2. "
             "Уберите показатель из столбцов или перенесите его в строки.")
      .arg(russian.toString(cells), russian.toString(limit));
}

bool TableDesigner::execute() {
  IKSDataset* dataset = host_.dataset ? host_.dataset() : nullptr;
  if (!dataset) return false;
  ComPtr<IKSMatrix> patients;
  if (dataset->GetMatrix(kPatients, patients.Put()) != S_OK || !patients) return false;
  ComPtr<IKSReport> report;
  if (patients->CreateReport(report.Put()) != S_OK || !report) return false;

  design_.statistics = RunStatistics(design_);
  if (design_.statistics & STAT_USER1) {
    // The population data may have been edited since the last check.
    checkPopulation();
    if (populationOk_) {
      report->SetStatName(STAT_USER1, shell::ToBstr(PopulationStatName()).GetBSTR());
      if (design_.statistics == STAT_USER1) design_.statistics = STAT_COUNT | STAT_USER1;
    } else {
      if (prompt_.ask(populationQuestion_, toolkit::Buttons::YesNo) != toolkit::Answer::Yes) return false;
      design_.statistics &= ~static_cast<long>(STAT_USER1);
    }
  }
  const long statistics = design_.statistics;
  const bool usesPopulation = (statistics & STAT_USER1) != 0;

  toolkit::WaitCursor wait;
  // The calculation, the table written and its page handed to the result
  // view are one command: a key pressed in any of them belongs to it.
  std::optional<toolkit::BusyScope> busy;
  if (host_.progress) busy.emplace(*host_.progress);
  HRESULT hr = S_OK;
  {
    hr = DefineDesignReport(report.Get(), design_, statistics);
    if (hr == S_OK) {
      shell::DatasetProgressScope events(dataset, host_.progressTarget);
      AbortableCall abortable(host_.progress);
      // Stale links of the cards to their yearly records are rebuilt first.
      ComPtr<IKSVariable> link;
      com::LONG variableFlags = 0, matrixFlags = 0;
      if (patients->GetVariable(kDynamicsLink, link.Put()) == S_OK && link &&
          link->GetFlags(&variableFlags) == S_OK && (variableFlags & VF_OPTIMIZATION) &&
          patients->GetFlags(&matrixFlags) == S_OK && !(matrixFlags & MF_FULL_LOADING)) {
        link->LinksOptimization();
        if (host_.recalcSelection) host_.recalcSelection(nullptr, nullptr, nullptr);
      }
      hr = report->Calculate();
    }
  }
  if (hr != S_OK) {
    failed(hr);
    return false;
  }
  // The cells of a line: a column of the table per statistic (two with its
  // percent of the column) and per cell indicator.
  com::LONG columns = 0;
  report->GetColCount(&columns);
  const qint64 lineCells = qint64{std::max<com::LONG>(columns, 1)} *
                           std::max<qint64>(std::bitset<32>(static_cast<unsigned long>(statistics)).count(), 1) *
                           std::max<qint64>(static_cast<qint64>(design_.axis(AXIS_CELLS).size()), 1) *
                           (design_.checks[CHECK_PER_COL].checked ? 2 : 1);
  if (lineCells > maxLineCells) {
    prompt_.message(TooWideMessage(lineCells, maxLineCells), toolkit::MessageKind::Warning);
    if (host_.showStatus) host_.showStatus(shell::STATUS_CLEAR);
    return false;
  }
  if (host_.showStatus) host_.showStatus(shell::STATUS_CALC_DONE);
  // The table written as HTML and made into a page body: three stages, each
  // a step of the bar (a large table takes a while in each).
  auto stage = [this] {
    if (host_.progressTarget) {
      host_.progressTarget->Step();
    } else if (host_.progress) {
      host_.progress->step();
    }
  };
  if (host_.progressTarget) {
    host_.progressTarget->SetRange(3);
  } else if (host_.progress) {
    host_.progress->setRange(0, 3);
  }

  DesignPageInfo info;
  com::BSTR name = nullptr;
  if (dataset->GetName(&name) == S_OK) info.datasetName = shell::FromBstr(name);
  SysFreeString(name);
  info.usesPopulation = usesPopulation;
  if (usesPopulation && host_.populationName) info.populationName = host_.populationName();
  if (host_.period) std::tie(info.periodStart, info.periodEnd) = host_.period();
  info.selection = CurrentSelection(dataset);

  com::BSTR html = nullptr;
  {
    ComPtr<IUnknown> sink;
    if (usesPopulation && host_.userStatisticSink) sink = host_.userStatisticSink(kPopulationSinkType);
    ReportEventsAdvice advice(report.Get(), sink.Get());
    AbortableCall abortable(host_.progress);
    hr = report->GetHTMLReport(&html);
  }
  stage();
  // A failure while the table is written (a user statistic that could not be
  // filled) is a failure of the run: a half table is never shown.
  if (FAILED(hr)) {
    SysFreeString(html);
    failed(hr);
    return false;
  }
  // The header and the table kept together on a printed page as far as
  // they fit (reports.css). The table is copied once, into a body made to
  // its size (a table of a million cards' figures runs to 60 MB: each
  // copy more costs a good part of a second).
  const QString head = QStringLiteral("<div class=\"clsTableBlock\">") + DesignPageHeader(info);
  const QLatin1StringView tail("</div>\n");
  const std::u16string_view table = BstrView(html);
  lastBody_.clear();
  lastBody_.reserve(head.size() + static_cast<qsizetype>(table.size()) + tail.size());
  stage();
  lastBody_ += head;
  lastBody_ += QStringView(table.data(), static_cast<qsizetype>(table.size()));
  lastBody_ += tail;
  SysFreeString(html);
  stage();
  const bool shown = host_.showHtml && host_.showHtml(lastBody_);
  // The bar of the table's stages goes with the command (a hand-over to the
  // result view hides its own).
  if (host_.progress) host_.progress->hide();
  return shown;
}

}  // namespace analysis
