// How IKSDataset::Save writes a register file (dataset_save.cpp).
//
// States, each with the call that leaves it:
//
//   Step0 checked     name normalised, no other dataset of the session has it;
//     | the new file made beside the target (files::ReplacementFile: links
//     | followed, a folder, a non-regular or read-only target refused, dead
//     | temporary files of earlier saves of the target removed), mode 0600
//     | and locked while written, under a hidden temporary name; a save over
//     | a file the dataset loaded or saved (known by its name or by its
//     | identity) that another program changed or replaced since the
//     | dataset loaded or last saved it refused (KS_E_FILE_CHANGED) unless
//     | SaveWith asks to replace it
//     | GetWorkStorage (an empty work copy when there is none)
//   Step1 work open
//     | SaveAll: every changed object writes its streams into the work copy;
//     | each rewritten stream is cut at its new length; "property" and
//     | "templates" are destroyed when their flag bits are clear;
//     | PF_SAVE progress, abortable after each matrix
//   Step2 work written                                    [point save.after-streams]
//     | StgCreateDocfileIn the new file
//   Step3 temp created
//     | IStorage::CopyTo from the work copy
//   Step4 temp filled                                     [point save.before-flush]
//     | Commit to the system's cache; the temp stays open
//   Step5 temp written                                    [point save.before-rename]
//     | on a thread of its own (files::BackgroundCommit), while the save
//     | steps on by the time and reads an abort (an abort before the rename
//     | ends the save at once; the thread's flush returns by itself): the
//     | temp's data flushed to disk, then ReplacementFile::Commit: mode of the
//     | old target (a new target: 0666 less the umask, as any new file), the
//     | version of a known file checked again under the target's lock
//     | (changed meanwhile: KS_E_FILE_CHANGED), rename over the target,
//     | fsync of the directory (tried again; once renamed, its failure is no
//     | failure of the save: KS_S_NOT_CONFIRMED)
//   Step6 replaced: the target is the source file name and its version the
//         one put in place (under every name it is known by), marks
//         cleared, S_OK
//
// Invariants:
//   I1 The target file is not touched before the rename of Step5 -> Step6: a
//      failure or abort anywhere before leaves it byte for byte as it was; an
//      abort once the rename has begun is not honoured.
//   I2 After the rename the target is the complete new file, already on disk.
//   I3 Every failure returns a failure code (never S_FALSE or another
//      success code; KS_S_NOT_CONFIRMED is a save done); the temporary file
//      is removed on every failure path.
//      The temporary file is held open (and so locked) until its rename. A
//      crash may leave it beside the target; the target being complete, the
//      next load or save of that target removes such leftovers that no live
//      process holds (files::RemoveDeadTempsBeside).
//   I4 No stream of the saved file carries bytes of an older, longer
//      content, and "property" / "templates" exist only with their flag bits
//      (deleted data and old passwords do not survive a save).
//   I5 The work copy keeps what SaveAll wrote, and the dataset stays marked
//      modified until Step6, so the next save after a failure writes a
//      complete file again.
//
// Failure points (files::failure_points) fail the save with STG_E_WRITEFAULT
// at the marked states; tests arm them and check I1, I3 and I5.
#pragma once

namespace tessel::save_points {
// The steps of a save after those of its matrices (and two closing ones):
// the copy into the new file, by the bytes copied, then its flush and
// rename, by the time (the first before the flush begins; on a disk that
// takes longer than they last, more steps follow, one every 50 ms,
// until the flush ends).
inline constexpr long kCopySteps = 200;
inline constexpr long kFlushSteps = 200;
inline constexpr char kAfterStreams[] = "save.after-streams";
inline constexpr char kBeforeFlush[] = "save.before-flush";
inline constexpr char kBeforeRename[] = "save.before-rename";
}  // namespace tessel::save_points
