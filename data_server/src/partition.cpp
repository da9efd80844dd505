/*
 * Keeps a partition's ordered list of variables and sub-partitions, together with outside
 * variables and attached partitions that are loaded, counted and saved. Variables and
 * sub-partitions share one list and are told apart by PRF_OBJ_PARTITION, so each lookup tests that
 * flag as well as the code. Load fills the lists from a stream in either of two layouts, and Save
 * writes the newer one. Edits go through Touch, which marks the owning matrix modified.
 */
#include "partition.h"

#include "ks_interfaces/ks_results.h"
#include "matrix.h"

namespace tessel {

// Without a parent there is no matrix to mark, so a partition can be named or flagged before
// SetParent.
void CKSPartition::Touch() {
  if (matrix_) matrix_->SetModified();
}

// Replaces the whole content. The flags are read early because they decide the layout of all that
// follows. Touch is not called, since loading is not a change.
void CKSPartition::Load(CStreamIO& in) {
  name_ = in.ReadBstr();
  flags_ = in.ReadI4();
  const bool layout2 = flags_ & ks_format::kPartitionLayout2;
  // The first argument is the stored size of one entry: a four-byte code plus a flag byte in
  // layout 2, the code alone in the older one.
  const LONG objects = in.ReadCount(layout2 ? 5 : 4, "object count");
  const LONG outside = in.ReadI4();
  // Dividing the bytes left avoids the overflow that multiplying the count could cause. With 100
  // bytes left in layout 2, at most 12 pairs of 8 bytes fit, so a count of 13 fails. This happens
  // before the first entry is read.
  if (outside < 0 || static_cast<ULONGLONG>(outside) > in.Remaining() / (layout2 ? 8 : 4))
    in.Fail("outside variable count does not fit in the bytes left");
  objects_.clear();
  objects_.reserve(static_cast<std::size_t>(objects));
  for (LONG i = 0; i < objects; ++i) {
    Entry e;
    if (layout2) {
      e.code = in.ReadI4();
      e.flags = in.ReadByte();
    } else {
      // The older layout has no flag byte and uses the sign instead: 7 is a variable, while -3 is
      // a sub-partition whose code stays -3.
      LONG value = in.ReadI4();
      e.code = value;
      e.flags = value > 0 ? 0 : PRF_OBJ_PARTITION;
    }
    objects_.push_back(e);
  }
  outside_.clear();
  for (LONG i = 0; i < outside; ++i) {
    CLinkPair p;
    if (layout2) {
      p.matrix = in.ReadI4();
      p.code = in.ReadI4();
    } else {
      p.code = in.ReadI4();
    }
    outside_.push_back(p);
  }
  attached_.clear();
  // Attached lists exist only in layout 2.
  if (!layout2) return;
  // A list takes at least 8 bytes, its variable code and its count, even when it is empty.
  const LONG lists = in.ReadCount(8, "attached list count");
  for (LONG i = 0; i < lists; ++i) {
    const LONG variable = in.ReadI4();
    const LONG n = in.ReadCount(8, "attached partition count");
    CLinkList& list = attached_[variable];
    for (LONG k = 0; k < n; ++k) {
      CLinkPair p;
      p.matrix = in.ReadI4();
      p.code = in.ReadI4();
      list.push_back(p);
    }
  }
}

// Must mirror the layout 2 branch of Load field by field. The layout bit is set before the flags
// are written, because Load picks its branch from them; a partition read in the older layout is
// therefore stored in the new one. Both counts precede the entries.
void CKSPartition::Save(CStreamIO& out) {
  flags_ = (flags_ | ks_format::kPartitionLayout2) & ~ks_format::kPartitionOldBit;
  out.WriteBstr(name_.GetBSTR());
  out.WriteI4(flags_);
  out.WriteI4(static_cast<LONG>(objects_.size()));
  out.WriteI4(static_cast<LONG>(outside_.size()));
  for (const Entry& e : objects_) {
    out.WriteI4(e.code);
    out.WriteByte(e.flags);
  }
  for (const CLinkPair& p : outside_) {
    out.WriteI4(p.matrix);
    out.WriteI4(p.code);
  }
  out.WriteI4(static_cast<LONG>(attached_.size()));
  for (const auto& [variable, list] : attached_) {
    out.WriteI4(variable);
    out.WriteI4(static_cast<LONG>(list.size()));
    for (const CLinkPair& p : list) {
      out.WriteI4(p.matrix);
      out.WriteI4(p.code);
    }
  }
}

// Stops at the first match, since erase invalidates the iterator. The partitions attached under
// the variable go with it, and an unknown code changes nothing and does not mark the matrix.
void CKSPartition::RemoveVariableEntry(LONG variableCode) {
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (!(it->flags & PRF_OBJ_PARTITION) && it->code == variableCode) {
      objects_.erase(it);
      attached_.erase(variableCode);
      Touch();
      return;
    }
  }
}

// A list that becomes empty stays in attached_, so GetAttachPartitionsCount then gives 0 with S_OK
// rather than KS_S_NOT_FOUND, and Save writes it with count 0.
void CKSPartition::DetachEntry(LONG vectorVariableCode, LONG matrixCode, LONG partitionCode) {
  auto it = attached_.find(vectorVariableCode);
  if (it == attached_.end()) return;
  CLinkList& list = it->second;
  for (auto p = list.begin(); p != list.end(); ++p) {
    if (p->matrix == matrixCode && p->code == partitionCode) {
      list.erase(p);
      Touch();
      return;
    }
  }
}

// A variable with the same code is left alone, because the flag is tested along with the code.
void CKSPartition::RemoveSubPartitionEntry(LONG partitionCode) {
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if ((it->flags & PRF_OBJ_PARTITION) && it->code == partitionCode) {
      objects_.erase(it);
      Touch();
      return;
    }
  }
}

// --- IKSPartition ----------------------------------------------------------------

HRESULT CKSPartition::GetParent(IKSMatrix** ppiKSMatrix) {
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  *ppiKSMatrix = matrix_;
  // The partition does not count its own pointer to the matrix, so the reference given to the
  // caller is added here.
  if (matrix_) matrix_->AddRef();
  return S_OK;
}

HRESULT CKSPartition::GetCode(LONG* pnCode) {
  if (!pnCode) return KS_E_NULL_POINTER;
  *pnCode = code_;
  return S_OK;
}

HRESULT CKSPartition::SetName(BSTR bstrName) {
  return ComMethodEdge([&]() -> HRESULT {
    name_ = _bstr_t(bstrName, true);
    Touch();
    return S_OK;
  });
}

HRESULT CKSPartition::GetName(BSTR* pbstrName) {
  if (!pbstrName) return KS_E_NULL_POINTER;
  *pbstrName = name_.copy();
  // A null copy is an allocation failure only if there was a name to copy; an unset name is
  // returned as null with S_OK.
  return (*pbstrName || name_.IsNull()) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSPartition::SetFlags(LONG nFlags) {
  // These bits belong to the entries of the object list, not to the partition, so a call with
  // either of them is refused whole.
  if (nFlags & (PRF_OBJ_PARTITION | PRF_OBJ_READ_ONLY)) return KS_S_FORBIDDEN;
  flags_ |= nFlags;
  Touch();
  return S_OK;
}

HRESULT CKSPartition::ResetFlags(LONG nFlags) {
  if (flags_ & nFlags) flags_ ^= nFlags;
  Touch();
  return S_OK;
}

HRESULT CKSPartition::GetFlags(LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = flags_;
  return S_OK;
}

// A code can be listed once as a variable, and the matrix must already know it. Both tests come
// before the list changes; a sub-partition with the same code is no obstacle.
HRESULT CKSPartition::AddVariable(LONG nCode) {
  if (!matrix_) return KS_E_NO_PARENT;
  for (const Entry& e : objects_)
    if (!(e.flags & PRF_OBJ_PARTITION) && e.code == nCode) return KS_S_CODE_IN_USE;
  if (!matrix_->FindVariable(nCode)) return KS_S_NOT_FOUND;
  objects_.push_back(Entry{nCode, 0});
  Touch();
  return S_OK;
}

HRESULT CKSPartition::RemoveVariable(LONG nCode) {
  RemoveVariableEntry(nCode);
  return S_OK;
}

HRESULT CKSPartition::GetVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  LONG n = 0;
  for (const Entry& e : objects_)
    if (!(e.flags & PRF_OBJ_PARTITION)) ++n;
  *pnCount = n;
  return S_OK;
}

// nIndex counts from 1 over variables only. With the entries variable 5, sub-partition 2, variable
// 9, index 2 gives variable 9; index 0 or 3 matches nothing and ends in KS_E_BAD_INDEX.
HRESULT CKSPartition::GetVariable(LONG nIndex, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  if (!matrix_) return KS_E_NO_PARENT;
  LONG n = 0;
  for (const Entry& e : objects_) {
    if (e.flags & PRF_OBJ_PARTITION) continue;
    if (++n == nIndex) return matrix_->GetVariable(e.code, ppiKSVariable);
  }
  return KS_E_BAD_INDEX;
}

HRESULT CKSPartition::GetObjectsCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(objects_.size());
  return S_OK;
}

HRESULT CKSPartition::GetVariablesFlags(LONG nCode, LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = 0;
  for (const Entry& e : objects_) {
    if (!(e.flags & PRF_OBJ_PARTITION) && e.code == nCode) {
      *pnFlags = e.flags;
      return S_OK;
    }
  }
  return KS_S_NOT_FOUND;
}

// The position counts from 1 over all objects, unlike the index of GetVariable: in a list of
// variable 5, sub-partition 2, variable 9, code 9 is at position 3. A missing code is S_OK with
// position 0.
HRESULT CKSPartition::FindVariable(LONG nCode, LONG* pnPosition) {
  if (!pnPosition) return KS_E_NULL_POINTER;
  *pnPosition = 0;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    if (!(objects_[i].flags & PRF_OBJ_PARTITION) && objects_[i].code == nCode) {
      *pnPosition = static_cast<LONG>(i + 1);
      break;
    }
  }
  return S_OK;
}

// Uses the same numbering as FindVariable, so positions from both can be compared.
HRESULT CKSPartition::FindSubPartition(LONG nCode, LONG* pnPosition) {
  if (!pnPosition) return KS_E_NULL_POINTER;
  *pnPosition = 0;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    if ((objects_[i].flags & PRF_OBJ_PARTITION) && objects_[i].code == nCode) {
      *pnPosition = static_cast<LONG>(i + 1);
      break;
    }
  }
  return S_OK;
}

// Outside variables, attached partitions, sub-partitions, object flags and
// moves: kept as stored (partition.h).

HRESULT CKSPartition::AddOutsideVariable(LONG) { return E_NOTIMPL; }
HRESULT CKSPartition::RemoveOutsideVariable(IKSVariable*) { return E_NOTIMPL; }

HRESULT CKSPartition::GetOutsideVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(outside_.size());
  return S_OK;
}

HRESULT CKSPartition::GetOutsideVariable(LONG, IKSVariable** ppiKSVariable) {
  if (ppiKSVariable) *ppiKSVariable = nullptr;
  return E_NOTIMPL;
}

HRESULT CKSPartition::AttachPartition(LONG, LONG) { return E_NOTIMPL; }
HRESULT CKSPartition::DetachPartition(LONG, IKSPartition*) { return E_NOTIMPL; }

HRESULT CKSPartition::GetAttachPartitionsCount(LONG nVectorVariableCode, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  auto it = attached_.find(nVectorVariableCode);
  if (it == attached_.end()) return KS_S_NOT_FOUND;
  *pnCount = static_cast<LONG>(it->second.size());
  return S_OK;
}

HRESULT CKSPartition::GetAttachPartition(LONG, LONG, IKSPartition** ppiKSPartition) {
  if (ppiKSPartition) *ppiKSPartition = nullptr;
  return E_NOTIMPL;
}

HRESULT CKSPartition::AttachPartitionPtr(LONG, IKSPartition*) { return E_NOTIMPL; }
HRESULT CKSPartition::AddSubPartition(LONG) { return E_NOTIMPL; }

HRESULT CKSPartition::RemoveSubPartition(LONG nCode) {
  RemoveSubPartitionEntry(nCode);
  return S_OK;
}

HRESULT CKSPartition::GetObject(LONG, IUnknown** ppiObject) {
  if (ppiObject) *ppiObject = nullptr;
  return E_NOTIMPL;
}

HRESULT CKSPartition::AddOutsideVariableByPtr(IKSVariable*) { return E_NOTIMPL; }
HRESULT CKSPartition::SetVariablesFlags(LONG, LONG) { return E_NOTIMPL; }
HRESULT CKSPartition::ResetVariablesFlags(LONG, LONG) { return E_NOTIMPL; }

HRESULT CKSPartition::GetOutsideCrossValues(LONG, BSTR* pbstrValues) {
  if (!pbstrValues) return KS_E_NULL_POINTER;
  // The incoming string is freed, so the caller must pass null or a valid BSTR, never an
  // uninitialized pointer; GetName, by contrast, overwrites its argument without freeing it.
  SysFreeString(*pbstrValues);
  *pbstrValues = nullptr;
  return E_NOTIMPL;
}

HRESULT CKSPartition::GetOusideNames(BSTR* pbstrNames) {
  if (!pbstrNames) return KS_E_NULL_POINTER;
  // Takes over the incoming string in the same way as GetOutsideCrossValues.
  SysFreeString(*pbstrNames);
  *pbstrNames = nullptr;
  return E_NOTIMPL;
}

HRESULT CKSPartition::GetReadOnlyCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  LONG n = 0;
  for (const Entry& e : objects_)
    if (!(e.flags & PRF_OBJ_PARTITION) && (e.flags & PRF_OBJ_READ_ONLY)) ++n;
  *pnCount = n;
  return S_OK;
}

HRESULT CKSPartition::GetReadOnlyVariable(LONG, IKSVariable** ppiKSVariable) {
  if (ppiKSVariable) *ppiKSVariable = nullptr;
  return E_NOTIMPL;
}

HRESULT CKSPartition::MoveObject(IUnknown*, IUnknown*, LONG) { return E_NOTIMPL; }

}  // namespace tessel
