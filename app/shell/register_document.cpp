/*
 * Loads a register file into a new dataset of the session and holds that dataset until it is
 * closed or replaced. A load drops the current register first, runs the server's Load inside the
 * busy, event and abort scopes, and sets dataset_ only once Load has answered S_OK. The name and
 * count getters read from that dataset and answer empty or 0 when there is none.
 */
#include "shell/register_document.h"

#include <QFileInfo>
#include <optional>

#include "com/bstr.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_results.h"
#include "ks_client/errors.h"
#include "shell/progress_target.h"
#include "shell/frame_types.h"
#include "shell/server_errors.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/view_hints.h"

namespace shell {

QString FromBstr(BSTR b) {
  std::u16string_view v = BstrView(b);
  return QString::fromUtf16(v.data(), static_cast<qsizetype>(v.size()));
}

namespace {
_bstr_t ToBstr(const QString& s) { return _bstr_t(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), s.size())); }
}  // namespace

RegisterDocument::RegisterDocument(IKSSession* session, toolkit::ViewHintHub& hub, toolkit::PromptService& prompt,
                                   toolkit::ProgressController& progress)
    : session_(session), hub_(hub), prompt_(prompt), progress_(progress) {}

// Removes the dataset without sending the closing hint, unlike closeRegister.
RegisterDocument::~RegisterDocument() {
  if (dataset_ && session_) session_->RemoveDataset(dataset_.Get());
}

void RegisterDocument::closeRegister() {
  if (!dataset_) return;
  hub_.send(HINT_REGISTER_CLOSING);
  if (session_) session_->RemoveDataset(dataset_.Get());
  dataset_ = nullptr;
}

bool RegisterDocument::loadRegister(const QString& path, ProgressTarget* target, bool abortable) {
  if (!QFileInfo(path).isFile()) {
    prompt_.message("Ошибка при открытии файла - файл не найден.", toolkit::MessageKind::Error);
    return false;
  }
  // Comes after the file check, so a missing file leaves the open register as it is. Any later
  // failure leaves no register open.
  closeRegister();
  if (!session_) return false;

  ComPtr<IKSDataset> dataset;
  HRESULT hr = session_->AddDataset(nullptr, dataset.Put());
  if (hr == S_OK && dataset) {
    // The scopes opened in this block end with it, before the error message below is shown.
    toolkit::BusyScope busy(progress_);
    // Without its events the load still runs, only without progress.
    std::optional<ks_client::DatasetEventsConnection> events;
    if (target) {
      try {
        events.emplace(dataset.Get(), target);
      } catch (const ks_client::ServerError&) {
      }
    }
    std::optional<toolkit::ServerAbortableScope> abortScope;
    if (abortable) abortScope.emplace(progress_);
    hr = dataset->Load(ToBstr(QFileInfo(path).absoluteFilePath()).GetBSTR());
  } else if (hr == S_OK) {
    // Success without an object becomes a failure code, so the shared error path below handles it.
    hr = E_OUTOFMEMORY;
  }
  // Stricter than FAILED: S_FALSE from Load is a success code, yet it ends here too.
  if (hr != S_OK) {
    const bool aborted = abortable && progress_.aborted();
    if (!aborted) prompt_.message("Ошибка при загрузке." + GetServerErrorText(hr), toolkit::MessageKind::Error);
    if (dataset) session_->RemoveDataset(dataset.Get());
    progress_.hide();
    return false;
  }
  dataset_ = dataset;
  hub_.send(HINT_REGISTER_LOADED);
  return true;
}

QString RegisterDocument::title() const {
  if (!dataset_) return {};
  BSTR b = nullptr;
  QString source;
  if (SUCCEEDED(dataset_->GetSourceFileName(&b))) source = FromBstr(b);
  // Runs on the failure path as well; SysFreeString accepts null.
  SysFreeString(b);
  return source.isEmpty() ? datasetName() : source;
}

QString RegisterDocument::datasetName() const {
  if (!dataset_) return {};
  BSTR b = nullptr;
  QString name;
  if (SUCCEEDED(dataset_->GetName(&b))) name = FromBstr(b);
  SysFreeString(b);
  return name;
}

QString RegisterDocument::aboutName() const {
  QString name = datasetName();
  if (!name.isEmpty() || !dataset_) return name;
  BSTR b = nullptr;
  if (SUCCEEDED(dataset_->GetSourceFileName(&b))) name = FromBstr(b);
  SysFreeString(b);
  return name;
}

long RegisterDocument::cardCount() const {
  if (!dataset_) return 0;
  ComPtr<IKSMatrix> patients;
  if (dataset_->GetMatrix(1, patients.Put()) != S_OK || !patients) return 0;
  LONG n = 0;
  if (FAILED(patients->GetRecordsCount(&n))) return 0;
  return n;
}

}  // namespace shell
