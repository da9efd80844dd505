/*
 * Moves the users between the dataset's properties and a list of UserAccount, checks logins
 * against that list and holds the rules for editing it. At login the list from ReadUsers goes to
 * MatchLogin, which lets PasswordMatches judge the stored form. UsersController edits its own list
 * and may hold clear passwords until WriteUsers hashes them. Rights of 0 mean full access
 * everywhere, so "no rights chosen" needs a value of its own, -1.
 */
#include "document/users.h"

#include <QCryptographicHash>
#include <QStringList>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include "com/bstr.h"
#include "com/variant.h"
#include "document/register_document.h"

namespace shell {

namespace {

// Used for new hashes only. Each stored string carries its own count, so a change here leaves
// older hashes valid.
constexpr int kIterations = 120000;
// PasswordMatches turns down a stored hash of any other length, so changing this would lock out
// every user hashed before.
constexpr int kHashBytes = 32;
// The only mark that tells a hash from clear text. If it changed, existing hashes would be
// compared as clear passwords and hashed a second time on writing.
const QString kHashPrefix = QStringLiteral("pbkdf2-sha256$");

QByteArray Derive(const QString& password, const QByteArray& salt, int iterations) {
  return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, iterations,
                                            kHashBytes);
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not show how many leading bytes agree.
bool ConstantTimeEqual(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

QString PropertyName(const char* base, size_t i) { return QString::fromUtf8(base) + QString::number(i); }

// A failed call and a value that is not a string both give nullopt, which is how ReadUsers finds
// the end of the list.
std::optional<QString> StringProperty(IKSDataset* dataset, const QString& name) {
  _variant_t v;
  if (dataset->GetProperty(ToBstr(name).GetBSTR(), &v) != S_OK || v.vt != VT_BSTR) return std::nullopt;
  return FromBstr(v.bstrVal);
}

int RightsOf(const VARIANT& v) {
  _variant_t copy;
  if (VariantChangeType(&copy, &v, 0, VT_I4) != S_OK) return 0;
  // Drops the high half and keeps the sign of the low one: 0x1003F gives 0x3F, and 0xFFFF gives
  // -1.
  return static_cast<int16_t>(copy.lVal & 0xFFFF);
}

}  // namespace

const std::vector<RightInfo>& RightsTable() {
  static const std::vector<RightInfo> table = {
      {0, "Привилегии администратора (полный доступ)"},
      {0x1, "Поиск и просмотр данных"},
      {0x2, "Анализ данных"},
      {0x4, "Ввод новых данных"},
      {0x8, "Корректировка данных"},
      {0x10, "Объединение значений"},
      {0x20, "Изменение состава показателей"},
  };
  return table;
}

QString HashPassword(const QString& password) {
  QByteArray salt(16, '\0');
  // Fills the 16 bytes as four 32-bit numbers, so the salt's size has to stay a multiple of 4.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), salt.size() / 4);
  return kHashPrefix + QString::number(kIterations) + "$" + QString::fromLatin1(salt.toBase64()) + "$" +
         QString::fromLatin1(Derive(password, salt, kIterations).toBase64());
}

bool IsPasswordHash(const QString& stored) { return stored.startsWith(kHashPrefix); }

bool PasswordMatches(const QString& stored, const QString& typed) {
  // A stored form that is empty matches nothing, not even an empty typed password.
  if (!IsPasswordHash(stored)) return !stored.isEmpty() && stored == typed;
  const QStringList parts = stored.mid(kHashPrefix.size()).split('$');
  // The prefix with its "$" is already cut off, and base64 has no "$", so a well-formed string
  // splits into exactly count, salt and hash.
  if (parts.size() != 3) return false;
  bool ok = false;
  const int iterations = parts[0].toInt(&ok);
  // The count comes from the file. The upper bound keeps a damaged value from stalling the login
  // in the derivation.
  if (!ok || iterations < 1 || iterations > 10000000) return false;
  const QByteArray salt = QByteArray::fromBase64(parts[1].toLatin1());
  const QByteArray expected = QByteArray::fromBase64(parts[2].toLatin1());
  if (salt.isEmpty() || expected.size() != kHashBytes) return false;
  return ConstantTimeEqual(Derive(typed, salt, iterations), expected);
}

std::vector<UserAccount> ReadUsers(IKSDataset* dataset) {
  std::vector<UserAccount> users;
  if (!dataset) return users;
  // The name of user 0 alone decides which of the two layouts is read.
  if (StringProperty(dataset, PropertyName("Пользователь", 0))) {
    for (size_t i = 0;; ++i) {
      std::optional<QString> name = StringProperty(dataset, PropertyName("Пользователь", i));
      // The numbering must have no gaps: with users 0, 1 and 3 stored, reading stops after 1.
      if (!name) break;
      UserAccount u;
      u.name = *name;
      u.password = StringProperty(dataset, PropertyName("Пароль", i)).value_or(QString());
      _variant_t rights;
      if (dataset->GetProperty(ToBstr(PropertyName("Администратор", i)).GetBSTR(), &rights) == S_OK)
        u.rights = RightsOf(rights);
      users.push_back(u);
    }
    return users;
  }
  // Older registers: the names are not looked at, only the order.
  LONG n = 0;
  if (FAILED(dataset->GetPropertyCount(&n))) return users;
  // Positions count from 1 and an incomplete triple at the end is left out: with 7 properties, i
  // takes 1 and 4, and the seventh is ignored.
  for (LONG i = 1; i + 2 <= n; i += 3) {
    UserAccount u;
    _variant_t v[3];
    for (int k = 0; k < 3; ++k) {
      BSTR name = nullptr;
      dataset->GetPropertyByIndex(i + k, &name, &v[k]);
      // The name is allocated for the caller, so it is freed here although it is not used.
      // SysFreeString accepts null.
      SysFreeString(name);
    }
    if (v[0].vt == VT_BSTR) u.name = FromBstr(v[0].bstrVal);
    if (v[1].vt == VT_BSTR) u.password = FromBstr(v[1].bstrVal);
    u.rights = RightsOf(v[2]);
    users.push_back(u);
  }
  return users;
}

bool NeedsHashing(const std::vector<UserAccount>& users) {
  for (const UserAccount& u : users)
    if (!IsPasswordHash(u.password)) return true;
  return false;
}

HRESULT WriteUsers(IKSDataset* dataset, const std::vector<UserAccount>& users) {
  if (!dataset) return E_POINTER;
  // Without this, a shortened list would leave the old triples behind it, and ReadUsers would take
  // them for users.
  HRESULT first = dataset->RemoveAllProperty();
  // Remembers the first failure while the remaining writes still run, so after an error the
  // dataset may hold part of the list.
  auto keep = [&first](HRESULT hr) {
    if (SUCCEEDED(first) && FAILED(hr)) first = hr;
  };
  for (size_t i = 0; i < users.size(); ++i) {
    const UserAccount& u = users[i];
    // An existing hash is written unchanged; hashing it again would make the user's password stop
    // matching.
    const QString stored = IsPasswordHash(u.password) ? u.password : HashPassword(u.password);
    keep(dataset->SetProperty(ToBstr(PropertyName("Пользователь", i)).GetBSTR(), _variant_t(ToBstr(u.name))));
    keep(dataset->SetProperty(ToBstr(PropertyName("Пароль", i)).GetBSTR(), _variant_t(ToBstr(stored))));
    keep(dataset->SetProperty(ToBstr(PropertyName("Администратор", i)).GetBSTR(), _variant_t(LONG(u.rights), VT_INT)));
  }
  // Turns other success codes, such as S_FALSE, into S_OK.
  return FAILED(first) ? first : S_OK;
}

// A result of 0 is a successful administrator login, so callers must test whether there is a
// value, not whether it is nonzero.
std::optional<int> MatchLogin(const std::vector<UserAccount>& users, const Credentials& typed) {
  const QString name = typed.name.trimmed();
  const QString password = typed.password.trimmed();
  if (name.isEmpty() || password.isEmpty()) return std::nullopt;
  for (const UserAccount& u : users) {
    // A wrong password does not end the search, so a later entry with the same name can still
    // match.
    if (u.name == name && PasswordMatches(u.password, password)) return u.rights;
  }
  return std::nullopt;
}

// All refusals come before the first change, so a refused call leaves the list untouched.
QString UsersController::apply(int editing, const QString& nameText, const QString& passwordText, int rights) {
  const QString name = nameText.trimmed();
  const QString password = passwordText.trimmed();
  if (name.isEmpty()) return QStringLiteral("Не задано имя нового пользователя.");
  // The user's present name is exempt from the duplicate check, so an edit may keep it.
  const QString current = editing >= 0 && editing < int(users_.size()) ? users_[editing].name : QString();
  for (const UserAccount& u : users_) {
    if (u.name == name && u.name != current) return QStringLiteral("Пользователь уже был зарегистрирован ранее.");
  }
  // Leaving the field empty works only if there is a stored password to keep; otherwise a new one
  // is required.
  const bool keepPassword = editing >= 0 && password.isEmpty() && !users_[editing].password.isEmpty();
  if (password.isEmpty() && !keepPassword) return QStringLiteral("Не задан пароль.");
  if (rights < 0) return QStringLiteral("Не заданы пользовательские привилегии.");
  if (editing >= 0 && editing < int(users_.size())) {
    UserAccount& u = users_[editing];
    if (editing == 0 && u.name == "Admin") {
      rights = 0;  // the first administrator keeps its name and full rights
    } else {
      u.name = name;
    }
    // Stored as typed; WriteUsers replaces it with a hash.
    if (!keepPassword) u.password = password;
    u.rights = rights;
  } else {
    // The first user of an empty list becomes Admin with rights 0, whatever name and rights were
    // passed.
    users_.push_back({users_.empty() ? QStringLiteral("Admin") : name, password, users_.empty() ? 0 : rights});
  }
  return {};
}

QString UsersController::remove(int i) {
  if (i < 0 || i >= int(users_.size())) return {};
  // Goes by position, not by name: index 0 is refused whatever it is called. Since it stays in
  // place, a list that has users cannot become empty through removal.
  if (i == 0) return QStringLiteral("Пользователя Admin удалять не разрешается.");
  users_.erase(users_.begin() + i);
  return {};
}

// One user with rights 0 is enough. An empty list passes too, so a register may be saved without
// users.
QString UsersController::checkSave() const {
  if (users_.empty()) return {};
  for (const UserAccount& u : users_)
    if (u.rights == 0) return {};
  return QStringLiteral(
      "Сохранение невозможно - ни у одного из существующих пользователей нет привилегий администратора.");
}

int RightsFromChecks(bool admin, int bits) {
  if (admin) return 0;
  // No box checked must not give 0, which would mean the administrator. Boxes 0x1 and 0x4 give 5,
  // none gives -1, and apply() refuses that.
  return bits == 0 ? -1 : bits;
}

}  // namespace shell
