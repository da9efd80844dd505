// The enumerations of the Tessel type library, shared by the data server and
// its clients. Every value is binding: values are stored in register files
// and exchanged with clients as I4 (LONG) words.
//
// The enumerations are plain (unscoped) so that members combine into flag
// words as clients write them (VT_SELECT | VT_STRING). Their names live in the
// global scope beside the object layer's VARENUM (VT_I4, VT_BSTR, ...): the
// data server's VT_ names (VT_LONG, VT_TYPE_MASK, ...) do not collide with
// those, but do not confuse the two families: a VARIABLE_TYPE is the type of a
// register variable, a VARTYPE the type of a VARIANT.
#pragma once

#include "com/types.h"

// The type of the value held by one cell.
enum CELL_TYPE : com::LONG {
  CT_LONG = 0x1,
  CT_DOUBLE = 0x2,
  CT_DATE = 0x4,
  CT_STRING = 0x8,
  CT_LONG_VECTOR = 0x10,
  CT_DOUBLE_VECTOR = 0x20,
  CT_DATE_VECTOR = 0x40,
};

// The state bits of one cell.
enum CELL_FLAG : com::LONG {
  CF_EMPTY = 0x1,    // holds no value
  CF_MISSING = 0x2,  // marked as missing by the client; counts as empty
};

// The type word of a variable: one base type in the low byte plus kind bits.
enum VARIABLE_TYPE : com::LONG {
  VT_LONG = 0x1,
  VT_DOUBLE = 0x2,
  VT_DATETIME = 0x4,
  VT_STRING = 0x8,
  VT_TYPE_MASK = 0xff,       // the base-type byte
  VT_MULTI_DATA = 0x100,     // several values per record
  VT_SELECT = 0x200,         // values are codes of the value dictionary
  VT_VALUES_VECTOR = 0x400,  // vector variable: values are records of its vector matrix
  VT_BACKLINK = 0x800,       // back link from a vector matrix to its parent records
  VT_FUNCTION = 0x1000,      // computed from a formula
};

// The behaviour flags of a variable (bits from 0x100 up).
enum VARIABLE_FLAG : com::LONG {
  VF_FULL_LOADING = 0x100,      // all records stay in memory
  VF_FROM_VECTOR = 0x200,       // the variable belongs to a vector matrix
  VF_NOT_UNIQUE_VALUE = 0x400,  // the dictionary may hold equal values
  VF_OPTIMIZATION = 0x800,      // the vector links changed; LinksOptimization has work
  VF_DEPENDENT_VALUE = 0x1000,  // dictionary values carry conditions on other variables
  VF_DICTATE_VALUE = 0x2000,    // other variables' value conditions use this one
  VF_DEPENDENT = 0x4000,        // the formula is a presence condition on other variables
  VF_DICTATE = 0x8000,          // other variables' presence conditions use this one
  VF_LOCK_REMOVE = 0x10000,     // the matrix refuses to remove the variable
  VF_FIXED_VALUE = 0x20000,     // stored for clients; no server behaviour
};

// The variable's own state bits below 0x100. They are not members of
// VARIABLE_FLAG, but IKSVariable::GetFlags returns them with the flag word.
constexpr com::LONG VF_MODIFIED_DESC = 0x1;    // the description must be written
constexpr com::LONG VF_MODIFIED_VALUES = 0x2;  // the dictionary must be written
constexpr com::LONG VF_MODIFIED_DATA = 0x4;    // cells in memory differ from the stored data
constexpr com::LONG VF_RECALCULATE = 0x8;      // a computed variable's data are stale

// The flags of a matrix.
enum MATRIX_FLAG : com::LONG {
  MF_VECTOR = 0x1,         // a vector matrix, owned by one vector variable
  MF_UNIQUE_RECORD = 0x2,  // equal records are merged
  MF_FULL_LOADING = 0x4,   // all variables keep all records in memory
  MF_MULTI_DATA = 0x8,
  // A state of a vector matrix with MF_UNIQUE_RECORD for a run of many
  // changes (not saved): a record whose last reference is released stays,
  // unused, instead of being removed at once (a removal renumbers every
  // record behind it and every reference to them), and searches for an equal
  // record pass it over. Resetting the flag removes those records in one
  // pass, which leaves the matrix as the removals one by one would have.
  MF_KEEP_RELEASED = 0x10,
};

// The selection argument of IKSMatrix::RemoveRecords.
enum REMOVE_FLAG : com::LONG {
  MF_REMOVE_IN_CONTEXT = 0x1,   // records inside the current combination
  MF_REMOVE_OUT_CONTEXT = 0x2,  // records outside the current combination
  MF_REMOVE_ALL = 0x4,
  MF_REMOVE_BY_COUNTER = 0x8,  // vector records nothing refers to
  MF_REMOVE_ONLY_SELF = 0x10,  // do not cascade into vector matrices
  // The caller discards the dataset after an aborted removal: the abort is
  // honoured at every step, also once records have gone, which leaves the
  // matrices half removed, not to be used further (Save refuses a matrix
  // whose cells were left apart from its record count).
  MF_REMOVE_DISCARD_ON_ABORT = 0x20,
};

// Roles of report variables and kinds of report key elements.
enum REPORT_FLAG : com::LONG {
  RF_STRING = 0x1,
  RF_NUMBER = 0x2,
  RF_EMPTY = 0x4,
  RF_TOTAL = 0x8,
  RF_MULTI_TOTAL = 0x10,
  RF_ROWS = 0x20,
  RF_COLUMNS = 0x40,
  RF_STAT = 0x80,
  RF_WEIGHT = 0x100,
  RF_OUT_TOTAL = 0x200,
  RF_OUT_EMPTY = 0x400,
  RF_OUT_MULTI_TOTAL = 0x800,
  RF_NOT_ALL_VALUES = 0x1000,
  RF_BOOL = 0x2000,
  RF_PERCENT = 0x4000,
};

// Report statistics: each is one bit; a set of them is a mask.
enum STATISTICS : com::LONG {
  STAT_COUNT = 0x1,
  STAT_WITH_DATA = 0x2,
  STAT_DATA_COUNT = 0x4,
  STAT_SUM = 0x8,
  STAT_SQSUM = 0x10,
  STAT_WITHOUT_DATA = 0x20,
  STAT_MIN = 0x40,
  STAT_MAX = 0x80,
  STAT_CALC_BEGIN = 0x100,  // first statistic derived from the accumulated ones
  STAT_SHARE = 0x100,
  STAT_AVER = 0x200,
  STAT_ERROR = 0x400,
  STAT_DISP_SELECTIVE = 0x800,
  STAT_DISP_GENERAL = 0x1000,
  STAT_SKO_SELECTIVE = 0x2000,
  STAT_SKO_GENERAL = 0x4000,
  STAT_CONFIDENCE1 = 0x8000,
  STAT_CONFIDENCE2 = 0x10000,
  STAT_CONFIDENCE3 = 0x20000,
  STAT_CALC_END = 0x40000,
  STAT_USER_BEGIN = 0x80000,  // first statistic supplied by the client
  STAT_USER1 = 0x80000,
  STAT_USER2 = 0x100000,
  STAT_USER3 = 0x200000,
};

// Layout settings of a report.
enum SETTINGS : com::LONG {
  SET_ABS = 0x2,
  SET_PER_ROW = 0x4,
  SET_PER_COL = 0x8,
  SET_STATVAR_NAME_ROW = 0x10,
  SET_STATVAR_NAME_COL = 0x20,
  SET_STAT_NAME_ROW = 0x40,
  SET_STAT_NAME_COL = 0x80,
  SET_MISS_EMPTY_ROWS = 0x100,
  SET_MISS_EMPTY_COLS = 0x200,
};

// How a report's table calculation reduces the values a path leads to.
enum MOVE_STAT : com::LONG {
  MOVE_ALL = 0x1,
  MOVE_UNIQUE = 0x2,
  MOVE_LAST = 0x4,
  MOVE_FIRST = 0x8,
  MOVE_MIN = 0x10,
  MOVE_MAX = 0x20,
  MOVE_SUM = 0x40,
  MOVE_AVER = 0x80,
};

// The kind of a long operation, argument of the ProcessFlag event.
enum PROCESS_FLAG : com::LONG {
  PF_LOAD = 0x1,
  PF_SAVE = 0x2,
  PF_CALC_FUNCTION = 0x4,
  PF_CALC_CONTEXT = 0x8,
  PF_CALC_REPORT = 0x10,
  PF_REMOVING = 0x20,
  PF_OPTIMIZATION = 0x40,
};

// The flags of a context.
enum CONTEXT_FLAG : com::LONG {
  CMF_INCURRENT_AND = 0x1,  // in the current combination: intersect
  CMF_INCURRENT_OR = 0x2,   // in the current combination: unite
  CMF_HIDE = 0x4,           // stored for clients, which hide such contexts
  CMF_RECALCULATE = 0x8,    // the record bits are stale
  CMF_LOCK_REMOVE = 0x10,   // stored for clients, which do not offer removal
};

// The flags of a partition and of its object entries.
enum PARTITION_FLAG : com::LONG {
  PRF_SUB_PARTITION = 0x1,  // the partition is a sub-partition of another one
  PRF_OBJ_PARTITION = 0x2,  // object entry: a sub-partition
  PRF_OBJ_READ_ONLY = 0x4,  // object entry: the variable is read-only here
  PRF_ATTACH = 0x8,         // the partition is attached under a vector variable
};

// Declared for clients only: no operation takes or returns a PROPERTY_TYPE;
// dataset properties travel as VARIANTs of the client's type.
enum PROPERTY_TYPE : com::LONG {
  PROPERTY_STRING = 0x1,
  PROPERTY_DOUBLE = 0x2,
  PROPERTY_LONG = 0x4,
  PROPERTY_BOOL = 0x8,
};
