#include "document/register_document.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <utility>

#include <pwd.h>
#include <cerrno>
#include <sys/stat.h>

#include "com/bstr.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/card_numbering.h"
#include "document/document_services.h"
#include "document/duplicate_check.h"
#include "document/load_fixups.h"
#include "document/load_progress_dialog.h"
#include "document/observation_period.h"
#include "document/status_line.h"
#include "document/user_dialogs.h"
#include "document/write_decision.h"
#include "files/file_ops.h"
#include "files/system_error.h"
#include "files/temp_dir.h"
#include "ks_client/errors.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset_file.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "server_link/server_errors.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/view_hints.h"

namespace shell {

QString FromBstr(BSTR b) {
  std::u16string_view v = BstrView(b);
  return QString::fromUtf16(v.data(), static_cast<qsizetype>(v.size()));
}

_bstr_t ToBstr(const QString& s) {
  return _bstr_t(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), s.size()));
}

QString SourceFileName(IKSDataset* dataset) {
  if (!dataset) return {};
  BSTR b = nullptr;
  QString source;
  if (SUCCEEDED(dataset->GetSourceFileName(&b))) source = FromBstr(b);
  SysFreeString(b);
  return source;
}

QString DatasetName(IKSDataset* dataset) {
  if (!dataset) return {};
  BSTR b = nullptr;
  QString name;
  if (SUCCEEDED(dataset->GetName(&b))) name = FromBstr(b);
  SysFreeString(b);
  return name;
}

bool IsKsdPath(const QString& path) { return QFileInfo(path).suffix().compare("ksd", Qt::CaseInsensitive) == 0; }

namespace {
// The errno the data server kept for the last save of `dataset` (0: none).
LONG LastFileError(IKSDataset* dataset) {
  ComPtr<IKSDatasetFile> file;
  LONG error = 0;
  if (dataset && dataset->QueryInterface(IID_IKSDatasetFile, file.PutVoid()) == S_OK && file)
    file->GetLastFileError(&error);
  return error;
}

}  // namespace

QString SaveFailureText(IKSDataset* dataset, const QString& path, HRESULT hr, const QString& heading) {
  QString why = GetServerErrorText(hr);
  // What the disk itself reported, in the system's words.
  const LONG error = LastFileError(dataset);
  if (error != 0 && hr == STG_E_WRITEFAULT) why += " (" + QString::fromStdString(files::SystemErrorText(error)) + ")";
  if (!why.endsWith('.')) why += '.';
  return QStringLiteral("%1 Не удалось записать файл %2: %3").arg(heading, QDir::toNativeSeparators(path), why);
}

QString NotConfirmedText(IKSDataset* dataset, const QString& path) {
  return QStringLiteral("Файл %1 записан, но система не подтвердила его сохранение на диске: %2")
      .arg(QDir::toNativeSeparators(path), QString::fromStdString(files::SystemErrorText(LastFileError(dataset))));
}

QString OwnerText(const files::OwnerInfo& owner) {
  const QString user = QString::fromStdString(owner.user.empty() ? owner.account : owner.user);
  const QString host = QString::fromStdString(owner.host);
  const QString since = QDateTime::fromSecsSinceEpoch(owner.since).toString("dd.MM.yyyy hh:mm");
  return QStringLiteral("пользователем %1 на компьютере %2 с %3")
      .arg(user.isEmpty() ? QStringLiteral("(имя неизвестно)") : user,
           host.isEmpty() ? QStringLiteral("(имя неизвестно)") : host, since);
}

namespace {

constexpr LONG kContextPeriod = RegisterCodes::CONTEXT_PERIOD;

// The part of the bar the load of a register takes in an open: the
// fix-ups after it (a few percent of the time of a large register's open)
// take the rest.
constexpr double kLoadShare = 0.94;

// The load of a register and the fix-ups after it show under one text on
// one bar that never moves back: on the status line's bar (through the
// progress controller) or on the loading dialog's.
class OpenBar {
 public:
  OpenBar(toolkit::ProgressController& progress, ProgressTarget* target, StatusLine* status)
      : progress_(progress), dialog_(dynamic_cast<LoadProgressDialog*>(target)), onStatus_(status && target == status) {}
  ~OpenBar() { clear(); }
  OpenBar(const OpenBar&) = delete;
  OpenBar& operator=(const OpenBar&) = delete;
  void show(double from, double to) {
    shown_ = true;
    if (dialog_) dialog_->setPart(from, to);
    if (onStatus_) progress_.setBarPart(from, to);
  }
  // The next phase shows under a text of its own, on the whole bar.
  void clear() {
    if (!std::exchange(shown_, false)) return;
    if (dialog_) dialog_->clearPart();
    if (onStatus_) progress_.clearBarPart();
  }

 private:
  toolkit::ProgressController& progress_;
  LoadProgressDialog* dialog_;
  bool onStatus_;
  bool shown_ = false;
};

// The schema build reports to the status line.
class SchemaProgress final : public schema::ProgressSink {
 public:
  explicit SchemaProgress(StatusLine* status) : status_(status) {}
  void Status(int code) override {
    if (status_) status_->showStatus(code);
  }
  void SetRange(int low, int high) override {
    if (status_) status_->setProgressRange(low, high);
  }
  void Step() override {
    if (status_) status_->stepProgress();
  }

 private:
  StatusLine* status_;
};

void AddToCurrent(IKSDataset* dataset, LONG matrix, LONG context) {
  ComPtr<IKSMatrix> m;
  if (dataset->GetMatrix(matrix, m.Put()) != S_OK || !m) return;
  ComPtr<IKSContextManager> contexts;
  if (m->GetContextManager(contexts.Put()) != S_OK || !contexts) return;
  contexts->AddContextToCurrent(context, CMF_INCURRENT_AND, nullptr);
}

QString ContextName(IKSDataset* dataset, LONG matrix, LONG context) {
  ComPtr<IKSMatrix> m;
  if (dataset->GetMatrix(matrix, m.Put()) != S_OK || !m) return {};
  ComPtr<IKSContextManager> contexts;
  if (m->GetContextManager(contexts.Put()) != S_OK || !contexts) return {};
  BSTR name = nullptr, formula = nullptr;
  LONG flags = 0;
  QString result;
  if (contexts->GetContext(context, &name, &formula, &flags, nullptr) == S_OK) result = FromBstr(name);
  SysFreeString(name);
  SysFreeString(formula);
  return result;
}

// The file another program has open, as a refusal names it.
QString HeldFileText(const QString& path, const files::OwnerInfo& holder) {
  return QStringLiteral("Файл %1 открыт %2.").arg(QDir::toNativeSeparators(path), OwnerText(holder));
}

// Why the mark of `path` could not be made or judged (`error`, from
// files::OwnerMark): the mark's file and the system's words, and whom it
// names where it could be read.
QString MarkProblemText(const QString& path, int error, const files::OwnerInfo& named) {
  const std::string resolved = files::OwnerMark::Resolve(path.toStdString());
  const QString mark =
      QString::fromStdString(files::OwnerMark::PathFor(resolved.empty() ? path.toStdString() : resolved));
  // A left-over mark that the folder's sticky bit keeps from being
  // replaced: said in those words, not the system's "not permitted".
  if ((error == EPERM || error == EACCES) && files::StickyFolderRefusal(mark.toStdString()))
    error = files::kNotReplaceable;
  QString text = QStringLiteral("отметка %1 - %2.")
                     .arg(QDir::toNativeSeparators(mark), QString::fromStdString(files::SystemErrorText(error)));
  if (named.since != 0) text += QStringLiteral(" По отметке файл открыт %1.").arg(OwnerText(named));
  return text;
}

}  // namespace

RegisterDocument::RegisterDocument(AppContext& app) : app_(app) {}

CardNumbering& RegisterDocument::numbering() {
  if (!numbering_) numbering_ = std::make_unique<CardNumbering>(app_, *this);
  return *numbering_;
}

RegisterDocument::~RegisterDocument() {
  removeFromSession(dataset_.Get());
  removeFromSession(helpers_.Get());
  if (!privateLogs_.isEmpty()) QDir(privateLogs_).removeRecursively();
}

std::optional<unsigned> RegisterDocument::duplicateLogMode() const {
  if (readOnly_ || !hasFile()) return std::nullopt;
  struct stat st {};
  if (::stat(SourceFileName(dataset_.Get()).toStdString().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<unsigned>(st.st_mode) & 0666u;
}

QString RegisterDocument::duplicateLogPath() {
  // A register that has no file yet (a new one, an import) keeps its log
  // where it will be saved by default, not in whatever folder the program
  // was started from.
  const QString registerPath = hasFile() ? title() : firstSaveProposal();
  const QString beside = QString::fromStdString(document::DoublesLogPath(registerPath.toStdString()));
  if (!readOnly_) return beside;
  if (privateLogs_.isEmpty()) {
    const QString folder = QString::fromStdString(files::PrivateTempDirectory());
    if (folder.isEmpty()) return {};
    // A folder of this program's own in the private folder.
    QDir base(folder);
    const QString name = QStringLiteral("logs-%1-%2")
                             .arg(QCoreApplication::applicationPid())
                             .arg(reinterpret_cast<quintptr>(this), 0, 16);
    if (!base.mkpath(name)) return {};
    privateLogs_ = base.filePath(name);
  }
  return QDir(privateLogs_).filePath(QFileInfo(beside).fileName());
}

void RegisterDocument::removeFromSession(IKSDataset* dataset) {
  if (dataset && app_.session) app_.session->RemoveDataset(dataset);
}

void RegisterDocument::showStatus(int code) {
  if (status_) status_->showStatus(code);
}

bool RegisterDocument::hasFile() const { return !SourceFileName(dataset_.Get()).isEmpty(); }

bool RegisterDocument::isModified() const {
  if (!dataset_) return false;
  if (usersModified_) return true;
  LONG modified = 0;
  // A register whose state cannot be asked is treated as modified, so the
  // question is asked rather than edits lost.
  if (FAILED(dataset_->IsModified(&modified))) return true;
  return modified != 0;
}

files::OwnerInfo RegisterDocument::owner() const { return files::CurrentOwner(userName_.toStdString()); }

bool RegisterDocument::refuseCopyTarget(const QString& path) {
  files::OwnerInfo holder;
  int markError = 0;
  const WriteFacts facts = writeFacts(path, FileWrite::Copy, nullptr, &holder, &markError);
  const WriteDecision decision = DecideWrite(facts);
  // A mark that cannot be judged is asked about when the file is written
  // (writeFile).
  if (decision.outcome != WriteOutcome::kRefuse) return false;
  app_.prompt.message(blockedText(path, FileWrite::Copy, decision.block, holder), toolkit::MessageKind::Warning);
  return true;
}

bool RegisterDocument::claimForOpen(const QString& path, files::OwnerMark* mark, bool* readOnly, bool* unchecked,
                                    std::optional<files::OwnerInfo>* heldBy) {
  *readOnly = false;
  *unchecked = false;
  heldBy->reset();
  files::OwnerInfo holder;
  // Until the login the mark names the system account.
  const int claim = mark->Claim(path.toStdString(), files::CurrentOwner(), &holder);
  if (claim == 0) return true;
  const QString file = QDir::toNativeSeparators(path);
  if (claim == files::kMarkHeld) {
    const toolkit::Answer answer = app_.prompt.ask(
        QStringLiteral("Регистр открыт %1.\nФайл: %2\n\nОткрыть его только для чтения? Изменения можно будет "
                       "сохранить только в другой файл (\"Сохранить как...\").")
            .arg(OwnerText(holder), file),
        toolkit::Buttons::YesNo);
    if (answer != toolkit::Answer::Yes) return false;
    *readOnly = true;
    *heldBy = holder;
    return true;
  }
  // The mark cannot be made or judged (a folder this account may not
  // write, a mark it may not read or replace, something else at the mark's
  // name): never taken for no mark; the user chooses.
  const toolkit::Answer answer = app_.prompt.ask(
      QStringLiteral("Не удалось проверить, открыт ли регистр другой программой: %1\nФайл: %2\n\nОткрыть его только "
                     "для чтения? «Да» - только для чтения (изменения можно будет сохранить только в другой файл), "
                     "«Нет» - для записи, «Отмена» - не открывать.")
          .arg(MarkProblemText(path, claim, holder), file),
      toolkit::Buttons::YesNoCancel);
  if (answer == toolkit::Answer::Yes) {
    *readOnly = true;
    return true;
  }
  if (answer != toolkit::Answer::No) return false;
  *unchecked = true;
  return true;
}

void RegisterDocument::setUsers(std::vector<UserAccount> users) {
  // A typed password is kept only as its hash from here on.
  for (UserAccount& u : users)
    if (!IsPasswordHash(u.password)) u.password = HashPassword(u.password);
  users_ = std::move(users);
  usersModified_ = true;
  if (dataset_) WriteUsers(dataset_.Get(), users_);
}

void RegisterDocument::closeRegister() {
  if (!dataset_) return;
  app_.hub.send(HINT_REGISTER_CLOSING);
  removeFromSession(dataset_.Get());
  dataset_ = nullptr;
  users_.clear();
  rights_ = 0;
  usersModified_ = false;
  populationRecord_ = 1;
  savedCardForm_.reset();
  filedPeriod_.reset();
  periodFormGivenBack_ = false;
  mark_.Release();
  readOnly_ = false;
  readOnlyHolder_.reset();
  uncheckedFile_.clear();
  userName_.clear();
  changedTold_ = false;
  // A read-only program's duplicate log goes with its register.
  if (!privateLogs_.isEmpty()) QDir(std::exchange(privateLogs_, QString())).removeRecursively();
}

namespace {
// The register's own state for the length of a scope (see giveBackViewState).
class ViewStateBack {
 public:
  explicit ViewStateBack(RegisterDocument& doc) : doc_(doc) {
    if (doc_.giveBackViewState) doc_.giveBackViewState();
  }
  ~ViewStateBack() {
    if (doc_.retakeViewState) doc_.retakeViewState();
  }
  ViewStateBack(const ViewStateBack&) = delete;
  ViewStateBack& operator=(const ViewStateBack&) = delete;

 private:
  RegisterDocument& doc_;
};
}  // namespace

void RegisterDocument::giveBackPeriodForm() {
  // Nothing changed: nothing to give back (giving back would be a change).
  if (!dataset_ || periodFormGivenBack_ || !isModified()) return;
  if (filedPeriod_ && Period{app_.periodStart, app_.periodEnd} == filedFor_) {
    // The period is the file's: its contexts as the file holds them.
    bool changed = false;
    {
      toolkit::BusyScope busy(app_.progress);
      RestorePeriodContexts(dataset_.Get(), *filedPeriod_, &changed);
    }
    periodFormGivenBack_ = changed;
    return;
  }
  if (!savedCardForm_) return;
  const std::optional<bool> current = IsCardEntryPeriodFormula(StoredPeriodFormula(dataset_.Get()));
  if (!current || *current == *savedCardForm_) return;
  periodFormGivenBack_ = true;
  // Without progress, so that no input is swallowed: a key pressed while
  // the autosave asks waits for the window, it is not lost.
  setPeriodForm(!*savedCardForm_);
}

void RegisterDocument::retakePeriodForm() {
  if (!periodFormGivenBack_) return;
  periodFormGivenBack_ = false;
  if (dataset_) setPeriodForm(!(cardEntryCurrent && cardEntryCurrent()));
}

void RegisterDocument::setPeriodForm(bool otherModes) {
  toolkit::BusyScope busy(app_.progress);
  bool changed = false;
  ApplyPeriodContexts(dataset_.Get(), {app_.periodStart, app_.periodEnd}, !otherModes, &changed);
}

bool RegisterDocument::hasChangesToSave() {
  if (!dataset_) return false;
  ViewStateBack back(*this);
  // The period's form of the mode shown is no change of the register.
  struct PeriodFormBack {
    RegisterDocument& doc;
    explicit PeriodFormBack(RegisterDocument& d) : doc(d) { doc.giveBackPeriodForm(); }
    ~PeriodFormBack() { doc.retakePeriodForm(); }
  } periodBack(*this);
  return isModified();
}

bool RegisterDocument::canClose() {
  if (!dataset_) return true;
  if (rights_ & (RIGHTS_VIEW | RIGHTS_ANALYSIS) && !(rights_ & ~(RIGHTS_VIEW | RIGHTS_ANALYSIS))) return true;
  if (app_.settings.isSaveMode) app_.settings.defFile = SourceFileName(dataset_.Get());
  if (!hasChangesToSave()) return true;
  switch (app_.prompt.ask(QStringLiteral("Сохранить изменения в %1?").arg(title()), toolkit::Buttons::YesNoCancel)) {
    case toolkit::Answer::Yes:
      // As "Сохранить" saves: the form of the mode shown.
      return save();
    case toolkit::Answer::No:
      return true;
    default:
      return false;
  }
}

bool RegisterDocument::newRegister() {
  if (dataset_) {
    if (!canClose()) return false;
    closeRegister();
  }
  if (!app_.session) return false;
  ComPtr<IKSDataset> dataset;
  if (app_.session->AddDataset(ToBstr("Thrennic").GetBSTR(), dataset.Put()) != S_OK || !dataset) {
    app_.prompt.message(LoadErrorText(E_OUTOFMEMORY), toolkit::MessageKind::Error);
    return false;
  }
  dataset->SetBootSize(app_.settings.bootSize);
  {
    toolkit::BusyScope busy(app_.progress);
    SchemaProgress progress(status_);
    try {
      schema::BuildStandardSchema(dataset.Get(), helpers_.Get(), &progress);
      schema::DefineComputedIndicators(dataset.Get());
    } catch (const _com_error& e) {
      app_.prompt.message(LoadErrorText(e.Error()), toolkit::MessageKind::Error);
      removeFromSession(dataset.Get());
      if (status_) status_->hideProgress();
      return false;
    }
  }
  dataset_ = dataset;
  users_.clear();
  rights_ = 0;
  usersModified_ = false;
  populationRecord_ = 1;
  if (status_) status_->hideProgress();
  showStatus(STATUS_CREATED);
  AddToCurrent(dataset_.Get(), RegisterCodes::MATRIX_DYNAMICS, kContextPeriod);
  AddToCurrent(dataset_.Get(), RegisterCodes::MATRIX_PATIENTS, kContextPeriod);
  app_.hub.send(HINT_REGISTER_LOADED);
  app_.periodStart = app_.periodEnd = 0;
  calcObservationPeriod(true);
  noDefaultFolder_ = false;
  return true;
}

bool RegisterDocument::openWithPrompt(ProgressTarget* target, bool abortable) {
  const QString path = promptFileName({}, 0, true);
  if (path.isEmpty()) return false;
  return loadRegister(path, target, abortable);
}

bool RegisterDocument::loadRegister(const QString& path, ProgressTarget* target, bool abortable) {
  const QFileInfo info(path);
  if (info.isDir()) {
    app_.prompt.message(
        QStringLiteral("Ошибка при загрузке. %1 - это папка, а не файл регистра.").arg(QDir::toNativeSeparators(path)),
        toolkit::MessageKind::Error);
    return false;
  }
  if (!info.isFile()) {
    app_.prompt.message("Ошибка при открытии файла - файл не найден.", toolkit::MessageKind::Error);
    if (!app_.settings.defFile.isEmpty() && QFileInfo(app_.settings.defFile) == info) app_.settings.defFile.clear();
    return false;
  }
  // The save question, the load, the login, the fix-ups and the duplicate
  // check are one command: an abort key pressed between two of them (as the
  // question closes, too) stops the next that may stop.
  toolkit::BusyScope command(app_.progress);
  // The save question comes before anything is loaded; the previous register
  // is replaced only once the new one is loaded and logged in. A stop key
  // that closed the question is told.
  if (dataset_ && !noDefaultFolder_ && !canClose()) {
    if (app_.progress.aborted()) showStatus(STATUS_ABORTED);
    return false;
  }
  if (!app_.session) return false;

  const QString full = info.absoluteFilePath();
  // The server keeps one dataset per file: reopening the register's own
  // file replaces it first (the file itself is what is loaded again).
  if (dataset_) {
    const QString source = SourceFileName(dataset_.Get());
    if (!source.isEmpty() && QFileInfo(source).canonicalFilePath() == info.canonicalFilePath()) closeRegister();
  }
  // The register's file becomes this program's before it is read (a ".ksd"
  // file is only read: its register has no file yet).
  files::OwnerMark mark;
  bool readOnly = false, unchecked = false;
  std::optional<files::OwnerInfo> heldBy;
  if (!IsKsdPath(full) && !claimForOpen(full, &mark, &readOnly, &unchecked, &heldBy)) {
    showStatus(app_.progress.aborted() ? STATUS_ABORTED : STATUS_CLEAR);
    return false;
  }
  RegisterLoad load;
  load.path = full;
  load.target = target;
  load.abortable = abortable;
  load.status = status_;
  load.askCredentials = askCredentials;
  // A ".ksd" file is converted under texts of its own.
  OpenBar bar(app_.progress, target, status_);
  if (!IsKsdPath(full)) bar.show(0.0, kLoadShare);
  std::optional<LoadedRegister> loaded = loadWithLogin(load);
  if (!loaded) return false;
  adopt(loaded->dataset, std::move(loaded->users), loaded->rights);
  userName_ = loaded->userName;
  // The mark names the user logged in (the system account until then).
  if (mark.Held() && !userName_.isEmpty()) mark.Update(owner());
  mark_ = std::move(mark);
  readOnly_ = readOnly;
  readOnlyHolder_ = heldBy;
  if (unchecked) uncheckedFile_ = files::OwnerMark::Resolve(full.toStdString());
  if (!loaded->converted) bar.show(kLoadShare, 1.0);
  afterLoad(loaded->converted, target, [&bar] { bar.clear(); });
  app_.recentFiles = AddRecentFile(app_.recentFiles, full);
  return true;
}

std::optional<LoadedRegister> RegisterDocument::loadWithLogin(const RegisterLoad& load) {
  if (!app_.session) return std::nullopt;
  StatusLine* status = load.status;
  const bool abortable = load.abortable;
  const QString& full = load.path;
  const bool ksd = load.asOpenRegister && IsKsdPath(full);
  const QString name = !load.datasetName.isEmpty() ? load.datasetName : ksd ? full.chopped(1) : full;
  auto report = [status](int code) {
    if (status) status->showStatus(code);
  };
  bool converted = false;
  ComPtr<IKSDataset> dataset;
  HRESULT hr = app_.session->AddDataset(ToBstr(name).GetBSTR(), dataset.Put());
  if (hr == S_OK && !dataset) hr = E_OUTOFMEMORY;
  if (hr == S_OK && !ksd) {
    toolkit::BusyScope busy(app_.progress);
    DatasetProgressScope events(dataset.Get(), load.target);
    std::optional<toolkit::ServerAbortableScope> abortScope;
    if (abortable) abortScope.emplace(app_.progress);
    hr = dataset->Load(ToBstr(full).GetBSTR());
    // The abort keys pressed during the load's last step still stop it.
    if (hr == S_OK && abortable && app_.progress.settle()) hr = KS_E_ABORTED;
    LONG boot = 0;
    if (hr == S_OK && load.asOpenRegister && SUCCEEDED(dataset->GetBootSize(&boot))) app_.settings.bootSize = boot;
  } else if (hr == S_OK) {
    dataset->SetBootSize(app_.settings.bootSize);
    {
      toolkit::BusyScope busy(app_.progress);
      SchemaProgress progress(status);
      try {
        schema::BuildStandardSchema(dataset.Get(), helpers_.Get(), &progress);
      } catch (const _com_error& e) {
        hr = e.Error();
      }
    }
    bool ok = false;
    if (hr == S_OK) {
      converting_ = dataset.Get();
      if (importExport_) {
        ok = importExport_->convertKsdRegister(full);
      } else {
        app_.prompt.message(NotAvailableText());
      }
      converting_ = nullptr;
    }
    if (hr == S_OK && !ok) {
      removeFromSession(dataset.Get());
      if (status) status->hideProgress();
      report(abortable && app_.progress.aborted() ? STATUS_ABORTED : STATUS_CLEAR);
      return std::nullopt;
    }
    if (hr == S_OK) {
      try {
        schema::DefineComputedIndicators(dataset.Get());
      } catch (const _com_error& e) {
        hr = e.Error();
      }
      converted = true;
    }
  }
  if (hr != S_OK) {
    const bool aborted = abortable && app_.progress.aborted();
    if (!aborted) app_.prompt.message(LoadErrorText(hr), toolkit::MessageKind::Error);
    if (dataset) removeFromSession(dataset.Get());
    if (status) status->hideProgress();
    report(aborted ? STATUS_ABORTED : STATUS_CLEAR);
    return std::nullopt;
  }

  // Users and login.
  std::vector<UserAccount> users = ReadUsers(dataset.Get());
  int rights = 0;
  QString typedName;
  if (!users.empty()) {
    std::optional<Credentials> typed;
    if (load.askCredentials) {
      typed = load.askCredentials();
    } else {
      typed = RunLoginDialog();
    }
    std::optional<int> matched = typed ? MatchLogin(users, *typed) : std::nullopt;
    if (!matched) {
      app_.prompt.message(
          "Неверное имя пользователя или пароль. Для работы с выбранной базой данных обратитесь к системному "
          "администратору.",
          toolkit::MessageKind::Error);
      removeFromSession(dataset.Get());
      if (status) status->hideProgress();
      // A cancelled login is the user's abort; a wrong name or password is
      // not, and the message has said what went wrong.
      report(typed ? STATUS_CLEAR : STATUS_ABORTED);
      return std::nullopt;
    }
    rights = *matched;
    typedName = typed->name;
  }
  return LoadedRegister{std::move(dataset), std::move(users), rights, typedName, converted};
}

void RegisterDocument::adopt(ComPtr<IKSDataset> dataset, std::vector<UserAccount> users, int rights) {
  closeRegister();
  dataset_ = std::move(dataset);
  users_ = std::move(users);
  rights_ = rights;
  usersModified_ = false;
  populationRecord_ = 1;
}

void RegisterDocument::afterLoad(bool converted, ProgressTarget* target, const std::function<void()>& fixupsDone) {
  IKSDataset* ds = dataset_.Get();
  AddToCurrent(ds, RegisterCodes::MATRIX_DYNAMICS, kContextPeriod);
  {
    toolkit::BusyScope busy(app_.progress);
    try {
      bool repair = repairOnLoad;
      schema::UpgradeRegister(ds, repair);
      repairOnLoad = repair;
      RunLoadFixups(ds, target);
    } catch (const _com_error&) {
      // A fix-up that cannot build its argument leaves the register as it
      // was; the register itself is loaded.
    }
  }
  if (fixupsDone) fixupsDone();
  // The period stored with the register, or none (computed from the data).
  const Period stored =
      converted ? Period{} : PeriodFromName(ContextName(ds, RegisterCodes::MATRIX_PATIENTS, kContextPeriod));
  app_.periodStart = stored.start;
  app_.periodEnd = stored.end;
  AddToCurrent(ds, RegisterCodes::MATRIX_PATIENTS, kContextPeriod);
  bool checkStopped = false;
  if (app_.settings.isDoublesCheck) {
    const std::optional<document::DuplicateCheckResult> check = numbering().checkDuplicates(loading_ ? target : nullptr);
    checkStopped = check && check->aborted;
  }
  if (status_) status_->hideProgress();
  // A duplicate check stopped by the user says so at once: the register is
  // loaded, its check is not done; what follows moves the bar under it.
  if (checkStopped && status_) status_->tellStopped();
  // The period contexts are set to the period the pane shows: the stored
  // contexts may hold another period (a period computed because none could
  // be read, a year past the current one) or the formula of another mode,
  // and the views see the selection only through them. Without a stored
  // period every yearly record is read: the load's progress steps.
  computeObservationPeriod(target);
  // What the file holds of the period, and the period the open found: while
  // the period stays that one, the save question gives the file's contexts
  // back (giveBackPeriodForm), so that a period the open filled in (none was
  // stored) is no change of the user's. A period other than the one stored
  // (cut at the current year) is a change.
  const Period opened{app_.periodStart, app_.periodEnd};
  filedPeriod_.reset();
  if (stored == Period{} || stored == opened) filedPeriod_ = ReadPeriodContexts(ds);
  filedFor_ = opened;
  // The form the register comes with is the one the save question and the
  // saves go by (giveBackPeriodForm).
  savedCardForm_ = IsCardEntryPeriodFormula(StoredPeriodFormula(ds));
  periodFormGivenBack_ = false;
  bool cardForm = cardEntryCurrent && cardEntryCurrent();
  if (!(modeShown && modeShown())) {
    // No working mode shown yet (the start view): the form the register was
    // saved with stays, so that the mode shown next finds it as it left it.
    cardForm = StoredPeriodFormula(ds) == PatientsPeriodFormula({app_.periodStart, app_.periodEnd}, true);
  }
  recalcPeriodContexts(!cardForm, false);
  if (periodChanged) periodChanged();
  showStatus(STATUS_REGISTER_LOADED);
  app_.hub.send(HINT_REGISTER_LOADED);
  noDefaultFolder_ = false;
}

QString RegisterDocument::firstSaveProposal() const {
  QString name = datasetName();
  const QString prefixed = app_.settings.defFolder.isEmpty() || QFileInfo(name).isAbsolute()
                               ? name
                               : QDir(app_.settings.defFolder).filePath(name);
  QString base = prefixed;
  if (base.endsWith(".ks", Qt::CaseInsensitive)) base.chop(3);
  QString proposal = base + ".ks";
  for (int n = 1; QFileInfo::exists(proposal); ++n) proposal = base + QString::number(n) + ".ks";
  return proposal;
}

QString RegisterDocument::promptFileName(const QString& proposed, int kind, bool open) {
  static const char* const kTitles[] = {"Открыть регистр", "Сохранить регистр", "Экспортировать регистр",
                                        "Открыть отчет"};
  static const char* const kFilters[] = {
      "Базы данных Регистра (*.ks *.ksd);;Все файлы (*)", "Базы данных Регистра (*.ks);;Все файлы (*)",
      "Базы данных MS Access (*.mdb);;Все файлы (*)", "Файлы HTML (*.htm);;Все файлы (*)"};
  static const char* const kSuffixes[] = {"ks", "ks", "mdb", "htm"};
  if (kind < 0 || kind > 3) return {};
  const QString title = QString::fromUtf8(kTitles[kind]);
  const QString filter = QString::fromUtf8(kFilters[kind]);
  QString start = proposed;
  const QString folder = app_.settings.defFolder;
  if (!noDefaultFolder_ && !folder.isEmpty() && QFileInfo(folder).isDir() && QFileInfo(proposed).isRelative())
    start = QDir(folder).filePath(proposed);
  if (open) return app_.prompt.openFileName(title, noDefaultFolder_ ? QString() : folder, filter);
  // The prompt adds the default suffix before its overwrite question, so the
  // question covers the final name.
  return app_.prompt.saveFileName(title, start, filter, QString::fromUtf8(kSuffixes[kind]));
}

bool RegisterDocument::save(bool* keyAtEnd) {
  if (keyAtEnd) *keyAtEnd = false;
  if (!dataset_) return false;
  WriteOptions options;
  options.keyAtEnd = keyAtEnd;
  const QString source = SourceFileName(dataset_.Get());
  if (!source.isEmpty()) return writeFile(source, FileWrite::Save, options);
  const QString path = promptFileName(firstSaveProposal(), 1, false);
  if (path.isEmpty()) return false;
  options.rename = true;
  return writeFile(path, FileWrite::SaveAs, options);
}

bool RegisterDocument::saveAs() {
  if (!dataset_) return false;
  const QString path = promptFileName(noDefaultFolder_ ? datasetName() : QString(), 1, false);
  if (path.isEmpty()) return false;
  WriteOptions options;
  options.rename = true;
  return writeFile(path, FileWrite::SaveAs, options);
}

bool RegisterDocument::autosave() {
  if (!dataset_ || readOnly_) return false;
  const QString source = SourceFileName(dataset_.Get());
  if (source.isEmpty()) return false;
  return writeFile(source, FileWrite::Autosave, {});
}

void RegisterDocument::tellNotSaved() {
  if (status_) status_->showStatus(STATUS_CLEAR, QStringLiteral("Регистр не сохранен"));
}

std::string RegisterDocument::registerFile() const {
  if (mark_.Held()) return mark_.File();
  const QString source = SourceFileName(dataset_.Get());
  return source.isEmpty() ? std::string() : files::OwnerMark::Resolve(source.toStdString());
}

WriteFacts RegisterDocument::writeFacts(const QString& path, FileWrite kind, files::OwnerMark* claimed,
                                        files::OwnerInfo* holder, int* markError) {
  *holder = files::OwnerInfo{};
  *markError = 0;
  const std::string file = path.toStdString();
  const std::string resolved = files::OwnerMark::Resolve(file);
  WriteFacts facts;
  facts.kind = kind;
  facts.registersFile = dataset_ && !resolved.empty() && resolved == registerFile();
  facts.readOnly = readOnly_;
  facts.unjudgedAccepted = !resolved.empty() && resolved == uncheckedFile_;
  facts.replaceable = resolved.empty() || files::StickyFolderRefusal(resolved) == 0;
  // A read-only register's own file is not written, whoever has it now: its
  // mark is not touched.
  if (facts.readOnly && facts.registersFile) return facts;
  if (kind != FileWrite::Copy && mark_.Held() && resolved == mark_.File()) {
    facts.mark = TargetMark::kOwn;
    return facts;
  }
  // A copy is written under its own mark while it is written; the
  // register's file becomes this program's before anything is written.
  int error = 0;
  if (claimed) {
    error = claimed->Claim(file, owner(), holder);
    if (error == 0) {
      facts.mark = TargetMark::kFree;
      return facts;
    }
    if (error == files::kMarkHeld) {
      facts.mark = TargetMark::kHeld;
      return facts;
    }
  }
  // No mark could be made (or none was to be): what a mark there says.
  files::OwnerInfo named;
  const int there = files::OwnerMark::Holder(file, &named);
  if (named.since != 0 || there == files::kMarkHeld) *holder = named;
  if (there == files::kMarkHeld) {
    facts.mark = TargetMark::kHeld;
  } else if (there != 0) {
    facts.mark = TargetMark::kUnjudged;
    *markError = there;
  } else if (!claimed) {
    facts.mark = TargetMark::kFree;
  } else if (!resolved.empty() && files::Exists(files::OwnerMark::PathFor(resolved))) {
    // A left-over mark that may not be replaced here (another account's in
    // a folder with the sticky bit): not taken for none.
    facts.mark = TargetMark::kUnjudged;
    *markError = error;
  } else {
    // No mark can be made where none is (a folder this account may not
    // write, a full disk): the write tells its own failure.
    facts.mark = TargetMark::kNone;
  }
  return facts;
}

namespace {

// The name of the account `uid`, or its number.
QString AccountName(unsigned uid) {
  if (const passwd* pw = getpwuid(static_cast<uid_t>(uid)); pw && pw->pw_name) return QString::fromUtf8(pw->pw_name);
  return QString::number(uid);
}

}  // namespace

QString RegisterDocument::blockedText(const QString& path, FileWrite kind, WriteBlock block,
                                      const files::OwnerInfo& holder) const {
  const QString file = QDir::toNativeSeparators(path);
  const bool refused = kind != FileWrite::Save;  // else another file is offered
  switch (block) {
    case WriteBlock::kReadOnly: {
      files::OwnerInfo now;
      const bool held = files::OwnerMark::Holder(path.toStdString(), &now) == files::kMarkHeld;
      if (refused && held) return HeldFileText(path, now) + " Записать в него нельзя: выберите другой файл.";
      QString text;
      if (held)
        text = QStringLiteral("Регистр открыт только для чтения: его файл %1 открыт %2.").arg(file, OwnerText(now));
      else if (readOnlyHolder_)
        text = QStringLiteral("Регистр открыт только для чтения: когда его открывали, файл %1 был открыт %2.")
                   .arg(file, OwnerText(*readOnlyHolder_));
      else
        text = QStringLiteral("Регистр открыт только для чтения: когда его открывали, не удалось проверить, открыт ли "
                              "файл %1 другой программой.")
                   .arg(file);
      return refused ? text + " Выберите другой файл." : text;
    }
    case WriteBlock::kHeld:
      return HeldFileText(path, holder) +
             (refused ? QStringLiteral(" Записать в него нельзя: выберите другой файл.")
                      : QStringLiteral(" Записать в него нельзя."));
    case WriteBlock::kNotReplaceable: {
      unsigned uid = 0;
      files::StickyFolderRefusal(path.toStdString(), &uid);
      const QString owner = AccountName(uid);
      const QString text = QStringLiteral("Файл %1 принадлежит пользователю %2, а в папке %3 (у неё установлен флаг "
                                          "«sticky») файл другого пользователя заменить нельзя: это может только %2.")
                               .arg(file, owner, QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
      return refused ? text + QStringLiteral(" Выберите другой файл или попросите пользователя %1 удалить этот файл.")
                                  .arg(owner)
                     : text;
    }
    default:
      return {};
  }
}

QString RegisterDocument::ownFileRefusal() {
  if (!dataset_) return {};
  const QString source = SourceFileName(dataset_.Get());
  if (source.isEmpty()) return {};
  files::OwnerInfo holder;
  int markError = 0;
  const WriteDecision decision = DecideWrite(writeFacts(source, FileWrite::Save, nullptr, &holder, &markError));
  if (decision.outcome != WriteOutcome::kOfferElsewhere) return {};
  return blockedText(source, FileWrite::Save, decision.block, holder);
}

bool RegisterDocument::writeFile(const QString& path, FileWrite kind, const WriteOptions& options) {
  if (options.keyAtEnd) *options.keyAtEnd = false;
  if (options.stopped) *options.stopped = false;
  IKSDataset* ds = options.dataset ? options.dataset : dataset_.Get();
  if (!ds) return false;
  const bool ofRegister = ds == dataset_.Get() && kind != FileWrite::Copy;
  const bool autosave = kind == FileWrite::Autosave;
  auto notSaved = [&] {
    if (ofRegister && !autosave) tellNotSaved();
  };
  // The one decision (write_decision.h), before anything is written: the
  // target's owner, the read-only state and what the folder allows; the
  // file's version after the data server has looked at it.
  files::OwnerMark claimed;
  files::OwnerInfo holder;
  int markError = 0;
  WriteFacts facts = writeFacts(path, kind, &claimed, &holder, &markError);
  const bool own = facts.mark == TargetMark::kOwn;
  bool elsewhere = false;
  const WriteDecision decision = DecideWrite(facts);
  switch (decision.outcome) {
    case WriteOutcome::kWrite:
      break;
    case WriteOutcome::kAskUnjudged:
      if (app_.prompt.ask(QStringLiteral("Не удалось проверить, открыт ли файл %1 другой программой: %2\n\nЗаписать "
                                         "его всё же?")
                              .arg(QDir::toNativeSeparators(path), MarkProblemText(path, markError, holder)),
                          toolkit::Buttons::YesNo) != toolkit::Answer::Yes) {
        notSaved();
        return false;
      }
      if (kind != FileWrite::Copy && facts.registersFile) uncheckedFile_ = files::OwnerMark::Resolve(path.toStdString());
      facts.unjudgedAccepted = true;
      break;
    case WriteOutcome::kOfferElsewhere:
      elsewhere = app_.prompt.ask(blockedText(path, kind, decision.block, holder) + " Сохранить регистр в другой файл?",
                                  toolkit::Buttons::YesNo) == toolkit::Answer::Yes;
      notSaved();
      return elsewhere && saveAs();
    case WriteOutcome::kRefuse:
      app_.prompt.message(blockedText(path, kind, decision.block, holder), toolkit::MessageKind::Warning);
      notSaved();
      return false;
    default:  // the autosave: nothing written, nothing said
      return false;
  }
  std::optional<ViewStateBack> back;
  if (ofRegister) {
    if (beforeSave) beforeSave();
    back.emplace(*this);
    // Clear passwords of an older file leave it with this save.
    if (!users_.empty() && NeedsHashing(users_)) {
      for (UserAccount& u : users_)
        if (!IsPasswordHash(u.password)) u.password = HashPassword(u.password);
      WriteUsers(ds, users_);
    }
  }
  const QString oldName = DatasetName(ds);
  HRESULT hr = S_OK;
  {
    // The save and the question whether to replace a file that another
    // program changed are one command.
    toolkit::BusyScope command(app_.progress);
    LONG flags = 0;
    while (true) {
      {
        toolkit::BusyScope busy(app_.progress);
        DatasetProgressScope events(ds, status_);
        toolkit::ServerAbortableScope abortScope(app_.progress);
        hr = options.rename ? ds->SetName(ToBstr(path).GetBSTR()) : S_OK;
        if (hr == S_OK) {
          ComPtr<IKSDatasetFile> file;
          if (flags && ds->QueryInterface(IID_IKSDatasetFile, file.PutVoid()) == S_OK && file)
            hr = file->SaveWith(ToBstr(path).GetBSTR(), flags);
          else
            hr = ds->Save(ToBstr(path).GetBSTR());
        }
        // Read before the end of the operation swallows it.
        if (SUCCEEDED(hr) && options.keyAtEnd) *options.keyAtEnd = app_.progress.settle();
      }
      if (hr != KS_E_FILE_CHANGED) break;
      // The file on disk is another program's version: replaced only when
      // the user says so, and only in the version asked about (a newer one
      // is asked about again); the autosave never replaces it.
      facts.version = TargetVersion::kChanged;
      if (status_) status_->hideProgress();
      const QString changed =
          QStringLiteral("Файл %1 изменён другой программой после открытия.").arg(QDir::toNativeSeparators(path));
      if (DecideWrite(facts).outcome == WriteOutcome::kTellChanged) {
        if (!std::exchange(changedTold_, true))
          app_.prompt.message(changed + " Регистр не сохранен автоматически: команда \"Сохранить\" спросит, "
                                        "заменить ли этот файл.",
                              toolkit::MessageKind::Warning);
        break;
      }
      if (kind == FileWrite::Copy) {
        if (app_.prompt.ask(changed + " Заменить его?", toolkit::Buttons::YesNo) != toolkit::Answer::Yes) break;
      } else {
        const toolkit::Answer answer =
            app_.prompt.ask(changed + QStringLiteral(" Заменить его?\n\n«Да» - заменить этот файл, «Нет» - сохранить "
                                                     "регистр в другой файл, «Отмена» - не сохранять."),
                            toolkit::Buttons::YesNoCancel);
        if (answer != toolkit::Answer::Yes) {
          elsewhere = answer == toolkit::Answer::No;
          break;
        }
      }
      flags = KS_SAVE_REPLACE_CHANGED;
    }
  }
  if (hr != S_OK && hr != KS_S_NOT_CONFIRMED) {
    if (options.rename) ds->SetName(ToBstr(oldName).GetBSTR());
    const bool stopped = app_.progress.aborted();
    if (options.stopped) *options.stopped = stopped;
    if (stopped) {
      showStatus(STATUS_ABORTED);
    } else {
      // A file changed on disk was asked about (or told) already.
      if (hr != KS_E_FILE_CHANGED)
        app_.prompt.message(SaveFailureText(ds, path, hr, options.failureHeading), toolkit::MessageKind::Error);
      showStatus(STATUS_CLEAR);
      notSaved();
    }
    if (status_) status_->hideProgress();
    back.reset();
    return elsewhere && saveAs();
  }
  if (ofRegister) {
    usersModified_ = false;
    changedTold_ = false;
    // The file saved is this program's now (the mark of a file saved to
    // before goes).
    if (!own) {
      mark_ = std::move(claimed);
      readOnly_ = false;
      readOnlyHolder_.reset();
    }
    // The form just saved: the one of the mode shown.
    savedCardForm_ = IsCardEntryPeriodFormula(StoredPeriodFormula(ds));
    filedPeriod_ = ReadPeriodContexts(ds);
    filedFor_ = Period{app_.periodStart, app_.periodEnd};
    app_.recentFiles = AddRecentFile(app_.recentFiles, QFileInfo(path).absoluteFilePath());
  }
  if (status_) status_->hideProgress();
  if (ofRegister) showStatus(STATUS_SAVED);
  if (hr == KS_S_NOT_CONFIRMED) app_.prompt.message(NotConfirmedText(ds, path), toolkit::MessageKind::Warning);
  return true;
}

bool RegisterDocument::loadHelpers(const QString& dataFolder, const QString& programFolder) {
  if (helpers_) return true;
  if (!app_.session) return false;
  for (const QString& folder : {dataFolder, programFolder}) {
    const QString path = QDir(folder).filePath("Helpers.ks");
    if (folder.isEmpty() || !QFileInfo(path).isFile()) continue;
    ComPtr<IKSDataset> ds;
    if (app_.session->AddDataset(ToBstr("Справочники Fenmoor").GetBSTR(), ds.Put()) != S_OK || !ds) break;
    ds->SetBootSize(app_.settings.bootSize);
    HRESULT hr;
    {
      DatasetProgressScope events(ds.Get(), status_);
      hr = ds->Load(ToBstr(path).GetBSTR());
    }
    if (hr != S_OK) {
      removeFromSession(ds.Get());
      continue;
    }
    ComPtr<IKSMatrix> m;
    if (ds->GetMatrix(RegisterCodes::MATRIX_PATIENTS, m.Put()) == S_OK && m) {
      // 26: the territory codes, a variable of the dictionaries dataset only.
      for (LONG code : {RegisterCodes::PAT_SETTLEMENT, RegisterCodes::PAT_DISTRICT, LONG{26}}) {
        ComPtr<IKSVariable> v;
        if (m->GetVariable(code, v.Put()) == S_OK && v) v->SetType(VT_SELECT | VT_STRING);
      }
    }
    helpers_ = ds;
    return true;
  }
  app_.prompt.message("Не удалось загрузить Helpers.ks. Справочники регистра недоступны.",
                      toolkit::MessageKind::Warning);
  return false;
}

bool RegisterDocument::computeObservationPeriod(ProgressTarget* progress) {
  const QDate today = QDate::currentDate();  // local time: the user's today
  bool future = false;
  const Period p = ComputePeriod(dataset_.Get(), {app_.periodStart, app_.periodEnd}, today.year(), &future, progress);
  app_.periodStart = p.start;
  app_.periodEnd = p.end;
  app_.defFillDate = today.toString("dd.MM.yyyy");
  if (!future || !dataset_) return false;
  app_.prompt.message(
      "В регистре обнаружена информация по году наблюдения превышающему текущий. Этот год не может входить в "
      "период наблюдения. Для исправления ситуации рекомендуется воспользоваться пунктом меню "
      "\"Сервис-Корректировка года наблюдения\".",
      toolkit::MessageKind::Warning);
  return true;
}

void RegisterDocument::calcObservationPeriod(bool recalculate, ProgressTarget* progress) {
  if (computeObservationPeriod(progress)) recalculate = true;
  if (recalculate) recalcPeriodContexts(!(cardEntryCurrent && cardEntryCurrent()));
  if (periodChanged) periodChanged();
}

bool RegisterDocument::recalcPeriodContexts(bool otherModes, bool announce) {
  if (!dataset_) return true;
  const Period p{app_.periodStart, app_.periodEnd};
  HRESULT hr = E_FAIL;
  bool changed = false;
  const StatusLine::Shown before = status_ ? status_->shown() : StatusLine::Shown{};
  {
    toolkit::BusyScope busy(app_.progress);
    DatasetProgressScope events(dataset_.Get(), status_);
    hr = ApplyPeriodContexts(dataset_.Get(), p, !otherModes, &changed);
  }
  const bool ok = hr == S_OK;
  if (!ok) app_.prompt.message("Ошибка при пересчете выборки \"Период наблюдения\"", toolkit::MessageKind::Error);
  if (status_) status_->hideProgress();
  // Contexts that held the period already changed nothing the views show;
  // the line shows again what it showed before the recalculation.
  if (!announce || (ok && !changed)) {
    if (status_) status_->showAgain(before);
    return ok;
  }
  showStatus(STATUS_READY);
  app_.hub.send(HINT_PERIOD_CHANGED);
  return ok;
}

QString RegisterDocument::title() const {
  if (!dataset_) return {};
  const QString source = SourceFileName(dataset_.Get());
  return source.isEmpty() ? datasetName() : source;
}

QString RegisterDocument::datasetName() const { return DatasetName(dataset_.Get()); }

QString RegisterDocument::aboutName() const {
  QString name = datasetName();
  if (!name.isEmpty() || !dataset_) return name;
  return SourceFileName(dataset_.Get());
}

long RegisterDocument::cardCount() const {
  if (!dataset_) return 0;
  ComPtr<IKSMatrix> patients;
  if (dataset_->GetMatrix(RegisterCodes::MATRIX_PATIENTS, patients.Put()) != S_OK || !patients) return 0;
  LONG n = 0;
  if (FAILED(patients->GetRecordsCount(&n))) return 0;
  return n;
}

}  // namespace shell
