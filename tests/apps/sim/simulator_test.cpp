// The server simulator on loopback (port 0) against in-test workstations that speak
// records: the answers to a control's opening, duplicate screener numbers, relaying of
// commands and screening information, level-meter subscriptions, malformed records,
// simulated and scripted calls, and a clean stop.
#include "apps/sim/sim_records.h"
#include "apps/sim/simulator.h"
#include "record_client.h"

#include "control/messages.h"
#include "control/state.h"
#include "comm/link_telegrams.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <sstream>

namespace {

// Shared ground of the simulator tests: one simulator per test, its log collected line by line,
// and helpers that connect workstations to it. A test calls StartSim() first, since Connect() and
// Workstation() need m_sim.
class SimTest : public ::testing::Test {
protected:
    // Address, port and log are overwritten whatever the test put there; the other settings pass
    // through. The ASSERT macros return from this helper only, so after a failed start the calling
    // test would still go on.
    void StartSim(SimConfig config = {})
    {
        config.address = "127.0.0.1";
        config.port = 0;
        // Called while the test thread may be reading the log, hence the lock here and in Log().
        config.log = [this](const std::string& line) {
            std::lock_guard lock(m_logMutex);
            m_log.push_back(line);
        };
        m_sim = std::make_unique<SimServer>(std::move(config));
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
        ASSERT_NE(m_sim->Port(), 0);
    }

    std::unique_ptr<RecordClient> Connect()
    {
        // EXPECT and not ASSERT, because the fatal macros contain a plain return and do not
        // compile in a function that returns a value.
        auto client = std::make_unique<RecordClient>(m_sim->Port());
        EXPECT_TRUE(client->Connected());
        return client;
    }

    // A workstation that has registered its screener number (ModuleVersion) and whose
    // registration the simulator has handled.
    std::unique_ptr<RecordClient> Workstation(const std::string& screener)
    {
        auto client = Connect();
        // The count has to be taken before sending. Read afterwards, it could already include this
        // ModuleVersion, and the wait for a higher count would run into its timeout.
        const std::size_t before = m_sim->Snapshot().Received("ModuleVersion");
        client->SendModuleVersion(screener);
        EXPECT_TRUE(m_sim->WaitFor([&](const SimSnapshot& s) { return s.Received("ModuleVersion") > before; }, 5s));
        // Takes ServerKind off the stream, so that it does not turn up in a test's later Next() or
        // among its skipped names.
        EXPECT_NE(client->WaitFor("ServerKind"), nullptr);
        return client;
    }

    // Hands out a copy made under the lock, so the caller can walk through it while the simulator
    // goes on logging.
    std::vector<std::string> Log()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

    // The log outlives the simulator, which logs until it has stopped.
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
    // Must stay the last member: members are destroyed in reverse order, so the simulator goes
    // while the mutex and the vector its log callback uses still exist.
    std::unique_ptr<SimServer> m_sim;
};

// --- The opening of a control ------------------------------------------------------------

TEST_F(SimTest, AnswersTheOpeningOfAControl)
{
    // The waits below also pin the order of the answers. WaitFor discards what it passes over, so
    // a TimeInfo that came before PlaceConfig, for example, would be gone when the test asks for
    // it.
    SimConfig config;
    config.firstKindPosition = {3, 0, 1, 0, 0, 0, 0, 0, 0, 12};
    config.secondKindPosition = {0, 2, 0, 0, 0, 0, 0, 0, 0, 7};
    config.bChannels = 30;
    config.forwardingLines = 2;
    config.vipLines = 4;
    StartSim(config);
    auto client = Connect();
    client->SendOpening("S1");

    std::vector<std::string> skipped;
    auto kind = client->WaitFor("ServerKind", 5s, &skipped);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(ReadServerKind(*kind).kind, kServerKindTouch);
    EXPECT_EQ(kind->GetByteAt(1), 255) << "server telegrams pass every studio filter";

    auto place = client->WaitFor("PlaceConfig", 5s, &skipped);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->GetLength(), 56);
    const PlaceConfigMsg positions = ReadPlaceConfig(*place);
    EXPECT_EQ(positions.firstKindPosition, config.firstKindPosition);
    EXPECT_EQ(positions.secondKindPosition, config.secondKindPosition);

    auto konstanten = client->WaitFor("KonstantenReply", 5s, &skipped);
    ASSERT_NE(konstanten, nullptr);
    const KonstantenReplyMsg k = ReadKonstantenReply(*konstanten);
    EXPECT_EQ(k.bChannels, 30);
    EXPECT_EQ(k.forwardingLines, 2);
    EXPECT_EQ(k.vipLines, 4);
    EXPECT_EQ(k.screenerNumber, "S1");

    // All 16 B channels, over as many telegrams as it takes (a count nibble holds 15).
    std::set<int> covered;
    // Counts the telegrams, while covered collects the channels seen so far. insert() reports
    // false in second for a channel already there, which is how one sent twice is caught.
    int telegrams = 0;
    while (covered.size() < kBChannelCount) {
        auto info = client->WaitFor("BChannelInfo", 5s, &skipped);
        ASSERT_NE(info, nullptr) << "B channels covered: " << covered.size();
        ++telegrams;
        for (const BChannelRecord& r : ReadBChannelInfo(*info).records) {
            EXPECT_TRUE(covered.insert(r.bChannel).second) << "B channel " << r.bChannel << " twice";
            EXPECT_EQ(r.entry, BChannelEntry{}) << "no call yet";
        }
    }
    // Sixteen channels at no more than 15 a telegram need at least two telegrams.
    EXPECT_GE(telegrams, 2);

    auto time = client->WaitFor("TimeInfo", 5s, &skipped);
    ASSERT_NE(time, nullptr);
    // The time is counted in days, so 1.0 / 24 / 60 is one minute, about 0.0007.
    EXPECT_NEAR(ReadTimeInfo(*time).time, OleDateNow(), 1.0 / 24 / 60) << "within a minute of now";
    // The same list went into each wait above, so a rejection at any point up to TimeInfo would be
    // in it.
    EXPECT_TRUE(std::find(skipped.begin(), skipped.end(), "VersionRejected") == skipped.end());

    // The level switch is the last telegram of the opening and the test reads no answer to it.
    // Once it is counted, the ones sent before it have been received too, and the snapshot shows
    // the complete registration.
    ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.Received("CMD_LEVEL_METER_SWITCH") == 1; }, 5s));
    const SimSnapshot s = m_sim->Snapshot();
    EXPECT_EQ(s.Received("CMD_LINK_HELLO"), 1u);
    ASSERT_EQ(s.workstations.size(), 1u);
    EXPECT_EQ(s.workstations[0].computerName, "TESTHOST");
    EXPECT_EQ(s.workstations[0].screenerNumber, "S1");
    EXPECT_TRUE(s.workstations[0].versionAccepted);
    EXPECT_FALSE(s.workstations[0].levelMeters);
}

// The time request goes out behind the version, so its answer marks the point up to which
// ServerKind must not have come. It also shows that a rejected workstation stays connected and is
// still answered.
TEST_F(SimTest, RejectsTheVersionWhenAskedTo)
{
    SimConfig config;
    config.rejectVersion = true;
    StartSim(config);
    auto client = Connect();
    client->SendModuleVersion("S1");
    CPc2PcTelegram request;
    BuildTimeRequest(request, "S1");
    client->Send(request);
    std::vector<std::string> skipped;
    ASSERT_NE(client->WaitFor("VersionRejected", 5s, &skipped), nullptr);
    ASSERT_NE(client->WaitFor("TimeInfo", 5s, &skipped), nullptr);
    EXPECT_TRUE(std::find(skipped.begin(), skipped.end(), "ServerKind") == skipped.end());
}

TEST_F(SimTest, AdminServerSendsItsKindAndStudioList)
{
    SimConfig config;
    config.admin = true;
    config.studioIds = {4, 7};
    config.studioListMarker = 254;
    StartSim(config);
    auto client = Connect();
    client->SendModuleVersion("S1");
    auto kind = client->WaitFor("ServerKind");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(ReadServerKind(*kind).kind, kServerKindTouchAdmin);
    // Next() and not WaitFor(), which would skip a record standing between the two and hide a
    // wrong order.
    auto list = client->Next();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->name, "StudioList") << "right after ServerKind";
    const StudioListMsg m = ReadStudioList(*list->telegram);
    EXPECT_EQ(m.ids, (std::vector<BYTE>{4, 7}));
    EXPECT_EQ(m.marker, std::optional<BYTE>(254));
}

// --- Screener numbers ----------------------------------------------------------------------

void SendScreenerNumber(RecordClient& client, const std::string& number, bool check = false)
{
    // Both telegrams carry the number and are expected to lead to the same report, so the tests
    // use one helper and let check choose.
    CPc2PcTelegram tg;
    if (check)
        BuildScreenerNumberCheck(tg, {127, 0, 0, 1}, number);
    else
        BuildScreenerNumber(tg, {127, 0, 0, 1}, 0, number);
    client.Send(tg);
}

// The parameter is passed on as check: false sends the screener number telegram, true the check
// telegram.
class SimScreenerTest : public SimTest, public ::testing::WithParamInterface<bool> {};

// Three workstations take part: a and b share a number, and c stands by to show that a duplicate
// concerns only the two that have it.
TEST_P(SimScreenerTest, ADuplicateIsReportedToBothAUniqueNumberAsEmpty)
{
    const bool check = GetParam();
    StartSim();
    auto a = Connect();
    auto b = Connect();
    auto c = Connect();
    SendScreenerNumber(*a, "S7", check);
    auto first = a->WaitFor("ScreenerNumberReport");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ReadScreenerNumberReport(*first).screenerNumber, "") << "nobody else has S7 yet";

    // c reads its own report here, so that nothing of its own is left unread when b causes the
    // duplicate.
    SendScreenerNumber(*c, "S9", check);
    ASSERT_NE(c->WaitFor("ScreenerNumberReport"), nullptr);

    SendScreenerNumber(*b, "s7", check);  // the same number in other letters' case
    auto toB = b->WaitFor("ScreenerNumberReport");
    ASSERT_NE(toB, nullptr);
    // Both reports quote the number as b just wrote it, in lower case, and not as a registered it.
    EXPECT_EQ(ReadScreenerNumberReport(*toB).screenerNumber, "s7");
    auto toA = a->WaitFor("ScreenerNumberReport");
    ASSERT_NE(toA, nullptr);
    EXPECT_EQ(ReadScreenerNumberReport(*toA).screenerNumber, "s7");

    // c was not involved: its next report is the answer to its own next request.
    SendScreenerNumber(*c, "S10", check);
    // Had c been told of the duplicate, that report would be first in its stream and carry "s7"
    // instead of the empty string.
    auto toC = c->WaitFor("ScreenerNumberReport");
    ASSERT_NE(toC, nullptr);
    EXPECT_EQ(ReadScreenerNumberReport(*toC).screenerNumber, "");
}

INSTANTIATE_TEST_SUITE_P(NumberAndCheck, SimScreenerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ScreenerNumberCheck" : "ScreenerNumber"; });

// --- Relaying ----------------------------------------------------------------------------

// After waiting for what the simulator sent, a marker command to all shows that
// nothing else came before it.
void ExpectNextCommandIs(RecordClient& client, const std::string& text)
{
    // WaitFor passes over records with other names, so this proves only that no other Command came
    // first, not that nothing else was sent.
    auto next = client.WaitFor("Command");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(ReadCommand(*next).text, text);
}

// The command names "s2" while the workstation registered "S2", so the match must ignore case. The
// number is still relayed as the sender wrote it.
TEST_F(SimTest, ACommandGoesOnlyToTheWorkstationsOfItsScreenerNumber)
{
    StartSim();
    auto a = Workstation("S1");
    auto b = Workstation("S2");
    auto c = Workstation("S3");
    CPc2PcTelegram command;
    BuildCommand(command, "s2", 5, 1234, "take line 2");
    a->Send(command);
    auto atB = b->WaitFor("Command");
    ASSERT_NE(atB, nullptr);
    const CommandMsg m = ReadCommand(*atB);
    EXPECT_EQ(m.screenerNumber, "s2");
    EXPECT_EQ(m.command, 5);
    EXPECT_EQ(m.parameter, 1234);
    EXPECT_EQ(m.text, "take line 2");

    // Checked before the markers go out, since these are Command telegrams as well and would raise
    // the count past 1.
    ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.Sent("Command") == 1; }, 5s));
    m_sim->SendCommand("", 1, 0, "marker");
    ExpectNextCommandIs(*c, "marker");
    // The sender is checked too: a command must not come back to the one that sent it.
    ExpectNextCommandIs(*a, "marker");
    ExpectNextCommandIs(*b, "marker");
}

TEST_F(SimTest, ACommandWithoutScreenerNumberGoesToAllOthers)
{
    StartSim();
    auto a = Workstation("S1");
    auto b = Workstation("S2");
    auto c = Workstation("S3");
    CPc2PcTelegram command;
    BuildCommand(command, "", 7, 0, "to all");
    a->Send(command);
    ExpectNextCommandIs(*b, "to all");
    ExpectNextCommandIs(*c, "to all");
    // Two is b and c. A copy sent back to a would make it three, and would also stand before the
    // marker that a reads next.
    ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.Sent("Command") == 2; }, 5s));
    m_sim->SendCommand("S1", 1, 0, "marker");
    ExpectNextCommandIs(*a, "marker");
}

// Far more workstations than the listen backlog of old connect at once: each is
// accepted at once (no SYN retry of a second), registered, and a relayed command
// reaches every one of them; one above --max-workstations is closed at once.
TEST_F(SimTest, ABurstOfWorkstationsIsServedAndOneAboveTheLimitIsRefused)
{
    // The later counts follow from this number: the limit is reached exactly, and a command from
    // one station is relayed to the 149 others.
    constexpr std::size_t kStations = 150;
    SimConfig config;
    config.maxConnections = kStations;
    StartSim(config);
    std::vector<std::unique_ptr<RecordClient>> stations;
    // Connects without waiting for the simulator in between, unlike Workstation(), so that the
    // connections really pile up.
    for (std::size_t i = 0; i < kStations; ++i)
        stations.push_back(Connect());
    for (auto& station : stations)
        station->SendModuleVersion("S1");
    // Waits until each station is registered under S1, not just connected. A command relayed
    // earlier would miss those whose ModuleVersion had not been handled yet.
    ASSERT_TRUE(m_sim->WaitFor(
        [&](const SimSnapshot& s) {
            return s.workstations.size() == kStations &&
                   std::all_of(s.workstations.begin(), s.workstations.end(),
                               [](const SimWorkstation& w) { return w.screenerNumber == "S1"; });
        },
        20s));

    // Connect() still expects success here: the connection is set up first and closed by the
    // simulator afterwards, so the refusal shows only as a close.
    auto extra = Connect();
    EXPECT_TRUE(extra->WaitClosed(5s));

    CPc2PcTelegram command;
    BuildCommand(command, "S1", 7, 0, "to all of S1");
    stations.front()->Send(command);
    // Starts at 1 because station 0 is the sender.
    for (std::size_t i = 1; i < kStations; ++i)
        ExpectNextCommandIs(*stations[i], "to all of S1");
    EXPECT_TRUE(m_sim->WaitFor([&](const SimSnapshot& s) { return s.Sent("Command") == kStations - 1; }, 5s));
}

// The text is sent by the simulator itself and must arrive in pieces that join to the original 450
// characters.
TEST_F(SimTest, ServerCommandsWithLongTextsGoAsLongCommandChunks)
{
    StartSim();
    auto a = Workstation("S1");
    const std::string text(450, 'x');
    m_sim->SendCommand("S1", 9, 3, text, 4);
    std::string joined;
    // Ends at the chunk marked last. If that one never comes, the wait returns null after its
    // default 5 s and the ASSERT leaves the test, so the loop cannot hang.
    for (int chunk = 0;; ++chunk) {
        auto tg = a->WaitFor("LongCommand");
        ASSERT_NE(tg, nullptr);
        EXPECT_EQ(tg->GetByteAt(0), 4) << "the place goes into header byte 0";
        const LongCommandChunk c = ReadLongCommand(*tg);
        EXPECT_EQ(c.sequence, chunk);
        EXPECT_EQ(c.command.command, 9);
        joined += c.command.text;
        if (c.last)
            break;
    }
    EXPECT_EQ(joined, text);
}

// a sends a complete set of screening telegrams. b must get them in the same order with nothing in
// between, and a must get none of them back.
TEST_F(SimTest, ScreeningInformationIsRelayedInOrderToTheOthers)
{
    StartSim();
    auto a = Workstation("S1");
    auto b = Workstation("S2");
    ScreeningInfoMsg info;
    info.lineIndex = 2;
    info.marker = 2;
    info.callerId = 77;
    info.name = "Meier";
    CPc2PcTelegram tgInfo, tgUser;
    BuildScreeningInfo(tgInfo, info);
    BuildScreeningUserData(tgUser, 2, 2, {"u1", "u2", "u3"});
    a->Send(tgInfo);
    a->Send(tgUser);
    // Long enough to need two chunks, which is why ScreeningText stands twice in the expected
    // list.
    const std::string infoText(300, 'i');
    int32_t sequence = 0;
    for (bool last = false; !last;) {
        CPc2PcTelegram chunk;
        last = BuildScreeningTextChunk(chunk, 2, "kw", infoText, sequence);
        a->Send(chunk);
    }
    // The URL is a chunk series of its own, so its sequence starts again at 0.
    sequence = 0;
    CPc2PcTelegram url;
    BuildScreeningUrlChunk(url, 2, "http://example.org", sequence);
    a->Send(url);

    const std::vector<std::string> expected = {"ScreeningInfo", "ScreeningUserData", "ScreeningText", "ScreeningText",
                                               "ScreeningUrl"};
    for (const std::string& name : expected) {
        // Next() makes the order count; WaitFor() would skip over a record in the wrong place.
        auto r = b->Next();
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(r->name, name);
        if (name == "ScreeningInfo") {
            EXPECT_EQ(ReadScreeningInfo(*r->telegram).name, "Meier");
            EXPECT_EQ(ReadScreeningInfo(*r->telegram).callerId, 77);
        }
    }
    // ScreeningUrl is the last one relayed. Once it is out, a copy wrongly sent to a would come
    // ahead of the marker and end up in atA.
    ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.Sent("ScreeningUrl") == 1; }, 5s));
    m_sim->SendCommand("", 1, 0, "marker");
    std::vector<std::string> atA;
    ASSERT_NE(a->WaitFor("Command", 5s, &atA), nullptr);
    // front() on an empty vector would be undefined, but the message after an EXPECT is evaluated
    // only when the check fails, and then atA has an entry.
    EXPECT_TRUE(atA.empty()) << "the sender gets its own screening back: " << atA.front();
}

TEST_F(SimTest, TheServerSendsScreeningRecordsToEveryWorkstation)
{
    StartSim();
    auto a = Workstation("S1");
    SimScreening s;
    s.line = 3;
    s.callerId = 55;
    s.name = "Müller";
    s.keyword = "kw";
    s.info = "info";
    s.url = "u";
    s.userDefined = {"a", "b", "c"};
    m_sim->SendScreening(s);
    auto info = a->WaitFor("ScreeningInfo");
    ASSERT_NE(info, nullptr);
    const ScreeningInfoMsg m = ReadScreeningInfo(*info);
    EXPECT_EQ(m.lineIndex, 3);
    EXPECT_EQ(m.marker, 2);
    // In Windows-1252 the ü is the single byte FC. The escape ends there because the following l
    // is no hexadecimal digit.
    EXPECT_EQ(m.name, "M\xFCller") << "texts travel in Windows-1252";
    // Read with Next(), so the three must follow ScreeningInfo directly and in this order.
    for (const char* name : {"ScreeningUserData", "ScreeningText", "ScreeningUrl"}) {
        auto r = a->Next();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->name, name);
    }
}

// The assignment comes from a, yet both workstations must see the changed line; b is also checked
// for the notice.
TEST_F(SimTest, ACallerIdAssignmentReachesTheLineAndTheOthers)
{
    StartSim();
    auto a = Workstation("S1");
    auto b = Workstation("S2");
    m_sim->Call(2, "0301", 10);
    // The update for the call itself is read first. Otherwise the loop below would take it for the
    // one that the assignment causes.
    ASSERT_NE(a->WaitFor("BChannelInfo"), nullptr);
    ASSERT_NE(b->WaitFor("BChannelInfo"), nullptr);
    CPc2PcTelegram assign;
    BuildCallerIdAssignment(assign, 2, 4242, "");
    a->Send(assign);
    for (RecordClient* client : {a.get(), b.get()}) {
        auto info = client->WaitFor("BChannelInfo");
        ASSERT_NE(info, nullptr);
        const BChannelInfoMsg m = ReadBChannelInfo(*info);
        ASSERT_EQ(m.records.size(), 1u);
        EXPECT_EQ(m.records[0].entry.callerId, 4242);
        EXPECT_EQ(m.records[0].entry.dialNumber, "0301") << "an empty number keeps the caller's";
    }
    // b has read its BChannelInfo by now, and waiting for that discards what came earlier, so the
    // notice has to follow the line update.
    auto notice = b->WaitFor("CallerIdNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(ReadCallerIdNotice(*notice).callerId, 4242);
}

// --- Level meters --------------------------------------------------------------------------

TEST_F(SimTest, LevelMetersGoOnlyToSubscribedWorkstations)
{
    // The short interval keeps the test quick, since it has to wait for several level telegrams.
    SimConfig config;
    config.levelInterval = 20ms;
    StartSim(config);
    auto subscribed = Connect();
    auto other = Connect();
    subscribed->SendOpening("S1", true);
    other->SendOpening("S2", false);
    m_sim->Call(2, "0301", 77);

    // A number of level telegrams reach the subscriber, the line with the call not silent.
    bool heard = false;
    for (int i = 0; i < 200 && !heard; ++i) {
        auto levels = subscribed->WaitFor("LevelMeterData");
        ASSERT_NE(levels, nullptr);
        const LevelMeterDataMsg m = ReadLevelMeterData(*levels);
        ASSERT_EQ(m.levels.size(), static_cast<std::size_t>(kLineCount));
        EXPECT_EQ(m.levels[0], -126) << "line 1 has no call";
        heard = m.levels[1] != -126;
    }
    EXPECT_TRUE(heard);

    // Everything the other workstation received up to the answer to a request sent now.
    CPc2PcTelegram request;
    BuildTimeRequest(request, "S2");
    other->Send(request);
    std::vector<std::string> before;
    ASSERT_NE(other->WaitFor("TimeInfo", 5s, &before), nullptr);
    EXPECT_TRUE(std::find(before.begin(), before.end(), "LevelMeterData") == before.end());

    // Subscribing later starts them; switching off (any value but 0) stops them.
    CCmdTelegram on;
    BuildLevelMeterSwitch(on, false);
    other->Send(on);
    ASSERT_NE(other->WaitFor("LevelMeterData"), nullptr);
    other->Send(*MakeLevelMeterSwitch(2));
    // Waits until the simulator has taken in the switch. The test on the size comes first so that
    // index 1 exists; index 1 is other, which connected second.
    ASSERT_TRUE(m_sim->WaitFor(
        [](const SimSnapshot& s) { return s.workstations.size() == 2 && !s.workstations[1].levelMeters; }, 5s));
    other->Send(request);
    ASSERT_NE(other->WaitFor("TimeInfo"), nullptr);  // skips what was under way
    // The answer just read came after the switch was handled, so a level telegram before this
    // second answer would have been sent after switching off.
    other->Send(request);
    std::vector<std::string> after;
    ASSERT_NE(other->WaitFor("TimeInfo", 5s, &after), nullptr);
    EXPECT_TRUE(std::find(after.begin(), after.end(), "LevelMeterData") == after.end());
}

// --- Malformed records -----------------------------------------------------------------------

struct Malformed {
    // Doubles as the test's name suffix, for which GoogleTest allows only letters, digits and
    // underscores.
    const char* name;
    std::vector<BYTE> bytes;
};

// Shows the case by name; the default would print the bytes of the struct.
void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class SimMalformedTest : public SimTest, public ::testing::WithParamInterface<Malformed> {};

// One workstation sends the malformed bytes, a second is connected all along and a third connects
// afterwards; the last two must still be served.
TEST_P(SimMalformedTest, ClosesOnlyThatWorkstation)
{
    StartSim();
    auto bad = Workstation("S1");
    auto good = Workstation("S2");
    bad->SendBytes(GetParam().bytes);
    EXPECT_TRUE(bad->WaitClosed(5s));
    // Exactly one bad record and one workstation left: the fault is counted once and costs only
    // its sender the connection.
    ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.badRecords == 1 && s.workstations.size() == 1; }, 5s));

    CPc2PcTelegram request;
    BuildTimeRequest(request, "S2");
    good->Send(request);
    EXPECT_NE(good->WaitFor("TimeInfo"), nullptr);
    auto late = Connect();
    // late never sends a ModuleVersion, so a time request is answered without registration.
    late->Send(request);
    EXPECT_NE(late->WaitFor("TimeInfo"), nullptr) << "the server still accepts";

    const auto log = Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("malformed record at stream offset") != std::string::npos;
    }));
}

// Opening bytes that are accepted as they stand, so in the cases built on them the fault lies in
// what is appended.
const std::vector<BYTE> kHead = {0, 0, 0, 0, 0, 2, 0, 0, 0};

// Takes a by value and extends that copy, so kHead stays the same from case to case.
std::vector<BYTE> With(std::vector<BYTE> a, const std::vector<BYTE>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Cases whose fault lies in the opening bytes spell these out themselves instead of using kHead.
// The last case is plain text, as sent by a program that speaks another protocol.
INSTANTIATE_TEST_SUITE_P(
    Records, SimMalformedTest,
    ::testing::Values(Malformed{"BadStartByte", With(kHead, {0x41, 1, 2, 3})},
                      Malformed{"TelegramLongerThan300", With(kHead, {0xFE, 0x2D, 0x01, 0, 0})},
                      Malformed{"NoticeNotZeroOrOne", {7, 0, 0, 0, 0, 1, 0, 0, 0}},
                      Malformed{"ContentNotOneOrTwo", {0, 0, 0, 0, 0, 9, 0, 0, 0}},
                      Malformed{"RawCountsDisagree", With(kHead, {0xF9, 5, 0, 0, 0, 6, 0, 0, 0})},
                      Malformed{"Text", std::vector<BYTE>{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}}),
    [](const auto& info) { return std::string(info.param.name); });

// The opposite of the malformed cases: the record is well formed and only its type is unknown, so
// it must neither close the connection nor count as bad.
TEST_F(SimTest, ARecordOfAnUnknownTypeIsDroppedAndTheNextOneServed)
{
    StartSim();
    auto client = Connect();
    client->SendBytes({0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 7, 0, 0, 0, 7, 0, 3, 0, 7, 111, 1, 0, 0, 0, 0});
    CPc2PcTelegram request;
    BuildTimeRequest(request, "S1");
    client->Send(request);
    // An answer also shows that the simulator skipped exactly the unknown record's bytes. One byte
    // more or less, and the request behind it would not parse.
    EXPECT_NE(client->WaitFor("TimeInfo"), nullptr);
    EXPECT_EQ(m_sim->Snapshot().badRecords, 0u);
}

TEST_F(SimTest, ARecordSplitIntoSingleBytesIsStillOneRecord)
{
    StartSim();
    auto client = Connect();
    CPc2PcTelegram request;
    BuildTimeRequest(request, "S1");
    // One send() per byte. TCP may still join some of them, but the simulator has to keep an
    // unfinished record from one receive to the next.
    for (BYTE b : EncodeRecord(request))
        client->SendBytes({b});
    EXPECT_NE(client->WaitFor("TimeInfo"), nullptr);
}

TEST_F(SimTest, ACloseNoticeEndsTheConnection)
{
    StartSim();
    auto client = Connect();
    client->SendBytes(EncodeCloseNotice(CLOSE_LOCAL));
    // The client never closes its own side here, so the close it sees is the simulator's response
    // to the notice.
    EXPECT_TRUE(client->WaitClosed());
    ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.closed == 1; }, 5s));
    EXPECT_EQ(m_sim->Snapshot().badRecords, 0u);
}

// --- What a workstation sent last -------------------------------------------------------

// However a connection ends, the records that arrived before its end are handled: the
// workstation's last command is logged and relayed. A workstation that closes sends
// its last records right before its close notice and its end of stream, and it may be
// gone (its connection reset) by the time the simulator next writes to it.
enum class LastEnd { CloseNotice, EndOfStream, Reset, SendFailsFirst };

// Pairs one way of leaving with the reason the simulator must log for it, so a case fails if the
// right command arrives but the end was noticed in another way.
struct LastWordsCase {
    const char* name;
    LastEnd end;
    const char* closedBecause;  // in the simulator's "closed (...)" line
};

void PrintTo(const LastWordsCase& c, std::ostream* os) { *os << c.name; }

class SimLastWordsTest : public SimTest, public ::testing::WithParamInterface<LastWordsCase> {};

TEST_P(SimLastWordsTest, AreHandledBeforeTheConnectionEnds)
{
    // Runs in the server thread when it takes the trigger from the other workstation,
    // before it relays it (to the leaving one, among others).
    std::mutex hookMutex;
    // Empty in all cases but SendFailsFirst. The test thread sets it and the server thread takes
    // it, so both hold hookMutex for that.
    std::function<void()> hook;
    SimConfig config;
    config.onTraffic = [&](const SimConfig::Traffic& t) {
        // The callback sees all traffic; only a Command coming in may trigger the hook, not one
        // being relayed.
        if (!t.received || t.name != "Command")
            return;
        std::function<void()> once;
        {
            std::lock_guard lock(hookMutex);
            // The exchange empties hook, so it runs at most once. Without that, the leaving
            // workstation's own command, which passes through here as well, would run it again.
            once = std::exchange(hook, nullptr);
        }
        if (once)
            once();
    };
    StartSim(config);
    auto leaving = Workstation("S1");
    auto other = Workstation("S2");

    CPc2PcTelegram last;
    BuildCommand(last, "S2", 5, 77, "before close");
    std::vector<BYTE> bytes = EncodeRecord(last);
    // The notice is joined to the command's bytes, so that both go out together and the simulator
    // can find them in one receive.
    if (GetParam().end == LastEnd::CloseNotice) {
        const std::vector<BYTE> notice = EncodeCloseNotice(CLOSE_LOCAL);
        bytes.insert(bytes.end(), notice.begin(), notice.end());
    }
    switch (GetParam().end) {
    case LastEnd::CloseNotice:
        // Nothing more from the workstation: the notice alone makes the simulator
        // close its side, so the workstation's own wait for that ends at once.
        leaving->SendBytes(bytes);
        EXPECT_TRUE(leaving->WaitClosed(5s));
        break;
    case LastEnd::EndOfStream:
        leaving->SendBytes(bytes);
        // Only the sending half is closed, so the client can still read and see the simulator
        // close its side.
        leaving->ShutdownWrite();
        EXPECT_TRUE(leaving->WaitClosed(5s));
        break;
    case LastEnd::Reset:
        leaving->SendBytes(bytes);
        // Reset() gives up the socket, so unlike the cases above there is no close to wait for
        // here.
        leaving->Reset();
        break;
    case LastEnd::SendFailsFirst: {
        // The last command and the reset arrive while the simulator is busy with the
        // other workstation's command, which it then relays to the one that is gone.
        {
            std::lock_guard lock(hookMutex);
            // Runs in the server thread. RecordClient has no locking of its own, so from here on
            // the test body must not use leaving.
            hook = [&] {
                leaving->SendBytes(bytes);
                leaving->Reset();
            };
        }
        // Without a screener number the command is relayed to all the others, here just the
        // workstation that has reset its connection by then. The hook must be in place before this
        // is sent.
        CPc2PcTelegram trigger;
        BuildCommand(trigger, "", 6, 1, "to everybody");
        other->Send(trigger);
        break;
    }
    }

    // A sender does not get its own command back, so even after the trigger the next one that
    // other reads must be the last command of the leaving workstation.
    ExpectNextCommandIs(*other, "before close");
    // The log is copied only after the connection has been counted as closed and dropped from the
    // list.
    ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.closed == 1 && s.workstations.size() == 1; }, 5s));
    const auto log = Log();
    auto logged = [&](const std::string& part) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    // The whole log goes into the failure messages, because a missing line says little without its
    // neighbours.
    std::string transcript;
    for (const std::string& l : log)
        transcript += l + "\n";
    // Numbers follow the order of connecting, and leaving was the first.
    EXPECT_TRUE(logged("<- #1 127.0.0.1:")) << "the leaving workstation is #1\n" << transcript;
    EXPECT_TRUE(logged("text=\"before close\"")) << transcript;
    EXPECT_TRUE(logged(std::string("closed (") + GetParam().closedBecause)) << transcript;
    EXPECT_EQ(m_sim->Snapshot().badRecords, 0u);
}

// The reasons for the last two cases tell which call met the lost connection first: the receive
// after a plain reset, or the send when the simulator was about to relay something.
INSTANTIATE_TEST_SUITE_P(
    Ends, SimLastWordsTest,
    ::testing::Values(LastWordsCase{"CloseNotice", LastEnd::CloseNotice, "close notice"},
                      LastWordsCase{"EndOfStream", LastEnd::EndOfStream, "the workstation closed the connection"},
                      LastWordsCase{"Reset", LastEnd::Reset, "receive failed"},
                      LastWordsCase{"SendFailsFirst", LastEnd::SendFailsFirst, "send failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Calls -------------------------------------------------------------------------------

// The raw states of line 2's updates, repeated ones folded.
std::vector<int> StatesOfLine(RecordClient& client, int line, std::size_t wanted)
{
    std::vector<int> states;
    // Gives up when a wait runs out, so the caller gets a shorter list and its comparison fails
    // with the states seen up to then.
    while (states.size() < wanted) {
        auto info = client.WaitFor("BChannelInfo");
        if (!info)
            break;
        for (const BChannelRecord& r : ReadBChannelInfo(*info).records)
            if (r.entry.lineIndex == line - 1 && (states.empty() || states.back() != r.entry.state))
                states.push_back(r.entry.state);
    }
    return states;
}

TEST_F(SimTest, AScriptedCallRingsIsScreenedGoesOnAirAndEnds)
{
    std::istringstream script(
        "# a call on line 2\n"
        "at 0 call line 2 from 0301-555 callerid 77\n"
        "at 30ms screen line 2\n"
        "at 60ms hold line 2\n"
        "at 90ms onair line 2\n"
        "at 0.12s hangup line 2\n");
    std::string error;
    auto steps = ParseScenario(script, error);
    ASSERT_TRUE(steps) << error;
    SimConfig config;
    config.scenario = *steps;
    StartSim(config);
    auto client = Connect();  // starts the scenario's clock
    // Five steps, five different states in a row, so folding repeated ones loses none of them.
    const std::vector<int> states = StatesOfLine(*client, 2, 5);
    EXPECT_EQ(states, (std::vector<int>{kSimStateRinging, kSimStateScreening, kSimStateWaiting, kSimStateOnAir,
                                        kSimStateFree}));
    ASSERT_TRUE(m_sim->WaitFor([](const SimSnapshot& s) { return s.stepsDone == 5; }, 5s));
    const BChannelEntry entry = m_sim->Snapshot().bChannels[0];
    EXPECT_EQ(entry.lineIndex, 1) << "line 2 stays on its B channel";
    EXPECT_EQ(entry.state, kSimStateFree);
}

TEST_F(SimTest, CallsAtPlacesUseTheirPositionsAndMapToOneAndTwoThere)
{
    SimConfig config;
    // Only place 1 has positions: 3 of the first kind and 5 of the second. The states expected
    // below are a base plus these numbers.
    config.firstKindPosition = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    config.secondKindPosition = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    StartSim(config);
    auto client = Workstation("S1");
    m_sim->Call(4, "0815", 99, 1);
    auto ring = client->WaitFor("BChannelInfo");
    ASSERT_NE(ring, nullptr);
    BChannelInfoMsg m = ReadBChannelInfo(*ring);
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(m.records[0].entry.lineIndex, 3);
    EXPECT_EQ(m.records[0].entry.callerId, 99);
    EXPECT_EQ(m.records[0].entry.dialNumber, "0815");
    EXPECT_EQ(m.records[0].entry.state, kSimFirstKindBase + 3);
    // The mapping is given place 1's two positions. A state built on the first kind gives 1, and
    // after screening one built on the second gives 2.
    EXPECT_EQ(MapLineState(m.records[0].entry.state, 3, 5), 1) << "place 1 sees its own ringing call as 1";

    m_sim->Screen(4, 1);
    auto screened = client->WaitFor("BChannelInfo");
    ASSERT_NE(screened, nullptr);
    m = ReadBChannelInfo(*screened);
    EXPECT_EQ(m.records[0].entry.state, kSimSecondKindBase + 5);
    EXPECT_EQ(MapLineState(m.records[0].entry.state, 3, 5), 2);

    // A second call takes the next B channel; the first call's caller ids come from 1000.
    m_sim->Call(5, "0816");
    auto second = client->WaitFor("BChannelInfo");
    ASSERT_NE(second, nullptr);
    m = ReadBChannelInfo(*second);
    EXPECT_EQ(m.first, 1);
    EXPECT_EQ(m.records[0].entry.callerId, 1000);
    EXPECT_EQ(m.records[0].entry.state, kSimStateRinging);
}

TEST_F(SimTest, EventsOnLinesWithoutACallChangeNothing)
{
    StartSim();
    auto client = Workstation("S1");
    m_sim->OnAir(3);
    m_sim->HangUp(3);
    m_sim->Call(17, "x");
    m_sim->Call(1, "0301");
    m_sim->Call(1, "0302");  // line 1 is busy
    // The marker ends the wait, so names holds whatever the events before it caused.
    m_sim->SendCommand("", 1, 0, "marker");
    std::vector<std::string> names;
    ASSERT_NE(client->WaitFor("Command", 5s, &names), nullptr);
    EXPECT_EQ(names, std::vector<std::string>{"BChannelInfo"}) << "only the one call that could be made";
}

// --- Life cycle ------------------------------------------------------------------------------

TEST_F(SimTest, StopSendsACloseNoticeAndClosesEveryConnection)
{
    StartSim();
    auto a = Workstation("S1");
    auto b = Workstation("S2");
    m_sim->Stop();
    for (RecordClient* client : {a.get(), b.get()}) {
        // Workstation() has already read ServerKind and nothing else was sent, so the close notice
        // must be the very next record.
        auto r = client->Next();
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->closeNotice);
        EXPECT_EQ(r->reason, CLOSE_THREAD_ENDED);
        EXPECT_TRUE(client->WaitClosed());
    }
    m_sim->Stop();  // twice is harmless
    RecordClient late(m_sim->Port());
    EXPECT_FALSE(late.Connected()) << "nothing listens any more";
}

// Covers one start that works and two that fail, and checks that the message names the cause.
TEST(SimLifecycle, PortZeroPicksAFreePortAndATakenPortFailsToStart)
{
    SimConfig config;
    config.port = 0;
    SimServer first(config);
    ASSERT_TRUE(first.Start());
    // Port() returns the port actually bound and not the 0 that was asked for, so the second
    // simulator asks for one in use.
    config.port = first.Port();
    SimServer second(config);
    std::string error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("bind 127.0.0.1:" + std::to_string(first.Port())), std::string::npos) << error;
    config.address = "not-an-address";
    SimServer third(config);
    EXPECT_FALSE(third.Start(&error));
    EXPECT_NE(error.find("not an IPv4 address"), std::string::npos) << error;
}

// Sets up its own simulator instead of using the fixture, with mutex and log declared before it so
// that they outlive it.
TEST(SimLifecycle, TheLogHasOneLinePerTelegramWithDirectionPeerNameAndFields)
{
    std::mutex mutex;
    std::vector<std::string> log;
    SimConfig config;
    config.port = 0;
    config.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        log.push_back(line);
    };
    SimServer sim(config);
    ASSERT_TRUE(sim.Start());
    RecordClient client(sim.Port());
    client.SendModuleVersion("S1");
    ASSERT_NE(client.WaitFor("ServerKind"), nullptr);
    // Stopping comes before the lock, because lines logged while stopping need the same mutex. The
    // line with "the simulator stops" is also written only now.
    sim.Stop();
    std::lock_guard lock(mutex);
    // Both parts must be in the same line; found in two different lines they would prove nothing.
    auto has = [&](const std::string& a, const std::string& b) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("<- #1 127.0.0.1:", "ModuleVersion major=5 minor=5 screener=\"S1\""));
    EXPECT_TRUE(has("-> #1 127.0.0.1:", "ServerKind kind=0 (TALMO Touch)"));
    EXPECT_TRUE(has("++ #1", "connected"));
    EXPECT_TRUE(has("-- #1", "the simulator stops"));
}

}  // namespace
