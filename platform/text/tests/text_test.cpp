// Code pages against glibc iconv, and UTF-8 decoding against Python's
// decoder (both independent of our tables and state machine).

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "text/text.h"

namespace {

// One conversion through iconv; nullopt when iconv refuses the input.
std::optional<std::string> Iconv(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv_open " << from << " -> " << to << ": " << std::strerror(errno);
    return std::nullopt;
  }
  std::string inbuf = in;
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = inbuf.data();
  char* op = out.data();
  size_t il = inbuf.size(), ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0) return std::nullopt;
  out.resize(out.size() - ol);
  return out;
}

std::u16string FromUtf16Le(const std::string& bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    s.push_back(char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return s;
}

std::string ToUtf16Le(std::u16string_view s) {
  std::string b;
  for (char16_t c : s) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}

struct CodePage {
  const char* iconv_name;
  char16_t (*to_char)(unsigned char);
  int (*to_byte)(char16_t);
  std::u16string (*decode)(std::string_view);
  std::string (*encode)(std::u16string_view);
  // Bytes that iconv leaves undefined, with the character we give them.
  std::vector<std::pair<int, char16_t>> extensions;
};

const CodePage kCp1251{"CP1251",        text::Cp1251Char, text::Cp1251Byte, text::Cp1251ToUtf16, text::Utf16ToCp1251,
                       {{0x98, 0x0098}}};
const CodePage kCp866{"CP866", text::Cp866Char, text::Cp866Byte, text::Cp866ToUtf16, text::Utf16ToCp866, {}};

void PrintTo(const CodePage* cp, std::ostream* os) { *os << cp->iconv_name; }

class CodePageTest : public ::testing::TestWithParam<const CodePage*> {};

TEST_P(CodePageTest, EveryByteDecodesAsIconvDoes) {
  const CodePage& cp = *GetParam();
  std::vector<std::pair<int, char16_t>> undefined_in_iconv;
  for (int b = 0; b < 256; ++b) {
    std::string byte(1, static_cast<char>(b));
    auto ref = Iconv(cp.iconv_name, "UTF-16LE", byte);
    char16_t ours = cp.to_char(static_cast<unsigned char>(b));
    EXPECT_EQ(cp.decode(byte), std::u16string(1, ours)) << "byte " << b;
    if (!ref) {
      undefined_in_iconv.emplace_back(b, ours);
      continue;
    }
    std::u16string expected = FromUtf16Le(*ref);
    ASSERT_EQ(expected.size(), 1u) << "byte " << b;
    EXPECT_EQ(int(ours), int(expected[0])) << cp.iconv_name << " byte 0x" << std::hex << b;
  }
  EXPECT_EQ(undefined_in_iconv, cp.extensions);
}

// Every BMP code unit: our byte exactly when iconv has one (no character
// gains or loses a byte), apart from the documented extensions.
TEST_P(CodePageTest, EveryCharacterEncodesAsIconvDoes) {
  const CodePage& cp = *GetParam();
  for (int c = 0; c < 0x10000; ++c) {
    auto ch = static_cast<char16_t>(c);
    int ours = cp.to_byte(ch);
    bool extension = false;
    for (auto [b, ext] : cp.extensions)
      if (ext == ch) {
        EXPECT_EQ(ours, b);
        extension = true;
      }
    if (extension) continue;
    auto ref = Iconv("UTF-16LE", cp.iconv_name, ToUtf16Le(std::u16string(1, ch)));
    int expected = ref && ref->size() == 1 ? static_cast<unsigned char>((*ref)[0]) : -1;
    ASSERT_EQ(ours, expected) << cp.iconv_name << " U+" << std::hex << c;
    std::string encoded = cp.encode(std::u16string(1, ch));
    EXPECT_EQ(encoded, expected >= 0 ? std::string(1, static_cast<char>(expected)) : std::string("?"));
  }
}

TEST_P(CodePageTest, AllBytesRoundTrip) {
  const CodePage& cp = *GetParam();
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::u16string wide = cp.decode(all);
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(cp.encode(wide), all);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(cp.to_byte(cp.to_char(static_cast<unsigned char>(b))), b);
}

TEST_P(CodePageTest, MissingCharactersBecomeOneQuestionMarkEach) {
  const CodePage& cp = *GetParam();
  // CJK, a character outside the BMP (one '?' for the pair), lone
  // surrogates, and a character of the other Cyrillic code page.
  std::u16string s = u"Я\u4E2DZ\U0001F600!";
  s += char16_t(0xD800);
  s += u"a";
  s += char16_t(0xDC00);
  s += u"\u0100";
  std::string expected = cp.encode(u"Я") + "?Z?!?a??";
  EXPECT_EQ(cp.encode(s), expected);
  EXPECT_EQ(cp.encode(u""), "");
  EXPECT_EQ(cp.decode(""), u"");
}

INSTANTIATE_TEST_SUITE_P(Cyrillic, CodePageTest, ::testing::Values(&kCp1251, &kCp866),
                         [](const auto& info) { return std::string(info.param->iconv_name); });

TEST(CodePage, KnownCyrillicText) {
  // "Ёлка №5" in each code page, byte by byte.
  EXPECT_EQ(text::Utf16ToCp1251(u"Ёлка №5"), "\xA8\xEB\xEA\xE0 \xB9\x35");
  EXPECT_EQ(text::Utf16ToCp866(u"Ёлка №5"), "\xF0\xAB\xAA\xA0 \xFC\x35");
  EXPECT_EQ(text::Cp866ToUtf16("\xF0\xAB\xAA\xA0 \xFC\x35"), u"Ёлка №5");
}

// Runs a Python script over `input` (written to a file the script gets as
// its argument); its standard output.
std::string RunPython(const std::string& script, const std::string& input) {
  const char* py = std::getenv("SYSTEM_PYTHON3");
  const std::string python = py && *py ? py : "/usr/bin/python3";
  char path[] = "/tmp/text_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  setenv("SCRIPT", script.c_str(), 1);
  FILE* p = popen((python + " -c \"$SCRIPT\" " + path).c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  std::remove(path);
  return out;
}

// Every character of code page 1251 changes case as Python's str.upper()
// and str.lower() change it, where the result is in the code page too.
TEST(CodePage, CaseChangesAgreeWithPython) {
  std::string chars;
  for (int b = 0x20; b < 0x100; ++b) {
    const char16_t c = text::Cp1251Char(static_cast<unsigned char>(b));
    if (c && c != 0x7F) chars += text::Utf16ToUtf8(std::u16string(1, c));
  }
  const std::string script =
      "import sys\n"
      "for ch in open(sys.argv[1], encoding='utf-8').read():\n"
      "    def one(x):\n"
      "        try: x.encode('cp1251'); return x if len(x) == 1 else ch\n"
      "        except UnicodeEncodeError: return ch\n"
      "    print(ord(ch), ord(one(ch.upper())), ord(one(ch.lower())))\n";
  const std::string out = RunPython(script, chars);
  std::istringstream lines(out);
  int c = 0, upper = 0, lower = 0, seen = 0;
  while (lines >> c >> upper >> lower) {
    ++seen;
    EXPECT_EQ(int(text::Cp1251Upper(char16_t(c))), upper) << c;
    EXPECT_EQ(int(text::Cp1251Lower(char16_t(c))), lower) << c;
  }
  EXPECT_GT(seen, 200);
  EXPECT_EQ(text::Cp1251Upper(u'ґ'), u'Ґ');
  EXPECT_EQ(text::Cp1251Lower(u'Ё'), u'ё');
  EXPECT_EQ(text::Cp1251Upper(u'щ'), u'Щ');
  EXPECT_EQ(text::Cp1251Upper(u'ß'), u'ß');  // not in the code page
}

// ---- UTF-8 / UTF-16 ----

TEST(Utf, WellFormedRoundTrip) {
  const std::u16string s = u"A\u00E9\u0416\u20AC\uFFFF\U00010000\U0001F600\U0010FFFF";
  const std::string utf8 = "A\xC3\xA9\xD0\x96\xE2\x82\xAC\xEF\xBF\xBF\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  EXPECT_EQ(text::Utf16ToUtf8(s), utf8);
  EXPECT_EQ(text::Utf8ToUtf16(utf8), s);
  // Embedded NUL is an ordinary character.
  EXPECT_EQ(text::Utf8ToUtf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(Utf, UnpairedSurrogatesBecomeReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {{char16_t(0xD83D)}, fffd},                           // high at the end
      {{char16_t(0xDE00)}, fffd},                           // low alone
      {{char16_t(0xDE00), char16_t(0xD83D)}, fffd + fffd},  // reversed pair
      {{char16_t(0xD83D), u'x', char16_t(0xDE00)}, fffd + "x" + fffd},
      {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, fffd + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Utf16ToUtf8(c.in), c.out);
}

TEST(Utf, MalformedUtf8) {
  const std::u16string R(1, char16_t(0xFFFD));
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\x80", R},  // stray continuation
      {"a\xBF"
       "b",
       u"a" + R + u"b"},
      {"\xC0\x80", R + R},  // overlong NUL: C0 is never valid
      {"\xC1\xBF", R + R},
      {"\xE0\x80\x80", R + R + R},          // overlong 3-byte
      {"\xF0\x80\x80\x80", R + R + R + R},  // overlong 4-byte
      {"\xED\xA0\x80", R + R + R},          // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"\xE2\x82", R},  // truncated at the end: one U+FFFD
      {"\xE2\x82"
       "A",
       R + u"A"},  // truncated before ASCII
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + u"\U0001F600"},
      {"\xC3", R},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Utf8ToUtf16(c.in), c.out) << "input size " << c.in.size();
}

// Random byte strings rich in lead and continuation bytes, decoded by us and
// by Python's UTF-8 decoder with errors='replace' (which follows the same
// Unicode recommendation), and UTF-16 with lone surrogates encoded by both.
TEST(Utf, AgreesWithPythonOnRandomInput) {
  const char* py = std::getenv("SYSTEM_PYTHON3");
  std::string python = py && *py ? py : "/usr/bin/python3";
  std::mt19937 rng(12345);
  const unsigned char alphabet[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1,
                                    0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF, 0x00, 0xC3, 0xA9, 0x82};
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int len = 1 + rng() % 8;
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
    inputs.push_back(s);
  }
  std::vector<std::u16string> wide_inputs;
  const char16_t units[] = {u'a', 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x00E9, 0xFFFD, 0x0416, 0x0000};
  for (int i = 0; i < 1000; ++i) {
    std::u16string s;
    int len = 1 + rng() % 6;
    for (int k = 0; k < len; ++k) s.push_back(units[rng() % std::size(units)]);
    wide_inputs.push_back(s);
  }

  char path[] = "/tmp/text_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  auto hex = [](const std::string& b) {
    std::string h;
    char buf[3];
    for (unsigned char c : b) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      h += buf;
    }
    return h;
  };
  for (const auto& s : inputs) std::fprintf(f, "8 %s\n", hex(s).c_str());
  for (const auto& s : wide_inputs) std::fprintf(f, "16 %s\n", hex(ToUtf16Le(s)).c_str());
  std::fclose(f);

  // Each line: the UTF-16LE of the decoded UTF-8, or the UTF-8 of the
  // decoded UTF-16 (lone surrogates replaced), in hex.
  std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    kind, h = line.split()\n"
      "    b = bytes.fromhex(h)\n"
      "    if kind == '8':\n"
      "        print(b.decode('utf-8', 'replace').encode('utf-16-le').hex())\n"
      "    else:\n"
      "        print(b.decode('utf-16-le', 'replace').encode('utf-8').hex())\n";
  std::string cmd = python + " -c \"$SCRIPT\" " + path;
  setenv("SCRIPT", script.c_str(), 1);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  int rc = pclose(p);
  std::remove(path);
  ASSERT_EQ(rc, 0) << "python failed";
  ASSERT_EQ(lines.size(), inputs.size() + wide_inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(hex(ToUtf16Le(text::Utf8ToUtf16(inputs[i]))), lines[i]) << "utf-8 input " << hex(inputs[i]);
  for (size_t i = 0; i < wide_inputs.size(); ++i)
    EXPECT_EQ(hex(text::Utf16ToUtf8(wide_inputs[i])), lines[inputs.size() + i])
        << "utf-16 input " << hex(ToUtf16Le(wide_inputs[i]));
}

}  // namespace
