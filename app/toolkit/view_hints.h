// ViewHintHub: tells the views of the program what changed.
//
// A change is a set of hint bits (the shell's ViewHint values). send() calls
// every registered listener except the sender, in the order of registration,
// so the view that made a change does not hear about it again. Listeners
// that register or unregister during a send take effect for the next send;
// one that is removed during a send is not called afterwards.
//
// Single-threaded: UI thread only.
#pragma once

#include <vector>

namespace toolkit {

class ViewHintListener {
 public:
  virtual ~ViewHintListener() = default;
  // sender is the listener that made the change, or null.
  virtual void onViewHint(ViewHintListener* sender, unsigned hint) = 0;
};

class ViewHintHub {
 public:
  void add(ViewHintListener* listener);
  void remove(ViewHintListener* listener);
  void send(unsigned hint, ViewHintListener* sender = nullptr);
  bool contains(ViewHintListener* listener) const;

 private:
  std::vector<ViewHintListener*> listeners_;
};

}  // namespace toolkit
