/*
 * Gives the schema tests a throwaway data server session, datasets made in it, and readers that
 * turn their contents into plain values or text. The fixture points TMPDIR into its own scratch
 * directory before it creates the session, and undoes both after the test. Datasets belong to that
 * session, while a reloaded copy lives in a further session that the fixture holds. The small
 * readers hand failure on: a matrix that cannot be had is null, and the variable reader and the
 * record counter accept that null. The dump walks a register matrix by matrix and marks an
 * unreadable cell or partition member in the text instead of stopping.
 */
#include "server_support.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "com/safearray.h"
#include "com/unknown.h"
#include "schema/register_codes.h"
#include "session/session.h"
#include "text/text.h"

namespace schema_test {

using namespace RegisterCodes;

std::u16string U16(const std::string& utf8) { return text::Utf8ToUtf16(utf8); }
std::string U8(std::u16string_view s) { return text::Utf16ToUtf8(s); }

// The result code goes through unsigned with eight hex digits, so E_FAIL reads 0x80004005 and not
// a negative number. An empty list gives an empty text.
std::string Describe(const schema::Incidents& incidents) {
  std::ostringstream out;
  for (const schema::Incident& i : incidents) {
    char hr[16];
    std::snprintf(hr, sizeof hr, "0x%08X", static_cast<unsigned>(i.result));
    out << i.what << " m" << i.matrix << " c" << i.code << " d" << i.detail << " hr=" << hr << "\n";
  }
  return out.str();
}

namespace {

// The cast matters for words with the top bit set: -1 prints as 0xFFFFFFFF. There is no padding,
// so 0 prints as 0x0.
std::string Hex(LONG v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
  return buf;
}

// A quoted text: ASCII and Cyrillic as UTF-8, everything else (and the
// quote and backslash) escaped, so that look-alike letters stay apart.
std::string Quote(std::u16string_view s) {
  std::string out = "\"";
  for (char16_t c : s) {
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if ((c >= 0x20 && c < 0x7F) || (c >= 0x0400 && c <= 0x04FF)) {
      out += U8(std::u16string_view(&c, 1));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

std::string Quote(BSTR b) { return Quote(BstrView(b)); }

// Doubles and dates go through to_chars, which ignores the locale and writes the shortest text
// that reads back as the same number, so 0.1 stays 0.1 and dumps compare exactly. A type without a
// case here shows as its type word, for example vt0xB for VT_BOOL, and so is still seen in a
// comparison.
std::string Scalar(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      return "empty";
    case VT_I4:
      return std::to_string(v.lVal);
    case VT_R8:
    case VT_DATE: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.vt == VT_R8 ? v.dblVal : v.date);
      // to_chars writes no terminating null, so the text has to end at r.ptr.
      return (v.vt == VT_DATE ? "date:" : "") + std::string(buf, r.ptr);
    }
    case VT_BSTR:
      return Quote(v.bstrVal);
    default:
      return "vt" + Hex(v.vt);
  }
}

std::string Value(const VARIANT& v) {
  if (!(v.vt & VT_ARRAY)) return Scalar(v);
  std::string out = "[";
  // If neither bound can be read, these start values give an empty range and the result is []. An
  // element that cannot be read ends the list early: a failure at the second element of an array
  // that starts with 1 gives [1?].
  LONG low = 0, high = -1;
  SafeArrayGetLBound(v.parray, 1, &low);
  SafeArrayGetUBound(v.parray, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    _variant_t e;
    if (SafeArrayGetElement(v.parray, &i, &e) != S_OK) return out + "?]";
    out += (i == low ? "" : ",") + Scalar(e);
  }
  return out + "]";
}

LONG MatrixCodeOf(IKSMatrix* m) {
  LONG c = 0;
  m->GetCode(&c);
  return c;
}

void DumpVariable(IKSVariable* v, std::ostream& out) {
  LONG code = 0, type = 0, flags = 0;
  v->GetCode(&code);
  v->GetType(&type);
  v->GetFlags(&flags);
  _bstr_t name, formula;
  v->GetName(name.GetAddress());
  v->GetFormula(formula.GetAddress());
  out << "  variable " << code << " type=" << Hex(type) << " flags=" << Hex(flags & ~0xFF) << " "
      << Quote(name.GetBSTR()) << "\n";
  if (formula.length() > 0) out << "    formula " << Quote(formula.GetBSTR()) << "\n";
  // Only a variable with a dictionary goes on from here. The count is the server's own figure and
  // the values are enumerated separately, so a disagreement between the two shows in the dump.
  if (!(type & VT_SELECT)) return;
  LONG count = 0;
  v->GetValuesCount(&count);
  out << "    values " << count << "\n";
  LONG valueCode = 0;
  _variant_t value;
  _bstr_t valueFormula;
  for (HRESULT hr = v->GetFirstValue(&valueCode, value.GetAddress(), valueFormula.GetAddress()); hr == S_OK;
       hr = v->GetNextValue(&valueCode, value.GetAddress(), valueFormula.GetAddress())) {
    LONG valueFlags = 0;
    v->GetValuesFlags(valueCode, &valueFlags);
    out << "    value " << valueCode << " flags=" << Hex(valueFlags) << " " << Scalar(value);
    if (valueFormula.length() > 0) out << " formula " << Quote(valueFormula.GetBSTR());
    out << "\n";
  }
}

void DumpPartition(IKSPartition* p, std::ostream& out) {
  LONG code = 0, flags = 0, objects = 0;
  p->GetCode(&code);
  p->GetFlags(&flags);
  _bstr_t name;
  p->GetName(name.GetAddress());
  p->GetObjectsCount(&objects);
  // The data server keeps the bits of its stored layout (0x10000000,
  // 0x20000000) in the word and sets them when it saves.
  out << "  partition " << code << " flags=" << Hex(flags & ~0x30000000) << " " << Quote(name.GetBSTR()) << "\n";
  // Objects are numbered from 1 up to and including the count. One that cannot be had is written
  // as missing and the walk goes on, so the position of the gap is visible.
  for (LONG i = 1; i <= objects; ++i) {
    ComPtr<IUnknown> object;
    if (p->GetObject(i, object.Put()) != S_OK || !object) {
      out << "    object " << i << " missing\n";
      continue;
    }
    ComPtr<IKSVariable> v;
    ComPtr<IKSPartition> sub;
    // A partition keeps variables and nested partitions in one list, and QueryInterface tells them
    // apart. A nested partition is written by its code only, without descending into it.
    if (object->QueryInterface(IID_IKSVariable, reinterpret_cast<void**>(v.Put())) == S_OK && v) {
      LONG vcode = 0, vflags = 0;
      v->GetCode(&vcode);
      // These flags belong to the variable's place in this partition, so the partition is asked
      // for them. The variable's own flags are written by DumpVariable.
      p->GetVariablesFlags(vcode, &vflags);
      out << "    member " << vcode;
      if (vflags) out << " flags=" << Hex(vflags);
      LONG attached = 0;
      if (p->GetAttachPartitionsCount(vcode, &attached) == S_OK)
        for (LONG a = 1; a <= attached; ++a) {
          ComPtr<IKSPartition> ap;
          if (p->GetAttachPartition(vcode, a, ap.Put()) != S_OK || !ap) {
            out << " attach?";
            continue;
          }
          ComPtr<IKSMatrix> am;
          ap->GetParent(am.Put());
          LONG apCode = 0;
          ap->GetCode(&apCode);
          // The matrix is named as well because partition codes repeat between matrices: partition
          // 2 of matrix 2 reads attach=m2.p2, while matrix 1 has a partition 2 of its own.
          out << " attach=m" << (am ? MatrixCodeOf(am) : 0) << ".p" << apCode;
        }
      out << "\n";
    } else if (object->QueryInterface(IID_IKSPartition, reinterpret_cast<void**>(sub.Put())) == S_OK && sub) {
      LONG scode = 0;
      sub->GetCode(&scode);
      out << "    sub " << scode << "\n";
    }
  }
  LONG outside = 0;
  if (p->GetOutsideVariablesCount(&outside) == S_OK && outside > 0) out << "    outside " << outside << "\n";
}

void DumpRecords(IKSMatrix* m, std::ostream& out) {
  LONG records = 0;
  m->GetRecordsCount(&records);
  // The variables are chosen once, before the records are walked, and the vector keeps its own
  // references while v moves on. The cells of each record therefore follow the same variable
  // order.
  std::vector<ComPtr<IKSVariable>> stored;
  ComPtr<IKSVariable> v;
  for (HRESULT hr = m->GetFirstVariable(v.Put()); hr == S_OK && v; hr = m->GetNextVariable(v.Put())) {
    LONG type = 0;
    v->GetType(&type);
    if (!(type & (VT_FUNCTION | VT_BACKLINK))) stored.push_back(v);
  }
  for (LONG r = 1; r <= records; ++r) {
    out << "  record " << r << ":";
    for (const ComPtr<IKSVariable>& sv : stored) {
      _variant_t data;
      LONG code = 0;
      sv->GetCode(&code);
      // A failed read is written as "5=?" for variable 5, whereas an empty cell is left out below,
      // so the two stay distinct. A record without data still gets its line, which keeps the
      // numbering complete.
      if (sv->GetData(r, data.GetAddress()) != S_OK) {
        out << " " << code << "=?";
        continue;
      }
      if (data.vt == VT_EMPTY) continue;
      out << " " << code << "=" << Value(data);
    }
    out << "\n";
  }
}

}  // namespace

std::string DumpRegister(IKSDataset* dataset) {
  std::ostringstream out;
  LONG count = 0;
  dataset->GetMatrixCount(&count);
  out << "matrices " << count << "\n";
  // In code order, whatever the enumeration order.
  std::map<LONG, ComPtr<IKSMatrix>> matrices;
  ComPtr<IKSMatrix> m;
  for (HRESULT hr = dataset->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = dataset->GetNextMatrix(m.Put()))
    matrices[MatrixCodeOf(m)] = m;
  for (auto& [code, matrix] : matrices) {
    LONG flags = 0, records = 0, variables = 0;
    matrix->GetFlags(&flags);
    matrix->GetRecordsCount(&records);
    matrix->GetVariablesCount(&variables);
    _bstr_t name;
    matrix->GetName(name.GetAddress());
    ComPtr<IKSVariable> link;
    // Matrix 2 of the standard register reads link=m1.v25 here. A matrix that hangs under no
    // variable gets no link part.
    matrix->GetLinkVariable(link.Put());
    out << "matrix " << code << " flags=" << Hex(flags) << " records=" << records << " variables=" << variables;
    if (link) {
      ComPtr<IKSMatrix> parent;
      link->GetParent(parent.Put());
      LONG linkCode = 0;
      link->GetCode(&linkCode);
      out << " link=m" << (parent ? MatrixCodeOf(parent) : 0) << ".v" << linkCode;
    }
    out << " " << Quote(name.GetBSTR()) << "\n";
    ComPtr<IKSVariable> v;
    for (HRESULT hr = matrix->GetFirstVariable(v.Put()); hr == S_OK && v; hr = matrix->GetNextVariable(v.Put()))
      DumpVariable(v, out);
    ComPtr<IKSPartition> p;
    for (HRESULT hr = matrix->GetFirstPartition(p.Put()); hr == S_OK && p; hr = matrix->GetNextPartition(p.Put()))
      DumpPartition(p, out);
    ComPtr<IKSContextManager> cm;
    if (matrix->GetContextManager(cm.Put()) == S_OK && cm) {
      LONG ccode = 0, cflags = 0;
      _bstr_t cname, cformula;
      for (HRESULT hr = cm->GetFirstContext(&ccode, cname.GetAddress(), cformula.GetAddress(), &cflags, nullptr);
           hr == S_OK;
           hr = cm->GetNextContext(&ccode, cname.GetAddress(), cformula.GetAddress(), &cflags, nullptr))
        out << "  context " << ccode << " flags=" << Hex(cflags & ~CMF_RECALCULATE) << " " << Quote(cname.GetBSTR())
            << " " << Quote(cformula.GetBSTR()) << "\n";
    }
    DumpRecords(matrix, out);
  }
  return out.str();
}

Territories SmallTerritories() {
  return Territories{{"Тверская область", "Республика Карелия", "Ханты-Мансийский автономный округ - Югра"},
                     {"Тверь", "Торжок", "Петрозаводск", "Сургут"},
                     {"Калининский район", "Сургутский район"}};
}

// Running numbers keep the texts of one list distinct, as the dictionary they are added to
// requires. A count of zero or less leaves its list empty.
Territories GeneratedTerritories(int subjects, int settlements, int districts) {
  Territories t;
  for (int i = 1; i <= subjects; ++i) t.subjects.push_back("Субъект " + std::to_string(i));
  for (int i = 1; i <= settlements; ++i) t.settlements.push_back("Населённый пункт " + std::to_string(i));
  for (int i = 1; i <= districts; ++i) t.districts.push_back("Район " + std::to_string(i));
  return t;
}

// The process id and the full test name keep the directories of parallel runs apart, and a
// leftover of the same name is cleared first. The temporary path is asked for before TMPDIR
// changes, because it is derived from that variable. canonical() needs an existing path and so
// follows the creation. A fixture that overrides this has to call it before NewDataset, which
// needs session_.
void SchemaServerTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = fs::temp_directory_path() /
         ("schema_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "tmp");
  dir_ = fs::canonical(dir_);
  // An unset TMPDIR is kept as an empty text, and TearDown then unsets the variable again.
  oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  session_ = MakeObject<tessel::CKSSession>();
}

// The fixture gives up its sessions before it removes the directory with their files. The removal
// reports through an error code, so a failed cleanup neither throws nor fails the test.
void SchemaServerTest::TearDown() {
  others_.clear();
  session_ = nullptr;
  if (oldTmp_.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", oldTmp_.c_str(), 1);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// ASSERT macros work only in functions that return void, so the helpers with a result use EXPECT
// and return what they have after a failure.
ComPtr<IKSDataset> SchemaServerTest::NewDataset() {
  ComPtr<IKSDataset> d;
  EXPECT_EQ(session_->AddDataset(nullptr, d.Put()), S_OK);
  return d;
}

// The matrix and its variables carry the codes of the register's own territorial variables, so a
// list and the variable it is meant for share a code. The array below points into t and is used
// only during this call.
ComPtr<IKSDataset> SchemaServerTest::MakeHelpers(const Territories& t) {
  ComPtr<IKSDataset> helpers = NewDataset();
  LONG code = MATRIX_PATIENTS;
  ComPtr<IKSMatrix> m;
  EXPECT_EQ(helpers->AddMatrix(&code, nullptr, m.Put()), S_OK);
  const std::pair<LONG, const std::vector<std::string>*> dictionaries[] = {
      {PAT_FEDERAL_SUBJECT, &t.subjects}, {PAT_SETTLEMENT, &t.settlements}, {PAT_DISTRICT, &t.districts}};
  for (auto [vcode, texts] : dictionaries) {
    ComPtr<IKSVariable> v;
    LONG c = vcode;
    EXPECT_EQ(m->AddVariable(&c, VT_SELECT | VT_STRING, nullptr, v.Put()), S_OK);
    for (const std::string& text : *texts) {
      LONG valueCode = 0;
      EXPECT_EQ(v->AddValue(_variant_t(std::u16string_view(U16(text))), &valueCode), S_OK) << text;
    }
  }
  return helpers;
}

// The order is fixed: the computed indicators are formulas over variables that the first step
// creates. Incidents are not judged here, so a caller that passes no pointers hears nothing of
// them.
ComPtr<IKSDataset> SchemaServerTest::NewRegister(schema::Incidents* build, schema::Incidents* computed) {
  ComPtr<IKSDataset> helpers = MakeHelpers(SmallTerritories());
  ComPtr<IKSDataset> d = NewDataset();
  schema::Incidents b = schema::BuildStandardSchema(d, helpers, nullptr);
  schema::Incidents c = schema::DefineComputedIndicators(d);
  if (build) *build = std::move(b);
  if (computed) *computed = std::move(c);
  return d;
}

// The new session is stored in others_ so that it outlives this call and lasts until TearDown. The
// file lies in the scratch directory and goes with it.
ComPtr<IKSDataset> SchemaServerTest::SaveAndLoad(IKSDataset* dataset, const std::string& name) {
  _bstr_t file(U16(Path(name).string()));
  EXPECT_EQ(dataset->Save(file.GetBSTR()), S_OK);
  // Another session: a session refuses a file that one of its datasets has.
  others_.push_back(MakeObject<tessel::CKSSession>());
  ComPtr<IKSDataset> loaded;
  EXPECT_EQ(others_.back()->AddDataset(nullptr, loaded.Put()), S_OK);
  EXPECT_EQ(loaded->Load(file.GetBSTR()), S_OK);
  return loaded;
}

ComPtr<IKSMatrix> Matrix(IKSDataset* dataset, LONG code) {
  ComPtr<IKSMatrix> m;
  EXPECT_EQ(dataset->GetMatrix(code, m.Put()), S_OK) << "matrix " << code;
  return m;
}

ComPtr<IKSVariable> Variable(IKSMatrix* matrix, LONG code) {
  ComPtr<IKSVariable> v;
  // A null matrix from Matrix() has already been reported there, so it is passed on without a
  // second failure.
  if (!matrix) return v;
  EXPECT_EQ(matrix->GetVariable(code, v.Put()), S_OK) << "variable " << code;
  return v;
}

ComPtr<IKSVariable> Variable(IKSDataset* dataset, LONG matrix, LONG code) {
  // The temporary smart pointer lives until the full expression ends, so the raw pointer holds for
  // the whole call.
  return Variable(Matrix(dataset, matrix).Get(), code);
}

LONG Records(IKSMatrix* matrix) {
  // No real count is -1, so a failed read does not pass for an empty matrix.
  LONG n = -1;
  if (matrix) EXPECT_EQ(matrix->GetRecordsCount(&n), S_OK);
  return n;
}

LONG Records(IKSDataset* dataset, LONG matrix) { return Records(Matrix(dataset, matrix).Get()); }

LONG CodeOf(IKSVariable* variable, const std::string& text) {
  LONG code = 0;
  if (variable) EXPECT_EQ(variable->FindValue(_variant_t(std::u16string_view(U16(text))), &code), S_OK) << text;
  return code;
}

// Sends the smallest computation through the server: 20 goes into variable 1 of a single record,
// variable 2 gets the formula, and 20 + 1 has to come back. The scratch dataset joins the session
// of anyDataset but leaves that dataset's own contents alone.
bool ComputedVariablesWork(IKSDataset* anyDataset, std::string* reason) {
  // A scratch matrix in a dataset of its own.
  ComPtr<IKSSession> session;
  anyDataset->GetParent(session.Put());
  ComPtr<IKSDataset> d;
  if (!session || session->AddDataset(nullptr, d.Put()) != S_OK || !d) {
    if (reason) *reason = "no scratch dataset";
    return false;
  }
  LONG code = 1;
  ComPtr<IKSMatrix> m;
  d->AddMatrix(&code, nullptr, m.Put());
  ComPtr<IKSVariable> a, f;
  LONG ca = 1, cf = 2;
  m->AddVariable(&ca, VT_LONG, nullptr, a.Put());
  m->AddVariable(&cf, VT_FUNCTION | VT_LONG, nullptr, f.Put());
  m->AddNewRecord();
  a->SetData(1, _variant_t(LONG(20)));
  const HRESULT set = f->SetFormula(_bstr_t(u"@1 + 1").GetBSTR());
  _variant_t result;
  // If the formula is refused, GetData is not called and E_FAIL takes its place, so the second
  // code in the reason is then not an answer of the server.
  const HRESULT get = set == S_OK ? f->GetData(1, result.GetAddress()) : E_FAIL;
  _variant_t as;
  // The result is converted before the comparison, so a server that answers with the double 21
  // passes too.
  const bool ok = set == S_OK && get == S_OK && VariantChangeType(&as, &result, 0, VT_I4) == S_OK && as.lVal == 21;
  if (!ok && reason) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "IKSVariable::SetFormula on a VT_FUNCTION variable gives 0x%08X, GetData 0x%08X",
                  static_cast<unsigned>(set), static_cast<unsigned>(get));
    *reason = buf;
  }
  return ok;
}

}  // namespace schema_test
