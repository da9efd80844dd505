// The one decision behind every write of a register file
// (RegisterDocument::writeFile): what the program does, given the kind of
// write, what the target's owner mark says, whether the register is open
// for reading only, whether the folder lets this account replace the file,
// and what the data server found of the file's version. A pure function:
// the document gathers the facts, asks it, and asks the user only what its
// outcome says to ask.
//
// The rules, first match:
//  1. The register's own file of a register open for reading only (another
//     program had it, or the user chose so at the open) is never written,
//     whatever its mark says now: "Сохранить" offers another file, the
//     autosave writes nothing, any other write is refused.
//  2. A file another program has open is not written, likewise.
//  3. A file the folder does not let this account replace (another
//     account's, in a folder with the sticky bit) is not written, likewise:
//     the reason is known before anything is written.
//  4. A file whose mark cannot be judged is written only when the user says
//     so (asked now, or for the register's own file at its open); the
//     autosave never asks.
//  5. A file that another program changed since this one loaded or last
//     saved it is replaced only when the user says so, in the version the
//     user was asked about; the autosave tells it once and writes nothing.
//  6. Otherwise the file is written.
#pragma once

#include "document/register_document.h"

namespace shell {

// What the owner mark of a write's target says.
enum class TargetMark {
  kOwn,       // this program's mark of the register's file
  kFree,      // no program has the file: this program's mark is made for the write
  kNone,      // no mark is there and none can be made here (the folder refuses new files): the write tells its
              // own failure
  kHeld,      // another program that runs has the file
  kUnjudged,  // a mark is there that cannot be read, judged or replaced
};

// What the data server found of the target's version.
enum class TargetVersion {
  kExpected,  // as loaded or last saved (or not asked yet)
  kChanged,   // another program changed or replaced it since (KS_E_FILE_CHANGED)
};

struct WriteFacts {
  FileWrite kind = FileWrite::Save;
  // The target is the register's own file (its links and name made
  // canonical).
  bool registersFile = false;
  // The register is open for reading only.
  bool readOnly = false;
  TargetMark mark = TargetMark::kFree;
  // The user chose at the register's open to write its file although its
  // mark could not be judged.
  bool unjudgedAccepted = false;
  // The folder lets this account replace the target (no sticky bit keeps
  // another account's file).
  bool replaceable = true;
  TargetVersion version = TargetVersion::kExpected;
};

enum class WriteOutcome {
  kWrite,           // write it
  kAskUnjudged,     // ask whether to write a file whose mark cannot be judged; yes: write
  kOfferElsewhere,  // say why the register's file is not written and offer another file ("Сохранить как")
  kRefuse,          // say why the file is not written: another file must be chosen
  kSkip,            // write nothing, say nothing (the autosave)
  kAskReplace,      // ask whether to replace the version another program left
  kTellChanged,     // write nothing, tell once that another program changed the file (the autosave)
};

// Why a write is not done (with kOfferElsewhere, kRefuse and kSkip).
enum class WriteBlock {
  kNone,
  kReadOnly,        // rule 1
  kHeld,            // rule 2
  kNotReplaceable,  // rule 3
  kUnjudged,        // rule 4, the autosave
  kChanged,         // rule 5, the autosave
};

struct WriteDecision {
  WriteOutcome outcome = WriteOutcome::kWrite;
  WriteBlock block = WriteBlock::kNone;
  friend bool operator==(const WriteDecision&, const WriteDecision&) = default;
};

WriteDecision DecideWrite(const WriteFacts& facts);

}  // namespace shell
