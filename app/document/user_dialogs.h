// The login, users and user-properties dialogs: thin Qt shells over the
// functions and UsersController of users.h. Messages go through the prompt
// service. No dialog shows a stored password: editing a user leaves the
// password field empty, and an empty field keeps the stored password.
#pragma once

#include <QDialog>
#include <optional>
#include <vector>

#include "document/users.h"

class QCheckBox;
class QLineEdit;
class QListWidget;

namespace toolkit {
class PromptService;
}

namespace shell {

// "Введите имя пользователя и пароль": name (2083) and masked password
// (2082), button "Продолжить"; Escape cancels.
class LoginDialog final : public QDialog {
  Q_OBJECT
 public:
  explicit LoginDialog(QWidget* parent = nullptr);
  Credentials credentials() const;
  QLineEdit* nameEdit() const { return name_; }
  QLineEdit* passwordEdit() const { return password_; }

 private:
  QLineEdit* name_;
  QLineEdit* password_;
};

// Runs the login dialog modally; nullopt when it was cancelled.
std::optional<Credentials> RunLoginDialog();

// "Введите установки пользователя".
class UserPropertiesDialog final : public QDialog {
  Q_OBJECT
 public:
  // editing: the index of the user edited, or -1 for a new one.
  UserPropertiesDialog(UsersController& users, int editing, toolkit::PromptService& prompt,
                       QWidget* parent = nullptr);
  QLineEdit* nameEdit() const { return name_; }
  QLineEdit* passwordEdit() const { return password_; }
  QCheckBox* check(int row) const { return checks_[row]; }  // rows of RightsTable()
  void accept() override;

 private:
  UsersController& users_;
  int editing_;
  toolkit::PromptService& prompt_;
  QLineEdit* name_;
  QLineEdit* password_;
  std::vector<QCheckBox*> checks_;
};

// "Пользователи": the list, "Новый", "Удалить", "Отменить", "Запомнить".
class UsersDialog final : public QDialog {
  Q_OBJECT
 public:
  UsersDialog(const std::vector<UserAccount>& users, toolkit::PromptService& prompt, QWidget* parent = nullptr);
  // The edited list ("Запомнить" accepted it).
  const std::vector<UserAccount>& users() const { return controller_.users(); }
  QListWidget* list() const { return list_; }
  UsersController& controller() { return controller_; }
  void refresh();
  void removeSelected();
  void accept() override;

 private:
  UsersController controller_;
  toolkit::PromptService& prompt_;
  QListWidget* list_;
};

}  // namespace shell
