// make_helpers OKATO_CSV PACKINGS_CSV OUT.ks: builds the country-wide
// dictionaries dataset at build time.
#include <cstdio>
#include <exception>

#include "country_helpers.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_helpers okato_detail.csv packings.csv out.ks\n");
    return 2;
  }
  try {
    territory::BuildCountryHelpers(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_helpers: %s\n", e.what());
    return 1;
  }
  return 0;
}
