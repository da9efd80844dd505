/*
 * Builds the regional settings window and passes the user's choices to a RegionSetup controller,
 * which holds the dataset and works out what the three lists show. Nothing is loaded by the
 * constructor, so start() has to run before the buttons have anything to act on. A button press
 * turns the selected rows into codes, the controller narrows its selection, and showLists()
 * refills the lists from the controller. Progress comes back the other way: the controller gets
 * this dialog as its sink, and the sink methods drive either the bar at the bottom or a separate
 * small window.
 */
#include "region_setup_dialog.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace brindle {

// A progress bar as the view of a progress controller.
class RegionSetupDialog::BarView final : public toolkit::ProgressView {
 public:
  explicit BarView(QProgressBar* bar) : bar_(bar) {}
  void showProgressBar(int low, int high) override {
    // A high below low is raised to low, so the bar never gets an inverted range. A count of 0
    // gives the range 0 to 0, which Qt draws as a busy indicator.
    bar_->setRange(low, std::max(high, low));
    bar_->setValue(low);
  }
  void setProgressBarValue(int value) override { bar_->setValue(value); }
  // Does nothing because visibility belongs to the dialog: barHide() and windowHide() hide the
  // widgets themselves.
  void hideProgressBar() override {}

 private:
  // Not owned. The bar belongs to its Qt parent, and the view only has to be valid while its
  // progress controller uses it.
  QProgressBar* bar_;
};

// setup_ receives this object as its sink while bar_ and barText_ are still null, so no progress
// may be reported until the body below has created them.
RegionSetupDialog::RegionSetupDialog(toolkit::PromptService& prompt, QString basicPath, QString outPath,
                                     QWidget* parent)
    : QDialog(parent), setup_(prompt, this), basicPath_(std::move(basicPath)), outPath_(std::move(outPath)) {
  setWindowTitle("Региональная настройка");
  auto* layout = new QVBoxLayout(this);
  auto* warning = new QLabel(
      "Внимание!\n"
      "Для ведения регистра необходимо произвести настройку на регионы, которые будут использоваться в "
      "справочниках,\n"
      "при вводе данных и построении стандартных отчетов.\n"
      "Сделанные Вами максимально точные установки увеличат скорость работы программы.",
      this);
  layout->addWidget(warning);

  auto* groups = new QHBoxLayout;
  // The order must follow the numeric values of ListKind, because the index k is cast to it below
  // and listWidget() and setButton() index by the same number.
  const char* titles[] = {"Субъект федерации", "Населенный пункт", "Район (округ)"};
  for (int k = 0; k < 3; ++k) {
    auto* box = new QGroupBox(titles[k], this);
    auto* boxLayout = new QVBoxLayout(box);
    lists_[k] = new QListWidget(box);
    lists_[k]->setViewMode(QListView::ListMode);
    lists_[k]->setSelectionMode(QAbstractItemView::ExtendedSelection);
    boxLayout->addWidget(lists_[k]);
    setButtons_[k] = new QPushButton("Установить", box);
    boxLayout->addWidget(setButtons_[k]);
    const ListKind kind = static_cast<ListKind>(k);
    // kind is captured by value, since the loop variable is gone by the time a button is clicked.
    connect(setButtons_[k], &QPushButton::clicked, this, [this, kind] { onSet(kind); });
    groups->addWidget(box);
  }
  layout->addLayout(groups);

  auto* barLine = new QHBoxLayout;
  bar_ = new QProgressBar(this);
  bar_->hide();
  barText_ = new QLabel(this);
  barLine->addWidget(bar_);
  barLine->addWidget(barText_, 1);
  layout->addLayout(barLine);

  auto* buttons = new QHBoxLayout;
  reset_ = new QPushButton("Отменить", this);
  ok_ = new QPushButton("Настроить", this);
  ok_->setDefault(true);
  exit_ = new QPushButton("Выйти", this);
  buttons->addWidget(reset_);
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(exit_);
  layout->addLayout(buttons);
  connect(reset_, &QPushButton::clicked, this, &RegionSetupDialog::onReset);
  connect(ok_, &QPushButton::clicked, this, &RegionSetupDialog::onOk);
  connect(exit_, &QPushButton::clicked, this, &RegionSetupDialog::onExit);

  barView_ = std::make_unique<BarView>(bar_);
  barProgress_.setView(barView_.get());
  resize(900, 480);
}

// Defined here, where BarView is a complete type, because the unique_ptr members must be able to
// delete it.
RegionSetupDialog::~RegionSetupDialog() = default;

bool RegionSetupDialog::start() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool ok = setup_.load(basicPath_);
  QApplication::restoreOverrideCursor();
  // Runs after a failed load too, so that the widgets match whatever the controller then holds.
  showLists();
  return ok;
}

void RegionSetupDialog::showLists() {
  for (int k = 0; k < 3; ++k) {
    QListWidget* list = lists_[k];
    list->setUpdatesEnabled(false);
    // With sorting left on, each added row would be sorted into place separately; it is switched
    // off for the fill and the rows are sorted once at the end.
    list->setSortingEnabled(false);
    list->clear();
    for (const ListItem& item : setup_.list(static_cast<ListKind>(k))) {
      auto* row = new QListWidgetItem(item.text, list);
      // The code travels with the row because the row's position says nothing about it: the widget
      // does its own sorting.
      row->setData(Qt::UserRole, static_cast<int>(item.code));
    }
    // The items come sorted; the list keeps them sorted from now on.
    list->setSortingEnabled(true);
    list->sortItems(Qt::AscendingOrder);
    list->setUpdatesEnabled(true);
  }
}

void RegionSetupDialog::onSet(ListKind kind) {
  QListWidget* list = listWidget(kind);
  std::vector<com::LONG> codes;
  // The codes are copied out before restrict(), as showLists() later deletes these rows and their
  // selection.
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->isSelected()) codes.push_back(list->item(i)->data(Qt::UserRole).toInt());
  // An empty selection is ignored, so pressing the button with nothing chosen leaves the current
  // lists as they are.
  if (codes.empty() || !setup_.loaded()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  setup_.restrict(kind, codes);
  QApplication::restoreOverrideCursor();
  showLists();
}

void RegionSetupDialog::onReset() {
  if (!setup_.loaded()) return;
  setup_.reset();
  showLists();
}

void RegionSetupDialog::onOk() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool saved = setup_.configure(outPath_);
  QApplication::restoreOverrideCursor();
  // The window stays open only if saving failed while the dataset is still loaded, which lets the
  // user change the choice or try again. With nothing loaded there is nothing left to do, so it
  // closes as accepted.
  if (saved || !setup_.loaded()) accept();
}

void RegionSetupDialog::onExit() {
  setup_.close();
  reject();
}

void RegionSetupDialog::windowShow(const QString& text) {
  if (!window_) {
    window_ = new QDialog(this);
    window_->setWindowTitle("Региональная настройка");
    auto* layout = new QVBoxLayout(window_);
    windowBar_ = new QProgressBar(window_);
    windowText_ = new QLabel(window_);
    layout->addWidget(windowBar_);
    layout->addWidget(windowText_);
    window_->setModal(false);
    window_->resize(360, 90);
    windowView_ = std::make_unique<BarView>(windowBar_);
    windowProgress_.setView(windowView_.get());
  }
  windowText_->setText(text);
  if (!window_->isVisible()) {
    // Centres the window only when it is about to appear, so a new text does not move a window the
    // user has dragged. For the initial 360 by 90 size the offset from the dialog's centre is 179
    // and 44 pixels.
    window_->move(geometry().center() - window_->rect().center());
    window_->show();
  }
}

void RegionSetupDialog::windowRange(int count) {
  // A range may arrive before any text; the window and its view must exist first or the range
  // would have no bar to show it.
  if (!window_) windowShow(QString());
  windowProgress_.setRange(0, count);
}

void RegionSetupDialog::windowStep() {
  // Steps before the window exists are dropped. barStep() needs no such test, as its bar is made
  // in the constructor.
  if (window_) windowProgress_.step();
}

void RegionSetupDialog::windowHide() {
  if (window_) window_->hide();
}

void RegionSetupDialog::barStart(const QString& text, int count) {
  barText_->setText(text);
  bar_->show();
  barProgress_.setRange(0, count);
}

void RegionSetupDialog::barStep() { barProgress_.step(); }

void RegionSetupDialog::barHide() {
  bar_->hide();
  // The label is never hidden, so its text has to be cleared or the last message would stay beside
  // the missing bar.
  barText_->clear();
}

}  // namespace brindle
