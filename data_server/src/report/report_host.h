// The host interface of the report engine: what KSReport needs of the
// matrices, variables, dictionaries, contexts and dataset beyond the formula
// engine's host interface (formula_host.h), which it reuses.
//
// The data server's classes implement both: CKSMatrix is a ReportMatrix (and
// so a FormulaMatrix), CKSVariable a ReportVariable (and so a
// FormulaVariable). Every FormulaMatrix and FormulaVariable that a report
// host hands out (FormulaVariable::Matrix, GetVectorMatrix,
// FormulaMatrix::LinkVariable, BackLinkVariable) must also be a ReportMatrix
// or ReportVariable; the engine reaches the wider interface with
// dynamic_cast and treats an object that is not one as a broken link
// (KS_E_BROKEN_LINK).
//
// How a report meets its host
//   IKSMatrix::CreateReport makes the report with CreateKSReport(this matrix
//   as IKSMatrix, this matrix as ReportMatrix, out) and counts it among its
//   live reports; the report calls ReportMatrix::ReportReleased once, from
//   its final release. The report keeps a counted reference to the IKSMatrix
//   and to every IKSVariable a client gives it, so the host objects behind
//   them stay alive as long as the report (and its cells) use them.
//   An IKSVariable handed to IKSReport::SetVariable (or SetEmptyName,
//   SetTotalName, SetValuesFlag, SetMoveStat) is turned into the host view
//   of the same variable by ReportMatrix::ResolveVariable of the report's
//   base matrix. The engine never calls IKSVariable or IKSMatrix methods
//   except IKSMatrix::GetCode in SetBaseToCalculation.
//
// Rules for every method below (as in formula_host.h)
//   - Single-threaded: called only during a report entry point, on the
//     caller's thread.
//   - Pointers returned are borrowed. A ReportVariable obtained by
//     ResolveVariable lives as long as the IKSVariable it was resolved from;
//     link variables and matrices reached by paths are used only during one
//     calculation.
//   - A failing method returns its failure code; the engine stops and
//     passes the code on unchanged. Nothing here throws.
//
// What is called when
//   definition   ResolveVariable; ReportVariable::Type, Flags, Calculate
//                (a stale computed variable added to a report)
//   Calculate    ReportMatrix::CurrentCount, NextInCurrent, Progress (with
//                PF_CALC_REPORT; the report's progress goes to the dataset's
//                sinks); FormulaVariable::Matrix, Type, ReadCell;
//                ReportVariable::Flags; FormulaMatrix::LinkVariable and
//                AllRecordsInCurrent, ReportMatrix::CurrentBits or
//                IsRecordInCurrent (vector records); FormulaVariable::
//                ReadColumn and ReadLinks (runs of cells); then, for the headers,
//                ReportVariable::GetValueCodes, Flags, FirstValueDictator and
//                FormulaVariable::GetValueFormulas (dependent dictionaries)
//   HTML, cells  ReportVariable::Name, Code, GetValueText, Type
//   release      ReportMatrix::ReportReleased
//   table calculation also uses FormulaMatrix::BackLinkVariable,
//                FormulaVariable::GetVectorMatrix and ReportMatrix::Code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "com/hresult.h"
#include "com/types.h"
#include "formula/formula_host.h"

struct IKSMatrix;
struct IKSVariable;
struct IKSReport;

namespace tessel {

class ReportVariable;

// One value of a variable's dictionary, for the header keys: its code and
// its value flags (IKSVariable::GetValuesFlags).
struct ReportValueCode {
  LONG code = 0;
  LONG flags = 0;
};

// A matrix as a report sees it: the base matrix of a report, or a matrix on
// the way to a report variable.
class ReportMatrix : public FormulaMatrix {
 public:
  // IKSMatrix::GetCode.
  virtual LONG Code() = 0;
  // The number of records of the current combination of contexts
  // (IKSContextManager::GetRecordsCountInCurrent: the selected records, or
  // every record when the combination is empty). KS_E_NULL_POINTER when the
  // matrix has no context manager.
  virtual HRESULT CurrentCount(LONG* count) = 0;
  // The lowest record above `record` in the current combination, 0 when
  // there is none (IKSContextManager::GetNextRecordInCurrent; `record` 0
  // gives the first one). Called once per record of a walk, in ascending
  // order: it should cost O(1) amortised (next set bit), not a scan.
  virtual LONG NextInCurrent(LONG record) = 0;
  // The bits of the current combination when it is not universal: record i
  // (1-based) is bit (i - 1) % 32 of word (i - 1) / 32, for records 1 ..
  // *records; they answer as IsRecordInCurrent and stay valid until the
  // combination changes. Null when the matrix does not give them (then
  // IsRecordInCurrent answers record by record).
  virtual const std::uint32_t* CurrentBits(LONG* records) {
    *records = 0;
    return nullptr;
  }
  // The host view of a variable given to the report as an interface
  // pointer: any variable of the dataset (not only of this matrix), or null
  // when the pointer is not a variable of this data server. The result lives
  // as long as the IKSVariable object does.
  virtual ReportVariable* ResolveVariable(IKSVariable* variable) = 0;
  // The final release of a report this matrix made (its count of live
  // reports drops by one).
  virtual void ReportReleased() = 0;
  // Called on the base matrix when a calculation entry point of the report
  // ends (any exit): the host may drop what it holds only for a
  // calculation (the progress sink and with it the dataset).
  virtual void CallEnded() {}
};

// A variable as a report sees it.
class ReportVariable : public FormulaVariable {
 public:
  // IKSVariable::GetCode.
  virtual LONG Code() = 0;
  // IKSVariable::GetFlags: the VARIABLE_FLAG bits with the state bits below
  // 0x100 (VF_RECALCULATE matters here).
  virtual LONG Flags() = 0;
  // IKSVariable::GetName (an empty text for a null name).
  virtual std::u16string Name() = 0;
  // IKSVariable::Calculate: recomputes a computed variable's data. (The
  // name and signature are IKSVariable's on purpose: CKSVariable's one
  // Calculate serves both interfaces.)
  virtual HRESULT Calculate() = 0;
  // Every value of the dictionary in ascending code with its value flags
  // (IKSVariable::GetFirstValue/GetNextValue, GetValuesFlags); empty without
  // a dictionary.
  virtual HRESULT GetValueCodes(std::vector<ReportValueCode>* values) = 0;
  // The text of dictionary value `code`: IKSVariable::GetValue converted to
  // text by the VARIANT conversion (fixed conventions: dates dd.mm.yyyy,
  // decimal comma); an entry holding zero gives an empty text. KS_S_NOT_FOUND
  // (and an empty text) for a code that is not in the dictionary.
  virtual HRESULT GetValueText(LONG code, std::u16string* text) = 0;
  // The first variable this variable's value formulas read
  // (IKSVariable::GetDictateVariable with VF_DEPENDENT_VALUE and index 1),
  // or null.
  virtual ReportVariable* FirstValueDictator() = 0;
  // Whether every record's cell lies in memory, so that reading the records
  // out of their order costs no more than reading them in order (a variable
  // loaded block by block answers false: its cells are read in order).
  virtual bool CellsInMemory() { return true; }
};

// Makes a report whose base matrix is `matrix` (host view `host`, the same
// object) and returns it AddRef'd in *report (null first). Called by
// IKSMatrix::CreateReport. E_POINTER for a null out pointer, E_INVALIDARG
// when either matrix pointer is null.
HRESULT CreateKSReport(IKSMatrix* matrix, ReportMatrix* host, IKSReport** report);

}  // namespace tessel
