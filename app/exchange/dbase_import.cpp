// "Импорт из dBase III...": an older register kept as dBase III tables
// becomes a new standard register. The convertor of libquorin.so reads the
// folder's tables into an intermediate dataset of a second session of the
// data server; import_export's ConvertOldDbaseRegister turns that dataset into
// the cards of the new register. Both the session and the convertor live only
// for the command.
#include <QDir>
#include <QFile>
#include <algorithm>
#include <optional>

#include "com/class_registry.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/app_paths.h"
#include "document/card_numbering.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "exchange/import_export_services.h"
#include "import_export/dbase_convert.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_guids.h"
#include "ks_interfaces/ks_session.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/view_hints.h"

namespace shell {

namespace {

// The status code of the conversion's own texts ("Подготовка регистра...",
// the name of the variable being filled).
constexpr int kStatusConverting = 17;

const char kPatientsTable[] = "tiv_wex.dbf";

// The conversion's status, progress and stop, on the status line.
class DbaseHost final : public import_export::DbaseConvertHost {
 public:
  DbaseHost(toolkit::ProgressController& progress, StatusLine* status) : progress_(progress), status_(status) {}
  void Status(const std::u16string& text) override {
    if (status_) status_->showStatus(kStatusConverting, QString::fromStdU16String(text));
  }
  void Ready() override {
    if (status_) status_->showStatus(STATUS_READY);
  }
  void SetRange(int low, int high) override {
    if (status_) status_->setProgressRange(low, high);
    else progress_.setRange(low, high);
  }
  void Step() override {
    if (status_) status_->stepProgress();
    else progress_.step();
  }
  // The bar is hidden after every phase, and the hide swallows the input
  // not yet read: a stop pressed since the last step is read first, and the
  // conversion asks for it before the next phase's range clears it.
  void HideProgress() override {
    progress_.settle();
    if (status_) status_->hideProgress();
    else progress_.hide();
  }
  bool Aborted() override { return progress_.aborted(); }

 private:
  toolkit::ProgressController& progress_;
  StatusLine* status_;
};

// The convertor's failure messages go to the prompt service.
class ImportPromptSite final : public ComObject<ImportPromptSite, IKXPromptSite> {
 public:
  explicit ImportPromptSite(toolkit::PromptService& prompt) : prompt_(prompt) {}
  HRESULT ShowMessage(com::BSTR text) override {
    prompt_.message(FromBstr(text), toolkit::MessageKind::Error);
    return S_OK;
  }

 private:
  toolkit::PromptService& prompt_;
};

// The convertor's events go to the status line as for any conversion; a stop
// asked for while one table is read is remembered (the next table's range
// would clear it). The convertor asks it whether to go on while it reads,
// also where it fires no event (the count of a table's rows before its
// first step): the keys are read then as a step reads them.
// The tables go on one bar that never moves back: each takes an equal part
// of what is left of it, for the tables of the folder not yet read.
class ReadingSink final : public ComObject<ReadingSink, IDispatch, IKXStopSite> {
 public:
  ReadingSink(toolkit::ProgressController& progress, StatusLine* status, int tables)
      : progress_(progress), inner_(MakeObject<ConvertorEventsSink>(status)), tablesLeft_(tables) {}
  HRESULT Invoke(com::DISPID id, const DISPPARAMS* params, VARIANT* result) override {
    if (progress_.aborted()) stopped = true;
    if (id == DISPID_KX_STEPS_COUNT) {
      if (!bar_) bar_.emplace(progress_, 0.0, 0.0);
      progress_.setNextBarPart(1.0 / std::max(1, tablesLeft_));
      if (tablesLeft_ > 1) --tablesLeft_;
    }
    const HRESULT hr = inner_->Invoke(id, params, result);
    if (progress_.aborted()) stopped = true;
    return hr;
  }
  HRESULT QueryContinue() override {
    if (!stopped) progress_.moveTo(progress_.position());  // pumps when a pump is due
    if (progress_.aborted()) stopped = true;
    return stopped ? S_FALSE : S_OK;
  }
  bool stopped = false;
  // The reading has ended: its bar goes.
  void endBar() { bar_.reset(); }

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return riid == DIID__IKXConvertorEvents ? static_cast<IDispatch*>(this) : nullptr;
  }

 private:
  toolkit::ProgressController& progress_;
  ComPtr<ConvertorEventsSink> inner_;
  int tablesLeft_;
  std::optional<toolkit::BarPart> bar_;
};

bool HoldsPatientsTable(const QString& folder) {
  const QStringList files = QDir(folder).entryList(QDir::Files);
  for (const QString& f : files)
    if (f.compare(QLatin1String(kPatientsTable), Qt::CaseInsensitive) == 0) return true;
  return false;
}

}  // namespace

void ProgramImportExport::importDbase() {
  RegisterDocument* doc = app_.document.get();
  if (!doc) return;
  // The import enters new cards: the input rights of the user logged in,
  // checked here too, whatever enabled the command; the open register stays.
  if (!MayInputData(doc->userRights())) {
    app_.prompt.message(NoInputRightsText());
    return;
  }
  QString folder = app_.settings.defFolder;
  if (!BrowseForFolder(app_.prompt, folder, QStringLiteral("Импорт из dBase III"),
                       QStringLiteral("Выбор каталога для импорта"), QLatin1String(kPatientsTable)))
    return;
  // The chooser offers only folders that hold the patients' table; the
  // current register is not closed for one that does not.
  if (!HoldsPatientsTable(folder)) {
    app_.prompt.message(QStringLiteral("В каталоге %1 нет таблицы %2.").arg(folder, QLatin1String(kPatientsTable)),
                        toolkit::MessageKind::Error);
    return;
  }
  // The save question of the register open and the import are one command:
  // an abort key pressed as the question closes stops the import.
  toolkit::BusyScope busy(app_.progress);
  if (!doc->newRegister()) {
    // A stop key that closed the save question is told.
    if (app_.progress.aborted() && status_) status_->showStatus(STATUS_ABORTED);
    return;
  }
  IKSDataset* target = doc->dataset();
  if (!target) return;

  ComPtr<IKSSession> session;
  ComPtr<IKSDataset> source;
  if (FAILED(CoCreateInstance(CLSID_KSSession, &session)) || !session ||
      session->AddDataset(ks_client::Bstr(u"DBase converted dataset"), source.Put()) != S_OK || !source) {
    app_.prompt.message(QStringLiteral("Не удалось создать рабочий набор данных для импорта."),
                        toolkit::MessageKind::Error);
    return;
  }
  ComPtr<IKXConvertor> convertor;
  HRESULT hr = CoRegisterInprocServer(CLSID_KXConvertor, convertorLibrary);
  if (SUCCEEDED(hr)) hr = CoCreateInstance(CLSID_KXConvertor, &convertor);
  if (FAILED(hr) || !convertor) {
    session->RemoveDataset(source.Get());
    app_.prompt.message(QStringLiteral("Библиотека импорта недоступна."), toolkit::MessageKind::Error);
    return;
  }
  if (ComPtr<IKXConvertorSite> site = convertor.As<IKXConvertorSite>()) {
    ComPtr<ImportPromptSite> prompt = MakeObject<ImportPromptSite>(app_.prompt);
    site->SetPromptSite(prompt.Get());
  }
  convertor->SetProperties(FF_SRC_DBASE, CP_GET_DATA);
  ComPtr<IConnectionPoint> point;
  com::DWORD cookie = 0;
  const int tables = static_cast<int>(QDir(folder).entryList({QStringLiteral("*.dbf")}, QDir::Files).size());
  ComPtr<ReadingSink> sink = MakeObject<ReadingSink>(app_.progress, status_, tables);
  if (ComPtr<IKXConvertorSite> site = convertor.As<IKXConvertorSite>()) site->SetStopSite(sink.Get());
  if (ComPtr<IConnectionPointContainer> container = convertor.As<IConnectionPointContainer>()) {
    if (container->FindConnectionPoint(DIID__IKXConvertorEvents, point.Put()) == S_OK && point) {
      if (FAILED(point->Advise(sink->GetUnknown(), &cookie))) cookie = 0;
    }
  }
  // A stop asked for while the tables are read ends the reading there (the
  // convertor keeps no table half read) and the import before the
  // conversion (a stop left over from an earlier command does not count).
  app_.progress.setRange(0, 0);
  app_.progress.hide();
  const HRESULT read = convertor->Convert(ToBstr(folder).GetBSTR(), source.Get());
  if (point && cookie) point->Unadvise(cookie);
  point = nullptr;
  convertor = nullptr;
  const bool stoppedWhileReading = sink->stopped || app_.progress.aborted();
  sink->endBar();
  sink = nullptr;

  // A table that could not be read stops the import: the convertor has named
  // it and said why, and the tables after it were not read, so the
  // conversion would only find some of them missing.
  import_export::DbaseResult result = import_export::DbaseResult::Aborted;
  const bool readFailed = !stoppedWhileReading && FAILED(read);
  if (!stoppedWhileReading && !readFailed) {
    DbaseHost host(app_.progress, status_);
    result = import_export::ConvertOldDbaseRegister(target, source.Get(), host);
  }
  session->RemoveDataset(source.Get());
  source = nullptr;
  session = nullptr;

  if (readFailed) {
    result = import_export::DbaseResult::MissingTables;
    app_.prompt.message(QStringLiteral("Регистр не импортирован."), toolkit::MessageKind::Error);
  } else if (result == import_export::DbaseResult::MissingTables) {
    app_.prompt.message(QStringLiteral("Таблицы старого регистра tiv_wex.dbf и tek_dan.dbf не прочитаны или пусты. "
                                       "Регистр не импортирован."),
                        toolkit::MessageKind::Error);
  }
  bool checkStopped = false;
  if (result == import_export::DbaseResult::Converted && app_.settings.isDoublesCheck) {
    const std::optional<document::DuplicateCheckResult> check = doc->numbering().checkDuplicates();
    checkStopped = check && check->aborted;
  }
  if (status_) {
    status_->hideProgress();
    // A stop is told at once and stays while the period is read.
    if (result == import_export::DbaseResult::Aborted || checkStopped)
      status_->tellStopped();
    else
      status_->showStatus(STATUS_REGISTER_LOADED);
  }
  app_.periodStart = app_.periodEnd = 0;
  app_.hub.send(HINT_REGISTER_LOADED);
  doc->calcObservationPeriod(true, status_);
}

}  // namespace shell
