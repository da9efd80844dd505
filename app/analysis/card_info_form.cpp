// The window of the card information mode (card_info_form.h).
#include "analysis/card_info_form.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "common/modes_hints_rights.h"

namespace analysis {

namespace {

// Makes a centred, dark blue label for the title and for the two lines under the list. Those two
// start with empty text, which showCaptions fills in later.
QLabel* Caption(const QString& text, int pointSize, QFont::Weight weight, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignCenter);
  label->setTextFormat(Qt::PlainText);  // the selection caption names the user's selections
  QFont f = label->font();
  f.setPointSize(pointSize);
  f.setWeight(weight);
  label->setFont(f);
  label->setStyleSheet("color: rgb(0, 0, 128);");
  return label;
}

// Stacks the given widgets in a titled box and makes the box their parent. The common parent
// matters for radio buttons: Qt lets auto-exclusive buttons exclude one another only among
// siblings, and this is how the indicator and layout choices stay single without a button group.
QGroupBox* Group(const QString& title, const std::vector<QWidget*>& rows, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(5, 5, 5, 5);
  layout->setSpacing(4);
  for (QWidget* w : rows) {
    w->setParent(box);
    layout->addWidget(w);
  }
  return box;
}

}  // namespace

CardInfoForm::CardInfoForm(toolkit::PromptService& prompt, CardInfoHost host, QWidget* parent)
    : QWidget(parent), controller_(prompt, std::move(host)) {
  setObjectName("cardInfoForm");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 10, 4, 4);
  title_ = Caption(QStringLiteral("Информация по картам"), 16, QFont::DemiBold, this);
  title_->setMinimumHeight(30);
  layout->addWidget(title_);
  layout->addSpacing(10);

  auto* middle = new QHBoxLayout;
  list_ = new indicators::IndicatorTreeView(this);
  list_->setObjectName("indicators");
  list_->setHeaderText(QStringLiteral("Выбор показателей"));
  list_->setOwner(this, indicators::TREE_MODE_CARD_INFO);
  list_->setOptions(indicators::kOptionsCardInfo);
  list_->setPromptService(&prompt);
  middle->addWidget(list_, 1);

  auto* right = new QVBoxLayout;
  chosenIndicators_ = new QRadioButton(QStringLiteral("Выбранные показатели"));
  allIndicators_ = new QRadioButton(QStringLiteral("Все показатели"));
  right->addWidget(Group(QStringLiteral("Вывод показателей"), {chosenIndicators_, allIndicators_}, this));
  scopes_[SCOPE_SELECTION] = new QRadioButton(QStringLiteral("Документы текущей выборки"));
  scopes_[SCOPE_ALL] = new QRadioButton(QStringLiteral("Все документы"));
  scopes_[SCOPE_ONE] = new QRadioButton(QStringLiteral("Документ №"));
  number_ = new QLineEdit;
  number_->setObjectName("documentNumber");
  // The third card choice shares its line with the number edit, so both go into a small widget
  // that Group can take as one row. That button therefore has another parent than the first two.
  auto* oneRow = new QWidget;
  auto* oneLayout = new QHBoxLayout(oneRow);
  oneLayout->setContentsMargins(0, 0, 0, 0);
  oneLayout->addWidget(scopes_[SCOPE_ONE]);
  scopes_[SCOPE_ONE]->setParent(oneRow);
  number_->setParent(oneRow);
  oneLayout->addWidget(number_, 1);
  auto* cardsBox = Group(QStringLiteral("Вывод документов"), {scopes_[SCOPE_SELECTION], scopes_[SCOPE_ALL], oneRow}, this);
  // The three card choices exclude each other across the row of the number.
  for (QRadioButton* r : scopes_) r->setAutoExclusive(false);
  right->addWidget(cardsBox);
  layouts_[LAYOUT_DOCS_BY_INDICATORS] = new QRadioButton(QStringLiteral("Таблица (документы - показатели)"));
  layouts_[LAYOUT_INDICATORS_BY_DOCS] = new QRadioButton(QStringLiteral("Таблица (показатели - документы)"));
  layouts_[LAYOUT_LIST] = new QRadioButton(QStringLiteral("Список"));
  right->addWidget(Group(QStringLiteral("Формат вывода"),
                         {layouts_[LAYOUT_DOCS_BY_INDICATORS], layouts_[LAYOUT_INDICATORS_BY_DOCS], layouts_[LAYOUT_LIST]},
                         this));
  right->addStretch(1);
  auto* rightBox = new QWidget(this);
  // The group boxes were created with the form as parent; setting the layout here moves them into
  // rightBox, whose fixed width leaves the stretch to the indicator list.
  rightBox->setLayout(right);
  right->setContentsMargins(0, 0, 0, 0);
  rightBox->setFixedWidth(342);
  middle->addWidget(rightBox);
  layout->addLayout(middle, 1);
  layout->addSpacing(10);

  selection_ = Caption(QString(), 8, QFont::Medium, this);
  selection_->setObjectName("selectionCaption");
  count_ = Caption(QString(), 8, QFont::Medium, this);
  count_->setObjectName("countCaption");
  layout->addWidget(selection_);
  layout->addWidget(count_);
  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  clear_ = new QPushButton(QStringLiteral("Очистить"), this);
  clear_->setObjectName("clear");
  run_ = new QPushButton(QStringLiteral("Выполнить"), this);
  run_->setObjectName("execute");
  bar->addWidget(clear_);
  bar->addWidget(run_);
  layout->addLayout(bar);

  connect(run_, &QPushButton::clicked, this, [this] { execute(); });
  connect(clear_, &QPushButton::clicked, this, [this] { clear(); });
  // A switch between the two radio buttons emits toggled twice, once off and once on; only the
  // "on" signal changes the controller. While syncing_ is set the change comes from syncChoices
  // and is ignored.
  connect(chosenIndicators_, &QRadioButton::toggled, this, [this](bool on) {
    if (!syncing_ && on) controller_.allIndicators = false;
  });
  // The ticks are removed because they no longer count: chosenIndicators takes the leaves of the
  // tree in this state. Without the syncing_ test, syncChoices could end up clearing ticks.
  connect(allIndicators_, &QRadioButton::toggled, this, [this](bool on) {
    if (syncing_ || !on) return;
    controller_.allIndicators = true;
    clear();
  });
  // The enumerators serve as indexes into scopes_, so their values must stay consecutive from 0.
  // The signal is clicked, not toggled: with auto-exclusion off, a click on the chosen button
  // unchecks it, and syncChoices then checks it again and unchecks the other two.
  for (int s = SCOPE_SELECTION; s <= SCOPE_ONE; ++s) {
    connect(scopes_[s], &QRadioButton::clicked, this, [this, s] {
      if (syncing_) return;
      controller_.chooseScope(static_cast<CardScope>(s));
      syncChoices();
      if (s == SCOPE_ONE) number_->setFocus();
    });
  }
  for (int l = LAYOUT_DOCS_BY_INDICATORS; l <= LAYOUT_LIST; ++l) {
    connect(layouts_[l], &QRadioButton::toggled, this, [this, l](bool on) {
      if (syncing_ || !on) return;
      controller_.chooseLayout(static_cast<CardLayout>(l));
      syncChoices();
    });
  }
  // Qt emits textEdited for the user's typing but not for setText, so syncChoices can write the
  // number without coming back here.
  connect(number_, &QLineEdit::textEdited, this, [this](const QString& text) { controller_.documentNumber = text; });
  syncChoices();
}

CardInfoForm::~CardInfoForm() = default;

// Copies the controller's state into the buttons and the number edit. It runs after each change of
// choice because one choice can alter others: picking one card also changes the layout and what is
// enabled. syncing_ must be set around the setChecked calls, since they emit toggled and would
// otherwise be handled as user choices.
void CardInfoForm::syncChoices() {
  syncing_ = true;
  chosenIndicators_->setChecked(!controller_.allIndicators);
  allIndicators_->setChecked(controller_.allIndicators);
  for (int s = SCOPE_SELECTION; s <= SCOPE_ONE; ++s) scopes_[s]->setChecked(controller_.scope() == s);
  for (int l = LAYOUT_DOCS_BY_INDICATORS; l <= LAYOUT_LIST; ++l) layouts_[l]->setChecked(controller_.layout() == l);
  layouts_[LAYOUT_DOCS_BY_INDICATORS]->setEnabled(controller_.tableLayoutsEnabled());
  layouts_[LAYOUT_INDICATORS_BY_DOCS]->setEnabled(controller_.tableLayoutsEnabled());
  number_->setEnabled(controller_.numberEnabled());
  // Writing the same text again would still move the cursor to the end and drop the edit's
  // selection and undo history, so equal text is left alone.
  if (number_->text() != controller_.documentNumber) number_->setText(controller_.documentNumber);
  syncing_ = false;
}

void CardInfoForm::showCaptions() {
  selection_->setText(controller_.selectionCaption());
  count_->setText(controller_.countCaption());
}

// Fills the list before resetting the controller, then shows the state that the reset produced;
// syncChoices and showCaptions have to come after it. An unset fontSize counts as 0, and an unset
// dataset function as no register.
void CardInfoForm::resetForm() {
  list_->setFontSize(fontSize ? fontSize() : 0);
  list_->fill(controller_.host().dataset ? controller_.host().dataset() : nullptr);
  controller_.reset();
  syncChoices();
  list_->setFocus();
  showCaptions();
}

// The hint is a set of bits, and the tests are independent, so one call can clear, refill and
// refresh in that order. A font change takes the full reset too, which returns the choices to
// their initial state.
void CardInfoForm::onViewHint(unsigned hint) {
  if (hint & shell::HINT_REGISTER_CLOSING) {
    // Nothing keeps a pointer into a register that goes.
    list_->clearAll();
  }
  if (hint & (shell::HINT_REGISTER_LOADED | shell::HINT_STRUCTURE_CHANGED | shell::HINT_FONT_CHANGED)) resetForm();
  if (hint & (shell::HINT_CURRENT_SELECTION | shell::HINT_CARD_CHANGED | shell::HINT_PERIOD_CHANGED |
              shell::HINT_POPULATION_TABLE | shell::HINT_POPULATION_SELECTION))
    refreshSelection();
  update();
}

void CardInfoForm::refreshSelection() {
  controller_.refreshSelection();
  showCaptions();
}

void CardInfoForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A switch of modes, not a restored window: the selection may have
  // changed while another form was shown.
  if (!event->spontaneous()) refreshSelection();
}

// The controller changes first and syncChoices then shows the result, because the buttons hold no
// state of their own that execute would read.
void CardInfoForm::setDocumentNumber(unsigned n) {
  controller_.setDocumentNumber(n);
  syncChoices();
  scopes_[SCOPE_ONE]->setFocus();
}

// Collects the ticked rows before touching any, so the walk over the tree is finished when the
// ticks start to change. toggleCheck flips a row, so it must be given ticked rows only.
void CardInfoForm::clear() {
  std::vector<int> checked;
  list_->tree().collectChecked(-1, &checked);
  for (int row : checked) list_->toggleCheck(row);
}

std::vector<IKSVariable*> CardInfoForm::chosenIndicators() const {
  std::vector<int> rows;
  if (controller_.allIndicators) {
    list_->tree().collectLeaves(-1, &rows);
  } else {
    list_->tree().collectChecked(-1, &rows);
  }
  std::vector<IKSVariable*> out;
  for (int row : rows) {
    const indicators::IndicatorItem& item = list_->tree().item(row);
    // Leaves and ticked rows are filtered alike: a row that is not an indicator, or has no
    // variable, does not reach the run. The result may be empty.
    if (item.kind == indicators::ITEM_INDICATOR && item.variable()) out.push_back(item.variable());
  }
  return out;
}

QString CardInfoForm::execute() {
  // Read again from the edit, because text put there by setText does not pass through the
  // textEdited handler.
  controller_.documentNumber = number_->text();
  return controller_.execute(chosenIndicators());
}

}  // namespace analysis
