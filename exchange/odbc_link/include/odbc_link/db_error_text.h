// The texts of the database errors that Sorrel reports by their codes
// (RQ_GetLastError), shared by every caller that shows them: the ODBC table
// import and the MS Excel export. Code -1 (the driver's own message) and
// unknown codes are each caller's own.
#pragma once

#include <string_view>

namespace sorrel {

// The fixed text of a database error code; empty for -1 and for codes
// without one.
inline std::u16string_view DbErrorText(int code) {
  // Each case returns a view of a string literal, which has static storage: nothing is allocated,
  // and the result stays valid after the next call into Sorrel, unlike the text from
  // RQ_GetLastError. Return only literals here, since a view of a local string would dangle.
  switch (code) {
    case 1001:
      return u"Connection to the data source failed. You passed a NULL CDatabase pointer to your recordset constructor "
             u"and the subsequent attempt to create a connection based on GetDefaultConnect failed.";
    case 1002:
      return u"An attempt to scroll did not succeed because the data source does not support backward scrolling.";
    case 1003:
      // Adjacent literals are joined at compile time with nothing put between them, so each piece
      // but the last ends in its own space: "SELECT " and "statement" give "SELECT statement".
      // Keep that space when rewrapping a text.
      return u"You attempted to open a table (or what you gave could not be identified as a procedure call or SELECT "
             u"statement) but there are no columns identified in record field exchange (RFX) function calls in your "
             u"DoFieldExchange override.";
    case 1004:
      return u"The type of an RFX function in your DoFieldExchange override is not compatible with the column data "
             u"type in the recordset.";
    case 1005:
      return u"You called CRecordset::Update without previously calling CRecordset::AddNew or CRecordset::Edit.";
    case 1006:
      return u"You called CRecordset::Update or Delete for a table with no unique key and changed multiple records.";
    case 1007:
      return u"You attempted to edit or delete a previously deleted record. You must scroll to a new current record "
             u"after a deletion.";
    case 1008:
      return u"You called CRecordset::Update or Delete, but when the operation began the record could no longer be "
             u"found.";
    case 1009:
      return u"You attempted to update a read-only recordset, or the data source is read-only. No update operations "
             u"can be performed with the recordset or the CDatabase object it is associated with.";
    case 1010:
      return u"The ODBC driver was unable to specify the total size of a CLongBinary data value. The operation "
             u"probably failed because a global memory block could not be preallocated.";
    case 1011:
      return u"An attempt to load the ODBC.DLL failed; Windows could not find or could not load this DLL. This error "
             u"is fatal.";
    case 1012:
      return u"A call to CRecordset::Open requesting a dynaset failed. Dynasets are not supported by the driver.";
    case 1013:
      // The dashes are outside ASCII, but each is a single char16_t in a u"" literal, so the
      // view's length still counts one unit per character.
      return u"A call to CRecordset::Open requesting a snapshot failed. Snapshots are not supported by the driver. "
             u"(This should only occur when the ODBC cursor library — ODBCCURS.DLL — is not present.)";
    case 1014:
      return u"The driver for a CDatabase::OpenEx or CDatabase::Open call does not conform to required ODBC API "
             u"Conformance level 1 (SQL_OAC_LEVEL1).";
    case 1015:
      return u"The driver for a CDatabase::OpenEx or CDatabase::Open call does not conform to the required ODBC SQL "
             u"Conformance level of Minimum (SQL_OSC_MINIMUM).";
    // The codes jump from 1015 to 1018 here: 1016 and 1017 have no case and come out empty through
    // the default.
    case 1018:
      return u"Your request for a dynaset could not be fulfilled because a Level 2-compliant ODBC driver is required.";
    case 1019:
      return u"Your request for a dynaset could not be fulfilled because your ODBC driver does not support positioned "
             u"updates.";
    case 1020:
      return u"Your request to lock records for update could not be fulfilled because your ODBC driver does not "
             u"support locking.";
    case 1021:
      return u"You requested more data than you have provided storage for. For information on increasing the provided "
             u"data storage for CString or CByteArray data types, see the nMaxLength argument for RFX_Text and "
             u"RFX_Binary under Macros and Globals.";
    // Of the failure codes that sorrel.h lists (-1, -2, 1022 and 1000), this is the one with a
    // fixed text. ODBC reads its diagnostics through a handle, so an invalid one leaves no driver
    // message to show instead.
    case -2:
      return u"Function failed due to an invalid environment handle, connection handle, or statement handle. This "
             u"indicates a programming error. No additional information is available from ::SQLError.";
    // Also reached by 0 (no error), -1, 1000 and 1022, so a caller has to bring its own words for
    // a failed fetch or for lack of memory. The sign or size of a code does not tell whether it
    // has a text; the empty result does.
    default:
      // A default-made view has length 0 and a null data(). Test it with empty() before use, and
      // do not hand data() to code that expects a NUL-terminated string.
      return {};
  }
}

}  // namespace sorrel
