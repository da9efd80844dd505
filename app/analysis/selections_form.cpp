#include "analysis/selections_form.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QVBoxLayout>

#include "document/app_context.h"
#include "document/register_document.h"
#include "document/status_line.h"
#include "indicators/indicator_tree_model.h"

namespace analysis {

using indicators::IndicatorTreeModel;
using indicators::IndicatorTreeView;

// ---- the tree-list adapter ------------------------------------------------

void ViewTreeList::addValueRows(const std::vector<indicators::ValueRow>& rows) {
  IndicatorTreeModel* model = view_.treeModel();
  model->beginChange();
  indicators::IndicatorTreeBuilder builder(view_.tree(), view_.mode(), view_.options());
  for (const indicators::ValueRow& value : rows) {
    const int row = builder.addValueItem(value, -1);
    if (draggable_) view_.tree().item(row).draggable = true;
  }
  model->endChange();
}

int ViewTreeList::rowAbove(int row) const { return IndicatorTreeModel::rowOf(view_.indexAbove(view_.indexOfRow(row))); }

// ---- the dialogs ----------------------------------------------------------

AddToCurrentDialog::AddToCurrentDialog(QWidget* parent, QWidget* anchor) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Добавить к текущей..."));
  auto* layout = new QHBoxLayout(this);
  auto* byAnd = new QPushButton(QStringLiteral("...по И"), this);
  byAnd->setObjectName(QStringLiteral("and"));
  auto* byOr = new QPushButton(QStringLiteral("...по ИЛИ"), this);
  byOr->setObjectName(QStringLiteral("or"));
  auto* cancel = new QPushButton(QStringLiteral("Отменить"), this);
  cancel->setObjectName(QStringLiteral("cancel"));
  layout->addWidget(byAnd);
  layout->addWidget(byOr);
  layout->addWidget(cancel);
  connect(byAnd, &QPushButton::clicked, this, [this] {
    result_ = 1;
    accept();
  });
  connect(byOr, &QPushButton::clicked, this, [this] {
    result_ = 2;
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  adjustSize();
  if (anchor) {
    // Right edges together, 3 px above the anchor.
    const QPoint topRight = anchor->mapToGlobal(QPoint(anchor->width(), 0));
    move(std::max(0, topRight.x() - width()), topRight.y() - height() - 3);
  }
}

ContextNameDialog::ContextNameDialog(QWidget* parent, const QString& name, const QString& comment) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Переименовать выборку"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Название выборки"), this));
  name_ = new QLineEdit(name, this);
  name_->setObjectName(QStringLiteral("name"));
  layout->addWidget(name_);
  auto* frame = new QGroupBox(QStringLiteral("Описание выборки"), this);
  auto* frameLayout = new QVBoxLayout(frame);
  auto* text = new QLabel(comment, frame);
  text->setObjectName(QStringLiteral("comment"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  frameLayout->addWidget(text);
  layout->addWidget(frame);
  auto* go = new QPushButton(QStringLiteral("Продолжить"), this);
  go->setDefault(true);
  layout->addWidget(go, 0, Qt::AlignRight);
  connect(go, &QPushButton::clicked, this, &QDialog::accept);
  resize(420, sizeHint().height());
}

QString ContextNameDialog::name() const { return name_->text(); }

// ---- the builder pane -----------------------------------------------------

namespace {
QPushButton* Button(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}
}  // namespace

SelectionBuilderPane::SelectionBuilderPane(toolkit::PromptService& prompt, SelectionHost host, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("selectionBuilder"));
  tree_ = new IndicatorTreeView(this);
  tree_->setObjectName(QStringLiteral("conditions"));
  tree_->setOwner(this, indicators::TREE_MODE_SELECTION_BUILDER);
  tree_->setOptions(indicators::kOptionsSelectionBuilder);
  tree_->setHeaderText(QStringLiteral("Формирование новой выборки"));
  tree_->setPromptService(&prompt);
  list_ = std::make_unique<ViewTreeList>(*tree_);
  controller_ = std::make_unique<SelectionBuilder>(prompt, std::move(host), *list_);
  not_ = Button(QStringLiteral("Не"), "not", this);
  apply_ = Button(QStringLiteral("Установить"), "apply", this);
  save_ = Button(QStringLiteral("Сохранить"), "save", this);
  clear_ = Button(QStringLiteral("Очистить"), "clear", this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tree_, 1);
  auto* bar = new QHBoxLayout;
  bar->addWidget(not_);
  bar->addStretch(1);
  bar->addWidget(apply_);
  bar->addWidget(save_);
  bar->addWidget(clear_);
  layout->addLayout(bar);
  connect(not_, &QPushButton::clicked, this, [this] {
    controller_->negateSelected();
    refresh();
  });
  connect(apply_, &QPushButton::clicked, this, [this] { controller_->apply(); });
  connect(save_, &QPushButton::clicked, this, [this] { controller_->saveContext(); });
  connect(clear_, &QPushButton::clicked, this, [this] { controller_->clear(); });
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { refresh(); });
  refresh();
}

void SelectionBuilderPane::onViewHint(unsigned hint) {
  controller_->onViewHint(hint);
  refresh();
}

void SelectionBuilderPane::refresh() { not_->setEnabled(controller_->canNegate()); }

// ---- the list pane --------------------------------------------------------

SelectionListPane::SelectionListPane(toolkit::PromptService& prompt, SelectionHost host, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("selectionList"));
  setAcceptDrops(true);
  auto makeTree = [this](const char* name, const QString& header) {
    auto* tree = new IndicatorTreeView(this);
    tree->setObjectName(QString::fromLatin1(name));
    tree->setOwner(this, indicators::TREE_MODE_SELECTION_LIST);
    tree->setOptions(indicators::kOptionsSelectionList);
    tree->setHeaderText(header);
    tree->setRootIsDecorated(false);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, &QWidget::customContextMenuRequested, this, [this, tree](const QPoint& at) { popup(tree, at); });
    return tree;
  };
  contexts_ = makeTree("contexts", QStringLiteral("Выборки"));
  current_ = makeTree("current", QStringLiteral("Текущая выборка"));
  current_->showNoteColumn(50);  // the operator ("И", "ИЛИ") before each row
  contextsList_ = std::make_unique<ViewTreeList>(*contexts_, true);
  currentList_ = std::make_unique<ViewTreeList>(*current_);
  controller_ = std::make_unique<SelectionList>(prompt, std::move(host), *contextsList_, *currentList_);
  controller_->focusRequested = [this](SelectionList::Focus f) {
    (f == SelectionList::CONTEXTS ? contexts_ : current_)->setFocus();
  };
  set_ = Button(QStringLiteral("Установить"), "set", this);
  save_ = Button(QStringLiteral("Сохранить"), "save", this);
  clear_ = Button(QStringLiteral("Очистить"), "clear", this);
  rename_ = Button(QStringLiteral("Переименовать"), "rename", this);
  delete_ = Button(QStringLiteral("Удалить"), "delete", this);
  caption_ = new QLabel(this);
  caption_->setObjectName(QStringLiteral("caption"));
  caption_->setTextFormat(Qt::PlainText);
  caption_->setWordWrap(true);
  caption_->setStyleSheet(QStringLiteral("color: rgb(128, 0, 0);"));
  count_ = new QLabel(this);
  count_->setObjectName(QStringLiteral("count"));
  count_->setTextFormat(Qt::PlainText);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(contexts_, 1);
  auto* setRow = new QHBoxLayout;
  setRow->addStretch(1);
  setRow->addWidget(set_);
  layout->addLayout(setRow);
  layout->addWidget(current_, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(save_);
  bottom->addWidget(clear_);
  layout->addLayout(bottom);
  layout->addWidget(caption_);
  layout->addWidget(count_);
  auto* edit = new QHBoxLayout;
  edit->addStretch(1);
  edit->addWidget(rename_);
  edit->addWidget(delete_);
  layout->addLayout(edit);
  connect(set_, &QPushButton::clicked, this, [this] {
    controller_->addSelected(0);
    refresh();
  });
  connect(save_, &QPushButton::clicked, this, [this] {
    controller_->saveCurrent();
    refresh();
  });
  connect(clear_, &QPushButton::clicked, this, [this] {
    controller_->clearCurrent();
    refresh();
  });
  connect(rename_, &QPushButton::clicked, this, [this] {
    controller_->renameSelected();
    refresh();
  });
  connect(delete_, &QPushButton::clicked, this, [this] {
    controller_->deleteSelected();
    refresh();
  });
  refresh();
}

void SelectionListPane::onViewHint(unsigned hint) {
  controller_->onViewHint(hint);
  refresh();
}

void SelectionListPane::refresh() {
  const SelectionListButtons& b = controller_->buttons();
  set_->setEnabled(b.set);
  save_->setEnabled(b.save);
  clear_->setEnabled(b.clear);
  rename_->setEnabled(b.rename);
  delete_->setEnabled(b.remove);
  caption_->setText(controller_->selectionCaption());
  count_->setText(controller_->countCaption());
}

void SelectionListPane::treeSelectionChanged(IndicatorTreeView*) {
  controller_->selectionChanged();
  refresh();
}

void SelectionListPane::treeFocused(IndicatorTreeView* tree) {
  controller_->setFocusList(tree == contexts_ ? SelectionList::CONTEXTS : SelectionList::CURRENT);
  refresh();
}

void SelectionListPane::treeDeleteKey(IndicatorTreeView*) {
  controller_->deleteSelected();
  refresh();
}

void SelectionListPane::popup(IndicatorTreeView* tree, const QPoint& at) {
  const SelectionList::Focus which = tree == contexts_ ? SelectionList::CONTEXTS : SelectionList::CURRENT;
  const auto items = controller_->popupItems(which);
  if (items.empty()) return;
  controller_->setFocusList(which);
  QMenu menu(this);
  for (const auto& [command, text] : items) menu.addAction(text)->setData(command);
  QAction* chosen = menu.exec(tree->viewport()->mapToGlobal(at));
  if (chosen) controller_->runPopup(chosen->data().toInt());
  refresh();
}

bool SelectionListPane::acceptsDrag(const QMimeData* data) const {
  auto source = indicators::DecodeIndicatorDrag(data);
  return source && source->first == contexts_;
}

bool SelectionListPane::dropOnCurrent(const QMimeData* data) {
  auto source = indicators::DecodeIndicatorDrag(data);
  if (!source || source->first != contexts_) return false;
  const int row = contexts_->tree().rowOfRecord(source->second);
  const bool added = controller_->addRow(row);
  refresh();
  return added;
}

void SelectionListPane::dragEnterEvent(QDragEnterEvent* event) {
  if (acceptsDrag(event->mimeData()))
    event->acceptProposedAction();
  else
    event->ignore();
}

void SelectionListPane::dragMoveEvent(QDragMoveEvent* event) {
  const bool overCurrent = current_->geometry().contains(event->position().toPoint());
  if (overCurrent && acceptsDrag(event->mimeData()))
    event->acceptProposedAction();
  else
    event->ignore();
}

void SelectionListPane::dropEvent(QDropEvent* event) {
  if (current_->geometry().contains(event->position().toPoint()) && dropOnCurrent(event->mimeData())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

// ---- the form -------------------------------------------------------------

SelectionsForm::SelectionsForm(QWidget* parent, shell::AppContext& app) : page_(new QWidget(parent)) {
  page_->setObjectName(QStringLiteral("selectionsForm"));
  SelectionHost host;
  host.dataset = [&app]() -> IKSDataset* { return app.document ? app.document->dataset() : nullptr; };
  // The mode tells every view, itself included.
  host.sendHint = [&app](unsigned hint) { app.hub.send(hint, nullptr); };
  host.showStatus = [&app](int code) {
    if (app.document && app.document->statusLine()) app.document->statusLine()->showStatus(code);
  };
  host.progress = [&app]() -> ks_client::ProgressTarget* {
    return app.document ? app.document->statusLine() : nullptr;
  };
  host.abort = &app.progress;
  // The demographic table in use is the document's, which the reports and
  // the table designer read.
  host.populationRecord = [&app] { return app.document ? app.document->populationRecord() : 1; };
  host.setPopulationRecord = [&app](int record) {
    if (app.document) app.document->setPopulationRecord(record);
  };
  host.fontSize = [&app] { return app.settings.fontSize; };
  host.askName = [this](const QString& name, const QString& comment) -> std::optional<QString> {
    if (askName) return askName(name, comment);
    ContextNameDialog dialog(page_, name, comment);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.name();
  };
  SelectionHost builderHost = host;
  builderHost.askAndOr = [this] { return askAndOrAt("apply"); };
  host.askAndOr = [this] { return askAndOrAt("set"); };

  auto* layout = new QVBoxLayout(page_);
  auto* title = new QLabel(QStringLiteral("Формирование выборок"), page_);
  title->setAlignment(Qt::AlignCenter);
  QFont f = title->font();
  f.setPointSize(16);
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  title->setStyleSheet(QStringLiteral("color: rgb(0, 0, 128);"));
  title->setFixedHeight(30);
  layout->addWidget(title);
  auto* splitter = new QSplitter(Qt::Horizontal, page_);
  builder_ = new SelectionBuilderPane(app.prompt, std::move(builderHost), splitter);
  list_ = new SelectionListPane(app.prompt, std::move(host), splitter);
  splitter->addWidget(builder_);
  splitter->addWidget(list_);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);
}

SelectionsForm::~SelectionsForm() { delete page_.data(); }

int SelectionsForm::askAndOrAt(const char* anchorName) {
  if (askAndOr) return askAndOr();
  QWidget* anchor = page_ ? page_->findChild<QPushButton*>(QString::fromLatin1(anchorName)) : nullptr;
  AddToCurrentDialog dialog(page_, anchor);
  if (dialog.exec() != QDialog::Accepted) return 0;
  return dialog.result();
}

void SelectionsForm::onViewHint(toolkit::ViewHintListener*, unsigned hint) {
  if (builder_) builder_->onViewHint(hint);
  if (list_) list_->onViewHint(hint);
}

}  // namespace analysis
