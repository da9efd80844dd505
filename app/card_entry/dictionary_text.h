// A typed text for a single-choice text indicator (a surname, a doctor's
// name): its code in the indicator's dictionary, the text being added under
// the first free code from 100 up when the dictionary lacks it.
//
// The free code comes from the server's ordered codes (IKSValueCodes) at
// once, or, from a server without that interface, from one walk over the
// values; AddValue is then called once. Should the code be taken after all,
// the search goes on above it; any other answer of AddValue ends it. An
// empty text is never offered to the dictionary. UI thread only.
#pragma once

#include <QString>

#include "com/hresult.h"
#include "ks_interfaces/ks_variable.h"

namespace card_entry {

// The first code of the card grids' own values.
constexpr long kFirstTypedValueCode = 100;

struct DictionaryText {
  HRESULT hr = S_OK;  // the lookup's or AddValue's answer
  long code = 0;      // the text's code; 0 when there is none
  bool added = false; // the text was new and is in the dictionary now
};

// `text` is trimmed first; an empty one gives KS_S_EMPTY_ARGUMENT and code 0.
DictionaryText FindOrAddText(IKSVariable* variable, const QString& text, long firstCode = kFirstTypedValueCode);

// The smallest code >= from that the dictionary does not use (0 on failure).
long FreeValueCode(IKSVariable* variable, long from);

}  // namespace card_entry
