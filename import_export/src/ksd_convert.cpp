/*
 * Converts an old register file into the records of an open dataset. ConvertKsdRegister opens the
 * file, has CheckWholeFile read every variable it will need, and only then lets Converter::Run
 * write. Run walks kTargets row by row: it finds the target variable, creates the records the row
 * asks for, copies the values with ConvertCards or VectorConversion, and closes a group with
 * GroupSteps. The card number i ties everything together: card i of the file becomes record i of
 * the patient matrix and of matrix 2. Later rows depend on data written by earlier ones, so the
 * table order is part of the logic.
 */
#include "import_export/ksd_convert.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "com/bstr.h"
#include "com/oledate.h"
#include "com/com_error.h"
#include "com/safearray.h"
#include "ks_client/values.h"
#include "com/variant.h"
#include "import_export/ksd_reader.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "text/text.h"

namespace import_export {

using namespace RegisterCodes;
using com::LONG;

namespace {

const char16_t kReadError[] = u"Ошибка чтения регистра";

// Widens byte by byte, so it suits plain ASCII such as formatted numbers and dates; the bytes of a
// multi-byte UTF-8 letter would become separate wrong characters.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool IsEmpty(const VARIANT& v) { return v.vt == VT_EMPTY || v.vt == VT_NULL; }

// Where an old variable goes.
enum class Records { None, Cards, DynamicsAndVector, Vector, SecondDoctor };
struct Target {
  // Variable code in matrix 1 of the old file. ConvertCards and VectorConversion also test it for
  // the variables that need special treatment.
  LONG old;
  LONG link;      // 0: matrix 1; else the vector variable of matrix 2
  LONG variable;  // in matrix 1 or in the vector matrix; 0: not converted
  // Which records Run creates before it copies this row's values; a group asks for them on its
  // first row only.
  Records records;
  // Set on the last row of a group: GroupSteps then dates the group's records and links them to
  // the cards.
  bool closes;
  // Looked at only when closes is set: GroupSteps then drops links to records that hold nothing
  // but the date.
  bool cleanup;
  // The old variable refers to a nested matrix of its own, so VectorConversion builds the records
  // and the row needs no target variable.
  bool vectorConversion;
};

// Order matters. Row 1 creates the cards; rows 3 and 48 fill variables 4 and 19 of matrix 1, which
// GroupSteps later reads as dates; row 20 creates the matrix 2 records before a link is written
// into them; row 46 must create its records before row 55 appends n_ more to the same vector
// matrix. Cleanup for link 2 waits for row 55, when both doctors are in place.
constexpr Target kTargets[] = {
    {1, 0, 1, Records::Cards, false, false, false},
    {2, 0, 0, Records::None, false, false, false},
    {3, 0, 4, Records::None, false, false, false},
    {4, 0, 2, Records::None, false, false, false},
    {5, 0, 3, Records::None, false, false, false},
    {6, 0, 5, Records::None, false, false, false},
    {7, 0, 6, Records::None, false, false, false},
    {8, 0, 7, Records::None, false, false, false},
    {9, 0, 8, Records::None, false, false, false},
    {10, 0, 9, Records::None, false, false, false},
    {11, 0, 10, Records::None, false, false, false},
    {12, 0, 11, Records::None, false, false, false},
    {13, 0, 12, Records::None, false, false, false},
    {14, 0, 13, Records::None, false, false, false},
    {15, 0, 14, Records::None, false, false, false},
    {16, 0, 15, Records::None, false, false, false},
    {17, 0, 16, Records::None, false, false, false},
    {18, 0, 17, Records::None, false, false, false},
    {19, 0, 18, Records::None, false, false, false},
    {20, 7, 2, Records::DynamicsAndVector, true, true, false},
    {21, 3, 2, Records::Vector, false, false, false},
    {22, 3, 3, Records::None, true, true, false},
    {23, 4, 2, Records::Vector, false, false, false},
    {24, 4, 3, Records::None, true, true, false},
    {25, 8, 2, Records::Vector, true, true, false},
    {26, 9, 2, Records::Vector, true, true, false},
    {27, 13, 0, Records::None, false, false, true},
    {28, 14, 0, Records::None, false, false, true},
    {29, 5, 2, Records::Vector, false, false, false},
    {30, 5, 3, Records::None, false, false, false},
    {31, 5, 4, Records::None, false, false, false},
    {32, 5, 5, Records::None, false, false, false},
    {33, 5, 6, Records::None, false, false, false},
    {34, 5, 7, Records::None, false, false, false},
    {35, 5, 8, Records::None, false, false, false},
    {36, 5, 9, Records::None, true, true, false},
    {37, 12, 0, Records::None, false, false, true},
    {38, 10, 2, Records::Vector, false, false, false},
    {39, 10, 3, Records::None, false, false, false},
    {40, 10, 4, Records::None, false, false, false},
    {41, 10, 5, Records::None, true, true, false},
    {42, 11, 4, Records::Vector, false, false, false},
    {43, 11, 2, Records::None, false, false, false},
    {44, 11, 3, Records::None, true, true, false},
    {45, 6, 2, Records::Vector, true, false, false},
    {46, 2, 2, Records::Vector, false, false, false},
    {47, 2, 3, Records::None, true, false, false},
    {48, 0, 19, Records::None, false, false, false},
    {49, 0, 20, Records::None, false, false, false},
    {50, 0, 21, Records::None, false, false, false},
    {51, 0, 0, Records::None, false, false, false},
    {52, 0, 22, Records::None, false, false, false},
    {53, 0, 23, Records::None, false, false, false},
    {54, 0, 24, Records::None, false, false, false},
    {55, 2, 2, Records::SecondDoctor, true, true, false},
};
// Run sets the progress range to 55 and makes one step per row, so a change in the number of rows
// must be carried over there.
static_assert(sizeof kTargets / sizeof kTargets[0] == 55);

// The HRESULT is dropped here and in the two helpers below; callers test the returned pointer
// instead.
ComPtr<IKSMatrix> MatrixOf(IKSDataset* ds, LONG code) {
  ComPtr<IKSMatrix> m;
  ds->GetMatrix(code, m.Put());
  return m;
}
// Accepts a null matrix, as VectorOf accepts a null variable, so lookups can be chained and a gap
// anywhere simply gives null at the end.
ComPtr<IKSVariable> VariableOf(IKSMatrix* m, LONG code) {
  ComPtr<IKSVariable> v;
  if (m) m->GetVariable(code, v.Put());
  return v;
}
ComPtr<IKSMatrix> VectorOf(IKSVariable* v) {
  ComPtr<IKSMatrix> m;
  if (v) v->GetVectorMatrix(m.Put());
  return m;
}

// Every variable that the conversion reads, read once before anything is
// written: a damaged stream throws here, while the dataset is untouched.
// Returns the largest number of records held by an old card variable.
// Reads every variable the conversion reads. The most records any variable
// holds, and how many characters of the value texts were replaced (each
// variable counted once).
struct FileCheck {
  // Taken from the variables of matrix 1 only, since it is compared with the number of cards;
  // nested matrices and matrix 10 do not count towards it.
  std::size_t most = 0;
  std::size_t replaced = 0;
};

FileCheck CheckWholeFile(const KsdFile& file) {
  KsdVariable var, inner;
  FileCheck check;
  // Variables 27, 28 and 37 may refer to the same nested matrix, which is then read more than
  // once; the (matrix, code) key keeps its replaced characters from being added twice.
  std::set<std::pair<LONG, LONG>> counted;
  auto count = [&](const KsdVariable& v) {
    if (counted.insert({v.matrix, v.code}).second) check.replaced += v.replacedCharacters;
  };
  // Runs to 56, one past the table, because the second doctor's speciality is read from variable
  // 56 while row 55 is converted.
  for (LONG c = 1; c <= 56; ++c) {
    ReadKsdVariable(file, 1, c, var, nullptr);
    check.most = std::max(check.most, var.cells.size());
    count(var);
    // The three rows marked vectorConversion, under the same type and matrix test that
    // VectorConversion applies. Marking another row there means adding its code here, or its
    // nested matrix would first be read after writing has begun.
    if ((c == 27 || c == 28 || c == 37) && var.type == KSD_TYPE_LIST && var.vectorMatrix > 0) {
      for (LONG k = 1; k <= 3; ++k) {
        ReadKsdVariable(file, var.vectorMatrix, k, inner, nullptr);
        count(inner);
      }
    }
  }
  // The variables that Population reads, with the same range of codes.
  for (LONG k = 1; k <= 24; ++k) {
    ReadKsdVariable(file, 10, k, var, nullptr);
    count(var);
  }
  return check;
}

// Holds references to the file and the host and a plain pointer to the dataset, so all three must
// outlive it. Meant for a single Run: a second one would add every record again.
class Converter {
 public:
  Converter(const KsdFile& file, IKSDataset* ds, KsdConvertHost& host, com::DATE now, std::size_t replaced)
      : file_(file), ds_(ds), host_(host), now_(now), n_(file.cards()), replaced_(replaced) {}

  KsdResult Run();

 private:
  void ConvertCards(const Target& t, const KsdVariable& var, IKSVariable* target);
  void CorrectBirthDate(VARIANT& v);
  void GroupSteps(const Target& t, IKSVariable* link, IKSMatrix* vector);
  bool RecordHasData(IKSRecord* rec, const std::vector<LONG>& codes);
  void VectorConversion(const Target& t, const KsdVariable& var);
  void Population();

  const KsdFile& file_;
  IKSDataset* ds_;
  KsdConvertHost& host_;
  com::DATE now_;
  // Number of cards. It also serves as the offset of the second doctor records, which follow the
  // first n_ in their matrix.
  LONG n_;
  std::size_t replaced_;  // characters of the value texts replaced by U+FFFD
  // Matrix 1 and the vector matrix of its variable 25. m2_ may be null, in which case the lookups
  // through it give null and the linked rows write nothing.
  ComPtr<IKSMatrix> m1_, m2_;
  ComPtr<IKSVariable> regDate_, deregDate_;
  // Speciality of the second doctor, read just before row 55 is converted so that ConvertCards can
  // store both values together.
  KsdVariable doctor56_;
  // The birth-date correction (old variable 11).
  bool asked_ = false, correcting_ = true;
};

KsdResult Converter::Run() {
  m1_ = MatrixOf(ds_, MATRIX_PATIENTS);
  if (!m1_) {
    host_.ShowError(kReadError);
    return KsdResult::Failed;
  }
  ComPtr<IKSVariable> var25 = VariableOf(m1_.Get(), 25);
  {
    DateParts p;
    PartsFromDate(now_, &p);
    char buf[96];
    // For 5 March 2024, 14:07 and 120 cards this gives "05/03/24 14.07 (120)".
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d.%02d (%ld)", p.day, p.month, p.year % 100, p.hour, p.minute,
                  static_cast<long>(n_));
    std::u16string note = u"Конвертация: " + Ascii(buf);
    if (replaced_ > 0)
      note += u"; недопустимых знаков в текстах заменено: " + Ascii(std::to_string(replaced_));
    if (var25) var25->SetComment(ks_client::Bstr(note));
  }
  m2_ = VectorOf(var25.Get());
  if (m2_) m2_->ResetFlags(MF_FULL_LOADING);
  regDate_ = VariableOf(m1_.Get(), 4);
  deregDate_ = VariableOf(m1_.Get(), 19);

  host_.Status(u"Конвертация...");
  host_.SetRange(0, 55);

  KsdVariable var;
  for (const Target& t : kTargets) {
    // Abort is noticed between rows only, and the rows already written stay in the dataset.
    if (host_.Aborted()) return KsdResult::Aborted;
    host_.Step();
    // A linked row takes two hops: the link variable in matrix 2, then the vector matrix behind
    // it, where t.variable is looked up. An unlinked row looks straight into matrix 1.
    ComPtr<IKSVariable> link = t.link ? VariableOf(m2_.Get(), t.link) : nullptr;
    ComPtr<IKSMatrix> vector = VectorOf(link.Get());
    ComPtr<IKSVariable> target;
    if (t.variable) target = t.link ? VariableOf(vector.Get(), t.variable) : VariableOf(m1_.Get(), t.variable);

    // Row 45 hands its target to the reader as well; ConvertCards later looks up the texts of the
    // list elements in that same target.
    ReadKsdVariable(file_, 1, t.old, var, t.old == 45 ? target.Get() : nullptr);
    host_.Status(var.name);

    // Records come first, because the values below are written by record number.
    switch (t.records) {
      case Records::Cards:
        for (LONG i = 0; i < n_; ++i) m1_->AddNewRecord();
        break;
      case Records::DynamicsAndVector:
        if (m2_)
          for (LONG i = 0; i < n_; ++i) m2_->AddNewRecord();
        [[fallthrough]];
      case Records::Vector:
      // Same step as for Vector, but row 46 has already created n_ records in this matrix, so
      // these become n_ + 1 to 2 * n_.
      case Records::SecondDoctor:
        if (vector)
          for (LONG i = 0; i < n_; ++i) vector->AddNewRecord();
        break;
      case Records::None:
        break;
    }
    if (t.old == 55) ReadKsdVariable(file_, 1, 56, doctor56_, VariableOf(vector.Get(), 3).Get());

    if (t.vectorConversion) {
      VectorConversion(t, var);
    } else if (target) {
      // Name variables are written with VT_SELECT switched off, and the flag is put back as soon
      // as the cards are done.
      const bool name = t.old == 7 || t.old == 8 || t.old == 9;
      LONG type = 0;
      if (name) {
        target->GetType(&type);
        target->SetType(type & ~LONG(VT_SELECT));
      }
      ConvertCards(t, var, target.Get());
      if (name) {
        target->GetType(&type);
        target->SetType(type | VT_SELECT);
      }
    }
    // Comes after the values, since cleanup judges a record by what has been stored in it.
    if (t.closes) GroupSteps(t, link.Get(), vector.Get());
  }

  // The observation year of each card's yearly record, and the card's link to it.
  ComPtr<IKSVariable> year = VariableOf(m2_.Get(), 1);
  for (LONG i = 1; i <= n_; ++i) {
    _variant_t d;
    // Variable 4 was filled by row 3. A card with no date there gets no year but is still linked
    // below.
    if (regDate_ && regDate_->GetData(i, &d) == S_OK && !IsEmpty(d)) {
      _variant_t asDate;
      DateParts p;
      if (VariantChangeType(&asDate, &d, 0, VT_DATE) == S_OK && PartsFromDate(asDate.date, &p) && year)
        year->AddData(i, _variant_t(LONG(p.year), VT_I4));
    }
    // Record i of matrix 2 was created for card i, so the card number is also the link value.
    if (var25) var25->AddData(i, _variant_t(i, VT_I4));
  }
  if (var25) var25->UpdateBackLink();
  if (m2_) m2_->ResetFlags(MF_UNIQUE_RECORD | MF_FULL_LOADING);

  Population();
  return KsdResult::Converted;
}

// Takes a VT_I4 day number and normally leaves a text such as "12.05.1931" in its place, which
// ConvertCards then stores by value. Past dates are rewritten as text too, not just the corrected
// ones.
void Converter::CorrectBirthDate(VARIANT& v) {
  // v holds a whole day number.
  DateParts p;
  // Once the user has answered no, later birth dates are left as day numbers as well; those
  // handled before the question are already text.
  if (!correcting_ || !PartsFromDate(static_cast<com::DATE>(v.lVal), &p)) return;
  DateParts today;
  PartsFromDate(now_, &today);
  // Compares years only: in 2024 a date in 2031 is moved to 1931, while a later day of 2024 stays.
  if (p.year > today.year) {
    // The question is put once per conversion, at the first such date, and the answer holds for
    // the cards that follow.
    if (!asked_) {
      asked_ = true;
      correcting_ = host_.AskYesNo(
          u"При загрузке обнаружена дата рождения пациента, превышающая текущую. Возможная причина: год 'xx' "
          u"представлен как '20xx'. Исправлять подобные даты рождения на '19xx' ?");
      if (!correcting_) return;  // this date stays as it is, as a day number
    }
    p.year -= 100;
    // Happens only when the year is a multiple of 400: 29.02.2400 would become 29.02.2300, which
    // does not exist, so 28.02.2300 is used.
    if (!IsValidCalendarDate(p.year, p.month, p.day)) p.day = 28;  // 29 February of a year that has none
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", p.day, p.month, p.year);
  VariantClear(&v);
  _variant_t text = ks_client::Text(Ascii(buf));
  VariantCopy(&v, &text);
}

// Copies one old variable to all cards. Texts go in through AddDataByValue and other values
// through AddData; for row 55 the record number is n_ + i instead of i.
void Converter::ConvertCards(const Target& t, const KsdVariable& var, IKSVariable* target) {
  ComPtr<IKSVariable> doctorSpeciality;
  // Variable 3 of the vector matrix behind link 2, next to the doctor that row 55 writes.
  if (t.old == 55) doctorSpeciality = VariableOf(VectorOf(VariableOf(m2_.Get(), 2).Get()).Get(), 3);
  for (LONG i = 1; i <= n_; ++i) {
    _variant_t v;
    var.GetCellValue(i, &v, true);
    // Real values are taken as date serials and reduced to a whole day number, except where the
    // number turns out to be a year.
    if (var.type == KSD_TYPE_REAL && !IsEmpty(v)) {
      _variant_t date, whole;
      date.vt = VT_DATE;
      date.date = v.vt == VT_R8 ? v.dblVal : 0;
      if (VariantChangeType(&whole, &date, 0, VT_I4) != S_OK) continue;  // no day number: left out
      v = whole;
      // These variables may hold a two-digit year: 87 becomes the text "1987". Numbers from 100 up
      // stay numeric and go through AddData.
      if ((t.old == 18 || t.old == 19 || t.old == 42) && v.lVal < 100) {
        v = ks_client::Text(Ascii(std::to_string(1900 + v.lVal)));
      } else if (t.old == 11) {
        CorrectBirthDate(v);
      }
    }
    if (v.vt == VT_BSTR) {
      std::u16string text(BstrView(v.bstrVal));
      if (t.old == 20 && text == u"НТГ (нарушенная толерантность к глюкозе)") text = u"НТГ";
      // Applies to the same three variables for which Run switches VT_SELECT off.
      if (t.old == 7 || t.old == 8 || t.old == 9) text = CapitalizeName(text);
      _variant_t arg = ks_client::Text(text);
      if (t.old == 55) {
        target->AddDataByValue(n_ + i, arg);
        _variant_t speciality;
        doctor56_.GetCellValue(i, &speciality, false);
        if (doctorSpeciality && !IsEmpty(speciality)) doctorSpeciality->AddDataByValue(n_ + i, speciality);
      } else {
        target->AddDataByValue(i, arg);
      }
    } else if (t.old == 55) {
      // The second doctor record is new and empty: nothing to clear.
      if (!IsEmpty(v)) target->AddData(n_ + i, v);
    } else if (IsEmpty(v)) {
      // An empty old cell clears the field rather than leaving whatever the new record holds.
      target->DataClear(i);
    } else if (v.vt == VT_ARRAY) {
      const LONG count = static_cast<LONG>(SafeArrayCount(v.parray));
      for (LONG k = 0; k < count; ++k) {
        _variant_t element;
        SafeArrayGetElement(v.parray, &k, &element);
        if (IsEmpty(element)) continue;
        // The element is a code, not a text: it is looked up in the target's own values and added
        // by value. Codes that have no text there are dropped.
        if (t.old == 45) {
          _variant_t text;
          if (target->GetValue(element.lVal, &text) == S_OK && !IsEmpty(text)) target->AddDataByValue(i, text);
        } else {
          target->AddData(i, element);
        }
      }
    } else {
      target->AddData(i, v);
    }
  }
}

// True at the first of the given variables that holds a value; an empty list of codes gives false.
bool Converter::RecordHasData(IKSRecord* rec, const std::vector<LONG>& codes) {
  for (LONG code : codes) {
    _variant_t v;
    if (rec->GetData(code, &v) == S_OK && !IsEmpty(v)) return true;
  }
  return false;
}

// Finishes a group: puts the date into variable 1 of each card's record, links the card to that
// record and, if asked, removes links to records without data. With 120 cards, card 5 is linked to
// record 5, and on row 55 to record 125.
void Converter::GroupSteps(const Target& t, IKSVariable* link, IKSMatrix* vector) {
  if (!link || !vector) return;
  ComPtr<IKSVariable> date = VariableOf(vector, 1);
  const bool second = t.old == 55;
  for (LONG i = 1; i <= n_; ++i) {
    const LONG record = second ? n_ + i : i;
    _variant_t d;
    // The first records carry the date from variable 4; the second doctor's carry the one from
    // variable 19.
    IKSVariable* from = second ? deregDate_.Get() : regDate_.Get();
    if (date && from && from->GetData(i, &d) == S_OK && !IsEmpty(d)) date->AddData(record, d);
    link->AddData(i, _variant_t(record, VT_I4));
  }
  if (!t.cleanup) return;
  vector->ResetFlags(MF_UNIQUE_RECORD);
  vector->SetFlags(MF_UNIQUE_RECORD);

  std::vector<LONG> codes;
  LONG variables = 0;
  vector->GetVariablesCount(&variables);
  if (variables >= 2) {
    ComPtr<IKSVariable> v;
    for (HRESULT hr = vector->GetFirstVariable(v.Put()); hr == S_OK && v; hr = vector->GetNextVariable(v.Put())) {
      LONG code = 0;
      v->GetCode(&code);
      // Code 1 is the date that was just written; counting it would make an otherwise empty record
      // look used.
      if (code >= 2) codes.push_back(code);
    }
  }
  // Only references to records without data are dropped; walking from the
  // last keeps the positions of those still to be looked at.
  for (LONG i = 1; i <= n_; ++i) {
    LONG count = 0;
    link->GetDataCount(i, &count);
    for (LONG j = count; j >= 1; --j) {
      ComPtr<IKSRecord> rec;
      // A reference whose record cannot be fetched is left alone.
      if (link->GetVectorRecord(i, j, rec.Put()) != S_OK || !rec) continue;
      if (!RecordHasData(rec.Get(), codes)) link->RemoveDataByIndex(i, j);
    }
  }
}

// Each old cell holds a list of record numbers in a nested matrix. For each number a new record is
// built, with the card's date in variable 1 and the old variables 1 to 3 in variables 2 to 4, and
// is then attached to the card through the link.
void Converter::VectorConversion(const Target& t, const KsdVariable& var) {
  if (var.type != KSD_TYPE_LIST || var.vectorMatrix <= 0) return;
  ComPtr<IKSVariable> link = VariableOf(m2_.Get(), t.link);
  ComPtr<IKSMatrix> vector = VectorOf(link.Get());
  if (!link || !vector) return;
  KsdVariable old[3];
  for (LONG k = 1; k <= 3; ++k) {
    // Old variable k goes to new variable k + 1, hence 3 for the second one.
    ComPtr<IKSVariable> target = k == 2 ? VariableOf(vector.Get(), 3) : nullptr;
    ReadKsdVariable(file_, var.vectorMatrix, k, old[k - 1], target.Get());
  }
  for (LONG i = 1; i <= n_; ++i) {
    _variant_t date;
    if (regDate_) regDate_->GetData(i, &date);
    // The number of cards is checked against the longest variable only, so this one may end
    // sooner.
    if (static_cast<std::size_t>(i) > var.cells.size()) break;
    for (double ref : var.cells[static_cast<std::size_t>(i) - 1].list) {
      // The reference is stored as a double; converting one outside the LONG range would be
      // undefined. Zero, negative, oversized and NaN values become 0, which still produces a
      // record, but with the date alone.
      const LONG r = ref > 0 && ref < 2147483648.0 ? static_cast<LONG>(ref) : 0;
      // A fresh record per reference: a stored record remembers where it
      // went, and the next entry must not be written over it.
      ComPtr<IKSRecord> rec;
      if (vector->CreateRecord(rec.Put()) != S_OK || !rec) return;
      rec->SetData(1, date);
      for (LONG k = 1; k <= 3; ++k) {
        const KsdVariable& o = old[k - 1];
        _variant_t v;
        if (r > 0) o.GetCellValue(r, &v, k == 3 && o.name == u"Доза за сутки");
        // The third field of row 37 is a year and is stored as text: 95 becomes "1995" and 2003
        // stays "2003". If the value cannot be turned into a whole number, the field is not set.
        if (t.old == 37 && k == 3 && !IsEmpty(v) && o.BaseType() != 0) {
          _variant_t whole;
          if (VariantChangeType(&whole, &v, 0, VT_I4) == S_OK) {
            LONG y = whole.lVal < 100 ? whole.lVal + 1900 : whole.lVal;
            v = ks_client::Text(Ascii(std::to_string(y)));
            rec->SetDataByValue(k + 1, v);
          }
          continue;
        }
        if (IsEmpty(v)) {
          rec->DataClear(k + 1);
        } else if (v.vt == VT_BSTR && o.BaseType() == 0) {
          std::u16string text(BstrView(v.bstrVal));
          // Three generations of the drug group share one entry in the new register, so the
          // distinction is not carried over.
          if (text == u"Сульфаниламиды 1-ой генерации" || text == u"Сульфаниламиды 2-ой генерации" ||
              text == u"Сульфаниламиды 3-ей генерации")
            text = u"Сульфаниламиды";
          rec->SetDataByValue(k + 1, ks_client::Text(text));
        } else {
          rec->SetData(k + 1, v);
        }
      }
      link->SetVectorRecord(i, rec.Get());
    }
  }
}

// Gathers the first cell of each of the 24 variables of old matrix 10 into a single record.
// Without the population matrix the step is skipped and the conversion still counts as done.
void Converter::Population() {
  ComPtr<IKSMatrix> m100 = MatrixOf(ds_, MATRIX_POPULATION);
  if (!m100) return;
  ComPtr<IKSRecord> rec;
  if (m100->CreateRecord(rec.Put()) != S_OK || !rec) return;
  KsdVariable var;
  for (LONG k = 1; k <= 24; ++k) {
    ReadKsdVariable(file_, 10, k, var, nullptr);
    _variant_t v;
    var.GetCellValue(1, &v, k != 1);
    if (k == 1) rec->SetDataByValue(1, v);
    else rec->SetData(3 * k - 4, v);
  }
  m100->SetRecord(1, rec.Get());
}

}  // namespace

// Lowers everything except the first letter, then raises the letter after the first dot, so
// "ИВАНОВ" gives "Иванов" and "и.п." gives "И.п." with its second initial raised to "И.П.". An
// empty name stays empty, and a dot at the very end changes nothing.
std::u16string CapitalizeName(std::u16string_view name) {
  std::u16string out(name);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? text::Cp1251Upper(out[i]) : text::Cp1251Lower(out[i]);
  const std::size_t dot = out.find(u'.');
  if (dot != std::u16string::npos && dot + 1 < out.size()) out[dot + 1] = text::Cp1251Upper(out[dot + 1]);
  return out;
}

// Failures are shown through the host before Failed is returned, so the caller need not report
// them again. Problems found by the checks leave the dataset untouched; an exception or an abort
// during Run leaves it partly filled, as nothing is rolled back here.
KsdResult ConvertKsdRegister(const std::string& utf8Path, IKSDataset* dataset, KsdConvertHost& host, com::DATE now) {
  KsdFile file;
  try {
    HRESULT hr = file.Open(utf8Path);
    if (FAILED(hr)) {
      host.ShowError(kReadError);
      return KsdResult::Failed;
    }
    const FileCheck check = CheckWholeFile(file);
    // Keeps a wrong card count from creating masses of empty records: 500 cards with at most 300
    // records in any card variable is rejected.
    if (static_cast<std::size_t>(file.cards()) > check.most) {
      throw KsdFormatError(u"$matrices", u"число карт больше, чем записей в файле");
    }
    if (!dataset) {
      host.ShowError(kReadError);
      return KsdResult::Failed;
    }
    Converter converter(file, dataset, host, now, check.replaced);
    return converter.Run();
  } catch (const KsdFormatError& e) {
    // Only a format error adds its own text below the general message, since it can name what is
    // damaged.
    host.ShowError(std::u16string(kReadError) + u"\n" + e.Text());
    return KsdResult::Failed;
  } catch (const _com_error&) {
    host.ShowError(kReadError);
    return KsdResult::Failed;
  } catch (const std::bad_alloc&) {
    host.ShowError(kReadError);
    return KsdResult::Failed;
  }
}

}  // namespace import_export
