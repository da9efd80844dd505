/*
 * Keeps the ordered object list of one partition (variables and sub-partitions of its matrix), its
 * links to variables of other matrices, and the partitions attached under its vector variables.
 * Objects and attachments are held as codes and looked up through the matrix or the dataset when a
 * caller asks for them. Outside links are loaded as code pairs too, but the outside methods first
 * call ResolveOutsideLinks, which turns them into counted pointers, and Save can write either
 * form. Edits report to the matrix through Touch. Positions given to and taken from callers count
 * from 1, while the internal indexes count from 0.
 */
#include "contexts/partition.h"

#include <algorithm>
#include <unordered_set>

#include "com/variant.h"
#include "ks_interfaces/ks_results.h"
#include "variables/variable.h"

namespace tessel {
namespace {

// The matrices above `m`, nearest first: the matrix of its link variable,
// that matrix's link variable's matrix, and so on. Throws KS_E_NO_PARENT
// when a link variable on the way has no matrix. A chain that comes round
// again ends where it repeats.
std::vector<CVariableOwner*> Ancestors(const CVariableOwner* m) {
  std::vector<CVariableOwner*> out;
  // The starting matrix counts as seen, so a chain that leads back to it ends without listing it
  // among its own ancestors.
  std::unordered_set<const CVariableOwner*> seen{m};
  // The step expression may follow link->Parent() unchecked, because the body has already thrown
  // when it is null.
  for (CKSVariable* link = m->LinkVariable(); link; link = link->Parent()->LinkVariable()) {
    CVariableOwner* up = link->Parent();
    if (!up) COM_THROW(KS_E_NO_PARENT);
    if (!seen.insert(up).second) break;
    out.push_back(up);
  }
  return out;
}

// Moves element `from` of `v` to just after (or before) element `to`, in
// place (nothing is allocated, so nothing can be lost on the way).
template <class T>
void MoveElement(std::vector<T>& v, std::size_t from, std::size_t to, bool after) {
  // The two indexes must differ: with from == to and `after` set, the rotation below would start
  // behind its own middle. MoveObject returns before the call when they are equal.
  const auto b = v.begin();
  // Moving right: the elements between close up by one place to the left. With A B C D, from 0 and
  // to 2, "after" gives at = 2 and B C A D, "before" gives at = 1 and B A C D. `to - 1` cannot
  // wrap, since to is greater than from here.
  if (from < to) {
    const std::size_t at = after ? to : to - 1;  // the final index
    std::rotate(b + static_cast<std::ptrdiff_t>(from), b + static_cast<std::ptrdiff_t>(from) + 1,
                b + static_cast<std::ptrdiff_t>(at) + 1);
  } else {
    // Moving left: the elements between shift one place to the right. With A B C D, from 3 and to
    // 1, "after" gives at = 2 and A B D C, "before" gives at = 1 and A D B C.
    const std::size_t at = after ? to + 1 : to;
    std::rotate(b + static_cast<std::ptrdiff_t>(at), b + static_cast<std::ptrdiff_t>(from),
                b + static_cast<std::ptrdiff_t>(from) + 1);
  }
}

bool Has(const std::vector<CVariableOwner*>& list, const CVariableOwner* m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

// Hands the caller a string it owns; a null allocation is reported as out of memory.
HRESULT CopyText(std::u16string_view text, BSTR* out) {
  *out = SysAllocStringView(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Joins the pieces with ", ", leaving out empty ones.
void Append(std::u16string* joined, std::u16string_view piece) {
  if (piece.empty()) return;
  // The separator goes in front of a piece and only when text is already there, so "a", "", "b"
  // gives "a, b".
  if (!joined->empty()) joined->append(u", ");
  joined->append(piece);
}

}  // namespace

CKSPartition::CKSPartition() = default;
CKSPartition::~CKSPartition() = default;

// Passes a change on to the matrix; a partition without a matrix has nobody to tell.
void CKSPartition::Touch() {
  if (matrix_) matrix_->SetModified();
}

// The index of the first entry with this code and of the wanted kind, or -1. The two kinds have
// separate code spaces: in a list of variable 5 followed by sub-partition 5, the code 5 gives 0
// for a variable and 1 for a partition.
long CKSPartition::FindEntry(LONG code, bool partition) const {
  for (std::size_t i = 0; i < objects_.size(); ++i)
    if (objects_[i].code == code && IsVariableEntry(objects_[i]) != partition) return static_cast<long>(i);
  return -1;
}

// --- Stored record -----------------------------------------------------------------

void CKSPartition::Load(CStreamIO& in) {
  // The reads below must stay in the order in which Save writes. The flag word comes early because
  // its layout bit decides the size of the object and outside entries that follow.
  name_ = in.ReadBstr();
  flags_ = in.ReadI4();
  const bool layout2 = flags_ & ks_format::kPartitionLayout2;
  // The first argument is the size of one entry: a 4-byte code plus a flag byte in the newer
  // layout, the code alone in the older one.
  const LONG objects = in.ReadCount(layout2 ? 5 : 4, "object count");
  const LONG outside = in.ReadI4();
  // The bytes left still include the objects here, so this is only an upper bound that keeps an
  // absurd count from driving the loop. With 100 bytes left the newer layout admits 12 pairs of 8
  // bytes. Dividing the remainder rather than multiplying the count leaves no room for overflow.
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
      // A value of 0 or less is a sub-partition, the value serving as its
      // code.
      LONG value = in.ReadI4();
      e.code = value;
      e.flags = value > 0 ? 0 : PRF_OBJ_PARTITION;
    }
    objects_.push_back(e);
  }
  outside_.clear();
  outsidePairs_.clear();
  for (LONG i = 0; i < outside; ++i) {
    CLinkPair p;
    if (layout2) p.matrix = in.ReadI4();  // older files: (0, code), 0 being the parent matrix
    p.code = in.ReadI4();
    outsidePairs_.push_back(p);
  }
  // From here the pairs are the valid form of the outside links, until ResolveOutsideLinks
  // replaces them with pointers.
  outsideResolved_ = false;
  attached_.clear();
  // Both layouts end with the attached lists: only the objects and the
  // outside links differ between them.
  const LONG lists = in.ReadCount(8, "attached list count");
  for (LONG i = 0; i < lists; ++i) {
    const LONG variable = in.ReadI4();
    const LONG n = in.ReadCount(8, "attached partition count");
    // A variable code that occurs twice in the stream adds to the same list. A list with no
    // partitions still creates its map entry.
    CLinkList& list = attached_[variable];
    for (LONG k = 0; k < n; ++k) {
      CLinkPair p;
      p.matrix = in.ReadI4();
      p.code = in.ReadI4();
      list.push_back(p);
    }
  }
}

// Writes the newer layout whatever layout was loaded. While the outside links are unresolved their
// pairs go out as they came in, matrix code 0 included, so loading and saving does not need the
// other matrices.
void CKSPartition::Save(CStreamIO& out) {
  CLinkList outside;
  if (outsideResolved_) {
    // Once resolved, the codes are taken from the variables themselves; one that has lost its
    // matrix has no pair to write and is left out.
    for (const ComPtr<CKSVariable>& v : outside_)
      if (v && v->Parent()) outside.push_back(CLinkPair{v->Parent()->Code(), v->Code()});
  } else {
    outside = outsidePairs_;
  }
  // The layout bit has to agree with the entry sizes written below, since Load chooses its reads
  // by it. The member is changed as well, not just the stored word.
  flags_ = (flags_ | ks_format::kPartitionLayout2) & ~ks_format::kPartitionOldBit;
  out.WriteBstr(name_.GetBSTR());
  out.WriteI4(flags_);
  out.WriteI4(static_cast<LONG>(objects_.size()));
  // The count comes from the filtered list, not from outside_, because Load reads exactly this
  // number of pairs.
  out.WriteI4(static_cast<LONG>(outside.size()));
  for (const Entry& e : objects_) {
    out.WriteI4(e.code);
    out.WriteByte(e.flags);
  }
  for (const CLinkPair& p : outside) {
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

// --- Entry removals of the matrix ----------------------------------------------------

void CKSPartition::RemoveVariableEntry(LONG variableCode) {
  // The attached list goes together with the entry, because it is keyed by the variable's code and
  // Identify needs the entry to place an attached partition. An unknown code changes nothing and
  // does not mark the matrix.
  const long i = FindEntry(variableCode, false);
  if (i < 0) return;
  objects_.erase(objects_.begin() + i);
  attached_.erase(variableCode);
  Touch();
}

// Works from codes alone, so the attached partition need not exist any more; its PRF_ATTACH flag
// is not touched here, unlike in DetachPartition.
void CKSPartition::DetachEntry(LONG vectorVariableCode, LONG matrixCode, LONG partitionCode) {
  auto it = attached_.find(vectorVariableCode);
  if (it == attached_.end()) return;
  CLinkList& list = it->second;
  auto p = std::find(list.begin(), list.end(), CLinkPair{matrixCode, partitionCode});
  if (p == list.end()) return;
  list.erase(p);
  Touch();
}

void CKSPartition::RemoveSubPartitionEntry(LONG partitionCode) {
  const long i = FindEntry(partitionCode, true);
  if (i < 0) return;
  objects_.erase(objects_.begin() + i);
  Touch();
}

// --- Name, code, flags ------------------------------------------------------------------

HRESULT CKSPartition::GetParent(IKSMatrix** ppiKSMatrix) {
  // The caller receives a counted reference. A partition without a matrix answers S_OK with a null
  // pointer.
  if (!ppiKSMatrix) return KS_E_NULL_POINTER;
  *ppiKSMatrix = matrix_ ? matrix_->MatrixInterface() : nullptr;
  if (matrix_) matrix_->MatrixInterface()->AddRef();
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
  // A null copy means failure only when there is a name to copy; a null name is a valid answer.
  return (*pbstrName || name_.IsNull()) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSPartition::SetFlags(LONG nFlags) {
  // These two bits describe an entry in an object list, not a partition as a whole, so a request
  // that contains either is refused entirely.
  if (nFlags & (PRF_OBJ_PARTITION | PRF_OBJ_READ_ONLY)) return KS_S_FORBIDDEN;
  // Bits that are already set leave the matrix unmarked.
  if ((flags_ | nFlags) == flags_) return S_OK;
  flags_ |= nFlags;
  Touch();
  return S_OK;
}

HRESULT CKSPartition::ResetFlags(LONG nFlags) {
  if (!(flags_ & nFlags)) return S_OK;
  flags_ ^= nFlags;
  Touch();
  return S_OK;
}

HRESULT CKSPartition::GetFlags(LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = flags_;
  return S_OK;
}

// --- Variable entries -----------------------------------------------------------------

HRESULT CKSPartition::AddVariable(LONG nCode) {
  if (!matrix_) return KS_E_NO_PARENT;
  if (!matrix_->FindVariable(nCode)) return KS_S_NOT_FOUND;
  // A code may stand here once as a variable, though a sub-partition may carry the same number.
  if (FindEntry(nCode, false) >= 0) return KS_S_CODE_IN_USE;
  return ComMethodEdge([&]() -> HRESULT {
    // New variables join at the end with no flags; growing the vector can throw, so it happens
    // inside the edge wrapper.
    objects_.push_back(Entry{nCode, 0});
    Touch();
    return S_OK;
  });
}

HRESULT CKSPartition::RemoveVariable(LONG nCode) {
  // Removing a code that is not listed also answers S_OK.
  RemoveVariableEntry(nCode);
  return S_OK;
}

HRESULT CKSPartition::GetVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(
      std::count_if(objects_.begin(), objects_.end(), [&](const Entry& e) { return IsVariableEntry(e); }));
  return S_OK;
}

HRESULT CKSPartition::GetVariable(LONG nIndex, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  if (!matrix_) return KS_E_NO_PARENT;
  // The index counts variable entries only. In the list variable 10, partition 3, variable 20,
  // index 2 gives variable 20. The counter is raised before it is compared, so 0 and negative
  // indexes match nothing and end in KS_E_BAD_INDEX.
  LONG n = 0;
  for (const Entry& e : objects_)
    if (IsVariableEntry(e) && ++n == nIndex) return matrix_->MatrixInterface()->GetVariable(e.code, ppiKSVariable);
  return KS_E_BAD_INDEX;
}

HRESULT CKSPartition::GetReadOnlyCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(std::count_if(objects_.begin(), objects_.end(), [&](const Entry& e) {
    return IsVariableEntry(e) && (e.flags & PRF_OBJ_READ_ONLY);
  }));
  return S_OK;
}

HRESULT CKSPartition::GetReadOnlyVariable(LONG nIndex, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  if (!matrix_) return KS_E_NO_PARENT;
  // The numbering here runs over the read-only variables alone, so the same variable can have a
  // different index in GetVariable.
  LONG n = 0;
  for (const Entry& e : objects_)
    if (IsVariableEntry(e) && (e.flags & PRF_OBJ_READ_ONLY) && ++n == nIndex)
      return matrix_->MatrixInterface()->GetVariable(e.code, ppiKSVariable);
  return KS_E_BAD_INDEX;
}

HRESULT CKSPartition::GetVariablesFlags(LONG nCode, LONG* pnFlags) {
  if (!pnFlags) return KS_E_NULL_POINTER;
  *pnFlags = 0;
  // The out value stays 0 when the code is not listed, and the return code tells this apart from a
  // variable without flags.
  const long i = FindEntry(nCode, false);
  if (i < 0) return KS_S_NOT_FOUND;
  *pnFlags = objects_[static_cast<std::size_t>(i)].flags;
  return S_OK;
}

// The kind of an entry (PRF_OBJ_PARTITION) never changes through the flag
// setters: only the other bits of the byte are set or toggled.
HRESULT CKSPartition::SetVariablesFlags(LONG nCode, LONG nFlags) {
  // The request must include the read-only bit; other bits of the low byte may come along with it,
  // except the kind bit, which would turn the variable into a sub-partition.
  if (!(nFlags & PRF_OBJ_READ_ONLY)) return KS_S_FORBIDDEN;
  const BYTE bits = static_cast<BYTE>(nFlags & 0xFF & ~PRF_OBJ_PARTITION);
  bool changed = false;
  for (Entry& e : objects_) {
    // Entries that already carry the bits are passed over, so a call without effect does not mark
    // the matrix; an unknown code still gives S_OK.
    if (!IsVariableEntry(e) || e.code != nCode || (e.flags | bits) == e.flags) continue;
    e.flags |= bits;
    changed = true;
  }
  if (changed) Touch();
  return S_OK;
}

HRESULT CKSPartition::ResetVariablesFlags(LONG nCode, LONG nFlags) {
  const BYTE bits = static_cast<BYTE>(nFlags & 0xFF & ~PRF_OBJ_PARTITION);
  bool changed = false;
  for (Entry& e : objects_) {
    if (!IsVariableEntry(e) || e.code != nCode || !(e.flags & bits)) continue;
    e.flags ^= bits;
    changed = true;
  }
  if (changed) Touch();
  return S_OK;
}

// The position counts objects of both kinds, so it suits GetObject and not GetVariable: in the
// list variable 10, partition 3, variable 20, the code 20 is at position 3. A code that is not
// found gives -1 + 1 = 0.
HRESULT CKSPartition::FindVariable(LONG nCode, LONG* pnPosition) {
  if (!pnPosition) return KS_E_NULL_POINTER;
  *pnPosition = static_cast<LONG>(FindEntry(nCode, false) + 1);
  return S_OK;
}

HRESULT CKSPartition::FindSubPartition(LONG nCode, LONG* pnPosition) {
  if (!pnPosition) return KS_E_NULL_POINTER;
  *pnPosition = static_cast<LONG>(FindEntry(nCode, true) + 1);
  return S_OK;
}

// --- Objects and sub-partitions ---------------------------------------------------------

HRESULT CKSPartition::GetObjectsCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(objects_.size());
  return S_OK;
}

// Needs a matrix, which GetObject checks beforehand. The typed local pointers are there because
// the interface pointer has to be converted to IUnknown after the call; the reference obtained
// passes to the caller.
HRESULT CKSPartition::GetEntryObject(const Entry& e, IUnknown** out) const {
  if (IsVariableEntry(e)) {
    IKSVariable* v = nullptr;
    HRESULT hr = matrix_->MatrixInterface()->GetVariable(e.code, &v);
    *out = v;
    return hr;
  }
  IKSPartition* p = nullptr;
  HRESULT hr = matrix_->MatrixInterface()->GetPartition(e.code, &p);
  *out = p;
  return hr;
}

HRESULT CKSPartition::GetObject(LONG nIndex, IUnknown** ppiObject) {
  if (!ppiObject) return KS_E_NULL_POINTER;
  *ppiObject = nullptr;
  if (!matrix_) return KS_E_NO_PARENT;
  if (nIndex < 1 || nIndex > static_cast<LONG>(objects_.size())) return KS_E_BAD_INDEX;
  return GetEntryObject(objects_[static_cast<std::size_t>(nIndex - 1)], ppiObject);
}

// Whether `target` is listed as a sub-partition at any depth below `code`. The walk uses an
// explicit stack, and the seen set makes it end even if the stored partitions already form a loop.
// It does not report code == target by itself, which is why AddSubPartition tests that case first.
bool CKSPartition::Contains(LONG code, LONG target) const {
  std::unordered_set<LONG> seen;
  std::vector<LONG> todo{code};
  while (!todo.empty()) {
    const LONG c = todo.back();
    todo.pop_back();
    if (!seen.insert(c).second) continue;
    // Its own code is answered by this object directly; codes that name no partition are passed
    // over as having no contents.
    const CKSPartition* p = c == code_ ? this : matrix_->FindPartition(c);
    if (!p) continue;
    for (const Entry& e : p->objects_) {
      if (IsVariableEntry(e)) continue;
      if (e.code == target) return true;
      todo.push_back(e.code);
    }
  }
  return false;
}

HRESULT CKSPartition::AddSubPartition(LONG nCode) {
  if (nCode == code_) return KS_E_RECURSION;
  if (!matrix_) return KS_E_NO_PARENT;
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<IKSPartition> found;
    // A partition that the matrix does not deliver ends the call with the matrix's own answer,
    // before anything is changed.
    HRESULT hr = matrix_->MatrixInterface()->GetPartition(nCode, found.Put());
    if (hr != S_OK) return hr;
    CKSPartition* sub = matrix_->FindPartition(nCode);
    // Keeps the nesting free of loops. If partition 3 lists 2 and 2 lists 1, adding 3 to partition
    // 1 walks 3, then 2, finds 1 and is refused.
    if (Contains(nCode, code_)) return KS_E_RECURSION;
    if (FindEntry(nCode, true) >= 0) return KS_S_CODE_IN_USE;
    // The entry is added before the flag is set: if the vector cannot grow, the other partition
    // has not been marked as a sub-partition.
    objects_.push_back(Entry{nCode, PRF_OBJ_PARTITION});
    sub->SetFlags(PRF_SUB_PARTITION);
    Touch();
    return S_OK;
  });
}

HRESULT CKSPartition::RemoveSubPartition(LONG nCode) {
  RemoveSubPartitionEntry(nCode);
  return S_OK;
}

// --- Outside variables ---------------------------------------------------------------

HRESULT CKSPartition::ResolveOutsideLinks() {
  if (outsideResolved_) {
    // Variables removed from their matrix since are no outside variables.
    const auto gone = std::remove_if(outside_.begin(), outside_.end(),
                                     [](const ComPtr<CKSVariable>& v) { return !v || !v->Parent(); });
    if (gone != outside_.end()) {
      outside_.erase(gone, outside_.end());
      Touch();
    }
    return S_OK;
  }
  // With nothing to look up, no matrix is needed.
  if (outsidePairs_.empty()) {
    outsideResolved_ = true;
    return S_OK;
  }
  if (!matrix_) return KS_E_NO_PARENT;
  CVariableRegister* dataset = matrix_->Register();
  std::vector<ComPtr<CKSVariable>> resolved;
  for (const CLinkPair& p : outsidePairs_) {
    CVariableOwner* m = nullptr;
    // Matrix code 0 stands for the parent matrix, found through the link variable instead of the
    // dataset.
    if (p.matrix == 0) {
      CKSVariable* link = matrix_->LinkVariable();
      m = link ? link->Parent() : nullptr;
    } else if (dataset) {
      m = dataset->FindMatrix(p.matrix);
    }
    CKSVariable* v = m ? m->FindVariable(p.code) : nullptr;
    // One missing variable fails the whole step. The results so far sit in a local list, so the
    // pairs stay complete for a later attempt and for Save.
    if (!v) return KS_E_BROKEN_LINK;
    resolved.emplace_back(v);
  }
  outside_ = std::move(resolved);
  outsidePairs_.clear();
  outsideResolved_ = true;
  return S_OK;
}

// Expects the links to be resolved already: a variable added earlier would be missing from Save,
// which then writes the pairs, and would be lost when ResolveOutsideLinks replaces the list.
// Vector and back link variables are refused.
HRESULT CKSPartition::AddOutside(CKSVariable* v) {
  if (v->Type() & (VT_VALUES_VECTOR | VT_BACKLINK)) return KS_S_FORBIDDEN;
  for (const ComPtr<CKSVariable>& x : outside_)
    if (x.Get() == v) return KS_S_CODE_IN_USE;
  outside_.emplace_back(v);
  Touch();
  return S_OK;
}

HRESULT CKSPartition::AddOutsideVariable(LONG nCode) {
  return ComMethodEdge([&]() -> HRESULT {
    if (HRESULT hr = ResolveOutsideLinks(); hr != S_OK) return hr;
    if (!matrix_) return KS_E_NO_PARENT;
    CKSVariable* link = matrix_->LinkVariable();
    if (!link) return KS_S_NOT_FOUND;
    CVariableOwner* parent = link->Parent();
    if (!parent) return KS_E_NO_PARENT;
    // By code only the direct parent matrix is searched; variables of more distant matrices have
    // to come through AddOutsideVariableByPtr.
    CKSVariable* v = parent->FindVariable(nCode);
    if (!v) return KS_S_NOT_FOUND;
    return AddOutside(v);
  });
}

HRESULT CKSPartition::AddOutsideVariableByPtr(IKSVariable* piKSVariable) {
  if (!piKSVariable) return KS_E_NULL_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    if (HRESULT hr = ResolveOutsideLinks(); hr != S_OK) return hr;
    if (!matrix_) return KS_E_NO_PARENT;
    auto* v = dynamic_cast<CKSVariable*>(piKSVariable);
    CVariableOwner* home = v ? v->Parent() : nullptr;
    // A null home covers both an object of some other class and a variable that has no matrix. The
    // partition's own matrix is refused, since its variables belong in the object list.
    if (!home || home == matrix_) return KS_S_FORBIDDEN;
    // The variable's matrix must be an ancestor or share one. If A is the parent of B and C, a
    // partition of B can take variables of A directly and those of C through A. A matrix without
    // ancestors has an empty list here and accepts nothing.
    const std::vector<CVariableOwner*> own = Ancestors(matrix_);
    bool related = Has(own, home);
    if (!related) {
      const std::vector<CVariableOwner*> theirs = Ancestors(home);
      related = std::any_of(theirs.begin(), theirs.end(), [&](CVariableOwner* m) { return Has(own, m); });
    }
    if (!related) return KS_S_FORBIDDEN;
    return AddOutside(v);
  });
}

HRESULT CKSPartition::RemoveOutsideVariable(IKSVariable* piKSVariable) {
  return ComMethodEdge([&]() -> HRESULT {
    if (HRESULT hr = ResolveOutsideLinks(); hr != S_OK) return hr;
    auto* v = dynamic_cast<CKSVariable*>(piKSVariable);
    auto it =
        std::find_if(outside_.begin(), outside_.end(), [&](const ComPtr<CKSVariable>& x) { return x.Get() == v; });
    // A null or unlisted variable is no error and leaves the matrix unmarked.
    if (v && it != outside_.end()) {
      outside_.erase(it);
      Touch();
    }
    return S_OK;
  });
}

HRESULT CKSPartition::GetOutsideVariablesCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  return ComMethodEdge([&]() -> HRESULT {
    if (HRESULT hr = ResolveOutsideLinks(); hr != S_OK) return hr;
    *pnCount = static_cast<LONG>(outside_.size());
    return S_OK;
  });
}

HRESULT CKSPartition::GetOutsideVariable(LONG nIndex, IKSVariable** ppiKSVariable) {
  if (!ppiKSVariable) return KS_E_NULL_POINTER;
  *ppiKSVariable = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    if (HRESULT hr = ResolveOutsideLinks(); hr != S_OK) return hr;
    // The range is checked after resolving, because that step may have shortened the list.
    if (nIndex < 1 || nIndex > static_cast<LONG>(outside_.size())) return KS_E_BAD_INDEX;
    CKSVariable* v = outside_[static_cast<std::size_t>(nIndex - 1)].Get();
    if (!v) return KS_E_NULL_OBJECT;
    // The list keeps its own reference, so the caller's needs one more.
    v->AddRef();
    *ppiKSVariable = v;
    return S_OK;
  });
}

HRESULT CKSPartition::GetOusideNames(BSTR* pbstrNames) {
  if (!pbstrNames) return KS_E_NULL_POINTER;
  // The string passed in is released first, so the caller must hand over null or a valid BSTR, not
  // an uninitialised pointer.
  SysFreeString(*pbstrNames);
  *pbstrNames = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    if (HRESULT hr = ResolveOutsideLinks(); hr != S_OK) return hr;
    std::u16string joined;
    for (const ComPtr<CKSVariable>& v : outside_) {
      _bstr_t name;
      if (HRESULT hr = v->GetName(name.GetAddress()); FAILED(hr)) return hr;
      Append(&joined, name.View());
    }
    return CopyText(joined, pbstrNames);
  });
}

// The values of outside variables for a record of the parent matrix.
HRESULT CKSPartition::GetOutsideCrossValues(LONG nParentRecIndex, BSTR* pbstrValues) {
  if (!pbstrValues) return KS_E_NULL_POINTER;
  // As in GetOusideNames, the incoming string is freed and must be null or valid. The new text is
  // stored only at the very end, so a failure on the way leaves null.
  SysFreeString(*pbstrValues);
  *pbstrValues = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    if (!matrix_) return KS_E_NO_PARENT;
    if (HRESULT hr = ResolveOutsideLinks(); hr != S_OK) return hr;
    // Tested before the ancestors, so a partition with no outside variables gets an empty text
    // even when its matrix has no parent.
    if (outside_.empty()) return CopyText(u"", pbstrValues);
    const std::vector<CVariableOwner*> own = Ancestors(matrix_);
    if (own.empty()) return KS_E_NO_PARENT;

    // Carries record `r` of matrix `from` (an ancestor of this matrix) up
    // through back links to ancestor `to`.
    auto carryUp = [](CVariableOwner* from, LONG r, CVariableOwner* to, LONG* out) -> HRESULT {
      // Ends because both callers pass a `to` taken from the ancestor list that starts at `from`;
      // another matrix might not lie on the way. When the two are equal the record is returned
      // unchanged.
      for (CVariableOwner* m = from; m != to;) {
        CKSVariable* link = m->LinkVariable();
        CKSVariable* back = link ? link->BackLinkVariable() : nullptr;
        if (!back) return KS_S_NO_BACKLINK;
        _variant_t up;
        // An answer that is neither S_OK nor a failure means no record was delivered, so it is
        // turned into a failure instead of being passed on as a success.
        if (HRESULT hr = back->GetData(r, &up); hr != S_OK) return FAILED(hr) ? hr : KS_E_BROKEN_LINK;
        if (up.vt != VT_I4) return KS_E_BROKEN_LINK;
        r = up.lVal;
        m = link->Parent();
        if (!m) return KS_E_NO_PARENT;
      }
      *out = r;
      return S_OK;
    };
    // Every value of `x` in record `r` (dictionary values rather than codes);
    // a record without data gives one empty value.
    std::vector<_variant_t> values;
    auto collect = [&values](CKSVariable* x, LONG r) -> HRESULT {
      LONG n = 0;
      if (HRESULT hr = x->GetDataCount(r, &n); hr != S_OK) return FAILED(hr) ? hr : KS_E_BAD_INDEX;
      // The empty placeholder stays inside the value list; the joining loop at the end leaves it
      // out.
      if (n == 0) values.emplace_back();
      for (LONG i = 1; i <= n; ++i) {
        _variant_t v;
        if (HRESULT hr = x->GetDataByIndexByValue(r, i, &v); FAILED(hr)) return hr;
        values.push_back(std::move(v));
      }
      return S_OK;
    };

    for (const ComPtr<CKSVariable>& xp : outside_) {
      CKSVariable* x = xp.Get();
      CVariableOwner* home = x->Parent();
      LONG r = 0;
      // A variable of an ancestor needs only the climb. own.front() is the direct parent, the
      // matrix that nParentRecIndex counts in, so for a variable of that parent the record is used
      // as it is.
      if (Has(own, home)) {
        if (HRESULT hr = carryUp(own.front(), nParentRecIndex, home, &r); hr != S_OK) return hr;
        if (HRESULT hr = collect(x, r); hr != S_OK) return hr;
        continue;
      }
      // A matrix that shares an ancestor: up to the shared ancestor, then
      // down along the vector variables that lead to the variable's matrix.
      std::vector<CKSVariable*> down;  // link variables from `home` upward
      CVariableOwner* shared = nullptr;
      std::unordered_set<const CVariableOwner*> seen{home};
      // Climbs from the variable's matrix and notes the link variables passed until it meets the
      // first matrix that is also above this partition. The seen set ends a climb that goes round
      // in a circle.
      for (CVariableOwner* m = home; m && m->LinkVariable();) {
        CKSVariable* link = m->LinkVariable();
        down.push_back(link);
        m = link->Parent();
        if (!m || !seen.insert(m).second) break;
        if (Has(own, m)) {
          shared = m;
          break;
        }
      }
      // Links loaded from a stream are resolved without a test of how the matrices are related, so
      // the lack of a shared ancestor can first show here.
      if (!shared) return KS_S_FORBIDDEN;
      if (HRESULT hr = carryUp(own.front(), nParentRecIndex, shared, &r); hr != S_OK) return hr;
      std::vector<LONG> records{r};
      // Goes through the noted links backwards, from the shared ancestor down. One record can open
      // into several: if record 4 of the parent holds the references 7 and 9 in the vector
      // variable, {4} becomes {7, 9} for the next level. Order and repeated records are kept, and
      // a record without references adds nothing.
      for (auto it = down.rbegin(); it != down.rend(); ++it) {
        std::vector<LONG> below;
        for (LONG rec : records) {
          LONG n = 0;
          if (HRESULT hr = (*it)->GetDataCount(rec, &n); hr != S_OK) return FAILED(hr) ? hr : KS_E_BAD_INDEX;
          for (LONG i = 1; i <= n; ++i) {
            _variant_t ref;
            if (HRESULT hr = (*it)->GetDataByIndex(rec, i, &ref); FAILED(hr)) return hr;
            // Only an integer can name a record; an empty or other value is passed over.
            if (ref.vt == VT_I4) below.push_back(ref.lVal);
          }
        }
        records.swap(below);
      }
      for (LONG rec : records)
        if (HRESULT hr = collect(x, rec); hr != S_OK) return hr;
      values.emplace_back();  // the group ends with an empty value
    }

    std::u16string joined;
    for (const _variant_t& v : values) {
      // Empty values leave no trace in the text, neither as a blank piece nor as a doubled
      // separator.
      if (v.vt == VT_EMPTY) continue;
      _variant_t text;
      if (HRESULT hr = VariantChangeType(&text, &v, 0, VT_BSTR); FAILED(hr)) return hr;
      Append(&joined, BstrView(text.bstrVal));
    }
    return CopyText(joined, pbstrValues);
  });
}

// --- Attached partitions ---------------------------------------------------------------

HRESULT CKSPartition::CheckVectorEntry(LONG vectorVariableCode, CKSVariable** vector) const {
  *vector = nullptr;
  // Shared precondition of both attach methods: the variable must be listed in this partition,
  // exist in the matrix and be a vector. The out pointer is set only when all of this holds, and
  // no reference is added to it.
  if (!matrix_) return KS_E_NO_PARENT;
  if (FindEntry(vectorVariableCode, false) < 0) return KS_S_NOT_FOUND;
  CKSVariable* v = matrix_->FindVariable(vectorVariableCode);
  if (!v) return KS_S_NOT_FOUND;
  if (!(v->Type() & VT_VALUES_VECTOR)) return KS_S_FORBIDDEN;
  *vector = v;
  return S_OK;
}

// Expects a vector variable that CheckVectorEntry has accepted. The partition is recorded by its
// matrix and partition codes, so no reference to it is held. Attaching the same one again leaves a
// single pair, and a partition used as a sub-partition is refused.
HRESULT CKSPartition::Attach(LONG vectorVariableCode, CKSPartition* partition) {
  if (partition->FlagWord() & PRF_SUB_PARTITION) return KS_S_FORBIDDEN;
  if (!partition->Matrix()) return KS_E_NO_PARENT;
  const CLinkPair entry{partition->Matrix()->Code(), partition->Code()};
  CLinkList& list = attached_[vectorVariableCode];
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  partition->SetFlags(PRF_ATTACH);
  Touch();
  return S_OK;
}

HRESULT CKSPartition::AttachPartition(LONG nVectorVariableCode, LONG nPartitionCode) {
  return ComMethodEdge([&]() -> HRESULT {
    CKSVariable* vector = nullptr;
    if (HRESULT hr = CheckVectorEntry(nVectorVariableCode, &vector); hr != S_OK) return hr;
    // By code only the matrix directly under the vector variable is searched; AttachPartitionPtr
    // also takes partitions from deeper levels.
    CContextOwner* below = ContextOwnerOf(vector->VectorMatrix());
    if (!below) return KS_E_NULL_POINTER;
    ComPtr<IKSPartition> found;
    if (HRESULT hr = below->MatrixInterface()->GetPartition(nPartitionCode, found.Put()); hr != S_OK) return hr;
    return Attach(nVectorVariableCode, below->FindPartition(nPartitionCode));
  });
}

HRESULT CKSPartition::AttachPartitionPtr(LONG nVectorVariableCode, IKSPartition* piKSPartition) {
  return ComMethodEdge([&]() -> HRESULT {
    CKSVariable* vector = nullptr;
    if (HRESULT hr = CheckVectorEntry(nVectorVariableCode, &vector); hr != S_OK) return hr;
    auto* partition = dynamic_cast<CKSPartition*>(piKSPartition);
    if (!partition) return KS_E_NULL_POINTER;
    CVariableOwner* home = partition->Matrix();
    if (!home) return KS_E_NO_PARENT;
    // The partition's matrix must lie below the vector variable.
    bool below = false;
    std::unordered_set<const CVariableOwner*> seen{home};
    // Climbs from the partition's matrix until one of the link variables is the given vector. If
    // the vector in A leads to B and B has a matrix D below it, a partition of D fails on D's link
    // and matches on B's. The seen set stops a chain that repeats.
    for (CKSVariable* link = home->LinkVariable(); link && !below;) {
      below = link == vector;
      CVariableOwner* up = link->Parent();
      if (!up || !seen.insert(up).second) break;
      link = up->LinkVariable();
    }
    if (!below) return KS_S_FORBIDDEN;
    return Attach(nVectorVariableCode, partition);
  });
}

HRESULT CKSPartition::DetachPartition(LONG nVectorVariableCode, IKSPartition* piKSPartition) {
  auto it = attached_.find(nVectorVariableCode);
  auto* partition = dynamic_cast<CKSPartition*>(piKSPartition);
  // Detaching something that is not attached is no error, here and below.
  if (it == attached_.end() || !partition) return S_OK;
  const CLinkPair entry{partition->Matrix() ? partition->Matrix()->Code() : 0, partition->Code()};
  auto p = std::find(it->second.begin(), it->second.end(), entry);
  if (p == it->second.end()) return S_OK;
  // The list itself stays in the map even when this was its last pair.
  it->second.erase(p);
  partition->ResetFlags(PRF_ATTACH);
  Touch();
  return S_OK;
}

HRESULT CKSPartition::GetAttachPartitionsCount(LONG nVectorVariableCode, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  auto it = attached_.find(nVectorVariableCode);
  // Means that no list exists for this variable. One that has been emptied by detaching still
  // exists and answers S_OK with 0.
  if (it == attached_.end()) return KS_S_NOT_FOUND;
  *pnCount = static_cast<LONG>(it->second.size());
  return S_OK;
}

HRESULT CKSPartition::GetAttachPartition(LONG nVectorVariableCode, LONG nIndex, IKSPartition** ppiKSPartition) {
  if (!ppiKSPartition) return KS_E_NULL_POINTER;
  *ppiKSPartition = nullptr;
  if (!matrix_) return KS_E_NO_PARENT;
  auto it = attached_.find(nVectorVariableCode);
  if (it == attached_.end()) return KS_S_NOT_FOUND;
  if (nIndex < 1 || nIndex > static_cast<LONG>(it->second.size())) return KS_E_BAD_INDEX;
  const CLinkPair& entry = it->second[static_cast<std::size_t>(nIndex - 1)];
  // The matrix is looked up through the dataset, since an attached partition may belong to one
  // several levels down. The pair holds only codes, so whatever the two lookups answer is passed
  // on to the caller.
  CVariableRegister* dataset = matrix_->Register();
  if (!dataset) return KS_E_NO_PARENT;
  ComPtr<IKSMatrix> m;
  if (HRESULT hr = dataset->DatasetInterface()->GetMatrix(entry.matrix, m.Put()); hr != S_OK) return hr;
  return m->GetPartition(entry.code, ppiKSPartition);
}

// --- Moving objects ----------------------------------------------------------------------

HRESULT CKSPartition::Identify(IUnknown* object, ObjectRef* ref) const {
  if (!object) return KS_S_NOT_FOUND;
  ComPtr<IKSPartition> p;
  if (SUCCEEDED(object->QueryInterface(IID_IKSPartition, p.PutVoid())) && p) {
    auto* partition = dynamic_cast<CKSPartition*>(p.Get());
    if (!partition) return KS_S_NOT_FOUND;
    // The owning matrix tells the two roles apart: a partition of this matrix is looked for among
    // the sub-partitions, one of another matrix in the attached lists.
    if (partition->Matrix() == matrix_) {
      const long i = FindEntry(partition->Code(), true);
      if (i < 0) return KS_S_NOT_FOUND;
      ref->entry = static_cast<std::size_t>(i);
      return S_OK;
    }
    if (!partition->Matrix()) return KS_S_NOT_FOUND;
    const CLinkPair entry{partition->Matrix()->Code(), partition->Code()};
    for (const auto& [vector, list] : attached_) {
      auto at = std::find(list.begin(), list.end(), entry);
      if (at == list.end()) continue;
      const long i = FindEntry(vector, false);
      if (i < 0) return KS_S_NOT_FOUND;
      ref->entry = static_cast<std::size_t>(i);
      ref->attached = true;
      ref->vectorVariable = vector;
      ref->position = static_cast<std::size_t>(at - list.begin());
      return S_OK;
    }
    return KS_S_NOT_FOUND;
  }
  ComPtr<IKSVariable> v;
  if (SUCCEEDED(object->QueryInterface(IID_IKSVariable, v.PutVoid())) && v) {
    auto* variable = dynamic_cast<CKSVariable*>(v.Get());
    if (!variable || variable->Parent() != matrix_) return KS_S_NOT_FOUND;
    const long i = FindEntry(variable->Code(), false);
    if (i < 0) return KS_S_NOT_FOUND;
    ref->entry = static_cast<std::size_t>(i);
    return S_OK;
  }
  return KS_S_NOT_FOUND;
}

// Reorders either one attached list or the object list. For objects 10, 20, 30, moving 10 to 30
// gives 20, 30, 10 with "after" and 20, 10, 30 with "before".
HRESULT CKSPartition::MoveObject(IUnknown* piSource, IUnknown* piTarget, LONG nFlag) {
  // Only "after" (1) and "before" (2) are defined; anything else moves
  // nothing.
  if (nFlag != 1 && nFlag != 2) return E_INVALIDARG;
  if (!matrix_) return KS_E_NO_PARENT;
  return ComMethodEdge([&]() -> HRESULT {
    ObjectRef source, target;
    if (HRESULT hr = Identify(piSource, &source); hr != S_OK) return hr;
    if (HRESULT hr = Identify(piTarget, &target); hr != S_OK) return hr;
    const bool after = nFlag == 1;
    // Two partitions under the same vector variable change places within its list, and the object
    // list stays as it is.
    if (source.attached && target.attached && source.vectorVariable == target.vectorVariable) {
      if (source.position == target.position) return S_OK;
      MoveElement(attached_.at(source.vectorVariable), source.position, target.position, after);
      Touch();
      return S_OK;
    }
    // Elsewhere an attached partition can only move by taking its vector variable's entry along.
    // That is refused when the list holds others, which would be moved with it. The lookup by `at`
    // cannot miss, because Identify has just found the key.
    auto shared = [&](const ObjectRef& r) { return r.attached && attached_.at(r.vectorVariable).size() > 1; };
    if (shared(source) || shared(target)) return KS_S_FORBIDDEN;
    // This also covers a vector variable and the only partition attached to it, which share one
    // entry, and it keeps equal indexes away from MoveElement.
    if (source.entry == target.entry) return S_OK;
    MoveElement(objects_, source.entry, target.entry, after);
    Touch();
    return S_OK;
  });
}

}  // namespace tessel
