// libFuzzer target for the 4.0-format reader: the input becomes the streams
// of one or two matrices (tree_input.h), and the file is loaded. FormatError
// is the expected answer to damage; a crash, a sanitizer report, a hang or
// an allocation beyond the limit is a finding. Built by build.sh.
#include "pernix40.h"
#include "tree_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = fuzz_tree::TempPath("p40_fuzz");
  static const std::vector<std::u16string> names = {
      u"Matrixes/A/Data",
      u"Matrixes/A/Variables/a/Data",
      u"Matrixes/A/Variables/a/Values/Values",
      u"Matrixes/A/Variables/a/Cells/Cells",
      u"Matrixes/A/Variables/b/Data",
      u"Matrixes/A/Variables/b/Values/Values",
      u"Matrixes/A/Variables/b/Cells/Cells",
      u"Matrixes/B/Data",
      u"Matrixes/B/Variables/a/Data",
      u"Matrixes/B/Variables/a/Values/Values",
      u"Matrixes/B/Variables/a/Cells/Cells",
      u"Contents"};
  if (!fuzz_tree::Build(file, data, size, names)) return 0;
  try {
    pernix40::Document doc = pernix40::Load(file);
    (void)doc;
  } catch (const pernix40::FormatError&) {
  }
  return 0;
}
