/*
 * Maps a status code to its message and to the effect it has on the status line, both read from
 * one constant table. StatusKindOf and StatusText share the lookup in Find, so the two answers for
 * a code come from the same row; neither reports an error for a code without one.
 */
#include "server_link/status_codes.h"

namespace shell {

namespace {
struct Entry {
  int code;
  const char* text;
  StatusKind kind;
};

// A code added to the enum needs a row here, or it reads as Unknown with no text. Row order is
// free, as the codes are distinct.
constexpr Entry kTable[] = {
    {STATUS_CLEAR, "", StatusKind::Clears},
    {STATUS_PF_LOAD, "Загрузка регистра...", StatusKind::Running},
    {STATUS_PF_SAVE, "Сохранение регистра...", StatusKind::Running},
    {STATUS_PF_CALC_FUNCTION, "Пересчитываются показатели...", StatusKind::Running},
    {STATUS_PF_CALC_CONTEXT, "Пересчитывается выборка...", StatusKind::Running},
    {STATUS_PF_CALC_REPORT, "Пересчитывается отчет...", StatusKind::Running},
    {STATUS_PF_REMOVING, "Удаление...", StatusKind::Running},
    {STATUS_PF_OPTIMIZATION, "Оптимизация...", StatusKind::RunningKeepsPane},
    {STATUS_EXPORTING, "Экспорт регистра...", StatusKind::Running},
    {STATUS_EXPORT_DONE, "Экспорт завершен", StatusKind::Finished},
    {STATUS_LOADING_DBF, "Загрузка регистра .dbf...", StatusKind::Running},
    {STATUS_READY, "Готов к работе", StatusKind::Finished},
    {STATUS_PROLONGING, "Идет пролонгация...", StatusKind::Running},
    {STATUS_PROLONG_DONE, "Пролонгация закончена...", StatusKind::Running},
    {STATUS_REGISTER_LOADED, "Регистр загружен", StatusKind::Finished},
    {STATUS_LOADING_OLD, "Загрузка регистра .ksd...", StatusKind::Running},
    {STATUS_CREATING, "Создание нового регистра...", StatusKind::Running},
    {STATUS_CREATED, "Новый регистр создан", StatusKind::Finished},
    {STATUS_SAVED, "Регистр сохранен", StatusKind::Finished},
    {STATUS_OUTPUT_CARDS, "Вывод карт...", StatusKind::Running},
    {STATUS_OUTPUT_DONE, "Вывод карт закончен", StatusKind::Finished},
    {STATUS_CALC_DONE, "Расчет закончен", StatusKind::Finished},
    {STATUS_VALUES, "Обработка значений...", StatusKind::Running},
    {STATUS_RECODING, "Перекодировка значений...", StatusKind::Running},
    {STATUS_RENUMBERING, "Обновление регистрационных номеров...", StatusKind::Running},
    {STATUS_RENUMBER_DONE, "Обновление закончено", StatusKind::Finished},
    {STATUS_DUPLICATES, "Контроль дублей...", StatusKind::Running},
    {STATUS_REGNUM_CHECK, "Контроль регистрационных номеров...", StatusKind::Running},
    {STATUS_ABORTED, "Процесс прерван пользователем", StatusKind::Finished},
};

// Matches the exact number, not bits: 3, the sum of the load and save flags, finds no row and
// gives nullptr. The pointer stays valid, since the table is static.
const Entry* Find(int code) {
  for (const Entry& e : kTable)
    if (e.code == code) return &e;
  return nullptr;
}
}  // namespace

StatusKind StatusKindOf(int code) {
  const Entry* e = Find(code);
  return e ? e->kind : StatusKind::Unknown;
}

// Empty text alone cannot tell 0 from an unlisted code; StatusKindOf does, with Clears against
// Unknown.
QString StatusText(int code) {
  const Entry* e = Find(code);
  return e ? QString::fromUtf8(e->text) : QString();
}

}  // namespace shell
