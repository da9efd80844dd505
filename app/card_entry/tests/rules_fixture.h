// A standard register built by the schema in a fresh session of the real
// libtessel.so, with helpers to make cards and yearly records.
#pragma once

#include <QString>
#include <QtTest>

#include "com/unknown.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "schema/schema.h"

struct CardRegister {
  ComPtr<IKSSession> session;
  ComPtr<IKSDataset> dataset;

  bool build() {
    session = ks_client::CreateSession(TESSEL_PATH);
    if (session->AddDataset(nullptr, dataset.Put()) != S_OK) return false;
    return schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr).empty();
  }
  ~CardRegister() { drop(); }
  void drop() {
    if (session && dataset) session->RemoveDataset(dataset.Get());
    dataset.Reset();
  }
  ComPtr<IKSMatrix> matrix(com::LONG code) const {
    ComPtr<IKSMatrix> m;
    dataset->GetMatrix(code, m.Put());
    return m;
  }
  ComPtr<IKSVariable> variable(com::LONG matrixCode, com::LONG code) const {
    ComPtr<IKSVariable> v;
    matrix(matrixCode)->GetVariable(code, v.Put());
    return v;
  }
  // A new card; its index.
  long addCard() {
    ComPtr<IKSMatrix> m = matrix(RegisterCodes::MATRIX_PATIENTS);
    m->AddNewRecord();
    com::LONG n = 0;
    m->GetRecordsCount(&n);
    return n;
  }
  // Indicator `code` of card `record` := text (by dictionary value).
  bool set(long record, com::LONG code, const char* text) {
    return variable(RegisterCodes::MATRIX_PATIENTS, code)->SetDataByValue(record, ks_client::Text(text)) == S_OK;
  }
  bool setLong(long record, com::LONG code, long value) {
    return variable(RegisterCodes::MATRIX_PATIENTS, code)->SetData(record, ks_client::Long(value)) == S_OK;
  }
  // A yearly record of the card with this observation year.
  bool addYear(long record, long year) {
    ComPtr<IKSVariable> link = variable(RegisterCodes::MATRIX_PATIENTS, RegisterCodes::PAT_DYNAMICS);
    ComPtr<IKSMatrix> yearly;
    link->GetVectorMatrix(yearly.Put());
    ComPtr<IKSRecord> r;
    if (yearly->CreateRecord(r.Put()) != S_OK) return false;
    r->SetData(RegisterCodes::DYN_YEAR, ks_client::Long(year));
    return link->SetVectorRecord(record, r.Get()) == S_OK;
  }
};
