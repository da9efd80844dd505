/*
 * Builds the three dialogs in code and passes what is typed to UsersController, which holds the
 * rules. The users dialog owns a controller with its own copy of the list, and the properties
 * dialog opened from it edits that same controller by reference. Each refusal comes back as a
 * text: an empty one closes the dialog or refreshes the list, any other is shown and the dialog
 * stays open. List rows, controller indexes and the index given to the properties dialog are the
 * same number, so the list must be refilled after every change.
 */
#include "document/user_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "toolkit/prompt_service.h"
#include "toolkit/window_title.h"

namespace shell {

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Введите имя пользователя и пароль"));
  auto* form = new QFormLayout;
  name_ = new QLineEdit(this);
  name_->setObjectName("edit2083");
  password_ = new QLineEdit(this);
  password_->setObjectName("edit2082");
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Имя пользователя"), name_);
  form->addRow(QStringLiteral("Пароль"), password_);
  auto* ok = new QPushButton(QStringLiteral("Продолжить"), this);
  ok->setObjectName("button1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(ok, 0, Qt::AlignRight);
  // A narrow dialog shows its title cut; the edits take the extra width.
  toolkit::FitTitle(*this);
}

// Trimming here makes a field of spaces equal to an empty one, which MatchLogin refuses.
Credentials LoginDialog::credentials() const { return {name_->text().trimmed(), password_->text().trimmed()}; }

// The dialog is a local object that outlives exec(), so its edits can still be read after it has
// closed.
std::optional<Credentials> RunLoginDialog() {
  LoginDialog dialog;
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.credentials();
}

// Keeps references to users and prompt, so both must outlive the dialog. An editing value of 0 or
// more must be a valid index, as it is used on the list below without a check.
UserPropertiesDialog::UserPropertiesDialog(UsersController& users, int editing, toolkit::PromptService& prompt,
                                           QWidget* parent)
    : QDialog(parent), users_(users), editing_(editing), prompt_(prompt) {
  setWindowTitle(QStringLiteral("Введите установки пользователя"));
  auto* form = new QFormLayout;
  name_ = new QLineEdit(this);
  name_->setObjectName("edit2083");
  password_ = new QLineEdit(this);
  password_->setObjectName("edit2082");
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Имя пользователя"), name_);
  form->addRow(QStringLiteral("Пароль"), password_);
  auto* box = new QGroupBox(QStringLiteral("Привилегии"), this);
  auto* boxLayout = new QVBoxLayout(box);
  for (const RightInfo& r : RightsTable()) {
    auto* c = new QCheckBox(QString::fromUtf8(r.text), box);
    boxLayout->addWidget(c);
    // Box i belongs to row i of RightsTable(), and row 0 is the administrator. The loops below and
    // accept() rely on this order.
    checks_.push_back(c);
  }
  // The administrator box checks all; unchecking another unchecks it.
  connect(checks_[0], &QCheckBox::toggled, this, [this](bool on) {
    // Only switching on spreads to the others. Switching off leaves them as they are, otherwise
    // clearing one right would clear them all through the handler below.
    if (on)
      for (QCheckBox* c : checks_) c->setChecked(true);
  });
  for (size_t i = 1; i < checks_.size(); ++i)
    connect(checks_[i], &QCheckBox::toggled, this, [this](bool on) {
      // Example: with all boxes on, clearing row 3 (0x4) also clears the administrator box, and
      // the remaining rows give 0x3B. Clearing a box that is already clear emits no signal, so the
      // handlers do not loop.
      if (!on) checks_[0]->setChecked(false);
    });

  const bool firstUser = editing < 0 && users.newUserIsAdmin();
  const bool editingAdmin = editing >= 0 && users.users()[editing].name == "Admin";
  if (editing >= 0) {
    const UserAccount& u = users.users()[editing];
    name_->setText(u.name);
    password_->setPlaceholderText(QStringLiteral("(не изменять)"));
    if (u.rights == 0) {
      // The handler connected above then checks the other boxes, so the connections have to be
      // made before the boxes are filled.
      checks_[0]->setChecked(true);
    } else {
      // Rights of 0x5 check rows 1 and 3. Row 0 is left out because its bit is 0 and would never
      // test as set.
      for (size_t i = 1; i < checks_.size(); ++i) checks_[i]->setChecked(u.rights & RightsTable()[i].bit);
    }
  }
  if (firstUser) {
    name_->setText("Admin");
    checks_[0]->setChecked(true);
  }
  // The password stays editable. Disabled widgets still report their text and state, so accept()
  // reads the name and the checked boxes as usual.
  if (firstUser || editingAdmin) {
    name_->setEnabled(false);
    for (QCheckBox* c : checks_) c->setEnabled(false);
  }
  auto* buttons = new QDialogButtonBox(this);
  auto* ok = buttons->addButton(QStringLiteral("Установить"), QDialogButtonBox::AcceptRole);
  ok->setDefault(true);
  buttons->addButton(QStringLiteral("Отменить"), QDialogButtonBox::RejectRole);
  // accept() is virtual, so this reaches the override below and its checks, not the plain closing
  // of QDialog.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(box);
  layout->addWidget(buttons);
}

// The controller is changed only here, so cancelling leaves the list as it was. After a refusal
// the dialog stays open with the input intact.
void UserPropertiesDialog::accept() {
  int bits = 0;
  for (size_t i = 1; i < checks_.size(); ++i)
    if (checks_[i]->isChecked()) bits |= RightsTable()[i].bit;
  // With no box checked, bits is 0 and RightsFromChecks gives -1, which apply() refuses.
  const QString refusal =
      users_.apply(editing_, name_->text(), password_->text(), RightsFromChecks(checks_[0]->isChecked(), bits));
  if (!refusal.isEmpty()) {
    prompt_.message(refusal, toolkit::MessageKind::Warning);
    return;
  }
  QDialog::accept();
}

// The controller gets its own copy of the list. Cancelling therefore drops all edits, and the
// caller takes the result from users() after acceptance.
UsersDialog::UsersDialog(const std::vector<UserAccount>& users, toolkit::PromptService& prompt, QWidget* parent)
    : QDialog(parent), controller_(users), prompt_(prompt) {
  setWindowTitle(QStringLiteral("Пользователи"));
  list_ = new QListWidget(this);
  list_->setObjectName("list174");
  auto* add = new QPushButton(QStringLiteral("Новый"), this);
  auto* del = new QPushButton(QStringLiteral("Удалить"), this);
  auto* cancel = new QPushButton(QStringLiteral("Отменить"), this);
  auto* save = new QPushButton(QStringLiteral("Запомнить"), this);
  add->setObjectName("button4");
  del->setObjectName("button3");
  save->setObjectName("button1");
  save->setDefault(true);
  connect(add, &QPushButton::clicked, this, [this] {
    UserPropertiesDialog d(controller_, -1, prompt_, this);
    if (d.exec() == QDialog::Accepted) refresh();
  });
  connect(del, &QPushButton::clicked, this, &UsersDialog::removeSelected);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save, &QPushButton::clicked, this, &UsersDialog::accept);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] {
    // The row serves as the controller's index, which holds because refresh() adds the names in
    // list order.
    UserPropertiesDialog d(controller_, list_->currentRow(), prompt_, this);
    if (d.exec() == QDialog::Accepted) refresh();
  });
  auto* buttons = new QVBoxLayout;
  // The order in the braces is the order of the buttons from top to bottom.
  for (QPushButton* b : {save, add, del, cancel}) buttons->addWidget(b);
  buttons->addStretch();
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel(QStringLiteral("Список зарегистрированных пользователей:"), this));
  left->addWidget(list_);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addLayout(buttons);
  refresh();
}

// Refilling drops the current row, so a user must be chosen again before the next removal.
void UsersDialog::refresh() {
  list_->clear();
  for (const UserAccount& u : controller_.users()) list_->addItem(u.name);
}

// The controller decides first, and the list is refilled only when it did not refuse.
void UsersDialog::removeSelected() {
  const int row = list_->currentRow();
  if (row < 0) return;
  const QString refusal = controller_.remove(row);
  if (!refusal.isEmpty()) {
    prompt_.message(refusal, toolkit::MessageKind::Warning);
    return;
  }
  refresh();
}

// Checks the list as a whole; single edits were already checked when they were applied.
void UsersDialog::accept() {
  const QString refusal = controller_.checkSave();
  if (!refusal.isEmpty()) {
    prompt_.message(refusal, toolkit::MessageKind::Warning);
    return;
  }
  QDialog::accept();
}

}  // namespace shell
