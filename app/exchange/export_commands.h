// ExportCommands: the main window's host of the exports to MS Excel and to
// dBase III (the work itself lives in import_export/, the dBase dialog in
// app/exchange/).
//
// - "Экспорт в MS Excel...": binds the ODBC link library's exports (loaded at
//   start-up) and runs the export; its progress goes to the status line (the
//   abort keys are swallowed: this export does not stop half way), its file
//   prompt and messages through the prompt service.
// - "Экспорт в dBase...": "Нет данных для экспорта в dBase." for a register
//   without cards, else the dialog "Экспорт данных в dBase", whose run shows
//   its status and progress on the status line and stops on the abort keys.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>

class QWidget;

namespace shell {

struct AppContext;
class StatusLine;

class ExportCommands {
 public:
  ExportCommands(AppContext& app, StatusLine& status, QWidget* parent) : app_(app), status_(status), parent_(parent) {}

  // Nothing without an open register.
  void exportExcel();
  void exportDbase();

 private:
  AppContext& app_;
  StatusLine& status_;
  QWidget* parent_;
};

}  // namespace shell
