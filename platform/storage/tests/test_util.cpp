/*
 * Gives the storage tests scratch directories, child processes, repeatable bytes and ways to write
 * and read whole documents. WriteTree builds a document through the storage interfaces and
 * ReadTree reads it back the same way, while OlefileTree and GsfListing get their view from
 * outside programs. CheckAgainstModel runs pseudo-random calls on a stream beside a byte vector
 * that must stay equal to it. Streams are opened with exclusive sharing, so release a pointer
 * before opening its stream again. A failed ASSERT leaves just the helper it stands in, and the
 * calling test goes on.
 */
#include "test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "text/text.h"

namespace storage_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/storage_test_XXXXXX";
  // mkdtemp overwrites the six X characters in place, so the path goes through a writable,
  // zero-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Runs the command through the shell and captures its standard output only; callers that want
// error text add 2>&1. If popen fails, the result keeps its initial values.
CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Quote(const std::string& s) {
  std::string r = "'";
  // A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

std::string Python() {
  const char* p = std::getenv("SYSTEM_PYTHON3");
  return p && *p ? p : "/usr/bin/python3";
}

std::string Script(const std::string& name) { return std::string(STORAGE_TEST_SCRIPTS) + "/" + name; }

// Xorshift fills the bytes from the seed alone, so a test can rebuild expected data instead of
// keeping it, and a shorter pattern is a prefix of a longer one with the same seed. A state of 0
// would stay 0; the added constant keeps seed 0 away from that.
Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Utf8(const std::u16string& s) { return text::Utf16ToUtf8(s); }
std::u16string Utf16(const std::string& s) { return text::Utf8ToUtf16(s); }

ComPtr<IStorage> CreateDoc(const std::string& path) {
  ComPtr<IStorage> stg;
  HRESULT hr = StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, stg.Put());
  EXPECT_EQ(hr, S_OK) << path;
  return stg;
}

ComPtr<IStorage> OpenDoc(const std::string& path, DWORD mode) {
  ComPtr<IStorage> stg;
  HRESULT hr = StgOpenStorage(path.c_str(), nullptr, mode, nullptr, 0, stg.Put());
  EXPECT_EQ(hr, S_OK) << path;
  return stg;
}

// Replaces a stream of that name and writes in pieces of at most 1 MiB, each of which must be
// taken whole. Empty data skips the loop and leaves an empty stream.
void PutStream(IStorage* stg, const std::u16string& name, const Bytes& data) {
  ComPtr<IStream> stm;
  ASSERT_EQ(stg->CreateStream(name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stm.Put()),
            S_OK);
  std::size_t done = 0;
  while (done < data.size()) {
    const ULONG k = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 1 << 20));
    ULONG written = 0;
    ASSERT_EQ(stm->Write(data.data() + done, k, &written), S_OK);
    ASSERT_EQ(written, k);
    done += k;
  }
}

// Reads from the current position, not from the start. The end shows as a count of 0 with success,
// but a failed read also ends the loop and returns what came before it.
Bytes ReadAll(IStream* stm) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ULONG got = 0;
    if (FAILED(stm->Read(buf, sizeof buf, &got)) || got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Bytes GetStream(IStorage* stg, const std::u16string& name) {
  ComPtr<IStream> stm;
  HRESULT hr = stg->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.Put());
  EXPECT_EQ(hr, S_OK) << Utf8(name);
  return stm ? ReadAll(stm) : Bytes();
}

ComPtr<IStorage> MakeStorage(IStorage* stg, const std::u16string& name) {
  ComPtr<IStorage> sub;
  EXPECT_EQ(stg->CreateStorage(name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, sub.Put()),
            S_OK);
  return sub;
}

namespace {
HRESULT ReadTreeAt(IStorage* stg, const std::string& prefix, Tree* tree) {
  ComPtr<IEnumSTATSTG> en;
  HRESULT hr = stg->EnumElements(0, nullptr, 0, en.Put());
  if (FAILED(hr)) return hr;
  STATSTG st;
  ULONG got = 0;
  while (en->Next(1, &st, &got) == S_OK && got == 1) {
    // The name was allocated for the caller, so it is copied and freed at once, before the early
    // returns below.
    const std::u16string name = st.pwcsName;
    CoTaskMemFree(st.pwcsName);
    const std::string path = prefix + Utf8(name);
    if (st.type == STGTY_STREAM) {
      ComPtr<IStream> stm;
      hr = stg->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.Put());
      if (FAILED(hr)) return hr;
      Bytes data = ReadAll(stm);
      // Compares with the size in the enumerated entry, which also catches a ReadAll that stopped
      // early on an error.
      if (data.size() != st.cbSize) return E_FAIL;
      tree->streams[path] = std::move(data);
    } else {
      tree->storages.insert(path);
      ComPtr<IStorage> sub;
      hr = stg->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.Put());
      if (FAILED(hr)) return hr;
      hr = ReadTreeAt(sub, path + "/", tree);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}
}  // namespace

HRESULT ReadTree(IStorage* stg, Tree* tree) { return ReadTreeAt(stg, "", tree); }

void WriteTree(IStorage* root, const Tree& tree) {
  auto open = [&](const std::string& dir) {
    ComPtr<IStorage> at(root);
    std::size_t start = 0;
    while (start < dir.size()) {
      std::size_t slash = dir.find('/', start);
      if (slash == std::string::npos) slash = dir.size();
      const std::u16string part = Utf16(dir.substr(start, slash - start));
      ComPtr<IStorage> next;
      // Tries to open first: MakeStorage passes STGM_CREATE, which would replace an existing
      // storage and lose its contents.
      if (at->OpenStorage(part.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, next.Put()) !=
          S_OK)
        next = MakeStorage(at, part);
      at = next;
      start = slash + 1;
    }
    return at;
  };
  // Storages go first so that empty ones exist too; a stream's parents are made on the way if the
  // set lacks them.
  for (const auto& dir : tree.storages) open(dir);
  for (const auto& [path, data] : tree.streams) {
    const std::size_t slash = path.rfind('/');
    ComPtr<IStorage> at = slash == std::string::npos ? ComPtr<IStorage>(root) : open(path.substr(0, slash));
    PutStream(at, Utf16(path.substr(slash == std::string::npos ? 0 : slash + 1)), data);
  }
}

Tree SampleTree(bool big) {
  Tree t;
  t.storages = {"m1v1", "m1v1/inner", "m1v1/inner/deepest", "empty storage", "Данные"};
  std::uint32_t seed = 1;
  // Sizes on both sides of the 64-byte mini sector and the 4096-byte cutoff, plus empty and large.
  for (std::size_t size : {0, 1, 63, 64, 65, 4095, 4096, 4097, 70000})
    t.streams["s" + std::to_string(size)] = Pattern(size, seed++);
  t.streams["dataset"] = Pattern(777, seed++);
  t.streams["m1v1/desc"] = Pattern(300, seed++);
  t.streams["m1v1/data"] = Pattern(9000, seed++);
  t.streams["m1v1/ind"] = Bytes();
  t.streams["m1v1/inner/x"] = Pattern(4096, seed++);
  t.streams["m1v1/inner/deepest/y"] = Pattern(1, seed++);
  t.streams["Данные/Поток"] = Pattern(5000, seed++);
  // 7680123 bytes: with 512-byte sectors, the 109 FAT sectors listed in the header cover 7143424,
  // so this stream needs DIFAT sectors.
  if (big) t.streams["big"] = Pattern(7500 * 1024 + 123, seed++);
  return t;
}

void WriteTreeAsFiles(const Tree& tree, const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& s : tree.storages) std::filesystem::create_directories(dir + "/" + s);
  for (const auto& [path, data] : tree.streams) WriteFileBytes(dir + "/" + path, data);
}

// The script unpacks the file into a temporary directory and prints one line per entry: D or S, a
// separator and the path. Stream bytes are read from the unpacked files before out is destroyed.
// If the script fails, the tree is untouched and message gets its output, errors included.
bool OlefileTree(const std::string& file, Tree* tree, std::string* message) {
  TempDir out;
  CommandResult r = RunCommand(Quote(Python()) + " " + Quote(Script("ole_extract.py")) + " " + Quote(file) + " " +
                        Quote(out.path()) + " 2>&1");
  if (r.exitCode != 0) {
    *message = r.out;
    return false;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 2) continue;
    const std::string path = line.substr(2);
    if (line[0] == 'D') tree->storages.insert(path);
    if (line[0] == 'S') tree->streams[path] = ReadFileBytes(out.path() + "/" + path);
  }
  return true;
}

bool GsfListing(const std::string& file, std::map<std::string, std::uint64_t>* streams,
                std::set<std::string>* storages) {
  CommandResult r = RunCommand("gsf list " + Quote(file) + " 2>&1");
  if (r.exitCode != 0) return false;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // "file:"
  // "d  [date time]  size name": the date is there when the entry has one.
  while (std::getline(lines, line)) {
    if (line.size() < 3 || (line[0] != 'd' && line[0] != 'f')) return false;
    // For "f   300 m1v1/desc" at is 4 and space is 7, giving size 300 and the rest of the line as
    // the name, so names may contain spaces. With a date, the dash after a four-digit year sends
    // at past its 19 characters to the size.
    std::size_t at = line.find_first_not_of(' ', 1);
    if (at != std::string::npos && line.size() > at + 19 && line[at + 4] == '-')
      at = line.find_first_not_of(' ', at + 19);  // skip "yyyy-mm-dd hh:mm:ss"
    const std::size_t space = line.find(' ', at);
    if (at == std::string::npos || space == std::string::npos) return false;
    const std::uint64_t size = std::stoull(line.substr(at, space - at));
    const std::string name = line.substr(space + 1);
    if (line[0] == 'd') {
      if (name != "*root*") storages->insert(name);
    } else {
      (*streams)[name] = size;
    }
  }
  return true;
}

// On entry model must hold exactly what stm holds; both then change together, and the same seed
// gives the same calls. Of 100 possible draws, 15 seek, 40 write, 37 read and 8 set the size.
void CheckAgainstModel(IStream* stm, Bytes& model, std::uint32_t seed, int operations) {
  std::uint64_t pos = 0;
  ASSERT_EQ(stm->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  std::uint32_t x = seed * 747796405u + 1;
  auto next = [&](std::uint32_t n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % n;
  };
  auto size = [&](std::uint32_t kind) -> std::uint32_t {
    switch (kind) {
      case 0: return 1 + next(8);      // the callers' 1..8-byte values
      case 1: return 1 + next(300);
      default: return 1 + next(9000);  // across sectors and the cutoff
    }
  };
  for (int op = 0; op < operations; ++op) {
    const std::uint32_t what = next(100);
    if (what < 15) {
      // Somewhere in the stream, a little past its end, or at the end.
      const std::uint64_t target = next(3) == 0 ? model.size() : next(static_cast<std::uint32_t>(model.size() + 200));
      ULONGLONG now = 0;
      ASSERT_EQ(stm->Seek(static_cast<LONGLONG>(target), STREAM_SEEK_SET, &now), S_OK);
      pos = target;
      ASSERT_EQ(now, pos);
    } else if (what < 55) {
      const Bytes data = Pattern(size(next(3)), x);
      ULONG written = 0;
      ASSERT_EQ(stm->Write(data.data(), static_cast<ULONG>(data.size()), &written), S_OK) << "op " << op;
      ASSERT_EQ(written, data.size());
      // A write past the end leaves a gap of zeros: with 10 bytes and pos 110, one byte gives 111.
      if (pos + data.size() > model.size()) model.resize(pos + data.size(), 0);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(pos));
      pos += data.size();
    } else if (what < 92) {
      const std::uint32_t want = size(next(3));
      Bytes got(want);
      // No request exceeds 9000 bytes, so 12345 can't pass for a real count if Read leaves n
      // unset.
      ULONG n = 12345;
      ASSERT_EQ(stm->Read(got.data(), want, &n), S_OK) << "op " << op;
      // The first test keeps the unsigned subtraction from wrapping when pos is past the end. With
      // 100 bytes, pos 96 and want 8, the count is 4.
      const std::uint64_t expect = pos >= model.size() ? 0 : std::min<std::uint64_t>(want, model.size() - pos);
      ASSERT_EQ(n, expect) << "op " << op;
      got.resize(n);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<std::ptrdiff_t>(pos)))
          << "op " << op << " at " << pos;
      pos += n;
    } else {
      static const std::uint32_t sizes[] = {0, 10, 4095, 4096, 4097, 20000};
      const std::uint32_t newSize = next(2) ? sizes[next(6)] : next(30000);
      ASSERT_EQ(stm->SetSize(newSize), S_OK) << "op " << op;
      // pos stays as it is even when the stream shrinks below it, so later calls also start past
      // the end.
      model.resize(newSize, 0);
      ULONGLONG now = 0;
      ASSERT_EQ(stm->Seek(0, STREAM_SEEK_CUR, &now), S_OK);
      ASSERT_EQ(now, pos) << "SetSize moved the position";
    }
  }
  STATSTG st;
  ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
  ASSERT_EQ(st.cbSize, model.size());
  ASSERT_EQ(stm->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(ReadAll(stm), model);
}

}  // namespace storage_test
