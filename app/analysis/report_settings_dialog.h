// ReportSettingsDialog ("Настройка отчета"): the header options of each row
// and column indicator of the designed table. Four groups (the first and the
// second row indicator, the first and the second column indicator) of three
// boxes: "Учитывать 'Нет данных'", "Выводить 'Всего'" and "Не выводить не
// используемые значения". The group of an absent indicator (flags 0) is
// disabled. "Выполнить" rebuilds all four flag words from the role and the
// ticked boxes; "Отменить" leaves them.
#pragma once

#include <QDialog>
#include <array>

class QCheckBox;
class QGroupBox;

namespace analysis {

class ReportSettingsDialog final : public QDialog {
  Q_OBJECT
 public:
  // flags: first and second row indicator, first and second column
  // indicator; 0 for an absent one.
  explicit ReportSettingsDialog(const std::array<long, 4>& flags, QWidget* parent = nullptr);

  // The flags after "Выполнить".
  std::array<long, 4> flags() const { return flags_; }
  QCheckBox* box(int indicator, int which) const { return boxes_[indicator][which]; }
  QGroupBox* group(int indicator) const { return groups_[indicator]; }

  void accept() override;

 private:
  std::array<long, 4> flags_;
  std::array<std::array<QCheckBox*, 3>, 4> boxes_{};
  std::array<QGroupBox*, 4> groups_{};
};

}  // namespace analysis
