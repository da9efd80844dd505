// CKSReportsTemplateSet: the templates of a dataset, their partitions and
// the stream "templates" (reports_template_set.h).
#include <algorithm>
#include <set>

#include "com/com_error.h"
#include "matrices/matrix_owner.h"
#include "ks_interfaces/ks_results.h"
#include "report_adapters/reports_template_set.h"
#include "streams/ks_format.h"
#include "streams/storage_elements.h"
#include "streams/stream_io.h"

namespace tessel {

// Keeps a dataset's report templates in one list and groups them into partitions, which hold
// positions in that list rather than pointers. Inserting or removing inside the list therefore
// means renumbering those positions. Edits end in SetModified, which marks the set and its
// dataset; SaveTo writes the stream when the set is marked, and LoadFrom replaces the contents and
// clears the mark. Templates point back to the set without a count, so the destructor clears that
// pointer for templates that clients still hold.
CKSReportsTemplateSet::~CKSReportsTemplateSet() {
  for (auto& t : templates_)
    if (t && t->Parent() == this) t->SetParent(nullptr);
}

void CKSReportsTemplateSet::SetParent(CMatrixRegister* dataset) {
  parent_ = dataset;
  // Only the set is marked here, not the dataset, so that the next SaveTo writes the stream.
  // Passing null leaves the mark as it was.
  if (parent_) modified_ = true;
}

void CKSReportsTemplateSet::SetModified() {
  modified_ = true;
  if (parent_) parent_->SetModified();
}

int CKSReportsTemplateSet::IndexOf(IKSReportsTemplate* t) const {
  if (!t) return -1;
  for (std::size_t i = 0; i < templates_.size(); ++i)
    if (static_cast<IKSReportsTemplate*>(templates_[i].Get()) == t) return static_cast<int>(i);
  return -1;
}

CKSReportsTemplateSet::Partition* CKSReportsTemplateSet::FindPartition(LONG code) {
  for (Partition& p : partitions_)
    if (p.code == code) return &p;
  return nullptr;
}

void CKSReportsTemplateSet::DropIndex(int pos) {
  for (Partition& p : partitions_) std::erase(p.indexes, pos);
}

// Positions above pos move down by one. The caller must first have taken pos itself out of the
// partitions, or that entry would now name the following template. Removing 2 with a partition of
// {0, 2, 3}: DropIndex leaves {0, 3}, and EraseAt turns that into {0, 2}.
void CKSReportsTemplateSet::EraseAt(int pos) {
  templates_.erase(templates_.begin() + pos);
  for (Partition& p : partitions_)
    for (LONG& i : p.indexes)
      if (i > pos) --i;
}

HRESULT CKSReportsTemplateSet::AddReportsTemplate(IKSReportsTemplate** ppiKSReportsTemplate) {
  if (!ppiKSReportsTemplate) return KS_E_NULL_POINTER;
  *ppiKSReportsTemplate = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<CKSReportsTemplate> t = MakeObject<CKSReportsTemplate>();
    // The list takes its own reference, and Detach gives the local one to the caller. Adding at
    // the end shifts no positions.
    templates_.push_back(t);
    t->SetParent(this);
    SetModified();
    *ppiKSReportsTemplate = t.Detach();
    return S_OK;
  });
}

HRESULT CKSReportsTemplateSet::AddReportsPartition(BSTR bstrName, LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = 0;
  return ComMethodEdge([&]() -> HRESULT {
    LONG code = 0;
    // A new code is one above the largest in use: 1, 2 and 5 give 6, and an empty set gives 1.
    // Starting from 0 keeps new codes positive, because MoveTemplateInPartition takes 0 or less to
    // mean no partition.
    for (const Partition& p : partitions_) code = std::max(code, p.code);
    if (code == 0x7FFFFFFF) return KS_S_FORBIDDEN;  // no code left above the largest
    Partition p;
    p.code = code + 1;
    p.name = _bstr_t(bstrName, true);
    partitions_.push_back(std::move(p));
    SetModified();
    *pnCode = code + 1;
    return S_OK;
  });
}

HRESULT CKSReportsTemplateSet::GetReportsPartitionCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(partitions_.size());
  return S_OK;
}

HRESULT CKSReportsTemplateSet::GetReportsPartition(LONG nIndex, BSTR* pbstrName, LONG* pnCode) {
  if (pbstrName) *pbstrName = nullptr;
  if (pnCode) *pnCode = 0;
  if (nIndex < 1 || nIndex > static_cast<LONG>(partitions_.size())) return KS_E_BAD_INDEX;
  const Partition& p = partitions_[nIndex - 1];
  if (pnCode) *pnCode = p.code;
  if (pbstrName) {
    return ComMethodEdge([&]() -> HRESULT {
      *pbstrName = p.name.copy();
      return S_OK;
    });
  }
  return S_OK;
}

HRESULT CKSReportsTemplateSet::SetReportsPartitionName(LONG nCode, BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    Partition* p = FindPartition(nCode);
    if (!p) return KS_S_NOT_FOUND;
    p->name = _bstr_t(bstrName, true);
    SetModified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplateSet::RemoveReportsPartition(LONG nCode, LONG nContents) {
  return ComMethodEdge([&]() -> HRESULT {
    auto it = std::find_if(partitions_.begin(), partitions_.end(), [&](const Partition& p) { return p.code == nCode; });
    if (it == partitions_.end()) return KS_S_NOT_FOUND;
    // References are collected first, because each EraseAt in the loop shifts positions and a
    // template taken off the list has to stay alive until it is put back or detached.
    std::vector<ComPtr<CKSReportsTemplate>> members;
    for (LONG i : it->indexes) members.push_back(templates_[i]);
    partitions_.erase(it);
    // With nContents 0 the members move to the end of the list in partition order; any other value
    // takes them out of the set. For A B C D with members A and C, 0 gives B D A C, and another
    // partition that holds D changes from {3} to {1}.
    for (auto& t : members) {
      t->SetPartitionCode(0);
      const int pos = IndexOf(t.Get());
      if (pos >= 0) EraseAt(pos);
      if (nContents == 0)
        templates_.push_back(t);
      else if (t->Parent() == this)
        t->SetParent(nullptr);
    }
    SetModified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplateSet::RemoveReportsTemplate(IKSReportsTemplate* piKSReportsTemplate) {
  return ComMethodEdge([&]() -> HRESULT {
    const int pos = IndexOf(piKSReportsTemplate);
    if (pos < 0) return KS_S_NOT_FOUND;
    ComPtr<CKSReportsTemplate> t = templates_[pos];
    DropIndex(pos);
    EraseAt(pos);
    if (t->Parent() == this) t->SetParent(nullptr);
    SetModified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplateSet::MoveTemplateInPartition(IKSReportsTemplate* piKSReportsTemplate,
                                                        LONG nPartitionsCode, IKSReportsTemplate* piBeforeTemplate) {
  return ComMethodEdge([&]() -> HRESULT {
    Partition* target = nullptr;
    // A positive code changes just the position lists of partitions; 0 or less takes the template
    // out of its partition and moves it within the main list. Each check that returns
    // KS_S_NOT_FOUND comes before the first change, so a failed lookup leaves the set as it was.
    if (nPartitionsCode > 0) {
      target = FindPartition(nPartitionsCode);
      if (!target) return KS_S_NOT_FOUND;
    }
    int before = -1;
    if (piBeforeTemplate) {
      before = IndexOf(piBeforeTemplate);
      if (before < 0) return KS_S_NOT_FOUND;
      if (nPartitionsCode > 0 && templates_[before]->PartitionCode() != nPartitionsCode) return KS_S_NOT_FOUND;
    }
    const int pos = IndexOf(piKSReportsTemplate);
    if (pos < 0) return KS_S_NOT_FOUND;
    // Moving a template before itself leaves it where it is.
    if (before == pos) before = -1;
    ComPtr<CKSReportsTemplate> t = templates_[pos];
    DropIndex(pos);
    if (nPartitionsCode <= 0) {
      // The neighbour is held by pointer because EraseAt may shift it, and its position is looked
      // up again afterwards.
      ComPtr<CKSReportsTemplate> beforeT = before >= 0 ? templates_[before] : nullptr;
      EraseAt(pos);
      if (beforeT) {
        const int at = IndexOf(beforeT.Get());
        // Makes room for the insert. Moving D before B in A B C D: after the erase, at is 1, a
        // partition {1, 2} for B and C becomes {2, 3}, and the list ends as A D B C.
        for (Partition& p : partitions_)
          for (LONG& i : p.indexes)
            if (i >= at) ++i;
        templates_.insert(templates_.begin() + at, t);
      } else {
        templates_.push_back(t);
      }
    } else {
      auto& list = target->indexes;
      // DropIndex has already taken pos out of its old partition, so it ends up in just one. The
      // main list does not change: {4, 7} with before 7 and pos 2 becomes {4, 2, 7}, and without a
      // neighbour pos goes last.
      auto at = before >= 0 ? std::find(list.begin(), list.end(), before) : list.end();
      list.insert(at, pos);
    }
    t->SetPartitionCode(nPartitionsCode);
    SetModified();
    return S_OK;
  });
}

HRESULT CKSReportsTemplateSet::GetReportsTemplateCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(templates_.size());
  return S_OK;
}

HRESULT CKSReportsTemplateSet::GetReportsTemplateCountInPartition(LONG nPartitionsCode, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  Partition* p = FindPartition(nPartitionsCode);
  if (!p) return KS_S_NOT_FOUND;
  *pnCount = static_cast<LONG>(p->indexes.size());
  return S_OK;
}

HRESULT CKSReportsTemplateSet::GetReportsTemplateInPartition(LONG nPartitionsCode, LONG nIndex,
                                                              IKSReportsTemplate** ppiKSReportsTemplate) {
  if (!ppiKSReportsTemplate) return KS_E_NULL_POINTER;
  *ppiKSReportsTemplate = nullptr;
  Partition* p = FindPartition(nPartitionsCode);
  if (!p) return KS_S_NOT_FOUND;
  // nIndex counts from 1 within the partition, and the entry it selects is a 0-based position in
  // templates_: {4, 7} with nIndex 2 returns templates_[7].
  if (nIndex < 1 || nIndex > static_cast<LONG>(p->indexes.size())) return KS_E_BAD_INDEX;
  *ppiKSReportsTemplate = templates_[p->indexes[nIndex - 1]].Get();
  (*ppiKSReportsTemplate)->AddRef();
  return S_OK;
}

HRESULT CKSReportsTemplateSet::GetReportsTemplate(LONG nIndex, IKSReportsTemplate** ppiKSReportsTemplate) {
  if (!ppiKSReportsTemplate) return KS_E_NULL_POINTER;
  *ppiKSReportsTemplate = nullptr;
  if (nIndex < 1 || nIndex > static_cast<LONG>(templates_.size())) return KS_E_BAD_INDEX;
  *ppiKSReportsTemplate = templates_[nIndex - 1].Get();
  (*ppiKSReportsTemplate)->AddRef();
  return S_OK;
}

HRESULT CKSReportsTemplateSet::GetContextUsingCount(LONG nContextCode, LONG nMatrixCode, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  // Counts templates rather than entries: one that lists the pair twice adds 1.
  for (auto& t : templates_) {
    LONG used = 0;
    t->IsContextUsing(nContextCode, nMatrixCode, &used);
    *pnCount += used == 1;
  }
  return S_OK;
}

HRESULT CKSReportsTemplateSet::GetVariablesUsingCount(LONG nVariablesCode, LONG nMatrixCode, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  for (auto& t : templates_) {
    LONG used = 0;
    t->IsVariablesUsing(nVariablesCode, nMatrixCode, &used);
    *pnCount += used == 1;
  }
  return S_OK;
}

HRESULT CKSReportsTemplateSet::GetParent(IKSDataset** ppiKSDataset) {
  if (!ppiKSDataset) return KS_E_NULL_POINTER;
  *ppiKSDataset = parent_ ? parent_->DatasetInterface() : nullptr;
  // Without a dataset the result is S_OK with null, which RestoreReport turns into KS_E_NO_PARENT.
  if (*ppiKSDataset) (*ppiKSDataset)->AddRef();
  return S_OK;
}

HRESULT CKSReportsTemplateSet::FindTemplateLikeIt(IKSReportsTemplate* piKSReportsTemplate,
                                                  IKSReportsTemplate** ppiKSReportsTemplate) {
  if (!ppiKSReportsTemplate) return KS_E_NULL_POINTER;
  *ppiKSReportsTemplate = nullptr;
  // SameAs compares members of this class, so null or another implementation of the interface
  // finds nothing. That returns S_OK with a null output, as does a search without a match, so
  // callers must test the pointer.
  auto* like = dynamic_cast<CKSReportsTemplate*>(piKSReportsTemplate);
  if (!like) return S_OK;
  for (auto& t : templates_) {
    if (t.Get() == like || !t->SameAs(*like)) continue;
    *ppiKSReportsTemplate = t.Get();
    t->AddRef();
    break;
  }
  return S_OK;
}

// --- The stream -----------------------------------------------------------------------

void CKSReportsTemplateSet::Write(CStreamIO& out) const {
  out.WriteI4(static_cast<LONG>(templates_.size()));
  out.WriteI4(static_cast<LONG>(partitions_.size()));
  out.WriteI4(0);
  for (const auto& t : templates_) t->Write(out);
  for (const Partition& p : partitions_) {
    out.WriteI4(p.code);
    out.WriteBstr(p.name.GetBSTR());
    out.WriteI4(static_cast<LONG>(p.indexes.size()));
    for (LONG i : p.indexes) out.WriteI4(i);
  }
}

void CKSReportsTemplateSet::Read(CStreamIO& in) {
  // A template record takes at least 60 bytes, a partition 12.
  const LONG t = in.ReadCount(60, "template count");
  const LONG p = in.ReadI4();
  in.ReadI4();  // reserved
  // Reading goes into locals, so a failure part-way leaves the set's present templates and
  // partitions untouched.
  std::vector<ComPtr<CKSReportsTemplate>> templates;
  templates.reserve(static_cast<std::size_t>(t));
  for (LONG i = 0; i < t; ++i) {
    ComPtr<CKSReportsTemplate> tpl = MakeObject<CKSReportsTemplate>();
    tpl->Read(in);
    templates.push_back(tpl);
  }
  // This count can be checked only now, because the template records stand between it and the
  // partitions in the stream.
  if (p < 0) in.Fail("negative partition count");
  if (static_cast<ULONGLONG>(p) > in.Remaining() / 12)
    in.Fail("partition count " + std::to_string(p) + " does not fit in the bytes left");
  std::vector<Partition> partitions;
  std::set<LONG> codes;
  // One mark per template, shared by all partitions, so a position can appear neither in two
  // partitions nor twice in one. MoveTemplateInPartition keeps the same rule by dropping a
  // position before inserting it.
  std::vector<char> placed(static_cast<std::size_t>(t), 0);
  for (LONG i = 0; i < p; ++i) {
    Partition part;
    part.code = in.ReadI4();
    if (!codes.insert(part.code).second) in.Fail("repeated partition code " + std::to_string(part.code));
    part.name = in.ReadBstr();
    const LONG n = in.ReadCount(4, "partition template count");
    part.indexes.reserve(static_cast<std::size_t>(n));
    for (LONG k = 0; k < n; ++k) {
      const LONG index = in.ReadI4();
      if (index < 0 || index >= t) in.Fail("template index " + std::to_string(index) + " out of range");
      if (placed[index]) in.Fail("template index " + std::to_string(index) + " in two places");
      placed[index] = 1;
      part.indexes.push_back(index);
    }
    partitions.push_back(std::move(part));
  }
  // Everything read: the set takes it.
  for (auto& old : templates_)
    if (old->Parent() == this) old->SetParent(nullptr);
  // After the swaps the locals hold the old contents and release them on return.
  for (auto& tpl : templates) tpl->SetParent(this);
  templates_.swap(templates);
  partitions_.swap(partitions);
}

void CKSReportsTemplateSet::SaveTo(IStorage* work) {
  // An unmarked set leaves the stream in the storage as it is.
  if (!modified_) return;
  ComPtr<IStream> s = OpenOrCreateStream(work, ks_format::kTemplatesStream);
  CStreamIO out(s, ks_format::kTemplatesStream);
  Write(out);
  out.Finish();
}

void CKSReportsTemplateSet::LoadFrom(IStorage* work) {
  ComPtr<IStream> s = OpenStreamOf(work, ks_format::kTemplatesStream);
  CStreamIO in(s, ks_format::kTemplatesStream);
  Read(in);
  modified_ = false;
}

}  // namespace tessel
