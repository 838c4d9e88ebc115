// The control's state records: the line-state mapping as one table, the B-channel
// table and its record layout, place positions and the screening record updates.
#include "control/messages.h"
#include "control/state.h"
#include "telegram/telegram_kinds.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row of the mapping table: a raw state byte, the two positions held by this place, and the
// result. A position of 0 means the place has none of that kind.
struct LineStateCase {
    // Held as int so that rows can be written as 19 | F6 and a failure prints 83 as a number; a
    // BYTE would be streamed as a character.
    int raw;
    int a;  // this place's first-kind position
    int b;  // this place's second-kind position
    // Signed, since raw values with bit 6 set map to negative results, and wider than a byte
    // because results reach 173.
    short expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// LineStateCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const LineStateCase& c, std::ostream* os)
{
    *os << "raw " << c.raw << " A " << c.a << " B " << c.b << " -> " << c.expected;
}

class LineStateTable : public ::testing::TestWithParam<LineStateCase> {};

TEST_P(LineStateTable, Maps)
{
    const LineStateCase& c = GetParam();
    // The casts narrow to 0..255, so a row with a larger number would silently test its low byte.
    EXPECT_EQ(MapLineState(static_cast<BYTE>(c.raw), static_cast<BYTE>(c.a), static_cast<BYTE>(c.b)),
              c.expected);
}

// Bit 6 negates the finished result: 83 is 64 + 19, and with first-kind position 3 the 19 maps to
// 1, giving -1.
constexpr int F6 = 0x40;
// Bit 7 matters only for some values. 162 is 128 + 34: it gives 10 when the second-kind position
// is 2, and stays 162 when it is another place's.
constexpr int F7 = 0x80;

// A family value names this place when it equals the family's base plus the position: 16 + 3 = 19
// for the first kind, 32 + 2 = 34 for the second. Position 13 would reach 29, which lies outside
// 17..28, so that row expects 29 unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rows, LineStateTable,
    ::testing::Values(
        // first-kind family 17..28
        LineStateCase{19, 3, 0, 1},                // names this place
        LineStateCase{1, 3, 0, 16},                // plain 1 moves into the family
        LineStateCase{20, 3, 0, 20},               // another place
        LineStateCase{19 | F6, 3, 0, -1},          // 83: bit 6 is the sign
        LineStateCase{19 | F7, 3, 0, 1},           // 147: bit 7 dropped in this family
        LineStateCase{17, 1, 0, 1}, LineStateCase{28, 12, 0, 1}, LineStateCase{28, 11, 0, 28},
        LineStateCase{19, 0, 0, 19},               // no position: no match
        LineStateCase{1, 0, 0, 1}, LineStateCase{1 | F7, 0, 0, 1}, LineStateCase{1 | F7, 3, 0, 16},
        LineStateCase{1 | F6, 3, 0, -16},
        LineStateCase{19, 255, 0, 19},             // a position of 255 matches nothing
        // second-kind family 33..44
        LineStateCase{34, 0, 2, 2}, LineStateCase{34 | F7, 0, 2, 10},  // 162
        LineStateCase{35 | F7, 0, 2, 163}, LineStateCase{35, 0, 2, 35},
        LineStateCase{33, 0, 1, 2}, LineStateCase{44 | F7, 0, 12, 10},
        LineStateCase{34 | F7 | F6, 0, 2, -10}, LineStateCase{35 | F7 | F6, 0, 2, -163},
        LineStateCase{34 | F7, 0, 0, 162},         // no position: + 128 kept
        LineStateCase{34, 2, 0, 34},               // A does not count in this family
        // 45
        LineStateCase{45 | F7, 0, 2, 173}, LineStateCase{45, 0, 2, 45}, LineStateCase{45 | F7, 0, 0, 173},
        LineStateCase{45 | F7 | F6, 0, 0, -173},
        // plain 2 and 10
        LineStateCase{2, 0, 2, 32}, LineStateCase{2 | F7, 0, 2, 160}, LineStateCase{2, 0, 0, 2},
        LineStateCase{2 | F7, 0, 0, 2}, LineStateCase{10, 0, 2, 160}, LineStateCase{10 | F7, 0, 2, 160},
        LineStateCase{10, 0, 0, 10}, LineStateCase{10 | F7, 0, 0, 10}, LineStateCase{2 | F6, 0, 2, -32},
        LineStateCase{10 | F6, 5, 2, -160},
        // everything else is s
        LineStateCase{0, 3, 2, 0}, LineStateCase{5, 3, 2, 5}, LineStateCase{5 | F7, 3, 2, 5},
        LineStateCase{16, 3, 2, 16}, LineStateCase{29, 13, 2, 29}, LineStateCase{32, 3, 2, 32},
        LineStateCase{46 | F7, 3, 2, 46}, LineStateCase{63, 3, 2, 63}, LineStateCase{255, 3, 2, -63},
        LineStateCase{F6, 3, 2, 0}));

TEST(MapLineState, WithoutPositionsEveryRawIsItsLowSixBitsExceptTheSecondKindKeepsBit7)
{
    // The counter must be wider than a byte; a BYTE would wrap from 255 to 0 and the loop would
    // never end.
    for (int raw = 0; raw < 256; ++raw) {
        const int s = raw & 63;
        int expected = s;
        // The range includes 45, which keeps bit 7 although it names no place.
        if (s >= 33 && s <= 45 && (raw & F7))
            expected += 128;
        // The sign comes after the 128 is added: raw 226 has low bits 34, becomes 162, then -162.
        if (raw & F6)
            expected = -expected;
        EXPECT_EQ(MapLineState(static_cast<BYTE>(raw), 0, 0), expected) << "raw " << raw;
    }
}

TEST(MapLineState, UsesThisPlacesPositions)
{
    PlacePositions pos;
    pos.firstKindPosition[4] = 3;
    pos.secondKindPosition[4] = 2;
    EXPECT_EQ(MapLineState(19, pos), 19);  // place index 0 has no positions
    // The same raw 19 now maps to 1, because the overload picks the positions stored at the
    // current place index.
    pos.placeIndex = 4;
    EXPECT_EQ(MapLineState(19, pos), 1);
    EXPECT_EQ(MapLineState(34, pos), 2);
    pos.placeIndex = 10;  // out of range: no positions rather than a read past the table
    EXPECT_EQ(pos.FirstKind(), 0);
    EXPECT_EQ(pos.SecondKind(), 0);
    // With a first-kind position this would be 16, so getting 1 back shows that none was used.
    EXPECT_EQ(MapLineState(1, pos), 1);
}

TEST(BChannelTable, ResetsToInitialValues)
{
    BChannelTable table;
    // Dirties one entry first; otherwise a reset that did nothing could pass on a freshly built
    // table.
    table[3] = BChannelEntry{77, 2, 5, "0301", "0302"};
    ResetBChannels(table);
    for (const BChannelEntry& e : table) {
        EXPECT_EQ(e.callerId, 1);
        // 255 marks an entry without a line, which is why HasLine is false below.
        EXPECT_EQ(e.lineIndex, 255);
        EXPECT_EQ(e.state, 0);
        EXPECT_TRUE(e.dialNumber.empty());
        EXPECT_TRUE(e.linkedDialNumber.empty());
        EXPECT_FALSE(e.HasLine());
    }
}

TEST(BChannelTable, LineInfoChangedComparesNumbersWithoutCase)
{
    // Each differing entry below changes a single field, so a failure points at the field that is
    // not compared.
    const BChannelEntry base{77, 2, 5, "abc", "Def"};
    EXPECT_FALSE(LineInfoChanged(base, base));
    EXPECT_FALSE(LineInfoChanged(base, BChannelEntry{77, 2, 5, "ABC", "dEF"}));
    EXPECT_TRUE(LineInfoChanged(base, BChannelEntry{78, 2, 5, "abc", "Def"}));
    EXPECT_TRUE(LineInfoChanged(base, BChannelEntry{77, 3, 5, "abc", "Def"}));
    EXPECT_TRUE(LineInfoChanged(base, BChannelEntry{77, 2, 6, "abc", "Def"}));
    EXPECT_TRUE(LineInfoChanged(base, BChannelEntry{77, 2, 5, "abd", "Def"}));
    // A trailing space counts as a change: the comparison ignores case but does not trim, unlike
    // the record writer.
    EXPECT_TRUE(LineInfoChanged(base, BChannelEntry{77, 2, 5, "abc", "Def "}));
}

// Dial numbers fold case as Windows-1252 does, like the screener numbers: the letters
// above 0x7F too, but no other bytes.
TEST(BChannelTable, LineInfoChangedFoldsCaseAsWindows1252)
{
    const BChannelEntry base{77, 2, 5, "\xE4\xFF\x9A", "\xF6"};  // äÿš, ö
    // The distance between cases varies: 0x20 for E4/C4, 0x60 for FF/9F and 0x10 for 9A/8A, so
    // clearing one bit is not enough to fold them.
    EXPECT_FALSE(LineInfoChanged(base, BChannelEntry{77, 2, 5, "\xC4\x9F\x8A", "\xD6"}));  // ÄŸŠ, Ö
    EXPECT_TRUE(LineInfoChanged(base, BChannelEntry{77, 2, 5, "\xE4\xFF\x9A", "\xF7"}));  // ö vs ÷
    // D7 and F7 are 0x20 apart like a letter pair, but they are signs and must remain different.
    EXPECT_TRUE(LineInfoChanged(BChannelEntry{77, 2, 5, "\xD7", ""}, BChannelEntry{77, 2, 5, "\xF7", ""}));  // × vs ÷
}

TEST(BChannelRecord, LayoutAndReadBack)
{
    CPc2PcTelegram tg;
    tg.SetPc2PcData(17, 0x10, 0, 0, 0, 0);
    int cursor = 8;
    BChannelEntry entry{-2, 4, 33, "  0815 ", "12"};
    ExchangeBChannelRecord(tg, cursor, entry, true, true);
    EXPECT_EQ(entry.dialNumber, "  0815 ") << "the caller's entry is not trimmed";
    // Line index and state come first, then the caller id as four little-endian bytes (-2 is FE FF
    // FF FF), then each number behind a length byte. The length counts the trimmed text, so "
    // 0815 " is written as 4.
    const std::vector<BYTE> expected = {4, 33, 0xFE, 0xFF, 0xFF, 0xFF, 4, '0', '8', '1', '5', 2, '1', '2'};
    EXPECT_EQ(std::vector<BYTE>(tg.m_pData + 8, tg.m_pData + cursor), expected);
    // The telegram length runs 4 beyond the cursor: 14 record bytes move the cursor from 8 to 22,
    // and the length is 26.
    EXPECT_EQ(tg.GetLength(), 12 + static_cast<int>(expected.size()));
    EXPECT_LE(static_cast<int>(expected.size()), BChannelRecordSizeBound(entry));

    int back = 8;
    BChannelEntry read;
    ReadBChannelRecord(tg, back, read);
    // Reader and writer must advance by the same amount, or records that follow one another would
    // be read out of step.
    EXPECT_EQ(back, cursor);
    // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
    EXPECT_EQ(read, (BChannelEntry{-2, 4, 33, "0815", "12"}));
}

TEST(PlaceConfig, StoresPositionsUnlessStudioIs255AndTakesThePlaceIndex)
{
    PlaceConfigMsg msg;
    // Slot 2 belongs to place id 3, because ids count from 1 and the tables from 0.
    msg.firstKindPosition[2] = 7;
    msg.secondKindPosition[2] = 9;

    PlacePositions pos;
    ApplyPlaceConfig(msg, 5, 3, pos);
    EXPECT_EQ(pos.placeIndex, 2);
    EXPECT_EQ(pos.FirstKind(), 7);
    EXPECT_EQ(pos.SecondKind(), 9);

    // Starts from fresh positions so that zeros show nothing was stored, while the place index is
    // still taken.
    PlacePositions touch;
    ApplyPlaceConfig(msg, 255, 3, touch);
    EXPECT_EQ(touch.placeIndex, 2);
    EXPECT_EQ(touch.FirstKind(), 0) << "studio 255 reads past the per-place bytes";

    // place id 0 gives 255 and 11 gives 10: both leave the index as it was.
    ApplyPlaceConfig(msg, 5, 0, pos);
    EXPECT_EQ(pos.placeIndex, 2);
    ApplyPlaceConfig(msg, 5, 11, pos);
    EXPECT_EQ(pos.placeIndex, 2);
    ApplyPlaceConfig(msg, 5, 10, pos);
    // Id 10 is the highest accepted, giving index 9, the last one inside the position tables.
    EXPECT_EQ(pos.placeIndex, 9);
}

// Fills the message with values that differ from those the test puts in the record, so a copied
// field can be told from a kept one.
ScreeningInfoMsg FullInfo(BYTE marker)
{
    ScreeningInfoMsg m;
    m.lineIndex = 4;
    m.mood = 2;
    m.sex = 1;
    m.marker = marker;
    m.callerId = 77;
    m.name = "Meier";
    m.firstName = "Anna";
    // The hex escape ends at the l, which is not a hex digit; a following letter a to f would be
    // swallowed into it.
    m.town = "K\xF6ln";
    m.postalCode = "50667";
    m.street = "Ring 1";
    m.district = "Mitte";
    // Half a day is exact in binary, so the test can compare the double for equality.
    m.dateOfBirth = 30000.5;
    m.rating = 4;
    m.reserved = 9;
    m.flags = 3;
    m.callerNumber = "0301";
    return m;
}

TEST(ScreeningRecord, InfoResetsAndFillsAsTheMarkerSays)
{
    // One record goes through all three markers in turn, so each step starts from what the
    // previous one left.
    ScreeningRecord rec;
    rec.rating = 8;
    rec.reserved = 6;
    rec.flags = 5;
    rec.callerNumber = "old";
    rec.userDefined = {"u1", "u2", "u3"};
    rec.keyword = "kw";
    rec.infoText = "info";

    ApplyScreeningInfo(FullInfo(0), rec);
    EXPECT_EQ(rec.lineIndex, 4);
    EXPECT_EQ(rec.callerId, 77);
    EXPECT_EQ(rec.town, "K\xF6ln");
    EXPECT_EQ(rec.dateOfBirth, 30000.5);
    EXPECT_EQ(rec.rating, 8) << "marker 0 keeps rating";
    EXPECT_EQ(rec.reserved, 6);
    // Cleared, neither kept at 5 nor taken from the message's 3. The user-defined texts are
    // cleared too, while keyword and info text survive.
    EXPECT_EQ(rec.flags, 0);
    EXPECT_EQ(rec.callerNumber, "");
    EXPECT_EQ(rec.userDefined[1], "");
    EXPECT_EQ(rec.keyword, "kw");
    EXPECT_EQ(rec.infoText, "info");

    // Marker 1 adds rating and reserved; flags and caller number are still withheld until marker
    // 2.
    ApplyScreeningInfo(FullInfo(1), rec);
    EXPECT_EQ(rec.rating, 4);
    EXPECT_EQ(rec.reserved, 9);
    EXPECT_EQ(rec.flags, 0);
    EXPECT_EQ(rec.callerNumber, "");

    ApplyScreeningInfo(FullInfo(2), rec);
    EXPECT_EQ(rec.flags, 3);
    EXPECT_EQ(rec.callerNumber, "0301");
}

TEST(ScreeningRecord, UserDataOnlyForTheRecordsLine)
{
    ScreeningRecord rec;
    rec.lineIndex = 4;
    ScreeningUserDataMsg msg{5, 2, {"a", "b", "c"}};
    EXPECT_FALSE(ApplyScreeningUserData(msg, rec));
    EXPECT_EQ(rec.userDefined[0], "");
    msg.lineIndex = 4;
    EXPECT_TRUE(ApplyScreeningUserData(msg, rec));
    EXPECT_EQ(rec.userDefined[2], "c");
}

}  // namespace
