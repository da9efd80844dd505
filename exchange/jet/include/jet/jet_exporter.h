// The MS Access export: a whole data server dataset written into a new Jet 4
// database (the convertor's routine for a dataset source and an MS Access
// target).
//
// The database holds:
// - a table per matrix that has variables and is not the population matrix
//   ("Количество населения"): the key "Номер документа" (counting from 1, so
//   it equals the record index; primary key "Номер_документа"), then a field
//   per stored variable in the matrix's order: long, double, date, text (255
//   characters), or the value code (long) of a single choice;
// - a dictionary table per single- or multiple-choice text variable:
//   "Код переменной" (primary key "Код_переменной") and "Значение
//   переменной", one row per dictionary value;
// - a link table per multiple-choice variable ("<matrix> & <variable>": the
//   record's "Номер документа" and a "Код переменной" per value) and per
//   vector matrix ("<parent> & <matrix>": the vector record and the parent
//   record, one row per link);
// - relations "Relation<N>" (and "Relation<N>m" for the second of a pair)
//   from the dictionary and matrix keys to the fields that refer to them,
//   numbered in the order they are attempted; one that cannot be made is left
//   out and its number stays used.
// Every name from the dataset passes through MakeJetName and is made unique
// where it would clash (a dictionary named like a matrix, two variables whose
// names clean to the same text).
//
// Progress: ProcessFlag(128), StepsCount(matrix count), StepOver per matrix
// and once more at the end.
//
// Failures: Export throws jet::Error for the database (its description in
// Russian, for the user) and ks_client::ServerError (a _com_error with the server's text)
// for a failed data server call; the target is then left as it was (the
// database is written beside it and renamed over it at the end). The
// register's own file (or its work copy) is refused as the target, and so
// is a target the writer cannot replace (a folder, a pipe, a read-only
// file), before anything is read or written. A database put in place whose
// folder the system did not confirm as flushed to the disk is written: the
// export succeeds and Warning() says so.
//
// Threading: an exporter serves one export on the caller's thread.
#pragma once

#include <string>
#include <string_view>

#include "com/types.h"
#include "ks_interfaces/ks_interfaces.h"

// What the export reports progress to (the convertor's events).
class IJetExportEvents {
 public:
  virtual void FireProcessFlag(LONG flag) = 0;
  virtual void FireStepsCount(LONG count) = 0;
  virtual void FireStepOver() = 0;

 protected:
  ~IJetExportEvents() = default;
};

class CJetExporter {
 public:
  // `events` may be null; it must outlive the exporter.
  explicit CJetExporter(IJetExportEvents* events);
  virtual ~CJetExporter();

  // Writes `dataset` into a new database at `fileName` (UTF-8), replacing an
  // existing file only once the new one is complete. The get-data switch is
  // accepted and not used: the records are always written. TRUE when the
  // database was written; failures throw (see above).
  BOOL Export(const std::string& fileName, IKSDataset* dataset, BOOL getData);
  // After an Export that returned TRUE: the text for the user (UTF-8) when
  // the database is in place but the system did not confirm that it is safe
  // on the disk; else empty.
  const std::string& Warning() const { return warning_; }
  // The MS Access import: does nothing.
  BOOL Import(const std::string& fileName, IKSDataset* dataset, BOOL getData);

 private:
  IJetExportEvents* events_;
  std::string warning_;
};

// The Jet form of a name: the text in code page 1251, its first `limit`
// bytes, keeping the bytes 0x20-0x7E and 0xC0-0xFF apart from "." "!" "`"
// "[" and "]", a blank only after something was kept. The result may be
// empty (the export then names the object itself).
std::u16string MakeJetName(std::u16string_view text, std::size_t limit);
