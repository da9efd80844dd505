// The ODBC table import: every table of a folder of dBase, Paradox or FoxPro
// tables becomes a matrix (named "[table]", or "[owner].[table]"), every
// column of a supported SQL type a variable (code = column position from 1)
// and, with data, every row a record. Sorrel (libsorrel.so) is loaded beside
// this library and its RQ_ exports bound by name when they are used.
//
// Threading: an importer serves one import on the caller's thread.
#pragma once

#include <functional>
#include <string>

#include "com/types.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

namespace quorin {

// Progress of the data pass (the convertor's events), and the question
// whether to go on.
class OdbcImportEvents {
 public:
  virtual void FireProcessFlag(com::LONG flag) = 0;
  virtual void FireStepsCount(com::LONG count) = 0;
  virtual void FireStepOver() = 0;
  // True: the user asked to stop. Asked before each table, every
  // kRowsPerStopQuestion rows of a table's counting pass and before each row
  // read.
  virtual bool StopAsked() = 0;

 protected:
  ~OdbcImportEvents() = default;
};

inline constexpr int kRowsPerStopQuestion = 1024;

using ShowMessage = std::function<void(const std::u16string&)>;

class COdbcImporter {
 public:
  // Loads the ODBC driver manager and Sorrel; a missing one is shown once.
  // `sorrelPath` empty: libsorrel.so beside the module holding this code.
  COdbcImporter(OdbcImportEvents* events, ShowMessage show, std::string sorrelPath = {});
  virtual ~COdbcImporter();
  COdbcImporter(const COdbcImporter&) = delete;
  COdbcImporter& operator=(const COdbcImporter&) = delete;

  // TRUE when every table was read; the first table that cannot be read
  // (structure or rows) is reported by name and ends the import. `format` is 2, 4, 8 or 16 (the FF_SRC_
  // words); `driverText`, when not empty, replaces the driver of the format
  // (tests reach other drivers this way).
  // A stop (OdbcImportEvents::StopAsked) ends the import with FALSE and
  // Stopped(): the table being read is removed from the dataset again, the
  // tables read before it stay whole, nothing is shown.
  bool Import(const std::string& folder, IKSDataset* dataset, com::LONG format, bool getData,
              const std::string& driverText = {});
  bool Stopped() const { return stopped_; }

 private:
  struct Api;
  bool ImportTableStructure(const std::string& name, IKSDataset* dataset);
  bool ImportTableData(const std::string& name, IKSDataset* dataset);
  // Shows the last database error of Sorrel, then which table could not be
  // read.
  void ReportError(const std::string& table);
  // Asks the events once a stop is not yet known; remembers the answer.
  bool StopAsked();

  void* module_ = nullptr;
  Api* api_ = nullptr;
  void* db_ = nullptr;
  OdbcImportEvents* events_;
  ShowMessage show_;
  bool stopped_ = false;
};

// The date of an ODBC timestamp (the fraction ignored): an empty date part
// (year 0 or 1899, month 0 or 12, day 0 or 30) gives the time on the zero
// day; parts that make no valid date give VT_EMPTY.
_variant_t TimestampToDate(int year, int month, int day, int hour, int minute, int second);

// The message of a Sorrel error code (the framework's database texts).
std::u16string DbErrorText(int code);

}  // namespace quorin
