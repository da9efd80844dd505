// CKSReportsTemplateSet (KSReportsTemplateSet, IKSReportsTemplateSet): the
// report templates of a register (CKSReportsTemplate, reports_template.h),
// report definitions stored by codes, grouped in named report partitions,
// kept in the stream "templates" of the register file.
//
// Files: reports_template.cpp (the template, RestoreReport, equality),
// reports_template_set.cpp (the set, its partitions and the stream).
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

#include <vector>

#include "com/bstr.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_templates.h"
#include "module/module.h"
#include "report_adapters/reports_template.h"
#include "storage/storage.h"

namespace tessel {

class CMatrixRegister;
class CStreamIO;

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
  void SetParent(CMatrixRegister* dataset);
  CMatrixRegister* Parent() const { return parent_; }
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

  CMatrixRegister* parent_ = nullptr;  // not counted
  std::vector<ComPtr<CKSReportsTemplate>> templates_;
  std::vector<Partition> partitions_;
  bool modified_ = false;
};

}  // namespace tessel
