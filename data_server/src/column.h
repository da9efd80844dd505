// Typed storage of one variable's cells: one flag byte (CELL_FLAG bits) and
// one value per record, held by value in arrays; no object per cell.
//
//   CFixedColumn<LONG>    CT_LONG: codes, longs, record references
//   CFixedColumn<double>  CT_DOUBLE, CT_DATE (dates as OLE date doubles)
//   CStringColumn         CT_STRING: slices of one UTF-16 pool
//
// A cell's value is meaningful only while CF_EMPTY is clear; an empty cell
// holds a zero value. The multi-valued cell types (CT_LONG_VECTOR,
// CT_DOUBLE_VECTOR, CT_DATE_VECTOR) have no column kind yet: MakeColumn
// answers null for them, and the variable then keeps its stored data as it
// is (variable.h). A vector column is another subclass with the same
// operations, its elements kept in one pool per column.
//
// Each column also reads and writes its cells in the layout of the "data"
// stream (variable_storage.h): fixed slots (flag byte and value per record)
// or variable records (flag byte, then the value unless CF_EMPTY).
//
// Indices are 0-based record positions; callers check them. Failures throw
// (_com_error, std::bad_alloc); the format errors of reading are
// CFormatError.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cell_value.h"
#include "stream_io.h"

namespace tessel {

class CColumn {
 public:
  virtual ~CColumn() = default;
  virtual LONG CellType() const = 0;
  virtual std::size_t Size() const = 0;
  // Appends n empty cells.
  virtual void Append(std::size_t n) = 0;
  // Inserts one empty cell before position `at` (at == Size() appends).
  virtual void InsertEmpty(std::size_t at) = 0;
  virtual void Erase(std::size_t at) = 0;
  // Removes every cell.
  virtual void Clear() = 0;
  virtual BYTE Flags(std::size_t at) const = 0;
  // Sets or clears CF_MISSING; the value stays.
  virtual void SetMissing(std::size_t at, bool missing) = 0;
  // The cell as a CCellValue of this column's type.
  virtual void Get(std::size_t at, CCellValue* out) const = 0;
  // Stores a cell of this column's type (state and value).
  virtual void Set(std::size_t at, const CCellValue& in) = 0;
  // The cell's values as IKSVariable::GetData returns them (VT_EMPTY for an
  // empty cell). `out` is cleared first.
  virtual HRESULT GetAll(std::size_t at, VARIANT* out) const = 0;

  // Whether the "data" stream uses fixed slots (else variable records).
  virtual bool FixedSlots() const = 0;
  // Replaces the content by `count` records read from the stream's position.
  // The count must already be checked against the stream's size.
  virtual void Read(CStreamIO& in, std::size_t count) = 0;
  // Writes every record. With blockSize > 0, `blockStarts` receives the
  // stream offsets of records k * blockSize + 1 (k = 0, 1, ...) that exist.
  virtual void Write(CStreamIO& out, std::size_t blockSize, std::vector<ULONGLONG>* blockStarts) const = 0;
  // Bytes of memory held (for the benchmark's accounting).
  virtual std::size_t MemoryBytes() const = 0;
};

// A new, empty column for a cell type, or null when the type has no column
// kind (the multi-valued types, 0).
std::unique_ptr<CColumn> MakeColumn(LONG cellType);

// Width in bytes of a fixed slot of the "data" stream for a cell type (5 or
// 9), 0 for the types stored as variable records.
std::size_t FixedSlotWidth(LONG cellType);

}  // namespace tessel
