// The type library tables: every dispatch id, name, parameter and type of the
// host interface and the events, the out-parameters, the ids and help strings,
// and the committed IDL text, which must be exactly what the tables give.
#include "control/typelib.h"

#include "platform/com/com_dispatch.h"
#include "platform/com/com_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// One table row: the dispatch id and the whole IDL signature as text. ExpectTable compares that
// text with IdlSignature, so a single string check covers the result type, name, parameter order,
// parameter types and [out] marks.
struct Expected {
    DISPID id;
    const char* signature;
};

// As the host sees the interface: id, result, name, parameters in dispatch order.
const Expected kMethods[] = {
    {1, "void SetTcpIpParameter(short a1, short a2, short a3, short a4, short nPort)"},
    {2, "VARIANT_BOOL Open([out] long* pnError)"},
    {3, "void Close()"},
    {4, "VARIANT_BOOL SetScreenerNumber(BSTR sNumber)"},
    {5, "VARIANT_BOOL SendCommand(short nCommand, long nParamNum, BSTR sParamText)"},
    {6, "VARIANT_BOOL RequestBChannelInfo()"},
    {7, "VARIANT_BOOL RequestKonstantenInfo()"},
    {8, "void GetBChannelInfo(short nBChannelIndex, [out] long* pnCallerId, [out] short* pnLineIndex, [out] short* pnState)"},
    {9, "VARIANT_BOOL GetLineInfo(short nLineIndex, [out] long* nCallerId, [out] short* nState)"},
    {10, "VARIANT_BOOL ReqLineInfo()"},
    {11, "VARIANT_BOOL RequestTimeInfo()"},
    {12, "VARIANT_BOOL RequestScreenerNumberCheck()"},
    {13, "VARIANT_BOOL SendScreenerNumber()"},
    {14, "VARIANT_BOOL SendModuleVersion()"},
    {15, "VARIANT_BOOL IsCallerIdInUse(long nCallerId)"},
    {16, "void SetCallerId(short nLine, long nCallerId, BSTR szDialNumber)"},
    {17, "void SetStudioId(short uStudioId, short uPlaceId)"},
    {18, "void SetConnectData1(short a1, short a2, short a3, short a4, short nPort, BSTR sScreenerNumber, "
         "short nStudioId, short nPlaceId, short bPreparedForMaster)"},
    {19, "void SetConnectData2(BSTR sRemoteComputerName, short nPort, BSTR sScreenerNumber, short nStudioId, "
         "short nPlaceId, short bPreparedForMaster)"},
    {20, "VARIANT_BOOL SendScreeningInfo(short nLineIndex, long nCallerId, BSTR szName, BSTR szFirstName, "
         "BSTR szTown, short nMood, short nSex, BSTR szInfo, DATE dateBirthday, BSTR szZip, BSTR szStreet, "
         "BSTR szDistrict)"},
    {21, "VARIANT_BOOL AddLevelMeterControl(IUnknown* pLevelMeterObject)"},
    {22, "VARIANT_BOOL RemoveLevelMeterControl(IUnknown* pLevelMeterObject)"},
    {23, "VARIANT_BOOL SendScreeningInfo2(short nLineIndex, long nCallerId, BSTR szNumber, BSTR szName, "
         "BSTR szFirstName, BSTR szTown, short nMood, short nSex, BSTR szInfo, DATE dateBirthday, BSTR szZip, "
         "BSTR szStreet, BSTR szDistrict, BSTR szKeyword, short nRating, BSTR szUrl, BSTR szUserDef1, "
         "BSTR szUserDef2, BSTR szUserDef3, long nFlags)"},
    {-552, "void AboutBox()"},
    {100, "VARIANT_BOOL GetCloseInfo([out] short* pnReason, [out] long* pnError, [out] BSTR* pszErrorText, "
          "[out] long* pnUnconfirmed)"},
    {101, "VARIANT_BOOL GetUnconfirmedTelegram(long nIndex, [out] BSTR* pszKind, [out] DATE* pdateSent, "
          "[out] BSTR* pszTelegram)"},
    {102, "VARIANT_BOOL SetLivenessCheck(long nQuietSeconds, long nGiveUpSeconds)"},
};

// Rows follow the order of the event table, as ExpectTable compares by position. The ids are
// separate from those of kMethods: 1 is SetTcpIpParameter there and NewCommand here, and 100 and
// 101 are used in both.
const Expected kEvents[] = {
    {1, "void NewCommand(BSTR szScreenerNumber, short nCommand, long nParamNum, BSTR szParamText)"},
    {2, "void TcpIpConnectionClosed()"},
    {3, "void SetTimeInfo(DATE dateTimeInfo)"},
    {4, "void DoubleScreenerNumber(BSTR sScreenerNumber)"},
    {5, "void NewCallerId(long nCallerId)"},
    {6, "void SetLineInfo(short nLineIndex, long nCallerId, BSTR szDialNumber, short nState, BSTR szLinkedDialNumber)"},
    {7, "void KonstantenInfo(short nMaxBChannel, short nForwardingLineCount, short nVipLineCount)"},
    {8, "void NewScreeningInfo(short nLineIndex, long nCallerId, BSTR szName, BSTR szFirstName, BSTR szTown, "
        "short nMood, short nSex, BSTR szInfo, DATE dateBirthday, BSTR szZip, BSTR szStreet, BSTR szDistrict)"},
    {9, "void NewUrlInfo(short nLineIndex, BSTR szUrl)"},
    {10, "void NewScreeningInfo2(short nLineIndex, long nCallerId, BSTR szNumber, BSTR szName, BSTR szFirstName, "
         "BSTR szTown, short nMood, short nSex, BSTR szInfo, DATE dateBirthday, BSTR szZip, BSTR szStreet, "
         "BSTR szDistrict, BSTR szKeyword, short nRating, BSTR szUrl, BSTR szUserDef1, BSTR szUserDef2, "
         "BSTR szUserDef3, long nFlags)"},
    {100, "void TelegramsUnconfirmed(long nCount)"},
    {101, "void ServerNotAnswering(long nSeconds)"},
};

// N is deduced from the array, so the number of rows is also the expected number of functions. A
// method or event added to the tables needs its row here, at the same position.
template <std::size_t N>
void ExpectTable(const InterfaceDesc& iface, const Expected (&expected)[N])
{
    // ASSERT rather than EXPECT, because the loop indexes funcs up to N and would read past the
    // end of a shorter table.
    ASSERT_EQ(iface.funcs.size(), N) << iface.name;
    for (std::size_t i = 0; i < N; ++i) {
        // Taken by reference, not copied: the Find checks below compare its address.
        const FuncDesc& f = iface.funcs[i];
        EXPECT_EQ(f.id, expected[i].id) << iface.name << " #" << i;
        EXPECT_EQ(IdlSignature(f), expected[i].signature) << iface.name << " id " << f.id;
        // Both lookups must return this very entry, not an equal one. Two entries sharing an id or
        // a name could not both pass, since Find gives one address for both.
        EXPECT_EQ(iface.Find(f.id), &f);
        EXPECT_EQ(iface.Find(f.name), &f);
    }
}

TEST(TypeLib, DispatchInterfaceHasItsMethodsInOrder) { ExpectTable(DVexloInterface(), kMethods); }

TEST(TypeLib, EventInterfaceHasItsEventsInOrder) { ExpectTable(DVexloEventsInterface(), kEvents); }

// The level meter interface is covered here as well, although it has no table of expected rows.
// The sets are made anew for each interface, so the same id may appear in several interfaces but
// not twice in one.
TEST(TypeLib, NamesAndIdsAreUnique)
{
    for (const InterfaceDesc* iface : {&DVexloInterface(), &DVexloEventsInterface(), &LevelMeterInterface()}) {
        std::set<std::string> names;
        std::set<DISPID> ids;
        for (const FuncDesc& f : iface->funcs) {
            std::string lower(f.name);
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values other than EOF, which a plain char can hold.
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_TRUE(names.insert(lower).second) << f.name; // names compare without case
            EXPECT_TRUE(ids.insert(f.id).second) << f.id;
            // Parameter names need to be unique within one function alone, so nLineIndex may recur
            // from method to method. They go in as written, without the lower-casing used for the
            // function names.
            std::set<std::string> params;
            for (const ParamDesc& p : f.params)
                EXPECT_TRUE(params.insert(std::string(p.name)).second) << f.name << "." << p.name;
        }
    }
}

// Checks each parameter's out flag against its type, then collects the flagged ones by name and
// compares the complete sets. A new out-parameter or a newly allowed null therefore fails until it
// is listed here.
TEST(TypeLib, OnlyThePointerParametersAreOutAndOnlyPnErrorMayBeNull)
{
    // Entries have the form "Method.parameter". The method name is needed because pnError occurs
    // in both Open and GetCloseInfo, and only the first may be null.
    std::set<std::string> outs, nullable;
    for (const FuncDesc& f : DVexloInterface().funcs)
        for (const ParamDesc& p : f.params) {
            // Comparing the two flags catches both mistakes: an [out] parameter whose type lacks
            // VT_BYREF, and a by-reference type that is not marked [out].
            EXPECT_EQ(p.out, (p.vt & VT_BYREF) != 0) << f.name << "." << p.name;
            if (p.out)
                outs.insert(std::string(f.name) + "." + std::string(p.name));
            if (p.nullAllowed)
                nullable.insert(std::string(f.name) + "." + std::string(p.name));
        }
    EXPECT_EQ(outs, (std::set<std::string>{"Open.pnError", "GetBChannelInfo.pnCallerId", "GetBChannelInfo.pnLineIndex",
                                           "GetBChannelInfo.pnState", "GetLineInfo.nCallerId", "GetLineInfo.nState",
                                           "GetCloseInfo.pnReason", "GetCloseInfo.pnError", "GetCloseInfo.pszErrorText",
                                           "GetCloseInfo.pnUnconfirmed", "GetUnconfirmedTelegram.pszKind",
                                           "GetUnconfirmedTelegram.pdateSent", "GetUnconfirmedTelegram.pszTelegram"}));
    EXPECT_EQ(nullable, std::set<std::string>{"Open.pnError"});
    // Events pass plain values to the host, so a handler has no pointer through which to write
    // anything back.
    for (const FuncDesc& f : DVexloEventsInterface().funcs)
        for (const ParamDesc& p : f.params)
            EXPECT_FALSE(p.out || (p.vt & VT_BYREF)) << f.name;
}

TEST(TypeLib, LevelMeterTakesTheLevelsAsAShortByReference)
{
    // Looks the method up through the same constant that a caller would use; the literal 1 below
    // pins the value of that constant.
    const FuncDesc* f = LevelMeterInterface().Find(dispidLevelMeterSetLevels);
    // Stops here if the lookup fails, as every following check dereferences f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->id, 1);
    ASSERT_EQ(f->params.size(), 1u);
    // VT_I2 | VT_BYREF is a short*, so the levels travel as one pointer argument instead of one
    // argument per level.
    EXPECT_EQ(f->params[0].vt, VT_I2 | VT_BYREF);
    EXPECT_FALSE(f->params[0].nullAllowed);
    EXPECT_EQ(LevelMeterInterface().iid, DIID_VexloLevelMeter);
}

TEST(TypeLib, LibraryIdsVersionAndHelpStrings)
{
    const TypeLibDesc& lib = VexloTypeLibrary();
    EXPECT_EQ(lib.name, "VEXLOLib");
    EXPECT_EQ(lib.majorVersion, 1);
    EXPECT_EQ(lib.minorVersion, 0);
    EXPECT_EQ(lib.lcid, 0x409u);
    EXPECT_EQ(lib.helpString, "Vexlo ActiveX-Steuerelement-Modul");
    // The table text is UTF-8: the bytes C3 BC are "ü". The hex escape ends before the r because r
    // is not a hex digit; a letter from a to f there would be taken into the escape.
    EXPECT_EQ(DVexloInterface().helpString, "Dispatch-Schnittstelle f\xC3\xBCr Vexlo Control");
    EXPECT_TRUE(DVexloInterface().hidden);
    EXPECT_EQ(DVexloEventsInterface().helpString, "Ereignisschnittstelle f\xC3\xBCr Vexlo Control");
    EXPECT_FALSE(DVexloEventsInterface().hidden);
    ASSERT_EQ(lib.coclasses.size(), 1u);
    const CoClassDesc& c = lib.coclasses[0];
    EXPECT_EQ(c.name, "Vexlo");
    EXPECT_EQ(c.helpString, "Vexlo Control");
    EXPECT_EQ(c.clsid, CLSID_Vexlo);
    // Compares addresses: the coclass has to point at the very tables the two accessors return, so
    // that the library and the dispatch code cannot drift apart.
    EXPECT_EQ(c.defaultInterface, &DVexloInterface());
    EXPECT_EQ(c.defaultSource, &DVexloEventsInterface());
    EXPECT_STREQ(VEXLO_CTRL_PROGID, "VEXLO.VexloCtrl.1");
    EXPECT_STREQ(VEXLO_PROPPAGE_PROGID, "VEXLO.VexloPropPage.1");

    // Each id goes into a set as text, so two equal ids would leave fewer than six entries.
    std::set<std::string> guids;
    for (const GUID& g : {LIBID_VEXLOLib, DIID__DVexlo, DIID__DVexloEvents, CLSID_Vexlo, CLSID_VexloPropPage,
                          DIID_VexloLevelMeter}) {
        EXPECT_NE(g, GUID_NULL);
        guids.insert(GuidToString(g));
    }
    EXPECT_EQ(guids.size(), 6u);
}

TEST(TypeLib, NameLookupThroughTheTable)
{
    // The first name is the method and the rest are its parameters, in any order and any case.
    // Each parameter gets its zero-based position: SPARAMTEXT is the third of SendCommand, giving
    // 2, and nCommand the first, giving 0.
    const char* names[] = {"sendcommand", "SPARAMTEXT", "nCommand"};
    DISPID ids[3];
    ASSERT_EQ(GetIDsOfNamesFromDesc(DVexloInterface(), names, 3, ids), S_OK);
    EXPECT_EQ(ids[0], dispidSendCommand);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 0);
    const char* about[] = {"AboutBox"};
    ASSERT_EQ(GetIDsOfNamesFromDesc(DVexloInterface(), about, 1, ids), S_OK);
    EXPECT_EQ(ids[0], DISPID_ABOUTBOX);
}

TEST(TypeLib, CommittedIdlIsWhatTheTablesGive)
{
    // tests/control/typelib_test.cpp -> the source root.
    fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    // Opened as binary so that no line ends are translated and the comparison is byte for byte.
    // The path comes from __FILE__, so the source tree must still be where the compiler saw it.
    std::ifstream in(root / "resources" / "vexlo.idl", std::ios::binary);
    ASSERT_TRUE(in) << "resources/vexlo.idl not found below " << root;
    std::stringstream text;
    text << in.rdbuf();
    // A failure means the tables and the committed text differ, even if only by a space or a line
    // end.
    EXPECT_EQ(text.str(), TypeLibraryIdl()) << "regenerate resources/vexlo.idl from TypeLibraryIdl()";
}

TEST(TypeLib, IdlNamesEveryMethodAndEventOnce)
{
    const std::string idl = TypeLibraryIdl();
    for (const InterfaceDesc* iface : {&DVexloInterface(), &DVexloEventsInterface()})
        for (const FuncDesc& f : iface->funcs) {
            // The mark is part of the searched line, so a function for which IsExtension holds
            // must carry the help string in the IDL, and one without it must not.
            const std::string mark = IsExtension(f) ? ", helpstring(\"extension\")" : "";
            // Builds the full line as it must stand in the IDL; for an unmarked Close that is
            // "[id(3)] void Close();".
            std::string line = "[id(" + std::to_string(f.id) + ")" + mark + "] " + IdlSignature(f) + ";";
            auto at = idl.find(line);
            EXPECT_NE(at, std::string::npos) << line;
            // Searches again from one past the first hit. If there was none, npos + 1 wraps to 0
            // and the whole text is searched once more, again without a hit, so only the check
            // above fails.
            EXPECT_EQ(idl.find(line, at + 1), std::string::npos) << line;
        }
    // GuidToString puts braces around the id, while uuid() takes it bare: substr(1, 36) drops the
    // brace at each end.
    EXPECT_NE(idl.find("uuid(" + GuidToString(CLSID_Vexlo).substr(1, 36) + ")"), std::string::npos);
    EXPECT_NE(idl.find("[default, source] dispinterface _DVexloEvents;"), std::string::npos);
    EXPECT_EQ(idl.find("_DVexloLevelMeter"), std::string::npos); // not part of the library
}

// Registers into a temporary directory by pointing XDG_CONFIG_HOME at it, reads the entries back,
// and unregisters. The user's own store is not touched.
TEST(TypeLib, RegistersAndUnregistersWithoutTrace)
{
    // A writable array, not a pointer to a literal, because mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/vexlo-typelib-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned. The optional also
    // keeps "not set" apart from "set to empty", which the restore at the end needs.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", tmpl, 1);

    ASSERT_TRUE(AfxOleRegisterTypeLib(VexloTypeLibrary()));
    const std::string lib = GuidToString(LIBID_VEXLOLib);
    // The version subkey is the major and minor number joined by a dot, 1.0 for this library;
    // unregistering passes the same 1 and 0.
    EXPECT_EQ(RegQueryValue("TypeLib\\" + lib + "\\1.0"), "Vexlo ActiveX-Steuerelement-Modul");
    EXPECT_EQ(RegQueryValue("Interface\\" + GuidToString(DIID__DVexlo)), "_DVexlo");
    EXPECT_EQ(RegQueryValue("Interface\\" + GuidToString(DIID__DVexloEvents) + "\\TypeLib"), lib);
    ASSERT_TRUE(AfxOleUnregisterTypeLib(LIBID_VEXLOLib, 1, 0));
    // The store itself must be gone, not merely emptied. The path is asked for while
    // XDG_CONFIG_HOME still names the temporary directory.
    EXPECT_FALSE(fs::exists(RegistrationStorePath()));

    // A variable that was not set before is removed again rather than left empty.
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(tmpl);
}

} // namespace
