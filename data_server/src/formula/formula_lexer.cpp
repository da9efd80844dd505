// The lexer and the literal reader of the formula language.
//
// The text is read as bytes of code page 1251 up to its first NUL. Blanks
// (space, tab, CR, LF) are skipped between tokens, also between the digits of
// a number or a variable code: every digit is a token of its own, so
// "1 000" reads as 1000 and "@1 7" as "@17". A run of ASCII letters is a
// keyword (compared without regard to case) or the error KS_E_FORMULA_WORD.
// Any byte without an entry in the character table reads as FT_END; the
// parser then refuses the formula unless the text really ended there.

#include <array>
#include <atomic>
#include <cstring>

#include "com/com_error.h"
#include "com/oledate.h"
#include "com/variant.h"
#include "formula_engine.h"
#include "ks_interfaces/ks_results.h"
#include "text/text.h"

namespace tessel {

const char* const kFormulaKeywords[KW_COUNT] = {
    "dt",  "if",   "then", "else", "min",  "max", "mid",  "sum",   "rand", "pow",   "sqrt",
    "day", "month", "year", "weekday", "log", "ln", "sin", "asin", "cos", "acos",  "tg",
    "atg", "ctg",  "sh",   "ch",   "th",   "cth", "e",    "first", "last", "diffdays", "today",
};

namespace {

constexpr std::array<unsigned char, 256> MakeCharTable() {
  std::array<unsigned char, 256> t{};  // FT_END everywhere
  t['+'] = FT_PLUS;
  t['-'] = FT_MINUS;
  t['*'] = FT_MUL;
  t['/'] = FT_DIV;
  t['&'] = FT_AND;
  t['|'] = FT_OR;
  t['^'] = FT_NOT;
  t['>'] = FT_GT;
  t['<'] = FT_LT;
  t['='] = FT_EQ;
  t['('] = FT_LPAREN;
  t[')'] = FT_RPAREN;
  t['['] = FT_LBRACKET;
  t[']'] = FT_RBRACKET;
  t['{'] = FT_LBRACE;
  t['}'] = FT_RBRACE;
  t['.'] = FT_DOT;
  t[','] = FT_COMMA;
  t['"'] = FT_STRING;
  t['#'] = FT_NO_DATA;
  t['@'] = FT_VARIABLE;
  return t;
}
constexpr std::array<unsigned char, 256> kCharTable = MakeCharTable();

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

FormulaClock g_clock = &DateNow;

}  // namespace

FormulaClock SetFormulaClock(FormulaClock clock) {
  FormulaClock previous = g_clock;
  g_clock = clock ? clock : &DateNow;
  return previous;
}

std::uint64_t NextCellsSerial() {
  static std::atomic<std::uint64_t> count{0};
  return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

void CFormulaEngine::Syntax() { COM_THROW(KS_E_FORMULA_SYNTAX); }

bool CFormulaEngine::IsEmptyFormula(std::u16string_view text) { return text.empty() || text == u";"; }

void CFormulaEngine::SetSource(std::u16string_view text) {
  std::size_t nul = text.find(u'\0');
  if (nul != std::u16string_view::npos) text = text.substr(0, nul);
  src_ = text::Utf16ToCp1251(text);
  pos_ = 0;
  ch_ = ' ';
  token_ = FT_END;
  realEnd_ = true;
}

bool CFormulaEngine::NextChar() {
  if (pos_ >= src_.size()) {
    ch_ = ' ';
    return false;
  }
  ch_ = src_[pos_++];
  return true;
}

void CFormulaEngine::NextToken() {
  tokenValue_ = 0;
  do {
    if (!NextChar()) {
      token_ = FT_END;
      realEnd_ = true;
      return;
    }
  } while (IsBlank(ch_));

  if (IsLetter(ch_)) {
    char word[16];
    std::size_t n = 0;
    bool tooLong = false;
    for (;;) {
      char c = ch_;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (n < sizeof word - 1)
        word[n++] = c;
      else
        tooLong = true;
      if (pos_ >= src_.size() || !IsLetter(src_[pos_])) break;
      ch_ = src_[pos_++];
    }
    word[n] = '\0';
    if (!tooLong) {
      for (int k = 0; k < KW_COUNT; ++k) {
        if (std::strcmp(word, kFormulaKeywords[k]) != 0) continue;
        switch (k) {
          case KW_IF:
            token_ = FT_IF;
            break;
          case KW_THEN:
            token_ = FT_THEN;
            break;
          case KW_ELSE:
            token_ = FT_ELSE;
            break;
          case KW_E:
            token_ = FT_E;
            break;
          default:
            token_ = FT_FUNCTION;
            tokenValue_ = k;
        }
        return;
      }
    }
    COM_THROW(KS_E_FORMULA_WORD);
  }
  if (IsDigit(ch_)) {
    token_ = FT_NUMBER;  // the digit stays in ch_
    return;
  }
  token_ = kCharTable[static_cast<unsigned char>(ch_)];
  realEnd_ = token_ != FT_END;  // a byte without an entry is no end of the text
}

// number = ( digits [ ("." | ",") {digit} ] | "." digits ) [ "e" ["+"|"-"] digits ]
// Called on FT_NUMBER or FT_DOT; leaves the token after the number.
double CFormulaEngine::ReadNumber() {
  std::u16string text;
  bool digits = false;
  while (token_ == FT_NUMBER) {
    text.push_back(static_cast<char16_t>(ch_));
    digits = true;
    NextToken();
  }
  if (token_ == FT_DOT || (digits && token_ == FT_COMMA)) {
    text.push_back(u'.');
    NextToken();
    bool fraction = false;
    while (token_ == FT_NUMBER) {
      text.push_back(static_cast<char16_t>(ch_));
      fraction = true;
      NextToken();
    }
    if (!digits && !fraction) Syntax();
  }
  if (token_ == FT_E) {
    text.push_back(u'e');
    NextToken();
    if (token_ == FT_PLUS || token_ == FT_MINUS) {
      text.push_back(token_ == FT_PLUS ? u'+' : u'-');
      NextToken();
    }
    if (token_ != FT_NUMBER) Syntax();
    while (token_ == FT_NUMBER) {
      text.push_back(static_cast<char16_t>(ch_));
      NextToken();
    }
  }
  double v = 0;
  HRESULT hr = ParseDouble(text, &v);
  if (FAILED(hr)) COM_THROW(hr);
  return v;
}

// '"' { any byte but '"' } '"', taken as it stands. Called on FT_STRING;
// leaves the token after the closing quote.
std::u16string CFormulaEngine::ReadText() {
  std::size_t close = src_.find('"', pos_);
  if (close == std::string::npos) Syntax();
  std::u16string text = text::Cp1251ToUtf16(std::string_view(src_).substr(pos_, close - pos_));
  pos_ = close + 1;
  NextToken();
  return text;
}

// "dt" "(" text ")": the bytes from the first non-blank after "(" up to the
// first ")", converted as a date text. Called on the keyword dt.
DATE CFormulaEngine::ReadDate() {
  NextToken();
  if (token_ != FT_LPAREN) Syntax();
  do {
    if (!NextChar()) Syntax();
  } while (IsBlank(ch_));
  if (ch_ == ')') Syntax();
  std::size_t start = pos_ - 1;
  std::size_t close = src_.find(')', start);
  if (close == std::string::npos) Syntax();
  std::u16string text = text::Cp1251ToUtf16(std::string_view(src_).substr(start, close - start));
  pos_ = close + 1;
  DATE d = 0;
  HRESULT hr = ParseDate(text, &d);
  if (FAILED(hr)) COM_THROW(hr);
  NextToken();
  return d;
}

// "today" "(" ")": the clock's date and time when the formula is compiled.
DATE CFormulaEngine::ReadToday() {
  NextToken();
  if (token_ != FT_LPAREN) Syntax();
  NextToken();
  if (token_ != FT_RPAREN) Syntax();
  NextToken();
  return g_clock();
}

// A literal primary: a number, a text, "#", a dt date or today.
formula_detail::Value CFormulaEngine::ReadLiteral() {
  switch (token_) {
    case FT_NUMBER:
    case FT_DOT:
      return Value::Real(ReadNumber());
    case FT_NO_DATA:
      NextToken();
      return Value::Empty();
    case FT_FUNCTION:
      if (tokenValue_ == KW_DT) return Value::Date(ReadDate());
      if (tokenValue_ == KW_TODAY) return Value::Date(ReadToday());
      break;
    default:
      break;
  }
  Syntax();
}

}  // namespace tessel
