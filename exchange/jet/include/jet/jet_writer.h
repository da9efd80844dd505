// A writer of Jet 4 databases (the ".mdb" files of MS Access 2000-2003).
//
// The writer makes a new database in one pass: tables are declared with
// their columns, primary keys, indexes and relationships, rows are streamed
// into them, and Commit writes the system catalogue and the header and puts
// the file in place. Rows go to disk as their pages fill; an index keeps one
// small entry per row in memory until its table is finished, and is then
// sorted and written as a balanced tree of index pages. Memory therefore
// grows with the indexed rows of the tables still open, never with the data.
//
// What the file holds:
// - page 0: the database header (version Jet 4, code page 1251, the General
//   sort order, no password, not encrypted), with its masked area;
// - page 1: the global usage map (no free pages);
// - page 2: the table definition of the catalogue MSysObjects, which lists
//   the containers, every table (system tables flagged) and every
//   relationship; MSysRelationships holds the field pairs of the
//   relationships; MSysACEs and MSysQueries exist, empty;
// - per table: a table definition (on as many chained pages as it needs),
//   data pages, long-value pages for memo values that do not fit in the row,
//   the two usage maps (owned pages, pages with free space), and per index a
//   tree of index pages with its own usage map;
// - per relationship: a foreign-key index on each of the two tables (the
//   foreign table's backed by an index on its column, the primary table's
//   sharing its primary key).
//
// Text is stored as UCS-2, in the compressed form where every character fits
// in one byte. Relationships are recorded as enforced but the writer checks
// no value against them.
//
// The database is written to a hidden new file beside the target
// (files::ReplacementFile) and renamed over the target by Commit; until then
// the target is untouched, and a writer destroyed without Commit removes its
// new file. The new file is private (0600) and locked while it is written,
// so that no other program's clean-up of leftovers takes it for one; the
// writer itself removes the leftovers of earlier writes of the same target
// that died half way. A target that is a symbolic link is written through
// it (the file it names is replaced, the link stays).
//
// Errors: every method throws jet::Error (a message in Russian, as the user
// reads it, with the system's Russian text for I/O failures). A refused
// declaration (a bad or duplicate name, an index on a column that cannot
// carry one, a relationship without a primary key) changes nothing and
// leaves the writer usable; after any other error (a row, the disk) the
// writer can only be destroyed.
//
// Threading: one writer per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace jet {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Column types, with the type codes of the format.
enum class ColumnType : std::uint8_t {
  Boolean = 0x01,
  Integer = 0x03,   // 16 bits
  Long = 0x04,      // 32 bits
  Double = 0x07,
  DateTime = 0x08,  // OLE date: days since 30.12.1899, time as the fraction
  Binary = 0x09,    // up to 255 bytes; only NULL values are accepted
  Text = 0x0A,      // up to 255 characters
  Ole = 0x0B,       // long binary; only NULL values are accepted
  Memo = 0x0C,      // long text
};

struct Column {
  std::u16string name;
  ColumnType type = ColumnType::Long;
  int textLength = 255;     // Text: the maximum number of characters (1..255)
  bool autoNumber = false;  // Long only: NULL becomes the next number (from 1)
};

// A cell value. The column decides the encoding: a number goes into Long,
// Integer, Double and DateTime columns (and Boolean, as zero or not), a text
// into Text and Memo columns. A value of the wrong kind is an error; a text
// longer than a Text column is an error (callers cut it first).
struct Null {};
using Value = std::variant<Null, std::int32_t, double, std::u16string>;

class Writer {
 public:
  // Creates the new file beside `targetPath` (UTF-8). Throws, before
  // anything is written, when the target is a folder, a pipe or anything
  // else that is not a regular file, may not be written, or when the new
  // file cannot be made beside it.
  explicit Writer(std::string targetPath);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Declares a table and returns its number. Names: 1 to 64 characters,
  // unique among tables without regard to letter case; the same for the
  // columns of a table (1 to 255 columns).
  int AddTable(const std::u16string& name, const std::vector<Column>& columns);

  // The primary key: a unique, required index on one Long or Integer
  // column. Indexes and relationships must be declared before the table's
  // first row.
  void AddPrimaryKey(int table, int column, const std::u16string& indexName);
  // A plain (not unique) index on one Long or Integer column.
  void AddIndex(int table, int column, const std::u16string& indexName);

  // A relationship between the primary key of `primaryTable` (its column
  // `primaryColumn` must carry it) and `foreignColumn` of `foreignTable`,
  // recorded as enforced, without cascades. The foreign column gets an index
  // unless one exists. Names: 1 to 64 characters, unique.
  void AddRelationship(const std::u16string& name, int primaryTable, int primaryColumn, int foreignTable,
                       int foreignColumn);

  // Appends a row: one value per column, in column order.
  void AddRow(int table, std::span<const Value> values);

  // Writes the table's last pages and its indexes and frees their memory;
  // no row may follow. Commit finishes the tables still open.
  void FinishTable(int table);

  // Finishes every table, writes the catalogue and the header, flushes the
  // file and renames it over the target (keeping an existing target's mode;
  // a new target gets the mode of any new file of the user). Returns once
  // the database is in place, also when the flush of the folder after the
  // rename failed (see NotSafe).
  void Commit();
  // After Commit: the errno of the folder's flush that failed after the
  // rename (the database is written but the system did not confirm that it
  // is safe on the disk), else 0.
  int NotSafe() const;

  std::int64_t RowCount(int table) const;
  int TableCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Text of the compressed Unicode form of the format: bytes 0xFF 0xFE, then
// the characters one byte each while their high byte is 0, a 0x00 byte
// switching between one-byte and two-byte characters. Returns the plain
// UCS-2 (little-endian) bytes when compression gains nothing or cannot
// represent the text. Exposed for tests.
std::string EncodeText(std::u16string_view text, bool allowCompression);

}  // namespace jet
