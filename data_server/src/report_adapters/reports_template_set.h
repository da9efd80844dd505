// CKSReportsTemplate (KSReportsTemplate, IKSReportsTemplate) and
// CKSReportsTemplateSet (KSReportsTemplateSet, IKSReportsTemplateSet): report
// definitions stored by codes, grouped in named report partitions, kept in
// the stream "templates" of the register file.
//
// Files: templates.cpp (the template, RestoreReport, equality),
// template_set.cpp (the set, its partitions and the stream).
//
// The stream "templates" (little-endian I4, BSTR as I4 byte length + UTF-16
// + terminator, 0 for null; CStreamIO):
//
//   field                         type
//   T (templates)                 I4
//   P (partitions)                I4
//   reserved                      I4 (written 0, ignored)
//   T template records
//   P partition records: code I4, name BSTR, n I4, n x template index I4
//                        (0-based position in the template list)
//
//   template record: partition code I4, name BSTR, statistic I4, settings
//   I4, flags I4, precision I4, user precision I4, matrix code to calculate
//   I4, C I4, V I4, N I4, base matrix code I4, comment BSTR, reserved I4,
//   C x (context code, matrix code, flags) I4, V x (variable code, matrix
//   code, flags) I4, N x (statistic id I4, name BSTR) by ascending id,
//   X I4, X x (variable info index I4, empty name BSTR, total name BSTR,
//   values flag I4, move statistic I4) by ascending index.
//
// Reading checks every count against the bytes left, every template index
// against T (each template in at most one partition), partition codes for
// repeats, statistic ids and extra indexes for order and range; a bad stream
// is a format error and the set is left as it was.
//
// Lifetime: the dataset holds its set, the set holds its templates (one
// reference each). Parent pointers (template -> set, set -> dataset) are not
// counted; the set clears them when a template leaves it or the set goes,
// and the dataset clears the set's when it lets the set go.
//
// Every change of a template held by a set, including the variable extras,
// marks the set (and its dataset) modified. Single-threaded.
#pragma once

#include <map>
#include <vector>

#include "com/bstr.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_templates.h"
#include "module.h"
#include "storage/storage.h"

namespace tessel {

class CKSDataset;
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
  // The template record (layout in the header).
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

class CKSReportsTemplateSet : public KSObject<CKSReportsTemplateSet, IKSReportsTemplateSet> {
 public:
  CKSReportsTemplateSet() = default;
  ~CKSReportsTemplateSet() override;

  HRESULT AddReportsTemplate(IKSReportsTemplate** ppiKSReportsTemplate) override;
  HRESULT AddReportsPartition(BSTR bstrName, LONG* pnCode) override;
  HRESULT GetReportsPartitionCount(LONG* pnCount) override;
  HRESULT GetReportsPartition(LONG nIndex, BSTR* pbstrName, LONG* pnCode) override;
  HRESULT SetReportsPartitionName(LONG nCode, BSTR bstrName) override;
  HRESULT RemoveReportsPartition(LONG nCode, LONG nContents) override;
  HRESULT RemoveReportsTemplate(IKSReportsTemplate* piKSReportsTemplate) override;
  HRESULT MoveTemplateInPartition(IKSReportsTemplate* piKSReportsTemplate, LONG nPartitionsCode,
                                  IKSReportsTemplate* piBeforeTemplate) override;
  HRESULT GetReportsTemplateCount(LONG* pnCount) override;
  HRESULT GetReportsTemplateCountInPartition(LONG nPartitionsCode, LONG* pnCount) override;
  HRESULT GetReportsTemplateInPartition(LONG nPartitionsCode, LONG nIndex,
                                        IKSReportsTemplate** ppiKSReportsTemplate) override;
  HRESULT GetReportsTemplate(LONG nIndex, IKSReportsTemplate** ppiKSReportsTemplate) override;
  HRESULT GetContextUsingCount(LONG nContextCode, LONG nMatrixCode, LONG* pnCount) override;
  HRESULT GetParent(IKSDataset** ppiKSDataset) override;
  HRESULT GetVariablesUsingCount(LONG nVariablesCode, LONG nMatrixCode, LONG* pnCount) override;
  HRESULT FindTemplateLikeIt(IKSReportsTemplate* piKSReportsTemplate,
                             IKSReportsTemplate** ppiKSReportsTemplate) override;

  // --- For the dataset and the templates ---
  // A set with a parent is modified from then on until it is loaded.
  void SetParent(CKSDataset* dataset);
  CKSDataset* Parent() const { return parent_; }
  bool IsModified() const { return modified_; }
  void SetModified();
  // Writes "templates" into the storage when modified (created when
  // missing, cut to the written length); throws on failure.
  void SaveTo(IStorage* work);
  // Reads "templates" from the storage, all or nothing; clears the
  // modified mark. Throws (a format error for a bad stream).
  void LoadFrom(IStorage* work);
  // The stream form, for SaveTo/LoadFrom and tests.
  void Write(CStreamIO& out) const;
  void Read(CStreamIO& in);

 private:
  struct Partition {
    LONG code = 0;
    _bstr_t name;
    std::vector<LONG> indexes;  // 0-based positions in templates_
  };
  // Position of a template in the list, or -1.
  int IndexOf(IKSReportsTemplate* t) const;
  Partition* FindPartition(LONG code);
  // Takes position `pos` out of the template list: every index above it in
  // every partition drops by one (the index itself must be gone already).
  void EraseAt(int pos);
  // Removes index `pos` from the partition lists.
  void DropIndex(int pos);

  CKSDataset* parent_ = nullptr;  // not counted
  std::vector<ComPtr<CKSReportsTemplate>> templates_;
  std::vector<Partition> partitions_;
  bool modified_ = false;
};

}  // namespace tessel
