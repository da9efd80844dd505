// Shared helpers of the report tests: a memory register per test, keys,
// reading cells of a report, its HTML as UTF-8, and the html5lib grid of a
// table.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "ks_interfaces/ks_interfaces.h"
#include "memory_host.h"
#include "report.h"
#include "report_cell.h"

namespace tessel::testing {

using report::KeyElement;
using report::ReportKey;

inline KeyElement N(double v) { return KeyElement::Number(v); }
inline KeyElement T() { return KeyElement::Total(); }
inline KeyElement E() { return KeyElement::Empty(); }
inline KeyElement S(std::size_t i) { return KeyElement::String(i); }
inline ReportKey K(std::initializer_list<KeyElement> elements) {
  ReportKey k;
  for (const KeyElement& e : elements) k.push_back(e);
  return k;
}

std::string Utf8(std::u16string_view s);
std::u16string U16(const std::string& utf8);
// A BSTR argument made from UTF-8, alive until the end of the full
// expression.
struct Bstr {
  _bstr_t b;
  operator BSTR() const { return b.GetBSTR(); }  // NOLINT
};
inline Bstr B(const char* utf8) { return Bstr{_bstr_t::FromUtf8(utf8)}; }

inline CKSReport* Impl(IKSReport* r) { return static_cast<CKSReport*>(r); }
// The result cell of `key` in map `map`, or null.
const report::ResultCell* CellOf(IKSReport* r, const ReportKey& key, std::size_t map = 0);
// Whether the cell has the statistic, and its value (NaN when absent).
bool HasStat(IKSReport* r, const ReportKey& key, LONG stat, std::size_t map = 0);
double Stat(IKSReport* r, const ReportKey& key, LONG stat, std::size_t map = 0);
// GetHTMLReport as UTF-8 (the result code in *hr when given).
std::string Html(IKSReport* r, HRESULT* hr = nullptr);

// A dictionary on a variable: codes with their texts.
void Dict(MemoryVariable* v, std::initializer_list<std::pair<LONG, const char*>> values);

// A table read back by html5lib (tests/py/html_grid.py).
struct HtmlGrid {
  struct Cell {
    std::string cls, text;
    int id = -1;
    int rowspan = 0, colspan = 0;
  };
  bool ran = false;                 // the reader ran
  std::vector<std::string> errors;  // parse errors and structural faults
  std::vector<std::vector<Cell>> rows;
  // Every row as wide as the first.
  bool Rectangular() const;
  std::string Dump() const;
};
HtmlGrid ParseHtmlGrid(const std::string& html);
// Several tables in one run of the reader.
std::vector<HtmlGrid> ParseHtmlGrids(const std::vector<std::string>& tables);

// Runs a command; its standard output and exit status.
std::string RunCommand(const std::string& command, int* status);
std::string Python();
std::string PyDir();
// A scratch file path unique to this test.
std::string ScratchPath(const std::string& suffix);

// A base for report tests: an empty memory register.
class ReportTest : public ::testing::Test {
 protected:
  ComPtr<IKSReport> NewReport(MemoryMatrix* m) {
    ComPtr<IKSReport> r;
    EXPECT_EQ(m->CreateReport(r.Put()), S_OK);
    return r;
  }
  MemoryDataset ds;
};

// The register of the classic examples: matrix 1 with a dictionary
// variable 1 ("Вид": A = 1, B = 2, C = 3) holding A, A, A, B, B in records
// 1 to 5.
class AbRegisterTest : public ReportTest {
 protected:
  void SetUp() override {
    m1 = ds.AddMatrix(1);
    m1->AddRecords(5);
    kind = ds.AddVariable(1, 1, VT_SELECT | VT_STRING, u"Вид");
    Dict(kind, {{1, "A"}, {2, "B"}});
    const LONG values[] = {1, 1, 1, 2, 2};
    for (LONG r = 1; r <= 5; ++r) kind->SetLong(r, values[r - 1]);
  }
  MemoryMatrix* m1 = nullptr;
  MemoryVariable* kind = nullptr;
};

}  // namespace tessel::testing
