#include "document/register_commands.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <optional>

#include "com/bstr.h"
#include "common/commands.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/document_services.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "ks_client/dataset_events.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "schema/schema.h"
#include "server_link/server_errors.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/view_hints.h"

namespace shell {

namespace {

constexpr LONG kPatients = RegisterCodes::MATRIX_PATIENTS;
constexpr LONG kDynamics = RegisterCodes::MATRIX_DYNAMICS;
constexpr LONG kContextPeriod = RegisterCodes::CONTEXT_PERIOD;

const char kNoRegister[] = "Glebe не создан или не загружен";
const char kOwnFileRefused[] =
    "Копию нельзя сохранить в файл самого регистра. Выберите другое имя файла.";

// A path as the data server takes it: absolute, ".ks" appended when the
// last component has no ".".
QString Normalised(const QString& path) {
  QFileInfo info(path);
  QString full = info.absoluteFilePath();
  if (!info.fileName().contains('.')) full += ".ks";
  return QDir::cleanPath(full);
}

QString Canonical(const QString& path) {
  const QFileInfo info(Normalised(path));
  if (info.exists()) return info.canonicalFilePath();
  const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  return (folder.isEmpty() ? info.absolutePath() : folder) + "/" + info.fileName();
}

bool IsEmptyVariant(const VARIANT& v) { return v.vt == VT_EMPTY || v.vt == VT_NULL; }

std::optional<LONG> AsLong(const VARIANT& v) {
  if (IsEmptyVariant(v)) return std::nullopt;
  if (v.vt == VT_I4) return v.lVal;
  _variant_t converted;
  if (FAILED(VariantChangeType(&converted, &v, 0, VT_I4))) return std::nullopt;
  return converted.lVal;
}

}  // namespace

// --- Helpers without prompts -------------------------------------------------

HRESULT RemoveUnusedValues(IKSDataset* dataset) {
  if (!dataset) return E_POINTER;
  ComPtr<IKSMatrix> patients;
  HRESULT hr = dataset->GetMatrix(kPatients, patients.Put());
  if (hr != S_OK || !patients) return FAILED(hr) ? hr : KS_E_NULL_OBJECT;
  ComPtr<IKSVariable> v;
  hr = patients->GetFirstVariable(v.Put());
  while (hr == S_OK && v) {
    LONG code = 0;
    v->GetCode(&code);
    // Kept: codes 2-5 and 9-25.
    const bool kept = (code >= RegisterCodes::PAT_INSTITUTION_OKPO && code <= RegisterCodes::PAT_REGISTER_NUMBER) ||
                      (code >= RegisterCodes::PAT_SEX && code <= RegisterCodes::PAT_DYNAMICS);
    if (!kept) {
      const HRESULT removed = v->RemoveNotUsedValues();
      if (FAILED(removed)) return removed;
    }
    v = nullptr;
    hr = patients->GetNextVariable(v.Put());
  }
  return FAILED(hr) ? hr : S_OK;
}

// The dictionaries dataset keeps the drug matrices in the register's layout.
PackingMap ReadPackings(IKSDataset* helpers, LONG matrix) {
  PackingMap map;
  ComPtr<IKSMatrix> m;
  if (helpers->GetMatrix(matrix, m.Put()) != S_OK || !m) return map;
  ComPtr<IKSContextManager> contexts;
  if (m->GetContextManager(contexts.Put()) == S_OK && contexts) KS_CHECK(contexts->SetUniversalContext());
  ComPtr<IKSVariable> name, packing;
  if (m->GetVariable(RegisterCodes::DRUG_NAME, name.Put()) != S_OK || !name) return map;
  if (m->GetVariable(RegisterCodes::DRUG_PACKING, packing.Put()) != S_OK || !packing) return map;
  const LONG n = ks_client::RecordCount(m.Get());
  for (LONG r = 1; r <= n; ++r) {
    _variant_t code;
    KS_CHECK(name->GetDataByIndex(r, 1, &code));
    const std::optional<LONG> c = AsLong(code);
    if (!c) continue;
    _variant_t value;
    KS_CHECK(packing->GetDataByIndex(r, 1, &value));
    map[*c] = value;  // a later record with the same name wins
  }
  return map;
}

long FillPackings(IKSDataset* dataset, IKSDataset* helpers, const std::function<void()>& step) {
  struct Kind {
    ComPtr<IKSVariable> link;     // variable of matrix 2
    ComPtr<IKSMatrix> vector;     // matrix 14 or 15
    ComPtr<IKSVariable> date;     // variable 1: fill date
    ComPtr<IKSVariable> name;     // variable 3
    ComPtr<IKSVariable> dose;     // variable 4
    ComPtr<IKSVariable> packing;  // variable 5
    PackingMap map;
    bool unique = false;     // the matrix keeps equal records once
    bool separated = false;  // ... and that rule is off while records change
  };
  ComPtr<IKSMatrix> dynamics = ks_client::Matrix(dataset, kDynamics);
  std::vector<Kind> kinds;
  for (auto [linkCode, matrix] : {std::pair<LONG, LONG>{RegisterCodes::DYN_TABLETS, RegisterCodes::MATRIX_TABLETS},
                                  {RegisterCodes::DYN_INSULINS, RegisterCodes::MATRIX_INSULINS}}) {
    Kind k;
    k.map = ReadPackings(helpers, matrix);
    if (k.map.empty()) continue;
    k.link = ks_client::Variable(dynamics.Get(), linkCode);
    KS_CHECK_OK(k.link->GetVectorMatrix(k.vector.Put()));
    if (!k.vector) ks_client::Raise(KS_E_BROKEN_LINK, {}, __FILE__, __LINE__);
    k.date = ks_client::Variable(k.vector.Get(), RegisterCodes::ENTRY_DATE);
    k.name = ks_client::Variable(k.vector.Get(), RegisterCodes::DRUG_NAME);
    k.dose = ks_client::Variable(k.vector.Get(), RegisterCodes::DRUG_DOSE);
    k.packing = ks_client::Variable(k.vector.Get(), RegisterCodes::DRUG_PACKING);
    LONG flags = 0;
    KS_CHECK(k.vector->GetFlags(&flags));
    k.unique = (flags & MF_UNIQUE_RECORD) != 0;
    kinds.push_back(std::move(k));
  }
  // The rule of equal records is back on every way out; turning it on
  // merges the records that became equal, with their references.
  struct Restore {
    std::vector<Kind>& kinds;
    ~Restore() {
      for (Kind& k : kinds)
        if (k.separated) k.vector->SetFlags(MF_UNIQUE_RECORD);
    }
  } restore{kinds};

  // The packing the entry record should hold, or null when its name has
  // none in the dictionaries. The name is read by its code, whatever else
  // the entry holds.
  auto wantedFor = [](Kind& k, LONG record) -> const _variant_t* {
    _variant_t nameCode;
    KS_CHECK(k.name->GetData(record, &nameCode));
    const std::optional<LONG> code = AsLong(nameCode);
    if (!code) return nullptr;
    const auto found = k.map.find(*code);
    if (found == k.map.end()) return nullptr;
    _variant_t current;
    KS_CHECK(k.packing->GetData(record, &current));
    return ks_client::SameValue(current, found->second) ? nullptr : &found->second;
  };
  auto isReference = [](Kind& k, LONG record) {
    _variant_t date, dose;
    KS_CHECK(k.date->GetData(record, &date));
    KS_CHECK(k.dose->GetData(record, &dose));
    return IsEmptyVariant(date) && IsEmptyVariant(dose);
  };

  // Entries are records shared by every yearly record that holds an equal
  // entry, and every one of them gets the same packing (it depends on the
  // name alone). So the walk changes each shared record once, in place,
  // with the rule of equal records off, and turning the rule on again
  // merges the records that became equal: the register ends as the
  // entry-by-entry rewrite through the yearly records leaves it, without
  // renumbering the matrix for each entry.
  // Entries without fill date and dose may share one of the fixed reference
  // records, which must keep their packing: those are rewritten through
  // their yearly records afterwards, with the rule on again.
  const LONG n = ks_client::RecordCount(dynamics.Get());
  long changed = 0;
  std::vector<std::vector<LONG>> pending(kinds.size());
  auto walk = [&](std::size_t kind, LONG i, bool references) {
    Kind& k = kinds[kind];
    LONG count = 0;
    KS_CHECK(k.link->GetDataCount(i, &count));
    for (LONG d = count; d >= 1; --d) {
      _variant_t ref;
      KS_CHECK(k.link->GetDataByIndex(i, d, &ref));
      const std::optional<LONG> record = AsLong(ref);
      if (!record) continue;
      const _variant_t* wanted = wantedFor(k, *record);
      if (!wanted) continue;
      if (isReference(k, *record)) {
        if (!references) {
          if (pending[kind].empty() || pending[kind].back() != i) pending[kind].push_back(i);
          continue;
        }
        ComPtr<IKSRecord> entry;
        KS_CHECK_OK(k.link->GetVectorRecord(i, d, entry.Put()));
        KS_CHECK_OK(entry->SetData(RegisterCodes::DRUG_PACKING, *wanted));
        KS_CHECK_OK(k.link->SetVectorRecord(i, entry.Get()));
        ++changed;
      } else if (!references) {
        if (k.unique && !k.separated) {
          KS_CHECK_OK(k.vector->ResetFlags(MF_UNIQUE_RECORD));
          k.separated = true;
        }
        KS_CHECK_OK(k.packing->SetData(*record, *wanted));
        ++changed;
      }
    }
  };
  for (LONG i = 1; i <= n; ++i) {
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) walk(kind, i, false);
    if (step) step();
  }
  for (Kind& k : kinds) {
    if (!k.separated) continue;
    k.separated = false;
    KS_CHECK_OK(k.vector->SetFlags(MF_UNIQUE_RECORD));
  }
  for (std::size_t kind = 0; kind < kinds.size(); ++kind)
    for (LONG i : pending[kind]) walk(kind, i, true);
  return changed;
}

std::vector<SelectionContext> SelectionContexts(IKSDataset* dataset) {
  std::vector<SelectionContext> out;
  ComPtr<IKSMatrix> patients;
  ComPtr<IKSContextManager> contexts;
  if (!dataset || dataset->GetMatrix(kPatients, patients.Put()) != S_OK || !patients ||
      patients->GetContextManager(contexts.Put()) != S_OK || !contexts)
    return out;
  LONG code = 0, flags = 0;
  BSTR name = nullptr, formula = nullptr;
  HRESULT hr = contexts->GetFirstContextInCurrent(&code, &name, &formula, &flags, nullptr);
  while (hr == S_OK) {
    out.push_back({static_cast<long>(code), FromBstr(name), (flags & CMF_INCURRENT_AND) != 0});
    SysFreeString(name);
    SysFreeString(formula);
    name = formula = nullptr;
    hr = contexts->GetNextContextInCurrent(&code, &name, &formula, &flags, nullptr);
  }
  SysFreeString(name);
  SysFreeString(formula);
  return out;
}

QString SelectionCaption(IKSDataset* dataset) {
  const QString whole = QStringLiteral("Выборка: Вся база данных");
  if (!dataset) return whole;
  ComPtr<IKSMatrix> patients;
  ComPtr<IKSContextManager> contexts;
  if (dataset->GetMatrix(kPatients, patients.Put()) != S_OK || !patients) return whole;
  if (patients->GetContextManager(contexts.Put()) != S_OK || !contexts) return whole;
  LONG inCurrent = 0;
  contexts->GetContextCountInCurrent(&inCurrent);
  if (inCurrent < 2) return whole;
  QString caption = QStringLiteral("Выборка: ");
  bool first = true;
  for (const SelectionContext& c : SelectionContexts(dataset)) {
    // The period holds for every selection; the caption names the
    // selections, wherever the period stands among them.
    if (c.code == kContextPeriod) continue;
    if (!first) caption += c.andJoin ? QStringLiteral(" (И) ") : QStringLiteral(" (ИЛИ) ");
    caption += c.name;
    first = false;
  }
  return caption;
}

bool SameRegisterFile(const QString& a, const QString& b) {
  if (a.isEmpty() || b.isEmpty()) return false;
  return Canonical(a) == Canonical(b);
}

// --- The commands ------------------------------------------------------------

QString RegisterCommands::CopyPath(const QString& source, const QString& prefix) {
  const qsizetype slash = source.lastIndexOf('/');
  return source.left(slash + 1) + prefix + source.mid(slash + 1);
}

QString RegisterCommands::BackupPrefix() {
  // The date of today (local time) as "%B %d, %Y" with the Russian month in
  // the case of a date ("декабря 15, 2026"), whatever the process locale.
  const QDate today = QDate::currentDate();
  const QString month = QLocale(QLocale::Russian).monthName(today.month(), QLocale::LongFormat);
  return QStringLiteral("Копия от %1 %2, %3 - ").arg(month).arg(today.day(), 2, 10, QChar('0')).arg(today.year());
}

bool RegisterCommands::run(int id) {
  switch (id) {
    case ID_SAVE_SELECTION:
      saveSelection();
      return true;
    case ID_DEPERSONALIZE:
      depersonalize();
      return true;
    case ID_SAVE_CURRENT_CARD:
      saveCurrentCard();
      return true;
    case ID_FILL_PACKING:
      fillPacking();
      return true;
    case ID_CORRECT_YEARS:
      correctYears();
      return true;
    default:
      return false;
  }
}

bool RegisterCommands::allowed(int id) const {
  CommandContext c;
  c.rights = app_.document ? app_.document->userRights() : RIGHTS_ADMIN;
  c.currentMode = currentMode ? currentMode() : MODE_NONE;
  c.registerOpen = app_.document && app_.document->isOpen();
  if (CommandAllowed(id, c)) return true;
  // Refused for the user's rights: the message says why.
  if (const QString why = RightsRefusal(id, c); !why.isEmpty()) app_.prompt.message(why);
  return false;
}

QString RegisterCommands::sourceFile() const {
  return app_.document ? SourceFileName(app_.document->dataset()) : QString();
}

void RegisterCommands::showStatus(int code, const QString& text) {
  if (status_) status_->showStatus(code, text);
}

bool RegisterCommands::writeCopy(IKSDataset* dataset, const QString& path, const QString& heading, bool* stopped) {
  RegisterDocument::WriteOptions options;
  options.dataset = dataset;
  options.failureHeading = heading;
  options.stopped = stopped;
  return app_.document->writeFile(path, FileWrite::Copy, options);
}

bool RegisterCommands::refuseOwnFile(const QString& target, const QString& source) {
  if (!SameRegisterFile(target, source)) return false;
  app_.prompt.message(QString::fromUtf8(kOwnFileRefused), toolkit::MessageKind::Error);
  return true;
}

bool RegisterCommands::savedToOwnFile(bool* keyAtEnd) {
  RegisterDocument& doc = *app_.document;
  *keyAtEnd = false;
  if (doc.hasFile() && !doc.isModified()) return true;
  return doc.save(keyAtEnd);
}

bool RegisterCommands::reloadSource(const QString& source) {
  RegisterDocument& doc = *app_.document;
  // The register in memory was changed for the copy: it goes without the
  // save question, so it can never be written over its own file.
  doc.closeRegister();
  bool ok = false;
  if (!source.isEmpty()) ok = doc.loadRegister(source, status_, false);
  doc.setNoDefaultFolder(false);
  if (titleChanged) titleChanged();
  return ok;
}

bool RegisterCommands::saveSelection() {
  RegisterDocument* doc = app_.document.get();
  if (!doc || !doc->isOpen() || !allowed(ID_SAVE_SELECTION)) return false;
  const QString target = doc->promptFileName({}, 1, false);
  if (target.isEmpty()) return false;
  if (refuseOwnFile(target, sourceFile()) || doc->refuseCopyTarget(target)) return false;
  // The register is saved to its own file first (when it has changes or no
  // file): the cards outside the selection are then in that file, which is
  // loaded again afterwards.
  bool keyAtEnd = false;
  if (!savedToOwnFile(&keyAtEnd)) return false;
  if (titleChanged) titleChanged();
  // Ctrl+Break pressed as that save ended stops the command there: the
  // register is saved and stays as it is.
  if (keyAtEnd) {
    showStatus(STATUS_ABORTED);
    return false;
  }
  const QString source = sourceFile();
  if (source.isEmpty() || refuseOwnFile(target, source)) return false;

  // Busy until the register is loaded again: the autosave (which could
  // otherwise fire while a message is shown) never saves the reduced
  // register.
  toolkit::BusyScope busy(app_.progress);
  IKSDataset* ds = doc->dataset();
  HRESULT hr = S_OK;
  // The abort keys, also those read in a part of the removal whose own
  // progress range has cleared the abort flag since.
  bool keyRead = false;
  {
    DatasetProgressScope events(ds, status_);
    toolkit::ServerAbortableScope abortable(app_.progress, [&keyRead] { keyRead = true; });
    ComPtr<IKSMatrix> patients;
    hr = ds->GetMatrix(kPatients, patients.Put());
    if (hr == S_OK && !patients) hr = KS_E_NULL_OBJECT;
    // The register in memory is dropped after the command in any case, so
    // the removal may stop at any step, leaving the records half removed.
    if (hr == S_OK) hr = patients->RemoveRecords(MF_REMOVE_OUT_CONTEXT | MF_REMOVE_DISCARD_ON_ABORT);
    if (hr == S_OK) hr = RemoveUnusedValues(ds);
    // A key read where the removal did not stop for it (a part of it that
    // runs a progress of its own, such as the recalculation of the
    // selection) stops the command before the save.
    if (hr == S_OK && keyRead) hr = KS_E_ABORTED;
  }
  if (hr == S_OK) {
    // The write tells its own refusal, failure or stop.
    bool stopped = false;
    if (writeCopy(ds, target, QStringLiteral("Ошибка при сохранении выборки."), &stopped)) {
      reloadSource(source);
      showStatus(STATUS_SAVED);
      return true;
    }
    // Told at once; the load that follows moves the bar under it.
    if (stopped && status_) status_->tellStopped();
    reloadSource(source);
    return false;
  }
  const bool aborted = app_.progress.aborted() || (keyRead && hr == KS_E_ABORTED);
  if (status_) status_->hideProgress();
  if (aborted) {
    // Told at once; the load that follows moves the bar under it.
    if (status_)
      status_->tellStopped();
    else
      showStatus(STATUS_ABORTED);
  } else {
    app_.prompt.message(SaveFailureText(ds, target, hr, QStringLiteral("Ошибка при сохранении выборки.")),
                        toolkit::MessageKind::Error);
    showStatus(STATUS_CLEAR);
  }
  // The register without the cards outside the selection is never kept.
  reloadSource(source);
  return false;
}

bool RegisterCommands::depersonalize() {
  RegisterDocument* doc = app_.document.get();
  if (!doc) return false;
  if (!doc->isOpen()) {
    app_.prompt.message(QString::fromUtf8(kNoRegister));
    return false;
  }
  if (!allowed(ID_DEPERSONALIZE)) return false;
  if (app_.prompt.ask("Вы уверены, что хотите создать деперсонифицированную копию вашего регистра?",
                      toolkit::Buttons::YesNo) != toolkit::Answer::Yes)
    return false;
  // The register is saved to its own file first; without that save the
  // register's unsaved changes would be lost when it is loaded again.
  bool keyAtEnd = false;
  if (!savedToOwnFile(&keyAtEnd)) return false;
  if (titleChanged) titleChanged();
  if (keyAtEnd) {
    showStatus(STATUS_ABORTED);
    return false;
  }
  const QString source = sourceFile();
  if (source.isEmpty()) return false;

  // Busy until the register is loaded again: the autosave (which could
  // otherwise fire while a message or the file dialog is shown) never saves
  // the depersonalised data over the register.
  toolkit::BusyScope busy(app_.progress);
  IKSDataset* ds = doc->dataset();
  HRESULT hr = S_OK;
  long n = 0;
  {
    n = doc->cardCount();
    showStatus(STATUS_CLEAR, QStringLiteral("Деперсонификация..."));
    if (status_) status_->setProgressRange(0, static_cast<int>(n));
    ComPtr<IKSMatrix> patients;
    hr = ds->GetMatrix(kPatients, patients.Put());
    ComPtr<IKSVariable> surname, name, patronymic, telephone, street;
    if (hr == S_OK) hr = patients->GetVariable(RegisterCodes::PAT_SURNAME, surname.Put());
    if (hr == S_OK) hr = patients->GetVariable(RegisterCodes::PAT_FIRST_NAME, name.Put());
    if (hr == S_OK) hr = patients->GetVariable(RegisterCodes::PAT_PATRONYMIC, patronymic.Put());
    if (hr == S_OK) hr = patients->GetVariable(RegisterCodes::PAT_PHONE, telephone.Put());
    if (hr == S_OK) hr = patients->GetVariable(RegisterCodes::PAT_STREET_ADDRESS, street.Put());
    for (long i = 1; hr == S_OK && i <= n; ++i) {
      hr = surname->SetDataByValue(i, _variant_t(ToBstr(QStringLiteral("Фамилия %1").arg(i))));
      if (hr == S_OK) hr = name->SetDataByValue(i, _variant_t(ToBstr(QStringLiteral("Имя %1").arg(i))));
      // The patronymic names the person as well as the name does.
      if (hr == S_OK) hr = patronymic->DataClear(i);
      if (hr == S_OK) hr = telephone->DataClear(i);
      if (hr == S_OK) hr = street->DataClear(i);
      if (status_) status_->stepProgress();
    }
    for (IKSVariable* v : {surname.Get(), name.Get(), patronymic.Get()})
      if (hr == S_OK) hr = v->RemoveNotUsedValues();
    showStatus(STATUS_CLEAR);
    if (status_) status_->hideProgress();
  }
  if (hr != S_OK) {
    app_.prompt.message("Ошибка при деперсонификации. " + GetServerErrorText(hr), toolkit::MessageKind::Error);
    reloadSource(source);
    return false;
  }
  app_.prompt.message(QStringLiteral("Деперсонификация закончена. Исправлено %1 карт.").arg(n));
  app_.hub.send(HINT_REGISTER_LOADED);

  const QString oldName = DatasetName(ds);
  const QString copy = CopyPath(source, QStringLiteral("Деперсонифицированный - "));
  ds->SetName(ToBstr(copy).GetBSTR());
  doc->setNoDefaultFolder(true);
  const QString target = doc->promptFileName(doc->datasetName(), 1, false);
  bool written = false;
  if (!target.isEmpty() && !refuseOwnFile(target, source) && !doc->refuseCopyTarget(target)) {
    hr = ds->SetName(ToBstr(target).GetBSTR());
    if (hr == S_OK) {
      written = writeCopy(ds, target, QStringLiteral("Ошибка при сохранении."));
      if (written) showStatus(STATUS_SAVED);
    } else {
      app_.prompt.message(SaveFailureText(ds, target, hr), toolkit::MessageKind::Error);
      showStatus(STATUS_CLEAR);
    }
  }
  ds->SetName(ToBstr(oldName).GetBSTR());
  // The depersonalised data in memory are dropped; the register's file is
  // loaded again.
  reloadSource(source);
  return written;
}

bool RegisterCommands::saveCurrentCard() {
  RegisterDocument* doc = app_.document.get();
  if (!doc || !doc->isOpen() || !allowed(ID_SAVE_CURRENT_CARD)) return false;
  CardEntryServices* card = cardEntry ? cardEntry() : nullptr;
  const int current = card ? card->currentCardNumber() : 0;
  if (current <= 0) return false;  // no card shown: nothing to save
  QString proposed;
  {
    _variant_t surname = card->cardValue(kPatients, RegisterCodes::PAT_SURNAME);
    if (surname.vt == VT_BSTR) proposed = FromBstr(surname.bstrVal).trimmed();
  }
  const QString target = doc->promptFileName(proposed, 1, false);
  if (target.isEmpty()) return false;
  // The one-card register never replaces the register's own file.
  if (refuseOwnFile(target, sourceFile()) || doc->refuseCopyTarget(target)) return false;
  toolkit::BusyScope busy(app_.progress);
  card->commitGrids();

  IKSDataset* ds = doc->dataset();
  const QString name = doc->datasetName() + QStringLiteral("(Документ %1)").arg(current);
  ComPtr<IKSDataset> single;
  HRESULT hr = app_.session ? app_.session->AddDataset(ToBstr(name).GetBSTR(), single.Put()) : E_POINTER;
  if (hr == S_OK && !single) hr = E_OUTOFMEMORY;
  if (hr == S_OK) {
    try {
      schema::BuildStandardSchema(single.Get(), doc->helpers(), nullptr);
      schema::DefineComputedIndicators(single.Get());
    } catch (const _com_error& e) {
      hr = e.Error();
    }
  }
  if (hr == S_OK) {
    ComPtr<IKSMatrix> from, to;
    hr = ds->GetMatrix(kPatients, from.Put());
    if (hr == S_OK) hr = single->GetMatrix(kPatients, to.Put());
    if (hr == S_OK && (!from || !to)) hr = KS_E_NULL_OBJECT;
    LONG index = 0;
    if (hr == S_OK) hr = to->CopyRecord(from.Get(), current, &index);
  }
  if (hr == S_OK) {
    // The period contexts of the register go with the card.
    for (LONG matrix : {kDynamics, kPatients}) {
      ComPtr<IKSMatrix> from, to;
      ComPtr<IKSContextManager> fromContexts, toContexts;
      if (ds->GetMatrix(matrix, from.Put()) != S_OK || !from || from->GetContextManager(fromContexts.Put()) != S_OK ||
          !fromContexts)
        continue;
      if (single->GetMatrix(matrix, to.Put()) != S_OK || !to || to->GetContextManager(toContexts.Put()) != S_OK ||
          !toContexts)
        continue;
      BSTR cname = nullptr, formula = nullptr;
      LONG flags = 0;
      if (fromContexts->GetContext(kContextPeriod, &cname, &formula, &flags, nullptr) == S_OK && formula)
        toContexts->ChangeContext(kContextPeriod, nullptr, formula, nullptr);
      SysFreeString(cname);
      SysFreeString(formula);
    }
  }
  bool written = false;
  if (hr == S_OK) {
    // The write tells its own refusal or failure.
    written = writeCopy(single.Get(), target, QStringLiteral("Ошибка при сохранении одного документа."));
  } else {
    app_.prompt.message(
        SaveFailureText(single.Get(), target, hr, QStringLiteral("Ошибка при сохранении одного документа.")),
        toolkit::MessageKind::Error);
  }
  if (single && app_.session) app_.session->RemoveDataset(single.Get());
  if (status_) status_->hideProgress();
  if (written || !app_.progress.aborted()) showStatus(written ? STATUS_READY : STATUS_CLEAR);
  return written;
}

bool RegisterCommands::fillPacking() {
  RegisterDocument* doc = app_.document.get();
  if (!doc || !doc->isOpen() || !allowed(ID_FILL_PACKING)) return false;
  if (!doc->helpers()) {
    app_.prompt.message("Заполнение невозможно - справочник отсутствует!", toolkit::MessageKind::Warning);
    return false;
  }
  toolkit::BusyScope busy(app_.progress);
  bool ok = true;
  try {
    const LONG n = ks_client::RecordCount(ks_client::Matrix(doc->dataset(), kDynamics).Get());
    showStatus(STATUS_LOADING_OLD, QStringLiteral("Заполнение значений упаковки"));
    if (status_) status_->setProgressRange(0, static_cast<int>(n));
    FillPackings(doc->dataset(), doc->helpers(), [this] {
      if (status_) status_->stepProgress();
    });
  } catch (const _com_error& e) {
    ok = false;
    app_.prompt.message("Ошибка при заполнении значений упаковки. " + GetServerErrorText(e.Error()),
                        toolkit::MessageKind::Error);
  }
  showStatus(STATUS_LOADING_OLD, QStringLiteral("Готов к работе"));
  if (status_) status_->hideProgress();
  return ok;
}

bool RegisterCommands::correctYears() {
  RegisterDocument* doc = app_.document.get();
  if (!doc) return false;
  if (!doc->isOpen()) {
    app_.prompt.message(QString::fromUtf8(kNoRegister));
    return false;
  }
  if (!allowed(ID_CORRECT_YEARS)) return false;
  CardEntryDialogs* dialogs = cardDialogs ? cardDialogs() : nullptr;
  if (!dialogs) {
    app_.prompt.message(NotAvailableText());
    return false;
  }
  if (app_.prompt.ask("Корректировка года наблюдения может привести к порче данных!\nПеред проведением корректировки "
                      "будет созданая резервная копия.\nВы уверены, что хотите провести корректировку?",
                      toolkit::Buttons::YesNo) != toolkit::Answer::Yes)
    return false;
  // The correction keeps the register in its own file: not while that file
  // may not be written (a register open for reading only, a file another
  // program has).
  if (const QString held = doc->ownFileRefusal(); !held.isEmpty()) {
    app_.prompt.message(held + QStringLiteral(" Корректировка года наблюдения сохраняет регистр в его файл и поэтому "
                                              "невозможна: сохраните регистр в другой файл (\"Сохранить как...\") "
                                              "и проведите корректировку в нем."),
                        toolkit::MessageKind::Warning);
    return false;
  }
  // A register that has no file yet gets one first: the backup is named
  // after it and the register keeps it.
  if (!doc->hasFile()) {
    if (!doc->save()) return false;
    if (titleChanged) titleChanged();
  }
  IKSDataset* ds = doc->dataset();
  const QString source = sourceFile();
  if (source.isEmpty()) return false;
  const QString oldName = DatasetName(ds);

  // The backup. Without it the correction does not run. Busy until the
  // register has its own file again.
  std::optional<toolkit::BusyScope> busy(std::in_place, app_.progress);
  ds->SetName(ToBstr(CopyPath(source, BackupPrefix())).GetBSTR());
  doc->setNoDefaultFolder(true);
  const QString target = doc->promptFileName(doc->datasetName(), 1, false);
  bool backedUp = false;
  if (!target.isEmpty() && !refuseOwnFile(target, source) && !doc->refuseCopyTarget(target)) {
    const HRESULT hr = ds->SetName(ToBstr(target).GetBSTR());
    if (hr == S_OK)
      backedUp = writeCopy(ds, target, QStringLiteral("Ошибка при сохранении."));
    else
      app_.prompt.message(SaveFailureText(ds, target, hr), toolkit::MessageKind::Error);
  }
  if (!backedUp) {
    ds->SetName(ToBstr(oldName).GetBSTR());
    doc->setNoDefaultFolder(false);
    return false;
  }

  // The register keeps its own file, through the register's own save: its
  // mark, and its version, which another program may have changed since
  // it was loaded (asked about).
  const HRESULT named = ds->SetName(ToBstr(oldName.isEmpty() ? source : oldName).GetBSTR());
  RegisterDocument::WriteOptions options;
  const bool saved = named == S_OK && doc->writeFile(source, FileWrite::Save, options);
  doc->setNoDefaultFolder(false);
  if (titleChanged) titleChanged();
  if (!saved) {
    // The correction does not run on a register that is not in a file of
    // its own (it keeps the backup's name until it is saved).
    if (named != S_OK) {
      app_.prompt.message(SaveFailureText(ds, source, named), toolkit::MessageKind::Error);
      showStatus(STATUS_CLEAR);
    }
    return false;
  }
  busy.reset();
  dialogs->runYearCorrection();
  return true;
}

bool RegisterCommands::recalcSelection(QString* caption, long* inSelection, long* total) {
  RegisterDocument* doc = app_.document.get();
  if (!doc || !doc->isOpen()) return false;
  IKSDataset* ds = doc->dataset();
  bool ok = true;
  {
    toolkit::BusyScope busy(app_.progress);
    toolkit::NoAbortCheckScope noAbort(app_.progress);
    DatasetProgressScope events(ds, status_);
    toolkit::ServerAbortableScope abortable(app_.progress);
    for (LONG matrix : {kDynamics, kPatients}) {
      ComPtr<IKSMatrix> m;
      ComPtr<IKSContextManager> contexts;
      HRESULT hr = ds->GetMatrix(matrix, m.Put());
      if (hr == S_OK && m) hr = m->GetContextManager(contexts.Put());
      if (hr == S_OK && contexts) hr = contexts->UpdateCurrentContext();
      if (hr != S_OK || !contexts) {
        ok = false;
        app_.prompt.message("Ошибка при обновлении текущей выборки.", toolkit::MessageKind::Error);
      }
    }
  }
  showStatus(STATUS_READY);
  if (status_) status_->hideProgress();
  if (total) *total = doc->cardCount();
  if (inSelection) {
    *inSelection = 0;
    ComPtr<IKSMatrix> patients;
    ComPtr<IKSContextManager> contexts;
    LONG n = 0;
    if (ds->GetMatrix(kPatients, patients.Put()) == S_OK && patients &&
        patients->GetContextManager(contexts.Put()) == S_OK && contexts &&
        contexts->GetRecordsCountInCurrent(&n) == S_OK)
      *inSelection = n;
  }
  if (caption) *caption = SelectionCaption(ds);
  return ok;
}

}  // namespace shell
