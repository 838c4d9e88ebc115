// Opening and closing the link on a fake link: the connection parameters in the
// profile, settings the profile refuses, every step of Open and its error mapping,
// Close, the state table, the window going away, and the order of destruction.
#include "support/vexlo_ctrl_fixture.h"

#include "control/messages.h"
#include "link/tcpip_parameters.h"
#include "platform/base/errors.h"
#include "platform/app/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

using namespace vexlo_test;

namespace {

using Texts = std::vector<std::string>;
// Compared as a whole with what Open sent, so the order of the six requests counts as much as
// their presence.
const Texts kOpenRequests = {"ModuleVersion", "PlaceConfigRequest", "KonstantenRequest",
                             "BChannelRequest", "TimeRequest", "CMD_LEVEL_METER_SWITCH"};

class OpenClose : public CtrlApiTest {};
VEXLO_CTRL_BOTH_WAYS(OpenClose);

TEST_P(OpenClose, SetTcpIpParameterStoresAClientOfExactlyThatPort)
{
    // The address parts are signed shorts that are joined with dots as decimal numbers, without a
    // range check: 192, 168, 1 and -1 become "192.168.1.-1".
    Api().SetTcpIpParameter(192, 168, 1, -1, 700);
    const std::string section = TcpIpSettingsSection("TcpIp");
    // The fallbacks "none" and -5 differ from the expected values, so a key that was not written
    // can't pass. With 0 as the fallback, the BasePort and Server checks would hold even for an
    // empty section.
    EXPECT_EQ(GetProfileString(section, "Address", "none"), "192.168.1.-1");
    EXPECT_EQ(GetProfileInt(section, "Port", -5), 700);
    EXPECT_EQ(GetProfileInt(section, "BasePort", -5), 0);
    EXPECT_EQ(GetProfileInt(section, "Server", -5), 0);
    EXPECT_EQ(link->m_strName, "TcpIp");
    // Storing the parameters is a matter of the profile alone; nothing goes over the link until
    // Open.
    EXPECT_TRUE(link->sent.empty());
    // Any short goes as it is.
    Api().SetTcpIpParameter(-32768, 0, 300, 1, -2);
    EXPECT_EQ(GetProfileString(section, "Address", "none"), "-32768.0.300.1");
    EXPECT_EQ(GetProfileInt(section, "Port", 0), -2);
}

TEST_P(OpenClose, SetConnectDataStoresTheLinkAndConfiguresTheWorkstation)
{
    // Studio and place are cut to their low byte: 0x1FF is 511 and leaves 255, 0x203 is 515 and
    // leaves 3.
    Api().SetConnectData1(10, 0, 0, 7, 7000, "S9", 0x1FF, 0x203, 1);
    const std::string section = TcpIpSettingsSection("TcpIp");
    EXPECT_EQ(GetProfileString(section, "Address", ""), "10.0.0.7");
    EXPECT_EQ(GetProfileInt(section, "Port", 0), 7000);
    EXPECT_EQ(ctrl->GetScreenerNumber(), "S9");
    EXPECT_EQ(ctrl->GetStudioId(), 255);
    EXPECT_EQ(ctrl->GetPlaceId(), 3);

    // The host passes UTF-8, while the control keeps the screener number in Windows-1252: the two
    // bytes C3 BC of the umlaut become the single byte FC in the check below.
    Api().SetConnectData2("talmo.example", 7001, "M\xC3\xBCller", 4, 2, 0);
    EXPECT_EQ(GetProfileString(section, "Address", ""), "talmo.example");
    EXPECT_EQ(GetProfileInt(section, "Port", 0), 7001);
    // The fallback is 1 here, so the 0 must really have been stored.
    EXPECT_EQ(GetProfileInt(section, "Server", 1), 0);
    EXPECT_EQ(ctrl->GetScreenerNumber(), "M\xFCller");
    EXPECT_EQ(ctrl->GetStudioId(), 4);
    EXPECT_EQ(ctrl->GetPlaceId(), 2);
}

TEST_P(OpenClose, OpenChecksTheStoredAddressConnectsAndSendsTheSixRequests)
{
    Api().SetConnectData2("talmo.example", 7000, "S1", 255, 3, 0);
    // Starts at a value that Open doesn't report on success, so the 0 below shows that Open wrote
    // through the pointer.
    LONG error = -1;
    ASSERT_TRUE(Api().Open(&error));
    EXPECT_EQ(error, 0);
    // The host to check comes from the profile that SetConnectData2 wrote, and it is checked once
    // per Open.
    EXPECT_EQ(checkedHosts, Texts{"talmo.example"});
    EXPECT_EQ(link->m_strName, "TcpIp");
    // Window and id together tell the link where to announce received telegrams. If either were
    // wrong, telegrams would wait in the queue unnoticed.
    EXPECT_EQ(link->m_hNotifyWnd.load(), ctrl->GetSafeHwnd());
    EXPECT_EQ(link->m_nNotifyId.load(), CVexloCtrl::ID_NEW_TG);
    EXPECT_EQ(Sent(), kOpenRequests);
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    EXPECT_TRUE(ctrl->IsOpen());
    EXPECT_TRUE(Events().empty());  // the connected report is discarded
}

TEST_P(OpenClose, OpenResetsTheBChannelsAndNothingElse)
{
    ctrl->SetStudioId(5, 1);
    PlaceConfigMsg places;
    // Index 0 belongs to place 1, the place set two lines above, which is why FirstKind() answers
    // 4 at the end.
    places.firstKindPosition[0] = 4;
    Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildPlaceConfig(t, places); }));
    BChannelEntry e;
    e.lineIndex = 2;
    e.callerId = 9;
    Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildBChannelInfo(t, 6, std::vector<BChannelEntry>{e}); }));
    // Makes sure that the table differs from its initial state before Open. Otherwise the
    // comparison below would hold even if Open reset nothing.
    ASSERT_EQ(ctrl->GetBChannels()[6].callerId, 9);
    OpenLink();
    // The expected table is built with ResetBChannels instead of being written out, so it follows
    // that function when the initial state changes.
    BChannelTable initial;
    ResetBChannels(initial);
    EXPECT_EQ(ctrl->GetBChannels(), initial);
    EXPECT_EQ(ctrl->GetPlacePositions().FirstKind(), 4);
}

TEST_P(OpenClose, OpenWhileOpenClosesFirstAndRearmsTheClosedReport)
{
    OpenLink();
    LONG error = -1;
    // Opening again runs the whole sequence: the old link is closed, which raises the event, and
    // then the six requests go out afresh.
    ASSERT_TRUE(Api().Open(&error));
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_EQ(Sent(), kOpenRequests);
    EXPECT_TRUE(ctrl->IsOpen());
    // Reported again for the new connection.
    sink->Clear();
    // The closed event comes once per connection, so a second one can appear only if the second
    // Open armed it again.
    link->DropConnection();
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});
}

TEST_P(OpenClose, CloseWhenNotOpenDoesNothing)
{
    Api().Close();
    EXPECT_EQ(link->closeCalls, 0);
    OpenLink();
    link->DropConnection();
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    sink->Clear();
    // Taken after the drop and compared again after Close, so the test counts what Close adds and
    // not what went before.
    const int closes = link->closeCalls;
    Api().Close();  // the link is already marked closed: the timer keeps running
    EXPECT_EQ(link->closeCalls, closes);
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    EXPECT_TRUE(Events().empty());
}

TEST_P(OpenClose, CloseStopsTheTimerAndHandlesWhatIsQueuedBeforeItReturns)
{
    OpenLink();
    // Queued and deliberately not pumped: the telegram is still waiting when Close runs, so its
    // event can only come from inside Close.
    link->Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 4); }));
    Api().Close();
    EXPECT_EQ(Events(), (Texts{"NewCallerId(4)", "TcpIpConnectionClosed()"}));
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    EXPECT_FALSE(ctrl->IsOpen());
    CBasicTelegram* left = nullptr;
    // An empty queue matters because a telegram or marker left over from this connection would be
    // handled during the next one.
    EXPECT_FALSE(link->GetNextReceived(&left));  // the close marker too is gone
}

TEST_P(OpenClose, AHandlerThatClosesAgainFindsTheLinkClosed)
{
    OpenLink();
    int nested = 0;
    // Runs inside the last event of the outer Close. The link must count as closed before that
    // event is raised; otherwise the inner Close would start over, raise the event again and push
    // the count past 1.
    sink->onEvent = [&](const RecordedEvent& e) {
        if (e.name == "TcpIpConnectionClosed") {
            ++nested;
            ctrl->Close();
        }
    };
    Api().Close();
    EXPECT_EQ(nested, 1);
}

TEST_P(OpenClose, FailedEchoReportsItsMappedCodeAndStartsNothing)
{
    struct Case {
        DWORD echo;
        LONG reported;
    };
    // The first two echo codes are translated into socket errors, 11010 to 10060 and 11018 to
    // 10065. The other two reach the host unchanged.
    for (const Case& c : {Case{IP_REQ_TIMED_OUT, 10060}, Case{IP_BAD_DESTINATION, 10065},
                          Case{IP_DEST_HOST_UNREACHABLE, 11003}, Case{WSAHOST_NOT_FOUND, 11001}}) {
        reachError = c.echo;
        // Set back for each case, so a code left by the case before can't pass for a new one.
        LONG error = -1;
        EXPECT_FALSE(Api().Open(&error));
        EXPECT_EQ(error, c.reported) << c.echo;
        // The echo comes before the connect, and its failure ends Open there: no link is opened,
        // no timer started and no request sent.
        EXPECT_EQ(link->openCalls, 0);
        EXPECT_FALSE(ctrl->IsOpen());
        EXPECT_EQ(ctrl->GetTimerId(), 0u);
        EXPECT_TRUE(link->sent.empty());
    }
}

TEST_P(OpenClose, FailedConnectReportsTheSocketError)
{
    // The echo succeeds here and the connect fails, so the code has to come from the socket error
    // and not from the reachability check.
    link->openSucceeds = false;
    link->openError = WSAECONNREFUSED;
    LONG error = -1;
    EXPECT_FALSE(Api().Open(&error));
    EXPECT_EQ(error, 10061);
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    EXPECT_TRUE(link->sent.empty());
}

TEST_P(OpenClose, ANullErrorPointerIsAllowed)
{
    // The three calls take the three ways out of Open in turn, a failed echo, a failed connect and
    // success, because a null pointer has to be respected on each of them.
    reachError = IP_REQ_TIMED_OUT;
    EXPECT_FALSE(Api().Open(nullptr));
    reachError = 0;
    link->openSucceeds = false;
    EXPECT_FALSE(Api().Open(nullptr));
    link->openSucceeds = true;
    EXPECT_TRUE(Api().Open(nullptr));
}

// ---- Settings the profile refuses -------------------------------------------------------------

namespace fs = std::filesystem;

std::string FileText(const fs::path& path)
{
    // Binary mode keeps the bytes as they are, since the test compares the file before and after.
    // A file that can't be opened gives an empty text and no error, so the caller first looks for
    // a known line in it.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path IniIn(const fs::path& config) { return config / "QMX" / "VEXLO.ini"; }

// One way for the settings store to refuse a write: what breaks the store (and mends
// it again) in the folder XDG_CONFIG_HOME names, the write it refuses, and a part of
// the reason the control then gives.
struct RefusalCase {
    const char* name;
    void (*breakStore)(const fs::path& config);
    void (*mendStore)(const fs::path& config);
    // Plain function pointers, so the lambdas in kRefusals must not capture anything. Whatever
    // they need comes in through the parameters.
    void (*write)(CCtrlApi& api);
    const char* reason;
};

// googletest finds this by argument-dependent lookup and prints the case's name in its messages.
// Without it the struct would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// For the case in which the write itself is at fault and the store needs no breaking.
void StoreAsItIs(const fs::path&) {}
// The settings folder cannot be made: a file has its name.
void FileForTheFolder(const fs::path& config)
{
    // Renamed and not deleted, so that mending brings back the same file and the test can compare
    // its text with what was stored before.
    fs::rename(config / "QMX", config / "QMX.kept");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the write under test meets it.
    std::ofstream(config / "QMX") << "not a folder";
}
void FolderBack(const fs::path& config)
{
    // The file has to go first: a folder can't be renamed to a name that a plain file holds.
    fs::remove(config / "QMX");
    fs::rename(config / "QMX.kept", config / "QMX");
}
// The settings file cannot be read: a folder has its name.
void FolderForTheFile(const fs::path& config)
{
    fs::rename(IniIn(config), config / "VEXLO.ini.kept");
    fs::create_directory(IniIn(config));
}
void FileBack(const fs::path& config)
{
    // fs::remove takes a folder only if it is empty, so this would throw if the refused write had
    // left something inside.
    fs::remove(IniIn(config));
    fs::rename(config / "VEXLO.ini.kept", IniIn(config));
}

// The last text of a case is searched for inside the reason, so the wording around it is free. In
// the first case the 300 is the length of the host name that the lambda builds.
const RefusalCase kRefusals[] = {
    {"AddressLongerThanAHostName", StoreAsItIs, StoreAsItIs,
     [](CCtrlApi& api) { api.SetConnectData2(std::string(300, 'h'), 7001, "S2", 4, 2, 1); }, "300 bytes long"},
    {"FolderCannotBeMade", FileForTheFolder, FolderBack,
     [](CCtrlApi& api) { api.SetTcpIpParameter(10, 0, 0, 9, 7002); }, "cannot make the folder"},
    {"FileCannotBeRead", FolderForTheFile, FileBack,
     [](CCtrlApi& api) { api.SetConnectData1(10, 0, 0, 9, 7002, "S3", 4, 2, 0); }, "is not a regular file"},
};

class SettingsRefusal : public CtrlFixture, public ::testing::WithParamInterface<std::tuple<RefusalCase, Via>> {
protected:
    // The parameter is a pair of case and call path, so the fixture has to be told which part of
    // it selects how Api() reaches the control.
    Via GetVia() const override { return std::get<1>(GetParam()); }

    // What the container's extension says: the reason, or nullopt for S_FALSE.
    std::optional<std::string> ExtensionSays()
    {
        CComPtr<IVexloSettingsStatus> status;
        EXPECT_EQ(ctrl.QueryInterface(status), S_OK);
        // EXPECT lets the function go on, and ASSERT can't be used in a function that returns a
        // value, so a null pointer has to be caught here before it is followed.
        if (!status)
            return "no extension";
        BSTR reason = nullptr;
        const HRESULT hr = status->GetSettingsRefusal(&reason);
        // Takes ownership before the result is looked at, so the string is freed whichever check
        // fails.
        const CBstr owned = CBstr::Attach(reason);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
        // The two must agree: S_OK comes with a string, S_FALSE with a null one. A mix of both
        // would leave the container unable to tell whether there was a refusal.
        EXPECT_EQ(hr == S_OK, !owned.IsNull());
        return owned.ToOptional();
    }

    // Open fails with ERROR_CANTWRITE and does nothing on the way: no echo, no
    // connect, nothing sent, no timer.
    void ExpectOpenRefused()
    {
        // Earlier opens have left their hosts here, and the check below is about this Open alone.
        checkedHosts.clear();
        // The link was opened before the refusal, so its count isn't zero. The test asks whether
        // it grows.
        const int opens = link->openCalls;
        LONG error = -1;
        EXPECT_FALSE(Api().Open(&error));
        EXPECT_EQ(error, static_cast<LONG>(ERROR_CANTWRITE));
        EXPECT_TRUE(checkedHosts.empty());
        EXPECT_EQ(link->openCalls, opens);
        EXPECT_FALSE(ctrl->IsOpen());
        EXPECT_EQ(ctrl->GetTimerId(), 0u);
        EXPECT_TRUE(link->sent.empty());
    }
};

// Three refusals by two call paths give six tests. The empty first argument leaves out the prefix
// of the suite's name.
INSTANTIATE_TEST_SUITE_P(, SettingsRefusal,
                         ::testing::Combine(::testing::ValuesIn(kRefusals),
                                            ::testing::Values(Via::Typed, Via::Dispatch)),
                         [](const ::testing::TestParamInfo<std::tuple<RefusalCase, Via>>& info) {
                             // Test names have to be unique within a suite, so the call path is
                             // added to the case's name, as in "FolderCannotBeMadeDispatch".
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Via::Typed ? "Typed" : "Dispatch");
                         });

// Nothing of a refused write is stored, and Open does not go to the server stored
// before: it fails, every time, until a later write stores settings again. A store
// that works again is not enough, since what the host gave is lost.
TEST_P(SettingsRefusal, OpenFailsWithoutEchoOrConnectUntilAWriteStoresTheSettings)
{
    const RefusalCase& c = std::get<0>(GetParam());
    const fs::path config = home.Path();
    Api().SetConnectData2("talmo.example", 7000, "S1", 255, 3, 0);
    EXPECT_FALSE(ctrl->LastSettingsWriteRefused());
    EXPECT_EQ(ExtensionSays(), std::nullopt);
    const std::string stored = FileText(IniIn(config));
    ASSERT_NE(stored.find("Address=talmo.example"), std::string::npos) << stored;
    // The store is broken while a link is open, so the refused Open has something to close, and
    // the event below shows that it does this even though it then fails.
    OpenLink();

    c.breakStore(config);
    c.write(Api());
    EXPECT_TRUE(ctrl->LastSettingsWriteRefused());
    EXPECT_NE(ctrl->SettingsRefusalReason().find(c.reason), std::string::npos) << ctrl->SettingsRefusalReason();
    EXPECT_EQ(ExtensionSays(), ctrl->SettingsRefusalReason());

    ExpectOpenRefused();
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});  // the open link was closed first
    // Asked twice in a row, because a refusal that the first failed Open used up would let the
    // second one through to the old server.
    ExpectOpenRefused();
    c.mendStore(config);
    // Shows both that the refused write left the stored settings untouched and that the store is
    // whole again, so the refusal that follows comes from the control's own memory.
    EXPECT_EQ(FileText(IniIn(config)), stored);
    ExpectOpenRefused();

    // Clearing the refusal takes a write that succeeds, and it needn't be the same method as the
    // one refused: two of the three cases were refused in SetConnectData1 or SetConnectData2.
    Api().SetTcpIpParameter(127, 0, 0, 1, 7003);
    EXPECT_FALSE(ctrl->LastSettingsWriteRefused());
    EXPECT_EQ(ctrl->SettingsRefusalReason(), "");
    EXPECT_EQ(ExtensionSays(), std::nullopt);
    LONG error = -1;
    EXPECT_TRUE(Api().Open(&error));
    EXPECT_EQ(error, 0);
    // ExpectOpenRefused emptied the list, so the one host in it is the newly stored address and
    // not talmo.example.
    EXPECT_EQ(checkedHosts, Texts{"127.0.0.1"});
}

// The refusal belongs to the control that was refused: another control in the same
// process opens on what the profile holds.
TEST_F(CtrlFixture, ARefusedWriteFailsOnlyTheControlItWasGivenTo)
{
    ctrl->SetConnectData2("talmo.example", 7000, "S1", 255, 3, 0);
    CComPtr<CVexloCtrl> other = MakeComObject<CVexloCtrl>(std::make_unique<CFakeCommInterface>());
    std::vector<std::string> otherChecked;
    // The second control records into a list of its own, so the test can tell which of the two
    // asked for a host.
    other->SetReachabilityCheck([&](const std::string& host, DWORD&) {
        otherChecked.push_back(host);
        return TRUE;
    });
    // 256 bytes are already too long for the address; the refusal cases above use 300.
    ctrl->SetConnectData2(std::string(256, 'h'), 7001, "S1", 255, 3, 0);
    LONG error = -1;
    EXPECT_FALSE(ctrl->Open(&error));
    EXPECT_EQ(error, static_cast<LONG>(ERROR_CANTWRITE));
    EXPECT_FALSE(other->LastSettingsWriteRefused());
    EXPECT_TRUE(other->Open(&error));
    // The second control was given no settings itself. It reads the address that the first one
    // stored, so the profile is shared while the refusal is not.
    EXPECT_EQ(otherChecked, Texts{"talmo.example"});
    other->Close();
}

TEST(OpenErrorMapping, EchoAndConnectCodes)
{
    struct Case {
        DWORD code;
        DWORD lastError;
        DWORD reported;
    };
    // A code other than 0 comes from the echo and decides alone; the 7 beside it must not show up
    // in a result. With code 0 the second column counts, and there the name lookup errors 11001,
    // 11002 and 11004 turn into 10065. The same 11001 as an echo code stays 11001.
    const std::vector<Case> cases = {
        {11010, 7, 10060},  // echo timed out: as a connect time-out
        {11018, 7, 10065},  // bad destination: host unreachable
        {0, 10061, 10061},  // connect failed: the thread's socket error
        {0, 11001, 10065},  // the connect's name lookup failed: nothing could be sent
        {0, 11002, 10065},
        {0, 11004, 10065},
        {0, 10060, 10060},
        {0, 0, 0},
        {11003, 7, 11003},
        {11001, 7, 11001},
        {487, 7, 487},
        {10060, 7, 10060},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVexloCtrl::MapOpenError(c.code, c.lastError), c.reported) << c.code;
}

// ---- The window going away --------------------------------------------------------------------

TEST_F(CtrlFixture, DestroyingTheWindowClosesAndOpenMakesANewOne)
{
    OpenLink();
    HWND first = ctrl->GetSafeHwnd();
    // DestroyWindow sends its messages before it returns, so the closed event has to be there on
    // the next line without a pump.
    ASSERT_TRUE(::DestroyWindow(first));
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    EXPECT_EQ(ctrl->GetSafeHwnd(), nullptr);

    ASSERT_TRUE(ctrl->Open(nullptr));
    HWND second = ctrl->GetSafeHwnd();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // Open has to give the link the new handle. With the old one, notices would go to a window
    // that no longer exists, and the telegram below would not be raised.
    EXPECT_EQ(link->m_hNotifyWnd.load(), second);
    sink->Clear();
    link->Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 8); }));
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    EXPECT_EQ(Events(), Texts{"NewCallerId(8)"});
}

TEST_F(CtrlFixture, AWindowLostAfterTheLinkWasLostStopsTheTimer)
{
    OpenLink();
    link->DropConnection();
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    // Losing the link leaves the timer running, and that is the state this test needs before it
    // takes the window away.
    ASSERT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    // Close does nothing on a link that is already marked closed, so the timer has to be stopped
    // here on the window's own way out.
    ASSERT_TRUE(::DestroyWindow(ctrl->GetSafeHwnd()));
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
}

// ---- Destruction ----------------------------------------------------------------------------------

// Reports, when the control destroys it, how often it was closed.
struct TrackedLink : CFakeCommInterface {
    TrackedLink(int& closes, bool& destroyed) : m_closes(closes), m_destroyed(destroyed) {}
    // The counts are copied out at the last moment, since closeCalls goes away with the object.
    // The referenced variables therefore have to outlive the control that owns the link.
    ~TrackedLink() override
    {
        m_closes = closeCalls;
        m_destroyed = true;
    }
    int& m_closes;
    bool& m_destroyed;
};

TEST(ControlTeardown, ReleasingTheControlClosesTheLinkThenDestroysIt)
{
    TempConfigHome home;
    int closes = -1;
    bool destroyed = false;
    auto fake = std::make_unique<TrackedLink>(closes, destroyed);
    // Taken before the unique_ptr is moved into the control. The control owns the object from then
    // on, so this pointer is good only until `ctrl` is set to null.
    CFakeCommInterface* link = fake.get();
    CComPtr<CVexloCtrl> ctrl = MakeComObject<CVexloCtrl>(std::move(fake));
    ctrl->SetReachabilityCheck([](const std::string&, DWORD&) { return TRUE; });
    ASSERT_TRUE(ctrl->Open(nullptr));
    // The close count so far is the baseline: destruction must add exactly one close, whatever
    // Open did before.
    const int closesBefore = link->closeCalls;
    // Handle and object count are noted while the control lives, because afterwards there is
    // nothing left to ask.
    HWND hwnd = ctrl->GetSafeHwnd();
    const LONG objects = ComModuleObjectCount();
    ctrl = nullptr;
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(closes, closesBefore + 1);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(ComModuleObjectCount(), objects - 1);
}

TEST(ControlTeardown, AHandlerMayTouchTheControlWhileItIsDestroyed)
{
    TempConfigHome home;
    CComPtr<CVexloCtrl> ctrl = MakeComObject<CVexloCtrl>(std::make_unique<CFakeCommInterface>());
    ctrl->SetReachabilityCheck([](const std::string&, DWORD&) { return TRUE; });
    ASSERT_TRUE(ctrl->Open(nullptr));
    // Holds no reference on purpose. A counted pointer here would keep the control alive, and the
    // destruction under test would not begin.
    IDispatch* raw = static_cast<IDispatch*>(ctrl.get());
    auto sink = MakeComObject<CEventRecorder>();
    int touched = 0;
    sink->onEvent = [&](const RecordedEvent&) {
        // A host that looks the control up again inside the last event.
        CComPtr<IConnectionPointContainer> cpc;
        // The QueryInterface adds a reference, and the CComPtr drops it again when the handler
        // ends, all while the control is being destroyed. That drop must not start a second
        // destruction.
        if (SUCCEEDED(raw->QueryInterface(IID_IConnectionPointContainer, cpc.PutVoid())))
            ++touched;
    };
    {
        // The block ends the life of both connection point pointers, so `ctrl` is the last
        // reference from outside when it is let go below.
        CComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(ctrl.QueryInterface(cpc), S_OK);
        CComPtr<IConnectionPoint> cp;
        ASSERT_EQ(cpc->FindConnectionPoint(DIID__DVexloEvents, cp.Put()), S_OK);
        DWORD cookie = 0;
        // The connection is left standing and not unadvised, so that the sink still hears the
        // event raised during the teardown.
        ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
    }
    const LONG objects = ComModuleObjectCount();
    ctrl = nullptr;
    EXPECT_EQ(touched, 1);
    // Exactly one object fewer: the sink is still held here, and a control that was destroyed
    // twice would be counted off twice.
    EXPECT_EQ(ComModuleObjectCount(), objects - 1);
}

} // namespace
