/*
 * Lays out the card view and connects its widgets to the CardController, which holds the current
 * card and sheet. Commands from the toolbar, the shortcuts and the number field go to the
 * controller; refresh then reads its state back into the labels, buttons, tabs and grids, and also
 * runs whenever the controller calls changed. initialUpdate must run once before show, hide and
 * register hints have any effect on the sheets. switchingTabs_ marks tab changes made by the code
 * itself, so that onTabChanged reacts to the user's alone.
 */
#include "card_entry/card_view.h"

#include <QAction>
#include <QFont>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QStyle>
#include <QTabBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <utility>

#include "card_entry/dynamic_grid.h"
#include "card_entry/entry_helpers.h"
#include "card_entry/general_data_grid.h"
#include "card_entry/sheet_window.h"
#include "card_entry/values_grid_view.h"
#include "card_entry/values_link.h"
#include "common/modes_hints_rights.h"
#include "ks_interfaces/ks_enums.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace {
const QColor kNavy(0, 0, 128);

QLabel* MakeLabel(QWidget* parent, const char* name, int points, bool bold, Qt::Alignment align) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);  // the patient's name as typed
  QFont f = l->font();
  f.setPointSize(points);
  f.setBold(bold);
  l->setFont(f);
  l->setAlignment(align | Qt::AlignVCenter);
  return l;
}
}  // namespace

// The controller is created in the initialiser list because SheetWindow takes a reference to it in
// the body.
CardView::CardView(toolkit::PromptService& prompt, CardHost host, QWidget* parent)
    : QWidget(parent), cards_(std::make_unique<CardController>(prompt, std::move(host))) {
  setObjectName(QStringLiteral("cardView"));
  caption_ = MakeLabel(this, "caption", 16, true, Qt::AlignHCenter);
  caption_->setText(QStringLiteral("Регистрация и наблюдение"));
  QPalette navy = caption_->palette();
  navy.setColor(QPalette::WindowText, kNavy);
  caption_->setPalette(navy);
  patient_ = MakeLabel(this, "patient", 14, false, Qt::AlignLeft);
  tabs_ = new QTabBar(this);
  tabs_->setObjectName(QStringLiteral("sheetTabs"));
  tabs_->setExpanding(false);
  tabs_->setFocusPolicy(Qt::NoFocus);
  sheets_ = new SheetWindow(*cards_, this);
  values_ = new ValuesGridView(this);
  values_->setObjectName(QStringLiteral("valuesGrid"));
  // The link joins the sheets to the values list: ticks and focus changes in the list go through
  // it to the sheet it currently serves. The lambdas keep a reference to it, so it must live as
  // long as they are set.
  ValuesLink& link = sheets_->link();
  link.values = values_;
  values_->list().setTarget(&link);
  values_->list().clicked = [&link] { link.syncTicks(); };
  values_->list().refused = [this](const QString& why) { cards_->prompt().message(why); };
  connect(values_, &ValuesGridView::focusBackRequested, this, [&link] { link.returnFocus(); });
  connect(values_, &ValuesGridView::focusEntered, this, [&link] {
    if (link.sheet) link.sheet->markServedRow();
  });
  sheets_->moveSheet = [this](int step, bool lastRow) { moveSheet(step, lastRow); };

  navigator_ = new QToolBar(this);
  navigator_->setObjectName(QStringLiteral("navigator"));
  navigator_->setIconSize(QSize(16, 16));
  // Creates a button and files it in actions_ under its command number, where refresh and
  // updateRecordButtons look it up through action().
  auto add = [this](int command, const QString& text, QStyle::StandardPixmap icon) {
    QAction* a = navigator_->addAction(style()->standardIcon(icon), text);
    a->setToolTip(text);
    connect(a, &QAction::triggered, this, [this, command] { runCommand(command); });
    actions_[command] = a;
    return a;
  };
  add(CMD_FIRST_CARD, QStringLiteral("Первая карта"), QStyle::SP_MediaSkipBackward);
  add(CMD_PREV_CARD, QStringLiteral("Предыдущая карта"), QStyle::SP_MediaSeekBackward);
  number_ = new QLineEdit(navigator_);
  number_->setObjectName(QStringLiteral("cardNumber"));
  number_->setValidator(new QIntValidator(0, 99999999, number_));
  number_->setAlignment(Qt::AlignRight);
  number_->setFixedWidth(68);
  number_->setToolTip(QStringLiteral("Номер карты"));
  navigator_->addWidget(number_);
  connect(number_, &QLineEdit::returnPressed, this, [this] { goToTypedCard(); });
  add(CMD_NEXT_CARD, QStringLiteral("Следующая карта"), QStyle::SP_MediaSeekForward);
  add(CMD_LAST_CARD, QStringLiteral("Последняя карта"), QStyle::SP_MediaSkipForward);
  navigator_->addSeparator();
  add(CMD_ADD_CARD, QStringLiteral("Добавить карту"), QStyle::SP_FileIcon);
  add(CMD_DELETE_CARD, QStringLiteral("Удалить карту"), QStyle::SP_TrashIcon);
  add(CMD_DELETE_ALL_CARDS, QStringLiteral("Удалить все карты"), QStyle::SP_DialogDiscardButton);
  navigator_->addSeparator();
  add(CMD_CONFIRM_CARD, QStringLiteral("Подтвердить карту на текущую дату"), QStyle::SP_DialogApplyButton);
  add(CMD_MISSING_FIELDS, QStringLiteral("Список незаполненных обязательных полей в текущей карте"),
      QStyle::SP_MessageBoxInformation);
  // The two record buttons start hidden; updateRecordButtons shows them while the yearly grid has
  // the focus.
  add(CMD_ADD_RECORD, QStringLiteral("Добавить запись"), QStyle::SP_FileDialogNewFolder)->setVisible(false);
  add(CMD_DELETE_RECORD, QStringLiteral("Удалить запись"), QStyle::SP_DialogCloseButton)->setVisible(false);

  counter_ = MakeLabel(this, "counter", 11, false, Qt::AlignHCenter);
  QPalette cp = counter_->palette();
  cp.setColor(QPalette::WindowText, kNavy);
  counter_->setPalette(cp);

  // F8, F9 and Ctrl+G wherever the focus is inside the view.
  auto shortcut = [this](const QKeySequence& keys, std::function<void()> run) {
    auto* a = new QAction(this);
    a->setShortcut(keys);
    a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(a, &QAction::triggered, this, std::move(run));
    addAction(a);
  };
  // The keys take the same way as the buttons, so the moveRunning check in runCommand holds for
  // them too.
  shortcut(QKeySequence(Qt::Key_F8), [this] { runCommand(CMD_PREV_CARD); });
  shortcut(QKeySequence(Qt::Key_F9), [this] { runCommand(CMD_NEXT_CARD); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_G), [this] { goToTypedCard(); });

  auto* middle = new QHBoxLayout;
  middle->setSpacing(2);
  middle->addWidget(sheets_, 3);
  middle->addWidget(values_, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(navigator_);
  bottom->addStretch(1);
  bottom->addWidget(counter_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 4, 2, 2);
  layout->setSpacing(2);
  layout->addWidget(caption_);
  layout->addWidget(patient_);
  layout->addWidget(tabs_);
  layout->addLayout(middle, 1);
  layout->addLayout(bottom);

  connect(tabs_, &QTabBar::currentChanged, this, [this](int i) { onTabChanged(i); });
  // Set last, since refresh touches nearly every widget made above.
  cards_->changed = [this] { refresh(); };
  cards_->followCell = [this] { followCell(); };
}

CardView::~CardView() {
  // The controller's callbacks are cut before any widget goes, so that it cannot call refresh or
  // followCell on a view that is being taken down.
  cards_->setYearlyRecords(nullptr);
  cards_->changed = nullptr;
  cards_->followCell = nullptr;
  // The grids and the values list refer to the controller's sheets and to
  // the link: they go before the controller.
  sheets_->link().values = nullptr;
  values_->list().setTarget(nullptr);
  values_->list().clicked = nullptr;
  values_->list().refused = nullptr;
  // Deleted by hand because members are destroyed before the QWidget base deletes its children:
  // left to Qt, the grids would outlive cards_.
  delete sheets_;
  delete values_;
}

QAction* CardView::action(int command) const {
  auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second;
}

void CardView::initialUpdate() {
  if (initialised_) return;
  // Set before the build, so a nested call returns at once.
  initialised_ = true;
  rebuild(true);
}

// Replaces sheets, grids and tabs in one go and ends on the first sheet. The order matters: old
// grids and values are cleared, the controller builds its sheets, the grids are made from them,
// and the tabs take their names last.
void CardView::rebuild(bool firstBuild) {
  yearlyFocus_ = false;
  // The grids go first: the sheets they show are replaced.
  switchingTabs_ = true;
  while (tabs_->count() > 0) tabs_->removeTab(0);
  switchingTabs_ = false;
  sheets_->clear();
  values_->clearValues();
  cards_->buildSheets(firstBuild, isVisible() || firstBuild);
  sheets_->rebuild();
  // The grids are new after each rebuild, so their callbacks have to be set again.
  for (int i = 0; i < sheets_->gridCount(); ++i) hookYearlyData(sheets_->grid(i));
  // The first tab added to an empty bar becomes current and emits currentChanged, which must not
  // reach onTabChanged.
  switchingTabs_ = true;
  for (int i = 0; i < cards_->sheetCount(); ++i) tabs_->addTab(cards_->sheet(i).name());
  // A lone sheet without partition shows the whole matrix, so there is nothing to choose and the
  // bar is hidden.
  tabs_->setVisible(cards_->sheetCount() > 1 || (cards_->sheetCount() == 1 && cards_->sheet(0).partition()));
  switchingTabs_ = false;
  if (cards_->sheetCount() > 0) {
    tabs_->setCurrentIndex(0);
    // Called directly because tab 0 is already current and setCurrentIndex then emits no signal.
    sheets_->switchTo(0);
  }
  refresh();
}

// Null unless the current sheet's grid has its yearly data open; yearly data open on another sheet
// do not count.
DynamicGrid* CardView::yearlyGrid() const {
  GeneralDataGrid* g = sheets_->currentGrid();
  return g && g->yearlyDataOpen() ? g->dynamicGrid() : nullptr;
}

void CardView::updateRecordButtons() {
  // Both tests are needed: yearlyFocus_ is a flag kept from the last focusMoved call, while
  // yearlyGrid looks at the grid that is current now.
  const bool shown = yearlyFocus_ && yearlyGrid() != nullptr;
  // Passed on to the rights rule, which takes into account whether the card was added during this
  // visit.
  const bool added = cards_->cardAddedThisVisit(cards_->currentCard());
  if (QAction* a = action(CMD_ADD_RECORD))
    a->setVisible(shown && CardActionAllowed(cards_->rights(), CardAction::Store, added));
  if (QAction* a = action(CMD_DELETE_RECORD))
    a->setVisible(shown && CardActionAllowed(cards_->rights(), CardAction::Delete, added));
}

void CardView::refresh() {
  // Another card on show: the open yearly data show that card's records
  // (the records of the card left were written when it was left).
  for (int i = 0; i < sheets_->gridCount(); ++i) {
    GeneralDataGrid* g = sheets_->grid(i);
    // The card comparison keeps a refresh for the same card from reloading the records while the
    // user is working in them.
    if (g->yearlyDataOpen() && g->dynamicRecords().environment().card != cards_->currentCard()) g->reloadYearlyData();
  }
  updateRecordButtons();
  counter_->setText(cards_->counterText());
  number_->setText(cards_->numberText());
  patient_->setText(cards_->patientTitle());
  sheets_->updateReadOnly();
  values_->list().setEditable(cards_->mayStore(), cards_->storeRefusal());
  const bool hasRegister = cards_->dataset() != nullptr;
  const int rights = cards_->rights();
  // Visibility and enabling are decided separately: the four card buttons appear together with the
  // right to add or to delete, and each is then enabled by its own condition. A user with only the
  // Add right sees the delete buttons, but "delete all" stays grey.
  const bool changer = CardActionAllowed(rights, CardAction::Add) || CardActionAllowed(rights, CardAction::Delete);
  for (int c : {CMD_ADD_CARD, CMD_DELETE_CARD, CMD_DELETE_ALL_CARDS, CMD_CONFIRM_CARD})
    if (QAction* a = action(c)) a->setVisible(changer);
  if (QAction* a = action(CMD_ADD_CARD)) a->setEnabled(hasRegister && cards_->mayAdd());
  if (QAction* a = action(CMD_DELETE_CARD)) a->setEnabled(cards_->mayDelete());
  if (QAction* a = action(CMD_DELETE_ALL_CARDS))
    a->setEnabled(hasRegister && CardActionAllowed(rights, CardAction::Delete));
  if (QAction* a = action(CMD_CONFIRM_CARD))
    a->setEnabled(cards_->currentCard() > 0 && CardActionAllowed(rights, CardAction::Store));
  // The controller can change its current sheet on its own; the tab bar then follows under the
  // guard, and the grid is switched only if it is not already the one on show. An index outside
  // the tabs is ignored.
  const int sheet = cards_->currentSheet();
  if (sheet >= 0 && sheet < tabs_->count() && tabs_->currentIndex() != sheet) {
    switchingTabs_ = true;
    tabs_->setCurrentIndex(sheet);
    switchingTabs_ = false;
    if (sheets_->currentGrid() != sheets_->grid(sheet)) sheets_->switchTo(sheet);
  }
}

void CardView::followCell() {
  if (GeneralDataGrid* g = sheets_->currentGrid()) g->showValuesForCurrentCell();
}

void CardView::onTabChanged(int index) {
  if (switchingTabs_ || index < 0) return;
  // Nothing to do when controller and grid both stand on this sheet. If only the grid lags behind,
  // the call goes on.
  if (index == cards_->currentSheet() && sheets_->currentGrid() == sheets_->grid(index)) return;
  if (!cards_->switchSheet(index)) {
    // The pending edit was refused: the tab stays where it was.
    switchingTabs_ = true;
    tabs_->setCurrentIndex(cards_->currentSheet());
    switchingTabs_ = false;
    return;
  }
  sheets_->switchTo(index);
}

void CardView::moveSheet(int step, bool lastRow) {
  const int n = cards_->sheetCount();
  if (n == 0) return;
  // The double modulo wraps in both directions, as % keeps the sign in C++: with 3 sheets, step -1
  // from sheet 0 gives (-1 + 3) % 3 = 2, and step 1 from sheet 2 gives 0.
  const int target = ((cards_->currentSheet() + step) % n + n) % n;
  // With one sheet the target is the current sheet: the controller is not asked, but switchTo
  // below still runs and receives lastRow.
  if (target != cards_->currentSheet() && !cards_->switchSheet(target)) return;
  switchingTabs_ = true;
  tabs_->setCurrentIndex(target);
  switchingTabs_ = false;
  sheets_->switchTo(target, lastRow);
}

// Runs a command, then refreshes and gives the focus back to the current grid. Confirming a card
// leaves the focus alone, and the two record commands return early because their focus belongs in
// the yearly grid.
void CardView::runCommand(int command) {
  // Keys queued while a card move waits for the user reach no command.
  if (cards_->moveRunning()) return;
  switch (command) {
    case CMD_FIRST_CARD:
      cards_->firstCard();
      break;
    case CMD_PREV_CARD:
      cards_->prevCard();
      break;
    case CMD_NEXT_CARD:
      cards_->nextCard();
      break;
    case CMD_LAST_CARD:
      cards_->lastCard();
      break;
    case CMD_ADD_CARD:
      cards_->addCard();
      if (cards_->sheetCount() > 0) sheets_->switchTo(0);
      break;
    case CMD_DELETE_CARD:
    case CMD_DELETE_ALL_CARDS: {
      // The count tells whether anything was deleted. If it is unchanged, for instance after a
      // refusal, the open yearly data are not reloaded.
      const com::LONG before = cards_->cardCount();
      if (command == CMD_DELETE_CARD)
        cards_->deleteCard();
      else
        cards_->deleteAllCards();
      // The yearly data shown were those of a card that is gone.
      if (cards_->cardCount() != before) reloadYearlyData(false);
      break;
    }
    case CMD_CONFIRM_CARD:
      confirmCard();
      break;
    case CMD_MISSING_FIELDS:
      if (!cards_->checks().showMissingFields(cards_->dataset(), cards_->currentCard()))
        cards_->prompt().message(shell::NotAvailableText());
      break;
    case CMD_ADD_RECORD:
    case CMD_DELETE_RECORD:
      if (DynamicGrid* grid = yearlyGrid()) {
        // The buttons act by handing the yearly grid the key press for the same action, F5 to add
        // and F4 to delete, so button and key share one path.
        QKeyEvent key(QEvent::KeyPress, command == CMD_ADD_RECORD ? Qt::Key_F5 : Qt::Key_F4, Qt::NoModifier);
        grid->handleKey(&key, false);
        // The focus goes back to the yearly grid, since the record buttons are shown only while it
        // is there.
        grid->setFocus();
      }
      return;
    default:
      break;
  }
  refresh();
  if (GeneralDataGrid* g = sheets_->currentGrid(); g && command != CMD_CONFIRM_CARD) g->setFocus();
}

void CardView::goToTypedCard() {
  // Checked here as well because Ctrl+G and Enter do not pass through runCommand.
  if (cards_->moveRunning()) return;
  bool ok = false;
  const long n = number_->text().trimmed().toLong(&ok);
  // A text that is no number counts as 0. Enter on an empty field does not get here, as the
  // validator holds back returnPressed, but Ctrl+G does.
  cards_->goToCard(ok ? n : 0);
  refresh();
  // refresh has written the controller's number into the field; selecting it lets the next typed
  // number replace it.
  number_->selectAll();
}

// Handles a set of hint bits in order of weight. Closing and reloading the register each end the
// call, because the sheets are released or rebuilt and finer hints no longer matter. The remaining
// bits may come together and are handled one after the other.
void CardView::onViewHint(unsigned hint) {
  if (hint & shell::HINT_REGISTER_CLOSING) {
    // The yearly data are dropped in every grid before the controller releases the sheets they
    // were opened from.
    for (int i = 0; i < sheets_->gridCount(); ++i) sheets_->grid(i)->dropYearlyData();
    cards_->releaseSheets();
    return;
  }
  if (hint & (shell::HINT_REGISTER_LOADED | shell::HINT_STRUCTURE_CHANGED)) {
    // Before initialUpdate there is nothing to rebuild; the first build will read the register as
    // it is then.
    if (initialised_) rebuild(false);
    return;
  }
  cards_->onViewHint(hint);
  // Records changed elsewhere show; what the user is typing stays.
  if (hint & (shell::HINT_CARD_CHANGED | shell::HINT_CURRENT_SELECTION)) reloadYearlyData(true);
  // A new period shows other records: those typed are written first.
  if (hint & shell::HINT_PERIOD_CHANGED)
    if (GeneralDataGrid* g = sheets_->currentGrid(); g && g->yearlyDataOpen()) {
      // The commit must come before the reload, which replaces the records on show with those of
      // the new period.
      g->commitYearlyData();
      g->reloadYearlyData();
    }
}

void CardView::setFontPointSize(int points) { sheets_->setFontPointSize(points); }

// Does the work of hiding while the view is still visible. left_ then tells the hideEvent that
// follows to skip it, so viewHidden runs once per departure. A second call before the view is
// shown again does nothing.
void CardView::leave() {
  if (!initialised_ || !isVisible() || left_) return;
  cards_->viewHidden();
  refresh();
  left_ = true;
}

void CardView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, for example when the window is minimised or
  // restored; they do not count as entering or leaving the view.
  if (!event->spontaneous() && initialised_) {
    left_ = false;
    cards_->viewShown();
    refresh();
  }
}

void CardView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous() && initialised_) {
    // Reads and clears the mark in one step: a hide after leave() is skipped, and the next hide
    // without it does the full work.
    if (std::exchange(left_, false)) return;
    cards_->viewHidden();
    refresh();
  }
}

int CardView::currentCardNumber() const { return static_cast<int>(cards_->currentCard()); }

bool CardView::commitGrids() { return cards_->commitAll(); }

void CardView::hookYearlyData(GeneralDataGrid* grid) {
  grid->dynamicGrid()->pickRecord = cards_->host().pickRecord;
  // Keeps yearlyFocus_ current and updates the record buttons at once, without a full refresh.
  grid->dynamicGrid()->focusMoved = [this](bool in) {
    yearlyFocus_ = in;
    updateRecordButtons();
  };
}

// Reloads the open yearly data of all sheets, not just the current one. With keepTyped, a grid
// holding typed text is passed over: two open grids, one with typing in it, give one reload.
void CardView::reloadYearlyData(bool keepTyped) {
  for (int i = 0; i < sheets_->gridCount(); ++i) {
    GeneralDataGrid* g = sheets_->grid(i);
    if (g->yearlyDataOpen() && !(keepTyped && g->yearlyDataTyped())) g->reloadYearlyData();
  }
}

void CardView::openYearlyData(int row) {
  GeneralDataGrid* g = sheets_->currentGrid();
  // The call is a toggle, so it is skipped when the yearly data of this row are already open.
  if (g && g->yearlyRow() != row) g->toggleYearlyData(row);
  refresh();
}

_variant_t CardView::cardValue(long matrix, long variable) { return cards_->cardValue(matrix, variable); }

void CardView::prolongData(int targetYear) {
  cards_->prolongData(targetYear);
  // Records may have changed under the open yearly data, so they are read again whether or not
  // something is typed there.
  reloadYearlyData(false);
  refresh();
}

void CardView::confirmCard() {
  cards_->confirmCard();
  reloadYearlyData(false);
  refresh();
}

void CardView::showMandatoryStatistics() {
  // A false result means the statistics could not be shown, and the user gets the general "not
  // available" message.
  if (!cards_->checks().showMandatoryStatistics(cards_->dataset())) cards_->prompt().message(shell::NotAvailableText());
}

}  // namespace card_entry
