// The record decoder on the byte examples of the record format, hex dumps, every
// truncation, garbage and random bytes: records named with their fields, garbage
// reported at its offset, never a crash.
#include "apps/cli/decode.h"
#include "apps/sim/sim_describe.h"
#include "apps/sim/sim_records.h"

#include "control/messages.h"
#include "comm/link_telegrams.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using Bytes = std::vector<BYTE>;

// The three examples of the record format.
const char* const kCommandHex = "00 00 00 00 | 00 | 02 00 00 00 | FE | 08 00 00 00 | 00 00 03 00 08 80 AF 01 | 00 00 00 00";
// Notice 1 as four little-endian bytes, the reason byte 3, then content 1. Nothing follows content
// 1, so the whole record is 4 + 1 + 4 = 9 bytes.
const char* const kCloseHex = "01 00 00 00 | 03 | 01 00 00 00";
// Content 2 announces a telegram and start byte F9 a raw one: two four-byte counts, both 5 here,
// then the five data bytes. That makes 9 + 1 + 8 + 5 = 23 bytes.
const char* const kRawHex = "00 00 00 00 | 00 | 02 00 00 00 | F9 | 05 00 00 00 | 05 00 00 00 | 05 00 b1 b2 b3";

// A fatal ASSERT needs a void function, so a bad dump is recorded with EXPECT and the caller goes
// on with an empty vector.
Bytes FromHex(const std::string& hex)
{
    std::string error;
    auto bytes = ParseHexDump(hex, error);
    EXPECT_TRUE(bytes) << error;
    return bytes.value_or(Bytes{});
}

struct Decoded {
    int code;
    std::string out;
    std::string err;
};

// With default options the decoder works out for itself whether the input is a hex dump or binary;
// tests that depend on one reading pass the format.
Decoded Decode(std::string_view input, DecodeOptions options = {})
{
    std::ostringstream out, err;
    const int code = DecodeInput(input, out, err, options);
    return {code, out.str(), err.str()};
}

// Built from the iterator range so that zero bytes survive; records are full of them, and a C
// string would end at the first.
std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The size is the byte count of the parsed dump, checked apart from the decoder's own output.
struct Example {
    const char* name;
    const char* hex;
    std::size_t size;
    std::vector<const char*> expected;  // lines (or parts of them) in the output
};

// GoogleTest finds this overload by argument type and prints the case name on failure instead of
// the raw bytes of the struct.
void PrintTo(const Example& c, std::ostream* os) { *os << c.name; }

class DecodeExampleTest : public ::testing::TestWithParam<Example> {};

TEST_P(DecodeExampleTest, HexAndBinaryGiveTheSameRecord)
{
    const Example& e = GetParam();
    const Decoded hex = Decode(e.hex);
    EXPECT_EQ(hex.code, kDecodeOk) << hex.out << hex.err;
    for (const char* part : e.expected)
        EXPECT_NE(hex.out.find(part), std::string::npos) << "missing \"" << part << "\" in\n" << hex.out;
    const Bytes bytes = FromHex(e.hex);
    ASSERT_EQ(bytes.size(), e.size);
    // The same call now gets raw bytes. Its output must match the hex run exactly, so offsets
    // count decoded bytes, not characters of the dump.
    const Decoded binary = Decode(AsText(bytes));
    EXPECT_EQ(binary.code, kDecodeOk);
    EXPECT_EQ(binary.out, hex.out);
}

// The expected numbers come straight from the dumps: in the command, 80 is type 128, AF is code
// 175 and the last telegram byte 01 is the value. The case names become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RecordFormat, DecodeExampleTest,
    ::testing::Values(
        Example{"LevelMeterSwitch", kCommandHex, 26,
                {"record 1 at offset 0 (26 bytes): type 128 code 175 length 8 address 0 studio 0 delay 0\n",
                 "  CMD_LEVEL_METER_SWITCH value=1 (levels off)\n", "1 record in 26 of 26 bytes\n"}},
        Example{"CloseNotice", kCloseHex, 9,
                {"record 1 at offset 0 (9 bytes): close notice reason 3 (CLOSE_LOCAL)\n"}},
        Example{"RawTelegram", kRawHex, 23,
                {"record 1 at offset 0 (23 bytes): raw length 5\n", "  RawData length=5 data=05 00 B1 B2 B3\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, AStreamOfRecordsIsPrintedRecordByRecordWithOffsets)
{
    // Offsets add up over the stream: 26 bytes put the second record at 26, 9 more put the third
    // at 35, and 23 more end the input at 58.
    const std::string dump = std::string(kCommandHex) + "\n" + kCloseHex + "\n" + kRawHex + "\n";
    const Decoded d = Decode(dump);
    EXPECT_EQ(d.code, kDecodeOk);
    EXPECT_NE(d.out.find("record 1 at offset 0 (26 bytes)"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("record 2 at offset 26 (9 bytes): close notice"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("record 3 at offset 35 (23 bytes): raw length 5"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("3 records in 58 of 58 bytes"), std::string::npos) << d.out;
}

TEST(Decode, MessagesAreNamedWithTheirFields)
{
    Bytes stream;
    auto add = [&](const CBasicTelegram& tg) {
        const Bytes r = EncodeRecord(tg);
        stream.insert(stream.end(), r.begin(), r.end());
    };
    add(*MakeHello(CIPAdresse(10, 0, 0, 5), "STUDIO-PC"));
    CPc2PcTelegram version, command, report;
    BuildModuleVersion(version, "S1");
    add(version);
    // The literal is split before the "e" because a hex escape takes in all hex digits that
    // follow; unsplit, \xDFe would be one oversized character. The output is expected in UTF-8.
    BuildCommand(command, "S2", 5, -7, "Gr\xFC\xDF" "e");  // Windows-1252
    // Overwrites the first two telegram bytes, which the output must then show as address 3 and
    // studio 255.
    command.PutBytes(0, std::array<BYTE, 2>{3, 255}.data(), 2, false);
    add(command);
    BuildScreenerNumberReport(report, "S1");
    add(report);
    const Decoded d = Decode(AsText(stream));
    EXPECT_EQ(d.code, kDecodeOk) << d.out;
    for (const char* part : {"CMD_LINK_HELLO address=10.0.0.5 name=\"STUDIO-PC\"",
                             "ModuleVersion major=5 minor=5 screener=\"S1\"",
                             "type 110 code 15 length", "address 3 studio 255",
                             "Command screener=\"S2\" command=5 parameter=-7 text=\"Grüße\"",
                             "ScreenerNumberReport screener=\"S1\""})
        EXPECT_NE(d.out.find(part), std::string::npos) << "missing " << part << " in\n" << d.out;
}

TEST(Decode, TheDirectionCanBeForcedForCodesThatNeedIt)
{
    CPc2PcTelegram rejected;
    BuildVersionRejected(rejected);
    const std::string input = AsText(EncodeRecord(rejected));
    // The line break straight after the name checks that no fields are printed. Unforced, the
    // decoder settles on this reading from the layout; forced to the server, the same bytes read
    // as ModuleVersion.
    EXPECT_NE(Decode(input).out.find("  VersionRejected\n"), std::string::npos);
    DecodeOptions toServer;
    toServer.direction = Direction::ToServer;
    EXPECT_NE(Decode(input, toServer).out.find("  ModuleVersion"), std::string::npos);
}

TEST(Decode, ADroppedTelegramIsNamedAndTheNextRecordDecoded)
{
    // Type byte 6F is 111. The record is well formed, with a length of 7, so it takes 9 + 1 + 4 +
    // 7 + 4 = 25 bytes, and decoding resumes at offset 25 with an overall result of kDecodeOk.
    const std::string dump = "00 00 00 00 00 02 00 00 00 FE 07 00 00 00 07 00 03 00 07 6F 01 00 00 00 00 " +
                             std::string(kCloseHex);
    const Decoded d = Decode(dump);
    EXPECT_EQ(d.code, kDecodeOk);
    EXPECT_NE(d.out.find("telegram of type 111 (no class), dropped by a reader"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("  bytes: 07 00 03 00 07 6F 01\n"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("record 2 at offset 25 (9 bytes): close notice"), std::string::npos) << d.out;
}

// Holds std::string because some dumps are joined from the example records at run time.
struct Garbage {
    const char* name;
    std::string hex;
    std::string expected;
};

void PrintTo(const Garbage& c, std::ostream* os) { *os << c.name; }

class DecodeGarbageTest : public ::testing::TestWithParam<Garbage> {};

TEST_P(DecodeGarbageTest, IsReportedWhereItStartsAndStopsTheDecoding)
{
    const Decoded d = Decode(GetParam().hex);
    EXPECT_EQ(d.code, kDecodeGarbage);
    EXPECT_NE(d.out.find(GetParam().expected), std::string::npos) << d.out;
}

// The reported offset is that of the record, not of the offending byte: in the first case the
// record starts at 9 while 0x41 sits at 18, and all 11 bytes from 9 on count as not decoded.
// Numbers are little-endian, so 2D 01 00 00 is 301, and four bytes of 41 give 1094795585.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodeGarbageTest,
    ::testing::Values(
        Garbage{"BadStartByteAfterARecord", std::string(kCloseHex) + " 00 00 00 00 00 02 00 00 00 41 00",
                "garbage at offset 9: start byte 0x41 is neither 0xFE nor 0xF9; decoding stops here (11 bytes "
                "not decoded)"},
        Garbage{"NoticeOutOfRange", "41 41 41 41 41 41 41 41 41 41", "garbage at offset 0: notice value 1094795585"},
        Garbage{"ContentOutOfRange", "00 00 00 00 00 05 00 00 00", "garbage at offset 0: content value 5"},
        Garbage{"TelegramTooLong", "00 00 00 00 00 02 00 00 00 FE 2D 01 00 00",
                "garbage at offset 0: telegram length 301 is more than the 300 bytes"},
        Garbage{"RawCountsBeyondRange", "00 00 00 00 00 02 00 00 00 F9 00 00 01 00 00 00 01 00",
                "garbage at offset 0: raw telegram counts 65536 and 65536"},
        Garbage{"CutShort", std::string(kCommandHex) + " 00 00 00 00 00 02",
                "record cut short at offset 26: the input ends after 6 bytes of it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, EveryTruncationOfARecordIsReportedAsCutShort)
{
    for (const char* hex : {kCommandHex, kCloseHex, kRawHex}) {
        const Bytes full = FromHex(hex);
        // Starts at 1 because empty input is valid and gives kDecodeOk, and stops before the full
        // size, where the record is complete.
        for (std::size_t n = 1; n < full.size(); ++n) {
            const Decoded d = Decode(AsText(Bytes(full.begin(), full.begin() + static_cast<long>(n))),
                                     DecodeOptions{std::nullopt, false, DecodeOptions::Format::Binary});
            EXPECT_EQ(d.code, kDecodeGarbage) << n;
            EXPECT_NE(d.out.find("record cut short at offset 0: the input ends after " + std::to_string(n)),
                      std::string::npos)
                << d.out;
        }
    }
}

TEST(Decode, RandomBytesNeverCrash)
{
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 random(20240501);
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes(random() % 120);
        for (BYTE& b : bytes)
            b = static_cast<BYTE>(random());
        // Plausible heads make the parser go deeper.
        if (bytes.size() > 9 && round % 2 == 0) {
            // Nine zeros with byte 5 set to 2 give notice 0 and content 2, so the parser goes on
            // to the start byte: FE when the round divides by four, F9 in the other even rounds.
            // The rest stays random, lengths included. The size check above guarantees that index
            // 9 exists.
            std::fill(bytes.begin(), bytes.begin() + 9, 0);
            bytes[5] = 2;
            bytes[9] = round % 4 == 0 ? 0xFE : 0xF9;
        }
        // Binary is forced because a short random input could consist of hex digits alone, and an
        // odd count of them would give kDecodeUnreadable, which is not accepted here.
        const Decoded d = Decode(AsText(bytes), DecodeOptions{std::nullopt, true, DecodeOptions::Format::Binary});
        EXPECT_TRUE(d.code == kDecodeOk || d.code == kDecodeGarbage) << d.code;
    }
}

TEST(Decode, AHexDumpMustPairItsDigits)
{
    EXPECT_TRUE(LooksLikeHexDump("00 0a | FF\n"));
    EXPECT_TRUE(LooksLikeHexDump(""));
    EXPECT_FALSE(LooksLikeHexDump("0x00"));
    // The explicit length 2 keeps the zero byte in the string.
    EXPECT_FALSE(LooksLikeHexDump(std::string("\x01\x00", 2)));
    const Decoded d = Decode("00 0A B");
    EXPECT_EQ(d.code, kDecodeUnreadable);
    // The position is a zero-based character index into the dump, and the message goes to the
    // error stream. Digits need not stand in pairs: a group such as 0001 is fine as long as its
    // count is even.
    EXPECT_NE(d.err.find("odd number of hex digits in \"B\" at position 6"), std::string::npos) << d.err;
    EXPECT_EQ(FromHex("0001 0203\tFF"), (Bytes{0, 1, 2, 3, 0xFF}));
}

TEST(Decode, EmptyInputHasNoRecords)
{
    const Decoded d = Decode("");
    EXPECT_EQ(d.code, kDecodeOk);
    EXPECT_EQ(d.out, "0 records in 0 of 0 bytes\n");
}

TEST(Decode, AFileThatCannotBeOpenedIsReported)
{
    std::ostringstream out, err;
    EXPECT_EQ(RunDecode("/nonexistent/vexlo-decode-input", out, err), kDecodeUnreadable);
    EXPECT_NE(err.str().find("cannot open /nonexistent/vexlo-decode-input"), std::string::npos) << err.str();
}

// --- Descriptions --------------------------------------------------------------------

TEST(Describe, AmbiguousCodesAreGuessedFromTheirLayout)
{
    // One telegram object is reused throughout, so the guesses hold only if a Build call leaves
    // nothing of the previous layout behind. The expected directions alternate, server first.
    CPc2PcTelegram tg;
    BuildModuleVersion(tg, "S1");
    EXPECT_EQ(GuessDirection(tg), Direction::ToServer);
    BuildVersionRejected(tg);
    EXPECT_EQ(GuessDirection(tg), Direction::ToControl);
    BuildScreenerNumberCheck(tg, {127, 0, 0, 1}, "S1");
    EXPECT_EQ(GuessDirection(tg), Direction::ToServer);
    BuildScreenerNumberRequest(tg);
    EXPECT_EQ(GuessDirection(tg), Direction::ToControl);
    BuildScreenerNumber(tg, {127, 0, 0, 1}, 0, "S1");
    EXPECT_EQ(GuessDirection(tg), Direction::ToServer);
    BuildScreenerNumberReport(tg, "S1");
    EXPECT_EQ(GuessDirection(tg), Direction::ToControl);
    BuildCallerIdAssignment(tg, 1, 2, "");
    EXPECT_EQ(GuessDirection(tg), Direction::ToServer);
    BuildCallerIdNotice(tg, 2);
    EXPECT_EQ(GuessDirection(tg), Direction::ToControl);
}

TEST(Describe, UnknownTypesAndCodesAreNamedAsSuch)
{
    CPc2PcTelegram tg;
    tg.SetPc2PcData(99, 1, 2, 3, 4, 5);
    // The payload dump starts with the code itself, 99 being hex 63, followed by the five data
    // bytes.
    EXPECT_EQ(DescribeTelegram(tg), "unknown type=110 code=99 payload=63 01 02 03 04 05");
    EXPECT_EQ(TelegramName(tg, Direction::ToControl), "unknown");
}

TEST(Describe, TextsAreQuotedAsUtf8WithEscapes)
{
    // Input is Windows-1252: E4 becomes the UTF-8 pair C3 A4, while the control character 01 is
    // written out as a visible escape.
    EXPECT_EQ(QuoteText("a\"b\\c\x01\xE4"), "\"a\\\"b\\\\c\\x01\xC3\xA4\"");
    // OLE dates count days from 30 December 1899, so 25569 is 1 January 1970 and the fraction .5
    // is noon. Zero is printed as a plain 0, not as a date.
    EXPECT_EQ(FormatOleDate(25569.5), "1970-01-01 12:00:00.000");
    EXPECT_EQ(FormatOleDate(0.0), "0");
}

}  // namespace
