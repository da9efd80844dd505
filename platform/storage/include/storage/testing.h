// Test doubles for code that reads and writes streams and compound files.
// Not for production use.
#pragma once

#include "storage/storage.h"

namespace storage_testing {

// What a faulty stream does wrong. It wraps a stream (usually a memory
// stream) and passes every call on, except:
//  - the write call with number failWriteCall (1-based; 0 never) fails with
//    writeError and writes nothing; with failLaterWrites every later write
//    fails too (a full medium), otherwise only that one;
//  - reads stop at byte shortReadAt as if the stream ended there: a read
//    that crosses it returns the bytes before it with S_OK, a read from it
//    or beyond returns 0 bytes; when readError is a failure code, such a
//    read fails with it instead.
struct FaultPlan {
  com::ULONG failWriteCall = 0;
  HRESULT writeError = STG_E_MEDIUMFULL;
  bool failLaterWrites = true;
  com::ULONGLONG shortReadAt = ~0ull;
  HRESULT readError = S_OK;
};

// Makes a faulty stream over inner (which it holds by a reference).
HRESULT CreateFaultyStream(IStream* inner, const FaultPlan& plan, IStream** ppstm);

// Makes the writes of compound files in this process fail: the first
// writesBeforeFailure writes to files succeed, every later one fails with
// errnum (for example ENOSPC or EIO) until ClearFileWriteFault.
void SetFileWriteFault(long writesBeforeFailure, int errnum);
void ClearFileWriteFault();
// Writes (and size changes) of compound files made by this process so far.
long FileWriteCount();
// The same for the syncs of compound files to the disk: the first
// syncsBeforeFailure succeed, every later one fails with errnum.
void SetFileSyncFault(long syncsBeforeFailure, int errnum);
void ClearFileSyncFault();
long FileSyncCount();

}  // namespace storage_testing
