/*
 * Moves one print from state to state: each call looks at the present state, takes the move that
 * fits it, and otherwise changes nothing, so late or repeated calls do no harm to the state.
 * Nothing here touches the page or the engine. Where the page's fate is at stake, the move returns
 * a PageAction, which the caller has to carry out.
 */
#include "toolkit/print_job_state.h"

namespace toolkit {

using State = PrintJobState::State;
using PageAction = PrintJobState::PageAction;

bool PrintJobState::engineHoldsPage() const {
  return state_ == State::InEngine || state_ == State::StoppedInEngine || state_ == State::DroppedInEngine ||
         state_ == State::RendererGoneInEngine;
}

// Differs from engineHoldsPage() in RendererGoneInEngine: the page is still held there, yet the
// print counts as over.
bool PrintJobState::busy() const {
  return state_ == State::LayingOut || state_ == State::InEngine || state_ == State::StoppedInEngine ||
         state_ == State::DroppedInEngine || state_ == State::Answered || state_ == State::Writing;
}

void PrintJobState::engineStarted() {
  if (state_ == State::LayingOut) state_ = State::InEngine;
}

void PrintJobState::stop() {
  switch (state_) {
    case State::LayingOut:
    case State::Answered:
    case State::Writing:
      state_ = State::Stopped;
      break;
    case State::InEngine:
      state_ = State::StoppedInEngine;
      break;
    // DroppedInEngine stays as it is, so a stop after a drop still ends in Delete, not UndoLayout.
    default:
      break;
  }
}

PageAction PrintJobState::pageDropped() {
  switch (state_) {
    case State::LayingOut:
      state_ = State::PageGone;
      return PageAction::Delete;
    case State::InEngine:
    case State::StoppedInEngine:
      state_ = State::DroppedInEngine;
      return PageAction::Keep;
    case State::DroppedInEngine:
    case State::RendererGoneInEngine:
      return PageAction::Keep;
    // Answered and Writing come here too: the page may go while the state stands, so writing() and
    // ended() still work afterwards.
    default:
      return PageAction::Delete;
  }
}

void PrintJobState::rendererEnded() {
  if (state_ == State::LayingOut) state_ = State::RendererGone;
  // After the line above, RendererGone is not a state that holds the page, so a print being laid
  // out does not move twice.
  if (engineHoldsPage()) state_ = State::RendererGoneInEngine;
}

PageAction PrintJobState::engineAnswered(bool ok) {
  switch (state_) {
    case State::InEngine:
      // Stored only here: an answer to a stopped or dropped print leaves ok() false.
      ok_ = ok;
      state_ = State::Answered;
      return PageAction::Keep;
    case State::StoppedInEngine:
      state_ = State::Stopped;
      return PageAction::UndoLayout;
    case State::DroppedInEngine:
      state_ = State::PageGone;
      return PageAction::Delete;
    case State::RendererGoneInEngine:
      state_ = State::RendererGone;
      return PageAction::Keep;
    default:
      return PageAction::Keep;
  }
}

void PrintJobState::writing() {
  if (state_ == State::Answered) state_ = State::Writing;
}

void PrintJobState::ended() {
  // A print stopped while writing stays Stopped when its end is reported.
  if (state_ == State::Answered || state_ == State::Writing) state_ = State::Done;
}

const char* PrintJobStateName(State state) {
  switch (state) {
    case State::LayingOut: return "LayingOut";
    case State::InEngine: return "InEngine";
    case State::StoppedInEngine: return "StoppedInEngine";
    case State::DroppedInEngine: return "DroppedInEngine";
    case State::Answered: return "Answered";
    case State::Writing: return "Writing";
    case State::Done: return "Done";
    case State::Stopped: return "Stopped";
    case State::PageGone: return "PageGone";
    case State::RendererGoneInEngine: return "RendererGoneInEngine";
    case State::RendererGone: return "RendererGone";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace toolkit
