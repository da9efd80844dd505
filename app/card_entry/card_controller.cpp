/*
 * Keeps track of the card on show and carries out the moves, additions and deletions of cards,
 * passing the outcome to the sheets. A move runs through selectCard, which writes what was typed,
 * checks the card being left and only then changes currentCard_. What a card still owes is
 * remembered between calls in checkCard_, checkNewCard_, duplicateCard_, autoCard_ and
 * addedCards_. Cards are record numbers from 1, with 0 for no card; a deletion shifts the later
 * numbers, so the remembered ones must be shifted or dropped with it.
 */
#include "card_entry/card_controller.h"

#include <QCursor>
#include <QScopedValueRollback>

#include "card_entry/card_values.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/prolong_data.h"
#include "com/bstr.h"
#include "common/modes_hints_rights.h"
#include "document/duplicate_check.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/wait_cursor.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {

using toolkit::MessageKind;

constexpr com::LONG kPatients = RC::MATRIX_PATIENTS;
constexpr com::LONG kDynamics = RC::MATRIX_DYNAMICS;

// The length comes from the BSTR itself rather than from a search for a terminator; a null BSTR
// gives an empty text.
QString BstrText(com::BSTR b) {
  return b ? QString::fromUtf16(reinterpret_cast<const char16_t*>(b), static_cast<qsizetype>(SysStringLen(b)))
           : QString();
}

ComPtr<IKSVariable> VariableOf(IKSMatrix* m, com::LONG code) {
  ComPtr<IKSVariable> v;
  if (m) m->GetVariable(code, v.Put());
  return v;
}

// Null when the matrix is null or has no manager; callers test the result before use.
ComPtr<IKSContextManager> ContextsOf(IKSMatrix* m) {
  ComPtr<IKSContextManager> c;
  if (m) m->GetContextManager(c.Put());
  return c;
}

std::string Utf8(const QString& s) { return s.trimmed().toStdString(); }

}  // namespace

// The neutral checks are made in every case, so checks_ is never null: setChecks(nullptr) falls
// back to them, and the code below calls checks_ without a test.
CardController::CardController(toolkit::PromptService& prompt, CardHost host, CardChecks* checks)
    : prompt_(prompt), host_(std::move(host)), ownChecks_(std::make_unique<CardChecks>()), checks_(checks) {
  if (!checks_) checks_ = ownChecks_.get();
}

CardController::~CardController() = default;

void CardController::setChecks(CardChecks* checks) { checks_ = checks ? checks : ownChecks_.get(); }

IKSDataset* CardController::dataset() const { return host_.dataset ? host_.dataset() : nullptr; }

ComPtr<IKSMatrix> CardController::patients() const {
  ComPtr<IKSMatrix> m;
  if (IKSDataset* ds = dataset()) ds->GetMatrix(kPatients, m.Put());
  return m;
}

// Without a rights function the user counts as administrator, so a controller used on its own
// refuses nothing.
int CardController::rights() const { return host_.rights ? host_.rights() : shell::RIGHTS_ADMIN; }

void CardController::notify() {
  if (changed) changed();
}

// The range test also covers the index -1, which stands for no sheet; callers must expect null.
CardSheet* CardController::current() const {
  return currentSheet_ >= 0 && currentSheet_ < sheetCount() ? sheets_[static_cast<std::size_t>(currentSheet_)].get()
                                                            : nullptr;
}

// --- Sheets ------------------------------------------------------------------

void CardController::buildSheets(bool firstBuild, bool viewShown) {
  IKSDataset* ds = dataset();
  if (!ds) return;
  // The old sheets are released before they are destroyed, also when the rebuild then stops
  // because the patients matrix cannot be had.
  for (auto& s : sheets_) s->release();
  sheets_.clear();
  currentSheet_ = -1;
  ComPtr<IKSMatrix> cards = patients();
  if (!cards) return;
  // The partitions in one walk (the server keeps one position per matrix).
  std::vector<ComPtr<IKSPartition>> partitions;
  {
    ComPtr<IKSPartition> p;
    HRESULT hr = cards->GetFirstPartition(p.Put());
    while (hr == S_OK && p) {
      partitions.push_back(p);
      p.Reset();
      hr = cards->GetNextPartition(p.Put());
    }
  }
  if (partitions.empty()) {
    // A register without partitions still gets one sheet, over a null partition, so that its cards
    // can be shown.
    sheets_.push_back(std::make_unique<CardSheet>(*this, ComPtr<IKSPartition>()));
    sheets_.back()->fill(cards.Get());
  }
  for (auto& p : partitions) {
    _bstr_t name;
    p->GetName(name.GetAddress());
    com::LONG count = 0;
    p->GetVariablesCount(&count);
    // A partition without variables gets no sheet, nor does the one with this name, so sheet
    // indexes are not partition indexes.
    if (count == 0 || BstrText(name.GetBSTR()) == QStringLiteral("Вычисляемые показатели")) continue;
    auto sheet = std::make_unique<CardSheet>(*this, p);
    sheet->fill(cards.Get());
    sheets_.push_back(std::move(sheet));
  }
  currentSheet_ = sheets_.empty() ? -1 : 0;
  sheetsBuilt_ = true;
  // The remembered marks are record numbers of the register as it was before the rebuild and mean
  // nothing now, so they are all dropped.
  autoCard_ = false;
  checkCard_ = -1;
  checkNewCard_ = false;
  duplicateCard_ = -1;
  addedCards_.clear();
  const com::LONG count = cardCount();
  if (count == 0) {
    currentCard_ = 0;
    numberText_ = QStringLiteral("0");
    patientTitle_.clear();
    clearSheets();
    // A view not on show gets its automatic card when it is shown.
    if (viewShown) {
      // addCard clears autoCard_, so the mark is set after it, and only when a card really came
      // up: currentCard_ was set to 0 above.
      if (mayAdd()) addCard();
      autoCard_ = currentCard_ > 0;
    } else {
      // With no card yet, the mark is a promise: viewShown finds it together with an empty
      // register and adds the card then.
      autoCard_ = mayAdd();
    }
  } else if (firstBuild) {
    // With 0 as the current card, the move made by firstCard has no card to check on leaving.
    currentCard_ = 0;
    firstCard();
  } else {
    // A rebuild keeps the card when its number still exists: card 12 of a register that now has 10
    // becomes card 1.
    if (currentCard_ <= 0 || currentCard_ > count) currentCard_ = 1;
    showCurrentCard();
    numberText_ = QString::number(currentCard_);
  }
  notify();
}

void CardController::releaseSheets() {
  // While this is false, viewShown and viewHidden do nothing and onViewHint leaves the sheets
  // alone; the sheet objects stay in the list until the next buildSheets.
  sheetsBuilt_ = false;
  for (auto& s : sheets_) s->release();
}

bool CardController::switchSheet(int i) {
  if (i < 0 || i >= sheetCount()) return false;
  // Choosing the sheet already on show succeeds without writing a pending edit; a real switch is
  // refused when the edit or the yearly record cannot be written.
  if (i == currentSheet_) return true;
  if (!commitCurrent()) return false;
  setCurrentSheet(i);
  return true;
}

// Changes the sheet without writing anything first; a caller with an open edit goes through
// switchSheet.
void CardController::setCurrentSheet(int i) {
  if (i < 0 || i >= sheetCount()) return;
  currentSheet_ = i;
  current()->showCard(currentCard_);
  notify();
}

// --- The current card --------------------------------------------------------

com::LONG CardController::cardCount() const {
  com::LONG n = 0;
  if (ComPtr<IKSMatrix> m = patients()) m->GetRecordsCount(&n);
  return n;
}

bool CardController::inSelection(com::LONG card) const {
  // Without a context manager no card counts as selected, so prevCard and lastCard then find
  // nothing and goToCard refuses.
  ComPtr<IKSContextManager> contexts = ContextsOf(patients().Get());
  if (!contexts) return false;
  com::LONG in = 0;
  contexts->IsRecordInCurrent(card, &in);
  return in != 0;
}

bool CardController::mayStore() const {
  return currentCard_ > 0 && CardActionAllowed(rights(), CardAction::Store, cardAddedThisVisit(currentCard_));
}

bool CardController::mayAdd() const { return dataset() && CardActionAllowed(rights(), CardAction::Add); }

bool CardController::mayDelete() const {
  return currentCard_ > 0 && CardActionAllowed(rights(), CardAction::Delete, cardAddedThisVisit(currentCard_));
}

QString CardController::storeRefusal() const {
  return currentCard_ > 0 ? CardActionRefusal(rights(), CardAction::Store, cardAddedThisVisit(currentCard_))
                          : QString();
}

// Made to be used as a guard: an empty reason means allowed and gives false, any other is shown to
// the user and gives true, on which the caller returns.
bool CardController::refusedForRights(const QString& why) const {
  if (why.isEmpty()) return false;
  prompt_.message(why);
  return true;
}

int CardController::firstCard() {
  ComPtr<IKSMatrix> cards = patients();
  if (!cards) return -1;
  ComPtr<IKSContextManager> contexts = ContextsOf(cards.Get());
  com::LONG next = 0;
  // Record numbers start at 1, so the successor of 0 is the first card of the selection; 0 as the
  // answer means that there is none.
  if (contexts) contexts->GetNextRecordInCurrent(0, &next);
  if (next > 0) return selectCard(next) ? next : -1;
  // No card of the selection: nothing on show, and nothing typed can go
  // into a card the user does not see.
  if (!commitCurrent()) return -1;
  clearSheets();
  currentCard_ = 0;
  numberText_ = cardCount() > 0 ? QStringLiteral("1") : QStringLiteral("0");
  patientTitle_.clear();
  notify();
  return -1;
}

int CardController::prevCard() {
  if (!patients() || currentCard_ <= 1) return -1;
  // The context manager is asked only for following records, so the way back tests each lower
  // number: from card 7 it tries 6, 5 and so on. The first selected card ends the search, even
  // when selectCard then refuses the move.
  for (com::LONG i = currentCard_ - 1; i >= 1; --i)
    if (inSelection(i)) return selectCard(i) ? i : -1;
  return -1;
}

int CardController::nextCard() {
  ComPtr<IKSMatrix> cards = patients();
  if (!cards) return -1;
  ComPtr<IKSContextManager> contexts = ContextsOf(cards.Get());
  com::LONG next = 0;
  // Without a current card the search starts from 0, so "next" then means the first selected card.
  if (contexts) contexts->GetNextRecordInCurrent(currentCard_ > 0 ? currentCard_ : 0, &next);
  if (next > 0 && next <= cardCount()) return selectCard(next) ? next : -1;
  return -1;
}

int CardController::lastCard() {
  if (!patients()) return -1;
  for (com::LONG i = cardCount(); i >= 1; --i)
    if (inSelection(i)) return selectCard(i) ? i : -1;
  return -1;
}

// With 10 cards, 0 and 11 bring the message about the number, while a negative number or an empty
// register gives -1 silently. A card outside the current selection has a message of its own.
int CardController::goToCard(long n) {
  if (n < 0 || !patients()) return -1;
  const com::LONG count = cardCount();
  if (count == 0) return -1;
  if (n < 1 || n > count) {
    prompt_.message(QStringLiteral("Недопустимый номер карты."), MessageKind::Error);
    return -1;
  }
  if (!inSelection(n)) {
    prompt_.message(QStringLiteral("Выбранная карта не входит в текущий контекст."), MessageKind::Error);
    return -1;
  }
  return selectCard(n) ? static_cast<int>(n) : -1;
}

// Leaves the current card for card n, in a fixed order: pending edits are written first, because
// the duplicate and mandatory checks read stored values; currentCard_ changes only when both let
// go. False means that the move to n did not take place, though a new card may have been deleted
// on the way.
bool CardController::selectCard(com::LONG n) {
  // A move asked for while another one waits for the user (its message or
  // missing-fields dialog open, with moves queued faster than the window
  // answers) is dropped: one dialog, never a stack of them.
  if (moving_) return false;
  // The rollback clears the mark on every return path below, so a refused move does not block the
  // next one.
  const QScopedValueRollback<bool> moving(moving_, true);
  ComPtr<IKSMatrix> cards = patients();
  if (!cards) return false;
  if (!commitCurrent()) return false;
  // The search for an equal card runs only when cardWritten noted a change of identity data. The
  // mark stays while an equal card is found, so each further attempt to leave is checked again.
  if (currentCard_ > 0 && duplicateCard_ == currentCard_) {
    const com::LONG equal = document::FindEqualCard(cards.Get(), currentCard_);
    if (equal > 0) {
      prompt_.message(QStringLiteral("Пациент уже занесен в базу данных (карта №%1).\nИзмените ФИО или дату рождения "
                                     "или удалите документ.")
                          .arg(equal),
                      MessageKind::Error);
      return false;
    }
    duplicateCard_ = -1;
  }
  // A card that was merely looked at is not checked: checkCard_ is set by valueChanged or by
  // adding the card.
  if (checkCard_ > 0 && currentCard_ > 0) {
    bool oldCard = false;
    QString missing = checks_->missingMandatory(cards.Get(), currentCard_, &oldCard);
    // A card registered in an earlier year loses its "new" state, so it takes the milder question
    // below, which the user may skip.
    if (oldCard) checkNewCard_ = false;
    if (!missing.isEmpty()) {
      missing += QLatin1Char('.');
      // The check may have written the registration date: the card stays.
      if (CardSheet* s = current()) s->showCard(currentCard_);
      // A new card with gaps cannot be left: it is either deleted or kept on show. Both end in
      // false, since deleteCard itself chooses the card that follows and the move to n is dropped.
      if (checkNewCard_) {
        numberText_ = QString::number(currentCard_);
        notify();
        if (checks_->askNewCardFields(currentCard_, missing)) deleteCard();
        return false;
      }
      if (checks_->askCardFields(currentCard_, missing)) {
        numberText_ = QString::number(currentCard_);
        notify();
        return false;
      }
    }
  }
  // The marks belong to the card just left and are cleared only now, so a refused move keeps them
  // due.
  checkCard_ = -1;
  checkNewCard_ = false;
  currentCard_ = n;
  showCurrentCard();
  numberText_ = QString::number(n);
  updateTitle();
  notify();
  return true;
}

// Keeps the current card while it is selected, else moves forward: with card 5 on show and 2 and 9
// selected, it goes to 9. That move passes through selectCard, so a card with gaps can still hold
// the user back; the result is then -1.
int CardController::keepCardInSelection() {
  if (!current()) return -1;
  if (!patients()) return static_cast<int>(currentCard_);
  if (currentCard_ > 0 && inSelection(currentCard_)) return static_cast<int>(currentCard_);
  ComPtr<IKSContextManager> contexts = ContextsOf(patients().Get());
  com::LONG next = 0;
  if (contexts) contexts->GetNextRecordInCurrent(currentCard_ > 0 ? currentCard_ : 0, &next);
  if (next > 0) return goToCard(next);
  clearSheets();
  currentCard_ = 0;
  patientTitle_.clear();
  notify();
  return -1;
}

bool CardController::commitAll() {
  const bool sheets = commitSheets();
  // commitYearly stands first in the expression so that it runs even when a sheet failed; the
  // reverse order would skip it.
  return commitYearly() && sheets;
}

bool CardController::commitSheets() {
  bool all = true;
  // Goes on after a failure, so one bad value does not keep the other sheets from being written.
  for (auto& s : sheets_)
    if (!s->commitPending()) all = false;
  return all;
}

bool CardController::commitCurrent() {
  // Here a failing sheet ends the attempt: the yearly record is not written while the sheet's own
  // edit is refused.
  if (CardSheet* s = current(); s && !s->commitPending()) return false;
  return commitYearly();
}

// True as well when there is nothing to write, that is with no records attached or no vector open
// in them.
bool CardController::commitYearly() {
  // Only a record with all its mandatory data lets the card go.
  return !yearly_ || !yearly_->vector() || yearly_->commit() == 1;
}

void CardController::setYearlyRecords(DynamicRecords* records) {
  // The callback captures this controller, so it is taken off the old records before they are let
  // go.
  if (yearly_) yearly_->written = nullptr;
  yearly_ = records;
  // Yearly data make the automatic card a card of its own, and the card's
  // mandatory check due.
  if (yearly_)
    yearly_->written = [this] {
      autoCard_ = false;
      valueChanged();
    };
}

void CardController::dropYearly() {
  if (!yearly_ || !yearly_->vector()) return;
  // Clears without calling commit. The deletions use this, so that nothing is written into a
  // record about to be removed.
  yearly_->clear();
}

// A snapshot for the card now on show: the card number and the rights, which depend on whether
// this card was added during the visit, hold only until the next move. Missing host functions give
// period limits of 0 and today's local date.
DynamicEnvironment CardController::yearlyEnvironment() const {
  const shell::Settings settings = host_.settings ? host_.settings() : shell::Settings();
  DynamicEnvironment env;
  env.dataset = dataset();
  env.card = currentCard_;
  ApplyCardRights(env, rights(), cardAddedThisVisit(currentCard_));
  env.periodStart = host_.periodStart ? host_.periodStart() : 0;
  env.periodEnd = host_.periodEnd ? host_.periodEnd() : 0;
  env.today = host_.today ? host_.today() : Today();
  env.lastYearOnly = settings.isLastYearOnlyOutput;
  env.dutyFields = settings.isDutyFields;
  env.enableEditDate = settings.enableEditDate;
  env.enableEditYear = settings.enableEditYear;
  return env;
}

void CardController::showCurrentCard() {
  if (CardSheet* s = current()) s->showCard(currentCard_);
  if (followCell) followCell();
}

void CardController::clearSheets() {
  for (auto& s : sheets_) s->clearData();
}

// Joins only the parts that have a value: with surname A, number 12 and no other names the title
// is three blanks, "A", two blanks and "(12)". Without a current card it stays empty.
void CardController::updateTitle() {
  patientTitle_.clear();
  ComPtr<IKSMatrix> cards = patients();
  if (!cards || currentCard_ <= 0) return;
  auto text = [&](com::LONG code) { return CellText(VariableOf(cards.Get(), code).Get(), currentCard_); };
  QString t = QStringLiteral("   ");
  const QString surname = text(6), name = text(7), patronymic = text(8), number = text(5);
  if (!surname.isEmpty()) t += surname;
  if (!name.isEmpty()) t += QLatin1Char(' ') + name;
  if (!patronymic.isEmpty()) t += QLatin1Char(' ') + patronymic;
  if (!number.isEmpty()) t += QStringLiteral("  (") + number + QLatin1Char(')');
  patientTitle_ = t;
}

QString CardController::counterText() const { return QStringLiteral("Количество карт: %1").arg(cardCount()); }

// An empty variant is the answer for no register, no card, an unknown matrix and an unknown
// variable alike.
_variant_t CardController::cardValue(long matrix, long variable) const {
  _variant_t value;
  IKSDataset* ds = dataset();
  if (!ds || currentCard_ <= 0) return value;
  ComPtr<IKSMatrix> m;
  if (ds->GetMatrix(matrix, m.Put()) != S_OK || !m) return value;
  if (ComPtr<IKSVariable> v = VariableOf(m.Get(), variable)) v->GetDataByValue(currentCard_, &value);
  return value;
}

QString CardController::dynamicsComment() const {
  ComPtr<IKSVariable> v = VariableOf(patients().Get(), RC::PAT_DYNAMICS);
  if (!v) return {};
  _bstr_t comment;
  v->GetComment(comment.GetAddress());
  return BstrText(comment.GetBSTR());
}

namespace {
bool IsResidenceCode(com::LONG code) {
  return code == RC::PAT_FEDERAL_SUBJECT || code == RC::PAT_SETTLEMENT || code == RC::PAT_DISTRICT;
}
}  // namespace

// Answers whether the command is offered for a row, and is also the guard of pickFromDictionary,
// which relies on it for a current sheet, a valid row and a non-null helpers dataset. Rows
// repeated per year are left out.
bool CardController::canPickFromDictionary(int r) const {
  const CardSheet* sheet = current();
  if (!sheet || !host_.pickRecord || !host_.helpers || r < 0 || r >= sheet->rowCount() || !mayStore()) return false;
  const SheetRow& row = sheet->row(r);
  if (!row.variable || row.perYear || !IsResidenceCode(row.code)) return false;
  IKSDataset* helpers = host_.helpers();
  ComPtr<IKSMatrix> places;
  if (!helpers || helpers->GetMatrix(kPatients, places.Put()) != S_OK || !places) return false;
  return static_cast<bool>(VariableOf(places.Get(), row.code));
}

bool CardController::pickFromDictionary(int r) {
  if (!canPickFromDictionary(r)) return false;
  CardSheet* sheet = current();
  // An open edit is written before the choice is made; when it is refused, the pick does not
  // start.
  if (!sheet->commitPending()) return false;
  ComPtr<IKSMatrix> places;
  host_.helpers()->GetMatrix(kPatients, places.Put());
  ComPtr<IKSVariable> indicator = VariableOf(places.Get(), sheet->row(r).code);
  const com::LONG record = host_.pickRecord(places.Get(), indicator.Get());
  // A record number of 0 or less means that nothing was picked, and the card stays as it is.
  if (record <= 0) return false;
  const bool stored = sheet->copyResidence(places.Get(), record);
  if (followCell) followCell();
  notify();
  return stored;
}

// --- For the sheets ----------------------------------------------------------

void CardController::valueChanged() {
  // Makes the mandatory check due for this card; selectCard runs it when the user leaves.
  if (currentCard_ > 0) checkCard_ = currentCard_;
}

// Called after a value has been stored. `identity` makes the search for an equal card due on
// leaving, `territory` renews the register number, and either way the card no longer counts as an
// untouched automatic one.
void CardController::cardWritten(bool identity, bool territory) {
  autoCard_ = false;
  if (identity) duplicateCard_ = currentCard_;
  if (territory && host_.registrationNumber && currentCard_ > 0) {
    // A new territory replaces the territory code of the number; the running
    // number after "-" stays the card's own.
    const QString made = host_.registrationNumber(currentCard_, 1, nullptr);
    ComPtr<IKSVariable> numberVar = VariableOf(patients().Get(), RC::PAT_REGISTER_NUMBER);
    if (!made.isEmpty() && numberVar) {
      const QString old = CellText(numberVar.Get(), currentCard_);
      QString number = made;
      const qsizetype dash = old.indexOf(QLatin1Char('-')), newDash = made.indexOf(QLatin1Char('-'));
      // Example: old number "45-17" and made number "46-1" give "46" + "-17" = "46-17". When
      // either one has no dash, the made number is taken whole.
      if (dash >= 0 && newDash >= 0) number = made.left(newDash) + old.mid(dash);
      // Nothing is stored when the number is unchanged, and the sheets show the new one only after
      // the store succeeded.
      if (number != old && StoreCellText(numberVar.Get(), currentCard_, number) == S_OK) {
        for (auto& s : sheets_)
          if (int r = s->rowOfVariable(RC::PAT_REGISTER_NUMBER); r >= 0) s->setText(r, number);
      }
    }
  }
  updateTitle();
  if (host_.sendHint) host_.sendHint(shell::HINT_CARD_CHANGED);
  notify();
}

void CardController::dictionaryGrew() {
  if (host_.sendHint) host_.sendHint(shell::HINT_CELL_CHANGED);
}

// --- Cards -------------------------------------------------------------------

void CardController::addCard() {
  // With no register open there is no message about rights; newCard then returns without doing
  // anything.
  if (dataset() && refusedForRights(CardActionRefusal(rights(), CardAction::Add))) return;
  if (sheetCount() > 0) {
    currentSheet_ = 0;
  }
  newCard();
  // A card the user asked for is not an automatic one. buildSheets and viewShown, which add
  // automatic cards through this method, set the mark again afterwards.
  autoCard_ = false;
  notify();
}

// Adds a record and makes it the current card. The checks that can refuse come before
// AddNewRecord, so a refusal adds no record; a failure after it removes the record again. The
// current card is left without selectCard, which is why the duplicate and mandatory checks are
// repeated here with texts of their own.
void CardController::newCard() {
  IKSDataset* ds = dataset();
  ComPtr<IKSMatrix> cards = patients();
  if (!ds || !cards || !mayAdd()) return;
  if (currentCard_ > 0 && duplicateCard_ == currentCard_) {
    const com::LONG equal = document::FindEqualCard(cards.Get(), currentCard_);
    if (equal > 0) {
      prompt_.message(QStringLiteral("Пациент  уже занесен в базу данных под номером %1\nИзмените ФИО или дату "
                                     "рождения или удалите документ.")
                          .arg(equal),
                      MessageKind::Error);
      return;
    }
    duplicateCard_ = -1;
  }
  const shell::Settings settings = host_.settings ? host_.settings() : shell::Settings();
  const QDate today = host_.today ? host_.today() : QDate::currentDate();
  const int periodStart = host_.periodStart ? host_.periodStart() : 0;
  int periodEnd = host_.periodEnd ? host_.periodEnd() : 0;
  if (periodEnd <= 0) periodEnd = today.year();
  // The first yearly record is dated at the end of the period. With enableEditYear and cards
  // present it is this year instead: for a period up to 2010 and a date in 2012 the default gives
  // 2010, while the setting gives 2012, which the period test below refuses.
  int year = periodEnd;
  const com::LONG count = cardCount();
  if (count > 0) {
    // Only a card still marked as new blocks the next one, so unfinished new cards do not pile up;
    // gaps in an older card do not stop the addition.
    if (checkNewCard_ && currentCard_ > 0 && !checks_->missingMandatory(cards.Get(), currentCard_).isEmpty()) {
      prompt_.message(QStringLiteral("Заполните обязательные показатели последнего документа или удалите его.\nБез "
                                     "этого новый документ не может быть создан."),
                      MessageKind::Error);
      return;
    }
    if (settings.enableEditYear) {
      year = today.year();
      const int state = checks_->cardYearState(ds, currentCard_, year);
      if (state == 1) {
        if (prompt_.ask(QStringLiteral("Открытая база данных не пролонгирована на текущий год. Пролонгировать?"),
                        toolkit::Buttons::YesNo) == toolkit::Answer::Yes)
          prolongData(year);
        // Returns whether or not the user agreed to prolong; after a prolongation the new card has
        // to be asked for again.
        return;
      }
      if (state == 3) {
        prompt_.message(
            QStringLiteral("Недопустимая структура базы данных. Доступен только режим просмотра и "
                           "корректировки."));
        return;
      }
      if (year < periodStart || year > periodEnd) {
        prompt_.message(QStringLiteral("Текущая дата не входит в период наблюдения. Добавление нового документа "
                                       "невозможно. Если вы хотите добавить новый документ, измените период "
                                       "наблюдений в меню Сервис - Установки."),
                        MessageKind::Error);
        return;
      }
    }
  }
  if (!commitCurrent()) {
    prompt_.message(QStringLiteral("Ошибка записи текущей карты. Новая карта не была заведена."), MessageKind::Error);
    return;
  }
  const document::CardRegion region{Utf8(settings.defFSubject), Utf8(settings.defCity), Utf8(settings.defRegion)};
  const QString number =
      host_.registrationNumber ? host_.registrationNumber(count + 1, count > 0 ? -1 : 1, &region) : QString();
  // An empty number ends the addition without a message, while the register is still unchanged.
  if (host_.registrationNumber && number.isEmpty()) return;
  const HRESULT hr = cards->AddNewRecord();
  if (hr != S_OK) {
    prompt_.message(QStringLiteral("Ошибка при заведении новой карты: %1 Новая карта не была заведена")
                        .arg(shell::GetServerErrorText(hr)),
                    MessageKind::Error);
    return;
  }
  if (host_.sendHint) host_.sendHint(shell::HINT_CARD_CHANGED);
  clearSheets();
  // The record count after the addition is taken as the number of the new card, as a new record
  // comes last.
  const com::LONG n = cardCount();
  // The first yearly record, so that the yearly data can be entered.
  {
    ComPtr<IKSVariable> dynamics = VariableOf(cards.Get(), RC::PAT_DYNAMICS);
    ComPtr<IKSMatrix> years;
    ComPtr<IKSRecord> record;
    // The chain stops at the first step that fails, and all of them must succeed for the yearly
    // record to count as made.
    bool made = dynamics && dynamics->GetVectorMatrix(years.Put()) == S_OK && years &&
                years->CreateRecord(record.Put()) == S_OK && record &&
                record->SetData(RC::DYN_YEAR, _variant_t(static_cast<com::LONG>(year))) == S_OK &&
                dynamics->SetVectorRecord(n, record.Get()) == S_OK;
    if (!made) {
      // A card without a yearly record is not kept. currentCard_ has not been changed yet, so the
      // card shown before comes back into the cleared sheets.
      cards->RemoveRecord(n);
      showCurrentCard();
      notify();
      return;
    }
  }
  patientTitle_.clear();
  currentCard_ = n;
  numberText_ = QString::number(n);
  // Both marks are set at once, so the new card is checked on leaving even when nothing was typed
  // into it.
  checkCard_ = n;
  checkNewCard_ = true;
  // Membership here is what lets a user with input rights alone store into the card and delete it.
  addedCards_.insert(n);
  storeDefaults(n, number);
  // Both matrices have gained a record, so the current context of each is updated; the moves
  // between cards depend on it through inSelection.
  for (com::LONG m : {kDynamics, kPatients}) {
    ComPtr<IKSMatrix> matrix;
    if (ds->GetMatrix(m, matrix.Put()) == S_OK && matrix)
      if (ComPtr<IKSContextManager> c = ContextsOf(matrix.Get())) c->UpdateCurrentContext();
  }
  updateTitle();
  showCurrentCard();
  notify();
}

// Blank defaults are skipped, and a value that cannot be stored does not stop the others; the
// result is then false.
bool CardController::storeDefaults(com::LONG card, const QString& number) {
  ComPtr<IKSMatrix> cards = patients();
  const shell::Settings s = host_.settings ? host_.settings() : shell::Settings();
  const QString fillDate = host_.defaultFillDate ? host_.defaultFillDate() : QString();
  const std::pair<com::LONG, QString> defaults[] = {
      {RC::PAT_REGISTER_NUMBER, number},        {RC::PAT_REGISTRATION_DATE, fillDate},
      {RC::PAT_INSTITUTION_NAME, s.defOrgName}, {RC::PAT_INSTITUTION_OKPO, s.defOKPO},
      {RC::PAT_ADDITIONAL_CODE, s.defAddCode},  {RC::PAT_FEDERAL_SUBJECT, s.defFSubject},
      {RC::PAT_DISTRICT, s.defRegion},          {RC::PAT_SETTLEMENT, s.defCity},
  };
  bool all = true;
  for (const auto& [code, value] : defaults) {
    if (value.trimmed().isEmpty()) continue;
    if (ComPtr<IKSVariable> v = VariableOf(cards.Get(), code))
      if (StoreCellText(v.Get(), card, value) != S_OK) all = false;
  }
  return all;
}

// Follows the server's renumbering. After the removal of card 5, added cards 3 and 7 become 3 and
// 6, and a duplicate mark on 7 moves to 6; marks on card 5 itself are dropped. It must run once
// for each removed record, and only after the removal succeeded.
void CardController::cardRemoved(com::LONG card) {
  std::set<com::LONG> shifted;
  for (com::LONG c : addedCards_)
    if (c != card) shifted.insert(c > card ? c - 1 : c);
  addedCards_ = std::move(shifted);
  if (duplicateCard_ == card)
    duplicateCard_ = -1;
  else if (duplicateCard_ > card)
    --duplicateCard_;
}

void CardController::deleteCard() {
  ComPtr<IKSMatrix> cards = patients();
  if (!cards || currentCard_ <= 0) return;
  if (refusedForRights(CardActionRefusal(rights(), CardAction::Delete, cardAddedThisVisit(currentCard_)))) return;
  if (prompt_.ask(QStringLiteral("Эта операция удалит текущую карту."), toolkit::Buttons::OkCancel) !=
      toolkit::Answer::Ok)
    return;
  // Open edits are thrown away before the removal; written later, they would land in the card that
  // takes over this number. It happens only after the user's consent, so a cancelled deletion
  // keeps what was typed.
  if (CardSheet* s = current(); s && s->cancelEditor) s->cancelEditor();
  dropYearly();
  const com::LONG removed = currentCard_;
  if (cardCount() == 1) {
    clearSheets();
    const HRESULT hr = cards->RemoveRecord(removed);
    if (hr != S_OK) {
      prompt_.message(QStringLiteral("Ошибка при удалении текущей карты: ") + shell::GetServerErrorText(hr),
                      MessageKind::Error);
      return;
    }
    cardRemoved(removed);
    // The card is gone, so currentCard_ and its marks are cleared before newCard, which would
    // otherwise check it as the card being left.
    currentCard_ = 0;
    checkCard_ = -1;
    checkNewCard_ = false;
    if (host_.sendHint) host_.sendHint(shell::HINT_CARD_CHANGED);
    // An empty card takes its place only for a user who may add cards;
    // for another the register stays empty: no card on show, the sheets
    // read-only, as an empty register opens for that user.
    if (mayAdd()) {
      newCard();
    } else {
      autoCard_ = false;
      numberText_ = QStringLiteral("0");
      updateTitle();
    }
    notify();
    return;
  }
  const HRESULT hr = cards->RemoveRecord(removed);
  if (hr != S_OK) {
    prompt_.message(QStringLiteral("Ошибка при удалении текущей карты: ") + shell::GetServerErrorText(hr),
                    MessageKind::Error);
    return;
  }
  cardRemoved(removed);
  if (host_.sendHint) host_.sendHint(shell::HINT_CARD_CHANGED);
  checkCard_ = -1;
  checkNewCard_ = false;
  const com::LONG count = cardCount();
  // The number stays and so shows the following card: after deleting 4 of 10, card 4 is the former
  // 5. After deleting the last, 10 of 10, it drops to 9.
  if (currentCard_ > count) currentCard_ = count;
  showCurrentCard();
  numberText_ = QString::number(currentCard_);
  updateTitle();
  notify();
}

void CardController::deleteAllCards() {
  ComPtr<IKSMatrix> cards = patients();
  // No "added during this visit" is passed, so input rights alone do not suffice here, even when
  // each selected card was added by this user.
  if (!cards || refusedForRights(CardActionRefusal(rights(), CardAction::Delete))) return;
  if (prompt_.ask(QStringLiteral("Эта операция удалит все карты текущей выборки."), toolkit::Buttons::OkCancel) !=
      toolkit::Answer::Ok)
    return;
  for (auto& s : sheets_)
    if (s->cancelEditor) s->cancelEditor();
  dropYearly();
  HRESULT hr = S_OK;
  {
    toolkit::WaitCursor wait;
    // Removes the records of the current context only, so cards outside the selection can remain.
    hr = cards->RemoveRecords(MF_REMOVE_IN_CONTEXT);
  }
  if (hr != S_OK) {
    prompt_.message(QStringLiteral("Ошибка при удалении карт: ") + shell::GetServerErrorText(hr), MessageKind::Error);
    return;
  }
  // The remaining cards may have new numbers, and which ones moved is not known here, so all marks
  // are dropped instead of shifted.
  checkCard_ = -1;
  checkNewCard_ = false;
  duplicateCard_ = -1;
  addedCards_.clear();
  currentCard_ = 0;
  if (cardCount() == 0 && mayAdd()) addCard();
  if (ComPtr<IKSContextManager> contexts = ContextsOf(cards.Get())) {
    // The selection just emptied would show nothing, so it is replaced by the whole register
    // limited to the period.
    contexts->SetUniversalContext();
    contexts->AddContextToCurrent(RC::CONTEXT_PERIOD, CMF_INCURRENT_AND, nullptr);
  }
  if (host_.sendHint) host_.sendHint(shell::HINT_CURRENT_SELECTION);
  if (cardCount() > 0) {
    // With no current card and no check due, firstCard goes to the first card of the new selection
    // without a question about the one before.
    currentCard_ = 0;
    checkCard_ = -1;
    firstCard();
  }
  notify();
}

ProlongService CardController::prolongService() {
  // Progress and abort of the program, or a controller of its own.
  toolkit::ProgressController* progress = host_.progress ? host_.progress() : nullptr;
  if (!progress) {
    // Kept in a member, because the service is returned by value and must not outlast the
    // controller it was given.
    if (!ownProgress_) ownProgress_ = std::make_unique<toolkit::ProgressController>();
    progress = ownProgress_.get();
  }
  YearlyDataHost yearly{host_.dataset, host_.today, host_.periodEnd, host_.setPeriodEnd, host_.showStatus};
  return ProlongService(prompt_, *progress, std::move(yearly));
}

void CardController::prolongData(int year) {
  // Prolongation changes every card: the correction rights.
  if (!dataset() || refusedForRights(CardActionRefusal(rights(), CardAction::Store))) return;
  // What was typed is stored before the service works on the register; when a value is refused,
  // nothing is prolonged.
  if (!commitAll()) return;
  prolongService().prolongData(year);
  // The sheets still show the values read before the change, so the hint is given to this
  // controller directly to have them read again.
  onViewHint(shell::HINT_CARD_CHANGED);
  notify();
}

void CardController::confirmCard() {
  const com::LONG card = currentCard_;
  // Confirming carries stored data into another year: the correction rights
  // (a card added during this visit has its year already).
  if (card <= 0 || refusedForRights(CardActionRefusal(rights(), CardAction::Store))) return;
  if (!commitAll()) return;
  const QDate today = host_.today ? host_.today() : Today();
  prolongService().confirmCardForYear(today.year(), card);
  onViewHint(shell::HINT_CARD_CHANGED);
  notify();
}

void CardController::viewShown() {
  if (!sheetsBuilt_) return;
  // An empty register with the mark set means that a card was promised by buildSheets or discarded
  // when the view was hidden; it is added now, and the mark stays only if a card came up.
  if (autoCard_ && cardCount() == 0) {
    if (mayAdd()) addCard();
    autoCard_ = currentCard_ > 0;
    return;
  }
  keepCardInSelection();
}

void CardController::viewHidden() {
  if (!sheetsBuilt_) return;
  if (autoCard_ && yearly_ && yearly_->vector()) {
    // Yearly data typed into the automatic card are written, and keep it.
    commitYearly();
    // commitYearly clears autoCard_ through the `written` callback when a record is stored. The
    // card is then a real one, and the sheets are written too instead of being discarded.
    if (!autoCard_) {
      commitSheets();
      return;
    }
  }
  if (autoCard_) {
    discardAutoCard();
    return;
  }
  commitAll();
}

void CardController::discardAutoCard() {
  ComPtr<IKSMatrix> cards = patients();
  // Only the untouched automatic card of an otherwise empty register goes.
  if (!cards || cardCount() != 1) {
    // With other cards present the automatic card becomes an ordinary one and stays.
    autoCard_ = false;
    return;
  }
  for (auto& s : sheets_)
    if (s->cancelEditor) s->cancelEditor();
  dropYearly();
  const HRESULT hr = cards->RemoveRecord(1);
  if (hr != S_OK) {
    prompt_.message(QStringLiteral("Ошибка при удалении текущей карты: ") + shell::GetServerErrorText(hr),
                    MessageKind::Error);
    return;
  }
  if (host_.sendHint) host_.sendHint(shell::HINT_CARD_CHANGED);
  // All marks belonged to the removed card. autoCard_ is left set on purpose of the next
  // viewShown, which adds a fresh card to the empty register.
  addedCards_.clear();
  checkCard_ = -1;
  checkNewCard_ = false;
  duplicateCard_ = -1;
  currentCard_ = 0;
  numberText_ = QStringLiteral("0");
  patientTitle_.clear();
  clearSheets();
  notify();
}

// `hint` is a set of bits, and several can be handled in one call. Closing comes first:
// releaseSheets clears sheetsBuilt_, so the later steps do not read cards into released sheets.
void CardController::onViewHint(unsigned hint) {
  if (hint & shell::HINT_REGISTER_CLOSING) releaseSheets();
  if (hint & (shell::HINT_CARD_CHANGED | shell::HINT_CURRENT_SELECTION)) {
    if (sheetsBuilt_) showCurrentCard();
  }
  // A new selection or period may hold cards where none was on show.
  if ((hint & (shell::HINT_CURRENT_SELECTION | shell::HINT_PERIOD_CHANGED)) && sheetsBuilt_ && currentCard_ <= 0 &&
      cardCount() > 0)
    firstCard();
  if (hint & shell::HINT_CELL_CHANGED) {
    if (followCell) followCell();
  }
  notify();
}

}  // namespace card_entry
