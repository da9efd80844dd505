// Quorin, the exchange library: the class KXConvertor and what its clients
// need to drive it. A client creates one convertor per conversion (through the
// class registry, libquorin.so being the class's in-process server), states
// the formats with SetProperties, advises an events sink on the
// _IKXConvertorEvents connection point, calls Convert with a file or folder
// name and its own IKSDataset, and releases the convertor.
//
// Threading: everything runs synchronously on the caller's thread, events
// included.
#pragma once

#include "com/bstr.h"
#include "com/dispatch.h"
#include "com/guid.h"
#include "com/types.h"
#include "com/unknown.h"

// Formats (nConvertFormats: source in the low half, target in the high half)
// and options (nOptions).
enum DATA_EXCHANGE_PROPS : com::LONG {
  CP_SYNC_MASK = 0x1,
  CP_PROC_SYNC = 0x0,
  CP_PROC_ASYNC = 0x1,  // stored, never acted on
  CP_GET_DATA = 0x2,
  FF_SRC_MASK = 0xffff,
  FF_SRC_PERNIX_50 = 0x0,
  FF_SRC_PERNIX_40 = 0x1,
  FF_SRC_CLARION_VANTRELREG = 0x2,
  FF_SRC_DBASE = 0x4,
  FF_SRC_PARADOX = 0x8,
  FF_SRC_FOXPRO = 0x10,
  FF_SRC_EXCEL = 0x20,
  FF_SRC_MSJET = 0x40,
  FF_SRC_SPSS = 0x80,
  FF_SRC_TEXT = 0x100,
  FF_SRC_SQLSERVER = 0x200,
  FF_TGT_MASK = static_cast<com::LONG>(0xffff0000),
  FF_TGT_PERNIX_50 = 0x0,
  FF_TGT_EXCEL = 0x10000,
  FF_TGT_MSJET = 0x20000,
  FF_TGT_TEXT = 0x40000,
  FF_TGT_SQLSERVER = 0x80000,
};

inline constexpr CLSID CLSID_KXConvertor = MakeGuid("30F6F152-D87C-11D2-A9A5-000000000000");
// The events' dispinterface; DISPIDs below.
inline constexpr IID DIID__IKXConvertorEvents = MakeGuid("05BD9F60-A909-11D4-8ED5-CB11E8E3C23D");
constexpr com::DISPID DISPID_KX_STEP_OVER = 1;      // no argument
constexpr com::DISPID DISPID_KX_STEPS_COUNT = 2;    // VT_I4 count
constexpr com::DISPID DISPID_KX_PROCESS_FLAG = 3;   // VT_I4 status code

struct IKXConvertor : IDispatch {
  COM_INTERFACE(IKXConvertor, IDispatch, "30F6F151-D87C-11D2-A9A4-000000000000")
  // Runs the routine that the formats choose. pDataset must answer
  // IKSDataset (E_NOINTERFACE otherwise, nothing done). S_OK when the routine
  // succeeded, E_FAIL when it failed (it has shown why), E_ABORT when the
  // stop site stopped it (nothing shown), E_NOTIMPL for a routine this build
  // does not have.
  virtual HRESULT Convert(com::BSTR bsFileName, IUnknown* pDataset) = 0;
  // E_FAIL for nConvertFormats 0 (the two words are stored, the options
  // kept); else S_OK.
  virtual HRESULT SetProperties(com::LONG nConvertFormats, com::LONG nOptions) = 0;
};

// Where the routines show their failures (the program's prompt service). A
// convertor without a prompt site writes them to the standard error.
struct IKXPromptSite : IUnknown {
  COM_INTERFACE(IKXPromptSite, IUnknown, "5E0C1E41-2C51-4B8A-9C1D-0D3F6A7B2E11")
  virtual HRESULT ShowMessage(com::BSTR text) = 0;
};

// Asked by the ODBC table import whether to go on (the program's progress,
// which reads the user's stop keys): before each table, every 1,024 rows of
// the pass that counts a table's rows and before each row read into the
// dataset. S_OK goes on; any other answer stops the import there: the table
// being read is taken out of the dataset again (no table is kept half read),
// the tables read before it stay, and Convert answers E_ABORT. The events'
// answers are not looked at; this is the only way to stop a conversion.
struct IKXStopSite : IUnknown {
  COM_INTERFACE(IKXStopSite, IUnknown, "5E0C1E43-2C51-4B8A-9C1D-0D3F6A7B2E11")
  virtual HRESULT QueryContinue() = 0;
};

// Answered by the convertor: hands it the prompt site and the stop site
// (null removes one).
struct IKXConvertorSite : IUnknown {
  COM_INTERFACE(IKXConvertorSite, IUnknown, "5E0C1E42-2C51-4B8A-9C1D-0D3F6A7B2E11")
  virtual HRESULT SetPromptSite(IKXPromptSite* site) = 0;
  virtual HRESULT SetStopSite(IKXStopSite* site) = 0;
};
