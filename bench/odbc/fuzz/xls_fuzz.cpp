// libFuzzer target for the reader of BIFF8 workbook streams. Built by
// build.sh, not by the project build.
//
// The input is the "Workbook" stream (the compound-file layer has a fuzzer
// of its own). A workbook that reads is written again and must read back
// with the same sheets and rows; anything else is a finding.
#include <cstdint>
#include <cstdlib>

#include "backend.h"
#include "xls_workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dbx::xls::Workbook wb;
  try {
    wb = dbx::xls::Workbook::Read(data, size);
  } catch (const dbx::DriverError&) {
    return 0;
  }
  std::vector<std::uint8_t> again = wb.Write();
  dbx::xls::Workbook back = dbx::xls::Workbook::Read(again.data(), again.size());
  if (back.sheets.size() != wb.sheets.size()) std::abort();
  for (std::size_t i = 0; i < wb.sheets.size(); ++i) {
    if (back.sheets[i].sheetName != wb.sheets[i].sheetName) std::abort();
    if (back.sheets[i].RowCount() != wb.sheets[i].RowCount()) std::abort();
    if (back.sheets[i].cells.size() != wb.sheets[i].cells.size()) std::abort();
  }
  return 0;
}
