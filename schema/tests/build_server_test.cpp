// The standard register built in a real dataset: no incidents, the counts
// of the standard tables, the canonical listing checked in beside the tests
// (after the build and after a save and load), the progress steps, and the
// stored file read by an independent reader.
#include <fstream>
#include <map>
#include <sstream>

#include "server_support.h"
#include "schema/register_codes.h"
#include "schema/tables.h"

namespace schema_test {
namespace {

using namespace RegisterCodes;

// Rewrite the checked-in listing with SCHEMA_UPDATE_GOLDEN=1 (then review
// the difference before it goes in).
std::string ReadGolden(const std::string& name) {
  // A file that can't be opened yields an empty string, which CheckGolden takes as missing. Binary
  // mode keeps line ends as stored, so the comparison sees every byte.
  std::ifstream in(std::string(SCHEMA_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty when equal, else the first line that differs in both texts.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  // The equality test comes first because the loop below stops only at a difference or at the end
  // of both texts. Reaching both ends therefore means that just the final newline differs: "a" and
  // "a\n" give the same single line.
  if (expected == actual) return {};
  std::istringstream a(expected), b(actual);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ga = static_cast<bool>(std::getline(a, la));
    const bool gb = static_cast<bool>(std::getline(b, lb));
    if (!ga && !gb) return "differs only in line ends";
    // Comparing the lines alone isn't enough: with "a\n" against "a\n\n" the second read fails on
    // one side and gives an empty line on the other, so both strings are empty and only ga != gb
    // tells them apart.
    if (la != lb || ga != gb)
      return "line " + std::to_string(line) + "\n  expected: " + (ga ? la : "<end>") +
             "\n  actual:   " + (gb ? lb : "<end>");
  }
}

void CheckGolden(const std::string& name, const std::string& dump) {
  // In update mode the dump replaces the listing and nothing is compared, so this check can't
  // fail. Only the first character counts: an empty value or "0" leaves the comparison on.
  if (const char* update = std::getenv("SCHEMA_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(std::string(SCHEMA_GOLDEN_DIR) + "/" + name, std::ios::binary | std::ios::trunc) << dump;
    return;
  }
  const std::string golden = ReadGolden(name);
  // The assertion leaves only this helper, not the calling test, which goes on to its own checks
  // after a missing listing.
  ASSERT_FALSE(golden.empty()) << name << " is missing";
  EXPECT_EQ(FirstDifference(golden, dump), "") << name;
}

LONG VariablesCount(IKSDataset* d, LONG matrix) {
  // Starting at -1 keeps a call that sets nothing from matching an expected count.
  LONG n = -1;
  Matrix(d, matrix)->GetVariablesCount(&n);
  return n;
}

LONG ValuesCount(IKSDataset* d, LONG matrix, LONG variable) {
  LONG n = -1;
  // A variable that isn't found gives -1, which stays distinct from a dictionary that exists but
  // is empty, as expected of matrix 10 variable 2.
  if (ComPtr<IKSVariable> v = Variable(d, matrix, variable)) v->GetValuesCount(&n);
  return n;
}

// The codes come in the order the matrix enumerates them, and the tests compare whole vectors, so
// a changed order fails as well as a missing or extra partition.
std::vector<LONG> PartitionCodes(IKSDataset* d, LONG matrix) {
  std::vector<LONG> codes;
  ComPtr<IKSPartition> p;
  ComPtr<IKSMatrix> m = Matrix(d, matrix);
  for (HRESULT hr = m->GetFirstPartition(p.Put()); hr == S_OK && p; hr = m->GetNextPartition(p.Put())) {
    LONG c = 0;
    p->GetCode(&c);
    codes.push_back(c);
  }
  return codes;
}

// Variables per matrix after the build, and after the computed indicators.
const std::map<LONG, std::pair<LONG, LONG>> kVariableCounts = {
    {1, {26, 30}}, {2, {14, 68}}, {3, {3, 3}},   {4, {3, 3}},   {5, {3, 3}}, {6, {9, 9}},
    {7, {2, 2}},   {8, {2, 6}},   {9, {2, 2}},   {10, {2, 2}},  {11, {5, 6}}, {12, {5, 6}},
    {13, {4, 7}},  {14, {5, 5}},  {15, {5, 5}},  {100, {71, 71}}};

struct DictionarySize {
  LONG matrix, variable, values;
};
// Only the dictionaries listed here are checked; a new one goes unnoticed until it gets a row.
const DictionarySize kDictionarySizes[] = {
    {1, 9, 2},   {1, 20, 5},  {1, 22, 8},  {1, 23, 5},  {1, 24, 4},  {1, 101, 3}, {6, 5, 1},   {7, 2, 8},
    {8, 2, 5},   {9, 2, 3},   {10, 2, 0},  {12, 2, 5},  {12, 3, 8},  {13, 2, 14}, {13, 3, 26}, {14, 2, 4},
    {14, 3, 36}, {14, 5, 12}, {15, 2, 5},  {15, 3, 59}, {15, 5, 3},
    // The territorial copies of the small dictionaries dataset.
    {1, 13, 3},  {1, 14, 4},  {1, 15, 2}};

// Keeps the statuses and ranges as lists rather than last values, so a repeated or additional call
// fails the comparison; steps are merely counted.
class CountingSink : public schema::ProgressSink {
 public:
  void Status(int code) override { statuses.push_back(code); }
  void SetRange(int low, int high) override { ranges.emplace_back(low, high); }
  void Step() override { ++steps; }
  std::vector<int> statuses;
  std::vector<std::pair<int, int>> ranges;
  int steps = 0;
};

using SchemaBuild = SchemaServerTest;

TEST_F(SchemaBuild, BuildsWithoutIncidentsAndWithTheStandardCounts) {
  ComPtr<IKSDataset> helpers = MakeHelpers(SmallTerritories());
  ComPtr<IKSDataset> d = NewDataset();
  CountingSink sink;
  const schema::Incidents incidents = schema::BuildStandardSchema(d, helpers, &sink);
  EXPECT_TRUE(incidents.empty()) << Describe(incidents);
  EXPECT_EQ(sink.statuses, std::vector<int>{STATUS_CREATING});
  EXPECT_EQ(sink.ranges, (std::vector<std::pair<int, int>>{{0, 39}}));
  // The step count has to equal the upper end of the announced range, so that the progress ends
  // exactly at its full extent. A build step added or dropped changes both numbers.
  EXPECT_EQ(sink.steps, 39);

  LONG matrices = 0;
  d->GetMatrixCount(&matrices);
  EXPECT_EQ(matrices, 16);
  for (auto [matrix, counts] : kVariableCounts) EXPECT_EQ(VariablesCount(d, matrix), counts.first) << matrix;
  for (const DictionarySize& s : kDictionarySizes)
    EXPECT_EQ(ValuesCount(d, s.matrix, s.variable), s.values) << s.matrix << "." << s.variable;
  for (LONG m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 100}) {
    // Only matrices 13, 14, 15 and 100 have records right after the build; the first three counts
    // are met again as the number of stored counters in the file test below.
    const LONG expected = m == 13 ? 34 : m == 14 ? 38 : m == 15 ? 59 : m == 100 ? 1 : 0;
    EXPECT_EQ(Records(d, m), expected) << m;
  }
  // Matrices 2 to 15 are the vector matrices of matrix 1 variable 25 and of
  // matrix 2 variables 2 to 14; 3 to 15 hold shared records, 2 does not.
  for (LONG m = 2; m <= 15; ++m) {
    ComPtr<IKSVariable> link;
    Matrix(d, m)->GetLinkVariable(link.Put());
    // Asserted, not just expected, because the pointer is used on the next lines.
    ASSERT_TRUE(link) << m;
    ComPtr<IKSMatrix> parent;
    link->GetParent(parent.Put());
    LONG parentCode = 0, linkCode = 0, flags = 0;
    parent->GetCode(&parentCode);
    link->GetCode(&linkCode);
    EXPECT_EQ(parentCode, m == 2 ? 1 : 2) << m;
    // Matrix 3 hangs on variable 2 of matrix 2, and so on up to matrix 15 on variable 14.
    EXPECT_EQ(linkCode, m == 2 ? 25 : m - 1) << m;
    Matrix(d, m)->GetFlags(&flags);
    // The mask leaves the other flag bits out of the comparison.
    EXPECT_EQ(flags & MF_UNIQUE_RECORD, m == 2 ? 0 : MF_UNIQUE_RECORD) << m;
  }
  EXPECT_EQ(PartitionCodes(d, 1), (std::vector<LONG>{1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(PartitionCodes(d, 2), (std::vector<LONG>{2, 3, 4}));
  for (LONG m : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 100}) EXPECT_EQ(PartitionCodes(d, m), std::vector<LONG>{1});
}

TEST_F(SchemaBuild, ComputedIndicatorsGiveTheirCounts) {
  schema::Incidents build, computed;
  // Incidents of the computed part are collected but not checked here, so this test also holds
  // where formulas are refused; the next test demands that there are none.
  ComPtr<IKSDataset> d = NewRegister(&build, &computed);
  EXPECT_TRUE(build.empty()) << Describe(build);
  // Whatever the formulas answer, the variables, contexts and partitions
  // are there.
  for (auto [matrix, counts] : kVariableCounts) EXPECT_EQ(VariablesCount(d, matrix), counts.second) << matrix;
  // Compared with the plain build, matrix 1 gains partition 8 and matrix 2 gains 6 to 11. Code 6
  // of matrix 1 and code 5 of matrix 2 stay unused.
  EXPECT_EQ(PartitionCodes(d, 1), (std::vector<LONG>{1, 2, 3, 4, 5, 7, 8}));
  EXPECT_EQ(PartitionCodes(d, 2), (std::vector<LONG>{2, 3, 4, 6, 7, 8, 9, 10, 11}));
  // contexts13 starts at -1 because its expected count is 0: an untouched zero would pass for an
  // answer.
  LONG contexts1 = 0, contexts2 = 0, contexts13 = -1;
  ComPtr<IKSContextManager> cm;
  Matrix(d, 1)->GetContextManager(cm.Put());
  cm->GetContextCount(&contexts1);
  Matrix(d, 2)->GetContextManager(cm.Put());
  cm->GetContextCount(&contexts2);
  Matrix(d, 13)->GetContextManager(cm.Put());
  cm->GetContextCount(&contexts13);
  EXPECT_EQ(contexts1, 2);
  EXPECT_EQ(contexts2, 15);
  EXPECT_EQ(contexts13, 0);
  LONG flags = 0;
  Matrix(d, 2)->GetFlags(&flags);
  EXPECT_EQ(flags & MF_UNIQUE_RECORD, 0);
  ComPtr<IKSVariable> back;
  Matrix(d, 2)->GetBackLinkVariable(back.Put());
  ASSERT_TRUE(back);
  LONG backCode = 0;
  back->GetCode(&backCode);
  EXPECT_EQ(backCode, DYN_CARD);
}

// The data server computes, and every formula and context of the computed
// indicators is accepted: no incidents.
TEST_F(SchemaBuild, EveryFormulaAndContextIsAccepted) {
  schema::Incidents build, computed;
  ComPtr<IKSDataset> d = NewRegister(&build, &computed);
  std::string reason;
  // Checked before the incidents, so that a server that doesn't compute stops the test with its
  // own reason instead of a list of incidents.
  ASSERT_TRUE(ComputedVariablesWork(d, &reason)) << reason;
  EXPECT_TRUE(computed.empty()) << Describe(computed);
}

TEST_F(SchemaBuild, ListingMatchesTheCheckedInOneAfterBuildAndAfterSaveAndLoad) {
  ComPtr<IKSDataset> helpers = MakeHelpers(SmallTerritories());
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_TRUE(schema::BuildStandardSchema(d, helpers, nullptr).empty());
  const std::string built = DumpRegister(d);
  CheckGolden("standard_register_build.golden", built);
  ComPtr<IKSDataset> loaded = SaveAndLoad(d, "built.ks");
  // The reloaded register is compared with this run's dump, not with the checked-in listing. A
  // loss in saving thus shows apart from a changed schema, and is still caught in update mode.
  EXPECT_EQ(FirstDifference(built, DumpRegister(loaded)), "");
}

TEST_F(SchemaBuild, FullListingMatchesAfterBuildAndAfterSaveAndLoad) {
  schema::Incidents build, computed;
  ComPtr<IKSDataset> d = NewRegister(&build, &computed);
  std::string reason;
  ASSERT_TRUE(ComputedVariablesWork(d, &reason)) << reason;
  // Both lists must be empty before the dump is taken, otherwise update mode could write the
  // listing of an incomplete register.
  ASSERT_TRUE(build.empty() && computed.empty()) << Describe(build) << Describe(computed);
  const std::string full = DumpRegister(d);
  CheckGolden("standard_register.golden", full);
  ComPtr<IKSDataset> loaded = SaveAndLoad(d, "full.ks");
  EXPECT_EQ(FirstDifference(full, DumpRegister(loaded)), "");
}

// The stored register as an independent reader sees it: every matrix
// stream, and the fixed-record marks in the reference counters of matrices
// 13 to 15.
TEST_F(SchemaBuild, StoredFileHoldsEveryMatrixAndTheFixedMarks) {
  ComPtr<IKSDataset> helpers = MakeHelpers(SmallTerritories());
  ComPtr<IKSDataset> d = NewDataset();
  ASSERT_TRUE(schema::BuildStandardSchema(d, helpers, nullptr).empty());
  const fs::path file = Path("register.ks");
  ASSERT_EQ(d->Save(_bstr_t(U16(file.string())).GetBSTR()), S_OK);
  // SYSTEM_PYTHON3 chooses the interpreter; unset or empty, it falls back to /usr/bin/python3.
  // Error output is merged into the reader's output, so a failure message carries it.
  const char* python = std::getenv("SYSTEM_PYTHON3");
  const std::string command = std::string(python && *python ? python : "/usr/bin/python3") + " " + KS_PY_DIR +
                              "/ks_reader.py '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // The exit status is known only once the pipe is closed, after all output has been read. If
    // the pipe can't be opened, the output stays empty and the key checks below fail.
    ASSERT_EQ(pclose(p), 0) << out;
  }
  std::map<std::string, std::string> keys;
  std::istringstream in(out);
  // Each line is split at its first "=", so a value may itself contain one; lines without it are
  // skipped.
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  for (LONG m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 100})
    EXPECT_TRUE(keys.count("m." + std::to_string(m) + ".records")) << m << "\n" << out;
  for (auto [m, n] : {std::pair{13, 34}, std::pair{14, 38}, std::pair{15, 59}}) {
    const std::string key = "m." + std::to_string(m) + ".counters";
    ASSERT_TRUE(keys.count(key)) << out;
    std::string expected;
    // The counters are listed in decimal, joined by commas: two records would give
    // "1073741824,1073741824". Each must hold the mark alone, so a counter with anything added to
    // it fails.
    for (int i = 0; i < n; ++i) expected += (i ? "," : "") + std::to_string(0x40000000);
    EXPECT_EQ(keys[key], expected) << m;
  }
}

}  // namespace
}  // namespace schema_test
