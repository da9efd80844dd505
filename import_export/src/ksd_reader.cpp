/*
 * Reads single variables of a .ksd file, a structured storage whose named streams hold little
 * tables. KsdFile::Open opens the storage and takes the card count from the header stream; after
 * that ReadKsdVariable pulls one variable's dictionary entry, its value texts and its cells, in
 * that order, because the entry's type and record count steer the later steps. Cursor decodes each
 * stream and throws KsdFormatError on damaged content, while storage failures come back as an
 * HRESULT. KsdVariable then turns the decoded cells into VARIANTs.
 */
#include "import_export/ksd_reader.h"

#include <cmath>
#include <limits>

#include "com/com_error.h"
#include "com/safearray.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "storage/byte_reader.h"
#include "storage/storage.h"

namespace import_export {

KsdFormatError::KsdFormatError(std::u16string stream, std::u16string reason)
    : std::runtime_error("damaged .ksd stream"), stream_(std::move(stream)), reason_(std::move(reason)) {}

std::u16string KsdFormatError::Text() const { return u"поток «" + stream_ + u"»: " + reason_; }

// Works in place and keeps the length, since U+FFFD is one UTF-16 unit. D83D DE00 stays as it is;
// D83D 0041 becomes FFFD 0041 and counts 1. A high surrogate at the very end of the text has no
// partner and is replaced too.
std::size_t ReplaceUnpairedSurrogates(std::u16string& text) {
  std::size_t replaced = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;  // a pair: one character
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      text[i] = u'\uFFFD';
      ++replaced;
    }
  }
  return replaced;
}

namespace {

// One stream's KsdString and counts over the shared bounded reader; damage
// is a KsdFormatError naming the stream.
class Cursor : public storage::ByteReader<Cursor> {
 public:
  Cursor(const std::vector<std::uint8_t>& bytes, std::u16string stream)
      : ByteReader(bytes.data(), bytes.size()), stream_(std::move(stream)) {}

  [[noreturn]] void Fail(const char16_t* reason) const { throw KsdFormatError(stream_, reason); }
  [[noreturn]] void Short() const { Fail(u"данные обрываются до конца структуры"); }

  // KsdString: a length that counts the bytes of the text and of its
  // terminating zero character, then UTF-16LE. A surrogate without its pair
  // is no character: it becomes U+FFFD, counted in *replaced.
  std::u16string String(std::size_t* replaced = nullptr) {
    const std::int32_t length = I32();
    if (length == 0) return {};
    // Negative lengths end here as well, so the casts below see positive numbers only.
    if (length < 2 || length % 2 != 0) Fail(u"неверная длина строки");
    // Checked before the text is allocated: a damaged length must not ask for gigabytes.
    if (static_cast<std::size_t>(length) > left()) Fail(u"строка выходит за конец потока");
    // Length 6 is two characters and the terminator: 6 / 2 - 1 = 2. Length 2 is an empty text that
    // still has its terminator to read, unlike length 0.
    std::u16string text(static_cast<std::size_t>(length) / 2 - 1, u'\0');
    for (char16_t& c : text) c = U16();
    U16();  // the terminator
    const std::size_t n = ReplaceUnpairedSurrogates(text);
    // Added, not assigned, so one counter can run over many strings, as ReadKsdVariable does with
    // the value texts.
    if (replaced) *replaced += n;
    return text;
  }
  // A count of items of at least `itemBytes` bytes each that must fit.
  std::size_t Count(std::size_t itemBytes) {
    // The fit is tested before the caller reserves room for the items, which bounds every reserve
    // by the stream's own size.
    const std::int32_t n = I32();
    if (n < 0) Fail(u"отрицательное число элементов");
    if (!Fits(static_cast<std::uint64_t>(n), itemBytes)) Fail(u"число элементов больше, чем данных в потоке");
    return static_cast<std::size_t>(n);
  }

 private:
  std::u16string stream_;
};

std::u16string Decimal(long v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// The stream names are built from decimal numbers: $m1$dictionary, $m1$v45$values, and $m1$v45$ch0
// for the first chunk of cells.
std::u16string DictionaryName(com::LONG m) { return u"$m" + Decimal(m) + u"$dictionary"; }
std::u16string ValuesName(com::LONG m, com::LONG v) { return u"$m" + Decimal(m) + u"$v" + Decimal(v) + u"$values"; }
std::u16string ChunkName(com::LONG m, com::LONG v, long c) {
  return u"$m" + Decimal(m) + u"$v" + Decimal(v) + u"$ch" + Decimal(c);
}

// Truncation toward zero that never leaves the range of a whole number.
com::LONG Truncate(double v) {
  // Written as a negation so that NaN, which fails both comparisons, gives 0. The open bounds
  // admit fractions that still truncate into range, such as 2147483647.5; converting anything
  // beyond them would be undefined behaviour.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
  return static_cast<com::LONG>(v);
}

// The low three bits of a tag are the cell's kind, and these bits choose its form. For a single
// cell of kind 0, 0x80 means four bytes, 0xA0 two and 0xB0 one; TAG_BYTE counts only together with
// TAG_NARROW.
constexpr std::uint8_t TAG_DATA = 0x80;
constexpr std::uint8_t TAG_LIST = 0x08;
constexpr std::uint8_t TAG_NARROW = 0x20;
constexpr std::uint8_t TAG_BYTE = 0x10;

// One cell after its tag. Tags the format does not define cannot be skipped
// (their size is unknown), so they are damage.
void ReadCell(Cursor& in, std::uint8_t tag, KsdCell& cell) {
  // Without the data bit nothing follows the tag: the cell stays empty and the next byte is the
  // next tag.
  if (!(tag & TAG_DATA)) return;
  const int kind = tag & 7;
  const bool narrow = tag & TAG_NARROW, byteForm = tag & TAG_BYTE;
  if (tag & TAG_LIST) {
    int width;
    if (kind != 0 && kind != 3) in.Fail(u"неизвестный вид ячейки");
    // Two-byte list items exist for kind 3 only; a narrow kind 0 list must have the byte form,
    // although a narrow single cell of kind 0 may take two bytes.
    if (!narrow) width = 4;
    else if (byteForm) width = 1;
    else if (kind == 3) width = 2;
    else in.Fail(u"неизвестный вид ячейки");
    const std::size_t n = in.Count(static_cast<std::size_t>(width));
    cell.list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      double v = width == 4 ? in.I32() : width == 2 ? in.U16() : in.U8();
      cell.list.push_back(v);
    }
    return;
  }
  switch (kind) {
    case 0:
    case 3:
      cell.whole = !narrow ? in.I32() : byteForm ? in.U8() : in.U16();
      return;
    case 1: {
      const double v = narrow ? static_cast<double>(in.F32()) : in.F64();
      // Both forms are kept: 2.7 gives real 2.7 and whole 2.
      cell.real = v;
      cell.whole = Truncate(v);
      return;
    }
    case 2: {
      const double v = in.F64();
      // Only one field is set here: 2.7 gives whole 2 and leaves real alone, -1.5 goes to real.
      // This kind takes eight bytes whatever the narrow bit says.
      if (v > 0) cell.whole = Truncate(v);
      else cell.real = v;
      return;
    }
    default:
      in.Fail(u"неизвестный вид ячейки");
  }
}

// Tells whether a dictionary entry ends with two more 32-bit words. It needs the type as stored,
// before ReadKsdVariable remaps it; a wrong answer would shift the reading of all later entries by
// eight bytes.
bool HasVectorWords(com::LONG rawType, com::LONG flags) {
  return (rawType & 7) == 3 || (static_cast<std::uint32_t>(flags) & 0x20000000u) != 0;
}

}  // namespace

// KsdVariable

com::LONG KsdVariable::BaseType() const {
  if (type == KSD_TYPE_SELECT || type == KSD_TYPE_MULTI) return 0;
  return type & 7;
}

void KsdVariable::Reset() { *this = KsdVariable(); }

// The index counts from 0 here, while GetCellValue counts records from 1.
com::LONG KsdVariable::GetCellCount(com::LONG index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= cells.size()) return 0;
  if (type == KSD_TYPE_LIST) return static_cast<com::LONG>(cells[static_cast<std::size_t>(index)].list.size());
  return 1;
}

namespace {

// Builds an array with one element per list item. With the pair (3, 12) in `recoded`, the list 3,
// 9, 0 becomes 12, 9, empty: a code without a pair stays as it is.
void SetList(VARIANT* out, const std::vector<double>& list, const std::vector<std::pair<com::LONG, com::LONG>>* recoded) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<com::ULONG>(list.size()));
  if (!sa) throw _com_error(E_OUTOFMEMORY);
  for (std::size_t i = 0; i < list.size(); ++i) {
    com::LONG code = Truncate(list[i]);
    if (recoded) {
      for (const auto& [from, to] : *recoded) {
        if (from == code) {
          code = to;
          // Stops at the first pair, so a code already translated is not translated again by a
          // later one.
          break;
        }
      }
    }
    if (code == 0) continue;  // the element stays empty, the positions stay
    _variant_t element(code, VT_I4);
    com::LONG index = static_cast<com::LONG>(i);
    SafeArrayPutElement(sa, &index, &element);
  }
  // `out` is cleared only once the array is complete, then owns it: clearing `out` later frees the
  // array.
  VariantClear(out);
  out->vt = VT_ARRAY;
  out->parray = sa;
}

}  // namespace

// `out` must be an initialised VARIANT, because it is cleared before it is filled. A record out of
// range, or a selection code without a text, leaves it as the caller passed it.
void KsdVariable::GetCellValue(com::LONG record, VARIANT* out, bool asReal) const {
  if (record < 1 || static_cast<std::size_t>(record) > cells.size()) return;
  const KsdCell& cell = cells[static_cast<std::size_t>(record) - 1];
  if (type == KSD_TYPE_SELECT) {
    if (cell.whole != 0) {
      auto it = values.find(cell.whole);
      if (it == values.end()) return;
      _variant_t text = ks_client::Text(it->second);
      VariantClear(out);
      VariantCopy(out, &text);
    } else if (!cell.list.empty()) {
      SetList(out, cell.list, nullptr);
    } else {
      VariantClear(out);
    }
    return;
  }
  VariantClear(out);
  bool haveValue = false;
  if (type == KSD_TYPE_REAL && (cell.whole != 0 || cell.real != 0)) {
    out->vt = VT_R8;
    out->dblVal = cell.whole > 0 ? cell.whole : cell.real;
    haveValue = true;
  }
  if (type == KSD_TYPE_LIST || type == KSD_TYPE_MULTI) {
    SetList(out, cell.list, type == KSD_TYPE_MULTI ? &recoded : nullptr);
    return;
  }
  if (asReal) {
    if (haveValue) return;
    // A cell of whole kind has no real part: its whole number stands in,
    // or every whole-number column would arrive empty.
    const double real = cell.real > 0 ? cell.real : cell.whole > 0 ? cell.whole : 0;
    if (real > 0) {
      out->vt = VT_R8;
      out->dblVal = real;
    }
    return;
  }
  // Without `asReal` the VT_R8 set above is dropped again, and only a positive whole number is
  // returned; zero and negative cells come out empty.
  VariantClear(out);
  if (cell.whole > 0) {
    out->vt = VT_I4;
    out->lVal = cell.whole;
  }
}

// KsdFile

KsdFile::KsdFile() = default;
KsdFile::~KsdFile() { Close(); }

bool KsdFile::IsOpen() const { return storage_ != nullptr; }

void KsdFile::Close() {
  if (storage_) storage_->Release();
  storage_ = nullptr;
  cards_ = 0;
}

HRESULT KsdFile::Open(const std::string& utf8Path) {
  Close();
  IStorage* stg = nullptr;
  HRESULT hr = StgOpenStorage(utf8Path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, &stg);
  if (FAILED(hr)) return hr;
  // Must be set before ReadStream, which opens its streams through this member.
  storage_ = stg;
  std::vector<std::uint8_t> header;
  hr = ReadStream(u"$matrices", header);
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  try {
    Cursor in(header, u"$matrices");
    // These fields are not used, but they have to be read to reach the card count behind them.
    in.I32();
    in.I32();
    in.I32();
    in.String();
    const com::LONG cards = in.I32();
    if (cards < 0) in.Fail(u"отрицательное число карт");
    cards_ = cards;
  } catch (...) {
    // Damage in the header is rethrown with the file closed, so IsOpen() is false after any failed
    // Open.
    Close();
    throw;
  }
  return S_OK;
}

HRESULT KsdFile::ReadStream(const std::u16string& name, std::vector<std::uint8_t>& out) const {
  out.clear();
  if (!storage_) return E_UNEXPECTED;
  IStream* raw = nullptr;
  HRESULT hr = storage_->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &raw);
  if (FAILED(hr)) return hr;
  ComPtr<IStream> stream = ComPtr<IStream>::Adopt(raw);
  STATSTG st{};
  // STATFLAG_NONAME leaves the name out, so there is no string to free afterwards.
  hr = stream->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  // The storage layer checked the stream's chain against the file, so the
  // size is bounded by the file's own size.
  out.resize(static_cast<std::size_t>(st.cbSize));
  std::size_t done = 0;
  while (done < out.size()) {
    const com::ULONG want = static_cast<com::ULONG>(std::min<std::size_t>(out.size() - done, 1u << 24));
    com::ULONG got = 0;
    hr = stream->Read(out.data() + done, want, &got);
    if (FAILED(hr)) return hr;
    // A successful read of no bytes would otherwise repeat this loop forever.
    if (got == 0) throw KsdFormatError(name, u"поток короче своего размера");
    done += got;
  }
  return S_OK;
}

// ReadKsdVariable

HRESULT ReadKsdVariable(const KsdFile& file, com::LONG matrix, com::LONG code, KsdVariable& var, IKSVariable* target) {
  var.Reset();
  var.matrix = matrix;
  // `nextFree` is the next code to propose for a multi-valued variable: with 5 values in the
  // target it starts at 6.
  com::LONG nextFree = 1, targetCount = 0, targetType = 0;
  if (target) {
    target->GetValuesCount(&targetCount);
    target->GetType(&targetType);
    if (targetType == KSD_TYPE_MULTI) {
      for (com::LONG c = 1; c <= targetCount; ++c) {
        _variant_t v;
        if (target->GetValue(c, &v) == S_OK && v.vt == VT_BSTR) var.values[c] = std::u16string(BstrView(v.bstrVal));
      }
    }
    nextFree = targetCount + 1;
  }

  std::vector<std::uint8_t> bytes;
  const std::u16string dictName = DictionaryName(matrix);
  HRESULT hr = file.ReadStream(dictName, bytes);
  if (FAILED(hr)) return hr;
  {
    Cursor in(bytes, dictName);
    const std::int32_t count = in.I32();
    if (count < 0) in.Fail(u"отрицательное число элементов");
    int counted = 0;
    bool any = false;
    com::LONG rawType = 0;
    // `any` keeps the code left by Reset from passing for a match before an entry has been read.
    // Entries whose code is not positive are read through but not counted.
    while (counted < 56 && counted < count && !(any && var.code == code)) {
      var.code = in.I32();
      rawType = in.I32();
      var.flags = in.I32();
      var.name = in.String();
      var.text2 = in.String();
      var.text3 = in.String();
      var.spare = in.I32();
      var.recordCount = in.I32();
      if (HasVectorWords(rawType, var.flags)) {
        var.vectorMatrix = in.I32();
        var.spare2 = in.I32();
      } else {
        var.vectorMatrix = var.spare2 = 0;
      }
      var.type = rawType;
      any = true;
      if (var.code > 0) ++counted;
    }
    if (var.code > 0) {
      // The order matters, as later lines override earlier ones: in matrix 10 every code above 1
      // ends as KSD_TYPE_REAL, whatever was chosen before.
      if (var.type < 0) var.type = KSD_TYPE_LIST;
      if (var.code == 45 || var.code == 53) var.type = KSD_TYPE_MULTI;
      if (var.type == 0) var.type = KSD_TYPE_SELECT;
      if (matrix == 10 && var.code > 1) var.type = KSD_TYPE_REAL;
    }
    if (var.flags == 0x11000000 || var.flags == 0x01000000) var.flags |= 0x400;
    if (var.recordCount < 0) in.Fail(u"отрицательное число записей");
  }
  var.code = code;
  // Without a positive code there are no value or cell streams to look for; the caller gets the
  // dictionary data only.
  if (code <= 0) return S_OK;

  const std::u16string valuesName = ValuesName(matrix, code);
  hr = file.ReadStream(valuesName, bytes);
  if (FAILED(hr)) return hr;
  {
    Cursor in(bytes, valuesName);
    const std::size_t count = in.Count(13);  // code, byte and two string lengths
    for (std::size_t i = 0; i < count; ++i) {
      const com::LONG valueCode = in.I32();
      in.U8();
      std::u16string text = in.String(&var.replacedCharacters);
      in.String();
      if (!target) {
        var.values[valueCode] = std::move(text);
        continue;
      }
      // A multi-valued variable proposes a new code only after the last was used; others number by
      // position. With 5 target values, a new text with file code 3 is recoded to 6, while one the
      // target already holds as 2 is recoded to 2 and uses up no code.
      com::LONG proposed = var.type == KSD_TYPE_MULTI ? nextFree : targetCount + 1 + static_cast<com::LONG>(i);
      com::LONG got = proposed;
      _variant_t arg = ks_client::Text(text);
      const HRESULT added = target->AddValue(arg, &got);
      if (var.type == KSD_TYPE_MULTI && added == S_OK && got == proposed) {
        var.recoded.emplace_back(valueCode, proposed);
        var.values[proposed] = std::move(text);
        ++nextFree;
      } else if (var.type == KSD_TYPE_MULTI && added == KS_S_VALUE_EXISTS && got > 0) {
        // The text is in the target's list already, under its own code: the
        // old code must not be taken for a code of that list.
        if (got != valueCode) var.recoded.emplace_back(valueCode, got);
        var.values[got] = std::move(text);
      } else {
        var.values[valueCode] = std::move(text);
      }
    }
  }

  // Rounds up to whole chunks of 4096: 0 records need none, 4096 need one, 4097 need two.
  const long chunks = (static_cast<long>(var.recordCount) + 4095) / 4096;
  for (long c = 0; c < chunks; ++c) {
    const std::u16string chunkName = ChunkName(matrix, code, c);
    hr = file.ReadStream(chunkName, bytes);
    if (FAILED(hr)) return hr;
    Cursor in(bytes, chunkName);
    const std::size_t n = in.Count(1);  // every cell has at least its tag
    var.tags.reserve(var.tags.size() + n);
    var.cells.reserve(var.cells.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t tag = in.U8();
      KsdCell cell;
      ReadCell(in, tag, cell);
      // Tags and cells grow in step over all chunks, so record r is at index r - 1 in both.
      var.tags.push_back(tag);
      var.cells.push_back(std::move(cell));
    }
  }
  return S_OK;
}

bool IsPlausibleYear(int year) { return year >= 1931 && year <= 2001; }

}  // namespace import_export
