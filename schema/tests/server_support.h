// Support of the schema tests that run against the data server: a session
// with a scratch directory, a synthetic dictionaries dataset, the canonical
// text dump of a register, and small readers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/variant.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/schema.h"
#include "session/session.h"


namespace schema_test {

namespace fs = std::filesystem;

// "matrix:code:detail hr=0x..." lines of the incidents, one per line.
std::string Describe(const schema::Incidents& incidents);

// The canonical listing of a register: matrices with flags and record
// counts, variables with type, name, flags (without the state bits below
// 0x100) and formula, dictionary values with code, text, flags and formula,
// partitions with flags (without the bits of the stored layout), their
// members and attachments, contexts with flags
// (without CMF_RECALCULATE) and formula, and the stored cells of every
// record (computed and back-link cells left out). Texts are UTF-8; characters
// outside ASCII and Cyrillic are written as \u{XXXX}.
std::string DumpRegister(IKSDataset* dataset);

// Territorial texts for the dictionaries dataset.
struct Territories {
  std::vector<std::string> subjects, settlements, districts;
};
Territories SmallTerritories();
Territories GeneratedTerritories(int subjects, int settlements, int districts);

// A session, a scratch directory (also TMPDIR) and dataset helpers.
class SchemaServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  ComPtr<IKSDataset> NewDataset();
  // A dictionaries dataset whose matrix 1 holds variables 13, 14 and 15
  // (single-choice texts) with the given values.
  ComPtr<IKSDataset> MakeHelpers(const Territories& territories);
  // A dataset with the standard register and its computed indicators; the
  // incidents of both steps in *build and *computed (may be null).
  ComPtr<IKSDataset> NewRegister(schema::Incidents* build = nullptr, schema::Incidents* computed = nullptr);
  // Saves `dataset` to `name` in the scratch directory and loads it into a
  // new dataset of another session.
  ComPtr<IKSDataset> SaveAndLoad(IKSDataset* dataset, const std::string& name);
  fs::path Path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
  std::string oldTmp_;
  ComPtr<tessel::CKSSession> session_;
  std::vector<ComPtr<tessel::CKSSession>> others_;  // sessions of loaded copies
};

// Reading helpers; every failure is an EXPECT failure and gives a neutral
// result.
ComPtr<IKSMatrix> Matrix(IKSDataset* dataset, LONG code);
ComPtr<IKSVariable> Variable(IKSMatrix* matrix, LONG code);
ComPtr<IKSVariable> Variable(IKSDataset* dataset, LONG matrix, LONG code);
LONG Records(IKSMatrix* matrix);
LONG Records(IKSDataset* dataset, LONG matrix);
// The code of a dictionary text (UTF-8), 0 when absent.
LONG CodeOf(IKSVariable* variable, const std::string& text);
std::u16string U16(const std::string& utf8);
std::string U8(std::u16string_view text);

// Whether the data server computes (a computed variable "@1 + 1" over a
// fresh matrix reads back 21); the reason when it does not. Tests assert it:
// a server that stops computing is a failure, not a skip.
bool ComputedVariablesWork(IKSDataset* anyDataset, std::string* reason);

}  // namespace schema_test
