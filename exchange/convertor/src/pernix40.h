// The reader of 4.0-format registers and their import into a dataset.
//
// The file is a compound file: "Matrixes" holds a storage per matrix ("Data":
// the header; "Variables": a storage per variable with "Data", "Values"/
// "Values" and "Cells"/"Cells"). Streams use the archive forms of the old
// tools: counts of 16 bits escaping to 32, texts with 1-, 2- or 4-byte length
// prefixes (code page 1251, or UTF-16 after the prefix 0xFF 0xFFFE).
//
// The whole file is read and checked into memory before the import touches
// the dataset. Every count and length is checked against the bytes left; a
// header's record count is checked against the size of the file; padding to
// that count is implicit (cells past the stored ones are empty), so no
// allocation follows an unchecked number.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/types.h"
#include "ks_interfaces/ks_fwd.h"

namespace pernix40 {

// Damage in the file, or a file that cannot be opened; the text says what
// and where (English, like the library's other messages).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Value {
  com::LONG code = 0;
  std::u16string text, formula;
};

struct Cell {
  bool data = false;
  com::LONG code = 0;
  double number = 0;
  std::vector<com::LONG> codes;
};

constexpr int kSingle = 1, kMultiple = 2, kNumber = 3, kDate = 4;

struct Variable {
  std::u16string name, comment;
  com::LONG code = 0;
  int type = 0;
  std::map<com::LONG, Value> values;
  std::vector<Cell> cells;  // as stored; records past them are empty
};

struct Matrix {
  std::u16string name, comment;
  com::LONG code = 0;
  com::LONG records = 0;  // 0 for a matrix without variables
  std::map<com::LONG, Variable> variables;
};

struct Document {
  std::map<com::LONG, Matrix> matrices;
};

// Reads the whole file; throws FormatError.
Document Load(const std::string& utf8Path);

// Copies the document into `dataset`: matrices, variables, comments,
// dictionaries and, with `getData`, the records and cells. False when the
// data server refuses a matrix or variable code (what was added stays).
bool Import(const Document& doc, IKSDataset* dataset, bool getData);

}  // namespace pernix40
