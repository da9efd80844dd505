#include "analysis/table_parts.h"

#include <algorithm>
#include <vector>

#include "toolkit/html_view.h"

namespace analysis {
namespace {

// The report engine's table: its heading rows in <thead>, one <tr> per line
// of the body, the row headers first in each line, spanning cells with
// their count of lines.
constexpr QByteArrayView kTableOpen = "<table cellspacing=\"0\" class=\"clsReportTable\">";
constexpr QByteArrayView kRowsOpen = "<tbody>";
constexpr QByteArrayView kRowsClose = "</tbody>";
constexpr QByteArrayView kTableClose = "</table>";
constexpr QByteArrayView kUnitClose = "</tbody>\n</table>\n";
constexpr QByteArrayView kLineOpen = "<tr>";
constexpr QByteArrayView kSpanCell = "<td rowspan=";
constexpr QByteArrayView kCellClose = "</td>";
constexpr int kLinesPerStep = 2048;

// A row header that spans lines still to come: its cell past the count,
// and the lines it still spans.
struct Span {
  QByteArrayView rest;
  qsizetype left = 0;
};

}  // namespace

QByteArray MarkTableUnits(QByteArrayView page, qsizetype unitBytes, const std::function<void()>& step) {
  const qsizetype table = page.indexOf(kTableOpen);
  if (table < 0 || page.indexOf(kTableOpen, table + kTableOpen.size()) >= 0) return {};
  const qsizetype rowsOpen = page.indexOf(kRowsOpen, table);
  if (rowsOpen < 0) return {};
  const qsizetype first = rowsOpen + kRowsOpen.size();
  const qsizetype rowsClose = page.indexOf(kRowsClose, first);
  if (rowsClose < 0) return {};
  const qsizetype tableClose = page.indexOf(kTableClose, rowsClose);
  if (tableClose < 0) return {};
  qsizetype after = tableClose + kTableClose.size();
  if (after < page.size() && page[after] == '\n') ++after;
  const QByteArrayView rows = page.sliced(first, rowsClose - first);
  // The heading of every unit: the table's start up to its rows.
  const QByteArrayView heading = page.sliced(table, first - table);
  if (rows.contains("<table")) return {};
  qsizetype at = rows.indexOf(kLineOpen);
  if (at < 0 || !rows.first(at).trimmed().isEmpty()) return {};
  if (rows.size() - at <= unitBytes) return {};

  QByteArray out;
  out.reserve(page.size() + page.size() / 8 + 4096);
  out += page.first(table);
  std::vector<Span> open;
  QByteArray unit;
  unit.reserve(unitBytes + unitBytes / 4);
  qsizetype unitLines = 0;
  qsizetype lines = 0;
  auto endUnit = [&] {
    out += toolkit::PageParts::UnitMark(static_cast<int>(unitLines)).toLatin1();
    out += heading;
    out += unit;
    out += kUnitClose;
    unit.resize(0);
    unitLines = 0;
  };
  while (at < rows.size()) {
    qsizetype next = rows.indexOf(kLineOpen, at + kLineOpen.size());
    if (next < 0) next = rows.size();
    const QByteArrayView line = rows.sliced(at, next - at);
    if (unit.size() >= unitBytes) endUnit();
    if (unit.isEmpty() && !open.empty()) {
      // The row headers that span into this unit, over the lines left.
      unit += kLineOpen;
      for (const Span& span : open) {
        unit += kSpanCell;
        unit += QByteArray::number(span.left);
        // The header's text marked as continued, before its cell's end.
        const qsizetype close = span.rest.lastIndexOf(kCellClose);
        unit += span.rest.first(close);
        unit += kContinuedMark;
        unit += span.rest.sliced(close);
      }
      unit += line.sliced(kLineOpen.size());
    } else {
      unit += line;
    }
    // The spanning cells of the line itself.
    for (qsizetype cell = line.indexOf(kSpanCell); cell >= 0; cell = line.indexOf(kSpanCell, cell)) {
      qsizetype p = cell + kSpanCell.size();
      while (p < line.size() && line[p] == ' ') ++p;
      const qsizetype digits = p;
      qsizetype count = 0;
      while (p < line.size() && line[p] >= '0' && line[p] <= '9' && p - digits < 9) count = count * 10 + (line[p++] - '0');
      qsizetype end = line.indexOf(kCellClose, p);
      if (p == digits || end < 0) return {};
      end += kCellClose.size();
      if (end < line.size() && line[end] == '\n') ++end;
      if (count > 1) open.push_back({line.sliced(p, end - p), count});
      cell = end;
    }
    for (Span& span : open) --span.left;
    open.erase(std::remove_if(open.begin(), open.end(), [](const Span& s) { return s.left <= 0; }), open.end());
    ++unitLines;
    at = next;
    if (step && ++lines % kLinesPerStep == 0) step();
  }
  endUnit();
  out += toolkit::PageParts::kUnitsEnd;
  out += page.sliced(after);
  return out;
}

}  // namespace analysis
