// The tables of VEXLOLib, parameter names and types as the host sees them, and
// the IDL text made from them.
#include "control/typelib.h"

#include <cstdio>

namespace {

// Describes the control's COM interfaces as constant tables and prints the library's share of them
// as IDL. Each table is a function-local static, built on the first call and handed out by const
// reference, so callers may keep its address. The library table points at the dispatch and event
// tables instead of copying them. For the text, TypeLibraryIdl walks the library table,
// AppendInterface prints one interface and IdlSignature one method, so a changed row changes the
// IDL with it.
constexpr VARTYPE kVoid = VT_VOID;
// On the host's side this is a 16-bit VARIANT_BOOL, where true is -1, while the control's own
// methods return BOOL with TRUE as 1.
constexpr VARTYPE kBool = VT_BOOL;

// These helpers keep the rows below short and make input parameters only; results passed back
// through a pointer are spelled out with ParamDesc::Out.
constexpr ParamDesc I2(std::string_view name) { return ParamDesc::In(name, VT_I2); }
constexpr ParamDesc I4(std::string_view name) { return ParamDesc::In(name, VT_I4); }
constexpr ParamDesc Str(std::string_view name) { return ParamDesc::In(name, VT_BSTR); }
// An automation date is a double counting days from 30 December 1899, with the time of day as the
// fraction.
constexpr ParamDesc Date(std::string_view name) { return ParamDesc::In(name, VT_DATE); }
constexpr ParamDesc Unk(std::string_view name) { return ParamDesc::In(name, VT_UNKNOWN); }
// No VARTYPE is named here because ParamDesc::Port settles it. The control's methods take the
// value as a SHORT.
constexpr ParamDesc Port(std::string_view name) { return ParamDesc::Port(name); }

} // namespace

// CVexloApp's constructor reaches this table through VexloTypeLibrary while static objects of
// another source file are being set up. A table at namespace scope might not be built by then; a
// local static is built when first asked for, and by one thread only.
const InterfaceDesc& DVexloInterface()
{
    // A row holds the dispatch id, the name, the result type and the parameters in the order the
    // host passes them. Hosts may have bound to an id and its parameter order, so add new methods
    // under new ids instead of changing existing rows. The help text spells its umlaut as two
    // UTF-8 bytes; the second escape ends only because the next letter is no hex digit.
    static const InterfaceDesc desc{
        "_DVexlo",
        DIID__DVexlo,
        "Dispatch-Schnittstelle f\xC3\xBCr Vexlo Control",
        true,
        {
            {dispidSetTcpIpParameter, "SetTcpIpParameter", kVoid, {I2("a1"), I2("a2"), I2("a3"), I2("a4"), Port("nPort")}},
            // A null pnError is allowed: the caller does not want the error code.
            {dispidOpen, "Open", kBool, {ParamDesc::Out("pnError", VT_I4, /*nullAllowed=*/true)}},
            {dispidClose, "Close", kVoid, {}},
            {dispidSetScreenerNumber, "SetScreenerNumber", kBool, {Str("sNumber")}},
            {dispidSendCommand, "SendCommand", kBool, {I2("nCommand"), I4("nParamNum"), Str("sParamText")}},
            {dispidRequestBChannelInfo, "RequestBChannelInfo", kBool, {}},
            {dispidRequestKonstantenInfo, "RequestKonstantenInfo", kBool, {}},
            {dispidGetBChannelInfo, "GetBChannelInfo", kVoid,
             {I2("nBChannelIndex"), ParamDesc::Out("pnCallerId", VT_I4), ParamDesc::Out("pnLineIndex", VT_I2),
              ParamDesc::Out("pnState", VT_I2)}},
            {dispidGetLineInfo, "GetLineInfo", kBool,
             {I2("nLineIndex"), ParamDesc::Out("nCallerId", VT_I4), ParamDesc::Out("nState", VT_I2)}},
            {dispidReqLineInfo, "ReqLineInfo", kBool, {}},
            {dispidRequestTimeInfo, "RequestTimeInfo", kBool, {}},
            {dispidRequestScreenerNumberCheck, "RequestScreenerNumberCheck", kBool, {}},
            {dispidSendScreenerNumber, "SendScreenerNumber", kBool, {}},
            {dispidSendModuleVersion, "SendModuleVersion", kBool, {}},
            {dispidIsCallerIdInUse, "IsCallerIdInUse", kBool, {I4("nCallerId")}},
            {dispidSetCallerId, "SetCallerId", kVoid, {I2("nLine"), I4("nCallerId"), Str("szDialNumber")}},
            {dispidSetStudioId, "SetStudioId", kVoid, {I2("uStudioId"), I2("uPlaceId")}},
            {dispidSetConnectData1, "SetConnectData1", kVoid,
             {I2("a1"), I2("a2"), I2("a3"), I2("a4"), Port("nPort"), Str("sScreenerNumber"), I2("nStudioId"),
              I2("nPlaceId"), I2("bPreparedForMaster")}},
            {dispidSetConnectData2, "SetConnectData2", kVoid,
             {Str("sRemoteComputerName"), Port("nPort"), Str("sScreenerNumber"), I2("nStudioId"), I2("nPlaceId"),
              I2("bPreparedForMaster")}},
            {dispidSendScreeningInfo, "SendScreeningInfo", kBool,
             {I2("nLineIndex"), I4("nCallerId"), Str("szName"), Str("szFirstName"), Str("szTown"), I2("nMood"),
              I2("nSex"), Str("szInfo"), Date("dateBirthday"), Str("szZip"), Str("szStreet"), Str("szDistrict")}},
            {dispidAddLevelMeterControl, "AddLevelMeterControl", kBool, {Unk("pLevelMeterObject")}},
            {dispidRemoveLevelMeterControl, "RemoveLevelMeterControl", kBool, {Unk("pLevelMeterObject")}},
            {dispidSendScreeningInfo2, "SendScreeningInfo2", kBool,
             {I2("nLineIndex"), I4("nCallerId"), Str("szNumber"), Str("szName"), Str("szFirstName"), Str("szTown"),
              I2("nMood"), I2("nSex"), Str("szInfo"), Date("dateBirthday"), Str("szZip"), Str("szStreet"),
              Str("szDistrict"), Str("szKeyword"), I2("nRating"), Str("szUrl"), Str("szUserDef1"),
              Str("szUserDef2"), Str("szUserDef3"), I4("nFlags")}},
            {dispidAboutBox, "AboutBox", kVoid, {}},
            // Extensions. The last connection's end: its reason (a CLOSE_* value), error
            // number and text, and how many telegrams the server's TCP never confirmed;
            // FALSE while no connection has ended.
            {dispidGetCloseInfo, "GetCloseInfo", kBool,
             {ParamDesc::Out("pnReason", VT_I2), ParamDesc::Out("pnError", VT_I4),
              ParamDesc::Out("pszErrorText", VT_BSTR), ParamDesc::Out("pnUnconfirmed", VT_I4)}},
            // One of those telegrams, 0 the oldest: its message name, when it was sent and
            // its bytes as hexadecimal text; FALSE past the last one.
            {dispidGetUnconfirmedTelegram, "GetUnconfirmedTelegram", kBool,
             {I4("nIndex"), ParamDesc::Out("pszKind", VT_BSTR), ParamDesc::Out("pdateSent", VT_DATE),
              ParamDesc::Out("pszTelegram", VT_BSTR)}},
            // The liveness check: after nQuietSeconds without a telegram from the server
            // ServerNotAnswering, after nGiveUpSeconds (0: never) the connection ends with
            // reason 9; (0, 0) turns it off. FALSE, nothing changed, for other values.
            {dispidSetLivenessCheck, "SetLivenessCheck", kBool, {I4("nQuietSeconds"), I4("nGiveUpSeconds")}},
        },
    };
    return desc;
}

// The direction is reversed here: the control calls and the host's sink answers, so every row
// returns void and has input parameters only. Ids are counted separately from those of _DVexlo: 1
// is NewCommand here and SetTcpIpParameter there, so an id means nothing without its interface.
const InterfaceDesc& DVexloEventsInterface()
{
    static const InterfaceDesc desc{
        "_DVexloEvents",
        DIID__DVexloEvents,
        "Ereignisschnittstelle f\xC3\xBCr Vexlo Control",
        false,
        {
            {eventidNewCommand, "NewCommand", kVoid,
             {Str("szScreenerNumber"), I2("nCommand"), I4("nParamNum"), Str("szParamText")}},
            {eventidTcpIpConnectionClosed, "TcpIpConnectionClosed", kVoid, {}},
            {eventidSetTimeInfo, "SetTimeInfo", kVoid, {Date("dateTimeInfo")}},
            {eventidDoubleScreenerNumber, "DoubleScreenerNumber", kVoid, {Str("sScreenerNumber")}},
            {eventidNewCallerId, "NewCallerId", kVoid, {I4("nCallerId")}},
            {eventidSetLineInfo, "SetLineInfo", kVoid,
             {I2("nLineIndex"), I4("nCallerId"), Str("szDialNumber"), I2("nState"), Str("szLinkedDialNumber")}},
            {eventidKonstantenInfo, "KonstantenInfo", kVoid,
             {I2("nMaxBChannel"), I2("nForwardingLineCount"), I2("nVipLineCount")}},
            {eventidNewScreeningInfo, "NewScreeningInfo", kVoid,
             {I2("nLineIndex"), I4("nCallerId"), Str("szName"), Str("szFirstName"), Str("szTown"), I2("nMood"),
              I2("nSex"), Str("szInfo"), Date("dateBirthday"), Str("szZip"), Str("szStreet"), Str("szDistrict")}},
            {eventidNewUrlInfo, "NewUrlInfo", kVoid, {I2("nLineIndex"), Str("szUrl")}},
            {eventidNewScreeningInfo2, "NewScreeningInfo2", kVoid,
             {I2("nLineIndex"), I4("nCallerId"), Str("szNumber"), Str("szName"), Str("szFirstName"), Str("szTown"),
              I2("nMood"), I2("nSex"), Str("szInfo"), Date("dateBirthday"), Str("szZip"), Str("szStreet"),
              Str("szDistrict"), Str("szKeyword"), I2("nRating"), Str("szUrl"), Str("szUserDef1"),
              Str("szUserDef2"), Str("szUserDef3"), I4("nFlags")}},
            // Extension: after a connection this side closed, the server's TCP left
            // nCount telegrams unconfirmed once the close had run its course
            // (GetUnconfirmedTelegram lists them).
            {eventidTelegramsUnconfirmed, "TelegramsUnconfirmed", kVoid, {I4("nCount")}},
            // Extension: nothing has come from the server for nSeconds although the
            // liveness check asked it for the time (raised again each further quiet time).
            {eventidServerNotAnswering, "ServerNotAnswering", kVoid, {I4("nSeconds")}},
        },
    };
    return desc;
}

// VexloTypeLibrary does not list this interface, so it never appears in the IDL text. The
// parameter type is VT_I2 | VT_BYREF, 2 + 0x4000 = 0x4002, which by itself promises a single
// short; that 16 follow one another, 32 bytes in all, is an agreement between control and meter
// that the type cannot express.
const InterfaceDesc& LevelMeterInterface()
{
    // The pointer is read, not written: 16 consecutive levels.
    static const InterfaceDesc desc{
        "_DVexloLevelMeter",
        DIID_VexloLevelMeter,
        "",
        false,
        {{dispidLevelMeterSetLevels, "SetLevels", kVoid, {ParamDesc{"pLevels", VT_I2 | VT_BYREF, false, false}}}},
    };
    return desc;
}

// Both interface tables are finished while this one is being initialised, so they are destroyed
// after it and its pointers hold for its whole life. CVexloApp's constructor calls this function,
// so the library table also outlives the application object that registers it.
const TypeLibDesc& VexloTypeLibrary()
{
    static const TypeLibDesc lib{
        "VEXLOLib",
        LIBID_VEXLOLib,
        VEXLOLIB_MAJOR,
        VEXLOLIB_MINOR,
        0x409,
        "Vexlo ActiveX-Steuerelement-Modul",
        {&DVexloInterface(), &DVexloEventsInterface()},
        {{"Vexlo", CLSID_Vexlo, "Vexlo Control", true, &DVexloInterface(), &DVexloEventsInterface()}},
    };
    return lib;
}

// ---- IDL text --------------------------------------------------------------------

namespace {

// The GUID without braces, as IDL's uuid() attribute wants it.
std::string Uuid(const GUID& g)
{
    std::string s = GuidToString(g);
    // Drops the first and the last character: the 38 characters of a braced GUID become the 36
    // that uuid() takes.
    return s.substr(1, s.size() - 2);
}

// Appends one complete dispinterface block, indented to sit inside the library braces, with the
// methods in table order.
void AppendInterface(std::string& out, const InterfaceDesc& iface)
{
    out += "    [\n";
    out += "        uuid(" + Uuid(iface.iid) + "),\n";
    // The text goes between the quotes unescaped, so a help string in the tables must not contain
    // a quote or a backslash. The line is left open because the next step decides whether a comma
    // follows.
    out += "        helpstring(\"" + std::string(iface.helpString) + "\")";
    out += iface.hidden ? ",\n        hidden\n" : "\n";
    out += "    ]\n";
    out += "    dispinterface " + std::string(iface.name) + "\n";
    out += "    {\n";
    // A dispinterface written this way names both sections, properties first, so the heading is
    // printed although the tables have no properties.
    out += "        properties:\n";
    out += "        methods:\n";
    for (const FuncDesc& f : iface.funcs) {
        // The comparison is signed: 100 is marked, 23 is not, and neither is AboutBox, whose
        // predefined id is negative.
        const char* mark = IsExtension(f) ? ", helpstring(\"extension\")" : "";
        out += "            [id(" + std::to_string(f.id) + ")" + mark + "] " + IdlSignature(f) + ";\n";
    }
    out += "    };\n\n";
}

} // namespace

// Uses only the result, the name and each parameter's direction, type and name. That Open accepts
// a null pnError is therefore not visible in the IDL.
std::string IdlSignature(const FuncDesc& func)
{
    std::string s = VarTypeName(func.result) + " " + std::string(func.name) + "(";
    for (std::size_t i = 0; i < func.params.size(); ++i) {
        const ParamDesc& p = func.params[i];
        // The separator goes before each parameter but the first, so Close, which has none, ends
        // in "()" and no list gets a trailing comma.
        if (i != 0)
            s += ", ";
        // Inputs carry no attribute at all, so a missing [out] is what marks them.
        if (p.out)
            s += "[out] ";
        // The star of a pointer belongs to the type name, as in "long* pnError"; nothing is added
        // for it here.
        s += VarTypeName(p.vt) + " " + std::string(p.name);
    }
    return s + ")";
}

// The text depends on nothing but the tables and the literals below, so each call gives the same
// result. Because resources/vexlo.idl has to equal it, even a changed space or a reordered row
// means that file must be renewed too.
std::string TypeLibraryIdl()
{
    const TypeLibDesc& lib = VexloTypeLibrary();
    char lcid[16];
    // Pads to four hex digits, so 0x409 becomes "0x0409". The cast gives %x the unsigned argument
    // it requires.
    std::snprintf(lcid, sizeof lcid, "0x%04x", static_cast<unsigned>(lib.lcid));

    std::string out;
    out += "// Type library of the Vexlo control: the text of the tables in control/typelib.cpp.\n";
    out += "// Generated by TypeLibraryIdl(); a test keeps this file and the tables equal.\n\n";
    out += "[\n";
    out += "    uuid(" + Uuid(lib.libid) + "),\n";
    out += "    version(" + std::to_string(lib.majorVersion) + "." + std::to_string(lib.minorVersion) + "),\n";
    out += "    lcid(" + std::string(lcid) + "),\n";
    out += "    helpstring(\"" + std::string(lib.helpString) + "\"),\n";
    out += "    control\n";
    out += "]\n";
    out += "library " + std::string(lib.name) + "\n";
    out += "{\n";
    // The imports precede the interfaces because those rely on standard types such as IUnknown,
    // used by the level-meter methods.
    out += "    importlib(\"stdole32.tlb\");\n";
    out += "    importlib(\"stdole2.tlb\");\n\n";
    // Interfaces come before the coclasses, which refer to them by name and need them declared
    // already.
    for (const InterfaceDesc* iface : lib.interfaces)
        AppendInterface(out, *iface);
    for (const CoClassDesc& c : lib.coclasses) {
        out += "    [\n";
        out += "        uuid(" + Uuid(c.clsid) + "),\n";
        out += "        helpstring(\"" + std::string(c.helpString) + "\")";
        // Closes the attribute list as AppendInterface does: the comma is written only when
        // another attribute follows.
        out += c.control ? ",\n        control\n" : "\n";
        out += "    ]\n";
        out += "    coclass " + std::string(c.name) + "\n";
        out += "    {\n";
        // Both interface pointers are dereferenced unchecked, so every coclass row must set them.
        // The default interface is the one the host calls; the source interface is the one the
        // control calls on the host.
        out += "        [default] dispinterface " + std::string(c.defaultInterface->name) + ";\n";
        out += "        [default, source] dispinterface " + std::string(c.defaultSource->name) + ";\n";
        out += "    };\n";
    }
    out += "};\n";
    return out;
}
