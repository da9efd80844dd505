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

// A file prepared by the caller: the new file of a replacement of the
// caller's own target (named as files::TempPathBeside names such files),
// which a descriptor of this process holds under an exclusive lock
// (files::ReplacementFile) until the caller puts it in place. Such a file
// is read through a copy in memory (the storage layer's lock would meet the
// caller's) and written in place; the caller flushes and renames it.

// Reads the stream `stream` (a UTF-8 name) of the compound file at `path`:
// the whole of it, or its first `limit` bytes. On Failed, error holds the
// reason. `goOn` (when given) is asked before every kBytesPerStep bytes (of
// the copy of a prepared file as well); false stops the read (Stopped).
ReadResult ReadStream(const std::string& path, const std::string& stream, std::vector<std::uint8_t>& out,
                      std::string& error, const std::function<bool()>& goOn = {},
                      std::size_t limit = static_cast<std::size_t>(-1));

// Writes a compound file at `path` holding one stream. The file is made in
// memory first; a prepared file (see above) then gets it in place. Any
// other path is replaced whole (files::ReplacementFile): its links are
// followed (the file they name is replaced, the links stay), a folder or a
// file that is no regular file or may not be written is refused before
// anything is made, dead leftovers of earlier writes beside it are removed,
// and the new file beside it stays locked until it is renamed over it; a
// folder flush that fails after the rename leaves the workbook written (not
// yet confirmed on the disk), which is no failure. A failure leaves the
// target as it was (but for a prepared file whose own write failed half
// way: its caller discards it). False with the reason in error on failure.
// `goOn` (when given) is asked before every kBytesPerStep bytes of the
// stream and once before the workbook goes into its file; false stops the
// write (the target as it was, a new file beside it removed), *stopped then
// set.
bool WriteSingleStream(const std::string& path, const std::string& stream, const std::vector<std::uint8_t>& data,
                       std::string& error, const std::function<bool()>& goOn = {}, bool* stopped = nullptr);

}  // namespace dbx::xls_store
