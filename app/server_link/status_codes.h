// The status codes of the status line: the data server's PROCESS_FLAG values
// (1 to 64) and the program's own codes (128 to 255), each with its text and
// what it does to the progress bar and the observation-period pane.
#pragma once

#include <QString>

namespace shell {

enum StatusCode : int {
  STATUS_CLEAR = 0,
  STATUS_PF_LOAD = 1,
  STATUS_PF_SAVE = 2,
  STATUS_PF_CALC_FUNCTION = 4,
  STATUS_PF_CALC_CONTEXT = 8,
  STATUS_PF_CALC_REPORT = 16,
  STATUS_PF_REMOVING = 32,
  STATUS_PF_OPTIMIZATION = 64,
  STATUS_EXPORTING = 128,
  STATUS_EXPORT_DONE = 129,
  STATUS_LOADING_DBF = 130,
  STATUS_READY = 144,
  STATUS_PROLONGING = 161,
  STATUS_PROLONG_DONE = 162,
  STATUS_REGISTER_LOADED = 241,
  STATUS_LOADING_OLD = 242,
  STATUS_CREATING = 243,
  STATUS_CREATED = 244,
  STATUS_SAVED = 245,
  STATUS_OUTPUT_CARDS = 246,
  STATUS_OUTPUT_DONE = 247,
  STATUS_CALC_DONE = 248,
  STATUS_VALUES = 249,
  STATUS_RECODING = 250,
  STATUS_RENUMBERING = 251,
  STATUS_RENUMBER_DONE = 252,
  STATUS_DUPLICATES = 253,
  STATUS_REGNUM_CHECK = 254,
  STATUS_ABORTED = 255,
};

enum class StatusKind {
  Clears,        // 0: hides the progress, shows the period pane, empty text
  Running,       // hides the period pane
  RunningKeepsPane,  // 64: leaves the period pane as it is
  Finished,      // hides the progress, shows the period pane
  Unknown,       // not in the table: empty text, nothing else changes
};

StatusKind StatusKindOf(int code);
// The text of a code; empty for 0 and for codes not in the table.
QString StatusText(int code);

}  // namespace shell
