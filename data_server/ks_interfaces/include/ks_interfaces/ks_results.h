// The data server's own result codes (KS_RESULT), all in the ITF facility.
//
// KS_S_ codes are success codes (non-negative): SUCCEEDED() accepts them, yet
// they mean that nothing was done or that a special case holds. A caller that
// needs "done" compares with S_OK. KS_E_ codes are failures.
//
// KS_E_BAD_INDEX has the value of the platform's CONNECT_E_NOCONNECTION (both
// are code 0x200 of the ITF facility); the context tells them apart.
//
// Besides these, data server methods return S_OK, S_FALSE where a method says
// so, E_POINTER, E_OUTOFMEMORY, E_NOTIMPL, the structured-storage codes
// (STG_E_...) and the VARIANT conversion codes (DISP_E_...) unchanged.
#pragma once

#include "com/hresult.h"

namespace ks_detail {
constexpr HRESULT KsSuccess(unsigned code) { return MakeHResult(0, FACILITY_ITF, code); }
constexpr HRESULT KsFailure(unsigned code) { return MakeHResult(1, FACILITY_ITF, code); }
}  // namespace ks_detail

// A required name, formula, file name or value is empty (null or zero-length
// BSTR, VT_EMPTY, null object), or there is nothing to work on; nothing changed.
constexpr HRESULT KS_S_EMPTY_ARGUMENT = ks_detail::KsSuccess(0x201);
// A value-dictionary operation on a variable without a dictionary.
constexpr HRESULT KS_S_NO_DICTIONARY = ks_detail::KsSuccess(0x202);
// A positive code given to an Add operation is already taken; nothing created.
constexpr HRESULT KS_S_CODE_IN_USE = ks_detail::KsSuccess(0x203);
// The operation is not allowed for this object, its kind or its state.
constexpr HRESULT KS_S_FORBIDDEN = ks_detail::KsSuccess(0x209);
// The variable is not a vector (or back-link) variable.
constexpr HRESULT KS_S_NOT_VECTOR = ks_detail::KsSuccess(0x20A);
// A detached record or cell does not fit the matrix or variable, or no equal
// record exists.
constexpr HRESULT KS_S_RECORD_MISMATCH = ks_detail::KsSuccess(0x20B);
// The record is not among the parent record's references.
constexpr HRESULT KS_S_NOT_SUBRECORD = ks_detail::KsSuccess(0x20C);
// A GetNext call without an enumeration position.
constexpr HRESULT KS_S_NOT_ENUMERATING = ks_detail::KsSuccess(0x20D);
// GetFirst on an empty collection, or GetNext past the last item.
constexpr HRESULT KS_S_NO_MORE_ITEMS = ks_detail::KsSuccess(0x20E);
// The value is already in the dictionary; its code is returned.
constexpr HRESULT KS_S_VALUE_EXISTS = ks_detail::KsSuccess(0x20F);
// No item with the given code, name or value.
constexpr HRESULT KS_S_NOT_FOUND = ks_detail::KsSuccess(0x213);
// A report variable's matrix cannot be reached from the report's base matrix.
constexpr HRESULT KS_S_NOT_LINKED = ks_detail::KsSuccess(0x218);
// No further record in the current combination of contexts.
constexpr HRESULT KS_S_NO_RECORD = ks_detail::KsSuccess(0x21B);
// Defined for a context already in the current combination. Clients may test
// for it; the data server answers that case with S_OK and never returns it.
constexpr HRESULT KS_S_ALREADY_IN_CURRENT = ks_detail::KsSuccess(0x21C);
// The matrix has no back-link variable.
constexpr HRESULT KS_S_NO_BACKLINK = ks_detail::KsSuccess(0x220);
// IKSDataset::Save: the file is written and in place, but the system did
// not confirm that its name is safe on the disk (the flush of its folder
// failed); the dataset is saved (unmodified, the file is its source file).
constexpr HRESULT KS_S_NOT_CONFIRMED = ks_detail::KsSuccess(0x227);

// An index, record number or position is outside its range.
constexpr HRESULT KS_E_BAD_INDEX = ks_detail::KsFailure(0x200);
// A required out pointer or array is null, or a part the operation needs is
// missing (context manager, reference counters).
constexpr HRESULT KS_E_NULL_POINTER = ks_detail::KsFailure(0x204);
// Data of a computed variable were read while its recalculation failed.
constexpr HRESULT KS_E_RECALC_FAILED = ks_detail::KsFailure(0x205);
// Unknown variable or cell type.
constexpr HRESULT KS_E_BAD_TYPE = ks_detail::KsFailure(0x206);
// The object has no parent matrix or dataset to work with.
constexpr HRESULT KS_E_NO_PARENT = ks_detail::KsFailure(0x207);
// The dataset has no work storage and none can be made.
constexpr HRESULT KS_E_NO_STORAGE = ks_detail::KsFailure(0x208);
// A circular reference.
constexpr HRESULT KS_E_RECURSION = ks_detail::KsFailure(0x210);
// A collection entry holds no object.
constexpr HRESULT KS_E_NULL_OBJECT = ks_detail::KsFailure(0x211);
// A stored link between matrices, variables or contexts cannot be resolved.
constexpr HRESULT KS_E_BROKEN_LINK = ks_detail::KsFailure(0x212);
// A formula contains an unknown word.
constexpr HRESULT KS_E_FORMULA_WORD = ks_detail::KsFailure(0x214);
// A formula is malformed or its operand types do not fit.
constexpr HRESULT KS_E_FORMULA_SYNTAX = ks_detail::KsFailure(0x215);
// A formula cannot be evaluated to one value of the expected type.
constexpr HRESULT KS_E_FORMULA_EVAL = ks_detail::KsFailure(0x216);
// Several values for a variable without VT_MULTI_DATA.
constexpr HRESULT KS_E_NOT_MULTI = ks_detail::KsFailure(0x217);
// An out VARIANT could not be emptied before an array was returned into it.
constexpr HRESULT KS_E_OUT_NOT_EMPTY = ks_detail::KsFailure(0x219);
// A long operation stopped because IKSDataset::AbortProcess was called.
constexpr HRESULT KS_E_ABORTED = ks_detail::KsFailure(0x21D);
// IKSDataset::ReloadData found a link of the dataset missing from the file.
constexpr HRESULT KS_E_STRUCTURE_CHANGED = ks_detail::KsFailure(0x221);
// IKSDataset::Save to the dataset's own file refused: another program
// changed or replaced the file since the dataset loaded or last saved it;
// the file is as the other program left it (IKSDatasetFile::SaveWith with
// KS_SAVE_REPLACE_CHANGED replaces it).
constexpr HRESULT KS_E_FILE_CHANGED = ks_detail::KsFailure(0x222);
// A file to write is not a regular file (a pipe, a device, a socket).
constexpr HRESULT KS_E_NOT_A_FILE = ks_detail::KsFailure(0x223);
// A file to write is a folder.
constexpr HRESULT KS_E_IS_FOLDER = ks_detail::KsFailure(0x224);
// A file name leads through a loop of symbolic links (or a chain too long).
constexpr HRESULT KS_E_LINK_LOOP = ks_detail::KsFailure(0x225);
// A file name, or a component of it, is longer than the system allows.
constexpr HRESULT KS_E_NAME_TOO_LONG = ks_detail::KsFailure(0x226);
// A file to write belongs to another account and lies in a folder with the
// sticky bit, where only a file's owner may replace it.
constexpr HRESULT KS_E_NOT_REPLACEABLE = ks_detail::KsFailure(0x228);
