// IKSRecordCopy: copying many records of one matrix into another in one
// call, for the register merge, which copies every card of another register
// with its yearly records and their entries. Copied one record at a time
// through IKSRecord and IKSVariable::SetVectorRecord, each cell passes
// through a VARIANT twice; this interface reads the source cells and stores
// them inside the server, with the results those calls give.
//
// A matrix answers QueryInterface for it. Not part of the type library:
// early-bound C++ clients of the same process only.
//
// Conventions shared by all data server interfaces: ks_fwd.h.
// Threading: single-threaded; call only from the client's UI thread.
#pragma once

#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

// One column of a copy: the cells of variable `sourceCode` of the source
// matrix go to variable `targetCode` of the target matrix. Both variables
// have the same cell type and are neither vector, back-link nor computed
// variables.
//
// With `codes`, both are dictionary variables and a source code c becomes
// codes[c] for c < codeCount: 0 or less drops the value; KS_CODE_UNKNOWN
// means not translated yet: the source value's text is looked up in the
// target's dictionary (added to it when missing, as AddValue does), and the
// code found is written into the table (0 when the source value has no
// text). Codes at or past codeCount are translated the same way each time
// without being remembered. Without `codes` the cells are taken as they are
// (numbers, dates, texts, or the codes of one register's own dictionary).
// A missing mark is not copied (the cell's value is).
struct KSCopyColumn {
  com::LONG sourceCode = 0;
  com::LONG targetCode = 0;
  com::LONG* codes = nullptr;
  com::LONG codeCount = 0;
};

inline constexpr com::LONG KS_CODE_UNKNOWN = -1;

// A copy of `count` records of `source` into the target matrix. Record i is
// source record records[i] with the cells of the columns (every other cell
// of the new record is empty), stored as follows.
// - Without `link`: appended as IKSMatrix::AddRecord appends a detached
//   record, even when empty.
// - With `link`, a vector variable whose vector matrix is the target: stored
//   as IKSVariable::SetVectorRecord(parents[i], record) stores a new detached
//   record: in a matrix of shared records (MF_UNIQUE_RECORD) an equal record
//   is referred to instead of appending one; an empty record is not stored,
//   unless keep (when given) has keep[i] nonzero, when an empty record is
//   appended and referred to (a record that has entries of its own below).
//   A record with keep[i] nonzero in a matrix of shared records is refused
//   (E_INVALIDARG, nothing done): where it is stored would depend on
//   cells set after it.
// - `known` (matrices of shared records with `link` only; knownCount
//   entries, by source record number): 0 for a source record not copied
//   yet, the record it was stored as, or -1 for one that was not stored
//   (empty). Filled in as records are copied, and consulted first: a record
//   copied before is referred to again without a search. Valid while
//   nothing else changes the target's records.
// placed[i] receives the record each was stored as (0: not stored). A new
// single reference that releases the last reference to the record its
// parent held removes that record, as SetVectorRecord does: placed[] and
// known[] follow the records that move down (0 for the one gone).
struct KSRecordCopy {
  IKSMatrix* source = nullptr;
  com::LONG count = 0;
  const com::LONG* records = nullptr;
  IKSVariable* link = nullptr;
  const com::LONG* parents = nullptr;
  const com::LONG* keep = nullptr;
  com::LONG columnCount = 0;
  KSCopyColumn* columns = nullptr;
  com::LONG* known = nullptr;
  com::LONG knownCount = 0;
  com::LONG* placed = nullptr;
};

struct IKSRecordCopy : IUnknown {
  COM_INTERFACE(IKSRecordCopy, IUnknown, "5B0F3A61-9C2E-4E57-A1D4-7E22C93B0F14")

  // Copies the records into this matrix (see KSRecordCopy). E_NOTIMPL,
  // with nothing done, when a column cannot be copied this way (cell types
  // differ, a dictionary on one side only, codes without dictionaries, a
  // vector, back-link or computed variable): the caller copies those
  // records through IKSRecord. KS_E_NULL_POINTER, E_INVALIDARG (bad
  // counts, a link that is not this matrix's, a record or parent out of
  // range, keep in a matrix of shared records), with nothing done. A value
  // refused as a detached record refuses it (a code from `codes` that the
  // target's dictionary lacks) is not stored; the copy goes on and answers
  // the first refusal. A failure while storing stops the copy: into a
  // matrix of shared records, or through a link of one reference, the
  // records before it are stored and referred to, placed[] filled for them
  // and 0 for the rest; into any other matrix, which takes the records a
  // column at a time, none of the call's records is stored (placed[] all 0),
  // while values the call added to dictionaries stay.
  // Into a matrix of shared records, the first copy builds the index of its
  // records by content (seconds for millions of records), firing StepOver
  // between the parts of the build; an abort (IKSDataset::AbortProcess)
  // seen at one of them ends the call with KS_E_ABORTED, nothing done
  // (placed[] all 0, the index not built).
  virtual HRESULT CopyRecords(const KSRecordCopy* copy) = 0;

  // The references of vector variable `variableCode` of this matrix in
  // records records[0 .. count): counts[i] receives how many record
  // records[i] holds and *total their sum; when capacity >= *total,
  // refs[0 .. *total) receives them all in order (S_OK), else S_FALSE and
  // refs holds only some of them (call again with room for *total).
  // KS_S_NOT_VECTOR for a variable that is not a vector variable,
  // KS_E_BAD_INDEX for a variable or a record that does not exist.
  virtual HRESULT ReadVectorRefs(com::LONG variableCode, com::LONG count, const com::LONG* records, com::LONG* counts,
                                 com::LONG* refs, com::LONG capacity, com::LONG* total) = 0;

  // ReadVectorRefs of several vector variables at once: variables
  // codes[0 .. codeCount) in records records[0 .. count), variable after
  // variable and record after record within one: counts[v * count + i]
  // receives how many references record records[i] holds in variable
  // codes[v], refs (when capacity >= *total) all of them in that order,
  // *total their sum; S_FALSE as ReadVectorRefs when short of room. The
  // cells are fetched into the cache together before any is read, so that
  // cells lying far apart (the sections of two cards' yearly records) cost
  // about one wait instead of one each. KS_S_NOT_VECTOR, nothing read, when
  // one of the variables is not a vector variable; KS_E_BAD_INDEX for a
  // variable or a record that does not exist.
  virtual HRESULT ReadManyVectorRefs(com::LONG codeCount, const com::LONG* codes, com::LONG count,
                                     const com::LONG* records, com::LONG* counts, com::LONG* refs, com::LONG capacity,
                                     com::LONG* total) = 0;

  // Starts fetching the cells of variables codes[0 .. codeCount) in records
  // records[0 .. count) into the cache for reads that follow (GetData of
  // each, a search that compares them): cells that lie far apart then cost
  // about one wait instead of one each. Reads and changes nothing; a code
  // or record that does not exist, and a cell not held in memory, are
  // passed over. S_OK, or KS_E_NULL_POINTER.
  virtual HRESULT PrefetchCells(com::LONG codeCount, const com::LONG* codes, com::LONG count,
                                const com::LONG* records) = 0;
};

// How IKSRecordShare::ShareRecords takes a record: as the detached record
// that IKSVariable::SetVectorRecord would be given.
enum KSShareHow : com::LONG {
  // Read from the record (IKSMatrix::InitRecord, IKSVariable::GetVectorRecord
  // of another parent record) and not changed since: the record itself is
  // referred to.
  KS_SHARE_AS_READ = 1,
  // Read from the record and then made new (IKSRecord::SetInitRecord(0)),
  // no cell changed: stored as a new record, the first equal record that is
  // not held back released is referred to.
  KS_SHARE_AS_NEW = 2,
  // Put together anew from the record's values as a client copies a record
  // value by value (IKSVariable::GetData of each variable that is neither
  // computed nor a back link; SetData, or AddData of each value of a list,
  // into an empty detached record; dictionary codes of 0 or less dropped):
  // stored as KS_SHARE_AS_NEW where that copy holds the record's cells
  // exactly. A record with a missing mark, a dictionary code of 0 or less or
  // a value repeated in a list stops the call before it.
  KS_SHARE_AS_COPY = 3,
};

// IKSRecordShare: entries of a matrix of shared records given to another
// parent record without a detached record each, for the duplicate check's
// fold, which gives the entries of one yearly record to another by the
// hundred thousand. A matrix answers QueryInterface for it; like
// IKSRecordCopy, not part of the type library.
struct IKSRecordShare : IUnknown {
  COM_INTERFACE(IKSRecordShare, IUnknown, "0C4E2A77-5D1B-4F0A-9B63-2F8E71C4A5D9")

  // Stores records records[0 .. count) of this matrix, in order, as entries
  // of record `parent` through vector variable `link` (whose vector matrix
  // is this one), each as IKSVariable::SetVectorRecord(parent, r) stores a
  // detached record r taken as `how` says (KSShareHow); placed[i] receives
  // the record referred to, 0 for an empty record, which is not stored.
  // *done receives the number of records handled: fewer than `count` where
  // a record stops the call (KS_SHARE_AS_COPY above, or a record held back
  // released with no equal record to refer to): the caller stores that one
  // through SetVectorRecord and calls again for the rest. E_NOTIMPL, nothing
  // done, unless this is a matrix of shared records (MF_UNIQUE_RECORD)
  // without vector variables whose first variable is compared (neither
  // computed nor a back link) and `link` holds lists of references.
  // E_INVALIDARG (nothing done) for a link of another matrix, an unknown
  // `how`, or a record or parent out of range.
  virtual HRESULT ShareRecords(IKSVariable* link, com::LONG parent, com::LONG count, const com::LONG* records,
                               com::LONG how, com::LONG* placed, com::LONG* done) = 0;
};
