// A bounded little-endian reader over the bytes of one stream, for the
// readers of file formats kept in compound files. Every file is untrusted:
// each read checks the bytes that are left first, so nothing is ever read
// past the end.
//
// The reader knows nothing of errors: a read past the end calls the owning
// class's `Short()`, which throws that format's own error (with its own text,
// stream name and position). The owner derives from the reader:
//
//   class Cursor : public storage::ByteReader<Cursor> {
//    public:
//     [[noreturn]] void Short() const { throw MyFormatError(name_, pos()); }
//   };
//
// The reader does not own the bytes: they must outlive it. Copies of a
// reader are independent positions over the same bytes. Single-threaded.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

namespace storage {

template <class Owner>
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t size() const { return size_; }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ == size_; }

  // Calls the owner's Short() unless `n` more bytes are left.
  void Need(std::size_t n) const {
    if (n > left()) Overrun();
  }
  // True when `count` items of at least `itemBytes` bytes each can still
  // follow (always for items of no size).
  bool Fits(std::uint64_t count, std::size_t itemBytes) const {
    return itemBytes == 0 || count <= left() / itemBytes;
  }

  std::uint8_t U8() {
    Need(1);
    return data_[pos_++];
  }
  std::uint16_t U16() {
    Need(2);
    const std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::uint32_t U32() {
    Need(4);
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
  }
  std::uint64_t U64() {
    Need(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return v;
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  // IEEE single and double precision.
  float F32() { return std::bit_cast<float>(U32()); }
  double F64() { return std::bit_cast<double>(U64()); }
  // The next `n` bytes as they are.
  std::string_view Bytes(std::size_t n) {
    Need(n);
    const std::string_view v(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return v;
  }

 private:
  [[noreturn]] void Overrun() const {
    static_cast<const Owner&>(*this).Short();
    std::terminate();  // an owner's Short() that returns is a bug of ours
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace storage
