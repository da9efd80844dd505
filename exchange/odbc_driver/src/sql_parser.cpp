/*
 * Turns one SQL string into a Statement by recursive descent with a single token of lookahead. The
 * Lexer cuts the next token from the text on demand, and the Parser picks a branch by the first
 * keyword, fills the fields for that statement kind and checks that nothing follows. Failures
 * leave as a DriverError with SQLSTATE 42000, so a caller gets a whole Statement or none. Only the
 * form is checked: whether tables, columns and types exist, or value counts match, is left to the
 * backend.
 */
#include "sql_parser.h"

#include <cctype>

#include "backend.h"

namespace dbx {

namespace {

struct Token {
  // Word is bare and Name is quoted. Keywords match Word only, so [select] can serve as a table
  // name.
  enum class Kind { End, Word, Name, Text, Number, Punct } kind = Kind::End;
  std::string text;
  char punct = 0;
};

[[noreturn]] void Syntax(const std::string& what) { throw DriverError("42000", "syntax error: " + what); }

// Because "-" may continue a word, a-1 is one name, while a leading "-" becomes punctuation that
// Value() reads as a sign.
bool IsWordByte(unsigned char c, bool first) {
  if (c >= 0x80) return true;  // any UTF-8 letter
  if (std::isalpha(c) || c == '_' || c == '$') return true;
  return !first && (std::isdigit(c) || c == '~' || c == '-' || c == '#');
}

class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  Token Next() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    Token t;
    // At the end of the input this returns End however often it is called.
    if (pos_ >= s_.size()) return t;
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    // A closing quote can't be escaped within a name: the first one found ends it. An empty pair
    // such as [] gives an empty name, which the parser passes on.
    if (c == '[' || c == '`' || c == '"') {
      char close = c == '[' ? ']' : static_cast<char>(c);
      std::size_t end = s_.find(close, pos_ + 1);
      if (end == std::string::npos) Syntax("a quoted name is not closed");
      t.kind = Token::Kind::Name;
      t.text = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return t;
    }
    if (c == '\'') {
      t.kind = Token::Kind::Text;
      ++pos_;
      // Each pass copies up to the next quote. For 'it''s' the first pass adds it and one quote,
      // then the second adds s and stops.
      for (;;) {
        std::size_t q = s_.find('\'', pos_);
        if (q == std::string::npos) Syntax("a text is not closed");
        t.text.append(s_, pos_, q - pos_);
        if (q + 1 < s_.size() && s_[q + 1] == '\'') {
          t.text.push_back('\'');
          pos_ = q + 2;
        } else {
          pos_ = q + 1;
          break;
        }
      }
      return t;
    }
    // Tested before words, so a bare name can't start with a digit: 2a gives the number 2 and then
    // the word a.
    if (std::isdigit(c) || (c == '.' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      }
      // The exponent is taken only if a digit follows it. 5.e-002 is one number, but 5e gives 5
      // and then the word e.
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        std::size_t e = pos_ + 1;
        if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
        if (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e]))) {
          pos_ = e;
          while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        }
      }
      t.kind = Token::Kind::Number;
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    if (IsWordByte(c, true)) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && IsWordByte(static_cast<unsigned char>(s_[pos_]), pos_ == start)) ++pos_;
      t.kind = Token::Kind::Word;
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    // Any other byte becomes punctuation here, and the parser rejects it where it doesn't fit.
    t.kind = Token::Kind::Punct;
    t.punct = static_cast<char>(c);
    t.text = std::string(1, static_cast<char>(c));
    ++pos_;
    return t;
  }

 private:
  // Held by reference, so the SQL string must outlive the lexer.
  const std::string& s_;
  std::size_t pos_ = 0;
};

// The word must be given in upper case. The final length test keeps SELECTED from matching SELECT.
bool IsKeyword(const Token& t, const char* word) {
  if (t.kind != Token::Kind::Word) return false;
  const std::string& s = t.text;
  std::size_t i = 0;
  for (; word[i]; ++i)
    if (i >= s.size() || std::toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return i == s.size();
}

class Parser {
 public:
  explicit Parser(const std::string& sql) : lex_(sql) { Advance(); }

  Statement Parse() {
    Statement st;
    if (IsKeyword(tok_, "SELECT")) {
      Advance();
      st.kind = Statement::Kind::Select;
      if (IsPunct('*')) {
        Advance();
      } else {
        for (;;) {
          st.selectColumns.push_back(Name());
          if (!IsPunct(',')) break;
          Advance();
        }
      }
      ExpectKeyword("FROM");
      st.table = Name();
    } else if (IsKeyword(tok_, "CREATE")) {
      Advance();
      ExpectKeyword("TABLE");
      st.kind = Statement::Kind::CreateTable;
      st.table = Name();
      ExpectPunct('(');
      for (;;) {
        ColumnDef c;
        c.name = Name();
        if (tok_.kind != Token::Kind::Word) Syntax("a column type is missing after " + c.name);
        c.type = tok_.text;
        Advance();
        // The size is checked for form and then dropped: NUMERIC(10,2) is stored as NUMERIC.
        if (IsPunct('(')) {  // a size, e.g. VARCHAR(255) or NUMERIC(10,2)
          Advance();
          ExpectNumber();
          if (IsPunct(',')) {
            Advance();
            ExpectNumber();
          }
          ExpectPunct(')');
        }
        st.columns.push_back(std::move(c));
        if (IsPunct(',')) {
          Advance();
          continue;
        }
        ExpectPunct(')');
        break;
      }
    } else if (IsKeyword(tok_, "INSERT")) {
      Advance();
      ExpectKeyword("INTO");
      st.kind = Statement::Kind::Insert;
      st.table = Name();
      // Without a column list insertColumns stays empty, which the workbook backend takes as all
      // columns in sheet order.
      if (IsPunct('(')) {
        Advance();
        for (;;) {
          st.insertColumns.push_back(Name());
          if (IsPunct(',')) {
            Advance();
            continue;
          }
          ExpectPunct(')');
          break;
        }
      }
      ExpectKeyword("VALUES");
      ExpectPunct('(');
      for (;;) {
        st.values.push_back(Value());
        if (IsPunct(',')) {
          Advance();
          continue;
        }
        ExpectPunct(')');
        break;
      }
    } else {
      throw DriverError("42000", "statement not supported by this driver (only SELECT ... FROM, CREATE TABLE and "
                                 "INSERT INTO ... VALUES are)");
    }
    // One semicolon is allowed; a second one, or another statement after it, is an error.
    if (IsPunct(';')) Advance();
    if (tok_.kind != Token::Kind::End) Syntax("unexpected \"" + tok_.text + "\" after the statement");
    return st;
  }

 private:
  // tok_ is the next token not yet consumed. Helpers test it first and advance only on a match, so
  // Near() names the offending token.
  void Advance() { tok_ = lex_.Next(); }
  bool IsPunct(char c) const { return tok_.kind == Token::Kind::Punct && tok_.punct == c; }
  void ExpectPunct(char c) {
    if (!IsPunct(c)) Syntax(std::string("\"") + c + "\" expected" + Near());
    Advance();
  }
  void ExpectKeyword(const char* w) {
    if (!IsKeyword(tok_, w)) Syntax(std::string(w) + " expected" + Near());
    Advance();
  }
  void ExpectNumber() {
    if (tok_.kind != Token::Kind::Number) Syntax("a number expected" + Near());
    Advance();
  }
  std::string Near() const { return tok_.kind == Token::Kind::End ? " at the end" : " near \"" + tok_.text + "\""; }
  // Keywords are accepted as names. SELECT FROM t therefore reads FROM as a column and fails at t,
  // where FROM is expected.
  std::string Name() {
    if (tok_.kind != Token::Kind::Word && tok_.kind != Token::Kind::Name) Syntax("a name expected" + Near());
    std::string n = tok_.text;
    Advance();
    return n;
  }
  // Numbers stay text, so no precision is lost here: - 5 becomes "-5" and +5 becomes "5". An empty
  // text keeps the kind Text, distinct from NULL.
  SqlValue Value() {
    SqlValue v;
    bool negative = false;
    if (IsPunct('-') || IsPunct('+')) {
      negative = tok_.punct == '-';
      Advance();
      if (tok_.kind != Token::Kind::Number) Syntax("a number expected after the sign");
    }
    if (tok_.kind == Token::Kind::Number) {
      v.kind = SqlValue::Kind::Number;
      v.text = (negative ? "-" : "") + tok_.text;
    } else if (tok_.kind == Token::Kind::Text) {
      v.kind = SqlValue::Kind::Text;
      v.text = tok_.text;
    } else if (IsKeyword(tok_, "NULL")) {
      v.kind = SqlValue::Kind::Null;
    } else {
      Syntax("a value expected" + Near());
    }
    Advance();
    return v;
  }

  Lexer lex_;
  Token tok_;
};

}  // namespace

Statement ParseStatement(const std::string& sql) { return Parser(sql).Parse(); }

}  // namespace dbx
