// What the control does with the server's telegrams: the filters, every code, the
// events with their parameters in order, the host queries on the state they build,
// and a host that calls back (or lets go of the control) from inside an event.
#include "support/vexlo_ctrl_fixture.h"

#include "control/messages.h"
#include "comm/link_telegrams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

using namespace vexlo_test;

namespace {

using Texts = std::vector<std::string>;

std::unique_ptr<CPc2PcTelegram> Command(const std::string& screener, BYTE command, LONG param,
                                        const std::string& text, BYTE place = 0, BYTE studio = 255)
{
    // The defaults put place 0 and studio 255 into the header. Studio 255 gets past the studio
    // filter for an own number of 255 or 7, as StudioFilter shows, but not for 0.
    return ServerTelegram([&](CPc2PcTelegram& t) { BuildCommand(t, screener, command, param, text); }, place,
                          studio);
}

std::unique_ptr<CPc2PcTelegram> Konstanten(BYTE studio = 255, const std::string& screener = "")
{
    // The values 30, 2 and 200 come back in the event as "KonstantenInfo(30,2,200)", which is what
    // the tests look for.
    return ServerTelegram([&](CPc2PcTelegram& t) { BuildKonstantenReply(t, 30, 2, 200, screener); }, 0, studio);
}

std::unique_ptr<CPc2PcTelegram> Places(std::array<BYTE, kPlaceCount> first, std::array<BYTE, kPlaceCount> second)
{
    // The index is the place minus one, and slots that aren't given are 0: Places({0, 4}, {})
    // gives place 2 the first-kind position 4 and leaves the rest without one.
    PlaceConfigMsg m;
    m.firstKindPosition = first;
    m.secondKindPosition = second;
    return ServerTelegram([&](CPc2PcTelegram& t) { BuildPlaceConfig(t, m); });
}

std::unique_ptr<CPc2PcTelegram> BChannels(int first, std::vector<BChannelEntry> entries)
{
    // `first` is the B channel of the first entry and the others follow on: first 14 with two
    // entries fills B channels 14 and 15.
    return ServerTelegram([&](CPc2PcTelegram& t) { BuildBChannelInfo(t, first, entries); });
}

BChannelEntry Entry(BYTE line, BYTE state, LONG callerId, const std::string& dial = "", const std::string& linked = "")
{
    BChannelEntry e;
    e.lineIndex = line;
    e.state = state;
    e.callerId = callerId;
    e.dialNumber = dial;
    e.linkedDialNumber = linked;
    return e;
}

std::unique_ptr<CCmdTelegram> Cmd(std::initializer_list<BYTE> bytes)
{
    auto tg = std::make_unique<CCmdTelegram>();
    // The first byte is the command's code and the rest its data, so {64, 3} is a pause of three
    // seconds.
    SetCmdData(*tg, bytes);
    return tg;
}

class Receive : public CtrlFixture {};

// ---- Filters --------------------------------------------------------------------------------

TEST_F(Receive, StudioFilter)
{
    struct Case {
        SHORT own;
        BYTE header;
        bool passes;
    };
    // An own number of 255 lets each header through, 7 takes 7 and 255, and 0 blocks even a header
    // of 0. That last rule is what the server kind mismatch further down relies on.
    const std::vector<Case> cases = {
        {255, 6, true}, {255, 255, true}, {255, 0, true}, {7, 7, true},  {7, 255, true},
        {7, 6, false},  {7, 0, false},    {0, 0, false},  {0, 255, false}, {0, 7, false},
    };
    for (const Case& c : cases) {
        sink->Clear();
        ctrl->SetStudioId(c.own, 0);
        auto tg = Konstanten(c.header);
        // The return value and the event are checked apart, since a filtered telegram has to give
        // both FALSE and silence.
        EXPECT_EQ(ctrl->HandlePc2Pc(*tg), c.passes ? TRUE : FALSE) << c.own << "/" << int(c.header);
        EXPECT_EQ(Events().size(), c.passes ? 1u : 0u) << c.own << "/" << int(c.header);
    }
}

TEST_F(Receive, UnknownCodesAreIgnoredWithFalse)
{
    auto alive = ServerTelegram([](CPc2PcTelegram& t) { BuildAlive(t); });
    EXPECT_FALSE(ctrl->HandlePc2Pc(*alive));
    auto odd = ServerTelegram([](CPc2PcTelegram& t) { t.SetPc2PcData(200, 1, 2, 3, 4, 5); });
    EXPECT_FALSE(ctrl->HandlePc2Pc(*odd));
    EXPECT_TRUE(Events().empty());
}

TEST_F(Receive, CommandsPassTheScreenerNumberFilter)
{
    // The number is set in UTF-8 but arrives in telegrams as Windows-1252, and the comparison
    // ignores case beyond ASCII too: C4 in the telegram matches the small umlaut set here. The
    // event then carries it to the host as C3 84.
    ctrl->SetScreenerNumber("Sch\xC3\xA4""fer7");  // UTF-8 "Schäfer7"
    Deliver(*Command("", 5, 1, "to all"));
    Deliver(*Command("Other", 5, 2, "not mine"));
    Deliver(*Command("SCH\xC4""FER7", 5, 3, "K\xF6ln"));  // Windows-1252, other case
    EXPECT_EQ(Events(), (Texts{"NewCommand(\"\",5,1,\"to all\")",
                               "NewCommand(\"SCH\xC3\x84""FER7\",5,3,\"K\xC3\xB6ln\")"}));
}

// ---- Command 11 and 12 ------------------------------------------------------------------------

TEST_F(Receive, PlaceCommandsOnlyForTheAddressedPlace)
{
    // With this studio and place, "avals" for place 1 is dropped, while both commands for place 2
    // come through with their spelling kept. "other" for place 1 is raised as well, so the place
    // isn't compared for every text.
    ctrl->SetStudioId(5, 2);
    Deliver(*Command("", 11, 9, "avals", /*place=*/1));
    Deliver(*Command("", 11, 9, "PtS", /*place=*/2));
    Deliver(*Command("", 11, 9, "AVALS", /*place=*/2));
    Deliver(*Command("", 11, 9, "other", /*place=*/1));
    EXPECT_EQ(Events(), (Texts{"NewCommand(\"\",11,9,\"PtS\")", "NewCommand(\"\",11,9,\"AVALS\")",
                               "NewCommand(\"\",11,9,\"other\")"}));
    // A workstation for the plain server takes every one as it is.
    sink->Clear();
    ctrl->SetStudioId(255, 2);
    Deliver(*Command("", 11, 9, "avals", /*place=*/1));
    EXPECT_EQ(Events(), Texts{"NewCommand(\"\",11,9,\"avals\")"});
}

TEST_F(Receive, PoaalReplacesTheLowByteWhenThisPlaceHasAFirstKindPosition)
{
    // Place 2 has no position yet, so the first command passes unchanged as 305419776. Once it has
    // one, the low byte becomes 1: 0x123456FF turns into 0x12345601, which is 305419777, and -1,
    // or 0xFFFFFFFF, into 0xFFFFFF01, which is -255.
    ctrl->SetStudioId(5, 2);
    Deliver(*Command("", 11, 0x12345600, "POAAL"));
    Deliver(*Places({0, 4}, {}));  // place 2: first-kind position 4
    Deliver(*Command("", 11, 0x123456FF, "POAAL"));
    Deliver(*Command("", 11, -1, "POAAL"));
    EXPECT_EQ(Events(), (Texts{"NewCommand(\"\",11,305419776,\"POAAL\")", "NewCommand(\"\",11,305419777,\"POAAL\")",
                               "NewCommand(\"\",11,-255,\"POAAL\")"}));
}

TEST_F(Receive, LineCommandsNamingThisPlaceComeTwice)
{
    ctrl->SetStudioId(5, 1);
    Deliver(*Places({6}, {3}));  // place 1: first kind 6, second kind 3
    // Second-kind positions are offset by 32 and first-kind ones by 16. 35 is this place's
    // second-kind position, so an additional command with 46 comes before the 35 itself; 22 is its
    // first-kind position and brings 47 before it.
    Deliver(*Command("", 12, 35, "t"));  // 3 + 32
    Deliver(*Command("", 12, 22, "t"));  // 6 + 16
    // 20 would be first-kind position 4, which isn't this place's, so it is raised once and as it
    // came.
    Deliver(*Command("", 12, 20, "t"));
    Deliver(*Command("", 12, 46, "t"));  // outside 16..45
    EXPECT_EQ(Events(), (Texts{"NewCommand(\"\",12,46,\"t\")", "NewCommand(\"\",12,35,\"t\")",
                               "NewCommand(\"\",12,47,\"t\")", "NewCommand(\"\",12,22,\"t\")",
                               "NewCommand(\"\",12,20,\"t\")", "NewCommand(\"\",12,46,\"t\")"}));
    sink->Clear();
    // For a workstation with studio 255 the extra command is left out, although the positions are
    // still known.
    ctrl->SetStudioId(255, 1);
    Deliver(*Command("", 12, 35, "t"));
    EXPECT_EQ(Events(), Texts{"NewCommand(\"\",12,35,\"t\")"});
}

TEST_F(Receive, CommandByteReachesTheHostWithoutSign)
{
    // 200 doesn't fit a signed byte: read as one it would reach the host as -56.
    Deliver(*Command("", 200, 1, ""));
    EXPECT_EQ(Events(), Texts{"NewCommand(\"\",200,1,\"\")"});
}

// ---- LongCommand --------------------------------------------------------------------------------

void DeliverLong(CtrlFixture& f, CVexloCtrl& target, CFakeCommInterface& link, const CommandMsg& cmd,
                 int chunks = -1)
{
    // Lives outside the loop because BuildLongCommandChunk reads and advances it, which is how
    // each call knows which piece of the text is next.
    int32_t sequence = 0;
    // A negative `chunks` means to go on until the builder reports the last chunk. Otherwise the
    // loop stops after that many, which leaves the command unfinished.
    for (int i = 0; chunks < 0 || i < chunks; ++i) {
        CPc2PcTelegram tg;
        tg.m_pData[1] = 255;
        const bool last = BuildLongCommandChunk(tg, cmd, sequence);
        // Byte 1 is the studio number in the header. It is set again after the build, so the 255
        // stands whatever the builder wrote there.
        tg.m_pData[1] = 255;
        link.Deliver(tg);
        // Handled after each chunk and directly, without a window message, so the joined text has
        // to survive from one call to the next.
        target.ProcessReceived();
        if (last)
            break;
    }
    (void)f;
}

TEST_F(Receive, LongCommandJoinsItsChunks)
{
    ctrl->SetScreenerNumber("S1");
    // 403 characters, which at 200 a chunk make three: the second one consists of spaces alone and
    // would be lost if the text were trimmed while it is joined.
    CommandMsg cmd{"s1", 7, 42, std::string(200, 'a') + std::string(200, ' ') + "end"};
    DeliverLong(*this, *ctrl, *link, cmd);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(BstrView(sink->events[0].args[3].get().bstrVal), cmd.text);
    EXPECT_EQ(sink->events[0].args[1].get().iVal, 7);
    EXPECT_EQ(sink->events[0].args[2].get().lVal, 42);

    // Another workstation's: joined, but not raised.
    sink->Clear();
    DeliverLong(*this, *ctrl, *link, CommandMsg{"S2", 7, 42, "x"});
    EXPECT_TRUE(Events().empty());
    // The text was taken in although the event was held back, so the screener number is checked
    // when the command is complete and not for each chunk.
    EXPECT_EQ(CVexloCtrl::GetLongCommandText(), "x");
}

TEST_F(Receive, TwoControlsShareTheLongCommandText)
{
    auto otherLink = std::make_unique<CFakeCommInterface>();
    CFakeCommInterface* other = otherLink.get();
    CComPtr<CVexloCtrl> second = MakeComObject<CVexloCtrl>(std::move(otherLink));
    CComPtr<CEventRecorder> secondSink = MakeComObject<CEventRecorder>();
    CEventConnection connection(static_cast<IDispatch*>(second.get()), secondSink.get());

    // 201 characters, just enough for a second chunk, so that each control can be given one.
    const CommandMsg cmd{"", 3, 1, std::string(200, 'a') + "b"};
    // Chunk 0 reaches the first control, the last chunk the second.
    int32_t sequence = 0;
    CPc2PcTelegram chunk0, chunk1;
    ASSERT_FALSE(BuildLongCommandChunk(chunk0, cmd, sequence));
    ASSERT_TRUE(BuildLongCommandChunk(chunk1, cmd, sequence));
    Deliver(chunk0);
    other->Deliver(chunk1);
    // The last chunk makes its receiver raise the command with the whole text, even though this
    // control didn't see the first half.
    second->ProcessReceived();
    EXPECT_TRUE(Events().empty());
    ASSERT_EQ(secondSink->events.size(), 1u);
    EXPECT_EQ(BstrView(secondSink->events[0].args[3].get().bstrVal), cmd.text);
}

// A server that sends chunks without a last one: the text stops growing at the 256
// chunks a sender may split a text into, the last flag still raises the command with
// what was kept, and only the next first chunk starts a text anew: an Open leaves it.
TEST_F(Receive, LongCommandTextIsCappedAt256ChunksAndOnlyAFirstChunkStartsItAgain)
{
    auto chunk = [&](BYTE sequence, bool last, char fill) {
        CPc2PcTelegram tg;
        // A fresh sequence of 0 each time, so the builder writes the text from its start. The
        // sequence the control is to see is put in by hand below.
        int32_t first = 0;  // a whole chunk of text; its flags are set below
        BuildLongCommandChunk(tg, CommandMsg{"", 5, 6, std::string(200, fill)}, first);
        tg.m_pData[7] = last ? 1 : 0;  // [7] last flag, [8] sequence
        tg.m_pData[8] = sequence;
        tg.m_pData[1] = 255;
        link->Deliver(tg);
        ctrl->ProcessReceived();
    };
    chunk(0, false, 'a');
    // With the first chunk this makes 1000, of which 256 are kept: 200 times 'a' and 255 times 200
    // 'b', together 51200 characters.
    for (int i = 1; i < 1000; ++i)
        chunk(1, false, 'b');  // the sequence byte never comes back to 0
    EXPECT_EQ(CVexloCtrl::GetLongCommandText().size(), 256u * 200u);
    // The 'c' text no longer fits and is dropped, but the last flag in the same telegram still
    // counts and raises the command.
    chunk(1, true, 'c');
    ASSERT_EQ(sink->events.size(), 1u);
    const std::string text(BstrView(sink->events[0].args[3].get().bstrVal));
    EXPECT_EQ(text, std::string(200, 'a') + std::string(255 * 200, 'b'));

    chunk(0, false, 'd');
    EXPECT_EQ(CVexloCtrl::GetLongCommandText(), std::string(200, 'd'));
    OpenLink();
    EXPECT_EQ(CVexloCtrl::GetLongCommandText(), std::string(200, 'd'));
    chunk(1, true, 'e');
    // One event and not two, because OpenLink also emptied the recorder. This is the command begun
    // with 'd' before the Open and finished with 'e' after it.
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(BstrView(sink->events[0].args[3].get().bstrVal), std::string(200, 'd') + std::string(200, 'e'));
}

// The text is shared by every control of the process: one control's Open in the
// middle of another's long command leaves that command whole.
TEST_F(Receive, AnotherControlsOpenDoesNotLoseALongCommandUnderWay)
{
    auto otherLink = std::make_unique<CFakeCommInterface>();
    CComPtr<CVexloCtrl> second = MakeComObject<CVexloCtrl>(std::move(otherLink));
    second->SetReachabilityCheck([](const std::string&, DWORD&) { return TRUE; });

    // 401 characters in three chunks, so two can arrive before the other control opens and one
    // after.
    const CommandMsg cmd{"", 4, 2, std::string(200, 'a') + std::string(200, 'b') + "c"};
    int32_t sequence = 0;
    std::vector<CPc2PcTelegram> chunks(3);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The builder has to report the last chunk at the third call and not before, or the
        // interruption below would not fall inside the command.
        EXPECT_EQ(BuildLongCommandChunk(chunks[i], cmd, sequence), i + 1 == chunks.size());
        chunks[i].m_pData[1] = 255;
    }
    Deliver(chunks[0]);
    Deliver(chunks[1]);
    LONG error = -1;
    // If Open cleared the shared text, the command raised below would consist of "c" alone.
    ASSERT_TRUE(second->Open(&error));
    ASSERT_EQ(error, 0);
    Deliver(chunks[2]);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].name, "NewCommand");
    EXPECT_EQ(BstrView(sink->events[0].args[3].get().bstrVal), cmd.text);
    second->Close();
}

// ---- Link reports and Pause -------------------------------------------------------------------------

TEST_F(Receive, TwoClosedReportsRaiseOneEvent)
{
    OpenLink();
    link->DropConnection();
    link->DropConnection();
    // One call handles both reports. The first marks the connection as lost and raises the event;
    // the second finds that already done.
    ctrl->ProcessReceived();
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);  // left running
}

TEST_F(Receive, PauseSleepsItsSecondsButAtMostFive)
{
    // Seconds become milliseconds with a ceiling of 5000: 3 gives 3000, 5 is the largest value
    // taken as it is, and 6 and 200 are both cut to 5000.
    for (BYTE s : {BYTE{3}, BYTE{200}, BYTE{0}, BYTE{5}, BYTE{6}})
        Deliver(*Cmd({64, s}));
    EXPECT_EQ(sleeps, (std::vector<DWORD>{3000, 5000, 0, 5000, 5000}));
    EXPECT_EQ(CVexloCtrl::PauseMilliseconds(255), CVexloCtrl::MAX_PAUSE);
    EXPECT_EQ(CVexloCtrl::MAX_PAUSE, 5000u);
}

TEST_F(Receive, WithoutASleepFunctionPauseSleepsTheThread)
{
    // Without a replacement function the thread really sleeps, so the pause asked for is 0
    // seconds, to keep the test short.
    ctrl->SetSleepFunction(nullptr);
    Deliver(*Cmd({64, 0}));
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 2); }));
    EXPECT_EQ(Events(), Texts{"NewCallerId(2)"});  // the pump goes on after it
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(Receive, OtherCommandTelegramsAreDiscarded)
{
    Deliver(*Cmd({10, 'h', 0}));  // CMD_LINK_CONNECTED
    Deliver(*Cmd({0}));           // close marker
    Deliver(*Cmd({99, 1, 2}));
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(sleeps.empty());
}

// ---- Screening information ---------------------------------------------------------------------------

// What one control sends, another receives.
TEST_F(Receive, ScreeningRecordSentByOneControlIsRaisedWhole)
{
    // Brings the link up so that the sending below has somewhere to go; the fake records the
    // telegrams as bytes.
    OpenLink();
    // The values sit where a narrower type would show: 65537 cut to 16 bits would come back as 1,
    // and 200 as a signed byte would be negative.
    ASSERT_TRUE(ctrl->SendScreeningInfo2(2, 77, "0301", "M\xC3\xBCller", "Anna", "K\xC3\xB6ln", 3, 1,
                                         std::string(250, 'i'), 30000.5, "50667", "Ring 1", "Mitte", "Quiz", 200,
                                         "http://x/" + std::string(250, 'u'), "u1", "u2", "u3", 65537));
    // A copy, because the original is cleared on the next line and the loop goes through it while
    // telegrams are being handled.
    const auto sent = link->sent;
    link->sent.clear();
    for (const auto& bytes : sent)
        Deliver(*AsTelegram(bytes));
    // The record travels in several telegrams, but the host hears of it once, when it is complete.
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].text,
              "NewScreeningInfo2(2,77,\"0301\",\"M\xC3\xBCller\",\"Anna\",\"K\xC3\xB6ln\",3,1,\"" +
                  std::string(250, 'i') + "\",30000.500000,\"50667\",\"Ring 1\",\"Mitte\",\"Quiz\",200,\"http://x/" +
                  std::string(250, 'u') + "\",\"u1\",\"u2\",\"u3\",65537)");
}

TEST_F(Receive, ScreeningInfoWithMarkerZeroKeepsTheRatingAndClearsTheRest)
{
    ScreeningInfoMsg first;
    first.lineIndex = 4;
    first.marker = 2;
    first.rating = 9;
    first.flags = 5;
    first.callerNumber = "0301";
    Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildScreeningInfo(t, first); }));
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildScreeningUserData(t, 4, 2, {"a", "b", "c"}); }));
    // A copy of the first message, so the second still carries "0301" and the flags 5. That they
    // end up empty and 0 below shows that marker 0 clears these fields instead of taking them from
    // the telegram.
    ScreeningInfoMsg second = first;
    second.marker = 0;
    second.rating = 1;
    second.name = "Neu";
    Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildScreeningInfo(t, second); }));
    // Refers to the control's own record, not to a copy, so the checks see it as it stands after
    // the last telegram.
    const ScreeningRecord& r = ctrl->GetScreening();
    // The 1 in the second message is ignored and the 9 of the first stays, while the name from the
    // same message is taken.
    EXPECT_EQ(r.rating, 9);
    EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(r.callerNumber, "");
    EXPECT_EQ(r.userDefined, (std::array<std::string, 3>{"", "", ""}));
    EXPECT_EQ(r.name, "Neu");
    EXPECT_TRUE(Events().empty());
    // User data for another line is not taken.
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildScreeningUserData(t, 5, 2, {"x", "y", "z"}); }));
    EXPECT_EQ(ctrl->GetScreening().userDefined[0], "");
}

TEST_F(Receive, UrlChunksForLinesOutsideOneToSixteenAreIgnored)
{
    // The values just outside the range on both sides and the largest byte. If they were used
    // unchecked to find a line, they would point outside the sixteen.
    for (BYTE line : {BYTE{0}, BYTE{17}, BYTE{255}}) {
        int32_t sequence = 0;
        Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildScreeningUrlChunk(t, line, "u", sequence); }));
    }
    int32_t sequence = 0;
    Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildScreeningTextChunk(t, 0, "kw", "info", sequence); }));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(ctrl->GetScreening().keyword, "");
    sequence = 0;
    Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildScreeningUrlChunk(t, 16, "u16", sequence); }));
    ASSERT_EQ(sink->events.size(), 1u);
    // Index 15 is the sixteenth parameter of NewScreeningInfo2, the place where the record test
    // above finds its URL.
    EXPECT_EQ(BstrView(sink->events[0].args[15].get().bstrVal), "u16");
}

// ---- Requests of the server, reports ---------------------------------------------------------------

TEST_F(Receive, ServerRequestsAreAnsweredLikeTheHostMethods)
{
    ctrl->SetScreenerNumber("S1");
    OpenLink();
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildModuleVersionRequest(t); }));
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildScreenerNumberRequest(t); }));
    EXPECT_EQ(Sent(), (Texts{"ModuleVersion", "ScreenerNumber"}));
    // The answer carries the same numbers as the module's version resource, together with the
    // screener number of the control that was asked.
    const ModuleVersionMsg mv = ReadModuleVersion(*AsTelegram(link->sent[0]));
    EXPECT_EQ(mv.major, 5);
    EXPECT_EQ(mv.minor, 5);
    EXPECT_EQ(mv.screenerNumber, "S1");
}

TEST_F(Receive, EmptyScreenerNumberReportMeansNoDuplicateUntilTheOwnNumberWasReported)
{
    ctrl->SetScreenerNumber("s1");
    OpenLink();
    auto report = [](const std::string& s) {
        return ServerTelegram([&](CPc2PcTelegram& t) { BuildScreenerNumberReport(t, s); });
    };
    // Sending the number is what makes an empty report news. The first "" is raised, then "S1",
    // which matches "s1" without regard to case. After that an empty report is silent, and "S2"
    // belongs to another workstation.
    ASSERT_TRUE(ctrl->SendScreenerNumber());
    Deliver(*report(""));
    Deliver(*report("S1"));
    Deliver(*report(""));
    Deliver(*report("S2"));
    EXPECT_EQ(Events(), (Texts{"DoubleScreenerNumber(\"\")", "DoubleScreenerNumber(\"S1\")"}));
    sink->Clear();
    // Sending again starts the question anew, so an empty report counts once more.
    ASSERT_TRUE(ctrl->SendScreenerNumber());
    Deliver(*report(""));
    EXPECT_EQ(Events(), Texts{"DoubleScreenerNumber(\"\")"});
}

TEST_F(Receive, ConstantsTimeAndCallerIdBecomeEvents)
{
    ctrl->SetScreenerNumber("S1");
    // Of the three, the one for no particular screener and the one for "s1" are raised; "S2" is
    // dropped, which leaves two events.
    Deliver(*Konstanten(255, ""));
    Deliver(*Konstanten(255, "S2"));
    Deliver(*Konstanten(255, "s1"));
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildTimeInfo(t, 45000.25); }));
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, -5); }));
    EXPECT_EQ(Events(), (Texts{"KonstantenInfo(30,2,200)", "KonstantenInfo(30,2,200)", "SetTimeInfo(45000.250000)",
                               "NewCallerId(-5)"}));
}

TEST_F(Receive, VersionRejectedDropsOnlyTheLink)
{
    OpenLink();
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildVersionRejected(t); }));
    // The box is shown by the control itself while it handles the telegram, so anything that
    // happens in it happens in the middle of that handling.
    EXPECT_EQ(boxes.texts, Texts{"Wrong ActiveX Control Version!"});
    EXPECT_FALSE(ctrl->IsOpen());
    EXPECT_EQ(ctrl->GetTimerId(), CVexloCtrl::KEEP_ALIVE_TIMER_ID);  // the control's Close did not run
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});          // the link's report, through the pump
}

TEST_F(Receive, PortRejectedClosesTheControl)
{
    OpenLink();
    bool openDuringBox = false;
    // Runs while the box stands, the one moment at which the order of box and Close can be seen.
    boxes.onBox = [&] { openDuringBox = ctrl->IsOpen() != FALSE; };
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildPortRejected(t); }));
    EXPECT_EQ(boxes.texts, Texts{"Incorrect TCP/IP port selected!"});
    EXPECT_TRUE(openDuringBox);  // the box comes first
    EXPECT_FALSE(ctrl->IsOpen());
    // Unlike a rejected version, a rejected port goes through the control's Close, which also
    // stops the timer.
    EXPECT_EQ(ctrl->GetTimerId(), 0u);
    EXPECT_EQ(Events(), Texts{"TcpIpConnectionClosed()"});
}

TEST_F(Receive, ServerKindMismatchBlocksEverythingUntilTheStudioIsSetAgain)
{
    OpenLink();
    // The fixture's control is set up for studio 255, and kind 1 doesn't go with that. The control
    // tells the host through command 23 and sets its own studio to 0.
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildServerKind(t, 1); }));
    EXPECT_EQ(Events(), Texts{"NewCommand(\"\",23,1,\"You are connected to TALMO Touch Admin but you configured to "
                              "connect with TALMO Touch.\")"});
    EXPECT_EQ(ctrl->GetStudioId(), 0);
    sink->Clear();
    Deliver(*Konstanten(255));
    // Even a header with studio 0 is refused, as the own number 0 matches nothing.
    Deliver(*Konstanten(0));
    EXPECT_TRUE(Events().empty());
    // Sending isn't blocked, but the request now carries studio 0 in byte 1 of its header.
    ASSERT_TRUE(ctrl->RequestTimeInfo());
    EXPECT_EQ(link->sent.back()[1], 0);
    ctrl->SetStudioId(4, 0);
    Deliver(*Konstanten(4));
    EXPECT_EQ(Events().size(), 1u);

    // The other way round.
    sink->Clear();
    // The header says studio 4, so that the telegram passes the filter and its content is judged
    // at all. Kind 0 doesn't go with a numbered studio, and this time the command's parameter is
    // 2.
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildServerKind(t, 0); }, 0, 4));
    EXPECT_EQ(Events(), Texts{"NewCommand(\"\",23,2,\"You are connected to TALMO Touch but you configured to "
                              "connect with TALMO Touch Admin.\")"});
    // Matching kinds change nothing.
    sink->Clear();
    // Studio 255 goes with kind 0 and a numbered studio with kind 1, so neither telegram raises
    // anything.
    ctrl->SetStudioId(255, 0);
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildServerKind(t, 0); }));
    ctrl->SetStudioId(4, 0);
    Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildServerKind(t, 1); }, 0, 4));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(ctrl->GetStudioId(), 4);
}

TEST_F(Receive, StudioListKeepsOrDropsTheLink)
{
    struct Case {
        SHORT studio;
        std::vector<BYTE> ids;
        std::optional<BYTE> marker;
        bool keeps;
    };
    // 255 needs no entry in the list, and 5 has to be among the ids. 254 isn't looked for there
    // but in the marker, which has to be 254 as well; that same marker doesn't help studio 5.
    const std::vector<Case> cases = {
        {255, {1, 2}, std::nullopt, true},
        {5, {1, 5, 9}, std::nullopt, true},
        {5, {1, 2}, std::nullopt, false},
        {5, {}, std::nullopt, false},
        {254, {1, 2}, BYTE{254}, true},
        {254, {1, 2}, BYTE{253}, false},
        {254, {1, 2}, std::nullopt, false},
        {5, {1, 2}, BYTE{254}, false},
    };
    for (const Case& c : cases) {
        // The link is opened as 255 and the studio under test is set afterwards, so each case
        // starts from the same open connection.
        ctrl->SetStudioId(255, 0);
        OpenLink();
        ctrl->SetStudioId(c.studio, 0);
        // Header studio 255 gets past the filter for each own number in the table, so what decides
        // is the list and not the address.
        Deliver(*ServerTelegram([&](CPc2PcTelegram& t) { BuildStudioList(t, c.ids, c.marker); }, 0, 255));
        EXPECT_EQ(ctrl->IsOpen() != FALSE, c.keeps) << "studio " << c.studio;
        EXPECT_EQ(Events().size(), c.keeps ? 0u : 1u) << "studio " << c.studio;
        // Raises a closed event for the cases that kept the link. The OpenLink of the next round
        // clears it away before events are counted again.
        ctrl->Close();
    }
}

TEST_F(Receive, StudioListReadsIdsOnlyWithinItsLength)
{
    ctrl->SetStudioId(5, 0);
    OpenLink();
    // Announces three ids but carries one; the buffer behind its end holds a 5.
    auto tg = ServerTelegram([](CPc2PcTelegram& t) { BuildStudioList(t, std::vector<BYTE>{1}, std::nullopt); });
    // Byte 7 is the number of ids and byte 8 the one id present. Bytes 9 and 10 lie behind the
    // end, and the 5 in them is the control's own studio: reading on by the announced count would
    // find it and keep the link.
    tg->m_pData[7] = 3;
    tg->m_pData[9] = 5;
    tg->m_pData[10] = 5;
    // Holds the premise in place: if the builder made the telegram longer, the planted bytes would
    // be part of it and the test would prove nothing.
    ASSERT_EQ(tg->GetLength(), 9);
    Deliver(*tg);
    EXPECT_FALSE(ctrl->IsOpen());
}

// ---- B channels, lines and the host queries -----------------------------------------------------------

TEST_F(Receive, BChannelInfoRaisesSetLineInfoOnlyForChangedEntriesWithALine)
{
    // Place 1 with the two positions set next: 3 of the first kind, 2 of the second. The states in
    // this test are chosen to name them.
    ctrl->SetStudioId(5, 1);
    Deliver(*Places({3}, {2}));
    // [7] = 0x23: B channels 3 and 4.
    Deliver(*BChannels(3, {Entry(1, 19, 500, "0301", "L"), Entry(255, 1, 600)}));
    EXPECT_EQ(Events(), Texts{"SetLineInfo(2,500,\"0301\",1,\"L\")"});  // 19 = 3 + 16: this place
    sink->Clear();
    // Same again, and a dial number differing only in case: nothing. State 162: 34 + bit 7.
    Deliver(*BChannels(3, {Entry(1, 19, 500, "0301", "l")}));
    Deliver(*BChannels(0, {Entry(15, 162, 7, "x"), Entry(16, 1, 8)}));
    EXPECT_EQ(Events(), Texts{"SetLineInfo(16,7,\"x\",10,\"\")"});
    LONG id = 0;
    SHORT line = 0, state = 0;
    // Asks for B channel 1, where the entry with line index 16 went.
    ctrl->GetBChannelInfo(1, &id, &line, &state);
    EXPECT_EQ(line, 16);  // stored, but no line: no event
    EXPECT_EQ(ctrl->GetBChannels()[4].lineIndex, 255);
}

TEST_F(Receive, RecordsBeyondTheSixteenthBChannelAreNotStored)
{
    const BChannelTable before = ctrl->GetBChannels();
    // Starts at 14 with four entries, so two fit and two would go to 16 and 17. The caller ids
    // differ, so it would show if the surplus ones landed somewhere else.
    Deliver(*BChannels(14, {Entry(0, 1, 10), Entry(1, 1, 11), Entry(2, 1, 12), Entry(3, 1, 13)}));
    EXPECT_EQ(Events().size(), 2u);
    EXPECT_EQ(ctrl->GetBChannels()[14].callerId, 10);
    EXPECT_EQ(ctrl->GetBChannels()[15].callerId, 11);
    // The rest of the table must be as before, which rules out that numbers past the end wrap
    // round to the first channels.
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(ctrl->GetBChannels()[i], before[i]);
}

class Queries : public CtrlApiTest {};
VEXLO_CTRL_BOTH_WAYS(Queries);

TEST_P(Queries, GetBChannelInfoOutsideTheTableWritesNothing)
{
    Deliver(*BChannels(2, {Entry(4, 7, 99)}));
    for (SHORT index : {SHORT{16}, SHORT{-1}, SHORT{-32768}}) {
        // Values that don't occur in the table, so a write to any of the three would be noticed.
        LONG id = 1234;
        SHORT line = 55, state = 66;
        Api().GetBChannelInfo(index, &id, &line, &state);
        EXPECT_EQ(id, 1234);
        EXPECT_EQ(line, 55);
        EXPECT_EQ(state, 66);
    }
    LONG id = 0;
    SHORT line = 0, state = 0;
    Api().GetBChannelInfo(2, &id, &line, &state);
    EXPECT_EQ(id, 99);
    EXPECT_EQ(line, 4);  // 0-based, as stored
    EXPECT_EQ(state, 7);  // raw
    // B channel 0 has had no telegram and shows the initial state: caller id 1, no line and state
    // 0.
    Api().GetBChannelInfo(0, &id, &line, &state);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(line, 255);
    EXPECT_EQ(state, 0);
}

TEST_P(Queries, GetLineInfoAnswersFromTheLowestBChannelOfThatLine)
{
    // Two channels, 5 and 6, claim line index 2. The answer has to come from channel 5, so the id
    // is 555 and the state 40, given raw.
    Deliver(*BChannels(5, {Entry(2, 40, 555), Entry(2, 41, 666)}));
    LONG id = -1;
    SHORT state = -1;
    EXPECT_FALSE(Api().GetLineInfo(0, &id, &state));
    EXPECT_FALSE(Api().GetLineInfo(17, &id, &state));
    EXPECT_FALSE(Api().GetLineInfo(-32768, &id, &state));
    EXPECT_FALSE(Api().GetLineInfo(4, &id, &state));
    EXPECT_EQ(id, -1);
    EXPECT_EQ(state, -1);
    EXPECT_TRUE(Api().GetLineInfo(3, &id, &state));
    EXPECT_EQ(id, 555);
    EXPECT_EQ(state, 40);
}

TEST_P(Queries, IsCallerIdInUseOnlyForEntriesWithALine)
{
    OpenLink();
    EXPECT_FALSE(Api().IsCallerIdInUse(1));  // the initial caller id, on no line
    // Id 42 is in the table but on no line, 43 is on line index 3. Being stored alone doesn't
    // count as in use.
    Deliver(*BChannels(0, {Entry(255, 0, 42), Entry(3, 0, 43)}));
    EXPECT_FALSE(Api().IsCallerIdInUse(42));
    EXPECT_TRUE(Api().IsCallerIdInUse(43));
    Api().Close();
    // After Close the answer is no, even for the id that was in use a moment before.
    EXPECT_FALSE(Api().IsCallerIdInUse(43));
}

TEST_P(Queries, ReqLineInfoRaisesEveryLineInBChannelOrderWithMappedStates)
{
    ctrl->SetStudioId(5, 1);
    Deliver(*Places({3}, {0}));
    Deliver(*BChannels(0, {Entry(4, 1, 10, "a"), Entry(255, 1, 11), Entry(0, 83, 12, "b", "c")}));
    // Opening empties what was just delivered, so the first ReqLineInfo succeeds without having a
    // line to report, and the same entries have to be sent again below.
    OpenLink();  // resets the table
    EXPECT_TRUE(Api().ReqLineInfo());
    EXPECT_TRUE(Events().empty());
    Deliver(*BChannels(0, {Entry(4, 1, 10, "a"), Entry(255, 1, 11), Entry(0, 83, 12, "b", "c")}));
    sink->Clear();
    EXPECT_TRUE(Api().ReqLineInfo());
    EXPECT_EQ(Events(), (Texts{"SetLineInfo(5,10,\"a\",16,\"\")", "SetLineInfo(1,12,\"b\",-1,\"c\")"}));
    // The answer comes from the control's own table; the server isn't asked.
    EXPECT_TRUE(link->sent.empty());
}

// ---- A host that calls back ------------------------------------------------------------------------

TEST_F(Receive, AHandlerMayCloseInsideTheEventAndEveryTelegramIsHandledOnce)
{
    OpenLink();
    sink->onEvent = [&](const RecordedEvent& e) {
        if (e.name == "NewCallerId")
            ctrl->Close();
    };
    // Both telegrams are queued before handling starts. The Close inside the first event therefore
    // finds the second one waiting and raises it there, followed by the closed event, and the
    // outer call has nothing left to repeat.
    link->Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 1); }));
    link->Deliver(*Konstanten());
    ctrl->ProcessReceived();
    EXPECT_EQ(Events(), (Texts{"NewCallerId(1)", "KonstantenInfo(30,2,200)", "TcpIpConnectionClosed()"}));
}

TEST_F(Receive, ReqLineInfoReportsTheTableAsItIsWhenAHandlerPumpsAChangeIn)
{
    OpenLink();
    Deliver(*BChannels(0, {Entry(0, 1, 10), Entry(1, 1, 11), Entry(2, 1, 12)}));
    sink->Clear();
    // The host pumps inside the first event: B channel 1 loses its line, 2 changes.
    bool pumped = false;
    sink->onEvent = [&](const RecordedEvent&) {
        // The telegram delivered below raises an event that comes back into this handler. The flag
        // lets only the first call deliver, which ends the recursion.
        if (std::exchange(pumped, true))
            return;
        // Channel 1 loses its line without an event, and channel 2 raises one at once with id 13.
        // The outer loop then skips channel 1 and reports channel 2 from the table as it now is,
        // which gives the same text a second time.
        Deliver(*BChannels(1, {Entry(255, 0, 11), Entry(2, 3, 13)}));
    };
    EXPECT_TRUE(ctrl->ReqLineInfo());
    // Nothing older than what the host was last told may follow.
    EXPECT_EQ(Events(), (Texts{"SetLineInfo(1,10,\"\",1,\"\")", "SetLineInfo(3,13,\"\",3,\"\")",
                               "SetLineInfo(3,13,\"\",3,\"\")"}));
}

// Telegrams that the link hands over together, in one batch with one notice, are
// raised as they would be with a notice for each: in order, each once, and those
// behind a telegram whose handling runs a message loop (the host's own pump, a modal
// box, Close) inside that loop.
struct BatchCase {
    const char* name;
    // The number behind "cmd " becomes the command's parameter, and this is how an event is
    // matched to its telegram.
    std::vector<std::string> telegrams;  // "cmd N", "version rejected"
    int loopAt;        // NewCommand parameter whose handler runs the loop (-1: none)
    bool closeInside;  // that handler calls Close instead of pumping
    Texts events;      // with the depth of handlers they were raised in: "1:..."
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class ReceiveBatch : public CtrlFixture, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(ReceiveBatch, EventsOfABatchComeInOrderAndInsideLoopsTheirHandlersRun)
{
    const BatchCase& c = GetParam();
    OpenLink();
    int depth = 0;
    Texts seen;
    int commandsSeen = 0;
    // Counts the commands alone, since a rejected version raises no NewCommand and a loop waiting
    // for one would not end by its condition.
    const auto commands = std::count_if(c.telegrams.begin(), c.telegrams.end(),
                                        [](const std::string& t) { return t.rfind("cmd", 0) == 0; });
    // A loop runs until every command of the batch has been raised.
    auto commandsDone = [&] { return commandsSeen >= commands; };
    // Looks at the number of events and not at their content, so a wrong order is reported by the
    // comparison at the end and not as a wait that ran out.
    auto done = [&] { return seen.size() >= c.events.size(); };
    sink->onEvent = [&](const RecordedEvent& e) {
        // Counted before the loop below starts, because commandsDone includes the command being
        // handled.
        commandsSeen += e.name == "NewCommand" ? 1 : 0;
        ++depth;
        // Noted on the way in, ahead of a nested loop, so that an outer event stands before those
        // raised inside it.
        seen.push_back(std::to_string(depth) + ":" + e.text);
        if (e.name == "NewCommand" && e.args[2].get().lVal == c.loopAt) {
            if (c.closeInside)
                ctrl->Close();
            else
                PumpUntil(commandsDone);
        }
        --depth;
    };
    boxes.onBox = [&] {
        // The box counts as a level of its own, so commands raised while it stands get depth 2
        // just like those inside a handler's loop.
        ++depth;
        PumpUntil(commandsDone);
        --depth;
    };
    std::vector<std::unique_ptr<CBasicTelegram>> batch;
    for (const std::string& t : c.telegrams) {
        if (t == "version rejected")
            batch.push_back(ServerTelegram([](CPc2PcTelegram& tg) { BuildVersionRejected(tg); }));
        else
            batch.push_back(Command("", 1, std::stoi(t.substr(4)), "t"));
    }
    // Hands over the whole batch at once. With one notice for several telegrams, a nested loop
    // gets no new notice for the ones still waiting, which is the situation under test.
    link->PutReceived(batch);
    ASSERT_TRUE(PumpUntil(done));
    // Pumps on for a short while after the expected number is reached, so an event raised once too
    // often still gets into the list.
    PumpMessagesUntil(nullptr, 20);
    EXPECT_EQ(seen, c.events);
}

// The closing event differs in depth. After the modal box it comes at depth 1, when the box is
// gone and the link's report is handled by the outer pump; a Close inside a handler raises it
// before returning, at depth 2.
INSTANTIATE_TEST_SUITE_P(
    , ReceiveBatch,
    ::testing::Values(
        BatchCase{"NoLoop", {"cmd 1", "cmd 2", "cmd 3"}, -1, false,
                  {"1:NewCommand(\"\",1,1,\"t\")", "1:NewCommand(\"\",1,2,\"t\")", "1:NewCommand(\"\",1,3,\"t\")"}},
        BatchCase{"HostPumpsInTheFirst", {"cmd 1", "cmd 2", "cmd 3"}, 1, false,
                  {"1:NewCommand(\"\",1,1,\"t\")", "2:NewCommand(\"\",1,2,\"t\")", "2:NewCommand(\"\",1,3,\"t\")"}},
        BatchCase{"HostPumpsInTheSecond", {"cmd 1", "cmd 2", "cmd 3", "cmd 4"}, 2, false,
                  {"1:NewCommand(\"\",1,1,\"t\")", "1:NewCommand(\"\",1,2,\"t\")", "2:NewCommand(\"\",1,3,\"t\")",
                   "2:NewCommand(\"\",1,4,\"t\")"}},
        BatchCase{"ModalBoxInTheMiddle", {"cmd 1", "version rejected", "cmd 2", "cmd 3"}, -1, false,
                  {"1:NewCommand(\"\",1,1,\"t\")", "2:NewCommand(\"\",1,2,\"t\")", "2:NewCommand(\"\",1,3,\"t\")",
                   "1:TcpIpConnectionClosed()"}},
        BatchCase{"CloseInTheFirst", {"cmd 1", "cmd 2", "cmd 3"}, 1, true,
                  {"1:NewCommand(\"\",1,1,\"t\")", "2:NewCommand(\"\",1,2,\"t\")", "2:NewCommand(\"\",1,3,\"t\")",
                   "2:TcpIpConnectionClosed()"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Receive, AHostMayLetGoOfTheControlInsideAnEvent)
{
    OpenLink();
    CVexloCtrl* raw = ctrl.get();
    sink->onEvent = [&](const RecordedEvent&) {
        // The event connection and the api object are let go along with the pointer, so that
        // clearing `ctrl` really drops the host's last reference. This also disconnects the sink,
        // which is why the second telegram leaves no event in it.
        events.reset();
        api.reset();
        ctrl = nullptr;  // the host's last reference
    };
    link->Deliver(*ServerTelegram([](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 1); }));
    // Still queued when the host lets go, so the control goes on working after its last outside
    // reference is gone and has to keep itself alive until the handling is over.
    link->Deliver(*Konstanten());
    // Through the window, as the link notifies it.
    ASSERT_TRUE(PumpUntil([&] { return !sink->events.empty(); }));
    EXPECT_EQ(ctrl, nullptr);
    (void)raw;
    // The second telegram was still handled by the control that was kept alive for it.
    EXPECT_EQ(Events(), (Texts{"NewCallerId(1)"}));
}

} // namespace
