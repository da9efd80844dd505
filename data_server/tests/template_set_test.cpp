// Report templates and the template set: partitions and their index lists,
// moves and removals, equality, RestoreReport on the real dataset, the
// stream "templates" through save and load (compared field by field and
// read by an independent Python reader), the modified marks of every
// setter, and damaged streams.
#include "report_adapters/reports_template_set.h"
#include "streams/stream_io.h"
#include "test_support.h"

using namespace ks_test;

namespace {

// Builds report templates through their COM interfaces and checks how a template set orders,
// groups, compares and stores them. The fixture supplies one matrix with two variables and six
// records. Text snapshots of a set let its state before saving be compared as a string with what a
// load brings back; FindTemplateLikeIt and a Python script's output cover what the snapshots omit.
// The damaged-stream test needs no fixture: it writes a set to memory, overwrites single integers
// at known offsets and reads the result into another set. Positions passed to the interfaces count
// from 1, template indexes inside the stream from 0.
ComPtr<IKSReportsTemplateSet> SetOf(IKSDataset* d) {
  ComPtr<IKSReportsTemplateSet> s;
  EXPECT_EQ(d->GetReportsTemplateSet(s.Put()), S_OK);
  return s;
}

// The set creates the template and appends it to its list, so templates added in a row stand at
// positions 1, 2, 3. The returned pointer stays valid after the template is removed from the set.
ComPtr<IKSReportsTemplate> Add(IKSReportsTemplateSet* s) {
  ComPtr<IKSReportsTemplate> t;
  EXPECT_EQ(s->AddReportsTemplate(t.Put()), S_OK);
  return t;
}

// Takes ownership: the string is freed here, so a caller must not use or free it again. A null
// string becomes "<null>" and an empty one "", which keeps the two apart in the snapshots; the
// stream keeps them apart as well.
std::string Text(BSTR b) {
  std::string s = b ? Utf8(b) : "<null>";
  SysFreeString(b);
  return s;
}

// Every field a client can read, as one text.
std::string Dump(IKSReportsTemplate* t) {
  // The empty name, total name and values flag of a variable are not part of this text. Two equal
  // dumps therefore say nothing about them, and StreamRoundTrip compares them through
  // FindTemplateLikeIt instead.
  std::string out;
  auto num = [&](const char* k, LONG v) { out += std::string(k) + "=" + std::to_string(v) + ";"; };
  LONG v = 0;
  // One variable serves each string getter in turn. Text frees the value every time, so it must be
  // overwritten by the next getter before it is read again.
  BSTR b = nullptr;
  t->GetReportsName(&b);
  out += "name=" + Text(b) + ";";
  t->GetComment(&b);
  out += "comment=" + Text(b) + ";";
  t->GetStatistic(&v), num("stat", v);
  t->GetSettings(&v), num("settings", v);
  t->GetFlags(&v), num("flags", v);
  t->GetPrecision(&v), num("prec", v);
  t->GetUserPrecosion(&v), num("uprec", v);
  t->GetMatrCodeToCalc(&v), num("calc", v);
  t->GetReportsParentCode(&v), num("base", v);
  t->GetPartitionsCode(&v), num("part", v);
  LONG n = 0;
  t->GetContextInfoCount(&n);
  for (LONG i = 1; i <= n; ++i) {
    LONG a, m, f;
    t->GetContextInfo(i, &a, &m, &f);
    out += "ctx" + std::to_string(a) + "," + std::to_string(m) + "," + std::to_string(f) + ";";
  }
  t->GetVariablesInfoCount(&n);
  for (LONG i = 1; i <= n; ++i) {
    // The -1 stays in the text if GetMoveStat does not fill the value in, which differs from the 0
    // of a variable without a move statistic.
    LONG a, m, f, move = -1;
    t->GetVariablesInfo(i, &a, &m, &f);
    t->GetMoveStat(a, m, &move);
    out += "var" + std::to_string(a) + "," + std::to_string(m) + "," + std::to_string(f) + ",move" +
           std::to_string(move) + ";";
  }
  // Names are looked up per statistic bit, and a bit without a name adds nothing. Names set for a
  // bit outside this list would not show in the dump.
  for (LONG id : {1, 2, 4, 8, 0x1000, 0x10000}) {
    if (t->GetStatisticName(id, &b) == S_OK) out += "sn" + std::to_string(id) + "=" + Text(b) + ";";
  }
  return out;
}

std::string DumpSet(IKSReportsTemplateSet* s) {
  std::string out;
  LONG n = 0;
  s->GetReportsTemplateCount(&n);
  for (LONG i = 1; i <= n; ++i) {
    ComPtr<IKSReportsTemplate> t;
    s->GetReportsTemplate(i, t.Put());
    out += "T" + std::to_string(i) + "{" + Dump(t) + "}\n";
  }
  s->GetReportsPartitionCount(&n);
  for (LONG i = 1; i <= n; ++i) {
    BSTR name = nullptr;
    LONG code = 0, count = 0;
    // The loop position and the partition's code are different numbers: after partition 1 is
    // removed, position 1 can hold code 2. The calls below need the code.
    s->GetReportsPartition(i, &name, &code);
    out += "P" + std::to_string(code) + "=" + Text(name) + ":";
    s->GetReportsTemplateCountInPartition(code, &count);
    for (LONG k = 1; k <= count; ++k) {
      ComPtr<IKSReportsTemplate> t;
      s->GetReportsTemplateInPartition(code, k, t.Put());
      // Finds the template's position in the main list by comparing interface pointers, which
      // works because the set hands out the same pointer for the same template. The loop ends at
      // the first position that does not return S_OK.
      for (LONG j = 1;; ++j) {
        ComPtr<IKSReportsTemplate> u;
        if (s->GetReportsTemplate(j, u.Put()) != S_OK) break;
        if (u.Get() == t.Get()) out += std::to_string(j) + " ";
      }
    }
    out += "\n";
  }
  return out;
}

class Templates : public DataServerTest {
 protected:
  // The base SetUp has to run first, since it creates the session that NewDataset uses. The codes
  // fixed here, matrix 1 with variables 1 and 2, are the ones the templates refer to.
  void SetUp() override {
    DataServerTest::SetUp();
    d_ = NewDataset();
    LONG code = 1;
    ASSERT_EQ(d_->AddMatrix(&code, B("Карты"), m_.Put()), S_OK);
    code = 1;
    ASSERT_EQ(m_->AddVariable(&code, VT_LONG, B("Пол"), v1_.Put()), S_OK);
    code = 2;
    ASSERT_EQ(m_->AddVariable(&code, VT_DOUBLE, B("Вес"), v2_.Put()), S_OK);
    for (LONG r = 1; r <= 6; ++r) {
      m_->AddNewRecord();
      // Records 1 to 6 get the values 2, 1, 2, 1, 2, 1, so a report with this variable in its rows
      // has two rows. The other variable runs from 51 to 56.
      v1_->SetData(r, L(r % 2 + 1));
      v2_->SetData(r, D(50 + r));
    }
  }
  // Loads a file into a dataset of a fresh session (this one holds d_).
  ComPtr<IKSDataset> LoadElsewhere(const fs::path& file, HRESULT* hr = nullptr) {
    // Kept in a member so that the session outlives this call and the returned dataset can be used
    // with it. A second call replaces the session of the first.
    other_ = MakeObject<tessel::CKSSession>();
    ComPtr<IKSDataset> d;
    EXPECT_EQ(other_->AddDataset(nullptr, d.Put()), S_OK);
    // With hr given the caller judges the result; without it, anything but S_OK fails the test.
    // The dataset is returned in both cases, even when the load failed.
    HRESULT h = d->Load(B(file.string()));
    if (hr)
      *hr = h;
    else
      EXPECT_EQ(h, S_OK);
    return d;
  }
  ComPtr<IKSDataset> d_;
  ComPtr<IKSMatrix> m_;
  ComPtr<IKSVariable> v1_, v2_;
  ComPtr<tessel::CKSSession> other_;
};

// Follows one set through a chain of moves and removals, so each step depends on the list order
// and partition codes left by the step before it.
TEST_F(Templates, PartitionCodesAndRemoval) {
  ComPtr<IKSReportsTemplateSet> s = SetOf(d_);
  LONG a = 0, b = 0, c = 0;
  ASSERT_EQ(s->AddReportsPartition(B("Первый"), &a), S_OK);
  ASSERT_EQ(s->AddReportsPartition(B("Второй"), &b), S_OK);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  ComPtr<IKSReportsTemplate> t1 = Add(s), t2 = Add(s), t3 = Add(s);
  ASSERT_EQ(s->MoveTemplateInPartition(t1, 1, nullptr), S_OK);
  ASSERT_EQ(s->MoveTemplateInPartition(t2, 1, nullptr), S_OK);
  ASSERT_EQ(s->MoveTemplateInPartition(t3, 2, nullptr), S_OK);
  // t1 into partition 2 before t3.
  ASSERT_EQ(s->MoveTemplateInPartition(t1, 2, t3), S_OK);
  // Moving t1 to another partition changes only the partitions' index lists: t1 is still at
  // position 1 of the main list, t3 at position 3. The text is cut at the first "P1", which the
  // template lines do not contain here, as their names are null.
  EXPECT_EQ(DumpSet(s).substr(DumpSet(s).find("P1")), "P1=Первый:2 \nP2=Второй:1 3 \n");
  EXPECT_EQ(s->MoveTemplateInPartition(t2, 2, t2), KS_S_NOT_FOUND);  // t2 is not in partition 2
  EXPECT_EQ(s->MoveTemplateInPartition(t2, 9, nullptr), KS_S_NOT_FOUND);

  // Removing partition 1 with contents 0 keeps t2 at the end, partitionless.
  ASSERT_EQ(s->RemoveReportsPartition(1, 0), S_OK);
  LONG n = 0, part = -1;
  s->GetReportsTemplateCount(&n);
  EXPECT_EQ(n, 3);
  ComPtr<IKSReportsTemplate> last;
  s->GetReportsTemplate(3, last.Put());
  EXPECT_EQ(last.Get(), t2.Get());
  t2->GetPartitionsCode(&part);
  EXPECT_EQ(part, 0);
  ASSERT_EQ(s->AddReportsPartition(B("Третий"), &c), S_OK);
  // Code 1 is free again at this point, but the new partition does not take it over.
  EXPECT_EQ(c, 3);
  // Partition 2 still names t1 and t3 at their new places.
  ComPtr<IKSReportsTemplate> first;
  ASSERT_EQ(s->GetReportsTemplateInPartition(2, 1, first.Put()), S_OK);
  EXPECT_EQ(first.Get(), t1.Get());
  // Partition 2 holds two templates, so 3 is past its end even though the set itself has three.
  // The bound is the partition's own count.
  EXPECT_EQ(s->GetReportsTemplateInPartition(2, 3, first.Put()), KS_E_BAD_INDEX);

  // With contents 1 its templates leave the set.
  ASSERT_EQ(s->RemoveReportsPartition(2, 1), S_OK);
  s->GetReportsTemplateCount(&n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(s->RemoveReportsPartition(2, 1), KS_S_NOT_FOUND);
  EXPECT_EQ(s->RemoveReportsTemplate(t1), KS_S_NOT_FOUND);
  // A template that left the set has no dataset to restore on.
  ComPtr<IKSReport> r;
  EXPECT_EQ(t1->RestoreReport(r.Put()), KS_E_NO_PARENT);
  ASSERT_EQ(s->RemoveReportsTemplate(t2), S_OK);
  s->GetReportsTemplateCount(&n);
  EXPECT_EQ(n, 0);

  // Code 0 moves a template to the end of the list, or before another.
  ComPtr<IKSReportsTemplate> u1 = Add(s), u2 = Add(s), u3 = Add(s);
  ASSERT_EQ(s->MoveTemplateInPartition(u3, 3, nullptr), S_OK);
  // The position of u3 goes from 3 to 2 here and back to 3 with the next move. The index kept by
  // partition 3 must be adjusted both times, although u3 itself is not the one being moved.
  ASSERT_EQ(s->MoveTemplateInPartition(u1, 0, nullptr), S_OK);  // u2 u3 u1
  ASSERT_EQ(s->MoveTemplateInPartition(u1, 0, u2), S_OK);       // u1 u2 u3
  ComPtr<IKSReportsTemplate> x;
  s->GetReportsTemplate(1, x.Put());
  EXPECT_EQ(x.Get(), u1.Get());
  ASSERT_EQ(s->GetReportsTemplateInPartition(3, 1, x.Put()), S_OK);
  EXPECT_EQ(x.Get(), u3.Get());  // the partition's index followed u3
}

TEST_F(Templates, UsingCountsAndLikeness) {
  ComPtr<IKSReportsTemplateSet> s = SetOf(d_);
  ComPtr<IKSReportsTemplate> a = Add(s), b = Add(s), c = Add(s);
  for (IKSReportsTemplate* t : {a.Get(), b.Get(), c.Get()}) {
    // The three templates start out identical, so each later difference in likeness comes from the
    // lines after this loop.
    t->AddVariablesInfo(1, 1, RF_ROWS);
    t->SetStatistic(STAT_COUNT);
    t->SetStatisticName(STAT_COUNT, B("Число"));
  }
  a->AddContextInfo(5, 1, 0);
  b->AddContextInfo(5, 1, 0);
  b->SetReportsName(B("другое имя"));
  LONG n = 0;
  ASSERT_EQ(s->GetContextUsingCount(5, 1, &n), S_OK);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(s->GetVariablesUsingCount(1, 1, &n), S_OK);
  EXPECT_EQ(n, 3);
  ComPtr<IKSReportsTemplate> like;
  // The template passed in is a member of the set too, but it is not reported as its own match;
  // the answer is b.
  ASSERT_EQ(s->FindTemplateLikeIt(a, like.Put()), S_OK);
  EXPECT_EQ(like.Get(), b.Get());  // differs only in name
  // Finding nothing is not an error: the call returns S_OK and a null pointer. Only c lacks the
  // context entry, so it matches neither a nor b.
  ASSERT_EQ(s->FindTemplateLikeIt(c, like.Put()), S_OK);
  EXPECT_EQ(like.Get(), nullptr);
  // One flag of a variable info, or one extra, breaks the likeness.
  b->Clear();
  // After Clear, b is rebuilt like a except for RF_COLUMNS in place of RF_ROWS and for the added
  // SET_ABS setting.
  b->AddVariablesInfo(1, 1, RF_COLUMNS);
  b->AddContextInfo(5, 1, 0);
  b->SetStatistic(STAT_COUNT);
  b->SetStatisticName(STAT_COUNT, B("Число"));
  b->SetSettings(SET_ABS);
  ASSERT_EQ(s->FindTemplateLikeIt(a, like.Put()), S_OK);
  EXPECT_EQ(like.Get(), nullptr);
  // Extras of statistic variables: only the move statistic.
  c->AddVariablesInfo(2, 1, RF_STAT);
  EXPECT_EQ(c->SetEmptyName(2, 1, B("x")), KS_S_FORBIDDEN);
  EXPECT_EQ(c->SetValuesFlag(2, 1, 1), KS_S_FORBIDDEN);
  EXPECT_EQ(c->SetMoveStat(2, 1, MOVE_LAST), S_OK);
  // The extras setters address a variable by both numbers of its entry: 2,1 exists, 2,7 does not.
  EXPECT_EQ(c->SetMoveStat(2, 7, MOVE_LAST), KS_S_NOT_FOUND);
  LONG move = -1;
  EXPECT_EQ(c->GetMoveStat(1, 1, &move), S_OK);
  EXPECT_EQ(move, 0);
  EXPECT_EQ(c->GetMoveStat(9, 9, &move), KS_S_NOT_FOUND);
}

// The set survives save and load field by field; the stream read by the
// Python reader holds what the layout says.
TEST_F(Templates, StreamRoundTrip) {
  ComPtr<IKSReportsTemplateSet> s = SetOf(d_);
  LONG p1 = 0, p2 = 0;
  s->AddReportsPartition(B("Сводные"), &p1);
  // A null partition name must come back as null, not as an empty string; the reader prints it as
  // None.
  s->AddReportsPartition(nullptr, &p2);
  ComPtr<IKSReportsTemplate> a = Add(s), b = Add(s), c = Add(s);
  a->SetReportsName(B("Пол <и> вес"));
  a->SetComment(B(""));
  a->SetReportsParentCode(1);
  a->AddVariablesInfo(1, 1, RF_ROWS | RF_OUT_TOTAL);
  a->AddVariablesInfo(2, 1, RF_STAT);
  a->AddContextInfo(3, 1, 0x10);
  a->SetStatistic(STAT_COUNT | STAT_SUM);
  a->SetSettings(0x40);
  a->SetFlags(0x7);
  // Clears just the given bits: 0x7 without 0x2 leaves 0x5, the t0.flags=5 expected below.
  a->ResetFlags(0x2);
  a->SetPrecision(3);
  a->SetUserPrecision(1);
  a->SetMatrCodeToCalc(1);
  a->SetStatisticName(STAT_SUM, B("Сумма"));
  a->SetStatisticName(STAT_COUNT, B(""));
  a->SetEmptyName(1, 1, B("нет"));
  a->SetTotalName(1, 1, B("Всего"));
  a->SetValuesFlag(1, 1, 4);
  a->SetMoveStat(2, 1, MOVE_MAX);
  b->SetReportsName(B(""));
  b->SetComment(B("примечание"));
  s->MoveTemplateInPartition(c, p1, nullptr);
  // Inserts a before c, so partition 1 lists a, c. Their main positions are 1 and 3, stored in the
  // stream as 0 and 2.
  s->MoveTemplateInPartition(a, p1, c);
  s->MoveTemplateInPartition(b, p2, nullptr);
  const std::string before = DumpSet(s);

  const fs::path file = Data("t.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  int status = 0;
  // Standard error is merged into the output, so a Python traceback appears in the failure
  // message.
  const std::string py = ks_test::Run(Python() + " " + PyDir() + "/templates_reader.py '" + file.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << py;
  // Flags appear in decimal: statistic 9 is count 1 plus sum 8, and context flag 16 is 0x10. An
  // extra lists empty name, total name, values flag and move statistic, in that order. The newline
  // appended to each expected line keeps t0.flags=5 from matching a longer number such as 50.
  for (const char* line : {"T=3", "P=2", "reserved=0", "t0.partition=1", "t0.name='Пол <и> вес'", "t0.statistic=9",
                           "t0.settings=66", "t0.flags=5", "t0.precision=3", "t0.user_precision=1",
                           "t0.matrix_to_calc=1", "t0.base=1", "t0.comment=''", "t0.context0=3,1,16",
                           "t0.variable0=1,1,544", "t0.variable1=2,1,128", "t0.statname1=''", "t0.statname8='Сумма'",
                           "t0.extras=2", "t0.extra0='нет','Всего',4,0", "t0.extra1=None,None,0,32", "t1.name=''",
                           "t1.comment='примечание'", "t2.name=None", "t2.extras=0", "p0.code=1", "p0.name='Сводные'",
                           "p0.indexes=0,2", "p1.code=2", "p1.name=None", "p1.indexes=1"})
    EXPECT_NE(py.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << py;

  ComPtr<IKSDataset> back = LoadElsewhere(file);
  ComPtr<IKSReportsTemplateSet> s2 = SetOf(back);
  EXPECT_EQ(DumpSet(s2), before);
  ComPtr<IKSReportsTemplate> a2;
  ASSERT_EQ(s2->GetReportsTemplate(1, a2.Put()), S_OK);
  // The extras came back: a copy that differs in them is not alike.
  ComPtr<IKSReportsTemplate> copy = Add(s2);
  copy->AddVariablesInfo(1, 1, RF_ROWS | RF_OUT_TOTAL);
  copy->AddContextInfo(3, 1, 0x10);
  copy->SetStatistic(STAT_COUNT | STAT_SUM);
  copy->Clear();  // statistic, settings and flags to 0 as well
  copy->AddVariablesInfo(1, 1, RF_ROWS | RF_OUT_TOTAL);
  copy->AddVariablesInfo(2, 1, RF_STAT);
  copy->AddContextInfo(3, 1, 0x10);
  copy->SetStatistic(STAT_COUNT | STAT_SUM);
  // This is the 66 that the reader found for the first template, not the 0x40 passed to its
  // SetSettings.
  copy->SetSettings(0x42);
  copy->SetFlags(0x5);
  copy->SetPrecision(3);
  copy->SetUserPrecision(1);
  copy->SetMatrCodeToCalc(1);
  copy->SetReportsParentCode(1);
  copy->SetStatisticName(STAT_SUM, B("Сумма"));
  copy->SetStatisticName(STAT_COUNT, B(""));
  copy->SetEmptyName(1, 1, B("нет"));
  copy->SetTotalName(1, 1, B("Всего"));
  copy->SetValuesFlag(1, 1, 4);
  copy->SetMoveStat(2, 1, MOVE_MAX);
  ComPtr<IKSReportsTemplate> like;
  ASSERT_EQ(s2->FindTemplateLikeIt(copy, like.Put()), S_OK);
  EXPECT_EQ(like.Get(), a2.Get());
  // A single differing total name is enough to end the match, which shows that the loaded template
  // really carries its extras.
  copy->SetTotalName(1, 1, B("Итого"));
  ASSERT_EQ(s2->FindTemplateLikeIt(copy, like.Put()), S_OK);
  EXPECT_EQ(like.Get(), nullptr);
}

// Every setter marks the set modified, the extras setters too: an edit made
// after a load reaches the file at the next save.
TEST_F(Templates, EveryEditReachesTheFile) {
  ComPtr<IKSReportsTemplateSet> s = SetOf(d_);
  ComPtr<IKSReportsTemplate> t = Add(s);
  t->AddVariablesInfo(1, 1, RF_ROWS);
  t->AddVariablesInfo(2, 1, RF_STAT);
  const fs::path file = Data("e.ks");
  ASSERT_EQ(d_->Save(B(file.string())), S_OK);
  // The dataset leaves the session before its file is loaded into that same session in the loop.
  // LoadElsewhere takes a second session instead, because there d_ stays open.
  session_->RemoveDataset(d_);
  d_ = nullptr;

  using Edit = std::function<void(IKSReportsTemplate*)>;
  // Each pair holds the line expected from the reader and the edit that produces it. Extra 0
  // belongs to variable 1 and extra 1 to variable 2, in the order they were added.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"t0.extra0='пусто',None,0,0", [](IKSReportsTemplate* x) { x->SetEmptyName(1, 1, B("пусто")); }},
      {"t0.extra0=None,'итог',0,0", [](IKSReportsTemplate* x) { x->SetTotalName(1, 1, B("итог")); }},
      {"t0.extra0=None,None,6,0", [](IKSReportsTemplate* x) { x->SetValuesFlag(1, 1, 6); }},
      {"t0.extra1=None,None,0,4", [](IKSReportsTemplate* x) { x->SetMoveStat(2, 1, MOVE_LAST); }},
      {"t0.flags=0", [](IKSReportsTemplate* x) { x->ResetFlags(0); }},  // marks even without a change
      {"t0.precision=4", [](IKSReportsTemplate* x) { x->SetPrecision(4); }},
      {"t0.user_precision=5", [](IKSReportsTemplate* x) { x->SetUserPrecision(5); }},
      {"t0.comment='к'", [](IKSReportsTemplate* x) { x->SetComment(B("к")); }},
  };
  for (const auto& [expect, edit] : edits) {
    ComPtr<IKSDataset> d = NewDataset();
    // Every round starts from the unedited file, so edits do not add up and each expected extra
    // line shows one changed field with the others at None or 0.
    ASSERT_EQ(d->Load(B(file.string())), S_OK);
    ComPtr<IKSReportsTemplate> x;
    ASSERT_EQ(SetOf(d)->GetReportsTemplate(1, x.Put()), S_OK);
    edit(x);
    LONG modified = 0;
    d->IsModified(&modified);
    // For ResetFlags(0) this is the check that matters: the flags are 0 before and after, so the
    // line in the saved file would look the same without the edit.
    EXPECT_EQ(modified, 1) << expect;
    const fs::path out = Data("e2.ks");
    ASSERT_EQ(d->Save(B(out.string())), S_OK);
    session_->RemoveDataset(d);
    const std::string py = ks_test::Run(Python() + " " + PyDir() + "/templates_reader.py '" + out.string() + "' 2>&1");
    EXPECT_NE(py.find(std::string(expect) + "\n"), std::string::npos) << expect << "\n" << py;
  }
}

// RestoreReport: codes back to objects; a template without a matrix to
// calculate restores; a missing matrix or variable gives its code and no
// report.
TEST_F(Templates, RestoreReport) {
  ComPtr<IKSReportsTemplateSet> s = SetOf(d_);
  ComPtr<IKSReportsTemplate> t = Add(s);
  t->SetReportsParentCode(1);
  t->AddVariablesInfo(1, 1, RF_ROWS);
  t->AddVariablesInfo(2, 1, RF_STAT);
  t->SetStatistic(STAT_COUNT | STAT_SUM);
  t->SetPrecision(1);
  t->SetReportsName(B("Вес по полу"));
  ComPtr<IKSReport> r;
  ASSERT_EQ(t->RestoreReport(r.Put()), S_OK);  // matrix code to calculate 0
  ASSERT_NE(r.Get(), nullptr);
  LONG n = 0;
  r->GetRowVariablesCount(&n);
  EXPECT_EQ(n, 1);
  r->GetStatVariablesCount(&n);
  EXPECT_EQ(n, 1);
  BSTR name = nullptr;
  r->GetReportsName(&name);
  EXPECT_EQ(Text(name), "Вес по полу");
  ASSERT_EQ(r->Calculate(), S_OK);
  r->GetRowCount(&n);
  // One row for each of the two values, 1 and 2, that the fixture stores in the row variable.
  EXPECT_EQ(n, 2);

  ComPtr<IKSReportsTemplate> bad = Add(s);
  bad->SetReportsParentCode(1);
  // Matrix 1 exists but has only variables 1 and 2, so the lookup of code 9 fails.
  bad->AddVariablesInfo(9, 1, RF_ROWS);
  EXPECT_EQ(bad->RestoreReport(r.Put()), KS_S_NOT_FOUND);
  EXPECT_EQ(r.Get(), nullptr);
  ComPtr<IKSReportsTemplate> calc = Add(s);
  calc->SetReportsParentCode(1);
  // The base matrix is valid here; only the matrix to calculate, code 7, is absent. The test
  // accepts any result but S_OK and insists on a null report.
  calc->SetMatrCodeToCalc(7);
  EXPECT_NE(calc->RestoreReport(r.Put()), S_OK);
  EXPECT_EQ(r.Get(), nullptr);
}

// A damaged stream is a format error and leaves the set as it was.
TEST(TemplateStream, DamagedStreamsAreRefused) {
  ComPtr<tessel::CKSReportsTemplateSet> good = MakeObject<tessel::CKSReportsTemplateSet>();
  ComPtr<IKSReportsTemplate> t;
  good->AddReportsTemplate(t.Put());
  t->AddVariablesInfo(1, 1, RF_ROWS);
  t->SetMoveStat(1, 1, MOVE_LAST);
  // From here t points to the second template, and that is the one put into the partition. The
  // partition's stored index is therefore 1.
  good->AddReportsTemplate(t.Put());
  LONG code = 0;
  good->AddReportsPartition(B("p"), &code);
  good->MoveTemplateInPartition(t, code, nullptr);

  auto bytes = [](tessel::CKSReportsTemplateSet* set) {
    ComPtr<IStream> s;
    EXPECT_EQ(CreateMemoryStream(s.Put()), S_OK);
    tessel::CStreamIO out(s, u"templates");
    set->Write(out);
    // Finish comes before the position is taken as the length and before the stream is rewound for
    // reading.
    out.Finish();
    std::string b(static_cast<std::size_t>(out.Position()), '\0');
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    s->Read(b.data(), static_cast<ULONG>(b.size()), &got);
    return b;
  };
  auto read = [](const std::string& b, tessel::CKSReportsTemplateSet* set) -> HRESULT {
    ComPtr<IStream> s;
    CreateMemoryStream(s.Put());
    ULONG put = 0;
    s->Write(b.data(), static_cast<ULONG>(b.size()), &put);
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    // The lambda itself returns nothing but S_OK, so a format error gets out of Read as an
    // exception, which ComMethodEdge turns into the HRESULT compared below.
    return ComMethodEdge([&]() -> HRESULT {
      tessel::CStreamIO in(s, u"templates");
      set->Read(in);
      return S_OK;
    });
  };
  const std::string ok = bytes(good);
  // Takes the bytes by value, so each case damages its own copy and the good stream stays intact
  // for the final check. The four bytes at the offset must lie within the string.
  auto i4 = [](std::string b, std::size_t at, int32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  // Offsets: T at 0, P at 4; the first template's V at 4*9+4 (empty name is
  // a null BSTR of 4 bytes): 0 partition, 4 name, 8..28 six I4, 32 C, 36 V.
  const std::size_t first = 12;
  const std::size_t tail = ok.size() - 4;  // the partition's one index
  struct Case {
    const char* what;
    std::string b;
  };
  // With two templates the valid stored indexes are 0 and 1, so 2 is the first one out of range.
  // The cut removes half of the last integer.
  const std::vector<Case> cases = {
      {"huge template count", i4(ok, 0, 0x7FFFFFFF)},
      {"negative partition count", i4(ok, 4, -1)},
      {"huge variable info count", i4(ok, first + 36, 100000)},
      {"negative context count", i4(ok, first + 32, -3)},
      {"template index out of range", i4(ok, tail, 2)},
      {"negative template index", i4(ok, tail, -1)},
      {"cut short", ok.substr(0, ok.size() - 2)},
  };
  for (const Case& c : cases) {
    ComPtr<tessel::CKSReportsTemplateSet> set = MakeObject<tessel::CKSReportsTemplateSet>();
    ComPtr<IKSReportsTemplate> keep;
    // The set starts with one template while the stream describes two, so a count of 1 after the
    // failed read tells that the old content stayed.
    set->AddReportsTemplate(keep.Put());
    EXPECT_EQ(read(c.b, set), tessel::ks_format::kFormatError) << c.what;
    LONG n = 0;
    set->GetReportsTemplateCount(&n);
    EXPECT_EQ(n, 1) << c.what;
  }
  ComPtr<tessel::CKSReportsTemplateSet> back = MakeObject<tessel::CKSReportsTemplateSet>();
  ASSERT_EQ(read(ok, back), S_OK);
  // Writing the set that was read must give the same bytes again, which also covers fields that no
  // getter is asked for here.
  EXPECT_EQ(bytes(back), ok);
}

}  // namespace
