// Compound files against independent implementations:
//  - what we write is listed and read byte for byte by olefile (strict) and
//    listed by "gsf list", and passes cfb_check.py, which checks the header
//    fields, table markings, chain lengths, mini stream placement and the
//    red-black sibling trees in the format's name order;
//  - what "gsf createole" writes, and what make_cfb.py builds byte by byte
//    in the shapes other writers use (version 4, degenerate trees, unused
//    and unreachable entries, junk in the high half of version 3 sizes,
//    descending chains), we read byte for byte, and can change in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "storage/storage.h"
#include "test_util.h"

using namespace storage_test;

namespace {

constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

class InteropTest : public ::testing::Test {
 protected:
  // olefile, gsf and the format check all agree that file holds tree.
  void ExpectIndependentReadersSee(const std::string& file, const Tree& tree) {
    Tree seen;
    std::string message;
    ASSERT_TRUE(OlefileTree(file, &seen, &message)) << message;
    EXPECT_EQ(seen.storages, tree.storages);
    ASSERT_EQ(seen.streams.size(), tree.streams.size());
    for (const auto& [path, data] : tree.streams) EXPECT_TRUE(seen.streams[path] == data) << "olefile: " << path;

    std::map<std::string, std::uint64_t> gsfStreams;
    std::set<std::string> gsfStorages;
    ASSERT_TRUE(GsfListing(file, &gsfStreams, &gsfStorages));
    // gsf shows a storage without elements as an empty file (also in files
    // it writes itself).
    for (const auto& s : tree.storages) {
      auto it = gsfStreams.find(s);
      if (it != gsfStreams.end() && it->second == 0) {
        gsfStreams.erase(it);
        gsfStorages.insert(s);
      }
    }
    EXPECT_EQ(gsfStorages, tree.storages);
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& [path, data] : tree.streams) sizes[path] = data.size();
    EXPECT_EQ(gsfStreams, sizes);

    CommandResult check = RunCommand(Quote(Python()) + " " + Quote(Script("cfb_check.py")) + " " + Quote(file) + " 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.out;
  }
  void ExpectWeRead(const std::string& file, const Tree& tree) {
    ComPtr<IStorage> root = OpenDoc(file);
    ASSERT_TRUE(root);
    Tree back;
    ASSERT_EQ(ReadTree(root, &back), S_OK);
    EXPECT_EQ(back.storages, tree.storages);
    EXPECT_EQ(back.streams.size(), tree.streams.size());
    for (const auto& [path, data] : tree.streams) EXPECT_TRUE(back.streams[path] == data) << file << ": " << path;
  }

  TempDir dir;
};

TEST_F(InteropTest, IndependentReadersReadWhatWeWrite) {
  const Tree tree = SampleTree(true);
  const std::string file = dir.File("ours.ks");
  {
    ComPtr<IStorage> root = CreateDoc(file);
    WriteTree(root, tree);
  }
  ExpectIndependentReadersSee(file, tree);
  // gsf cat agrees on bytes too, for a mini stream and a regular one.
  for (const char* path : {"m1v1/desc", "m1v1/inner/x"}) {
    CommandResult r = RunCommand("gsf cat " + Quote(file) + " " + Quote(path));
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), tree.streams.at(path)) << path;
  }
}

// A file made in a descriptor the caller holds (a new file beside the user's,
// locked by its writer) over longer content: the readers see the tree alone,
// and the caller's lock and descriptor outlive the storage.
TEST_F(InteropTest, IndependentReadersReadAFileMadeInADescriptor) {
  const Tree tree = SampleTree(true);
  const std::string file = dir.File("made-in.ks");
  {
    std::ofstream junk(file, std::ios::binary);
    junk << std::string(3 << 20, '\x5a');
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileIn(fd, file.c_str(), kRwEx, root.Put()), S_OK);
    WriteTree(root, tree);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0) << "the caller's lock went with the storage";
  ::close(other);
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor was closed";
  ::close(fd);
  ExpectIndependentReadersSee(file, tree);
  ExpectWeRead(file, tree);
}

TEST_F(InteropTest, IndependentReadersReadWhatWeChanged) {
  Tree tree = SampleTree(true);
  const std::string file = dir.File("ours.ks");
  {
    ComPtr<IStorage> root = CreateDoc(file);
    WriteTree(root, tree);
  }
  {
    // Work the way the data server does on a work copy: rewrite, cut,
    // destroy, rename, add many elements.
    ComPtr<IStorage> root = OpenDoc(file, kRwEx);
    ASSERT_EQ(root->DestroyElement(u"big"), S_OK);
    ASSERT_EQ(root->DestroyElement(u"s4096"), S_OK);
    ComPtr<IStorage> m;
    ASSERT_EQ(root->OpenStorage(u"m1v1", nullptr, kRwEx, nullptr, 0, m.Put()), S_OK);
    PutStream(m, u"newdata", Pattern(12000, 77));
    ASSERT_EQ(m->DestroyElement(u"data"), S_OK);
    ASSERT_EQ(m->RenameElement(u"newdata", u"data"), S_OK);
    ComPtr<IStream> desc;
    ASSERT_EQ(m->OpenStream(u"desc", nullptr, kRwEx, 0, desc.Put()), S_OK);
    ASSERT_EQ(desc->SetSize(5000), S_OK);  // into regular sectors
    ASSERT_EQ(desc->Write("abc", 3, nullptr), S_OK);
    ComPtr<IStream> s70k;
    ASSERT_EQ(root->OpenStream(u"s70000", nullptr, kRwEx, 0, s70k.Put()), S_OK);
    ASSERT_EQ(s70k->SetSize(100), S_OK);  // into the mini stream
    for (int i = 0; i < 60; ++i) PutStream(root, Utf16("x" + std::to_string(i)), Pattern(i * 100, i));
  }
  tree.streams.erase("big");
  tree.streams.erase("s4096");
  tree.streams["m1v1/data"] = Pattern(12000, 77);
  Bytes desc = tree.streams["m1v1/desc"];
  desc.resize(5000, 0);
  std::copy_n("abc", 3, desc.begin());
  tree.streams["m1v1/desc"] = desc;
  tree.streams["s70000"].resize(100);
  for (int i = 0; i < 60; ++i) tree.streams["x" + std::to_string(i)] = Pattern(i * 100, i);
  ExpectIndependentReadersSee(file, tree);
  ExpectWeRead(file, tree);
}

TEST_F(InteropTest, WeReadWhatGsfWrites) {
  const Tree tree = SampleTree(true);
  const std::string src = dir.File("src");
  WriteTreeAsFiles(tree, src);
  const std::string file = dir.File("gsf.ole");
  // Run inside the folder so that element names are the relative paths.
  std::string names;
  for (const auto& [path, data] : tree.streams)
    if (path.find('/') == std::string::npos) names += " " + Quote(path);
  for (const auto& s : tree.storages)
    if (s.find('/') == std::string::npos) names += " " + Quote(s);
  CommandResult r = RunCommand("cd " + Quote(src) + " && gsf createole " + Quote(file) + names + " >/dev/null 2>&1");
  ASSERT_EQ(r.exitCode, 0);
  ExpectWeRead(file, tree);

  // And change it in place: independent readers still agree.
  Tree changed = tree;
  {
    ComPtr<IStorage> root = OpenDoc(file, kRwEx);
    ASSERT_EQ(root->DestroyElement(u"s70000"), S_OK);
    PutStream(root, u"added", Pattern(6000, 5));
    ComPtr<IStorage> m;
    ASSERT_EQ(root->OpenStorage(u"m1v1", nullptr, kRwEx, nullptr, 0, m.Put()), S_OK);
    PutStream(m, u"ind", Pattern(24, 6));
  }
  changed.streams.erase("s70000");
  changed.streams["added"] = Pattern(6000, 5);
  changed.streams["m1v1/ind"] = Pattern(24, 6);
  ExpectWeRead(file, changed);
  Tree seen;
  std::string message;
  ASSERT_TRUE(OlefileTree(file, &seen, &message)) << message;
  EXPECT_EQ(seen, changed);
}

TEST_F(InteropTest, WeReadFilesOfOtherShapes) {
  Tree tree = SampleTree(false);
  tree.streams["big"] = Pattern(300000, 99);
  const std::string src = dir.File("src");
  WriteTreeAsFiles(tree, src);
  struct Case {
    const char* version;
    const char* shape;
    const char* flags;
  } cases[] = {
      {"4", "balanced", "-"},
      {"4", "right", "free,scatter"},
      {"3", "right", "free"},
      {"3", "left", "scatter,orphan"},
      {"3", "balanced", "garbage"},
      {"3", "left", "garbage,free,scatter,orphan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("version ") + c.version + " " + c.shape + " " + c.flags);
    const std::string file = dir.File(std::string("v") + c.version + c.shape + c.flags + ".cfb");
    CommandResult r = RunCommand(Quote(Python()) + " " + Quote(Script("make_cfb.py")) + " " + Quote(file) + " " +
                          c.version + " " + c.shape + " " + c.flags + " " + Quote(src) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ExpectWeRead(file, tree);
  }
}

TEST_F(InteropTest, WeChangeVersion4FilesInPlace) {
  Tree tree = SampleTree(false);
  const std::string src = dir.File("src");
  WriteTreeAsFiles(tree, src);
  const std::string file = dir.File("v4.cfb");
  CommandResult r = RunCommand(Quote(Python()) + " " + Quote(Script("make_cfb.py")) + " " + Quote(file) +
                        " 4 right free " + Quote(src) + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  {
    ComPtr<IStorage> root = OpenDoc(file, kRwEx);
    PutStream(root, u"added", Pattern(100000, 1));
    PutStream(root, u"small", Pattern(10, 2));
    ASSERT_EQ(root->DestroyElement(u"s4097"), S_OK);
    ComPtr<IStorage> m;
    ASSERT_EQ(root->OpenStorage(u"m1v1", nullptr, kRwEx, nullptr, 0, m.Put()), S_OK);
    for (int i = 0; i < 40; ++i) PutStream(m, Utf16("n" + std::to_string(i)), Pattern(i * 30, i));
  }
  tree.streams["added"] = Pattern(100000, 1);
  tree.streams["small"] = Pattern(10, 2);
  tree.streams.erase("s4097");
  for (int i = 0; i < 40; ++i) tree.streams["m1v1/n" + std::to_string(i)] = Pattern(i * 30, i);
  ExpectWeRead(file, tree);
  Tree seen;
  std::string message;
  ASSERT_TRUE(OlefileTree(file, &seen, &message)) << message;
  EXPECT_EQ(seen, tree);
}

}  // namespace
