// PrintJobState: the states of one print of a page and the moves between
// them, apart from the engine and the widgets.
//
// A print lays the page out in steps in its renderer, then gives it to the
// web engine, which prints the whole page and cannot be stopped in the
// middle, then (to a PDF) writes the file. While the engine has the page,
// the page must stay: a page deleted under a running print brings the
// engine down. So a print stopped, or a page dropped, while the engine
// prints it is not over for the page: it waits for the engine's answer,
// which is then thrown away, and only then is the print layout undone or
// the page deleted. The end of the page's renderer while the engine prints
// it ends the print, but the engine never answers then and a page deleted
// after it still brings the engine down: that page is kept for good.
//
//   LayingOut --engineStarted--> InEngine --engineAnswered--> Answered
//   Answered --writing--> Writing --ended--> Done;  Answered --ended--> Done
//   LayingOut, Answered, Writing --stop--> Stopped
//   InEngine --stop--> StoppedInEngine
//   LayingOut --pageDropped--> PageGone
//   InEngine, StoppedInEngine --pageDropped--> DroppedInEngine
//   StoppedInEngine --engineAnswered--> Stopped (the layout undone)
//   DroppedInEngine --engineAnswered--> PageGone (the page deleted)
//   LayingOut --rendererEnded--> RendererGone
//   InEngine, StoppedInEngine, DroppedInEngine --rendererEnded-->
//       RendererGoneInEngine (the page kept, also once dropped)
//   RendererGoneInEngine --engineAnswered--> RendererGone
//
// Any other move leaves the state as it is.
#pragma once

namespace toolkit {

class PrintJobState {
 public:
  enum class State {
    LayingOut,        // the page is laid out for the print, step by step
    InEngine,         // the engine prints the page; the print waits for it
    StoppedInEngine,  // stopped while the engine prints; its answer is thrown away
    DroppedInEngine,  // the page left the view while the engine prints it
    Answered,         // the engine answered (ok() says how)
    Writing,          // the file of the print is written
    Done,             // printed, or failed after the engine's answer
    Stopped,          // stopped; nothing printed (the layout to be undone)
    PageGone,         // the page went before the print was done
    RendererGoneInEngine,  // the renderer ended while the engine printed: the page is never deleted
    RendererGone,     // the page's renderer ended; nothing more comes from it
  };
  // What becomes of the page after a move.
  enum class PageAction {
    Keep,        // nothing to do
    UndoLayout,  // the print layout of a stopped print is removed from the page
    Delete,      // the page, which the view no longer holds, may go
  };

  State state() const { return state_; }
  // The engine's answer: a print, or a PDF, was made.
  bool ok() const { return ok_; }
  // The engine has the page: it must not be deleted.
  bool engineHoldsPage() const;
  // A print of the page is under way: the engine takes one at a time.
  // (Not one whose renderer ended: nothing more comes from that page.)
  bool busy() const;
  // The print is over for the view: stopped, failed, printed, page gone.
  bool over() const { return !busy(); }

  void engineStarted();
  void stop();
  PageAction pageDropped();
  void rendererEnded();
  PageAction engineAnswered(bool ok);
  void writing();
  void ended();

 private:
  State state_ = State::LayingOut;
  bool ok_ = false;
};

const char* PrintJobStateName(PrintJobState::State state);

}  // namespace toolkit
