// libFuzzer target for the ".ksd" reader: the input becomes the root streams
// of a file (tree_input.h), which is opened and every variable the conversion
// reads is read, and every cell value taken in both forms. A crash, a
// sanitizer report, a hang or an allocation beyond the limit is a finding;
// KsdFormatError is the expected answer to damage. Built by build.sh.
#include "import_export/ksd_reader.h"
#include "tree_input.h"

using namespace import_export;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = fuzz_tree::TempPath("ksd_fuzz");
  static const std::vector<std::u16string> names = {
      u"$matrices",     u"$m1$dictionary", u"$m1$v1$values", u"$m1$v1$ch0",   u"$m1$v1$ch1",
      u"$m1$v27$values", u"$m1$v27$ch0",   u"$m5$dictionary", u"$m5$v2$values", u"$m5$v2$ch0",
      u"$m1$v45$values", u"$m1$v45$ch0",   u"$m10$dictionary", u"$m10$v2$ch0", u"$m10$v2$values"};
  if (!fuzz_tree::Build(file, data, size, names)) return 0;
  try {
    KsdFile f;
    if (FAILED(f.Open(file))) return 0;
    KsdVariable var;
    const std::pair<long, long> reads[] = {{1, 1}, {1, 27}, {1, 45}, {5, 2}, {10, 2}, {1, 0}, {1, 56}};
    for (auto [m, c] : reads) {
      ReadKsdVariable(f, m, c, var, nullptr);
      for (long r = 0; r <= static_cast<long>(var.cells.size()) + 1; ++r) {
        _variant_t a, b;
        var.GetCellValue(r, &a, true);
        var.GetCellValue(r, &b, false);
        var.GetCellCount(r);
      }
    }
  } catch (const KsdFormatError&) {
  }
  return 0;
}
