// The one decision behind every write of a register file, as a table: each
// row the facts of a write and what the program does. Priorities show in
// rows whose facts meet two rules.
#include <gtest/gtest.h>

#include "document/write_decision.h"

using namespace shell;

namespace {

// One case of the table: the facts handed to DecideWrite and the decision it has to return. Block
// is part of the expectation, since different rules can lead to the same outcome.
struct Row {
  // Names the row in a failure message, so it should tell the row apart from its neighbours.
  const char* what;
  WriteFacts facts;
  WriteDecision expected;
};

// Named values for the bool parameters of Facts(). The compiler cannot tell one bool from another:
// kOwnFile and kReadOnly are both true, so swapped arguments would build and quietly test a
// different case.
constexpr bool kOwnFile = true, kOtherFile = false;
constexpr bool kReadOnly = true, kWritable = false;
// Goes into unjudgedAccepted. The rows that pass kAccepted all have an unjudged mark; with it a
// save goes through, while a copy is still expected to ask.
constexpr bool kAccepted = true, kNotAsked = false;
// Sticky is the false value here, because the fact it fills is called replaceable.
constexpr bool kReplaceable = true, kSticky = false;

// Builds the facts of one row. The defaults stand for the plain case (nothing accepted,
// replaceable, version as expected), so a short row differs only in what it names. To set the
// version, a row must also spell out the two arguments before it, as "save, changed" does.
WriteFacts Facts(FileWrite kind, bool registersFile, bool readOnly, TargetMark mark, bool accepted = kNotAsked,
                 bool replaceable = kReplaceable, TargetVersion version = TargetVersion::kExpected) {
  // The fields are set by name, so a change of their order in WriteFacts cannot shift a value into
  // the wrong one.
  WriteFacts f;
  f.kind = kind;
  f.registersFile = registersFile;
  f.readOnly = readOnly;
  f.mark = mark;
  f.unjudgedAccepted = accepted;
  f.replaceable = replaceable;
  f.version = version;
  return f;
}

constexpr auto kChanged = TargetVersion::kChanged;
constexpr auto kExpected = TargetVersion::kExpected;
// The expected answer of the rows where the write goes ahead at once. The rows that ask first also
// carry kNone; a block is expected where the write is skipped, refused, offered elsewhere or
// reported as changed.
const WriteDecision kWriteIt{WriteOutcome::kWrite, WriteBlock::kNone};

// For one and the same block the outcome follows the kind of write: with a held file, Save offers
// another place, SaveAs and Copy refuse, and Autosave skips without a question. The rows that meet
// two rules fix the order: read-only on the register's own file goes before held, unjudged and
// changed, held goes before not replaceable, and not replaceable goes before unjudged. A new rule
// needs a row for each rule it can meet.
const Row kRows[] = {
    // The register's own file, this program's.
    {"save", Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kOwn), kWriteIt},
    {"save, changed", Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kOwn, kNotAsked, kReplaceable, kChanged),
     {WriteOutcome::kAskReplace, WriteBlock::kNone}},
    {"autosave, changed",
     Facts(FileWrite::Autosave, kOwnFile, kWritable, TargetMark::kOwn, kNotAsked, kReplaceable, kChanged),
     {WriteOutcome::kTellChanged, WriteBlock::kChanged}},
    {"save, no mark can be made", Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kNone), kWriteIt},
    // Read-only: never the register's own file, whoever has it now.
    {"read-only, held", Facts(FileWrite::Save, kOwnFile, kReadOnly, TargetMark::kHeld),
     {WriteOutcome::kOfferElsewhere, WriteBlock::kReadOnly}},
    {"read-only, its holder gone", Facts(FileWrite::Save, kOwnFile, kReadOnly, TargetMark::kFree),
     {WriteOutcome::kOfferElsewhere, WriteBlock::kReadOnly}},
    {"read-only by the user's answer", Facts(FileWrite::Save, kOwnFile, kReadOnly, TargetMark::kUnjudged),
     {WriteOutcome::kOfferElsewhere, WriteBlock::kReadOnly}},
    {"read-only, changed", Facts(FileWrite::Save, kOwnFile, kReadOnly, TargetMark::kFree, kNotAsked, kReplaceable, kChanged),
     {WriteOutcome::kOfferElsewhere, WriteBlock::kReadOnly}},
    {"read-only, autosave", Facts(FileWrite::Autosave, kOwnFile, kReadOnly, TargetMark::kFree),
     {WriteOutcome::kSkip, WriteBlock::kReadOnly}},
    {"read-only, save as onto its own file", Facts(FileWrite::SaveAs, kOwnFile, kReadOnly, TargetMark::kFree),
     {WriteOutcome::kRefuse, WriteBlock::kReadOnly}},
    {"read-only, save as elsewhere", Facts(FileWrite::SaveAs, kOtherFile, kReadOnly, TargetMark::kFree), kWriteIt},
    {"read-only, a copy elsewhere", Facts(FileWrite::Copy, kOtherFile, kReadOnly, TargetMark::kFree), kWriteIt},
    // Another program has the file.
    {"held, save", Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kHeld),
     {WriteOutcome::kOfferElsewhere, WriteBlock::kHeld}},
    {"held, save as", Facts(FileWrite::SaveAs, kOtherFile, kWritable, TargetMark::kHeld),
     {WriteOutcome::kRefuse, WriteBlock::kHeld}},
    {"held, copy", Facts(FileWrite::Copy, kOtherFile, kWritable, TargetMark::kHeld),
     {WriteOutcome::kRefuse, WriteBlock::kHeld}},
    {"held, autosave", Facts(FileWrite::Autosave, kOwnFile, kWritable, TargetMark::kHeld),
     {WriteOutcome::kSkip, WriteBlock::kHeld}},
    {"held in a sticky folder: who has it first", Facts(FileWrite::SaveAs, kOtherFile, kWritable, TargetMark::kHeld,
                                                        kNotAsked, kSticky),
     {WriteOutcome::kRefuse, WriteBlock::kHeld}},
    // The folder lets only the file's owner replace it.
    {"sticky, save", Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kOwn, kNotAsked, kSticky),
     {WriteOutcome::kOfferElsewhere, WriteBlock::kNotReplaceable}},
    {"sticky, save as", Facts(FileWrite::SaveAs, kOtherFile, kWritable, TargetMark::kFree, kNotAsked, kSticky),
     {WriteOutcome::kRefuse, WriteBlock::kNotReplaceable}},
    {"sticky, autosave", Facts(FileWrite::Autosave, kOwnFile, kWritable, TargetMark::kOwn, kNotAsked, kSticky),
     {WriteOutcome::kSkip, WriteBlock::kNotReplaceable}},
    {"sticky, its mark not judged either",
     Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kUnjudged, kNotAsked, kSticky),
     {WriteOutcome::kOfferElsewhere, WriteBlock::kNotReplaceable}},
    // A mark that cannot be judged.
    {"unjudged, save as", Facts(FileWrite::SaveAs, kOtherFile, kWritable, TargetMark::kUnjudged),
     {WriteOutcome::kAskUnjudged, WriteBlock::kNone}},
    {"unjudged, save", Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kUnjudged),
     {WriteOutcome::kAskUnjudged, WriteBlock::kNone}},
    {"unjudged, written at the open by the user's word",
     Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kUnjudged, kAccepted), kWriteIt},
    {"unjudged, accepted, autosave", Facts(FileWrite::Autosave, kOwnFile, kWritable, TargetMark::kUnjudged, kAccepted),
     kWriteIt},
    {"unjudged, accepted, changed",
     Facts(FileWrite::Save, kOwnFile, kWritable, TargetMark::kUnjudged, kAccepted, kReplaceable, kChanged),
     {WriteOutcome::kAskReplace, WriteBlock::kNone}},
    {"unjudged, autosave", Facts(FileWrite::Autosave, kOwnFile, kWritable, TargetMark::kUnjudged),
     {WriteOutcome::kSkip, WriteBlock::kUnjudged}},
    {"unjudged, a copy (the open's answer is the register's only)",
     Facts(FileWrite::Copy, kOtherFile, kWritable, TargetMark::kUnjudged, kAccepted),
     {WriteOutcome::kAskUnjudged, WriteBlock::kNone}},
    // A file of no one's.
    {"save as elsewhere", Facts(FileWrite::SaveAs, kOtherFile, kWritable, TargetMark::kFree), kWriteIt},
    {"copy, changed", Facts(FileWrite::Copy, kOtherFile, kWritable, TargetMark::kFree, kNotAsked, kReplaceable, kChanged),
     {WriteOutcome::kAskReplace, WriteBlock::kNone}},
    {"copy", Facts(FileWrite::Copy, kOtherFile, kWritable, TargetMark::kFree, kNotAsked, kReplaceable, kExpected),
     kWriteIt},
};

}  // namespace

// Runs the whole table in one test. The checks are EXPECT, not ASSERT, so a failing row does not
// hide the rows after it.
TEST(WriteDecision, EveryRowOfTheTable) {
  for (const Row& row : kRows) {
    // Without this trace a failure would show the same two source lines for whichever row broke.
    SCOPED_TRACE(row.what);
    const WriteDecision got = DecideWrite(row.facts);
    // As ints, the two values appear in a failure message as the numbers of the enumerators.
    EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(row.expected.outcome));
    // Catches the right outcome given for the wrong reason: "read-only, held" and "held, save"
    // both expect kOfferElsewhere and differ only in kReadOnly against kHeld.
    EXPECT_EQ(static_cast<int>(got.block), static_cast<int>(row.expected.block));
  }
}
