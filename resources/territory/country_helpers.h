// Builds the country-wide dictionaries dataset from the territory and packing
// CSV files kept in resources/territory.
#pragma once

#include <string>
#include <vector>

#include "com/unknown.h"
#include "ks_interfaces/ks_interfaces.h"

namespace territory {

// One row of a CSV file, fields unquoted ("" inside quotes is one quote).
using CsvRow = std::vector<std::string>;
// Reads a UTF-8 CSV file with a header line; the rows after the header.
// Throws std::runtime_error when the file cannot be read or a row is broken.
std::vector<CsvRow> ReadCsv(const std::string& path, std::size_t fields);

// Fills an empty dataset: matrix 1 with the territory rows of
// okato_detail.csv (subject by subject, the subject's own row first),
// matrices 14 and 15 with the packing records of packings.csv. Throws a
// _com_error (ks_client::ServerError) on a failed server call and
// std::runtime_error on bad input.
void FillCountryHelpers(IKSDataset* dataset, const std::string& okatoCsv, const std::string& packingsCsv);

// Builds the dataset in a new session and saves it to `outPath`.
void BuildCountryHelpers(const std::string& okatoCsv, const std::string& packingsCsv, const std::string& outPath);

}  // namespace territory
