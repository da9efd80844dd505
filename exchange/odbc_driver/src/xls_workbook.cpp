/*
 * Turns a workbook held as sheets of cells and a shared string table into the bytes of a BIFF8
 * stream and back. Write emits the globals first (formats, sheet list, shared strings) and then
 * each sheet, whose start is filled into the sheet list once it is known. Read walks the globals
 * first as well, because cells name their texts and number formats by position in the lists found
 * there. Texts pass through Intern in Read, so a cell holds only a number into the table. Unusable
 * input and a stop by the caller both surface as a DriverError.
 */
#include "xls_workbook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "backend.h"
#include "text/text.h"

namespace dbx::xls {

namespace {

// WriteSst splits the string table at this size; Out::Record does no splitting itself.
constexpr std::size_t kMaxRecord = 8224;  // body bytes of one BIFF8 record

// Write emits no kLabel, kRk, kBlank, kMulBlank or kFilePass; those are here for Read.
enum : std::uint16_t {
  kBof = 0x0809,
  kEof = 0x000A,
  kCodepage = 0x0042,
  kWindow1 = 0x003D,
  kDateMode = 0x0022,
  kFont = 0x0031,
  kFormat = 0x041E,
  kXf = 0x00E0,
  kStyle = 0x0293,
  kBoundSheet = 0x0085,
  kSst = 0x00FC,
  kContinue = 0x003C,
  kDimensions = 0x0200,
  kWindow2 = 0x023E,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kRk = 0x027E,
  kLabel = 0x0204,
  kBlank = 0x0201,
  kMulBlank = 0x00BE,
  kFilePass = 0x002F,
};

// Positions in the list of XF records that Write emits: 0 to 14 are styles, 15 to 17 the cell
// formats. They must change together with the loop that writes those records.
constexpr std::uint16_t kXfGeneral = 15, kXfDate = 16, kXfDateTime = 17;
// Whole records of one cell: LABELSST and NUMBER with their headers.
constexpr std::uint16_t kLabelSstBytes = 14, kNumberBytes = 18;

// Stores the low byte first, into room the caller has already made; nothing is checked or grown
// here.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v));
  Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

// A growing byte buffer that appends numbers low byte first. Its vector may move as it grows, so
// places to be patched later are kept as offsets, not pointers.
class Out {
 public:
  std::vector<std::uint8_t> b;
  void U8(std::uint8_t v) { b.push_back(v); }
  void U16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v));
    U16(static_cast<std::uint16_t>(v >> 16));
  }
  void F64(double d) {
    std::uint8_t x[8];
    std::memcpy(x, &d, 8);
    b.insert(b.end(), x, x + 8);
  }
  void Bytes(const std::vector<std::uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
  // The length field counts the body without the four header bytes and has 16 bits, so the caller
  // must keep the body within kMaxRecord.
  void Record(std::uint16_t type, const std::vector<std::uint8_t>& body) {
    U16(type);
    U16(static_cast<std::uint16_t>(body.size()));
    Bytes(body);
  }
};

// One character above 0xFF makes the whole string two bytes a character: "é" (0xE9) still fits in
// one byte, a Cyrillic letter does not.
bool IsWide(const std::u16string& u) {
  return std::any_of(u.begin(), u.end(), [](char16_t c) { return c > 0xFF; });
}

// With wide false the high byte is dropped, so the caller must have asked IsWide about the string
// first.
void PutChars(Out& o, const std::u16string& u, std::size_t from, std::size_t n, bool wide) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (wide)
      o.U16(u[i]);
    else
      o.U8(static_cast<std::uint8_t>(u[i]));
  }
}

// XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count).
void PutString(Out& o, const std::u16string& u, bool shortCount) {
  // The count written below is in UTF-16 units, not in bytes, whichever width is chosen.
  bool wide = IsWide(u);
  if (shortCount)
    o.U8(static_cast<std::uint8_t>(u.size()));
  else
    o.U16(static_cast<std::uint16_t>(u.size()));
  o.U8(wide ? 1 : 0);
  PutChars(o, u, 0, u.size(), wide);
}

// Gathers strings in rec and emits it whenever the next piece does not fit: the first time as SST,
// from then on as CONTINUE. `references` counts the cells that use a string, while the second
// number counts the distinct strings.
void WriteSst(Out& out, const std::vector<std::string>& strings, std::uint32_t references) {
  std::uint16_t type = kSst;
  Out rec;
  rec.U32(references);
  rec.U32(static_cast<std::uint32_t>(strings.size()));
  auto flush = [&]() {
    out.Record(type, rec.b);
    type = kContinue;
    rec.b.clear();
  };
  for (const std::string& s : strings) {
    std::u16string u = text::Utf8ToUtf16(s);
    bool wide = IsWide(u);
    std::size_t charSize = wide ? 2 : 1;
    // A string's three header bytes and its first character stay in one record. With 8220 bytes
    // gathered, a narrow string still starts here (8220 + 3 + 1 = 8224), while a wide one would
    // need 8225 and goes to a new record.
    if (rec.b.size() + 3 + (u.empty() ? 0 : charSize) > kMaxRecord) flush();
    rec.U16(static_cast<std::uint16_t>(u.size()));
    rec.U8(wide ? 1 : 0);
    std::size_t i = 0;
    while (i < u.size()) {
      // The division rounds down, so a single byte left over before a wide character counts as no
      // room and no character is split between records.
      std::size_t room = (kMaxRecord - rec.b.size()) / charSize;
      if (room == 0) {
        flush();
        rec.U8(wide ? 1 : 0);  // a string continued in a new record repeats its flags
        // The new record already holds the flags byte, which leaves 8223 bytes: 8223 narrow or
        // 4111 wide characters.
        room = (kMaxRecord - 1) / charSize;
      }
      std::size_t n = std::min(room, u.size() - i);
      PutChars(rec, u, i, n, wide);
      i += n;
    }
  }
  // Emits what is left. With no strings at all this still writes an SST, holding just the two
  // counts.
  flush();
}

// ---- reading ----

[[noreturn]] void Bad(const std::string& what) {
  // Never returns, which is why the switch cases in Read that end in it need no break.
  throw DriverError("HY000", "the workbook cannot be read: " + what);
}

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// `body` points into the bytes given to the reader and owns nothing, so a Record is valid only as
// long as they are.
struct Record {
  std::uint16_t type = 0;
  const std::uint8_t* body = nullptr;
  std::size_t size = 0;
};

// Steps through records by their length fields. Several readers can walk the same bytes
// independently, which Read uses to count a sheet's cells before it reads them.
class RecordReader {
 public:
  RecordReader(const std::uint8_t* data, std::size_t size, std::size_t pos) : data_(data), size_(size), pos_(pos) {}
  bool Next(Record& r) {
    // Ending exactly after a record is a normal end and gives false; a partial header or body
    // throws instead.
    if (pos_ >= size_) return false;
    if (size_ - pos_ < 4) Bad("a record header is cut short");
    r.type = U16(data_ + pos_);
    r.size = U16(data_ + pos_ + 2);
    // The header check above guarantees that this subtraction cannot wrap.
    if (r.size > size_ - pos_ - 4) Bad("a record is cut short");
    r.body = data_ + pos_ + 4;
    pos_ += 4 + r.size;
    return true;
  }
  // Gives false for a cut header where Next would throw. True promises only a readable type: the
  // following Next can still find the body cut short.
  bool Peek(std::uint16_t& type) const {
    if (size_ - pos_ < 4 || pos_ >= size_) return false;
    type = U16(data_ + pos_);
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;
};

// Reads the shared strings across SST and CONTINUE records.
class SegmentReader {
 public:
  explicit SegmentReader(std::vector<Record> segs) : segs_(std::move(segs)) {}
  // Moves past used up and empty records, so that Byte, and the numbers built from it, may
  // continue in the next record. Chars must not use it, because there a border carries a flags
  // byte.
  bool AtEnd() {
    while (seg_ < segs_.size() && off_ == segs_[seg_].size) {
      ++seg_;
      off_ = 0;
    }
    return seg_ >= segs_.size();
  }
  std::uint8_t Byte() {
    if (AtEnd()) Bad("the shared strings are cut short");
    return segs_[seg_].body[off_++];
  }
  std::uint16_t Word() {
    // Read in a statement of its own, so that the low byte is surely taken before the high one.
    std::uint8_t a = Byte();
    return static_cast<std::uint16_t>(a | (Byte() << 8));
  }
  std::uint32_t Dword() {
    std::uint32_t a = Word();
    return a | (static_cast<std::uint32_t>(Word()) << 16);
  }
  void Skip(std::uint64_t n) {
    while (n > 0) {
      if (AtEnd()) Bad("the shared strings are cut short");
      // AtEnd has just left at least one unread byte in this record, so k is never zero and the
      // loop advances.
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, segs_[seg_].size - off_));
      off_ += k;
      n -= k;
    }
  }
  // Reads `count` UTF-16 units, taking from each record as many whole characters as it holds. It
  // is called right after the string's header was read, so seg_ is a valid record; for a count of
  // zero nothing is touched.
  std::u16string Chars(std::size_t count, bool wide) {
    std::u16string u;
    while (u.size() < count) {
      if (off_ == segs_[seg_].size) {
        // The string goes on in the next record, which starts with flags.
        ++seg_;
        off_ = 0;
        if (seg_ >= segs_.size() || segs_[seg_].size == 0) Bad("the shared strings are cut short");
        // The continued part may have another width than the start, so the flag is taken afresh
        // and charSize is worked out again on each round.
        wide = segs_[seg_].body[off_++] & 1;
      }
      std::size_t charSize = wide ? 2 : 1;
      std::size_t avail = (segs_[seg_].size - off_) / charSize;
      if (avail == 0) Bad("a shared string is split inside a character");
      std::size_t n = std::min(avail, count - u.size());
      const std::uint8_t* p = segs_[seg_].body + off_;
      for (std::size_t i = 0; i < n; ++i)
        u.push_back(wide ? static_cast<char16_t>(U16(p + 2 * i)) : static_cast<char16_t>(p[i]));
      off_ += n * charSize;
    }
    return u;
  }

 private:
  std::vector<Record> segs_;
  std::size_t seg_ = 0, off_ = 0;
};

// An XLUnicodeString inside one record body.
std::u16string StringIn(const Record& r, std::size_t at, bool shortCount) {
  // The count field (one or two bytes) plus the flags byte.
  std::size_t need = shortCount ? 2 : 3;
  // The test of `at` comes first, as the subtraction would wrap if it lay beyond the body.
  if (at > r.size || r.size - at < need) Bad("a text is cut short");
  std::size_t count = shortCount ? r.body[at] : U16(r.body + at);
  std::uint8_t flags = r.body[at + need - 1];
  bool wide = flags & 1;
  if (flags & 0x0C) Bad("rich or phonetic texts are not supported");
  std::size_t from = at + need;
  std::size_t bytes = count * (wide ? 2 : 1);
  if (r.size - from < bytes) Bad("a text is cut short");
  std::u16string u;
  for (std::size_t i = 0; i < count; ++i)
    u.push_back(wide ? static_cast<char16_t>(U16(r.body + from + 2 * i)) : static_cast<char16_t>(r.body[from + i]));
  return u;
}

// Built-in formats are told by their number, the others by the letters y, d and h in their text.
// Quoted and bracketed parts are passed over: the "d" in [Red]0.00 makes no date. The letter m
// alone does not count either.
bool IsDateFormat(std::uint16_t ifmt, const std::unordered_map<std::uint16_t, std::u16string>& formats) {
  if ((ifmt >= 14 && ifmt <= 22) || (ifmt >= 45 && ifmt <= 47)) return true;
  auto it = formats.find(ifmt);
  if (it == formats.end()) return false;
  bool quoted = false, bracket = false;
  for (char16_t c : it->second) {
    if (c == u'"') quoted = !quoted;
    if (quoted) continue;
    if (c == u'[') bracket = true;
    if (c == u']') bracket = false;
    if (bracket) continue;
    if (c == u'y' || c == u'Y' || c == u'd' || c == u'D' || c == u'h' || c == u'H') return true;
  }
  return false;
}

// Bit 1 marks a signed 30-bit integer, otherwise the upper 30 bits are the top of a double whose
// remaining bits are zero; bit 0 divides by 100. 0xC0E7 has both bits set: 49383 >> 2 is 12345, so
// the value is 123.45.
double DecodeRk(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

std::string Fold(const std::string& s) { return FoldCase(s); }

}  // namespace

// The result is the string's position in strings_, the same number that Write puts into cells, so
// entries must not be moved or removed while cells refer to them. An equal text gets its existing
// number.
std::uint32_t Workbook::Intern(const std::string& utf8) {
  auto it = index_.find(utf8);
  if (it != index_.end()) return it->second;
  auto i = static_cast<std::uint32_t>(strings_.size());
  strings_.push_back(utf8);
  index_.emplace(utf8, i);
  return i;
}

// Replaces the characters Excel forbids in sheet names, cuts to kMaxSheetName and, if the name is
// taken, tries " (2)", " (3)" and so on. The name is not reserved: the sheet must be added to
// `sheets` before the next name is asked for.
std::string Workbook::MakeSheetName(const std::string& tableName) const {
  std::u16string u = text::Utf8ToUtf16(tableName);
  for (char16_t& c : u)
    if (c == u'[' || c == u']' || c == u':' || c == u'*' || c == u'?' || c == u'/' || c == u'\\') c = u'_';
  // Names that differ only in case count as equal, as they do in Excel.
  auto taken = [&](const std::u16string& name) {
    std::string f = Fold(text::Utf16ToUtf8(name));
    return std::any_of(sheets.begin(), sheets.end(), [&](const Sheet& s) { return Fold(s.sheetName) == f; });
  };
  std::u16string base = u.substr(0, kMaxSheetName);
  if (!taken(base)) return text::Utf16ToUtf8(base);
  for (int n = 2;; ++n) {
    std::u16string suffix = text::Utf8ToUtf16(" (" + std::to_string(n) + ")");
    // The base is shortened by the suffix's length: " (2)" takes four characters, so the whole
    // stays within kMaxSheetName.
    std::u16string name = u.substr(0, kMaxSheetName - suffix.size()) + suffix;
    if (!taken(name)) return text::Utf16ToUtf8(name);
  }
}

// An exact table name wins over one that differs in case, and any table name wins over a sheet
// name. The pointer leads into `sheets`, so adding or removing sheets can invalidate it.
Sheet* Workbook::Find(const std::string& name) {
  for (auto& s : sheets)
    if (s.tableName == name) return &s;
  std::string f = Fold(name);
  for (auto& s : sheets)
    if (Fold(s.tableName) == f) return &s;
  for (auto& s : sheets)
    if (Fold(s.sheetName) == f) return &s;
  return nullptr;
}

// Walks the cells twice, first to learn the exact sizes and then to write them. The workbook
// itself is not changed, so a stop by `goOn` loses nothing but the unfinished bytes.
std::vector<std::uint8_t> Workbook::Write(const std::function<bool()>& goOn) const {
  auto ask = [&goOn]() {
    if (goOn && !goOn()) throw DriverError("HY008", "the workbook was not written: the caller stopped it");
  };
  Out out;
  // `dt` tells the kind of substream: 0x0005 for the globals, 0x0010 for a sheet. Read insists on
  // the same values.
  auto bof = [](std::uint16_t dt) {
    Out b;
    b.U16(0x0600);
    b.U16(dt);
    b.U16(0x0DBB);
    b.U16(0x07CC);
    b.U32(0);
    b.U32(6);
    return b.b;
  };
  out.Record(kBof, bof(0x0005));
  {
    Out b;
    b.U16(1200);  // texts are UTF-16
    out.Record(kCodepage, b.b);
  }
  {
    Out b;
    for (std::uint16_t v : {0, 0, 0x25BC, 0x1572, 0x0038, 0, 0, 1, 0x0258}) b.U16(v);
    out.Record(kWindow1, b.b);
  }
  out.Record(kDateMode, {0, 0});
  for (int i = 0; i < 5; ++i) {
    Out b;
    b.U16(200);     // 10 points
    b.U16(0);       // attributes
    b.U16(0x7FFF);  // automatic colour
    b.U16(400);     // normal weight
    b.U16(0);       // no super/subscript
    b.U8(0);        // no underline
    b.U8(0);        // family
    b.U8(204);      // Cyrillic character set
    b.U8(0);
    PutString(b, u"Arial", true);
    out.Record(kFont, b.b);
  }
  // The numbers are what the XF records below refer to. Both texts contain D and Y, by which
  // IsDateFormat knows them again on reading.
  const std::pair<std::uint16_t, std::u16string> formats[] = {{164, u"DD.MM.YYYY"}, {165, u"DD.MM.YYYY HH:MM:SS"}};
  for (const auto& [id, f] : formats) {
    Out b;
    b.U16(id);
    PutString(b, f, false);
    out.Record(kFormat, b.b);
  }
  // Cells name these records by their position, so their order and number matter: 15 styles, then
  // general, date, and date with time.
  for (int i = 0; i < 18; ++i) {
    Out b;
    bool style = i < 15;
    b.U16(0);                                                               // font
    b.U16(i == kXfDate ? 164 : i == kXfDateTime ? 165 : 0);                 // number format
    b.U16(style ? 0xFFF5 : 0x0001);                                         // style / locked, parent
    b.U8(0x20);                                                             // bottom aligned
    b.U8(0);                                                                // rotation
    b.U8(0);                                                                // indent
    b.U8(style ? 0 : (i == kXfDate || i == kXfDateTime ? 0x04 : 0));       // attributes set here
    b.U32(0);                                                               // borders
    b.U32(0);
    b.U16(0x20C0);                                                          // pattern colours
    out.Record(kXf, b.b);
  }
  out.Record(kStyle, {0x00, 0x80, 0x00, 0xFF});  // Normal, built in
  std::vector<std::size_t> sheetOffsetAt;
  for (const Sheet& s : sheets) {
    Out b;
    b.U32(0);  // patched below
    b.U8(0);   // visible
    b.U8(0);   // worksheet
    PutString(b, text::Utf8ToUtf16(s.sheetName), true);
    // Taken before the record is appended: the offset field is the first thing in the body, right
    // after the four header bytes.
    sheetOffsetAt.push_back(out.b.size() + 4);
    out.Record(kBoundSheet, b.b);
  }
  // One pass over the cells for the shared strings' reference count and
  // the bytes of every sheet's cell records.
  std::uint32_t references = 0;
  // These sizes must match the second pass exactly, since that one writes through a bare pointer
  // into room of this size.
  std::vector<std::size_t> cellBytes(sheets.size(), 0);
  std::vector<std::uint16_t> lastColumns(sheets.size(), 0);
  for (std::size_t si = 0; si < sheets.size(); ++si) {
    const Sheet& s = sheets[si];
    std::size_t strings = 0;
    std::uint16_t lastCol = 0;
    for (std::size_t r = 0; r < s.RowCount(); ++r) {
      const RowCells row = s.Row(r);
      for (const StoredCell& c : row) strings += c.kind == StoredCell::Kind::String ? 1 : 0;
      // Relies on a row's cells being in column order, so the last one has the highest column. The
      // value is one past it, or 0 for a sheet without cells.
      if (!row.empty()) lastCol = std::max<std::uint16_t>(lastCol, static_cast<std::uint16_t>(row.last[-1].column + 1));
      if ((r + 1) % kRowsPerStep == 0) ask();
    }
    references += static_cast<std::uint32_t>(strings);
    // Whatever is no string is written as NUMBER, dates included. Two strings and one number take
    // 2 * 14 + 18 = 46 bytes.
    cellBytes[si] = strings * kLabelSstBytes + (s.cells.size() - strings) * kNumberBytes;
    lastColumns[si] = lastCol;
  }
  // Room for the whole stream at once: the shared strings at two bytes a
  // character with their headers and CONTINUE records, the sheets' fixed
  // records and their cells.
  std::size_t total = out.b.size() + 1024 + 128 * sheets.size();
  // An upper bound: UTF-8 never has fewer bytes than UTF-16 has units, and a unit takes at most
  // two bytes here.
  for (const std::string& str : strings_) total += 2 * str.size() + 3;
  // Each CONTINUE costs a four-byte header and possibly a repeated flags byte.
  total += total / kMaxRecord * 5;
  for (std::size_t bytes : cellBytes) total += bytes;
  out.b.reserve(total);
  WriteSst(out, strings_, references);
  out.Record(kEof, {});

  for (std::size_t si = 0; si < sheets.size(); ++si) {
    const Sheet& s = sheets[si];
    auto at = static_cast<std::uint32_t>(out.b.size());
    // Fills in the offset left zero in this sheet's entry of the sheet list, low byte first,
    // counted from the start of the stream.
    for (int k = 0; k < 4; ++k) out.b[sheetOffsetAt[si] + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(at >> (8 * k));
    out.Record(kBof, bof(0x0010));
    {
      Out b;
      b.U32(0);
      b.U32(static_cast<std::uint32_t>(s.RowCount()));
      b.U16(0);
      b.U16(lastColumns[si]);
      b.U16(0);
      out.Record(kDimensions, b.b);
    }
    {
      Out b;
      b.U16(si == 0 ? 0x06B6 : 0x00B6);
      for (int k = 0; k < 6; ++k) b.U16(k == 2 ? 0x40 : 0);
      b.U32(0);
      out.Record(kWindow2, b.b);
    }
    // The cell records go straight into room made for all of them: a sheet
    // may hold millions of cells.
    std::size_t pos = out.b.size();
    // Nothing may be appended to `out` while p is in use, as a reallocation would leave it
    // dangling. After the last cell p stands at the end of the buffer, where EOF follows.
    out.b.resize(pos + cellBytes[si]);
    std::uint8_t* p = out.b.data() + pos;
    for (std::size_t r = 0; r < s.RowCount(); ++r) {
      const auto row = static_cast<std::uint16_t>(r);
      for (const StoredCell& c : s.Row(r)) {
        if (c.kind == StoredCell::Kind::String) {
          Put16(p, kLabelSst);
          // The length field leaves out the record's own four header bytes.
          Put16(p + 2, kLabelSstBytes - 4);
          Put16(p + 4, row);
          Put16(p + 6, c.column);
          Put16(p + 8, kXfGeneral);
          Put32(p + 10, c.string);
          p += kLabelSstBytes;
        } else {
          // A date without a fraction is a whole day: 45000.0 gets the date format, 45000.5 the
          // one with the time. Read turns both back into dates.
          const bool dateOnly = c.number == std::floor(c.number);
          Put16(p, kNumber);
          Put16(p + 2, kNumberBytes - 4);
          Put16(p + 4, row);
          Put16(p + 6, c.column);
          Put16(p + 8, c.kind == StoredCell::Kind::Date ? (dateOnly ? kXfDate : kXfDateTime) : kXfGeneral);
          std::uint64_t bits;
          std::memcpy(&bits, &c.number, 8);
          Put32(p + 10, static_cast<std::uint32_t>(bits));
          Put32(p + 14, static_cast<std::uint32_t>(bits >> 32));
          p += kNumberBytes;
        }
      }
      if ((r + 1) % kRowsPerStep == 0) ask();
    }
    out.Record(kEof, {});
  }
  // Small workbooks are padded to the size of a regular stream; readers
  // stop at the last EOF.
  if (out.b.size() < 4096) out.b.resize(4096, 0);
  return out.b;
}

// Looks at the first BOF record only, so the start of a stream is enough to refuse a wrong file.
// Read makes the same test for itself.
void Workbook::CheckStart(const std::uint8_t* data, std::size_t size) {
  if (size < kStartBytes || U16(data) != kBof || U16(data + 2) < 4 || U16(data + 4) != 0x0600 || U16(data + 6) != 0x0005)
    Bad("it is no BIFF8 (Excel 97-2003) workbook");
}

// Builds a new workbook and returns it only when everything was read; any problem throws and
// leaves no half-filled result.
Workbook Workbook::Read(const std::uint8_t* data, std::size_t size, const std::function<bool()>& goOn) {
  std::size_t records = 0;
  auto counted = [&]() {
    // One count runs over records and shared strings alike, and over both walks of a sheet, so
    // `goOn` is asked at an even pace wherever the work lies.
    if (++records % kRecordsPerStep == 0 && goOn && !goOn())
      throw DriverError("HY008", "the workbook was not read: the caller stopped it");
  };
  Workbook wb;
  RecordReader rd(data, size, 0);
  Record r;
  if (!rd.Next(r) || r.type != kBof || r.size < 4 || U16(r.body) != 0x0600 || U16(r.body + 2) != 0x0005)
    Bad("it is no BIFF8 (Excel 97-2003) workbook");

  // Sheets are only noted here and read after the globals, since their cells need the complete
  // lists of strings and formats.
  struct SheetRef {
    std::uint32_t offset;
    std::string name;
  };
  std::vector<SheetRef> refs;
  std::vector<std::uint16_t> xfFormats;
  std::unordered_map<std::uint16_t, std::u16string> formats;
  std::vector<std::string> sst;
  bool ended = false;
  while (rd.Next(r)) {
    counted();
    switch (r.type) {
      case kEof: ended = true; break;
      case kFilePass: Bad("it is encrypted");
      case kBoundSheet: {
        if (r.size < 8) Bad("a sheet record is cut short");
        // This byte is the sheet's type, 0 being a worksheet.
        if (r.body[5] != 0) Bad("it holds chart or macro sheets");
        refs.push_back({U32(r.body), text::Utf16ToUtf8(StringIn(r, 6, true))});
        break;
      }
      case kXf:
        if (r.size < 4) Bad("a cell format is cut short");
        // Every XF must be added, styles too, because cells refer to them by position.
        xfFormats.push_back(U16(r.body + 2));
        break;
      case kFormat:
        if (r.size < 2) Bad("a number format is cut short");
        formats[U16(r.body)] = StringIn(r, 2, false);
        break;
      case kSst: {
        // The CONTINUE records are taken here together with the SST, since a string may run from
        // one into the next.
        std::vector<Record> segs{r};
        std::uint16_t next = 0;
        while (rd.Peek(next) && next == kContinue) {
          Record c;
          rd.Next(c);
          segs.push_back(c);
        }
        SegmentReader sr(std::move(segs));
        // The number of references is passed over; only the number of distinct strings is needed.
        sr.Dword();
        std::uint32_t unique = sr.Dword();
        // A count larger than the data holds ends in Bad rather than in a long loop, as each
        // string consumes at least three bytes.
        for (std::uint32_t i = 0; i < unique; ++i) {
          counted();
          std::size_t count = sr.Word();
          std::uint8_t flags = sr.Byte();
          // The sizes of formatting runs and phonetic data stand before the characters, the data
          // itself after them. Both are dropped, but must be skipped exactly for the next string
          // to be found.
          std::uint16_t runs = (flags & 0x08) ? sr.Word() : 0;
          std::uint32_t ext = (flags & 0x04) ? sr.Dword() : 0;
          std::u16string u = sr.Chars(count, flags & 1);
          sr.Skip(4ull * runs);
          sr.Skip(ext);
          sst.push_back(text::Utf16ToUtf8(u));
        }
        break;
      }
      default: break;
    }
    // A break inside the switch leaves only the switch, hence the flag.
    if (ended) break;
  }
  if (!ended) Bad("the workbook globals have no end");
  // Shared strings can repeat; keep the file's own numbering.
  std::vector<std::uint32_t> sstMap;
  sstMap.reserve(sst.size());
  // For strings "a", "b", "a" in the file the map is 0, 1, 0: a cell naming string 2 gets the
  // first "a".
  for (const std::string& s : sst) sstMap.push_back(wb.Intern(s));

  for (const SheetRef& ref : refs) {
    if (ref.offset >= size) Bad("a sheet lies outside the stream");
    RecordReader sr(data, size, ref.offset);
    if (!sr.Next(r) || r.type != kBof || r.size < 4 || U16(r.body + 2) != 0x0010) Bad("a sheet has no start");
    Sheet sheet;
    sheet.tableName = ref.name;
    sheet.sheetName = ref.name;
    bool sheetEnded = false;
    // Cells go straight into the sheet while they come in row and column
    // order (as this driver writes them); from the first one out of order
    // on, they are gathered with their rows and put in order at the end.
    struct Placed {
      std::uint16_t row;
      StoredCell cell;
    };
    std::vector<Placed> placed;
    bool ordered = true;
    std::size_t columns = 0;
    {
      // Room for the sheet's cell records, counted in a first walk.
      RecordReader counter(data, size, ref.offset);
      Record c;
      std::size_t cellRecords = 0;
      // Serves only to size the reservation; a sheet without an end is reported by the second
      // walk.
      while (counter.Next(c) && c.type != kEof) {
        counted();
        cellRecords += c.type == kLabelSst || c.type == kLabel || c.type == kNumber || c.type == kRk ? 1 : 0;
      }
      sheet.cells.reserve(cellRecords);
    }
    // The row being filled is rowEnds.size(); its cells are those after the
    // last end.
    auto rowOpen = [&sheet] {
      // rowEnds holds, for each finished row, the index one past its last cell. Cells beyond the
      // last end mean that the current row has some already.
      return sheet.cells.size() > (sheet.rowEnds.empty() ? 0u : sheet.rowEnds.back());
    };
    // Closes all rows before `row`, empty ones with the same end as their predecessor. After one
    // cell in row 0, a cell in row 3 first pushes the ends 1, 1, 1. `row` must not lie before the
    // current row.
    auto append = [&](std::uint16_t row, const StoredCell& c) {
      while (sheet.rowEnds.size() < row) sheet.rowEnds.push_back(static_cast<std::uint32_t>(sheet.cells.size()));
      sheet.cells.push_back(c);
    };
    auto put = [&](std::uint16_t row, std::uint16_t col, StoredCell c) {
      if (col >= kMaxColumns) Bad("a cell lies beyond column 256");
      c.column = col;
      columns = std::max<std::size_t>(columns, col + 1u);
      if (ordered) {
        const std::size_t current = sheet.rowEnds.size();
        // The column must be strictly higher, so a repeated cell also counts as out of order and
        // is settled after the sort.
        if (row > current || (row == current && (!rowOpen() || sheet.cells.back().column < col))) {
          append(row, c);
          return;
        }
        // Out of order: the cells so far are gathered with their rows.
        ordered = false;
        placed.reserve(sheet.cells.size() + 1);
        std::size_t r = 0;
        // Recovers each cell's row as the first one whose end lies beyond k: with ends 2, 2, 3 the
        // cell 2 belongs to row 2, row 1 being empty. Cells after the last end belong to the row
        // still being filled.
        for (std::size_t k = 0; k < sheet.cells.size(); ++k) {
          while (r < sheet.rowEnds.size() && sheet.rowEnds[r] <= k) ++r;
          placed.push_back({static_cast<std::uint16_t>(r), sheet.cells[k]});
        }
        // The sheet is emptied here and filled again from `placed` after the sort, through the
        // same append.
        sheet.cells.clear();
        sheet.rowEnds.clear();
      }
      placed.push_back({row, c});
    };
    auto numberCell = [&](std::uint16_t xf, double v) {
      StoredCell c;
      // An XF number outside the list gives a plain number, not an error.
      c.kind = xf < xfFormats.size() && IsDateFormat(xfFormats[xf], formats) ? StoredCell::Kind::Date
                                                                             : StoredCell::Kind::Number;
      c.number = v;
      return c;
    };
    while (!sheetEnded && sr.Next(r)) {
      counted();
      switch (r.type) {
        case kEof: sheetEnded = true; break;
        case kLabelSst: {
          if (r.size < 10) Bad("a cell is cut short");
          std::uint32_t i = U32(r.body + 6);
          // Checked before sstMap is indexed, as the number comes from the file.
          if (i >= sstMap.size()) Bad("a cell names a missing shared string");
          StoredCell c;
          c.kind = StoredCell::Kind::String;
          c.string = sstMap[i];
          put(U16(r.body), U16(r.body + 2), c);
          break;
        }
        case kLabel: {
          // Six bytes of row, column and format, then at least the three header bytes of a text;
          // StringIn checks the rest.
          if (r.size < 9) Bad("a cell is cut short");
          StoredCell c;
          c.kind = StoredCell::Kind::String;
          c.string = wb.Intern(text::Utf16ToUtf8(StringIn(r, 6, false)));
          put(U16(r.body), U16(r.body + 2), c);
          break;
        }
        case kNumber: {
          if (r.size < 14) Bad("a cell is cut short");
          double v;
          // Copied bytewise because a record body can start at any address, aligned or not.
          std::memcpy(&v, r.body + 6, 8);
          put(U16(r.body), U16(r.body + 2), numberCell(U16(r.body + 4), v));
          break;
        }
        case kRk: {
          if (r.size < 10) Bad("a cell is cut short");
          put(U16(r.body), U16(r.body + 2), numberCell(U16(r.body + 4), DecodeRk(U32(r.body + 6))));
          break;
        }
        case kBlank:
        // Cells with a format but no value are left out and do not widen the sheet.
        case kMulBlank: break;
        case 0x0006: case 0x0406: case 0x00BD: case 0x0205: case 0x00D6: case 0x0221: case 0x04BC: case 0x0207:
          // Refused rather than passed over, so that no cell goes missing from the sheet
          // unnoticed.
          Bad("it holds formulas or cells this driver cannot keep");
        // Its own EOF would otherwise be taken for the end of the sheet.
        case kBof: Bad("a sheet holds an embedded substream");
        default: break;
      }
    }
    if (!sheetEnded) Bad("a sheet has no end");
    if (!ordered) {
      // Must be stable: cells of the same row and column keep their order in the file, which lets
      // the loop below pick the last one.
      std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.row != b.row ? a.row < b.row : a.cell.column < b.cell.column;
      });
      // A cell written twice keeps its last value.
      for (const Placed& p : placed) {
        // True only for a second cell at the place just filled; without rowOpen, the last cell of
        // an earlier row could be overwritten.
        if (sheet.rowEnds.size() == p.row && rowOpen() && sheet.cells.back().column == p.cell.column)
          sheet.cells.back() = p.cell;
        else
          append(p.row, p.cell);
      }
    }
    // The last row with cells ends the sheet (one empty row when none).
    if (!sheet.cells.empty() || sheet.rowEnds.empty()) sheet.rowEnds.push_back(static_cast<std::uint32_t>(sheet.cells.size()));
    sheet.kinds.assign(columns, ColumnKind::Untyped);
    // Names are made unique as they are when sheets are created.
    std::string wanted = sheet.sheetName;
    // Called before this sheet joins wb.sheets, or it would find its own name taken. tableName
    // keeps the name as the file has it.
    sheet.sheetName = wb.MakeSheetName(wanted);
    wb.sheets.push_back(std::move(sheet));
  }
  return wb;
}

}  // namespace dbx::xls
