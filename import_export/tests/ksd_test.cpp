// The previous-version register import against the data server, on files
// written by ksd_fixture.py from the layout (never files of the old program).
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "../../schema/tests/server_support.h"
#include "com/oledate.h"
#include "com/safearray.h"
#include "import_export/ksd_convert.h"
#include "import_export/ksd_reader.h"
#include "ks_client/values.h"
#include "register_file_check.h"
#include "schema/register_codes.h"
#include "variant_text.h"

namespace {

using namespace import_export;
using namespace schema_test;
using namespace RegisterCodes;

struct ScriptedHost : KsdConvertHost {
  std::vector<std::u16string> statuses, errors, questions;
  bool answer = true;
  int steps = 0, abortAfter = -1;
  void Status(const std::u16string& text) override { statuses.push_back(text); }
  void SetRange(int, int) override {}
  void Step() override { ++steps; }
  bool Aborted() override { return abortAfter >= 0 && steps >= abortAfter; }
  bool AskYesNo(const std::u16string& q) override {
    questions.push_back(q);
    return answer;
  }
  void ShowError(const std::u16string& text) override { errors.push_back(text); }
};

using import_export_test::Text;

std::string Cell(IKSVariable* var, LONG record) {
  _variant_t v;
  EXPECT_TRUE(SUCCEEDED(var->GetDataByValue(record, &v)));
  return Text(v);
}

// The entries of card i's references in `link`: "v2/v3/v4..." per reference.
std::vector<std::string> Entries(IKSVariable* link, LONG card, LONG lastCode) {
  std::vector<std::string> out;
  LONG count = 0;
  link->GetDataCount(card, &count);
  for (LONG j = 1; j <= count; ++j) {
    ComPtr<IKSRecord> rec;
    EXPECT_EQ(link->GetVectorRecord(card, j, rec.Put()), S_OK);
    std::string line;
    for (LONG code = 1; code <= lastCode; ++code) {
      _variant_t v;
      if (rec) rec->GetDataByValue(code, &v);
      line += (code > 1 ? "/" : "") + Text(v);
    }
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

class KsdImportTest : public SchemaServerTest {
 protected:
  std::string Fixture(const std::string& name, const std::string& cards = {}) {
    const char* py = std::getenv("SYSTEM_PYTHON3");
    const std::string python = py && *py ? py : "/usr/bin/python3";
    const std::string out = Path(name + ".ksd").string();
    const std::string cmd = python + " " KSD_FIXTURE_PY " " + name + " '" + out + "' " + cards;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  // What the loader hands over: a new dataset holding the standard structure.
  ComPtr<IKSDataset> Standard() {
    ComPtr<IKSDataset> d = NewDataset();
    schema::Incidents incidents = schema::BuildStandardSchema(d.Get(), nullptr, nullptr);
    EXPECT_TRUE(incidents.empty()) << Describe(incidents);
    return d;
  }
  static com::DATE Now() {
    com::DATE d = 0;
    DateFromParts(DateParts{2026, 12, 14, 10, 5, 0}, &d);
    return d;
  }
};

TEST_F(KsdImportTest, ConvertsEveryCardByTheFixture) {
  const std::string file = Fixture("basic");
  std::ifstream before(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(before)), {});
  ComPtr<IKSDataset> d = Standard();
  ScriptedHost host;
  ASSERT_EQ(ConvertKsdRegister(file, d.Get(), host, Now()), KsdResult::Converted);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(host.steps, 55);
  ASSERT_EQ(host.questions.size(), 1u);  // two future birth dates, one question

  ComPtr<IKSMatrix> m1 = Matrix(d.Get(), MATRIX_PATIENTS);
  ASSERT_EQ(Records(m1.Get()), 3);
  auto cards = [&](LONG code) {
    ComPtr<IKSVariable> v = Variable(m1.Get(), code);
    return Lines{Cell(v.Get(), 1), Cell(v.Get(), 2), Cell(v.Get(), 3)};
  };
  EXPECT_EQ(cards(1), (Lines{"Больница 1", "Больница 1", "Больница 1"}));
  EXPECT_EQ(cards(2), (Lines{"12345678", "", "500"}));
  EXPECT_EQ(cards(4), (Lines{"01.01.2000", "01.03.1985", "01.06.2005"}));
  EXPECT_EQ(cards(6), (Lines{"Иванов", "Петрова", "Иванов"}));
  EXPECT_EQ(cards(10), (Lines{"05.05.1930", "10.03.1960", "02.01.1945"}));
  EXPECT_EQ(cards(17), (Lines{"1985", "1905", "1990"}));  // two-digit years are 1900 + n
  EXPECT_EQ(cards(19), (Lines{"03.02.2001", "05.04.2001", ""}));
  LONG type = 0;
  Variable(m1.Get(), 6)->GetType(&type);
  EXPECT_TRUE(type & VT_SELECT);
  BSTR comment = nullptr;
  Variable(m1.Get(), 25)->GetComment(&comment);
  EXPECT_EQ(U8(BstrView(comment)), "Конвертация: 14/12/26 10.05 (3)");
  SysFreeString(comment);

  ComPtr<IKSMatrix> m2 = Matrix(d.Get(), MATRIX_DYNAMICS);
  ASSERT_EQ(Records(m2.Get()), 3);
  ComPtr<IKSVariable> year = Variable(m2.Get(), 1);
  EXPECT_EQ((Lines{Cell(year.Get(), 1), Cell(year.Get(), 2), Cell(year.Get(), 3)}), (Lines{"2000", "1985", "2005"}));
  auto link = [&](LONG code) { return Variable(m2.Get(), code); };
  // Diabetes type: the long text is shortened, an empty record loses its reference.
  EXPECT_EQ(Entries(link(7).Get(), 1, 2), (Lines{"01.01.2000/1 тип СД"}));
  EXPECT_EQ(Entries(link(7).Get(), 2, 2), (Lines{"01.03.1985/НТГ"}));
  EXPECT_EQ(Entries(link(7).Get(), 3, 2), Lines{});
  // Physical data: both values empty keeps no reference.
  EXPECT_EQ(Entries(link(3).Get(), 1, 3), (Lines{"01.01.2000/170/70"}));
  EXPECT_EQ(Entries(link(3).Get(), 2, 3), Lines{});
  EXPECT_EQ(Entries(link(3).Get(), 3, 3), (Lines{"01.06.2005/180/"}));
  // Tablets: the old group name becomes the current one.
  EXPECT_EQ(Entries(link(13).Get(), 1, 4),
            (Lines{"01.01.2000/Сульфаниламиды/Манинил 5 мг/2.5", "01.01.2000/Бигуаниды/Метформин/3"}));
  EXPECT_EQ(Entries(link(13).Get(), 2, 4), Lines{});
  EXPECT_EQ(Entries(link(13).Get(), 3, 4), (Lines{"01.06.2005/Бигуаниды/Метформин/3"}));
  // Complications: a year of 98 is 1998; an empty year stays empty.
  EXPECT_EQ(Entries(link(12).Get(), 1, 4),
            (Lines{"01.01.2000/Диабетическая ретинопатия/непролиферативная стадия/1998"}));
  EXPECT_EQ(Entries(link(12).Get(), 3, 4), (Lines{"01.06.2005/Гипертония//"}));
  // Pregnancy: several values of the list, as codes of the new dictionary.
  EXPECT_EQ(Entries(link(6).Get(), 1, 2)[0], "01.01.2000/Нормальные роды|Недоношенность");
  EXPECT_EQ(Entries(link(6).Get(), 3, 2)[0], "01.06.2005/Недоношенность");
  // Doctors: only references to empty records are dropped, so card 2 keeps
  // its deregistration doctor although its first doctor record is empty.
  EXPECT_EQ(Entries(link(2).Get(), 1, 3), (Lines{"01.01.2000/Сидоров/22-33", "03.02.2001/Петров/44-55"}));
  EXPECT_EQ(Entries(link(2).Get(), 2, 3), (Lines{"05.04.2001/Петров/44-55"}));
  EXPECT_EQ(Entries(link(2).Get(), 3, 3), (Lines{"01.06.2005/Сидоров/22-33"}));

  ComPtr<IKSMatrix> m100 = Matrix(d.Get(), MATRIX_POPULATION);
  EXPECT_EQ(Cell(Variable(m100.Get(), 1).Get(), 1), "Область");
  EXPECT_EQ(Cell(Variable(m100.Get(), 2).Get(), 1), "1200");
  EXPECT_EQ(Cell(Variable(m100.Get(), 5).Get(), 1), "551");

  // Saved and loaded, the register reads the same; the old file is untouched.
  ComPtr<IKSDataset> loaded = SaveAndLoad(d.Get(), "converted.ks");
  EXPECT_EQ(ks_test::RegisterFileFaults(Path("converted.ks").string()), "");
  EXPECT_EQ(DumpRegister(loaded.Get()), DumpRegister(d.Get()));
  std::ifstream after(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), bytes);
}

// A text with a UTF-16 surrogate that has no pair holds no character there:
// the register gets U+FFFD in its place (so that every reader of the saved
// file and of its exports accepts the text), and the conversion's note on
// the cards says how many were replaced.
TEST_F(KsdImportTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  ComPtr<IKSDataset> d = Standard();
  ScriptedHost host;
  ASSERT_EQ(ConvertKsdRegister(Fixture("lone_surrogates"), d.Get(), host, Now()), KsdResult::Converted);
  EXPECT_TRUE(host.errors.empty());
  ComPtr<IKSVariable> surname = Variable(d.Get(), MATRIX_PATIENTS, 6);
  const std::u16string expected[] = {u"Ив\uFFFDанов", u"Петрова\U0001F600\uFFFD", u"Ив\uFFFDанов"};
  for (LONG card = 1; card <= 3; ++card) {
    _variant_t v;
    ASSERT_EQ(surname->GetDataByValue(card, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    std::u16string text(BstrView(v.bstrVal));
    EXPECT_EQ(text, expected[card - 1]) << "card " << card;
    EXPECT_EQ(ReplaceUnpairedSurrogates(text), 0u) << "card " << card;
  }
  BSTR comment = nullptr;
  Variable(d.Get(), MATRIX_PATIENTS, 25)->GetComment(&comment);
  EXPECT_EQ(U8(BstrView(comment)), "Конвертация: 14/12/26 10.05 (3); недопустимых знаков в текстах заменено: 2");
  SysFreeString(comment);
  ComPtr<IKSDataset> loaded = SaveAndLoad(d.Get(), "replaced.ks");
  EXPECT_EQ(ks_test::RegisterFileFaults(Path("replaced.ks").string()), "");
  EXPECT_EQ(DumpRegister(loaded.Get()), DumpRegister(d.Get()));
}

TEST(KsdText, ReplaceUnpairedSurrogates) {
  struct Case {
    std::u16string in, out;
    std::size_t replaced;
  } cases[] = {
      {u"Иванов", u"Иванов", 0},
      {u"\U0001F600", u"\U0001F600", 0},                   // a pair is one character
      {std::u16string(1, 0xD800), u"\uFFFD", 1},           // a high one at the end
      {std::u16string{0xDC00, u'a'}, u"\uFFFDa", 1},       // a low one without its high one
      {std::u16string{0xD800, 0xD801, 0xDC01}, u"\uFFFD\U00010401", 1},  // high, then a pair
      {std::u16string{0xDBFF, u'x', 0xDFFF}, u"\uFFFDx\uFFFD", 2},
  };
  for (Case c : cases) {
    std::u16string text = c.in;
    EXPECT_EQ(ReplaceUnpairedSurrogates(text), c.replaced);
    EXPECT_EQ(text, c.out);
  }
}

TEST_F(KsdImportTest, NoKeepsFutureBirthDates) {
  ComPtr<IKSDataset> d = Standard();
  ScriptedHost host;
  host.answer = false;
  ASSERT_EQ(ConvertKsdRegister(Fixture("basic"), d.Get(), host, Now()), KsdResult::Converted);
  EXPECT_EQ(host.questions.size(), 1u);
  ComPtr<IKSVariable> birth = Variable(d.Get(), MATRIX_PATIENTS, 10);
  EXPECT_EQ((Lines{Cell(birth.Get(), 1), Cell(birth.Get(), 2), Cell(birth.Get(), 3)}),
            (Lines{"05.05.2030", "10.03.1960", "02.01.2045"}));
}

TEST_F(KsdImportTest, EmptyRegisterStillGetsPopulation) {
  ComPtr<IKSDataset> d = Standard();
  ScriptedHost host;
  ASSERT_EQ(ConvertKsdRegister(Fixture("empty"), d.Get(), host, Now()), KsdResult::Converted);
  EXPECT_EQ(Records(d.Get(), MATRIX_PATIENTS), 0);
  EXPECT_EQ(Records(d.Get(), MATRIX_DYNAMICS), 0);
  EXPECT_EQ(Cell(Variable(d.Get(), MATRIX_POPULATION, 2).Get(), 1), "1200");
  BSTR comment = nullptr;
  Variable(d.Get(), MATRIX_PATIENTS, 25)->GetComment(&comment);
  EXPECT_TRUE(U8(BstrView(comment)).ends_with("(0)"));
  SysFreeString(comment);
}

TEST_F(KsdImportTest, AbortStopsBetweenVariables) {
  ComPtr<IKSDataset> d = Standard();
  ScriptedHost host;
  host.abortAfter = 10;
  EXPECT_EQ(ConvertKsdRegister(Fixture("basic"), d.Get(), host, Now()), KsdResult::Aborted);
  EXPECT_EQ(host.steps, 10);
  EXPECT_TRUE(host.errors.empty());
}

// Damaged files: each gives the read error with what was wrong, and the
// dataset is left exactly as it was handed over.
TEST_F(KsdImportTest, DamagedFilesFailAndChangeNothing) {
  const char* kinds[] = {"cut_chunk",        "lying_cell_count",  "lying_list_count",     "negative_list_count",
                         "string_past_end",  "odd_string_length", "negative_value_count", "lying_value_count",
                         "cut_dictionary",   "lying_card_count",  "negative_card_count",  "cut_header",
                         "unknown_tag",      "no_header",         "not_compound"};
  ComPtr<IKSDataset> d = Standard();
  const std::string pristine = DumpRegister(d.Get());
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    ScriptedHost host;
    EXPECT_EQ(ConvertKsdRegister(Fixture(kind), d.Get(), host, Now()), KsdResult::Failed);
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_TRUE(U8(host.errors[0]).starts_with("Ошибка чтения регистра")) << U8(host.errors[0]);
    EXPECT_EQ(host.steps, 0);
    EXPECT_EQ(DumpRegister(d.Get()), pristine);
  }
}

TEST_F(KsdImportTest, ReaderDecodesEveryCellForm) {
  KsdFile file;
  ASSERT_EQ(file.Open(Fixture("basic")), S_OK);
  EXPECT_EQ(file.cards(), 3);
  KsdVariable var;
  auto values = [&](bool asReal) {
    Lines out;
    for (LONG r = 1; r <= 4; ++r) {
      _variant_t v;
      var.GetCellValue(r, &v, asReal);
      out.push_back(Text(v));
    }
    return out;
  };
  ASSERT_EQ(ReadKsdVariable(file, 1, 4, var, nullptr), S_OK);  // word, empty, two bytes
  EXPECT_EQ(values(false), (Lines{"12345678", "", "500", ""}));
  ASSERT_EQ(ReadKsdVariable(file, 1, 21, var, nullptr), S_OK);  // two bytes, empty, float
  EXPECT_EQ(values(true), (Lines{"170", "", "180", ""}));
  EXPECT_EQ(values(false), (Lines{"170", "", "180", ""}));
  ASSERT_EQ(ReadKsdVariable(file, 1, 3, var, nullptr), S_OK);  // reals, type 2
  EXPECT_EQ(var.type, KSD_TYPE_REAL);
  EXPECT_EQ(values(true)[0], "36526");
  ASSERT_EQ(ReadKsdVariable(file, 1, 45, var, nullptr), S_OK);  // lists of words and bytes
  EXPECT_EQ(var.type, KSD_TYPE_MULTI);
  EXPECT_EQ(values(true), (Lines{"1|2", "", "2", ""}));
  EXPECT_EQ(var.GetCellCount(0), 1);
  ASSERT_EQ(ReadKsdVariable(file, 1, 27, var, nullptr), S_OK);  // a reference list
  EXPECT_EQ(var.type, KSD_TYPE_LIST);
  EXPECT_EQ(var.vectorMatrix, 5);
  EXPECT_EQ(var.GetCellCount(0), 2);
  EXPECT_EQ(var.GetCellCount(1), 0);
  EXPECT_EQ(var.GetCellCount(3), 0);
  ASSERT_EQ(ReadKsdVariable(file, 1, 7, var, nullptr), S_OK);
  EXPECT_EQ(U8(var.name), "Фамилия");
  EXPECT_EQ(values(true), (Lines{"ИВАНОВ", "петрова", "ИВАНОВ", ""}));
  // A code that the file lacks: no value list, no data.
  EXPECT_EQ(ReadKsdVariable(file, 1, 30, var, nullptr), STG_E_FILENOTFOUND);
  EXPECT_TRUE(var.cells.empty());
}

// A file of many chunks (over 7 MB, values lists as long as the card list):
// every card arrives whole, those on both sides of each chunk boundary
// included.
TEST_F(KsdImportTest, ManyChunksArriveWhole) {
  constexpr LONG kCards = 25000;  // seven chunks, the last one partial
  const std::string file = Fixture("many", std::to_string(kCards));
  ASSERT_GT(fs::file_size(file), 7u * 1024 * 1024);
  {
    KsdFile f;
    ASSERT_EQ(f.Open(file), S_OK);
    EXPECT_EQ(f.cards(), kCards);
    KsdVariable var;
    ASSERT_EQ(ReadKsdVariable(f, 1, 17, var, nullptr), S_OK);
    EXPECT_EQ(var.cells.size(), static_cast<std::size_t>(kCards));
    EXPECT_EQ(var.values.size(), static_cast<std::size_t>(kCards));
    ASSERT_EQ(ReadKsdVariable(f, 1, 22, var, nullptr), S_OK);
    EXPECT_EQ(var.cells.size(), static_cast<std::size_t>(kCards));
  }
  ComPtr<IKSDataset> d = Standard();
  ScriptedHost host;
  ASSERT_EQ(ConvertKsdRegister(file, d.Get(), host, Now()), KsdResult::Converted);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_TRUE(host.questions.empty());
  ComPtr<IKSMatrix> m1 = Matrix(d.Get(), MATRIX_PATIENTS), m2 = Matrix(d.Get(), MATRIX_DYNAMICS);
  ASSERT_EQ(Records(m1.Get()), kCards);
  ASSERT_EQ(Records(m2.Get()), kCards);

  std::map<LONG, ComPtr<IKSVariable>> card;
  for (LONG code : {1, 2, 4, 5, 6, 10, 12, 16, 17}) card[code] = Variable(m1.Get(), code);
  ComPtr<IKSVariable> year = Variable(m2.Get(), 1);
  auto link = [&](LONG code) { return Variable(m2.Get(), code); };
  auto date = [](int y, int m, int dd) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", dd, m, y);
    return std::string(buf);
  };
  auto text = [](const char* format, auto... args) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, args...);
    return std::string(buf);
  };
  // i counts from 0 in the writer; card i + 1 here. Both sides of each of
  // the six chunk boundaries, and the last card.
  std::vector<int> sample = {0, 1, kCards - 1};
  for (int b = 4096; b < kCards; b += 4096) {
    sample.push_back(b - 1);
    sample.push_back(b);
  }
  for (int i : sample) {
    SCOPED_TRACE(i);
    const LONG c = i + 1;
    const std::string reg = date(1990 + i % 11, 1 + i % 12, 1 + i % 28);
    EXPECT_EQ(Cell(card[1].Get(), c), text("Больница %d", 1 + i % 3));
    EXPECT_EQ(Cell(card[2].Get(), c), i % 7 == 3 ? "" : std::to_string(10000000 + i));
    EXPECT_EQ(Cell(card[4].Get(), c), reg);
    EXPECT_EQ(Cell(card[5].Get(), c), text("Р-%06d", i));
    EXPECT_EQ(Cell(card[6].Get(), c), text("Фамилия%04d", 1 + i % 5000));
    EXPECT_EQ(Cell(card[10].Get(), c), date(1930 + i % 60, 1 + i % 12, 1 + i % 28));
    EXPECT_EQ(Cell(card[12].Get(), c),
              i % 11 == 5 ? "" : text("8-912-%03d-%02d-%02d", i / 10000, i / 100 % 100, i % 100));
    EXPECT_EQ(Cell(card[16].Get(), c),
              text("Нижегородская обл., г. Арзамас, ул. Садовая, д. %d, корп. %d, кв. %d", i / 100, i % 3, i % 100));
    EXPECT_EQ(Cell(card[17].Get(), c), i % 5 == 0 ? "" : std::to_string(1960 + i % 40));
    EXPECT_EQ(Cell(year.Get(), c), std::to_string(1990 + i % 11));
    EXPECT_EQ(Entries(link(7).Get(), c, 2), (Lines{reg + (i % 2 ? "/НТГ" : "/1 тип СД")}));
    EXPECT_EQ(Entries(link(3).Get(), c, 3),
              i % 10 == 0 ? Lines{} : Lines{reg + "/" + std::to_string(150 + i % 40) + "/" + std::to_string(50 + i % 60)});
    EXPECT_EQ(Entries(link(13).Get(), c, 4),
              i % 4 == 0   ? Lines{}
              : i % 2 == 0 ? Lines{reg + "/Сульфаниламиды/Манинил 5 мг/2.5"}
                           : Lines{reg + "/Бигуаниды/Метформин/3"});
    EXPECT_EQ(Entries(link(2).Get(), c, 3), (Lines{reg + text("/Врач %d/22-33", 1 + i % 50)}));
  }
  // The cards that keep a reference, over the whole register.
  auto referring = [&](LONG code) {
    ComPtr<IKSVariable> l = link(code);
    LONG cards = 0;
    for (LONG c = 1; c <= kCards; ++c) {
      LONG count = 0;
      l->GetDataCount(c, &count);
      cards += count > 0;
    }
    return cards;
  };
  EXPECT_EQ(referring(3), kCards - (kCards + 9) / 10);
  EXPECT_EQ(referring(13), kCards - (kCards + 3) / 4);
  EXPECT_EQ(referring(2), kCards);
}

TEST(KsdNames, CapitalizeName) {
  EXPECT_EQ(CapitalizeName(u"ИВАНОВ"), u"Иванов");
  EXPECT_EQ(CapitalizeName(u"пётр"), u"Пётр");
  EXPECT_EQ(CapitalizeName(u"иванов-петров и.п"), u"Иванов-петров и.П");
  EXPECT_EQ(CapitalizeName(u""), u"");
  EXPECT_TRUE(IsPlausibleYear(1931) && IsPlausibleYear(2001));
  EXPECT_FALSE(IsPlausibleYear(1930) || IsPlausibleYear(2002));
}

}  // namespace
