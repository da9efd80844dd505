// CBlockWindow: the cells of one variable in memory and their stream "data"
// (with "ind" and the temporary "newdata") in the variable's storage
// element. Layouts of the streams: variable_storage.h.
//
// What it holds
//   - the record count N, the block size B and the cell type of its owner;
//   - in memory either every record (the whole mode: B = 0, an owner that
//     keeps all records such as a computed variable, or for the length of
//     an operation over every record) or one window of records F .. L that
//     starts at a block start F = k * B + 1;
//   - where the window's records stand in "data" (bytes and count), the
//     offsets of the stored blocks of variable-record data, and the end of
//     the last stored record, as far as they are known;
//   - the storage element, opened on demand through the source its owner
//     gives and released by ReleaseStorage;
//   - read-only copies of stored cells for readers past the window (blocks
//     read by Peek, or every record for EnsureWholeCopy), kept in a pool
//     whose byte budget all variables of the dataset share
//     (block_copies.h), dropped by anything that may change "data", the
//     record numbers or the storage element.
//
//   data:  [ records 1 .. F-1 ][ stored window ][ records after the window ]
//          0                   storedStart     storedEnd                recordsEnd
//
// Its rules (the contract)
//   W1 While Modified() is false, "data" holds every record in order (the
//      cells in memory equal their stored records). Every change of a cell
//      goes through MarkModified.
//   W2 With blocks and variable records the offsets of the stored blocks
//      (entry k: record k * B + 1) describe "data" whenever they are known;
//      a window is only made after they are. An "ind" read from a file is
//      taken only when it gives the block starts that stepping over the
//      records gives (CheckStored at load; otherwise rebuilt).
//   W3 A write never destroys "data" before its replacement is complete: a
//      rewrite that moves bytes builds "newdata" and renames it; on any
//      failure the old "data" stays and "newdata" goes.
//   W4 Every rewritten stream is cut at its new length.
//   W5 Reaching a record outside the window first writes a modified window,
//      then loads the block of the record. A window may hold more than B
//      records (inserted ones) or fewer (removed ones) until it is written;
//      a write that keeps its byte length writes in place, the last block is
//      written in place with "data" cut behind it, any other write goes
//      through "newdata".
//   W6 The writer refuses (format error) block boundaries that are not
//      ascending or that pass the start of the next stored block: damage of
//      "data" never turns into a rewritten "ind" that lies.
//   W7 Stored data are untrusted: every record is checked against the bytes
//      left as it is read or stepped over; nothing is sized by an unchecked
//      count. CheckStored steps over every stored record without keeping it,
//      so that damage anywhere is found at load.
//
// Failures throw _com_error (format errors as CFormatError); after a
// failure the window may have been dropped but W1 and W3 hold. Single
// threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cells/column.h"
#include "formula/formula_host.h"
#include "storage/storage.h"
#include "variables/block_copies.h"

namespace tessel {

class CBlockWindow {
 public:
  // Gives the owner's storage element, opened or created (throws when the
  // owner has none, for example without a dataset).
  using StorageSource = std::function<ComPtr<IStorage>()>;
  // Gives the pool (and its budget) that the copies of blocks read past the
  // window are kept in: the dataset's, shared by all its variables. Null, or
  // no source, gives the window a pool of its own of kOwnCopiesBudget bytes.
  using CopiesSource = std::function<std::shared_ptr<CBlockCopies>()>;

  CBlockWindow() = default;
  CBlockWindow(CBlockWindow&&) noexcept = default;
  CBlockWindow& operator=(CBlockWindow&&) noexcept = default;

  // --- Set-up ---
  void SetStorageSource(StorageSource source) { source_ = std::move(source); }
  void SetCopiesSource(CopiesSource source) {
    held_.reset();
    copiesSource_ = std::move(source);
  }
  // The cell type of the records (column.h); 0 for a type without cells.
  void SetCellType(LONG cellType) { cellType_ = cellType; }
  LONG CellType() const { return cellType_; }
  // Whether every record stays in memory whatever the block size (a
  // computed variable).
  void SetKeepAll(bool keepAll) { keepAll_ = keepAll; }
  // Starts over on stored data of `records` records laid out for `blockSize`
  // (nothing in memory, nothing modified). `storage` may be null.
  void Reset(LONG records, LONG blockSize, ComPtr<IStorage> storage);
  // Takes `column` as every record (the records after a change of the cell
  // type), modified; outside the whole mode the records go back into "data"
  // in blocks when the window is next written.
  void Adopt(std::unique_ptr<CColumn> column);
  // Replaces the cells in memory by as many others (whole mode, during an
  // operation over every record), modified.
  void Replace(std::unique_ptr<CColumn> column);
  // Drops what is in memory and what is known of "ind" (after the type
  // changed without records).
  void Forget();

  // --- State ---
  LONG Records() const { return records_; }
  LONG BlockSize() const { return blockSize_; }
  // The cells in memory differ from "data".
  bool Modified() const { return modified_; }
  void MarkModified() {
    ForgetPeeks();
    modified_ = true;
    Changed();
  }
  // A number that changes whenever the records or a cell in memory may
  // have changed (every change of the window, every access to its column
  // that may write), and that no other window of the process ever holds:
  // the same number twice means the same records with the same cells.
  std::uint64_t Serial() const { return serial_; }
  void ClearModified() { modified_ = false; }
  // Blocks were written into the storage element since ClearWritten.
  bool Written() const { return written_; }
  void ClearWritten() { written_ = false; }
  // "ind" must be rebuilt for the block size before the next save.
  bool IndexStale() const { return indStale_; }
  // Every record in memory: no blocks, keep-all, or an operation over all.
  bool IsWhole() const { return blockSize_ == 0 || keepAll_ || forceWhole_; }
  bool Loaded() const { return first_ > 0; }
  // The records in memory, F .. L (0 and -1 when none).
  void Range(LONG* first, LONG* last) const {
    *first = Loaded() ? first_ : 0;
    *last = Loaded() ? WindowLast() : -1;
  }
  std::size_t MemoryBytes() const { return column_ ? column_->MemoryBytes() : 0; }
  // The column in memory (null when nothing is loaded).
  CColumn* Column() {
    Changed();  // the caller may write
    return column_.get();
  }
  const CColumn* Column() const { return column_.get(); }

  // --- Reaching records ---
  // Makes record r (1..N) reachable; its position in Column().
  // KS_E_BAD_INDEX outside 1..N.
  std::size_t Reach(LONG r);
  // Reads record r's cell into `out` without moving the window, when r lies
  // outside it in fixed slots that "data" holds as they are (nothing
  // modified, W1), for readers that reach records here and there (a vector
  // entry's shared record). A variable whose slots take at most half the
  // budget of its pool (CBlockCopies) keeps a copy of each block it read
  // this way until anything changes, so that reads all over it cost no
  // stream read after the first of each block (while the pool keeps the
  // copy); a larger one reads the one slot. False when the record must be
  // reached instead (in the window, whole mode, variable records, a modified
  // window, r outside 1..N, or, in a variable without copies, the fourth
  // read in a row past the window in one block: a walk through the records
  // loads each block as before, after three slot reads).
  bool Peek(LONG r, CCellValue* out) {
    // Cheapest first: every record in memory ends it at once.
    if (IsWhole() || modified_ || r < 1 || r > records_ || InWindow(r)) return false;
    return PeekSlot(r, out);
  }
  // Whether record r can be read in place without moving the window: every
  // record is held (whole mode) or r lies in the loaded window. Readers that
  // reach records here and there read the others through GetCell, which
  // reads one slot in place of loading a block.
  bool HoldsInPlace(LONG r) const { return IsWhole() || InWindow(r); }
  // Record r's cell into `out`: from the window, by Peek, or by reaching
  // the record. KS_E_BAD_INDEX outside 1..N.
  void GetCell(LONG r, CCellValue* out) {
    if (!InWindow(r)) {
      if (!IsWhole() && !modified_ && r >= 1 && r <= records_ && PeekSlot(r, out)) return;
      Reach(r);
    }
    column_->Get(static_cast<std::size_t>(r - first_), out);
  }
  // The state (CF_ flags) of record r's cell, as GetCell gives it: from the
  // window without making a cell value, else through GetCell.
  BYTE CellState(LONG r) {
    if (InWindow(r)) return column_->Flags(static_cast<std::size_t>(r - first_));
    CCellValue cell;
    GetCell(r, &cell);
    return cell.State();
  }
  // For readers that take the cells of every record at once (a formula
  // over the records that point into this variable's matrix): true when
  // every record is in memory, in the whole mode or as a read-only copy of
  // the stored records kept in the pool (made here when missing, for fixed
  // slots with nothing modified, W1, when the pool has room for it). While
  // the pool is in use (CBlockCopies::BeginUse) the copy is pinned: its
  // cells stay put until the use ends or anything changes (ForgetPeeks).
  // The copy also answers Peek and WholeCopy.
  bool EnsureWholeCopy();
  // The read-only copy of every record (null when none is kept).
  const CColumn* WholeCopy() { return held_ ? held_->Whole() : nullptr; }
  // The same when it is pinned: its cells may be held until the use ends.
  const CColumn* PinnedWholeCopy() const { return held_ ? held_->PinnedWhole() : nullptr; }
  // The parts of the long walks of a load (LoadAll, CheckStored,
  // VisitStoredLongs with `part`): at most kPartRecords records, and records
  // of about kPartBytes bytes at most where records are large (multiple
  // values, long texts), so that no part of a large register runs long.
  static constexpr std::size_t kPartRecords = std::size_t{1} << 16;
  static constexpr ULONGLONG kPartBytes = ULONGLONG{1} << 22;
  // Loads every record (whole mode only). With `read`, in parts (above),
  // telling `read` the share read (0 to 1) after each but the last; `read`
  // may throw to stop (the window is then left as it was).
  void LoadAll(const std::function<void(double share)>& read = {});
  void DropWindow();
  // Writes the window into "data" when modified.
  void WriteWindow();
  // Holds every record in memory for an operation over all of them; true
  // when it switched from the window. EndWhole lays them out in blocks again
  // when they changed (or drops them).
  bool BeginWhole();
  void EndWhole(bool switched);
  // Visits every record in order with fn(r, cell) -> changed, storing the
  // changed cells: in memory in the whole mode, otherwise streamed from
  // "data" into "newdata" (one copy of the stream). VisitCells only reads,
  // block after block.
  using CellFn = std::function<bool(LONG, CCellValue&)>;
  void TransformCells(const CellFn& fn);
  void VisitCells(const std::function<void(LONG, const CCellValue&)>& fn);
  // Calls fn(record, values, count) for each non-empty cell of long cells,
  // from memory or streamed from "data" (a modified window is written
  // first). With `part`, calls part(records visited) after each part of the
  // records (kPartRecords, or kPartBytes of "data") but the last; `part`
  // may throw to stop.
  void VisitStoredLongs(const std::function<void(LONG, const LONG*, std::size_t)>& fn,
                        const std::function<void(LONG records)>& part = {});

  // --- Records ---
  // Room for `records` cells and `elements` more values of lists and texts
  // in memory (CColumn::MakeRoom, `step` between the parts of a move), where
  // every record is held there; true when the cells moved.
  bool MakeRoom(LONG records, std::size_t elements, const std::function<void()>& step = {});
  // What MakeRoom would do, changing nothing (CColumn::RoomSteps).
  bool RoomSteps(LONG records, std::size_t elements, std::size_t& steps) const;
  // n empty cells at the end.
  void Append(LONG n);
  // One empty cell before record `before` (1..N; N + 1 appends).
  void Insert(LONG before);
  // Removes record `index`'s cell.
  void Erase(LONG index);
  // Keeps the records whose entry is nonzero (kept.keep.size() == N), in
  // one pass (the end dropped, for a tail); `before` is called with every
  // record in memory first, `part` between parts of the pass (KeepCells).
  void Keep(const KeptRecords& kept, const std::function<void(const CColumn&)>& before = nullptr,
            const std::function<void()>& part = nullptr);
  // Removes every record and destroys "data" and "ind" (a storage element
  // that cannot be opened is left alone).
  void RemoveAll();

  // --- Block size and storage ---
  // Takes a new block size: a modified window is written; variable-record
  // data get their "ind" rebuilt for it when next used or saved. With
  // `fullLoading` nothing but the block size changes.
  void ApplyBlockSize(LONG blockSize);
  // Full loading on: every record in memory, block size 0; the next save
  // writes "data" anew. Off: back to blocks of `blockSize`.
  void EnterFullLoading();
  void LeaveFullLoading(LONG blockSize);
  // After a load in window mode: steps over every stored record (W7) and
  // takes the block starts it finds as the index. With `read`, tells it the
  // share stepped over (0 to 1) after each part of the records (as
  // LoadAll's) but the last; `read` may throw to stop (nothing is taken
  // then).
  void CheckStored(const std::function<void(double share)>& read = {});
  // For the save: writes what is modified and a stale "ind".
  void Flush();
  // The storage element (opened through the source when needed).
  IStorage* Storage();
  bool HasStorage() const { return storage_ != nullptr; }
  // Uses this storage element until ReleaseStorage (a save into another
  // work storage than the source gives).
  void UseStorage(ComPtr<IStorage> storage) {
    held_.reset();
    storage_ = std::move(storage);
  }
  void ReleaseStorage() {
    held_.reset();
    storage_ = nullptr;
  }
  // Rebuilds "ind" from the records of "data".
  void RebuildIndex();

  // The budget of the pool of a window that has none from its source (a
  // window on its own): a variable of up to 1 MB of slots keeps its copies.
  static constexpr std::size_t kOwnCopiesBudget = 2u << 20;

 private:
  LONG WindowLast() const { return first_ + static_cast<LONG>(column_->Size()) - 1; }
  bool PeekSlot(LONG r, CCellValue* out);
  // The copy of block k of slots `w` bytes wide, read from "data" and kept
  // in the pool.
  const unsigned char* CopyBlock(LONG k, std::size_t w);
  // The holder of this window's copies when its variable may keep them.
  CBlockCopies::Holder* CopiesHolder(std::size_t w);
  // Drops the copies Peek keeps: called by everything that may change
  // "data", the record numbers or the storage element.
  void ForgetPeeks() {
    if (held_) held_->Clear();
  }
  bool InWindow(LONG r) const { return Loaded() && r >= first_ && r <= WindowLast(); }
  // Records "data" holds (the window's changes not counted).
  LONG StoredRecords() const;
  void LoadBlock(LONG r, bool indRebuilt = false);
  void WriteBlock();
  // Writes every record (held in memory) from the start of "data", cut
  // behind them, and "ind" for `blockSize`.
  void RewriteAll(LONG blockSize);
  void EnsureIndex();
  ULONGLONG RecordsEnd();
  void SetRecordsEnd(ULONGLONG end) {
    recordsEnd_ = end;
    endKnown_ = true;
  }
  void WriteIndexStream();
  void TransformStream(const CellFn& fn);

  void Changed() { serial_ = NextCellsSerial(); }

  StorageSource source_;
  std::uint64_t serial_ = NextCellsSerial();  // Serial()
  LONG cellType_ = 0;
  bool keepAll_ = false;
  LONG records_ = 0;                // N
  LONG blockSize_ = 0;              // B
  bool modified_ = false;           // W1
  bool written_ = false;            // blocks written since the last save
  std::unique_ptr<CColumn> column_; // the window's cells
  LONG first_ = 0;                  // F; 0 while nothing is loaded
  bool forceWhole_ = false;         // every record held for an operation
  ULONGLONG storedStart_ = 0;       // where the window's records stand
  ULONGLONG storedEnd_ = 0;         //   in "data" (bytes)
  LONG storedCount_ = 0;            //   and how many there are
  std::vector<ULONGLONG> ind_;      // offsets of the stored blocks
  bool indKnown_ = false;           // ind_ describes "data"
  bool indStale_ = false;           // "ind" must be rebuilt for B
  ULONGLONG recordsEnd_ = 0;        // end of the last stored record,
  bool endKnown_ = false;           //   when known
  ComPtr<IStorage> storage_;        // the storage element, when open
  LONG peekBlock_ = -1;             // block of the last reads past the window
  int peekRun_ = 0;                 //   and how many in a row
  CopiesSource copiesSource_;
  std::unique_ptr<CBlockCopies::Holder> held_;  // copies of blocks Peek read, or
                                                //   of every record
};

}  // namespace tessel
