/*
 * Turns two CSV files into a dictionaries dataset through the ks_client server interfaces.
 * ReadCsv() splits a file into rows, FillTerritories() and FillPackings() create matrices with
 * fixed codes and add one record per row, and ChoiceColumn maps each text to a value code so that
 * records store codes. BuildCountryHelpers() runs this in a session of its own and saves the
 * result. Record order matters: a lookup takes the first matching record, so a subject's own row
 * has to come before its places.
 */
#include "country_helpers.h"

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "ks_client/errors.h"
#include "ks_client/session.h"
#include "ks_client/values.h"

namespace territory {

using ks_client::Bstr;
using ks_client::Long;
using ks_client::Text;

// Walks the file byte by byte with one flag for being inside quotes. Inside them commas and line
// breaks are plain text and a doubled quote is one quote: a,"b ""c"", d" gives the two fields a
// and b "c", d. UTF-8 text passes through unchanged, as its multibyte characters never contain
// these ASCII bytes.
std::vector<CsvRow> ReadCsv(const std::string& path, std::size_t fields) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string field;
  bool quoted = false;
  std::size_t line = 1;
  auto endRow = [&] {
    row.push_back(std::move(field));
    field.clear();
    // The header is checked as well, and so is a blank line, which counts as one empty field and
    // is refused when more are expected.
    if (row.size() != fields)
      throw std::runtime_error(path + ":" + std::to_string(line) + ": " + std::to_string(row.size()) +
                               " fields, expected " + std::to_string(fields));
    rows.push_back(std::move(row));
    row.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The doubled quote has to be tested before the closing one; otherwise the first of the pair
      // would end the quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      endRow();
      ++line;
    } else if (c != '\r') {
      field += c;
    }
  }
  if (quoted) throw std::runtime_error(path + ": unterminated quote");
  // Ends a last row that has no line break. After a final line break both are empty and no extra
  // row is made.
  if (!field.empty() || !row.empty()) endRow();
  if (rows.empty()) throw std::runtime_error(path + ": no header");
  rows.erase(rows.begin());
  return rows;
}

namespace {

ComPtr<IKSMatrix> AddMatrix(IKSDataset* dataset, LONG code, std::u16string_view name) {
  ComPtr<IKSMatrix> matrix;
  LONG made = code;
  KS_CHECK_OK(dataset->AddMatrix(&made, Bstr(name), matrix.Put()));
  // The code is passed in and out, so the server could return another. Formulas and lookups
  // address matrices by fixed numbers, so a changed code is an error.
  if (made != code) ks_client::Raise(E_FAIL, u"matrix code not kept");
  return matrix;
}

// A choice variable of strings whose dictionary the builder fills itself:
// each text gets its value once (a code chosen by the caller, or the next
// one the server gives) and records store the code.
class ChoiceColumn {
 public:
  ChoiceColumn(IKSMatrix* matrix, LONG code, std::u16string_view name) {
    LONG made = code;
    KS_CHECK_OK(matrix->AddVariable(&made, VT_SELECT | VT_STRING, Bstr(name), variable_.Put()));
    if (made != code) ks_client::Raise(E_FAIL, u"variable code not kept");
  }
  // The code of `text`, added when new. `wanted` (not 0) fixes the code.
  LONG Code(const std::string& text, LONG wanted = 0) {
    const auto found = codes_.find(text);
    if (found != codes_.end()) {
      // Asking for a second code for a known text is refused, since earlier records may already
      // store the first one.
      if (wanted != 0 && found->second != wanted) ks_client::Raise(E_INVALIDARG, u"one text, two codes");
      return found->second;
    }
    LONG code = 0;
    KS_CHECK_OK(variable_->AddValue(Text(text), &code));
    if (wanted != 0 && code != wanted) {
      // The server picks a code for the new value, which is then changed to the wanted one. Set()
      // calls Code() before storing anything, so no record holds the temporary code.
      KS_CHECK_OK(variable_->ChangeValuesCode(code, wanted));
      code = wanted;
    }
    codes_.emplace(text, code);
    return code;
  }
  void Set(LONG record, const std::string& text, LONG wanted = 0) {
    // An empty text leaves the record without a value in this column instead of creating an empty
    // dictionary entry.
    if (text.empty()) return;
    KS_CHECK_OK(variable_->SetData(record, Long(Code(text, wanted))));
  }

 private:
  ComPtr<IKSVariable> variable_;
  std::unordered_map<std::string, LONG> codes_;
};

LONG ToCode(const std::string& text) {
  std::size_t used = 0;
  const long value = std::stol(text, &used);
  // stol() stops at the first character it cannot use, so "12a" is caught by having read 2 of 3
  // characters. Zero is refused because Code() takes it to mean that no particular code is wanted.
  if (used != text.size() || value <= 0) throw std::runtime_error("bad value code: " + text);
  return static_cast<LONG>(value);
}

// Indexes and checks all rows first, then adds the records, so that most bad input is found before
// the matrix is created. The maps hold pointers into rows, which must stay unchanged until the
// end.
void FillTerritories(IKSDataset* dataset, const std::string& okatoCsv) {
  // code,name,kind,subkind,subject_code,district_code,source,oktmo
  const std::vector<CsvRow> rows = ReadCsv(okatoCsv, 8);
  std::unordered_map<std::string, const CsvRow*> byCode;
  std::map<std::string, const CsvRow*> subjects;  // by code: the record order
  std::unordered_map<std::string, std::vector<const CsvRow*>> places;
  for (const CsvRow& row : rows) {
    if (row[0].size() != 11) throw std::runtime_error("bad territory code: " + row[0]);
    if (!byCode.emplace(row[0], &row).second) throw std::runtime_error("duplicate territory code: " + row[0]);
    if (row[2] == "subject")
      subjects.emplace(row[0], &row);
    else
      places[row[4]].push_back(&row);
  }
  // Guarantees that subjects.at() in add() finds the subject of each place.
  for (const auto& [subject, list] : places)
    if (!subjects.count(subject)) throw std::runtime_error("place without its subject: " + list.front()->at(0));

  ComPtr<IKSMatrix> matrix = AddMatrix(dataset, 1, u"Территории");
  ChoiceColumn subject(matrix.Get(), 13, u"Субъект федерации");
  ChoiceColumn settlement(matrix.Get(), 14, u"Населенный пункт");
  ChoiceColumn district(matrix.Get(), 15, u"Район (округ)");
  ChoiceColumn code(matrix.Get(), 26, u"Код ОКАТО");
  // Counts along with AddNewRecord() and serves as the record number, which requires the matrix to
  // start empty.
  LONG record = 0;
  auto add = [&](const CsvRow& row) {
    KS_CHECK_OK(matrix->AddNewRecord());
    ++record;
    // The record gets the subject's name, not its code. A settlement such as 01201802001 in
    // district 01201000000 thus gets three names, its subject's, its own and its district's, plus
    // its own code.
    const CsvRow& own = *subjects.at(row[4]);
    subject.Set(record, own[1]);
    // A district row fills the district column and leaves the settlement empty; any other place
    // fills the settlement, and the district only when the row names one.
    if (row[2] == "district") {
      district.Set(record, row[1]);
    } else if (row[2] != "subject") {
      settlement.Set(record, row[1]);
      if (!row[5].empty()) {
        const auto d = byCode.find(row[5]);
        if (d == byCode.end()) throw std::runtime_error("unknown district " + row[5] + " of " + row[0]);
        district.Set(record, d->second->at(1));
      }
    }
    code.Set(record, row[0]);
  };
  // Subjects go in ascending code order with their places in file order, right after the subject's
  // own row. That order decides which of several matching records a lookup returns.
  for (const auto& [subjectCode, own] : subjects) {
    add(*own);
    const auto list = places.find(subjectCode);
    if (list == places.end()) continue;
    for (const CsvRow* row : list->second) add(*row);
  }
}

// Unlike the territories, the value codes here come from the CSV and are kept, so a text repeated
// within a column must carry the same code each time.
void FillPackings(IKSDataset* dataset, const std::string& packingsCsv) {
  // matrix,record,type_code,type_name,name_code,name,packing_code,packing_text,...
  const std::vector<CsvRow> rows = ReadCsv(packingsCsv, 13);
  struct Packing {
    ComPtr<IKSMatrix> matrix;
    std::unique_ptr<ChoiceColumn> type, name, packing;
    LONG records = 0;
  };
  std::map<LONG, Packing> matrices;
  matrices[14].matrix = AddMatrix(dataset, 14, u"Таблетированные препараты");
  matrices[15].matrix = AddMatrix(dataset, 15, u"Инсулины");
  matrices[14].type = std::make_unique<ChoiceColumn>(matrices[14].matrix.Get(), 2, u"Тип медикамента");
  matrices[14].name = std::make_unique<ChoiceColumn>(matrices[14].matrix.Get(), 3, u"Название медикамента");
  matrices[14].packing = std::make_unique<ChoiceColumn>(matrices[14].matrix.Get(), 5, u"Упаковка (таб.)");
  matrices[15].type = std::make_unique<ChoiceColumn>(matrices[15].matrix.Get(), 2, u"Тип инсулина");
  matrices[15].name = std::make_unique<ChoiceColumn>(matrices[15].matrix.Get(), 3, u"Название инсулина");
  matrices[15].packing = std::make_unique<ChoiceColumn>(matrices[15].matrix.Get(), 5, u"Упаковка");
  for (const CsvRow& row : rows) {
    const auto m = matrices.find(ToCode(row[0]));
    if (m == matrices.end()) throw std::runtime_error("packing row of matrix " + row[0]);
    Packing& p = m->second;
    KS_CHECK_OK(p.matrix->AddNewRecord());
    ++p.records;
    // Records are counted separately for each matrix, so rows of 14 and 15 may alternate, but
    // within one matrix they must be numbered 1, 2, 3 and so on without gaps.
    if (ToCode(row[1]) != p.records) throw std::runtime_error("packing records out of order at " + row[1]);
    p.type->Set(p.records, row[3], ToCode(row[2]));
    p.name->Set(p.records, row[5], ToCode(row[4]));
    p.packing->Set(p.records, row[7], ToCode(row[6]));
  }
}

}  // namespace

void FillCountryHelpers(IKSDataset* dataset, const std::string& okatoCsv, const std::string& packingsCsv) {
  FillTerritories(dataset, okatoCsv);
  FillPackings(dataset, packingsCsv);
}

void BuildCountryHelpers(const std::string& okatoCsv, const std::string& packingsCsv, const std::string& outPath) {
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> dataset;
  KS_CHECK_OK(session->AddDataset(Bstr(std::string_view("Справочники")), dataset.Put()));
  try {
    FillCountryHelpers(dataset.Get(), okatoCsv, packingsCsv);
    KS_CHECK_OK(dataset->Save(Bstr(outPath)));
  } catch (...) {
    // The result is not checked here, so that the first error is the one passed on. Saving is
    // inside the try block too, so a failed save also removes the dataset.
    session->RemoveDataset(dataset.Get());
    throw;
  }
  session->RemoveDataset(dataset.Get());
}

}  // namespace territory
