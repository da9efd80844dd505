// The sectioned list of the standard reports form: 14 sections that expand
// into their reports, each report with a tick.
//
// ReportsListModel holds the rows, the ticks and the expanded sections
// without widgets; ReportsList is the list widget over it: word-wrapped rows
// at least two lines high, a click or the space bar toggles a row, the right
// button on an expanded section opens the section's menu ("Выбрать весь
// раздел", "Очистить все в разделе", "Выполнить из раздела").
//
// Ticks exist only for reports of expanded sections: expanding leaves them as
// they are, collapsing clears them.
//
// Single-threaded: UI thread only.
#pragma once

#include <QListWidget>
#include <functional>
#include <vector>

namespace toolkit {
class PromptService;
}

namespace analysis {

class ReportsListModel {
 public:
  // The section commands.
  enum SectionMode { SECTION_EXPAND = 1, SECTION_COLLAPSE = 2, SECTION_SELECT = 4, SECTION_EXECUTE = 8, SECTION_CLEAR = 16 };

  ReportsListModel() { fill(); }

  // The 14 collapsed sections, no ticks, row 0 current.
  void fill();

  // Rows: the report number 1-93 of a report row, 1000 x k of section k.
  int rowCount() const { return static_cast<int>(rows_.size()); }
  int rowData(int row) const { return row >= 0 && row < rowCount() ? rows_[row] : 0; }
  static bool isSectionRow(int data) { return data >= 1000; }

  bool isChecked(int report) const { return report >= 1 && report <= 93 && checked_[report - 1] != 0; }
  bool isExpanded(int section) const { return section >= 1 && section <= 14 && expanded_[section - 1] != 0; }
  // A copy of the 93 ticks (entry n - 1 for report n).
  const std::vector<int>& ticks() const { return checked_; }
  bool anyTicked() const;

  // The row acted on last (the selected row), the section of the section
  // commands, and whether the keyboard was used last.
  int currentRow() const { return item_; }
  int section() const { return section_; }
  bool keyboard() const { return keyboard_; }
  void setKeyboard(bool on) { keyboard_ = on; }
  void setCurrentRow(int row) {
    if (row >= 0 && row < rowCount()) item_ = row;
  }

  // A click or the space bar on a row: a report row flips its tick, a
  // section row expands or collapses its section.
  void toggleItem(int row);
  // Acts on the section of the section row `row` (SECTION_*). The execute
  // command returns the ticks of that section alone (93 entries); the other
  // commands return an empty vector.
  std::vector<int> sectionCommand(int row, int mode);
  // Collapses every section (which clears every tick); row 0 current.
  void clearAll();
  // Ticks all 93 reports and expands every section; row 0 current.
  void selectAll();

 private:
  void expand(int row, int section);
  void collapse(int row, int section);

  std::vector<int> rows_;
  std::vector<int> checked_;
  std::vector<int> expanded_;
  int item_ = 0;
  int section_ = 0;
  bool keyboard_ = false;
};

class ReportsList : public QListWidget {
  Q_OBJECT
 public:
  ReportsList(toolkit::PromptService& prompt, QWidget* parent = nullptr);

  ReportsListModel& ticks() { return model_; }
  const ReportsListModel& ticks() const { return model_; }
  void clearAll();
  void selectAll();
  // Rebuilds the rows from the model.
  void refresh();

  // "Выполнить из раздела" with the ticks of that section.
  std::function<void(const std::vector<int>& ticks)> executeSection;
  // The section menu's commands, run as the menu runs them (tests).
  void runSectionCommand(int row, int mode);

  // Background colours of the rows.
  static QColor tickedColor() { return QColor(255, 225, 193); }
  static QColor reportColor() { return QColor(255, 255, 220); }
  static QColor sectionColor() { return QColor(64, 128, 128); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  ReportsListModel model_;
  toolkit::PromptService& prompt_;
};

}  // namespace analysis
