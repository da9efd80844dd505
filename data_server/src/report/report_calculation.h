// The pass of a report calculation over the records of the base matrix's
// current combination (IKSReport::CollectData).
//
// Paths. Every row, column and statistic variable is reached from the base
// matrix down through the link variables (vector variables) that own the
// vector matrices on its way. A plan lists, for the row and column
// variables in their order, the link variables not listed before and then
// the variable; a link variable is walked once and the variables of its
// vector matrix are read at the vector record it stands on, so values of
// one vector matrix combine within one vector record, never across two.
// Each statistic variable has its own short plan: the link variables on its
// way that the row and column plan does not hold, then the variable.
//
// Walk. For each base record, the row and column plan is walked depth
// first: every value of a variable (several for a multi-valued cell) gives
// the key element of its position; every vector record of a link variable
// that is in its matrix's current combination becomes the current record of
// that matrix. A record or vector record without data gives the empty
// element when the variable's flags have RF_OUT_EMPTY, and drops out of the
// combination otherwise. Each complete combination is accumulated into the
// 2^L cells that contain it (the cell itself, each partial total, the grand
// total); each statistic variable is walked from that combination and every
// value it gives is accumulated into those cells of its map.
//
// Counting. A cell counts a base record once (STAT_COUNT, and
// STAT_WITH_DATA once when any value came), however many combinations of
// the record reach it; STAT_DATA_COUNT, sums, squares, minimum and maximum
// take every value. Each statistic variable is accumulated independently of
// the others: its values do not multiply by the number of values of the
// statistic variables before it.
//
// Progress and abort go through the base matrix's dataset: ProcessFlag
// (PF_CALC_REPORT), StepsCount (n below 100 ? n : n / 100) + 1, a StepOver
// after every record below 100 records and after records 100, 200, ... from
// 100 records on, and a last StepOver, so the events add up to the count
// announced. The abort flag is tested after each StepOver.
#pragma once

#include "report_definition.h"
#include "com/com_error.h"
#include "ks_interfaces/ks_results.h"
#include "report_results.h"

namespace tessel::report {

// Runs the pass, adding to `results` (made ready for the definition's keys
// when empty or of another key length). Normalises the definition first.
// Returns S_OK, KS_S_NOT_LINKED (a variable not reachable from the base
// matrix), or throws _com_error with a failure code (KS_E_NO_PARENT,
// KS_E_NULL_POINTER, KS_E_BROKEN_LINK, KS_E_ABORTED, a cell read failure).
// The caller clears the results on anything but S_OK.
HRESULT CollectData(ReportDefinition& def, ReportMatrix* base, Results& results);

// The frame shared by the passes over the current records (CollectData and
// the table pass). BeginCollect normalises the definition, makes `results`
// ready for its keys and answers the number of current records; RunCollect
// runs `run(progress)` between loading and storing the accumulators of
// every map.
LONG BeginCollect(ReportDefinition& def, ReportMatrix* base, Results& results);
// Recalculates the stale computed variables of the definition before a
// pass over `count` current records announces its own steps, so that
// their runs report their progress (a range each) ahead of the pass's,
// not inside it, where the pass would step on under the range of the last
// run. A stop asked for meanwhile throws KS_E_ABORTED; another failure is
// left to the pass's reads, which meet it as they would have. Nothing is
// recalculated for a pass over no records (it reads no cells).
void CalculateStaleVariables(const ReportDefinition& def, LONG count);
template <class Run>
void RunCollect(ReportMatrix* base, Results& results, Run&& run) {
  FormulaProgress* progress = base->Progress();
  if (!progress) COM_THROW(KS_E_NO_PARENT);
  for (ResultMap& map : results.maps) map.LoadAccumulators();
  run(progress);
  for (ResultMap& map : results.maps) map.StoreAccumulators();
}

// The pass walks the base records a batch at a time, each step of the plan
// over every path of the batch before the next step (see
// report_calculation.cpp); off, it walks them record by record, as it does
// for a plan with more than one text variable on the axes. Both give the
// same results; tests compare them.
void SetBatchWalk(bool on);

// Computes the derived statistics of every cell of every map.
void FinishStatistics(const ReportDefinition& def, Results& results);

}  // namespace tessel::report
