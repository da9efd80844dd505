/*
 * Reads dBase and FoxPro tables record by record from a source of bytes, which is either an open
 * file or a block of memory. The constructor checks the header against the file, builds the field
 * list, settles the code page and works out the memo layout. Next then steps through the records
 * in buffered chunks, passing over deleted ones, and Get converts one field of the current record
 * into a Cell. Get is therefore valid only after Next has returned true. Text cells point into one
 * string per column, which the next Get of that column overwrites.
 */
#include "dbf_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "text/text.h"

namespace dbx {

namespace {

// Owns the descriptor and closes it. The size is the one measured at opening, and pread takes its
// own offset, so reads share no file position.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { close(fd_); }
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) const override {
    // Comparing with the remaining length avoids a sum that could wrap: with size 100 and offset
    // 90, a request for 20 bytes fails because only 10 remain.
    if (offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
      ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
      // pread may deliver less than was asked, hence the loop; an error, or an end of file met
      // early because the file has shrunk, fails the whole read.
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// Borrows the bytes without copying them, so the caller must keep them alive as long as the
// source.
class MemSource : public ByteSource {
 public:
  MemSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    // memcpy must not be given a null pointer even for zero bytes, and an empty source may have
    // one.
    if (n) std::memcpy(dst, data_ + offset, n);
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Numbers are put together byte by byte, so neither alignment nor the machine's byte order
// matters: the bytes 34 12 give 0x1234.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Most significant byte first, as the length of a FoxPro memo is stored.
std::uint32_t U32BE(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// UTF-8 of every byte of a code page, built once.
struct CodePageTable {
  std::array<std::string, 256> utf8;
  explicit CodePageTable(char16_t (*map)(unsigned char)) {
    for (int b = 0; b < 256; ++b) {
      char16_t ch = b < 0x80 ? static_cast<char16_t>(b) : map(static_cast<unsigned char>(b));
      // A byte the code page leaves undefined is mapped to 0; it becomes the replacement character
      // so that no stray zero gets into the text.
      if (ch == 0 && b != 0) ch = u'\uFFFD';
      utf8[static_cast<std::size_t>(b)] = text::Utf16ToUtf8(std::u16string(1, ch));
    }
  }
};

// A local static is built at the first call, so a code page that is never used costs nothing.
const CodePageTable& Table866() {
  static const CodePageTable t(text::Cp866Char);
  return t;
}
const CodePageTable& Table1251() {
  static const CodePageTable t(text::Cp1251Char);
  return t;
}

[[noreturn]] void Bad(const std::string& name, const std::string& what) {
  throw DriverError("HY000", "table " + name + " cannot be read: " + what);
}

// Zero bytes count as blanks here and in Trim, because some fields are padded with them instead of
// spaces.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == 0; });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == 0)) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.remove_suffix(1);
  return s;
}

bool ValidDate(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets its extra day only in leap years, so 29 February passes for 2000 and fails for
  // 1900.
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Julian day number to a civil date.
void FromJulian(std::int64_t jd, DateTime& out) {
  // Integer arithmetic over years that begin in March, which puts the leap day last. For 2451545:
  // a = 2483589, b = 67, c = 36465, d = 99, e = 306, m = 10, which gives day 1, month 1, year
  // 2000. The divisions round towards zero, so the number must not be negative; Get admits only
  // positive ones.
  std::int64_t a = jd + 32044;
  std::int64_t b = (4 * a + 3) / 146097;
  std::int64_t c = a - 146097 * b / 4;
  std::int64_t d = (4 * c + 3) / 1461;
  std::int64_t e = c - 1461 * d / 4;
  std::int64_t m = (5 * e + 2) / 153;
  out.day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  out.month = static_cast<int>(m + 3 - 12 * (m / 10));
  out.year = static_cast<int>(100 * b + d - 4800 + m / 10);
}

constexpr std::size_t kChunkBytes = 256 * 1024;

// The code page a language driver byte names, when it names one of the two
// the old registers were kept in (dBase and FoxPro language driver ids).
bool CodePageOfMark(std::uint8_t mark, DbfTable::CodePage* out) {
  // An unknown mark leaves *out untouched and returns false, upon which the constructor guesses
  // from the text.
  switch (mark) {
    case 0x26:  // Russian MS-DOS (dBase "ru866")
    case 0x65:  // Russian MS-DOS, code page 866
      *out = DbfTable::CodePage::Cp866;
      return true;
    case 0x57:  // ANSI: the system's Windows code page, 1251 for these registers
    case 0xC9:  // Russian Windows, code page 1251
      *out = DbfTable::CodePage::Cp1251;
      return true;
    default:
      return false;
  }
}

bool IsRussianLetter(char16_t c) { return (c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451; }

// How much a byte above 0x7F looks like Russian text in one code page: +1 for
// a Russian letter, -1 for anything else (box drawing, signs, letters of
// other languages). Russian words of one code page are largely
// pseudo-graphics and signs in the other.
struct CodePageScore {
  long cp866 = 0, cp1251 = 0;
  long bytes = 0;  // bytes above 0x7F seen
  void Add(unsigned char b) {
    // Bytes below 0x80 mean the same in both code pages and prove nothing. Byte 0xC0 does: it is a
    // box-drawing sign in 866 and a Russian capital in 1251, so it scores -1 and +1.
    if (b < 0x80) return;
    cp866 += IsRussianLetter(text::Cp866Char(b)) ? 1 : -1;
    cp1251 += IsRussianLetter(text::Cp1251Char(b)) ? 1 : -1;
    ++bytes;
  }
};

// Enough evidence to decide, and the most of a table read to find it.
constexpr long kEnoughHighBytes = 64 * 1024;
// This bound ends the search in large tables that hold hardly anything but ASCII, where the wanted
// number of high bytes would never be reached.
constexpr std::uint64_t kMostBytesSampled = 16ull * 1024 * 1024;

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs the calling process starts.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // The check is made on the open descriptor, so it concerns the very file that will be read. Only
  // a regular file has a size that the bounds checks can rely on.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(st.st_size));
}

std::unique_ptr<ByteSource> MemorySource(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<MemSource>(data, size);
}

// Looks only at the header, so that the caller can find the memo file before constructing the
// table. *suffix is set only when the answer is true.
bool DbfTable::NeedsMemo(const ByteSource& table, std::string* suffix) {
  std::uint8_t v = 0;
  if (!table.ReadAt(0, &v, 1)) return false;
  if (v == 0x83 || v == 0x8B) {
    *suffix = ".dbt";
    return true;
  }
  if (v == 0xF5) {
    *suffix = ".fpt";
    return true;
  }
  if (v == 0x30 || v == 0x31 || v == 0x32) {
    // Visual FoxPro marks a table with memo fields in the flags byte.
    std::uint8_t flags = 0;
    if (table.ReadAt(28, &flags, 1) && (flags & 0x02)) {
      *suffix = ".fpt";
      return true;
    }
  }
  return false;
}

// Checks once what Next and Get later take for granted: that the records lie within the file, the
// fields within the record, and that fixed-size types have their exact length. Anything that does
// not fit throws, so no half-read table comes into being.
DbfTable::DbfTable(std::unique_ptr<ByteSource> table, std::unique_ptr<ByteSource> memo, const std::string& name)
    : table_(std::move(table)), memo_(std::move(memo)), name_(name) {
  std::uint8_t h[32];
  if (!table_->ReadAt(0, h, sizeof h)) Bad(name_, "the header is cut short");
  version_ = h[0];
  bool fox = version_ == 0x30 || version_ == 0x31 || version_ == 0x32 || version_ == 0xF5;
  if (version_ != 0x03 && version_ != 0x83 && version_ != 0x8B && !fox)
    Bad(name_, "it is no dBase III or FoxPro table (version byte " + std::to_string(version_) + ")");
  recordCount_ = U32(h + 4);
  headerLength_ = U16(h + 8);
  recordLength_ = U16(h + 10);
  const std::uint8_t lang = h[29];

  const std::uint64_t size = table_->Size();
  // The smallest header is 32 fixed bytes plus the end mark of the field list.
  if (headerLength_ < 33 || headerLength_ > size) Bad(name_, "the header length does not fit the file");
  if (recordLength_ < 1) Bad(name_, "the record length is zero");
  // The product is computed in 64 bits, as a large record count would wrap in 32 and seem to fit.
  // The subtraction cannot go below zero after the check of the header length. Extra bytes after
  // the last record are accepted.
  if (static_cast<std::uint64_t>(recordCount_) * recordLength_ > size - headerLength_)
    Bad(name_, "the file is shorter than its " + std::to_string(recordCount_) + " records");

  std::vector<std::uint8_t> header(headerLength_);
  if (!table_->ReadAt(0, header.data(), header.size())) Bad(name_, "the header is cut short");

  // Field descriptors up to the terminator 0x0D.
  std::vector<std::string> rawNames;     // every descriptor's name bytes
  std::vector<std::string> columnNames;  // those of the columns
  // Fields start at byte 1 because byte 0 of a record is the deletion mark that Next examines.
  std::uint32_t offset = 1;
  int nullableCount = 0;
  std::size_t pos = 32;
  bool terminated = false;
  // The end mark needs one byte and a descriptor 32, so the two are checked separately. A header
  // of 97 bytes holds descriptors at 32 and 64 and the mark at 96, its last byte.
  for (; pos + 1 <= header.size(); pos += 32) {
    if (header[pos] == 0x0D) {
      terminated = true;
      break;
    }
    if (pos + 32 > header.size()) break;
    const std::uint8_t* d = header.data() + pos;
    // A name may fill all 11 bytes without a closing zero.
    std::size_t nameLen = 0;
    while (nameLen < 11 && d[nameLen] != 0) ++nameLen;
    std::string fieldName(reinterpret_cast<const char*>(d), nameLen);
    rawNames.push_back(fieldName);
    Field f;
    f.type = static_cast<char>(d[11]);
    f.length = d[16];
    std::uint8_t decimals = d[17];
    std::uint8_t flags = d[18];
    f.offset = offset;
    if (f.length == 0) Bad(name_, "field " + fieldName + " has length 0");
    offset += f.length;
    // offset already includes the deletion mark, so fields of 10 bytes in total need a record
    // length of at least 11.
    if (offset > recordLength_) Bad(name_, "the fields do not fit the record length");
    // Null bits are numbered in the order of the nullable fields, not of all fields, and the
    // hidden flags field takes none. IsNullByFlag relies on this numbering.
    if (fox && (flags & 0x02) && f.type != '0') f.nullBit = nullableCount++;

    ColumnDesc c;
    c.size = f.length;
    switch (f.type) {
      case 'C':
        c.type = ColType::Varchar;
        break;
      case 'N':
      case 'F':
        c.type = ColType::Double;
        c.decimals = decimals;
        break;
      case 'D':
        c.type = ColType::Date;
        c.size = 10;
        if (f.length != 8) Bad(name_, "date field " + fieldName + " is not 8 bytes long");
        break;
      case 'L':
        c.type = ColType::Bit;
        c.size = 1;
        break;
      case 'M':
        c.type = ColType::LongVarchar;
        c.size = 65535;
        memoKind_ = MemoKind::Dbt3;  // refined below
        // The two lengths are two encodings of the block number, decimal text in 10 bytes or a
        // binary number in 4; Get tells them apart by the length.
        if (f.length != 10 && f.length != 4) Bad(name_, "memo field " + fieldName + " has an odd length");
        break;
      case 'I':
        c.type = ColType::Integer;
        c.size = 10;
        if (f.length != 4) Bad(name_, "integer field " + fieldName + " is not 4 bytes long");
        break;
      case 'B':
      case 'Y':
        c.type = ColType::Double;
        c.size = 15;
        if (f.length != 8) Bad(name_, "field " + fieldName + " is not 8 bytes long");
        break;
      case 'T':
        c.type = ColType::Timestamp;
        c.size = 19;
        if (f.length != 8) Bad(name_, "date-time field " + fieldName + " is not 8 bytes long");
        break;
      case '0':
        // _NullFlags: hidden, holds the null bits.
        nullFlags_ = f;
        // Any value of 0 or more means the flags field was found. The continue keeps it out of
        // fields_ and columns_, while offset has already moved past it, so the fields after it
        // keep their right places.
        nullFlagsField_ = 1;
        continue;
      default:
        Bad(name_, std::string("field ") + fieldName + " has the type '" + f.type +
                       "' that this driver cannot read");
    }
    fields_.push_back(f);
    columns_.push_back(std::move(c));
    columnNames.push_back(std::move(fieldName));
  }
  if (!terminated) Bad(name_, "the field list has no end mark");
  if (fields_.empty()) Bad(name_, "it has no fields");
  // The guess needs the complete field list, and the names need the code page, so the column names
  // are decoded only after the loop.
  if (!CodePageOfMark(lang, &codePage_)) codePage_ = GuessCodePage(rawNames);
  for (std::size_t i = 0; i < columns_.size(); ++i) Decode(columnNames[i], columns_[i].name);
  if (nullableCount > 0 && nullFlagsField_ < 0) Bad(name_, "nullable fields without null flags");
  // One byte holds eight flags: nine nullable fields need a flags field of two bytes.
  if (nullFlagsField_ >= 0 && static_cast<std::uint64_t>(nullableCount) > nullFlags_.length * 8ull)
    Bad(name_, "the null flags are too short");

  // A table whose version byte promises memos but which has no memo field never gets here, so its
  // memo file may be missing.
  if (memoKind_ != MemoKind::None) {
    if (!memo_) Bad(name_, "its memo file is missing");
    std::uint8_t mh[32] = {0};
    if (!memo_->ReadAt(0, mh, sizeof mh)) Bad(name_, "the memo file header is cut short");
    if (version_ == 0x8B) {
      memoKind_ = MemoKind::Dbt4;
      // The block size is stored low byte first in this format and high byte first in the FoxPro
      // one, where 00 40 means 64; the remaining format has fixed blocks of 512 bytes.
      memoBlockSize_ = U16(mh + 20);
    } else if (fox) {
      memoKind_ = MemoKind::Fpt;
      memoBlockSize_ = static_cast<std::uint32_t>((mh[6] << 8) | mh[7]);
    } else {
      memoKind_ = MemoKind::Dbt3;
      memoBlockSize_ = 512;
    }
    // With a block size of 0 every block number would lead to offset 0, the memo file's own
    // header.
    if (memoBlockSize_ == 0) Bad(name_, "the memo block size is 0");
  }
  // One buffer per column lets the texts of several columns of a row stay valid side by side.
  texts_.resize(columns_.size());
}

// Scores the raw field names and the bytes of the character fields under both code pages and takes
// the higher score. It reads the table directly and leaves the record buffer of Next alone.
DbfTable::CodePage DbfTable::GuessCodePage(const std::vector<std::string>& names) const {
  CodePageScore score;
  for (const std::string& n : names)
    for (char c : n) score.Add(static_cast<unsigned char>(c));
  std::vector<const Field*> texts;
  for (const Field& f : fields_)
    if (f.type == 'C') texts.push_back(&f);
  if (!texts.empty() && recordCount_ > 0) {
    // Records are read in chunks from the start, live and deleted alike
    // (both were typed in the same code page), until the evidence suffices.
    const std::uint64_t per = std::max<std::uint64_t>(1, kChunkBytes / recordLength_);
    std::vector<std::uint8_t> chunk;
    std::uint64_t read = 0;
    for (std::uint64_t first = 0; first < recordCount_ && score.bytes < kEnoughHighBytes && read < kMostBytesSampled;
         first += per) {
      const std::uint64_t n = std::min<std::uint64_t>(per, recordCount_ - first);
      chunk.resize(static_cast<std::size_t>(n * recordLength_));
      // A failed read only ends the sampling; the guess is made from what has been seen so far.
      if (!table_->ReadAt(headerLength_ + first * recordLength_, chunk.data(), chunk.size())) break;
      read += chunk.size();
      for (std::uint64_t r = 0; r < n; ++r) {
        const std::uint8_t* rec = chunk.data() + r * recordLength_;
        for (const Field* f : texts)
          for (std::uint32_t i = 0; i < f->length; ++i) score.Add(rec[f->offset + i]);
      }
    }
  }
  // Without evidence either way: code page 866, that of the DOS programs
  // that wrote such tables.
  return score.cp1251 > score.cp866 ? CodePage::Cp1251 : CodePage::Cp866;
}

// ASCII bytes are copied and the others looked up, so the result can be longer than the input: a
// Russian letter takes one byte in the table and two in UTF-8.
void DbfTable::Decode(std::string_view bytes, std::string& out) const {
  const CodePageTable& t = codePage_ == CodePage::Cp1251 ? Table1251() : Table866();
  out.clear();
  for (unsigned char b : bytes) {
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else
      out += t.utf8[b];
  }
}

bool DbfTable::Next() {
  for (;;) {
    // The first call must look at record 0 itself, so the position moves only from the second call
    // on.
    if (started_)
      ++current_;
    else
      started_ = true;
    if (current_ >= recordCount_) return false;
    // The buffer is refilled from the current record on, and the last chunk is cut to what
    // remains. With 3000 records of 100 bytes the first chunk holds records 0 to 2620 and the
    // second the other 379.
    if (current_ < bufferFirst_ || current_ >= bufferFirst_ + bufferCount_) {
      std::uint64_t per = std::max<std::uint64_t>(1, kChunkBytes / recordLength_);
      std::uint64_t n = std::min<std::uint64_t>(per, recordCount_ - current_);
      buffer_.resize(static_cast<std::size_t>(n * recordLength_));
      if (!table_->ReadAt(headerLength_ + current_ * recordLength_, buffer_.data(), buffer_.size()))
        throw DriverError("HY000", "table " + name_ + " cannot be read: a record is cut short");
      bufferFirst_ = current_;
      bufferCount_ = n;
    }
    // Deleted records stay in the file and are counted in its header, so a table can yield fewer
    // rows than recordCount_.
    if (Record()[0] == '*') continue;  // deleted
    return true;
  }
}

bool DbfTable::IsNullByFlag(const Field& f) const {
  if (f.nullBit < 0 || nullFlagsField_ < 0) return false;
  const std::uint8_t* flags = Record() + nullFlags_.offset;
  // The lowest bit of a byte comes first: null bit 10 is bit 2 of byte 1.
  return (flags[f.nullBit / 8] >> (f.nullBit % 8)) & 1;
}

void DbfTable::ReadMemo(std::uint64_t block, std::string& out) {
  out.clear();
  const std::uint64_t size = memo_->Size();
  std::uint64_t at = block * memoBlockSize_;
  // Block 0 is the memo file's header, and a block past the end has no text; both give an empty
  // string, while a memo that starts inside the file but runs past its end throws.
  if (block == 0 || at >= size) return;
  std::string raw;
  if (memoKind_ == MemoKind::Fpt || memoKind_ == MemoKind::Dbt4) {
    std::uint8_t h[8];
    if (!memo_->ReadAt(at, h, 8)) throw DriverError("HY000", "memo of table " + name_ + " is cut short");
    std::uint64_t length;
    if (memoKind_ == MemoKind::Fpt) {
      length = U32BE(h + 4);
    } else {
      length = U32(h + 4);
      // This format counts its 8 header bytes in the length, so a stored 20 means 12 bytes of
      // text; a value below 8 is taken as empty instead of wrapping.
      length = length >= 8 ? length - 8 : 0;
    }
    // Reading the 8 header bytes has shown that at + 8 is within the file, so the subtraction
    // cannot wrap. The check comes before the resize so that a damaged length cannot demand
    // gigabytes of memory.
    if (length > size - at - 8) throw DriverError("HY000", "memo of table " + name_ + " is cut short");
    raw.resize(static_cast<std::size_t>(length));
    if (!memo_->ReadAt(at + 8, raw.data(), raw.size()))
      throw DriverError("HY000", "memo of table " + name_ + " is cut short");
  } else {
    // dBase III: text up to the first 0x1A, in blocks.
    std::uint8_t chunk[512];
    // No length is stored here, so the text may run over many blocks; it ends at the mark, which
    // is left out, or at the end of the file.
    while (at < size) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, size - at));
      if (!memo_->ReadAt(at, chunk, n)) break;
      auto* end = static_cast<std::uint8_t*>(std::memchr(chunk, 0x1A, n));
      if (end) {
        raw.append(reinterpret_cast<char*>(chunk), static_cast<std::size_t>(end - chunk));
        break;
      }
      raw.append(reinterpret_cast<char*>(chunk), n);
      at += n;
    }
  }
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == 0)) raw.pop_back();
  // Decoding comes last because the length, the end mark and the padding all belong to the bytes
  // of the code page, not to UTF-8.
  Decode(raw, out);
}

// The cell starts as null, and each case clears isNull only once it has a value. A field whose
// content makes no sense thus reads as null instead of failing the row; a damaged memo is the
// exception and throws.
void DbfTable::Get(std::size_t column, Cell& out) {
  out = Cell{};
  const Field& f = fields_[column];
  const ColumnDesc& c = columns_[column];
  std::string_view raw(reinterpret_cast<const char*>(Record()) + f.offset, f.length);
  if (IsNullByFlag(f)) return;
  switch (f.type) {
    case 'C': {
      // Only the padding on the right is removed: leading blanks belong to the value, and a blank
      // field is an empty string, not null.
      std::string_view v = raw;
      while (!v.empty() && (v.back() == ' ' || v.back() == 0)) v.remove_suffix(1);
      Decode(v, texts_[column]);
      out.text = texts_[column];
      out.isNull = false;
      return;
    }
    case 'N':
    case 'F': {
      std::string_view v = Trim(raw);
      if (v.empty()) return;
      // from_chars accepts a minus sign but no plus sign.
      if (v.front() == '+') v.remove_prefix(1);
      double d = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      // The number must use up the whole text, so 12.5 is read while 12 5 becomes null.
      if (ec != std::errc() || p != v.data() + v.size()) return;  // "****" and the like
      out.number = d;
      out.isNull = false;
      return;
    }
    case 'D': {
      if (IsBlank(raw)) return;
      int parts[3] = {0, 0, 0};
      const int widths[3] = {4, 2, 2};
      std::size_t at = 0;
      // Each part must consist of digits over its full width: 20240229 gives 2024, 2 and 29, while
      // a blank in place of a digit makes the date null.
      for (int i = 0; i < 3; ++i) {
        auto [p, ec] = std::from_chars(raw.data() + at, raw.data() + at + widths[i], parts[i]);
        if (ec != std::errc() || p != raw.data() + at + widths[i]) return;
        at += static_cast<std::size_t>(widths[i]);
      }
      if (!ValidDate(parts[0], parts[1], parts[2])) return;
      out.when = DateTime{parts[0], parts[1], parts[2], 0, 0, 0};
      out.isNull = false;
      return;
    }
    case 'L': {
      // Any other character, such as a blank or a question mark, means not filled in and stays
      // null.
      char ch = raw[0];
      if (ch == 'T' || ch == 't' || ch == 'Y' || ch == 'y')
        out.integer = 1;
      else if (ch == 'F' || ch == 'f' || ch == 'N' || ch == 'n')
        out.integer = 0;
      else
        return;
      out.isNull = false;
      return;
    }
    case 'M': {
      std::uint64_t block = 0;
      if (f.length == 4) {
        block = U32(reinterpret_cast<const std::uint8_t*>(raw.data()));
      } else {
        std::string_view v = Trim(raw);
        if (v.empty()) return;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), block);
        if (ec != std::errc() || p != v.data() + v.size()) return;
      }
      // Block 0 marks a record without a memo and reads as null, unlike a block past the end of
      // the memo file, which gives an empty text.
      if (block == 0) return;
      ReadMemo(block, texts_[column]);
      out.text = texts_[column];
      out.isNull = false;
      return;
    }
    case 'I':
      // The bits are read unsigned and then taken as signed, so FF FF FF FF is -1.
      out.integer = static_cast<std::int32_t>(U32(reinterpret_cast<const std::uint8_t*>(raw.data())));
      out.isNull = false;
      return;
    case 'B': {
      // The field can start at any offset in the record, so its bytes are copied instead of being
      // read through a double pointer that might be misaligned.
      std::memcpy(&out.number, raw.data(), 8);
      out.isNull = false;
      return;
    }
    case 'Y': {
      std::int64_t v;
      std::memcpy(&v, raw.data(), 8);
      // The stored integer counts ten-thousandths: 125000 is 12.5.
      out.number = static_cast<double>(v) / 10000.0;
      out.isNull = false;
      return;
    }
    case 'T': {
      auto* b = reinterpret_cast<const std::uint8_t*>(raw.data());
      std::int32_t day = static_cast<std::int32_t>(U32(b));
      std::uint32_t ms = U32(b + 4);
      // A day number of 0 is an empty field, and the milliseconds must lie within one day of
      // 86400000.
      if (day <= 0 || ms >= 86400000u) return;
      FromJulian(day, out.when);
      if (!ValidDate(out.when.year, out.when.month, out.when.day)) return;
      // Rounded to the nearest second: 45296789 ms becomes 45297 s, which is 12:34:57.
      std::uint32_t s = (ms + 500) / 1000;
      // The last half second of a day would round up to 24:00:00; it is held at 23:59:59 so that
      // the date need not change.
      if (s >= 86400) s = 86399;
      out.when.hour = static_cast<int>(s / 3600);
      out.when.minute = static_cast<int>(s / 60 % 60);
      out.when.second = static_cast<int>(s % 60);
      out.isNull = false;
      return;
    }
  }
  (void)c;
}

}  // namespace dbx
