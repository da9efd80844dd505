/*
 * Keeps distinct listener pointers without owning them, and sends each hint over a copy of the
 * list.
 */
#include "toolkit/view_hints.h"

#include <algorithm>

namespace toolkit {

void ViewHintHub::add(ViewHintListener* listener) {
  if (listener && !contains(listener)) listeners_.push_back(listener);
}

void ViewHintHub::remove(ViewHintListener* listener) {
  // A pointer that was not added leaves the list unchanged.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

bool ViewHintHub::contains(ViewHintListener* listener) const {
  return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void ViewHintHub::send(unsigned hint, ViewHintListener* sender) {
  const std::vector<ViewHintListener*> snapshot = listeners_;
  for (ViewHintListener* l : snapshot) {
    // An earlier callback may have removed and destroyed l; contains() compares only addresses, so
    // l is not dereferenced first.
    if (l == sender || !contains(l)) continue;
    l->onViewHint(sender, hint);
  }
}

}  // namespace toolkit
