// The Jet 4 writer: pages, rows, long values, usage maps, index trees, table
// definitions, the catalogue and the header (see jet_writer.h).
#include "jet/jet_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "files/replacement_file.h"
#include "files/system_error.h"

namespace jet {
namespace {

// Builds a whole Jet 4 database in fixed 4096-byte pages and puts it in the target's place as the
// last step. Tables, indexes and relationships are declared first; rows then go through AddRow,
// which fills data and long-value pages and collects index entries in memory. Finishing a table
// writes its last pages and its index trees. Commit finishes what is left, fills the catalogue,
// then writes usage maps, definitions and the header, in that order, because each step needs page
// numbers settled by the one before. Page numbers come from one rising counter, and pages may be
// written in any order.
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint32_t kDataHeader = 14;      // data page header before the row offsets
constexpr std::uint32_t kMaxRowsPerPage = 255;  // a row number is one byte in pointers
// The 2 bytes taken off are the row's own offset, so the longest row is 4096 - 14 - 2 = 4080 bytes
// and fills a page alone.
constexpr std::uint32_t kMaxRowSize = kPageSize - kDataHeader - 2;
constexpr std::uint32_t kIndexEntriesStart = 0x1E0;
// The mask needs one bit per entry byte. Entries can take 4096 - 480 = 3616 bytes, and the bit for
// an end at 3616 falls in byte 27 + 452 = 479, the last one before the entries.
constexpr std::uint32_t kIndexMaskStart = 0x1B;
constexpr std::uint32_t kMapPageBits = (kPageSize - 4) * 8;  // pages covered by one usage-map page
constexpr std::uint32_t kTableMagic = 1625;  // repeated in the table, column and index blocks
constexpr std::uint16_t kSortGeneral = 0x0409;
constexpr std::uint16_t kCodePage = 1251;
constexpr std::uint32_t kLongValueMarker = 0x4C41564C;  // "LVAL"
constexpr std::size_t kInlineMemoMax = 256;     // memo bytes kept inside the row
// Four bytes of each piece go to the pointer to the next one, so 4076 bytes of the value fit and
// the piece still makes a legal row of 4080.
constexpr std::size_t kLongValueChunk = kMaxRowSize - 4;
constexpr std::uint32_t kSystemFlags = 0x80000002u;

// Overwrites two bytes in place, low byte first, whatever the machine's own order. The string must
// already reach past `at + 1`, as nothing here grows it; the Append functions are the ones that
// extend.
void Put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char(v >> 8);
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}
void Append8(std::string& s, std::uint8_t v) { s.push_back(char(v)); }
void Append16(std::string& s, std::uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void Append32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void AppendDouble(std::string& s, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 0; i < 8; ++i) s.push_back(char((bits >> (8 * i)) & 0xFF));
}
void AppendUcs2(std::string& s, std::u16string_view text) {
  for (char16_t c : text) Append16(s, std::uint16_t(c));
}

// Upper-cases Latin and Russian letters so that names differing only in case collide in the name
// maps. The second Cyrillic block lies 80 code points above its capitals, not 32: U+0451 becomes
// U+0401. Letters outside these ranges stay as they are and so compare by exact code.
std::u16string Fold(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    else if (c >= u'а' && c <= u'я') c = char16_t(c - 32);
    else if (c >= u'ё' && c <= u'џ') c = char16_t(c - 80);
  }
  return out;
}

// Serves error messages only: each UTF-16 unit outside ASCII turns into one question mark, so the
// result must not be used as a key or written to the file.
std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

// The row number takes the low byte and the page the upper three, so page 5, row 3 gives 0x503.
// This needs pages below 2^24, which AllocatePage ensures, and rows below 256, which
// PageBuilder::Fits ensures.
std::uint32_t DataPointer(std::uint32_t page, std::uint32_t row) { return (page << 8) | row; }

// Decides which half of a row a column lives in. DeclareTable, AddRow and WriteDefinition must
// agree on it, since a fixed column has an offset and a variable one has a position in the offset
// table.
bool IsFixed(ColumnType t) {
  switch (t) {
    case ColumnType::Boolean:
    case ColumnType::Integer:
    case ColumnType::Long:
    case ColumnType::Double:
    case ColumnType::DateTime:
      return true;
    default:
      return false;
  }
}

// Bytes taken in the fixed area of a row. Boolean falls to the default of 0 because its value is
// kept in the row's bit mask and needs no bytes of its own.
std::uint16_t FixedSize(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return 2;
    case ColumnType::Long: return 4;
    case ColumnType::Double:
    case ColumnType::DateTime: return 8;
    default: return 0;
  }
}

// The OLE date of the current local time.
double NowAsOleDate() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const std::int64_t days = std::int64_t(t + local.tm_gmtoff) / 86400;
  const std::int64_t seconds = std::int64_t(t + local.tm_gmtoff) % 86400;
  return double(days + 25569) + double(seconds) / 86400.0;
}

// RC4 over `data` with `key`, used for the masked area of the header page.
void Rc4(const std::uint8_t* key, std::size_t keyLength, std::uint8_t* data, std::size_t length) {
  std::uint8_t state[256];
  for (int i = 0; i < 256; ++i) state[i] = std::uint8_t(i);
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = std::uint8_t(j + state[i] + key[i % keyLength]);
    std::swap(state[i], state[j]);
  }
  std::uint8_t x = 0, y = 0;
  for (std::size_t n = 0; n < length; ++n) {
    x = std::uint8_t(x + 1);
    y = std::uint8_t(y + state[x]);
    std::swap(state[x], state[y]);
    data[n] ^= state[std::uint8_t(state[x] + state[y])];
  }
}

// One entry of an index: the encoded key (flag byte and data) and the row it
// points to.
struct IndexEntry {
  std::int32_t key;
  std::uint32_t page;
  std::uint8_t row;
  bool null;
};

// Must give the same order as the bytes made by AppendEntry, because the tree pages are filled in
// this order. Page and row break ties between equal keys, so the result does not depend on the
// sort being stable.
bool EntryLess(const IndexEntry& a, const IndexEntry& b) {
  if (a.null != b.null) return a.null;  // nulls first
  if (!a.null && a.key != b.key) return a.key < b.key;
  if (a.page != b.page) return a.page < b.page;
  return a.row < b.row;
}

// The tree actually stored in the file, over a single column; several logical indexes may share
// it. `entries` grows with the rows and is emptied by BuildIndex, which leaves the count, the root
// and the list of all tree pages. `mapPointer` is filled in during Commit.
struct PhysicalIndex {
  int column = -1;
  bool unique = false;
  std::vector<IndexEntry> entries;
  std::uint32_t rootPage = 0;
  std::uint32_t entryCount = 0;
  std::vector<std::uint32_t> pages;
  std::uint32_t mapPointer = 0;
};

// A named index as the definition lists it; `physical` is a position in the table's list of trees.
// For the two sides of a relationship, `relatedIndex` is a position in the other table's `logical`
// list, so that list may only be appended to, never reordered.
struct LogicalIndex {
  std::u16string name;
  int physical = 0;
  std::uint8_t type = 0;  // 1 primary key, 2 foreign key, 0 other
  std::uint8_t relatedTableType = 0;
  std::int32_t relatedIndex = -1;
  int relatedTable = -1;
};

// A data page being filled (table rows or long values).
struct PageBuilder {
  std::uint32_t page = 0;  // 0: none started
  std::vector<std::string> rows;
  std::uint32_t used = 0;  // bytes of rows and their offsets
  // Two bytes are added for the row's offset. With page 0 the answer is no, which makes callers
  // start the first page by the same path as a full one.
  bool Fits(std::size_t size) const {
    return page != 0 && rows.size() < kMaxRowsPerPage && used + size + 2 <= kPageSize - kDataHeader;
  }
};

// All that is known of a table until its definition is written at Commit. `fixedOffset` and
// `varIndex` run parallel to `columns`. `started` closes the list of physical indexes, `finished`
// closes the rows.
struct Table {
  std::u16string name;
  std::vector<Column> columns;
  bool system = false;
  std::uint32_t tdefPage = 0;
  std::vector<std::uint16_t> fixedOffset;  // per column (fixed columns)
  std::vector<int> varIndex;               // per column, -1 for fixed columns
  int varCount = 0;
  std::uint16_t fixedSize = 0;
  std::vector<PhysicalIndex> physical;
  std::vector<LogicalIndex> logical;
  PageBuilder data, longValues;
  std::vector<std::uint32_t> ownedPages;
  std::vector<std::uint32_t> freeSpacePages;
  std::int64_t rows = 0;
  std::int32_t nextAutoNumber = 1;
  bool started = false;
  bool finished = false;
  std::uint32_t ownedMap = 0, freeMap = 0;
};

struct Relationship {
  std::u16string name;
  int primaryTable, primaryColumn, foreignTable, foreignColumn;
};

}  // namespace

// Compressed text starts with FF FE and stores characters below U+0100 in one byte; a zero byte
// switches between one-byte and two-byte mode. The shorter form wins, and a tie goes to the plain
// one: "Ab" takes 4 bytes either way and stays plain, "Abc" takes 5 against 6 and is compressed.
std::string EncodeText(std::u16string_view text, bool allowCompression) {
  std::string plain;
  plain.reserve(text.size() * 2);
  AppendUcs2(plain, text);
  if (!allowCompression || text.empty()) return plain;
  for (char16_t c : text)
    if ((c & 0xFF) == 0) return plain;  // a zero low byte would read as a mode switch
  std::string out("\xFF\xFE", 2);
  bool compressed = true;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = text[i];
    const bool narrow = c < 0x100;
    if (compressed) {
      if (narrow) {
        out.push_back(char(c));
        continue;
      }
      out.push_back('\0');
      compressed = false;
      Append16(out, std::uint16_t(c));
    } else {
      if (narrow) {
        std::size_t run = 0;
        while (i + run < n && text[i + run] < 0x100) ++run;
        // Going back to one-byte mode costs a switch byte, and another if wide text follows. A run
        // of 2 would take 4 bytes both ways, so 3 is the first that gains. At the end of the text
        // no second switch is needed, so even a single character loses nothing.
        if (run >= 3 || i + run == n) {
          out.push_back('\0');
          compressed = true;
          out.push_back(char(c));
          continue;
        }
      }
      Append16(out, std::uint16_t(c));
    }
  }
  return out.size() < plain.size() ? out : plain;
}

// Holds the state of one write, from the open file to the declared tables. A table's number is its
// position in `tables`, and a reference to a Table is good only until the next declaration, since
// the vector may move its elements.
struct Writer::Impl {
  // The file replaced (the chosen name with its links followed).
  std::string target;
  // The new database beside the target: private and locked while written
  // (see ReplacementFile), its pages written at their offsets.
  files::ReplacementFile file;
  int fd = -1;  // file's descriptor until Commit
  // After Commit: the errno of the folder's flush that failed.
  int notSafe = 0;
  bool committed = false;
  bool failed = false;
  std::uint32_t nextPage = 0;
  std::vector<Table> tables;
  std::vector<Relationship> relationships;
  std::map<std::u16string, int> tableByName;
  std::map<std::u16string, int> relationshipByName;
  // Reused by AddRow for each row so that its storage need not be allocated anew; PlaceRow
  // receives a copy.
  std::string rowBuffer;
  double created = NowAsOleDate();

  // These are table numbers, so they must match the order of the calls in DeclareSystemTables.
  // Numbers above kRelationships belong to the caller's tables.
  enum SystemTable { kObjects = 0, kAces = 1, kQueries = 2, kRelationships = 3 };

  // For errors after which the pages or rows may be incomplete. It marks the writer as broken, and
  // CheckTable, AddTable and Commit then throw, so a half-made database does not replace the
  // target.
  [[noreturn]] void Fail(const std::string& message) {
    failed = true;
    throw Error(message);
  }
  // A declaration that cannot be made: refused, the writer stays usable.
  [[noreturn]] void Refuse(const std::string& message) { throw Error(message); }
  [[noreturn]] void FailErrno(const std::string& what, int error) { Fail(what + ": " + files::SystemErrorText(error)); }

  // Hands out numbers in rising order and does not take them back; the caller must write the page
  // it got. The limit keeps numbers within 24 bits, the room they have in data pointers and index
  // entries.
  std::uint32_t AllocatePage() {
    if (nextPage >= 0x00FFFFFF) Fail("База данных слишком велика");
    return nextPage++;
  }

  // Pads short contents with zeros to a full page and puts them at the page's own offset. The loop
  // carries on after a partial write and repeats a call interrupted by a signal; other errors end
  // the whole write.
  void WritePage(std::uint32_t page, const std::string& bytes) {
    std::string padded = bytes;
    padded.resize(kPageSize, '\0');
    const off_t offset = off_t(page) * kPageSize;
    std::size_t done = 0;
    while (done < kPageSize) {
      ssize_t n = ::pwrite(fd, padded.data() + done, kPageSize - done, offset + off_t(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        FailErrno("Не удается записать базу данных", errno);
      }
      done += std::size_t(n);
    }
  }

  // The gate for calls that name a table: it throws if an earlier error broke the writer, and
  // refuses a bad number without breaking it.
  Table& CheckTable(int t) {
    if (failed) throw Error("Запись базы данных уже прервана ошибкой");
    if (t < 0 || std::size_t(t) >= tables.size()) Refuse("Нет такой таблицы");
    return tables[std::size_t(t)];
  }

  // ---- declarations ----

  int DeclareTable(const std::u16string& name, const std::vector<Column>& columns, bool system) {
    if (name.empty() || name.size() > 64) Refuse("Имя таблицы должно содержать от 1 до 64 символов");
    if (tableByName.count(Fold(name))) Refuse("Имя таблицы " + Narrow(name) + " повторяется");
    if (columns.empty() || columns.size() > 255) Refuse("В таблице должно быть от 1 до 255 полей");
    Table t;
    t.name = name;
    t.columns = columns;
    t.system = system;
    std::map<std::u16string, int> seen;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Column& c = columns[i];
      if (c.name.empty() || c.name.size() > 64) Refuse("Имя поля должно содержать от 1 до 64 символов");
      if (!seen.emplace(Fold(c.name), int(i)).second) Refuse("Имя поля " + Narrow(c.name) + " повторяется");
      if (c.type == ColumnType::Text && (c.textLength < 1 || c.textLength > 255))
        Refuse("Текстовое поле вмещает от 1 до 255 символов");
      if (c.autoNumber && c.type != ColumnType::Long) Refuse("Счетчиком может быть только поле длинного целого типа");
      if (IsFixed(c.type)) {
        // Offsets count from the first byte after the row's column count. For Long, Boolean,
        // Double they are 0, 4 and 4, as the Boolean takes no bytes, and the fixed area is 12
        // bytes long.
        t.fixedOffset.push_back(t.fixedSize);
        t.varIndex.push_back(-1);
        t.fixedSize = std::uint16_t(t.fixedSize + FixedSize(c.type));
      } else {
        t.fixedOffset.push_back(0);
        t.varIndex.push_back(t.varCount++);
      }
    }
    t.tdefPage = AllocatePage();
    tables.push_back(std::move(t));
    tableByName.emplace(Fold(name), int(tables.size() - 1));
    return int(tables.size() - 1);
  }

  int AddPhysical(Table& t, int column, bool unique) {
    PhysicalIndex p;
    p.column = column;
    p.unique = unique;
    t.physical.push_back(std::move(p));
    return int(t.physical.size() - 1);
  }

  // Entries are collected only while rows are added, so an index declared after the first row
  // would miss the earlier ones; hence the test of `started`. The type limit matches AppendEntry,
  // which knows only 2-byte and 4-byte integers.
  void CheckIndexable(Table& t, int column) {
    if (t.started) Refuse("Индексы таблицы " + Narrow(t.name) + " задаются до ее записей");
    if (column < 0 || std::size_t(column) >= t.columns.size()) Refuse("Нет такого поля");
    const ColumnType type = t.columns[std::size_t(column)].type;
    if (type != ColumnType::Long && type != ColumnType::Integer) Refuse("Индексируются только целочисленные поля");
  }

  void CheckIndexName(Table& t, const std::u16string& name) {
    if (name.empty() || name.size() > 64) Refuse("Имя индекса должно содержать от 1 до 64 символов");
    for (const LogicalIndex& l : t.logical)
      if (Fold(l.name) == Fold(name)) Refuse("Имя индекса " + Narrow(name) + " повторяется");
  }

  // Lets indexes on the same column share one tree. Returns -1 when the column has none.
  int FindPhysical(const Table& t, int column) const {
    for (std::size_t i = 0; i < t.physical.size(); ++i)
      if (t.physical[i].column == column) return int(i);
    return -1;
  }

  // Returns the position in `logical`, not in `physical`, of the primary key on this column, or
  // -1. AddRelationship uses it to reach the tree behind the key.
  int FindPrimary(const Table& t, int column) const {
    for (std::size_t i = 0; i < t.logical.size(); ++i)
      if (t.logical[i].type == 1 && t.physical[std::size_t(t.logical[i].physical)].column == column) return int(i);
    return -1;
  }

  // ---- rows ----

  // Starts a page; the table's own data pages enter its usage map, its
  // long-value pages do not (readers take the map for the row pages).
  std::uint32_t StartPage(PageBuilder& b, Table& t) {
    b.page = AllocatePage();
    b.rows.clear();
    b.used = 0;
    if (&b == &t.data) t.ownedPages.push_back(b.page);
    return b.page;
  }

  // Rows are packed from the end of the page downwards while their offsets grow upwards from byte
  // 14. Rows of 100 and 50 bytes start at 3996 and 3946, `used` is 154 and 3928 bytes stay free
  // between the two areas. Afterwards the builder has no page, so a second flush does nothing.
  // `owner` is the definition's page for table rows, a marker for long values and 0 for usage
  // maps.
  void FlushPage(PageBuilder& b, std::uint32_t owner, Table* t) {
    if (b.page == 0) return;
    std::string page(kPageSize, '\0');
    page[0] = 0x01;
    page[1] = 0x01;
    const std::uint32_t free = kPageSize - kDataHeader - b.used;
    Put16(page, 2, std::uint16_t(free));
    Put32(page, 4, owner);
    Put16(page, 12, std::uint16_t(b.rows.size()));
    std::uint32_t end = kPageSize;
    for (std::size_t i = 0; i < b.rows.size(); ++i) {
      const std::string& r = b.rows[i];
      const std::uint32_t start = end - std::uint32_t(r.size());
      std::memcpy(&page[start], r.data(), r.size());
      Put16(page, kDataHeader + 2 * i, std::uint16_t(start));
      end = start;
    }
    WritePage(b.page, page);
    // Only row pages with at least 64 bytes left enter the free-space map; long-value pages and
    // map pages stay out.
    if (t && &b == &t->data && free >= 64) t->freeSpacePages.push_back(b.page);
    b.page = 0;
    b.rows.clear();
    b.used = 0;
  }

  // Places `row` on the builder's page (starting a page when it does not
  // fit) and returns its data pointer parts.
  std::pair<std::uint32_t, std::uint8_t> PlaceRow(PageBuilder& b, Table& t, std::uint32_t owner, std::string row) {
    if (row.size() > kMaxRowSize) Fail("Запись таблицы " + Narrow(t.name) + " слишком велика");
    if (!b.Fits(row.size())) {
      FlushPage(b, owner, &t);
      StartPage(b, t);
    }
    const std::uint8_t index = std::uint8_t(b.rows.size());
    b.used += std::uint32_t(row.size()) + 2;
    b.rows.push_back(std::move(row));
    return {b.page, index};
  }

  // The 12-byte memo field for `bytes`, storing the bytes in long-value
  // pages when they do not stay in the row.
  std::string MemoField(Table& t, const std::string& bytes) {
    std::string field;
    if (bytes.size() > 0x3FFFFFFF) Fail("Значение поля MEMO слишком длинное");
    const std::uint32_t length = std::uint32_t(bytes.size());
    if (bytes.size() <= kInlineMemoMax) {
      Append32(field, length | 0x80000000u);
      Append32(field, 0);
      Append32(field, 0);
      field += bytes;
      return field;
    }
    if (bytes.size() <= kMaxRowSize) {
      auto [page, row] = PlaceRow(t.longValues, t, kLongValueMarker, bytes);
      Append32(field, length | 0x40000000u);
      Append32(field, DataPointer(page, row));
      Append32(field, 0);
      return field;
    }
    // A chain: each piece carries the pointer of the next one, so the pieces
    // are placed from the last to the first.
    std::uint32_t next = 0;
    // Rounds up: 10000 bytes make 3 pieces of 4076, 4076 and 1848. The last, from offset 8152, is
    // written first with a next pointer of 0, which ends the chain.
    std::size_t pieces = (bytes.size() + kLongValueChunk - 1) / kLongValueChunk;
    for (std::size_t p = pieces; p-- > 0;) {
      const std::size_t from = p * kLongValueChunk;
      std::string piece;
      Append32(piece, next);
      piece.append(bytes, from, std::min(kLongValueChunk, bytes.size() - from));
      // Every piece takes a page of its own, so that the chain never points
      // back into a page still being filled.
      FlushPage(t.longValues, kLongValueMarker, &t);
      auto [page, row] = PlaceRow(t.longValues, t, kLongValueMarker, std::move(piece));
      next = DataPointer(page, row);
    }
    // Closes the page of the chain's first piece too, so that later, shorter values do not join
    // it. `next` now points to that first piece.
    FlushPage(t.longValues, kLongValueMarker, &t);
    Append32(field, length);
    Append32(field, next);
    Append32(field, 0);
    return field;
  }

  // Builds the row as column count, fixed area, variable data, end offset, variable offsets in
  // reverse, number of variable columns, and bit mask; the three offset parts are left out when no
  // column is variable. Memo values may place long-value rows on the way. Only when the row has
  // its place are its index entries made, since they need the page and row number. Errors in the
  // values go through Fail, so one bad row ends the whole write.
  void AddRow(int tableNumber, std::span<const Value> values) {
    Table& t = CheckTable(tableNumber);
    if (t.finished) Fail("Записи после завершения таблицы " + Narrow(t.name));
    if (values.size() != t.columns.size()) Fail("В записи таблицы " + Narrow(t.name) + " неверное число значений");
    t.started = true;
    const std::size_t n = t.columns.size();
    const std::size_t maskSize = (n + 7) / 8;
    std::string& row = rowBuffer;
    row.assign(2 + t.fixedSize, '\0');
    Put16(row, 0, std::uint16_t(n));
    std::string mask(maskSize, '\0');
    std::vector<std::uint16_t> varStart(std::size_t(t.varCount) + 1, 0);
    std::vector<std::int32_t> keys(n, 0);
    std::vector<bool> present(n, false);

    auto setBit = [&](std::size_t i) { mask[i / 8] = char(std::uint8_t(mask[i / 8]) | (1u << (i % 8))); };
    // Accepts either number type and gives a double, in which each 32-bit integer is exact. Text
    // or an empty value breaks the write.
    auto number = [&](std::size_t i, const Value& v, double* out) {
      if (std::holds_alternative<std::int32_t>(v)) *out = double(std::get<std::int32_t>(v));
      else if (std::holds_alternative<double>(v)) *out = std::get<double>(v);
      else
        Fail("Поле " + Narrow(t.columns[i].name) + " таблицы " + Narrow(t.name) + " принимает только число");
    };

    // Fixed columns.
    for (std::size_t i = 0; i < n; ++i) {
      const Column& c = t.columns[i];
      if (!IsFixed(c.type)) continue;
      Value v = values[i];
      // An empty counter takes the next number here, before the test for empty values, so it is
      // stored and indexed like a given one.
      if (std::holds_alternative<Null>(v) && c.autoNumber) v = std::int32_t(t.nextAutoNumber);
      if (std::holds_alternative<Null>(v)) continue;
      const std::size_t at = 2 + t.fixedOffset[i];
      double d = 0;
      switch (c.type) {
        case ColumnType::Boolean:
          number(i, v, &d);
          if (d != 0) setBit(i);
          // Continues the outer loop, past the setBit below: for a Boolean the mask bit is the
          // value itself, so false and empty both leave it clear.
          continue;
        case ColumnType::Integer: {
          number(i, v, &d);
          // A fraction is refused as well as a value out of range: 1.5 converts to 1 and no longer
          // equals itself. The range is tested first, as converting a double too large for the
          // integer type is undefined.
          if (d < -32768 || d > 32767 || d != double(std::int32_t(d))) Fail("Целое значение вне допустимого диапазона");
          Put16(row, at, std::uint16_t(std::int16_t(d)));
          keys[i] = std::int32_t(d);
          break;
        }
        case ColumnType::Long: {
          if (!std::holds_alternative<std::int32_t>(v))
            Fail("Поле " + Narrow(c.name) + " принимает только длинное целое");
          const std::int32_t x = std::get<std::int32_t>(v);
          Put32(row, at, std::uint32_t(x));
          keys[i] = x;
          // A given value pushes the counter past itself: 10 makes the next one 11, while a
          // smaller value than the counter leaves it alone. At INT32_MAX the counter stays, since
          // adding one would overflow.
          if (c.autoNumber && x >= t.nextAutoNumber) t.nextAutoNumber = x == INT32_MAX ? x : x + 1;
          break;
        }
        case ColumnType::Double:
        case ColumnType::DateTime: {
          number(i, v, &d);
          std::string b;
          AppendDouble(b, d);
          std::memcpy(&row[at], b.data(), 8);
          break;
        }
        default:
          break;
      }
      setBit(i);
      present[i] = true;
    }
    // Variable columns, in their order.
    std::vector<std::size_t> byVar(std::size_t(t.varCount));
    for (std::size_t i = 0; i < n; ++i)
      if (t.varIndex[i] >= 0) byVar[std::size_t(t.varIndex[i])] = i;
    for (int k = 0; k < t.varCount; ++k) {
      const std::size_t i = byVar[std::size_t(k)];
      const Column& c = t.columns[i];
      // Recorded also for an empty value, whose start then equals the next one's and gives length
      // 0. The clear mask bit is what tells it from an empty text.
      varStart[std::size_t(k)] = std::uint16_t(row.size());
      const Value& v = values[i];
      if (std::holds_alternative<Null>(v)) continue;
      if (c.type == ColumnType::Binary || c.type == ColumnType::Ole)
        Fail("Двоичные поля принимают только пустые значения");
      if (!std::holds_alternative<std::u16string>(v)) Fail("Поле " + Narrow(c.name) + " принимает только текст");
      const std::u16string& s = std::get<std::u16string>(v);
      if (c.type == ColumnType::Text) {
        if (s.size() > std::size_t(c.textLength)) Fail("Текст длиннее поля " + Narrow(c.name));
        row += EncodeText(s, true);
      } else {
        row += MemoField(t, EncodeText(s, s.size() <= 1024));
      }
      // Checked after each value, which keeps the 16-bit offsets from wrapping. The trailing
      // offsets and the mask are added later, so PlaceRow checks the full length again.
      if (row.size() > kMaxRowSize) Fail("Запись таблицы " + Narrow(t.name) + " слишком велика");
      setBit(i);
    }
    if (t.varCount > 0) {
      varStart[std::size_t(t.varCount)] = std::uint16_t(row.size());
      Append16(row, std::uint16_t(row.size()));  // end of the variable data
      // Offsets go from the last column to the first, after the end offset. Two texts of 3 and 5
      // bytes starting at 6 give 14, 9, 6 and then the count 2.
      for (int k = t.varCount - 1; k >= 0; --k) Append16(row, varStart[std::size_t(k)]);
      Append16(row, std::uint16_t(t.varCount));
    }
    row += mask;
    auto [page, rowNumber] = PlaceRow(t.data, t, t.tdefPage, row);
    for (PhysicalIndex& p : t.physical) {
      const std::size_t c = std::size_t(p.column);
      p.entries.push_back(IndexEntry{keys[c], page, rowNumber, !present[c]});
    }
    ++t.rows;
  }

  // ---- indexes ----

  static void AppendEntry(std::string& out, const IndexEntry& e, ColumnType type) {
    if (e.null) {
      out.push_back('\0');
    } else {
      out.push_back('\x7F');
      if (type == ColumnType::Integer) {
        const std::uint16_t v = std::uint16_t(std::int16_t(e.key)) ^ 0x8000u;
        out.push_back(char(v >> 8));
        out.push_back(char(v & 0xFF));
      } else {
        const std::uint32_t v = std::uint32_t(e.key) ^ 0x80000000u;
        for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xFF));
      }
    }
    out.push_back(char((e.page >> 16) & 0xFF));
    out.push_back(char((e.page >> 8) & 0xFF));
    out.push_back(char(e.page & 0xFF));
    out.push_back(char(e.row));
  }

  // Carries what the level above needs to know of a finished page while BuildIndex climbs.
  struct NodeEntry {
    std::string bytes;       // entry bytes without the child pointer
    std::uint32_t child = 0;  // child page (upper levels only)
  };

  // Lays the entries end to end from byte 480 and links the page to its neighbours, with 0 for
  // none. The caller must have limited the entries to 3616 bytes, as nothing is checked here.
  // BuildIndex passes the table's definition page as `parent`.
  std::string IndexPage(std::uint8_t type, std::uint32_t parent, std::uint32_t prev, std::uint32_t next,
                        const std::vector<std::string>& entries) {
    std::string page(kPageSize, '\0');
    page[0] = char(type);
    page[1] = 0x01;
    Put32(page, 4, parent);
    Put32(page, 8, prev);
    Put32(page, 12, next);
    std::uint32_t at = 0;
    for (const std::string& e : entries) {
      std::memcpy(&page[kIndexEntriesStart + at], e.data(), e.size());
      // Advanced before the mask is set, so the bit stands for the end. A first entry of 9 bytes
      // sets bit 1 of mask byte 1.
      at += std::uint32_t(e.size());
      // Each entry's end (the next one's start) is marked in the bit mask.
      page[kIndexMaskStart + at / 8] = char(std::uint8_t(page[kIndexMaskStart + at / 8]) | (1u << (at % 8)));
    }
    Put16(page, 2, std::uint16_t(kPageSize - kIndexEntriesStart - at));
    return page;
  }

  // Builds the tree from the leaves up, filling each page before starting the next. 1000 Long
  // entries of 9 bytes fit 401 to a leaf, which gives leaves of 401, 401 and 198 and a root with 3
  // entries. Without rows a single empty leaf is the root. It runs once per index, because it uses
  // up the entries.
  void BuildIndex(Table& t, PhysicalIndex& p) {
    const ColumnType type = t.columns[std::size_t(p.column)].type;
    std::sort(p.entries.begin(), p.entries.end(), EntryLess);
    // Sorting has put equal keys side by side, so comparing neighbours is enough. Empty values do
    // not count as duplicates. A repeated key is therefore reported when the table is finished,
    // not when its row is added.
    if (p.unique) {
      for (std::size_t i = 1; i < p.entries.size(); ++i)
        if (!p.entries[i].null && !p.entries[i - 1].null && p.entries[i].key == p.entries[i - 1].key)
          Fail("Значение " + std::to_string(p.entries[i].key) + " первичного ключа таблицы " + Narrow(t.name) +
               " повторяется");
    }
    p.entryCount = std::uint32_t(p.entries.size());
    constexpr std::uint32_t capacity = kPageSize - kIndexEntriesStart;
    // Leaves.
    std::vector<std::vector<std::string>> level(1);
    std::uint32_t size = 0;
    for (const IndexEntry& e : p.entries) {
      std::string bytes;
      AppendEntry(bytes, e, type);
      if (size + bytes.size() > capacity) {
        level.emplace_back();
        size = 0;
      }
      size += std::uint32_t(bytes.size());
      level.back().push_back(std::move(bytes));
    }
    // Swapping with an empty vector gives the memory back at once, which clear() would not do;
    // large tables may hold many entries.
    std::vector<IndexEntry>().swap(p.entries);
    std::uint8_t pageType = 0x04;
    for (;;) {
      // The whole level gets its numbers before any page is written, because each page names the
      // one after it.
      std::vector<std::uint32_t> pages(level.size());
      for (auto& page : pages) {
        page = AllocatePage();
        p.pages.push_back(page);
      }
      std::vector<NodeEntry> up;
      for (std::size_t i = 0; i < level.size(); ++i) {
        WritePage(pages[i], IndexPage(pageType, t.tdefPage, i ? pages[i - 1] : 0, i + 1 < level.size() ? pages[i + 1] : 0,
                                      level[i]));
        if (!level[i].empty()) {
          std::string last = level[i].back();
          // An entry of an upper page ends in its child's number. It is cut off before the entry
          // moves up, where the number of this page is appended instead.
          if (pageType == 0x03) last.resize(last.size() - 4);
          up.push_back(NodeEntry{std::move(last), pages[i]});
        }
      }
      if (level.size() == 1) {
        p.rootPage = pages[0];
        break;
      }
      // The next level up: per child page, its last entry and its number.
      level.assign(1, {});
      size = 0;
      for (NodeEntry& e : up) {
        std::string bytes = std::move(e.bytes);
        // The child's number is stored high byte first, unlike the links in the page header, which
        // Put32 writes low byte first.
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(char((e.child >> s) & 0xFF));
        if (size + bytes.size() > capacity) {
          level.emplace_back();
          size = 0;
        }
        size += std::uint32_t(bytes.size());
        level.back().push_back(std::move(bytes));
      }
      pageType = 0x03;
    }
  }

  // May be called again without effect. After it AddRow fails for this table, and setting
  // `started` keeps indexes from being declared on a table that was finished without rows.
  void Finish(Table& t) {
    if (t.finished) return;
    FlushPage(t.data, t.tdefPage, &t);
    FlushPage(t.longValues, kLongValueMarker, &t);
    for (PhysicalIndex& p : t.physical) BuildIndex(t, p);
    t.finished = true;
    t.started = true;
  }

  // ---- usage maps ----

  // Map rows are collected on shared pages that belong to no table.
  PageBuilder mapPage;

  // Stores a set of page numbers as a bitmap row and returns its pointer. Pages close together get
  // one inline bitmap, whose start is rounded down to a multiple of 8: pages 13 and 20 give start
  // 8 and bits 5 and 12. An empty set gives a blank map of the smallest size, 59 bytes. The list
  // is taken by value because it is sorted here.
  std::uint32_t WriteUsageMap(std::vector<std::uint32_t> pages) {
    std::sort(pages.begin(), pages.end());
    std::string row;
    if (pages.empty() || (pages.back() - pages.front()) / 8 + 1 <= 512) {
      const std::uint32_t start = pages.empty() ? 0 : pages.front() & ~7u;
      const std::uint32_t bytes = pages.empty() ? 59 : std::max<std::uint32_t>(59, (pages.back() - start) / 8 + 1);
      row.assign(5 + bytes, '\0');
      row[0] = 0x00;
      Put32(row, 1, start);
      for (std::uint32_t p : pages) {
        const std::uint32_t bit = p - start;
        row[5 + bit / 8] = char(std::uint8_t(row[5 + bit / 8]) | (1u << (bit % 8)));
      }
    } else {
      // An indirect map: one bitmap page per range of pages that holds any.
      const std::uint32_t ranges = pages.back() / kMapPageBits + 1;
      row.assign(1 + 4 * std::size_t(ranges), '\0');
      row[0] = 0x01;
      std::size_t i = 0;
      for (std::uint32_t r = 0; r < ranges; ++r) {
        std::string bitmap(kPageSize, '\0');
        bool any = false;
        // `i` runs on from range to range and is not reset, which works because the pages are
        // sorted. A range without pages keeps a 0 in the row and gets no bitmap page.
        for (; i < pages.size() && pages[i] / kMapPageBits == r; ++i) {
          const std::uint32_t bit = pages[i] % kMapPageBits;
          bitmap[4 + bit / 8] = char(std::uint8_t(bitmap[4 + bit / 8]) | (1u << (bit % 8)));
          any = true;
        }
        if (!any) continue;
        bitmap[0] = 0x05;
        bitmap[1] = 0x01;
        const std::uint32_t page = AllocatePage();
        WritePage(page, bitmap);
        Put32(row, 1 + 4 * std::size_t(r), page);
      }
    }
    // Does by hand what PlaceRow does, since map pages have no table to be entered in.
    if (!mapPage.Fits(row.size())) {
      FlushPage(mapPage, 0, nullptr);
      mapPage.page = AllocatePage();
    }
    const std::uint8_t index = std::uint8_t(mapPage.rows.size());
    mapPage.used += std::uint32_t(row.size()) + 2;
    mapPage.rows.push_back(std::move(row));
    return DataPointer(mapPage.page, index);
  }

  // ---- table definitions ----

  void WriteDefinition(Table& t) {
    std::string d(8, '\0');
    d.reserve(kPageSize);
    // The table block.
    Append32(d, 0);  // total length, set below
    Append32(d, kTableMagic);
    Append32(d, std::uint32_t(t.rows));
    bool hasAuto = false;
    for (const Column& c : t.columns) hasAuto |= c.autoNumber;
    Append32(d, hasAuto ? std::uint32_t(t.nextAutoNumber) : 0);
    Append8(d, 0x01);
    d.append(3, '\0');
    Append32(d, 0);
    d.append(8, '\0');
    Append8(d, t.system ? 0x53 : 0x4E);
    Append16(d, std::uint16_t(t.columns.size()));
    Append16(d, std::uint16_t(t.varCount));
    Append16(d, std::uint16_t(t.columns.size()));
    Append32(d, std::uint32_t(t.logical.size()));
    Append32(d, std::uint32_t(t.physical.size()));
    Append32(d, t.ownedMap);
    Append32(d, t.freeMap);
    for (const PhysicalIndex& p : t.physical) {
      Append32(d, 0);
      Append32(d, p.entryCount);
      Append32(d, 0);
    }
    // Columns.
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      const Column& c = t.columns[i];
      const bool fixed = IsFixed(c.type);
      const bool text = c.type == ColumnType::Text || c.type == ColumnType::Memo;
      Append8(d, std::uint8_t(c.type));
      Append32(d, kTableMagic);
      Append16(d, std::uint16_t(i));
      Append16(d, fixed ? 0 : std::uint16_t(t.varIndex[i]));
      Append16(d, std::uint16_t(i));
      Append16(d, text ? kSortGeneral : 0);
      Append16(d, 0);
      Append8(d, std::uint8_t((fixed ? 0x01 : 0) | 0x02 | (c.autoNumber ? 0x04 : 0)));
      Append8(d, text ? 0x01 : 0x00);
      Append32(d, 0);
      Append16(d, fixed ? t.fixedOffset[i] : 0);
      std::uint16_t length = 0;
      // A Boolean is declared with length 1 although it takes no bytes in the row, which is why
      // FixedSize cannot be used for it. Text gives its limit in bytes, two per character, so 255
      // characters make 510.
      if (fixed) length = c.type == ColumnType::Boolean ? 1 : FixedSize(c.type);
      else if (c.type == ColumnType::Text) length = std::uint16_t(2 * c.textLength);
      else if (c.type == ColumnType::Binary) length = 255;
      Append16(d, length);
    }
    for (const Column& c : t.columns) {
      // The length before a name counts bytes, not characters.
      Append16(d, std::uint16_t(2 * c.name.size()));
      AppendUcs2(d, c.name);
    }
    // Physical indexes.
    for (const PhysicalIndex& p : t.physical) {
      Append32(d, kTableMagic);
      // An index block has ten column slots. Indexes here cover one column, so the first slot is
      // used and the other nine hold 0xFFFF.
      for (int k = 0; k < 10; ++k) {
        Append16(d, k == 0 ? std::uint16_t(p.column) : 0xFFFF);
        Append8(d, k == 0 ? 0x01 : 0x00);
      }
      Append32(d, p.mapPointer);
      Append32(d, p.rootPage);
      Append8(d, p.unique ? 0x09 : 0x00);  // unique and required for a primary key
      d.append(9, '\0');
    }
    // Logical indexes.
    for (std::size_t i = 0; i < t.logical.size(); ++i) {
      const LogicalIndex& l = t.logical[i];
      Append32(d, kTableMagic);
      Append32(d, std::uint32_t(i));
      Append32(d, std::uint32_t(l.physical));
      Append8(d, l.relatedTableType);
      Append32(d, std::uint32_t(l.relatedIndex));
      // The other side is named by its definition page, known since its declaration, so the tables
      // can be written in any order. An index without a relationship stores 0 here and -1 as the
      // related index.
      Append32(d, l.relatedTable >= 0 ? tables[std::size_t(l.relatedTable)].tdefPage : 0);
      Append8(d, 0);
      Append8(d, 0);
      Append8(d, l.type);
      Append32(d, 0);
    }
    for (const LogicalIndex& l : t.logical) {
      Append16(d, std::uint16_t(2 * l.name.size()));
      AppendUcs2(d, l.name);
    }
    Append16(d, 0xFFFF);  // no long-value column maps follow
    // The size includes the first page's 8 header bytes but not the headers of the further pages,
    // as it is set before the split.
    Put32(d, 8, std::uint32_t(d.size()));

    // Split over chained pages: the first takes the block as it is, each
    // further page its own 8-byte header and the next part.
    std::vector<std::string> parts;
    parts.push_back(d.substr(0, std::min<std::size_t>(d.size(), kPageSize)));
    // Further pages carry 4088 bytes of the block each. A definition of 5000 bytes gives a first
    // page of 4096 and a second of 8 + 904.
    for (std::size_t at = kPageSize; at < d.size(); at += kPageSize - 8)
      parts.push_back(std::string(8, '\0') + d.substr(at, kPageSize - 8));
    std::vector<std::uint32_t> pages{t.tdefPage};
    for (std::size_t i = 1; i < parts.size(); ++i) pages.push_back(AllocatePage());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::string& p = parts[i];
      p[0] = 0x02;
      p[1] = 0x01;
      const std::size_t free = kPageSize - p.size();
      Put16(p, 2, std::uint16_t(free >= 8 ? free - 8 : 0));
      // Links each page to the next and ends the chain with 0. The first part has room for this
      // header because the block began with 8 blank bytes.
      Put32(p, 4, i + 1 < pages.size() ? pages[i + 1] : 0);
      WritePage(pages[i], p);
    }
  }

  // ---- catalogue and header ----

  void DeclareSystemTables() {
    auto col = [](const char16_t* name, ColumnType type, int length = 255) {
      Column c;
      c.name = name;
      c.type = type;
      c.textLength = length;
      return c;
    };
    DeclareTable(u"MSysObjects",
                 {col(u"Id", ColumnType::Long), col(u"ParentId", ColumnType::Long),
                  col(u"Name", ColumnType::Text, 128), col(u"Type", ColumnType::Integer),
                  col(u"DateCreate", ColumnType::DateTime), col(u"DateUpdate", ColumnType::DateTime),
                  col(u"Owner", ColumnType::Binary), col(u"Flags", ColumnType::Long),
                  col(u"Database", ColumnType::Memo), col(u"Connect", ColumnType::Memo),
                  col(u"ForeignName", ColumnType::Text, 128), col(u"RmtInfoShort", ColumnType::Binary),
                  col(u"RmtInfoLong", ColumnType::Ole), col(u"Lv", ColumnType::Ole), col(u"LvProp", ColumnType::Ole),
                  col(u"LvModule", ColumnType::Ole), col(u"LvExtra", ColumnType::Ole)},
                 true);
    DeclareTable(u"MSysACEs",
                 {col(u"ACM", ColumnType::Long), col(u"FInheritable", ColumnType::Boolean),
                  col(u"ObjectId", ColumnType::Long), col(u"SID", ColumnType::Binary)},
                 true);
    DeclareTable(u"MSysQueries",
                 {col(u"Attribute", ColumnType::Integer), col(u"Expression", ColumnType::Memo),
                  col(u"Flag", ColumnType::Integer), col(u"LvExtra", ColumnType::Ole),
                  col(u"Name1", ColumnType::Memo), col(u"Name2", ColumnType::Memo),
                  col(u"ObjectId", ColumnType::Long), col(u"Order", ColumnType::Binary)},
                 true);
    DeclareTable(u"MSysRelationships",
                 {col(u"ccolumn", ColumnType::Long), col(u"grbit", ColumnType::Long), col(u"icolumn", ColumnType::Long),
                  col(u"szColumn", ColumnType::Text, 64), col(u"szObject", ColumnType::Text, 64),
                  col(u"szReferencedColumn", ColumnType::Text, 64), col(u"szReferencedObject", ColumnType::Text, 64),
                  col(u"szRelationship", ColumnType::Text, 64)},
                 true);
  }

  // Needs all tables and relationships to be declared, and must run before the tables it fills are
  // finished. It calls the inner AddRow, as the public one refuses system tables. The rows name
  // tables and pages but no row counts, so adding them changes nothing already written here.
  void WriteCatalogue() {
    // Relationships: their field pairs.
    for (const Relationship& r : relationships) {
      const Table& p = tables[std::size_t(r.primaryTable)];
      const Table& f = tables[std::size_t(r.foreignTable)];
      // Values follow the columns of MSysRelationships, with the foreign side before the primary
      // one. A relationship joins a single pair of columns, so one row describes it.
      std::vector<Value> row{std::int32_t(1),
                             std::int32_t(0),
                             std::int32_t(0),
                             f.columns[std::size_t(r.foreignColumn)].name,
                             f.name,
                             p.columns[std::size_t(r.primaryColumn)].name,
                             p.name,
                             r.name};
      AddRow(kRelationships, row);
    }
    // The catalogue: containers, the database object, tables, relationships.
    constexpr std::int32_t kRoot = 0x0F000000;
    constexpr std::int32_t kTables = 0x0F000001, kDatabases = 0x0F000002, kRelationshipsContainer = 0x0F000003;
    auto object = [&](std::int32_t id, std::int32_t parent, const std::u16string& name, std::int32_t type,
                      std::uint32_t flags) {
      // The 17 places match the columns of MSysObjects. Those not set below stay empty, among them
      // the binary ones, for which AddRow takes nothing else.
      std::vector<Value> row(17, Null{});
      row[0] = id;
      row[1] = parent;
      row[2] = name;
      row[3] = double(type);
      row[4] = created;
      row[5] = created;
      row[7] = std::int32_t(flags);
      AddRow(kObjects, row);
    };
    object(kTables, kRoot, u"Tables", 3, 0);
    object(kDatabases, kRoot, u"Databases", 3, 0);
    object(kRelationshipsContainer, kRoot, u"Relationships", 3, 0);
    object(0x0F000004, kRoot, u"Forms", 3, 0);
    object(0x0F000005, kRoot, u"Reports", 3, 0);
    object(0x0F000006, kRoot, u"Scripts", 3, 0);
    object(0x0F000007, kRoot, u"Modules", 3, 0);
    object(0x0F000008, kDatabases, u"MSysDb", 2, 0);
    for (const Table& t : tables)
      object(std::int32_t(t.tdefPage), kTables, t.name, 1, t.system ? kSystemFlags : 0);
    std::int32_t id = 0x0F000100;
    for (const Relationship& r : relationships) object(id++, kRelationshipsContainer, r.name, 8, 0);
  }

  // The masking covers 128 bytes from 0x18 to 0x97, so the fields at 0x3C, 0x3E and 0x6E must be
  // in place before Rc4 runs. A value put there later would be read back wrongly.
  void WriteHeader() {
    std::string h(kPageSize, '\0');
    h[0] = 0x00;
    h[1] = 0x01;
    std::memcpy(&h[4], "Standard Jet DB", 15);
    Put32(h, 0x14, 1);  // Jet 4
    // The masked area: code page, no database key, no password, sort order
    // and creation date 0 (so that the password mask is empty).
    Put16(h, 0x3C, kCodePage);
    Put32(h, 0x3E, 0);
    Put16(h, 0x6E, kSortGeneral);
    const std::uint8_t key[4] = {0xC7, 0xDA, 0x39, 0x6B};
    Rc4(key, 4, reinterpret_cast<std::uint8_t*>(&h[0x18]), 128);
    WritePage(0, h);
  }

  // Page 1 is an ordinary data page with one row of 64 zero bytes, as long as the smallest map
  // WriteUsageMap makes: 5 + 59. It starts at 4032 and leaves 4096 - 14 - 2 - 64 = 4016 bytes
  // free.
  void WriteGlobalMap() {
    std::string page(kPageSize, '\0');
    page[0] = 0x01;
    page[1] = 0x01;
    std::string row(64, '\0');  // type 0, from page 0, no free pages
    const std::uint32_t start = kPageSize - std::uint32_t(row.size());
    std::memcpy(&page[start], row.data(), row.size());
    Put16(page, 2, std::uint16_t(kPageSize - kDataHeader - 2 - row.size()));
    Put16(page, 12, 1);
    Put16(page, kDataHeader, std::uint16_t(start));
    WritePage(1, page);
  }

  // The order matters. The caller's tables are finished first, which is where repeated keys show
  // up; then the catalogue is filled and its tables finished. Maps come next, once all row and
  // index pages are known, and definitions after them, as they hold the map pointers. The target
  // keeps its old contents until the replacement at the end, so an error before that leaves it as
  // it was.
  void Commit() {
    if (failed) throw Error("Запись базы данных уже прервана ошибкой");
    if (committed) Fail("База данных уже записана");
    for (std::size_t i = std::size_t(kRelationships) + 1; i < tables.size(); ++i) Finish(tables[i]);
    tables[kAces].started = true;
    tables[kQueries].started = true;
    Finish(tables[kAces]);
    Finish(tables[kQueries]);
    WriteCatalogue();
    Finish(tables[kRelationships]);
    Finish(tables[kObjects]);
    mapPage.page = AllocatePage();
    for (Table& t : tables) {
      t.ownedMap = WriteUsageMap(t.ownedPages);
      t.freeMap = WriteUsageMap(t.freeSpacePages);
      for (PhysicalIndex& p : t.physical) p.mapPointer = WriteUsageMap(p.pages);
    }
    // The last map page is still in memory at this point; WriteUsageMap writes only pages that
    // have filled up.
    FlushPage(mapPage, 0, nullptr);
    for (Table& t : tables) WriteDefinition(t);
    WriteGlobalMap();
    WriteHeader();
    // Must come before the replacement: otherwise a crash could leave the target's name on a file
    // whose pages had not reached the disk.
    if (::fsync(fd) != 0) FailErrno("Не удается сохранить базу данных на диске", errno);
    fd = -1;
    // In place once Commit answers 0, also when the folder's flush failed
    // after the rename: the database is written, only not yet confirmed on
    // the disk (NotSafe), which is no failed write.
    if (int e = file.Commit()) FailErrno("Не удается заменить файл " + target, e);
    notSafe = file.NotSafe();
    committed = true;
  }
};

// Pages are numbered in the order they are asked for, so the first two requests reserve 0 and 1.
// Both are written at the end of Commit.
Writer::Writer(std::string targetPath) : impl_(std::make_unique<Impl>()) {
  // A target that is a symbolic link is written through it: the file it
  // names is replaced, the link stays. A target that cannot be replaced (a
  // folder, a pipe or a device, a read-only file) is refused here, before
  // a page is written, and leftovers of earlier writes of the same target
  // that died half way are removed.
  if (const int e = impl_->file.Open(targetPath)) {
    // "Invalid argument" would not tell the user what is wrong.
    const std::string why = e == EINVAL ? "это не обычный файл" : files::SystemErrorText(e);
    throw Error("Не удается записать базу данных в файл " + targetPath + ": " + why);
  }
  impl_->target = impl_->file.Target();
  impl_->fd = impl_->file.Descriptor();
  impl_->AllocatePage();  // header
  impl_->AllocatePage();  // global usage map
  impl_->DeclareSystemTables();  // the catalogue's definition lands on page 2
}

// An uncommitted new file goes with the ReplacementFile.
Writer::~Writer() = default;

// The prefix is compared after folding, so "msysData" is refused as well. The new table's number
// follows the four system tables and so starts at 4.
int Writer::AddTable(const std::u16string& name, const std::vector<Column>& columns) {
  if (impl_->failed) throw Error("Запись базы данных уже прервана ошибкой");
  if (name.size() >= 4 && Fold(name.substr(0, 4)) == u"MSYS")
    impl_->Refuse("Имена таблиц, начинающиеся с MSys, зарезервированы");
  return impl_->DeclareTable(name, columns, false);
}

// Must come before AddIndex or AddRelationship on the same column: those would give it a tree that
// does not demand unique keys, and the key is then refused. The other way round they share the
// key's tree.
void Writer::AddPrimaryKey(int table, int column, const std::u16string& indexName) {
  Table& t = impl_->CheckTable(table);
  impl_->CheckIndexable(t, column);
  impl_->CheckIndexName(t, indexName);
  for (const LogicalIndex& l : t.logical)
    if (l.type == 1) impl_->Refuse("У таблицы " + Narrow(t.name) + " уже есть первичный ключ");
  const int existing = impl_->FindPhysical(t, column);
  if (existing >= 0) impl_->Refuse("Поле уже проиндексировано");
  const int p = impl_->AddPhysical(t, column, true);
  t.logical.push_back(LogicalIndex{indexName, p, 1, 0, -1, -1});
}

// Adds a name for the column's existing tree if there is one, so rows are entered once however
// many indexes a column has. Repeated values are allowed unless the shared tree belongs to the
// primary key.
void Writer::AddIndex(int table, int column, const std::u16string& indexName) {
  Table& t = impl_->CheckTable(table);
  impl_->CheckIndexable(t, column);
  impl_->CheckIndexName(t, indexName);
  int p = impl_->FindPhysical(t, column);
  if (p < 0) p = impl_->AddPhysical(t, column, false);
  t.logical.push_back(LogicalIndex{indexName, p, 0, 0, -1, -1});
}

// The primary column must already be its table's primary key. The foreign table must not have rows
// yet, because it may need a new tree; the primary table may have them, since only a name for its
// existing tree is added.
void Writer::AddRelationship(const std::u16string& name, int primaryTable, int primaryColumn, int foreignTable,
                             int foreignColumn) {
  Impl& m = *impl_;
  Table& p = m.CheckTable(primaryTable);
  Table& f = m.CheckTable(foreignTable);
  if (primaryTable == foreignTable) m.Refuse("Связь соединяет две разные таблицы");
  if (name.empty() || name.size() > 64) m.Refuse("Имя связи должно содержать от 1 до 64 символов");
  if (m.relationshipByName.count(Fold(name))) m.Refuse("Имя связи " + Narrow(name) + " повторяется");
  const int primaryIndex = m.FindPrimary(p, primaryColumn);
  if (primaryIndex < 0) m.Refuse("Главная сторона связи должна быть первичным ключом");
  m.CheckIndexable(f, foreignColumn);
  if (f.columns[std::size_t(foreignColumn)].type != p.columns[std::size_t(primaryColumn)].type)
    m.Refuse("Поля связи должны быть одного типа");
  int physical = m.FindPhysical(f, foreignColumn);
  if (physical < 0) physical = m.AddPhysical(f, foreignColumn, false);
  // One foreign-key index on each side, each naming the other.
  const int foreignLogical = int(f.logical.size());
  const int primaryLogical = int(p.logical.size());
  // Two characters go to the prefix, so the name is cut to 62 to stay within the limit of 64.
  std::u16string foreignName = name, primaryName = u".r" + name.substr(0, 62);
  for (const LogicalIndex& l : f.logical)
    if (Fold(l.name) == Fold(foreignName)) m.Refuse("Имя индекса " + Narrow(foreignName) + " повторяется");
  f.logical.push_back(LogicalIndex{foreignName, physical, 2, 1, primaryLogical, primaryTable});
  p.logical.push_back(
      LogicalIndex{primaryName, p.logical[std::size_t(primaryIndex)].physical, 2, 2, foreignLogical, foreignTable});
  m.relationships.push_back(Relationship{name, primaryTable, primaryColumn, foreignTable, foreignColumn});
  m.relationshipByName.emplace(Fold(name), int(m.relationships.size() - 1));
}

// Numbers 0 to 3 are refused here; negative and too large ones are caught by CheckTable.
void Writer::AddRow(int table, std::span<const Value> values) {
  if (table >= 0 && table <= Impl::kRelationships) impl_->Refuse("Системные таблицы заполняются автоматически");
  impl_->AddRow(table, values);
}

// Optional, as Commit finishes all tables. Calling it early writes the table's index trees and
// frees the entries held in memory for them. For a system table it does nothing, since its rows
// are only added during Commit.
void Writer::FinishTable(int table) {
  Table& t = impl_->CheckTable(table);
  if (table <= Impl::kRelationships) return;
  impl_->Finish(t);
}

void Writer::Commit() { impl_->Commit(); }

// Is 0 until Commit has succeeded. A value other than 0 afterwards means that the new file is in
// place but the flush of its folder failed.
int Writer::NotSafe() const { return impl_->notSafe; }

// Counts rows accepted so far, written out or not. It goes through CheckTable, so it throws once
// the writer has failed.
std::int64_t Writer::RowCount(int table) const { return impl_->CheckTable(table).rows; }

// Includes the four system tables, so it is 4 before the first AddTable.
int Writer::TableCount() const { return int(impl_->tables.size()); }

}  // namespace jet
