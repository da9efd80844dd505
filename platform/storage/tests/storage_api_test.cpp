// IStorage and the entry points: the tree round trip, element operations and
// the result codes callers rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "com/com_error.h"
#include "storage/storage.h"
#include "test_util.h"

using namespace storage_test;

namespace {

constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRdEx = STGM_READ | STGM_SHARE_EXCLUSIVE;

class StorageApiTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir.File("doc.ks");
};

TEST_F(StorageApiTest, TreeSurvivesReopen) {
  const Tree tree = SampleTree(false);
  {
    ComPtr<IStorage> root = CreateDoc(file);
    WriteTree(root, tree);
    // Commits explicitly; the next test leaves this out and relies on release alone.
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  EXPECT_EQ(StgIsStorageFile(file.c_str()), S_OK);
  ComPtr<IStorage> root = OpenDoc(file);
  Tree back;
  ASSERT_EQ(ReadTree(root, &back), S_OK);
  EXPECT_EQ(back, tree);
}

// Nothing here calls Commit: leaving the block releases sub and then root, and the reopened file
// must hold both the storage and its 5000 bytes.
TEST_F(StorageApiTest, ReleaseWithoutCommitWritesTheFile) {
  {
    ComPtr<IStorage> root = CreateDoc(file);
    ComPtr<IStorage> sub = MakeStorage(root, u"sub");
    PutStream(sub, u"a", Pattern(5000, 1));
  }
  ComPtr<IStorage> root = OpenDoc(file);
  ComPtr<IStorage> sub;
  ASSERT_EQ(root->OpenStorage(u"sub", nullptr, kRdEx, nullptr, 0, sub.Put()), S_OK);
  EXPECT_EQ(GetStream(sub, u"a"), Pattern(5000, 1));
}

TEST_F(StorageApiTest, EntryPointCodes) {
  WriteFileBytes(dir.File("text.txt"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  WriteFileBytes(dir.File("empty"), Bytes{});
  { CreateDoc(file); }
  ComPtr<IStorage> stg;
  // Each row gives two results for one path. StgIsStorageFile takes no mode, so the rows with
  // refused flags still expect S_OK from it, while a file that is not a compound file gives
  // S_FALSE rather than an error.
  struct Case {
    const char* what;
    std::string path;
    DWORD mode;
    HRESULT open;
    HRESULT isStorage;
  } cases[] = {
      {"missing file", dir.File("missing.ks"), kRwEx, STG_E_FILENOTFOUND, STG_E_FILENOTFOUND},
      {"missing folder", dir.File("nowhere/x.ks"), kRwEx, STG_E_PATHNOTFOUND, STG_E_PATHNOTFOUND},
      {"not a compound file", dir.File("text.txt"), kRwEx, STG_E_FILEALREADYEXISTS, S_FALSE},
      {"empty file", dir.File("empty"), kRwEx, STG_E_FILEALREADYEXISTS, S_FALSE},
      {"a folder", dir.path(), STGM_READ | STGM_SHARE_DENY_WRITE, STG_E_ACCESSDENIED, STG_E_ACCESSDENIED},
      {"transacted writer", file, kRwEx | STGM_TRANSACTED, STG_E_INVALIDFLAG, S_OK},
      {"create flag", file, kRwEx | STGM_CREATE, STG_E_INVALIDFLAG, S_OK},
      {"read-only transacted", file, STGM_READ | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED, S_OK, S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StgOpenStorage(c.path.c_str(), nullptr, c.mode, nullptr, 0, stg.Put()), c.open) << c.what;
    // A refused open must leave the out pointer null, and a successful one must set it.
    EXPECT_EQ(stg.Get() != nullptr, c.open == S_OK) << c.what;
    // The last row really opens the file; releasing it here lets the check below run on a file
    // that is not held.
    stg = nullptr;
    EXPECT_EQ(StgIsStorageFile(c.path.c_str()), c.isStorage) << c.what;
  }
}

TEST_F(StorageApiTest, CreateDocfileRespectsAnExistingFile) {
  {
    ComPtr<IStorage> root = CreateDoc(file);
    PutStream(root, u"old", Pattern(10, 1));
  }
  ComPtr<IStorage> stg;
  // Without STGM_CREATE an existing file is refused, not replaced.
  EXPECT_EQ(StgCreateDocfile(file.c_str(), kRwEx, 0, stg.Put()), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(stg.Get(), nullptr);
  // A new file needs both read-write access and exclusive sharing. These two calls each lack one
  // of them and carry STGM_CREATE, so a check made after emptying the file would lose the old
  // content.
  EXPECT_EQ(StgCreateDocfile(file.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, stg.Put()),
            STG_E_INVALIDFLAG);
  EXPECT_EQ(StgCreateDocfile(file.c_str(), STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_CREATE, 0, stg.Put()),
            STG_E_INVALIDFLAG);
  EXPECT_EQ(StgCreateDocfile(dir.File("nowhere/x.ks").c_str(), kRwEx, 0, stg.Put()), STG_E_PATHNOTFOUND);
  // The old file is still intact after the refusals.
  {
    ComPtr<IStorage> root = OpenDoc(file);
    EXPECT_EQ(GetStream(root, u"old"), Pattern(10, 1));
  }
  ASSERT_EQ(StgCreateDocfile(file.c_str(), kRwEx | STGM_CREATE, 0, stg.Put()), S_OK);
  // Ends the exclusive open, which would otherwise refuse the OpenDoc that follows.
  stg = nullptr;
  ComPtr<IStorage> root = OpenDoc(file);
  Tree back;
  ASSERT_EQ(ReadTree(root, &back), S_OK);
  EXPECT_TRUE(back.streams.empty());
  struct stat st {};
  // Shows that new.ks does not exist yet, so the permissions checked below are those its creation
  // gave it: read and write for the owner, nothing for others.
  ASSERT_EQ(::stat(dir.File("new.ks").c_str(), &st), -1);
  ASSERT_EQ(StgCreateDocfile(dir.File("new.ks").c_str(), kRwEx, 0, stg.Put()), S_OK);
  ASSERT_EQ(::stat(dir.File("new.ks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StorageApiTest, CreateDocfileInRefusesWhatItCannotWrite) {
  {
    ComPtr<IStorage> root = CreateDoc(file);
    PutStream(root, u"old", Pattern(10, 1));
  }
  const int readOnly = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // O_DIRECTORY makes the open fail unless the path is a folder, so the row using it tests what it
  // says.
  const int folder = ::open(dir.File("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_GE(folder, 0);
  // The last two rows pass the read-only descriptor together with a bad mode and expect
  // STG_E_INVALIDFLAG, not STG_E_ACCESSDENIED: the mode is judged before the descriptor's access.
  struct Case {
    const char* what;
    int fd;
    DWORD mode;
    HRESULT result;
  } cases[] = {
      {"no descriptor", -1, kRwEx, STG_E_INVALIDHANDLE},
      {"open for reading only", readOnly, kRwEx, STG_E_ACCESSDENIED},
      {"a folder", folder, kRwEx, STG_E_ACCESSDENIED},
      {"a read mode", readOnly, kRdEx, STG_E_INVALIDFLAG},
      {"a shared mode", readOnly, STGM_READWRITE | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},
  };
  for (const Case& c : cases) {
    ComPtr<IStorage> stg;
    EXPECT_EQ(StgCreateDocfileIn(c.fd, "x.ks", c.mode, stg.Put()), c.result) << c.what;
    EXPECT_EQ(stg.Get(), nullptr) << c.what;
  }
  ::close(readOnly);
  ::close(folder);
  // The refused calls were given a descriptor of this very file, so its old stream must still read
  // back whole.
  ComPtr<IStorage> root = OpenDoc(file);
  EXPECT_EQ(GetStream(root, u"old"), Pattern(10, 1));
}

// Tries one refusal after another on a single root with one stream and one storage, then checks
// that no call handed out an object.
TEST_F(StorageApiTest, ElementCodes) {
  ComPtr<IStorage> root = CreateDoc(file);
  PutStream(root, u"stream", Pattern(100, 1));
  MakeStorage(root, u"storage");
  ComPtr<IStream> stm;
  ComPtr<IStorage> stg;
  // One unit too long: a directory entry has room for 32 UTF-16 units including the terminating
  // zero, so a name can have 31.
  const char16_t longName[] = u"abcdefghijabcdefghijabcdefghijab";  // 32 units
  EXPECT_EQ(root->OpenStream(u"absent", nullptr, kRwEx, 0, stm.Put()), STG_E_FILENOTFOUND);
  // An element of the other kind counts as not found, the same result as for a name that is
  // absent.
  EXPECT_EQ(root->OpenStream(u"storage", nullptr, kRwEx, 0, stm.Put()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->OpenStorage(u"stream", nullptr, kRwEx, nullptr, 0, stg.Put()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->OpenStorage(u"absent", nullptr, kRwEx, nullptr, 0, stg.Put()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->CreateStream(u"stream", kRwEx, 0, 0, stm.Put()), STG_E_FILEALREADYEXISTS);
  // Names that differ just in case are the same element, so this collides with "stream".
  EXPECT_EQ(root->CreateStream(u"STREAM", kRwEx, 0, 0, stm.Put()), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root->CreateStorage(u"storage", kRwEx, 0, 0, stg.Put()), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root->CreateStream(longName, kRwEx, 0, 0, stm.Put()), STG_E_INVALIDNAME);
  EXPECT_EQ(root->CreateStream(u"a/b", kRwEx, 0, 0, stm.Put()), STG_E_INVALIDNAME);
  EXPECT_EQ(root->CreateStream(u"a!b", kRwEx, 0, 0, stm.Put()), STG_E_INVALIDNAME);
  EXPECT_EQ(root->CreateStream(u"", kRwEx, 0, 0, stm.Put()), STG_E_INVALIDNAME);
  // A null name is a pointer error, while the empty name above is an invalid name.
  EXPECT_EQ(root->CreateStream(nullptr, kRwEx, 0, 0, stm.Put()), STG_E_INVALIDPOINTER);
  // Elements have to be opened with exclusive sharing; deny-write is refused here, and so is a
  // mode without sharing flags on the next line.
  EXPECT_EQ(root->CreateStream(u"x", STGM_READWRITE | STGM_SHARE_DENY_WRITE, 0, 0, stm.Put()), STG_E_INVALIDFLAG);
  EXPECT_EQ(root->OpenStream(u"stream", nullptr, STGM_READWRITE, 0, stm.Put()), STG_E_INVALIDFLAG);
  EXPECT_EQ(root->DestroyElement(u"absent"), STG_E_FILENOTFOUND);
  EXPECT_EQ(stm.Get(), nullptr);
  EXPECT_EQ(stg.Get(), nullptr);
  // Lookups ignore letter case, in Cyrillic too.
  PutStream(root, u"Данные", Pattern(5, 2));
  EXPECT_EQ(GetStream(root, u"ДАННЫЕ"), Pattern(5, 2));
  EXPECT_EQ(GetStream(root, u"Stream"), Pattern(100, 1));
}

TEST_F(StorageApiTest, AnElementOpensOnceAtATime) {
  ComPtr<IStorage> root = CreateDoc(file);
  PutStream(root, u"s", Pattern(10, 1));
  MakeStorage(root, u"d");
  ComPtr<IStream> first, second;
  ASSERT_EQ(root->OpenStream(u"s", nullptr, kRwEx, 0, first.Put()), S_OK);
  // The refusal inside one open file is STG_E_ACCESSDENIED, not the STG_E_SHAREVIOLATION that a
  // second open of the file itself gives. Asking for reading alone does not help.
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kRdEx, 0, second.Put()), STG_E_ACCESSDENIED);
  // STGM_CREATE would replace the stream, so it too is refused while first is open, as is the
  // rename.
  EXPECT_EQ(root->CreateStream(u"s", kRwEx | STGM_CREATE, 0, 0, second.Put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->RenameElement(u"s", u"t"), STG_E_ACCESSDENIED);
  // Releasing the pointer is what frees the element for the next open.
  first = nullptr;
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kRdEx, 0, second.Put()), S_OK);
  ComPtr<IStorage> d1, d2;
  ASSERT_EQ(root->OpenStorage(u"d", nullptr, kRwEx, nullptr, 0, d1.Put()), S_OK);
  EXPECT_EQ(root->OpenStorage(u"d", nullptr, kRwEx, nullptr, 0, d2.Put()), STG_E_ACCESSDENIED);
}

TEST_F(StorageApiTest, ReadOnlyStorageRefusesChanges) {
  {
    ComPtr<IStorage> root = CreateDoc(file);
    PutStream(root, u"s", Pattern(10, 1));
    MakeStorage(root, u"d");
  }
  ComPtr<IStorage> root = OpenDoc(file, STGM_READ | STGM_SHARE_DENY_WRITE);
  ComPtr<IStream> stm;
  ComPtr<IStorage> stg;
  // The element modes ask for writing, but the root was opened for reading, and that limits what
  // can be done below it.
  EXPECT_EQ(root->CreateStream(u"n", kRwEx, 0, 0, stm.Put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->CreateStorage(u"n", kRwEx, 0, 0, stg.Put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->OpenStream(u"s", nullptr, kRwEx, 0, stm.Put()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->DestroyElement(u"s"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->RenameElement(u"s", u"t"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->SetClass(MakeGuid("8F66A501-A66A-11D4-8ED7-C0A52831413D")), STG_E_ACCESSDENIED);
  ASSERT_EQ(root->OpenStream(u"s", nullptr, kRdEx, 0, stm.Put()), S_OK);
  // Starts at 1 to show that the failed Write sets the count to 0.
  ULONG written = 1;
  EXPECT_EQ(stm->Write("x", 1, &written), STG_E_ACCESSDENIED);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(stm->SetSize(0), STG_E_ACCESSDENIED);
  // Commit on a read-only storage is not an error, so callers may call it without looking at the
  // mode.
  EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // An open stream keeps the file held after its root goes, so both are released before the file
  // is opened again.
  stm = nullptr;
  root = nullptr;
  root = OpenDoc(file);
  EXPECT_EQ(GetStream(root, u"s"), Pattern(10, 1));
}

TEST_F(StorageApiTest, DestroyRemovesWholeSubtreeAndFreesItsSectors) {
  ComPtr<IStorage> root = CreateDoc(file);
  // Used twice with the same content, so that the file sizes can be compared. The streams fall on
  // both sides of the 4096-byte limit: 300 bytes go to the mini stream, the other two to regular
  // sectors. Its storages are released on return, which lets "d" be opened or destroyed
  // afterwards.
  auto fill = [&] {
    ComPtr<IStorage> d = MakeStorage(root, u"d");
    ComPtr<IStorage> inner = MakeStorage(d, u"inner");
    PutStream(d, u"big", Pattern(200000, 1));
    PutStream(inner, u"small", Pattern(300, 2));
    PutStream(inner, u"big2", Pattern(50000, 3));
  };
  fill();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  const auto sizeAfterFirst = ReadFileBytes(file).size();

  // Declared outside the block so that it stays open while the pointer to "d" goes; the destroy
  // below then meets open objects under "d" but not an open "d".
  ComPtr<IStorage> inner;
  {
    ComPtr<IStorage> d;
    ASSERT_EQ(root->OpenStorage(u"d", nullptr, kRwEx, nullptr, 0, d.Put()), S_OK);
    ASSERT_EQ(d->OpenStorage(u"inner", nullptr, kRwEx, nullptr, 0, inner.Put()), S_OK);
  }
  ComPtr<IStream> open;
  ASSERT_EQ(inner->OpenStream(u"small", nullptr, kRwEx, 0, open.Put()), S_OK);
  ASSERT_EQ(root->DestroyElement(u"d"), S_OK);
  // Objects open on destroyed elements are reverted.
  std::uint8_t b;
  ULONG got;
  // The objects themselves stay valid and can be released, but calls on them now report that their
  // element is gone.
  EXPECT_EQ(open->Read(&b, 1, &got), STG_E_REVERTED);
  EXPECT_EQ(open->Write(&b, 1, &got), STG_E_REVERTED);
  ComPtr<IStream> s;
  EXPECT_EQ(inner->OpenStream(u"big2", nullptr, kRwEx, 0, s.Put()), STG_E_REVERTED);
  // Drops the reverted objects before elements with the same names are created again.
  open = nullptr;
  inner = nullptr;
  ComPtr<IStorage> d;
  EXPECT_EQ(root->OpenStorage(u"d", nullptr, kRwEx, nullptr, 0, d.Put()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->DestroyElement(u"d"), STG_E_FILENOTFOUND);

  // The same content again reuses the freed sectors and directory entries.
  fill();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // The two large streams take 391 and 98 sectors of 512 bytes, so without reuse the second fill
  // would need 489 more sectors and the file would be larger.
  EXPECT_EQ(ReadFileBytes(file).size(), sizeAfterFirst);
  // Needs its own line: in a plain root = OpenDoc(file) the new open would run while the old
  // storage still held the file exclusively.
  root = nullptr;
  root = OpenDoc(file);
  Tree back;
  ASSERT_EQ(ReadTree(root, &back), S_OK);
  EXPECT_EQ(back.streams["d/inner/big2"], Pattern(50000, 3));
  // The two are "d" and "d/inner".
  EXPECT_EQ(back.storages.size(), 2u);
}

TEST_F(StorageApiTest, RenameElement) {
  ComPtr<IStorage> root = CreateDoc(file);
  PutStream(root, u"newdata", Pattern(6000, 1));
  PutStream(root, u"data", Pattern(10, 2));
  PutStream(root, u"other", Pattern(10, 3));
  EXPECT_EQ(root->RenameElement(u"absent", u"x"), STG_E_FILENOTFOUND);
  // Rename does not replace an existing element, which is why the callers' pattern below destroys
  // "data" first.
  EXPECT_EQ(root->RenameElement(u"newdata", u"other"), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root->RenameElement(u"newdata", u"a:b"), STG_E_INVALIDNAME);
  // The pattern of callers: drop the old stream, rename the new one.
  ASSERT_EQ(root->DestroyElement(u"data"), S_OK);
  ASSERT_EQ(root->RenameElement(u"newdata", u"data"), S_OK);
  // The new name matches the element's own old name when case is ignored; that must not count as a
  // collision, and the new spelling must be stored.
  ASSERT_EQ(root->RenameElement(u"other", u"OTHER"), S_OK);
  root = nullptr;
  root = OpenDoc(file);
  Tree back;
  ASSERT_EQ(ReadTree(root, &back), S_OK);
  // Three streams were made and one destroyed; a rename that left the old entry behind would give
  // more than two.
  EXPECT_EQ(back.streams.size(), 2u);
  EXPECT_EQ(back.streams["data"], Pattern(6000, 1));
  EXPECT_EQ(back.streams["OTHER"], Pattern(10, 3));
}

// STGM_CREATE replaces whatever has the name, whichever kind it is. "s" goes from stream to stream
// to storage, and "d" from storage to stream, which takes its inner stream away too.
TEST_F(StorageApiTest, CreateWithCreateFlagReplacesStreamOrStorage) {
  ComPtr<IStorage> root = CreateDoc(file);
  PutStream(root, u"s", Pattern(9000, 1));
  {
    ComPtr<IStorage> d = MakeStorage(root, u"d");
    PutStream(d, u"inner", Pattern(10, 2));
  }
  PutStream(root, u"s", Pattern(20, 3));  // PutStream creates with STGM_CREATE
  PutStream(root, u"d", Pattern(30, 4));  // a storage replaced by a stream
  ComPtr<IStorage> d;
  ASSERT_EQ(root->CreateStorage(u"s", kRwEx | STGM_CREATE, 0, 0, d.Put()), S_OK);  // and back
  // Released because an element opens once at a time, and ReadTree has to open the new storage "s"
  // to list it.
  d = nullptr;
  Tree back;
  ASSERT_EQ(ReadTree(root, &back), S_OK);
  EXPECT_EQ(back.streams, (std::map<std::string, Bytes>{{"d", Pattern(30, 4)}}));
  EXPECT_EQ(back.storages, (std::set<std::string>{"s"}));
}

TEST_F(StorageApiTest, CopyToCopiesTheWholeTree) {
  const Tree tree = SampleTree(false);
  const CLSID clsid = MakeGuid("8F66A501-A66A-11D4-8ED7-C0A52831413D");
  ComPtr<IStorage> src = CreateDoc(file);
  WriteTree(src, tree);
  ASSERT_EQ(src->SetClass(clsid), S_OK);
  {
    ComPtr<IStorage> sub;
    ASSERT_EQ(src->OpenStorage(u"m1v1", nullptr, kRwEx, nullptr, 0, sub.Put()), S_OK);
    ASSERT_EQ(sub->SetClass(clsid), S_OK);
    // The second argument is a mask: the low four bits are replaced by 0x5 and others would stay,
    // so the copy must report 0x5.
    ASSERT_EQ(sub->SetStateBits(0x5, 0xF), S_OK);
  }
  // An open stream of the source does not stop the copy.
  ComPtr<IStream> open;
  ASSERT_EQ(src->OpenStream(u"dataset", nullptr, kRwEx, 0, open.Put()), S_OK);
  const std::string copy = dir.File("copy.ks");
  {
    // The scope ends the exclusive open of the copy, and its release writes the file without a
    // Commit.
    ComPtr<IStorage> dest = CreateDoc(copy);
    ASSERT_EQ(src->CopyTo(0, nullptr, nullptr, dest), S_OK);
  }
  ComPtr<IStorage> dest = OpenDoc(copy);
  Tree back;
  ASSERT_EQ(ReadTree(dest, &back), S_OK);
  EXPECT_EQ(back, tree);
  STATSTG st;
  // STATFLAG_NONAME returns no name, so these calls leave nothing to free with CoTaskMemFree.
  ASSERT_EQ(dest->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.clsid, clsid);
  ComPtr<IStorage> sub;
  ASSERT_EQ(dest->OpenStorage(u"m1v1", nullptr, kRdEx, nullptr, 0, sub.Put()), S_OK);
  ASSERT_EQ(sub->Stat(&st, STATFLAG_NONAME), S_OK);
  // Class and state bits are checked one level down as well, since the copy must carry them for
  // nested storages and not just for the root.
  EXPECT_EQ(st.clsid, clsid);
  EXPECT_EQ(st.grfStateBits, 0x5u);
}

TEST_F(StorageApiTest, CopyToMergesAndExcludes) {
  ComPtr<IStorage> src = CreateDoc(file);
  PutStream(src, u"a", Pattern(10, 1));
  PutStream(src, u"skip", Pattern(10, 2));
  {
    ComPtr<IStorage> d = MakeStorage(src, u"d");
    PutStream(d, u"x", Pattern(5000, 3));
  }
  ComPtr<IStorage> dest = CreateDoc(dir.File("dest.ks"));
  // Far longer than the 10 bytes that replace it, so old bytes left behind the new content would
  // show.
  PutStream(dest, u"a", Pattern(99999, 9));  // replaced
  PutStream(dest, u"kept", Pattern(7, 8));   // kept
  {
    ComPtr<IStorage> d = MakeStorage(dest, u"d");
    PutStream(d, u"y", Pattern(11, 7));  // merged storage keeps it
  }
  // The excluded names are a list ended by a null pointer. The name is in capitals to show that it
  // matches "skip" without regard to case; the array is writable because the parameter takes plain
  // OLECHAR pointers.
  OLECHAR skip[] = u"SKIP";
  OLECHAR* exclude[] = {skip, nullptr};
  ASSERT_EQ(src->CopyTo(0, nullptr, exclude, dest), S_OK);
  Tree back;
  ASSERT_EQ(ReadTree(dest, &back), S_OK);
  EXPECT_EQ(back.streams, (std::map<std::string, Bytes>{{"a", Pattern(10, 1)},
                                                        {"kept", Pattern(7, 8)},
                                                        {"d/x", Pattern(5000, 3)},
                                                        {"d/y", Pattern(11, 7)}}));
  // Without streams only the storages arrive.
  ComPtr<IStorage> dest2 = CreateDoc(dir.File("dest2.ks"));
  // The interface list names what to leave out, with its length as the first argument. It works
  // below the top level too: "d" arrives, but without its stream "x".
  const IID streams[] = {IID_IStream};
  ASSERT_EQ(src->CopyTo(1, streams, nullptr, dest2), S_OK);
  Tree back2;
  ASSERT_EQ(ReadTree(dest2, &back2), S_OK);
  EXPECT_TRUE(back2.streams.empty());
  EXPECT_EQ(back2.storages, std::set<std::string>{"d"});
}

TEST_F(StorageApiTest, CopyToIntoItselfIsRefused) {
  ComPtr<IStorage> root = CreateDoc(file);
  ComPtr<IStorage> d = MakeStorage(root, u"d");
  ComPtr<IStorage> inner = MakeStorage(d, u"inner");
  // The destination may not be the source or lie anywhere inside it, or the copy would be writing
  // into the tree it is reading. The three calls try the same storage, a grandchild and a child.
  EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, root), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->CopyTo(0, nullptr, nullptr, inner), STG_E_ACCESSDENIED);
  EXPECT_EQ(d->CopyTo(0, nullptr, nullptr, inner), STG_E_ACCESSDENIED);
  // A sibling in the same file is fine.
  PutStream(d, u"s", Pattern(100, 1));
  ComPtr<IStorage> other = MakeStorage(root, u"other");
  ASSERT_EQ(d->CopyTo(0, nullptr, nullptr, other), S_OK);
  EXPECT_EQ(GetStream(other, u"s"), Pattern(100, 1));
}

TEST_F(StorageApiTest, EnumerationIsASnapshot) {
  ComPtr<IStorage> root = CreateDoc(file);
  PutStream(root, u"bb", Pattern(5000, 1));
  PutStream(root, u"a", Pattern(3, 2));
  MakeStorage(root, u"ccc");
  ComPtr<IEnumSTATSTG> en;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, en.Put()), S_OK);
  // Added after the enumerator was made, so it must not appear among the results.
  PutStream(root, u"later", Pattern(1, 3));
  STATSTG st[5];
  ULONG got = 0;
  // Asking for 5 when 3 are left fills 3 and returns S_FALSE, so callers have to look at the count
  // as well as the code.
  ASSERT_EQ(en->Next(5, st, &got), S_FALSE);
  ASSERT_EQ(got, 3u);
  // In the format's order: shorter names first.
  EXPECT_EQ(std::u16string(st[0].pwcsName), u"a");
  EXPECT_EQ(st[0].type, STGTY_STREAM);
  EXPECT_EQ(st[0].cbSize, 3u);
  EXPECT_EQ(std::u16string(st[1].pwcsName), u"bb");
  EXPECT_EQ(st[1].cbSize, 5000u);
  EXPECT_EQ(std::u16string(st[2].pwcsName), u"ccc");
  EXPECT_EQ(st[2].type, STGTY_STORAGE);
  // The caller owns each returned name and frees it.
  for (ULONG i = 0; i < got; ++i) CoTaskMemFree(st[i].pwcsName);
  ASSERT_EQ(en->Reset(), S_OK);
  ASSERT_EQ(en->Skip(2), S_OK);
  ComPtr<IEnumSTATSTG> clone;
  // The clone starts at the position of its source, 2, so its first element is the third, "ccc".
  ASSERT_EQ(en->Clone(clone.Put()), S_OK);
  // The count pointer may be null when a single element is asked for.
  ASSERT_EQ(clone->Next(1, st, nullptr), S_OK);
  EXPECT_EQ(std::u16string(st[0].pwcsName), u"ccc");
  CoTaskMemFree(st[0].pwcsName);
  EXPECT_EQ(clone->Next(1, st, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  // Reading from the clone did not move en: it is still at 2 with one element left, so skipping 5
  // falls short.
  EXPECT_EQ(en->Skip(5), S_FALSE);
}

TEST_F(StorageApiTest, StatReportsNamesAndSizes) {
  ComPtr<IStorage> root = CreateDoc(file);
  PutStream(root, u"s", Pattern(4321, 1));
  ComPtr<IStorage> d = MakeStorage(root, u"dir");
  STATSTG st;
  ASSERT_EQ(root->Stat(&st, STATFLAG_DEFAULT), S_OK);
  // The root reports the path of its file as its name, while a storage below it reports its
  // element name.
  EXPECT_EQ(Utf8(st.pwcsName), file);
  EXPECT_EQ(st.type, STGTY_STORAGE);
  EXPECT_NE(st.mtime.dwHighDateTime, 0u);
  CoTaskMemFree(st.pwcsName);
  ASSERT_EQ(d->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(std::u16string(st.pwcsName), u"dir");
  // The reported mode includes the STGM_CREATE that the storage was created with, not just access
  // and sharing.
  EXPECT_EQ(st.grfMode, STGM_CREATE | kRwEx);
  CoTaskMemFree(st.pwcsName);
  ComPtr<IStream> stm;
  ASSERT_EQ(root->OpenStream(u"s", nullptr, kRdEx, 0, stm.Put()), S_OK);
  ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.pwcsName, nullptr);
  EXPECT_EQ(st.cbSize, 4321u);
  EXPECT_EQ(st.type, STGTY_STREAM);
}

// Makes 40 * 25 = 1000 elements in one storage: 200 storages, where v is a multiple of 5, and 800
// streams of 1 to 960 bytes.
TEST_F(StorageApiTest, ManyElementsInOneStorage) {
  {
    ComPtr<IStorage> root = CreateDoc(file);
    for (int m = 1; m <= 40; ++m)
      for (int v = 1; v <= 25; ++v) {
        const std::u16string name = Utf16("m" + std::to_string(m) + "v" + std::to_string(v));
        // The second argument of Pattern differs for each stream, so a lookup that lands on the
        // wrong one shows even at equal length: m2v3 and m3v2 both have 6 bytes but use 203 and
        // 302.
        if (v % 5 == 0)
          MakeStorage(root, name);
        else
          PutStream(root, name, Pattern(static_cast<std::size_t>(m * v), static_cast<std::uint32_t>(m * 100 + v)));
      }
  }
  ComPtr<IStorage> root = OpenDoc(file);
  for (int m = 1; m <= 40; ++m)
    for (int v = 1; v <= 25; v += 3) {
      // Capitals make each lookup find its way through the large directory without regard to case.
      const std::u16string name = Utf16("M" + std::to_string(m) + "V" + std::to_string(v));
      // v runs 1, 4, 7 and so on to 25; 10 and 25 were made as storages and have no bytes to
      // compare.
      if (v % 5 == 0) continue;
      EXPECT_EQ(GetStream(root, name), Pattern(static_cast<std::size_t>(m * v), static_cast<std::uint32_t>(m * 100 + v)))
          << Utf8(name);
    }
}

}  // namespace

// The open of a large file tells of its progress as it reads and checks the
// tables (a file of 64 MB has 130,000 sectors): several times, the share
// growing up to 1; what the callback throws ends the open with its code and
// leaves the file to be opened again; the file opened so reads as it was
// written.
TEST_F(StorageApiTest, AnOpenToldOfItsProgressReadsTheTablesInParts) {
  const Bytes big = Pattern(std::size_t{64} << 20, 7);
  {
    ComPtr<IStorage> root = CreateDoc(file);
    PutStream(root, u"big", big);
    PutStream(root, u"small", Pattern(3000, 2));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  std::vector<double> shares;
  {
    // The block releases the exclusive open before the second, interrupted one starts.
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageTelling(
                  file.c_str(), kRwEx, [&](double share) { shares.push_back(share); }, root.Put()),
              S_OK);
    EXPECT_EQ(GetStream(root, u"big"), big);
    EXPECT_EQ(GetStream(root, u"small"), Pattern(3000, 2));
  }
  // The FAT's entries once read and once walked, a part of each 64K.
  const std::size_t sectors = big.size() / 512;
  // With 64 MB there are 131072 sectors, so 2 * 131072 / 65536 - 1 asks for at least 3 calls; the
  // 1 taken off leaves some room in how the parts are cut.
  EXPECT_GE(shares.size(), 2 * sectors / 65536 - 1);
  // Equal neighbours pass, so a share may repeat but never fall.
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  // Has to stop the test here, because front and back on an empty vector are undefined.
  ASSERT_FALSE(shares.empty());
  EXPECT_GT(shares.front(), 0.0);
  EXPECT_LE(shares.back(), 1.0);
  EXPECT_GT(shares.back(), 0.9);

  // Counts the calls; the second one throws, so the open is interrupted after it has already made
  // progress.
  int told = 0;
  ComPtr<IStorage> stopped;
  // The exception does not reach the caller: it comes back as the result code, with no storage
  // handed out.
  EXPECT_EQ(StgOpenStorageTelling(
                file.c_str(), kRwEx,
                [&](double) {
                  if (++told == 2) COM_THROW(E_ABORT);
                },
                stopped.Put()),
            E_ABORT);
  EXPECT_FALSE(stopped);
  // Exactly 2 shows that the callback was not called again after it threw.
  EXPECT_EQ(told, 2);
  ComPtr<IStorage> again;
  // An exclusive open succeeds here just if the interrupted one let go of the file.
  ASSERT_EQ(StgOpenStorage(file.c_str(), nullptr, kRwEx, nullptr, 0, again.Put()), S_OK);
  EXPECT_EQ(GetStream(again, u"small"), Pattern(3000, 2));
}
