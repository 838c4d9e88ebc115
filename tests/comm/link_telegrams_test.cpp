// The link's own telegrams, byte for byte.
#include "comm/link_telegrams.h"
#include "telegram/tcpip_telegram.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Copies exactly GetLength() bytes, so comparing the result checks a telegram's length as well as
// its content.
Bytes BytesOf(const CBasicTelegram& tg)
{
    return Bytes(tg.m_pData, tg.m_pData + tg.GetLength());
}

TEST(LinkTelegrams, ConnectedReportCarriesTheTextAndAZero)
{
    // Byte 4 is the whole length: 7 bytes up to and including the code 10, 3 of text and the
    // closing zero make 11.
    EXPECT_EQ(BytesOf(*MakeConnectedReport("srv")), (Bytes{0, 0, 3, 0, 11, 0x80, 10, 's', 'r', 'v', 0}));
    EXPECT_EQ(MakeConnectedReport("")->GetLength(), 8);
}

TEST(LinkTelegrams, HelloCarriesAddressAndTrimmedName)
{
    auto tg = MakeHello(CIPAdresse(127, 0, 0, 1), "  ws1 ");
    // The name follows its trimmed length, 3, and has no closing zero: 7 + 4 address bytes + 1 + 3
    // = 15.
    EXPECT_EQ(BytesOf(*tg), (Bytes{0, 0, 3, 0, 15, 0x80, 11, 127, 0, 0, 1, 3, 'w', 's', '1'}));
    // A name of 15 characters, the most the platform gives, makes length 27.
    EXPECT_EQ(MakeHello(CIPAdresse(), "ABCDEFGHIJKLMNO")->GetLength(), 27);
}

TEST(LinkTelegrams, ClosedReportIsAlwaysSixteenBytes)
{
    for (BYTE reason : {CLOSE_THREAD_ENDED, CLOSE_LOCAL, CLOSE_SEND_FAILED, CLOSE_RECEIVE_FAILED, BYTE{200}}) {
        auto tg = MakeClosedReport(reason, CIPAdresse(10, 1, 2, 3), 10053);
        // The error is four bytes, lowest first: 10053 is 0x2745, hence 0x45, 0x27, 0, 0.
        EXPECT_EQ(BytesOf(*tg), (Bytes{0, 0, 3, 0, 16, 0x80, 16, reason, 10, 1, 2, 3, 0x45, 0x27, 0, 0}));
        EXPECT_EQ(BytesOf(*MakeNoticeReasonReport(reason)),
                  (Bytes{0, 0, 3, 0, 16, 0x80, 16, reason, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(LinkTelegrams, LevelMeterSwitchAndItsRecognition)
{
    auto on = MakeLevelMeterSwitch(0);
    EXPECT_EQ(BytesOf(*on), (Bytes{0, 0, 3, 0, 8, 0x80, 175, 0}));
    EXPECT_TRUE(IsLevelMeterSwitch(*on));
    // The closed report starts with the same bytes 0 to 3 but has code 16 where the switch has
    // 175.
    EXPECT_FALSE(IsLevelMeterSwitch(*MakeClosedReport(0, CIPAdresse(), 0)));

    CIfeTelegram level;
    SetIfeData(level, 0, {LEVEL_METER_CODE, 1, 2});
    EXPECT_TRUE(IsLevelMeterTelegram(level));
    CIfeTelegram other;
    SetIfeData(other, 0, {0xA2});
    EXPECT_FALSE(IsLevelMeterTelegram(other));
    // The same code in a type-110 telegram is not a level-meter telegram.
    level.SetType(110);
    // The payload is unchanged, so recognition has to look at the type as well as the code.
    EXPECT_FALSE(IsLevelMeterTelegram(level));
}

TEST(LinkTelegrams, CloseNoticeHasNoTelegram)
{
    auto notice = MakeCloseNotice(CLOSE_LOCAL);
    EXPECT_TRUE(IsCloseNotice(*notice));
    EXPECT_EQ(notice->m_pTelegram, nullptr);
    EXPECT_EQ(notice->m_byReason, CLOSE_LOCAL);
    EXPECT_FALSE(IsCloseNotice(CTcpIpTelegram{}));
}

TEST(LinkTelegrams, ComputerNameIsAtMostFifteenCharacters)
{
    // MakeHello puts 12 bytes before the name, so this limit keeps a hello with this name within
    // 27 bytes.
    EXPECT_LE(GetComputerName().size(), 15u);
}

}  // namespace
