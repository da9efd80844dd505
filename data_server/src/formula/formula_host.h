// The host interface of the formula engine: everything CFormulaEngine needs
// of the matrices, variables, contexts and dataset it compiles against and
// runs over. The engine never touches IKSMatrix or IKSVariable; the data
// server's classes implement these small classes (CKSMatrix as a
// FormulaMatrix, CKSVariable as a FormulaVariable, the context as a
// FormulaContext, the dataset as the FormulaProgress sink).
//
// Rules for every method below
//   - Single-threaded: called on the thread that called the engine, only
//     during one engine entry point.
//   - Pointers returned are borrowed: the host owns matrices and variables
//     and keeps them alive while the engine object exists (the engine keeps
//     plain pointers to every variable a compiled formula reads, and
//     CFormulaEngine::CollectVariables hands them out).
//   - A failing method returns its HRESULT (a failure code); the engine stops
//     and passes the code on unchanged. Success codes count as success, except
//     for FormulaMatrix::GetVariable, where anything but S_OK ends the
//     compilation with that code. Nothing here throws.
//   - Records are 1-based indices of their matrix. The engine never asks for
//     a record below 1 or above the matrix's record count unless a vector or
//     back-link cell holds such an index; the host answers that with
//     KS_E_BAD_INDEX.
//
// What is called when
//   compiling   FormulaMatrix::GetVariable for every "@" code;
//               FormulaVariable::Type, GetVectorMatrix (paths), CheckRecursion
//               (computed variables only), Matrix, Formula, GetValueFormulas
//   running     FormulaMatrix::RecordCount, Progress, IsRecordInCurrent (the
//               linked records of vector variables) or AllRecordsInCurrent, Flags, LinkVariable and
//               BackLinkVariable (conditions for a new sub-record);
//               FormulaVariable::ReadCell for every reference, record by
//               record (a context's run reads the cells of its own matrix
//               a batch of records at a time with ReadColumn where the
//               variable serves it); on the variable being computed ClearData, AddData,
//               RemoveCode, and ReadCell only for the formula of a single
//               dictionary value (CFormulaEngine::CompileValue with a run),
//               where the host must not start a recalculation of that
//               variable.
//   afterwards  nothing: CFormulaEngine::CollectVariables hands the caller the
//               variables a formula reads, and the caller registers the
//               computed variable or context with them (so that a change of
//               their data marks it stale).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/hresult.h"
#include "com/types.h"

namespace tessel {

class FormulaMatrix;
class FormulaVariable;

// The values of one cell, as IKSVariable::GetData would give them, without a
// VARIANT. Filled by FormulaVariable::ReadCell.
//
// The element type follows the cell type: kLong for dictionary codes, longs
// and the record indices held by vector and back-link variables; kDouble;
// kDate (OLE dates as doubles); kString. count is the number of values: 0 for
// a cell without data, 1 for a single-valued cell with data, the number of
// elements of a multi-valued cell (in the cell's order).
//
// The pointers and the text view point into the host's storage and stay valid
// until the next call of any method on the same variable object; the engine
// copies whatever it keeps longer.
struct FormulaCell {
  enum Kind : std::uint8_t { kLong, kDouble, kDate, kString };
  Kind kind = kLong;
  std::uint32_t count = 0;
  const LONG* longs = nullptr;      // kLong: count values
  const double* doubles = nullptr;  // kDouble, kDate: count values
  std::u16string_view text;         // kString with count 1: the text
};

// A run of single-valued cells of consecutive records, read in place
// (FormulaVariable::ReadColumn): record first + i has data when
// (flags[i] & dataMask) == dataValue, and then its value is longs[i] (kLong)
// or doubles[i] (kDouble, kDate). Nothing of kString.
struct FormulaColumn {
  FormulaCell::Kind kind = FormulaCell::kLong;
  std::uint32_t count = 0;  // records covered
  const std::uint8_t* flags = nullptr;
  std::uint8_t dataMask = 0;
  std::uint8_t dataValue = 0;
  const LONG* longs = nullptr;
  const double* doubles = nullptr;
  bool HasData(std::uint32_t i) const { return (flags[i] & dataMask) == dataValue; }
};

// A run of cells of a vector variable of longs (record references), read in
// place (FormulaVariable::ReadLinks): record first + i has Length(i)
// elements (0: no data) from elements[Start(i)] on. The slices are the
// host's, two words a record (start, count), so that nothing is copied per
// cell.
struct FormulaLinks {
  std::uint32_t count = 0;  // records covered
  const std::uint32_t* slices = nullptr;
  const LONG* elements = nullptr;
  std::uint32_t Start(std::uint32_t i) const { return slices[2 * i]; }
  std::uint32_t Length(std::uint32_t i) const { return slices[2 * i + 1]; }
};

// A value the engine stores into a computed variable (FormulaVariable::AddData).
// The host converts it to the variable's cell type exactly as
// IKSVariable::AddData converts a VARIANT of the same type (VT_I4, VT_R8,
// VT_DATE, VT_BSTR): a real into a long cell rounds half to even, a value out
// of range is DISP_E_OVERFLOW, a text that is no number DISP_E_TYPEMISMATCH.
struct FormulaValue {
  enum Kind : std::uint8_t { kLong, kReal, kDate, kText };
  Kind kind = kLong;
  LONG code = 0;        // kLong (dictionary codes, and 1 for a true result)
  double number = 0;    // kReal, kDate
  std::u16string_view text;  // kText; valid during the call only
};

// One dictionary value's formula, for FormulaVariable::GetValueFormulas.
struct FormulaValueFormula {
  LONG code = 0;
  std::u16string formula;  // empty when the value has none
};

// Progress events and abort flag of the dataset above a matrix. The engine
// fires ProcessFlag, StepsCount and StepOver as IKSDataset's event sinks
// expect them, thinned to one StepOver per 100 records from 100 records on,
// and tests AbortRequested after every StepOver.
class FormulaProgress {
 public:
  virtual ~FormulaProgress() = default;
  virtual void ProcessFlag(LONG flag) = 0;  // PF_CALC_CONTEXT or PF_CALC_FUNCTION
  virtual void StepsCount(LONG steps) = 0;
  virtual void StepOver() = 0;
  // True when IKSDataset::AbortProcess was called since the last ClearAbort.
  virtual bool AbortRequested() = 0;
  virtual void ClearAbort() = 0;
};

// A matrix (table) of the dataset.
class FormulaMatrix {
 public:
  virtual ~FormulaMatrix() = default;
  // IKSMatrix::GetRecordsCount.
  virtual LONG RecordCount() = 0;
  // IKSMatrix::GetFlags (MATRIX_FLAG bits; MF_VECTOR matters here).
  virtual LONG Flags() = 0;
  // The variable with this code, borrowed. S_OK with *variable set;
  // KS_S_NOT_FOUND for an unknown code (the engine returns that code as the
  // compile result); any other code for a broken entry. *variable is null
  // unless S_OK.
  virtual HRESULT GetVariable(LONG code, FormulaVariable** variable) = 0;
  // For a vector matrix: the vector variable of the parent matrix that owns
  // it (IKSMatrix::GetLinkVariable); null otherwise.
  virtual FormulaVariable* LinkVariable() = 0;
  // For a vector matrix: its back-link variable (IKSMatrix::GetBackLinkVariable),
  // or null.
  virtual FormulaVariable* BackLinkVariable() = 0;
  // IKSMatrix::IsRecordInCurrent: is the record among the records of the
  // matrix's current combination of contexts (always true when the
  // combination is universal). Asked for the linked records of vector
  // variables only; false for an index the combination does not cover.
  virtual bool IsRecordInCurrent(LONG record) = 0;
  // True when the matrix's current combination is universal (no context in
  // it), so that IsRecordInCurrent answers true for every record; a run
  // then asks it once instead of once per linked record.
  virtual bool AllRecordsInCurrent() { return false; }
  // The progress sink of the dataset that holds the matrix; null when the
  // matrix has none (a run then fails with KS_E_NO_PARENT).
  virtual FormulaProgress* Progress() = 0;
};

// A variable (column).
class FormulaVariable {
 public:
  virtual ~FormulaVariable() = default;
  // IKSVariable::GetType: the VARIABLE_TYPE word.
  virtual LONG Type() = 0;
  // The matrix that holds the variable (IKSVariable::GetParent), or null.
  virtual FormulaMatrix* Matrix() = 0;
  // For a vector variable its vector matrix; for a back-link variable the
  // parent matrix its cells point into (IKSVariable::GetVectorMatrix).
  // S_OK with the matrix, KS_E_BROKEN_LINK when it cannot be found.
  virtual HRESULT GetVectorMatrix(FormulaMatrix** matrix) = 0;
  // The values of the record's cell (see FormulaCell). A stale computed
  // variable is recalculated first, as IKSVariable::GetData does
  // (KS_E_RECALC_FAILED when that fails). KS_E_BAD_INDEX outside the records.
  virtual HRESULT ReadCell(LONG record, FormulaCell* cell) = 0;
  // The cells of records first .. first + count - 1 (1 <= first, count >= 1,
  // inside the records) a run at a time, with exactly the values ReadCell
  // gives, for a variable whose cells are single longs, doubles or dates:
  // S_OK with column->count records from `first`, at least 1 and at most
  // `count` (fewer where the cells in memory end); the pointers stay valid
  // until the next call of any method on the same variable object. A stale
  // computed variable is recalculated first, as by ReadCell. S_FALSE (and
  // nothing read) for any other kind of cells: the engine then reads them
  // cell by cell. Failures as ReadCell's.
  virtual HRESULT ReadColumn(LONG first, LONG count, FormulaColumn* column) {
    (void)first, (void)count, (void)column;
    return S_FALSE;
  }
  // ReadColumn's counterpart for a vector variable of longs: the cells of
  // records first .. first + count - 1 (as ReadColumn's) in place, their
  // slices and the elements: S_OK with links->count records from `first`
  // (at least 1, at most `count`), S_FALSE for any other kind of cells.
  // Values exactly as ReadCell gives them; the pointers as ReadColumn's.
  virtual HRESULT ReadLinks(LONG first, LONG count, FormulaLinks* links) {
    (void)first, (void)count, (void)links;
    return S_FALSE;
  }
  // True when ReadColumn serves this variable and every record's cell is in
  // memory, so that reading a cell of a record inside the matrix cannot fail
  // (nothing is loaded from the file, nothing recalculated).
  virtual bool CellsResident() { return false; }
  // While CellsResident holds: a number that changes whenever any record's
  // cell may have changed, or the records did, and that no other variable
  // ever gives, so that a fact the engine took from the cells holds while
  // the number stays; 0 where the host does not know (nothing is kept).
  virtual std::uint64_t CellsSerial() { return 0; }
  // CKSVariable::CheckRecursion: KS_E_RECURSION when `computed` is this
  // variable or is reached from it through the formula inputs of computed
  // variables; S_OK otherwise.
  virtual HRESULT CheckRecursion(FormulaVariable* computed) = 0;

  // The variable's own formula (IKSVariable::GetFormula).
  virtual std::u16string Formula() = 0;
  // Every dictionary value with its formula, in ascending code
  // (IKSVariable::GetFirstValue / GetNextValue); empty without a dictionary.
  virtual HRESULT GetValueFormulas(std::vector<FormulaValueFormula>* values) = 0;

  // Results of a computed variable, record by record. As the IKSVariable
  // methods of the same names: ClearData empties the cell; AddData converts
  // the value to the cell type and replaces a single value or appends to a
  // multi-valued cell (no duplicates); RemoveCode removes one dictionary code
  // from the cell (nothing when absent).
  virtual HRESULT ClearData(LONG record) = 0;
  virtual HRESULT AddData(LONG record, const FormulaValue& value) = 0;
  virtual HRESULT RemoveCode(LONG record, LONG code) = 0;
  // A record's whole result as longs in one write, where the variable takes
  // it so (cells of longs, or no value; for a dictionary variable codes of
  // its dictionary, ascending): the cell and the effects of ClearData
  // followed by AddData of each value. S_FALSE, with nothing done, where it
  // does not (the caller then stores with ClearData and AddData).
  virtual HRESULT StoreLongs(LONG, const LONG*, std::uint32_t) { return S_FALSE; }
  // The results of a run of records first .. first + count - 1 in one
  // write, each one number (has[i] nonzero: numbers[i], a real) or no value, where
  // the variable takes them so: the cells and the effects of storing each
  // record's result on its own (StoreLongs without values for no value,
  // AddData of a real for a number). S_FALSE, with nothing done, where it
  // does not (the caller then stores record by record).
  virtual HRESULT StoreNumbers(LONG, std::uint32_t, const std::uint8_t*, const double*) { return S_FALSE; }
  // StoreLongs for a run of records first .. first + count - 1 in one
  // write: record first + i takes codes[starts[i]] .. codes[starts[i + 1]
  // - 1] (starts has count + 1 entries). S_FALSE, with nothing done, where
  // the variable does not take every record's values so.
  virtual HRESULT StoreCodes(LONG, std::uint32_t, const std::uint32_t*, const LONG*) { return S_FALSE; }
};

// A context (named record selection) being calculated.
class FormulaContext {
 public:
  virtual ~FormulaContext() = default;
  virtual std::u16string Formula() = 0;
  // The number of 32-bit words of the context's record bits.
  virtual std::size_t BitWords() = 0;
  // Replaces the context's record bits after a complete run: bit
  // (i - 1) % 32 of word (i - 1) / 32 is record i; words.size() == BitWords().
  virtual void StoreBits(const std::vector<std::uint32_t>& words) = 0;
};

// A new number for FormulaVariable::CellsSerial, never given before in the
// process (from one count for every host, so that two variables never
// share one). Any thread.
std::uint64_t NextCellsSerial();

// The clock behind "today": the local date and time (DateNow) unless a test
// pins it. Returns the previous clock. Engines read the clock when they
// compile "today".
using FormulaClock = DATE (*)();
FormulaClock SetFormulaClock(FormulaClock clock);

}  // namespace tessel
