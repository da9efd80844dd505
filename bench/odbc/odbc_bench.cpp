// Speed of the ODBC driver through Sorrel, run by hand:
//
//   ODBCSYSINI=build/exchange/odbc-test build/bin/odbc_bench [rows=120000]
//
// (or with the driver registered by scripts/register-odbc-driver). Two
// measurements:
//  1. Reading a .dbf of `rows` rows and 30 columns (10 texts in CP866, 10
//     numbers, 5 dates, 5 logicals) through Sorrel's bulk set, the way the
//     table import reads it (rowset size 1, every column's value and length
//     looked at), against /usr/bin/python3 with dbfread reading every record
//     of the same file in the same run. Target: at most 3 times dbfread.
//  2. Writing 65,000 rows of 30 columns into an .xls with one INSERT per row
//     (the export's statements), disconnect (the write) included, and half
//     as many rows to show the time is linear. Target: under 5 s.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "odbc_link/sorrel.h"
#include "text/text.h"

namespace {

// Seconds on the steady clock, which adjustments of the system time don't move. Only differences
// between two calls mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Prints the library's last error and ends the process with code 1, so callers need no error path
// after it.
void Fail(const char* what) {
  const char* t = nullptr;
  int code = RQ_GetLastError(&t);
  std::fprintf(stderr, "%s failed (%d): %s\n", what, code, t ? t : "");
  std::exit(1);
}

// Cuts or fills to exactly n bytes, not characters, so the text must already be in a single-byte
// code page: "Ким 7" in CP866 is 5 bytes and gets 15 spaces for a width of 20.
std::string Pad(const std::string& s, std::size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

// Writes the header, one 32-byte descriptor per field, then fixed-length records. The order of
// `fields` must match the order in which the record loop appends values, since a reader finds
// columns by offset alone.
void WriteDbf(const std::string& path, int rows) {
  struct Field {
    std::string name;
    char type;
    int length, decimals;
  };
  std::vector<Field> fields;
  for (int i = 0; i < 10; ++i) fields.push_back({"TEXT" + std::to_string(i), 'C', 20, 0});
  for (int i = 0; i < 10; ++i) fields.push_back({"NUM" + std::to_string(i), 'N', 10, 2});
  for (int i = 0; i < 5; ++i) fields.push_back({"DATE" + std::to_string(i), 'D', 8, 0});
  for (int i = 0; i < 5; ++i) fields.push_back({"FLAG" + std::to_string(i), 'L', 1, 0});
  // Starts at 1 for the deletion mark that leads every record. The fields add 200 + 100 + 40 + 5,
  // giving 346 bytes.
  int recordLength = 1;
  for (const auto& f : fields) recordLength += f.length;
  // 32 + 32 * 30 + 1 = 993; the last byte is the 0x0D written after the descriptors. Stored low
  // byte first, 993 becomes 0xE1, 0x03.
  int headerLength = 32 + 32 * static_cast<int>(fields.size()) + 1;
  std::ofstream out(path, std::ios::binary);
  unsigned char h[32] = {0x03, 126, 1, 1};
  // Copies the count in the machine's own byte order, which matches the format on a little-endian
  // machine.
  std::memcpy(h + 4, &rows, 4);
  h[8] = static_cast<unsigned char>(headerLength);
  h[9] = static_cast<unsigned char>(headerLength >> 8);
  h[10] = static_cast<unsigned char>(recordLength);
  h[11] = static_cast<unsigned char>(recordLength >> 8);
  h[29] = 0x65;  // CP866
  out.write(reinterpret_cast<char*>(h), 32);
  for (const auto& f : fields) {
    // Zeroed first, so the short names end in a zero byte and the unused descriptor bytes are 0.
    unsigned char d[32] = {0};
    std::memcpy(d, f.name.data(), f.name.size());
    d[11] = static_cast<unsigned char>(f.type);
    d[16] = static_cast<unsigned char>(f.length);
    d[17] = static_cast<unsigned char>(f.decimals);
    out.write(reinterpret_cast<char*>(d), 32);
  }
  out.put(0x0D);
  const std::string names[] = {"Иванов", "Петрова", "Сидоренко", "Ким", "Smith"};
  std::string rec;
  for (int r = 0; r < rows; ++r) {
    // A space in the first byte marks the record as not deleted.
    rec.assign(1, ' ');
    for (int i = 0; i < 10; ++i)
      rec += Pad(text::Utf16ToCp866(text::Utf8ToUtf16(names[(r + i) % 5] + " " + std::to_string(r))), 20);
    for (int i = 0; i < 10; ++i) {
      char b[16];
      // The largest value, 999 * 1.25 + 9 = 1257.75, fits the 10 characters, so the record length
      // holds.
      std::snprintf(b, sizeof b, "%10.2f", (r % 1000) * 1.25 + i);
      rec += b;
    }
    for (int i = 0; i < 5; ++i) {
      char b[16];
      // Days stop at 28, so each date exists in its month; row 0 starts with 19500101.
      std::snprintf(b, sizeof b, "%04d%02d%02d", 1950 + r % 60, 1 + r % 12, 1 + (r + i) % 28);
      rec += b;
    }
    for (int i = 0; i < 5; ++i) rec += (r + i) % 2 ? 'T' : 'F';
    out.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  }
  out.put(0x1A);
}

// The driver completes the connection text, which then serves twice: whole as the data source, and
// from ";Driver=" onward inside the connect string. That part must be present, as substr throws
// when find gives npos. The caller releases the returned database.
RQ_Database* OpenFolder(const std::string& folder) {
  std::string driverText = "Microsoft dBase Driver (*.dbf);DBQ=" + folder + ";";
  char completed[RQ_CONNECT_OUT_SIZE];
  if (!RQ_SQLDriverConnect(driverText.c_str(), completed)) Fail("connect to the dBase driver");
  std::string c = completed;
  std::string connect = "ODBC;DefaultDir=" + folder + c.substr(c.find(";Driver=")) + "Database=" + folder + ";";
  RQ_Database* db = RQ_CreateDatabase();
  if (!RQ_OpenDatabase(completed, 0, 0, connect.c_str(), 1, db)) Fail("open the dBase folder");
  return db;
}

// One pass over the table as the importer makes it; returns the rows and
// the widest value.
long ReadPass(RQ_Database* db, int width, int* widest, long long* checksum) {
  RQ_BulkSet* set = RQ_OpenBulkSet(db, "SELECT * FROM [big]", width);
  if (!set) Fail("open the bulk set");
  int columns = RQ_GetBulkSetFieldCount(set);
  std::vector<int16_t> types(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) RQ_GetBulkSetFieldInfo(set, i, &types[static_cast<std::size_t>(i)]);
  long rows = 0;
  while (!RQ_IsEOFBulkSet(set)) {
    for (int i = 0; i < columns; ++i) {
      // The rowset holds one row, so its length is at index 0.
      int32_t len = RQ_GetBulkSet_rgLength(set, i)[0];
      // Nulls have no length to compare. One byte is added to the length, so a 40-byte value
      // raises the widest to 41.
      if (len != RQ_NULL_DATA && len + 1 > *widest) *widest = len + 1;
      // Types 9 to 11 are read from the date-time buffer, the others from the data buffer. Adding
      // the first byte to the checksum makes the loop touch each value.
      const void* v = (types[static_cast<std::size_t>(i)] >= 9 && types[static_cast<std::size_t>(i)] <= 11)
                          ? RQ_GetBulkSet_rgDateTime(set, i)
                          : RQ_GetBulkSet_rgData(set, i);
      *checksum += static_cast<const unsigned char*>(v)[0];
    }
    ++rows;
    if (!RQ_MoveNextBulkSet(set)) Fail("fetch");
  }
  RQ_CloseBulkSet(set);
  return rows;
}

// Returns the seconds from creating the database to releasing it, with the write at disconnect
// included.
double WriteWorkbook(const std::string& path, int rows) {
  double t0 = Now();
  RQ_Database* db = RQ_CreateDatabase();
  std::string connect = "ODBC;DBQ=" + path;
  if (!RQ_OpenDatabase("Excel Files", 0, 0, connect.c_str(), 1, db)) Fail("open the workbook");
  std::string create = "CREATE TABLE [Регистр больных](";
  for (int i = 0; i < 30; ++i) {
    // Columns 0-9 are text, 10-19 double, 20-24 int and 25-29 timestamp. The INSERT has no column
    // list, so its values must follow this order.
    const char* type = i < 10 ? "TEXT" : i < 20 ? "double" : i < 25 ? "int" : "timestamp";
    create += (i ? "," : "") + std::string("[Показатель ") + std::to_string(i) + "] " + type;
  }
  create += ")";
  if (!RQ_ExecuteSQL(create.c_str(), db)) Fail("CREATE TABLE");
  // The literals carry their own quotes; the doubled one in the last stands for a single
  // apostrophe.
  const char* names[] = {"'Иванов'", "'Петрова'", "'Сидоренко'", "'Ким'", "'O''Hara'"};
  std::string sql;
  for (int r = 0; r < rows; ++r) {
    sql = "INSERT INTO [Регистр больных] VALUES(";
    for (int i = 0; i < 10; ++i) sql += std::string(i ? "," : "") + names[(r + i) % 5];
    char b[64];
    for (int i = 0; i < 10; ++i) {
      std::snprintf(b, sizeof b, ",%.6e", (r % 977) * 1.37 + i);
      sql += b;
    }
    // Whole numbers are written with a trailing point: row 2, column 3 of this group gives "17.".
    for (int i = 0; i < 5; ++i) sql += "," + std::to_string(r * 7 + i) + ".";
    for (int i = 0; i < 5; ++i) {
      std::snprintf(b, sizeof b, ",'%02d.%02d.%04d'", 1 + (r + i) % 28, 1 + r % 12, 1930 + r % 80);
      sql += b;
    }
    sql += ")";
    if (!RQ_ExecuteSQL(sql.c_str(), db)) Fail("INSERT");
  }
  double t1 = Now();
  // Timed apart from the statements, because the file is written here. A failed write is noticed
  // through the last error, checked next.
  RQ_CloseDatabase(db);
  if (RQ_GetLastError(nullptr)) Fail("write the workbook");
  std::printf("  %d rows: statements %.3f s, writing at disconnect %.3f s\n", rows, t1 - t0, Now() - t1);
  RQ_RemoveDatabase(db);
  return Now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 120000;
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/odbc_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string dbf = dir + "/big.dbf";
  WriteDbf(dbf, rows);
  struct stat st;
  stat(dbf.c_str(), &st);
  std::printf("table: %d rows x 30 columns, %.1f MB\n", rows, st.st_size / 1e6);

  RQ_Database* db = OpenFolder(dir);
  // Starts at the first pass's width and can only grow, so the second pass never reads narrower
  // than the first.
  int widest = 40;
  long long checksum = 0;
  double t0 = Now();
  long got = ReadPass(db, 40, &widest, &checksum);
  double onePass = Now() - t0;
  t0 = Now();
  ReadPass(db, widest, &widest, &checksum);
  double twoPasses = onePass + (Now() - t0);
  RQ_RemoveDatabase(db);
  std::printf("Sorrel bulk set, one pass: %ld rows in %.3f s (%.0f rows/s); both passes of the import: %.3f s\n", got,
              onePass, got / onePass, twoPasses);

  // The script takes its own time after the imports, so starting Python isn't counted against
  // dbfread, but opening the table is.
  std::string cmd = "/usr/bin/python3 -c \"import sys, time, dbfread\n"
                    "t = time.perf_counter()\n"
                    "n = sum(1 for r in dbfread.DBF(sys.argv[1], encoding='cp866'))\n"
                    "print(n, time.perf_counter() - t)\" " + dbf;
  FILE* p = popen(cmd.c_str(), "r");
  long pyRows = 0;
  double pyTime = 0;
  if (!p || std::fscanf(p, "%ld %lf", &pyRows, &pyTime) != 2) {
    std::fprintf(stderr, "dbfread did not run\n");
    return 1;
  }
  pclose(p);
  std::printf("dbfread: %ld rows in %.3f s\n", pyRows, pyTime);
  // Compares a single Sorrel pass with dbfread's single pass: 0.9 s against 0.5 s prints 1.800.
  std::printf("ratio Sorrel / dbfread: %.3f (target <= 3)\n", onePass / pyTime);

  // Twice the rows should take about twice the time, so a ratio near 2 shows linear growth. With a
  // heading row, 65,000 rows still fit the 65,536 of an .xls sheet.
  double half = WriteWorkbook(dir + "/half.xls", 32500);
  double full = WriteWorkbook(dir + "/full.xls", 65000);
  stat((dir + "/full.xls").c_str(), &st);
  std::printf("xls: 65000 rows x 30 columns in %.3f s (%.1f MB); 32500 rows in %.3f s (ratio %.2f)\n", full,
              st.st_size / 1e6, half, full / half);
  std::string clean = "rm -rf " + dir;
  if (std::system(clean.c_str()) != 0) return 1;
  return 0;
}
