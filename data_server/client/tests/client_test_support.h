// Shared pieces of the client library tests: a session made through the
// built libtessel.so and a private temporary directory per test, so that the
// server's work copies never meet those of another test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"

namespace ks_client_test {

namespace fs = std::filesystem;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("ks_client_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    session_ = ks_client::CreateSession(TESSEL_PATH);
  }
  void TearDown() override {
    session_ = nullptr;
    if (oldTmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ComPtr<IKSDataset> NewDataset() {
    ComPtr<IKSDataset> d;
    EXPECT_EQ(session_->AddDataset(nullptr, d.Put()), S_OK);
    return d;
  }
  ComPtr<IKSMatrix> AddMatrix(IKSDataset* d, LONG code) {
    ComPtr<IKSMatrix> m;
    EXPECT_EQ(d->AddMatrix(&code, nullptr, m.Put()), S_OK);
    return m;
  }
  ComPtr<IKSVariable> AddVariable(IKSMatrix* m, LONG code, LONG type) {
    ComPtr<IKSVariable> v;
    EXPECT_EQ(m->AddVariable(&code, type, nullptr, v.Put()), S_OK);
    return v;
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
  std::string oldTmp_;
  ComPtr<IKSSession> session_;
};

}  // namespace ks_client_test
