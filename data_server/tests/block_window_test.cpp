// CBlockWindow on its own, over a storage element in memory whose streams
// can be made to fail (storage/testing.h): records kept in order through
// appends, inserts and removals in blocks (read back by a fresh window and
// by the block index), a write that fails half way leaving "data" as it was
// (W3), damage found by the walk at load (W7), and block boundaries that
// damaged data would move past the next block refused by the writer (W6).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "variables/block_window.h"
#include "com/bstr.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "storage/storage.h"
#include "storage/testing.h"
#include "streams/stream_io.h"
#include "text/text.h"

namespace {

using tessel::CBlockWindow;
using tessel::CCellValue;
namespace ks_format = tessel::ks_format;

// A storage element in memory: named memory streams. A stream opened or
// created under an armed name is wrapped in a faulty stream once.
class MemoryElement final : public ComObject<MemoryElement, IStorage> {
 public:
  std::map<std::u16string, ComPtr<IStream>> streams;
  std::map<std::u16string, storage_testing::FaultPlan> armed;

  HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStream** out) override {
    *out = nullptr;
    if (streams.contains(name) && !(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
    ComPtr<IStream> s;
    CreateMemoryStream(s.Put());
    streams[name] = s;
    return Hand(name, s, out);
  }
  HRESULT OpenStream(const OLECHAR* name, void*, DWORD, DWORD, IStream** out) override {
    *out = nullptr;
    auto it = streams.find(name);
    if (it == streams.end()) return STG_E_FILENOTFOUND;
    ComPtr<IStream> clone;
    it->second->Clone(clone.Put());
    clone->Seek(0, STREAM_SEEK_SET, nullptr);
    return Hand(name, clone, out);
  }
  HRESULT DestroyElement(const OLECHAR* name) override { return streams.erase(name) ? S_OK : STG_E_FILENOTFOUND; }
  HRESULT RenameElement(const OLECHAR* from, const OLECHAR* to) override {
    auto it = streams.find(from);
    if (it == streams.end()) return STG_E_FILENOTFOUND;
    if (streams.contains(to)) return STG_E_FILEALREADYEXISTS;
    ComPtr<IStream> s = it->second;
    streams.erase(it);
    streams[to] = s;
    return S_OK;
  }
  HRESULT CreateStorage(const OLECHAR*, DWORD, DWORD, DWORD, IStorage**) override { return E_NOTIMPL; }
  HRESULT OpenStorage(const OLECHAR*, IStorage*, DWORD, SNB, DWORD, IStorage**) override { return E_NOTIMPL; }
  HRESULT CopyTo(DWORD, const IID*, SNB, IStorage*) override { return E_NOTIMPL; }
  HRESULT MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG**) override { return E_NOTIMPL; }
  HRESULT SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) override {
    return S_OK;
  }
  HRESULT SetClass(REFCLSID) override { return S_OK; }
  HRESULT SetStateBits(DWORD, DWORD) override { return S_OK; }
  HRESULT Stat(STATSTG* st, DWORD) override {
    *st = STATSTG{};
    st->type = STGTY_STORAGE;
    return S_OK;
  }

  std::string Bytes(const std::u16string& name) {
    auto it = streams.find(name);
    if (it == streams.end()) return "<none>";
    ComPtr<IStream> c;
    it->second->Clone(c.Put());
    c->Seek(0, STREAM_SEEK_SET, nullptr);
    STATSTG st{};
    c->Stat(&st, STATFLAG_NONAME);
    std::string out(static_cast<std::size_t>(st.cbSize), '\0');
    ULONG got = 0;
    if (!out.empty()) c->Read(out.data(), static_cast<ULONG>(out.size()), &got);
    return out;
  }
  void Put(const std::u16string& name, const std::string& bytes) {
    ComPtr<IStream> s;
    CreateMemoryStream(s.Put());
    ULONG written = 0;
    if (!bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    streams[name] = s;
  }

 private:
  HRESULT Hand(const std::u16string& name, ComPtr<IStream> s, IStream** out) {
    auto plan = armed.find(name);
    if (plan != armed.end()) {
      ComPtr<IStream> faulty;
      HRESULT hr = storage_testing::CreateFaultyStream(s, plan->second, faulty.Put());
      armed.erase(plan);
      if (FAILED(hr)) return hr;
      s = faulty;
    }
    *out = s.Detach();
    return S_OK;
  }
};

// Texts as the cells of a string window: "" stands for an empty cell.
class Window {
 public:
  Window(ComPtr<MemoryElement> element, LONG cellType, LONG records, LONG blockSize) : element_(element) {
    w.SetCellType(cellType);
    w.SetStorageSource([e = element_] { return ComPtr<IStorage>(e.Get()); });
    w.Reset(records, blockSize, nullptr);
  }
  void Set(LONG r, const std::string& text) {
    const std::size_t at = w.Reach(r);
    CCellValue cell(w.CellType());
    if (!text.empty()) {
      if (w.CellType() == CT_STRING)
        cell.SetString(_bstr_t::FromUtf8(text));
      else
        cell.SetLong(std::stol(text));
    }
    w.Column()->Set(at, cell);
    w.MarkModified();
  }
  std::string Get(LONG r) {
    const std::size_t at = w.Reach(r);
    CCellValue cell;
    w.Column()->Get(at, &cell);
    if (cell.State() & CF_EMPTY) return "";
    if (cell.Type() == CT_STRING) return text::Utf16ToUtf8(BstrView(cell.StringValue()));
    return std::to_string(cell.LongValue());
  }
  std::vector<std::string> All() {
    std::vector<std::string> out;
    for (LONG r = 1; r <= w.Records(); ++r) out.push_back(Get(r));
    return out;
  }
  CBlockWindow w;

 private:
  ComPtr<MemoryElement> element_;
};

// What a fresh window reads from the element after the walk of a load.
std::vector<std::string> Reread(ComPtr<MemoryElement> e, LONG cellType, LONG records, LONG blockSize) {
  Window fresh(e, cellType, records, blockSize);
  fresh.w.CheckStored();
  return fresh.All();
}

// The offsets of "ind" up to the first zero entry after entry 0.
std::vector<ULONGLONG> Index(MemoryElement* e) {
  const std::string bytes = e->Bytes(ks_format::kIndStream);
  std::vector<ULONGLONG> out;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    ULONGLONG v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    if (at > 0 && v == 0) break;
    out.push_back(v);
  }
  return out;
}

std::string Text(int i) { return i % 5 == 2 ? "" : "r" + std::string(static_cast<std::size_t>(i % 7 + 1), 'x'); }

}  // namespace

// Random appends, inserts, removals and changes in blocks of 1, 2 and 3
// records, written after every step, match a plain list; a fresh window that
// walks the stored records reads the same list, and "ind" holds the offsets
// of the block starts it finds.
TEST(BlockWindow, RecordsStayInOrderThroughEveryOperation) {
  for (LONG cellType : {CT_STRING, CT_LONG}) {
    for (LONG b : {1, 2, 3}) {
      ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
      Window win(e, cellType, 0, b);
      std::vector<std::string> model;
      std::mt19937 rng(static_cast<unsigned>(b * 31 + cellType));
      for (int step = 0; step < 120; ++step) {
        const std::string value = cellType == CT_STRING ? Text(step) : (step % 5 == 2 ? "" : std::to_string(step));
        const LONG n = win.w.Records();
        switch (n == 0 ? 0 : rng() % 4) {
          case 0:
            win.w.Append(1);
            win.Set(n + 1, value);
            model.push_back(value);
            break;
          case 1: {
            const LONG at = static_cast<LONG>(rng() % static_cast<unsigned>(n)) + 1;
            win.w.Insert(at);
            win.Set(at, value);
            model.insert(model.begin() + (at - 1), value);
            break;
          }
          case 2: {
            const LONG at = static_cast<LONG>(rng() % static_cast<unsigned>(n)) + 1;
            win.w.Erase(at);
            model.erase(model.begin() + (at - 1));
            break;
          }
          default: {
            const LONG at = static_cast<LONG>(rng() % static_cast<unsigned>(n)) + 1;
            win.Set(at, value);
            model[static_cast<std::size_t>(at - 1)] = value;
          }
        }
        win.w.WriteWindow();
        ASSERT_FALSE(win.w.Modified());
        const LONG records = static_cast<LONG>(model.size());
        if (cellType == CT_LONG) {
          // Reads past the window, partly from copies of blocks kept since
          // earlier steps, give the records as they are now.
          for (LONG r = 1; r <= records; ++r) {
            CCellValue cell;
            if (!win.w.Peek(r, &cell)) continue;
            const std::string got = (cell.State() & CF_EMPTY) ? "" : std::to_string(cell.LongValue());
            ASSERT_EQ(got, model[static_cast<std::size_t>(r - 1)]) << "B " << b << " step " << step << " record " << r;
          }
        }
        ASSERT_EQ(Reread(e, cellType, records, b), model) << "type " << cellType << " B " << b << " step " << step;
      }
      ASSERT_EQ(win.All(), model);
      if (cellType == CT_STRING && !model.empty()) {
        // Entry k of "ind" is the offset of record k * B + 1.
        Window fresh(e, cellType, static_cast<LONG>(model.size()), b);
        fresh.w.CheckStored();
        std::vector<ULONGLONG> starts;
        ULONGLONG at = 0;
        for (std::size_t i = 0; i < model.size(); ++i) {
          if (i % static_cast<std::size_t>(b) == 0) starts.push_back(at);
          at += model[i].empty() ? 1 : 1 + 4 + model[i].size() * 2 + 2;
        }
        if (model.size() % static_cast<std::size_t>(b) == 0) starts.push_back(at);
        EXPECT_EQ(Index(e), starts) << "B " << b;
      }
    }
  }
}

// W3: a write that moves bytes and fails on the way (the first write into
// "newdata", a full medium) leaves "data" as it was and no "newdata"; the
// window stays modified, and the next write succeeds.
TEST(BlockWindow, AFailedRewriteLeavesDataAsItWas) {
  ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
  Window win(e, CT_STRING, 0, 2);
  win.w.Append(6);
  for (LONG r = 1; r <= 6; ++r) win.Set(r, "r" + std::to_string(r));
  win.w.WriteWindow();
  win.w.DropWindow();
  const std::string before = e->Bytes(ks_format::kDataStream);
  // Removing record 1 shortens block 0: the blocks behind it move.
  win.w.Erase(1);
  e->armed[ks_format::kNewDataStream] = storage_testing::FaultPlan{1, STG_E_MEDIUMFULL, true};
  try {
    win.w.WriteWindow();
    FAIL() << "the write went through";
  } catch (const _com_error& err) {
    EXPECT_EQ(err.Error(), STG_E_MEDIUMFULL);
  }
  EXPECT_EQ(e->Bytes(ks_format::kDataStream), before);
  EXPECT_EQ(e->Bytes(ks_format::kNewDataStream), "<none>");
  EXPECT_TRUE(win.w.Modified());
  win.w.WriteWindow();
  EXPECT_EQ(Reread(e, CT_STRING, 5, 2), (std::vector<std::string>{"r2", "r3", "r4", "r5", "r6"}));
}

// W7: the walk of a load finds damage in any block (a string longer than
// the bytes left, a stream cut short by a faulty read) as a format error
// naming "data"; undamaged data pass.
TEST(BlockWindow, TheWalkAtLoadFindsDamageInAnyBlock) {
  ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
  {
    Window win(e, CT_STRING, 0, 2);
    win.w.Append(5);
    for (LONG r = 1; r <= 5; ++r) win.Set(r, "r" + std::to_string(r));
    win.w.WriteWindow();
  }
  EXPECT_NO_THROW(Reread(e, CT_STRING, 5, 2));
  const std::string good = e->Bytes(ks_format::kDataStream);
  // Each record "rN" takes 11 bytes (flag, length 6, two units and the
  // terminator). Record 5 (the last block) claims 1000 bytes.
  std::string damaged = good;
  const LONG huge = 1000;
  std::memcpy(damaged.data() + 4 * 11 + 1, &huge, 4);
  e->Put(ks_format::kDataStream, damaged);
  Window walker(e, CT_STRING, 5, 2);
  try {
    walker.w.CheckStored();
    FAIL() << "damage not found";
  } catch (const tessel::CFormatError& err) {
    EXPECT_NE(err.Detail().find("\"data\""), std::string::npos) << err.Detail();
  }
  // The stream ends inside record 4 as far as a reader can tell.
  e->Put(ks_format::kDataStream, good);
  e->armed[ks_format::kDataStream] = storage_testing::FaultPlan{0, STG_E_MEDIUMFULL, true, 3 * 11 + 4, S_OK};
  Window cut(e, CT_STRING, 5, 2);
  EXPECT_THROW(cut.w.CheckStored(), tessel::CFormatError);
}

// W6: when "data" changed under the window (here record 3, which starts
// block 1, is made to claim the bytes of record 4 too), removing a record of
// block 0 would put the next block's start past the stored start of block
// 2: the writer refuses, and "data" stays as it was.
TEST(BlockWindow, TheWriterRefusesBoundariesPastTheNextBlock) {
  ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
  {
    Window win(e, CT_STRING, 0, 2);
    win.w.Append(6);
    for (LONG r = 1; r <= 6; ++r) win.Set(r, "r" + std::to_string(r));
    win.w.WriteWindow();
  }
  Window win(e, CT_STRING, 6, 2);
  win.w.CheckStored();
  ASSERT_EQ(win.Get(1), "r1");
  std::string bytes = e->Bytes(ks_format::kDataStream);
  // Records take 11 bytes each; block starts 0, 22, 44. Record 3 claims 18
  // bytes: stepping over it ends at 45, past the start of block 2.
  const LONG longer = 18;
  std::memcpy(bytes.data() + 2 * 11 + 1, &longer, 4);
  e->Put(ks_format::kDataStream, bytes);
  win.w.Erase(1);
  try {
    win.w.WriteWindow();
    FAIL() << "boundaries past the next block were written";
  } catch (const tessel::CFormatError& err) {
    EXPECT_NE(err.Detail().find("passes the next stored block"), std::string::npos) << err.Detail();
  }
  EXPECT_EQ(e->Bytes(ks_format::kDataStream), bytes);
}

// A read past the window in fixed slots with nothing modified takes the
// stored slot and leaves the window where it is; in a variable too large to
// keep copies of its blocks (more than half its pool's budget) reads that
// keep to one block load it at the fourth in a row; a modified window,
// variable records and a slot beyond the stream's end are reached or refused
// as before.
TEST(BlockWindow, ReadsHereAndThereLeaveTheWindowWhereItIs) {
  const LONG n = 276;
  // Room for copies of 100 records' slots at most: less than the variable.
  const auto pool = std::make_shared<tessel::CBlockCopies>(1000);
  for (LONG cellType : {CT_LONG, CT_DOUBLE}) {
    ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
    const auto value = [](LONG r) { return r % 4 == 3 ? std::optional<LONG>() : std::optional<LONG>(r * 10 - 7); };
    {
      CBlockWindow w;
      w.SetCellType(cellType);
      w.SetStorageSource([e] { return ComPtr<IStorage>(e.Get()); });
      w.Reset(0, 4, nullptr);
      w.Append(n);
      for (LONG r = 1; r <= n; ++r) {
        CCellValue cell(cellType);
        if (value(r)) {
          if (cellType == CT_LONG)
            cell.SetLong(*value(r));
          else
            cell.SetDouble(*value(r) + 0.25);
        }
        if (r == 6) cell.SetMissing(true);
        const std::size_t at = w.Reach(r);
        w.Column()->Set(at, cell);
        w.MarkModified();
      }
      w.WriteWindow();
    }
    CBlockWindow w;
    w.SetCellType(cellType);
    w.SetStorageSource([e] { return ComPtr<IStorage>(e.Get()); });
    w.SetCopiesSource([pool] { return pool; });
    w.Reset(n, 4, nullptr);
    w.Reach(9);  // window 9..12
    const auto expectCell = [&](const CCellValue& cell, LONG r) {
      CCellValue reached;
      CBlockWindow fresh;
      fresh.SetCellType(cellType);
      fresh.SetStorageSource([e] { return ComPtr<IStorage>(e.Get()); });
      fresh.Reset(n, 4, nullptr);
      fresh.Reach(r);
      LONG first = 0, last = 0;
      fresh.Range(&first, &last);
      fresh.Column()->Get(static_cast<std::size_t>(r - first), &reached);
      EXPECT_EQ(cell.State(), reached.State()) << "record " << r;
      EXPECT_TRUE(cell.IsEqual(reached)) << "record " << r;
      EXPECT_EQ(cell.Type(), cellType);
    };
    LONG first = 0, last = 0;
    for (LONG r : {1, 17, 6, 3, 20, 14, 7}) {
      CCellValue cell;
      ASSERT_TRUE(w.Peek(r, &cell)) << "record " << r;
      expectCell(cell, r);
      w.Range(&first, &last);
      EXPECT_EQ(first, 9);
      EXPECT_EQ(last, 12);
    }
    // In the window, or outside 1..N: reached as before.
    CCellValue cell;
    EXPECT_FALSE(w.Peek(10, &cell));
    EXPECT_FALSE(w.Peek(0, &cell));
    EXPECT_FALSE(w.Peek(n + 1, &cell));
    // Three reads in a row in block 1 go past the window, the fourth asks
    // for it.
    EXPECT_TRUE(w.Peek(1, &cell));
    EXPECT_TRUE(w.Peek(5, &cell));
    EXPECT_TRUE(w.Peek(6, &cell));
    EXPECT_TRUE(w.Peek(7, &cell));
    EXPECT_FALSE(w.Peek(8, &cell));
    // A modified window is written before any other record is read.
    w.MarkModified();
    EXPECT_FALSE(w.Peek(1, &cell));
    w.WriteWindow();
    EXPECT_TRUE(w.Peek(1, &cell));
    // A stream cut inside the slot of the third record from the end: a
    // format error, as a block load would give.
    std::string bytes = e->Bytes(ks_format::kDataStream);
    bytes.resize(bytes.size() - 3 * tessel::FixedSlotWidth(cellType) + 1);
    e->Put(ks_format::kDataStream, bytes);
    EXPECT_THROW(w.Peek(n - 2, &cell), tessel::CFormatError);
    EXPECT_EQ(pool->Bytes(), 0u);
  }
  // Variable records are always reached.
  ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
  Window strings(e, CT_STRING, 0, 2);
  strings.w.Append(6);
  for (LONG r = 1; r <= 6; ++r) strings.Set(r, "r" + std::to_string(r));
  strings.w.WriteWindow();
  CCellValue cell;
  EXPECT_FALSE(strings.w.Peek(1, &cell));
}

// A small variable (shared records that records all over the register point
// into) keeps a copy of each block it read past the
// window: reads anywhere, any number in a row in one block, give the stored
// cells without moving the window or reading the block again; a change
// written drops the copies; damage in a block not yet read is still found.
TEST(BlockWindow, ASmallVariableKeepsTheBlocksItReadPastTheWindow) {
  ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
  Window small(e, CT_LONG, 0, 4);
  small.w.Append(20);
  const auto stored = [](LONG r) { return r % 5 == 0 ? std::string() : std::to_string(r * 3); };
  for (LONG r = 1; r <= 20; ++r) small.Set(r, stored(r));
  small.w.WriteWindow();
  const auto peeked = [&](LONG r) {
    CCellValue cell;
    EXPECT_TRUE(small.w.Peek(r, &cell)) << "record " << r;
    LONG first = 0, last = 0;
    small.w.Range(&first, &last);
    EXPECT_EQ(first, 9) << "record " << r;
    EXPECT_EQ(last, 12) << "record " << r;
    return (cell.State() & CF_EMPTY) ? std::string() : std::to_string(cell.LongValue());
  };
  small.Get(9);  // window 9..12
  for (int pass = 0; pass < 2; ++pass)
    for (LONG r : {1, 2, 3, 4, 5, 17, 1, 18, 19, 20, 6, 16, 3, 3, 3, 3, 8})
      EXPECT_EQ(peeked(r), stored(r)) << "record " << r;
  // A change written is read back, not the copy.
  small.Set(3, "77");
  small.w.WriteWindow();
  small.Get(9);
  EXPECT_EQ(peeked(3), "77");
  EXPECT_EQ(peeked(17), stored(17));
  // Blocks 1 and 5 are held again, the others not: with "data" cut short
  // the held ones still read, another is a format error as a block load
  // gives.
  e->Put(ks_format::kDataStream, e->Bytes(ks_format::kDataStream).substr(0, 4));
  EXPECT_EQ(peeked(1), stored(1));
  EXPECT_EQ(peeked(18), stored(18));
  CCellValue cell;
  EXPECT_THROW(small.w.Peek(6, &cell), tessel::CFormatError);
}

namespace {

// A window of `n` long cells in blocks of 4 whose record r holds value(r),
// written into `e`, keeping its copies in `pool`; nothing loaded.
std::unique_ptr<Window> LongWindow(ComPtr<MemoryElement> e, std::shared_ptr<tessel::CBlockCopies> pool, LONG n,
                                   const std::function<std::string(LONG)>& value) {
  auto win = std::make_unique<Window>(e, CT_LONG, 0, 4);
  win->w.SetCopiesSource([pool] { return pool; });
  win->w.Append(n);
  for (LONG r = 1; r <= n; ++r) win->Set(r, value(r));
  win->w.WriteWindow();
  win->w.DropWindow();
  return win;
}

// Record r read past the window ("" for an empty cell), or "<reached>".
std::string Peeked(CBlockWindow& w, LONG r) {
  CCellValue cell;
  if (!w.Peek(r, &cell)) return "<reached>";
  return (cell.State() & CF_EMPTY) ? "" : std::to_string(cell.LongValue());
}

}  // namespace

// The copies of all windows of one pool share its budget: a copy that does
// not fit drops the least recently read copies first, of any window; each
// window's reads then find exactly the copies still kept (with every "data"
// cut, a kept block reads, a dropped one is a format error); a window that
// goes gives its bytes back.
TEST(BlockWindow, CopiesShareOneBudgetAndTheLeastRecentlyReadGoFirst) {
  // Blocks of 4 longs take 20 bytes; three windows of 3 blocks, room for 6.
  const auto pool = std::make_shared<tessel::CBlockCopies>(120);
  const auto value = [](LONG r) { return r % 5 == 0 ? std::string() : std::to_string(r * 7); };
  std::vector<ComPtr<MemoryElement>> elements;
  std::vector<std::unique_ptr<Window>> wins;
  for (int i = 0; i < 3; ++i) {
    elements.push_back(MakeObject<MemoryElement>());
    wins.push_back(LongWindow(elements.back(), pool, 12, value));
  }
  CBlockWindow& a = wins[0]->w;
  CBlockWindow& b = wins[1]->w;
  CBlockWindow& c = wins[2]->w;
  for (LONG r : {1, 5, 9, 2, 6, 10}) EXPECT_EQ(Peeked(a, r), value(r));
  for (LONG r : {12, 8, 4}) EXPECT_EQ(Peeked(b, r), value(r));
  EXPECT_EQ(pool->Bytes(), 120u);
  EXPECT_EQ(Peeked(a, 3), value(3));  // a's first block is read again
  for (LONG r : {1, 5}) EXPECT_EQ(Peeked(c, r), value(r));
  // c's two blocks took the places of a's second and third.
  EXPECT_EQ(pool->Bytes(), 120u);
  for (const ComPtr<MemoryElement>& e : elements) e->Put(ks_format::kDataStream, "");
  const std::vector<std::pair<CBlockWindow*, LONG>> kept = {{&a, 4}, {&b, 1}, {&b, 7}, {&b, 11}, {&c, 2}, {&c, 8}};
  for (auto [w, r] : kept) EXPECT_EQ(Peeked(*w, r), value(r)) << "record " << r;
  CCellValue cell;
  for (auto [w, r] : std::vector<std::pair<CBlockWindow*, LONG>>{{&a, 5}, {&a, 12}, {&c, 9}})
    EXPECT_THROW(w->Peek(r, &cell), tessel::CFormatError) << "record " << r;
  wins[1].reset();
  EXPECT_EQ(pool->Bytes(), 60u);
  // A smaller budget drops the least recently read at once.
  pool->SetBudget(40);
  EXPECT_EQ(pool->Bytes(), 40u);
  EXPECT_EQ(Peeked(c, 3), value(3));
  EXPECT_EQ(Peeked(c, 6), value(6));
  EXPECT_THROW(a.Peek(4, &cell), tessel::CFormatError);
}

// Everything that can change "data", the record numbers, the layout in
// blocks or the storage element drops every copy the window keeps, and the
// records read afterwards are the ones stored then.
TEST(BlockWindow, EveryChangeDropsTheKeptCopies) {
  const LONG n = 20;
  const auto value = [](LONG r) { return r % 5 == 0 ? std::string() : std::to_string(r * 3); };
  const auto other = [](LONG r) { return std::to_string(r + 1000); };
  std::vector<std::string> stored, plusOne, odd, others, head;
  for (LONG r = 1; r <= n; ++r) {
    stored.push_back(value(r));
    if (r <= 13) head.push_back(value(r));
    plusOne.push_back(value(r).empty() ? "" : std::to_string(r * 3 + 1));
    if (r % 2) odd.push_back(value(r));
    others.push_back(other(r));
  }
  const std::vector<std::string> none;
  ComPtr<MemoryElement> elsewhere = MakeObject<MemoryElement>();
  LongWindow(elsewhere, std::make_shared<tessel::CBlockCopies>(1000), n, other);
  struct Case {
    const char* name;
    std::function<void(CBlockWindow&)> change;
    const std::vector<std::string>& expected;
  };
  const Case cases[] = {
      {"a cell changed and written",
       [](CBlockWindow& w) {
         CCellValue cell(CT_LONG);
         for (LONG r = 1; r <= 20; ++r) {
           if (r % 5 == 0) continue;
           cell.SetLong(r * 3 + 1);
           const std::size_t at = w.Reach(r);
           w.Column()->Set(at, cell);
           w.MarkModified();
         }
         w.WriteWindow();
       },
       plusOne},
      {"cells transformed",
       [](CBlockWindow& w) {
         w.TransformCells([](LONG, CCellValue& c) {
           if (c.State() & CF_EMPTY) return false;
           c.SetLong(c.LongValue() + 1);
           return true;
         });
       },
       plusOne},
      {"records kept",
       [](CBlockWindow& w) {
         w.Keep(tessel::KeptRecords::FromRemoved({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
       },
       odd},
      {"the last records removed",
       [](CBlockWindow& w) {
         w.Keep(tessel::KeptRecords::FromRemoved({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
       },
       head},
      {"another block size", [](CBlockWindow& w) { w.ApplyBlockSize(2); }, stored},
      {"full loading", [](CBlockWindow& w) { w.EnterFullLoading(); }, stored},
      {"another storage element", [elsewhere](CBlockWindow& w) { w.UseStorage(elsewhere); }, others},
      {"started over on another element",
       [elsewhere](CBlockWindow& w) { w.Reset(20, 4, ComPtr<IStorage>(elsewhere.Get())); }, others},
      {"every record removed", [](CBlockWindow& w) { w.RemoveAll(); }, none},
  };
  for (bool whole : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(whole ? "a copy of every record" : "copies of blocks");
    const auto pool = std::make_shared<tessel::CBlockCopies>(1000);
    ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
    std::unique_ptr<Window> win = LongWindow(e, pool, n, value);
    if (whole) {
      pool->BeginUse();
      ASSERT_TRUE(win->w.EnsureWholeCopy());
      ASSERT_NE(win->w.WholeCopy(), nullptr);
      ASSERT_GT(pool->PinnedBytes(), 0u);
    }
    for (LONG r = 1; r <= n; ++r) ASSERT_EQ(Peeked(win->w, r), value(r)) << c.name;
    if (!whole) ASSERT_EQ(pool->Bytes(), 100u) << c.name;
    c.change(win->w);
    EXPECT_EQ(pool->Bytes(), 0u) << c.name;
    EXPECT_EQ(win->w.WholeCopy(), nullptr);
    if (win->w.Modified()) win->w.WriteWindow();
    win->w.DropWindow();
    ASSERT_EQ(win->w.Records(), static_cast<LONG>(c.expected.size())) << c.name;
    for (LONG r = 1; r <= win->w.Records(); ++r) {
      std::string got = Peeked(win->w, r);
      if (got == "<reached>") got = win->Get(r);
      EXPECT_EQ(got, c.expected[static_cast<std::size_t>(r - 1)]) << c.name << ", record " << r;
    }
  }
}

// A copy of every record made while the pool is in use is kept until its
// window changes or the use ends, whatever copies of blocks come after it:
// they make room among themselves, or are not made when such copies take
// the budget. It answers every read past the window (with "data" cut), and
// one more that does not fit beside the others is not made (the reader then
// goes record by record). After the use it goes for room as any copy.
TEST(BlockWindow, ACopyOfEveryRecordStaysWhileCopiesOfBlocksMakeRoom) {
  const auto value = [](LONG r) { return r % 5 == 0 ? std::string() : std::to_string(r * 11); };
  // Blocks of 4 longs take 20 bytes, a variable of 30 records 150.
  const auto pool = std::make_shared<tessel::CBlockCopies>(300);
  std::vector<ComPtr<MemoryElement>> e;
  std::vector<std::unique_ptr<Window>> win;
  for (int i = 0; i < 4; ++i) {
    e.push_back(MakeObject<MemoryElement>());
    win.push_back(LongWindow(e.back(), pool, 30, value));
  }
  CBlockWindow& a = win[0]->w;
  CBlockWindow& b = win[1]->w;
  CBlockWindow& c = win[2]->w;
  CBlockWindow& d = win[3]->w;
  pool->BeginUse();
  ASSERT_TRUE(a.EnsureWholeCopy());
  const std::size_t pinned = pool->PinnedBytes();
  ASSERT_EQ(pinned, 150u);
  for (int pass = 0; pass < 2; ++pass)
    for (LONG r = 1; r <= 30; ++r) ASSERT_EQ(Peeked(b, r), value(r)) << "record " << r;
  EXPECT_EQ(pool->Bytes(), 300u);
  EXPECT_EQ(pool->PinnedBytes(), pinned);
  e[0]->Put(ks_format::kDataStream, "");
  for (LONG r = 1; r <= 30; ++r) EXPECT_EQ(Peeked(a, r), value(r)) << "record " << r;
  // c's copy takes the rest of the budget: b's blocks are read slot by slot.
  ASSERT_TRUE(c.EnsureWholeCopy());
  EXPECT_EQ(pool->Bytes(), 300u);
  for (LONG r : {1, 9, 17, 25}) EXPECT_EQ(Peeked(b, r), value(r)) << "record " << r;
  EXPECT_EQ(pool->Bytes(), 300u);
  EXPECT_FALSE(d.EnsureWholeCopy());
  EXPECT_EQ(d.WholeCopy(), nullptr);
  EXPECT_EQ(Peeked(d, 7), value(7));
  win[0].reset();
  EXPECT_EQ(pool->PinnedBytes(), 150u);
  EXPECT_TRUE(d.EnsureWholeCopy());
  // The use ends: c's and d's copies may go for room, least recently read
  // first (c's), and a copy of every record is made again in the use after.
  pool->EndUse();
  EXPECT_EQ(pool->PinnedBytes(), 0u);
  EXPECT_EQ(pool->Bytes(), 300u);
  EXPECT_EQ(Peeked(b, 5), value(5));
  EXPECT_EQ(c.WholeCopy(), nullptr);
  EXPECT_NE(d.WholeCopy(), nullptr);
  pool->BeginUse();
  EXPECT_TRUE(c.EnsureWholeCopy());
  EXPECT_EQ(pool->PinnedBytes(), 150u);
  pool->EndUse();
}

namespace {

// "data" of `n` long-vector records in `e`: record r (1-based) holds
// `elements` references r, r + 1, ..., every seventh record is empty.
void PutVectorRecords(MemoryElement* e, LONG n, LONG elements) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(n) * (5 + 4 * static_cast<std::size_t>(elements)));
  for (LONG r = 1; r <= n; ++r) {
    if (r % 7 == 0) {
      bytes.push_back(static_cast<char>(CF_EMPTY));
      continue;
    }
    bytes.push_back('\0');
    bytes.append(reinterpret_cast<const char*>(&elements), 4);
    for (LONG k = 0; k < elements; ++k) {
      const LONG v = r + k;
      bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
  }
  e->Put(ks_format::kDataStream, bytes);
}

// The parts a long walk told of, as the records each part covered: from
// the records visited at each call (as counts, or shares of `n`).
class Parts {
 public:
  explicit Parts(LONG n) : n_(n) {}
  std::function<void(double)> Share() {
    return [this](double share) { At(static_cast<LONG>(share * static_cast<double>(n_) + 0.5)); };
  }
  std::function<void(LONG)> Count() {
    return [this](LONG r) { At(r); };
  }
  // Each part as the records before it and the records after its end, the
  // last up to the end.
  std::vector<std::pair<LONG, LONG>> Ranges() const {
    std::vector<std::pair<LONG, LONG>> ranges;
    LONG before = 0;
    for (LONG r : told_) {
      ranges.emplace_back(before, r);
      before = r;
    }
    ranges.emplace_back(before, n_);
    return ranges;
  }
  std::size_t Calls() const { return told_.size(); }

 private:
  void At(LONG r) { told_.push_back(r); }
  LONG n_;
  std::vector<LONG> told_;
};

}  // namespace

// The long walks of a load (every record read into memory, the stored
// records stepped over in window mode, the references visited for the
// check of the links) tell of their progress in parts of at most
// kPartRecords records and, where the records are large (many values a
// cell), of about kPartBytes of "data": many small records and a few
// thousand large ones. Every record is read.
TEST(BlockWindow, TheLongWalksOfALoadComeInParts) {
  struct Case {
    LONG records;
    LONG elements;  // a cell of a record that is not empty
  };
  for (const Case c : {Case{200000, 1}, Case{3000, 1000}}) {
    SCOPED_TRACE(std::to_string(c.records) + " records of " + std::to_string(c.elements));
    ComPtr<MemoryElement> e = MakeObject<MemoryElement>();
    PutVectorRecords(e.Get(), c.records, c.elements);
    const ULONGLONG recordBytes = 5 + 4 * static_cast<ULONGLONG>(c.elements);
    // The bytes of records from + 1 .. to in "data" (an empty one takes its
    // flag).
    const auto bytes = [&](LONG from, LONG to) {
      const LONG empty = to / 7 - from / 7;
      return static_cast<ULONGLONG>(to - from - empty) * recordBytes + static_cast<ULONGLONG>(empty);
    };
    // A part holds no more records than the limit, and no more bytes than
    // the limit and one record.
    const auto expectParts = [&](const Parts& parts, const char* walk) {
      SCOPED_TRACE(walk);
      EXPECT_GE(parts.Calls() + 1, bytes(0, c.records) / (CBlockWindow::kPartBytes + recordBytes));
      for (auto [from, to] : parts.Ranges()) {
        EXPECT_LE(to - from, static_cast<LONG>(CBlockWindow::kPartRecords)) << from;
        EXPECT_LE(bytes(from, to), CBlockWindow::kPartBytes + recordBytes) << from;
      }
    };

    Window whole(e, CT_LONG_VECTOR, c.records, 0);
    Parts read(c.records);
    whole.w.LoadAll(read.Share());
    expectParts(read, "LoadAll");
    CCellValue cell;
    for (LONG r : {LONG{1}, c.records / 2, c.records - 1, c.records}) {
      whole.w.Column()->Get(static_cast<std::size_t>(r - 1), &cell);
      if (r % 7 == 0) {
        EXPECT_TRUE(cell.State() & CF_EMPTY) << r;
        continue;
      }
      ASSERT_EQ(cell.LongVector().size(), static_cast<std::size_t>(c.elements)) << r;
      EXPECT_EQ(cell.LongVector().back(), r + c.elements - 1) << r;
    }

    Window blocks(e, CT_LONG_VECTOR, c.records, 1000);
    Parts stepped(c.records);
    blocks.w.CheckStored(stepped.Share());
    expectParts(stepped, "CheckStored");

    for (CBlockWindow* w : {&whole.w, &blocks.w}) {
      Parts visited(c.records);
      LONG cells = 0;
      w->VisitStoredLongs([&](LONG, const LONG*, std::size_t n) { cells += n == static_cast<std::size_t>(c.elements); },
                          visited.Count());
      expectParts(visited, w == &whole.w ? "VisitStoredLongs in memory" : "VisitStoredLongs from data");
      EXPECT_EQ(cells, c.records - c.records / 7);
    }
  }
}
