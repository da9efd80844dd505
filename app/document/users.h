// Users of a register, their rights and the login, without widgets.
//
// The users travel inside the register as dataset properties, one triple per
// user numbered from 0: "Пользователь%u" (name, string), "Пароль%u"
// (password, string) and "Администратор%u" (rights, VT_INT; 0 means the
// administrator). Writing the list first removes every property.
//
// Passwords are stored as salted PBKDF2-SHA256 strings
// ("pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>"). A register
// written by an older version holds clear passwords: they are still accepted
// at login and are replaced by hashes when the users are next written.
//
// Single-threaded.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "ks_interfaces/ks_dataset.h"

namespace shell {

struct UserAccount {
  QString name;
  // The stored form: a PBKDF2 string, or the clear text of an older file, or
  // a new clear password typed in the users dialog (hashed when written).
  QString password;
  int rights = 0;
  bool operator==(const UserAccount&) const = default;
};

struct Credentials {
  QString name;
  QString password;
};

// The seven rights check boxes, in the order of the user dialog.
struct RightInfo {
  int bit;  // 0 for the administrator
  const char* text;
};
const std::vector<RightInfo>& RightsTable();

// PBKDF2-SHA256 with a random salt.
QString HashPassword(const QString& password);
bool IsPasswordHash(const QString& stored);
// Whether typed matches the stored form (a hash, or the clear text of an
// older file, compared exactly).
bool PasswordMatches(const QString& stored, const QString& typed);

// Reads the users from the dataset's properties: by name ("Пользователь0",
// ...) when the register has them, else by position in threes from
// property 1. Rights are the low 16 bits of the value, sign-extended.
std::vector<UserAccount> ReadUsers(IKSDataset* dataset);
// Removes every property, then writes the users with hashed passwords.
// The first failing call's result, else S_OK.
HRESULT WriteUsers(IKSDataset* dataset, const std::vector<UserAccount>& users);
// Whether some user's password is not stored as a hash yet.
bool NeedsHashing(const std::vector<UserAccount>& users);

// The login: the first user whose name equals the typed name exactly (after
// trimming) and whose password matches; its rights, or nullopt.
std::optional<int> MatchLogin(const std::vector<UserAccount>& users, const Credentials& typed);

// The users dialog's list, edited on a copy that "Запомнить" hands back.
class UsersController {
 public:
  explicit UsersController(std::vector<UserAccount> users) : users_(std::move(users)) {}
  const std::vector<UserAccount>& users() const { return users_; }

  // The properties dialog's answer for a new user (editing == -1) or for
  // user `editing`; an empty password keeps the stored one of a user being
  // edited. Returns the message that refuses it, or an empty string when it
  // was applied.
  QString apply(int editing, const QString& name, const QString& password, int rights);
  // The name and rights the properties dialog starts with for a new user.
  bool newUserIsAdmin() const { return users_.empty(); }
  // Removes user i; the message that refuses it (the first user, "Admin").
  QString remove(int i);
  // The message that refuses "Запомнить", or an empty string.
  QString checkSave() const;

 private:
  std::vector<UserAccount> users_;
};

// The rights of the properties dialog's check boxes: 0 when the
// administrator box is checked, else the bits or'ed.
int RightsFromChecks(bool admin, int bits);

}  // namespace shell
