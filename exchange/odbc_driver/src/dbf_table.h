// Reader of dBase III tables and their FoxPro variant (.dbf, with .dbt or
// .fpt memo files). Every byte read comes from an untrusted file: counts and
// lengths are checked against the bytes there before use, and no buffer is
// sized by a count that was not checked.
//
// Table header (little-endian):
//   0   1  version: 0x03 dBase III, 0x83 dBase III with .dbt memo,
//          0x8B dBase IV with .dbt memo, 0xF5 FoxPro with .fpt memo,
//          0x30/0x31/0x32 Visual FoxPro (memo in .fpt when a field needs it)
//   1   3  date of the last change (YY MM DD)
//   4   4  record count
//   8   2  header length (data starts there)
//   10  2  record length (with the deletion flag byte)
//   29  1  language driver (code page): 0x65 or 0x26 CP866, 0xC9 CP1251,
//          0x57 (ANSI, the Windows code page) CP1251; for any other mark
//          (0 above all: none) the text decides: the code page in which the
//          high bytes of the names and character fields are more often
//          Russian letters than pseudo-graphics and signs (CP866 when
//          neither is)
//   32  32 per field, until the byte 0x0D:
//          0 name (11 bytes, NUL-padded), 11 type, 16 length, 17 decimals,
//          18 flags (Visual FoxPro: 0x02 nullable)
// Records follow the header: a flag byte (' ' live, '*' deleted) and the
// fields in order. Visual FoxPro keeps the null bits of nullable fields in a
// hidden field "_NullFlags" of type '0'.
//
// Field types read: C text, N and F numbers, D date (YYYYMMDD), L logical,
// M memo; FoxPro I (int32), B (double), Y (currency, int64 / 10000),
// T (Julian day and milliseconds).
//
// Memo files: .dbt of dBase III (512-byte blocks, text ended by 0x1A), .dbt
// of dBase IV (block size at offset 20, blocks "FF FF 08 00" + length), .fpt
// (big-endian block size at offset 6, blocks of type + length + data).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace dbx {

// Random access to the bytes of a file (or of memory, for the fuzzer).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads exactly n bytes at offset; false when they are not all there.
  virtual bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) const = 0;
};

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path);  // null when it cannot be opened
std::unique_ptr<ByteSource> MemorySource(const std::uint8_t* data, std::size_t size);

class DbfTable : public Cursor {
 public:
  // Reads and checks the header; DriverError (HY000) when the file is no
  // table this reader can read. memo may be null when no field needs it
  // (else DriverError).
  DbfTable(std::unique_ptr<ByteSource> table, std::unique_ptr<ByteSource> memo, const std::string& name);

  // Whether the header asks for a memo file, and which suffix it has.
  static bool NeedsMemo(const ByteSource& table, std::string* suffix);

  const std::vector<ColumnDesc>& Columns() const override { return columns_; }
  bool Next() override;  // skips deleted records
  void Get(std::size_t column, Cell& out) override;

  enum class CodePage { Cp866, Cp1251 };
  CodePage Encoding() const { return codePage_; }

 private:
  struct Field {
    char type = 'C';
    std::uint32_t offset = 0;  // in the record
    std::uint32_t length = 0;
    int nullBit = -1;          // bit in _NullFlags, -1 when not nullable
  };

  CodePage GuessCodePage(const std::vector<std::string>& names) const;
  void Decode(std::string_view bytes, std::string& out) const;
  bool IsNullByFlag(const Field& f) const;
  void ReadMemo(std::uint64_t block, std::string& out);
  const std::uint8_t* Record() const { return buffer_.data() + (current_ - bufferFirst_) * recordLength_; }

  std::unique_ptr<ByteSource> table_, memo_;
  std::string name_;
  std::vector<ColumnDesc> columns_;
  std::vector<Field> fields_;  // one per column
  int nullFlagsField_ = -1;    // index into allFields_
  Field nullFlags_;
  CodePage codePage_ = CodePage::Cp866;
  std::uint8_t version_ = 0;
  std::uint32_t recordCount_ = 0;
  std::uint32_t headerLength_ = 0;
  std::uint32_t recordLength_ = 0;
  std::uint32_t memoBlockSize_ = 512;
  enum class MemoKind { None, Dbt3, Dbt4, Fpt } memoKind_ = MemoKind::None;

  // Records are read in chunks.
  std::vector<std::uint8_t> buffer_;
  std::uint64_t bufferFirst_ = 0, bufferCount_ = 0;
  std::uint64_t current_ = 0;
  bool started_ = false;

  std::vector<std::string> texts_;  // decoded text per column of this row
  std::string scratch_;
};

}  // namespace dbx
