// The dialog "Обновить регистрационные номера": asks for the start number of
// the renumbering (1 to 100000, preset 1). A thin window: the range is kept
// by its spin box, the renumbering itself is CardNumbering's.
#pragma once

#include <QDialog>
#include <optional>

class QSpinBox;

namespace shell {

class RegNumbersDialog final : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kFirst = 1;
  static constexpr int kLast = 100000;

  explicit RegNumbersDialog(QWidget* parent = nullptr);

  int startNumber() const;
  QSpinBox* startEdit() const { return start_; }

  // Runs the dialog modally: the start number, or nullopt on Cancel.
  static std::optional<int> ask(QWidget* parent);

 private:
  QSpinBox* start_;
};

}  // namespace shell
