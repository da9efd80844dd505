// The SQL the driver understands: a small, fixed subset.
//
//   SELECT * FROM <table>
//   SELECT <column> {, <column>} FROM <table>
//   CREATE TABLE <table> ( <column> <type> [ ( n [, m] ) ] {, ...} )
//   INSERT INTO <table> [ ( <column> {, ...} ) ] VALUES ( <value> {, ...} )
//
// Names are bare words (letters of any script, digits, "_", "$", "~", "-"
// after the first character) or quoted in [ ], ` ` or " ". Values are Null,
// 'text' (a quote doubled inside), or a number with an optional sign
// ("12.", ".5", "5.e-002", "1.234568e+007"). A trailing ";" is allowed.
// Anything else is a syntax error (SQLSTATE 42000).
#pragma once

#include <string>
#include <vector>

namespace dbx {

struct SqlValue {
  enum class Kind { Null, Text, Number } kind = Kind::Null;
  std::string text;  // the text without quotes, or the number as written
};

struct ColumnDef {
  std::string name;
  std::string type;  // as written, without its size
};

struct Statement {
  enum class Kind { Select, CreateTable, Insert } kind = Kind::Select;
  std::string table;
  std::vector<std::string> selectColumns;  // SELECT with a column list; empty for *
  std::vector<ColumnDef> columns;         // CREATE TABLE
  std::vector<std::string> insertColumns;  // INSERT with a column list
  std::vector<SqlValue> values;           // INSERT
};

Statement ParseStatement(const std::string& sql);

}  // namespace dbx
