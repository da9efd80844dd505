// The compound-file side of the workbook backend, behind standard types:
// this header is included next to the ODBC headers, whose type names the
// object layer's headers would clash with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dbx::xls_store {

enum class ReadResult { Ok, NotCompound, NoStream, Failed };

// Reads the whole stream `stream` (a UTF-8 name) of the compound file at
// `path`. On Failed, error holds the reason.
ReadResult ReadStream(const std::string& path, const std::string& stream, std::vector<std::uint8_t>& out,
                      std::string& error);

// Writes a compound file at `path` holding one stream: a new file is written
// beside the target and renamed over it, so that a failure leaves the target
// as it was. False with the reason in error on failure.
bool WriteSingleStream(const std::string& path, const std::string& stream, const std::vector<std::uint8_t>& data,
                       std::string& error);

}  // namespace dbx::xls_store
