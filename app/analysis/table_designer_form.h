// TableDesignerForm: the window of the table designer mode, a thin shell over
// TableDesigner (table_designer.h).
//
// On top the title "Конструктор таблиц" and the indicator chooser ("Выбор
// показателей"); below it the three axis lists laid out as a cross table:
// "Столбцы" above "Клетки", "Строки" to the left of "Клетки"; then the
// selection and count captions, the decimals, the four check boxes and the
// buttons "Настройка", "Статистика", "Очистить" and "Выполнить".
//
// An indicator of the chooser reaches an axis by a drag onto the axis list
// (the tree's drag payload), by the popup of the chooser ("Строки",
// "Столбцы", "Клетки"; no "Клетки" for date and text indicators) or by
// Shift+Left, Shift+Up, Shift+Right on it. Delete in an axis list removes
// the selected indicator. The axis lists accept drops from the chooser only.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "analysis/table_designer.h"
#include "indicators/indicator_tree_view.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QMimeData;
class QPushButton;

namespace analysis {

// An axis list: takes drops of the chooser's indicator rows.
class AxisListView final : public indicators::IndicatorTreeView {
  Q_OBJECT
 public:
  AxisListView(int axis, QWidget* parent);
  int axis() const { return axis_; }
  // Whether data is a drag of one of the accepted source's rows.
  bool acceptsDrop(const QMimeData* data) const;
  // The drop: hands the payload to onDrop (true when it was placed).
  bool dropPayload(const QMimeData* data);

  // The tree whose rows may be dropped here (the chooser).
  indicators::IndicatorTreeView* source = nullptr;
  std::function<bool(int axis, const QMimeData* data)> onDrop;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int axis_;
};

class TableDesignerForm final : public QWidget, public indicators::TreeOwner {
  Q_OBJECT
 public:
  TableDesignerForm(toolkit::PromptService& prompt, TableDesignerHost host, QWidget* parent = nullptr);
  ~TableDesignerForm() override;

  // The "FontSize" setting for the trees (0: the default font).
  std::function<int()> fontSize;
  // The dialogs; replaced in tests. nullopt: cancelled.
  std::function<std::optional<long>(long statistics, int mode)> askStatistics;
  std::function<std::optional<std::array<long, 4>>(const std::array<long, 4>& flags)> askSettings;

  // The initial state: the chooser filled from the register, empty axes.
  void initialUpdate() { resetDesign(); }
  void resetDesign();
  // A view hint of the program. The selection and count captions follow
  // every change of the current selection, of the selections' names and of
  // the period, and are taken anew whenever the form is shown (the reports
  // form adds its report year only while it is shown).
  void onViewHint(unsigned hint);

  // Places the chooser's selected indicator on the axis.
  bool addToAxis(int axis);
  // Places the indicator of a drag payload (from the chooser) on the axis.
  bool dropOnAxis(int axis, const QMimeData* data);
  void clearDesign();
  bool execute();
  void editStatistics();
  void editSettings();
  // The popup of the chooser for its selected row; null when the row is no
  // indicator. The caller owns the menu.
  std::unique_ptr<QMenu> makeAxisMenu();

  TableDesigner& designer() { return designer_; }
  indicators::IndicatorTreeView* chooser() const { return chooser_; }
  AxisListView* axisList(int axis) const { return axes_[axis - 1]; }
  QCheckBox* check(int which) const { return checks_[which]; }
  QComboBox* decimals() const { return decimals_; }
  QPushButton* runButton() const { return run_; }
  QPushButton* clearButton() const { return clear_; }
  QPushButton* statisticsButton() const { return statistics_; }
  QPushButton* settingsButton() const { return settings_; }
  QLabel* selectionLabel() const { return selection_; }
  QLabel* countLabel() const { return count_; }

  // TreeOwner
  void treeRowRemoving(indicators::IndicatorTreeView* tree, int row) override;
  void treeAddToAxis(indicators::IndicatorTreeView* tree, int row, int axis) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool place(int axis, IKSVariable* variable);
  void resetAxisLists();
  void syncChecks();
  void showCaptions();
  // The current selection recalculated and its captions shown.
  void refreshSelection();
  void showAxisMenu(const QPoint& pos);

  TableDesigner designer_;
  QLabel* title_ = nullptr;
  indicators::IndicatorTreeView* chooser_ = nullptr;
  std::array<AxisListView*, 3> axes_{};
  QLabel* selection_ = nullptr;
  QLabel* count_ = nullptr;
  QComboBox* decimals_ = nullptr;
  std::array<QCheckBox*, kCheckCount> checks_{};
  QPushButton* settings_ = nullptr;
  QPushButton* statistics_ = nullptr;
  QPushButton* clear_ = nullptr;
  QPushButton* run_ = nullptr;
};

}  // namespace analysis
