/*
 * Finds a text in a variable's dictionary or adds it under a free code. FindOrAddText trims the
 * text and looks it up; on a miss it takes a code from FreeValueCode and tries to add the text,
 * starting further on when that code turns out to be in use. The result carries the HRESULT, the
 * code and whether the text was added.
 */
#include "card_entry/dictionary_text.h"

#include <algorithm>
#include <vector>

#include "com/unknown.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_value_codes.h"

namespace card_entry {

long FreeValueCode(IKSVariable* variable, long from) {
  if (!variable) return 0;
  if (from < 1) from = 1;
  ComPtr<IKSValueCodes> codes;
  if (variable->QueryInterface(IID_IKSValueCodes, reinterpret_cast<void**>(codes.Put())) == S_OK && codes) {
    com::LONG code = 0;
    return codes->GetFreeCode(from, &code) == S_OK ? code : 0;
  }
  // One walk: the codes come in ascending order.
  std::vector<ks_client::ValueItem> values;
  if (ks_client::SnapshotValues(variable, &values) != S_OK) return 0;
  // Steps over the run of taken codes: with 1, 2 and 4 taken, a start at 1 gives 3 and a start at
  // 4 gives 5.
  long free = from;
  for (const ks_client::ValueItem& v : values) {
    if (v.code < free) continue;
    if (v.code > free) break;
    ++free;
  }
  return free;
}

DictionaryText FindOrAddText(IKSVariable* variable, const QString& text, long firstCode) {
  DictionaryText out;
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || !variable) {
    out.hr = variable ? KS_S_EMPTY_ARGUMENT : KS_E_NULL_POINTER;
    return out;
  }
  const _variant_t value = ks_client::Text(trimmed.toStdU16String());
  com::LONG found = 0;
  out.hr = variable->FindValue(value, &found);
  if (out.hr != S_OK) return out;
  if (found > 0) {
    out.code = found;
    return out;
  }
  long from = firstCode;
  com::LONG count = 0;
  variable->GetValuesCount(&count);
  // Each refusal moves the start past a taken code, so the dictionary's
  // size bounds the retries.
  for (long tries = 0; tries <= count; ++tries) {
    com::LONG code = FreeValueCode(variable, from);
    if (code <= 0) {
      out.hr = E_FAIL;
      return out;
    }
    // AddValue gets the address of code, so the code tried is kept apart for the next start.
    const long tried = code;
    out.hr = variable->AddValue(value, &code);
    if (out.hr == KS_S_CODE_IN_USE) {
      from = tried + 1;
      continue;
    }
    if (out.hr == S_OK) out.added = true;
    // A text reported as existing still hands back a code, with added left false.
    if (out.hr == S_OK || out.hr == KS_S_VALUE_EXISTS) out.code = code;
    return out;
  }
  return out;
}

}  // namespace card_entry
