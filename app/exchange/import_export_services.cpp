/*
 * Runs the register's exchange jobs: converting a .ksd file, folding the records of one card into
 * another, and exporting through a convertor object loaded from a library. The two file jobs call
 * into code that knows no windows, so small adapters turn its callbacks into status line updates
 * and prompts. The status line may be null, and each adapter then drops the progress and carries
 * on. The export must connect its prompt and its event sink before the conversion starts, and
 * disconnect the sink afterwards.
 */
#include "exchange/import_export_services.h"

#include <QDateTime>
#include <QFile>
#include <optional>

#include "com/bstr.h"
#include "com/class_registry.h"
#include "com/com_error.h"
#include "com/oledate.h"
#include "com/variant.h"
#include "document/app_context.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "import_export/ksd_convert.h"
#include "import_export/register_merge.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

namespace shell {

namespace {

QString FromU16(const std::u16string& s) { return QString::fromStdU16String(s); }

// The conversion's host: the status line and the prompt service.
class KsdHost final : public import_export::KsdConvertHost {
 public:
  KsdHost(AppContext& app, StatusLine* status) : app_(app), status_(status) {}
  void Status(const std::u16string& text) override {
    if (status_) status_->showStatus(STATUS_LOADING_OLD, FromU16(text));
  }
  void SetRange(int low, int high) override {
    if (status_) status_->setProgressRange(low, high);
  }
  void Step() override {
    if (status_) status_->stepProgress();
  }
  bool Aborted() override { return app_.progress.aborted(); }
  // An answer other than Yes counts as a no.
  bool AskYesNo(const std::u16string& question) override {
    return app_.prompt.ask(FromU16(question), toolkit::Buttons::YesNo) == toolkit::Answer::Yes;
  }
  void ShowError(const std::u16string& text) override {
    app_.prompt.message(FromU16(text), toolkit::MessageKind::Error);
  }

 private:
  AppContext& app_;
  StatusLine* status_;
};

// The convertor's failure messages go to the prompt service.
class PromptSite final : public ComObject<PromptSite, IKXPromptSite> {
 public:
  explicit PromptSite(toolkit::PromptService& prompt) : prompt_(prompt) {}
  HRESULT ShowMessage(com::BSTR text) override {
    prompt_.message(FromBstr(text), toolkit::MessageKind::Error);
    return S_OK;
  }

 private:
  toolkit::PromptService& prompt_;
};

// The local time in whole seconds; the milliseconds are dropped. The result starts at 0, so that
// is what comes back if DateFromParts writes nothing.
com::DATE Now() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDate d = now.date();
  const QTime t = now.time();
  com::DATE out = 0;
  DateFromParts(DateParts{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()}, &out);
  return out;
}

}  // namespace

HRESULT ConvertorEventsSink::Invoke(com::DISPID id, const DISPPARAMS* params, VARIANT*) {
  // The argument of StepsCount and ProcessFlag as a number; an event without
  // one (or with one that is no number) is ignored.
  auto argument = [params]() -> std::optional<long> {
    if (!params || params->cArgs < 1 || !params->rgvarg) return std::nullopt;
    // COM passes arguments in reverse order, so index 0 is the last one; for an event with a
    // single argument it is that argument.
    const VARIANT& v = params->rgvarg[0];
    if (v.vt == VT_I4) return v.lVal;
    _variant_t converted;
    // A value of another type is converted into a variant of its own, so the caller's argument is
    // not changed.
    if (FAILED(VariantChangeType(&converted, &v, 0, VT_I4))) return std::nullopt;
    return converted.lVal;
  };
  // The argument is read only inside the cases that use it, so a step event needs no parameters at
  // all.
  if (!status_) return S_OK;
  switch (id) {
    case DISPID_KX_STEP_OVER:
      status_->stepProgress();
      break;
    case DISPID_KX_STEPS_COUNT:
      if (auto n = argument()) status_->setProgressRange(0, static_cast<int>(*n));
      break;
    case DISPID_KX_PROCESS_FLAG:
      if (auto code = argument()) status_->showStatus(static_cast<int>(*code));
      break;
    default:
      break;
  }
  return S_OK;
}

// False stands for a missing dataset as well as for every result other than Converted, so the
// caller cannot tell an abort from a failure by it.
bool ProgramImportExport::convertKsdRegister(const QString& path) {
  IKSDataset* dataset = app_.document ? app_.document->convertingDataset() : nullptr;
  if (!dataset) return false;
  KsdHost host(app_, status_);
  // The library takes a narrow path, so the name is put into the encoding Qt uses for file names.
  const std::string file = QFile::encodeName(path).toStdString();
  return import_export::ConvertKsdRegister(file, dataset, host, Now()) == import_export::KsdResult::Converted;
}

void ProgramImportExport::mergeCardRecords(IKSMatrix* patients, long from, long into) {
  // Server failures reach the caller as ks_client::ServerError.
  import_export::MergeCardRecords(patients, from, into);
}

std::function<void(long, long)> ProgramImportExport::cardMerger(IKSMatrix* patients) {
  // One CardFolder serves every pair folded through the returned function. It is shared because
  // std::function needs a copyable callable; it lives until the last copy of the function is gone.
  auto folder = std::make_shared<import_export::CardFolder>(patients);
  return [folder](long from, long into) { folder->Fold(from, into); };
}

void ProgramImportExport::exportAccess() {
  RegisterDocument* doc = app_.document.get();
  if (!doc || !doc->dataset()) return;
  const QString path = doc->promptFileName({}, 2, false);
  // An empty name ends the command silently, before the busy state begins.
  if (path.isEmpty()) return;
  // An existing file under that name (the prompt asked before overwriting
  // it) is replaced only by a complete new database: the convertor writes
  // it beside the file and renames it over the file at the end.
  toolkit::BusyScope busy(app_.progress);
  ComPtr<IKXConvertor> convertor;
  // The class has to be registered from its library before an object of it can be created; a
  // failure here skips the creation and ends in the message below.
  HRESULT hr = CoRegisterInprocServer(CLSID_KXConvertor, convertorLibrary);
  if (SUCCEEDED(hr)) hr = CoCreateInstance(CLSID_KXConvertor, &convertor);
  if (FAILED(hr) || !convertor) {
    app_.prompt.message(QStringLiteral("Библиотека экспорта недоступна."), toolkit::MessageKind::Error);
    return;
  }
  if (ComPtr<IKXConvertorSite> site = convertor.As<IKXConvertorSite>()) {
    // Set before Convert, so that messages raised during the conversion already have a place to
    // go.
    ComPtr<PromptSite> prompt = MakeObject<PromptSite>(app_.prompt);
    site->SetPromptSite(prompt.Get());
  }
  convertor->SetProperties(FF_TGT_MSJET, CP_GET_DATA);
  ComPtr<IConnectionPoint> point;
  com::DWORD cookie = 0;
  if (ComPtr<IConnectionPointContainer> container = convertor.As<IConnectionPointContainer>()) {
    // Events are optional: without a container or this connection point the export still runs,
    // only without progress.
    if (container->FindConnectionPoint(DIID__IKXConvertorEvents, point.Put()) == S_OK && point) {
      ComPtr<ConvertorEventsSink> sink = MakeObject<ConvertorEventsSink>(status_);
      // A cookie of 0 means that no sink is connected; the Unadvise below depends on it.
      if (FAILED(point->Advise(sink->GetUnknown(), &cookie))) cookie = 0;
    }
  }
  convertor->Convert(ToBstr(path).GetBSTR(), doc->dataset());
  // The sink is disconnected while the point is still held; then the point and the convertor are
  // released, before the final status is shown.
  if (point && cookie) point->Unadvise(cookie);
  point = nullptr;
  convertor = nullptr;
  if (status_) status_->showStatus(STATUS_EXPORT_DONE);
}

}  // namespace shell
