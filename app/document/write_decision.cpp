/*
 * Turns the facts of one write into an outcome and a reason by testing them in a fixed order; the
 * first test that matches returns, so a later fact never overrides an earlier one.
 */
#include "document/write_decision.h"

namespace shell {

WriteDecision DecideWrite(const WriteFacts& f) {
  const bool autosave = f.kind == FileWrite::Autosave;
  // A write that may not be done: the autosave says nothing, "Сохранить"
  // offers another file, any other write is refused.
  auto blocked = [&](WriteBlock why) {
    if (autosave) return WriteDecision{WriteOutcome::kSkip, why};
    if (f.kind == FileWrite::Save) return WriteDecision{WriteOutcome::kOfferElsewhere, why};
    return WriteDecision{WriteOutcome::kRefuse, why};
  };
  if (f.readOnly && f.registersFile) return blocked(WriteBlock::kReadOnly);
  if (f.mark == TargetMark::kHeld) return blocked(WriteBlock::kHeld);
  if (!f.replaceable) return blocked(WriteBlock::kNotReplaceable);
  // An earlier acceptance does not cover a copy: with unjudgedAccepted set, a Copy onto the
  // register's own file still asks, while a Save goes on to the version test.
  if (f.mark == TargetMark::kUnjudged && !(f.unjudgedAccepted && f.registersFile && f.kind != FileWrite::Copy)) {
    if (autosave) return {WriteOutcome::kSkip, WriteBlock::kUnjudged};
    return {WriteOutcome::kAskUnjudged, WriteBlock::kNone};
  }
  if (f.version == TargetVersion::kChanged) {
    if (autosave) return {WriteOutcome::kTellChanged, WriteBlock::kChanged};
    return {WriteOutcome::kAskReplace, WriteBlock::kNone};
  }
  return {WriteOutcome::kWrite, WriteBlock::kNone};
}

}  // namespace shell
