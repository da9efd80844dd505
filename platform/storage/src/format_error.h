// A compound file that cannot be read as one: the result code
// (STG_E_INVALIDHEADER for the fixed header fields, STG_E_DOCFILECORRUPT for
// tables, chains and directory, STG_E_FILEALREADYEXISTS for a file that is
// not a compound file at all) with a text that says where the fault was
// found: the file, the structure (header field, sector chain of a stream,
// directory entry), the sector and the file offset.
//
// It travels like any _com_error and is caught at the interface edge, which
// returns its code; what() and Detail() give the text.
#pragma once

#include <cstdint>
#include <string>

#include "com/com_error.h"

namespace cfb {

class FormatError : public _com_error {
 public:
  FormatError(HRESULT hr, std::string detail, const char* file, int line)
      : _com_error(hr, file, line), detail_(std::move(detail)) {}
  const char* what() const noexcept override { return detail_.c_str(); }
  const std::string& Detail() const { return detail_; }

 private:
  std::string detail_;
};

// "offset 0x1A00 (6656)": a file offset as the texts give it.
std::string OffsetText(std::uint64_t offset);

}  // namespace cfb

// Throws a cfb::FormatError that records where it was raised.
#define CFB_FORMAT_ERROR(hr, detail) throw ::cfb::FormatError((hr), (detail), __FILE__, __LINE__)
