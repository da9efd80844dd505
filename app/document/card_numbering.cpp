#include "document/card_numbering.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <cstring>
#include <optional>

#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/document_services.h"
#include "document/load_progress_dialog.h"
#include "document/reg_numbers_dialog.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "files/system_error.h"
#include "ks_client/errors.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"
#include "server_link/status_codes.h"
#include "toolkit/wait_cursor.h"

namespace shell {

namespace {

constexpr LONG kMatrixPatients = RegisterCodes::MATRIX_PATIENTS;

ComPtr<IKSMatrix> Patients(IKSDataset* dataset) {
  ComPtr<IKSMatrix> m;
  KS_CHECK_OK(dataset->GetMatrix(kMatrixPatients, m.Put()));
  return m;
}

// What the duplicate check needs of the program: the progress in the status
// line or the load progress dialog, the question and the messages through
// the prompt service, the merge through the import/export services.
class ProgramCheckHost final : public document::DuplicateCheckHost {
 public:
  ProgramCheckHost(AppContext& app, StatusLine* status, ProgressTarget* dialog, ImportExportServices* services,
                   IKSMatrix* cards, bool mayMerge, const std::string& logPath,
                   const std::function<QString(bool)>& stopText)
      : app_(app),
        status_(status),
        dialog_(dialog),
        services_(services),
        cards_(cards),
        mayMerge_(mayMerge),
        logPath_(QString::fromStdString(logPath)),
        stopText_(stopText) {}

  bool Step() override {
    if (dialog_) {
      dialog_->Step();
      return true;
    }
    if (!status_) return true;
    status_->stepProgress();
    return !app_.progress.aborted();
  }

  bool Settle() override {
    if (dialog_ || !status_) return true;
    app_.progress.readInput();
    return !app_.progress.aborted();
  }

  void BeginPhase(int phase, LONG cards) override {
    if (dialog_) {
      if (auto* d = dynamic_cast<LoadProgressDialog*>(dialog_)) d->label()->setText(phaseText(phase));
      dialog_->SetRange(cards);
      return;
    }
    if (!status_) return;
    // The fold of the pairs (2) and the operations of the data server
    // within it (3) show under one text on one bar that never moves back:
    // each takes a part of what is left of it after the place shown, in
    // the measure of the time it takes (the server's readying before the
    // pairs a few hundredths of the fold, the pairs nearly all of it, the
    // removals after them the rest).
    if (phase == 2 || phase == 3) {
      if (!foldBar_) foldBar_.emplace(app_.progress, 0.0, 1.0);
      if (phase == 2) pairsBegun_ = true;
      app_.progress.setNextBarPart(phase == 2 ? kPairsShare : pairsBegun_ ? kServerShareAfter : kServerShareBefore);
    } else {
      foldBar_.reset();
    }
    // Each phase that begins a bar of its own has a text of its own: the
    // bar never moves back under one text.
    if (phase <= 1)
      status_->showStatus(PhaseStatus(phase));
    else
      status_->showStatus(0, phaseText(phase));
    status_->setProgressRange(0, static_cast<int>(cards));
  }

  bool AskDeleteDuplicates(unsigned count) override {
    if (!mayMerge_) return false;
    fold_ = app_.prompt.ask(QStringLiteral("При загрузке обнаружено %1 сдублированных записей. Подробная информация "
                                           "записана в файл %2. Уничтожить дублирующиеся данные ?")
                                .arg(QString::number(count), logPath_),
                            toolkit::Buttons::YesNo) == toolkit::Answer::Yes;
    return fold_;
  }

  void Stopped(bool duplicatesRemoved) override {
    // Told at once: the clean-ups after it run without a bar.
    if (status_ && !dialog_) status_->tellStopped(stopText_ ? stopText_(duplicatesRemoved) : QString());
  }

  void MergeCards(LONG from, LONG into) override {
    // Without the merge the earlier card's data would go with it: the check
    // stops before anything is deleted.
    if (!services_) throw ks_client::ServerError(E_NOTIMPL);
    // One merger for the whole fold: it keeps what each merge looks up.
    if (!merger_) merger_ = services_->cardMerger(cards_);
    merger_(from, into);
  }

  void ReportSharedNumbers(unsigned count) override {
    app_.prompt.message(QStringLiteral("При загрузке обнаружено %1 записей с одинаковыми регистрационными "
                                       "номерами. Подробная информация записана в файл %2.")
                            .arg(QString::number(count), logPath_));
  }

  void ReportLogNotSafe(const std::string& path, int error) override {
    app_.prompt.message(QStringLiteral("Файл %1 записан, но система не подтвердила его сохранение на диске: %2")
                            .arg(QString::fromStdString(path), QString::fromStdString(files::SystemErrorText(error))),
                        toolkit::MessageKind::Warning);
  }

  void ReportLogFailure(const std::string& path, int error) override {
    app_.prompt.message(QStringLiteral("Не удалось записать файл %1: %2")
                            .arg(QString::fromStdString(path), QString::fromStdString(files::SystemErrorText(error))),
                        toolkit::MessageKind::Error);
  }

 private:
  static int PhaseStatus(int phase) { return phase == 1 ? STATUS_REGNUM_CHECK : STATUS_DUPLICATES; }
  // The searches show their statuses; the fold (2 and its server's work,
  // 3) and the logging of the pairs (2 without the fold, 4) texts of their
  // own.
  QString phaseText(int phase) const {
    if (phase <= 1) return StatusText(PhaseStatus(phase));
    if ((phase == 2 || phase == 3) && fold_) return QStringLiteral("Уничтожение дублирующихся данных...");
    return QStringLiteral("Запись в файл %1...").arg(logPath_);
  }
  // The parts of the fold's bar (see BeginPhase), as the fold's benchmark
  // (bench/import_export, 100,000 cards a register) times them: the
  // server's readying 1.7% of the fold in 7 operations, the pairs 95%, the
  // removals after them 3.3% in 10.
  static constexpr double kServerShareBefore = 0.003;
  static constexpr double kPairsShare = 0.95;
  static constexpr double kServerShareAfter = 0.3;

  AppContext& app_;
  StatusLine* status_;
  ProgressTarget* dialog_;
  ImportExportServices* services_;
  IKSMatrix* cards_;
  bool mayMerge_;
  QString logPath_;
  const std::function<QString(bool)>& stopText_;
  std::optional<toolkit::BarPart> foldBar_;
  // The user agreed to delete the duplicates; the pairs' phase has begun.
  bool fold_ = false;
  bool pairsBegun_ = false;
  std::function<void(long, long)> merger_;
};

}  // namespace

CardNumbering::CardNumbering(AppContext& app, RegisterDocument& document) : app_(app), doc_(document) {}

bool CardNumbering::mayRenumber() const { return MayCorrectData(doc_.userRights()); }

bool CardNumbering::mayMergeCards() const { return MayCorrectData(doc_.userRights()); }

QString CardNumbering::makeRegistrationNumber(long card, long start, const document::CardRegion* newCardRegion) {
  IKSDataset* ds = doc_.dataset();
  if (!ds) return {};
  try {
    for (;;) {
      document::RegistrationNumbers numbers(Patients(ds).Get(), doc_.helpers());
      std::string number;
      switch (numbers.Make(card, start, number, newCardRegion)) {
        case document::RegistrationNumbers::Result::Made:
          return QString::fromStdString(number);
        case document::RegistrationNumbers::Result::NoNumber:
          return {};
        case document::RegistrationNumbers::Result::NeedsRenumbering:
          break;
      }
      if (!mayRenumber()) {
        // Renumbering changes every card: the user can only be told why.
        app_.prompt.message(QStringLiteral("В регистре еще не проводилось обновление регистрационных номеров. Без "
                                           "этого ввод новой карты невозможен.\n") +
                            NoCorrectionRightsText());
        return {};
      }
      if (app_.prompt.ask(QStringLiteral("В регистре еще не проводилось обновление регистрационных номеров. Без "
                                         "этого ввод новой карты невозможен. Обновить номера сейчас?"),
                          toolkit::Buttons::YesNo) != toolkit::Answer::Yes)
        return {};
      // A renumbering that did not run (cancelled, refused, no dictionaries)
      // gives no number instead of the same question again.
      if (!updateRegistrationNumbers()) return {};
    }
  } catch (const _com_error& e) {
    app_.prompt.message("Ошибка при создании регистрационного номера. " + GetServerErrorText(e.Error()),
                        toolkit::MessageKind::Error);
    return {};
  }
}

bool CardNumbering::updateRegistrationNumbers() {
  IKSDataset* ds = doc_.dataset();
  if (!ds) return false;
  if (!mayRenumber()) {
    app_.prompt.message(NoCorrectionRightsText());
    return false;
  }
  if (!doc_.helpers()) {
    app_.prompt.message(QStringLiteral("Справочники регистра недоступны."));
    return false;
  }
  const std::optional<int> start =
      dialogs_ ? dialogs_->askRegistrationStart() : RegNumbersDialog::ask(QApplication::activeWindow());
  if (!start) return false;

  StatusLine* status = doc_.statusLine();
  unsigned changed = 0;
  LONG total = 0;
  bool ok = true;
  {
    toolkit::WaitCursor wait;
    toolkit::BusyScope busy(app_.progress);
    try {
      document::RegistrationNumbers numbers(Patients(ds).Get(), doc_.helpers());
      total = numbers.CardCount();
      if (status) {
        status->showStatus(STATUS_RENUMBERING);
        status->setProgressRange(0, static_cast<int>(total));
      }
      changed = numbers.Renumber(*start, [status] {
        if (status) status->stepProgress();
      });
    } catch (const _com_error& e) {
      ok = false;
      if (status) status->showStatus(STATUS_CLEAR);
      app_.prompt.message("Ошибка при обновлении регистрационных номеров. " + GetServerErrorText(e.Error()),
                          toolkit::MessageKind::Error);
    }
  }
  if (ok) {
    if (status) status->showStatus(STATUS_RENUMBER_DONE);
    app_.prompt.message(QStringLiteral("Обновление регистрационных номеров закончено. В соответствии с текущим "
                                       "справочником ОКАТО удалось сменить %1 номеров из %2.")
                            .arg(changed)
                            .arg(total));
  }
  // Numbers set before a failure stay set: the views show them too.
  app_.hub.send(HINT_CARD_CHANGED);
  return ok;
}

std::optional<document::DuplicateCheckResult> CardNumbering::checkDuplicates(
    ProgressTarget* loadingDialog, const std::function<QString(bool)>& stopText) {
  IKSDataset* ds = doc_.dataset();
  if (!ds) return std::nullopt;
  StatusLine* status = loadingDialog ? nullptr : doc_.statusLine();
  toolkit::BusyScope busy(app_.progress);
  try {
    ComPtr<IKSMatrix> cards = Patients(ds);
    const std::string logPath = doc_.duplicateLogPath().toStdString();
    ProgramCheckHost host(app_, status, loadingDialog, doc_.importExport(), cards.Get(), mayMergeCards(), logPath,
                          stopText);
    document::DuplicateCheckResult result =
        document::CheckDuplicates(cards.Get(), logPath, host, doc_.duplicateLogMode());
    if (status) status->hideProgress();
    return result;
  } catch (const _com_error& e) {
    if (status) status->hideProgress();
    app_.prompt.message("Ошибка при контроле дублей. " + GetServerErrorText(e.Error()), toolkit::MessageKind::Error);
  } catch (const std::exception&) {
    // A merge that fails in a way of its own.
    if (status) status->hideProgress();
    app_.prompt.message("Ошибка при контроле дублей. " + GetServerErrorText(E_FAIL), toolkit::MessageKind::Error);
  }
  return std::nullopt;
}

}  // namespace shell
