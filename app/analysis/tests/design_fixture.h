// A small standard register for the table designer's tests: the schema's
// register with a few cards in the real libtessel.so.
#pragma once

#include <utility>
#include <vector>

#include "com/unknown.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/schema.h"

struct SmallRegister {
  ComPtr<IKSSession> session;
  ComPtr<IKSDataset> dataset;

  // The standard register with cards of the given sex (1 man, 2 woman, 0
  // none) and diagnosis year.
  bool build(const std::vector<std::pair<long, long>>& cards) {
    session = ks_client::CreateSession(TESSEL_PATH);
    if (session->AddDataset(ks_client::Bstr(u"Регистр <тест>"), dataset.Put()) != S_OK) return false;
    if (!schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr).empty()) return false;
    if (!schema::DefineComputedIndicators(dataset.Get()).empty()) return false;
    ComPtr<IKSMatrix> m = matrix(1);
    for (auto [sex, year] : cards) {
      if (m->AddNewRecord() != S_OK) return false;
      LONG n = 0;
      m->GetRecordsCount(&n);
      if (sex && variable(1, 9)->SetData(n, ks_client::Long(sex)) != S_OK) return false;
      if (year && variable(1, 17)->SetData(n, ks_client::Long(year)) != S_OK) return false;
    }
    return true;
  }
  ComPtr<IKSMatrix> matrix(LONG code) const {
    ComPtr<IKSMatrix> m;
    dataset->GetMatrix(code, m.Put());
    return m;
  }
  ComPtr<IKSVariable> variable(LONG matrixCode, LONG code) const {
    ComPtr<IKSVariable> v;
    matrix(matrixCode)->GetVariable(code, v.Put());
    return v;
  }
};
