// The compound-file side of the workbook backend, behind standard types:
// this header is included next to the ODBC headers, whose type names the
// object layer's headers would clash with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dbx::xls_store {

enum class ReadResult { Ok, NotCompound, NoStream, Failed, Stopped };

constexpr std::size_t kBytesPerStep = std::size_t(1) << 20;

// Reads the stream `stream` (a UTF-8 name) of the compound file at `path`:
// the whole of it, or its first `limit` bytes. On Failed, error holds the
// reason. `goOn` (when given) is asked before every kBytesPerStep bytes;
// false stops the read (Stopped).
ReadResult ReadStream(const std::string& path, const std::string& stream, std::vector<std::uint8_t>& out,
                      std::string& error, const std::function<bool()>& goOn = {},
                      std::size_t limit = static_cast<std::size_t>(-1));

// Writes a compound file at `path` holding one stream: a new file is written
// beside the target and renamed over it, so that a failure leaves the target
// as it was. False with the reason in error on failure. `goOn` (when given)
// is asked before every kBytesPerStep bytes of the stream and once before
// the rename; false stops the write (the file beside the target removed),
// *stopped then set.
bool WriteSingleStream(const std::string& path, const std::string& stream, const std::vector<std::uint8_t>& data,
                       std::string& error, const std::function<bool()>& goOn = {}, bool* stopped = nullptr);

}  // namespace dbx::xls_store
