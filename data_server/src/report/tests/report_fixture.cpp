/*
 * Reads a calculated report from two sides: its result cells directly by key, and its HTML through
 * an external Python reader that turns tables into grids. For the HTML, the tables go into scratch
 * files named in a list, one command reads them, and its output is split into rows, cells and
 * fields. A failing reader is recorded in the errors of the grids and fails no assertion here, so
 * callers have to check errors before relying on rows.
 */
#include "report_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "text/text.h"

namespace tessel::testing {

std::string Utf8(std::u16string_view s) { return text::Utf16ToUtf8(s); }
std::u16string U16(const std::string& utf8) { return text::Utf8ToUtf16(utf8); }

// A map index past the end gives null, which covers a report without maps as well.
const report::ResultCell* CellOf(IKSReport* r, const ReportKey& key, std::size_t map) {
  const report::Results& res = Impl(r)->GetResults();
  if (map >= res.maps.size()) return nullptr;
  return res.maps[map].Lookup(key);
}

bool HasStat(IKSReport* r, const ReportKey& key, LONG stat, std::size_t map) {
  const report::ResultCell* c = CellOf(r, key, map);
  return c && c->stats.Has(stat);
}

// NaN equals nothing, itself included, so a comparison with a missing statistic fails where a zero
// might have passed.
double Stat(IKSReport* r, const ReportKey& key, LONG stat, std::size_t map) {
  const report::ResultCell* c = CellOf(r, key, map);
  if (!c || !c->stats.Has(stat)) return std::numeric_limits<double>::quiet_NaN();
  return c->stats.Get(stat);
}

std::string Html(IKSReport* r, HRESULT* hr) {
  _bstr_t html;
  HRESULT h = r->GetHTMLReport(html.GetAddress());
  if (hr) *hr = h;
  return Utf8(html.View());
}

void Dict(MemoryVariable* v, std::initializer_list<std::pair<LONG, const char*>> values) {
  for (const auto& [code, text] : values) v->AddValue(code, U16(text));
}

// A grid without rows does not count as rectangular, so a table that was not read cannot pass the
// check.
bool HtmlGrid::Rectangular() const {
  if (rows.empty()) return false;
  for (const auto& row : rows)
    if (row.size() != rows[0].size()) return false;
  return true;
}

std::string HtmlGrid::Dump() const {
  std::ostringstream s;
  for (const auto& e : errors) s << "error: " << e << "\n";
  for (const auto& row : rows) {
    for (const auto& c : row) s << "[" << c.cls << ":" << c.text << "]";
    s << "\n";
  }
  return s.str();
}

// The status is the raw value of pclose, where exit code 1 normally appears as 256, so compare it
// only with zero. It stays untouched when the command cannot be started.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = st;
  return out;
}

std::string Python() {
  const char* p = std::getenv("SYSTEM_PYTHON3");
  return (p && *p) ? p : "/usr/bin/python3";
}

std::string PyDir() { return REPORT_PY_DIR; }

// Works only while a test is running, since there is no current test info otherwise. The process
// id keeps parallel runs apart, but the same suffix gives the same path again within one test.
std::string ScratchPath(const std::string& suffix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("tessel_report_") + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" +
                     info->name() + suffix;
  // Names of parameterized tests contain slashes, which would otherwise be taken for folders.
  for (char& c : name)
    if (c == '/') c = '_';
  return (std::filesystem::temp_directory_path() / name).string();
}

namespace {

// Reads one table's part of the reader's output.
void ReadGrid(std::istringstream& in, HtmlGrid* grid) {
  grid->ran = true;
  std::string line;
  bool inRows = false;
  // Peeking leaves the FILE line of the next table in the stream for ParseHtmlGrids to read.
  while (in.peek() != EOF && in.peek() != 'F') {
    if (!std::getline(in, line)) break;
    if (!inRows) {
      if (line.rfind("ERROR ", 0) == 0) grid->errors.push_back(line.substr(6));
      if (line == "ROW") inRows = true;
      continue;
    }
    std::vector<HtmlGrid::Cell> row;
    std::size_t start = 0;
    // Cells are separated by 0x1F and their fields by 0x1E. An empty line skips the loop and still
    // adds a row without cells.
    while (start <= line.size() && !line.empty()) {
      std::size_t end = line.find('\x1f', start);
      if (end == std::string::npos) end = line.size();
      const std::string cell = line.substr(start, end - start);
      std::vector<std::string> f;
      std::size_t s = 0;
      while (true) {
        std::size_t e = cell.find('\x1e', s);
        f.push_back(cell.substr(s, e == std::string::npos ? std::string::npos : e - s));
        if (e == std::string::npos) break;
        s = e + 1;
      }
      // A piece without exactly five fields is dropped, which leaves its row shorter.
      if (f.size() == 5) {
        HtmlGrid::Cell c;
        c.cls = f[0];
        c.text = f[1];
        c.id = std::atoi(f[2].c_str());
        c.rowspan = std::atoi(f[3].c_str());
        c.colspan = std::atoi(f[4].c_str());
        row.push_back(c);
      }
      start = end + 1;
    }
    grid->rows.push_back(std::move(row));
  }
}

}  // namespace

std::vector<HtmlGrid> ParseHtmlGrids(const std::vector<std::string>& tables) {
  std::vector<HtmlGrid> grids(tables.size());
  if (tables.empty()) return grids;
  // The tables and their list go into one folder, removed whatever happens.
  struct Folder {
    std::filesystem::path path;
    // Runs on the early return too; the error_code overload keeps the destructor from throwing.
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder{ScratchPath("_tables")};
  std::filesystem::create_directories(folder.path);
  const std::string list = (folder.path / "list").string();
  {
    // The list has to be closed before the command starts, hence the block around it.
    std::ofstream names(list, std::ios::binary);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const std::string path = (folder.path / (std::to_string(i) + ".html")).string();
      std::ofstream f(path, std::ios::binary);
      f << tables[i];
      names << path << "\n";
    }
  }
  int status = -1;
  // Error output is merged in so that a failure message carries the reader's own explanation.
  const std::string out = RunCommand(Python() + " " + PyDir() + "/html_grid.py '@" + list + "' 2>&1", &status);
  if (status != 0) {
    for (HtmlGrid& g : grids) g.errors.push_back("reader failed: " + out);
    return grids;
  }
  std::istringstream in(out);
  // For a single table the output has no FILE line and is read from its start.
  if (tables.size() == 1) {
    ReadGrid(in, &grids[0]);
    return grids;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("FILE ", 0) != 0) continue;
    // The number follows the five characters of the marker, so "FILE 2" fills grids[2]. A negative
    // number turns into a huge index and is skipped by the bound.
    const auto n = static_cast<std::size_t>(std::atoi(line.c_str() + 5));
    if (n < grids.size()) ReadGrid(in, &grids[n]);
  }
  return grids;
}

HtmlGrid ParseHtmlGrid(const std::string& html) { return ParseHtmlGrids({html})[0]; }

}  // namespace tessel::testing
