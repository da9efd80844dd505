// CommandStop: the user's stop (Ctrl+Break, Ctrl+Pause, a Cancel) of one
// command, from its start to its end, as every phase of the command reads
// it: the load, the merge, the check, a question, the fold, the recount, a
// save, a print and every wait among them.
//
// The rules:
// - A command begins with no stop (begin). A command started by an
//   operation that runs without a command of its own belongs to that
//   operation, and keeps its stop (begin with adopt).
// - A stop key stands for the command until a phase is told of it
//   (take(), serverRequested() answering true). It stays across the
//   command's phases: a phase that begins later (phaseBegins) finds it, so a
//   key pressed between two phases, or read by a phase that no longer asked
//   for it, stops the next phase that may be stopped. A stop a phase was
//   told of is spent: the next phase's beginning clears it, so that what the
//   command does after a stop (loading a register again, say) runs.
// - A key pressed while a phase may not be stopped (NoStop) waits for the end
//   of that phase and then stands.
// - A server operation that may be stopped (ServerAbortable) is stopped at
//   once when a key stands or comes.
// - Outside a command a phase that begins clears the stop.
// - The stop stays set after the command, so a caller can ask after its
//   operation has returned; the next command's beginning clears it.
//
// Without Qt, single-threaded: UI thread only. ProgressController holds the
// stop of the command running and reads the keys into it.
#pragma once

#include <functional>
#include <utility>

namespace toolkit {

class CommandStop {
 public:
  // A command begins (`adopt`: inside an operation without a command of its
  // own, whose stop it keeps).
  void begin(bool adopt);
  // The command has ended: a key waiting for a later phase goes with it.
  void end() { deferred_ = false; }
  // A phase's range begins, inside a command or not (see above).
  void phaseBegins(bool insideCommand);
  // A stop key, or a Cancel.
  void keyPressed(bool insideCommand);

  // Whether a stop stands, without telling anyone of it.
  bool pending() const { return requested_; }
  // Whether a stop stands, or waits for a phase that may be stopped, that
  // no phase was told of.
  bool untold() const { return (requested_ && !told_) || deferred_; }
  // Whether a stop stands; answering true tells the caller of it.
  bool take() {
    if (requested_) told_ = true;
    return requested_;
  }
  // Whether a stop stands while a server operation may be stopped; true
  // tells the caller (the server's event sink, which then stops the
  // operation).
  bool serverRequested() {
    if (!requested_ || !serverAbortable_) return false;
    told_ = true;
    return true;
  }

  // A phase that may not be stopped begins; its end (endNoStop with what
  // beginNoStop answered) lets a key pressed meanwhile stand.
  bool beginNoStop() { return std::exchange(noStop_, true); }
  void endNoStop(bool previous);
  bool noStop() const { return noStop_; }

  // A server operation that may be stopped begins: `hook` (may be empty)
  // stops it; a stop that stands stops it at once. The end gives back what
  // the beginning took.
  struct ServerState {
    bool abortable = false;
    std::function<void()> hook;
  };
  ServerState beginServerAbortable(std::function<void()> hook);
  void endServerAbortable(ServerState previous);
  bool serverAbortable() const { return serverAbortable_; }

 private:
  bool requested_ = false;
  // A phase was told of the stop (take(), serverRequested()).
  bool told_ = false;
  // A key read while a phase could not be stopped, for the next that can.
  bool deferred_ = false;
  bool noStop_ = false;
  bool serverAbortable_ = false;
  std::function<void()> serverAbort_;
};

}  // namespace toolkit
