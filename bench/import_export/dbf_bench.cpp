// Speed of the dBase III export (run by hand):
//
//   build/bin/dbf_export_bench [cards=100000] [folder=/tmp]
//
// Fills a standard register with generated cards (names, birth date, two
// card indicators, one yearly record with one tablet), exports the card
// table and the tablets section, then times dbfread reading both tables back
// (the export should take at most twice as long). Prints the times and the
// peak memory of the process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/oledate.h"
#include "import_export/dbf_export.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "schema/schema.h"

namespace {

using namespace RegisterCodes;

// Aborted always answers false, so the export is never cut short and its time covers the whole
// job. Messages go to stderr, which leaves stdout with the result line alone.
struct QuietHost : import_export::DbfExportHost {
  void Status(const std::u16string&) override {}
  void StatusAborted() override {}
  void SetRange(int, int) override {}
  void Step() override {}
  bool Aborted() override { return false; }
  void ShowMessage(const std::u16string& t) override { std::fprintf(stderr, "message: %s\n", ks_client::Utf8(t).c_str()); }
};

// The steady clock is not moved by changes to the system time, so a span cannot come out negative.
double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The matrix must already exist in the dataset, because m is used without a check. The returned
// pointer holds its own reference and outlives m.
ComPtr<IKSVariable> Var(IKSDataset* d, com::LONG matrix, com::LONG code) {
  ComPtr<IKSMatrix> m;
  ComPtr<IKSVariable> v;
  d->GetMatrix(matrix, m.Put());
  m->GetVariable(code, v.Put());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const long cards = argc > 1 ? std::atol(argv[1]) : 100000;
  const std::string folder = std::string(argc > 2 ? argv[2] : "/tmp") + "/";
  ComPtr<IKSSession> session = ks_client::CreateSession();
  ComPtr<IKSDataset> d;
  session->AddDataset(nullptr, d.Put());
  schema::BuildStandardSchema(d.Get(), nullptr, nullptr);
  // The reading command below opens files whose names begin with "dbf_bench_", so change this name
  // and that command together.
  d->SetName(ks_client::Bstr(std::string_view("dbf_bench.ks")));

  auto t0 = std::chrono::steady_clock::now();
  ComPtr<IKSMatrix> m1, m2, m14;
  d->GetMatrix(MATRIX_PATIENTS, m1.Put());
  d->GetMatrix(MATRIX_DYNAMICS, m2.Put());
  d->GetMatrix(MATRIX_TABLETS, m14.Put());
  // Looked up once here, so the loop pays for writing cells and not for finding variables.
  ComPtr<IKSVariable> surname = Var(d.Get(), 1, PAT_SURNAME), name = Var(d.Get(), 1, PAT_FIRST_NAME),
                      patronymic = Var(d.Get(), 1, PAT_PATRONYMIC), birth = Var(d.Get(), 1, PAT_BIRTH_DATE),
                      okpo = Var(d.Get(), 1, PAT_INSTITUTION_OKPO), number = Var(d.Get(), 1, PAT_REGISTER_NUMBER),
                      link = Var(d.Get(), 1, PAT_DYNAMICS), tablets = Var(d.Get(), 2, DYN_TABLETS);
  // i doubles as the record number, which relies on the matrix starting empty and on records
  // counting from 1.
  for (long i = 1; i <= cards; ++i) {
    m1->AddNewRecord();
    surname->SetDataByValue(i, ks_client::Text("Фамилия" + std::to_string(i % 700)));
    name->SetDataByValue(i, ks_client::Text("Имя" + std::to_string(i % 90)));
    patronymic->SetDataByValue(i, ks_client::Text("Отчество" + std::to_string(i % 80)));
    com::DATE date = 0;
    // Days stop at 28, so every month accepts them. Card 100 gets year 1980, month 5, day 17.
    DateFromParts(DateParts{1940 + static_cast<int>(i % 60), 1 + static_cast<int>(i % 12), 1 + static_cast<int>(i % 28)},
                  &date);
    birth->SetData(i, ks_client::Date(date));
    okpo->SetData(i, ks_client::Long(static_cast<com::LONG>(10000000 + i)));
    number->SetData(i, ks_client::Text("№" + std::to_string(i)));
    ComPtr<IKSRecord> year;
    m2->CreateRecord(year.Put());
    year->SetData(DYN_YEAR, ks_client::Long(2020));
    link->SetVectorRecord(i, year.Get());
    // Reads back the number of the yearly record just linked to the card; the tablet below is
    // attached to that row, so this must follow SetVectorRecord.
    _variant_t yi;
    link->GetDataByIndex(i, 1, &yi);
    ComPtr<IKSRecord> tablet;
    m14->CreateRecord(tablet.Put());
    tablet->SetData(1, ks_client::Date(date));
    // Doses run from -20.0 to 79.9 in tenths, so negative and fractional numbers are exported too:
    // card 155 gets -4.5.
    tablet->SetData(DRUG_DOSE, ks_client::Double(static_cast<double>(i % 1000) / 10.0 - 20.0));
    tablets->SetVectorRecord(yi.lVal, tablet.Get());
  }
  const double fillTime = Seconds(t0);

  QuietHost host;
  auto t1 = std::chrono::steady_clock::now();
  // A fixed date keeps the export's input the same from run to run.
  const auto result = import_export::ExportDbf(d.Get(), {okpo.Get(), number.Get(), tablets.Get()}, folder, host,
                                               DateParts{2026, 12, 14});
  const double exportTime = Seconds(t1);
  if (result != import_export::DbfExportResult::Exported) {
    std::fprintf(stderr, "export failed\n");
    return 1;
  }
  auto t2 = std::chrono::steady_clock::now();
  // The line break inside the quotes is needed, as Python allows no "for" statement after a
  // semicolon. Single quotes hold together the file names with spaces. Counting the rows makes
  // dbfread go through every record.
  const std::string cmd = "/usr/bin/python3 -c \"import sys; from dbfread import DBF\n"
                          "for p in sys.argv[1:]: sum(1 for _ in DBF(p, encoding='cp866'))\" '" + folder +
                          "dbf_bench_Общие сведения.dbf' '" + folder + "dbf_bench_Сахароснижающие таблетки.dbf'";
  if (std::system(cmd.c_str()) != 0) return 1;
  // Includes starting the shell and the Python interpreter, which weighs more when there are few
  // cards.
  const double readTime = Seconds(t2);
  rusage ru{};
  // RUSAGE_SELF leaves out the Python child. The peak covers the fill as well as the export, and
  // Linux gives it in kilobytes.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("cards %ld: fill %.2f s, export %.2f s, dbfread %.2f s (ratio %.2f), peak %ld MB\n", cards, fillTime,
              exportTime, readTime, exportTime / readTime, ru.ru_maxrss / 1024);
  return 0;
}
