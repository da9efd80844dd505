// The bounded little-endian reader shared by the format readers.
#include "storage/byte_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Keeps the position at which the read failed, so the tests can compare it with where the read
// began.
struct PastEnd : std::runtime_error {
  std::size_t at;
  explicit PastEnd(std::size_t pos) : std::runtime_error("past the end"), at(pos) {}
};

// The derived class passes itself as the template argument, which lets ByteReader call its Short
// when a read does not fit.
class Reader : public storage::ByteReader<Reader> {
 public:
  explicit Reader(const std::vector<std::uint8_t>& b) : ByteReader(b.data(), b.size()) {}
  // Throws instead of returning, so the failed read never yields a value.
  [[noreturn]] void Short() const { throw PastEnd(pos()); }
};

TEST(ByteReader, ReadsLittleEndianValues) {
  const std::vector<std::uint8_t> b = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF,
                                       0x00, 0x00, 0xC0, 0x3F,                                // 1.5f
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0,        // -2.5
                                       'a', 'b', 'c'};
  // The values take 1 + 2 + 4 + 4 + 4 + 8 = 23 bytes, which leaves the three letters.
  Reader in(b);
  EXPECT_EQ(in.U8(), 0x01);
  EXPECT_EQ(in.U16(), 0x1234);
  EXPECT_EQ(in.U32(), 0x12345678u);
  EXPECT_EQ(in.I32(), -2);
  EXPECT_EQ(in.F32(), 1.5f);
  EXPECT_EQ(in.F64(), -2.5);
  EXPECT_EQ(in.left(), 3u);
  Reader copy = in;  // an independent position over the same bytes
  EXPECT_EQ(in.Bytes(3), "abc");
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(copy.pos(), 23u);
  EXPECT_EQ(copy.U8(), 'a');
}

// Every read that does not fit goes to the owner at the position where it
// started, and consumes nothing.
TEST(ByteReader, ShortReadsReachTheOwner) {
  const std::vector<std::uint8_t> b = {1, 2};
  struct Case {
    const char* what;
    void (*read)(Reader&);
  } cases[] = {
      {"U16", [](Reader& r) { r.U16(); }}, {"U32", [](Reader& r) { r.U32(); }},
      {"I32", [](Reader& r) { r.I32(); }}, {"F32", [](Reader& r) { r.F32(); }},
      {"U64", [](Reader& r) { r.U64(); }}, {"F64", [](Reader& r) { r.F64(); }},
      {"Bytes", [](Reader& r) { r.Bytes(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader in(b);
    // Moves to position 1 with one byte left, too few for each read of the table.
    in.U8();
    try {
      c.read(in);
      ADD_FAILURE() << "read past the end";
    } catch (const PastEnd& e) {
      EXPECT_EQ(e.at, 1u);
    }
    EXPECT_EQ(in.pos(), 1u);
  }
  Reader in(b);
  // The arguments multiply: 2 x 1 and 1 x 2 fit the two bytes, 2 x 2 does not.
  EXPECT_TRUE(in.Fits(2, 1));
  EXPECT_TRUE(in.Fits(1, 2));
  EXPECT_FALSE(in.Fits(2, 2));
  EXPECT_FALSE(in.Fits(0xFFFFFFFFFFFFFFFFull, 1));
  // Elements of size zero need no bytes, so even the largest count fits.
  EXPECT_TRUE(in.Fits(0xFFFFFFFFFFFFFFFFull, 0));
  const std::vector<std::uint8_t> none;
  Reader empty(none);
  EXPECT_TRUE(empty.AtEnd());
  EXPECT_THROW(empty.U8(), PastEnd);
  // An empty read succeeds at the end, where U8 throws.
  EXPECT_EQ(empty.Bytes(0), "");
}

}  // namespace
