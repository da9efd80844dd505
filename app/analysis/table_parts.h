// The report table of a large page cut into tables of its rows, for the
// result view to show one part at a time (toolkit::PageParts).
//
// A designed table can hold tens of thousands of rows: a page of tens of
// megabytes, more than a renderer can lay out in the memory of a user's
// machine. Its rows are cut into units of about unitBytes each; every unit
// is a table of its own with the table's heading rows (<thead>), so a part
// reads alone, and starts with the row headers still spanning it (a
// district's name spans all of its rows: a part that starts inside them
// shows the name again, spanning the rows left, marked as continued by
// kContinuedMark after its text). Each unit is marked with the count of its
// rows, the last followed by the end of the units.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <functional>

namespace analysis {

// What follows the text of a row header given again where its rows go on.
inline constexpr QByteArrayView kContinuedMark = "<br><span class=\"clsContinued\">(продолжение)</span>";

// The page with its report table cut into marked units; empty when the
// page has no single report table of the report engine's form or its rows
// fit in one unit. step is called now and then while the page is read.
QByteArray MarkTableUnits(QByteArrayView page, qsizetype unitBytes, const std::function<void()>& step = {});

}  // namespace analysis
