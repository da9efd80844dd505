// A standard register built by the schema in a fresh session, for the tests
// of the indicator trees and forms and of the views above them (card entry,
// analysis, exchange).
#pragma once

#include <QProcess>
#include <QString>
#include <QtTest>

#include "com/bstr.h"
#include "com/unknown.h"
#include "ks_client/session.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_partition.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/schema.h"

// The independent reader's account of a register file (olefile and the
// layout of its streams): one "key=value" line per field.
inline QString ReadRegister(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KS_READER), path});
  p.waitForFinished(60000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

inline QString ReaderLine(const QString& dump, const QString& key) {
  for (const QString& line : dump.split(QLatin1Char('\n')))
    if (line.startsWith(key + QLatin1Char('='))) return line.mid(key.size() + 1);
  return {};
}

struct StandardRegister {
  ComPtr<IKSSession> session;
  ComPtr<IKSDataset> dataset;

  bool build() {
    session = ks_client::CreateSession(TESSEL_PATH);
    if (session->AddDataset(nullptr, dataset.Put()) != S_OK) return false;
    if (!schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr).empty()) return false;
    return schema::DefineComputedIndicators(dataset.Get()).empty();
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
  void drop() {
    if (session && dataset) session->RemoveDataset(dataset.Get());
    dataset.Reset();
  }
};

// The register the indicator editing tests work on, saved at path: the
// standard one with one card (so that retyping meets the rules for data) and
// an own many-choice dictionary "Запертый" (code 150, in the partition of
// additional indicators) that the server refuses to remove.
inline bool SaveEditingRegister(const QString& path) {
  StandardRegister reg;
  if (!reg.build() || reg.matrix(1)->AddNewRecord() != S_OK) return false;
  ComPtr<IKSMatrix> cards = reg.matrix(1);
  com::LONG code = 150;
  ComPtr<IKSVariable> locked;
  ComPtr<IKSPartition> additional;
  bool ok = cards->AddVariable(&code, VT_SELECT | VT_MULTI_DATA | VT_STRING, ks_client::Bstr(u"Запертый"),
                               locked.Put()) == S_OK &&
            locked->SetFlags(VF_LOCK_REMOVE) == S_OK && cards->GetPartition(7, additional.Put()) == S_OK &&
            additional->AddVariable(150) == S_OK &&
            reg.dataset->Save(ks_client::Bstr(path.toStdString())) == S_OK;
  reg.drop();
  return ok;
}
