#include "backend.h"

namespace dbx {

std::unique_ptr<Connection> OpenWorkbook(const std::string& path) {
  throw DriverError("HYC00", "workbooks are not supported yet: " + path);
}

}  // namespace dbx
