/*
 * Joins the card view to the program's shared context. The constructor gives the view a host of
 * callbacks, through which it reads the document, settings and period and sends hints, and then
 * attaches the card checks. Calls from the shell go the other way, through this class to the view.
 * The view is a child widget that Qt may delete first, so view_ is tested before it is used.
 */
#include "frame/card_entry_mode_view.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>

#include "card_entry/dictionary_picker_dialog.h"
#include "card_entry/find_card_dialog.h"
#include "card_entry/find_replace_dialog.h"
#include "card_entry/year_correction_dialog.h"
#include "common/modes_hints_rights.h"
#include "document/app_context.h"
#include "document/card_numbering.h"
#include "document/reg_numbers_dialog.h"
#include "document/register_document.h"
#include "document/status_line.h"

namespace shell {

CardEntryModeView::CardEntryModeView(QWidget* parent, AppContext& app) : app_(app) {
  card_entry::CardHost host;
  // The callbacks look at app_ when called, not now, so they follow a document that is opened,
  // replaced or closed later. Without a document they answer null, 0 or an empty string.
  host.dataset = [this]() -> IKSDataset* { return app_.document ? app_.document->dataset() : nullptr; };
  host.rights = [this] { return app_.document ? app_.document->userRights() : 0; };
  host.sendHint = [this](unsigned hint) { app_.hub.send(hint, this); };
  host.registrationNumber = [this](com::LONG card, int mode, const document::CardRegion* region) {
    if (!app_.document) return QString();
    // Mode 1 is passed on as 1 and every other mode as -1.
    return app_.document->numbering().makeRegistrationNumber(card, mode == 1 ? 1 : -1, region);
  };
  host.settings = [this] { return app_.settings; };
  host.periodStart = [this] { return app_.periodStart; };
  host.periodEnd = [this] { return app_.periodEnd; };
  host.defaultFillDate = [this] { return app_.defFillDate; };
  host.today = [] { return QDate::currentDate(); };
  host.helpers = [this]() -> IKSDataset* { return app_.document ? app_.document->helpers() : nullptr; };
  host.progress = [this] { return &app_.progress; };
  host.showStatus = [this](int code) {
    if (app_.document && app_.document->statusLine()) app_.document->statusLine()->showStatus(code);
  };
  // The new year is stored before the contexts are recalculated, so that the recalculation can see
  // it; listeners are told last. Without a document only the year is kept.
  host.setPeriodEnd = [this](int year) {
    app_.periodEnd = year;
    if (!app_.document) return;
    app_.document->recalcPeriodContexts(false);
    if (app_.document->periodChanged) app_.document->periodChanged();
  };
  host.pickRecord = [this](IKSMatrix* source, IKSVariable* indicator) {
    // view_ is read through this at call time, as it is not yet set when the callback is made.
    return card_entry::RunDictionaryPicker(source, indicator, view_);
  };
  view_ = new card_entry::CardView(app_.prompt, std::move(host), parent);
  view_->setFontPointSize(app_.settings.fontSize);
  dialogs_ = std::make_unique<card_entry::DialogTextDialogs>(view_);
  card_entry::RegisterChecks::Host rules;
  rules.dataset = [this]() -> IKSDataset* { return app_.document ? app_.document->dataset() : nullptr; };
  rules.today = [] { return QDate::currentDate(); };
  rules.dutyFields = [this] { return app_.settings.isDutyFields; };
  // The checks refer to *dialogs_, so the dialogs are made before them. dialogs_ is also declared
  // first in the class, which means it is destroyed after checks_.
  checks_ = std::make_unique<card_entry::RegisterChecks>(app_.prompt, *dialogs_, std::move(rules));
  view_->cards().setChecks(checks_.get());
}

CardEntryModeView::~CardEntryModeView() {
  // The view was given a plain pointer to the checks. It is cleared first so that the view's own
  // teardown cannot call them. If Qt has already deleted the view, view_ is null and the delete
  // does nothing.
  if (view_) view_->cards().setChecks(nullptr);
  delete view_.data();
}

QWidget* CardEntryModeView::widget() { return view_; }

void CardEntryModeView::initialUpdate() {
  if (view_) view_->initialUpdate();
}

void CardEntryModeView::leaving() {
  if (view_) view_->leave();
}

void CardEntryModeView::findCard() {
  if (!view_ || !view_->cards().dataset()) return;
  card_entry::FindCardDialog dialog(*view_, findState_, view_->window());
  dialog.exec();
}

void CardEntryModeView::findReplace() {
  if (!view_ || !view_->cards().dataset()) return;
  // Works on the same findState_ as findCard(), so conditions entered in one dialog are there for
  // the other.
  card_entry::FindReplaceDialog dialog(*view_, findState_, &app_.progress, view_->window());
  dialog.exec();
}

std::optional<int> CardEntryModeView::askRegistrationStart() {
  return RegNumbersDialog::ask(view_ ? view_->window() : nullptr);
}

void CardEntryModeView::runYearCorrection() {
  IKSDataset* ds = app_.document ? app_.document->dataset() : nullptr;
  if (!ds) return;
  // The protocol lies beside the register.
  const QString source = SourceFileName(ds);
  const QString folder = source.isEmpty() ? QString() : QFileInfo(source).absolutePath();
  // A register at "/data/a.reg" gives "/data/ChangeDate.log". With no source file name the log
  // name is relative and lands in the current working folder.
  const QString log = folder.isEmpty() ? QStringLiteral("ChangeDate.log") : folder + QStringLiteral("/ChangeDate.log");
  // Grid edits still in progress are committed before the correction dialog is given the dataset.
  if (view_) view_->commitGrids();
  card_entry::YearCorrectionDialog dialog(ds, app_.prompt, QDateTime::currentDateTime(), log,
                                          view_ ? view_->window() : nullptr);
  dialog.correction().openLog = [this](const QString& path) { app_.launcher.openFile(path); };
  // Other views are told only when the dialog was accepted. The sender is null here, whereas the
  // view's own hints name this object.
  if (dialog.exec() == QDialog::Accepted) app_.hub.send(HINT_CARD_CHANGED | HINT_CELL_CHANGED, nullptr);
}

void CardEntryModeView::onViewHint(toolkit::ViewHintListener*, unsigned hint) {
  // The kept indicators belong to the register that closes.
  if (hint & HINT_REGISTER_CLOSING) findState_ = {};
  if (!view_) return;
  if (hint & HINT_FONT_CHANGED) view_->setFontPointSize(app_.settings.fontSize);
  view_->onViewHint(hint);
}

int CardEntryModeView::currentCardNumber() const { return view_ ? view_->currentCardNumber() : 0; }
// With no view there is nothing to commit, so the answer is true and the caller may go on.
bool CardEntryModeView::commitGrids() { return view_ ? view_->commitGrids() : true; }
_variant_t CardEntryModeView::cardValue(long matrix, long variable) {
  // The fallback is an empty variant, not a zero or an empty string.
  return view_ ? view_->cardValue(matrix, variable) : _variant_t();
}
void CardEntryModeView::prolongData(int targetYear) {
  if (view_) view_->prolongData(targetYear);
}
void CardEntryModeView::confirmCard() {
  if (view_) view_->confirmCard();
}
void CardEntryModeView::showMandatoryStatistics() {
  if (view_) view_->showMandatoryStatistics();
}

}  // namespace shell
