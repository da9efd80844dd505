// The in-memory stream and the faulty test stream.
#include <gtest/gtest.h>

#include "storage/storage.h"
#include "storage/testing.h"
#include "test_util.h"

using namespace storage_test;

namespace {

// Covers the two edges of the position: a read at the end succeeds with a count of 0, and a seek
// before the start is refused.
TEST(MemoryStreamTest, BehavesLikeAFileStream) {
  ComPtr<IStream> stm;
  ASSERT_EQ(CreateMemoryStream(stm.Put()), S_OK);
  Bytes model;
  CheckAgainstModel(stm, model, 7, 3000);
  std::uint8_t b;
  // Starts at 1 so that the 0 checked below must have been stored by Read.
  ULONG n = 1;
  ASSERT_EQ(stm->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
  EXPECT_EQ(stm->Read(&b, 1, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(stm->Seek(-1, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
}

TEST(MemoryStreamTest, CloneSharesBytesButNotPosition) {
  ComPtr<IStream> stm, clone;
  ASSERT_EQ(CreateMemoryStream(stm.Put()), S_OK);
  ASSERT_EQ(stm->Write("abcdef", 6, nullptr), S_OK);
  ASSERT_EQ(stm->Clone(clone.Put()), S_OK);
  ASSERT_EQ(clone->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  // Written at the stream's own position, 6, though the clone was just moved to 0; with a shared
  // position "gh" would overwrite "ab".
  ASSERT_EQ(stm->Write("gh", 2, nullptr), S_OK);
  EXPECT_EQ(ReadAll(clone), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  // CopyTo onto its own bytes through the clone (the buffer grows meanwhile).
  ASSERT_EQ(stm->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ULONGLONG read = 0, written = 0;
  // ReadAll left the clone at the end, 8, so the 4 bytes taken from 0 land at 8 to 11 and the
  // shared content grows to 12 bytes.
  ASSERT_EQ(stm->CopyTo(clone, 4, &read, &written), S_OK);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(written, 4u);
  ASSERT_EQ(stm->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadAll(stm), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'a', 'b', 'c', 'd'}));
}

TEST(FaultyStreamTest, FailsTheNthWrite) {
  // Both rows fail the third write; later decides whether the fourth fails too or goes through.
  struct Case {
    bool later;
    std::vector<HRESULT> results;
  } cases[] = {{true, {S_OK, S_OK, STG_E_MEDIUMFULL, STG_E_MEDIUMFULL}},
               {false, {S_OK, S_OK, STG_E_MEDIUMFULL, S_OK}}};
  for (const Case& c : cases) {
    ComPtr<IStream> mem, bad;
    ASSERT_EQ(CreateMemoryStream(mem.Put()), S_OK);
    storage_testing::FaultPlan plan;
    plan.failWriteCall = 3;
    plan.failLaterWrites = c.later;
    ASSERT_EQ(storage_testing::CreateFaultyStream(mem, plan, bad.Put()), S_OK);
    for (HRESULT expect : c.results) {
      // Neither 2 nor 0, so a count the stream did not store is noticed.
      ULONG written = 9;
      EXPECT_EQ(bad->Write("ab", 2, &written), expect);
      EXPECT_EQ(written, expect == S_OK ? 2u : 0u);
    }
  }
}

TEST(FaultyStreamTest, ShortReadOrFailureAtAnOffset) {
  ComPtr<IStream> mem, bad;
  ASSERT_EQ(CreateMemoryStream(mem.Put()), S_OK);
  ASSERT_EQ(mem->Write("0123456789", 10, nullptr), S_OK);
  ASSERT_EQ(mem->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  storage_testing::FaultPlan plan;
  // Reads of 4 bytes give 4, then the 2 left before offset 6, then 0, each with S_OK.
  plan.shortReadAt = 6;
  ASSERT_EQ(storage_testing::CreateFaultyStream(mem, plan, bad.Put()), S_OK);
  char buf[8];
  ULONG got = 0;
  EXPECT_EQ(bad->Read(buf, 4, &got), S_OK);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(bad->Read(buf, 4, &got), S_OK);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(bad->Read(buf, 4, &got), S_OK);
  EXPECT_EQ(got, 0u);

  // shortReadAt stays 6, so the 6 bytes before it still read well and the next read gets the error
  // instead of a short count.
  plan.readError = STG_E_READFAULT;
  ASSERT_EQ(mem->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(storage_testing::CreateFaultyStream(mem, plan, bad.Put()), S_OK);
  EXPECT_EQ(bad->Read(buf, 6, &got), S_OK);
  EXPECT_EQ(bad->Read(buf, 1, &got), STG_E_READFAULT);
  EXPECT_EQ(got, 0u);
}

}  // namespace
