// TableDesigner: the table designer mode ("Конструктор таблиц") without
// widgets. It keeps the design (design_report.h) with the rules of placing
// and removing indicators and of the check boxes, takes the answers of the
// statistics and report settings dialogs, and runs the design: a report over
// the cards in the current selection, calculated and shown as an HTML page.
//
// Placing an indicator (addToAxis):
//   - a full axis (two indicators) refuses with "Удалите один из показателей
//     и добавте новый." and changes nothing;
//   - the cells take only numeric indicators ("Расчет статистик только по
//     числовым показателям." for dictionary, date and text ones); the first
//     cell indicator brings the statistics back to the default;
//   - a row indicator enables "Не выводить пустые сочетания в строках" and,
//     when its flags show "Всего", "% по столбцам"; a column indicator the
//     same with "... в столбцах" and "% по строкам".
// Removing the last row indicator unchecks and disables "% по столбцам" and
// "... в строках" (the columns likewise); removing the last cell indicator
// brings the statistics back to the default.
//
// Running (execute), with the messages of the prompt service:
//   1. nothing without a register or its matrix of cards;
//   2. the statistics: the design's, or the default (count without cell
//      indicators, mean with them), kept in the design;
//   3. the per-100,000 statistic: with valid population data it is named
//      "на 100 тыс." (alone it is joined by the count); otherwise the
//      population question is asked: No stops, Yes drops the statistic from
//      the design for good;
//   4. the report is defined (DefineDesignReport), the link data of the
//      yearly records are rebuilt when they are stale, and the report is
//      calculated with the status-bar progress (Ctrl+Break stops it);
//   5. the page (the header lines and the table, with the user-statistics
//      sink advised when the per-100,000 statistic is shown) goes to the
//      result view.
// A failure from the definition to the table shows "Ошибка выполнения. "
// with the server's text (a stop by the user: the status text alone) and
// no page. The report and every sink are released on every exit; the run
// adds and changes no context.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "analysis/design_report.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

namespace toolkit {
class PromptService;
class ProgressController;
}  // namespace toolkit

namespace ks_client {
class ProgressTarget;
}

namespace analysis {

// What the designer needs of the program; members may be left empty.
struct TableDesignerHost {
  // The open register, or null.
  std::function<IKSDataset*()> dataset;
  // Recalculates the current selection (outs may be null).
  std::function<void(QString* caption, long* inSelection, long* total)> recalcSelection;
  // The observation period (first and last year).
  std::function<std::pair<int, int>()> period;
  // The population data check of the demographic table in use: true when the
  // data are complete, else false with the question to ask. Absent: complete.
  std::function<bool(QString* question)> checkPopulation;
  // The name of the demographic table in use (may be empty).
  std::function<QString()> populationName;
  // A new receiver of the report's user-statistic events (_IKSReportEvents)
  // of the given type, or null; absent: none is advised.
  std::function<ComPtr<IUnknown>(int type)> userStatisticSink;
  // Shows an HTML page body in the result view; false when it was not shown.
  std::function<bool(const QString& body)> showHtml;
  // Shows a status code's text.
  std::function<void(int code)> showStatus;
  // The progress of the data server's events and the abort keys (may be null).
  ks_client::ProgressTarget* progressTarget = nullptr;
  toolkit::ProgressController* progress = nullptr;
};

class TableDesigner {
 public:
  TableDesigner(toolkit::PromptService& prompt, TableDesignerHost host);

  const TableDesign& design() const { return design_; }
  TableDesignerHost& host() { return host_; }

  // The initial state: empty axes, default flags, checks unchecked and
  // disabled, two decimals (the statistics stay). Also redoes the population
  // check and the selection caption.
  void reset();
  // "Очистить": empty axes, default flags, checks unchecked and disabled,
  // default statistics.
  void clear();
  // Drops every indicator, with the axes' flags and checks (the register
  // closes); the statistics stay, as they do over a reset.
  void dropIndicators();

  // Places `variable` on the axis; false (after the message) when refused.
  bool addToAxis(int axis, IKSVariable* variable);
  // Removes the indicator at `index` of the axis (the Delete key in a list).
  void removeFromAxis(int axis, int index);

  void setChecked(int check, bool checked);
  void setDecimals(int decimals);

  // The statistics dialog: its mode (1 without cell indicators, else 2) and
  // the set it opens with; then the set chosen.
  int statisticsMode() const { return design_.axis(AXIS_CELLS).empty() ? 1 : 2; }
  void setStatistics(long statistics) { design_.statistics = statistics; }

  // The report settings dialog: the flags of the indicators present (first
  // and second row, first and second column; 0 for an absent one), and the
  // flags it gave back after OK.
  std::array<long, 4> settingsInput() const;
  void applySettings(const std::array<long, 4>& flags);

  // Runs the design; true when a page was shown. A table whose line would
  // hold more than maxLineCells cells is not written: a view lays out a
  // large table in parts of its lines, but a line is never cut, and one
  // that wide would take the renderer more memory than a machine has. The
  // message names its width.
  bool execute();
  qint64 maxLineCells = 100000;
  static QString TooWideMessage(qint64 cells, qint64 limit);

  // The selection caption and "Количество: %u из %u".
  void refreshSelection();
  QString selectionCaption() const { return selectionCaption_; }
  QString countCaption() const { return countCaption_; }
  // Redoes the population check (the demographic table changed).
  void checkPopulation();
  bool populationOk() const { return populationOk_; }

  // The body of the last page shown (tests, the screenshot tool).
  QString lastBody() const { return lastBody_; }

 private:
  void resetAxes();
  void enablePercent(int check, long flags);
  void failed(HRESULT hr);

  toolkit::PromptService& prompt_;
  TableDesignerHost host_;
  TableDesign design_;
  bool populationOk_ = true;
  QString populationQuestion_;
  QString selectionCaption_;
  QString countCaption_;
  QString lastBody_;
};

// The texts of the designer.
inline QString AxisFullText() { return QStringLiteral("Удалите один из показателей и добавте новый."); }
inline QString NumericOnlyText() { return QStringLiteral("Расчет статистик только по числовым показателям."); }

}  // namespace analysis
