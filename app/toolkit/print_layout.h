// The print layout of a page: scripts that the HTML view runs in the page
// (in the program's own script world, so they work while the page's own
// scripts are off) just before it prints and just after.
//
// A table wider than the paper is zoomed down to the paper's width as long
// as its smallest text stays at least minFontPx high; a table that would
// need more is printed in bands of columns instead: copies of the table at
// the smallest allowed zoom, each holding the table's row-header columns
// (header cells, or the leading columns whose first cells span the rows of
// a multi-level header) and a run of the other columns that fits the paper,
// cut where the fewest spanning header cells are cut. Every band after the
// first repeats the table's caption (its <caption>, or the paragraphs that
// stand before it). The bands, the zoom and the hiding of the banded table
// apply to print only (@media print): the screen keeps its layout, and the
// undo script removes them all.
#pragma once

#include <QString>

namespace toolkit {

// The smallest printed text: 6 pt, in CSS pixels (96 to the inch).
constexpr double kMinPrintFontPx = 8.0;

// Lays the page out for a printed width of width CSS pixels; the script's
// value is the count of tables zoomed or banded.
QString PrintLayoutScript(double width, double minFontPx = kMinPrintFontPx);
// Removes what PrintLayoutScript added.
QString PrintLayoutUndoScript();

}  // namespace toolkit
