/*
 * Turns user actions into calls on the controller and then copies the controller's details back
 * into the controls, so a choice the controller turns down or changes is corrected on screen.
 * Typing in the name edit is the exception: it is reported without a redraw. The controller
 * changes the two tree-lists through the ViewList adapters and never touches the widgets directly.
 * The redraw and the edit and combo handlers share rendering_, which makes those handlers ignore
 * signals raised by the redraw itself. The constructor loads no rows; initialUpdate does that.
 */
#include "indicators/dict_form.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "indicators/values_dict.h"
#include "toolkit/prompt_service.h"

namespace indicators {

// The tree-list widget as the controller drives it.
class DictForm::ViewList final : public TreeList {
 public:
  explicit ViewList(IndicatorTreeView& view) : view_(view) {}
  IndicatorTree& tree() override { return view_.tree(); }
  void setFontSize(int size) override { view_.setFontSize(size); }
  void fill(IKSDataset* dataset) override { view_.fill(dataset); }
  // Appends to the rows already there, since the builder's addValueItem does not clear the tree.
  // The builder writes straight into the store behind the model, so the whole batch has to lie
  // between beginChange and endChange. Parent -1 makes every row a top-level one.
  void addValueRows(const std::vector<ValueRow>& rows) override {
    IndicatorTreeModel* model = view_.treeModel();
    model->beginChange();
    IndicatorTreeBuilder builder(view_.tree(), view_.mode(), view_.options());
    for (const ValueRow& row : rows) builder.addValueItem(row, -1);
    model->endChange();
  }
  int addVariableItems(IKSVariable* variable, IKSPartition* partition, int parentRow, bool addRow) override {
    return view_.addVariableItems(variable, partition, parentRow, addRow);
  }
  void removeRow(int row) override { view_.removeRow(row); }
  void setRowText(int row, const QString& text) override { view_.setRowText(row, text); }
  int selectedRow() const override { return view_.selectedRow(); }
  void selectRow(int row) override { view_.selectRow(row); }
  void expandRow(int row) override { view_.expandRow(row); }
  int rowAbove(int row) const override {
    return IndicatorTreeModel::rowOf(view_.indexAbove(view_.indexOfRow(row)));
  }

 private:
  IndicatorTreeView& view_;
};

// The order matters towards the end: the default dialog is put into host before host is moved
// away, and the controller is made last because it takes both row adapters.
DictForm::DictForm(toolkit::PromptService& prompt, DictFormHost host, QWidget* parent)
    : QWidget(parent), prompt_(prompt) {
  title_ = new QLabel(QStringLiteral("Формирование показателей"), this);
  title_->setAlignment(Qt::AlignCenter);
  QFont f = title_->font();
  f.setPointSize(16);
  f.setWeight(QFont::DemiBold);
  title_->setFont(f);
  title_->setStyleSheet(QStringLiteral("color: #000080;"));
  title_->setFixedHeight(30);

  indicators_ = new IndicatorTreeView(this);
  indicators_->setObjectName(QStringLiteral("indicatorList"));
  // Both lists report to this form as their owner. The edit mode makes a fill leave out the
  // computed partition and keep the additional partition even when it is empty.
  indicators_->setOwner(this, TREE_MODE_INDICATOR_EDIT);
  indicators_->setOptions(kOptionsIndicatorEdit);
  indicators_->setHeaderText(QStringLiteral("Показатели"));
  indicators_->setPromptService(&prompt_);
  values_ = new IndicatorTreeView(this);
  values_->setObjectName(QStringLiteral("valuesList"));
  values_->setOwner(this, TREE_MODE_INDICATOR_EDIT);
  values_->setOptions(kOptionsIndicatorEdit);
  values_->setHeaderText(QStringLiteral("Значения"));
  // The value rows are added at top level without children, so there is nothing to unfold and no
  // need for branch marks.
  values_->setRootIsDecorated(false);
  values_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  name_ = new QLineEdit(this);
  type_ = new QComboBox(this);
  // The position of an entry is its meaning: render and comboChosen pass the bare index to and
  // from the controller. Index 2, for example, is the whole number type, so reordering or
  // inserting entries here changes what the controller is told. The same holds for the two combos
  // below.
  type_->addItems({QStringLiteral("Текст"), QStringLiteral("Дата"), QStringLiteral("Целое число"),
                   QStringLiteral("Действительное")});
  list_ = new QComboBox(this);
  list_->addItems({QStringLiteral("Да"), QStringLiteral("Нет")});
  choice_ = new QComboBox(this);
  choice_->addItems({QStringLiteral("Один"), QStringLiteral("Много")});
  valuesButton_ = new QPushButton(QStringLiteral("Значения"), this);
  newButton_ = new QPushButton(QStringLiteral("Новый"), this);
  deleteButton_ = new QPushButton(QStringLiteral("Удалить"), this);
  changeTypeButton_ = new QPushButton(QStringLiteral("Сменить тип"), this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 10, 4, 10);
  layout->addWidget(title_);
  auto* lists = new QHBoxLayout;
  lists->addWidget(indicators_, 2);
  lists->addWidget(values_, 1);
  layout->addLayout(lists, 1);
  layout->addWidget(new QLabel(QStringLiteral("Название показателя"), this));
  layout->addWidget(name_);
  auto* combos = new QGridLayout;
  combos->addWidget(new QLabel(QStringLiteral("Значение"), this), 0, 0);
  combos->addWidget(new QLabel(QStringLiteral("Список"), this), 0, 1);
  combos->addWidget(new QLabel(QStringLiteral("Выбор"), this), 0, 2);
  combos->addWidget(type_, 1, 0);
  combos->addWidget(list_, 1, 1);
  combos->addWidget(choice_, 1, 2);
  layout->addLayout(combos);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(changeTypeButton_);
  buttons->addStretch(1);
  buttons->addWidget(valuesButton_);
  buttons->addWidget(newButton_);
  buttons->addWidget(deleteButton_);
  layout->addLayout(buttons);

  // A dialog supplied by the host takes precedence. The default one runs modally, so openValues
  // gets control back after the user has closed it, and the redraw that follows shows the outcome.
  if (!host.runValuesDialog)
    host.runValuesDialog = [this](IKSVariable* variable, const QString& name, int rights) {
      ValuesDictDialog dialog(prompt_, variable, name, rights, this);
      dialog.exec();
    };
  // The adapters refer to child widgets, and the controller is handed the adapters. Members are
  // destroyed in reverse order of declaration, so the controller goes first, then the adapters,
  // and the widgets last with the QWidget base.
  indicatorRows_ = std::make_unique<ViewList>(*indicators_);
  valueRows_ = std::make_unique<ViewList>(*values_);
  controller_ = std::make_unique<DictController>(prompt_, std::move(host), *indicatorRows_, *valueRows_);

  connect(valuesButton_, &QPushButton::clicked, this, [this] {
    controller_->openValues();
    render();
  });
  connect(newButton_, &QPushButton::clicked, this, &DictForm::newIndicator);
  connect(deleteButton_, &QPushButton::clicked, this, &DictForm::deleteIndicator);
  connect(changeTypeButton_, &QPushButton::clicked, this, [this] {
    controller_->changeType();
    render();
  });
  // The activated signal comes from a user's choice and not from setCurrentIndex, so filling the
  // combos in render does not come back as a choice.
  for (QComboBox* c : {type_, list_, choice_}) connect(c, &QComboBox::activated, this, &DictForm::comboChosen);
  // The controller hears of each keystroke here, while the finished name goes through
  // nameEditingFinished. setText does not emit textEdited.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!rendering_) controller_->nameEdited(text);
  });
  connect(name_, &QLineEdit::editingFinished, this, &DictForm::nameEditingFinished);
}

DictForm::~DictForm() {
  // Closing the window moves the focus out of the name edit after the
  // controller is gone: that end of editing is no rename.
  disconnect(name_, nullptr, this, nullptr);
}

// To be called once the form is built: the refill comes first because render shows whatever
// details the controller holds at that moment.
void DictForm::initialUpdate() {
  controller_->refill();
  render();
}

void DictForm::onViewHint(unsigned hint) {
  controller_->onViewHint(hint);
  render();
}

void DictForm::showIndicator() {
  controller_->showIndicator();
  render();
}

// The argument is ignored: whichever list reports the change, the controller is asked to show the
// indicator again.
void DictForm::treeSelectionChanged(IndicatorTreeView*) { showIndicator(); }

QString DictForm::nameText() const { return name_->text(); }

void DictForm::render() {
  // Disabling the focused name edit ends its editing: that is no rename.
  rendering_ = true;
  // This is a reference into the controller, so no handler may get through to the controller while
  // it is being read; rendering_ keeps them out.
  const DictDetails& d = controller_->details();
  // The same text is not set again: that would move the cursor of the user
  // typing in it.
  if (name_->text() != d.name) name_->setText(d.name);
  type_->setCurrentIndex(d.choice.base);
  list_->setCurrentIndex(d.choice.list);
  choice_->setCurrentIndex(d.choice.choice);
  name_->setEnabled(d.nameEnabled);
  type_->setEnabled(d.typeEnabled);
  list_->setEnabled(d.listEnabled);
  choice_->setEnabled(d.choiceEnabled);
  values_->setEnabled(d.valuesListEnabled);
  valuesButton_->setEnabled(d.valuesEnabled);
  newButton_->setEnabled(d.newEnabled);
  deleteButton_->setEnabled(d.deleteEnabled);
  changeTypeButton_->setEnabled(d.changeTypeEnabled);
  rendering_ = false;
}

// Sends all three indexes together, so the controller judges the combination and not a single
// combo. The redraw then sets the combos to what it settled on.
void DictForm::comboChosen() {
  if (rendering_) return;
  controller_->choose({type_->currentIndex(), list_->currentIndex(), choice_->currentIndex()});
  render();
}

// Runs on Return as well as when the edit loses the focus, so it can be reached without any change
// to the text.
void DictForm::nameEditingFinished() {
  if (rendering_) return;
  controller_->nameFinished(name_->text());
  render();
}

// The redraw has to come before the focus: it fills in the new name that selectAll marks and
// enables the edit, and a disabled widget cannot take the focus.
void DictForm::newIndicator() {
  bool added = controller_->addIndicator();
  render();
  if (added) {
    // The user types the new indicator's name at once.
    name_->setFocus();
    name_->selectAll();
  }
}

void DictForm::deleteIndicator() {
  bool removed = controller_->deleteIndicator();
  render();
  // The redraw may have disabled the delete button that was just clicked, so the focus is put on
  // the list, where the user can go on with the keyboard.
  if (removed) indicators_->setFocus();
}

}  // namespace indicators
