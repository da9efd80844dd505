// ProgramImportExport: the import and export the register document and the
// main window run, over the libraries without windows.
//
// - The ".ksd" conversion (import_export's ConvertKsdRegister) fills the
//   document's convertingDataset(); its status, progress and abort go to the
//   status line, its questions and messages through the prompt service.
// - "Экспорт в MS Access...": a convertor of libquorin.so (created through the
//   class registry, one per command) writes the open register into a new
//   ".mdb"; a ConvertorEventsSink forwards the convertor's events to the
//   status line, and the convertor's failures reach the prompt service.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <string>

#include "com/dispatch.h"
#include "com/unknown.h"
#include "convertor/quorin.h"
#include "document/document_services.h"

namespace shell {

struct AppContext;
class StatusLine;

// The convertor's events, forwarded to the status line: StepOver steps the
// progress, StepsCount(n) starts the range 0..n, ProcessFlag(code) shows the
// status text of that code. Other events are ignored.
class ConvertorEventsSink final : public ComObject<ConvertorEventsSink, IDispatch> {
 public:
  explicit ConvertorEventsSink(StatusLine* status) : status_(status) {}
  HRESULT Invoke(com::DISPID id, const DISPPARAMS* params, VARIANT* result) override;

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return riid == DIID__IKXConvertorEvents ? static_cast<IDispatch*>(this) : nullptr;
  }

 private:
  StatusLine* status_;
};

class ProgramImportExport final : public ImportExportServices {
 public:
  explicit ProgramImportExport(AppContext& app) : app_(app) {}
  void setStatusLine(StatusLine* status) { status_ = status; }
  // The convertor library: a bare name is looked up beside the program.
  std::string convertorLibrary = "libquorin.so";

  bool convertKsdRegister(const QString& path) override;
  void mergeCardRecords(IKSMatrix* patients, long from, long into) override;
  std::function<void(long from, long into)> cardMerger(IKSMatrix* patients) override;

  // "Экспорт в MS Access...": nothing without an open register; the file
  // prompt (kind 2), then the export. The status line ends with "Экспорт
  // завершен"; the convertor shows its own failures.
  void exportAccess();
  // "Импорт из dBase III..." (dbase_import.cpp): the folder of an older
  // register's tables (one that holds tiv_wex.dbf), a new register, then the
  // convertor reads the tables into a dataset of a second session and the
  // conversion makes the cards. A stopped import leaves the new register
  // without cards. It needs the input rights of the user logged in to the
  // open register; without them the refusal is shown and nothing changes.
  void importDbase();

 private:
  AppContext& app_;
  StatusLine* status_ = nullptr;
};

}  // namespace shell
