// Stand-ins for the data server's interfaces in the report tests: every
// method of IKSVariable and IKSMatrix answers E_NOTIMPL, so that the memory
// host's test objects can be handed to a report as the interface pointers
// clients use, and override only what they answer.
#pragma once

#include "ks_interfaces/ks_interfaces.h"

namespace tessel::testing {

// Every IKSVariable method answers E_NOTIMPL unless a test class overrides it.
struct KSVariableStub : IKSVariable {
  // Dispatch calls get a different code from the direct methods below: DISP_E_MEMBERNOTFOUND
  // (0x80020003) instead of E_NOTIMPL (0x80004001). Both have the top bit set, so FAILED() holds
  // for either, but a check for one exact code must know by which route the call came. The DISPID
  // is not looked at, so a method overridden in a test class is still not reachable through Invoke
  // unless Invoke is overridden too.
  HRESULT Invoke(DISPID, const DISPPARAMS*, VARIANT*) override { return DISP_E_MEMBERNOTFOUND; }
  // The override keyword ties each signature here to the interface: if a parameter type changes
  // there, this line stops compiling instead of quietly becoming a separate overload. A test class
  // should mark its own methods the same way, or a near miss leaves this answer in force.
  HRESULT SetType(LONG nType) override { return E_NOTIMPL; }
  // No out parameter is written, not even with zero. A caller must test the HRESULT before it
  // reads *pnType, which otherwise still holds whatever was there before the call.
  HRESULT GetType(LONG* pnType) override { return E_NOTIMPL; }
  HRESULT GetCode(LONG* pnCode) override { return E_NOTIMPL; }
  HRESULT SetName(BSTR bstrName) override { return E_NOTIMPL; }
  // The string pointer is left as the caller set it. A caller that frees it whatever the result
  // must start from null, which SysFreeString accepts; an uninitialised pointer would be freed as
  // if it were a string.
  HRESULT GetName(BSTR* pbstrName) override { return E_NOTIMPL; }
  HRESULT SetComment(BSTR bstrComment) override { return E_NOTIMPL; }
  HRESULT GetComment(BSTR* pbstrComment) override { return E_NOTIMPL; }
  HRESULT SetFormula(BSTR bstrFormula) override { return E_NOTIMPL; }
  HRESULT GetFormula(BSTR* pbstrFormula) override { return E_NOTIMPL; }
  // No interface pointer is handed out and no reference is added, so after this answer the caller
  // has nothing to release.
  HRESULT GetParent(IKSMatrix** ppiKSMatrix) override { return E_NOTIMPL; }
  HRESULT GetValuesCount(LONG* pnCount) override { return E_NOTIMPL; }
  HRESULT AddValue(const VARIANT& vtValue, LONG* pnCode) override { return E_NOTIMPL; }
  HRESULT RemoveValue(LONG nCode) override { return E_NOTIMPL; }
  // The VARIANT is neither cleared nor initialised here, so the caller needs VariantInit before
  // the call if it runs VariantClear afterwards regardless of the result.
  HRESULT GetValue(LONG nCode, VARIANT* pvtValue) override { return E_NOTIMPL; }
  HRESULT FindValue(const VARIANT& vtValueToFind, LONG* pnCode) override { return E_NOTIMPL; }
  HRESULT SetValuesFormula(LONG nCode, BSTR bstrFormula) override { return E_NOTIMPL; }
  HRESULT GetValuesFormula(LONG nCode, BSTR* pbstrFormula) override { return E_NOTIMPL; }
  HRESULT SetValue(LONG nCode, const VARIANT& vtValue) override { return E_NOTIMPL; }
  // There is no cursor behind this pair, so overriding only one of them does not give a working
  // enumeration: after a GetFirstValue that succeeds, GetNextValue still fails until it is
  // overridden as well, with the position kept in the test class.
  HRESULT GetFirstValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) override { return E_NOTIMPL; }
  HRESULT GetNextValue(LONG* pnCode, VARIANT* pvtValue, BSTR* pbstrFormula) override { return E_NOTIMPL; }
  HRESULT GetFlags(LONG* pnFlags) override { return E_NOTIMPL; }
  HRESULT SetValuesFlags(LONG nCode, LONG nFlags) override { return E_NOTIMPL; }
  HRESULT ResetValuesFlags(LONG nCode, LONG nFlags) override { return E_NOTIMPL; }
  HRESULT GetValuesFlags(LONG nCode, LONG* pnFlags) override { return E_NOTIMPL; }
  HRESULT ChangeValuesCode(LONG nOldCode, LONG nNewCode) override { return E_NOTIMPL; }
  // Nothing is stored, so a flag set here cannot show up in GetFlags. A test class that needs
  // flags to persist has to override the set, reset and get methods over one field of its own.
  HRESULT SetFlags(LONG nFlags) override { return E_NOTIMPL; }
  HRESULT ResetFlags(LONG nFlags) override { return E_NOTIMPL; }
  HRESULT RemoveNotUsedValues() override { return E_NOTIMPL; }
  HRESULT FindNextValue(const VARIANT& vtValueToFind, LONG nAfterCode, LONG* pnCode) override { return E_NOTIMPL; }
  HRESULT SetUniqueValues() override { return E_NOTIMPL; }
  HRESULT SetFlagsEx(LONG nFlagsEx) override { return E_NOTIMPL; }
  HRESULT ResetFlagsEx(LONG nFlagsEx) override { return E_NOTIMPL; }
  HRESULT GetFlagsEx(LONG* pnFlagsEx) override { return E_NOTIMPL; }
  HRESULT SetData(LONG nRecIndex, const VARIANT& vtData) override { return E_NOTIMPL; }
  HRESULT GetData(LONG nRecIndex, VARIANT* pvtData) override { return E_NOTIMPL; }
  HRESULT AddData(LONG nRecIndex, const VARIANT& vtData) override { return E_NOTIMPL; }
  HRESULT DataClear(LONG nRecIndex) override { return E_NOTIMPL; }
  HRESULT SetDataByValue(LONG nRecIndex, const VARIANT& vtValue) override { return E_NOTIMPL; }
  // The count stays unwritten rather than becoming 0, so a loop bounded by it must check the
  // result first. Overriding it does not make GetDataByIndex answer; the two have to be overridden
  // together.
  HRESULT GetDataCount(LONG nRecIndex, LONG* pnCount) override { return E_NOTIMPL; }
  HRESULT GetDataByIndex(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtData) override { return E_NOTIMPL; }
  HRESULT GetDataByValue(LONG nRecIndex, VARIANT* pvtValue) override { return E_NOTIMPL; }
  HRESULT AddDataByValue(LONG nRecIndex, const VARIANT& vtValue) override { return E_NOTIMPL; }
  HRESULT GetDataByIndexByValue(LONG nRecIndex, LONG nDataIndex, VARIANT* pvtValue) override { return E_NOTIMPL; }
  HRESULT RemoveData(LONG nRecIndex, const VARIANT& vtData) override { return E_NOTIMPL; }
  // The yes or no travels in *pnResult, not in the return value. E_NOTIMPL is non-zero, so testing
  // the HRESULT itself as a truth value would read this failure as a yes.
  HRESULT HaveData(LONG nRecIndex, const VARIANT& vtData, LONG* pnResult) override { return E_NOTIMPL; }
  HRESULT RemoveDataByIndex(LONG nRecIndex, LONG nDataIndex) override { return E_NOTIMPL; }
  HRESULT SetMissingData(LONG nRecIndex) override { return E_NOTIMPL; }
  HRESULT ResetMissingData(LONG nRecIndex) override { return E_NOTIMPL; }
  HRESULT MoveData(LONG nRecIndex, LONG nRefIndex, LONG nBeforeIndex) override { return E_NOTIMPL; }
  HRESULT FindData(const VARIANT& vtData, LONG nBeginRecIndex, LONG* pnFindRecIndex) override { return E_NOTIMPL; }
  HRESULT ReplaceData(LONG nRecIndex, const VARIANT& vtOldData, const VARIANT& vtNewData) override { return E_NOTIMPL; }
  HRESULT GetVectorMatrix(IKSMatrix** ppiVectorMatrix) override { return E_NOTIMPL; }
  HRESULT GetVectorRecord(LONG nRecIndex, LONG nRefIndex, IKSRecord** ppiKSRecord) override { return E_NOTIMPL; }
  // The record pointer is not kept and gets no AddRef, so the caller's reference count is the same
  // after the call.
  HRESULT SetVectorRecord(LONG nRecIndex, IKSRecord* piKSRecord) override { return E_NOTIMPL; }
  HRESULT Calculate() override { return E_NOTIMPL; }
  HRESULT UpdateBackLink() override { return E_NOTIMPL; }
  HRESULT IsUsed(LONG* pnResult) override { return E_NOTIMPL; }
  HRESULT LinksOptimization() override { return E_NOTIMPL; }
  HRESULT VerifyLinks() override { return E_NOTIMPL; }
  HRESULT GetDependentCount(LONG nFlag, LONG* pnCount) override { return E_NOTIMPL; }
  HRESULT GetDependentVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) override { return E_NOTIMPL; }
  HRESULT GetDictateVariable(LONG nFlag, LONG nIndex, IKSVariable** ppiKSVariable) override { return E_NOTIMPL; }
  HRESULT GetDictateCount(LONG nFlag, LONG* pnCount) override { return E_NOTIMPL; }
  // Both outputs, the result and the index of the violated dependency, stay unwritten; neither may
  // be read after the failure.
  HRESULT IsDependencyTrue(LONG nOwnFlag, LONG nDepVarIndex, LONG nRecIndex, LONG nParentRecIndex, LONG* pnResult,
                           LONG* pnViolationDepIndex) override {
    return E_NOTIMPL;
  }
};

// Every IKSMatrix method answers E_NOTIMPL unless a test class overrides it.
struct KSMatrixStub : IKSMatrix {
  // As with the variable, dispatch calls fail with their own code and are not routed to the
  // methods below.
  HRESULT Invoke(DISPID, const DISPPARAMS*, VARIANT*) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT SetName(BSTR bstrName) override { return E_NOTIMPL; }
  HRESULT GetName(BSTR* pbstrName) override { return E_NOTIMPL; }
  HRESULT GetCode(LONG* pnCode) override { return E_NOTIMPL; }
  HRESULT GetParent(IKSDataset** ppiKSDataset) override { return E_NOTIMPL; }
  HRESULT GetVariablesCount(LONG* pnCount) override { return E_NOTIMPL; }
  // Neither the code nor the variable pointer is written, so a caller that wants only one of them
  // still has to check the HRESULT.
  HRESULT AddVariable(LONG* pnCode, LONG nType, BSTR bstrName, IKSVariable** ppiKSVariable) override {
    return E_NOTIMPL;
  }
  HRESULT GetVariable(LONG nCode, IKSVariable** ppiKSVariable) override { return E_NOTIMPL; }
  HRESULT RemoveVariable(LONG nCode) override { return E_NOTIMPL; }
  HRESULT AddNewRecord() override { return E_NOTIMPL; }
  HRESULT RemoveRecord(LONG nIndex) override { return E_NOTIMPL; }
  HRESULT GetRecordsCount(LONG* pnCount) override { return E_NOTIMPL; }
  HRESULT GetFlags(LONG* pnFlags) override { return E_NOTIMPL; }
  HRESULT SetFlags(LONG nFlags) override { return E_NOTIMPL; }
  HRESULT RemoveRecords(LONG nFlag) override { return E_NOTIMPL; }
  HRESULT ResetFlags(LONG nFlags) override { return E_NOTIMPL; }
  HRESULT CreateRecord(IKSRecord** ppiKSRecord) override { return E_NOTIMPL; }
  HRESULT AddRecord(IKSRecord* piKSRecord) override { return E_NOTIMPL; }
  HRESULT InitRecord(LONG nIndex, IKSRecord** ppiKSRecord) override { return E_NOTIMPL; }
  HRESULT SetRecord(LONG nIndex, IKSRecord* piKSRecord) override { return E_NOTIMPL; }
  // Lookup by code and enumeration are independent here: a test class that overrides only
  // GetVariablesCount and GetVariable still fails a caller that walks with GetFirstVariable and
  // GetNextVariable.
  HRESULT GetFirstVariable(IKSVariable** ppiKSVariable) override { return E_NOTIMPL; }
  HRESULT GetNextVariable(IKSVariable** ppiKSVariable) override { return E_NOTIMPL; }
  HRESULT GetPartitionsCount(LONG* pnCount) override { return E_NOTIMPL; }
  HRESULT AddPartition(LONG* pnCode, BSTR bstrName, IKSPartition** ppiKSPartition) override { return E_NOTIMPL; }
  HRESULT GetPartition(LONG nCode, IKSPartition** ppiKSPartition) override { return E_NOTIMPL; }
  HRESULT RemovePartition(LONG nCode) override { return E_NOTIMPL; }
  HRESULT GetFirstPartition(IKSPartition** ppiKSPartition) override { return E_NOTIMPL; }
  HRESULT GetNextPartition(IKSPartition** ppiKSPartition) override { return E_NOTIMPL; }
  HRESULT GetContextManager(IKSContextManager** ppiKSContextManager) override { return E_NOTIMPL; }
  HRESULT GetLinkVariable(IKSVariable** ppiKSVariable) override { return E_NOTIMPL; }
  HRESULT CreateReport(IKSReport** ppiKSReport) override { return E_NOTIMPL; }
  // The walk ends with an error on its first step, and *pnNextIndex keeps its old value; a loop
  // that ignored the HRESULT and fed that index back in would not advance.
  HRESULT GetNextRecord(LONG nCurIndex, LONG* pnNextIndex, IKSRecord** ppiKSRecord) override { return E_NOTIMPL; }
  HRESULT IsRecordInCurrent(LONG nRecIndex, LONG* pnResult) override { return E_NOTIMPL; }
  HRESULT CreateBackLink(LONG* pnCode) override { return E_NOTIMPL; }
  HRESULT FindEqualRecord(IKSRecord* piKSRecord, LONG* pnFoundIndex) override { return E_NOTIMPL; }
  HRESULT InsertNewRecord(LONG nBeforeIndex) override { return E_NOTIMPL; }
  HRESULT RecalculateAllFunctions() override { return E_NOTIMPL; }
  HRESULT CopyRecord(IKSMatrix* piOutMatrix, LONG nOutIndex, LONG* pnInIndex) override { return E_NOTIMPL; }
  // The formula is not evaluated and bstrFormula stays the caller's to free. The failure means
  // that there is no answer, which differs from a formula that is false.
  HRESULT IsFormulaTrue(LONG nRecIndex, LONG nParentRecIndex, BSTR bstrFormula, LONG* pnResult) override {
    return E_NOTIMPL;
  }
  HRESULT GetBackLinkVariable(IKSVariable** ppiKSVariable) override { return E_NOTIMPL; }
  HRESULT AddVectorVariable(LONG* pnVariablesCode, LONG* pnMatrixCode, LONG nType, BSTR bstrName,
                            IKSVariable** ppiKSVariable) override {
    return E_NOTIMPL;
  }
};

}  // namespace tessel::testing
