// Shared helpers of the data server tests: a scratch directory per test
// (also the private temporary directory, so that work copies of different
// tests never meet), BSTR and VARIANT shorthands, file bytes, a sink of the
// dataset events, and running the Python checkers of tests/py with Debian's
// python.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/class_registry.h"
#include "com/dispatch.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "dataset/dataset.h"
#include "files/failure_points.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_events.h"
#include "ks_interfaces/ks_interfaces.h"
#include "session/class_table.h"
#include "session/session.h"
#include "text/text.h"

namespace ks_test {

namespace fs = std::filesystem;

// Short names for the client library's arguments: a BSTR made from UTF-8,
// alive until the end of the full expression; VT_I4, VT_R8 and VT_BSTR
// values.
inline ks_client::BstrArg B(std::string_view utf8) { return ks_client::Bstr(utf8); }
inline _variant_t L(LONG v) { return ks_client::Long(v); }
inline _variant_t D(double v) { return ks_client::Double(v); }
inline _variant_t S(std::string_view utf8) { return ks_client::Text(utf8); }

inline std::string ReadBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string Utf8(BSTR b) { return ks_client::Utf8(b); }

// The array form of a cell: a one-dimensional SAFEARRAY of VARIANTs.
inline _variant_t Array(std::initializer_list<LONG> items) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  LONG i = 0;
  for (LONG x : items) {
    _variant_t e(x);
    SafeArrayPutElement(psa, &i, &e);
    ++i;
  }
  _variant_t r;
  r.vt = VT_ARRAY;
  r.parray = psa;
  return r;
}

// The array form of a list of longs (empty: an array of no elements).
inline _variant_t Array(const std::vector<LONG>& items) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    _variant_t e(items[static_cast<std::size_t>(i)]);
    SafeArrayPutElement(psa, &i, &e);
  }
  _variant_t r;
  r.vt = VT_ARRAY;
  r.parray = psa;
  return r;
}

inline _variant_t Array(std::initializer_list<_variant_t> items) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  LONG i = 0;
  for (const _variant_t& x : items) {
    SafeArrayPutElement(psa, &i, const_cast<_variant_t*>(&x));
    ++i;
  }
  _variant_t r;
  r.vt = VT_ARRAY;
  r.parray = psa;
  return r;
}

// A cell as text: "-" when empty, "[a b]" for the array form.
inline std::string AsText(const VARIANT& x) {
  if (x.vt == VT_EMPTY) return "-";
  if (x.vt == VT_ARRAY) {
    std::string s = "[";
    for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(x.parray)); ++i) {
      _variant_t e;
      SafeArrayGetElement(x.parray, &i, &e);
      s += (i ? " " : "") + AsText(e);
    }
    return s + "]";
  }
  _variant_t t;
  VariantChangeType(&t, &x, 0, VT_BSTR);
  return Utf8(t.bstrVal);
}

// A sink of a dataset's progress events (_IKSDatasetEvents). It records
// what arrives and can act at a chosen point:
//   log: "flag <PROCESS_FLAG>", "count <steps>" and "step", in order;
//   flags, announced (the StepsCount values added up), steps (StepOver);
//   abortAtStep: AbortProcess on `dataset` at StepOver number n (1-based,
//     counted by `steps`); abortAtEvent: the same at event number n of the
//     log; 0 for never;
//   atNextStep: called once, at the next StepOver (it may set itself again).
class EventSink : public ComObject<EventSink, IDispatch> {
 public:
  HRESULT Invoke(DISPID id, const DISPPARAMS* params, VARIANT*) override {
    switch (id) {
      case DISPID_ProcessFlag:
        flags.push_back(Argument(id, params));
        log.push_back("flag " + std::to_string(flags.back()));
        break;
      case DISPID_StepsCount: {
        const LONG count = Argument(id, params);
        announced += count;
        log.push_back("count " + std::to_string(count));
        break;
      }
      case DISPID_StepOver:
        ++steps;
        log.push_back("step");
        break;
      default:
        ADD_FAILURE() << "unknown dataset event " << id;
        return S_OK;
    }
    if (dataset && ((abortAtEvent && log.size() == abortAtEvent) ||
                    (id == DISPID_StepOver && abortAtStep && steps == abortAtStep)))
      dataset->AbortProcess();
    if (id == DISPID_StepOver && atNextStep) {
      auto f = std::move(atNextStep);
      atNextStep = nullptr;
      f();
    }
    return S_OK;
  }
  // The operations started, all of them or those of one PROCESS_FLAG.
  int Runs(LONG flag = -1) const {
    return static_cast<int>(std::count_if(flags.begin(), flags.end(), [&](LONG f) { return flag == -1 || f == flag; }));
  }

  std::vector<std::string> log;
  std::vector<LONG> flags;
  LONG announced = 0;
  LONG steps = 0;
  LONG abortAtStep = 0;
  std::size_t abortAtEvent = 0;
  std::function<void()> atNextStep;
  IKSDataset* dataset = nullptr;  // borrowed

 protected:
  void* QueryExtraInterface(REFIID riid) override {
    return riid == DIID__IKSDatasetEvents ? static_cast<IDispatch*>(this) : nullptr;
  }

 private:
  // The one VT_I4 argument of ProcessFlag and StepsCount.
  static LONG Argument(DISPID id, const DISPPARAMS* params) {
    if (!params || params->cArgs != 1 || !params->rgvarg || params->rgvarg[0].vt != VT_I4) {
      ADD_FAILURE() << "dataset event " << id << " without its one VT_I4 argument";
      return -1;
    }
    return params->rgvarg[0].lVal;
  }
};

// Advises a new EventSink on the dataset's events; it aborts that dataset.
inline ComPtr<EventSink> Listen(IKSDataset* d, DWORD* cookie = nullptr) {
  ComPtr<EventSink> sink = MakeObject<EventSink>();
  sink->dataset = d;
  ComPtr<IConnectionPointContainer> container;
  EXPECT_EQ(d->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
  ComPtr<IConnectionPoint> point;
  if (container) {
    EXPECT_EQ(container->FindConnectionPoint(DIID__IKSDatasetEvents, point.Put()), S_OK);
  }
  DWORD c = 0;
  if (point) {
    EXPECT_EQ(point->Advise(sink->GetUnknown(), &c), S_OK);
  }
  if (cookie) *cookie = c;
  return sink;
}

// Unadvises the sink of Listen's cookie.
inline void Unlisten(IKSDataset* d, DWORD cookie) {
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(d->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID__IKSDatasetEvents, point.Put()), S_OK);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// Runs a command; its standard output, and the exit status in *status.
inline std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

inline std::string Python() {
  const char* p = std::getenv("SYSTEM_PYTHON3");
  return (p && *p) ? p : "/usr/bin/python3";
}

inline std::string PyDir() { return KS_PY_DIR; }

// The "key=value" lines of the independent reader for a register file.
inline std::map<std::string, std::string> ReadWithPython(const fs::path& file, int* status = nullptr) {
  std::string out = Run(Python() + " " + PyDir() + "/ks_reader.py '" + file.string() + "' 2>&1", status);
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  m["__raw__"] = out;
  return m;
}

// Builds a fixture register with the byte-by-byte builder of tests/py.
inline void MakeFixture(const std::string& name, const fs::path& out) {
  int status = 0;
  std::string log = Run(Python() + " " + PyDir() + "/make_fixture.py " + name + " '" + out.string() + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << log;
  ASSERT_TRUE(fs::exists(out)) << log;
}

// A test with its own scratch directory, used as the private temporary
// directory too (TMPDIR), and a session.
class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterised tests carry "/" in their names: one folder per test, so
    // that TearDown removes all of it.
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("tessel_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "data");
    dir_ = fs::canonical(dir_);
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    session_ = MakeObject<tessel::CKSSession>();
  }
  void TearDown() override {
    session_ = nullptr;
    files::failure_points::DisarmAll();
    if (oldTmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    std::error_code ec;
    fs::permissions(dir_ / "data", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  ComPtr<IKSDataset> NewDataset() {
    ComPtr<IKSDataset> d;
    EXPECT_EQ(session_->AddDataset(nullptr, d.Put()), S_OK);
    return d;
  }
  fs::path Data(const std::string& name) const { return dir_ / "data" / name; }
  // The work copies in the private directory.
  std::vector<fs::path> WorkFiles() const {
    std::vector<fs::path> r;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "tmp")) r.push_back(e.path());
    return r;
  }

  fs::path dir_;
  std::string oldTmp_;
  ComPtr<tessel::CKSSession> session_;
};

}  // namespace ks_test

namespace ks_test {
// The bytes of one stream of a register file, in hex, read by olefile.
inline std::string StreamHex(const fs::path& file, const std::string& stream) {
  std::string out = Run(Python() + " " + PyDir() + "/ks_reader.py --hex '" + file.string() + "' " + stream + " 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
}  // namespace ks_test
