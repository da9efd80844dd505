// CStreamIO: byte-exact primitives and the checks of untrusted reading.
#include <gtest/gtest.h>

#include "storage/storage.h"
#include "storage/testing.h"
#include "streams/stream_io.h"

using tessel::CFormatError;
using tessel::CStreamIO;

namespace {

// Writing leaves the position at the end, so the stream is rewound for a reader to start at the
// first byte. Without bytes the stream stays empty.
ComPtr<IStream> Memory(const std::string& bytes = {}) {
  ComPtr<IStream> s;
  EXPECT_EQ(CreateMemoryStream(s.Put()), S_OK);
  if (!bytes.empty()) {
    s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    s->Seek(0, STREAM_SEEK_SET, nullptr);
  }
  return s;
}

// Reads the whole stream whatever its position was, and leaves the position at the end, so a
// caller that reads again must seek first. STATFLAG_NONAME spares a name string that would have to
// be freed.
std::string Contents(IStream* s) {
  STATSTG st{};
  s->Stat(&st, STATFLAG_NONAME);
  std::string out(static_cast<std::size_t>(st.cbSize), '\0');
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  s->Read(out.data(), static_cast<ULONG>(out.size()), &got);
  return out;
}

// The bytes are taken as unsigned char because a negative char would give a negative index into
// the digits. The high half comes first: 0xfe becomes "fe".
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : b) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// Finish comes before the bytes are inspected, since written data need not have reached the stream
// earlier.
std::string Written(void (*write)(CStreamIO&)) {
  ComPtr<IStream> s = Memory();
  {
    CStreamIO out(s, u"t");
    write(out);
    out.Finish();
  }
  return Hex(Contents(s));
}

}  // namespace

TEST(StreamIO, PrimitivesByteForByte) {
  struct Case {
    const char* what;
    void (*write)(CStreamIO&);
    // Numbers are little-endian: -2 is 0xfffffffe, stored as feffffff. A string's length is in
    // bytes and counts the terminator: "KS5.0" has 6 units with it, 12 bytes, hence 0c000000. So
    // an empty string has length 2 and a null one length 0, which keeps them apart. A VARIANT puts
    // its two-byte type before the value.
    const char* hex;
  } cases[] = {
      {"I4", [](CStreamIO& o) { o.WriteI4(-2); }, "feffffff"},
      {"double", [](CStreamIO& o) { o.WriteDouble(1.5); }, "000000000000f83f"},
      {"byte", [](CStreamIO& o) { o.WriteByte(7); }, "07"},
      {"null BSTR", [](CStreamIO& o) { o.WriteBstr(nullptr); }, "00000000"},
      {"empty BSTR", [](CStreamIO& o) { o.WriteString(u""); }, "020000000000"},
      {"BSTR", [](CStreamIO& o) { o.WriteString(u"KS5.0"); }, "0c0000004b00530035002e0030000000"},
      {"VARIANT I4 5", [](CStreamIO& o) { o.WriteVariant(_variant_t(LONG{5})); }, "030005000000"},
      {"VARIANT BOOL", [](CStreamIO& o) { o.WriteVariant(_variant_t(true)); }, "0b00ffff"},
      {"VARIANT R8", [](CStreamIO& o) { o.WriteVariant(_variant_t(0.25)); }, "0500000000000000d03f"},
      {"VARIANT BSTR", [](CStreamIO& o) { o.WriteVariant(_variant_t(u"Я")); }, "0800040000002f040000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.write), c.hex) << c.what;
}

TEST(StreamIO, ReadsBackWhatItWrites) {
  ComPtr<IStream> s = Memory();
  {
    CStreamIO out(s, u"t");
    out.WriteString(u"");
    out.WriteBstr(nullptr);
    // A quarter of a day is exact in binary, so the date can be compared for equality after
    // reading.
    out.WriteVariant(_variant_t::Date(36526.25));
    out.WriteVariant(_variant_t(u"текст"));
    out.Finish();
  }
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  CStreamIO in(s, u"t");
  _bstr_t empty = in.ReadBstr();
  EXPECT_FALSE(empty.IsNull());
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_TRUE(in.ReadBstr().IsNull());
  _variant_t v;
  in.ReadVariant(&v);
  EXPECT_EQ(v.vt, VT_DATE);
  EXPECT_EQ(v.date, 36526.25);
  in.ReadVariant(&v);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(BstrView(v.bstrVal), u"текст");
  // Nothing left over means the reads consumed exactly the bytes that the writes produced.
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST(StreamIO, FinishCutsAnOlderLongerContent) {
  // The old content is 100 bytes and the position is 0, so WriteI4 overwrites the first 4 and
  // Finish must drop the other 96.
  ComPtr<IStream> s = Memory(std::string(100, 'x'));
  {
    CStreamIO out(s, u"t");
    out.WriteI4(1);
    out.Finish();
  }
  EXPECT_EQ(Contents(s).size(), 4u);
}

TEST(StreamIO, UntrustedInputIsRefused) {
  struct Case {
    const char* what;
    // Lengths are given explicitly because the bytes contain zeros, which would end a plain C
    // string. The split literals keep an escape from swallowing the characters after it, such as
    // "ab" after \x40.
    std::string bytes;
    void (*read)(CStreamIO&);
  } cases[] = {
      {"short I4", std::string("\x01\x02", 2), [](CStreamIO& i) { i.ReadI4(); }},
      {"negative string length", std::string("\xfe\xff\xff\xff", 4), [](CStreamIO& i) { i.ReadBstr(); }},
      {"odd string length", std::string("\x03\0\0\0abc", 7), [](CStreamIO& i) { i.ReadBstr(); }},
      {"string beyond the stream", std::string("\x00\x00\x00\x40" "ab", 6), [](CStreamIO& i) { i.ReadBstr(); }},
      {"count beyond the stream", std::string("\xff\xff\xff\x0f", 4), [](CStreamIO& i) { i.ReadCount(4, "n"); }},
      {"negative count", std::string("\xff\xff\xff\xff", 4), [](CStreamIO& i) { i.ReadCount(1, "n"); }},
      {"short VARTYPE", std::string("\x03", 1), [](CStreamIO& i) { _variant_t v; i.ReadVariant(&v); }},
      {"array VARTYPE", std::string("\x03\x20\x04\0\0\0" "1\0\0\0", 10), [](CStreamIO& i) { _variant_t v; i.ReadVariant(&v); }},
      {"object of an unknown class", std::string("\x0d\x00", 2) + std::string(16, '\x11'),
       [](CStreamIO& i) { _variant_t v; i.ReadVariant(&v); }},
  };
  // Each input has to fail inside its read. The string claims 0x40000000 bytes where 2 follow; the
  // count 0x0fffffff at 4 bytes each needs 0x3ffffffc where none follow. The odd length 3 does
  // have its 3 bytes, so only the oddness can be refused. Type 0x2003 is VT_ARRAY with VT_I4.
  for (const Case& c : cases) {
    ComPtr<IStream> s = Memory(c.bytes);
    CStreamIO in(s, u"t");
    try {
      c.read(in);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const CFormatError& e) {
      EXPECT_EQ(e.Error(), STG_E_DOCFILECORRUPT) << c.what;
      EXPECT_NE(e.Detail().find("stream \"t\""), std::string::npos) << e.Detail();
    }
  }
}

TEST(StreamIO, ANullObjectIsStoredAsTheNullClass) {
  ComPtr<IStream> s = Memory();
  {
    CStreamIO out(s, u"t");
    // A plain VARIANT has no constructor, so both type and pointer must be set before it is
    // written.
    VARIANT v;
    v.vt = VT_UNKNOWN;
    v.punkVal = nullptr;
    out.WriteVariant(v);
    out.Finish();
  }
  // The type VT_UNKNOWN as 0d00, then a class id of 16 zero bytes, 32 hex digits. Reading gives
  // back VT_UNKNOWN with a null pointer, not an empty variant.
  EXPECT_EQ(Hex(Contents(s)), "0d00" + std::string(32, '0'));
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  CStreamIO in(s, u"t");
  _variant_t back;
  in.ReadVariant(&back);
  EXPECT_EQ(back.vt, VT_UNKNOWN);
  EXPECT_EQ(back.punkVal, nullptr);
}

TEST(StreamIO, AWriteFailureIsReported) {
  ComPtr<IStream> inner = Memory();
  storage_testing::FaultPlan plan;
  plan.failWriteCall = 1;
  ComPtr<IStream> faulty;
  ASSERT_EQ(storage_testing::CreateFaultyStream(inner, plan, faulty.Put()), S_OK);
  CStreamIO out(faulty, u"t");
  // Stands outside the try block: the write is expected to pass here and the stream's failure to
  // surface in Finish, so callers must not skip Finish.
  out.WriteI4(1);
  try {
    out.Finish();
    ADD_FAILURE() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), STG_E_MEDIUMFULL);
  }
}
