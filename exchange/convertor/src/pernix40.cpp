/*
 * Converts a compound-file register in two phases. Load walks the storages from the root down
 * through LoadMatrix and LoadVariable, decoding each stream with a Reader into a plain Document,
 * and a FormatError at any depth abandons the whole load. Import then replays that Document into a
 * dataset: matrix, records, variable, dictionary, cells, in that order, since cells need both
 * existing records and final dictionary codes. The two phases share nothing but the Document.
 */
#include "pernix40.h"

#include <cstdio>

#include "com/safearray.h"
#include "com/variant.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "storage/byte_reader.h"
#include "storage/storage.h"
#include "text/text.h"

namespace pernix40 {
namespace {

std::string Narrow(std::u16string_view s) { return text::Utf16ToUtf8(s); }

// One stream's bytes and where it lies in the file (for the messages).
struct Stream {
  std::vector<std::uint8_t> bytes;
  std::string where;
};

// The archive forms over one stream; a read past the end is a FormatError
// naming the stream and the byte.
class Reader : public storage::ByteReader<Reader> {
 public:
  // Keeps a pointer to the stream's name and works on its bytes in place, so the Stream must
  // outlive the Reader.
  explicit Reader(const Stream& s) : ByteReader(s.bytes.data(), s.bytes.size()), where_(&s.where) {}
  [[noreturn]] void Fail(const char* what) const {
    throw FormatError(*where_ + ": " + what + " (байт " + std::to_string(pos()) + ")");
  }
  [[noreturn]] void Short() const { Fail("данные кончаются внутри структуры"); }
  com::LONG Long() { return static_cast<com::LONG>(U32()); }
  // A count of items of at least itemBytes bytes each, which must fit.
  std::size_t Count(std::size_t itemBytes) {
    // 0xFFFF in the 16-bit count is an escape, so 65535 items or more need the 32-bit form. The
    // fit test comes before callers reserve memory or loop on the result.
    std::uint32_t n = U16();
    if (n == 0xFFFF) n = U32();
    if (!Fits(n, itemBytes)) Fail("число элементов больше, чем вмещают данные");
    return n;
  }
  std::u16string Text() {
    // One byte holds lengths up to 254; 0xFF escapes to a word, and 0xFFFF there to 32 bits. The
    // word 0xFFFE instead marks UTF-16 and the length starts over from one byte. So 0xFF, 0xFFFE,
    // 3 announces three UTF-16 units, that is six bytes.
    std::uint32_t length = U8();
    bool wide = false;
    if (length == 0xFF) {
      length = U16();
      if (length == 0xFFFE) {
        wide = true;
        length = U8();
        if (length == 0xFF) {
          length = U16();
          if (length == 0xFFFF) length = U32();
        }
      } else if (length == 0xFFFF) {
        length = U32();
      }
    }
    if (wide) {
      // The remaining bytes are halved rather than the length doubled: a length of 0x80000000
      // doubled in 32 bits would wrap to 0 and pass. The test must precede the allocation of the
      // string.
      if (length > left() / 2) Fail("текст выходит за конец данных");
      std::u16string s(length, u'\0');
      for (char16_t& c : s) c = U16();
      return s;
    }
    if (length > left()) Fail("текст выходит за конец данных");
    return text::Cp1251ToUtf16(Bytes(length));
  }

 private:
  const std::string* where_;
};

ComPtr<IStorage> OpenStorage(IStorage* parent, const char16_t* name, const std::string& where) {
  ComPtr<IStorage> s;
  // Structured storage requires exclusive sharing for elements opened inside a storage; the shared
  // mode is for the root file alone.
  if (FAILED(parent->OpenStorage(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, s.Put())) || !s)
    throw FormatError(where + ": нет хранилища \"" + Narrow(name) + "\"");
  return s;
}

Stream OpenStream(IStorage* parent, const char16_t* name, const std::string& where) {
  ComPtr<IStream> s;
  const std::string at = where + "/" + Narrow(name);
  if (FAILED(parent->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.Put())) || !s)
    throw FormatError(where + ": нет потока \"" + Narrow(name) + "\"");
  STATSTG st{};
  if (FAILED(s->Stat(&st, STATFLAG_NONAME))) throw FormatError(at + ": не читается");
  Stream out{std::vector<std::uint8_t>(static_cast<std::size_t>(st.cbSize)), at};  // bounded by the file
  std::vector<std::uint8_t>& bytes = out.bytes;
  std::size_t done = 0;
  while (done < bytes.size()) {
    com::ULONG got = 0;
    // Read takes a 32-bit size, so the stream is fetched in pieces of at most 16 MiB: 20 MiB takes
    // at least two calls. A short read just continues the loop, while a read of zero bytes is an
    // error, as it would otherwise loop forever.
    const com::ULONG want = static_cast<com::ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
    if (FAILED(s->Read(bytes.data() + done, want, &got)) || got == 0) throw FormatError(at + ": прочитан не полностью");
    done += got;
  }
  return out;
}

// The sub-storages of a storage, by name, in the order of the enumeration.
std::vector<std::u16string> SubStorages(IStorage* storage) {
  std::vector<std::u16string> names;
  ComPtr<IEnumSTATSTG> e;
  if (FAILED(storage->EnumElements(0, nullptr, 0, e.Put())) || !e) return names;
  STATSTG st{};
  while (e->Next(1, &st, nullptr) == S_OK) {
    if (st.type == STGTY_STORAGE && st.pwcsName) names.emplace_back(st.pwcsName);
    // The enumerator allocates each name for the caller, who frees it for streams as well as
    // storages. The name was copied into the list before this.
    CoTaskMemFree(st.pwcsName);
    st = {};
  }
  return names;
}

// Tries one layout of the value list; `trailing` tells whether a 32-bit word follows each value.
// The Reader is passed by value so that each attempt starts at the first byte, and `out` changes
// only on success, so a failed attempt leaves nothing behind.
bool ReadValues(Reader in, bool trailing, std::map<com::LONG, Value>& out) {
  try {
    // The smallest value is a 4-byte code and two empty texts of one byte each. The trailing word
    // is left out, which keeps the bound valid for both layouts.
    const std::size_t n = in.Count(4 + 1 + 1);
    std::map<com::LONG, Value> values;
    for (std::size_t i = 0; i < n; ++i) {
      Value v;
      v.code = in.Long();
      v.text = in.Text();
      v.formula = in.Text();
      if (trailing) in.U32();
      values[v.code] = std::move(v);
    }
    // A layout is taken only when it accounts for the whole stream: the
    // newer one can otherwise read older data by chance.
    if (!in.AtEnd()) return false;
    out = std::move(values);
    return true;
  } catch (const FormatError&) {
    return false;
  }
}

Variable LoadVariable(IStorage* storage, const std::string& where) {
  Variable v;
  {
    const Stream data = OpenStream(storage, u"Data", where);
    Reader in(data);
    v.name = in.Text();
    v.code = in.Long();
    v.type = in.U16();
    // This word and the next text are not kept, but must be consumed to reach the comment.
    in.U32();
    in.Text();
    v.comment = in.Text();
  }
  {
    ComPtr<IStorage> values = OpenStorage(storage, u"Values", where);
    const Stream list = OpenStream(values.Get(), u"Values", where + "/Values");
    if (!ReadValues(Reader(list), true, v.values) && !ReadValues(Reader(list), false, v.values))
      throw FormatError(where + "/Values/Values: не является списком значений ни в одном из форматов");
    // The data server numbers dictionary values from 1 and gives a value
    // asked for with a code below 1 the next free code instead; the cells
    // that hold the old code would then show another value. Such a file is
    // refused rather than imported with its values moved.
    if (v.type == kSingle || v.type == kMultiple) {
      for (const auto& [code, value] : v.values) {
        if (code >= 1) break;  // the map is ordered by code
        throw FormatError(where + "/Values/Values: значение \"" + Narrow(value.text) + "\" показателя \"" +
                          Narrow(v.name) + "\" имеет код " + std::to_string(code) +
                          ", а коды словаря начинаются с 1: файл нельзя импортировать, не изменив его "
                          "значений");
      }
    }
  }
  ComPtr<IStorage> cells = OpenStorage(storage, u"Cells", where);
  const Stream cellBytes = OpenStream(cells.Get(), u"Cells", where + "/Cells");
  Reader in(cellBytes);
  // Smallest cell per type, state byte included: 1+4 for a code, 1+2 for an empty code list, 1+8
  // for a number, 1+4+8 for a date. Other types also get 13, which matters little because they may
  // hold no cells at all.
  const std::size_t minBytes = v.type == kSingle ? 5 : v.type == kMultiple ? 3 : v.type == kNumber ? 9 : 13;
  const std::size_t n = in.Count(minBytes);
  if (n > 0 && (v.type < kSingle || v.type > kDate)) in.Fail("ячейки у показателя, тип которого не хранит ячеек");
  v.cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Cell c;
    // The payload follows even when the state is 0, so it is read regardless to keep the next cell
    // aligned; Import skips such cells.
    c.data = in.U8() != 0;
    switch (v.type) {
      case kSingle:
        c.code = in.Long();
        break;
      case kMultiple: {
        const std::size_t k = in.Count(4);
        c.codes.reserve(k);
        for (std::size_t j = 0; j < k; ++j) c.codes.push_back(in.Long());
        break;
      }
      case kNumber:
        c.number = in.F64();
        break;
      case kDate:
        in.U32();  // status, not consulted
        c.number = in.F64();
        break;
    }
    v.cells.push_back(std::move(c));
  }
  // Cells carry no type of their own, so leftover bytes are the sign that the count or the
  // variable's type does not match the stream.
  if (!in.AtEnd()) in.Fail("лишние байты после последней ячейки");
  return v;
}

Matrix LoadMatrix(IStorage* storage, const std::string& where, std::uint64_t fileSize) {
  Matrix m;
  com::LONG records = 0;
  {
    const Stream data = OpenStream(storage, u"Data", where);
    Reader in(data);
    m.name = in.Text();
    m.code = in.Long();
    m.comment = in.Text();
    records = in.Long();
  }
  ComPtr<IStorage> vars = OpenStorage(storage, u"Variables", where);
  for (const std::u16string& name : SubStorages(vars.Get())) {
    ComPtr<IStorage> vs = OpenStorage(vars.Get(), name.c_str(), where + "/Variables");
    Variable v = LoadVariable(vs.Get(), where + "/Variables/" + Narrow(name));
    // The test comes after loading, so even this variable must be well formed. A matrix holding
    // nothing else counts as having no variables.
    if (v.name == u"\x03" u"Contexts") continue;  // the matrix's own contexts: not imported
    const com::LONG code = v.code;
    m.variables[code] = std::move(v);
  }
  // Must precede the range check: a matrix without variables is accepted whatever count its header
  // gives.
  if (m.variables.empty()) records = 0;
  // Records are made for the header's count; each costs at least a byte of
  // a real file, so a count beyond the file's size is a lie.
  if (records < 0 || static_cast<std::uint64_t>(records) > fileSize)
    throw FormatError(where + "/Data: число записей " + std::to_string(records) + " не соответствует размеру файла");
  m.records = records;
  // Surplus cells are cut, so with 3 records and 4 cells the last is dropped. Import relies on
  // this, as it addresses a record for each stored cell. Shorter lists are not padded.
  for (auto& [code, v] : m.variables)
    if (v.cells.size() > static_cast<std::size_t>(records)) v.cells.resize(static_cast<std::size_t>(records));
  return m;
}

}  // namespace

Document Load(const std::string& path) {
  ComPtr<IStorage> root;
  if (FAILED(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put())) ||
      !root)
    throw FormatError(path);
  // Serves only as the upper bound for record counts. If the file cannot be reopened it stays 0,
  // and any positive count is then refused.
  std::uint64_t fileSize = 0;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
      std::fseek(f, 0, SEEK_END);
      fileSize = static_cast<std::uint64_t>(std::ftell(f));
      std::fclose(f);
    }
  }
  Document doc;
  ComPtr<IStorage> matrices;
  // Unlike the storages further down, this one may be missing: the document then gets the default
  // matrix below.
  if (SUCCEEDED(root->OpenStorage(u"Matrixes", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                  matrices.Put())) &&
      matrices) {
    for (const std::u16string& name : SubStorages(matrices.Get())) {
      ComPtr<IStorage> ms = OpenStorage(matrices.Get(), name.c_str(), "Matrixes");
      Matrix m = LoadMatrix(ms.Get(), "Matrixes/" + Narrow(name), fileSize);
      const com::LONG code = m.code;
      doc.matrices[code] = std::move(m);
    }
  }
  if (doc.matrices.empty()) {
    Matrix m;
    m.code = 1;
    m.name = u"Dictionary1";
    doc.matrices[1] = std::move(m);
  }
  return doc;
}

bool Import(const Document& doc, IKSDataset* dataset, bool getData) {
  for (const auto& [mcode, m] : doc.matrices) {
    // A copy, because AddMatrix takes the code by pointer and the document is const.
    com::LONG code = m.code;
    ComPtr<IKSMatrix> matrix;
    dataset->AddMatrix(&code, ks_client::Bstr(m.name), matrix.Put());
    if (!matrix) return false;
    // Records come first because SetData below addresses them by number.
    if (getData)
      for (com::LONG r = 0; r < m.records; ++r) matrix->AddNewRecord();
    for (const auto& [vcode, v] : m.variables) {
      // Types not listed in the switch go to the data server as stored. Type 8 becomes a
      // single-choice variable, but its values are not added below.
      com::LONG type = v.type;
      switch (v.type) {
        case kSingle:
        case 8:
          type = VT_SELECT | VT_STRING;
          break;
        case kMultiple:
          type = VT_SELECT | VT_STRING | VT_MULTI_DATA;
          break;
        case kNumber:
          type = VT_DOUBLE;
          break;
        case kDate:
          type = VT_DATETIME;
          break;
      }
      com::LONG variableCode = v.code;
      ComPtr<IKSVariable> var;
      matrix->AddVariable(&variableCode, type, ks_client::Bstr(v.name), var.Put());
      if (!var) return false;
      var->SetComment(ks_client::Bstr(v.comment));
      // A value whose text the dictionary holds already (two codes of one
      // text in the file) is not added again; its cells take the code of
      // that text, so they keep showing it.
      std::map<com::LONG, com::LONG> recoded;
      if (v.type == kSingle || v.type == kMultiple) {
        for (const auto& [c, value] : v.values) {
          com::LONG valueCode = value.code;
          // The call may hand back another code through valueCode. If codes 1 and 3 share a text,
          // adding 3 returns 1, and recoded[3] = 1 later redirects the cells. The whole dictionary
          // must therefore be done before the first cell.
          const HRESULT added = var->AddValue(ks_client::Text(value.text), &valueCode);
          if ((added == S_OK || added == KS_S_VALUE_EXISTS) && valueCode > 0 && valueCode != value.code)
            recoded[value.code] = valueCode;
        }
      }
      // Codes without an entry, including those absent from the dictionary, pass unchanged.
      auto codeOf = [&recoded](com::LONG code) {
        const auto found = recoded.find(code);
        return found == recoded.end() ? code : found->second;
      };
      // Placed after the dictionary, so an import of the structure alone still brings the values.
      if (!getData) continue;
      for (std::size_t i = 0; i < v.cells.size(); ++i) {
        const Cell& c = v.cells[i];
        if (!c.data) continue;  // the new record is empty already
        // Cells are indexed from 0, records numbered from 1.
        const com::LONG record = static_cast<com::LONG>(i) + 1;
        _variant_t value;
        switch (v.type) {
          case kMultiple: {
            SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<com::ULONG>(c.codes.size()));
            if (!sa) return false;
            for (std::size_t k = 0; k < c.codes.size(); ++k) {
              _variant_t e(codeOf(c.codes[k]), VT_I4);
              com::LONG index = static_cast<com::LONG>(k);
              // SafeArrayPutElement stores a copy, so the local variant can be destroyed on each
              // pass.
              SafeArrayPutElement(sa, &index, &e);
            }
            // The tag is plain VT_ARRAY without an element type, though the elements are variants;
            // readers of the cell test for exactly this tag.
            value.vt = VT_ARRAY;
            value.parray = sa;
            break;
          }
          case kSingle:
            value = _variant_t(codeOf(c.code), VT_I4);
            break;
          case kNumber:
            value = _variant_t(c.number, VT_R8);
            break;
          case kDate:
            // The stored double is already a day number with the time as its fraction, so 36527.5
            // is noon of day 36527 and needs no conversion.
            value.vt = VT_DATE;
            value.date = c.number;
            break;
        }
        var->SetData(record, value);
      }
    }
  }
  return true;
}

}  // namespace pernix40
