// The message catalogue: exact bytes of every builder, readers on hand-made and
// malformed telegrams, and builder -> reader round trips in both directions.
#include "control/messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// The copy runs to GetReadableLength(), so a comparison with an expected vector checks the length
// of the telegram as well as its contents.
Bytes TelegramBytes(const CBasicTelegram& tg)
{
    return Bytes(tg.m_pData, tg.m_pData + tg.GetReadableLength());
}

// A telegram whose buffer holds old bytes everywhere, as a reused one does: the
// builders must write every byte they count, 0-fill included.
template <class T>
std::unique_ptr<T> Dirty()
{
    auto tg = std::make_unique<T>();
    // The fill covers the header too, length byte included. A builder that left the type or the
    // sender byte alone would therefore show 0xEE in the comparison.
    std::memset(tg->m_pData, 0xEE, CQMXStyleTelegram::MAX_LENGTH);
    // Needed after the fill, which has put 0xEE into the length byte as well.
    tg->SetLength(0);
    return tg;
}

// A received telegram from raw bytes; the length byte is set from the vector unless
// given.
std::unique_ptr<CPc2PcTelegram> Received(const Bytes& bytes, int length = -1)
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    // The copy takes its size from the vector alone, so callers must hand in no more bytes than
    // the telegram buffer holds.
    std::memcpy(tg->m_pData, bytes.data(), bytes.size());
    // SetLength comes after the copy because it overwrites the length byte that was just copied.
    // Any negative length means "use the vector's size".
    tg->SetLength(length < 0 ? static_cast<int>(bytes.size()) : length);
    return tg;
}

// Joins the parts in order, so an expected telegram can be written field by field. A braced part
// such as {60} is one byte of value 60, while Bytes(60, 'x') with round brackets is sixty bytes.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Text as it travels in a telegram: a count byte, then the characters, with no terminator.
// Text("S1") gives 2, 'S', '1' and Text("") a single 0. The count is one byte, so s may have at
// most 255 characters.
Bytes Text(const std::string& s)
{
    Bytes out;
    out.reserve(s.size() + 1);
    out.push_back(static_cast<BYTE>(s.size()));
    for (char c : s)  // byte by byte: GCC 12 misreads a range insert here (-Warray-bounds)
        out.push_back(static_cast<BYTE>(c));
    return out;
}

// Header as the Pc2Pc class writes it (the sender stamps bytes 0 and 1 afterwards).
Bytes Pc2PcHeader(int length)
{
    // Byte 4 is the total length including these six bytes, and byte 5 is the type, 110. Tests
    // that work out the length later pass 0 here and patch byte 4.
    return {7, 0, 3, 0, static_cast<BYTE>(length), 110};
}

// --- Exact bytes per builder --------------------------------------------------------

struct LayoutCase {
    // Becomes part of the test's name through the generator at the end of the suite, so it must be
    // unique there and made of characters GoogleTest accepts in names.
    const char* name;
    // Runs on a telegram full of old bytes. It may hold expectations of its own, which is how
    // return values and sequence counters get checked.
    std::function<void(CPc2PcTelegram&)> build;
    // The whole telegram, header included; its size must agree with the length given to
    // Pc2PcHeader.
    Bytes expected;
};

// GoogleTest finds this by argument lookup and prints the case name in failures. Without it the
// struct would be dumped as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Pc2PcLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Pc2PcLayout, ExactBytes)
{
    // Starting from a dirty buffer makes a forgotten 0-fill byte visible: it would read 0xEE where
    // the expected vector has 0.
    auto tg = Dirty<CPc2PcTelegram>();
    GetParam().build(*tg);
    EXPECT_EQ(TelegramBytes(*tg), GetParam().expected);
    EXPECT_EQ(tg->GetLength(), static_cast<int>(GetParam().expected.size()));
    // The delay lies outside the byte buffer, so the comparison above cannot see it.
    EXPECT_EQ(tg->m_dwDelay, 0u);
}

// Twenty characters, the longest screener number the request carries whole. The clipped case
// appends five more and must give the same bytes: 6 header + 2 + 21 text + 4 fill = 33.
const std::string k20 = "ABCDEFGHIJKLMNOPQRST";

// Numbers are little-endian: 1000 is 0x3E8 and appears as E8 03 00 00, -2 as FE FF FF FF, and the
// double 1.5 ends in F8 3F. Texts are trimmed before they are counted, so " go " is sent as 2,
// 'g', 'o'. The prepared flag is reduced to 0 or 1, so 7 is sent as 1. Short messages are
// 0-filled, and the fill counts towards the length in byte 4.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, Pc2PcLayout,
    ::testing::Values(
        LayoutCase{"Alive", [](CPc2PcTelegram& t) { BuildAlive(t); },
                   Concat({Pc2PcHeader(12), {0, 0, 0, 0, 0, 0}})},
        LayoutCase{"BChannelRequest", [](CPc2PcTelegram& t) { BuildBChannelRequest(t); },
                   Concat({Pc2PcHeader(12), {16, 0, 0, 0, 0, 0}})},
        LayoutCase{"PlaceConfigRequest", [](CPc2PcTelegram& t) { BuildPlaceConfigRequest(t); },
                   Concat({Pc2PcHeader(12), {59, 0, 0, 0, 0, 0}})},
        LayoutCase{"KonstantenRequest", [](CPc2PcTelegram& t) { BuildKonstantenRequest(t, "S1"); },
                   Concat({Pc2PcHeader(15), {18, 0}, Text("S1"), {0, 0, 0, 0}})},
        LayoutCase{"KonstantenRequest20", [](CPc2PcTelegram& t) { BuildKonstantenRequest(t, k20); },
                   Concat({Pc2PcHeader(33), {18, 0}, Text(k20), {0, 0, 0, 0}})},
        LayoutCase{"KonstantenRequestClipped",
                   [](CPc2PcTelegram& t) { BuildKonstantenRequest(t, k20 + "UVWXY"); },
                   Concat({Pc2PcHeader(33), {18, 0}, Text(k20), {0, 0, 0, 0}})},
        LayoutCase{"KonstantenRequestTrimmed",
                   [](CPc2PcTelegram& t) { BuildKonstantenRequest(t, " \tS1  "); },
                   Concat({Pc2PcHeader(15), {18, 0}, Text("S1"), {0, 0, 0, 0}})},
        LayoutCase{"KonstantenRequestEmpty", [](CPc2PcTelegram& t) { BuildKonstantenRequest(t, ""); },
                   Concat({Pc2PcHeader(13), {18, 0, 0}, {0, 0, 0, 0}})},
        LayoutCase{"KonstantenRequestBlank", [](CPc2PcTelegram& t) { BuildKonstantenRequest(t, "   "); },
                   Concat({Pc2PcHeader(13), {18, 0, 0}, {0, 0, 0, 0}})},
        LayoutCase{"TimeRequest", [](CPc2PcTelegram& t) { BuildTimeRequest(t, "S1"); },
                   Concat({Pc2PcHeader(15), {29, 0}, Text("S1"), {0, 0, 0, 0}})},
        LayoutCase{"ModuleVersion", [](CPc2PcTelegram& t) { BuildModuleVersion(t, "S1"); },
                   Concat({Pc2PcHeader(15), {27, 5, 5}, Text("S1"), {0, 0, 0}})},
        LayoutCase{"ScreenerNumberCheck",
                   [](CPc2PcTelegram& t) { BuildScreenerNumberCheck(t, {127, 0, 0, 1}, "S1"); },
                   Concat({Pc2PcHeader(15), {31, 127, 0, 0, 1}, Text("S1"), {0}})},
        LayoutCase{"ScreenerNumberCheckNoConnection",
                   [](CPc2PcTelegram& t) { BuildScreenerNumberCheck(t, {}, ""); },
                   Concat({Pc2PcHeader(13), {31, 0, 0, 0, 0}, Text(""), {0}})},
        LayoutCase{"ScreenerNumber",
                   [](CPc2PcTelegram& t) { BuildScreenerNumber(t, {10, 1, 2, 3}, 7, "S1"); },
                   Concat({Pc2PcHeader(15), {32, 10, 1, 2, 3, 1}, Text("S1")})},
        LayoutCase{"ScreenerNumberNotPrepared",
                   [](CPc2PcTelegram& t) { BuildScreenerNumber(t, {10, 1, 2, 3}, 0, "S1"); },
                   Concat({Pc2PcHeader(15), {32, 10, 1, 2, 3, 0}, Text("S1")})},
        LayoutCase{"CallerIdAssignment",
                   [](CPc2PcTelegram& t) { BuildCallerIdAssignment(t, 3, 1000, "0815"); },
                   Concat({Pc2PcHeader(23), {33, 0, 0, 0, 0}, {0x03, 0x00}, {0xE8, 0x03, 0x00, 0x00},
                           Text("0815"), {0}})},
        LayoutCase{"Command",
                   [](CPc2PcTelegram& t) { BuildCommand(t, "S1", 44, -2, " go "); },
                   Concat({Pc2PcHeader(18), {15}, Text("S1"), {44}, {0xFE, 0xFF, 0xFF, 0xFF}, Text("go")})},
        LayoutCase{"ScreeningUserData",
                   [](CPc2PcTelegram& t) { BuildScreeningUserData(t, 4, 2, {"a", "", "ccc"}); },
                   Concat({Pc2PcHeader(19), {93, 4, 0, 0, 2}, Text("a"), Text(""), Text("ccc"), {0}})},
        LayoutCase{"ScreeningTextChunk",
                   [](CPc2PcTelegram& t) {
                       // The builder reads and advances this counter, so it must start at 0 for a
                       // new message and be kept between the chunks of one message.
                       int32_t seq = 0;
                       // True means this was the last chunk. The whole text fits here, so the
                       // first call already returns it, and the 1 behind code 12 in the expected
                       // bytes says the same to the reader.
                       EXPECT_TRUE(BuildScreeningTextChunk(t, 4, "kw", "info", seq));
                       EXPECT_EQ(seq, 1);
                   },
                   Concat({Pc2PcHeader(19), {12, 1, 0, 0, 4}, Text("kw"), Text("info")})},
        LayoutCase{"ScreeningUrlChunk",
                   [](CPc2PcTelegram& t) {
                       int32_t seq = 0;
                       // An empty text still produces one chunk with a count byte of 0; the
                       // receiver is told about it instead of getting nothing.
                       EXPECT_TRUE(BuildScreeningUrlChunk(t, 4, "", seq));
                   },
                   Concat({Pc2PcHeader(12), {14, 1, 0, 0, 4}, Text("")})},
        // server side
        LayoutCase{"ModuleVersionRequest", [](CPc2PcTelegram& t) { BuildModuleVersionRequest(t); },
                   Concat({Pc2PcHeader(12), {26, 0, 0, 0, 0, 0}})},
        LayoutCase{"VersionRejected", [](CPc2PcTelegram& t) { BuildVersionRejected(t); },
                   Concat({Pc2PcHeader(12), {27, 0, 0, 0, 0, 0}})},
        LayoutCase{"PortRejected", [](CPc2PcTelegram& t) { BuildPortRejected(t); },
                   Concat({Pc2PcHeader(12), {28, 0, 0, 0, 0, 0}})},
        LayoutCase{"ScreenerNumberRequest", [](CPc2PcTelegram& t) { BuildScreenerNumberRequest(t); },
                   Concat({Pc2PcHeader(12), {31, 0, 0, 0, 0, 0}})},
        LayoutCase{"ServerKind", [](CPc2PcTelegram& t) { BuildServerKind(t, 1); },
                   Concat({Pc2PcHeader(12), {60, 1, 0, 0, 0, 0}})},
        LayoutCase{"KonstantenReply",
                   [](CPc2PcTelegram& t) { BuildKonstantenReply(t, 30, 2, 4, "S1"); },
                   Concat({Pc2PcHeader(15), {19, 30, 2, 4, 0}, Text("S1"), {0}})},
        LayoutCase{"TimeInfo", [](CPc2PcTelegram& t) { BuildTimeInfo(t, 1.5); },
                   Concat({Pc2PcHeader(20), {30}, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, {0, 0, 0, 0, 0}})},
        LayoutCase{"ScreenerNumberReport", [](CPc2PcTelegram& t) { BuildScreenerNumberReport(t, "S1"); },
                   Concat({Pc2PcHeader(15), {32, 0, 0, 0, 0, 0}, Text("S1")})},
        LayoutCase{"CallerIdNotice", [](CPc2PcTelegram& t) { BuildCallerIdNotice(t, 0x01020304); },
                   Concat({Pc2PcHeader(16), {33, 0, 0, 0, 0}, {4, 3, 2, 1}, {0}})},
        LayoutCase{"StudioList",
                   [](CPc2PcTelegram& t) {
                       const BYTE ids[] = {3, 5, 7, 9, 11};
                       // Five ids start at byte 8 and the marker follows directly: 8 + 5 + 1 = 14.
                       // With std::nullopt, as in the next case, no byte is spent on it.
                       BuildStudioList(t, ids, 254);
                   },
                   Concat({Pc2PcHeader(14), {73, 5, 3, 5, 7, 9, 11, 254}})},
        LayoutCase{"StudioListEmpty", [](CPc2PcTelegram& t) { BuildStudioList(t, {}, std::nullopt); },
                   Concat({Pc2PcHeader(8), {73, 0}})},
        LayoutCase{"BChannelInfo",
                   [](CPc2PcTelegram& t) {
                       // The struct starts with the caller id, but the telegram puts line and
                       // state first: {1000, 2, 5, ...} is sent as 2, 5, E8 03 00 00. The sizes
                       // are 8 for the head, 12 and 9 for the records and 4 of fill, 33 in all.
                       const BChannelEntry e[] = {{1000, 2, 5, "0815", ""}, {-1, 255, 0, "", "9"}};
                       // The result is the number of records written, which can be less than the
                       // number passed in. It also goes into the high nibble of byte 7: count 2
                       // and first channel 3 give 0x23.
                       EXPECT_EQ(BuildBChannelInfo(t, 3, e), 2);
                   },
                   Concat({Pc2PcHeader(33), {17, 0x23}, {2, 5, 0xE8, 0x03, 0, 0}, Text("0815"), Text(""),
                           {255, 0, 0xFF, 0xFF, 0xFF, 0xFF}, Text(""), Text("9"), {0, 0, 0, 0}})},
        LayoutCase{"LongCommandChunk",
                   [](CPc2PcTelegram& t) {
                       int32_t seq = 0;
                       // The braces fill screener number, command, parameter and text in that
                       // order. Sequence 0 and the last mark 1 stand directly behind code 81.
                       EXPECT_TRUE(BuildLongCommandChunk(t, {"S1", 9, 1, "hi"}, seq));
                   },
                   Concat({Pc2PcHeader(23), {81, 1, 0}, Text("S1"), {9}, {1, 0, 0, 0}, Text("hi"), {0, 0, 0}})}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The layout adds up as 8 head bytes, 10 positions, 10 positions and 28 further bytes, 56
// together.
TEST(PlaceConfigLayout, Length56WithPositionsAt8And18)
{
    PlaceConfigMsg msg;
    // A value other than 0 shows that the byte is carried through and not replaced by fill.
    msg.unused = 9;
    for (int i = 0; i < kPlaceCount; ++i) {
        // The two arrays get separate ranges, 1 to 10 and 20 to 29, so swapped or shifted arrays
        // cannot pass the checks at bytes 8, 17, 18 and 27.
        msg.firstKindPosition[i] = static_cast<BYTE>(i + 1);
        msg.secondKindPosition[i] = static_cast<BYTE>(20 + i);
    }
    msg.rest.fill(0x55);
    auto tg = Dirty<CPc2PcTelegram>();
    BuildPlaceConfig(*tg, msg);
    const Bytes bytes = TelegramBytes(*tg);
    // An ASSERT, since the fixed indexes below would run past the vector if the size were wrong.
    ASSERT_EQ(bytes.size(), 56u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), Concat({Pc2PcHeader(56), {58, 9}}));
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[17], 10);
    EXPECT_EQ(bytes[18], 20);
    EXPECT_EQ(bytes[27], 29);
    EXPECT_EQ(bytes[28], 0x55);
    EXPECT_EQ(bytes[55], 0x55);

    const PlaceConfigMsg back = ReadPlaceConfig(*tg);
    EXPECT_EQ(back.unused, 9);
    EXPECT_EQ(back.firstKindPosition, msg.firstKindPosition);
    EXPECT_EQ(back.secondKindPosition, msg.secondKindPosition);
    EXPECT_EQ(back.rest, msg.rest);
}

TEST(CommandTelegrams, LevelMeterSwitchAndPause)
{
    auto tg = Dirty<CCmdTelegram>();
    BuildLevelMeterSwitch(*tg, true);
    // The round brackets around Bytes{...} are required: the preprocessor does not treat braces as
    // grouping and would split the macro argument at each comma. This header starts with 0 where
    // the 110 telegrams have 7; byte 5 is type 128, byte 6 the command and byte 7 its parameter.
    EXPECT_EQ(TelegramBytes(*tg), (Bytes{0, 0, 3, 0, 8, 128, 175, 1}));
    EXPECT_TRUE(ReadLevelMeterSwitch(*tg).StopsLevels());
    // The same telegram is built again on purpose: the parameter byte must go from 1 back to 0.
    BuildLevelMeterSwitch(*tg, false);
    EXPECT_EQ(TelegramBytes(*tg), (Bytes{0, 0, 3, 0, 8, 128, 175, 0}));
    EXPECT_FALSE(ReadLevelMeterSwitch(*tg).StopsLevels());

    BuildPause(*tg, 3);
    EXPECT_EQ(TelegramBytes(*tg), (Bytes{0, 0, 3, 0, 8, 128, 64, 3}));
    EXPECT_EQ(ReadPause(*tg).seconds, 3);
}

TEST(LevelMeterData, Type108WithOneSignedBytePerLine)
{
    auto tg = Dirty<CIfeTelegram>();
    const int8_t levels[] = {-10, 0, 127, -128};
    BuildLevelMeterData(*tg, levels);
    // There is no count byte. The reader gets the number of lines from the length, 11 - 7 = 4. The
    // levels are two's complement: -10 is 0xF6 and -128 is 0x80.
    EXPECT_EQ(TelegramBytes(*tg), (Bytes{7, 0, 3, 0, 11, 108, 161, 0xF6, 0, 0x7F, 0x80}));
    EXPECT_EQ(ReadLevelMeterData(*tg).levels, (std::vector<int8_t>{-10, 0, 127, -128}));
}

// --- ScreeningInfo -------------------------------------------------------------------

ScreeningInfoMsg SampleInfo(BYTE marker)
{
    // All fields are filled whatever the marker, so a test can tell a field the reader left out
    // from one that was empty to begin with. Apart from reserved, none of them is 0 or empty.
    ScreeningInfoMsg m;
    m.lineIndex = 2;
    m.mood = 3;
    m.sex = 1;
    m.marker = marker;
    m.callerId = 77;
    m.name = "Meier";
    m.firstName = "Anna";
    // The letter after the K is the single byte 0xF6, so the town counts 4 bytes. The escape ends
    // there because 'l' is not a hex digit.
    m.town = "K\xF6ln";
    m.postalCode = "50667";
    m.street = "Ring 1";
    m.district = "Mitte";
    // A half is exact in binary, so the value can be compared with == after the round trip.
    m.dateOfBirth = 30000.5;
    m.rating = 4;
    m.reserved = 0;
    // Two different bytes, so a wrong byte order would show: the telegram must hold 2, 1, 0, 0.
    m.flags = 0x0102;
    m.callerNumber = "0301";
    return m;
}

TEST(ScreeningInfo, ExactBytes)
{
    auto tg = Dirty<CPc2PcTelegram>();
    BuildScreeningInfo(*tg, SampleInfo(2));
    // Round brackets make eight zero bytes; Bytes{8} would be a single byte.
    Bytes date(8);
    const double d = 30000.5;
    std::memcpy(date.data(), &d, 8);
    const Bytes expected =
        Concat({Pc2PcHeader(0), {11, 2, 3, 1, 2}, {77, 0, 0, 0}, Text("Meier"), Text("Anna"), Text("K\xF6ln"),
                Text("50667"), Text("Ring 1"), Text("Mitte"), date, {4}, {0, 0, 0, 0}, {2, 1, 0, 0},
                Text("0301"), {0}});
    Bytes withLength = expected;
    // The length is taken from the finished vector, which saves counting the texts by hand. Here
    // it comes to 73.
    withLength[4] = static_cast<BYTE>(expected.size());
    EXPECT_EQ(TelegramBytes(*tg), withLength);
}

TEST(ScreeningInfo, EveryTextAtItsMaximumStaysWithin255)
{
    ScreeningInfoMsg m = SampleInfo(2);
    // This and the next five texts are ten characters over their maximum, so each must be clipped
    // to it: 60 to 50 here, 30 to 20 for the first name.
    m.name = std::string(60, 'n');
    m.firstName = std::string(30, 'f');
    m.town = std::string(50, 't');
    m.postalCode = std::string(20, 'p');
    m.street = std::string(50, 's');
    m.district = std::string(50, 'd');
    m.callerNumber = std::string(20, '9');
    auto tg = Dirty<CPc2PcTelegram>();
    BuildScreeningInfo(*tg, m);
    // 12 + 4 + 206 + 8 + 9 = 239 before the caller's number; its count byte and the
    // 0-fill leave room for 15 bytes of it.
    ASSERT_EQ(tg->GetLength(), 255);
    // Byte 238 is the count byte of the caller's number. Before it lie 11 bytes of header and head
    // fields, 4 of caller id, 206 of texts with their counts, 8 of date and 9 of rating, reserved
    // and flags. The 15 characters fill bytes 239 to 253.
    EXPECT_EQ(tg->GetByteAt(238), 15);
    EXPECT_EQ(tg->GetByteAt(254), 0) << "the 0-fill byte is the last one";

    const ScreeningInfoMsg back = ReadScreeningInfo(*tg);
    EXPECT_EQ(back.name, std::string(50, 'n'));
    EXPECT_EQ(back.firstName, std::string(20, 'f'));
    EXPECT_EQ(back.town, std::string(40, 't'));
    EXPECT_EQ(back.postalCode, std::string(10, 'p'));
    EXPECT_EQ(back.street, std::string(40, 's'));
    EXPECT_EQ(back.district, std::string(40, 'd'));
    EXPECT_EQ(back.dateOfBirth, 30000.5);
    EXPECT_EQ(back.flags, 0x0102);
    // The caller's number is shortened to whatever room is left, not to a fixed maximum, since it
    // comes last.
    EXPECT_EQ(back.callerNumber, std::string(15, '9'));

    // One byte less anywhere and the caller's number gets its 16.
    m.district = std::string(39, 'd');
    BuildScreeningInfo(*tg, m);
    EXPECT_EQ(tg->GetLength(), 255);
    EXPECT_EQ(ReadScreeningInfo(*tg).callerNumber, std::string(16, '9'));
}

TEST(ScreeningInfo, ReaderFollowsTheMarker)
{
    for (BYTE marker : {0, 1, 2, 3}) {
        // Built with marker 2 so that every field is there, then the marker replaced:
        // the reader must stop where the marker says, not where the data ends.
        auto tg = Dirty<CPc2PcTelegram>();
        BuildScreeningInfo(*tg, SampleInfo(2));
        // Byte 10 is the marker: six header bytes, the code at 6, then line, mood and sex at 7 to
        // 9.
        tg->PutBytes(10, &marker, 1, false);
        const ScreeningInfoMsg m = ReadScreeningInfo(*tg);
        EXPECT_EQ(m.marker, marker);
        EXPECT_EQ(m.lineIndex, 2);
        EXPECT_EQ(m.mood, 3);
        EXPECT_EQ(m.sex, 1);
        EXPECT_EQ(m.callerId, 77);
        EXPECT_EQ(m.district, "Mitte");
        EXPECT_EQ(m.dateOfBirth, 30000.5);
        // Markers 1 and 2 add the rating, and 2 alone adds flags and caller's number. Marker 3
        // reads like 0, with the later fields left at their defaults.
        const bool rated = marker == 1 || marker == 2;
        // The cast makes a failure print the marker as a number; streaming a BYTE would print a
        // character.
        EXPECT_EQ(m.rating, rated ? 4 : 0) << int(marker);
        EXPECT_EQ(m.flags, marker == 2 ? 0x0102 : 0) << int(marker);
        EXPECT_EQ(m.callerNumber, marker == 2 ? "0301" : "") << int(marker);
    }
}

TEST(ScreeningInfo, OverLongTextReadsEmptyAndTheFieldsAfterItFromBehindIt)
{
    // name announced with 60 bytes (maximum 50): skipped whole.
    const Bytes tooLong = Concat({{60}, Bytes(60, 'x')});
    Bytes date(8);
    const double d = 2.25;
    std::memcpy(date.data(), &d, 8);
    // Marker 0, so the date is the last field. If the reader took back only 50 of the 60 name
    // bytes, the remaining ten would be read as the first name and everything after it would
    // shift.
    Bytes bytes = Concat({Pc2PcHeader(0), {11, 1, 0, 0, 0}, {5, 0, 0, 0}, tooLong, Text("Anna"), Text("Town"),
                          Text(""), Text(""), Text(""), date});
    bytes[4] = static_cast<BYTE>(bytes.size());
    auto tg = Received(bytes);
    const ScreeningInfoMsg m = ReadScreeningInfo(*tg);
    EXPECT_EQ(m.callerId, 5);
    EXPECT_EQ(m.name, "");
    EXPECT_EQ(m.firstName, "Anna");
    EXPECT_EQ(m.town, "Town");
    EXPECT_EQ(m.dateOfBirth, 2.25);
}

TEST(Command, OverLongScreenerNumberReadsEmptyAndTheRestFollows)
{
    // The count of 31 is one over the maximum of 30. Reader and builder differ here: the reader
    // gives an empty number and steps over all 31 bytes, while the builder clips to 30.
    Bytes bytes = Concat({Pc2PcHeader(0), {15}, {31}, Bytes(31, 'S'), {12}, {35, 0, 0, 0}, Text("POAAL")});
    bytes[4] = static_cast<BYTE>(bytes.size());
    const CommandMsg m = ReadCommand(*Received(bytes));
    EXPECT_EQ(m.screenerNumber, "");
    EXPECT_EQ(m.command, 12);
    EXPECT_EQ(m.parameter, 35);
    EXPECT_EQ(m.text, "POAAL");
}

TEST(Command, TextClippedTo200AndFieldsNeverReadPastTheLength)
{
    auto tg = Dirty<CPc2PcTelegram>();
    BuildCommand(*tg, std::string(35, 's'), 1, 2, std::string(230, 't'));
    // Seven bytes up to the code, 30 characters with their count, the command, the parameter, and
    // 200 characters with their count: 244 in total.
    EXPECT_EQ(tg->GetLength(), 7 + 31 + 1 + 4 + 201);
    CommandMsg m = ReadCommand(*tg);
    EXPECT_EQ(m.screenerNumber, std::string(30, 's'));
    EXPECT_EQ(m.text, std::string(200, 't'));

    // Cut short behind the command byte: parameter and text are not there.
    tg->SetLength(7 + 31 + 1);
    m = ReadCommand(*tg);
    EXPECT_EQ(m.command, 1);
    EXPECT_EQ(m.parameter, 0);
    EXPECT_EQ(m.text, "");
}

// --- BChannelInfo --------------------------------------------------------------------

Bytes Record(BYTE line, BYTE state, int32_t callerId, const std::string& dial, const std::string& linked)
{
    // The id is copied in the machine's own byte order, which matches the telegram on a
    // little-endian host. The record then follows the wire order: line, state, id, dial number,
    // linked number.
    Bytes id(4);
    std::memcpy(id.data(), &callerId, 4);
    return Concat({{line, state}, id, Text(dial), Text(linked)});
}

TEST(BChannelInfo, HeadNibblesGiveCountAndFirstChannel)
{
    Bytes bytes = Concat({Pc2PcHeader(0), {17, 0x23}, Record(1, 17, 500, "0301", "x"), Record(255, 0, 1, "", ""),
                          {0, 0, 0, 0}});
    bytes[4] = static_cast<BYTE>(bytes.size());
    const BChannelInfoMsg m = ReadBChannelInfo(*Received(bytes));
    EXPECT_EQ(m.count, 2);
    EXPECT_EQ(m.first, 3);
    ASSERT_EQ(m.records.size(), 2u);
    // The channel is not part of the record. It follows from the position, first + index, so the
    // two records belong to channels 3 and 4.
    EXPECT_EQ(m.records[0].bChannel, 3);
    EXPECT_EQ(m.records[0].entry, (BChannelEntry{500, 1, 17, "0301", "x"}));
    EXPECT_EQ(m.records[1].bChannel, 4);
    EXPECT_EQ(m.records[1].entry, (BChannelEntry{1, 255, 0, "", ""}));
}

TEST(BChannelInfo, RecordsPastChannel15AreSkipped)
{
    // first 14, count 3: channels 14, 15 and a 16th that does not exist.
    Bytes bytes = Concat({Pc2PcHeader(0), {17, 0x3E}, Record(0, 1, 10, "a", ""), Record(1, 2, 11, "b", ""),
                          Record(2, 3, 12, "c", ""), {0, 0, 0, 0}});
    bytes[4] = static_cast<BYTE>(bytes.size());
    const BChannelInfoMsg m = ReadBChannelInfo(*Received(bytes));
    // Head byte 0x3E announces 3 records from channel 14, but channels end at 15. The third record
    // is complete and is left out all the same.
    ASSERT_EQ(m.records.size(), 2u);
    EXPECT_EQ(m.records[0].bChannel, 14);
    EXPECT_EQ(m.records[1].bChannel, 15);
    EXPECT_EQ(m.records[1].entry.callerId, 11);
}

TEST(BChannelInfo, RecordsTheTelegramDoesNotHoldAreDropped)
{
    // count 3 announced, one record sent (with the usual 4 bytes of 0-fill): the other
    // two would read as zeros, i.e. as calls on line 0.
    Bytes bytes = Concat({Pc2PcHeader(0), {17, 0x30}, Record(4, 1, 10, "a", ""), {0, 0, 0, 0}});
    bytes[4] = static_cast<BYTE>(bytes.size());
    // The smallest record takes 8 bytes: line, state, four of id and two count bytes. The 4 fill
    // bytes left after the first record cannot make another one.
    EXPECT_EQ(ReadBChannelInfo(*Received(bytes)).records.size(), 1u);

    // A record cut in its dial number is dropped too.
    Bytes cut = Concat({Pc2PcHeader(0), {17, 0x10}, Record(4, 1, 10, "0301", "")});
    // Takes away the count byte of the linked number and the last two digits, so the dial number
    // announces 4 characters and has 2.
    cut.resize(cut.size() - 3);
    cut[4] = static_cast<BYTE>(cut.size());
    EXPECT_TRUE(ReadBChannelInfo(*Received(cut)).records.empty());
}

TEST(BChannelInfo, BuilderStopsBeforeTheTelegramWouldPass255)
{
    // A full record is 2 + 4 + 31 + 31 = 68 bytes. Six are offered so that the length is what
    // stops the builder, well below the limit of the count nibble.
    std::vector<BChannelEntry> entries(6, BChannelEntry{9, 1, 2, std::string(30, '1'), std::string(30, '2')});
    auto tg = Dirty<CPc2PcTelegram>();
    // A full record is 68 bytes: 12 + 3 * 68 = 216, a fourth would make 284.
    EXPECT_EQ(BuildBChannelInfo(*tg, 0, entries), 3);
    EXPECT_EQ(tg->GetLength(), 216);
    EXPECT_EQ(tg->GetByteAt(7), 0x30);
    const BChannelInfoMsg m = ReadBChannelInfo(*tg);
    ASSERT_EQ(m.records.size(), 3u);
    EXPECT_EQ(m.records[2].entry, entries[2]);

    std::vector<BChannelEntry> small(20);
    // Here the length is no obstacle: empty records take 8 bytes, and 12 + 15 * 8 = 132. Starting
    // at channel 1, the 15 records end exactly at channel 15, so the reader keeps them all.
    EXPECT_EQ(BuildBChannelInfo(*tg, 1, small), 15) << "the count nibble holds 15";
    EXPECT_EQ(tg->GetByteAt(7), 0xF1);
    EXPECT_EQ(ReadBChannelInfo(*tg).records.size(), 15u);
}

// --- StudioList ----------------------------------------------------------------------

TEST(StudioList, MarkerOnlyWhenTheLengthReachesIt)
{
    // The marker sits directly behind the ids, at 8 + 2 = 10, and the length of 11 just covers it.
    // With length 10 in the second telegram the same position lies outside.
    StudioListMsg m = ReadStudioList(*Received({7, 0, 3, 0, 11, 110, 73, 2, 5, 6, 254}));
    EXPECT_EQ(m.ids, (Bytes{5, 6}));
    ASSERT_TRUE(m.marker.has_value());
    EXPECT_EQ(*m.marker, 254);

    m = ReadStudioList(*Received({7, 0, 3, 0, 10, 110, 73, 2, 5, 6}));
    EXPECT_EQ(m.ids, (Bytes{5, 6}));
    EXPECT_FALSE(m.marker.has_value());
}

TEST(StudioList, IdsOnlyWithinTheTelegram)
{
    // 9 ids announced, 2 sent: the buffer behind the length is never taken for ids.
    auto tg = Received({7, 0, 3, 0, 10, 110, 73, 9, 5, 6});
    // Plants plausible ids right behind the end. A reader trusting the count of 9 would return
    // seven more ids, all 7.
    std::memset(tg->m_pData + 10, 7, 20);
    const StudioListMsg m = ReadStudioList(*tg);
    // count keeps the announced number, so it can be larger than ids.size(); code that walks the
    // list has to use ids.
    EXPECT_EQ(m.count, 9);
    EXPECT_EQ(m.ids, (Bytes{5, 6}));
    EXPECT_FALSE(m.marker.has_value());
}

// --- Chunked messages ----------------------------------------------------------------

TEST(ScreeningText, ChunksCarryTheKeywordInChunkZeroOnly)
{
    // A different letter for each stretch, so a lost, repeated or swapped piece changes the joined
    // text and not just its length.
    const std::string info = std::string(200, 'a') + std::string(200, 'b') + std::string(50, 'c');
    int32_t seq = 0;
    std::string joined;
    std::vector<LongTextChunk> chunks;
    bool last = false;
    while (!last) {
        CPc2PcTelegram tg;
        // seq carries the position from call to call and is the only state kept between chunks;
        // the telegram itself is new each time round.
        last = BuildScreeningTextChunk(tg, 7, "Keyword", info, seq);
        EXPECT_EQ(MessageName(tg, Direction::ToServer), std::string("ScreeningText"));
        chunks.push_back(ReadScreeningText(tg));
        joined += chunks.back().chunk;
        // Also ends the loop should the builder fail to report a last chunk.
        ASSERT_LE(chunks.size(), 3u);
    }
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(joined, info);
    EXPECT_EQ(chunks[0].keyword, "Keyword");
    EXPECT_EQ(chunks[1].keyword, "");
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].sequence, static_cast<int32_t>(i));
        EXPECT_EQ(chunks[i].lineIndex, 7);
        EXPECT_EQ(chunks[i].last, i == 2);
        EXPECT_FALSE(chunks[i].flag);
    }
}

TEST(ScreeningUrl, EmptyUrlIsOneLastChunk)
{
    CPc2PcTelegram tg;
    int32_t seq = 0;
    EXPECT_TRUE(BuildScreeningUrlChunk(tg, 16, "", seq));
    const LongTextChunk c = ReadScreeningUrl(tg);
    EXPECT_TRUE(c.last);
    EXPECT_EQ(c.lineIndex, 16);
    EXPECT_EQ(c.sequence, 0);
    EXPECT_EQ(c.chunk, "");

    // The previous call left seq at 1, so without the reset this would ask for the second chunk of
    // a new URL.
    seq = 0;
    EXPECT_TRUE(BuildScreeningUrlChunk(tg, 1, "http://x/", seq));
    EXPECT_EQ(ReadScreeningUrl(tg).chunk, "http://x/");
}

TEST(LongCommand, ChunksOf200JoinToTheText)
{
    // Blanks at the 200-byte boundary belong to the text and must survive.
    const std::string text = std::string(199, 'a') + "  " + std::string(249, 'b');
    // The blanks added around the text must disappear, so trimming applies to the whole text once,
    // before it is divided.
    const CommandMsg cmd{"S1", 23, -7, "  " + text + " "};
    int32_t seq = 0;
    std::string joined;
    int count = 0;
    bool last = false;
    while (!last) {
        auto tg = Dirty<CPc2PcTelegram>();
        last = BuildLongCommandChunk(*tg, cmd, seq);
        const LongCommandChunk c = ReadLongCommand(*tg);
        EXPECT_EQ(c.sequence, count);
        EXPECT_EQ(c.last, last);
        // Number, command and parameter are repeated in each chunk, so a receiver can interpret
        // any chunk on its own.
        EXPECT_EQ(c.command.screenerNumber, "S1");
        EXPECT_EQ(c.command.command, 23);
        EXPECT_EQ(c.command.parameter, -7);
        EXPECT_LE(tg->GetLength(), 255);
        EXPECT_EQ(tg->GetByteAt(tg->GetLength() - 1), 0);  // 0-fill behind the chunk
        joined += c.command.text;
        // count is raised inside the assertion: the checks above compare with the index before the
        // increment, and the loop gives up at the fourth chunk.
        ASSERT_LT(++count, 4);
    }
    EXPECT_EQ(count, 3);
    EXPECT_EQ(joined, text);

    seq = 0;
    CPc2PcTelegram tg;
    EXPECT_TRUE(BuildLongCommandChunk(tg, {"", 1, 0, ""}, seq));
    EXPECT_EQ(ReadLongCommand(tg).command.text, "");
}

// --- Round trips -----------------------------------------------------------------------

TEST(RoundTrip, ControlToServer)
{
    CPc2PcTelegram tg;
    BuildKonstantenRequest(tg, " S-12 ");
    EXPECT_EQ(ReadKonstantenRequest(tg).screenerNumber, "S-12");
    BuildTimeRequest(tg, "abc");
    EXPECT_EQ(ReadTimeRequest(tg).screenerNumber, "abc");

    BuildModuleVersion(tg, "S1");
    ModuleVersionMsg mv = ReadModuleVersion(tg);
    EXPECT_EQ(mv.major, 5);
    EXPECT_EQ(mv.minor, 5);
    EXPECT_EQ(mv.screenerNumber, "S1");

    BuildScreenerNumberCheck(tg, {192, 0, 2, 1}, "S1");
    ScreenerNumberCheckMsg check = ReadScreenerNumberCheck(tg);
    EXPECT_EQ(check.address, (IpOctets{192, 0, 2, 1}));
    EXPECT_EQ(check.screenerNumber, "S1");

    // Any value other than 0 counts as prepared, so -1 arrives as 1.
    BuildScreenerNumber(tg, {1, 2, 3, 4}, -1, "S2");
    ScreenerNumberMsg sn = ReadScreenerNumber(tg);
    EXPECT_EQ(sn.address, (IpOctets{1, 2, 3, 4}));
    EXPECT_EQ(sn.preparedForMaster, 1);
    EXPECT_EQ(sn.screenerNumber, "S2");

    // Negative values show that both fields are read back with their sign, the line from two bytes
    // and the id from four.
    BuildCallerIdAssignment(tg, -3, -100000, "0815");
    CallerIdAssignmentMsg ca = ReadCallerIdAssignment(tg);
    EXPECT_EQ(ca.line, -3);
    EXPECT_EQ(ca.callerId, -100000);
    EXPECT_EQ(ca.dialNumber, "0815");

    // Both text rules in one message: 60 characters are clipped to 50, and " c " loses its blanks.
    BuildScreeningUserData(tg, 3, 2, {std::string(60, 'u'), "b", " c "});
    ScreeningUserDataMsg ud = ReadScreeningUserData(tg);
    EXPECT_EQ(ud.lineIndex, 3);
    EXPECT_EQ(ud.marker, 2);
    EXPECT_EQ(ud.userDefined, (std::array<std::string, 3>{std::string(50, 'u'), "b", "c"}));
}

TEST(RoundTrip, BothDirectionsCommandAndScreeningInfo)
{
    CPc2PcTelegram tg;
    BuildCommand(tg, "S1", 11, 0x12345678, "AVALS");
    EXPECT_EQ(MessageName(tg, Direction::ToServer), std::string("Command"));
    CommandMsg c = ReadCommand(tg);
    EXPECT_EQ(c.screenerNumber, "S1");
    EXPECT_EQ(c.command, 11);
    EXPECT_EQ(c.parameter, 0x12345678);
    EXPECT_EQ(c.text, "AVALS");

    BuildScreeningInfo(tg, SampleInfo(1));
    ScreeningInfoMsg si = ReadScreeningInfo(tg);
    EXPECT_EQ(si.town, "K\xF6ln");
    EXPECT_EQ(si.rating, 4);
    EXPECT_EQ(si.callerNumber, "") << "marker 1 carries no caller's number for the reader";
}

TEST(RoundTrip, ServerToControl)
{
    CPc2PcTelegram tg;
    BuildKonstantenReply(tg, 30, 2, 4, "");
    KonstantenReplyMsg k = ReadKonstantenReply(tg);
    EXPECT_EQ(k.bChannels, 30);
    EXPECT_EQ(k.forwardingLines, 2);
    EXPECT_EQ(k.vipLines, 4);
    EXPECT_EQ(k.screenerNumber, "");

    BuildTimeInfo(tg, 45000.75);
    EXPECT_EQ(ReadTimeInfo(tg).time, 45000.75);

    BuildScreenerNumberReport(tg, "Dup");
    EXPECT_EQ(ReadScreenerNumberReport(tg).screenerNumber, "Dup");

    BuildCallerIdNotice(tg, -5);
    EXPECT_EQ(ReadCallerIdNotice(tg).callerId, -5);

    // Ties the named constant to the value 1 expected on the wire.
    BuildServerKind(tg, kServerKindTouchAdmin);
    EXPECT_EQ(ReadServerKind(tg).kind, 1);

    const BYTE ids[] = {1, 2, 3, 4, 5, 6};
    BuildStudioList(tg, ids, std::nullopt);
    StudioListMsg sl = ReadStudioList(tg);
    EXPECT_EQ(sl.ids, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(sl.marker.has_value());
}

// --- Names -----------------------------------------------------------------------------

struct NameCase {
    int type;
    int code;
    Direction dir;
    const char* name;  // nullptr: not in the catalogue
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.type << '/' << c.code << (c.dir == Direction::ToServer ? " to server " : " to control ")
        << (c.name != nullptr ? c.name : "(unnamed)");
}

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, ByTypeCodeAndDirection)
{
    // A bare 12-byte telegram is enough, since the name depends on type, code and direction and
    // not on the contents.
    auto tg = Received({7, 0, 3, 0, 12, static_cast<BYTE>(GetParam().type), static_cast<BYTE>(GetParam().code),
                        0, 0, 0, 0, 0});
    const char* name = MessageName(*tg, GetParam().dir);
    // The names are char pointers, so the text is compared with STREQ; a plain comparison is right
    // only for the null pointer.
    if (GetParam().name == nullptr)
        EXPECT_EQ(name, nullptr);
    else
        EXPECT_STREQ(name, GetParam().name);
}

constexpr Direction S = Direction::ToServer;
constexpr Direction C = Direction::ToControl;

// Codes 27, 31, 32 and 33 appear once per direction because the same code means different messages
// each way. The nullptr entries cover unlisted codes within known types and the type 129.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, Names,
    ::testing::Values(NameCase{110, 0, S, "Alive"}, NameCase{110, 11, C, "ScreeningInfo"},
                      NameCase{110, 27, S, "ModuleVersion"}, NameCase{110, 27, C, "VersionRejected"},
                      NameCase{110, 31, S, "ScreenerNumberCheck"}, NameCase{110, 31, C, "ScreenerNumberRequest"},
                      NameCase{110, 32, S, "ScreenerNumber"}, NameCase{110, 32, C, "ScreenerNumberReport"},
                      NameCase{110, 33, S, "CallerIdAssignment"}, NameCase{110, 33, C, "CallerIdNotice"},
                      NameCase{110, 17, C, "BChannelInfo"}, NameCase{110, 58, C, "PlaceConfig"},
                      NameCase{110, 59, S, "PlaceConfigRequest"}, NameCase{110, 73, C, "StudioList"},
                      NameCase{110, 81, C, "LongCommand"}, NameCase{110, 93, S, "ScreeningUserData"},
                      NameCase{108, 161, C, "LevelMeterData"}, NameCase{128, 175, S, "CMD_LEVEL_METER_SWITCH"},
                      NameCase{128, 64, C, "Pause"}, NameCase{128, 16, C, "CMD_LINK_CLOSED"},
                      NameCase{128, 10, C, "CMD_LINK_CONNECTED"}, NameCase{110, 13, C, nullptr},
                      NameCase{110, 255, S, nullptr}, NameCase{108, 160, C, nullptr}, NameCase{128, 0, C, nullptr},
                      NameCase{129, 0, C, nullptr}));

TEST(MessageCodes, IsPc2PcChecksTypeAndCode)
{
    CPc2PcTelegram tg;
    BuildAlive(tg);
    EXPECT_TRUE(IsPc2Pc(tg, Pc2PcCode::Alive));
    EXPECT_FALSE(IsPc2Pc(tg, Pc2PcCode::BChannelRequest));
    CCmdTelegram cmd;
    // Command 0 has the same code byte as Alive, so the check can fail on the type alone.
    SetCmdData(cmd, 0, 0);
    EXPECT_FALSE(IsPc2Pc(cmd, Pc2PcCode::Alive));
}

}  // namespace

// --- Truncated and garbage telegrams ---------------------------------------------------

// Every reader on a telegram cut to every length, and on random bytes: nothing is read
// past the length (the sanitizer builds check the buffer), nothing is written, and a
// reader never announces more than the telegram holds.
void ReadEverything(const CPc2PcTelegram& tg)
{
    // The reader in place gives the same fields as the copying one.
    const CommandMsg c = ReadCommand(tg);
    // The view must agree with the copying reader on cut and random telegrams too, not just on
    // well-formed ones.
    const CommandView v = ReadCommandView(tg);
    EXPECT_EQ(v.screenerNumber, c.screenerNumber);
    EXPECT_EQ(v.command, c.command);
    EXPECT_EQ(v.parameter, c.parameter);
    EXPECT_EQ(v.text, c.text);
    (void)ReadScreeningInfo(tg);
    (void)ReadScreeningUserData(tg);
    (void)ReadScreeningText(tg);
    (void)ReadScreeningUrl(tg);
    (void)ReadLongCommand(tg);
    const BChannelInfoMsg b = ReadBChannelInfo(tg);
    // Channels run from 0 to 15, so 16 records is the most a telegram can yield, whatever its head
    // byte says.
    EXPECT_LE(b.records.size(), 16u);
    for (const BChannelRecord& r : b.records)
        EXPECT_LT(r.bChannel, 16);
    (void)ReadKonstantenReply(tg);
    (void)ReadTimeInfo(tg);
    (void)ReadScreenerNumberReport(tg);
    (void)ReadCallerIdNotice(tg);
    (void)ReadPlaceConfig(tg);
    (void)ReadServerKind(tg);
    const StudioListMsg s = ReadStudioList(tg);
    // The ids begin at byte 8, so a telegram of length 10 can give two at most. The max covers
    // lengths below 8, where the list has to be empty.
    EXPECT_LE(static_cast<int>(s.ids.size()) + 8, std::max(tg.GetLength(), 8));
    (void)ReadPause(tg);
    const LevelMeterDataMsg l = ReadLevelMeterData(tg);
    // The same bound for the levels, which begin at byte 7.
    EXPECT_LE(static_cast<int>(l.levels.size()) + 7, std::max(tg.GetLength(), 7));
    (void)ReadKonstantenRequest(tg);
    (void)ReadTimeRequest(tg);
    (void)ReadModuleVersion(tg);
    (void)ReadScreenerNumberCheck(tg);
    (void)ReadScreenerNumber(tg);
    (void)ReadCallerIdAssignment(tg);
    (void)ReadLevelMeterSwitch(tg);
    (void)MessageName(tg, Direction::ToControl);
}

TEST(Malformed, EveryTruncationOfEveryMessageReadsSafely)
{
    std::vector<std::function<void(CPc2PcTelegram&)>> builders = {
        [](CPc2PcTelegram& t) { BuildScreeningInfo(t, SampleInfo(2)); },
        [](CPc2PcTelegram& t) { BuildCommand(t, "S1", 1, 2, "text"); },
        [](CPc2PcTelegram& t) {
            // Starting at channel 14, two entries reach the last channel, 15, so the truncations
            // also run along that limit.
            const BChannelEntry e[] = {{5, 1, 2, "0301", "0302"}, {6, 2, 3, "a", "b"}};
            BuildBChannelInfo(t, 14, e);
        },
        [](CPc2PcTelegram& t) {
            const BYTE ids[] = {1, 2, 3};
            BuildStudioList(t, ids, 254);
        },
        [](CPc2PcTelegram& t) { BuildPlaceConfig(t, PlaceConfigMsg{}); },
        [](CPc2PcTelegram& t) { BuildScreeningUserData(t, 1, 2, {"a", "b", "c"}); },
        [](CPc2PcTelegram& t) {
            int32_t seq = 0;
            BuildScreeningTextChunk(t, 1, "kw", "info", seq);
        },
    };
    for (auto& build : builders) {
        CPc2PcTelegram full;
        build(full);
        // Both ends count: 0 is shorter than the header itself, and the full length is the uncut
        // message.
        for (int length = 0; length <= full.GetLength(); ++length) {
            CPc2PcTelegram cut;
            cut.CopyFrom(full);
            cut.SetLength(length);
            // Taken after SetLength, which changes the length byte; an earlier snapshot would
            // differ without any reader having written.
            const Bytes before(cut.m_pData, cut.m_pData + CQMXStyleTelegram::MAX_LENGTH);
            // All readers run on each message, whatever its code, so none may rely on the caller
            // having checked the code first.
            ReadEverything(cut);
            EXPECT_EQ(Bytes(cut.m_pData, cut.m_pData + CQMXStyleTelegram::MAX_LENGTH), before);
        }
    }
}

TEST(Malformed, RandomBytesReadSafely)
{
    // A fixed seed gives the same telegrams on each run, so a failure can be repeated.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, because the low bits of such a generator repeat after
        // very few steps. The multiplication above wraps, which is well defined for unsigned
        // values.
        return static_cast<BYTE>(state >> 16);
    };
    for (int round = 0; round < 2000; ++round) {
        CPc2PcTelegram tg;
        for (int i = 0; i < CQMXStyleTelegram::MAX_LENGTH; ++i)
            tg.m_pData[i] = next();
        // The type is fixed so that the telegrams pass as Pc2Pc ones. The length in byte 4 stays
        // random, as do the count bytes inside.
        tg.m_pData[5] = 110;
        ReadEverything(tg);
    }
}
