// CKSReportsTemplate (KSReportsTemplate, IKSReportsTemplate): one stored
// report definition of a register: the base matrix, the contexts and
// variables with their flags, the statistic with its names and settings,
// and per variable the names of its empty and total rows. Its record in the
// stream "templates" and the set that holds it: reports_template_set.h.
//
// A template outside a set is a plain object; a template held by a set marks
// the set (and its dataset) modified on every change, the variable extras
// included. Single-threaded.
#pragma once

#include <map>
#include <vector>

#include "com/bstr.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_templates.h"
#include "module/module.h"

namespace tessel {

class CKSReportsTemplateSet;
class CStreamIO;

class CKSReportsTemplate : public KSObject<CKSReportsTemplate, IKSReportsTemplate> {
 public:
  CKSReportsTemplate() = default;
  ~CKSReportsTemplate() override = default;

  HRESULT AddVariablesInfo(LONG nVariablesCode, LONG nMatrixCode, LONG nFlags) override;
  HRESULT AddContextInfo(LONG nContextCode, LONG nMatrixCode, LONG nFlags) override;
  HRESULT SetStatistic(LONG nStatistic) override;
  HRESULT SetPrecision(LONG nPrecision) override;
  HRESULT SetStatisticName(LONG nIDStatistic, BSTR bstrName) override;
  HRESULT GetVariablesInfoCount(LONG* pnCount) override;
  HRESULT GetContextInfoCount(LONG* pnCount) override;
  HRESULT GetVariablesInfo(LONG nIndex, LONG* pnVariablesCode, LONG* pnMatrixCode, LONG* pnFlags) override;
  HRESULT GetContextInfo(LONG nIndex, LONG* pnContextCode, LONG* pnMatrixCode, LONG* pnFlags) override;
  HRESULT GetStatistic(LONG* pnStatistic) override;
  HRESULT GetPrecision(LONG* pnPrecision) override;
  HRESULT GetStatisticName(LONG nIDStatistic, BSTR* pbstrName) override;
  HRESULT SetFlags(LONG nFlags) override;
  HRESULT GetFlags(LONG* pnFlags) override;
  HRESULT SetMatrCodeToCalc(LONG nMatrCodeToCalc) override;
  HRESULT GetMatrCodeToCalc(LONG* pnMatrCodeToCalc) override;
  HRESULT SetSettings(LONG nSettings) override;
  HRESULT GetSettings(LONG* pnSettings) override;
  HRESULT SetReportsName(BSTR bstrName) override;
  HRESULT GetReportsName(BSTR* pbstrName) override;
  HRESULT Clear() override;
  HRESULT GetPartitionsCode(LONG* pnCode) override;
  HRESULT IsContextUsing(LONG nContextCode, LONG nMatrixCode, LONG* pnResult) override;
  HRESULT RestoreReport(IKSReport** ppiKSReport) override;
  HRESULT SetReportsParentCode(LONG nMatrixCode) override;
  HRESULT GetReportsParentCode(LONG* pnMatrixCode) override;
  HRESULT IsVariablesUsing(LONG nVariablesCode, LONG nMatrixCode, LONG* pnResult) override;
  HRESULT SetComment(BSTR bstrComment) override;
  HRESULT GetComment(BSTR* pbstrComment) override;
  HRESULT SetUserPrecision(LONG nPrecision) override;
  HRESULT GetUserPrecosion(LONG* pnPrecision) override;
  HRESULT SetEmptyName(LONG nVariablesCode, LONG nMatrixCode, BSTR bstrName) override;
  HRESULT SetTotalName(LONG nVariablesCode, LONG nMatrixCode, BSTR bstrName) override;
  HRESULT ResetFlags(LONG nFlags) override;
  HRESULT SetValuesFlag(LONG nVariablesCode, LONG nMatrixCode, LONG nFlag) override;
  HRESULT SetMoveStat(LONG nVariablesCode, LONG nMatrixCode, LONG nMoveStat) override;
  HRESULT GetMoveStat(LONG nVariablesCode, LONG nMatrixCode, LONG* pnMoveStat) override;

  // --- For the set ---
  void SetParent(CKSReportsTemplateSet* set) { parent_ = set; }
  CKSReportsTemplateSet* Parent() const { return parent_; }
  void SetPartitionCode(LONG code) { partition_ = code; }
  LONG PartitionCode() const { return partition_; }
  // The template record (layout in reports_template_set.h).
  void Write(CStreamIO& out) const;
  void Read(CStreamIO& in);
  // Equality of FindTemplateLikeIt: everything but name and partition code.
  bool SameAs(const CKSReportsTemplate& o) const;

 private:
  struct Info {
    LONG code = 0;
    LONG matrix = 0;
    LONG flags = 0;
    friend bool operator==(const Info&, const Info&) = default;
  };
  struct Extra {
    _bstr_t emptyName;
    _bstr_t totalName;
    LONG valuesFlag = 0;
    LONG moveStat = 0;
  };
  void Modified();
  // Index (0-based) of the first variable info with the pair, or -1.
  int FindVariable(LONG code, LONG matrix) const;
  // The extras of a variable info found by pair (made when missing), with
  // the RF_STAT refusal when `refuseStat`; KS_S_NOT_FOUND / KS_S_FORBIDDEN.
  HRESULT ExtraOf(LONG code, LONG matrix, bool refuseStat, Extra** extra);

  CKSReportsTemplateSet* parent_ = nullptr;  // not counted
  LONG partition_ = 0;
  _bstr_t name_;
  _bstr_t comment_;
  LONG baseMatrix_ = 0;
  LONG matrixToCalc_ = 0;
  std::vector<Info> contexts_;
  std::vector<Info> variables_;
  LONG statistic_ = 0;
  LONG settings_ = SET_ABS;
  LONG flags_ = 0;
  LONG precision_ = 0;
  LONG userPrecision_ = 0;
  std::map<LONG, _bstr_t> statNames_;
  std::map<LONG, Extra> extras_;  // by variable info index (0-based)
};

}  // namespace tessel
