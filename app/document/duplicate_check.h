// The check of a register for duplicate cards (the same person entered twice)
// and for cards sharing a registration number, with its log
// "<register>_Doubles.log" beside the register.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "com/unknown.h"
#include "files/replacement_file.h"
#include "ks_interfaces/ks_interfaces.h"

namespace document {

// The latest card before card `n` (1-based) of matrix 1 with the same birth
// date, surname, name and patronymic; 0 when there is none, when n is 1 or
// beyond the last card, or when all four of card n's fields are empty (such
// cards say nothing about who the patient is and are never paired).
com::LONG FindEqualCard(IKSMatrix* cards, com::LONG n);

// For every card i (index 0 unused) what FindEqualCard(cards, i) gives, found
// in one pass over the cards. `step` (may be empty) is called once per card
// and stops the search when it returns false; the result is then empty.
std::vector<com::LONG> FindEqualCards(IKSMatrix* cards, const std::function<bool()>& step = {});

// For every card j (index 0 unused) the first later card whose registration
// number (variable 5) is equal, 0 when none; two cards without a number share
// the empty number. Same `step` as above.
std::vector<com::LONG> FindSharedNumbers(IKSMatrix* cards, const std::function<bool()>& step = {});

// "<path without its last 3 characters>_Doubles.log".
std::string DoublesLogPath(const std::string& registerPath);

// The log line of a card (UTF-8): the registration number and a space, then
// the surname, name, patronymic and institution name, each that is not empty
// followed by a space.
std::string CardLogLine(IKSMatrix* cards, com::LONG index);

// The log: code page 1251, lines ended by CR LF. Its text goes, as it grows,
// to a new file beside `path` (made when its first part is written), so that
// a long log is never held in memory nor written at once at the end; Finish
// puts that file in place of the old log (files::ReplacementFile: the old
// log's mode kept, a new one gets the user's, a link written through). Given
// `mode`, the log gets that mode instead and replaces whatever log its folder
// lets this user replace: the log of a register in a shared folder takes the
// register's mode, so that whoever may write the register may write its log
// too, whichever account wrote the log last. A log left without Finish (a
// failure of the check) takes its new file away and leaves any earlier log
// as it was.
//
// A log is written by sections (the duplicate cards, the cards sharing a
// number): a check stopped in the middle of a section writes the sections
// finished before it (FinishSections), never a part of one; stopped in the
// first, it writes no new log and any earlier log stays whole.
class DoublesLog {
 public:
  explicit DoublesLog(std::string path, std::optional<unsigned> mode = std::nullopt);
  ~DoublesLog();
  DoublesLog(const DoublesLog&) = delete;
  DoublesLog& operator=(const DoublesLog&) = delete;

  void BeginDuplicates();
  void BeginSharedNumbers();
  void AddPair(const std::string& earlierLine, const std::string& laterLine);
  void DuplicatesTotal(unsigned pairs);  // without a line end
  bool Empty() const { return size_ == 0; }
  // The section being written is whole: a stop after this keeps it.
  void EndSection() { finished_ = size_; }

  // Writes what is left and renames the new file over the old log, so a
  // failed write leaves any earlier log as it was; an empty log leaves it
  // too. 0, or the errno of the failure. Given `step` (false when the user
  // asked to stop), the flush and the rename run on a thread of their own
  // while step() is called every 50 ms (files::WaitForCommit);
  // a stop before the rename leaves the earlier log, sets *stopped and
  // calls `onStop`, then waits for the thread to take the new file away,
  // so that nothing of it stays beside the register.
  int Finish(const std::function<bool()>& step = {}, bool* stopped = nullptr,
             const std::function<void()>& onStop = {});
  // After a Finish that put the log in place: the errno of a failed flush
  // of its folder (written, not yet safe on the disk), else 0.
  int NotSafe() const { return notSafe_; }
  // As Finish, with only the sections ended before (EndSection): the one
  // being written is dropped; without any, no log is written at all.
  int FinishSections();

 private:
  void Line(const std::string& utf8);
  void Append(const std::string& bytes);
  // Writes the text gathered so far to the new file.
  void Flush();
  void Discard();

  std::string path_;
  std::optional<unsigned> mode_;
  files::ReplacementFile file_;  // the new log, put in place by Finish
  std::string pending_;
  std::size_t size_ = 0;
  std::size_t written_ = 0;  // to the new file
  std::size_t finished_ = 0;  // of the whole sections
  int error_ = 0;
  int notSafe_ = 0;
};

// What the check needs from the document and the windows.
class DuplicateCheckHost {
 public:
  virtual ~DuplicateCheckHost() = default;
  // One step of progress; false when the user asked to stop.
  virtual bool Step() = 0;
  // The end of a phase: the input that came is read at once (a key pressed
  // after the phase's last look at the keys counts for it); false when the
  // user asked to stop.
  virtual bool Settle() { return true; }
  // Starts a phase over `count` steps: 0 the search for duplicate cards (a
  // step per card), 2 the pairs found, folded when the user agreed to delete
  // the duplicates, else only logged (a step per pair), 1 the registration
  // numbers (a step per card), then 4 the cards sharing a number (a step per
  // card logged). 3: a long operation of the data server within
  // the fold (readying its shared entries before the first pair, removing
  // the entries it released and the duplicates after the last one), a
  // phase per operation, a step per step of the server.
  virtual void BeginPhase(int phase, com::LONG count) = 0;
  // A long operation of the data server begins within the fold (its
  // PROCESS_FLAG); its phase 3 follows. Nothing to do for most hosts.
  virtual void ServerOperation(com::LONG processFlag) { (void)processFlag; }
  // Whether to merge and delete the duplicates (`count` cards to delete).
  virtual bool AskDeleteDuplicates(unsigned count) = 0;
  // The check stops on the user's stop: called once the stop holds, before
  // what the check undoes or writes after it. `duplicatesRemoved`: the
  // duplicate cards were removed before the stop (it came in the numbers'
  // phase or while the log was put in place), so that the stop can be told
  // with what it left.
  virtual void Stopped(bool duplicatesRemoved) { (void)duplicatesRemoved; }
  // Merges the data of card `from` into card `into` (which keeps it).
  virtual void MergeCards(com::LONG from, com::LONG into) = 0;
  // `count` cards share their number with a later card.
  virtual void ReportSharedNumbers(unsigned count) = 0;
  // The log could not be written.
  virtual void ReportLogFailure(const std::string& path, int error) = 0;
  // The log is written, but the system did not confirm that it is safe on
  // the disk (`error`: why the folder's flush failed).
  virtual void ReportLogNotSafe(const std::string& path, int error) { (void)path, (void)error; }
};

struct DuplicateCheckResult {
  // Stopped by the user: in a search, or between two pairs of the fold or
  // of the log, or in the fold's server work before its first pair or after
  // its last one (the pairs before are folded, no card is removed, the log
  // of the section stopped is not written, and the cards sharing a number
  // are not reported). A stop while the server removes the duplicates takes
  // effect when the removal has ended: `deleted` then holds them and the
  // log of the duplicate cards is written.
  bool aborted = false;
  std::vector<com::LONG> deleted;  // descending
  unsigned sharedNumbers = 0;
  int logError = 0;
};

// Runs the whole check on the register's matrix 1. The duplicates (after
// their merges) go in one removal of the data server, with their yearly
// records; the matrix keeps its variables, contexts and current combination.
// The data server's progress events of the register's dataset go to the
// host (phase 3) while the check's long server calls run.
// Server failures throw ks_client::ServerError; a merge that throws stops the
// check before anything is removed. `logMode` is the log's (DoublesLog).
DuplicateCheckResult CheckDuplicates(IKSMatrix* cards, const std::string& logPath, DuplicateCheckHost& host,
                                     std::optional<unsigned> logMode = std::nullopt);

}  // namespace document
