// Snapshot enumerations: the items of a data server collection copied into
// a vector in one walk.
//
// The server keeps one GetFirst/GetNext position per collection, shared by
// every caller: a loop that calls back into the server (or into code that
// enumerates the same collection) between its GetNext calls can lose its
// place. These functions walk the collection from GetFirst to the end
// without any other call in between, so the caller then works on its own
// copy and never holds the shared position across other work.
//
// Each function empties *out first and returns:
//   - S_OK: *out holds every item, in the server's order (ascending code;
//     the order of addition for the contexts in the current combination);
//   - a failure code of the server (or KS_S_NOT_ENUMERATING when the
//     position was lost part-way, or KS_E_NULL_OBJECT for an item without
//     object): *out holds the items read before it.
// E_POINTER for a null collection owner or a null out.
//
// Interface pointers in the results are counted references owned by the
// vector. Texts and values are copies owned by the items.
//
// Threading: single-threaded; call from the client's UI thread.
#pragma once

#include <vector>

#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"

namespace ks_client {

// One dictionary value of a variable.
struct ValueItem {
  LONG code = 0;
  _variant_t value;  // of the variable's base type
  _bstr_t formula;   // null when the value has no formula
};

// One context of a matrix.
struct ContextItem {
  LONG code = 0;
  _bstr_t name;
  _bstr_t formula;
  LONG flags = 0;    // in the current combination: with CMF_INCURRENT_AND/OR
  LONG records = 0;  // the records the context selects
};

// The dictionary of a variable. A variable without dictionary gives S_OK and
// no items.
HRESULT SnapshotValues(IKSVariable* variable, std::vector<ValueItem>* out);
// The matrices of a dataset.
HRESULT SnapshotMatrices(IKSDataset* dataset, std::vector<ComPtr<IKSMatrix>>* out);
// The variables of a matrix.
HRESULT SnapshotVariables(IKSMatrix* matrix, std::vector<ComPtr<IKSVariable>>* out);
// Every context of a matrix (hidden ones included).
HRESULT SnapshotContexts(IKSContextManager* contexts, std::vector<ContextItem>* out);
// The contexts of the current combination.
HRESULT SnapshotContextsInCurrent(IKSContextManager* contexts, std::vector<ContextItem>* out);

// Throwing forms: the complete snapshot, or ServerError with the code above.
std::vector<ValueItem> ListValues(IKSVariable* variable);
std::vector<ComPtr<IKSMatrix>> ListMatrices(IKSDataset* dataset);
std::vector<ComPtr<IKSVariable>> ListVariables(IKSMatrix* matrix);
std::vector<ContextItem> ListContexts(IKSContextManager* contexts);
std::vector<ContextItem> ListContextsInCurrent(IKSContextManager* contexts);

}  // namespace ks_client
