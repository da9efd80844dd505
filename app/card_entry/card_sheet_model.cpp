/*
 * Presents a CardSheet to Qt's item views as a three-column table and slips in one extra row, the
 * host row, when asked. No cell text is kept here: data reads the sheet on each call, setData
 * hands the text to CardSheet::store, and the sheet announces changed cells through rowsChanged,
 * which the model turns into dataChanged. The model's own state is two row numbers in different
 * units: host_ counts sheet rows, marked_ counts model rows. Calls that take a model index rule
 * out the host row first and convert with sheetRow before they touch the sheet.
 */
#include "card_entry/card_sheet_model.h"

#include <QBrush>
#include <QColor>
#include <QGuiApplication>
#include <QPalette>

#include "card_entry/card_sheet.h"
#include "ks_interfaces/ks_enums.h"
#include "toolkit/cell_grid.h"
#include "toolkit/plain_text.h"

namespace card_entry {

namespace {
const QColor kLightYellow(255, 255, 220);
const QColor kDarkRed(191, 0, 0);
const QColor kBlue(0, 0, 255);
}  // namespace

CardSheetModel::CardSheetModel(CardSheet& sheet, QObject* parent) : QAbstractTableModel(parent), sheet_(sheet) {
  // The sheet reports sheet rows, so both ends are converted to model rows. The lambda holds this
  // model's address, which is why the destructor takes it out of the sheet again.
  sheet_.rowsChanged = [this](int first, int last) {
    emit dataChanged(index(modelRow(first), kDataColumn), index(modelRow(last), kDataColumn));
  };
}

CardSheetModel::~CardSheetModel() { sheet_.rowsChanged = nullptr; }

// Both row numbers are dropped between the begin and end calls, so a view that asks for rowCount
// after the reset no longer counts a host row.
void CardSheetModel::reset() {
  beginResetModel();
  host_ = -1;
  marked_ = -1;
  endResetModel();
}

// A change of host is a removal followed by an insertion. host_ changes inside each begin/end pair
// because rowCount depends on it and must agree with what Qt was told. With host_ 2 and a request
// for 5, model row 3 goes, model and sheet rows then coincide, and model row 6 is inserted. A row
// past the end counts as -1 and just closes the host row.
void CardSheetModel::setHostRow(int sheetRow) {
  if (sheetRow >= sheet_.rowCount()) sheetRow = -1;
  if (sheetRow == host_) return;
  if (host_ >= 0) {
    beginRemoveRows({}, host_ + 1, host_ + 1);
    host_ = -1;
    endRemoveRows();
  }
  if (sheetRow >= 0) {
    beginInsertRows({}, sheetRow + 1, sheetRow + 1);
    host_ = sheetRow;
    endInsertRows();
  }
}

// With host_ 2, model rows 0 to 2 map to themselves, 3 is the host row and gives -1, and 4 gives
// sheet row 3.
int CardSheetModel::sheetRow(int modelRow) const {
  if (host_ < 0 || modelRow <= host_) return modelRow;
  return modelRow == host_ + 1 ? -1 : modelRow - 1;
}

// With host_ 2, sheet row 2 stays 2 and sheet row 3 becomes model row 4.
int CardSheetModel::modelRow(int sheetRow) const { return host_ >= 0 && sheetRow > host_ ? sheetRow + 1 : sheetRow; }

int CardSheetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : sheet_.rowCount() + (host_ >= 0 ? 1 : 0);
}

int CardSheetModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant CardSheetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  // The host row must be answered before the sheet is read: sheetRow gives -1 for it, and
  // CardSheet::row does not check its index.
  if (isHostRow(index.row())) return role == toolkit::CellKindRole ? QVariant(int(toolkit::CellKind::Window)) : QVariant();
  const SheetRow& row = sheet_.row(sheetRow(index.row()));
  const int column = index.column();
  const bool multi = (row.type & VT_MULTI_DATA) && (row.type & VT_SELECT);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      if (column == kNumberColumn) return row.number;
      if (column == kNameColumn) return row.name;
      return row.text;
    case Qt::ToolTipRole:
      return column == kNameColumn ? QVariant(toolkit::PlainToolTip(row.name)) : QVariant();
    case Qt::BackgroundRole:
      // Tested before the yellow, so the mark also shows on the name cell and on per-year rows;
      // the number cell keeps its colour.
      if (index.row() == marked_ && column != kNumberColumn) return QGuiApplication::palette().brush(QPalette::Button);
      if (column != kDataColumn || row.perYear) return QBrush(kLightYellow);
      return {};
    case Qt::ForegroundRole:
      // Per-year wins over multi-valued: such a row is blue in all columns even if its type has
      // both flags.
      if (row.perYear) return QBrush(kBlue);
      if (multi && column != kDataColumn) return QBrush(kDarkRed);
      return {};
    case Qt::TextAlignmentRole:
      return column == kNumberColumn ? QVariant(Qt::AlignCenter) : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    case toolkit::CellKindRole:
      if (column != kDataColumn) return int(toolkit::CellKind::Static);
      switch (row.kind) {
        case RowKind::Edit:
          return int(toolkit::CellKind::Edit);
        case RowKind::Date:
        case RowKind::Postcode:
          return int(toolkit::CellKind::Masked);
        default:
          return int(toolkit::CellKind::Static);
      }
    case toolkit::CellMaskRole:
      if (row.kind == RowKind::Date) return QStringLiteral("00.00.0000;_");
      if (row.kind == RowKind::Postcode) return QStringLiteral("000000;_");
      return {};
    default:
      return {};
  }
}

QVariant CardSheetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
    return QAbstractTableModel::headerData(section, orientation, role);
  if (section == kNameColumn) return QStringLiteral("Показатели");
  if (section == kDataColumn) return QStringLiteral("Данные");
  return QString();
}

Qt::ItemFlags CardSheetModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (isHostRow(index.row())) return f;
  // The sheet is asked on every call, so a change in what may be stored takes effect without a
  // model reset.
  if (index.column() == kDataColumn && sheet_.canEdit(sheetRow(index.row()))) f |= Qt::ItemIsEditable;
  return f;
}

bool CardSheetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.column() != kDataColumn || isHostRow(index.row())) return false;
  return sheet_.store(sheetRow(index.row()), value.toString());
}

void CardSheetModel::setMarkedRow(int row) {
  if (row == marked_) return;
  const int old = marked_;
  marked_ = row;
  // Either row may be -1 or lie past the end, hence the range check. Only the background of the
  // name and value cells is announced, as nothing else depends on the mark.
  for (int r : {old, row})
    if (r >= 0 && r < rowCount()) emit dataChanged(index(r, kNameColumn), index(r, kDataColumn), {Qt::BackgroundRole});
}

}  // namespace card_entry
