/*
 * Reads and writes the primitives of a register stream through one buffer that serves either
 * reading or writing at a time. ReadSlow and WriteSlow switch the mode through StartReading and
 * StartWriting, and the string, count and VARIANT methods build on the raw transfers. The logical
 * position is tracked apart from the stream's own, because the buffer runs ahead or behind. Stored
 * objects use the stream directly, so SyncStream must come before them and the position must be
 * read back afterwards. A writer ends with Finish, which flushes and cuts off old content.
 */
#include "streams/stream_io.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "com/guid.h"
#include "com/persist.h"
#include "ks_interfaces/ks_guids.h"
#include "report/report.h"
#include "streams/storage_elements.h"

namespace tessel {
namespace {

// The classes whose objects a stream keeps (they save themselves through
// IPersistStream): an object is rebuilt as a class factory of the module
// makes it. Nothing else is ever created from a file.
using StoredCreateFn = HRESULT (*)(REFIID riid, void** ppv);

template <class T>
HRESULT CreateStored(REFIID riid, void** ppv) {
  return ComMethodEdge([&]() -> HRESULT {
    ComPtr<T> obj = MakeObject<T>();
    obj->HoldModule();
    return obj->QueryInterface(riid, ppv);
  });
}

struct StoredClass {
  const CLSID* clsid;
  StoredCreateFn create;
};

// A class listed here must offer IPersistStream, since ReadVariant and IsStorable create it
// through that interface.
const StoredClass kStoredClasses[] = {
    {&CLSID_KSReport, &CreateStored<CKSReport>},
};

const StoredClass* FindStoredClass(REFCLSID clsid) {
  for (const StoredClass& e : kStoredClasses)
    if (*e.clsid == clsid) return &e;
  return nullptr;
}

constexpr std::size_t kBufferSize = 64 * 1024;

// Makes the stream name printable for error messages: each UTF-16 unit outside ASCII becomes one
// question mark.
std::string Utf8Name(std::u16string_view s) {
  std::string r;
  for (char16_t c : s) r += c < 0x80 ? static_cast<char>(c) : '?';
  return r;
}

// VT_DECIMAL values take the whole VARIANT: the scale (0 to 28) in the low
// byte of wReserved1 and the sign (0x80: negative) in its high byte, the
// upper 32 bits of the 96-bit magnitude in wReserved2 (low half) and
// wReserved3 (high half), its lower 64 bits in ullVal. The platform layer
// has no conversions for them, so the property stream writes and reads
// their text here.
using UInt128 = unsigned __int128;
// The first magnitude that no longer fits into 96 bits.
constexpr UInt128 kDecimalLimit = UInt128{1} << 96;
constexpr int kDecimalMaxScale = 28;

// The parts are filled in even when the result is false, which means a scale above 28.
bool DecimalParts(const VARIANT& v, UInt128* magnitude, int* scale, bool* negative) {
  *scale = v.wReserved1 & 0xFF;
  *negative = (v.wReserved1 >> 8) & 0x80;
  const UInt128 hi = static_cast<UInt128>(v.wReserved2) | (static_cast<UInt128>(v.wReserved3) << 16);
  *magnitude = (hi << 64) | v.ullVal;
  return *scale <= kDecimalMaxScale;
}

// The number with "," before its `scale` last digits, "-" when negative.
std::u16string DecimalText(const VARIANT& v) {
  UInt128 m = 0;
  int scale = 0;
  bool negative = false;
  DecimalParts(v, &m, &scale, &negative);
  std::u16string digits;
  // Runs at least once, so that zero gives the digit 0 and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m);
  while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), u'0');
  // The padding above guarantees a digit before the comma: magnitude 5 with scale 3 becomes 0005
  // and then 0,005.
  if (scale > 0) digits.insert(digits.end() - scale, u',');
  // A negative zero is written without its sign.
  if (negative && digits.find_first_not_of(u"0,") != std::u16string::npos) digits.insert(digits.begin(), u'-');
  return digits;
}

// A decimal number: optional sign, digits with "," or "." before the
// fraction, an optional exponent ("E-5"); blanks around it. Digits beyond
// what 96 bits and 28 decimals hold are rounded off (half away from zero);
// a magnitude beyond 96 bits fails.
bool ParseDecimal(std::u16string_view text, VARIANT* out) {
  std::size_t i = 0, n = text.size();
  while (i < n && text[i] == u' ') ++i;
  while (n > i && text[n - 1] == u' ') --n;
  bool negative = false;
  if (i < n && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  UInt128 m = 0;
  int scale = 0, exponent = 0, digits = 0;
  bool point = false, dropped = false, roundUp = false;
  for (; i < n; ++i) {
    const char16_t c = text[i];
    if (c == u',' || c == u'.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (c < u'0' || c > u'9') break;
    ++digits;
    const int d = c - u'0';
    // Digits are taken while the magnitude fits and at most 28 decimals are kept. Once a decimal
    // has been dropped, later ones are dropped too, even if they would fit, since they would land
    // in the wrong place.
    if (!dropped && m * 10 + d < kDecimalLimit && (!point || scale < kDecimalMaxScale)) {
      m = m * 10 + d;
      if (point) ++scale;
    } else if (point) {
      // Only the first dropped digit decides the rounding.
      if (!dropped) roundUp = d >= 5;
      dropped = true;
    } else {
      return false;  // an integer part beyond 96 bits
    }
  }
  // A lone sign or comma has no digits and is no number.
  if (digits == 0) return false;
  if (i < n && (text[i] == u'e' || text[i] == u'E')) {
    ++i;
    bool minus = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) minus = text[i++] == u'-';
    if (i >= n) return false;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      exponent = exponent * 10 + (text[i] - u'0');
      // Stops a long exponent before the int can overflow; 100 still passes, 101 does not.
      if (exponent > 100) return false;
    }
    if (minus) exponent = -exponent;
  }
  if (i != n) return false;
  // Rounding up can itself reach the 96-bit limit.
  if (roundUp && ++m >= kDecimalLimit) return false;
  // The exponent only moves the scale: 1,5E-5 has magnitude 15 and scale 1, which becomes 6. For
  // 2E3 the scale becomes -3, and the loop below turns it into 2000 with scale 0.
  scale -= exponent;
  for (; scale < 0; ++scale) {
    if (m * 10 >= kDecimalLimit) return false;
    m *= 10;
  }
  for (bool up = false; scale > kDecimalMaxScale; --scale) {
    up = m % 10 >= 5;
    m = m / 10 + (up ? 1 : 0);
  }
  // Each failure returns before this point, so a text that does not parse leaves the output as it
  // was.
  VariantClear(out);
  out->vt = VT_DECIMAL;
  // 0x8000 puts the sign bit 0x80 into the high byte, above the scale; a zero gets no sign.
  out->wReserved1 = static_cast<WORD>(scale | ((negative && m != 0) ? 0x8000 : 0));
  const auto hi = static_cast<std::uint32_t>(m >> 64);
  out->wReserved2 = static_cast<WORD>(hi & 0xFFFF);
  out->wReserved3 = static_cast<WORD>(hi >> 16);
  out->ullVal = static_cast<ULONGLONG>(m);
  return true;
}

// Byte widths of the VARIANT types stored as raw bytes; 0 for the others.
std::size_t RawWidth(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

CStreamIO::CStreamIO(IStream* stream, std::u16string_view name) : stream_(stream), name_(Utf8Name(name)) {
  ULONGLONG here = 0;
  COM_CHECK(stream_->Seek(0, STREAM_SEEK_CUR, &here));
  // Work starts at the stream's current position, not at its beginning. While reading, streamPos_
  // is ahead of pos_ by the unread bytes in the buffer; while writing, pos_ is ahead of streamPos_
  // by the bytes not yet flushed. Code that moves one must keep this relation.
  pos_ = streamPos_ = here;
  size_ = StreamSize(stream_);
}

// Does not return: it throws a format error that carries the stream name and the logical position,
// not the position of the read-ahead.
void CStreamIO::Fail(const std::string& what) const {
  char where[64];
  std::snprintf(where, sizeof where, " at offset %llu", static_cast<unsigned long long>(pos_));
  throw CFormatError("stream \"" + name_ + "\"" + where + ": " + what, __FILE__, __LINE__);
}

void CStreamIO::StartReading() {
  // Buffered writes must go out first, so that the size taken next includes them.
  if (mode_ == Mode::Writing) Flush();
  size_ = StreamSize(stream_);
  if (streamPos_ != pos_) {
    COM_CHECK(stream_->Seek(static_cast<LONGLONG>(pos_), STREAM_SEEK_SET, nullptr));
    streamPos_ = pos_;
  }
  buf_.resize(kBufferSize);
  bufPos_ = bufEnd_ = 0;
  mode_ = Mode::Reading;
}

void CStreamIO::ReadSlow(void* p, std::size_t n) {
  if (mode_ != Mode::Reading) StartReading();
  // Checked for the whole field before a byte is copied, so a field that is cut short consumes
  // nothing.
  if (n > Remaining()) Fail("the structure ends before its " + std::to_string(n) + "-byte field");
  auto* out = static_cast<unsigned char*>(p);
  while (n > 0) {
    if (bufPos_ == bufEnd_) {
      // Large reads go straight into the caller's memory.
      if (n >= buf_.size()) {
        ULONG got = 0;
        // The stream takes a 32-bit length, so a huge read goes in pieces of at most 1 GiB and the
        // loop fetches the rest.
        COM_CHECK(stream_->Read(out, static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30)), &got));
        if (got == 0) Fail("the stream ends early");
        streamPos_ += got;
        pos_ += got;
        out += got;
        n -= got;
        continue;
      }
      ULONG got = 0;
      std::size_t want = buf_.size();
      // A read limit ahead shortens the refill: at position 1000 with limit 5000, a 4-byte field
      // fetches 4000 bytes instead of 65536. A limit that would cut into the pending bytes is
      // ignored.
      if (readLimit_ > streamPos_ && readLimit_ - streamPos_ >= n)
        want = static_cast<std::size_t>(std::min<ULONGLONG>(want, readLimit_ - streamPos_));
      COM_CHECK(stream_->Read(buf_.data(), static_cast<ULONG>(want), &got));
      if (got == 0) Fail("the stream ends early");
      streamPos_ += got;
      bufPos_ = 0;
      bufEnd_ = got;
    }
    // A field may straddle two refills: with 3 bytes buffered, an 8-byte field takes those 3,
    // refills and takes 5 more.
    std::size_t take = std::min(n, bufEnd_ - bufPos_);
    std::memcpy(out, buf_.data() + bufPos_, take);
    bufPos_ += take;
    pos_ += take;
    out += take;
    n -= take;
  }
}

// Bounds a count by the bytes left before a caller sizes anything by it. With 100 bytes left and
// items of at least 12, 8 passes and 9 fails; dividing avoids the overflow a product could have. A
// minimum of 0 turns this bound off and refuses negative counts only.
LONG CStreamIO::ReadCount(std::size_t minItemBytes, const char* what) {
  LONG n = ReadI4();
  if (n < 0) Fail(std::string("negative ") + what);
  if (minItemBytes > 0 && static_cast<ULONGLONG>(n) > Remaining() / minItemBytes)
    Fail(std::string(what) + " " + std::to_string(n) + " does not fit in the bytes left");
  return n;
}

_bstr_t CStreamIO::ReadBstr() {
  LONG len = ReadI4();
  if (len == 0) return _bstr_t();
  // The length includes the 2-byte terminator, so 2 is the empty string and 8 holds three units; 1
  // and odd lengths cannot occur.
  if (len < 2 || (len & 1) != 0) Fail("bad string length " + std::to_string(len));
  if (static_cast<ULONGLONG>(len) > Remaining()) Fail("string length " + std::to_string(len) + " beyond the stream");
  const UINT units = static_cast<UINT>((len - 2) / 2);
  BSTR b = SysAllocStringLen(nullptr, units);
  if (!b) COM_THROW(E_OUTOFMEMORY);
  // Takes over the allocation without copying, before the reads that may throw, so the string is
  // freed on failure.
  _bstr_t result(b, false);
  ReadRaw(b, units * 2u);
  char16_t terminator;
  ReadRaw(&terminator, 2);
  return result;
}

// The value is built in a local and handed over at the end, so a failed read leaves the output
// empty.
void CStreamIO::ReadVariant(VARIANT* out) {
  VariantClear(out);
  VARTYPE vt;
  ReadRaw(&vt, 2);
  _variant_t v;
  if (std::size_t w = RawWidth(vt)) {
    // Clears all 8 bytes, as a narrower value fills only the first ones. The type is set after the
    // read, so a failure leaves an empty variant.
    v.llVal = 0;
    ReadRaw(&v.llVal, w);
    v.vt = vt;
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    unsigned char bytes[16];
    ReadRaw(bytes, 16);
    GUID clsid = GuidFromBytes(bytes);
    v.vt = vt;
    // The null pointer makes the variant destructible if a later step throws, and it is the final
    // value when the CLSID is CLSID_NULL.
    v.punkVal = nullptr;
    if (clsid != CLSID_NULL) {
      // Only the classes of this server that save themselves are rebuilt;
      // a file cannot make the reader create anything else.
      const StoredClass* entry = FindStoredClass(clsid);
      ComPtr<IPersistStream> persist;
      if (!entry || FAILED(entry->create(IID_IPersistStream, persist.PutVoid())) || !persist)
        Fail("stored object of a class that cannot be rebuilt");
      // The object reads from the stream itself, which may stand far ahead because of the buffer;
      // this moves it back to the logical position.
      SyncStream();
      HRESULT hr = persist->Load(stream_);
      if (FAILED(hr)) Fail("stored object does not load");
      ULONGLONG here = 0;
      COM_CHECK(stream_->Seek(0, STREAM_SEEK_CUR, &here));
      // Reading goes on wherever the object stopped, as its length is not stored.
      streamPos_ = pos_ = here;
      bufPos_ = bufEnd_ = 0;
      ComPtr<IUnknown> unk;
      if (vt == VT_DISPATCH) {
        ComPtr<IDispatch> d = persist.As<IDispatch>();
        if (!d) Fail("stored object has no dispatch interface");
        v.pdispVal = d.Detach();
      } else {
        v.punkVal = persist.As<IUnknown>().Detach();
      }
    }
  } else {
    _bstr_t text = ReadBstr();
    if (vt == VT_BSTR) {
      v.vt = VT_BSTR;
      v.bstrVal = text.Detach();
    } else if (vt == VT_NULL) {
      // Null has no text of its own: whatever was written stands for it.
      v.vt = VT_NULL;
    } else if (vt == VT_DECIMAL) {
      // A decimal comes back from its number; a text that is no number is
      // kept as the text, so that one value never makes a register
      // unreadable.
      if (!ParseDecimal(text.View(), &v)) {
        v.vt = VT_BSTR;
        v.bstrVal = text.Detach();
      }
    } else {
      VARIANT s;
      s.vt = VT_BSTR;
      // Borrowed from text, which still frees it; s is a plain VARIANT and must not be cleared.
      s.bstrVal = text.GetBSTR();
      VARIANT r;
      VariantInit(&r);
      if (FAILED(VariantChangeType(&r, &s, 0, vt))) Fail("stored value of type " + std::to_string(vt) + " does not convert back");
      v.Attach(r);
    }
  }
  *out = v.Detach();
}

void CStreamIO::Skip(ULONGLONG n) {
  if (mode_ != Mode::Reading) StartReading();
  if (n > Remaining()) Fail("skip beyond the stream");
  ULONGLONG inBuf = bufEnd_ - bufPos_;
  // A short skip stays inside the buffer and costs no seek; a longer one drops the buffer and
  // moves the stream.
  if (n <= inBuf) {
    bufPos_ += static_cast<std::size_t>(n);
    pos_ += n;
    return;
  }
  pos_ += n;
  bufPos_ = bufEnd_ = 0;
  COM_CHECK(stream_->Seek(static_cast<LONGLONG>(pos_), STREAM_SEEK_SET, nullptr));
  streamPos_ = pos_;
}

void CStreamIO::SeekTo(ULONGLONG pos) {
  // Buffered bytes belong to the old position and must be written before the stream moves.
  if (mode_ == Mode::Writing) Flush();
  bufPos_ = bufEnd_ = 0;
  pos_ = pos;
  COM_CHECK(stream_->Seek(static_cast<LONGLONG>(pos), STREAM_SEEK_SET, nullptr));
  streamPos_ = pos;
}

// Brings the stream's own position to the logical one for code that uses the stream directly.
// After 20 bytes of a 64 KiB refill have been consumed, it seeks back to offset 20 and drops the
// buffer.
void CStreamIO::SyncStream() {
  if (mode_ == Mode::Writing) Flush();
  if (streamPos_ != pos_) {
    COM_CHECK(stream_->Seek(static_cast<LONGLONG>(pos_), STREAM_SEEK_SET, nullptr));
    streamPos_ = pos_;
  }
  if (mode_ == Mode::Reading) bufPos_ = bufEnd_ = 0;
}

void CStreamIO::StartWriting() {
  if (mode_ == Mode::Reading) {
    bufPos_ = bufEnd_ = 0;
  }
  // After reading ahead the stream stands past the logical position; without this seek the first
  // flush would land too far on.
  if (streamPos_ != pos_) {
    COM_CHECK(stream_->Seek(static_cast<LONGLONG>(pos_), STREAM_SEEK_SET, nullptr));
    streamPos_ = pos_;
  }
  buf_.resize(kBufferSize);
  bufEnd_ = 0;
  mode_ = Mode::Writing;
}

void CStreamIO::WriteSlow(const void* p, std::size_t n) {
  if (mode_ != Mode::Writing) StartWriting();
  auto* in = static_cast<const unsigned char*>(p);
  while (n > 0) {
    if (bufEnd_ == buf_.size()) Flush();
    // Large blocks bypass the buffer only when it is empty, which keeps the bytes in order.
    if (bufEnd_ == 0 && n >= buf_.size()) {
      ULONG written = 0;
      ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
      COM_CHECK(stream_->Write(in, chunk, &written));
      if (written != chunk) COM_THROW(STG_E_WRITEFAULT);
      streamPos_ += written;
      pos_ += written;
      in += written;
      n -= written;
      continue;
    }
    std::size_t take = std::min(n, buf_.size() - bufEnd_);
    std::memcpy(buf_.data() + bufEnd_, in, take);
    bufEnd_ += take;
    pos_ += take;
    in += take;
    n -= take;
  }
}

void CStreamIO::Flush() {
  if (mode_ != Mode::Writing || bufEnd_ == 0) return;
  ULONG written = 0;
  const ULONG n = static_cast<ULONG>(bufEnd_);
  // Emptied before the write, so that after a failure a later Flush does not send the same bytes
  // again.
  bufEnd_ = 0;
  COM_CHECK(stream_->Write(buf_.data(), n, &written));
  if (written != n) COM_THROW(STG_E_WRITEFAULT);
  streamPos_ += written;
}

void CStreamIO::Finish() {
  // Needed even when nothing was written, so that the cut below happens at the logical position.
  if (mode_ != Mode::Writing) StartWriting();
  Flush();
  // Removes the tail of longer old content: 300 bytes written from the start over 500 leave 300.
  COM_CHECK(stream_->SetSize(pos_));
}

void CStreamIO::WriteBstr(BSTR b) {
  if (!b) {
    WriteI4(0);
    return;
  }
  WriteString(BstrView(b));
}

void CStreamIO::WriteString(std::u16string_view s, bool isNull) {
  if (isNull) {
    WriteI4(0);
    return;
  }
  // The largest length allowed gives 0x7FFFFFFE bytes with the terminator; one unit more would
  // overflow the I4.
  if (s.size() > 0x3FFFFFFE) COM_THROW(E_INVALIDARG);
  WriteI4(static_cast<LONG>(s.size() * 2 + 2));
  WriteRaw(s.data(), s.size() * 2);
  const char16_t zero = 0;
  WriteRaw(&zero, 2);
}

void CStreamIO::WriteVariant(const VARIANT& v) {
  const VARTYPE vt = v.vt;
  if (std::size_t w = RawWidth(vt)) {
    WriteRaw(&vt, 2);
    WriteRaw(&v.llVal, w);
    return;
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown* obj = vt == VT_UNKNOWN ? v.punkVal : static_cast<IUnknown*>(v.pdispVal);
    if (!obj) {
      WriteRaw(&vt, 2);
      auto bytes = GuidToBytes(CLSID_NULL);
      WriteRaw(bytes.data(), 16);
      return;
    }
    ComPtr<IPersistStream> persist;
    // The interface and the class id are obtained before the type is written, so an object that
    // cannot persist leaves no partial record.
    COM_CHECK(obj->QueryInterface(IID_IPersistStream, persist.PutVoid()));
    CLSID clsid{};
    COM_CHECK(persist->GetClassID(&clsid));
    WriteRaw(&vt, 2);
    auto bytes = GuidToBytes(clsid);
    WriteRaw(bytes.data(), 16);
    // Pushes the type and CLSID out of the buffer, since the object writes its own data straight
    // after them.
    SyncStream();
    COM_CHECK(persist->Save(stream_, FALSE));
    ULONGLONG here = 0;
    COM_CHECK(stream_->Seek(0, STREAM_SEEK_CUR, &here));
    // The object moved the stream by an amount known only to it, so both positions are taken from
    // there.
    streamPos_ = pos_ = here;
    return;
  }
  if (vt == VT_BSTR) {
    WriteRaw(&vt, 2);
    WriteBstr(v.bstrVal);
    return;
  }
  if (vt == VT_NULL) {
    WriteRaw(&vt, 2);
    WriteBstr(nullptr);
    return;
  }
  if (vt == VT_DECIMAL) {
    UInt128 m = 0;
    int scale = 0;
    bool negative = false;
    // DecimalText ignores the result of DecimalParts, so the scale has to be checked here, before
    // anything is written.
    if (!DecimalParts(v, &m, &scale, &negative) || m >= kDecimalLimit) COM_THROW(DISP_E_OVERFLOW);
    WriteRaw(&vt, 2);
    WriteString(DecimalText(v));
    return;
  }
  _variant_t text;
  // Converted first, so a value without a text form fails before its type reaches the stream.
  COM_CHECK(VariantChangeType(&text, &v, 0, VT_BSTR));
  WriteRaw(&vt, 2);
  WriteBstr(text.bstrVal);
}

// Tells in advance whether a value can be written and read back, following the type cases of
// WriteVariant and ReadVariant without touching a stream.
bool CStreamIO::IsStorable(const VARIANT& v) {
  const VARTYPE vt = v.vt;
  if (RawWidth(vt) || vt == VT_BSTR) return true;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown* obj = vt == VT_UNKNOWN ? v.punkVal : static_cast<IUnknown*>(v.pdispVal);
    if (!obj) return true;
    ComPtr<IPersistStream> persist;
    if (FAILED(obj->QueryInterface(IID_IPersistStream, persist.PutVoid())) || !persist) return false;
    CLSID clsid{};
    if (FAILED(persist->GetClassID(&clsid))) return false;
    ComPtr<IPersistStream> probe;
    const StoredClass* entry = FindStoredClass(clsid);
    // Having IPersistStream is not enough: the class must be in the table, and a trial object is
    // made and dropped to show that it can be rebuilt.
    return entry && SUCCEEDED(entry->create(IID_IPersistStream, probe.PutVoid())) && probe;
  }
  // Arrays and references are flag bits added to a base type, so they are tested as bits before
  // the text conversion is tried.
  if (vt & (VT_ARRAY | VT_BYREF)) return false;
  if (vt == VT_NULL) return true;
  if (vt == VT_DECIMAL) {
    UInt128 m = 0;
    int scale = 0;
    bool negative = false;
    return DecimalParts(v, &m, &scale, &negative);
  }
  // Stored as text: the value must come back from its text as the same type.
  _variant_t text;
  if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return false;
  _variant_t back;
  return SUCCEEDED(VariantChangeType(&back, &text, 0, vt));
}

}  // namespace tessel
