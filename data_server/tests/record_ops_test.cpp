// Record operations of IKSMatrix: appending and inserting, the first failure
// of AddRecord, bulk removal with its progress and abort, the search
// for an equal record (an index that must answer as the scan would), and
// CopyRecord with its vector records.
#include <random>

#include "test_support.h"

#include "com/safearray.h"
#include "matrices/matrix.h"
#include "variables/record.h"

using namespace ks_test;

namespace {

class RecordOps : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, nullptr, m_.Put()), S_OK);
  }
  ComPtr<IKSVariable> Add(LONG type, IKSMatrix* m = nullptr) {
    LONG code = 0;
    ComPtr<IKSVariable> v;
    EXPECT_EQ((m ? m : m_.Get())->AddVariable(&code, type, nullptr, v.Put()), S_OK);
    return v;
  }
  static LONG Count(IKSMatrix* m) {
    LONG n = 0;
    m->GetRecordsCount(&n);
    return n;
  }
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
};

}  // namespace

TEST_F(RecordOps, AppendingAndInserting) {
  ComPtr<IKSVariable> n = Add(VT_LONG), computed = Add(VT_LONG | VT_FUNCTION);
  ASSERT_EQ(m_->AddNewRecord(), S_OK);
  EXPECT_EQ(Count(m_), 1);
  LONG flags = 0;
  computed->GetFlags(&flags);
  EXPECT_TRUE(flags & VF_RECALCULATE);
  EXPECT_EQ(computed->DataClear(1), S_OK);  // no cells yet: nothing to clear
  n->SetData(1, L(5));
  // At the record count + 1 exactly one record is appended.
  ASSERT_EQ(m_->InsertNewRecord(2), S_OK);
  EXPECT_EQ(Count(m_), 2);
  EXPECT_EQ(m_->InsertNewRecord(4), KS_E_BAD_INDEX);
  EXPECT_EQ(m_->InsertNewRecord(0), KS_E_BAD_INDEX);
  ASSERT_EQ(m_->InsertNewRecord(1), S_OK);
  _variant_t x;
  n->GetData(2, &x);
  EXPECT_EQ(x.lVal, 5);
}

// AddRecord goes on after a value is refused and returns the first
// refusal.
TEST_F(RecordOps, AddRecordReturnsTheFirstFailure) {
  ComPtr<IKSVariable> select = Add(VT_SELECT | VT_STRING), text = Add(VT_STRING), other = Add(VT_SELECT | VT_LONG);
  LONG code = 0;
  ASSERT_EQ(select->AddValue(S("a"), &code), S_OK);
  LONG other1 = 0;
  ASSERT_EQ(other->AddValue(L(10), &other1), S_OK);
  ComPtr<IKSRecord> rec;
  ASSERT_EQ(m_->CreateRecord(rec.Put()), S_OK);
  ASSERT_EQ(rec->SetData(1, L(code)), S_OK);
  ASSERT_EQ(rec->SetData(2, S("kept")), S_OK);
  ASSERT_EQ(rec->SetData(3, L(other1)), S_OK);
  ASSERT_EQ(select->RemoveValue(code), S_OK);  // the record's code is gone now
  ASSERT_EQ(other->RemoveValue(other1), S_OK);
  ASSERT_EQ(other->AddValue(L(11), &other1), S_OK);
  EXPECT_EQ(m_->AddRecord(rec), KS_S_NOT_FOUND);
  EXPECT_EQ(Count(m_), 1);
  _variant_t x;
  text->GetData(1, &x);
  EXPECT_EQ(Utf8(x.bstrVal), "kept");
}

// AddRecord of a detached record whose cells are mostly empty, into a matrix
// loaded from a file (columns not yet changed): the empty cells of the new
// record stay empty, and saving writes every column with the new record,
// as the independent reader shows. A record emptied again and added once
// more leaves nothing of its earlier values behind.
TEST_F(RecordOps, AddRecordWithEmptyCellsIsSavedWhole) {
  ComPtr<IKSVariable> number = Add(VT_LONG), text = Add(VT_STRING), select = Add(VT_SELECT | VT_STRING),
                      dates = Add(VT_DOUBLE | VT_MULTI_DATA);
  LONG a = 0;
  ASSERT_EQ(select->AddValue(S("a"), &a), S_OK);
  ASSERT_EQ(m_->AddNewRecord(), S_OK);
  ASSERT_EQ(number->SetData(1, L(1)), S_OK);
  ASSERT_EQ(text->SetData(1, S("one")), S_OK);
  ASSERT_EQ(select->SetData(1, L(a)), S_OK);
  ASSERT_EQ(dates->AddData(1, D(1.5)), S_OK);
  const fs::path first = Data("empty_cells_first.ks"), file = Data("empty_cells.ks");
  ASSERT_EQ(d_->Save(B(first.string())), S_OK);
  fs::copy_file(first, file);
  ComPtr<IKSDataset> again = NewDataset();
  ASSERT_EQ(again->Load(B(file.string())), S_OK);
  ComPtr<IKSMatrix> m;
  ASSERT_EQ(again->GetMatrix(1, m.Put()), S_OK);
  ComPtr<IKSRecord> rec;
  ASSERT_EQ(m->CreateRecord(rec.Put()), S_OK);
  ASSERT_EQ(rec->SetData(2, S("two")), S_OK);
  ASSERT_EQ(m->AddRecord(rec), S_OK);
  ASSERT_EQ(rec->DataClear(2), S_OK);
  ASSERT_EQ(rec->SetData(3, L(a)), S_OK);
  ASSERT_EQ(rec->AddData(4, D(2.5)), S_OK);
  ASSERT_EQ(m->AddRecord(rec), S_OK);
  EXPECT_EQ(Count(m), 3);
  ComPtr<IKSVariable> t;
  ASSERT_EQ(m->GetVariable(2, t.Put()), S_OK);
  _variant_t x;
  ASSERT_EQ(t->GetData(3, &x), S_OK);
  EXPECT_EQ(x.vt, VT_EMPTY);
  ASSERT_EQ(again->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.1.records"], "3");
  EXPECT_EQ(r["v.1.1.data"], "1;-;-");
  EXPECT_EQ(r["v.1.2.data"], "one;two;-");
  EXPECT_EQ(r["v.1.3.data"], std::to_string(a) + ";-;" + std::to_string(a));
  EXPECT_EQ(r["v.1.4.data"], "[1.5];-;[2.5]");
}

// Bulk removal: progress events; an abort is honoured only before the first
// cell goes; with every record in the current combination, removing
// the records outside it ends at once.
TEST_F(RecordOps, BulkRemovalProgressAndAbort) {
  Add(VT_LONG);
  Add(VT_STRING);
  for (int i = 0; i < 3; ++i) m_->AddNewRecord();
  ComPtr<EventSink> sink = Listen(d_);
  const std::string removing = "flag " + std::to_string(PF_REMOVING);
  EXPECT_EQ(m_->RemoveRecords(MF_REMOVE_OUT_CONTEXT), S_OK);
  EXPECT_EQ(sink->log, (std::vector<std::string>{removing, "count 2"}));
  EXPECT_EQ(Count(m_), 3);

  sink->log.clear();
  sink->abortAtEvent = 2;  // at StepsCount: nothing removed yet
  EXPECT_EQ(m_->RemoveRecords(MF_REMOVE_ALL), KS_E_ABORTED);
  EXPECT_EQ(Count(m_), 3);

  sink->log.clear();
  sink->abortAtEvent = 3;  // after the first variable: too late, it goes on
  EXPECT_EQ(m_->RemoveRecords(MF_REMOVE_ALL), S_OK);
  EXPECT_EQ(Count(m_), 0);
  EXPECT_EQ(sink->log, (std::vector<std::string>{removing, "count 2", "step", "step"}));
}

// Bulk removal of a parent's records takes their vector records along and
// leaves nothing half removed; MF_REMOVE_IN_CONTEXT with everything in the
// current combination removes everything.
TEST_F(RecordOps, BulkRemovalCascadesIntoVectorMatrices) {
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> link;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, 0x501, nullptr, link.Put()), S_OK);
  ComPtr<IKSMatrix> vm;
  d_->GetMatrix(mcode, vm.Put());
  Add(VT_LONG, vm);
  for (int i = 0; i < 4; ++i) vm->AddNewRecord();
  for (int i = 0; i < 2; ++i) m_->AddNewRecord();
  link->SetData(1, Array({1, 2}));
  link->SetData(2, Array({4}));
  ASSERT_EQ(vm->RemoveRecords(MF_REMOVE_BY_COUNTER), S_OK);  // record 3: nobody's
  EXPECT_EQ(Count(vm), 3);
  _variant_t x;
  link->GetData(2, &x);
  EXPECT_EQ(x.vt, VT_ARRAY);
  LONG i = 0;
  _variant_t e;
  SafeArrayGetElement(x.parray, &i, &e);
  EXPECT_EQ(e.lVal, 3);
  ASSERT_EQ(m_->RemoveRecords(MF_REMOVE_IN_CONTEXT), S_OK);
  EXPECT_EQ(Count(m_), 0);
  EXPECT_EQ(Count(vm), 0);
}

// Cards, their yearly records and the drugs of each year (two levels of
// vector matrices), with a selection of the first two cards. The removal of
// the other cards steps through the variables
//   number, name, [year, [drug], drugs, height], years, note
// (in brackets those of the removal of the records let go), with or
// without MF_REMOVE_DISCARD_ON_ABORT.
struct ThreeLevels {
  ComPtr<IKSDataset> d;
  ComPtr<IKSMatrix> cards, years, drugs;
};

ThreeLevels MakeThreeLevels(ComPtr<IKSDataset> d) {
  ThreeLevels t{std::move(d), {}, {}, {}};
  LONG code = 1;
  EXPECT_EQ(t.d->AddMatrix(&code, nullptr, t.cards.Put()), S_OK);
  auto add = [](IKSMatrix* m, LONG type) {
    LONG c = 0;
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m->AddVariable(&c, type, nullptr, v.Put()), S_OK);
    return v;
  };
  auto addVector = [&](IKSMatrix* m, ComPtr<IKSMatrix>* vm) {
    LONG vcode = 0, mcode = 0;
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, nullptr, v.Put()), S_OK);
    EXPECT_EQ(t.d->GetMatrix(mcode, vm->Put()), S_OK);
    return v;
  };
  ComPtr<IKSVariable> number = add(t.cards, VT_LONG);
  ComPtr<IKSVariable> name = add(t.cards, VT_STRING);
  ComPtr<IKSVariable> yearLinks = addVector(t.cards, &t.years);
  ComPtr<IKSVariable> note = add(t.cards, VT_STRING);
  ComPtr<IKSVariable> year = add(t.years, VT_LONG);
  ComPtr<IKSVariable> drugLinks = addVector(t.years, &t.drugs);
  ComPtr<IKSVariable> height = add(t.years, VT_LONG);
  ComPtr<IKSVariable> drug = add(t.drugs, VT_LONG);
  for (LONG i = 1; i <= 8; ++i) {
    EXPECT_EQ(t.drugs->AddNewRecord(), S_OK);
    drug->SetData(i, L(100 + i));
    EXPECT_EQ(t.years->AddNewRecord(), S_OK);
    year->SetData(i, L(2000 + i));
    height->SetData(i, L(150 + i));
    drugLinks->SetData(i, Array({i}));
  }
  for (LONG i = 1; i <= 4; ++i) {
    EXPECT_EQ(t.cards->AddNewRecord(), S_OK);
    number->SetData(i, L(i));
    name->SetData(i, S("card " + std::to_string(i)));
    note->SetData(i, S("note"));
    yearLinks->SetData(i, Array({2 * i - 1, 2 * i}));
  }
  ComPtr<IKSContextManager> cm;
  EXPECT_EQ(t.cards->GetContextManager(cm.Put()), S_OK);
  LONG context = 0, count = 0;
  EXPECT_EQ(cm->AddContext(&context, B("first two"), B("@1 <= 2"), &count), S_OK);
  EXPECT_EQ(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, &count), S_OK);
  EXPECT_EQ(count, 2);
  return t;
}

// Bulk removal asked to stop at a middle step. With
// MF_REMOVE_DISCARD_ON_ABORT it ends there, also at a step of the yearly
// records or the drugs that the removed cards let go, and the half removed
// dataset is never saved; without it the removal goes on to its end, every
// step of it coming (the bar moves to the end). The dataset is released
// either way.
TEST_F(RecordOps, BulkRemovalStoppedAtAnyStepOnlyWhenTheCallerDiscards) {
  struct Case {
    LONG flag;
    LONG abortAtStep;
    HRESULT result;
    LONG steps;  // StepOver events fired
  };
  const LONG discard = MF_REMOVE_DISCARD_ON_ABORT;
  const Case cases[] = {
      {MF_REMOVE_OUT_CONTEXT | discard, 0, S_OK, 8},
      {MF_REMOVE_OUT_CONTEXT | discard, 1, KS_E_ABORTED, 1},
      {MF_REMOVE_OUT_CONTEXT | discard, 3, KS_E_ABORTED, 3},  // a year's variable
      {MF_REMOVE_OUT_CONTEXT | discard, 4, KS_E_ABORTED, 4},  // the drugs, two levels down
      {MF_REMOVE_OUT_CONTEXT | discard, 6, KS_E_ABORTED, 6},
      {MF_REMOVE_OUT_CONTEXT | discard, 7, KS_E_ABORTED, 7},
      {MF_REMOVE_OUT_CONTEXT | discard, 8, KS_E_ABORTED, 8},  // the last step
      {MF_REMOVE_ALL | discard, 4, KS_E_ABORTED, 4},
      {MF_REMOVE_ALL | discard, 7, KS_E_ABORTED, 7},
      {MF_REMOVE_OUT_CONTEXT, 0, S_OK, 8},
      {MF_REMOVE_OUT_CONTEXT, 1, S_OK, 8},
      {MF_REMOVE_OUT_CONTEXT, 3, S_OK, 8},
      {MF_REMOVE_OUT_CONTEXT, 4, S_OK, 8},  // the drugs, two levels down
      {MF_REMOVE_ALL, 2, S_OK, 8},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("flag " + std::to_string(c.flag) + ", abort at step " + std::to_string(c.abortAtStep));
    ThreeLevels t = MakeThreeLevels(NewDataset());
    ComPtr<EventSink> sink = Listen(t.d);
    sink->abortAtStep = c.abortAtStep;
    EXPECT_EQ(t.cards->RemoveRecords(c.flag), c.result);
    // The removal's steps: up to the recalculation of the selection that
    // follows a removal done.
    const auto removing = std::find(sink->log.begin(), sink->log.end(), "flag " + std::to_string(PF_REMOVING));
    ASSERT_NE(removing, sink->log.end());
    const auto isFlag = [](const std::string& e) { return e.starts_with("flag"); };
    const auto next = std::find_if(removing + 1, sink->log.end(), isFlag);
    EXPECT_EQ(std::count(removing, next, "step"), c.steps);
    const fs::path file = Data("removal_" + std::to_string(++n) + ".ks");
    if (c.result == S_OK) {
      const bool all = c.flag & MF_REMOVE_ALL;
      EXPECT_EQ(Count(t.cards), all ? 0 : 2);
      EXPECT_EQ(Count(t.years), all ? 0 : 4);
      EXPECT_EQ(Count(t.drugs), all ? 0 : 4);
      EXPECT_EQ(t.d->Save(B(file.string())), S_OK);
      continue;
    }
    // Every cell the record counts name is read or refused, never beyond
    // what is left.
    for (IKSMatrix* m : {t.cards.Get(), t.years.Get(), t.drugs.Get()}) {
      ComPtr<IKSVariable> v;
      for (HRESULT hr = m->GetFirstVariable(v.Put()); hr == S_OK && v; hr = m->GetNextVariable(v.Put())) {
        for (LONG r = 1; r <= Count(m); ++r) {
          _variant_t x;
          v->GetData(r, &x);
        }
      }
    }
    EXPECT_NE(t.d->Save(B(file.string())), S_OK);
    EXPECT_FALSE(fs::exists(file));
  }
}

// A column longer than a part steps between its parts when the caller
// discards the dataset after an abort, and stops there (the first two
// steps come from the passes that select the records).
TEST_F(RecordOps, BulkRemovalStopsWithinALongColumn) {
  ComPtr<IKSVariable> number = Add(VT_LONG);
  const LONG n = static_cast<LONG>(tessel::kCellsPart) + 1000;
  for (LONG i = 1; i <= n; ++i) {
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    number->SetData(i, L(i));
  }
  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(m_->GetContextManager(cm.Put()), S_OK);
  LONG context = 0, count = 0;
  // The first records go (the last ones would go by cutting the column's
  // end, without a pass over it).
  ASSERT_EQ(cm->AddContext(&context, B("behind"), B("@1 > 1000"), &count), S_OK);
  ASSERT_EQ(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, &count), S_OK);
  ComPtr<EventSink> sink = Listen(d_);
  sink->abortAtStep = 3;
  EXPECT_EQ(m_->RemoveRecords(MF_REMOVE_OUT_CONTEXT | MF_REMOVE_DISCARD_ON_ABORT), KS_E_ABORTED);
  EXPECT_EQ(sink->steps, 3);  // within the column: its own step never came
  // Stopped before the column was replaced: the cells are all there.
  _variant_t last;
  EXPECT_EQ(number->GetData(n, &last), S_OK);
  EXPECT_EQ(last.lVal, n);
}

// Without MF_REMOVE_DISCARD_ON_ABORT a long removal steps through every
// long pass too, so that the bar moves while it goes: the two passes that
// select the records, where a stop is honoured (nothing has gone), then
// within the column, where a stop is passed over (cells are going) and the
// removal ends.
TEST_F(RecordOps, BulkRemovalStepsWithinALongColumnWithoutStopping) {
  const LONG n = static_cast<LONG>(tessel::kCellsPart) + 1000;
  struct Case {
    LONG abortAtStep;
    HRESULT result;
    long steps;  // those of the removal
  };
  for (const Case c : {Case{1, KS_E_ABORTED, 1}, Case{2, KS_E_ABORTED, 2}, Case{3, S_OK, 4}}) {
    SCOPED_TRACE(c.abortAtStep);
    ComPtr<IKSDataset> d = NewDataset();
    LONG code = 1;
    ComPtr<IKSMatrix> m;
    ASSERT_EQ(d->AddMatrix(&code, nullptr, m.Put()), S_OK);
    ComPtr<IKSVariable> number = Add(VT_LONG, m);
    for (LONG i = 1; i <= n; ++i) {
      ASSERT_EQ(m->AddNewRecord(), S_OK);
      number->SetData(i, L(i));
    }
    ComPtr<IKSContextManager> cm;
    ASSERT_EQ(m->GetContextManager(cm.Put()), S_OK);
    LONG context = 0, count = 0;
    ASSERT_EQ(cm->AddContext(&context, B("behind"), B("@1 > 1000"), &count), S_OK);
    ASSERT_EQ(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, &count), S_OK);
    ComPtr<EventSink> sink = Listen(d);
    sink->abortAtStep = c.abortAtStep;
    EXPECT_EQ(m->RemoveRecords(MF_REMOVE_OUT_CONTEXT), c.result);
    // The removal's steps (the recalculation of the selection that follows
    // a removal done has steps of its own).
    ASSERT_GE(sink->log.size(), 2u);
    EXPECT_EQ(sink->log[0], "flag " + std::to_string(PF_REMOVING));
    const auto next = std::find_if(sink->log.begin() + 1, sink->log.end(),
                                   [](const std::string& e) { return e.starts_with("flag"); });
    EXPECT_EQ(std::count(sink->log.begin(), next, "step"), c.steps);
    _variant_t first;
    EXPECT_EQ(number->GetData(1, &first), S_OK);
    if (c.result == S_OK) {
      EXPECT_EQ(Count(m), n - 1000);
      EXPECT_EQ(first.lVal, 1001);
    } else {
      EXPECT_EQ(Count(m), n);
      EXPECT_EQ(first.lVal, 1);
    }
  }
}

// Resetting MF_KEEP_RELEASED removes the records held back with the
// progress of a removal, stepping also within the long pass that renumbers
// the parent's references to them; a stop asked for there is passed over:
// every record held back goes and the references follow.
TEST_F(RecordOps, HeldRecordsGoWithStepsThatCannotBeStopped) {
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> link;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR | VT_LONG, nullptr, link.Put()), S_OK);
  ComPtr<IKSMatrix> shared;
  ASSERT_EQ(d_->GetMatrix(mcode, shared.Put()), S_OK);
  ComPtr<IKSVariable> value = Add(VT_LONG, shared);
  for (LONG r = 1; r <= 3; ++r) {
    ASSERT_EQ(shared->AddNewRecord(), S_OK);
    ASSERT_EQ(value->SetData(r, L(r)), S_OK);
  }
  // Record i refers to shared record i % 3 + 1.
  const LONG n = static_cast<LONG>(tessel::kCellsPart) + 1000;
  for (LONG i = 1; i <= n; ++i) {
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    ASSERT_EQ(link->SetData(i, L(i % 3 + 1)), S_OK);
  }
  ASSERT_EQ(shared->SetFlags(MF_UNIQUE_RECORD), S_OK);
  ASSERT_EQ(shared->SetFlags(MF_KEEP_RELEASED), S_OK);
  for (LONG i = 3; i <= n; i += 3) ASSERT_EQ(link->DataClear(i), S_OK);
  EXPECT_EQ(Count(shared), 3);  // shared record 1 held back
  ComPtr<EventSink> sink = Listen(d_);
  sink->abortAtStep = 1;
  EXPECT_EQ(shared->ResetFlags(MF_KEEP_RELEASED), S_OK);
  ASSERT_GE(sink->log.size(), 2u);
  EXPECT_EQ(sink->log[0], "flag " + std::to_string(PF_REMOVING));
  EXPECT_TRUE(sink->log[1].starts_with("count "));
  // The shared matrix's variable, and a part of the parent's references.
  const auto next = std::find_if(sink->log.begin() + 1, sink->log.end(),
                                 [](const std::string& e) { return e.starts_with("flag"); });
  const auto steps = std::count(sink->log.begin(), next, "step");
  EXPECT_GE(steps, 2);
  // The count announced takes in the pass over the parent's references (a
  // few shared records may be referred to by millions of cells): no step
  // comes after the bar is full.
  EXPECT_LE(steps, std::stol(sink->log[1].substr(6)));
  EXPECT_EQ(Count(shared), 2);
  _variant_t x;
  ASSERT_EQ(value->GetData(1, &x), S_OK);
  EXPECT_EQ(x.lVal, 2);
  for (const LONG i : std::vector<LONG>{1, 2, 3, n - 1, n}) {
    ASSERT_EQ(link->GetData(i, &x), S_OK);
    if (i % 3 == 0) {
      EXPECT_EQ(x.vt, VT_EMPTY) << i;
    } else {
      EXPECT_EQ(x.lVal, i % 3) << i;  // shared records 2 and 3 are 1 and 2 now
    }
  }
}

// The references of `from`..`to` as a cell's array.
_variant_t RefsArray(LONG from, LONG to) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(to - from + 1));
  for (LONG r = from, i = 0; r <= to; ++r, ++i) {
    _variant_t e(r);
    SafeArrayPutElement(psa, &i, &e);
  }
  _variant_t v;
  v.vt = VT_ARRAY;
  v.parray = psa;
  return v;
}

// Cells of many references each (fewer cells than a part, more references):
// the passes over them step by cells and references, so that none is a
// long wait, within the count announced. Held records going renumber the
// references; parent records going drop theirs.
TEST_F(RecordOps, PassesOverCellsOfManyReferencesStepByReferences) {
  constexpr LONG kRefs = 300, kCells = 1000;
  ASSERT_GT(static_cast<std::size_t>(kRefs * kCells), tessel::kCellsPart);
  ComPtr<IKSVariable> number = Add(VT_LONG);  // @1
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> link;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, nullptr, link.Put()), S_OK);
  ComPtr<IKSMatrix> shared;
  ASSERT_EQ(d_->GetMatrix(mcode, shared.Put()), S_OK);
  ComPtr<IKSVariable> value = Add(VT_LONG, shared);
  for (LONG r = 1; r <= kRefs + 1; ++r) {
    ASSERT_EQ(shared->AddNewRecord(), S_OK);
    ASSERT_EQ(value->SetData(r, L(r)), S_OK);
  }
  const _variant_t all = RefsArray(1, kRefs + 1), allButFirst = RefsArray(2, kRefs + 1);
  for (LONG i = 1; i <= kCells; ++i) {
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    ASSERT_EQ(number->SetData(i, L(i)), S_OK);
    ASSERT_EQ(link->SetData(i, all), S_OK);
  }
  ASSERT_EQ(shared->SetFlags(MF_UNIQUE_RECORD), S_OK);
  ASSERT_EQ(shared->SetFlags(MF_KEEP_RELEASED), S_OK);
  for (LONG i = 1; i <= kCells; ++i) ASSERT_EQ(link->SetData(i, allButFirst), S_OK);
  // The removal's own steps and the count it announced.
  const auto removalSteps = [](const std::vector<std::string>& log) {
    EXPECT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "flag " + std::to_string(PF_REMOVING));
    const auto next =
        std::find_if(log.begin() + 1, log.end(), [](const std::string& e) { return e.starts_with("flag"); });
    return std::pair{static_cast<long>(std::count(log.begin(), next, "step")), std::stol(log[1].substr(6))};
  };
  ComPtr<EventSink> sink = Listen(d_);
  EXPECT_EQ(shared->ResetFlags(MF_KEEP_RELEASED), S_OK);
  EXPECT_EQ(Count(shared), kRefs);
  auto [steps, announced] = removalSteps(sink->log);
  // The shared matrix's variable, and one within the renumbering.
  EXPECT_EQ(steps, 2);
  EXPECT_LE(steps, announced);

  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(m_->GetContextManager(cm.Put()), S_OK);
  LONG context = 0, count = 0;
  ASSERT_EQ(cm->AddContext(&context, B("last"), B("@1 = " + std::to_string(kCells)), &count), S_OK);
  ASSERT_EQ(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, &count), S_OK);
  sink->log.clear();
  ASSERT_EQ(m_->RemoveRecords(MF_REMOVE_OUT_CONTEXT), S_OK);
  EXPECT_EQ(Count(m_), 1);
  std::tie(steps, announced) = removalSteps(sink->log);
  // The parent's two variables, and one within the references dropped.
  EXPECT_EQ(steps, 3);
  EXPECT_LE(steps, announced);
}

// Holding released records back readies a run of changes: the index of
// equal records that its searches use is built at once, as a long operation
// of its own with its steps, and an abort there leaves the flag unset.
TEST_F(RecordOps, HoldingReleasedRecordsBuildsTheIndexWithSteps) {
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> link;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR | VT_LONG, nullptr, link.Put()), S_OK);
  ComPtr<IKSMatrix> shared;
  ASSERT_EQ(d_->GetMatrix(mcode, shared.Put()), S_OK);
  ComPtr<IKSVariable> a = Add(VT_LONG, shared), b = Add(VT_STRING, shared);
  for (LONG r = 1; r <= 50; ++r) {
    ASSERT_EQ(shared->AddNewRecord(), S_OK);
    ASSERT_EQ(a->SetData(r, L(r)), S_OK);
    ASSERT_EQ(b->SetData(r, S("s" + std::to_string(r % 7))), S_OK);
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    ASSERT_EQ(link->SetData(r, L(r)), S_OK);
  }
  ASSERT_EQ(shared->SetFlags(MF_UNIQUE_RECORD), S_OK);
  // As the register comes from its file: no index built yet.
  const fs::path saved = Data("held_index_saved.ks"), file = Data("held_index.ks");
  ASSERT_EQ(d_->Save(B(saved.string())), S_OK);
  fs::copy_file(saved, file);
  ComPtr<IKSDataset> loaded = NewDataset();
  ASSERT_EQ(loaded->Load(B(file.string())), S_OK);
  shared = nullptr;
  ASSERT_EQ(loaded->GetMatrix(mcode, shared.Put()), S_OK);
  auto held = [&] {
    LONG flags = 0;
    shared->GetFlags(&flags);
    return (flags & MF_KEEP_RELEASED) != 0;
  };
  ComPtr<EventSink> sink = Listen(loaded);
  sink->abortAtStep = 1;
  EXPECT_EQ(shared->SetFlags(MF_KEEP_RELEASED), KS_E_ABORTED);
  EXPECT_FALSE(held());
  ASSERT_GE(sink->log.size(), 3u);
  EXPECT_EQ(sink->log[0], "flag " + std::to_string(PF_OPTIMIZATION));
  EXPECT_TRUE(sink->log[1].starts_with("count "));
  EXPECT_EQ(sink->steps, 1);

  sink->log.clear();
  sink->steps = sink->announced = 0;
  sink->abortAtStep = 0;
  EXPECT_EQ(shared->SetFlags(MF_KEEP_RELEASED), S_OK);
  EXPECT_TRUE(held());
  EXPECT_EQ(sink->log[0], "flag " + std::to_string(PF_OPTIMIZATION));
  EXPECT_GE(sink->steps, 2);
  EXPECT_LE(sink->steps, sink->announced);
  // The index answers the searches of the run as the scan would.
  ComPtr<IKSRecord> probe;
  ASSERT_EQ(shared->CreateRecord(probe.Put()), S_OK);
  ASSERT_EQ(probe->SetData(1, L(17)), S_OK);
  ASSERT_EQ(probe->SetData(2, S("s3")), S_OK);
  LONG found = 0;
  ASSERT_EQ(shared->FindEqualRecord(probe, &found), S_OK);
  EXPECT_EQ(found, 17);
  // Held already: nothing more to build, no further operation.
  sink->log.clear();
  EXPECT_EQ(shared->SetFlags(MF_KEEP_RELEASED), S_OK);
  EXPECT_TRUE(sink->log.empty());
  EXPECT_EQ(shared->ResetFlags(MF_KEEP_RELEASED), S_OK);
}

// The equal-record search through its index against a scan, while records
// and cells change.
TEST_F(RecordOps, FindEqualRecordAnswersAsTheScan) {
  ComPtr<IKSVariable> a = Add(VT_LONG), b = Add(VT_STRING), c = Add(VT_LONG | VT_MULTI_DATA);
  LONG found = -1;
  ComPtr<IKSRecord> probe;
  ASSERT_EQ(m_->CreateRecord(probe.Put()), S_OK);
  ASSERT_EQ(m_->FindEqualRecord(probe, &found), S_OK);
  EXPECT_EQ(found, 0);
  std::mt19937 rng(5);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto fill = [&](auto set) {
    set(1, pick(3) ? L(pick(3)) : _variant_t());
    set(2, pick(3) ? S("s" + std::to_string(pick(2))) : _variant_t());
    set(3, pick(2) ? Array({pick(2) + 1, pick(2) + 3}) : _variant_t());
  };
  for (int step = 0; step < 400; ++step) {
    const int op = pick(10);
    const LONG n = Count(m_);
    if (op < 4 || n == 0) {
      m_->AddNewRecord();
      fill([&](LONG code, const _variant_t& v) {
        ComPtr<IKSVariable> var;
        m_->GetVariable(code, var.Put());
        if (v.vt == VT_EMPTY) return;
        var->SetData(Count(m_), v);
      });
    } else if (op < 5) {
      m_->InsertNewRecord(pick(n) + 1);
    } else if (op < 6) {
      m_->RemoveRecord(pick(n) + 1);
    } else if (op < 8) {
      const LONG r = pick(n) + 1;
      fill([&](LONG code, const _variant_t& v) {
        ComPtr<IKSVariable> var;
        m_->GetVariable(code, var.Put());
        var->SetData(r, v.vt == VT_EMPTY ? S("") : v);
      });
    }
    // A probe: a copy of a record or a random one.
    if (Count(m_) > 0 && pick(2)) {
      IKSRecord* raw = probe.Get();
      ASSERT_EQ(m_->InitRecord(pick(Count(m_)) + 1, &raw), S_OK);
    } else {
      fill([&](LONG code, const _variant_t& v) { probe->SetData(code, v); });
    }
    LONG scan = 0;
    for (LONG r = 1; r <= Count(m_) && !scan; ++r) {
      bool equal = true;
      for (LONG code = 1; code <= 3 && equal; ++code) {
        ComPtr<IKSVariable> var;
        m_->GetVariable(code, var.Put());
        _variant_t cell, want;
        var->GetData(r, &cell);
        probe->GetData(code, &want);
        if (cell.vt == VT_ARRAY && want.vt == VT_ARRAY) {
          equal = SafeArrayCount(cell.parray) == SafeArrayCount(want.parray);
          for (LONG k = 0; equal && k < static_cast<LONG>(SafeArrayCount(cell.parray)); ++k) {
            _variant_t x, y;
            SafeArrayGetElement(cell.parray, &k, &x);
            bool any = false;
            for (LONG j = 0; j < static_cast<LONG>(SafeArrayCount(want.parray)); ++j) {
              SafeArrayGetElement(want.parray, &j, &y);
              any = any || x.lVal == y.lVal;
            }
            equal = any;
          }
        } else {
          equal = tessel::CCellValue::SameVariant(cell, want);
        }
      }
      if (equal) scan = r;
    }
    ASSERT_EQ(m_->FindEqualRecord(probe, &found), S_OK);
    ASSERT_EQ(found, scan) << step;
  }
}

// CopyRecord onto itself changes nothing; from another dataset it adds
// unknown dictionary values and copies vector records, reusing equal ones
// in a matrix with MF_UNIQUE_RECORD.
TEST_F(RecordOps, CopyRecord) {
  auto build = [&](IKSDataset* d, ComPtr<IKSMatrix>* m, ComPtr<IKSVariable>* select, ComPtr<IKSVariable>* link,
                   ComPtr<IKSMatrix>* vm) {
    LONG code = 1;
    if (d->GetMatrix(1, m->Put()) != S_OK) {
      ASSERT_EQ(d->AddMatrix(&code, nullptr, m->Put()), S_OK);
    }
    code = 1;
    ASSERT_EQ((*m)->AddVariable(&code, VT_SELECT | VT_STRING, nullptr, select->Put()), S_OK);
    LONG vcode = 2, mcode = 0;
    ASSERT_EQ((*m)->AddVectorVariable(&vcode, &mcode, 0x501, nullptr, link->Put()), S_OK);
    d->GetMatrix(mcode, vm->Put());
    code = 1;
    ComPtr<IKSVariable> year;
    ASSERT_EQ((*vm)->AddVariable(&code, VT_LONG, nullptr, year.Put()), S_OK);
  };
  ComPtr<IKSMatrix> m1, vm1, m2, vm2;
  ComPtr<IKSVariable> s1, l1, s2, l2;
  build(d_, &m1, &s1, &l1, &vm1);
  ComPtr<IKSDataset> other = NewDataset();
  build(other, &m2, &s2, &l2, &vm2);
  ASSERT_EQ(vm1->SetFlags(MF_UNIQUE_RECORD), S_OK);

  // The source: one record with the text "b" and vector records 2020, 2021.
  LONG code = 0;
  s2->AddValue(S("a"), &code);
  m2->AddNewRecord();
  s2->SetDataByValue(1, S("b"));
  ComPtr<IKSVariable> year2;
  vm2->GetVariable(1, year2.Put());
  for (LONG y : {2020, 2021}) {
    vm2->AddNewRecord();
    year2->SetData(Count(vm2), L(y));
    l2->AddData(1, L(Count(vm2)));
  }
  LONG target = 0;
  ASSERT_EQ(m1->CopyRecord(m2, 1, &target), S_OK);
  EXPECT_EQ(target, 1);
  target = 0;
  ASSERT_EQ(m1->CopyRecord(m2, 1, &target), S_OK);
  EXPECT_EQ(target, 2);
  EXPECT_EQ(Count(vm1), 2);  // the equal vector records are shared
  _variant_t x;
  s1->GetDataByValue(2, &x);
  EXPECT_EQ(Utf8(x.bstrVal), "b");
  LONG values = 0;
  s1->GetValuesCount(&values);
  EXPECT_EQ(values, 1);
  fs::path file = Data("copied.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.2.data"], "[1 2];[1 2]");
  EXPECT_EQ(r["m.2.counters"], "2,2");

  target = 1;
  ASSERT_EQ(m1->CopyRecord(m1, 1, &target), S_OK);  // onto itself
  EXPECT_EQ(target, 1);
  target = 5;
  EXPECT_EQ(m1->CopyRecord(m2, 1, &target), KS_E_BAD_INDEX);
  EXPECT_EQ(target, 0);
  target = 0;
  EXPECT_EQ(m1->CopyRecord(m2, 2, &target), KS_E_BAD_INDEX);
}

TEST_F(RecordOps, WalkOverTheCurrentCombination) {
  Add(VT_LONG);
  for (int i = 0; i < 2; ++i) m_->AddNewRecord();
  LONG next = -1;
  EXPECT_EQ(m_->GetNextRecord(-5, &next, nullptr), S_OK);
  EXPECT_EQ(next, 1);
  ComPtr<IKSRecord> rec;
  EXPECT_EQ(m_->GetNextRecord(1, &next, rec.Put()), S_OK);
  EXPECT_EQ(next, 2);
  ASSERT_TRUE(rec);
  LONG init = 0;
  rec->GetInitRecord(&init);
  EXPECT_EQ(init, 2);
  EXPECT_EQ(m_->GetNextRecord(2, &next, nullptr), KS_S_NO_RECORD);
  LONG in = -1;
  EXPECT_EQ(m_->IsRecordInCurrent(3, &in), KS_E_BAD_INDEX);
  EXPECT_EQ(m_->IsRecordInCurrent(2, &in), S_OK);
  EXPECT_EQ(in, 1);
}

// Removal of the records inside or outside the current combination: every
// variable loses the same records, vector records of removed parents go,
// and the references of the others are renumbered with the back link.
TEST_F(RecordOps, RemovalByTheCurrentCombination) {
  ComPtr<IKSVariable> n = Add(VT_LONG);
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> link;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, 0x501, nullptr, link.Put()), S_OK);
  ComPtr<IKSMatrix> vm;
  d_->GetMatrix(mcode, vm.Put());
  ComPtr<IKSVariable> content = Add(VT_LONG, vm);
  LONG backCode = 0;
  ASSERT_EQ(vm->CreateBackLink(&backCode), S_OK);
  ComPtr<IKSVariable> back;
  vm->GetVariable(backCode, back.Put());
  for (LONG r = 1; r <= 6; ++r) {
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    n->SetData(r, L(r));
    // Parent r owns vector records holding 10 r and 10 r + 1.
    for (LONG k = 0; k < 2; ++k) {
      vm->AddNewRecord();
      content->SetData(Count(vm), L(10 * r + k));
      link->AddData(r, L(Count(vm)));
    }
  }
  ComPtr<IKSContextManager> cm;
  m_->GetContextManager(cm.Put());
  LONG code = 0, count = 0;
  ASSERT_EQ(cm->AddContext(&code, nullptr, B("(@1 > 1) & (@1 < 5)"), &count), S_OK);
  ASSERT_EQ(cm->AddContextToCurrent(code, CMF_INCURRENT_AND, &count), S_OK);
  ASSERT_EQ(count, 3);
  ASSERT_EQ(m_->RemoveRecords(MF_REMOVE_IN_CONTEXT), S_OK);
  ASSERT_EQ(Count(m_), 3);
  std::string parents, vectors, backs;
  for (LONG r = 1; r <= 3; ++r) {
    _variant_t x;
    n->GetData(r, &x);
    parents += std::to_string(x.lVal) + ";";
  }
  for (LONG r = 1; r <= Count(vm); ++r) {
    _variant_t x;
    content->GetData(r, &x);
    vectors += std::to_string(x.lVal) + ";";
    back->GetData(r, &x);
    backs += std::to_string(x.lVal) + ";";
  }
  EXPECT_EQ(parents, "1;5;6;");
  EXPECT_EQ(vectors, "10;11;50;51;60;61;");
  EXPECT_EQ(backs, "1;1;2;2;3;3;");
  fs::path file = Data("context.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  auto r = ReadWithPython(file);
  EXPECT_EQ(r["v.1.2.data"], "[1 2];[3 4];[5 6]");
  EXPECT_EQ(r["m.2.counters"], "1,1,1,1,1,1");
}

// Compares the cells of every variable and the counters of every matrix of
// two saved files as ReadWithPython lists them; the number compared.
static std::size_t CompareCellsAndCounters(const std::map<std::string, std::string>& expected,
                                           std::map<std::string, std::string>& got, const std::string& where) {
  std::size_t compared = 0;
  for (const auto& [key, value] : expected) {
    const bool cells = key.rfind("v.", 0) == 0 && key.size() > 5 && key.compare(key.size() - 5, 5, ".data") == 0;
    const bool counters = key.rfind("m.", 0) == 0 && key.find(".counters") != std::string::npos;
    if (!cells && !counters) continue;
    EXPECT_EQ(got[key], value) << key << where;
    ++compared;
  }
  return compared;
}

// Releasing held-back shared records (MF_KEEP_RELEASED reset) and removing
// parent records with their yearly records leave the same file whether the
// cells of the parents and the yearly records are all in memory (their
// references renumbered where they lie) or in blocks of two records
// (streamed through the work storage): shared records referred to from
// several yearly records, some released to none and held back, others
// still referred to, a single-valued reference, a missing mark on a cell
// of references, a link back from the yearly records to their parents.
TEST_F(RecordOps, RemovalsRenumberReferencesAlikeInMemoryAndInBlocks) {
  auto run = [&](bool inMemory) {
    ComPtr<IKSDataset> d = NewDataset();
    if (!inMemory) EXPECT_EQ(d->SetBootSize(2), S_OK);
    LONG code = 1;
    ComPtr<IKSMatrix> cards;
    EXPECT_EQ(d->AddMatrix(&code, nullptr, cards.Put()), S_OK);
    ComPtr<IKSVariable> number = Add(VT_LONG, cards);
    auto vectorOf = [&](IKSMatrix* m, LONG type, ComPtr<IKSMatrix>* below) {
      LONG vcode = 0, mcode = 0;
      ComPtr<IKSVariable> v;
      EXPECT_EQ(m->AddVectorVariable(&vcode, &mcode, type, nullptr, v.Put()), S_OK);
      EXPECT_EQ(d->GetMatrix(mcode, below->Put()), S_OK);
      return v;
    };
    ComPtr<IKSMatrix> yearly, lab, diet;
    ComPtr<IKSVariable> years = vectorOf(cards, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, &yearly);
    ComPtr<IKSVariable> year = Add(VT_LONG, yearly);
    ComPtr<IKSVariable> labs = vectorOf(yearly, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, &lab);
    ComPtr<IKSVariable> diets = vectorOf(yearly, VT_VALUES_VECTOR | VT_LONG, &diet);
    LONG backCode = 0;
    EXPECT_EQ(yearly->CreateBackLink(&backCode), S_OK);
    for (IKSMatrix* shared : {lab.Get(), diet.Get()}) {
      ComPtr<IKSVariable> value = Add(VT_LONG, shared);
      for (LONG r = 1; r <= 5; ++r) {
        EXPECT_EQ(shared->AddNewRecord(), S_OK);
        EXPECT_EQ(value->SetData(r, L(100 * r)), S_OK);
      }
    }
    // Card c has the yearly records 2 c - 1 and 2 c; yearly record y refers
    // to lab records y % 5 + 1 and (y + 1) % 5 + 1 and, but every fourth, to
    // diet record y % 3 + 1 (diet records 4 and 5, referred to by none, go
    // when the records become shared).
    for (LONG c = 1; c <= 6; ++c) {
      EXPECT_EQ(cards->AddNewRecord(), S_OK);
      EXPECT_EQ(number->SetData(c, L(c)), S_OK);
      for (LONG y = 2 * c - 1; y <= 2 * c; ++y) {
        EXPECT_EQ(yearly->AddNewRecord(), S_OK);
        EXPECT_EQ(year->SetData(y, L(2000 + y)), S_OK);
        EXPECT_EQ(years->AddData(c, L(y)), S_OK);
        EXPECT_EQ(labs->AddData(y, Array({y % 5 + 1, (y + 1) % 5 + 1})), S_OK);
        if (y % 4) EXPECT_EQ(diets->SetData(y, L(y % 3 + 1)), S_OK);
      }
    }
    // A vector matrix comes fully loaded.
    if (inMemory)
      EXPECT_EQ(cards->SetFlags(MF_FULL_LOADING), S_OK);
    else
      EXPECT_EQ(yearly->ResetFlags(MF_FULL_LOADING), S_OK);
    for (IKSMatrix* shared : {lab.Get(), diet.Get()}) EXPECT_EQ(shared->SetFlags(MF_UNIQUE_RECORD), S_OK);
    EXPECT_EQ(Count(diet), 3);
    EXPECT_EQ(labs->SetMissingData(8), S_OK);
    // The references are renumbered in memory, or streamed, as asked.
    for (auto [m, v] : {std::pair{cards.Get(), years.Get()}, std::pair{yearly.Get(), labs.Get()}}) {
      LONG vcode = 0;
      v->GetCode(&vcode);
      EXPECT_EQ(dynamic_cast<tessel::CKSMatrix*>(m)->FindVariable(vcode)->HoldsAllRecords(), inMemory);
    }
    for (IKSMatrix* shared : {lab.Get(), diet.Get()}) EXPECT_EQ(shared->SetFlags(MF_KEEP_RELEASED), S_OK);
    // Lab record 5 loses every reference (yearly 3, 4, 8 and 9 hold it), lab
    // record 1 one of several; diet record 3 its only ones (yearly 2, 5 and
    // 11).
    for (LONG y : {3, 4, 8, 9}) EXPECT_EQ(labs->RemoveData(y, L(5)), S_OK);
    EXPECT_EQ(labs->RemoveData(5, L(1)), S_OK);
    for (LONG y : {2, 5, 11}) EXPECT_EQ(diets->DataClear(y), S_OK);
    EXPECT_EQ(Count(lab), 5);
    for (IKSMatrix* shared : {lab.Get(), diet.Get()}) EXPECT_EQ(shared->ResetFlags(MF_KEEP_RELEASED), S_OK);
    EXPECT_EQ(Count(lab), 4);
    EXPECT_EQ(Count(diet), 2);
    // Cards 2 and 5 go with their yearly records.
    ComPtr<IKSContextManager> cm;
    cards->GetContextManager(cm.Put());
    LONG context = 0, selected = 0;
    EXPECT_EQ(cm->AddContext(&context, nullptr, B("(@1 = 2) | (@1 = 5)"), &selected), S_OK);
    EXPECT_EQ(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, &selected), S_OK);
    EXPECT_EQ(selected, 2);
    EXPECT_EQ(cards->RemoveRecords(MF_REMOVE_IN_CONTEXT), S_OK);
    EXPECT_EQ(Count(cards), 4);
    EXPECT_EQ(Count(yearly), 8);
    EXPECT_EQ(years->UpdateBackLink(), S_OK);
    const fs::path file = Data(inMemory ? "in_memory.ks" : "in_blocks.ks");
    EXPECT_EQ(d->Save(B(file.string())), S_OK);
    return ReadWithPython(file);
  };
  auto inMemory = run(true), inBlocks = run(false);
  ASSERT_TRUE(inMemory.count("v.2.2.data")) << inMemory["__raw__"];
  EXPECT_EQ(CompareCellsAndCounters(inMemory, inBlocks, ""), 12u) << inMemory["__raw__"];  // 8 variables, 4 matrices
  // The yearly records of cards 1, 3, 4 and 6 in order (1, 2, 5, 6, 7, 8,
  // 11 and 12 before); the lab records 2, 3 and 4 left, renumbered 1 to 3.
  EXPECT_EQ(inMemory["v.1.2.data"], "[1 2];[3 4];[5 6];[7 8]");
  EXPECT_EQ(inMemory["v.2.2.data"], "[1 2];[2 3];[1];[1 2];[2 3];![3];[1 2];[2 3]");
  EXPECT_EQ(inMemory["m.3.counters"], "4,6,4");
}

// The last cards removed (as a stopped merge takes back the cards it
// appended): their yearly records and drugs, the last ones too, go by
// cutting the ends of the columns. What is left, and saved, is what
// removing the cards one at a time leaves, in memory and in blocks.
TEST_F(RecordOps, RemovingTheLastCardsLeavesWhatOneByOneRemovalLeaves) {
  auto run = [&](bool bulk, bool inMemory) {
    ComPtr<IKSDataset> d = NewDataset();
    if (!inMemory) EXPECT_EQ(d->SetBootSize(2), S_OK);
    ThreeLevels t = MakeThreeLevels(d);
    if (bulk) {
      EXPECT_EQ(t.cards->RemoveRecords(MF_REMOVE_OUT_CONTEXT), S_OK);  // cards 3 and 4
    } else {
      for (LONG r : {4, 3}) EXPECT_EQ(t.cards->RemoveRecord(r), S_OK);
    }
    EXPECT_EQ(Count(t.cards), 2);
    EXPECT_EQ(Count(t.years), 4);
    EXPECT_EQ(Count(t.drugs), 4);
    const fs::path file = Data(std::string(bulk ? "bulk" : "one_by_one") + (inMemory ? "_memory.ks" : "_blocks.ks"));
    EXPECT_EQ(d->Save(B(file.string())), S_OK);
    return ReadWithPython(file);
  };
  auto expected = run(false, true);
  ASSERT_TRUE(expected.count("v.2.2.data")) << expected["__raw__"];
  EXPECT_EQ(expected["v.1.3.data"], "[1 2];[3 4]");
  for (bool inMemory : {true, false}) {
    auto got = run(true, inMemory);
    EXPECT_EQ(CompareCellsAndCounters(expected, got, inMemory ? " in memory" : " in blocks"), 11u)
        << expected["__raw__"];  // 8 variables, 3 matrices
  }
}

// The back links after the last cards went: those of the records the kept
// cards refer to stay, and one that named a removed card (a record a kept
// card and a removed one share) names the kept card again.
TEST_F(RecordOps, BackLinksAfterTheLastCardsWent) {
  LONG vcode = 0, mcode = 0;
  ComPtr<IKSVariable> link;
  ASSERT_EQ(m_->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, nullptr, link.Put()),
            S_OK);
  ComPtr<IKSMatrix> vm;
  ASSERT_EQ(d_->GetMatrix(mcode, vm.Put()), S_OK);
  Add(VT_LONG, vm);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(vm->AddNewRecord(), S_OK);
  ComPtr<IKSVariable> number = Add(VT_LONG);
  for (LONG c = 1; c <= 4; ++c) {
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    ASSERT_EQ(number->SetData(c, L(c)), S_OK);
  }
  // Card 1: record 1; card 2: record 2; card 3: records 1 and 3; card 4:
  // record 4.
  ASSERT_EQ(link->SetData(1, Array({1})), S_OK);
  ASSERT_EQ(link->SetData(2, Array({2})), S_OK);
  ASSERT_EQ(link->SetData(3, Array({1, 3})), S_OK);
  ASSERT_EQ(link->SetData(4, Array({4})), S_OK);
  LONG backCode = 0;
  ASSERT_EQ(vm->CreateBackLink(&backCode), S_OK);
  ComPtr<IKSVariable> back;
  ASSERT_EQ(vm->GetBackLinkVariable(back.Put()), S_OK);
  auto backOf = [&](LONG r) {
    _variant_t x;
    EXPECT_EQ(back->GetData(r, &x), S_OK);
    return x.vt == VT_I4 ? x.lVal : -1;
  };
  ASSERT_EQ(backOf(1), 3);
  ComPtr<IKSContextManager> cm;
  ASSERT_EQ(m_->GetContextManager(cm.Put()), S_OK);
  LONG context = 0, count = 0;
  LONG numberCode = 0;
  ASSERT_EQ(number->GetCode(&numberCode), S_OK);
  ASSERT_EQ(cm->AddContext(&context, B("first two"), B("@" + std::to_string(numberCode) + " <= 2"), &count), S_OK);
  ASSERT_EQ(cm->AddContextToCurrent(context, CMF_INCURRENT_AND, &count), S_OK);
  ASSERT_EQ(m_->RemoveRecords(MF_REMOVE_OUT_CONTEXT), S_OK);  // cards 3 and 4
  EXPECT_EQ(Count(m_), 2);
  EXPECT_EQ(Count(vm), 2);  // records 3 and 4 went with them
  EXPECT_EQ(backOf(1), 1);
  EXPECT_EQ(backOf(2), 2);
  EXPECT_EQ(link->VerifyLinks(), S_OK);
}

namespace {

_variant_t Date(double d) {
  _variant_t v;
  v.vt = VT_DATE;
  v.date = d;
  return v;
}

// The cell of record `r` of variable `code` as the matrix keeps it.
tessel::CCellValue StoredCell(IKSMatrix* m, LONG code, LONG r) {
  tessel::CCellValue cell;
  dynamic_cast<tessel::CKSMatrix*>(m)->FindVariable(code)->GetCell(r, &cell);
  return cell;
}

}  // namespace

// A detached record appended with AddRecord gives each cell, and the
// result, that SetData of the record's value for that cell gives: numbers,
// dates, codes, several values, a code the dictionary lost, text.
TEST_F(RecordOps, AddRecordStoresWhatSetDataStores) {
  ComPtr<IKSVariable> vars[] = {Add(VT_LONG),
                                Add(VT_DOUBLE),
                                Add(VT_DATETIME),
                                Add(VT_STRING),
                                Add(VT_SELECT | VT_STRING),
                                Add(VT_LONG | VT_MULTI_DATA),
                                Add(VT_SELECT | VT_STRING | VT_MULTI_DATA),
                                Add(VT_DOUBLE | VT_MULTI_DATA),
                                Add(VT_LONG | VT_FUNCTION)};
  LONG a = 0, b = 0, c = 0;
  ASSERT_EQ(vars[4]->AddValue(S("a"), &a), S_OK);
  ASSERT_EQ(vars[4]->AddValue(S("b"), &b), S_OK);
  ASSERT_EQ(vars[6]->AddValue(S("a"), &a), S_OK);
  ASSERT_EQ(vars[6]->AddValue(S("b"), &b), S_OK);
  ASSERT_EQ(vars[6]->AddValue(S("c"), &c), S_OK);
  struct Case {
    const char* name;
    LONG code;
    std::vector<_variant_t> values;  // set, then added
    LONG lostCode;                   // removed from variable `code`'s dictionary afterwards
  };
  const Case cases[] = {
      {"long", 1, {L(-7)}, 0},
      {"double", 2, {D(2.5)}, 0},
      {"negative zero", 2, {D(-0.0)}, 0},
      {"date", 3, {Date(45000.25)}, 0},
      {"text", 4, {S("текст")}, 0},
      {"code", 5, {L(b)}, 0},
      {"lost code", 5, {L(a)}, a},
      {"several numbers", 6, {L(3), L(1), L(2)}, 0},
      {"several codes", 7, {L(c), L(a)}, 0},
      {"several codes, one lost", 7, {L(a), L(c)}, c},
      {"several doubles", 8, {D(0.5), D(-1)}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ComPtr<IKSRecord> rec;
    ASSERT_EQ(m_->CreateRecord(rec.Put()), S_OK);
    ASSERT_EQ(rec->SetData(k.code, k.values.front()), S_OK);
    for (std::size_t i = 1; i < k.values.size(); ++i) ASSERT_EQ(rec->AddData(k.code, k.values[i]), S_OK);
    ComPtr<IKSVariable> v;
    ASSERT_EQ(m_->GetVariable(k.code, v.Put()), S_OK);
    if (k.lostCode) {
      ASSERT_EQ(v->RemoveValue(k.lostCode), S_OK);
    }
    _variant_t value;
    ASSERT_EQ(rec->GetData(k.code, &value), S_OK);
    const HRESULT appended = m_->AddRecord(rec);
    const LONG first = Count(m_);
    ASSERT_EQ(m_->AddNewRecord(), S_OK);
    const LONG second = Count(m_);
    EXPECT_EQ(appended, v->SetData(second, value));
    const tessel::CCellValue x = StoredCell(m_, k.code, first), y = StoredCell(m_, k.code, second);
    EXPECT_TRUE(x.IsEqual(y));
    EXPECT_EQ(x.Hash(), y.Hash());
    EXPECT_EQ(x.GetCount(), y.GetCount());
    EXPECT_EQ(x.IsEmpty(), k.lostCode != 0);
  }
}

// Records appended from detached records into a matrix whose equal-record
// index is built are found by their values as a scan finds them, whatever
// their cells (empty, text, several values, marked missing, computed
// columns), also after a removal made the search build its index again from
// the columns.
TEST_F(RecordOps, AppendedRecordsAreFoundAsTheScanFindsThem) {
  Add(VT_LONG), Add(VT_DOUBLE), Add(VT_STRING), Add(VT_LONG | VT_MULTI_DATA), Add(VT_LONG | VT_FUNCTION);
  ComPtr<IKSVariable> real;
  ASSERT_EQ(m_->GetVariable(2, real.Put()), S_OK);
  ComPtr<IKSVariable> select = Add(VT_SELECT | VT_STRING);
  LONG codes[2] = {};
  ASSERT_EQ(select->AddValue(S("x"), &codes[0]), S_OK);
  ASSERT_EQ(select->AddValue(S("y"), &codes[1]), S_OK);
  std::mt19937 rng(11);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto fill = [&](IKSRecord* r) {
    for (LONG code = 1; code <= 6; ++code) r->DataClear(code);
    if (pick(3)) r->SetData(1, L(pick(3)));
    if (pick(3)) r->SetData(2, D(pick(2) * 0.5));
    if (!pick(4)) r->SetData(3, S(pick(2) ? "s" : "t"));
    if (pick(2)) {
      r->AddData(4, L(pick(2) + 1));
      r->AddData(4, L(pick(2) + 3));
    }
    if (pick(2)) r->SetData(6, L(codes[pick(2)]));
  };
  ComPtr<IKSRecord> rec, probe, stored;
  ASSERT_EQ(m_->CreateRecord(rec.Put()), S_OK);
  ASSERT_EQ(m_->CreateRecord(probe.Put()), S_OK);
  ASSERT_EQ(m_->CreateRecord(stored.Put()), S_OK);
  ASSERT_EQ(m_->AddRecord(rec), S_OK);  // one empty record, so that the search builds its index
  LONG found = -1;
  ASSERT_EQ(m_->FindEqualRecord(probe, &found), S_OK);
  EXPECT_EQ(found, 1);
  auto* mine = dynamic_cast<tessel::CKSRecord*>(probe.Get());
  auto* theirs = dynamic_cast<tessel::CKSRecord*>(stored.Get());
  for (int step = 0; step < 300; ++step) {
    fill(rec);
    ASSERT_EQ(m_->AddRecord(rec), S_OK);
    if (!pick(8)) ASSERT_EQ(real->SetMissingData(Count(m_)), S_OK);
    if (step % 40 == 39) ASSERT_EQ(m_->RemoveRecord(Count(m_)), S_OK);
    if (pick(2)) {
      IKSRecord* raw = probe.Get();
      ASSERT_EQ(m_->InitRecord(pick(Count(m_)) + 1, &raw), S_OK);
    } else {
      fill(probe);
    }
    LONG scan = 0;
    for (LONG r = 1; r <= Count(m_) && !scan; ++r) {
      IKSRecord* raw = stored.Get();
      ASSERT_EQ(m_->InitRecord(r, &raw), S_OK);
      bool equal = true;
      for (LONG code = 1; code <= 6 && equal; ++code)
        if (code != 5) equal = mine->FindCell(code)->IsEqual(*theirs->FindCell(code));
      if (equal) scan = r;
    }
    ASSERT_EQ(m_->FindEqualRecord(probe, &found), S_OK);
    ASSERT_EQ(found, scan) << step;
  }
}

// SetData of a detached record with one value: stored as the variable's
// SetData stores it (converted to the cell's type), a code must be in the
// dictionary, and a refused value leaves the cell as it was.
TEST_F(RecordOps, DetachedRecordTakesOneValue) {
  ComPtr<IKSVariable> number = Add(VT_LONG), real = Add(VT_DOUBLE), date = Add(VT_DATETIME),
                      select = Add(VT_SELECT | VT_STRING), selects = Add(VT_SELECT | VT_STRING | VT_MULTI_DATA),
                      numbers = Add(VT_LONG | VT_MULTI_DATA);
  LONG a = 0, b = 0;
  ASSERT_EQ(select->AddValue(S("a"), &a), S_OK);
  ASSERT_EQ(selects->AddValue(S("a"), &a), S_OK);
  ASSERT_EQ(selects->AddValue(S("b"), &b), S_OK);
  struct Case {
    const char* name;
    LONG code;
    _variant_t before, value;
    HRESULT result;
    _variant_t after;  // the first value
    LONG count;
  };
  const Case cases[] = {
      {"long", 1, L(1), L(7), S_OK, L(7), 1},
      {"long from a double", 1, L(1), D(2), S_OK, L(2), 1},
      {"long from text", 1, L(1), S("x"), DISP_E_TYPEMISMATCH, L(1), 1},
      {"double", 2, D(1), D(2.5), S_OK, D(2.5), 1},
      {"double from a long", 2, D(1), L(3), S_OK, D(3), 1},
      {"date", 3, Date(1), Date(45000.5), S_OK, Date(45000.5), 1},
      {"code", 4, L(a), L(a), S_OK, L(a), 1},
      {"unknown code", 4, L(a), L(a + b + 5), KS_S_NOT_FOUND, L(a), 1},
      {"one code in place of two", 5, L(a), L(b), S_OK, L(b), 1},
      {"one number in place of two", 6, L(4), L(5), S_OK, L(5), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ComPtr<IKSRecord> rec;
    ASSERT_EQ(m_->CreateRecord(rec.Put()), S_OK);
    ASSERT_EQ(rec->SetData(k.code, k.before), S_OK);
    if (k.code >= 5) ASSERT_EQ(rec->AddData(k.code, k.code == 5 ? L(b) : L(6)), S_OK);
    EXPECT_EQ(rec->SetData(k.code, k.value), k.result);
    _variant_t got;
    ASSERT_EQ(rec->GetDataByIndex(k.code, 1, &got), S_OK);
    LONG n = 0;
    ASSERT_EQ(rec->GetDataCount(k.code, &n), S_OK);
    EXPECT_EQ(n, k.count);
    EXPECT_TRUE(tessel::CCellValue::SameVariant(got, k.after)) << got.vt;
  }
}

// AddRecord after variables were added and removed between records (one
// removed and another added, so that their number stays): every variable of
// the moment gets its cell and the search sees them.
TEST_F(RecordOps, AddRecordFollowsTheVariablesOfTheMoment) {
  ComPtr<IKSVariable> first = Add(VT_LONG);
  ComPtr<IKSRecord> rec;
  ASSERT_EQ(m_->CreateRecord(rec.Put()), S_OK);
  ASSERT_EQ(rec->SetData(1, L(1)), S_OK);
  ASSERT_EQ(m_->AddRecord(rec), S_OK);
  ComPtr<IKSVariable> second = Add(VT_DOUBLE), third = Add(VT_LONG);
  ASSERT_EQ(m_->CreateRecord(rec.Put()), S_OK);
  ASSERT_EQ(rec->SetData(2, D(2.5)), S_OK);
  ASSERT_EQ(rec->SetData(3, L(3)), S_OK);
  ASSERT_EQ(m_->AddRecord(rec), S_OK);
  ASSERT_EQ(m_->RemoveVariable(3), S_OK);
  third = nullptr;
  LONG code = 7;
  ComPtr<IKSVariable> fourth;
  ASSERT_EQ(m_->AddVariable(&code, VT_DATETIME, nullptr, fourth.Put()), S_OK);
  _variant_t date;
  date.vt = VT_DATE;
  date.date = 45000;
  ASSERT_EQ(m_->CreateRecord(rec.Put()), S_OK);
  ASSERT_EQ(rec->SetData(2, D(4.5)), S_OK);
  ASSERT_EQ(rec->SetData(7, date), S_OK);
  ASSERT_EQ(m_->AddRecord(rec), S_OK);
  EXPECT_EQ(Count(m_), 3);
  for (IKSVariable* v : {first.Get(), second.Get(), fourth.Get()})
    EXPECT_EQ(static_cast<tessel::CKSVariable*>(v)->RecordCount(), 3);
  _variant_t x;
  ASSERT_EQ(second->GetData(3, &x), S_OK);
  EXPECT_EQ(x.dblVal, 4.5);
  ASSERT_EQ(fourth->GetData(3, &x), S_OK);
  EXPECT_EQ(x.vt, VT_DATE);
  ASSERT_EQ(fourth->GetData(2, &x), S_OK);
  EXPECT_EQ(x.vt, VT_EMPTY);
  LONG found = 0;
  ASSERT_EQ(m_->FindEqualRecord(rec, &found), S_OK);
  EXPECT_EQ(found, 3);
  ASSERT_EQ(rec->DataClear(7), S_OK);
  ASSERT_EQ(m_->FindEqualRecord(rec, &found), S_OK);
  EXPECT_EQ(found, 0);
}
