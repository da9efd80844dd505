// Forward declarations of the data server's interfaces, and the conventions
// that every method of every interface follows. The method comments in the
// interface headers state only what they add to these rules.
//
// Objects and lifetimes
//   Clients create a session (CLSID_KSSession); every other object comes from
//   its parent: session -> datasets -> matrices (-> variables, partitions, one
//   context manager) and the report template set (-> templates). A matrix
//   also makes reports and detached records, and a report makes cells; those
//   only the client holds. A parent holds each child with one reference; a
//   child's pointer back to its parent is not counted, so a client that keeps
//   a child after releasing every reference to its parent must not use it.
//   Every object also answers ISupportErrorInfo (S_OK for its own
//   interface's IID, S_FALSE for any other) but never sets an error object:
//   the result code alone carries a failure.
//
// Results
//   Every method returns an HRESULT and throws nothing. S_OK means done.
//   KS_S_ codes (ks_results.h) are success codes that mean "nothing done" or
//   "special case": compare with S_OK, not with SUCCEEDED(). A KS_E_ code or
//   a platform failure code means the call failed.
//
// Out parameters
//   - Emptied before any work: an interface pointer becomes null, a count or
//     code 0, an out VARIANT is cleared with VariantClear (so it must hold a
//     valid VARIANT on entry, at least VariantInit'ed), an out BSTR becomes
//     null. After a failure they stay empty unless the method says otherwise.
//   - An out BSTR is overwritten without being freed unless the method says
//     "frees the string standing in *p"; pass a null BSTR (_bstr_t's
//     GetAddress does) and both kinds are safe.
//   - A returned interface pointer is AddRef'd for the caller, who releases
//     it. A returned BSTR is a new copy the caller frees (SysFreeString). An
//     out VARIANT belongs to the caller, who clears it (VariantClear).
//   - A null pointer for a required output is a failure: KS_E_NULL_POINTER,
//     or E_POINTER where the method says so. Where a method says an output
//     may be null, that output is skipped.
//
// In parameters
//   In BSTRs, VARIANTs and interface pointers are borrowed for the call: the
//   server copies strings and values it keeps and never relies on the
//   caller's reference after the call returns. A null BSTR and an empty one
//   are different values where a method says so; otherwise both are empty.
//
// Codes and indices
//   Matrices, variables, partitions, contexts and dictionary values are named
//   by positive I4 codes, unique among their siblings. An Add operation with
//   an in/out code uses a positive code as given (KS_S_CODE_IN_USE when a
//   sibling has it) or, for a code of 0 or less, takes the first free code of
//   n + 1, n + 2, ... (n = number of siblings) and writes it back.
//   Records, and the datasets, sessions and properties held in vectors, are
//   named by 1-based indices; an index outside 1..count gives KS_E_BAD_INDEX.
//
// Enumerations (GetFirstX / GetNextX)
//   The owner keeps one position per collection, shared by all its callers.
//   GetFirst empties the outs; on an empty collection it returns
//   KS_S_NO_MORE_ITEMS and leaves no position; else it returns the first item
//   (ascending code, or insertion order for vectors). GetNext empties the
//   outs; without a position it returns KS_S_NOT_ENUMERATING; past the last
//   item it drops the position and returns KS_S_NO_MORE_ITEMS. Removing items
//   during an enumeration never leaves the position on a removed item; the
//   walk goes on with the item after it. An entry without object gives
//   KS_E_NULL_OBJECT.
//
// Values
//   A single value is a VARIANT of VT_I4 (codes, longs, record indices),
//   VT_R8, VT_DATE or VT_BSTR. Several values (a multi-valued cell) travel as
//   a VARIANT whose type word is exactly VT_ARRAY (0x2000, no element type)
//   holding a one-dimensional SAFEARRAY of VARIANT with lower bound 0, one
//   element per value in the cell's order. An argument counts as an array only
//   with that exact type word: VT_ARRAY | VT_VARIANT is a single value.
//
// Flag resets
//   Every ResetXFlags/ResetSettings works the same way: when the stored word
//   shares at least one bit with the argument, the word becomes word XOR
//   argument (so a bit of the argument that was clear becomes set); otherwise
//   nothing changes.
//
// Threading
//   Single-threaded. Every object is used only from the client's UI thread;
//   nothing locks. Progress events arrive synchronously inside the calls.
#pragma once

struct IKSSessionManager;
struct IKSSession;
struct IKSDataset;
struct IKSMatrix;
struct IKSVariable;
struct IKSRecord;
struct IKSPartition;
struct IKSContextManager;
struct IKSReport;
struct IKSReportsCell;
struct IKSReportsTemplateSet;
struct IKSReportsTemplate;
