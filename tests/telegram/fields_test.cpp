// Field operations: exact layouts, sign extension, trimming and clipping, and the
// bounds that keep reads inside a received telegram and writes inside 255 bytes.
#include "telegram/telegram_kinds.h"
#include "telegram_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using Bytes = std::vector<BYTE>;

// A telegram of the given length whose payload is the given bytes from offset 6.
std::unique_ptr<CPc2PcTelegram> Received(const Bytes& payload, int length = -1)
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    tg->InitHeader(0);
    tg->SetType(110);
    std::memcpy(tg->m_pData + 6, payload.data(), payload.size());
    // A negative length means that the telegram ends with its payload: two payload bytes give
    // length 8. An explicit length can end it earlier or later than the bytes copied.
    tg->SetLength(length < 0 ? 6 + static_cast<int>(payload.size()) : length);
    return tg;
}

// The bytes in hex, "FF 7F".
std::string HexBytes(const Bytes& bytes)
{
    std::string text;
    for (BYTE b : bytes) {
        // A blank, two hex digits and the terminator fill the four characters exactly.
        char pair[4];
        std::snprintf(pair, sizeof pair, " %02X", b);
        text += pair;
    }
    // Drops the blank in front of the first pair. The empty case is kept apart because substr(1)
    // throws on an empty string.
    return text.empty() ? text : text.substr(1);
}

// One integer read: the bytes as they stand on the wire from offset 6, how many of them to take,
// their order, and the sign-extended result.
struct IntLoadCase {
    Bytes bytes;
    int size;
    bool msbFirst;
    int32_t expected;
};

// GoogleTest finds this overload by the argument's type and uses it to describe a failing case;
// without it the message would show the struct's raw bytes.
void PrintTo(const IntLoadCase& c, std::ostream* os)
{
    *os << HexBytes(c.bytes) << (c.msbFirst ? " MSB" : " LSB") << " first -> " << c.expected;
}

class IntLoad : public ::testing::TestWithParam<IntLoadCase> {};

TEST_P(IntLoad, SignExtends)
{
    auto tg = Received(GetParam().bytes);
    int cursor = 6;
    // No case expects 12345, so a read that leaves the value alone is noticed.
    int32_t value = 12345;
    tg->ExchangeInt(cursor, value, false, GetParam().size, GetParam().msbFirst, false);
    EXPECT_EQ(value, GetParam().expected);
    EXPECT_EQ(cursor, 6 + GetParam().size);
}

// The pairs sit on both sides of the sign bit for each width. For example 00 80, low byte first,
// is 0x8000 = 32768, and as a signed 16-bit number 32768 - 65536 = -32768. The same value comes
// from 80 00 with the high byte first.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntLoad,
    ::testing::Values(IntLoadCase{{0xFF, 0x7F}, 2, false, 32767}, IntLoadCase{{0x00, 0x80}, 2, false, -32768},
                      IntLoadCase{{0x80}, 1, false, -128}, IntLoadCase{{0x7F}, 1, false, 127},
                      IntLoadCase{{0xFF}, 1, false, -1}, IntLoadCase{{0xFF, 0xFF, 0x7F}, 3, false, 0x7FFFFF},
                      IntLoadCase{{0x00, 0x00, 0x80}, 3, false, -0x800000},
                      IntLoadCase{{0xFF, 0xFF, 0xFF, 0xFF}, 4, false, -1},
                      IntLoadCase{{0x78, 0x56, 0x34, 0x12}, 4, false, 0x12345678},
                      IntLoadCase{{0x12, 0x34, 0x56, 0x78}, 4, true, 0x12345678},
                      IntLoadCase{{0x80, 0x00}, 2, true, -32768}));

struct IntStoreCase {
    int32_t value;
    int size;
    bool msbFirst;
    Bytes expected;
};

void PrintTo(const IntStoreCase& c, std::ostream* os)
{
    *os << c.value << " in " << c.size << (c.msbFirst ? " MSB" : " LSB") << " first -> " << HexBytes(c.expected);
}

class IntStore : public ::testing::TestWithParam<IntStoreCase> {};

TEST_P(IntStore, WritesLowBytesAndGrows)
{
    CPc2PcTelegram tg;
    // Leaves a telegram of 12 bytes, so a field written at cursor 12 is appended and the length
    // has to grow by the field's size.
    tg.SetPc2PcData(15, 0, 0, 0, 0, 0);
    int cursor = 12;
    int32_t value = GetParam().value;
    tg.ExchangeInt(cursor, value, true, GetParam().size, GetParam().msbFirst, true);
    EXPECT_EQ(cursor, 12 + GetParam().size);
    EXPECT_EQ(tg.GetLength(), 12 + GetParam().size);
    EXPECT_EQ(Bytes(tg.m_pData + 12, tg.m_pData + 12 + GetParam().size), GetParam().expected);

    // Reads the same bytes back. A value too wide for the field returns as its low bytes,
    // sign-extended, and not as the value that went in.
    int back = 12;
    int32_t loaded = 0;
    tg.ExchangeInt(back, loaded, false, GetParam().size, GetParam().msbFirst, false);
    const int bits = 8 * GetParam().size;
    // Shifts the field's bits to the top of 64 and back down, which copies the sign bit into the
    // upper part. With 300 in one byte, 0x12C keeps 0x2C and gives 44; 0xABCDEF in three bytes has
    // its top bit set and gives -5517841.
    const int64_t wrapped = bits == 32 ? GetParam().value
                                       : ((int64_t{GetParam().value} << (64 - bits)) >> (64 - bits));
    EXPECT_EQ(loaded, wrapped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntStore,
    ::testing::Values(IntStoreCase{0x12345678, 4, false, {0x78, 0x56, 0x34, 0x12}},
                      IntStoreCase{0x12345678, 4, true, {0x12, 0x34, 0x56, 0x78}},
                      IntStoreCase{-2, 2, false, {0xFE, 0xFF}}, IntStoreCase{300, 1, false, {0x2C}},
                      IntStoreCase{0x00ABCDEF, 3, true, {0xAB, 0xCD, 0xEF}},
                      IntStoreCase{-1, 3, false, {0xFF, 0xFF, 0xFF}}));

TEST(Fields, IntSizesOutsideOneToFourDoNothing)
{
    auto tg = Received({1, 2, 3, 4, 5});
    // An unsupported size leaves cursor, value and length as they were, for loading and for
    // storing alike. The length stays at 6 + 5 = 11 even with growing switched on.
    for (int size : {0, 5, -1}) {
        int cursor = 6;
        int32_t value = 7;
        tg->ExchangeInt(cursor, value, false, size, false, false);
        EXPECT_EQ(cursor, 6);
        EXPECT_EQ(value, 7);
        tg->ExchangeInt(cursor, value, true, size, false, true);
        EXPECT_EQ(tg->GetLength(), 11);
    }
}

TEST(Fields, StringIsTrimmedInTheCallersObject)
{
    CPc2PcTelegram tg;
    tg.SetPc2PcData(15, 0, 0, 0, 0, 0);
    int cursor = 12;
    std::string text = "  abc ";
    // The last argument false means that blanks at both ends are removed, and this happens in the
    // string passed in. The field is a count byte and the characters, so the cursor goes from 12
    // to 12 + 1 + 3 = 16.
    tg.ExchangeString(cursor, text, true, 20, true, false);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(cursor, 16);
    EXPECT_EQ(tg.GetLength(), 16);
    EXPECT_EQ(Bytes(tg.m_pData + 12, tg.m_pData + 16), (Bytes{3, 'a', 'b', 'c'}));

    std::string kept = " a ";
    // With the last argument true the blanks count as text: three characters and the count byte
    // fill offsets 16 to 19.
    tg.ExchangeString(cursor, kept, true, 20, true, true);
    EXPECT_EQ(Bytes(tg.m_pData + 16, tg.m_pData + 20), (Bytes{3, ' ', 'a', ' '}));
}

TEST(Fields, TooLongStringIsClippedAndATooLongFieldIsSkipped)
{
    CPc2PcTelegram tg;
    tg.SetPc2PcData(15, 0, 0, 0, 0, 0);
    int cursor = 12;
    std::string text(30, 'q');
    // Storing clips to the maximum of 20, so the field takes 21 bytes and ends at 33.
    tg.ExchangeString(cursor, text, true, 20, true, false);
    EXPECT_EQ(cursor, 33);
    EXPECT_EQ(tg.GetLength(), 33);
    EXPECT_EQ(tg.m_pData[12], 20);

    int read = 12;
    std::string back = "old";
    tg.ExchangeString(read, back, false, 20, false, false);
    EXPECT_EQ(back, std::string(20, 'q'));
    EXPECT_EQ(read, 33);

    read = 12;
    // Loading treats the maximum differently from storing: a count of 20 above the limit of 10
    // gives an empty string, not the first 10 characters. Skipping the announced bytes keeps the
    // fields behind it readable.
    tg.ExchangeString(read, back, false, 10, false, false);
    EXPECT_EQ(back, "");
    EXPECT_EQ(read, 33);   // the cursor still moves past the 20 bytes
}

// One string stored near the end of the largest telegram: where it starts, how long the text is,
// and the count byte that should result.
struct ClampCase {
    int cursor;
    int textLength;
    int expectedCount;   // -1: nothing written
};

void PrintTo(const ClampCase& c, std::ostream* os)
{
    *os << c.textLength << " chars at " << c.cursor << " -> "
        << (c.expectedCount < 0 ? "nothing" : std::to_string(c.expectedCount) + " chars");
}

class StringClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(StringClamp, FieldEndsByOffset254)
{
    CPc2PcTelegram tg;
    tg.SetPc2PcData(15, 0, 0, 0, 0, 0);
    const int start = GetParam().cursor;
    // Moves the telegram's end to the start offset, so that the string is appended there and
    // growth can be measured from it.
    tg.SetLength(start);
    int cursor = start;
    std::string text(static_cast<std::size_t>(GetParam().textLength), 'z');
    tg.ExchangeString(cursor, text, true, 200, true, false);
    EXPECT_LE(tg.GetLength(), 255);
    // A telegram of 255 bytes ends at offset 254, so offset 255 must still hold its zero.
    EXPECT_EQ(tg.m_pData[255], 0);   // nothing behind the largest telegram
    if (GetParam().expectedCount < 0) {
        EXPECT_EQ(tg.GetLength(), start);
        return;
    }
    EXPECT_EQ(tg.m_pData[start], GetParam().expectedCount);
    EXPECT_EQ(tg.GetLength(), start + 1 + GetParam().expectedCount);
    EXPECT_EQ(cursor, start + 1 + GetParam().expectedCount);
}

// The room for characters is 254 - cursor, because the count byte takes one place: at 245 that
// leaves 9 of 10 characters. At 254 the count byte alone fits and is written as 0; at 255 not even
// that does. The last case has room enough and is clipped by the maximum of 200.
INSTANTIATE_TEST_SUITE_P(Cases, StringClamp,
                         ::testing::Values(ClampCase{240, 10, 10}, ClampCase{244, 10, 10}, ClampCase{245, 10, 9},
                                           ClampCase{250, 10, 4}, ClampCase{253, 10, 1},
                                           ClampCase{254, 10, 0}, ClampCase{255, 10, -1},
                                           ClampCase{40, 250, 200}));

TEST(Fields, WritesThatDoNotFitIn255BytesAreDropped)
{
    CPc2PcTelegram tg;
    tg.SetPc2PcData(15, 0, 0, 0, 0, 0);
    tg.SetLength(253);
    int cursor = 253;
    int32_t value = -1;
    tg.ExchangeInt(cursor, value, true, 4, false, true);
    // The cursor advances by the field's size although nothing was stored, since 253 + 4 = 257
    // lies beyond 255. A caller therefore cannot tell from the cursor whether the bytes went in;
    // the unchanged length shows it.
    EXPECT_EQ(cursor, 257);
    EXPECT_EQ(tg.GetLength(), 253);
    EXPECT_EQ(tg.m_pData[253], 0);

    cursor = 253;
    // Two bytes take offsets 253 and 254 and just fit.
    tg.ExchangeInt(cursor, value, true, 2, false, true);
    EXPECT_EQ(tg.GetLength(), 255);

    // Grow never lets the one-byte length wrap, even for rewritten bytes.
    const BYTE one = 1;
    tg.PutBytes(10, &one, 1, true);
    EXPECT_EQ(tg.GetLength(), 255);

    double date = 1.5;
    // Eight bytes from 250 would end at 258, so the whole double is dropped and not cut in the
    // middle.
    cursor = 250;
    tg.PutDouble(cursor, date, true);
    EXPECT_EQ(cursor, 258);
    EXPECT_EQ(tg.m_pData[250], 0);
}

TEST(Fields, StringAtACursorOutsideTheTelegramWritesNothing)
{
    CPc2PcTelegram tg;
    tg.SetPc2PcData(15, 1, 2, 3, 4, 5);
    const auto before = TelegramBytes(tg);
    for (int start : {-5, -1, 255, 400}) {
        int cursor = start;
        std::string text = "abc";
        tg.ExchangeString(cursor, text, true, 20, true, false);
        EXPECT_EQ(TelegramBytes(tg), before) << start;
        // The byte in front of the data belongs to the buffer, so a write at cursor -1 would go
        // unnoticed by a memory checker; its value is compared instead.
        EXPECT_EQ(tg.m_pData[-1], 0) << start;
    }
}

TEST(Fields, PutCStringCopiesTheTerminator)
{
    CStringCmdTelegram tg;
    SetIfeData(tg, 0, {1});
    tg.SetType(112);
    // Fills the target with a value other than zero, so that the 0 found at offset 10 must have
    // been written by PutCString. Three letters and the terminator from offset 7 give the length
    // 11.
    std::memset(tg.m_pData + 7, 0xEE, 10);
    tg.PutCString(7, "hey", true);
    EXPECT_EQ(tg.GetLength(), 11);
    EXPECT_EQ(Bytes(tg.m_pData + 7, tg.m_pData + 11), (Bytes{'h', 'e', 'y', 0}));
}

TEST(Fields, DateIsLittleEndianDouble)
{
    CPc2PcTelegram tg;
    tg.SetPc2PcData(11, 0, 0, 0, 0, 0);
    int cursor = 12;
    tg.PutDouble(cursor, 1.0, true);
    EXPECT_EQ(cursor, 20);
    EXPECT_EQ(tg.GetLength(), 20);
    // As an IEEE double 1.0 is 0x3FF0000000000000; with the low byte first the two bytes that are
    // not zero come last.
    EXPECT_EQ(Bytes(tg.m_pData + 12, tg.m_pData + 20), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    tg.PutDouble(cursor, 30000.5, true);

    int read = 12;
    EXPECT_EQ(tg.ReadDouble(read), 1.0);
    EXPECT_EQ(tg.ReadDouble(read), 30000.5);
    EXPECT_EQ(read, 28);
    // The telegram ends at 28. A read from there gives 0.0 and still moves the cursor by 8, the
    // same rule as for strings and integers.
    EXPECT_EQ(tg.ReadDouble(read), 0.0);   // past the length
    EXPECT_EQ(read, 36);
}

TEST(Fields, ByteReadsStopAtTheLength)
{
    auto tg = Received({1, 2, 3});
    tg->m_pData[9] = 0x55;   // behind the length: not part of the telegram
    // Offset 8 is the last byte of this telegram of length 9. The second read starts at 9, where
    // the buffer holds 0x55, and must give 0 because the length decides and not the buffer.
    int cursor = 8;
    BYTE b = 0;
    tg->ExchangeByte(cursor, b, false, false);
    EXPECT_EQ(b, 3);
    tg->ExchangeByte(cursor, b, false, false);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(cursor, 10);
    EXPECT_EQ(tg->GetByteAt(-1), 0);
    EXPECT_EQ(tg->GetByteAt(100000), 0);
}

// Received telegrams of several lengths, every count byte value at every offset:
// a string read never takes bytes from behind the telegram's length, and the cursor
// always moves past the count byte and the announced bytes.
TEST(Fields, EveryCountByteAtEveryOffsetStaysInside)
{
    for (int length : {0, 6, 12, 100, 211, 254, 255}) {
        for (int offset = -2; offset <= 300; ++offset) {
            for (int count = 0; count < 256; ++count) {
                CPc2PcTelegram tg;
                // Bytes other than zero behind the telegram's end make a read that goes too far
                // visible in the results.
                std::memset(tg.m_pData, 'x', 300);
                tg.m_pData[4] = static_cast<BYTE>(length);
                // Offset 4 is the length byte. Writing the count there would change the telegram's
                // length, so that offset keeps the length.
                if (offset >= 0 && offset < 300 && offset != 4)
                    tg.m_pData[offset] = static_cast<BYTE>(count);
                const bool countInside = offset >= 0 && offset < length && offset != 4;
                // The count the reader should find: the byte itself inside the telegram, the
                // length when the cursor stands on the length byte, and 0 outside. With length 12
                // and offset 4 the count is thus 12, whatever the loop's count says.
                const int n = countInside ? count : (offset == 4 && length > 4 ? length : 0);
                for (BYTE max : {BYTE{20}, BYTE{200}, BYTE{255}}) {
                    int cursor = offset;
                    std::string text = "old";
                    tg.ExchangeString(cursor, text, false, max, false, false);
                    ASSERT_EQ(cursor, offset + 1 + n) << length << " " << offset << " " << count;
                    // The string is delivered whole or not at all. With length 100 and count 20,
                    // offset 79 ends at 79 + 1 + 20 = 100 and fits; offset 80 ends at 101 and
                    // gives an empty string.
                    const bool fits = n != 0 && n <= max && offset + 1 + n <= length;
                    ASSERT_EQ(text.size(), fits ? static_cast<std::size_t>(n) : 0u)
                        << length << " " << offset << " " << count;
                }
                int cursor = offset;
                int32_t value = 1;
                tg.ExchangeInt(cursor, value, false, 4, false, false);
                // A number that lies partly outside gives 0 and not a value made from the bytes
                // that are inside.
                if (offset < 0 || offset + 4 > length) {
                    ASSERT_EQ(value, 0);
                }
                int dateCursor = offset;
                const double date = tg.ReadDouble(dateCursor);
                if (offset < 0 || offset + 8 > length) {
                    ASSERT_EQ(date, 0.0);
                }
            }
        }
    }
}

} // namespace
