// IStream of a compound file: reads at the end, seeks past it, SetSize
// across the mini stream cutoff, and the cached windows under mixed use.
#include <gtest/gtest.h>

#include "storage/storage.h"
#include "test_util.h"

using namespace storage_test;

namespace {

constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { root = CreateDoc(file); }
  ComPtr<IStream> Create(const std::u16string& name) {
    ComPtr<IStream> stm;
    // EXPECT, because gtest's ASSERT macros return without a value and don't compile in a function
    // that returns one.
    EXPECT_EQ(root->CreateStream(name.c_str(), kRwEx, 0, 0, stm.Put()), S_OK);
    return stm;
  }
  ComPtr<IStream> Open(const std::u16string& name, DWORD mode = kRwEx) {
    ComPtr<IStream> stm;
    EXPECT_EQ(root->OpenStream(name.c_str(), nullptr, mode, 0, stm.Put()), S_OK);
    return stm;
  }
  // Drops the fixture's reference before opening the file again, since the document was opened
  // with exclusive sharing. Tests release their stream pointers first, so the new root reads what
  // reached the file.
  void Reopen() {
    root = nullptr;
    root = OpenDoc(file, kRwEx);
  }
  // Declaration order matters: file is built from dir, and members are destroyed in reverse, so
  // root is released before TempDir removes the directory.
  TempDir dir;
  std::string file = dir.File("doc.ks");
  ComPtr<IStorage> root;
};

TEST_F(StreamTest, ShortReadAtTheEndIsSuccess) {
  PutStream(root, u"s", Pattern(10, 1));
  ComPtr<IStream> stm = Open(u"s");
  std::uint8_t buf[16];
  ULONG got = 0;
  // Four of the ten bytes are left from offset 6, so a request for 8 gives S_OK with a count of 4,
  // and the next one S_OK with 0.
  ASSERT_EQ(stm->Seek(6, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(stm->Read(buf, 8, &got), S_OK);
  EXPECT_EQ(got, 4u);
  const Bytes data = Pattern(10, 1);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(data.begin() + 6, data.end()));
  EXPECT_EQ(stm->Read(buf, 8, &got), S_OK);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(stm->Seek(100, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(stm->Read(buf, 8, nullptr), S_OK);
}

TEST_F(StreamTest, SeekOrigins) {
  ComPtr<IStream> stm = Create(u"s");
  ASSERT_EQ(stm->Write("0123456789", 10, nullptr), S_OK);
  ULONGLONG pos = 0;
  // The rows share one stream and run in order, each starting where the one before left the
  // position; the first write leaves it at 10. The accepted moves give 3, 5, 0, 8 and 110. A
  // refused move keeps the position: -11 from the end would be -1, an unknown origin has no base,
  // and the largest LONGLONG added to 110 overflows.
  struct Case {
    LONGLONG move;
    DWORD origin;
    HRESULT hr;
    ULONGLONG pos;
  } cases[] = {
      {3, STREAM_SEEK_SET, S_OK, 3},
      {2, STREAM_SEEK_CUR, S_OK, 5},
      {-5, STREAM_SEEK_CUR, S_OK, 0},
      {-1, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 0},
      {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 0},
      {-2, STREAM_SEEK_END, S_OK, 8},
      {-11, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 8},
      {100, STREAM_SEEK_END, S_OK, 110},
      {0, 7, STG_E_INVALIDFUNCTION, 110},
      {0x7FFFFFFFFFFFFFFF, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 110},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stm->Seek(c.move, c.origin, &pos), c.hr) << c.move << " from " << c.origin;
    EXPECT_EQ(stm->Seek(0, STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos, c.pos) << c.move << " from " << c.origin;
  }
  // A seek past the end changes nothing until a write, which fills the gap with zeros.
  STATSTG st;
  ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize, 10u);
  // The position is still 110 here, so one byte makes the size 111 and offsets 10 to 109 become
  // the gap.
  ASSERT_EQ(stm->Write("x", 1, nullptr), S_OK);
  ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize, 111u);
  ASSERT_EQ(stm->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  Bytes all = ReadAll(stm);
  Bytes expect(111, 0);
  std::copy_n("0123456789", 10, expect.begin());
  expect[110] = 'x';
  EXPECT_EQ(all, expect);
}

TEST_F(StreamTest, SetSizeAcrossTheCutoff) {
  struct Case {
    std::size_t from, to;
  } cases[] = {{0, 5000}, {100, 4096}, {4095, 4096}, {4096, 4095}, {10000, 10}, {10000, 0},
               {3000, 100000}, {64, 63}, {0, 4095}, {70000, 70001}, {5000, 4096}};
  int n = 0;
  for (const Case& c : cases) {
    // n gives both the name and the seed: the first case is s0 with seed 1, because n++ has run
    // before Pattern is called. The loop after the reopen repeats this count to rebuild the same
    // bytes.
    const std::u16string name = Utf16("s" + std::to_string(n++));
    const Bytes data = Pattern(c.from, static_cast<std::uint32_t>(n));
    PutStream(root, name, data);
    {
      ComPtr<IStream> stm = Open(name);
      // Offset 7 lies past the end in the cases that start or finish at size 0; SetSize must leave
      // the position alone there too.
      ASSERT_EQ(stm->Seek(7, STREAM_SEEK_SET, nullptr), S_OK);
      ASSERT_EQ(stm->SetSize(c.to), S_OK);
      ULONGLONG pos = 0;
      ASSERT_EQ(stm->Seek(0, STREAM_SEEK_CUR, &pos), S_OK);
      EXPECT_EQ(pos, 7u);
    }
    Bytes expect = data;
    expect.resize(c.to, 0);
    EXPECT_EQ(GetStream(root, name), expect) << c.from << " -> " << c.to;
  }
  Reopen();
  n = 0;
  for (const Case& c : cases) {
    const std::u16string name = Utf16("s" + std::to_string(n++));
    Bytes expect = Pattern(c.from, static_cast<std::uint32_t>(n));
    expect.resize(c.to, 0);
    EXPECT_EQ(GetStream(root, name), expect) << "after reopen: " << c.from << " -> " << c.to;
  }
}

TEST_F(StreamTest, OldBytesNeverReappear) {
  // Cut a stream and grow it again; free its sectors and let another stream
  // take them: what grows reads as zeros, in the mini stream and outside.
  for (std::size_t size : {3000u, 50000u}) {
    // 0xAA differs from zero, so an old byte left in a reused sector shows. 3000 bytes stay under
    // the 4096-byte cutoff; 50000 lie above it and cross it both ways when cut to 10 and grown
    // back.
    PutStream(root, u"a", Bytes(size, 0xAA));
    {
      ComPtr<IStream> a = Open(u"a");
      ASSERT_EQ(a->SetSize(10), S_OK);
      ASSERT_EQ(a->SetSize(size), S_OK);
    }
    Bytes expect(size, 0);
    std::fill_n(expect.begin(), 10, 0xAA);
    EXPECT_EQ(GetStream(root, u"a"), expect);
    ASSERT_EQ(root->DestroyElement(u"a"), S_OK);
    // With a destroyed, its space is free for b to take. The write at size + 10 then leaves b size
    // + 11 bytes long, 3011 in the first round, all zeros but the last.
    ComPtr<IStream> b = Create(u"b");
    ASSERT_EQ(b->SetSize(size), S_OK);
    ASSERT_EQ(b->Seek(static_cast<LONGLONG>(size) + 10, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(b->Write("z", 1, nullptr), S_OK);
    b = nullptr;
    Bytes zeros(size + 11, 0);
    zeros.back() = 'z';
    EXPECT_EQ(GetStream(root, u"b"), zeros);
    // b is created without STGM_CREATE, so the name has to be free again for the next round.
    ASSERT_EQ(root->DestroyElement(u"b"), S_OK);
  }
}

TEST_F(StreamTest, SmallCallsOnInterleavedStreamsMatchAModel) {
  // Two streams written alternately get interleaved sectors, so chains are
  // not contiguous; the model check mixes 1..8-byte calls with big ones.
  ComPtr<IStream> a = Create(u"a");
  ComPtr<IStream> b = Create(u"b");
  Bytes ma, mb;
  // ma and mb carry the contents from round to round, as CheckAgainstModel needs a model that
  // matches the stream when it starts. The seeds run from 1 to 12, so no two calls share one.
  for (int round = 0; round < 6; ++round) {
    CheckAgainstModel(a, ma, static_cast<std::uint32_t>(round * 2 + 1), 400);
    CheckAgainstModel(b, mb, static_cast<std::uint32_t>(round * 2 + 2), 400);
    if (round == 2) {
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);  // windows must survive a flush
    }
  }
  a = nullptr;
  b = nullptr;
  Reopen();
  EXPECT_EQ(GetStream(root, u"a"), ma);
  EXPECT_EQ(GetStream(root, u"b"), mb);
}

TEST_F(StreamTest, EightByteCallsOverABigStream) {
  const Bytes data = Pattern(9 * 1024 * 1024 + 5, 42);  // beyond 7 MB: the FAT needs DIFAT sectors
  {
    ComPtr<IStream> stm = Create(u"big");
    for (std::size_t off = 0; off < data.size(); off += 8) {
      const ULONG k = static_cast<ULONG>(std::min<std::size_t>(8, data.size() - off));
      ASSERT_EQ(stm->Write(data.data() + off, k, nullptr), S_OK);
    }
  }
  Reopen();
  ComPtr<IStream> stm = Open(u"big", STGM_READ | STGM_SHARE_EXCLUSIVE);
  Bytes back(data.size());
  for (std::size_t off = 0; off < back.size(); off += 8) {
    ULONG got = 0;
    ASSERT_EQ(stm->Read(back.data() + off, 8, &got), S_OK);
    ASSERT_EQ(got, std::min<std::size_t>(8, data.size() - off));
  }
  EXPECT_EQ(back, data);
}

TEST_F(StreamTest, CopyToAnotherStream) {
  PutStream(root, u"src", Pattern(100000, 1));
  ComPtr<IStream> src = Open(u"src");
  ComPtr<IStream> dst = Create(u"dst");
  ASSERT_EQ(dst->Write("head", 4, nullptr), S_OK);
  ASSERT_EQ(src->Seek(10, STREAM_SEEK_SET, nullptr), S_OK);
  ULONGLONG read = 0, written = 0;
  // CopyTo works from both current positions: it reads offsets 10 to 70009 and writes after the
  // four bytes already there. That leaves 29990 bytes for the second call.
  ASSERT_EQ(src->CopyTo(dst, 70000, &read, &written), S_OK);
  EXPECT_EQ(read, 70000u);
  EXPECT_EQ(written, 70000u);
  ASSERT_EQ(src->CopyTo(dst, 1000000, &read, &written), S_OK);  // only what is left
  EXPECT_EQ(read, 100000u - 70010u);
  dst = nullptr;
  Bytes expect{'h', 'e', 'a', 'd'};
  const Bytes p = Pattern(100000, 1);
  expect.insert(expect.end(), p.begin() + 10, p.end());
  EXPECT_EQ(GetStream(root, u"dst"), expect);
}

TEST_F(StreamTest, AccessModesOfStreams) {
  PutStream(root, u"s", Pattern(10, 1));
  ComPtr<IStream> w = Open(u"s", STGM_WRITE | STGM_SHARE_EXCLUSIVE);
  std::uint8_t b[4];
  // Starts at a nonzero value so that the refused read can be seen to set the count to 0.
  ULONG n = 7;
  EXPECT_EQ(w->Read(b, 4, &n), STG_E_ACCESSDENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(w->Write("abcd", 4, nullptr), S_OK);
  EXPECT_EQ(w->Read(b, 1, &n), STG_E_ACCESSDENIED);
  // The writer is released first, since both opens ask for exclusive access.
  w = nullptr;
  ComPtr<IStream> r = Open(u"s", STGM_READ | STGM_SHARE_EXCLUSIVE);
  EXPECT_EQ(r->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
  EXPECT_EQ(r->Read(b, 4, &n), S_OK);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{'a', 'b', 'c', 'd'}));
  ComPtr<IStream> clone;
  EXPECT_EQ(r->Clone(clone.Put()), E_NOTIMPL);
}

}  // namespace
