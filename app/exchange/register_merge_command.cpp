#include "exchange/register_merge_command.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <QFileInfo>

#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/card_numbering.h"
#include "document/register_commands.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "exchange/demography_merge_dialog.h"
#include "import_export/register_merge.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_session.h"
#include "schema/schema.h"
#include "server_link/progress_target.h"
#include "server_link/server_errors.h"
#include "server_link/status_codes.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/view_hints.h"

namespace shell {

namespace {

// The merge's one bar (toolkit::BarPart): the load of the other register
// takes its first part, the copy of the cards the rest, each by the time it
// takes. Measured in the program on generated registers (50,000 cards added
// to 100,000 and to 1,000,000): the load takes some 7 microseconds a card of
// the other register, the copy some 27 a card added, and the preparations
// of the copy (the room of the current register's matrices moved, their
// indexes built) some 3.3 a card of the current register. The cards of the
// other register are judged by the size of its file before it is loaded.
constexpr double kLoadPerAddedCard = 7;
constexpr double kCopyPerAddedCard = 27;
constexpr double kPreparationPerCard = 3.3;
constexpr double kFileBytesPerCard = 1500;

double LoadShare(long currentCards, qint64 otherFileBytes) {
  const double added = std::max(1.0, static_cast<double>(otherFileBytes) / kFileBytesPerCard);
  const double load = kLoadPerAddedCard * added;
  const double copy = kCopyPerAddedCard * added + kPreparationPerCard * static_cast<double>(std::max(currentCards, 0L));
  return load / (load + copy);
}
// The cards whose copy takes about as long as a step of a preparation of
// the server's (below): a step stands for a part of a pass over the
// records of a matrix (a few milliseconds), a card for its records copied
// (tens of microseconds).
constexpr double kCardsPerServerStep = 32;

// The data server's steps in the current register while the merge runs:
// the keys are read at each, and the abort keys stop the server's call
// while the host lets them. A long preparation of a copy (the room of a
// large matrix moved, the index of its records built) announces its steps
// first: the bar shows them as a range of its own, a step each, in a part
// of the bar after the place it stands at, until the host shows the cards
// again (takeRange()); the cards left then take the rest of the bar from
// that place. The part is the preparation's share of what is left by the
// time it takes against the cards left (kCardsPerServerStep): into a large
// register the preparations take most of the copy's time. Other steps
// leave the bar as it is. The status text stays.
class ServerSteps final : public ProgressTarget {
 public:
  ServerSteps(toolkit::ProgressController& progress, StatusLine* status) : progress_(progress), status_(status) {}
  void ShowStatus(LONG) override {}
  void SetRange(LONG count) override {
    if (!status_) return;
    const double steps = std::max<LONG>(count, 1);
    progress_.setNextBarPart(steps / (steps + cardsLeft_ / kCardsPerServerStep));
    status_->setProgressRange(0, static_cast<int>(count));
    ownRange_ = true;
  }
  void Step() override {
    if (ownRange_)
      progress_.step();
    else
      progress_.moveTo(progress_.position());
  }
  bool AbortRequested() override { return progress_.serverAbortRequested(); }
  // Whether the bar shows a range of the server's steps; the caller shows
  // its own again.
  bool takeRange() { return std::exchange(ownRange_, false); }
  void setCardsLeft(long cards) { cardsLeft_ = static_cast<double>(std::max(cards, 0L)); }

 private:
  toolkit::ProgressController& progress_;
  StatusLine* status_;
  bool ownRange_ = false;
  double cardsLeft_ = 0;
};

// The merge's questions and progress.
class CommandHost final : public import_export::MergeHost {
 public:
  CommandHost(AppContext& app, StatusLine* status, ServerSteps& steps, const std::function<bool()>& askSum)
      : app_(app), status_(status), steps_(steps), askSum_(askSum) {}
  // The server's copy of a group of cards may be stopped; its other calls
  // (the removal of the cards copied after a stop) run to their end.
  void CopyingCards(bool running) override {
    if (running)
      abortable_.emplace(app_.progress);
    else
      abortable_.reset();
  }
  bool AskAddIndicators(const std::u16string& question) override {
    return app_.prompt.ask(QString::fromStdU16String(question), toolkit::Buttons::YesNo) == toolkit::Answer::Yes;
  }
  bool AskSumPopulation() override { return askSum_ ? askSum_() : shell::AskSumPopulation(); }
  void SetRange(long cards) override {
    cards_ = static_cast<int>(cards);
    done_ = 0;
    steps_.takeRange();
    steps_.setCardsLeft(cards);
    app_.progress.setBarPart(app_.progress.shownShare(), 1.0);
    if (status_) status_->setProgressRange(0, cards_);
  }
  // A card copied; after the server's steps shown the bar shows the cards
  // copied so far again.
  void Step() override {
    if (!status_) return;
    if (steps_.takeRange()) {
      // The cards left go on from the place the bar stands at: the cards
      // copied so far are shown there, the last card at the end.
      const double copied = cards_ > 0 ? static_cast<double>(done_) / cards_ : 0.0;
      const double shown = app_.progress.shownShare();
      app_.progress.setBarPart(copied < 1.0 ? std::max(0.0, (shown - copied) / (1.0 - copied)) : shown, 1.0);
      status_->setProgressRange(0, cards_);
      app_.progress.moveTo(done_);
    }
    ++done_;
    steps_.setCardsLeft(cards_ - done_);
    status_->stepProgress();
  }
  bool Aborted() override { return app_.progress.aborted(); }
  // Told at once: the changes are taken back after it, without a bar.
  void Stopped() override {
    if (status_) status_->tellStopped();
  }

 private:
  AppContext& app_;
  StatusLine* status_;
  ServerSteps& steps_;
  const std::function<bool()>& askSum_;
  int cards_ = 0;  // the range of the cards' bar
  int done_ = 0;   // the cards copied
  std::optional<toolkit::ServerAbortableScope> abortable_;
};

}  // namespace

QString MergeFailureMessage(long error, bool partial, long cards) {
  const QString what =
      QStringLiteral("Ошибка при слиянии регистров. ") + GetServerErrorText(static_cast<HRESULT>(error));
  if (partial) return what + QStringLiteral("\nВ регистр добавлено карт: %1.").arg(cards);
  return what + QStringLiteral("\nРегистр оставлен без изменений.");
}

QString MergeCheckStoppedText(bool duplicatesRemoved, bool partial, long cards) {
  const QString merged =
      partial ? QStringLiteral("В регистр добавлено карт: %1").arg(cards) : QStringLiteral("Регистры объединены");
  if (duplicatesRemoved) return merged + QStringLiteral(", дублирующиеся данные удалены; контроль дублей прерван.");
  return merged + QStringLiteral("; контроль дублей прерван: дублирующиеся данные не удалены.");
}

bool RegisterMergeCommand::run() {
  RegisterDocument* doc = app_.document.get();
  if (!doc || !doc->dataset()) {
    app_.prompt.message(QStringLiteral("Glebe не создан или не загружен."), toolkit::MessageKind::Error);
    return false;
  }
  // The merge brings new cards into the register: the input rights, checked
  // here too, whatever enabled the command.
  if (!MayInputData(doc->userRights())) {
    app_.prompt.message(NoInputRightsText());
    return false;
  }
  const QString path = app_.prompt.openFileName(QStringLiteral("Выбор регистра для слияния"), QString(),
                                                QStringLiteral("Базы данных Регистра (*.ks);;Все файлы (*)"));
  if (path.isEmpty() || !app_.session) return false;
  toolkit::BusyScope busy(app_.progress);
  auto showStatus = [this](int code) {
    if (status_) status_->showStatus(code);
  };

  if (SameRegisterFile(SourceFileName(doc->dataset()), path)) {
    showStatus(STATUS_CLEAR);
    app_.prompt.message(QStringLiteral("Попытка слияния базы с собой."), toolkit::MessageKind::Warning);
    return false;
  }

  // The other register: the document's load and login, beside the open
  // register, its progress on the status line. The load and the copy show
  // on one bar, which never moves back.
  const double loadShare = LoadShare(doc->cardCount(), QFileInfo(path).size());
  std::optional<toolkit::BarPart> bar(std::in_place, app_.progress, 0.0, loadShare);
  RegisterLoad load;
  load.path = path;
  load.datasetName = QStringLiteral("AddingSet");
  load.target = status_;
  load.abortable = true;
  load.status = status_;
  load.asOpenRegister = false;
  load.askCredentials = askCredentials;
  std::optional<LoadedRegister> other = doc->loadWithLogin(load);
  if (!other) return false;
  ComPtr<IKSDataset> added = std::move(other->dataset);
  // The other register lives only while the command runs.
  struct Removal {
    IKSSession* session;
    IKSDataset* dataset;
    ~Removal() { session->RemoveDataset(dataset); }
  } removal{app_.session.Get(), added.Get()};
  if (status_) status_->hideProgress();

  bar->move(loadShare, 1.0);
  ServerSteps steps(app_.progress, status_);
  CommandHost host(app_, status_, steps, askSumPopulation);
  import_export::MergeResult result;
  {
    DatasetProgressScope events(doc->dataset(), &steps);
    result = import_export::MergeRegisters(added.Get(), doc->dataset(), host);
  }
  bar.reset();
  if (status_) status_->hideProgress();
  switch (result.outcome) {
    case import_export::MergeOutcome::Merged:
      break;
    case import_export::MergeOutcome::Aborted:
      showStatus(STATUS_ABORTED);
      return false;
    case import_export::MergeOutcome::Failed:
      app_.prompt.message(MergeFailureMessage(result.error, false, 0), toolkit::MessageKind::Error);
      showStatus(STATUS_CLEAR);
      return false;
    case import_export::MergeOutcome::Partial:
      app_.prompt.message(MergeFailureMessage(result.error, true, result.cards), toolkit::MessageKind::Error);
      break;
  }

  // A check stopped by the user leaves the merged register with the pairs
  // folded so far and every card in place, or with the duplicates removed
  // (a stop after their removal); the status line says it stopped, and
  // that the registers were merged, with or without their duplicates: the
  // user would otherwise take the stop for the merge's own, which leaves
  // the register as it was.
  const bool partial = result.outcome == import_export::MergeOutcome::Partial;
  const auto stopText = [partial, cards = result.cards](bool duplicatesRemoved) {
    return MergeCheckStoppedText(duplicatesRemoved, partial, cards);
  };
  bool checkStopped = false;
  bool duplicatesRemoved = false;
  if (checkDuplicates) {
    checkDuplicates();
  } else {
    const std::optional<document::DuplicateCheckResult> check = doc->numbering().checkDuplicates(nullptr, stopText);
    checkStopped = check && check->aborted;
    duplicatesRemoved = check && !check->deleted.empty();
  }
  // The stop is told at once (a stop in the check's search is told here);
  // what follows moves the bar under it.
  if (checkStopped && status_) status_->tellStopped(stopText(duplicatesRemoved));
  try {
    schema::NormalizeInsulinNames(doc->dataset());
    schema::RenameDialysisStages(doc->dataset());
  } catch (const _com_error&) {
    // A clean-up that cannot build its argument leaves the names as they are.
  }
  showStatus(STATUS_REGISTER_LOADED);
  app_.hub.send(HINT_REGISTER_LOADED);
  app_.periodStart = app_.periodEnd = 0;
  // The period of a million cards is read from every yearly record: the
  // command's bar steps through them.
  doc->calcObservationPeriod(true, status_);
  return result.outcome == import_export::MergeOutcome::Merged;
}

}  // namespace shell
