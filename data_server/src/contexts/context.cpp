/*
 * Keeps a context's variable links, tells whether the context differs from its stored state, and
 * reads and writes its stream entry. Each use of a link looks up the matrix first and then the
 * variable in it, so a variable that has gone shows up as a failed lookup. AttachVariables and
 * DetachVariables change the links together with the variables' own lists of dependent contexts.
 * Save and Load both take the result as the stored state, which Changed then compares against.
 */
#include "contexts/context.h"

#include <algorithm>

#include "ks_interfaces/ks_results.h"
#include "variables/variable.h"

namespace tessel {
namespace {

CLinkPair PairOf(const CKSVariable* v) { return CLinkPair{v->Parent() ? v->Parent()->Code() : 0, v->Code()}; }

CKSVariable* Resolve(CVariableRegister* dataset, const CLinkPair& p) {
  CVariableOwner* m = dataset ? dataset->FindMatrix(p.matrix) : nullptr;
  return m ? m->FindVariable(p.code) : nullptr;
}

}  // namespace

HRESULT CContext::ResolveLinks(CVariableRegister* dataset, std::vector<CKSVariable*>* out) const {
  out->clear();
  for (const CLinkPair& p : links) {
    CKSVariable* v = Resolve(dataset, p);
    if (!v) {
      out->clear();
      return KS_E_BROKEN_LINK;
    }
    out->push_back(v);
  }
  return S_OK;
}

void CContext::AttachVariables(LONG ownMatrix, const std::vector<CKSVariable*>& variables) {
  for (CKSVariable* v : variables) {
    COM_CHECK(v->AddDependentContext(ownMatrix, code));
    const CLinkPair p = PairOf(v);
    // Each pair is kept once; LinksEqual relies on that when it compares lengths.
    if (std::find(links.begin(), links.end(), p) == links.end()) links.push_back(p);
  }
}

void CContext::DetachVariables(CVariableRegister* dataset, LONG ownMatrix) {
  for (const CLinkPair& p : links)
    if (CKSVariable* v = Resolve(dataset, p)) v->RemoveDependentContext(ownMatrix, code);
  links.clear();
}

bool CContext::LinksEqual(const std::vector<CKSVariable*>& variables) const {
  // `variables` must name each variable once; equal lengths and every pair found then mean the
  // same set.
  if (variables.size() != links.size()) return false;
  for (const CKSVariable* v : variables)
    if (std::find(links.begin(), links.end(), PairOf(v)) == links.end()) return false;
  return true;
}

bool CContext::Changed() const {
  return !stored.present || KeptFlags(flags) != stored.flags || name.View() != stored.name.View() ||
         formula.View() != stored.formula.View() || comment.View() != stored.comment.View();
}

void CContext::KeepAsStored() {
  stored.present = true;
  stored.name = name;
  stored.formula = formula;
  stored.comment = comment;
  stored.flags = KeptFlags(flags);
}

void CContext::Save(CStreamIO& out) {
  out.WriteI4(code);
  out.WriteBstr(name.GetBSTR());
  out.WriteBstr(formula.GetBSTR());
  out.WriteI4(flags | CMF_RECALCULATE);
  out.WriteBstr(comment.GetBSTR());
  out.WriteI4(0);  // record bits are never stored
  out.WriteI4(static_cast<LONG>(links.size()));
  for (const CLinkPair& p : links) {
    out.WriteI4(p.matrix);
    out.WriteI4(p.code);
  }
  // Last, so that a write that throws leaves the old stored state and Changed still reports the
  // difference.
  KeepAsStored();
}

void CContext::Load(CStreamIO& in) {
  code = in.ReadI4();
  name = in.ReadBstr();
  formula = in.ReadBstr();
  flags = (in.ReadI4() & ~(CMF_INCURRENT_AND | CMF_INCURRENT_OR)) | CMF_RECALCULATE;
  comment = in.ReadBstr();
  const LONG words = in.ReadCount(4, "record word count");
  // The words have to be passed over, or the link count would be read from the middle of them: a
  // count of 3 skips 12 bytes.
  in.Skip(static_cast<ULONGLONG>(words) * 4);
  bits.Clear();
  const LONG n = in.ReadCount(8, "context link count");
  links.resize(static_cast<std::size_t>(n));
  for (CLinkPair& p : links) {
    p.matrix = in.ReadI4();
    p.code = in.ReadI4();
  }
  KeepAsStored();
  running = false;
  markedWhileRunning = false;
}

}  // namespace tessel
