/*
 * Follows the progress events of a dataset's Save and Load from the server to a client target and
 * back. RecordingTarget turns every call into a string in one log, and the tests compare that log
 * with the expected order: status, range, then steps, each with its question about aborting. The
 * DatasetEvents tests use a real session and a DatasetEventsConnection, whose lifetime bounds the
 * delivery of events. The DatasetEventsSink tests need no session: they call QueryInterface and
 * Invoke on the sink directly to check how it treats interfaces and arguments.
 */
#include <algorithm>
#include "ks_client/dataset_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_support.h"
#include "ks_client/errors.h"

using ks_client_test::ClientTest;

namespace {

// Records what the sink reports; stops after `abortAfter` steps, or
// disconnects inside step `disconnectAt`.
class RecordingTarget : public ks_client::ProgressTarget {
 public:
  void ShowStatus(LONG flag) override { log.push_back("status " + std::to_string(flag)); }
  void SetRange(LONG count) override { log.push_back("range " + std::to_string(count)); }
  void Step() override {
    log.push_back("step");
    ++steps;
    // The count is raised first, so the default disconnectAt of 0 matches no step. The call comes
    // from inside the event itself, which is the situation under test.
    if (steps == disconnectAt && connection) connection->Disconnect();
  }
  bool AbortRequested() override {
    log.push_back("asked");
    // With abortAfter at 0 the answer is always no. Once the limit is reached the answer stays
    // yes, however often it is asked.
    return abortAfter > 0 && steps >= abortAfter;
  }

  std::vector<std::string> log;
  int steps = 0;
  int abortAfter = 0;
  int disconnectAt = 0;
  // Not owned. It can be set only after the connection is built, because the connection's
  // constructor already needs the target.
  ks_client::DatasetEventsConnection* connection = nullptr;
};

using Log = std::vector<std::string>;

// The result holds its own copy of any string, so the caller must VariantClear it. VariantInit has
// to come first: VariantCopy clears its destination before writing and would otherwise act on
// garbage.
VARIANT Arg(const _variant_t& v) {
  VARIANT r;
  VariantInit(&r);
  VariantCopy(&r, &v);
  return r;
}

}  // namespace

class DatasetEvents : public ClientTest {
 protected:
  // A dataset of two matrices.
  ComPtr<IKSDataset> TwoMatrices() {
    ComPtr<IKSDataset> d = NewDataset();
    AddMatrix(d, 1);
    AddMatrix(d, 2);
    return d;
  }
};

TEST_F(DatasetEvents, SaveAndLoadReachTheTarget) {
  ComPtr<IKSDataset> d = TwoMatrices();
  RecordingTarget target;
  const std::string file = Path("p.ks").string();
  {
    ks_client::DatasetEventsConnection events(d, &target);
    EXPECT_TRUE(events.Connected());
    ASSERT_EQ(d->Save(ks_client::Bstr(file)), S_OK);
    // One step a matrix, two closing ones, then those of the copy into the
    // new file: every step is followed by the question.
    ASSERT_GE(target.log.size(), 2u);
    EXPECT_EQ(target.log[0], "status 2");
    const long steps = std::count(target.log.begin(), target.log.end(), "step");
    EXPECT_GT(steps, 4);
    EXPECT_EQ(target.log[1], "range " + std::to_string(steps));
    EXPECT_EQ(std::count(target.log.begin(), target.log.end(), "asked"), steps);
    // Status and range make 2 entries and each step adds a pair, so 7 steps would give 16. An
    // exact size shows that no other call slipped in.
    EXPECT_EQ(target.log.size(), static_cast<std::size_t>(2 + 2 * steps));
  }
  // Unadvised with the connection: nothing more arrives.
  target.log.clear();
  ASSERT_EQ(d->Save(ks_client::Bstr(file)), S_OK);
  EXPECT_TRUE(target.log.empty());

  // Another dataset loads the file (one session never opens a file twice).
  ASSERT_EQ(session_->RemoveDataset(d), S_OK);
  // Removal from the session leaves the test's own reference in place, so it is dropped here as
  // well.
  d = nullptr;
  ComPtr<IKSDataset> e = NewDataset();
  ks_client::DatasetEventsConnection events(e, &target);
  ASSERT_EQ(e->Load(ks_client::Bstr(file)), S_OK);
  ASSERT_GE(target.log.size(), 2u);
  EXPECT_EQ(target.log[0], "status 1");
  // The range of a load covers the copy of the file and each matrix in
  // parts: every step is followed by the question.
  const long steps = std::count(target.log.begin(), target.log.end(), "step");
  EXPECT_EQ(target.log[1], "range " + std::to_string(steps));
  EXPECT_EQ(std::count(target.log.begin(), target.log.end(), "asked"), steps);
}

TEST_F(DatasetEvents, TheTargetStopsTheOperation) {
  ComPtr<IKSDataset> d = TwoMatrices();
  RecordingTarget target;
  // The question after the first step is already answered with yes, so Save must end with one step
  // counted, report the abort and leave no file behind.
  target.abortAfter = 1;
  ks_client::DatasetEventsConnection events(d, &target);
  EXPECT_EQ(d->Save(ks_client::Bstr(Path("a.ks").string())), KS_E_ABORTED);
  EXPECT_FALSE(ks_client_test::fs::exists(Path("a.ks")));
  EXPECT_EQ(target.steps, 1);
}

TEST_F(DatasetEvents, DisconnectInsideAnEventEndsTheEvents) {
  ComPtr<IKSDataset> d = TwoMatrices();
  RecordingTarget target;
  ks_client::DatasetEventsConnection events(d, &target);
  target.connection = &events;
  target.disconnectAt = 2;
  // Disconnecting is not aborting: the save runs to its end and succeeds without a listener.
  EXPECT_EQ(d->Save(ks_client::Bstr(Path("b.ks").string())), S_OK);
  EXPECT_FALSE(events.Connected());
  // The five entries are status, range, step, asked, step. The connection ends inside the second
  // step, so the question that would follow it is not put.
  ASSERT_EQ(target.log.size(), 5u);
  EXPECT_EQ(target.log[0], "status 2");
  EXPECT_TRUE(target.log[1].rfind("range ", 0) == 0);
  EXPECT_EQ(Log(target.log.begin() + 2, target.log.end()), (Log{"step", "asked", "step"}));
  events.Disconnect();  // a second time is harmless
}

TEST_F(DatasetEvents, RefusesNullArguments) {
  RecordingTarget target;
  ComPtr<IKSDataset> d = NewDataset();
  // Each pair leaves out one argument, so both null checks of the constructor are reached
  // separately.
  for (auto [dataset, t] : {std::pair<IKSDataset*, ks_client::ProgressTarget*>{nullptr, &target}, {d.Get(), nullptr}}) {
    try {
      ks_client::DatasetEventsConnection events(dataset, t);
      ADD_FAILURE() << "connected";
    } catch (const ks_client::ServerError& e) {
      EXPECT_EQ(e.Error(), E_POINTER);
    }
  }
}

TEST(DatasetEventsSink, AnswersOnlyForItsEventInterface) {
  ComPtr<ks_client::DatasetEventsSink> sink = MakeObject<ks_client::DatasetEventsSink>();
  void* p = nullptr;
  EXPECT_EQ(sink->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(sink->QueryInterface(IID_IConnectionPoint, &p), E_NOINTERFACE);
  EXPECT_EQ(sink->QueryInterface(DIID__IKSDatasetEvents, &p), S_OK);
  // The void pointer must equal the sink's IDispatch base exactly, since a caller will use it for
  // Invoke. Each successful query adds a reference, hence the Release after it.
  ASSERT_EQ(p, static_cast<IDispatch*>(sink.Get()));
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(sink->QueryInterface(IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(sink->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(DatasetEventsSink, ArgumentsAreConvertedOrRefused) {
  ComPtr<ks_client::DatasetEventsSink> sink = MakeObject<ks_client::DatasetEventsSink>();
  RecordingTarget target;
  // Numbers may arrive as long, double or text and are converted to LONG. 1e12 lies beyond the
  // LONG limit of 2147483647 and gives an overflow, text without a number gives a type mismatch,
  // and an unknown dispid succeeds without reaching the target.
  const struct {
    DISPID dispid;
    _variant_t arg;
    HRESULT hr;
    const char* logged;  // null: the target is not called
  } cases[] = {
      {DISPID_StepsCount, ks_client::Long(100000), S_OK, "range 100000"},
      {DISPID_StepsCount, ks_client::Text(u"12"), S_OK, "range 12"},
      {DISPID_StepsCount, ks_client::Double(3.0), S_OK, "range 3"},
      {DISPID_ProcessFlag, ks_client::Text(u"16"), S_OK, "status 16"},
      {DISPID_StepsCount, ks_client::Text(u"двенадцать"), DISP_E_TYPEMISMATCH, nullptr},
      {DISPID_ProcessFlag, ks_client::Double(1e12), DISP_E_OVERFLOW, nullptr},
      {77, ks_client::Long(1), S_OK, nullptr},
  };
  for (const auto& c : cases) {
    sink->Attach(&target, nullptr);
    target.log.clear();
    VARIANT arg = Arg(c.arg);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    EXPECT_EQ(sink->Invoke(c.dispid, &params, nullptr), c.hr) << c.logged;
    EXPECT_EQ(target.log, c.logged ? Log{c.logged} : Log{});
    VariantClear(&arg);
  }
  // An empty argument list and a missing DISPPARAMS are both answered as a wrong argument count.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(sink->Invoke(DISPID_StepsCount, &none, nullptr), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(sink->Invoke(DISPID_ProcessFlag, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
  // Without a dataset a step is shown and nothing is aborted; detached,
  // nothing is shown.
  target.log.clear();
  // The sink is still attached to the target from the last round of the loop. The log gets no
  // "asked", because no dataset was attached with it.
  EXPECT_EQ(sink->Invoke(DISPID_StepOver, &none, nullptr), S_OK);
  EXPECT_EQ(target.log, (Log{"step"}));
  sink->Detach();
  EXPECT_EQ(sink->Invoke(DISPID_StepOver, &none, nullptr), S_OK);
  EXPECT_EQ(target.log, (Log{"step"}));
}
