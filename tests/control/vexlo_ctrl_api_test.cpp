// The host's side of the control: configuration, the sends with their stamping, the
// screening sends, the keep-alive timer, the dispatch layer itself, creation and the
// module-wide control pointer. Each behaviour runs through the typed methods and
// through IDispatch::Invoke.
#include "support/vexlo_ctrl_fixture.h"

#include "control/messages.h"
#include "comm/link_telegrams.h"
#include "platform/com/com_module.h"

#include <gtest/gtest.h>

using namespace vexlo_test;

namespace {

using Bytes = std::vector<BYTE>;

// The fixture for the parameterised tests. Calls made through Api() take the route under test,
// while ctrl and link give direct access to the control and to the fake connection behind it, so
// the expectations are the same for both routes.
class HostApi : public CtrlApiTest {};
VEXLO_CTRL_BOTH_WAYS(HostApi);

// Each call has to report failure, and the link and event checks at the end show that none of them
// had a side effect before refusing.
TEST_P(HostApi, EverySendThatNeedsTheLinkFailsAndSendsNothingBeforeOpen)
{
    EXPECT_FALSE(Api().SendCommand(1, 2, "x"));
    EXPECT_FALSE(Api().RequestBChannelInfo());
    EXPECT_FALSE(Api().RequestKonstantenInfo());
    EXPECT_FALSE(Api().RequestTimeInfo());
    EXPECT_FALSE(Api().RequestScreenerNumberCheck());
    EXPECT_FALSE(Api().SendScreenerNumber());
    EXPECT_FALSE(Api().SendModuleVersion());
    EXPECT_FALSE(Api().ReqLineInfo());
    EXPECT_FALSE(Api().IsCallerIdInUse(1));
    EXPECT_FALSE(Api().SendScreeningInfo(1, 2, "n", "f", "t", 0, 0, "i", 0.0, "z", "s", "d"));
    EXPECT_FALSE(Api().SendScreeningInfo2(1, 2, "n", "n", "f", "t", 0, 0, "i", 0.0, "z", "s", "d", "k", 1, "u", "1",
                                          "2", "3", 0));
    // No open check here, but no connection either.
    Api().SetCallerId(1, 2, "3");
    // Succeeds without a link because it sends nothing: the number is kept and goes out with later
    // messages, as the command test below shows.
    EXPECT_TRUE(Api().SetScreenerNumber("S1"));
    EXPECT_TRUE(link->sent.empty());
    // The host hears of the refusals through the return values alone, not through an event.
    EXPECT_TRUE(Events().empty());
}

TEST_P(HostApi, EachRequestSendsItsMessageOnceOpen)
{
    OpenLink();
    // Pairs a call with the name Sent() reports for its telegram. The lambdas capture by
    // reference, which is fine as they run before the test body ends.
    struct Case {
        const char* name;
        std::function<BOOL()> call;
    };
    const std::vector<Case> cases = {
        {"Command", [&] { return Api().SendCommand(1, 2, "x"); }},
        {"BChannelRequest", [&] { return Api().RequestBChannelInfo(); }},
        {"KonstantenRequest", [&] { return Api().RequestKonstantenInfo(); }},
        {"TimeRequest", [&] { return Api().RequestTimeInfo(); }},
        {"ScreenerNumberCheck", [&] { return Api().RequestScreenerNumberCheck(); }},
        {"ScreenerNumber", [&] { return Api().SendScreenerNumber(); }},
        {"ModuleVersion", [&] { return Api().SendModuleVersion(); }},
        {"CallerIdAssignment", [&] {
             // SetCallerId returns nothing, so the lambda supplies TRUE to fit the table; for this
             // row only the telegram check has any meaning.
             Api().SetCallerId(3, 1000, "0815");
             return TRUE;
         }},
    };
    for (const Case& c : cases) {
        // Cleared for every row, so that the comparison with a one-element list catches a wrong
        // telegram, a missing one and an extra one.
        link->sent.clear();
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(Sent(), std::vector<std::string>{c.name});
    }
}

TEST_P(HostApi, CommandCarriesTheLowByteOfTheCommandAndIsStamped)
{
    Api().SetStudioId(255, 3);
    ASSERT_TRUE(Api().SetScreenerNumber("S1"));
    OpenLink();
    ASSERT_TRUE(Api().SendCommand(300, 0x01020304, "Hallo"));
    ASSERT_EQ(link->sent.size(), 1u);
    // Place 3 and studio 255 come first, and 21 in the fifth byte is the length of the whole
    // telegram. The texts S1 and Hallo each follow their length, 2 and 5. The command 300 is cut
    // to its low byte, 300 - 256 = 44, and the parameter 0x01020304 goes out lowest byte first.
    const Bytes expected = {3, 255, 3, 0, 21, 110, 15, 2, 'S', '1', 44, 0x04, 0x03, 0x02, 0x01,
                            5, 'H', 'a', 'l', 'l', 'o'};
    EXPECT_EQ(link->sent[0], expected);
}

TEST_P(HostApi, StudioAndPlaceStampEveryControlMessageButNotTheLevelMeterSwitch)
{
    Api().SetStudioId(255, 3);
    OpenLink();
    ASSERT_TRUE(Api().RequestTimeInfo());
    // Called on the control directly, as it is not one of the host's methods. Its telegram keeps
    // 0, 0 in the two bytes where the others carry place and studio.
    ctrl->SendLevelMeterSwitch();
    ASSERT_EQ(link->sent.size(), 2u);
    EXPECT_EQ(link->sent[0][0], 3);
    EXPECT_EQ(link->sent[0][1], 255);
    EXPECT_EQ(link->sent[1], (Bytes{0, 0, 3, 0, 8, 128, 175, 1}));

    // The low bytes, taken at the next message.
    Api().SetStudioId(0x107, 0x20A);
    // The new ids apply without reopening the link. Each is cut to its low byte: studio 0x107
    // becomes 0x07 in the second byte and place 0x20A becomes 0x0A in the first. The list was not
    // cleared, so this telegram is at index 2.
    ASSERT_TRUE(Api().RequestBChannelInfo());
    EXPECT_EQ(link->sent[2][0], 0x0A);
    EXPECT_EQ(link->sent[2][1], 0x07);
}

TEST_P(HostApi, CallerIdAssignmentLayout)
{
    OpenLink();
    Api().SetCallerId(3, 1000, "0815");
    ASSERT_EQ(link->sent.size(), 1u);
    const Bytes expected = {0, 255, 3, 0, 23, 110, 33, 0, 0, 0, 0, 3, 0, 0xE8, 0x03, 0, 0, 4, '0', '8', '1', '5', 0};
    EXPECT_EQ(link->sent[0], expected);
}

TEST_P(HostApi, ScreenerNumberCarriesTheMasterFlagAndResetsTheDuplicateReport)
{
    // The flag is passed as 5 and must arrive as 1, so a nonzero value from the host is reduced to
    // a plain yes. Place 2 given here also becomes the stamp in the first byte.
    Api().SetConnectData2("server", 7000, "S1", 255, 2, 5);
    OpenLink();
    ASSERT_TRUE(Api().SendScreenerNumber());
    ASSERT_EQ(link->sent.size(), 1u);
    const ScreenerNumberMsg m = ReadScreenerNumber(*AsTelegram(link->sent[0]));
    EXPECT_EQ(m.preparedForMaster, 1);
    EXPECT_EQ(m.screenerNumber, "S1");
    EXPECT_EQ(m.address, (IpOctets{0, 0, 0, 0}));  // the fake link has no local address
    EXPECT_EQ(link->sent[0][0], 2);
}

TEST_P(HostApi, HostTextIsSentInWindows1252)
{
    OpenLink();
    ASSERT_TRUE(Api().SendCommand(1, 0, "K\xC3\xB6ln \xE2\x82\xAC \xD0\x96"));  // "Köln € Ж"
    const CommandMsg m = ReadCommand(*AsTelegram(link->sent.at(0)));
    // Three UTF-8 sequences become one byte each: C3 B6 turns into F6 and E2 82 AC into 80, while
    // the Cyrillic letter D0 96 has no place in the code page and is replaced by a question mark.
    EXPECT_EQ(m.text, "K\xF6ln \x80 ?");
}

// ---- Screening information ------------------------------------------------------------

TEST_P(HostApi, SendScreeningInfoSendsTheShortForm)
{
    OpenLink();
    // 150 characters still fit into one chunk, so the text telegram below is the last one and
    // holds the whole text.
    const std::string info(150, 'i');
    ASSERT_TRUE(Api().SendScreeningInfo(2, 77, "Meier", "Anna", "K\xC3\xB6ln", 3, 1, info, 30000.5, "50667",
                                        "Ring 1", "Mitte"));
    // One call gives four telegrams in this order, and the indexes used below depend on it. The
    // URL telegram is sent although the short form has no URL. ASSERT keeps those indexes within
    // the list.
    ASSERT_EQ(Sent(), (std::vector<std::string>{"ScreeningInfo", "ScreeningUserData", "ScreeningText", "ScreeningUrl"}));

    const ScreeningInfoMsg si = ReadScreeningInfo(*AsTelegram(link->sent[0]));
    EXPECT_EQ(si.marker, 0);
    EXPECT_EQ(si.lineIndex, 2);
    EXPECT_EQ(si.mood, 3);
    EXPECT_EQ(si.sex, 1);
    EXPECT_EQ(si.callerId, 77);
    EXPECT_EQ(si.town, "K\xF6ln");
    // An exact comparison is fine: 30000.5 has an exact binary form and the value is carried as a
    // double. As a DATE the half is noon.
    EXPECT_EQ(si.dateOfBirth, 30000.5);
    // Marker 0: a reader stops at the date; the fields behind it are sent all the same.
    auto raw = AsTelegram(link->sent[0]);
    // Offset 10 holds the marker. With 2 there, the value a given keyword produces, the reader
    // goes on past the date and shows that rating, flags and number were written as zero and
    // empty.
    raw->m_pData[10] = 2;
    const ScreeningInfoMsg full = ReadScreeningInfo(*raw);
    EXPECT_EQ(full.rating, 0);
    EXPECT_EQ(full.flags, 0);
    EXPECT_EQ(full.callerNumber, "");

    const ScreeningUserDataMsg ud = ReadScreeningUserData(*AsTelegram(link->sent[1]));
    EXPECT_EQ(ud.marker, 0);
    EXPECT_EQ(ud.userDefined, (std::array<std::string, 3>{"", "", ""}));

    const LongTextChunk text = ReadScreeningText(*AsTelegram(link->sent[2]));
    EXPECT_TRUE(text.last);
    EXPECT_EQ(text.keyword, "");
    EXPECT_EQ(text.chunk, info);
    EXPECT_EQ(text.lineIndex, 2);
    // An empty URL still makes one telegram, with an empty chunk and the last flag set, so a
    // receiver sees the end of it.
    const LongTextChunk url = ReadScreeningUrl(*AsTelegram(link->sent[3]));
    EXPECT_TRUE(url.last);
    EXPECT_EQ(url.chunk, "");
}

// An absent keyword and an empty one are different: absent gives marker 0, empty gives 2 just like
// a real word. Through the dispatch route this difference has to survive the conversion of the
// arguments.
TEST_P(HostApi, KeywordPresenceDecidesTheMarker)
{
    OpenLink();
    struct Case {
        OptText keyword;
        BYTE marker;
    };
    for (const Case& c : {Case{std::nullopt, 0}, Case{"", 2}, Case{"Quiz", 2}}) {
        link->sent.clear();
        ASSERT_TRUE(Api().SendScreeningInfo2(1, 5, "0301", "N", "F", "T", 0, 0, "info", 0.0, "Z", "S", "D", c.keyword,
                                             4, "http://x", "a", "b", "c", 9));
        ASSERT_EQ(Sent().at(0), "ScreeningInfo");
        const ScreeningInfoMsg si = ReadScreeningInfo(*AsTelegram(link->sent[0]));
        EXPECT_EQ(si.marker, c.marker);
        // The user data telegram repeats the marker of the first one, so both always have to be
        // built from the same decision.
        EXPECT_EQ(ReadScreeningUserData(*AsTelegram(link->sent[1])).marker, c.marker);
        // In the text telegram an absent keyword reads back as empty, so only the marker tells the
        // two cases apart.
        EXPECT_EQ(ReadScreeningText(*AsTelegram(link->sent[2])).keyword, c.keyword ? std::string(*c.keyword) : "");
        // With marker 0 the reader stops at the date and does not fetch these fields, so their
        // values can be checked only for marker 2.
        if (c.marker == 2) {
            EXPECT_EQ(si.rating, 4);
            EXPECT_EQ(si.flags, 9);
            EXPECT_EQ(si.callerNumber, "0301");
        }
    }
}

TEST_P(HostApi, UserDefinedTextsAreLeftOutOnlyWhenTheFirstIsAbsentAndTheOthersGiven)
{
    OpenLink();
    // Runs through all eight combinations; bits 0, 1 and 2 of the mask stand for the first, second
    // and third text being given.
    for (int mask = 0; mask < 8; ++mask) {
        const OptText ud1 = (mask & 1) ? OptText("one") : std::nullopt;
        const OptText ud2 = (mask & 2) ? OptText("two") : std::nullopt;
        // The third text is given but empty, which shows that presence counts and not content:
        // mask 6 still leaves the telegram out because of it.
        const OptText ud3 = (mask & 4) ? OptText("") : std::nullopt;
        link->sent.clear();
        ASSERT_TRUE(Api().SendScreeningInfo2(1, 5, "", "N", "F", "T", 0, 0, "", 0.0, "", "", "", std::nullopt, 0,
                                             std::nullopt, ud1, ud2, ud3, 0));
        const std::vector<std::string> names = Sent();
        const bool sent = std::find(names.begin(), names.end(), "ScreeningUserData") != names.end();
        // Mask 6 is binary 110: first absent, second and third given. With mask 2 or 4 only one of
        // the others is given and the telegram is sent, as it is with mask 0, where all are
        // absent.
        EXPECT_EQ(sent, mask != 6) << "mask " << mask;
        if (sent) {
            const ScreeningUserDataMsg ud = ReadScreeningUserData(*AsTelegram(link->sent[1]));
            EXPECT_EQ(ud.userDefined[0], ud1 ? "one" : "");
            EXPECT_EQ(ud.userDefined[1], ud2 ? "two" : "");
            // Empty either way: absent texts are sent as empty ones, and the third is empty even
            // when given.
            EXPECT_EQ(ud.userDefined[2], "");
        }
    }
}

TEST_P(HostApi, LongInfoTextAndUrlGoInChunks)
{
    OpenLink();
    // 450 characters take three chunks and the 201 of the URL take two. For a fixed chunk size
    // that means at least 150, or three would not be enough, and at most 200, or the URL would fit
    // into one.
    const std::string info(450, 'x');
    const std::string url(201, 'u');
    ASSERT_TRUE(Api().SendScreeningInfo2(1, 5, "", "", "", "", 0, 0, info, 0.0, "", "", "", "kw", 0, url,
                                         std::nullopt, std::nullopt, std::nullopt, 0));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"ScreeningInfo", "ScreeningUserData", "ScreeningText", "ScreeningText",
                                                "ScreeningText", "ScreeningUrl", "ScreeningUrl"}));
    std::string joined;
    // Indexes 2 to 4 are the three text telegrams. Joined, they must give back the full text, with
    // nothing lost or doubled where it was split.
    for (int i = 2; i < 5; ++i)
        joined += ReadScreeningText(*AsTelegram(link->sent[i])).chunk;
    EXPECT_EQ(joined, info);
    EXPECT_TRUE(ReadScreeningUrl(*AsTelegram(link->sent[6])).last);
}

TEST_P(HostApi, ScreeningInfoWithEveryTextAtItsMaximumStaysWithin255Bytes)
{
    OpenLink();
    // These texts add up to 220 characters, before the header, the length bytes and the numbers.
    // The keyword is empty rather than absent, so the marker is 2 and the reader gets as far as
    // the caller's number.
    ASSERT_TRUE(Api().SendScreeningInfo2(1, 5, std::string(20, '9'), std::string(50, 'n'), std::string(20, 'f'),
                                         std::string(40, 't'), 0, 0, "", 0.0, std::string(10, 'z'),
                                         std::string(40, 's'), std::string(40, 'd'), "", 0, "", "", "", "", 0));
    const Bytes& b = link->sent.at(0);
    EXPECT_LE(b.size(), 255u);
    // The length field is a single byte, so a telegram over 255 bytes could not state its own
    // size. It must give the length after shortening.
    EXPECT_EQ(b[4], b.size());
    const ScreeningInfoMsg si = ReadScreeningInfo(*AsTelegram(b));
    EXPECT_EQ(si.district, std::string(40, 'd'));
    // Only the caller's number, the last text, gives way.
    EXPECT_FALSE(si.callerNumber.empty());
    // The size is not fixed here, only that what is left consists of the original digits; how many
    // fit depends on the other fields.
    EXPECT_EQ(si.callerNumber, std::string(si.callerNumber.size(), '9'));
    EXPECT_EQ(si.flags, 0);
}

// ---- Keep-alive timer -------------------------------------------------------------------

TEST_P(HostApi, KeepAliveRunsOnTimerOneWithThirtySecondsUnlessShortened)
{
    // The period is in milliseconds. No timer exists before the link is open.
    EXPECT_EQ(ctrl->GetKeepAlivePeriod(), 30000u);
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    // Shortened before the link is opened, since opening is what starts the timer.
    ctrl->SetKeepAlivePeriod(20);
    OpenLink();
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);
    // Timer messages are handled only while messages are pumped, hence the wait. Two telegrams
    // show that the timer repeats and does not fire just once.
    ASSERT_TRUE(PumpUntil([&] { return link->sent.size() >= 2; }));
    EXPECT_EQ(Sent()[0], "Alive");
    // Twelve bytes, as the fifth one says. The default place 0 and studio 255 are stamped here
    // too.
    EXPECT_EQ(link->sent[0], (Bytes{0, 255, 3, 0, 12, 110, 0, 0, 0, 0, 0, 0}));
    Api().Close();
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
}

TEST_P(HostApi, ATimerWithAnotherIdSendsNothing)
{
    OpenLink();
    // The period is left at thirty seconds, so the control's own timer does not fire during the
    // test and a telegram could come only from this foreign id 7.
    ASSERT_TRUE(::PostMessage(ctrl->GetSafeHwnd(), WM_TIMER, 7, 0));
    // A telegram behind the timer message: once it is handled the timer message was too.
    link->Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 5); }));
    ASSERT_TRUE(PumpUntil([&] { return !Events().empty(); }));
    EXPECT_TRUE(link->sent.empty());
}

// ---- Dispatch layer -------------------------------------------------------------------------

TEST_F(CtrlFixture, DispatchRefusesNullOutPointersExceptOpensError)
{
    // These tests call IDispatch directly, as a null pointer in a by-reference argument has to be
    // built as a raw variant.
    IDispatch* d = static_cast<IDispatch*>(ctrl.get());
    LONG id = 0;
    SHORT s = 0;
    // Starts at a value no argument index of this call can have, so an index left unset would be
    // noticed.
    UINT argErr = 99;
    EXPECT_EQ(InvokeMethod(d, dispidGetBChannelInfo,
                           {CVariant::I2(0), CVariant::I4Ref(nullptr), CVariant::I2Ref(&s), CVariant::I2Ref(&s)},
                           nullptr, nullptr, &argErr),
              E_POINTER);
    EXPECT_EQ(argErr, 2u);  // rgvarg index: the second of four, counted from the last
    EXPECT_EQ(InvokeMethod(d, dispidGetBChannelInfo,
                           {CVariant::I2(0), CVariant::I4Ref(&id), CVariant::I2Ref(nullptr), CVariant::I2Ref(&s)}),
              E_POINTER);
    EXPECT_EQ(InvokeMethod(d, dispidGetBChannelInfo,
                           {CVariant::I2(0), CVariant::I4Ref(&id), CVariant::I2Ref(&s), CVariant::I2Ref(nullptr)}),
              E_POINTER);
    EXPECT_EQ(InvokeMethod(d, dispidGetLineInfo, {CVariant::I2(1), CVariant::I4Ref(nullptr), CVariant::I2Ref(&s)}),
              E_POINTER);
    EXPECT_EQ(InvokeMethod(d, dispidGetLineInfo, {CVariant::I2(1), CVariant::I4Ref(&id), CVariant::I2Ref(nullptr)}),
              E_POINTER);

    CVariant result;
    // Makes the connection attempt fail, so that Open has an error to report and no place to put
    // it. The call itself must still succeed: S_OK from Invoke, and the failure in the returned
    // VARIANT_FALSE.
    reachError = 11010;
    EXPECT_EQ(InvokeMethod(d, dispidOpen, {CVariant::I4Ref(nullptr)}, &result.get()), S_OK);
    EXPECT_EQ(result.vt(), VT_BOOL);
    EXPECT_EQ(result.get().boolVal, VARIANT_FALSE);
}

TEST_F(CtrlFixture, NamesMapToTheDispatchIdsAndCallsByNameWork)
{
    IDispatch* d = static_cast<IDispatch*>(ctrl.get());
    const char* names[] = {"SendScreeningInfo2", "szKeyword"};
    DISPID ids[2] = {};
    ASSERT_EQ(d->GetIDsOfNames(names, 2, ids), S_OK);
    // The method gives its dispatch id, and szKeyword its zero-based position among the
    // parameters: thirteen others, nLineIndex to szDistrict, come before it.
    EXPECT_EQ(ids[0], 23);
    EXPECT_EQ(ids[1], 13);
    const char* open[] = {"open"};
    DISPID openId = 0;
    ASSERT_EQ(d->GetIDsOfNames(open, 1, &openId), S_OK);
    // Starts at -1 so that the 0 checked below proves Open wrote through the pointer.
    LONG error = -1;
    CVariant result;
    ASSERT_EQ(InvokeMethod(d, openId, {CVariant::I4Ref(&error)}, &result.get()), S_OK);
    EXPECT_EQ(result.get().boolVal, VARIANT_TRUE);
    EXPECT_EQ(error, 0);
    const char* unknown[] = {"Nonsense"};
    EXPECT_EQ(d->GetIDsOfNames(unknown, 1, &openId), DISP_E_UNKNOWNNAME);
    // 99 lies in the gap between the last original id and the extensions from 100 on, so it names
    // no method.
    EXPECT_EQ(InvokeMethod(d, 99, {}), DISP_E_MEMBERNOTFOUND);
    // SendCommand takes three arguments and none may be left out; the count is refused instead of
    // filling in defaults.
    EXPECT_EQ(InvokeMethod(d, dispidSendCommand, {CVariant::I2(1)}), DISP_E_BADPARAMCOUNT);
}

TEST_F(CtrlFixture, AnswersItsInterfacesWithOneIdentity)
{
    CComPtr<IUnknown> u1, u2;
    CComPtr<IDispatch> byDiid;
    CComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(ctrl->QueryInterface(DIID__DVexlo, byDiid.PutVoid()), S_OK);
    ASSERT_EQ(ctrl->QueryInterface(IID_IConnectionPointContainer, cpc.PutVoid()), S_OK);
    // COM requires that asking any interface of an object for IUnknown gives the same pointer,
    // since that is how two references are recognised as one object. Two different interfaces are
    // used as the starting points.
    byDiid->QueryInterface(IID_IUnknown, u1.PutVoid());
    cpc->QueryInterface(IID_IUnknown, u2.PutVoid());
    EXPECT_EQ(u1.get(), u2.get());
    CComPtr<IConnectionPoint> none;
    // The control does have a connection point container, but plain IDispatch is not an event
    // interface it offers, and the out pointer must stay null.
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, none.Put()), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(none, nullptr);
    CComPtr<IDispatch> meter;
    // The level meter interface belongs to the objects handed to AddLevelMeterControl; the control
    // itself must not claim it.
    EXPECT_EQ(ctrl->QueryInterface(DIID_VexloLevelMeter, meter.PutVoid()), E_NOINTERFACE);
}

// ---- Creation and the module-wide pointer -------------------------------------------------------

TEST(VexloCtrlModule, PointerFollowsTheNewestControlAndIsClearedWithIt)
{
    // Declared before the controls so that it is destroyed after them.
    TempConfigHome home;
    CComPtr<CVexloCtrl> first = CreateVexloControl();
    EXPECT_EQ(g_pControl.load(), first.get());
    CComPtr<CVexloCtrl> second = CreateVexloControl();
    EXPECT_EQ(g_pControl.load(), second.get());
    first = nullptr;  // not the one named: left alone
    EXPECT_EQ(g_pControl.load(), second.get());
    // Dropping the last CComPtr is enough to clear the pointer, so g_pControl itself cannot be
    // keeping the control alive. Code that uses it has to expect null.
    second = nullptr;
    EXPECT_EQ(g_pControl.load(), nullptr);
}

TEST(VexloCtrlModule, FactoryCreatesControlsAndRegistersTheProgId)
{
    TempConfigHome home;
    EXPECT_EQ(VexloCtrlFactory().GetProgID(), "VEXLO.VexloCtrl.1");
    CComPtr<IClassFactory> factory;
    // Takes the direct way through the class object, which works before anything has been
    // registered.
    ASSERT_EQ(DllGetClassObject(CLSID_Vexlo, IID_IClassFactory, factory.PutVoid()), S_OK);
    CComPtr<IDispatch> d;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, d.PutVoid()), S_OK);
    const char* name[] = {"ReqLineInfo"};
    DISPID id = 0;
    // A name lookup proves that the object is a working control and not just a pointer.
    EXPECT_EQ(d->GetIDsOfNames(name, 1, &id), S_OK);
    EXPECT_EQ(id, 10);
    d = nullptr;

    // TRUE registers and FALSE removes. In between, the prog id has to lead to the class id and
    // from there to a new object, the way a host creates the control.
    ASSERT_TRUE(VexloCtrlFactory().UpdateRegistry(TRUE));
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID("VEXLO.VexloCtrl.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Vexlo);
    CComPtr<IDispatch> viaProgId;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, viaProgId.PutVoid()), S_OK);
    viaProgId = nullptr;
    ASSERT_TRUE(VexloCtrlFactory().UpdateRegistry(FALSE));
    EXPECT_EQ(CLSIDFromProgID("VEXLO.VexloCtrl.1", &clsid), CO_E_CLASSSTRING);

    IUnknown* raw = nullptr;
    // This overload hands back a raw pointer with a reference that belongs to the caller, hence
    // the explicit Release below.
    ASSERT_EQ(CreateVexloControl(IID_IUnknown, reinterpret_cast<void**>(&raw)), S_OK);
    ASSERT_NE(raw, nullptr);
    raw->Release();
}

} // namespace
