// Telegram buffer, header, classes, builders and the class chosen for a received type.
#include "telegram/crc.h"
#include "telegram/telegram_kinds.h"
#include "telegram_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

namespace {

using Bytes = std::vector<BYTE>;

// A plain telegram has no length of its own: GetLength answers with the capacity, 300 by default
// or the constructor's argument. SetLength(12) must therefore leave 300 in place.
TEST(BasicTelegram, LengthIsTheCapacityAndSetLengthDoesNothing)
{
    CBasicTelegram plain;
    EXPECT_EQ(plain.m_nCapacity, 300);
    EXPECT_EQ(plain.GetLength(), 300);
    plain.SetLength(12);
    EXPECT_EQ(plain.GetLength(), 300);
    EXPECT_EQ(plain.GetStartByte(), 0);
    EXPECT_EQ(plain.GetType(), 0);
    // Null is how AsHeaderBased tells a plain telegram from a header-based one; the TelegramKind
    // tests check the other answer.
    EXPECT_EQ(AsHeaderBased(&plain), nullptr);

    CBasicTelegram big(2048);
    EXPECT_EQ(big.GetLength(), 2048);
}

TEST(BasicTelegram, ReservedByteInFrontOfByteZeroIsWritable)
{
    CQMXStyleTelegram tg;
    tg.m_pData[-1] = 0xFE;            // ASan reports it if the allocation started at m_pData
    // The last byte is written as well, so both ends of the allocation are touched.
    tg.m_pData[tg.m_nCapacity - 1] = 1;
    EXPECT_EQ(tg.m_pData[-1], 0xFE);
}

TEST(BasicTelegram, AllocateFreeBuffer)
{
    CBasicTelegram tg;
    // A non-zero byte in the old buffer, so that the zero read after Allocate cannot be a
    // leftover.
    tg.m_pData[0] = 9;
    tg.Allocate(10);
    EXPECT_EQ(tg.m_nCapacity, 10);
    EXPECT_EQ(tg.m_pData[0], 0);      // fresh buffers are zeroed
    tg.FreeBuffer();
    EXPECT_EQ(tg.m_pData, nullptr);
    // GetReadableLength must be 0 without a buffer, because TelegramBytes uses it as the end of
    // the range it copies from m_pData.
    EXPECT_EQ(tg.GetReadableLength(), 0);
    int cursor = 0;
    // Starts at 7 so that the 0 expected below has to be written by ExchangeByte.
    BYTE b = 7;
    tg.ExchangeByte(cursor, b, false, false);   // no buffer: reads as zero, no crash
    EXPECT_EQ(b, 0);
}

TEST(BasicTelegram, CopyIntoSmallerBufferGrowsIt)
{
    CBasicTelegram big(1000);
    // The value wraps every 256 bytes (byte 999 is 231), so a copy cut short or shifted by a few
    // bytes fails the comparison.
    for (int i = 0; i < 1000; ++i)
        big.m_pData[i] = static_cast<BYTE>(i);
    CBasicTelegram small(10);
    small.CopyFrom(big);
    ASSERT_EQ(small.m_nCapacity, 1000);
    EXPECT_EQ(std::memcmp(small.m_pData, big.m_pData, 1000), 0);

    auto clone = big.Clone();   // plain clones start at 300 bytes
    EXPECT_EQ(clone->m_nCapacity, 1000);
    EXPECT_EQ(std::memcmp(clone->m_pData, big.m_pData, 1000), 0);
}

struct KindCase {
    const char* name;
    std::function<std::unique_ptr<CQMXStyleTelegram>()> make;
    // Byte 0 as InitHeader is expected to write it. 0xAA is the marker value of the header test
    // and stands for a class whose InitHeader leaves the bytes alone.
    BYTE address;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

const KindCase kKinds[] = {
    {"QMX", [] { return std::make_unique<CQMXStyleTelegram>(); }, 0xAA},   // writes nothing
    {"Cmd", [] { return std::make_unique<CCmdTelegram>(); }, 0},
    {"StringCmd", [] { return std::make_unique<CStringCmdTelegram>(); }, 7},
    {"Ife", [] { return std::make_unique<CIfeTelegram>(); }, 7},
    {"Pc2Pc", [] { return std::make_unique<CPc2PcTelegram>(); }, 7},
    {"AudioCodec", [] { return std::make_unique<CAudioCodecTelegram>(); }, 7},
    {"S0", [] { return std::make_unique<CS0Telegram>(); }, 9},
};

class TelegramKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(TelegramKind, FreshTelegramIsEmpty)
{
    auto tg = GetParam().make();
    // Unlike a plain telegram, a header-based one takes its length from its data, so it is 0 here
    // although the capacity is 300.
    EXPECT_EQ(tg->GetLength(), 0);
    EXPECT_EQ(tg->m_dwDelay, 0u);
    EXPECT_EQ(tg->m_nCapacity, 300);
    EXPECT_EQ(tg->GetStartByte(), 0xFE);
    // Every header-based class, and a clone of it, is seen as one without a cast.
    EXPECT_EQ(AsHeaderBased(tg.get()), tg.get());
    const std::unique_ptr<CBasicTelegram> clone = tg->Clone();
    // The clone is held through the base class, so dynamic_cast supplies the expected pointer; the
    // next check rules out that both are null.
    EXPECT_EQ(AsHeaderBased(clone.get()), dynamic_cast<CQMXStyleTelegram*>(clone.get()));
    EXPECT_NE(AsHeaderBased(clone.get()), nullptr);
}

TEST_P(TelegramKind, InitHeaderWritesAddressStudioThreeZero)
{
    auto tg = GetParam().make();
    const BYTE marker[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // Marks only bytes 0 to 3. The length is in byte 4, which stays 0, so GetLength can still be
    // checked for 0 at the end.
    std::memcpy(tg->m_pData, marker, 4);
    tg->InitHeader(42);
    if (GetParam().address == 0xAA) {
        EXPECT_EQ(Bytes(tg->m_pData, tg->m_pData + 4), (Bytes{0xAA, 0xAA, 0xAA, 0xAA}));
    } else {
        EXPECT_EQ(Bytes(tg->m_pData, tg->m_pData + 4), (Bytes{GetParam().address, 42, 3, 0}));
    }
    EXPECT_EQ(tg->GetLength(), 0);   // the header bytes do not count as written fields
}

TEST_P(TelegramKind, CloneIsSameClassSameBytesIndependent)
{
    auto tg = GetParam().make();
    // The builder accepts each class in the table. It stores the delay 77 and puts 1, 2, 3 into
    // bytes 6 to 8, which gives the copy something to lose.
    SetIfeData(*tg, 77, 1, 2, 3);
    auto clone = tg->Clone();
    // typeid on a dereferenced polymorphic object names its dynamic class, so a Clone that
    // returned a base object would fail here.
    EXPECT_EQ(typeid(*clone), typeid(*tg));
    auto* qmx = dynamic_cast<CQMXStyleTelegram*>(clone.get());
    ASSERT_NE(qmx, nullptr);
    EXPECT_EQ(qmx->m_dwDelay, 77u);
    EXPECT_EQ(TelegramBytes(*clone), TelegramBytes(*tg));
    EXPECT_EQ(clone->m_nCapacity, 300);

    // Byte 6 was 1 and the delay 77; changing them in the clone must not reach the original, which
    // shows that the two do not share a buffer.
    clone->m_pData[6] = 99;
    qmx->m_dwDelay = 1;
    EXPECT_EQ(tg->m_pData[6], 1);
    EXPECT_EQ(tg->m_dwDelay, 77u);
}

INSTANTIATE_TEST_SUITE_P(Classes, TelegramKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The plain telegram has no byte-stream form: Transmit succeeds without sending,
// Receive reads nothing. (The framed operations are tested with a byte-stream link.)
TEST(ByteStream, PlainTelegramSendsAndReceivesNothing)
{
    // Never dereferenced: the plain operations do not touch the interface.
    alignas(std::max_align_t) unsigned char storage[512] = {};
    auto& iface = *reinterpret_cast<CCommInterface*>(storage);

    BOOL notAck = 5;
    CBasicTelegram plain;
    EXPECT_TRUE(plain.Transmit(iface, notAck));
    EXPECT_FALSE(plain.Receive(iface));
}

TEST(Crc, KnownValues)
{
    const char* check = "123456789";
    // 0x906E is the well-known check value of CRC-16/X-25 for these nine digits. That variant
    // starts with 0xFFFF and inverts the result, so an empty input gives 0.
    EXPECT_EQ(ComputeCrc(reinterpret_cast<const BYTE*>(check), 9), 0x906E);
    EXPECT_EQ(ComputeCrc(nullptr, 0), 0x0000);
    // A negative count is treated like an empty input, and the null pointer is not read.
    EXPECT_EQ(ComputeCrc(nullptr, -3), 0x0000);
    const BYTE ack[] = {7, 0, 3, 0, 7, 120, 1};
    // The checksum travels low byte first: 0xF52C is sent as 2C F5. The length in byte 4 is 7, the
    // number of bytes summed, so it does not include the checksum.
    EXPECT_EQ(ComputeCrc(ack, 7), 0xF52C);      // framed: ... 01 2C F5
    const BYTE refusal[] = {7, 0, 3, 0, 7, 120, 2};
    EXPECT_EQ(ComputeCrc(refusal, 7), 0xC7B7);  // framed: ... 02 B7 C7
    const BYTE cmd[] = {0, 0, 3, 0, 7, 128, 34};
    EXPECT_EQ(ComputeCrc(cmd, 7), 0x9365);      // framed: ... 22 65 93
}

// ------------------------------------------------------------------ builders

struct BuilderCase {
    const char* name;
    std::function<std::unique_ptr<CQMXStyleTelegram>()> build;
    // The whole telegram: address, studio, 3, 0, then the total length in byte 4, the type in byte
    // 5 and the data from byte 6.
    Bytes expected;
    // m_dwDelay after building. It is not among the telegram's bytes, so it is compared
    // separately.
    DWORD delay;
};

void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

const BuilderCase kBuilders[] = {
    {"IfeOnPc2Pc",
     [] {
         // The address comes from the class and the type from the builder: this telegram gets
         // address 7 from CPc2PcTelegram and type 108 from SetIfeData.
         auto t = std::make_unique<CPc2PcTelegram>();
         SetIfeData(*t, 5000, {15});
         return std::unique_ptr<CQMXStyleTelegram>(std::move(t));
     },
     {7, 0, 3, 0, 7, 108, 15},
     5000},
    {"IfeVariadic",
     [] {
         auto t = std::make_unique<CIfeTelegram>();
         // 300 is 0x12C, so its low eight bits are 44, and true becomes 1. Three data bytes after
         // the six header bytes make the length 9.
         SetIfeData(*t, 0, 14, true, 300);   // low eight bits of each argument
         return std::unique_ptr<CQMXStyleTelegram>(std::move(t));
     },
     {7, 0, 3, 0, 9, 108, 14, 1, 44},
     0},
    {"IfeNoBytes",
     [] {
         auto t = std::make_unique<CS0Telegram>();
         // With no data the telegram is just its six header bytes, and the length byte says 6.
         SetIfeData(*t, 1);
         return std::unique_ptr<CQMXStyleTelegram>(std::move(t));
     },
     {9, 0, 3, 0, 6, 108},
     1},
    {"CmdLevelMeterSwitch",
     [] {
         auto t = std::make_unique<CCmdTelegram>();
         // SetCmdData takes no delay and must clear an earlier one: the 9 set here has to come out
         // as 0.
         t->m_dwDelay = 9;
         SetCmdData(*t, {175, 1});
         return std::unique_ptr<CQMXStyleTelegram>(std::move(t));
     },
     {0, 0, 3, 0, 8, 128, 175, 1},
     0},
    {"CmdSpan",
     [] {
         auto t = std::make_unique<CCmdTelegram>();
         const std::vector<BYTE> bytes = {34};
         SetCmdData(*t, bytes);
         return std::unique_ptr<CQMXStyleTelegram>(std::move(t));
     },
     {0, 0, 3, 0, 7, 128, 34},
     0},
    {"Pc2Pc",
     [] {
         auto t = std::make_unique<CPc2PcTelegram>();
         t->m_dwDelay = 9;
         t->SetPc2PcData(0, 1, 2, 3, 4, 255);
         return std::unique_ptr<CQMXStyleTelegram>(std::move(t));
     },
     {7, 0, 3, 0, 12, 110, 0, 1, 2, 3, 4, 255},
     0},
    {"BuilderOverwritesStudio",
     [] {
         auto t = std::make_unique<CPc2PcTelegram>();
         // The builder writes the header again, so studio 5 in byte 1 becomes 0. The 3 passed next
         // is data and lands in byte 6.
         t->InitHeader(5);
         t->SetPc2PcData(3, 0, 0, 0, 0, 0);
         return std::unique_ptr<CQMXStyleTelegram>(std::move(t));
     },
     {7, 0, 3, 0, 12, 110, 3, 0, 0, 0, 0, 0},
     0},
};

class Builder : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(Builder, ExactBytes)
{
    auto tg = GetParam().build();
    EXPECT_EQ(TelegramBytes(*tg), GetParam().expected);
    EXPECT_EQ(tg->m_dwDelay, GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(Builders, Builder, ::testing::ValuesIn(kBuilders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Builders, MoreThan249BytesAreCut)
{
    // The length is one byte, so a telegram ends at 255 bytes; minus the six header bytes that
    // leaves 249 for data. Of these 300 bytes the last 51 are dropped, and the last one kept is in
    // byte 254.
    std::vector<BYTE> many(300, 0x5A);
    CIfeTelegram tg;
    SetIfeData(tg, 0, many);
    EXPECT_EQ(tg.GetLength(), 255);
    EXPECT_EQ(tg.m_pData[254], 0x5A);
    EXPECT_EQ(tg.m_pData[255], 0);   // nothing behind the 255-byte telegram

    // Exactly 249 bytes is the largest data that fits without a cut.
    SetCmdData(tg, std::vector<BYTE>(249, 1));
    EXPECT_EQ(tg.GetLength(), 255);
}

// ------------------------------------------------------ class for received type

struct ReceivedCase {
    int type;
    // Points at a type_info, which lives until the program ends, so the table may keep the
    // address.
    const std::type_info* cls;   // null: dropped
};

// The class's name as written in the source (the C++ ABI's demangler).
std::string ClassName(const std::type_info& cls)
{
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter. On failure the
    // pointer is null and the mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(cls.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(cls.name());
}

void PrintTo(const ReceivedCase& c, std::ostream* os)
{
    *os << "type " << c.type << " -> " << (c.cls != nullptr ? ClassName(*c.cls) : "dropped");
}

class ReceivedType : public ::testing::TestWithParam<ReceivedCase> {};

TEST_P(ReceivedType, ClassFollowsType)
{
    CQMXStyleTelegram temp;
    // A well-formed telegram of length 9 with three data bytes; only the type in byte 5 changes
    // from case to case.
    FillReceived(temp, {7, 1, 3, 0, 9, static_cast<BYTE>(GetParam().type), 10, 20, 30});
    temp.m_dwDelay = 123;
    auto tg = MakeTelegramForType(temp);
    if (!GetParam().cls) {
        EXPECT_EQ(tg, nullptr);
        // A dropped type has no telegram to look at, so the checks below, which dereference it,
        // must not run.
        return;
    }
    ASSERT_NE(tg, nullptr);
    EXPECT_EQ(typeid(*tg), *GetParam().cls);
    EXPECT_EQ(tg->m_dwDelay, 123u);
    // Type 114 gains a zero byte at its end: length 9 becomes 10 and byte 9 is 0. The other
    // accepted types keep their bytes unchanged.
    if (GetParam().type == 114) {
        EXPECT_EQ(tg->GetLength(), 10);
        EXPECT_EQ(tg->m_pData[9], 0);
    } else {
        EXPECT_EQ(TelegramBytes(*tg), TelegramBytes(temp));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReceivedType,
    ::testing::Values(ReceivedCase{48, &typeid(CStringCmdTelegram)}, ReceivedCase{112, &typeid(CStringCmdTelegram)},
                      ReceivedCase{114, &typeid(CStringCmdTelegram)}, ReceivedCase{108, &typeid(CIfeTelegram)},
                      ReceivedCase{110, &typeid(CPc2PcTelegram)}, ReceivedCase{128, &typeid(CCmdTelegram)},
                      ReceivedCase{129, &typeid(CQMXStyleTelegram)},
                      ReceivedCase{164, &typeid(CAudioCodecTelegram)},
                      ReceivedCase{165, &typeid(CAudioCodecTelegram)}, ReceivedCase{197, &typeid(CS0Telegram)},
                      ReceivedCase{111, nullptr}, ReceivedCase{120, nullptr}, ReceivedCase{249, nullptr},
                      ReceivedCase{0, nullptr}, ReceivedCase{255, nullptr}),
    [](const auto& info) { return "type" + std::to_string(info.param.type); });

TEST(ReceivedType, Type114OfLength10GetsTerminatorAt10)
{
    CQMXStyleTelegram temp;
    // Length 10 covers bytes 0 to 9. The 0x77 in byte 10 lies beyond the telegram and must be
    // replaced by the terminator, not carried over.
    FillReceived(temp, {7, 0, 3, 0, 10, 114, 'a', 'b', 'c', 'd', 0x77});
    auto tg = MakeTelegramForType(temp);
    ASSERT_NE(tg, nullptr);
    EXPECT_EQ(tg->GetLength(), 11);
    EXPECT_EQ(tg->m_pData[10], 0);
    EXPECT_EQ(tg->m_pData[9], 'd');
}

TEST(ReceivedType, Type114OfLength255EndsWithTerminatorInItsLastByte)
{
    CQMXStyleTelegram temp;
    // Fills the buffer first, because FillReceived then overwrites only the six header bytes and
    // leaves 'x' as the data.
    std::memset(temp.m_pData, 'x', 300);
    FillReceived(temp, {7, 0, 3, 0, 255, 114});
    auto tg = MakeTelegramForType(temp);
    ASSERT_NE(tg, nullptr);
    // There is no room to grow at 255, so the terminator takes the place of the last 'x' in byte
    // 254, and the 'x' in byte 253 stays.
    EXPECT_EQ(tg->GetLength(), 255);   // the one-byte length does not wrap to 0
    EXPECT_EQ(tg->m_pData[253], 'x');
    EXPECT_EQ(tg->m_pData[254], 0);
}

} // namespace

namespace {

TEST(ReceivedType, TelegramShorterThanItsHeaderIsDropped)
{
    // Lengths 0 to 5 end before or at the type byte. Type 110 is accepted at a proper length, so a
    // null result here comes from the length alone.
    for (int length = 0; length < 6; ++length) {
        CQMXStyleTelegram temp;
        FillReceived(temp, {7, 0, 3, 0, static_cast<BYTE>(length), 110, 1, 2});
        EXPECT_EQ(MakeTelegramForType(temp), nullptr) << length;
    }
}

} // namespace
