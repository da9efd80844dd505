/*
 * Helpers shared by the backends: the column layout of table listings, the test of a table type
 * filter, and the case folding by which names are compared.
 */
#include <algorithm>
#include <cctype>

#include "backend.h"
#include "text/text.h"

namespace dbx {

std::vector<ColumnDesc> TablesColumns(bool odbc2Names) {
  auto col = [](const char* n) { return ColumnDesc{n, ColType::Varchar, 255, 0}; };
  return {col(odbc2Names ? "TABLE_QUALIFIER" : "TABLE_CAT"), col(odbc2Names ? "TABLE_OWNER" : "TABLE_SCHEM"),
          col("TABLE_NAME"), col("TABLE_TYPE"), col("REMARKS")};
}

bool TypeFilterAdmitsTables(const std::string* tableType) {
  if (!tableType || tableType->empty() || *tableType == "%") return true;
  std::string s;
  // Quotes and blanks are dropped and letters raised first, so 'table', 'view' becomes TABLE,VIEW
  // and each element can be compared whole; SYSTEM TABLE does not match.
  for (char c : *tableType)
    if (c != '\'' && c != ' ') s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (s.compare(start, comma - start, "TABLE") == 0) return true;
    start = comma + 1;
  }
  return false;
}

// Each range has its own distance to the small letters: U+0410 moves by 0x20 to U+0430, U+0401 by
// 0x50 to U+0451.
std::string FoldCase(std::string_view utf8) {
  std::u16string u = text::Utf8ToUtf16(utf8);
  for (char16_t& c : u) {
    if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c + 32);
    else if (c >= 0x0410 && c <= 0x042F)
      c = static_cast<char16_t>(c + 0x20);
    else if (c >= 0x0400 && c <= 0x040F)
      c = static_cast<char16_t>(c + 0x50);
  }
  return text::Utf16ToUtf8(u);
}

}  // namespace dbx
