#include "exchange/export_commands.h"

#include <algorithm>
#include <optional>

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QLibrary>

#include "document/app_context.h"
#include "document/status_line.h"
#include "exchange/dbf_export_dialog.h"
#include "import_export/dbf_export.h"
#include "import_export/excel_export.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/wait_cursor.h"

namespace shell {

namespace {

QString FromU16(const std::u16string& s) { return QString::fromStdU16String(s); }

class ExcelHost final : public import_export::ExcelExportHost {
 public:
  ExcelHost(AppContext& app, StatusLine& status) : app_(app), status_(status) {}
  std::string ChooseFile() override {
    const QString path = app_.prompt.saveFileName(QStringLiteral("Выбор файла для экспорта"), app_.settings.defFolder,
                                                  QStringLiteral("Файлы MS Excel (*.xls);;Все файлы (*)"),
                                                  QStringLiteral("xls"));
    return path.isEmpty() ? std::string() : QFile::encodeName(path).toStdString();
  }
  void Status(const std::u16string& text) override {
    statusShown_ = true;
    status_.showStatus(STATUS_EXPORTING, FromU16(text));
  }
  // The sheets go on one bar that never moves back: each takes an equal
  // part of what is left of it.
  void SheetBegins(int left) override {
    if (!bar_) bar_.emplace(app_.progress, 0.0, 0.0);
    app_.progress.setNextBarPart(1.0 / std::max(1, left));
  }
  void SetRange(int low, int high) override { status_.setProgressRange(low, high); }
  void Step() override { status_.stepProgress(); }
  // The bar is hidden after every sheet, and the hide swallows the input
  // not yet read: a stop pressed since the last step is read first.
  void HideProgress() override {
    app_.progress.settle();
    status_.hideProgress();
  }
  bool Aborted() override { return app_.progress.aborted(); }
  void StatusAborted() override { status_.showStatus(STATUS_ABORTED); }
  void ShowMessage(const std::u16string& text) override {
    app_.prompt.message(FromU16(text), toolkit::MessageKind::Warning);
  }
  // The status line after the export: "Экспорт завершен" when the workbook
  // is in place, the text of the stop when the user stopped it, else cleared
  // when the export had shown its own text; the period pane comes back
  // either way.
  void Finish(import_export::ExcelExportResult result) {
    bar_.reset();
    if (result == import_export::ExcelExportResult::Exported)
      status_.showStatus(STATUS_EXPORT_DONE);
    else if (statusShown_ && result != import_export::ExcelExportResult::Aborted)
      status_.showStatus(STATUS_CLEAR);
  }

 private:
  AppContext& app_;
  StatusLine& status_;
  bool statusShown_ = false;
  std::optional<toolkit::BarPart> bar_;
};

class DbfHost final : public import_export::DbfExportHost {
 public:
  DbfHost(AppContext& app, StatusLine& status) : app_(app), status_(status) {}
  void Status(const std::u16string& text) override { status_.showStatus(STATUS_EXPORTING, FromU16(text)); }
  void StatusAborted() override { status_.showStatus(STATUS_ABORTED); }
  void SetRange(int low, int high) override { status_.setProgressRange(low, high); }
  void Step() override { status_.stepProgress(); }
  bool Aborted() override { return app_.progress.aborted(); }
  void ShowMessage(const std::u16string& text) override {
    app_.prompt.message(FromU16(text), toolkit::MessageKind::Warning);
  }

 private:
  AppContext& app_;
  StatusLine& status_;
};

}  // namespace

void ExportCommands::exportExcel() {
  RegisterDocument* doc = app_.document.get();
  if (!doc || !doc->dataset()) return;
  // The link library's exports are bound at each use; a library without
  // one of them counts as missing.
  import_export::SorrelApi api;
  QLibrary* lib = app_.sorrel;
  const bool bound = lib && lib->isLoaded() &&
                     import_export::BindSorrel(
                         [lib](const char* name) { return reinterpret_cast<void*>(lib->resolve(name)); }, &api);
  ExcelHost host(app_, status_);
  toolkit::BusyScope busy(app_.progress);
  toolkit::WaitCursor wait;
  host.Finish(import_export::ExportExcel(doc->dataset(), bound ? &api : nullptr, host));
}

void ExportCommands::exportDbase() {
  RegisterDocument* doc = app_.document.get();
  if (!doc || !doc->dataset()) return;
  if (!exchange_ui::DbfExportHasData(doc->dataset(), app_.prompt)) return;
  DbfHost host(app_, status_);
  toolkit::BusyScope busy(app_.progress);
  exchange_ui::DbfExportDialog dialog(doc->dataset(), host, app_.prompt, app_.settings.defFolder,
                                      app_.settings.fontSize, parent_);
  dialog.exec();
  // The progress of a run (finished, stopped, or refused when a file could
  // not be made) is put away; the status line keeps its last text.
  status_.hideProgress();
}

}  // namespace shell
