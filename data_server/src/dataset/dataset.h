// CKSDataset: one register held by the data server (IKSDataset): its
// matrices by code, the links between vector variables and their vector
// matrices, properties, and the compound file it is loaded from and saved
// to through a private work copy (work_copy.h). It fires the progress
// events of _IKSDatasetEvents through its connection point.
//
// Files: dataset.cpp (objects, properties, links, events), dataset_load.cpp
// (Load, ReloadData and the stream readers), dataset_save.cpp (Save and
// IKSDatasetFile::SaveWith; its state machine is described in
// dataset_save.h).
//
// Report templates: the template set (report_adapters/reports_template_set.h) is made on the first
// GetReportsTemplateSet (flag bit kDatasetHasTemplates) or by a load whose
// flags have that bit; it reads "templates" as part of the load (a bad
// stream fails the whole load) and writes it at a save when modified. Without
// the bit the stream is destroyed on save.
//
// Conventions: ks_fwd.h. Internal operations throw _com_error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "com/dispatch.h"
#include "dataset/dataset_factory.h"
#include "dataset/work_copy.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_dataset_file.h"
#include "ks_interfaces/ks_enum_position.h"
#include "ks_interfaces/ks_session.h"
#include "matrices/matrix.h"
#include "matrices/matrix_owner.h"
#include "module/module.h"
#include "report_adapters/reports_template_set.h"
#include "variables/block_copies.h"

namespace tessel {

class CStreamIO;

// The matrices and variables reach the dataset as a CMatrixRegister
// (matrices/matrix_owner.h, variables/variable_owner.h).
class CKSDataset : public KSObject<CKSDataset, IKSDataset, IConnectionPointContainer, IKSDatasetFile>,
                   public CMatrixRegister {
 public:
  explicit CKSDataset(IKSSession* session = nullptr);
  ~CKSDataset() override;

  // --- IKSDataset ---
  HRESULT SetName(BSTR bstrName) override;
  HRESULT GetName(BSTR* pbstrName) override;
  HRESULT GetMatrixCount(LONG* pnCount) override;
  HRESULT GetParent(IKSSession** ppiKSSession) override;
  HRESULT AddMatrix(LONG* pnCode, BSTR bstrName, IKSMatrix** ppiKSMatrix) override;
  HRESULT GetMatrix(LONG nCode, IKSMatrix** ppiKSMatrix) override;
  HRESULT RemoveMatrix(LONG nCode) override;
  HRESULT Load(BSTR bstrFileName) override;
  HRESULT Save(BSTR bstrFileName) override;
  HRESULT GetFirstMatrix(IKSMatrix** ppiKSMatrix) override;
  HRESULT GetNextMatrix(IKSMatrix** ppiKSMatrix) override;
  HRESULT IsModified(LONG* pnResult) override;
  HRESULT AbortProcess() override;
  HRESULT SetBootSize(LONG nBootSize) override;
  HRESULT GetSourceFileName(BSTR* pbstrFileName) override;
  HRESULT GetBootSize(LONG* pnBootSize) override;
  HRESULT GetWorkFileName(BSTR* pbstrFileName) override;
  HRESULT ReloadData(BSTR bstrFileName) override;
  HRESULT GetReportsTemplateSet(IKSReportsTemplateSet** ppiKSReportsTemplateSet) override;
  HRESULT SetProperty(BSTR bstrName, const VARIANT& vtProperty) override;
  HRESULT GetProperty(BSTR bstrName, VARIANT* pvtProperty) override;
  HRESULT GetPropertyCount(LONG* pnCount) override;
  HRESULT GetPropertyByIndex(LONG nIndex, BSTR* pbstrName, VARIANT* pvtProperty) override;
  HRESULT RemoveProperty(BSTR bstrName) override;
  HRESULT RemoveAllProperty() override;

  // --- IKSDatasetFile ---
  HRESULT SaveWith(BSTR bstrFileName, LONG nFlags) override;
  HRESULT GetLastFileError(LONG* pnError) override;

  // --- IConnectionPointContainer ---
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // --- Operations of the matrices and variables ---
  // The work storage, made (empty) when none is open; KS_E_NO_STORAGE thrown
  // when it cannot be made.
  IStorage* GetWorkStorage() override;
  IKSDataset* DatasetInterface() override { return this; }
  // Link triples (matrix code, vector-variable code, vector-matrix code).
  void AddLink(LONG matrix, LONG variable, LONG vectorMatrix) override;
  void RemoveLink(LONG matrix, LONG variable, LONG vectorMatrix) override;
  void ChangeMatrixCode(LONG oldCode, LONG newCode) override;
  // The vector matrices below a matrix, depth first in link order.
  std::vector<LONG> CollectVectorMatrices(LONG matrix) const;
  CKSMatrix* FindMatrix(LONG code) const override;
  LONG BootSize() const override { return state_.bootSize; }
  // The pool of the copies that variables in blocks keep of blocks read
  // past their windows (block_copies.h). Its budget is a sixteenth of the
  // size of the register file last loaded, at least kMinCopiesBudget: with
  // a boot size the copies then add at most about 6% of the file to what
  // the windows hold (a million cards: about 80 MB of a 1.3 GB file, where
  // the variables in blocks take about 16% of it).
  const std::shared_ptr<CBlockCopies>& BlockCopies() const override { return blockCopies_; }
  static constexpr std::size_t kMinCopiesBudget = 4u << 20;
  static std::size_t CopiesBudgetFor(unsigned long long fileBytes) {
    const unsigned long long share = fileBytes / 16;
    return share > kMinCopiesBudget ? static_cast<std::size_t>(share) : kMinCopiesBudget;
  }
  void SetModified() override { state_.modified = true; }
  // Removes a matrix that its vector variable lets go (no checks of
  // MF_VECTOR): its variables, storage elements and map entry.
  void DropMatrix(LONG code) override;

  // Progress and abort (_IKSDatasetEvents).
  void FireProcessFlag(LONG flag) override;
  void FireStepsCount(LONG count) override;
  void FireStepOver() override;
  void ClearAbort() override { abort_ = false; }
  // True when the abort flag is set; clears it.
  bool TakeAbort() override;
  void BeginRemoveProgress(LONG matrix) override;

  // The normalised form of a file name: "/" separates; ".ks" is appended
  // when the last component has no "."; the name is made absolute and
  // canonical (files::CanonicalPath). A null or empty name stays as it is.
  static std::u16string NormalizeFileName(std::u16string_view name);

  struct Link {
    LONG matrix = 0;
    LONG variable = 0;
    LONG vectorMatrix = 0;
    friend bool operator==(const Link&, const Link&) = default;
  };
  struct Property {
    _bstr_t name;
    _variant_t value;
  };
  // A file the dataset loaded or saved: its normalised name and the version
  // (identity) it loaded or last saved.
  struct KnownFile {
    std::u16string name;
    files::FileIdentity version;
  };

 private:
  // Everything a load replaces, kept together so that a load can build a
  // new state aside and either take it or drop it.
  struct State {
    _bstr_t name;
    _bstr_t formatTag;
    LONG bootSize = 0;
    LONG flags = 0;
    bool modified = false;
    std::map<LONG, ComPtr<CKSMatrix>> matrices;
    std::vector<Link> links;
    std::vector<Property> properties;
    ComPtr<CKSReportsTemplateSet> templates;  // parent: this dataset
    std::u16string sourceFileName;
    bool hasSourceFile = false;
    // The files this dataset loaded or saved, each in the version it loaded
    // or last saved: a save over one of them replaces only that version
    // (KS_E_FILE_CHANGED otherwise), also after saves to other files in
    // between. A load starts the list afresh.
    std::vector<KnownFile> knownFiles;
    // The version of a known file that the last save refused
    // (KS_E_FILE_CHANGED): the one a client asks its user about, and the
    // only one a save with KS_SAVE_REPLACE_CHANGED replaces.
    std::optional<KnownFile> refused;
    CWorkCopy work;
  };

  HRESULT AddMatrixImpl(LONG* pnCode, BSTR bstrName, ComPtr<CKSMatrix>* out);
  // Save and SaveWith (KSSaveFlags).
  HRESULT SaveImpl(BSTR bstrFileName, LONG flags);
  // Lets every matrix of `s` go (detached from this dataset) and closes its
  // work copy.
  void ReleaseState(State& s);
  // Another dataset of the session with this source file name.
  bool FileOpenElsewhere(std::u16string_view normalized);
  // RestoreLinks: gives each vector variable its vector matrix.
  void RestoreLinks();
  // After RestoreLinks: every stored reference of a vector or back-link
  // variable names a record of the matrix it points into (a format error
  // otherwise), and the reference counters of each vector matrix are
  // checked against the references its link variable holds; counters that
  // disagree are replaced by the counted references (the matrix is then
  // modified, so that the next save writes them right).
  // `checked` is told the share checked (0 to 1, by the records of the
  // linked variables) after each variable; it may throw to stop the load.
  void CheckLinkedRecords(const std::function<void(double share)>& checked = {});
  // Writes the dataset into a storage (SaveAll of the save path; also used
  // to put the structure into a fresh work copy after ReloadData). With
  // `progress` it fires the PF_SAVE events and honours an abort after every
  // step (KS_E_ABORTED thrown); its count holds `moreSteps` more, which
  // the caller fires after it.
  void WriteAll(IStorage* work, bool progress, LONG moreSteps = 0);
  void WriteProperties(IStorage* work);
  // Destroys the root elements of `work` that belong to no matrix or
  // variable of the dataset.
  void PruneForeignElements(IStorage* work);
  void ReadProperties(IStorage* work, std::vector<Property>* out);

  IKSSession* session_;  // not counted
  State state_;
  std::shared_ptr<CBlockCopies> blockCopies_ = std::make_shared<CBlockCopies>(kMinCopiesBudget);
  CodeEnumPosition matrixPosition_;
  bool abort_ = false;
  // The errno behind the last save's failure to write, or its unconfirmed
  // write (GetLastFileError).
  int lastFileError_ = 0;
  ConnectionPoint events_;
};

// Makes a dataset for the session (dataset_factory.h).
HRESULT CreateSessionDataset(IKSSession* parent, ComPtr<IKSDataset>* out);

}  // namespace tessel
