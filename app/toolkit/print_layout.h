// The print layout of a page: scripts that the HTML view runs in the page
// (in the program's own script world, so they work while the page's own
// scripts are off) just before it prints and just after.
//
// A table wider than the paper is zoomed down to the paper's width as long
// as its smallest text stays at least minFontPx high; a table that would
// need more is printed in bands of columns instead: copies of the table at
// the smallest allowed zoom, each holding the table's row-header columns
// (header cells, or the leading columns whose first cells span the rows of
// a multi-level header; narrowed and wrapped when they would take more than
// 40% of the band, never dropped), with their <col> widths, and a run of
// the other columns that fits the paper, cut where the fewest spanning
// header cells are cut. Rowspans end with their section (thead, tbody,
// tfoot), as the HTML table model has them. Every band carries the table's
// caption (its <caption>, or the paragraphs that stand before it) and is
// kept whole on a page where it fits; a band row taller than about half a
// page is cut at its line breaks, each piece with its row-header cells, so
// that the heading rows the engine repeats on every page never cover a row
// split between pages. The bands, the zoom and the hiding of the banded
// table apply to print only (@media print): the screen keeps its layout,
// and the undo script removes them all.
#pragma once

#include <QString>

namespace toolkit {

// The smallest printed text: 6 pt, in CSS pixels (96 to the inch).
constexpr double kMinPrintFontPx = 8.0;

// Sets up the layout of the page for a printed area of width by height CSS
// pixels and returns at once; the work is done by PrintLayoutStepScript, a
// step at a time. Another layout set up replaces one not finished. With a
// height, a table whose row headers span rows and that runs over pages is
// given page breaks of its own, each page naming every row it shows: a row
// header cut by a break is repeated after it, marked "(продолжение)".
QString PrintLayoutScript(double width, double height = 0, double minFontPx = kMinPrintFontPx);
// Works the layout set up last for about a hundred milliseconds (a table
// with more to do goes on in the next step, where it stopped) and answers
// its state (as PrintLayoutStateScript). A large table is never laid out
// whole for this: its cells are measured alone, a part of them at a time,
// and its columns get their widths from a copy made of the few cells that
// decide them, so that every step, whatever the size of the table, lays
// out a part of bounded size, and the page printed is the same as if the
// table had been laid out whole. The program runs the steps one after the
// other (the page's timers do not run while its scripts are off); between
// two steps the renderer is free: it paints, answers and takes the undo
// script, and the screen keeps its layout throughout.
QString PrintLayoutStepScript();
// Answers the state of the layout set up last, without working on it: null
// when none was set up since the page was loaded or the page has no body
// (nothing to lay out), else an object with `done` (finished), `cancelled`
// (stopped by the undo script), `progress` (0..1000), `tables` (the count
// of tables zoomed or banded so far), `elements` (the count of the page's
// elements when it was set up) and `worked` (the milliseconds the last step
// worked).
QString PrintLayoutStateScript();
// Removes what PrintLayoutScript added, and stops a layout still running
// (no step of it runs afterwards); the state then answers null. The
// renderer collects what the layout left at once where the engine lets the
// program's scripts start a collection (html_view.cpp).
QString PrintLayoutUndoScript();

}  // namespace toolkit
