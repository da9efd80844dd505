#include "indicators/dict_form.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "com/bstr.h"
#include "com/unknown.h"
#include "common/modes_hints_rights.h"
#include "indicators/values_dict.h"
#include "ks_client/errors.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "toolkit/prompt_service.h"

namespace indicators {

namespace {
constexpr com::LONG kCardMatrix = 1;
constexpr com::LONG kAdditionalPartition = 7;
constexpr com::LONG kFirstUserCode = 100;
constexpr int kBaseTypes[] = {VT_STRING, VT_DATETIME, VT_LONG, VT_DOUBLE};

QString NameOf(IKSVariable* v) {
  _bstr_t name;
  v->GetName(name.GetAddress());
  return ToQString(name.GetBSTR());
}
}  // namespace

TypeChoice ChoiceOfType(long type) {
  TypeChoice c;
  for (int i = 0; i < 4; ++i)
    if ((type & 0xFF) == kBaseTypes[i]) {
      c.base = i;
      break;
    }
  if (type & VT_SELECT) {
    c.list = 0;
    c.choice = (type & VT_MULTI_DATA) ? 1 : 0;
  } else {
    c.list = 1;
  }
  return c;
}

long TypeOfChoice(const TypeChoice& c) {
  long type = c.base >= 0 && c.base < 4 ? kBaseTypes[c.base] : 0;
  if (c.list == 0) type |= VT_SELECT;
  if (c.choice == 1) type |= VT_MULTI_DATA;
  return type;
}

bool ChoiceDiffers(const TypeChoice& c, long type) {
  int base = c.base >= 0 && c.base < 4 ? kBaseTypes[c.base] : -1;
  if ((type & 0xFF) != base) return true;
  if ((type & VT_SELECT) && c.list != 0) return true;
  if (!(type & VT_SELECT) && c.list != 1) return true;
  if ((type & VT_MULTI_DATA) && c.choice != 1) return true;
  if (!(type & VT_MULTI_DATA) && c.choice != 0) return true;
  return false;
}

DictForm::DictForm(toolkit::PromptService& prompt, DictFormHost host, QWidget* parent)
    : QWidget(parent), prompt_(prompt), host_(std::move(host)) {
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
  indicators_->setOwner(this, TREE_MODE_INDICATOR_EDIT);
  indicators_->setOptions(kOptionsIndicatorEdit);
  indicators_->setHeaderText(QStringLiteral("Показатели"));
  indicators_->setPromptService(&prompt_);
  values_ = new IndicatorTreeView(this);
  values_->setObjectName(QStringLiteral("valuesList"));
  values_->setOwner(this, TREE_MODE_INDICATOR_EDIT);
  values_->setOptions(kOptionsIndicatorEdit);
  values_->setHeaderText(QStringLiteral("Значения"));
  values_->setRootIsDecorated(false);
  values_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  name_ = new QLineEdit(this);
  type_ = new QComboBox(this);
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

  connect(valuesButton_, &QPushButton::clicked, this, &DictForm::onValues);
  connect(newButton_, &QPushButton::clicked, this, &DictForm::onNewIndicator);
  connect(deleteButton_, &QPushButton::clicked, this, &DictForm::onDeleteIndicator);
  connect(changeTypeButton_, &QPushButton::clicked, this, &DictForm::onChangeType);
  for (QComboBox* c : {type_, list_, choice_})
    connect(c, &QComboBox::activated, this, &DictForm::onTypeComboChanged);
  connect(name_, &QLineEdit::textEdited, this, &DictForm::onNameUpdate);
  connect(name_, &QLineEdit::editingFinished, this, &DictForm::onNameEditingFinished);
}

DictForm::~DictForm() = default;

bool DictForm::canEditIndicators() const {
  int rights = host_.userRights ? host_.userRights() : 0;
  return rights == 0 || (rights & shell::RIGHTS_EDIT_INDICATORS);
}

bool DictForm::canOpenValues() const {
  int rights = host_.userRights ? host_.userRights() : 0;
  return rights == 0 || (rights & (shell::RIGHTS_EDIT_INDICATORS | shell::RIGHTS_MERGE_VALUES));
}

QString DictForm::nameText() const { return name_->text(); }

void DictForm::refuse(const QString& text, long hr) {
  QString why = QString::fromStdU16String(ks_client::ServerErrorText(static_cast<HRESULT>(hr)));
  prompt_.message(why.isEmpty() ? text : text + QLatin1Char('\n') + why, toolkit::MessageKind::Warning);
}

void DictForm::initialUpdate() { refill(); }

void DictForm::refill() {
  selVar_ = nullptr;
  int size = host_.fontSize ? host_.fontSize() : 0;
  indicators_->setFontSize(size);
  values_->setFontSize(size);
  indicators_->fill(host_.dataset ? host_.dataset() : nullptr);
  values_->fill(nullptr);
  showIndicator();
}

void DictForm::onViewHint(unsigned hint) {
  if (hint & shell::HINT_REGISTER_CLOSING) {
    // The rows and the selected indicator point into the closing register.
    selVar_ = nullptr;
    indicators_->clearAll();
    values_->clearAll();
    clearDetails();
    newButton_->setEnabled(false);
    return;
  }
  if (hint & (shell::HINT_STRUCTURE_CHANGED | shell::HINT_CELL_CHANGED)) {
    showIndicator();
  } else if (hint == shell::HINT_REGISTER_LOADED || (hint & shell::HINT_FONT_CHANGED)) {
    refill();
  }
}

void DictForm::clearDetails() {
  showing_ = true;
  name_->clear();
  type_->setCurrentIndex(-1);
  list_->setCurrentIndex(-1);
  choice_->setCurrentIndex(-1);
  for (QWidget* w : std::initializer_list<QWidget*>{name_, type_, list_, choice_, valuesButton_, deleteButton_,
                                                    changeTypeButton_, values_})
    w->setEnabled(false);
  values_->fill(nullptr);
  showing_ = false;
}

void DictForm::showIndicator() {
  int row = indicators_->selectedRow();
  bool editable = canEditIndicators();
  newButton_->setEnabled(editable && host_.dataset && host_.dataset());
  if (row < 0 || indicators_->tree().item(row).kind != ITEM_INDICATOR) {
    clearDetails();
    selVar_ = nullptr;
    return;
  }
  showing_ = true;
  selVar_ = indicators_->tree().item(row).variable();
  QString name = NameOf(selVar_);
  if (indicators_->tree().row(row).text != name) indicators_->setRowText(row, name);
  name_->setText(name);
  com::LONG type = 0, code = 0;
  selVar_->GetType(&type);
  selVar_->GetCode(&code);
  TypeChoice c = ChoiceOfType(type);
  type_->setCurrentIndex(c.base);
  list_->setCurrentIndex(c.list);
  choice_->setCurrentIndex(c.list == 0 ? c.choice : -1);
  if (type & VT_SELECT) {
    values_->setEnabled(true);
    ComPtr<IKSMatrix> parent;
    com::LONG matrix = 0;
    if (selVar_->GetParent(parent.Put()) == S_OK && parent) parent->GetCode(&matrix);
    if (matrix == kCardMatrix && code >= 6 && code <= 8)
      values_->fill(nullptr);
    else
      fillValues();
    valuesButton_->setEnabled(canOpenValues());
  } else {
    values_->fill(nullptr);
    values_->setEnabled(false);
    valuesButton_->setEnabled(false);
  }
  bool own = code >= kFirstUserCode && editable;
  for (QWidget* w : std::initializer_list<QWidget*>{name_, type_, list_}) w->setEnabled(own);
  choice_->setEnabled(own && c.list == 0);
  deleteButton_->setEnabled(own);
  changeTypeButton_->setEnabled(false);
  showing_ = false;
}

void DictForm::fillValues() {
  values_->fill(nullptr);
  if (!selVar_) return;
  auto* model = values_->treeModel();
  model->beginChange();
  IndicatorTreeBuilder builder(values_->tree(), TREE_MODE_INDICATOR_EDIT, kOptionsIndicatorEdit);
  com::LONG code = 0;
  _variant_t value;
  _bstr_t formula;
  HRESULT hr = selVar_->GetFirstValue(&code, &value, formula.GetAddress());
  try {
    while (hr == S_OK) {
      builder.addValueItem(ValueText(value), code, -1);
      value.Clear();
      hr = selVar_->GetNextValue(&code, &value, formula.GetAddress());
    }
  } catch (...) {
    model->endChange();
    throw;
  }
  model->endChange();
}

TypeChoice DictForm::choice() const { return {type_->currentIndex(), list_->currentIndex(), choice_->currentIndex()}; }

void DictForm::onTypeComboChanged() {
  if (showing_ || !selVar_ || !canEditIndicators()) return;
  com::LONG type = 0;
  selVar_->GetType(&type);
  if (ChoiceDiffers(choice(), type)) changeTypeButton_->setEnabled(true);
  if (list_->currentIndex() == 1) {
    choice_->setCurrentIndex(-1);
    choice_->setEnabled(false);
    values_->fill(nullptr);
    values_->setEnabled(false);
    valuesButton_->setEnabled(false);
  } else if (list_->currentIndex() == 0 && choice_->currentIndex() < 0) {
    choice_->setEnabled(true);
    choice_->setCurrentIndex(0);
    values_->setEnabled(true);
    valuesButton_->setEnabled(canOpenValues());
    if (ChoiceDiffers(choice(), type)) changeTypeButton_->setEnabled(true);
  }
}

void DictForm::onChangeType() {
  if (!selVar_ || !canEditIndicators()) return;
  com::LONG code = 0;
  selVar_->GetCode(&code);
  if (code < kFirstUserCode) return;
  HRESULT hr = selVar_->SetType(TypeOfChoice(choice()));
  if (hr != S_OK) {
    refuse(QStringLiteral("Невозможно сменить тип показателя."), hr);
    showIndicator();
    return;
  }
  changeTypeButton_->setEnabled(false);
  showIndicator();
  if (host_.sendHint) host_.sendHint(shell::HINT_STRUCTURE_CHANGED);
}

void DictForm::onNameUpdate() {
  if (!name_->isEnabled()) return;
  int row = indicators_->selectedRow();
  if (row >= 0 && indicators_->tree().item(row).kind == ITEM_INDICATOR) indicators_->setRowText(row, name_->text());
}

void DictForm::onNameEditingFinished() {
  if (!selVar_ || !name_->isEnabled() || !canEditIndicators()) return;
  QString text = name_->text().trimmed();
  QString old = NameOf(selVar_);
  int row = indicators_->selectedRow();
  if (text.isEmpty()) {
    name_->setText(old);
    if (row >= 0) indicators_->setRowText(row, old);
    return;
  }
  if (text == old) {
    name_->setText(old);
    return;
  }
  HRESULT hr = selVar_->SetName(ks_client::Bstr(text.toStdU16String()));
  if (hr != S_OK) {
    // The register keeps the old name; the controls show it again.
    refuse(QStringLiteral("Невозможно переименовать показатель."), hr);
    showIndicator();
    return;
  }
  name_->setText(text);
  if (row >= 0) indicators_->setRowText(row, text);
  if (host_.sendHint) host_.sendHint(shell::HINT_STRUCTURE_CHANGED);
}

void DictForm::onValues() {
  if (!selVar_ || !canOpenValues()) return;
  if (host_.runValuesDialog) {
    host_.runValuesDialog(*this);
  } else {
    int rights = host_.userRights ? host_.userRights() : 0;
    ValuesDictDialog dialog(prompt_, selVar_, name_->text(), rights, this);
    dialog.exec();
  }
  fillValues();
  if (host_.sendHint) host_.sendHint(shell::HINT_VALUES_CHANGED);
}

void DictForm::onNewIndicator() {
  IKSDataset* dataset = host_.dataset ? host_.dataset() : nullptr;
  if (!dataset || !canEditIndicators()) return;
  ComPtr<IKSMatrix> cards;
  if (dataset->GetMatrix(kCardMatrix, cards.Put()) != S_OK || !cards) return;
  // One walk collects the names in use; the first free number is taken.
  QSet<QString> names;
  {
    ComPtr<IKSVariable> v;
    HRESULT hr = cards->GetFirstVariable(v.Put());
    while (hr == S_OK && v) {
      names.insert(NameOf(v.Get()));
      v.Reset();
      hr = cards->GetNextVariable(v.Put());
    }
  }
  QString name;
  for (unsigned n = 1;; ++n) {
    name = QStringLiteral("Новый показатель%1").arg(n);
    if (!names.contains(name)) break;
  }
  ComPtr<IKSVariable> added;
  com::LONG code = kFirstUserCode;
  HRESULT hr = S_OK;
  for (;; ++code) {
    com::LONG requested = code;
    hr = cards->AddVariable(&requested, VT_SELECT | VT_STRING, ks_client::Bstr(name.toStdU16String()), added.Put());
    if (hr == S_OK) {
      code = requested;
      break;
    }
    // Only a taken code is worth the next one; anything else is final.
    if (hr != KS_S_CODE_IN_USE) {
      refuse(QStringLiteral("Невозможно добавить показатель."), hr);
      return;
    }
  }
  ComPtr<IKSPartition> additional;
  if (cards->GetPartition(kAdditionalPartition, additional.Put()) == S_OK && additional)
    additional->AddVariable(code);
  // The row goes under the partition of additional indicators.
  IndicatorTree& tree = indicators_->tree();
  int parent = -1;
  if (!tree.children(-1).empty()) {
    for (int r : tree.children(tree.children(-1).front())) {
      IKSPartition* p = tree.item(r).partition();
      com::LONG pc = 0;
      if (p && p->GetCode(&pc) == S_OK && pc == kAdditionalPartition) {
        parent = r;
        break;
      }
    }
  }
  int row = indicators_->addVariableItems(added.Get(), additional.Get(), parent, true);
  if (parent >= 0) indicators_->expandRow(parent);
  indicators_->selectRow(row);
  showIndicator();
  name_->setFocus();
  name_->selectAll();
  if (host_.sendHint) host_.sendHint(shell::HINT_STRUCTURE_CHANGED);
}

void DictForm::onDeleteIndicator() {
  int row = indicators_->selectedRow();
  if (!selVar_ || row < 0 || indicators_->tree().item(row).kind != ITEM_INDICATOR || !canEditIndicators()) return;
  com::LONG code = 0;
  selVar_->GetCode(&code);
  if (code < kFirstUserCode) return;
  if (prompt_.ask(QStringLiteral("Вы действительно хотите удалить показатель '%1'?").arg(name_->text()),
                  toolkit::Buttons::YesNo) != toolkit::Answer::Yes)
    return;
  ComPtr<IKSMatrix> matrix;
  if (selVar_->GetParent(matrix.Put()) != S_OK || !matrix) return;
  HRESULT hr = matrix->RemoveVariable(code);
  if (hr != S_OK) {
    refuse(QStringLiteral("Невозможно удалить показатель."), hr);
    showIndicator();
    return;
  }
  selVar_ = nullptr;
  int previous = IndicatorTreeModel::rowOf(indicators_->indexAbove(indicators_->indexOfRow(row)));
  indicators_->removeRow(row);
  deleteButton_->setEnabled(false);
  if (previous >= 0) indicators_->selectRow(previous);
  showIndicator();
  indicators_->setFocus();
  if (host_.sendHint) host_.sendHint(shell::HINT_STRUCTURE_CHANGED);
}

}  // namespace indicators
