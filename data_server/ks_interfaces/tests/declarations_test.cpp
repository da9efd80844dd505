// Compile-time checks that the shared declarations carry the type library's
// identities and values. Each GUID is compared with its fields written out
// by hand (not parsed from the same text), so a typo in either shows.
#include <array>

#include "ks_interfaces/ks_interfaces.h"

namespace {

constexpr GUID G(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::array<std::uint8_t, 8> d4) {
  return GUID{d1, d2, d3, {d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]}};
}

// A sample of identities against their published text.
static_assert(LIBID_TesselLib == G(0xCC54E9E0, 0x475B, 0x11D4, {0x8E, 0xD7, 0xCB, 0x94, 0xB4, 0xF9, 0x32, 0x59}));
static_assert(CLSID_KSSession == G(0xCC54E9EF, 0x475B, 0x11D4, {0x8E, 0xD7, 0xCB, 0x94, 0xB4, 0xF9, 0x32, 0x59}));
static_assert(IID_IKSSession == G(0xCC54E9EE, 0x475B, 0x11D4, {0x8E, 0xD7, 0xCB, 0x94, 0xB4, 0xF9, 0x32, 0x59}));
static_assert(CLSID_KSReport == G(0x8F66A501, 0xA66A, 0x11D4, {0x8E, 0xD7, 0xC0, 0xA5, 0x28, 0x31, 0x41, 0x3D}));
static_assert(IID_IKSPartition == G(0xF0FB3280, 0x477F, 0x11D4, {0x8E, 0xD7, 0xB3, 0x70, 0x5B, 0x11, 0x1F, 0x71}));
static_assert(IID_IKSReportsTemplateSet ==
              G(0xCD82107D, 0x6294, 0x40D8, {0x9C, 0xDE, 0x12, 0xA7, 0xB3, 0xF2, 0x26, 0x0D}));
static_assert(DIID__IKSDatasetEvents == G(0x05BD9F60, 0xA909, 0x11D4, {0x8E, 0xD7, 0xCB, 0x11, 0xE8, 0xE3, 0xC2, 0x3D}));
static_assert(DIID__IKSReportEvents == G(0x2F307260, 0x0CD1, 0x11D5, {0x8E, 0xD7, 0xC6, 0xFE, 0x79, 0x78, 0x62, 0x3D}));
static_assert(IID_IReportsTemplateSet == G(0xC125E3E4, 0x9D6D, 0x4D1D, {0x81, 0xE0, 0x31, 0x8B, 0x1B, 0x23, 0xD0, 0xB0}));

// Every identity of the library is distinct: a pasted duplicate would make
// QueryInterface or class creation answer for the wrong thing.
constexpr std::array kIdentities = {
    LIBID_TesselLib,          CLSID_KSSessionManager,     CLSID_KSSession,         CLSID_KSDataset,
    CLSID_KSMatrix,           CLSID_KSVariable,           CLSID_KSRecord,          CLSID_KSPartition,
    CLSID_KSContextManager,   CLSID_KSReport,             CLSID_KSReportsCell,     CLSID_KSReportsTemplateSet,
    CLSID_KSReportsTemplate,  IID_IKSSessionManager,      IID_IKSSession,          IID_IKSDataset,
    IID_IKSMatrix,            IID_IKSVariable,            IID_IKSRecord,           IID_IKSPartition,
    IID_IKSContextManager,    IID_IKSReport,              IID_IKSReportsCell,      IID_IKSReportsTemplateSet,
    IID_IKSReportsTemplate,   DIID__IKSDatasetEvents,     DIID__IKSReportEvents,   IID_IReportsTemplate,
    IID_IReportsTemplateSet,
};
constexpr bool AllDistinct() {
  for (std::size_t i = 0; i < kIdentities.size(); ++i)
    for (std::size_t j = i + 1; j < kIdentities.size(); ++j)
      if (kIdentities[i] == kIdentities[j]) return false;
  return true;
}
static_assert(AllDistinct());

// Every interface sits on IDispatch, so sinks and clients reach it by QI.
static_assert(std::is_same_v<IKSVariable::ComBase, IDispatch>);
static_assert(std::is_same_v<IKSReportsCell::ComBase, IDispatch>);

// A sample of enumeration values against the type library.
static_assert(VT_SELECT + VT_STRING == 0x208 && VT_VALUES_VECTOR + VT_MULTI_DATA + VT_LONG == 0x501);
static_assert(VT_BACKLINK == 0x800 && VT_FUNCTION == 0x1000 && VT_TYPE_MASK == 0xff);
static_assert(VF_FIXED_VALUE == 0x20000 && VF_DICTATE == 0x8000 && VF_RECALCULATE == 0x8);
static_assert(CT_DATE_VECTOR == 0x40 && CF_MISSING == 0x2);
static_assert(MF_MULTI_DATA == 0x8 && MF_REMOVE_ONLY_SELF == 0x10);
static_assert(RF_PERCENT == 0x4000 && RF_OUT_MULTI_TOTAL == 0x800);
static_assert(STAT_SHARE == STAT_CALC_BEGIN && STAT_USER1 == STAT_USER_BEGIN && STAT_USER3 == 0x200000);
static_assert(SET_ABS == 0x2 && SET_MISS_EMPTY_COLS == 0x200 && MOVE_AVER == 0x80);
static_assert(PF_OPTIMIZATION == 0x40 && CMF_LOCK_REMOVE == 0x10 && PRF_ATTACH == 0x8 && PROPERTY_BOOL == 0x8);
// The object layer's VARIANT type numbers live beside ours without a clash.
static_assert(VT_LONG == 1 && VT_I4 == 3 && VT_ARRAY == 0x2000);

// Result codes: values, facility and severity.
static_assert(KS_S_EMPTY_ARGUMENT == 0x00040201 && KS_S_NO_BACKLINK == 0x00040220);
static_assert(KS_E_BAD_INDEX == static_cast<HRESULT>(0x80040200u));
static_assert(KS_E_ABORTED == static_cast<HRESULT>(0x8004021Du));
static_assert(KS_E_STRUCTURE_CHANGED == static_cast<HRESULT>(0x80040221u));
static_assert(KS_E_BAD_INDEX == CONNECT_E_NOCONNECTION);
static_assert(SUCCEEDED(KS_S_NO_MORE_ITEMS) && KS_S_NO_MORE_ITEMS != S_OK && FAILED(KS_E_NULL_OBJECT));

// The library's text and version.
static_assert(kTesselLibHelpString == u"Tessel 1.0 Type Library" && kTesselLibVersionMajor == 1 &&
              kTesselLibVersionMinor == 0);

// Event dispatch identifiers.
static_assert(DISPID_StepOver == 1 && DISPID_StepsCount == 2 && DISPID_ProcessFlag == 3 && DISPID_UserStatistic == 1);

}  // namespace
