// CStreamIO: the reader and writer of the register file's primitives (I4,
// double, byte, BSTR, VARIANT; layouts in ks_format.h) over an IStream.
//
// Reading is untrusted: every primitive that does not fit in the bytes left
// in the stream, a negative or odd BSTR length, a count whose items cannot
// fit in the bytes left, and a VARIANT that cannot be rebuilt throw a
// CFormatError (ks_format::kFormatError) naming the stream and the offset.
// Stream failures throw _com_error with the stream's code.
//
// Writing is buffered: Flush (or Finish) must be called before the stream is
// used otherwise or released; Finish also cuts the stream at the written
// length, so that nothing of an older, longer content survives.
//
// One object is either reading or writing at a time; it starts at the
// stream's current position. Single-threaded.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "com/bstr.h"
#include "com/com_error.h"
#include "com/variant.h"
#include "storage/storage.h"
#include "streams/ks_format.h"

namespace tessel {

// An allocator whose new elements are left uninitialised: the buffer below
// is filled before any byte of it is used, and a reader made for every block
// load must not clear 64 KB each time.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// A format error of a stream's content: the code ks_format::kFormatError and
// a text naming the stream, the offset and what was wrong.
class CFormatError : public _com_error {
 public:
  CFormatError(std::string detail, const char* file, int line)
      : _com_error(ks_format::kFormatError, file, line), detail_(std::move(detail)) {}
  const char* what() const noexcept override { return detail_.c_str(); }
  const std::string& Detail() const { return detail_; }

 private:
  std::string detail_;
};

class CStreamIO {
 public:
  // `name` only labels format errors. The stream is borrowed and must
  // outlive this object.
  CStreamIO(IStream* stream, std::u16string_view name);
  CStreamIO(const CStreamIO&) = delete;
  CStreamIO& operator=(const CStreamIO&) = delete;
  ~CStreamIO() = default;

  // --- Reading ---
  // Position in the stream and bytes left after it.
  ULONGLONG Position() const { return pos_; }
  ULONGLONG Remaining() const { return size_ > pos_ ? size_ - pos_ : 0; }

  LONG ReadI4() {
    LONG v;
    ReadRaw(&v, 4);
    return v;
  }
  double ReadDouble() {
    double v;
    ReadRaw(&v, 8);
    return v;
  }
  BYTE ReadByte() {
    BYTE v;
    ReadRaw(&v, 1);
    return v;
  }
  void ReadBytes(void* p, std::size_t n) { ReadRaw(p, n); }
  // For a parser's fast path: the bytes from the position that the buffer
  // already holds (*n of them, 0 when none), and Advance(k) to step over k
  // of them (k <= *n). The bytes are the stream's: a value that lies whole
  // among them reads as the read calls above give it.
  const unsigned char* Buffered(std::size_t* n) const {
    *n = mode_ == Mode::Reading ? bufEnd_ - bufPos_ : 0;
    return buf_.data() + bufPos_;
  }
  void Advance(std::size_t k) {
    bufPos_ += k;
    pos_ += k;
  }
  // A count: an I4 that is not negative and whose `minItemBytes`-byte items
  // fit in the bytes left. `what` names the count in the error text.
  LONG ReadCount(std::size_t minItemBytes, const char* what);
  // L = 0 gives a null string.
  _bstr_t ReadBstr();
  // The VARIANT is cleared first and filled only on success.
  void ReadVariant(VARIANT* out);
  void Skip(ULONGLONG n);
  // Moves to an absolute position (reading or writing goes on from there;
  // a position past the end is allowed and reads nothing).
  void SeekTo(ULONGLONG pos);
  // Reading fills its buffer at most up to `end` (0: no limit), so that a
  // reader of a short range does not pull the bytes behind it. Reads past
  // `end` still work.
  void SetReadLimit(ULONGLONG end) { readLimit_ = end; }
  // Throws a CFormatError at the current position.
  [[noreturn]] void Fail(const std::string& what) const;

  // --- Writing ---
  void WriteI4(LONG v) { WriteRaw(&v, 4); }
  void WriteDouble(double v) { WriteRaw(&v, 8); }
  void WriteByte(BYTE v) { WriteRaw(&v, 1); }
  void WriteBytes(const void* p, std::size_t n) { WriteRaw(p, n); }
  void WriteBstr(BSTR b);
  // `isNull` writes the null form whatever `s` holds.
  void WriteString(std::u16string_view s, bool isNull = false);
  // Fails (with the conversion's code) for a value that has no stored form.
  void WriteVariant(const VARIANT& v);
  // Writes the buffered bytes to the stream.
  void Flush();
  // Flushes and sets the stream's size to the position (nothing of an
  // older, longer content stays behind the new one: deleted data must not
  // survive in a saved file).
  void Finish();

  // Whether a VARIANT of this value can be written and read back as the same
  // type (used to refuse values that the file cannot hold).
  static bool IsStorable(const VARIANT& v);

 private:
  void ReadRaw(void* p, std::size_t n) {
    if (n == 0) return;  // p may be null for an empty destination
    if (mode_ == Mode::Reading && n <= bufEnd_ - bufPos_) {
      std::memcpy(p, buf_.data() + bufPos_, n);
      bufPos_ += n;
      pos_ += n;
      return;
    }
    ReadSlow(p, n);
  }
  void WriteRaw(const void* p, std::size_t n) {
    if (n == 0) return;  // p may be null for an empty source
    if (mode_ == Mode::Writing && n <= buf_.size() - bufEnd_) {
      std::memcpy(buf_.data() + bufEnd_, p, n);
      bufEnd_ += n;
      pos_ += n;
      return;
    }
    WriteSlow(p, n);
  }
  void ReadSlow(void* p, std::size_t n);
  void WriteSlow(const void* p, std::size_t n);
  void StartReading();
  void StartWriting();
  // Puts the stream's own position where this object's position is, for
  // calls that use the stream directly (objects saving or loading
  // themselves).
  void SyncStream();

  enum class Mode { Idle, Reading, Writing };
  IStream* stream_;
  std::string name_;
  Mode mode_ = Mode::Idle;
  std::vector<unsigned char, UninitializedAllocator<unsigned char>> buf_;
  std::size_t bufPos_ = 0;  // reading: next byte of the buffer
  std::size_t bufEnd_ = 0;  // reading: bytes in the buffer; writing: bytes buffered
  ULONGLONG pos_ = 0;       // position of the next byte in the stream
  ULONGLONG size_ = 0;      // stream size when reading started
  ULONGLONG streamPos_ = 0; // where the stream's own position is
  ULONGLONG readLimit_ = 0; // buffer fills stop here (0: none)
};

}  // namespace tessel
