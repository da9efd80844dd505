/*
 * Copies server collections into vectors through one shared loop, Walk. Each Snapshot function
 * supplies two callbacks, one for the GetFirst call and one for the matching GetNext call, and
 * Walk moves every completed item into the vector. The List functions run a Snapshot function and
 * hand its result to Thrown, which returns the vector or raises ServerError. The two context
 * enumerations share Contexts and differ only in the inCurrent flag.
 */
#include "ks_client/snapshots.h"

#include "ks_client/errors.h"
#include "ks_interfaces/ks_results.h"

namespace ks_client {

namespace {

// Walks first() then next() until KS_S_NO_MORE_ITEMS. read(item) makes one
// call into item and returns its result; S_OK means the item is complete.
// Any other answer ends the walk with that answer (KS_S_NO_MORE_ITEMS: the
// end, S_OK overall).
template <class Item, class First, class Next>
HRESULT Walk(std::vector<Item>* out, First&& first, Next&& next) {
  if (!out) return E_POINTER;
  out->clear();
  try {
    // For a collection of two items the calls answer S_OK, S_OK, KS_S_NO_MORE_ITEMS: two items are
    // stored and the result is S_OK. An empty collection answers KS_S_NO_MORE_ITEMS at once and
    // gives S_OK with an empty vector.
    Item item{};
    HRESULT hr = first(item);
    while (hr == S_OK) {
      out->push_back(std::move(item));
      // The old item has been moved from; a fresh one ensures that no field of the previous item
      // carries over into the next call.
      item = Item{};
      hr = next(item);
    }
    // Other success codes of the server pass through unchanged, so callers must compare with S_OK;
    // FAILED would miss a walk that broke off with KS_S_NOT_ENUMERATING.
    return hr == KS_S_NO_MORE_ITEMS ? S_OK : hr;
  } catch (const _com_error& e) {
    // Exceptions raised while an item is read or stored become result codes, and items stored
    // earlier remain in the vector.
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// An object item with S_OK must hold an object.
template <class I>
HRESULT NonNull(HRESULT hr, const ComPtr<I>& item) {
  // item is a reference, so it is examined after the server call that fills it, although both
  // stand in one argument list. The error code ends Walk before a null pointer is stored.
  return hr == S_OK && !item ? KS_E_NULL_OBJECT : hr;
}

HRESULT ReadContext(IKSContextManager* cm, ContextItem& c, bool first, bool inCurrent) {
  // The server writes its strings straight into the item, which then owns and frees them.
  BSTR* name = c.name.GetAddress();
  BSTR* formula = c.formula.GetAddress();
  if (inCurrent)
    return first ? cm->GetFirstContextInCurrent(&c.code, name, formula, &c.flags, &c.records)
                 : cm->GetNextContextInCurrent(&c.code, name, formula, &c.flags, &c.records);
  return first ? cm->GetFirstContext(&c.code, name, formula, &c.flags, &c.records)
               : cm->GetNextContext(&c.code, name, formula, &c.flags, &c.records);
}

HRESULT Contexts(IKSContextManager* cm, std::vector<ContextItem>* out, bool inCurrent) {
  if (!cm) {
    // The vector is emptied even on this early return, so a reused one does not show items of an
    // earlier snapshot.
    if (out) out->clear();
    return E_POINTER;
  }
  return Walk(
      out, [&](ContextItem& c) { return ReadContext(cm, c, true, inCurrent); },
      [&](ContextItem& c) { return ReadContext(cm, c, false, inCurrent); });
}

template <class T>
T Thrown(HRESULT hr, T&& items, const char* file, int line) {
  // Tests for S_OK rather than FAILED, so a partial snapshot that ended with a success code is
  // also raised.
  if (hr != S_OK) throw ServerError(hr, {}, file, line);
  return std::move(items);
}

}  // namespace

HRESULT SnapshotValues(IKSVariable* variable, std::vector<ValueItem>* out) {
  if (!variable) {
    if (out) out->clear();
    return E_POINTER;
  }
  return Walk(
      out,
      [&](ValueItem& v) { return variable->GetFirstValue(&v.code, v.value.GetAddress(), v.formula.GetAddress()); },
      [&](ValueItem& v) { return variable->GetNextValue(&v.code, v.value.GetAddress(), v.formula.GetAddress()); });
}

HRESULT SnapshotMatrices(IKSDataset* dataset, std::vector<ComPtr<IKSMatrix>>* out) {
  if (!dataset) {
    if (out) out->clear();
    return E_POINTER;
  }
  return Walk(
      out, [&](ComPtr<IKSMatrix>& m) { return NonNull(dataset->GetFirstMatrix(m.Put()), m); },
      [&](ComPtr<IKSMatrix>& m) { return NonNull(dataset->GetNextMatrix(m.Put()), m); });
}

HRESULT SnapshotVariables(IKSMatrix* matrix, std::vector<ComPtr<IKSVariable>>* out) {
  if (!matrix) {
    if (out) out->clear();
    return E_POINTER;
  }
  return Walk(
      out, [&](ComPtr<IKSVariable>& v) { return NonNull(matrix->GetFirstVariable(v.Put()), v); },
      [&](ComPtr<IKSVariable>& v) { return NonNull(matrix->GetNextVariable(v.Put()), v); });
}

HRESULT SnapshotContexts(IKSContextManager* contexts, std::vector<ContextItem>* out) {
  return Contexts(contexts, out, false);
}

HRESULT SnapshotContextsInCurrent(IKSContextManager* contexts, std::vector<ContextItem>* out) {
  return Contexts(contexts, out, true);
}

std::vector<ValueItem> ListValues(IKSVariable* variable) {
  std::vector<ValueItem> items;
  // std::move only forms a reference here; the vector is moved inside Thrown, after the snapshot
  // has filled it. The order in which the two arguments are evaluated therefore does not matter.
  return Thrown(SnapshotValues(variable, &items), std::move(items), __FILE__, __LINE__);
}

std::vector<ComPtr<IKSMatrix>> ListMatrices(IKSDataset* dataset) {
  std::vector<ComPtr<IKSMatrix>> items;
  return Thrown(SnapshotMatrices(dataset, &items), std::move(items), __FILE__, __LINE__);
}

std::vector<ComPtr<IKSVariable>> ListVariables(IKSMatrix* matrix) {
  std::vector<ComPtr<IKSVariable>> items;
  return Thrown(SnapshotVariables(matrix, &items), std::move(items), __FILE__, __LINE__);
}

std::vector<ContextItem> ListContexts(IKSContextManager* contexts) {
  std::vector<ContextItem> items;
  return Thrown(SnapshotContexts(contexts, &items), std::move(items), __FILE__, __LINE__);
}

std::vector<ContextItem> ListContextsInCurrent(IKSContextManager* contexts) {
  std::vector<ContextItem> items;
  return Thrown(SnapshotContextsInCurrent(contexts, &items), std::move(items), __FILE__, __LINE__);
}

}  // namespace ks_client
