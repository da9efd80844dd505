// IKSReportsTemplateSet and IKSReportsTemplate: stored report definitions.
//
// A template keeps a report's definition by codes instead of objects: which
// variables of which matrices play which role (variable infos), which
// contexts the report was defined with (context infos, for the client only),
// its statistics, settings, precisions, names and texts.
// IKSReportsTemplate::RestoreReport turns it back into a live IKSReport. The
// templates of a dataset live in its template set (IKSDataset::
// GetReportsTemplateSet), grouped in named report partitions, and are saved
// with the register.
//
// Indices are 1-based. "Marks the set modified" means the change reaches the
// register file at the next save.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/dispatch.h"
#include "ks_interfaces/ks_fwd.h"
#include "ks_interfaces/ks_guids.h"

struct IKSReportsTemplate : IDispatch {
  COM_INTERFACE(IKSReportsTemplate, IDispatch, "9DB47165-75DD-416C-8329-C337E757BFC2")

  // Appends a variable info (no duplicate test); nFlags is the variable's
  // REPORT_FLAG word. Marks the set modified; S_OK.
  virtual HRESULT AddVariablesInfo(com::LONG nVariablesCode, com::LONG nMatrixCode, com::LONG nFlags) = 0;
  // Appends a context info with its flags. Marks the set modified; S_OK.
  virtual HRESULT AddContextInfo(com::LONG nContextCode, com::LONG nMatrixCode, com::LONG nFlags) = 0;
  // Sets the STATISTICS mask. Marks the set modified; S_OK.
  virtual HRESULT SetStatistic(com::LONG nStatistic) = 0;
  // Sets the precision. Marks the set modified; S_OK.
  virtual HRESULT SetPrecision(com::LONG nPrecision) = 0;
  // Sets the heading of statistic nIDStatistic (a copy). Marks the set
  // modified; S_OK.
  virtual HRESULT SetStatisticName(com::LONG nIDStatistic, com::BSTR bstrName) = 0;
  // The number of variable infos; S_OK.
  virtual HRESULT GetVariablesInfoCount(com::LONG* pnCount) = 0;
  // The number of context infos; S_OK.
  virtual HRESULT GetContextInfoCount(com::LONG* pnCount) = 0;
  // Variable info nIndex. S_OK; KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetVariablesInfo(com::LONG nIndex, com::LONG* pnVariablesCode, com::LONG* pnMatrixCode,
                                   com::LONG* pnFlags) = 0;
  // Context info nIndex. S_OK; KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetContextInfo(com::LONG nIndex, com::LONG* pnContextCode, com::LONG* pnMatrixCode,
                                 com::LONG* pnFlags) = 0;
  // The STATISTICS mask; S_OK.
  virtual HRESULT GetStatistic(com::LONG* pnStatistic) = 0;
  // The precision; S_OK.
  virtual HRESULT GetPrecision(com::LONG* pnPrecision) = 0;
  // A copy of the heading of statistic nIDStatistic. S_OK; KS_S_NOT_FOUND
  // when none is stored.
  virtual HRESULT GetStatisticName(com::LONG nIDStatistic, com::BSTR* pbstrName) = 0;
  // ORs nFlags into the client flag word. Marks the set modified; S_OK.
  virtual HRESULT SetFlags(com::LONG nFlags) = 0;
  // The client flag word; S_OK.
  virtual HRESULT GetFlags(com::LONG* pnFlags) = 0;
  // Sets the code of the matrix whose records the restored report counts
  // (IKSReport::SetBaseToCalculation). Marks the set modified; S_OK.
  virtual HRESULT SetMatrCodeToCalc(com::LONG nMatrCodeToCalc) = 0;
  // That matrix code; S_OK.
  virtual HRESULT GetMatrCodeToCalc(com::LONG* pnMatrCodeToCalc) = 0;
  // ORs nSettings into the SETTINGS word. Marks the set modified; S_OK.
  virtual HRESULT SetSettings(com::LONG nSettings) = 0;
  // The SETTINGS word; S_OK.
  virtual HRESULT GetSettings(com::LONG* pnSettings) = 0;
  // Sets the report's name (a copy). Marks the set modified; S_OK.
  virtual HRESULT SetReportsName(com::BSTR bstrName) = 0;
  // A copy of the name; an empty string (not null) when none. S_OK.
  virtual HRESULT GetReportsName(com::BSTR* pbstrName) = 0;
  // Empties the variable and context infos, statistic names and variable
  // extras and zeroes statistic, settings, precision, matrix code to
  // calculate and flags; name, comment, partition, base matrix code and user
  // precision stay. Marks the set modified; S_OK.
  virtual HRESULT Clear() = 0;
  // The code of the report partition the template belongs to, 0 for none;
  // S_OK.
  virtual HRESULT GetPartitionsCode(com::LONG* pnCode) = 0;
  // *pnResult = 1 when a context info has the pair, else 0; S_OK.
  virtual HRESULT IsContextUsing(com::LONG nContextCode, com::LONG nMatrixCode, com::LONG* pnResult) = 0;
  // Makes a live report on the dataset: the base matrix's CreateReport, then
  // every variable info with its flags and extras, the matrix to calculate,
  // the statistic names, name, statistics, settings, precisions and flags
  // (context infos are not applied). S_OK with the report (AddRef'd; only the
  // caller holds it). KS_E_NO_PARENT without dataset; any result other than
  // S_OK of finding a matrix or variable or of adding a variable (also
  // KS_S_NOT_FOUND or S_FALSE) is returned and no report is left.
  virtual HRESULT RestoreReport(IKSReport** ppiKSReport) = 0;
  // Sets the code of the base matrix. Marks the set modified; S_OK.
  virtual HRESULT SetReportsParentCode(com::LONG nMatrixCode) = 0;
  // The base matrix code; S_OK.
  virtual HRESULT GetReportsParentCode(com::LONG* pnMatrixCode) = 0;
  // *pnResult = 1 when a variable info has the pair, else 0; S_OK.
  virtual HRESULT IsVariablesUsing(com::LONG nVariablesCode, com::LONG nMatrixCode, com::LONG* pnResult) = 0;
  // Sets the comment (a copy). Marks the set modified; S_OK.
  virtual HRESULT SetComment(com::BSTR bstrComment) = 0;
  // A copy of the comment; an empty string (not null) when none. S_OK.
  virtual HRESULT GetComment(com::BSTR* pbstrComment) = 0;
  // Sets the user precision. Marks the set modified; S_OK.
  virtual HRESULT SetUserPrecision(com::LONG nPrecision) = 0;
  // The user precision; S_OK. (The type library spells the name so.)
  virtual HRESULT GetUserPrecosion(com::LONG* pnPrecision) = 0;
  // Sets the empty-entry heading of the first variable info with the pair.
  // S_OK; KS_S_NOT_FOUND when no info has it; KS_S_FORBIDDEN for a
  // statistic variable (RF_STAT). Does not mark the set modified.
  virtual HRESULT SetEmptyName(com::LONG nVariablesCode, com::LONG nMatrixCode, com::BSTR bstrName) = 0;
  // The same for the total heading.
  virtual HRESULT SetTotalName(com::LONG nVariablesCode, com::LONG nMatrixCode, com::BSTR bstrName) = 0;
  // Resets the client flag word by the common rule (ks_fwd.h). Marks the set
  // modified; S_OK.
  virtual HRESULT ResetFlags(com::LONG nFlags) = 0;
  // Sets the values flag (IKSReport::SetValuesFlag) of the first variable
  // info with the pair. S_OK; KS_S_NOT_FOUND when no info has it;
  // KS_S_FORBIDDEN for a statistic variable. Does not mark the set modified.
  virtual HRESULT SetValuesFlag(com::LONG nVariablesCode, com::LONG nMatrixCode, com::LONG nFlag) = 0;
  // Sets the MOVE_STAT of the first variable info with the pair (any role).
  // S_OK; KS_S_NOT_FOUND when no info has it. Does not mark the set modified.
  virtual HRESULT SetMoveStat(com::LONG nVariablesCode, com::LONG nMatrixCode, com::LONG nMoveStat) = 0;
  // The MOVE_STAT of the first variable info with the pair (0 when never
  // set). S_OK; KS_S_NOT_FOUND when no info has it.
  virtual HRESULT GetMoveStat(com::LONG nVariablesCode, com::LONG nMatrixCode, com::LONG* pnMoveStat) = 0;
};
inline constexpr IID IID_IKSReportsTemplate = IKSReportsTemplate::kIid;

struct IKSReportsTemplateSet : IDispatch {
  COM_INTERFACE(IKSReportsTemplateSet, IDispatch, "CD82107D-6294-40D8-9CDE-12A7B3F2260D")

  // Appends a new, empty template and returns it AddRef'd (the set keeps its
  // own reference). Marks the set modified; S_OK.
  virtual HRESULT AddReportsTemplate(IKSReportsTemplate** ppiKSReportsTemplate) = 0;
  // Appends an empty report partition named bstrName (a copy) with code
  // 1 + the largest partition code (1 for the first); the code is returned.
  // Marks the set modified; S_OK.
  virtual HRESULT AddReportsPartition(com::BSTR bstrName, com::LONG* pnCode) = 0;
  // The number of report partitions; S_OK.
  virtual HRESULT GetReportsPartitionCount(com::LONG* pnCount) = 0;
  // A copy of the name and the code of partition nIndex; either out pointer
  // may be null. S_OK; KS_E_BAD_INDEX outside 1..count.
  virtual HRESULT GetReportsPartition(com::LONG nIndex, com::BSTR* pbstrName, com::LONG* pnCode) = 0;
  // Renames partition nCode (a copy). Marks the set modified; S_OK;
  // KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT SetReportsPartitionName(com::LONG nCode, com::BSTR bstrName) = 0;
  // Removes partition nCode. Its templates leave the partition: with
  // nContents 0 they stay in the set without partition (moved to the end of
  // the template list), otherwise they leave the set. Marks the set
  // modified; S_OK; KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT RemoveReportsPartition(com::LONG nCode, com::LONG nContents) = 0;
  // Removes a template from the set (and from its partition) and drops the
  // set's reference. Marks the set modified; S_OK; KS_S_NOT_FOUND when it is
  // not in the set.
  virtual HRESULT RemoveReportsTemplate(IKSReportsTemplate* piKSReportsTemplate) = 0;
  // Puts a template into partition nPartitionsCode (0 or less: no
  // partition), before piBeforeTemplate (may be null: at the end). Marks the
  // set modified; S_OK; KS_S_NOT_FOUND for an unknown partition or a
  // template not in the set, or a piBeforeTemplate not in that partition.
  virtual HRESULT MoveTemplateInPartition(IKSReportsTemplate* piKSReportsTemplate, com::LONG nPartitionsCode,
                                          IKSReportsTemplate* piBeforeTemplate) = 0;
  // The number of templates; S_OK.
  virtual HRESULT GetReportsTemplateCount(com::LONG* pnCount) = 0;
  // The number of templates of partition nPartitionsCode. S_OK;
  // KS_S_NOT_FOUND for an unknown code.
  virtual HRESULT GetReportsTemplateCountInPartition(com::LONG nPartitionsCode, com::LONG* pnCount) = 0;
  // Template nIndex of partition nPartitionsCode, AddRef'd. S_OK;
  // KS_S_NOT_FOUND for an unknown code; KS_E_BAD_INDEX outside 1..count of
  // the partition.
  virtual HRESULT GetReportsTemplateInPartition(com::LONG nPartitionsCode, com::LONG nIndex,
                                                IKSReportsTemplate** ppiKSReportsTemplate) = 0;
  // Template nIndex of the set, AddRef'd. S_OK; KS_E_BAD_INDEX outside
  // 1..count.
  virtual HRESULT GetReportsTemplate(com::LONG nIndex, IKSReportsTemplate** ppiKSReportsTemplate) = 0;
  // The number of templates defined with context (nContextCode,
  // nMatrixCode); S_OK.
  virtual HRESULT GetContextUsingCount(com::LONG nContextCode, com::LONG nMatrixCode, com::LONG* pnCount) = 0;
  // The dataset, AddRef'd, or null; S_OK.
  virtual HRESULT GetParent(IKSDataset** ppiKSDataset) = 0;
  // The number of templates using variable (nVariablesCode, nMatrixCode);
  // S_OK.
  virtual HRESULT GetVariablesUsingCount(com::LONG nVariablesCode, com::LONG nMatrixCode, com::LONG* pnCount) = 0;
  // The first template of the set other than piKSReportsTemplate with the
  // same definition (name and partition not compared), AddRef'd; null when
  // there is none. S_OK.
  virtual HRESULT FindTemplateLikeIt(IKSReportsTemplate* piKSReportsTemplate,
                                     IKSReportsTemplate** ppiLikeTemplate) = 0;
};
inline constexpr IID IID_IKSReportsTemplateSet = IKSReportsTemplateSet::kIid;
