// GridView: the base of the program's grids over QTableView.
//
// It fixes what every grid of the program shares: the point size of the
// setting "FontSize", one current cell with row selection, no editing unless
// a subclass allows it, and a hook to store pending edits before the data
// they belong to changes (a save, a switch of card). The models behind the
// grids are separate classes over the data server; a grid only shows them.
#pragma once

#include <QTableView>

namespace toolkit {

class GridView : public QTableView {
  Q_OBJECT
 public:
  explicit GridView(QWidget* parent = nullptr);

  // The point size of the grid's text (the "FontSize" setting: 10 or 8).
  void setFontPointSize(int points);
  int fontPointSize() const;

  // Whether the grid may be edited at all; a read-only grid (view-only
  // rights, no current card) refuses every edit trigger.
  void setReadOnly(bool readOnly);
  bool isReadOnly() const { return readOnly_; }

  // Stores the edit in progress into the model; false when the model refused
  // it. The base commits the open editor, if any.
  virtual bool commitPending();

  // The current row, or -1.
  int currentRow() const;

 private:
  bool readOnly_ = true;
};

}  // namespace toolkit
