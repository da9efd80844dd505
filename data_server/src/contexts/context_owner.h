// The matrix as its partitions and its context manager see it, and the
// formula engine's host they compute contexts over.
//
// A matrix (CKSMatrix, matrices/) owns its partitions and its context
// manager; they live in a lower layer and reach it through CContextOwner,
// which the matrix implements (it extends what the variables ask of it,
// variables/variable_owner.h).
//
// A context's condition runs in the formula engine (formula/) over a host
// made of the server's classes, which the formula adapters build
// (CFormulaSession, formula_adapters/). They install a factory of such hosts
// here when the server's formula hook is installed; until then a context
// computes nothing and answers E_NOTIMPL.
//
// Conventions: ks_fwd.h.
#pragma once

#include <memory>

#include "formula/formula_host.h"
#include "variables/variable_owner.h"

namespace tessel {

class CKSPartition;

class CContextOwner : public CVariableOwner {
 public:
  virtual CKSPartition* FindPartition(LONG code) const = 0;

 protected:
  ~CContextOwner() = default;
};

// Every matrix a variable names is a CKSMatrix, hence a CContextOwner.
inline CContextOwner* ContextOwnerOf(CVariableOwner* matrix) { return static_cast<CContextOwner*>(matrix); }

// The host of one engine call over the server's matrices and variables,
// with the views it hands out valid while it lives.
class CContextFormulaHost {
 public:
  virtual ~CContextFormulaHost() = default;
  // The engine's view of a matrix.
  virtual FormulaMatrix* Matrix(CContextOwner* matrix) = 0;
  // The variable behind a view this host made, or null.
  virtual CKSVariable* VariableOf(FormulaVariable* view) = 0;
};

using ContextFormulaHostFactory = std::unique_ptr<CContextFormulaHost> (*)();
void SetContextFormulaHostFactory(ContextFormulaHostFactory factory);
// A new host, or null while no factory is installed.
std::unique_ptr<CContextFormulaHost> MakeContextFormulaHost();

}  // namespace tessel
