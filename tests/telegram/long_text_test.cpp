// The long-text chunk codec: chunk layout, round trips of many sizes, names, and
// what happens at chunk boundaries and at the sequence number's end.
#include "telegram/long_text.h"
#include "telegram/telegram_kinds.h"
#include "telegram_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Text of n bytes with blanks here and there, also at chunk boundaries, but not at
// either end (the text as a whole is trimmed).
std::string SampleText(std::size_t n)
{
    std::string text;
    // The blanks at indexes 199 and 200 lie on the two sides of the first 200-byte boundary, and
    // so on for later ones. A codec that trimmed each chunk by itself would lose them.
    for (std::size_t i = 0; i < n; ++i)
        text += (i % 7 == 3 || i % 200 == 199 || i % 200 == 0) ? ' ' : static_cast<char>('a' + i % 26);
    if (!text.empty()) {
        text.front() = 'A';
        text.back() = 'Z';
    }
    return text;
}

// Stores a text into as many fresh telegrams as it needs. The exchange function puts one chunk
// into the telegram it gets, moves on through the sequence number kept here between calls, and
// returns true with the last chunk.
std::vector<std::unique_ptr<CPc2PcTelegram>> Split(std::string text, BYTE tag, int32_t flag,
                                                   const std::string* name = nullptr)
{
    std::vector<std::unique_ptr<CPc2PcTelegram>> out;
    int32_t sequence = 0;
    std::string nameCopy = name ? *name : std::string();
    // Bounds the loop in case the last chunk is not reported; the largest text in these tests
    // gives 256 telegrams.
    for (int guard = 0; guard < 1000; ++guard) {
        auto tg = std::make_unique<CPc2PcTelegram>();
        const bool last = name ? ExchangeNamedLongText(text, nameCopy, tag, *tg, sequence, true, flag)
                               : ExchangeLongText(text, tag, *tg, sequence, true, flag);
        out.push_back(std::move(tg));
        if (last)
            break;
    }
    return out;
}

class LongTextRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LongTextRoundTrip, JoinsToTheSameText)
{
    const std::string text = SampleText(GetParam());
    const auto telegrams = Split(text, 42, 1);
    // Division rounded up: 200 bytes give 399 / 200 = 1 chunk, 201 give 400 / 200 = 2. An empty
    // text still needs one telegram to say that it is empty.
    const std::size_t expectedCount = text.empty() ? 1 : (text.size() + 199) / 200;
    ASSERT_EQ(telegrams.size(), expectedCount);

    // The receiving side starts with stale text and a wrong sequence number on purpose; chunk 0
    // has to replace both.
    std::string joined = "left over";
    BYTE tag = 0;
    int32_t sequence = -1, flag = 0;
    for (std::size_t i = 0; i < telegrams.size(); ++i) {
        const auto& tg = *telegrams[i];
        EXPECT_EQ(tg.GetType(), 110);
        EXPECT_EQ(tg.m_pData[0], 7);
        EXPECT_EQ(tg.m_pData[6], 14);
        EXPECT_EQ(tg.m_pData[8], i);
        EXPECT_EQ(tg.m_dwDelay, 0u);
        // The same function loads when the store argument is false: it appends the chunk to the
        // joined text, fills in tag, sequence and flag, and returns whether this was the last one.
        const bool last = ExchangeLongText(joined, tag, *telegrams[i], sequence, false, flag);
        EXPECT_EQ(last, i + 1 == telegrams.size());
        EXPECT_EQ(sequence, static_cast<int32_t>(i));
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(tag, 42);
    EXPECT_EQ(flag, 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LongTextRoundTrip,
                         ::testing::Values(0u, 1u, 199u, 200u, 201u, 450u, 10000u));

TEST(LongText, FourHundredFiftyBytesGiveThreeChunks)
{
    const auto telegrams = Split(std::string(450, 'k'), 1, 0);
    ASSERT_EQ(telegrams.size(), 3u);
    const int sizes[] = {200, 200, 50};
    for (int i = 0; i < 3; ++i) {
        const auto& tg = *telegrams[static_cast<std::size_t>(i)];
        EXPECT_EQ(tg.m_pData[7], i == 2 ? 1 : 0);
        EXPECT_EQ(tg.m_pData[8], i);
        EXPECT_EQ(tg.m_pData[11], sizes[i]);
        EXPECT_EQ(tg.GetLength(), 12 + sizes[i]);
    }
}

TEST(LongText, ExactBytesOfAShortText)
{
    const auto telegrams = Split("  Hi ", 5, 7);
    ASSERT_EQ(telegrams.size(), 1u);
    // Behind the six header bytes stand the kind 14, the last-chunk mark, the sequence number, the
    // flag, the tag and the count. The flag 7 goes out as 1, and the text is trimmed before it is
    // counted, so the length is 12 + 2 = 14.
    EXPECT_EQ(TelegramBytes(*telegrams[0]), (Bytes{7, 0, 3, 0, 14, 110, 14, 1, 0, 1, 5, 2, 'H', 'i'}));
}

TEST(LongText, EmptyTextIsOneLastChunk)
{
    const auto telegrams = Split("", 0, 0);
    ASSERT_EQ(telegrams.size(), 1u);
    EXPECT_EQ(TelegramBytes(*telegrams[0]), (Bytes{7, 0, 3, 0, 12, 110, 14, 1, 0, 0, 0, 0}));
}

TEST(LongText, BlanksAtAChunkBoundarySurvive)
{
    // 199 letters and two blanks put one blank at the end of chunk 0 and the other at the start of
    // chunk 1.
    std::string text = std::string(199, 'a') + "  " + std::string(100, 'b');
    const auto telegrams = Split(text, 0, 0);
    ASSERT_EQ(telegrams.size(), 2u);
    std::string joined;
    BYTE tag = 0;
    int32_t sequence = 0, flag = 0;
    for (const auto& tg : telegrams)
        ExchangeLongText(joined, tag, *tg, sequence, false, flag);
    EXPECT_EQ(joined, text);
}

TEST(LongText, SequenceNumberNeverWraps)
{
    // These 51700 bytes would need 259 chunks, but the sequence number is one byte. Chunk 255 is
    // marked as the last and the final 500 bytes are not sent, so that no later chunk gets number
    // 0 and restarts the text at the receiver.
    const std::string text(256 * 200 + 500, 'w');
    const auto telegrams = Split(text, 0, 0);
    ASSERT_EQ(telegrams.size(), 256u);
    EXPECT_EQ(telegrams.back()->m_pData[7], 1);
    EXPECT_EQ(telegrams.back()->m_pData[8], 255);
    std::string joined;
    BYTE tag = 0;
    int32_t sequence = 0, flag = 0;
    for (const auto& tg : telegrams)
        ExchangeLongText(joined, tag, *tg, sequence, false, flag);
    EXPECT_EQ(joined, text.substr(0, 256 * 200));
}

TEST(LongText, ChunkZeroStartsTheTextAgain)
{
    const auto first = Split("first text", 0, 0);
    const auto second = Split("second", 0, 0);
    std::string joined;
    BYTE tag = 0;
    int32_t sequence = 0, flag = 0;
    // The sequence number 0 alone starts a new text; the receiver needs no reset between two
    // messages.
    ExchangeLongText(joined, tag, *first[0], sequence, false, flag);
    ExchangeLongText(joined, tag, *second[0], sequence, false, flag);
    EXPECT_EQ(joined, "second");
}

TEST(NamedLongText, NameTravelsInChunkZeroOnly)
{
    const std::string name = "Meier";
    const std::string text = SampleText(450);
    const auto telegrams = Split(text, 9, 1, &name);
    ASSERT_EQ(telegrams.size(), 3u);
    EXPECT_EQ(telegrams[0]->m_pData[6], 12);
    // In the named layout offset 11 counts the name and the text's count follows the name. Chunks
    // 1 and 2 have a name count of 0, which puts their text count at offset 12. The 50 there shows
    // that the name takes nothing from the 200 text bytes of chunk 0.
    EXPECT_EQ(telegrams[0]->m_pData[11], 5);
    EXPECT_EQ(telegrams[1]->m_pData[11], 0);
    EXPECT_EQ(telegrams[2]->m_pData[11], 0);
    EXPECT_EQ(telegrams[2]->m_pData[12], 50);

    std::string joined, gotName = "none";
    BYTE tag = 0;
    int32_t sequence = 0, flag = 0;
    bool last = false;
    for (const auto& tg : telegrams)
        last = ExchangeNamedLongText(joined, gotName, tag, *tg, sequence, false, flag);
    EXPECT_TRUE(last);
    EXPECT_EQ(joined, text);
    // The empty names in the later chunks must not overwrite the one from chunk 0.
    EXPECT_EQ(gotName, "Meier");
    EXPECT_EQ(tag, 9);
}

TEST(NamedLongText, ExactBytesAndLongNameClipped)
{
    const std::string name = "A name longer than twenty bytes";
    const auto telegrams = Split("x", 3, 0, &name);
    ASSERT_EQ(telegrams.size(), 1u);
    // The name is cut to 20 bytes, which gives 12 + 20 for header and name, one count byte and one
    // letter: 34 in all, the value at offset 4.
    Bytes expected = {7, 0, 3, 0, 34, 110, 12, 1, 0, 0, 3, 20};
    for (char c : name.substr(0, 20))
        expected.push_back(static_cast<BYTE>(c));
    expected.push_back(1);
    expected.push_back('x');
    EXPECT_EQ(TelegramBytes(*telegrams[0]), expected);
}

TEST(NamedLongText, RoundTripSizes)
{
    for (std::size_t n : {0u, 1u, 199u, 200u, 201u, 450u, 10000u}) {
        const std::string text = SampleText(n);
        const std::string name = "N";
        const auto telegrams = Split(text, 0, 0, &name);
        std::string joined, gotName;
        BYTE tag = 0;
        int32_t sequence = 0, flag = 0;
        for (const auto& tg : telegrams)
            ExchangeNamedLongText(joined, gotName, tag, *tg, sequence, false, flag);
        EXPECT_EQ(joined, text) << n;
        EXPECT_EQ(gotName, "N") << n;
    }
}

} // namespace
