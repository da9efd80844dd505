/*
 * Moves the flags of a stop (requested, told, deferred) as commands, phases and keys come, and
 * calls the server's hook from whichever comes second, the key or the operation.
 */
#include "toolkit/command_stop.h"

#include <utility>

namespace toolkit {

void CommandStop::begin(bool adopt) {
  if (adopt) return;
  requested_ = false;
  told_ = false;
  deferred_ = false;
}

void CommandStop::phaseBegins(bool insideCommand) {
  if (!insideCommand || told_) {
    requested_ = false;
    told_ = false;
  }
}

void CommandStop::keyPressed(bool insideCommand) {
  if (noStop_) {
    // Inside a command the key waits for a phase that may be stopped.
    if (insideCommand) deferred_ = true;
    return;
  }
  if (!requested_) told_ = false;
  requested_ = true;
  if (serverAbortable_ && serverAbort_) {
    // Marked before the hook runs, so that code the hook reaches already finds the stop told.
    told_ = true;
    serverAbort_();
  }
}

void CommandStop::endNoStop(bool previous) {
  noStop_ = previous;
  // With nested scopes the inner end gives back true, so a waiting key stands only at the
  // outermost end.
  if (!noStop_ && deferred_) {
    deferred_ = false;
    keyPressed(true);
  }
}

CommandStop::ServerState CommandStop::beginServerAbortable(std::function<void()> hook) {
  ServerState previous{serverAbortable_, std::move(serverAbort_)};
  serverAbortable_ = true;
  serverAbort_ = std::move(hook);
  if (requested_ && serverAbort_) {
    told_ = true;
    serverAbort_();
  }
  return previous;
}

void CommandStop::endServerAbortable(ServerState previous) {
  serverAbortable_ = previous.abortable;
  serverAbort_ = std::move(previous.hook);
}

}  // namespace toolkit
