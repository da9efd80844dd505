// The elements (streams and sub-storages) of the register's work copy, as
// the server's readers and writers open, create and remove them.
//
// Every element is opened in ks_format::kElementMode (read-write, exclusive).
// Each helper throws its failure (COM_THROW: the HRESULT inside, the caller's
// method edge turns it into the method's result); none returns a failure
// code. Pointers returned are counted references the caller owns.
//
// Single-threaded, like the rest of the server.
#pragma once

#include <map>
#include <string>

#include "com/types.h"
#include "com/unknown.h"
#include "storage/storage.h"

namespace tessel {

// The stream `name` of `stg`; a missing stream is an error
// (STG_E_FILENOTFOUND).
ComPtr<IStream> OpenStreamOf(IStorage* stg, const char16_t* name);

// The stream `name` of `stg`, created empty when missing. Writers that
// rewrite it cut it at the written length (CStreamIO::Finish).
ComPtr<IStream> OpenOrCreateStream(IStorage* stg, const char16_t* name);

// The sub-storage `name` of `parent`; a missing one is an error.
ComPtr<IStorage> OpenStorageOf(IStorage* parent, const char16_t* name);

// The sub-storage `name` of `parent`, created empty when missing.
ComPtr<IStorage> OpenOrCreateStorage(IStorage* parent, const char16_t* name);

// Removes the element `name` of `stg`; a missing element is no error.
void DestroyIfPresent(IStorage* stg, const char16_t* name);

// The size of a stream in bytes.
ULONGLONG StreamSize(IStream* stream);

// The bytes the element `name` of `parent` holds: a stream's size, or the
// sizes of the streams directly inside a sub-storage. 0 when there is
// no such element or it cannot be opened (whoever reads it then reports
// that). For sharing out the progress of a load by the bytes it reads.
ULONGLONG ElementBytes(IStorage* parent, const char16_t* name);

// Each element of `stg` by name with its bytes, as ElementBytes counts them.
std::map<std::u16string, ULONGLONG> ElementBytesByName(IStorage* stg);

}  // namespace tessel
