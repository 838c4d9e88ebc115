// Captures of the link, read two ways: by Debian's tshark with the Wireshark dissector
// (tools/wireshark/vexlo.lua) and by `vexlo decode --pcap`. Captures written by
// `vexlo sim --capture`, taken with tcpdump in a network namespace of the test's own,
// and built here with chosen segment boundaries (three records in one segment, one
// record across three, segments lost). Both readers must name every record and give
// the same fields as the C++ catalogue's description; the dissector's name tables are
// held against the catalogue's.
#include "apps/cli/decode.h"
#include "apps/sim/sim_capture.h"
#include "apps/sim/sim_describe.h"
#include "apps/sim/sim_records.h"
#include "child_process.h"
#include "record_client.h"
#include "support/netns.h"

#include "comm/link_telegrams.h"
#include "control/messages.h"
#include "telegram/raw_telegram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

const std::string kVexlo = VEXLO_BINARY;
const std::string kTshark = "/usr/bin/tshark";
const std::string kTcpdump = "/usr/bin/tcpdump";

std::string ScriptPath()
{
    return (fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "tools" / "wireshark" / "vexlo.lua").string();
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

#define REQUIRE_TOOL(path)                                                                        \
    do {                                                                                          \
        if (!fs::exists(path))                                                                    \
            GTEST_SKIP() << (path) << " is not installed (scripts/deps.sh test installs it)";     \
    } while (0)

class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/vexlo-capture-XXXXXX";
        m_path = ::mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// What tshark makes of a capture: the summary of every record, frame by frame, and
// the whole -V text.
struct TsharkView {
    std::vector<std::vector<std::string>> frames;  // per frame with records: their summaries
    std::vector<std::string> records;              // all of them in order
    std::string verbose;
    std::string err;
};

TsharkView Tshark(const std::string& pcap, uint16_t port)
{
    const std::vector<std::string> common{kTshark, "-n", "-X", "lua_script:" + ScriptPath(), "-o",
                                          "vexlo.tcp_port:" + std::to_string(port), "-r", pcap};
    TsharkView view;
    std::vector<std::string> fields = common;
    fields.insert(fields.end(), {"-T", "fields", "-e", "vexlo.summary", "-E", "aggregator=\t"});
    const ProgramResult summaries = RunProgram(kTshark, fields, "", 60s);
    EXPECT_EQ(summaries.exitCode, std::optional<int>(0)) << summaries.err;
    for (const std::string& line : Split(summaries.out, '\n')) {
        if (line.empty())
            continue;
        view.frames.push_back(Split(line, '\t'));
        for (const std::string& s : view.frames.back())
            view.records.push_back(s);
    }
    std::vector<std::string> verbose = common;
    verbose.push_back("-V");
    const ProgramResult tree = RunProgram(kTshark, verbose, "", 60s);
    EXPECT_EQ(tree.exitCode, std::optional<int>(0)) << tree.err;
    view.verbose = tree.out;
    view.err = summaries.err + tree.err;
    return view;
}

// No malformed packet, no expert error, no Lua error anywhere.
void ExpectClean(const TsharkView& view)
{
    EXPECT_EQ(view.verbose.find("Malformed Packet"), std::string::npos) << view.verbose;
    EXPECT_EQ(view.verbose.find("Expert Info (Error"), std::string::npos) << view.verbose;
    EXPECT_EQ(view.verbose.find("Lua Error"), std::string::npos) << view.verbose;
    EXPECT_EQ(view.err.find("Lua"), std::string::npos) << view.err;
    for (const std::string& s : view.records) {
        EXPECT_FALSE(s.starts_with("unknown")) << s;
        EXPECT_FALSE(s.starts_with("garbage")) << s;
        EXPECT_FALSE(s.empty());
    }
}

// The same records, told one by one where they differ.
void ExpectSameRecords(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                       const std::string& context)
{
    EXPECT_EQ(actual.size(), expected.size()) << context;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "record " << i;
}

// What `vexlo decode --pcap` prints: the description of every record, in order.
struct DecodeView {
    int code = -1;
    std::string out;
    std::vector<std::string> records;
};

DecodeView DecodePcap(const std::string& pcap, uint16_t port)
{
    DecodeOptions options;
    options.serverPort = port;
    std::ostringstream out, err;
    DecodeView view;
    view.code = RunDecodePcap(pcap, out, err, options);
    view.out = out.str();
    EXPECT_EQ(err.str(), "");
    const std::vector<std::string> lines = Split(view.out, '\n');
    static const std::regex record(R"( record \d+ at stream offset \d+ \(\d+ bytes\): (.*)$)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, record))
            continue;
        const std::string rest = m[1];
        // A telegram's header line is followed by its description.
        if ((rest.starts_with("type ") || rest.starts_with("raw length ")) && i + 1 < lines.size())
            view.records.push_back(lines[i + 1].substr(2));
        else
            view.records.push_back(rest);
    }
    return view;
}

// --- Telegrams of every kind, as the catalogue builds them ---------------------------

struct Message {
    std::unique_ptr<CBasicTelegram> telegram;
    Bytes record;
    std::string description;
};

template <class Tg>
Message Make(Direction dir, const std::function<void(Tg&)>& build)
{
    auto tg = std::make_unique<Tg>();
    build(*tg);
    tg->m_pData[0] = 4;    // place
    tg->m_pData[1] = 255;  // every studio
    Message m;
    m.record = EncodeRecord(*tg);
    m.description = DescribeTelegram(*tg, dir);
    m.telegram = std::move(tg);
    return m;
}

Message FromTelegram(std::unique_ptr<CBasicTelegram> tg, Direction dir)
{
    Message m;
    m.record = EncodeRecord(*tg);
    m.description = DescribeTelegram(*tg, dir);
    m.telegram = std::move(tg);
    return m;
}

const std::string kLongText = [] {
    std::string s;
    for (int i = 0; s.size() < 450; ++i)
        s += "Zeile " + std::to_string(i) + " f\xFCr K\xF6ln, ";
    return s + "Ende";
}();

ScreeningInfoMsg SampleScreening(BYTE marker)
{
    ScreeningInfoMsg m;
    m.lineIndex = 2;
    m.mood = 3;
    m.sex = 1;
    m.marker = marker;
    m.callerId = 1001;
    m.name = "Meier";
    m.firstName = "Anna";
    m.town = "K\xF6ln";  // Windows-1252
    m.postalCode = "50667";
    m.street = "Domplatz \"1\"";
    m.district = "Altstadt";
    m.dateOfBirth = 29358.5;  // 1980-05-17 12:00
    m.rating = 4;
    m.flags = -2;
    m.callerNumber = "0221 555";
    return m;
}

// Every message a control sends.
std::vector<Message> ControlMessages()
{
    std::vector<Message> list;
    const auto add = [&](Message m) { list.push_back(std::move(m)); };
    add(FromTelegram(MakeHello(CIPAdresse(10, 0, 0, 7), "DESK-A"), Direction::ToServer));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildModuleVersion(t, "S1"); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildPlaceConfigRequest(t); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildKonstantenRequest(t, "S1"); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildBChannelRequest(t); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildTimeRequest(t, "S\xE4"); }));
    add(Make<CCmdTelegram>(Direction::ToServer, [](auto& t) { BuildLevelMeterSwitch(t, false); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildAlive(t); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer,
                             [](auto& t) { BuildScreenerNumberCheck(t, {10, 0, 0, 7}, "S1"); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildScreenerNumber(t, {10, 0, 0, 7}, 1, "S1"); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildCallerIdAssignment(t, 3, 1000, "0815"); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer,
                             [](auto& t) { BuildCommand(t, "S1", 5, -7, "Gr\xFC\xDF" "e \\ \"x\""); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer, [](auto& t) { BuildScreeningInfo(t, SampleScreening(2)); }));
    add(Make<CPc2PcTelegram>(Direction::ToServer,
                             [](auto& t) { BuildScreeningUserData(t, 2, 2, {"eins", "", "drei\x80"}); }));
    for (int32_t seq = 0, last = 0; !last;)
        add(Make<CPc2PcTelegram>(Direction::ToServer, [&](auto& t) {
            last = BuildScreeningTextChunk(t, 2, "Br\xFC" "cke", kLongText, seq);
        }));
    for (int32_t seq = 0, last = 0; !last;)
        add(Make<CPc2PcTelegram>(Direction::ToServer, [&](auto& t) {
            last = BuildScreeningUrlChunk(t, 2, "https://example.org/caller?id=1001", seq);
        }));
    add(Make<CCmdTelegram>(Direction::ToServer, [](auto& t) { BuildLevelMeterSwitch(t, true); }));
    return list;
}

// Every message a server sends, and the link's own reports.
std::vector<Message> ServerMessages()
{
    std::vector<Message> list;
    const auto add = [&](Message m) { list.push_back(std::move(m)); };
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildServerKind(t, kServerKindTouchAdmin); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) {
        const BYTE ids[] = {1, 2, 7};
        BuildStudioList(t, ids, BYTE{9});
    }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) {
        PlaceConfigMsg m;
        for (int i = 0; i < kPlaceCount; ++i) {
            m.firstKindPosition[i] = static_cast<BYTE>(i + 1);
            m.secondKindPosition[i] = static_cast<BYTE>(10 - i);
        }
        BuildPlaceConfig(t, m);
    }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildKonstantenReply(t, 30, 2, 4, "S1"); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) {
        std::vector<BChannelEntry> entries(5);
        entries[1] = {77, 0, 1, "0301-555", ""};
        entries[3] = {-5, 15, 36, "0172", "0221\xE9"};
        BuildBChannelInfo(t, 2, entries);
    }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildTimeInfo(t, 46375.75); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildModuleVersionRequest(t); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildVersionRejected(t); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildPortRejected(t); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildScreenerNumberRequest(t); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildScreenerNumberReport(t, "S2"); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildCallerIdNotice(t, 77); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildCommand(t, "", 11, 3, "PTS"); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildScreeningInfo(t, SampleScreening(0)); }));
    add(Make<CPc2PcTelegram>(Direction::ToControl, [](auto& t) { BuildScreeningInfo(t, SampleScreening(1)); }));
    for (int32_t seq = 0, last = 0; !last;)
        add(Make<CPc2PcTelegram>(Direction::ToControl, [&](auto& t) {
            last = BuildLongCommandChunk(t, {"S1", 7, 42, kLongText}, seq);
        }));
    add(Make<CIfeTelegram>(Direction::ToControl, [](auto& t) {
        const int8_t levels[] = {-5, 0, 12, -128};
        BuildLevelMeterData(t, levels);
    }));
    add(Make<CCmdTelegram>(Direction::ToControl, [](auto& t) { BuildPause(t, 3); }));
    add(FromTelegram(MakeConnectedReport("talmo.example"), Direction::ToControl));
    add(FromTelegram(MakeClosedReport(CLOSE_SEND_FAILED, CIPAdresse(10, 0, 0, 1), 10053), Direction::ToControl));
    auto raw = std::make_unique<CRawDataTransmitTelegram>(16);
    raw->SetLength(5);
    raw->m_pData[2] = 0xB1;
    raw->m_pData[3] = 0xB2;
    raw->m_pData[4] = 0xB3;
    add(FromTelegram(std::move(raw), Direction::ToControl));
    return list;
}

Message CloseNotice(BYTE reason)
{
    Message m;
    m.record = EncodeCloseNotice(reason);
    m.description = "close notice reason " + std::to_string(reason) + " (" + CloseReasonName(reason) + ")";
    return m;
}

constexpr uint16_t kServerPort = 7000;

PcapWriter::Flow TestFlow()
{
    PcapWriter::Flow flow;
    flow.client = {{10, 0, 0, 7}, 41234};
    flow.server = {{10, 0, 0, 1}, kServerPort};
    return flow;
}

// A capture file in a temporary folder with one flow between the test's ports.
struct CaptureFile {
    explicit CaptureFile(const char* name) : pcap(dir.File(name)) {}
    // Opens the file and writes the flow's handshake; false when it cannot be written.
    bool Open()
    {
        if (!writer.Open(pcap))
            return false;
        writer.Connect(flow, now);
        return true;
    }
    // One segment (or segments of at most segment bytes) of the flow, at the same time.
    void Data(bool fromClient, std::span<const BYTE> bytes, std::size_t segment = kCaptureSegmentMax)
    {
        writer.Data(flow, fromClient, bytes, now, segment);
    }
    void Lose(bool fromClient, std::size_t count) { writer.Lose(flow, fromClient, count); }
    // The client's close of the flow, and the end of the file.
    void Close()
    {
        writer.Disconnect(flow, true, now);
        writer.Close();
    }

    TempDir dir;
    std::string pcap;
    PcapWriter writer;
    PcapWriter::Flow flow = TestFlow();
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// ---------------------------------------------------------------------------------

// The dissector's tables of names are the catalogue's: every type and code in both
// directions, every close reason, every type a reader keeps.
TEST(Wireshark, NameTablesAreTheCatalogues)
{
    const std::string script = ReadText(ScriptPath());
    ASSERT_FALSE(script.empty()) << ScriptPath();
    const auto section = [&](const std::string& name) {
        const auto begin = script.find("-- " + name + ":begin");
        const auto end = script.find("-- " + name + ":end");
        EXPECT_NE(begin, std::string::npos) << name;
        EXPECT_NE(end, std::string::npos) << name;
        return script.substr(begin, end - begin);
    };

    std::map<std::pair<int, int>, std::pair<std::string, std::string>> names;
    const std::string nameText = section("names");
    static const std::regex nameRow(R"re(\{(\d+), (\d+), "(\w+)", "(\w+)"\})re");
    for (auto it = std::sregex_iterator(nameText.begin(), nameText.end(), nameRow); it != std::sregex_iterator(); ++it)
        names[{std::stoi((*it)[1]), std::stoi((*it)[2])}] = {(*it)[3], (*it)[4]};
    ASSERT_FALSE(names.empty());
    for (int type = 0; type < 256; ++type)
        for (int code = 0; code < 256; ++code) {
            const char* toServer = MessageName(type, static_cast<BYTE>(code), Direction::ToServer);
            const char* toControl = MessageName(type, static_cast<BYTE>(code), Direction::ToControl);
            const auto it = names.find({type, code});
            if (!toServer && !toControl) {
                EXPECT_EQ(it, names.end()) << "the dissector names type " << type << " code " << code;
                continue;
            }
            ASSERT_NE(it, names.end()) << "the dissector lacks type " << type << " code " << code;
            EXPECT_EQ(it->second.first, toServer ? toServer : "") << type << "/" << code;
            EXPECT_EQ(it->second.second, toControl ? toControl : "") << type << "/" << code;
        }

    const std::string reasonText = section("reasons");
    static const std::regex reasonRow(R"re(\{(\d+), "(\w+)"\})re");
    std::map<int, std::string> reasons;
    for (auto it = std::sregex_iterator(reasonText.begin(), reasonText.end(), reasonRow); it != std::sregex_iterator();
         ++it)
        reasons[std::stoi((*it)[1])] = (*it)[2];
    for (int r = 0; r < 256; ++r) {
        const std::string name = CloseReasonName(static_cast<BYTE>(r));
        EXPECT_EQ(reasons.contains(r) ? reasons[r] : "reason " + std::to_string(r), name);
    }

    const std::string classText = section("classes");
    static const std::regex number(R"(\b\d+\b)");
    std::set<int> classes;
    for (auto it = std::sregex_iterator(classText.begin(), classText.end(), number); it != std::sregex_iterator(); ++it)
        classes.insert(std::stoi((*it)[0]));
    for (int type = 0; type < 256; ++type)
        EXPECT_EQ(classes.contains(type), NewTelegramForType(type) != nullptr) << "type " << type;
}

// Every message of the catalogue in both directions, one record per segment: tshark
// and the decoder give each the description of the C++ catalogue.
TEST(Wireshark, EveryMessageReadsAsTheCatalogueDescribesIt)
{
    REQUIRE_TOOL(kTshark);
    CaptureFile capture("catalogue.pcap");
    ASSERT_TRUE(capture.Open());
    const std::vector<Message> control = ControlMessages();
    const std::vector<Message> server = ServerMessages();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::max(control.size(), server.size()); ++i) {
        if (i < control.size()) {
            capture.Data(true, control[i].record);
            expected.push_back(control[i].description);
        }
        if (i < server.size()) {
            capture.Data(false, server[i].record);
            expected.push_back(server[i].description);
        }
    }
    const Message notice = CloseNotice(CLOSE_LOCAL);
    capture.Data(true, notice.record);
    expected.push_back(notice.description);
    capture.Close();

    const TsharkView shark = Tshark(capture.pcap, kServerPort);
    ExpectClean(shark);
    ExpectSameRecords(shark.records, expected, "tshark");
    const DecodeView decoded = DecodePcap(capture.pcap, kServerPort);
    EXPECT_EQ(decoded.code, kDecodeOk) << decoded.out;
    ExpectSameRecords(decoded.records, expected, decoded.out);
}

// Three records in one segment, then one record across three segments: tshark shows
// the three in the first frame and the long one in the frame that completes it.
TEST(Wireshark, RecordsAreReassembledAcrossAndSplitWithinSegments)
{
    REQUIRE_TOOL(kTshark);
    CaptureFile capture("segments.pcap");
    ASSERT_TRUE(capture.Open());
    const std::vector<Message> control = ControlMessages();
    Bytes three;
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), control[i].record.begin(), control[i].record.end());
    capture.Data(true, three);
    const Message& info = control[12];  // ScreeningInfo, the longest
    ASSERT_TRUE(info.description.starts_with("ScreeningInfo")) << info.description;
    capture.Data(true, info.record, (info.record.size() + 2) / 3);
    capture.Close();

    const std::vector<std::string> expected{control[0].description, control[1].description, control[2].description,
                                            info.description};
    const TsharkView shark = Tshark(capture.pcap, kServerPort);
    ExpectClean(shark);
    ASSERT_EQ(shark.frames.size(), 2u) << shark.verbose;
    EXPECT_EQ(shark.frames[0], std::vector<std::string>(expected.begin(), expected.begin() + 3));
    EXPECT_EQ(shark.frames[1], std::vector<std::string>{info.description});
    EXPECT_NE(shark.verbose.find("[3 Reassembled TCP Segments"), std::string::npos) << shark.verbose;
    const DecodeView decoded = DecodePcap(capture.pcap, kServerPort);
    EXPECT_EQ(decoded.code, kDecodeOk) << decoded.out;
    EXPECT_EQ(decoded.records, expected) << decoded.out;
}

// Segments the capture lost: a whole record, and the middle of a record across three
// segments. The decoder reports each gap and goes on at the next record that parses;
// tshark names the records after them.
TEST(Wireshark, LostSegmentsAreGapsAndDecodingGoesOn)
{
    REQUIRE_TOOL(kTshark);
    CaptureFile capture("gaps.pcap");
    ASSERT_TRUE(capture.Open());
    const std::vector<Message> control = ControlMessages();
    std::vector<std::string> expected;
    const auto send = [&](std::size_t i) {
        capture.Data(true, control[i].record);
        expected.push_back(control[i].description);
    };
    send(0);
    send(1);
    capture.Lose(true, control[2].record.size());  // a whole record
    send(3);
    const Bytes& info = control[12].record;  // across three segments, the middle one lost
    const std::size_t third = (info.size() + 2) / 3;
    capture.Data(true, std::span<const BYTE>(info).first(third));
    capture.Lose(true, third);
    capture.Data(true, std::span<const BYTE>(info).subspan(2 * third));
    send(4);
    send(5);
    capture.Close();

    const DecodeView decoded = DecodePcap(capture.pcap, kServerPort);
    EXPECT_EQ(decoded.code, kDecodeGarbage) << decoded.out;
    EXPECT_EQ(decoded.records, expected) << decoded.out;
    std::size_t gaps = 0;
    for (std::size_t at = decoded.out.find("gap: "); at != std::string::npos; at = decoded.out.find("gap: ", at + 1))
        ++gaps;
    EXPECT_EQ(gaps, 2u) << decoded.out;
    EXPECT_NE(decoded.out.find("decoding goes on at stream offset"), std::string::npos) << decoded.out;

    const TsharkView shark = Tshark(capture.pcap, kServerPort);
    EXPECT_EQ(shark.err.find("Lua"), std::string::npos) << shark.err;
    for (const std::string& d : {expected.front(), expected.back()})
        EXPECT_NE(std::find(shark.records.begin(), shark.records.end(), d), shark.records.end())
            << d << "\n" << shark.verbose;
}

// Two workstations against `vexlo sim --capture`: the opening, a call, a command, and
// screening information that one sends and the simulator relays to the other.
// afterOpening runs once both have been answered.
void PlaySession(uint16_t port, const std::function<void()>& afterOpening = {})
{
    RecordClient a(port), b(port);
    ASSERT_TRUE(a.Connected());
    ASSERT_TRUE(b.Connected());
    a.SendOpening("S1", true);
    b.SendOpening("S2");
    ASSERT_TRUE(a.WaitFor("TimeInfo"));
    ASSERT_TRUE(b.WaitFor("TimeInfo"));
    ASSERT_TRUE(a.WaitFor("LevelMeterData"));
    if (afterOpening)
        afterOpening();
    CPc2PcTelegram info;
    BuildScreeningInfo(info, SampleScreening(2));
    a.Send(info);
    for (int32_t seq = 0, last = 0; !last;) {
        CPc2PcTelegram chunk;
        last = BuildScreeningTextChunk(chunk, 2, "Br\xFC" "cke", kLongText, seq);
        a.Send(chunk);
    }
    CPc2PcTelegram command;
    BuildCommand(command, "S2", 5, 1, "Gr\xFC\xDF" "e");
    a.Send(command);
    ASSERT_TRUE(b.WaitFor("Command"));
    for (RecordClient* client : {&a, &b}) {
        client->SendBytes(EncodeCloseNotice(CLOSE_LOCAL));
        ASSERT_TRUE(client->WaitClosed());
    }
}

TEST(Wireshark, SimulatorCaptureReadsTheSameBothWays)
{
    REQUIRE_TOOL(kTshark);
    TempDir dir;
    const std::string pcap = dir.File("sim.pcap");
    ChildProcess sim(kVexlo, {kVexlo, "sim", "--listen", "127.0.0.1:0", "--quiet", "--capture", pcap,
                              "--steps-from-stdin"},
                     ChildProcess::KeepInput{});
    const auto first = sim.ReadLine();
    ASSERT_TRUE(first) << sim.Err();
    const uint16_t port = static_cast<uint16_t>(std::stoi(first->substr(first->rfind(':') + 1)));
    PlaySession(port, [&] {
        EXPECT_TRUE(sim.Write("call line 1 from 0301-555 callerid 77\ncommand * 5 0 " + kLongText + "\n"));
    });
    if (HasFatalFailure())
        return;
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), std::optional<int>(0)) << sim.Err();

    const TsharkView shark = Tshark(pcap, port);
    ExpectClean(shark);
    const DecodeView decoded = DecodePcap(pcap, port);
    EXPECT_EQ(decoded.code, kDecodeOk) << decoded.out;
    ExpectSameRecords(shark.records, decoded.records, decoded.out);
    for (const char* name : {"CMD_LINK_HELLO", "ModuleVersion", "BChannelInfo", "LevelMeterData", "ScreeningInfo",
                             "ScreeningText", "LongCommand", "Command", "close notice reason 3"})
        EXPECT_NE(decoded.out.find(name), std::string::npos) << name << "\n" << decoded.out;
    // The program says the same as the function, with the sides named by the port.
    const ProgramResult program = RunProgram(kVexlo, {kVexlo, "decode", "--pcap", pcap, "--port", std::to_string(port)});
    EXPECT_EQ(program.exitCode, std::optional<int>(0)) << program.err;
    EXPECT_EQ(program.out, decoded.out);
    EXPECT_NE(program.out.find(" control 127.0.0.1:"), std::string::npos) << program.out;
    EXPECT_NE(program.out.find(" server 127.0.0.1:" + std::to_string(port) + " -> "), std::string::npos);
}

// The same session in a network namespace of the test's own, captured by tcpdump on
// its loopback interface.
TEST(Wireshark, TcpdumpCaptureReadsTheSameBothWays)
{
    REQUIRE_TOOL(kTshark);
    REQUIRE_TOOL(kTcpdump);
    TempDir dir;
    const std::string pcap = dir.File("tcpdump.pcap");
    uint16_t port = 0;
    RUN_IN_NETNS(NetnsSetup{}, [&] {
        ChildProcess sim(kVexlo, {kVexlo, "sim", "--listen", "127.0.0.1:0", "--quiet"});
        const auto first = sim.ReadLine();
        ASSERT_TRUE(first) << sim.Err();
        port = static_cast<uint16_t>(std::stoi(first->substr(first->rfind(':') + 1)));
        // tcpdump says on standard error when it listens; the shell hands that to our
        // reader. It stays root (-Z) to write into the test's private directory, and
        // hands on every packet at once: the end comes by a signal.
        ChildProcess dump("/bin/sh", {"/bin/sh", "-c",
                                      "exec " + kTcpdump + " -Z root -i lo --immediate-mode -B 65536 -U -n -w " + pcap + " tcp port " +
                                          std::to_string(port) + " 2>&1"});
        std::optional<std::string> line;
        while ((line = dump.ReadLine()) && line->find("listening on") == std::string::npos) {
        }
        ASSERT_TRUE(line) << dump.Out();
        PlaySession(port);
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), std::optional<int>(0)) << sim.Err();
        // The last records, the close notices of both workstations, are in the file
        // before tcpdump is stopped.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        const auto written = [&] {
            DecodeOptions options;
            options.serverPort = port;
            std::ostringstream out, err;
            RunDecodePcap(pcap, out, err, options);
            const std::string text = out.str();
            const auto first = text.find("close notice reason 3");
            return first != std::string::npos && text.find("close notice reason 3", first + 1) != std::string::npos;
        };
        while (!written() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        dump.Signal(SIGTERM);
        EXPECT_EQ(dump.Wait(), std::optional<int>(0)) << dump.Out();
    });
    const TsharkView shark = Tshark(pcap, port);
    ExpectClean(shark);
    const DecodeView decoded = DecodePcap(pcap, port);
    EXPECT_EQ(decoded.code, kDecodeOk) << decoded.out;
    ExpectSameRecords(shark.records, decoded.records, decoded.out);
    for (const char* name : {"CMD_LINK_HELLO", "ScreeningInfo", "ScreeningText", "Command", "close notice reason"})
        EXPECT_NE(decoded.out.find(name), std::string::npos) << name << "\n" << decoded.out;
}

// Files that are no capture, and a capture file that cannot be written.
TEST(Wireshark, UnreadableCapturesAndUnwritableCaptureFiles)
{
    TempDir dir;
    const std::string text = dir.File("notes.txt");
    std::ofstream(text) << "not a capture\n";
    for (const std::string& path : {text, dir.File("missing.pcap")}) {
        std::ostringstream out, err;
        EXPECT_EQ(RunDecodePcap(path, out, err), kDecodeUnreadable) << path;
        EXPECT_NE(err.str().find("cannot read the capture " + path), std::string::npos) << err.str();
    }
    const ProgramResult sim =
        RunProgram(kVexlo, {kVexlo, "sim", "--listen", "127.0.0.1:0", "--capture", dir.File("no/such/dir.pcap")});
    EXPECT_NE(sim.exitCode, std::optional<int>(0));
    EXPECT_NE(sim.err.find("--capture"), std::string::npos) << sim.err;
    EXPECT_NE(sim.err.find("cannot create"), std::string::npos) << sim.err;
}

// Random payloads under every type and code the catalogue knows, and under some it
// does not, from both sides: tshark and the decoder read every field the same whatever
// the bytes say (text counts above their maximum, B channel records past the end,
// dates of any value, integers cut by the telegram's end).
TEST(Wireshark, RandomPayloadsReadTheSameBothWays)
{
    REQUIRE_TOOL(kTshark);
    CaptureFile capture("random.pcap");
    ASSERT_TRUE(capture.Open());
    std::mt19937 random(28);
    for (int round = 0; round < 4; ++round)
        for (const int type : {110, 128, 108, 114, 48})
            for (int code = 0; code < 256; ++code) {
                const bool known = MessageName(type, static_cast<BYTE>(code), Direction::ToServer) ||
                                   MessageName(type, static_cast<BYTE>(code), Direction::ToControl);
                if (!known && code % 37 != 0)
                    continue;
                Bytes tg{7, 255, 3, 0, 0, static_cast<BYTE>(type), static_cast<BYTE>(code)};
                // Short ones often, so that fields end inside the telegram's last bytes.
                const std::size_t n = random() % 2 == 0 ? random() % 40 : random() % 160;
                for (std::size_t i = 0; i < n; ++i)
                    tg.push_back(static_cast<BYTE>(random()));
                tg[4] = static_cast<BYTE>(tg.size());
                Bytes record{0, 0, 0, 0, 0, 2, 0, 0, 0, CQMXStyleTelegram::START_BYTE,
                             static_cast<BYTE>(tg.size()), 0, 0, 0};
                record.insert(record.end(), tg.begin(), tg.end());
                record.insert(record.end(), {0, 0, 0, 0});
                capture.Data(random() % 2 == 0, record);
            }
    capture.Close();

    const DecodeView decoded = DecodePcap(capture.pcap, kServerPort);
    EXPECT_EQ(decoded.code, kDecodeOk) << decoded.out;
    const TsharkView shark = Tshark(capture.pcap, kServerPort);
    EXPECT_EQ(shark.verbose.find("Lua Error"), std::string::npos);
    EXPECT_EQ(shark.err.find("Lua"), std::string::npos) << shark.err;
    ASSERT_FALSE(decoded.records.empty());
    ExpectSameRecords(shark.records, decoded.records, "random payloads");
}

}  // namespace
