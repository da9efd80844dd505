// Identities of the Tessel type library: the library itself, the twelve
// classes, the two outgoing (event) interfaces and the two empty dispatch
// interfaces that the library declares but no class implements.
//
// The IIDs of the twelve dual interfaces are part of their declarations
// (IKSSession::kIid, IID_IKSSession, ...) in the interface headers.
#pragma once

#include <string_view>

#include "com/guid.h"
#include "com/types.h"

// The type library.
inline constexpr GUID LIBID_TesselLib = MakeGuid("CC54E9E0-475B-11D4-8ED7-CB94B4F93259");
inline constexpr std::u16string_view kTesselLibHelpString = u"Tessel 1.0 Type Library";
inline constexpr com::WORD kTesselLibVersionMajor = 1;
inline constexpr com::WORD kTesselLibVersionMinor = 0;

// Classes. Clients create only KSSession (and, rarely, KSSessionManager)
// themselves; every other object is obtained from its parent.
inline constexpr CLSID CLSID_KSSessionManager = MakeGuid("CC54E9ED-475B-11D4-8ED7-CB94B4F93259");
inline constexpr CLSID CLSID_KSSession = MakeGuid("CC54E9EF-475B-11D4-8ED7-CB94B4F93259");
inline constexpr CLSID CLSID_KSDataset = MakeGuid("CC54E9F1-475B-11D4-8ED7-CB94B4F93259");
inline constexpr CLSID CLSID_KSMatrix = MakeGuid("CC54E9F3-475B-11D4-8ED7-CB94B4F93259");
inline constexpr CLSID CLSID_KSVariable = MakeGuid("CC54E9F5-475B-11D4-8ED7-CB94B4F93259");
inline constexpr CLSID CLSID_KSRecord = MakeGuid("CC54E9F7-475B-11D4-8ED7-CB94B4F93259");
inline constexpr CLSID CLSID_KSPartition = MakeGuid("F0FB3281-477F-11D4-8ED7-B3705B111F71");
inline constexpr CLSID CLSID_KSContextManager = MakeGuid("09A17A42-4B88-11D4-8ED7-F80198E0BF12");
inline constexpr CLSID CLSID_KSReport = MakeGuid("8F66A501-A66A-11D4-8ED7-C0A52831413D");
inline constexpr CLSID CLSID_KSReportsCell = MakeGuid("C3C9C003-0CC4-11D5-8ED7-C6FE7978623D");
inline constexpr CLSID CLSID_KSReportsTemplateSet = MakeGuid("3080F1D8-409D-4400-BB58-E7378EB014E4");
inline constexpr CLSID CLSID_KSReportsTemplate = MakeGuid("414F4220-AF9F-48EB-828F-913CE7F22369");

// Outgoing interfaces (dispinterfaces); their members are in ks_events.h.
inline constexpr IID DIID__IKSDatasetEvents = MakeGuid("05BD9F60-A909-11D4-8ED7-CB11E8E3C23D");
inline constexpr std::u16string_view kDatasetEventsHelpString = u"KSDataset Events";
inline constexpr IID DIID__IKSReportEvents = MakeGuid("2F307260-0CD1-11D5-8ED7-C6FE7978623D");

// Empty dispatch interfaces declared by the library; nothing implements them.
inline constexpr IID IID_IReportsTemplate = MakeGuid("D84A7B30-F151-4915-835D-1ACB936654AB");
inline constexpr IID IID_IReportsTemplateSet = MakeGuid("C125E3E4-9D6D-4D1D-81E0-318B1B23D0B0");
