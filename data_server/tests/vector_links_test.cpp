// Vector variables: references to the records of their vector matrix with
// reference counters and back links, renumbering when vector records go,
// detached vector records, LinksOptimization (the back links of lower
// matrices follow the reordered records), VerifyLinks, and
// merging equal records of a matrix with MF_UNIQUE_RECORD.
#include "test_support.h"

#include "com/safearray.h"
#include "dataset/dataset.h"
#include "matrices/matrix.h"
#include "variables/formula_hook.h"
#include "variables/variable.h"

using namespace ks_test;

namespace {

std::string AsText(const VARIANT& x) {
  if (x.vt == VT_EMPTY) return "-";
  if (x.vt == VT_ARRAY) {
    std::string s;
    for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(x.parray)); ++i) {
      _variant_t e;
      SafeArrayGetElement(x.parray, &i, &e);
      s += (i ? " " : "") + AsText(e);
    }
    return s;
  }
  _variant_t t;
  VariantChangeType(&t, &x, 0, VT_BSTR);
  return Utf8(t.bstrVal);
}

// A parent matrix 1 with a vector variable 1 (type `type`), its vector
// matrix holding a long variable 1 ("content") and a back link.
class VectorLinks : public DataServerTest {
 protected:
  void Build(LONG type, bool backLink = true) {
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, B("Пациенты"), parent_.Put()), S_OK);
    LONG vcode = 1, mcode = 0;
    ASSERT_EQ(parent_->AddVectorVariable(&vcode, &mcode, type, B("Годы"), link_.Put()), S_OK);
    ASSERT_EQ(d_->GetMatrix(mcode, vm_.Put()), S_OK);
    code = 1;
    ASSERT_EQ(vm_->AddVariable(&code, VT_LONG, B("Год"), content_.Put()), S_OK);
    if (backLink) {
      LONG b = 0;
      ASSERT_EQ(vm_->CreateBackLink(&b), S_OK);
      ASSERT_EQ(vm_->GetVariable(b, back_.Put()), S_OK);
    }
  }
  // Appends vector records holding these contents.
  void VectorRecords(std::initializer_list<LONG> contents) {
    for (LONG c : contents) {
      ASSERT_EQ(vm_->AddNewRecord(), S_OK);
      ASSERT_EQ(content_->SetData(Count(vm_), L(c)), S_OK);
    }
  }
  void Parents(LONG n) {
    for (LONG i = 0; i < n; ++i) ASSERT_EQ(parent_->AddNewRecord(), S_OK);
  }
  static LONG Count(IKSMatrix* m) {
    LONG n = 0;
    m->GetRecordsCount(&n);
    return n;
  }
  static std::string Column(IKSVariable* v) {
    ComPtr<IKSMatrix> m;
    v->GetParent(m.Put());
    std::string out;
    for (LONG r = 1; r <= Count(m); ++r) {
      _variant_t x;
      v->GetData(r, &x);
      out += (r > 1 ? ";" : "") + AsText(x);
    }
    return out;
  }
  std::string Counters() {
    std::string out;
    for (LONG c : static_cast<tessel::CKSMatrix*>(vm_.Get())->Counters()) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
  }
  static tessel::CKSVariable* Impl(IKSVariable* v) { return static_cast<tessel::CKSVariable*>(v); }

  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> parent_, vm_;
  ComPtr<IKSVariable> link_, content_, back_;
};

}  // namespace

// SetData of {2, 3} then {3, 4}: 4 is counted, 3 kept, 2 released (and its
// record removed, so the cell reads {2, 3}); the back link follows.
TEST_F(VectorLinks, SetDataMovesCountersAndBackLinks) {
  Build(0x501);
  VectorRecords({10, 20, 30, 40});
  Parents(1);
  ASSERT_EQ(link_->SetData(1, Array({2, 3})), S_OK);
  EXPECT_EQ(Counters(), "0,1,1,0");
  EXPECT_EQ(Column(back_), "-;1;1;-");
  ASSERT_EQ(link_->SetData(1, Array({3, 4})), S_OK);
  EXPECT_EQ(Column(link_), "2 3");
  EXPECT_EQ(Column(content_), "10;30;40");
  EXPECT_EQ(Counters(), "0,1,1");
  EXPECT_EQ(Column(back_), "-;1;1");
  LONG flags = 0;
  link_->GetFlags(&flags);
  EXPECT_TRUE(flags & VF_OPTIMIZATION);

  // References that name no vector record are refused and change nothing.
  EXPECT_EQ(link_->AddData(1, L(0)), KS_E_BAD_INDEX);
  EXPECT_EQ(link_->AddData(1, L(9)), KS_E_BAD_INDEX);
  EXPECT_EQ(link_->SetData(1, Array({1, 9})), KS_E_BAD_INDEX);
  EXPECT_EQ(Column(link_), "2 3");
  EXPECT_EQ(Counters(), "0,1,1");
  // A reference the cell does not hold: nothing happens.
  EXPECT_EQ(link_->RemoveData(1, L(1)), S_OK);
  EXPECT_EQ(Counters(), "0,1,1");
  // Back links are kept by the server.
  EXPECT_EQ(back_->SetData(1, L(1)), KS_S_FORBIDDEN);
  // The vector record that nothing refers to stays until counters remove it.
  ASSERT_EQ(link_->AddData(1, L(1)), S_OK);
  EXPECT_EQ(Counters(), "1,1,1");
  ASSERT_EQ(link_->ReplaceData(1, L(3), L(2)), S_OK);  // 2 is there already: 3 goes
  EXPECT_EQ(Column(link_), "2 1");
  EXPECT_EQ(Column(content_), "10;30");
  ASSERT_EQ(link_->DataClear(1), S_OK);
  EXPECT_EQ(Count(vm_), 0);
  EXPECT_EQ(Column(link_), "-");
}

// Removing a parent record releases its vector records; the references of
// the other parents and the back link move down with them.
TEST_F(VectorLinks, RemovingRecordsOnEitherSide) {
  Build(0x401);
  VectorRecords({2020, 2021, 2022});
  Parents(3);
  for (LONG r = 1; r <= 3; ++r) ASSERT_EQ(link_->SetData(r, L(r)), S_OK);
  EXPECT_EQ(vm_->RemoveRecord(2), KS_S_FORBIDDEN);
  ASSERT_EQ(parent_->RemoveRecord(1), S_OK);
  EXPECT_EQ(Column(link_), "1;2");
  EXPECT_EQ(Column(content_), "2021;2022");
  EXPECT_EQ(Column(back_), "1;2");
  EXPECT_EQ(Counters(), "1,1");
  // Releasing the last reference removes the record at once.
  auto* vm = static_cast<tessel::CKSMatrix*>(vm_.Get());
  EXPECT_EQ(vm->ReleaseRecordRef(3), KS_E_BAD_INDEX);
  ASSERT_EQ(link_->DataClear(1), S_OK);
  EXPECT_EQ(Column(link_), "-;1");
  EXPECT_EQ(Column(content_), "2022");
  EXPECT_EQ(Column(back_), "2");
  // An empty vector record inserted in front moves the references up.
  ASSERT_EQ(vm_->InsertNewRecord(1), S_OK);
  EXPECT_EQ(Column(link_), "-;2");
  EXPECT_EQ(Counters(), "0,1");
  // A parent inserted in front moves the back link up.
  ASSERT_EQ(parent_->InsertNewRecord(1), S_OK);
  EXPECT_EQ(Column(back_), "-;3");
}

TEST_F(VectorLinks, ShiftingPlainVariablesIsRefused) {
  Build(0x401, false);
  try {
    Impl(content_)->ShiftLinksUp(1);
    FAIL() << "no refusal";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), KS_S_NOT_VECTOR);
  }
  EXPECT_EQ(link_->UpdateBackLink(), KS_E_BROKEN_LINK);  // no back link
  EXPECT_EQ(content_->UpdateBackLink(), KS_S_FORBIDDEN);
}

// Detached vector records: read one, change it, write it back; an emptied
// one removes the reference.
TEST_F(VectorLinks, DetachedVectorRecords) {
  Build(0x401);
  VectorRecords({7});
  Parents(2);
  ASSERT_EQ(link_->SetData(1, L(1)), S_OK);
  ComPtr<IKSRecord> rec;
  EXPECT_EQ(content_->GetVectorRecord(1, 1, rec.Put()), KS_S_NOT_VECTOR);
  EXPECT_EQ(link_->GetVectorRecord(1, 2, rec.Put()), KS_E_BAD_INDEX);
  EXPECT_FALSE(rec);
  ASSERT_EQ(link_->GetVectorRecord(1, 1, rec.Put()), S_OK);
  LONG n = 0;
  rec->GetParentRecord(&n);
  EXPECT_EQ(n, 1);
  rec->GetRefIndex(&n);
  EXPECT_EQ(n, 1);
  _variant_t x;
  rec->GetData(1, &x);
  EXPECT_EQ(x.lVal, 7);

  // Changed: written over its vector record.
  ASSERT_EQ(rec->SetData(1, L(8)), S_OK);
  ASSERT_EQ(link_->SetVectorRecord(1, rec), S_OK);
  EXPECT_EQ(Column(content_), "8");
  // Into another parent: a new vector record.
  ComPtr<IKSRecord> fresh;
  ASSERT_EQ(vm_->CreateRecord(fresh.Put()), S_OK);
  EXPECT_EQ(link_->SetVectorRecord(2, fresh), KS_S_EMPTY_ARGUMENT);
  ASSERT_EQ(fresh->SetData(1, L(9)), S_OK);
  ASSERT_EQ(link_->SetVectorRecord(2, fresh), S_OK);
  EXPECT_EQ(Column(link_), "1;2");
  EXPECT_EQ(Column(content_), "8;9");
  fresh->GetInitRecord(&n);
  EXPECT_EQ(n, 2);
  // Emptied: the reference goes, and with it the vector record.
  ASSERT_EQ(rec->DataClear(1), S_OK);
  ASSERT_EQ(link_->SetVectorRecord(1, rec), S_OK);
  EXPECT_EQ(Column(link_), "-;1");
  EXPECT_EQ(Column(content_), "9");
  // A record of another matrix does not fit.
  ComPtr<IKSRecord> other;
  ASSERT_EQ(parent_->CreateRecord(other.Put()), S_OK);
  EXPECT_EQ(link_->SetVectorRecord(2, other), KS_S_RECORD_MISMATCH);
}

// A vector matrix with MF_UNIQUE_RECORD shares equal records between
// parents; merging equal records when the flag is set renumbers the
// parents' references and drops repeats within a cell.
TEST_F(VectorLinks, UniqueRecordsAreShared) {
  Build(0x501, false);
  Parents(3);
  ASSERT_EQ(vm_->SetFlags(MF_UNIQUE_RECORD), S_OK);
  for (LONG p = 1; p <= 3; ++p) {
    ComPtr<IKSRecord> rec;
    ASSERT_EQ(vm_->CreateRecord(rec.Put()), S_OK);
    rec->SetData(1, L(p == 2 ? 5 : 4));
    ASSERT_EQ(link_->SetVectorRecord(p, rec), S_OK) << p;
  }
  EXPECT_EQ(Column(content_), "4;5");
  EXPECT_EQ(Column(link_), "1;2;1");
  EXPECT_EQ(Counters(), "2,1");
}

TEST_F(VectorLinks, MergingEqualRecords) {
  Build(0x501, false);
  VectorRecords({1, 2, 1, 3, 2});
  Parents(3);
  ASSERT_EQ(link_->SetData(1, Array({1, 3})), S_OK);
  ASSERT_EQ(link_->SetData(2, Array({2})), S_OK);
  ASSERT_EQ(link_->SetData(3, Array({5})), S_OK);
  EXPECT_EQ(Counters(), "1,1,1,0,1");
  ASSERT_EQ(vm_->SetFlags(MF_UNIQUE_RECORD), S_OK);
  EXPECT_EQ(Column(content_), "1;2");
  EXPECT_EQ(Column(link_), "1;2;2");
  EXPECT_EQ(Counters(), "1,2");
  LONG flags = 0;
  vm_->GetFlags(&flags);
  EXPECT_TRUE(flags & MF_FULL_LOADING);
  fs::path file = Data("merged.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["m.2.counters"], "1,2");
  EXPECT_EQ(r["v.1.1.data"], "[1];[2];[2]");
}

// Vector records end up in the order in which the parents refer to them;
// records of lower matrices keep pointing at the same records.
TEST_F(VectorLinks, LinksOptimizationOrdersTheVectorRecords) {
  Build(0x401);
  // A vector variable in the vector matrix, with a back link below.
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> lower;
  ASSERT_EQ(vm_->AddVectorVariable(&vcode, &mcode, 0x401, B("Ниже"), lower.Put()), S_OK);
  ComPtr<IKSMatrix> vm2;
  ASSERT_EQ(d_->GetMatrix(mcode, vm2.Put()), S_OK);
  LONG b2 = 0;
  ASSERT_EQ(vm2->CreateBackLink(&b2), S_OK);
  ComPtr<IKSVariable> back2;
  vm2->GetVariable(b2, back2.Put());
  VectorRecords({30, 10, 20});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(vm2->AddNewRecord(), S_OK);
  for (LONG r = 1; r <= 3; ++r) ASSERT_EQ(lower->SetData(r, L(r)), S_OK);  // record r below belongs to r
  Parents(3);
  ASSERT_EQ(link_->SetData(1, L(2)), S_OK);
  ASSERT_EQ(link_->SetData(2, L(3)), S_OK);
  ASSERT_EQ(link_->SetData(3, L(1)), S_OK);
  EXPECT_EQ(Column(back2), "1;2;3");

  ASSERT_EQ(link_->LinksOptimization(), S_OK);
  EXPECT_EQ(Column(link_), "1;2;3");
  EXPECT_EQ(Column(content_), "10;20;30");
  EXPECT_EQ(Column(back_), "1;2;3");
  EXPECT_EQ(Column(lower), "2;3;1");
  EXPECT_EQ(Column(back2), "3;1;2");  // the lower records' parents followed
  LONG flags = 0;
  link_->GetFlags(&flags);
  EXPECT_FALSE(flags & VF_OPTIMIZATION);
  // Nothing to do without the flag.
  ASSERT_EQ(link_->LinksOptimization(), S_OK);
  EXPECT_EQ(Column(content_), "10;20;30");
  EXPECT_EQ(content_->LinksOptimization(), S_OK);
}

// VerifyLinks drops references that name no record or repeat, recounts, and
// removes vector records nothing refers to.
TEST_F(VectorLinks, VerifyLinksRepairs) {
  Build(0x501, false);
  VectorRecords({1, 2, 3, 4});
  Parents(2);
  ASSERT_EQ(link_->SetData(1, Array({4, 1})), S_OK);
  tessel::CCellValue damaged(CT_LONG_VECTOR);
  const LONG refs[] = {4, 9, 4, 0};
  damaged.SetLongs(refs, 4);
  Impl(link_)->PutCell(2, damaged);
  ASSERT_EQ(link_->VerifyLinks(), S_OK);
  EXPECT_EQ(Column(link_), "2 1;2");
  EXPECT_EQ(Column(content_), "1;4");
  EXPECT_EQ(Counters(), "1,2");
  EXPECT_EQ(content_->VerifyLinks(), S_OK);
}

// When the records of a vector matrix change, the users of its link
// variable are marked stale.
TEST_F(VectorLinks, UsersOfTheLinkVariableAreMarked) {
  Build(0x401, false);
  struct Hook : tessel::CFormulaHook {
    tessel::CKSVariable* input = nullptr;
    HRESULT Compile(tessel::CKSVariable*, tessel::FormulaSet, std::vector<tessel::CKSVariable*>* reads) override {
      reads->assign(1, input);
      return S_OK;
    }
  } hook;
  hook.input = Impl(link_);
  tessel::CFormulaHook* previous = tessel::SetFormulaHook(&hook);
  LONG code = 0;
  ComPtr<IKSVariable> computed;
  ASSERT_EQ(parent_->AddVariable(&code, VT_LONG | VT_FUNCTION, nullptr, computed.Put()), S_OK);
  ASSERT_EQ(computed->SetFormula(B("@1.1")), S_OK);
  tessel::SetFormulaHook(previous);
  Impl(computed)->FinishCalculation();
  LONG flags = 0;
  computed->GetFlags(&flags);
  ASSERT_FALSE(flags & VF_RECALCULATE);
  ASSERT_EQ(vm_->AddNewRecord(), S_OK);
  computed->GetFlags(&flags);
  EXPECT_TRUE(flags & VF_RECALCULATE);
}

// A parent in blocks: references in every block follow the vector records.
TEST_F(VectorLinks, ReferencesInBlocksFollowTheVectorRecords) {
  Build(0x401);
  ASSERT_EQ(d_->SetBootSize(2), S_OK);
  VectorRecords({1, 2, 3, 4, 5, 6, 7});
  Parents(7);
  for (LONG r = 1; r <= 7; ++r) ASSERT_EQ(link_->SetData(r, L(8 - r)), S_OK);
  ASSERT_EQ(vm_->InsertNewRecord(3), S_OK);
  EXPECT_EQ(Column(link_), "8;7;6;5;4;2;1");
  ASSERT_EQ(parent_->RemoveRecord(2), S_OK);  // releases record 7 (content 6)
  EXPECT_EQ(Column(link_), "7;6;5;4;2;1");
  EXPECT_EQ(Column(content_), "1;2;-;3;4;5;7");
  EXPECT_EQ(Column(back_), "6;5;-;4;3;2;1");
  fs::path file = Data("blocks.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.1.data"], "7;6;5;4;2;1");
  EXPECT_EQ(r["m.2.counters"], "1,1,0,1,1,1,1");
}

// Vector records read in blocks through the references of their parents, in
// no order (as the shared records of a register's sections are): a context
// over the parents counts what it counts with every record in memory, after
// a load of the saved register and after cells changed on the way (a
// modified window is written before other records are read).
TEST_F(VectorLinks, ContextsReadVectorRecordsInBlocksAsInMemory) {
  Build(0x401);
  constexpr LONG kRecords = 60;
  for (LONG r = 1; r <= kRecords; ++r) {
    ASSERT_EQ(vm_->AddNewRecord(), S_OK);
    if (r % 7 != 3) ASSERT_EQ(content_->SetData(r, L((r * 37) % 101)), S_OK);
  }
  Parents(kRecords);
  // Parent p refers to vector record (p * 23) mod 60 + 1: a permutation.
  const auto target = [](LONG p) { return (p * 23) % kRecords + 1; };
  for (LONG p = 1; p <= kRecords; ++p) ASSERT_EQ(link_->SetData(p, L(target(p))), S_OK);
  const auto expected = [&](LONG threshold, const std::map<LONG, LONG>& changed) {
    LONG n = 0;
    for (LONG p = 1; p <= kRecords; ++p) {
      const LONG r = target(p);
      auto it = changed.find(r);
      const bool has = it != changed.end() || r % 7 != 3;
      const LONG v = it != changed.end() ? it->second : (r * 37) % 101;
      n += has && v >= threshold;
    }
    return n;
  };
  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(parent_->GetContextManager(cm.Put()), S_OK);
  const auto count = [&](IKSContextManager* manager, LONG threshold) {
    LONG code = 0, found = -1;
    const std::string formula = "@1.1 >= " + std::to_string(threshold);
    EXPECT_EQ(manager->AddContext(&code, nullptr, B(formula), &found), S_OK);
    EXPECT_EQ(manager->RemoveContext(code), S_OK);
    return found;
  };
  for (LONG t : {0, 30, 77}) ASSERT_EQ(count(cm, t), expected(t, {})) << "in memory, threshold " << t;

  // Saved with blocks of 4 records for every matrix, and loaded again.
  ASSERT_EQ(vm_->ResetFlags(MF_FULL_LOADING), S_OK);
  ASSERT_EQ(d_->SetBootSize(4), S_OK);
  fs::path file = Data("shared_blocks.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  const fs::path copy = Data("shared_blocks_copy.ks");  // the saved one stays open here
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  ComPtr<IKSDataset> loaded = NewDataset();
  ASSERT_EQ(loaded->Load(B(copy.string())), S_OK);
  LONG boot = 0;
  ASSERT_EQ(loaded->GetBootSize(&boot), S_OK);
  ASSERT_EQ(boot, 4);
  ComPtr<IKSMatrix> parents, records;
  ASSERT_EQ(loaded->GetMatrix(1, parents.Put()), S_OK);
  ASSERT_EQ(loaded->GetMatrix(2, records.Put()), S_OK);
  LONG flags = 0;
  ASSERT_EQ(records->GetFlags(&flags), S_OK);
  ASSERT_FALSE(flags & MF_FULL_LOADING);
  ComPtr<IKSContextManager> loadedCm;
  ASSERT_EQ(parents->GetContextManager(loadedCm.Put()), S_OK);
  for (LONG t : {0, 30, 77}) EXPECT_EQ(count(loadedCm, t), expected(t, {})) << "in blocks, threshold " << t;

  // Cells changed in blocks here and there, each read by a context before
  // the next change.
  ComPtr<IKSVariable> content;
  ASSERT_EQ(records->GetVariable(1, content.Put()), S_OK);
  std::map<LONG, LONG> changed;
  for (LONG r : {58, 2, 31, 17, 3, 44}) {
    changed[r] = 90 + r % 5;
    ASSERT_EQ(content->SetData(r, L(changed[r])), S_OK);
    for (LONG t : {0, 77}) EXPECT_EQ(count(loadedCm, t), expected(t, changed)) << "record " << r << ", threshold " << t;
  }
}

namespace {
// Counters of a matrix as "references[f]" per record, f for a fixed record.
std::string CountersOf(IKSMatrix* m) {
  std::string out;
  for (LONG c : static_cast<tessel::CKSMatrix*>(m)->Counters())
    out += (out.empty() ? "" : ",") + std::to_string(tessel::CKSMatrix::RefCount(c)) +
           (tessel::CKSMatrix::IsFixed(c) ? "f" : "");
  return out;
}
}  // namespace

// The stored reference counter is the number of references from the parent
// matrix; the fixed marks of a matrix of shared records are kept apart, in a
// block after the content of "m<code>". A register of each stored form keeps
// its fixed records: the block; the old mark in the counters (taken off at
// load, and written in the true form at the next save even when nothing
// changed); counters as the layout has them and no marks (every record
// without references is a fixed one). The independent reader checks what
// is written.
TEST_F(DataServerTest, FixedMarksStayApartFromTheCounters) {
  struct Case {
    const char* fixture;
    const char* loaded;     // counters in memory after the load
    const char* fixedKept;  // "0,1" ... of the fixed records written
    const char* after;      // contents once nothing refers to anything
  } cases[] = {
      {"shared-block", "0f,2f,0", "1,2", "10;20"},
      {"shared-old-mark", "0f,2f,0", "1,2", "10;20"},
      {"shared-layout", "0f,2,0f", "1,3", "10;30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    fs::path file = Data(std::string(c.fixture) + ".ks");
    MakeFixture(c.fixture, file);
    ComPtr<IKSDataset> d = NewDataset();
    ASSERT_EQ(d->Load(B(file.string())), S_OK);
    ComPtr<IKSMatrix> cards, shared;
    ASSERT_EQ(d->GetMatrix(1, cards.Put()), S_OK);
    ASSERT_EQ(d->GetMatrix(2, shared.Put()), S_OK);
    EXPECT_EQ(CountersOf(shared), c.loaded);
    LONG modified = 1;
    d->IsModified(&modified);
    EXPECT_EQ(modified, 0);

    // Saved as loaded: true counters and the block.
    fs::path same = Data(std::string(c.fixture) + "-same.ks");
    ASSERT_EQ(d->Save(B(same.string())), S_OK);
    auto r = ReadWithPython(same);
    ASSERT_EQ(r.count("error"), 0u) << r["__raw__"];
    EXPECT_EQ(r["m.2.counters"], "0,2,0");
    EXPECT_EQ(r["m.2.fixed"], c.fixedKept);
    EXPECT_EQ(r["m.2.trailing"], "0");

    // The references go; VerifyLinks removes what nothing refers to but
    // the fixed records.
    ComPtr<IKSVariable> link, content;
    ASSERT_EQ(cards->GetVariable(5, link.Put()), S_OK);
    ASSERT_EQ(shared->GetVariable(1, content.Put()), S_OK);
    for (LONG record : {1, 2}) ASSERT_EQ(link->DataClear(record), S_OK);
    ASSERT_EQ(link->VerifyLinks(), S_OK);
    LONG n = 0;
    shared->GetRecordsCount(&n);
    std::string contents;
    for (LONG i = 1; i <= n; ++i) {
      _variant_t v;
      content->GetData(i, &v);
      contents += (i > 1 ? ";" : "") + std::to_string(v.lVal);
    }
    EXPECT_EQ(contents, c.after);
    ASSERT_EQ(d->Save(B(same.string())), S_OK);
    r = ReadWithPython(same);
    EXPECT_EQ(r["m.2.counters"], "0,0");
    EXPECT_EQ(r["m.2.fixed"], "1,2");

    // And back: the same marks.
    ComPtr<tessel::CKSSession> other = MakeObject<tessel::CKSSession>();
    ComPtr<IKSDataset> e;
    other->AddDataset(nullptr, e.Put());
    ASSERT_EQ(e->Load(B(same.string())), S_OK);
    ComPtr<IKSMatrix> again;
    ASSERT_EQ(e->GetMatrix(2, again.Put()), S_OK);
    EXPECT_EQ(CountersOf(again), "0f,0f");
  }
}

// A reference counter never overflows: at its limit one more reference is
// refused, by the matrix and by every way a vector variable takes one, and
// the cell keeps what it held.
TEST_F(VectorLinks, ACounterAtItsLimitTakesNoMoreReferences) {
  Build(0x501);
  VectorRecords({10, 20});
  Parents(2);
  ASSERT_EQ(link_->SetData(1, L(1)), S_OK);
  auto* vm = static_cast<tessel::CKSMatrix*>(vm_.Get());
  vm->SetCounters({tessel::CKSMatrix::kMaxReferences, 0});
  EXPECT_EQ(vm->AddRecordRef(1), DISP_E_OVERFLOW);
  EXPECT_EQ(link_->SetData(2, L(1)), DISP_E_OVERFLOW);
  EXPECT_EQ(link_->AddData(2, L(1)), DISP_E_OVERFLOW);
  ASSERT_EQ(link_->SetData(2, L(2)), S_OK);
  EXPECT_EQ(link_->ReplaceData(2, L(2), L(1)), DISP_E_OVERFLOW);
  EXPECT_EQ(Column(link_), "1;2");
  EXPECT_EQ(Counters(), std::to_string(tessel::CKSMatrix::kMaxReferences) + ",1");
}

// Stored counters that do not count the references (a counter at the
// largest I4, a counter 0 for a referenced record) are replaced at load by
// the references there are; the next save writes them, and releasing the
// last reference removes the record as it should.
TEST_F(VectorLinks, StoredCountersFollowTheReferencesAtLoad) {
  fs::path file = Data("counters.ks");
  MakeFixture("counters-wrong", file);
  d_ = NewDataset();
  ASSERT_EQ(d_->Load(B(file.string())), S_OK);
  ASSERT_EQ(d_->GetMatrix(2, vm_.Put()), S_OK);
  ASSERT_EQ(d_->GetMatrix(1, parent_.Put()), S_OK);
  ASSERT_EQ(parent_->GetVariable(5, link_.Put()), S_OK);
  EXPECT_EQ(Counters(), "1,1");
  LONG modified = 0;
  d_->IsModified(&modified);
  EXPECT_EQ(modified, 1);
  fs::path saved = Data("saved.ks");
  ASSERT_EQ(d_->Save(B(saved.string())), S_OK);
  EXPECT_EQ(ReadWithPython(saved)["m.2.counters"], "1,1");
  ASSERT_EQ(link_->DataClear(1), S_OK);
  EXPECT_EQ(Count(vm_), 1);
  EXPECT_EQ(Column(link_), "-;1;-");
}

// ReloadData checks the reread references as a load does: a reference past
// the reread vector matrix fails the reread and keeps the data; counters
// that do not count the references are replaced by the counted ones.
TEST_F(VectorLinks, ReloadDataChecksReferencesAndCounters) {
  fs::path small = Data("small.ks"), beyond = Data("beyond.ks"), counters = Data("counters.ks");
  MakeFixture("small", small);
  MakeFixture("vector-beyond-records", beyond);
  MakeFixture("counters-wrong", counters);
  d_ = NewDataset();
  ASSERT_EQ(d_->Load(B(small.string())), S_OK);
  ASSERT_EQ(d_->GetMatrix(2, vm_.Put()), S_OK);
  ASSERT_EQ(d_->GetMatrix(1, parent_.Put()), S_OK);
  ASSERT_EQ(parent_->GetVariable(5, link_.Put()), S_OK);
  EXPECT_EQ(d_->ReloadData(B(beyond.string())), STG_E_DOCFILECORRUPT);
  EXPECT_EQ(Column(link_), "1;2;-");
  ASSERT_EQ(d_->ReloadData(B(counters.string())), S_OK);
  EXPECT_EQ(Counters(), "1,1");
  ASSERT_EQ(link_->DataClear(1), S_OK);
  EXPECT_EQ(Count(vm_), 1);
}

// A register loaded in blocks whose contexts read shared vector records
// (the set test over a cell's references) and the parent through the back
// link: the engine reads the variables it needs all over from read-only
// copies of their stored records (taken from the dataset's pool), and every
// count is the one IsFormulaTrue finds record by record, also after a
// shared record's value changed and records were added (the copies of the
// changed variables dropped and taken anew).
TEST_F(VectorLinks, ContextsInBlocksReadSharedRecordsAsStored) {
  Build(0x501);
  LONG ageCode = 2;
  ComPtr<IKSVariable> age;
  ASSERT_EQ(parent_->AddVariable(&ageCode, VT_LONG, B("Возраст"), age.Put()), S_OK);
  for (LONG r = 1; r <= 60; ++r) {
    ASSERT_EQ(vm_->AddNewRecord(), S_OK);
    if (r % 9) ASSERT_EQ(content_->SetData(r, L(r * 7 % 23)), S_OK);
  }
  Parents(300);
  for (LONG r = 1; r <= 300; ++r) {
    if (r % 11) ASSERT_EQ(link_->SetData(r, Array({1 + r % 60, 1 + r * 7 % 60})), S_OK);
    if (r % 13) ASSERT_EQ(age->SetData(r, L(20 + r % 50)), S_OK);
  }
  LONG backCode = 0;
  ASSERT_EQ(back_->GetCode(&backCode), S_OK);
  // The vector matrix is made fully loaded; here it is read in blocks too.
  ASSERT_EQ(vm_->ResetFlags(MF_FULL_LOADING), S_OK);
  ASSERT_EQ(d_->SetBootSize(8), S_OK);
  ASSERT_EQ(d_->Save(B(Data("shared.ks").string())), S_OK);
  fs::copy_file(Data("shared.ks"), Data("shared-copy.ks"));  // the file itself stays open in d_
  ComPtr<IKSDataset> e = NewDataset();
  ASSERT_EQ(e->Load(B(Data("shared-copy.ks").string())), S_OK);
  ComPtr<IKSMatrix> parents, shared;
  LONG sharedCode = 0;
  ASSERT_EQ(vm_->GetCode(&sharedCode), S_OK);
  ASSERT_EQ(e->GetMatrix(1, parents.Put()), S_OK);
  ASSERT_EQ(e->GetMatrix(sharedCode, shared.Put()), S_OK);
  ComPtr<IKSVariable> content, link;
  ASSERT_EQ(shared->GetVariable(1, content.Put()), S_OK);
  ASSERT_EQ(parents->GetVariable(1, link.Put()), S_OK);
  const std::string up = "@" + std::to_string(backCode) + ".2";
  const std::vector<std::pair<IKSMatrix*, std::string>> formulas = {
      {parents.Get(), "@1.1{2, 5, 9}"}, {parents.Get(), "@1.1{3} & (@2 > 40)"}, {parents.Get(), "Max(@1.1) > 15"},
      {parents.Get(), "@1.1{#}"},       {shared.Get(), up + " > 40"},           {shared.Get(), "(@1 < 10) | (" + up + " = 30)"}};
  const auto check = [&](const std::string& when) {
    for (const auto& [m, formula] : formulas) {
      LONG records = 0, expected = 0;
      m->GetRecordsCount(&records);
      for (LONG r = 1; r <= records; ++r) {
        LONG holds = 0;
        ASSERT_EQ(m->IsFormulaTrue(r, 0, B(formula), &holds), S_OK) << formula;
        expected += holds;
      }
      ComPtr<IKSContextManager> cm;
      ASSERT_EQ(m->GetContextManager(cm.Put()), S_OK);
      LONG code = 0, count = -1;
      ASSERT_EQ(cm->AddContext(&code, B("к"), B(formula), &count), S_OK) << formula;
      EXPECT_EQ(count, expected) << formula << ", " << when;
      EXPECT_GT(expected, 0) << formula << ", " << when;
      ASSERT_EQ(cm->RemoveContext(code), S_OK);
    }
  };
  const tessel::CBlockCopies& pool = *static_cast<tessel::CKSDataset*>(e.Get())->BlockCopies();
  {
    // The window at the first block: with the copy of every record pinned,
    // a run from record 1 is the whole column, not the window's block.
    _variant_t first;
    ASSERT_EQ(content->GetData(1, &first), S_OK);
    auto* variable = static_cast<tessel::CKSVariable*>(content.Get());
    auto copies = variable->CopiesPool();
    ASSERT_TRUE(copies);
    copies->BeginUse();
    ASSERT_TRUE(variable->CellsResident());
    const BYTE* flags = nullptr;
    const void* values = nullptr;
    ASSERT_EQ(variable->CellRun(1, 60, &flags, &values), 60);
    for (LONG r = 1; r <= 60; ++r) {
      _variant_t v;
      ASSERT_EQ(content->GetData(r, &v), S_OK);
      if (v.vt == VT_I4) EXPECT_EQ(static_cast<const LONG*>(values)[r - 1], v.lVal) << r;
    }
    copies->EndUse();
  }
  check("loaded");
  // Copies were taken, and none stays pinned between engine calls.
  EXPECT_GT(pool.Bytes(), 0u);
  EXPECT_EQ(pool.PinnedBytes(), 0u);
  for (LONG r = 1; r <= 60; r += 4) ASSERT_EQ(content->SetData(r, L(r % 2 ? 3 : 9)), S_OK);
  check("shared records changed");
  for (LONG i = 0; i < 20; ++i) {
    ASSERT_EQ(shared->AddNewRecord(), S_OK);
    LONG n = 0;
    shared->GetRecordsCount(&n);
    ASSERT_EQ(content->SetData(n, L(i % 2 ? 5 : 40)), S_OK);
    ASSERT_EQ(link->SetData(i * 7 + 3, Array({n, 1 + i})), S_OK);
  }
  check("records added");
  EXPECT_LE(pool.Bytes(), pool.Budget());
}
