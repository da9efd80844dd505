/*
 * Turns calculated results into a stream and back. Saving sends every number through Writer, which
 * collects bytes and hands them to the stream in large blocks, so the closing Flush is part of the
 * form. Loading goes through Reader, which keeps a count of unread bytes and checks each read and
 * each item count against it. The parsed grid is built in a local object and moved into the
 * caller's only at the end, so a failure halfway leaves the old results as they were.
 */
#include "report_persist.h"

#include <cstring>
#include <string>
#include <vector>

#include "com/com_error.h"
#include "storage/storage.h"

namespace tessel::report {
namespace {

constexpr HRESULT kFormatError = STG_E_DOCFILECORRUPT;

// Buffered little-endian writer over an IStream.
class Writer {
 public:
  explicit Writer(IStream* s) : s_(s) {}
  void I4(LONG v) { Raw(&v, 4); }
  void Double(double v) { Raw(&v, 8); }
  void Bstr(const std::u16string& text) {
    // The byte count includes the terminator: three characters give 3 * 2 + 2 = 8. An empty text
    // is written as 2 and a lone terminator, not as the null form 0.
    I4(static_cast<LONG>(text.size() * 2 + 2));
    for (char16_t c : text) {
      const auto u = static_cast<std::uint16_t>(c);
      Raw(&u, 2);
    }
    const std::uint16_t zero = 0;
    Raw(&zero, 2);
  }
  // Writer has no flushing destructor, so bytes still in the buffer reach the stream only through
  // this call. A write that succeeds but takes fewer bytes counts as a failure too.
  void Flush() {
    if (buf_.empty()) return;
    ULONG written = 0;
    HRESULT hr = s_->Write(buf_.data(), static_cast<ULONG>(buf_.size()), &written);
    if (FAILED(hr)) COM_THROW(hr);
    if (written != buf_.size()) COM_THROW(STG_E_WRITEFAULT);
    buf_.clear();
  }

 private:
  void Raw(const void* p, std::size_t n) {
    // Bytes are copied as they lie in memory, so the little-endian form relies on a little-endian
    // host.
    const auto* b = static_cast<const unsigned char*>(p);
    buf_.insert(buf_.end(), b, b + n);
    if (buf_.size() >= 1 << 16) Flush();
  }
  IStream* s_;
  std::vector<unsigned char> buf_;
};

// Reader that knows how many bytes are left after the current position.
class Reader {
 public:
  explicit Reader(IStream* s) : s_(s) { MeasureLeft(); }
  LONG I4() {
    LONG v;
    Raw(&v, 4);
    return v;
  }
  double Double() {
    double v;
    Raw(&v, 8);
    return v;
  }
  // A count of items of at least minBytes bytes each that fit in what is left.
  LONG Count(std::size_t minBytes) {
    const LONG n = I4();
    // The sign is tested first because the cast would turn a negative count into a huge one. With
    // 100 bytes left and 12 per item, 8 items pass (96) and 9 fail (108).
    if (n < 0 || static_cast<ULONGLONG>(n) * minBytes > left_) COM_THROW(kFormatError);
    return n;
  }
  std::u16string Bstr() {
    const LONG bytes = I4();
    // Null and empty strings both come back as an empty text, since a count of 2 leaves only the
    // terminator to remove.
    if (bytes == 0) return {};
    if (bytes < 2 || bytes % 2 != 0 || static_cast<ULONGLONG>(bytes) > left_) COM_THROW(kFormatError);
    std::u16string text(static_cast<std::size_t>(bytes / 2), u'\0');
    for (char16_t& c : text) {
      std::uint16_t u;
      Raw(&u, 2);
      c = static_cast<char16_t>(u);
    }
    text.pop_back();  // the terminator
    return text;
  }

 private:
  void MeasureLeft() {
    ULONGLONG pos = 0;
    HRESULT hr = s_->Seek(0, STREAM_SEEK_CUR, &pos);
    if (FAILED(hr)) COM_THROW(hr);
    STATSTG st{};
    hr = s_->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) COM_THROW(hr);
    // A position beyond the end gives 0 rather than wrapping around in the unsigned subtraction.
    left_ = st.cbSize > pos ? st.cbSize - pos : 0;
  }
  void Raw(void* p, std::size_t n) {
    if (n > left_) COM_THROW(kFormatError);
    ULONG got = 0;
    HRESULT hr = s_->Read(p, static_cast<ULONG>(n), &got);
    if (FAILED(hr)) COM_THROW(hr);
    if (got != n) COM_THROW(kFormatError);
    left_ -= n;
  }
  IStream* s_;
  ULONGLONG left_ = 0;
};

}  // namespace

HRESULT SaveResults(IStream* stream, const Results& results) {
  if (!stream) return E_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    Writer w(stream);
    const bool any = results.HasResults();
    w.I4(static_cast<LONG>(results.maps.size()));
    w.I4(any ? results.keyLength : 0);
    for (const ResultMap& map : results.maps) {
      // Only keys of the results' length belong to the form.
      std::vector<std::size_t> order;
      for (std::size_t i : map.SortedOrder())
        if (map.Cell(i).key.size() == results.keyLength) order.push_back(i);
      // Written after the filtering, so that it equals the number of cells that follow; a reader
      // has no other way to find the next map.
      w.I4(static_cast<LONG>(order.size()));
      for (std::size_t i : order) {
        const ResultCell& cell = map.Cell(i);
        for (const KeyElement& e : cell.key) {
          w.I4(e.kind);
          w.Double(e.value);
        }
        const auto entries = cell.stats.Entries();
        w.I4(static_cast<LONG>(entries.size()));
        for (const auto& [id, value] : entries) {
          w.I4(id);
          w.Double(value);
        }
      }
    }
    w.I4(static_cast<LONG>(results.strings.size()));
    for (const std::u16string& s : results.strings) w.Bstr(s);
    w.Flush();
    return S_OK;
  });
}

HRESULT LoadResults(IStream* stream, Results* results) {
  if (!stream || !results) return E_POINTER;
  return ComMethodEdge([&]() -> HRESULT {
    Reader r(stream);
    Results loaded;
    const LONG maps = r.Count(4);
    const LONG keyLength = r.I4();
    // Must come before any key is made: ReportKey checks neither its length nor its indices
    // against its fixed array.
    if (keyLength < 0 || keyLength > kMaxKeyLength || (maps > 0 && keyLength == 0)) COM_THROW(kFormatError);
    loaded.maps.resize(static_cast<std::size_t>(maps));
    loaded.keyLength = maps > 0 ? keyLength : 0;
    for (ResultMap& map : loaded.maps) {
      // The smallest cell is its key plus a statistics count: two key elements need 2 * 12 + 4 =
      // 28 bytes.
      const LONG cells = r.Count(static_cast<std::size_t>(keyLength) * 12 + 4);
      for (LONG c = 0; c < cells; ++c) {
        ReportKey key(keyLength);
        for (LONG i = 0; i < keyLength; ++i) {
          const LONG kind = r.I4();
          const double value = r.Double();
          if (!IsElementKind(kind)) COM_THROW(kFormatError);
          // Keys compare bitwise, so -0 or an unusual NaN has to be folded before the key is
          // hashed, or later lookups would miss the cell.
          key[i] = KeyElement{kind, CanonicalValue(value)};
        }
        bool added = false;
        ResultCell& cell = map.Cell(map.FindOrAdd(key, key.Hash(), &added));
        if (!added) COM_THROW(kFormatError);  // a key stored twice
        const LONG stats = r.Count(12);
        for (LONG s = 0; s < stats; ++s) {
          // Read in its own statement because call arguments have no fixed order of evaluation,
          // and the id precedes the value in the stream. A repeated id keeps the last value.
          const LONG id = r.I4();
          cell.stats.Set(id, r.Double());
        }
      }
    }
    const LONG strings = r.Count(4);
    for (LONG s = 0; s < strings; ++s) {
      std::u16string text = r.Bstr();
      loaded.strings.push_back(text);
      // The position in the table is what keys refer to, so a repeated text still takes its own
      // place in strings, while emplace leaves the index pointing at the first one.
      loaded.stringIndex.emplace(std::move(text), loaded.strings.size() - 1);
    }
    *results = std::move(loaded);
    return S_OK;
  });
}

}  // namespace tessel::report
