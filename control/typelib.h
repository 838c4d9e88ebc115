// The type library VEXLOLib 1.0 in one place: the dispatch interface _DVexlo, the
// event interface _DVexloEvents, the control class Vexlo, their ids, the property
// page and level-meter ids and the ProgIDs. Dispatch code, registration and the
// IDL text in resources/ all come from these tables. Immutable; any thread.
#pragma once

#include "platform/com/com_typeinfo.h"

#include <string>

inline constexpr GUID LIBID_VEXLOLib{0x8031EEE8, 0x1F7F, 0x49CA, {0x97, 0xB0, 0x02, 0xF4, 0x04, 0x26, 0xF5, 0x96}};
inline constexpr IID DIID__DVexlo{0x8299B3DD, 0x2EFC, 0x4964, {0xAF, 0xE2, 0x3F, 0xFB, 0x60, 0xCB, 0x8B, 0x40}};
inline constexpr IID DIID__DVexloEvents{0x6AEED33E, 0x7EF4, 0x41FB, {0x9B, 0x28, 0x6B, 0x6B, 0x17, 0x59, 0x44, 0xDB}};
inline constexpr CLSID CLSID_Vexlo{0xF1AA1970, 0x7F80, 0x4AB1, {0xBF, 0x15, 0x37, 0x88, 0x7A, 0x6E, 0x5B, 0xC5}};
inline constexpr CLSID CLSID_VexloPropPage{0x99A767E8, 0x4CC1, 0x4B8F, {0xA8, 0x93, 0xBB, 0x91, 0x03, 0x13, 0x9E, 0x44}};
// The dispatch interface the host's level-meter objects answer QueryInterface for.
inline constexpr IID DIID_VexloLevelMeter{0x69960E64, 0x9819, 0x426C, {0xAC, 0xCD, 0x4C, 0x27, 0xEC, 0x78, 0x47, 0x85}};

inline constexpr const char* VEXLO_CTRL_PROGID = "VEXLO.VexloCtrl.1";
inline constexpr const char* VEXLO_PROPPAGE_PROGID = "VEXLO.VexloPropPage.1";
inline constexpr WORD VEXLOLIB_MAJOR = 1;
inline constexpr WORD VEXLOLIB_MINOR = 0;

// Dispatch ids of _DVexlo.
enum : DISPID {
    dispidSetTcpIpParameter = 1,
    dispidOpen = 2,
    dispidClose = 3,
    dispidSetScreenerNumber = 4,
    dispidSendCommand = 5,
    dispidRequestBChannelInfo = 6,
    dispidRequestKonstantenInfo = 7,
    dispidGetBChannelInfo = 8,
    dispidGetLineInfo = 9,
    dispidReqLineInfo = 10,
    dispidRequestTimeInfo = 11,
    dispidRequestScreenerNumberCheck = 12,
    dispidSendScreenerNumber = 13,
    dispidSendModuleVersion = 14,
    dispidIsCallerIdInUse = 15,
    dispidSetCallerId = 16,
    dispidSetStudioId = 17,
    dispidSetConnectData1 = 18,
    dispidSetConnectData2 = 19,
    dispidSendScreeningInfo = 20,
    dispidAddLevelMeterControl = 21,
    dispidRemoveLevelMeterControl = 22,
    dispidSendScreeningInfo2 = 23,
    dispidAboutBox = DISPID_ABOUTBOX,
    // Extensions: ids from FIRST_EXTENSION_DISPID on. A container that knows only the
    // interface above sees no difference.
    dispidGetCloseInfo = 100,
    dispidGetUnconfirmedTelegram = 101,
    dispidSetLivenessCheck = 102,
};

// Dispatch ids of _DVexloEvents.
enum : DISPID {
    eventidNewCommand = 1,
    eventidTcpIpConnectionClosed = 2,
    eventidSetTimeInfo = 3,
    eventidDoubleScreenerNumber = 4,
    eventidNewCallerId = 5,
    eventidSetLineInfo = 6,
    eventidKonstantenInfo = 7,
    eventidNewScreeningInfo = 8,
    eventidNewUrlInfo = 9,
    eventidNewScreeningInfo2 = 10,
    // Extensions (see FIRST_EXTENSION_DISPID).
    eventidTelegramsUnconfirmed = 100,
    eventidServerNotAnswering = 101,
};

// Methods and events with this id or above are this control's extensions of the
// interfaces: marked as such in the IDL text and in the host's listing.
inline constexpr DISPID FIRST_EXTENSION_DISPID = 100;
inline constexpr bool IsExtension(const FuncDesc& func) { return func.id >= FIRST_EXTENSION_DISPID; }

// The one method of the level-meter interface: the 16 levels, passed as a short
// by reference that points at the first of them.
inline constexpr DISPID dispidLevelMeterSetLevels = 1;

const InterfaceDesc& DVexloInterface();
const InterfaceDesc& DVexloEventsInterface();
// Not part of VEXLOLib: the interface of the host's meters, as the control calls it.
const InterfaceDesc& LevelMeterInterface();
const TypeLibDesc& VexloTypeLibrary();

// The IDL text of one method without its id: "VARIANT_BOOL Open([out] long* pnError)".
std::string IdlSignature(const FuncDesc& func);
// The IDL text of VEXLOLib; resources/vexlo.idl is this text.
std::string TypeLibraryIdl();
