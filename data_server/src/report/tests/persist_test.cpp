// The stream form of a report's results: its bytes as an independent reader
// sees them, writing at the current position, reading back, and damaged
// streams.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "report_fixture.h"
#include "report_persist.h"
#include "storage/storage.h"

namespace tessel::testing {
namespace {

// Uses EXPECT because a function that returns a value cannot contain a fatal ASSERT.
ComPtr<IStream> NewStream() {
  ComPtr<IStream> s;
  EXPECT_EQ(CreateMemoryStream(s.Put()), S_OK);
  return s;
}

// Returns the whole stream whatever its position, which is put back afterwards. A test can
// therefore look at the bytes after Save and still check where Save left the position.
std::string Bytes(IStream* s) {
  STATSTG st{};
  s->Stat(&st, STATFLAG_NONAME);
  ULONGLONG pos = 0;
  s->Seek(0, STREAM_SEEK_CUR, &pos);
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  std::string bytes(static_cast<std::size_t>(st.cbSize), '\0');
  ULONG got = 0;
  s->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
  s->Seek(static_cast<LONGLONG>(pos), STREAM_SEEK_SET, nullptr);
  return bytes;
}

// The rewind matters: Write leaves the position at the end, and Load reads from the current
// position, so without it a good form would look empty.
ComPtr<IStream> StreamOf(const std::string& bytes) {
  ComPtr<IStream> s = NewStream();
  ULONG written = 0;
  s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  return s;
}

// Gives the eight bytes in memory order, so two doubles match only when they are equal bit for
// bit, with no decimal rounding in between. On a little-endian machine 1.0 becomes
// 000000000000f03f.
std::string Hex(double v) {
  unsigned char b[8];
  std::memcpy(b, &v, 8);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

// The cells and strings of results in the reader's line format.
std::string Lines(const report::Results& res) {
  // This text is compared for equality with the output of report_stream.py, so any change to
  // separators, order or line ends must be made in both places.
  std::ostringstream out;
  for (std::size_t m = 0; m < res.maps.size(); ++m)
    for (std::size_t i : res.maps[m].SortedOrder()) {
      const report::ResultCell& c = res.maps[m].Cell(i);
      out << "map " << m << " key ";
      for (int k = 0; k < c.key.size(); ++k) out << (k ? "," : "") << c.key[k].kind << ":" << Hex(c.key[k].value);
      out << " stats ";
      bool first = true;
      for (const auto& [id, v] : c.stats.Entries()) {
        out << (first ? "" : ",") << id << "=" << Hex(v);
        first = false;
      }
      out << "\n";
    }
  // The index is written with each string because key elements of text variables name their string
  // by index.
  for (std::size_t i = 0; i < res.strings.size(); ++i) out << "string " << i << " " << Utf8(res.strings[i]) << "\n";
  return out.str();
}

// Adds a text variable and a double to the register and calculates a report with totals, text keys
// and two statistic variables, so the saved form has cells, statistics and strings to carry.
class PersistTest : public AbRegisterTest {
 protected:
  void SetUp() override {
    AbRegisterTest::SetUp();
    name = ds.AddVariable(1, 2, VT_STRING, u"Имя");
    // Five records share three distinct names, so the string table has to store repeated names
    // once.
    const char16_t* names[] = {u"Ёж", u"Уж", u"Ёж", u"Ёж", u"Сом"};
    for (LONG i = 1; i <= 5; ++i) name->SetText(i, names[i - 1]);
    x = ds.AddVariable(1, 3, VT_DOUBLE, u"x");
    // Multiples of 1.1 have no exact binary form, which makes the bitwise comparison meaningful.
    // Record 5 gets no value, so the second kind has one value in two records.
    for (LONG i = 1; i <= 4; ++i) x->SetDouble(i, i * 1.1);
    report = NewReport(m1);
    report->SetVariable(RF_ROWS | RF_OUT_TOTAL, kind);
    report->SetVariable(RF_COLUMNS, name);
    report->SetVariable(RF_STAT, x);
    report->SetVariable(RF_STAT, kind);
    report->SetStatistics(STAT_COUNT | STAT_AVER | STAT_ERROR);
    ASSERT_EQ(report->Calculate(), S_OK);
  }
  MemoryVariable *name = nullptr, *x = nullptr;
  ComPtr<IKSReport> report;
};

TEST_F(PersistTest, IndependentReaderSeesTheResults) {
  ComPtr<IStream> s = NewStream();
  ComPtr<IPersistStream> ps = report.As<IPersistStream>();
  ASSERT_EQ(ps->Save(s, TRUE), S_OK);
  const std::string path = ScratchPath(".bin");
  {
    // The block closes the file, and so flushes it, before the reader opens it.
    std::ofstream f(path, std::ios::binary);
    f << Bytes(s);
  }
  // RunCommand leaves the status alone when the command cannot be started, so the preset -1 makes
  // the assertion fail in that case too.
  int status = -1;
  const std::string out = RunCommand(Python() + " " + PyDir() + "/report_stream.py '" + path + "' 0", &status);
  std::filesystem::remove(path);
  ASSERT_EQ(status, 0) << out;
  // The closing line carries the full stream size, so the reader's count of bytes has to agree
  // with what Save wrote.
  const std::string want = Lines(Impl(report)->GetResults()) + "end " + std::to_string(Bytes(s).size()) + "\n";
  EXPECT_EQ(out, want);
  // A literal check that does not depend on Lines: strings are numbered by first appearance, so Ёж
  // is 0, Уж is 1 and Сом is 2.
  EXPECT_NE(out.find("string 1 Уж"), std::string::npos);
}

TEST_F(PersistTest, WritesAtTheCurrentPositionAndReadsBack) {
  ComPtr<IStream> s = NewStream();
  const std::string prefix = "PREFIX-BYTES";
  ULONG written = 0;
  // Leaves the position at 12, where Save has to begin. The prefix must then survive unchanged,
  // and the position must end just past the last byte written.
  s->Write(prefix.data(), static_cast<ULONG>(prefix.size()), &written);
  ComPtr<IPersistStream> ps = report.As<IPersistStream>();
  ASSERT_EQ(ps->Save(s, FALSE), S_OK);
  const std::string bytes = Bytes(s);
  EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);
  ULONGLONG end = 0;
  s->Seek(0, STREAM_SEEK_CUR, &end);
  EXPECT_EQ(end, bytes.size());

  // A report of the class factory reads it back from the same position.
  ComPtr<CKSReport> copy = MakeObject<CKSReport>();
  s->Seek(static_cast<LONGLONG>(prefix.size()), STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(copy->Load(s), S_OK);
  EXPECT_EQ(Lines(copy->GetResults()), Lines(Impl(report)->GetResults()));
  // One row variable and one column variable make two key elements.
  EXPECT_EQ(copy->GetResults().keyLength, 2);
  // Its cells are there, by key.
  ComPtr<IKSReportsCell> cell;
  ASSERT_EQ(copy->GetReportsCellByKeys(_variant_t(static_cast<LONG>(RF_TOTAL)), _variant_t(0.0), 0, cell.Put()), S_OK);
  EXPECT_FALSE(cell);  // two key elements: single values do not name a cell

  CLSID clsid{};
  ASSERT_EQ(ps->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KSReport);
  // S_OK means changed: the Save above was given FALSE and so was not to clear that state.
  EXPECT_EQ(ps->IsDirty(), S_OK);
  ULONGLONG size = 1;
  EXPECT_EQ(ps->GetSizeMax(&size), E_NOTIMPL);
}

// The three four-byte zeros are the map count, the key length and the string count, the frame that
// the damaged forms below are also built from.
TEST_F(ReportTest, NeverCalculatedWritesThreeZeros) {
  MemoryMatrix* m = ds.AddMatrix(1);
  ComPtr<IKSReport> r = NewReport(m);
  ComPtr<IStream> s = NewStream();
  ASSERT_EQ(r.As<IPersistStream>()->Save(s, TRUE), S_OK);
  EXPECT_EQ(Bytes(s), std::string(12, '\0'));
}

// Every cut of a valid form, and forms with lying counts, a bad kind, an
// oversized key or a key stored twice: a format error, and the results
// already loaded stay.
TEST_F(PersistTest, DamagedFormsAreRefused) {
  ComPtr<IStream> s = NewStream();
  ASSERT_EQ(report.As<IPersistStream>()->Save(s, TRUE), S_OK);
  const std::string good = Bytes(s);
  // One target serves all cases. It holds good results first, so a load that fails halfway and
  // leaves something behind shows as a difference from the text taken here.
  ComPtr<CKSReport> target = MakeObject<CKSReport>();
  ASSERT_EQ(target->Load(StreamOf(good)), S_OK);
  const std::string before = Lines(target->GetResults());

  // Both helpers copy raw bytes in host order, which lets a case be put together field by field.
  auto i4 = [](LONG v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto f8 = [](double v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  std::vector<std::pair<std::string, std::string>> cases;
  // Steps of three put cuts inside four-byte fields as well as on their borders. Cut 0 is the
  // empty stream, and the intact form is never reached.
  for (std::size_t cut = 0; cut < good.size(); cut += 3)
    cases.push_back({"cut " + std::to_string(cut), good.substr(0, cut)});
  cases.push_back({"map count beyond the bytes", i4(0x7FFFFFFF) + i4(1)});
  cases.push_back({"negative map count", i4(-1) + i4(1)});
  cases.push_back({"key length 9", i4(1) + i4(9) + i4(0) + i4(0)});
  cases.push_back({"key length 0 with maps", i4(1) + i4(0) + i4(0) + i4(0)});
  cases.push_back({"cell count beyond the bytes", i4(1) + i4(1) + i4(1000000) + i4(0)});
  // A cell is a kind and an eight-byte value for each key element, then its statistic count. Here
  // the layout is complete, with no statistics and no strings, so only the kind 3 can cause the
  // refusal.
  cases.push_back({"bad kind", i4(1) + i4(1) + i4(1) + i4(3) + f8(0) + i4(0) + i4(0)});
  // Two complete cells with the same total key; apart from the repetition the form is well formed.
  cases.push_back(
      {"key twice", i4(1) + i4(1) + i4(2) + i4(RF_TOTAL) + f8(0) + i4(0) + i4(RF_TOTAL) + f8(0) + i4(0) + i4(0)});
  // String lengths count bytes of two-byte characters. All three announced bytes are present, so
  // the odd length alone must be refused; the next case has an even length and fails on size.
  cases.push_back({"odd string length", i4(0) + i4(0) + i4(1) + i4(3) + "abc"});
  cases.push_back({"string beyond the bytes", i4(0) + i4(0) + i4(1) + i4(0x40000000) + "ab"});
  for (const auto& [what, bytes] : cases) {
    EXPECT_EQ(target->Load(StreamOf(bytes)), STG_E_DOCFILECORRUPT) << what;
    EXPECT_EQ(Lines(target->GetResults()), before) << what;
  }
}

}  // namespace
}  // namespace tessel::testing
