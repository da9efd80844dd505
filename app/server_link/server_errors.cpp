/*
 * Turns an HRESULT into Russian text for the user, or into an exception for code that wants to
 * stop on failure. GetServerErrorText tries its own table first, then the two success codes it
 * words itself, and leaves the rest to the client library; the first match returns. LoadErrorText
 * puts a prefix in front and swaps the text of one storage code before that lookup. Nothing here
 * keeps state.
 */
#include "server_link/server_errors.h"

#include "com/com_error.h"
#include "ks_client/errors.h"
#include "ks_interfaces/ks_results.h"

namespace shell {

namespace {
struct Entry {
  HRESULT code;
  const char* text;
};

// The data server's codes beyond the ten named ones of the client library
// (ks_client::ServerErrorText), so that no code the server returns shows up
// as "no message".
constexpr Entry kServerTexts[] = {
    {KS_S_EMPTY_ARGUMENT, "Не задано имя, формула или значение"},
    {KS_S_NO_DICTIONARY, "У показателя нет словаря значений"},
    {KS_S_CODE_IN_USE, "Код уже занят"},
    {KS_S_NOT_VECTOR, "Показатель не является векторным"},
    {KS_S_RECORD_MISMATCH, "Запись не соответствует матрице"},
    {KS_S_NOT_SUBRECORD, "Запись не относится к родительской записи"},
    {KS_S_NOT_ENUMERATING, "Перебор не начат"},
    {KS_S_NO_MORE_ITEMS, "Больше нет элементов"},
    {KS_S_VALUE_EXISTS, "Значение уже есть в словаре"},
    {KS_S_NOT_LINKED, "Матрица показателя не связана с базовой матрицей отчета"},
    {KS_S_NO_RECORD, "Больше нет записей в текущей выборке"},
    {KS_S_ALREADY_IN_CURRENT, "Выборка уже входит в текущую"},
    {KS_S_NO_BACKLINK, "У матрицы нет обратной ссылки"},
    {KS_E_BAD_TYPE, "Неизвестный тип показателя или значения"},
    {KS_E_NO_PARENT, "Нет родительского объекта"},
    {KS_E_NO_STORAGE, "Нет рабочего файла набора данных"},
    {KS_E_NULL_OBJECT, "Пустой элемент коллекции"},
    {KS_E_NOT_MULTI, "Показатель не допускает нескольких значений"},
    {KS_E_OUT_NOT_EMPTY, "Не удалось освободить выходное значение"},
    {KS_E_ABORTED, "Процесс прерван пользователем"},
    {KS_E_STRUCTURE_CHANGED, "Структура регистра в файле изменилась"},
    {KS_E_FILE_CHANGED, "Файл изменён другой программой после открытия"},
    {KS_E_NOT_A_FILE, "Это не обычный файл (канал, устройство или сокет)"},
    {KS_E_IS_FOLDER, "Это папка, а не файл"},
    {KS_E_LINK_LOOP, "Символические ссылки в имени файла замыкаются в цикл"},
    {KS_E_NAME_TOO_LONG, "Слишком длинное имя файла"},
    {KS_E_NOT_REPLACEABLE,
     "Файл принадлежит другому пользователю, а в этой папке файл может заменить только его владелец"},
    {KS_S_NOT_CONFIRMED, "Файл записан, но система не подтвердила его сохранение на диске"},
};
}  // namespace

QString GetServerErrorText(HRESULT hr) {
  // COM keeps FACILITY_ITF codes up to 0x1FF for itself, so only higher ones are looked up.
  // REGDB_E_CLASSNOTREG (0x80040154) has code 0x154 and goes on to the client library's text.
  // Entries match on the whole value, severity bit included.
  if (HResultFacility(hr) == FACILITY_ITF && HResultCode(hr) > 0x1FF) {
    for (const Entry& e : kServerTexts)
      if (e.code == hr) return QString::fromUtf8(e.text);
  }
  if (hr == S_FALSE) {
    // What the data server means by S_FALSE where it reports a file: the
    // file is not a register, or its work copy could not be made.
    return QStringLiteral("Файл не является файлом регистра или не может быть прочитан");
  }
  if (hr == S_OK) return QStringLiteral("Операция выполнена успешно");
  // Trailing line breaks would split a message that embeds this text. The loop strips any mix of
  // them: a final "\r\n" loses \n and then \r, while inner breaks stay.
  QString text = QString::fromStdU16String(ks_client::ServerErrorText(hr));
  while (text.endsWith('\n') || text.endsWith('\r')) text.chop(1);
  return text;
}

QString LoadErrorText(HRESULT hr) {
  const QString text =
      hr == STG_E_FILEALREADYEXISTS ? QStringLiteral("Файл не является регистром.") : GetServerErrorText(hr);
  return QStringLiteral("Ошибка при загрузке. ") + text;
}

// S_FALSE is not a failure and comes back as is, so a caller that cares must compare the result.
HRESULT CheckHResult(HRESULT hr) {
  if (FAILED(hr)) throw _com_error(hr);
  return hr;
}

}  // namespace shell
