// CardSheetModel: the Qt table model over one CardSheet. Column 0 holds the
// running number of the indicator, column 1 its name, column 2 the card's
// value (the only column that can be edited). The header reads "Показатели"
// over the names and "Данные" over the values.
//
// Colours: the number and name columns on light yellow; multi-valued
// dictionary rows with dark red number and name; per-year rows blue on light
// yellow in all columns. While the values grid serves a row and has the
// focus, that row's name and value take the menu colour (the marked row).
//
// The host row: while the yearly data of a per-year row are open, the model
// shows one more row under it, whose cells the grid covers with the yearly
// grid. Model rows below it are one more than the sheet's rows; sheetRow and
// modelRow convert.
//
// Single-threaded: UI thread only.
#pragma once

#include <QAbstractTableModel>

namespace card_entry {

class CardSheet;

class CardSheetModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit CardSheetModel(CardSheet& sheet, QObject* parent = nullptr);
  ~CardSheetModel() override;

  CardSheet& sheet() const { return sheet_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Stores an edited value of column 2 (CardSheet::store); false when
  // nothing was stored.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  // The rows were rebuilt (CardSheet::fill).
  void reset();
  // The row the values grid serves while it has the focus; -1: none.
  void setMarkedRow(int row);
  int markedRow() const { return marked_; }

  // Opens the host row under sheet row `sheetRow` (-1: none).
  void setHostRow(int sheetRow);
  // The model row of the host row, -1 when none.
  int hostRow() const { return host_ < 0 ? -1 : host_ + 1; }
  bool isHostRow(int modelRow) const { return host_ >= 0 && modelRow == host_ + 1; }
  // The sheet row of a model row (-1 for the host row) and back.
  int sheetRow(int modelRow) const;
  int modelRow(int sheetRow) const;

  static constexpr int kNumberColumn = 0;
  static constexpr int kNameColumn = 1;
  static constexpr int kDataColumn = 2;

 private:
  CardSheet& sheet_;
  int marked_ = -1;
  int host_ = -1;  // the sheet row whose host row is open
};

}  // namespace card_entry
