// Records of the TCP stream: exact bytes both ways, the raw telegram, dropped types,
// truncated streams and records that cannot be parsed.
#include "telegram/raw_telegram.h"
#include "telegram/tcpip_telegram.h"
#include "telegram/telegram_kinds.h"
#include "telegram_test_util.h"

#include "platform/store/archive.h"
#include "platform/store/memfile.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

using Bytes = std::vector<BYTE>;

// Serializes one record and returns its bytes. The flush has to come before the data are taken,
// because the archive may still hold them in its own buffer.
Bytes Store(CTcpIpTelegram& record)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    record.Serialize(ar);
    ar.Flush();
    return file.Data();
}

// The layout used throughout, numbers with the low byte first: notice (4 bytes), reason (1),
// content (4), start byte 0xFE, byte count (4), the telegram, delay (4). With 8 telegram bytes
// that is 14 + 8 + 4 = 26.
const Bytes kCmdRecord = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 8, 0, 0, 0,
                          0, 0, 3, 0, 8, 0x80, 0xAF, 1, 0, 0, 0, 0};
// Content 1 means that no telegram follows, so the record ends after nine bytes.
const Bytes kCloseRecord = {1, 0, 0, 0, 3, 1, 0, 0, 0};
// A raw telegram has the start byte 0xF9 and its length twice in four bytes. Its data begin with
// the length once more in two bytes, and no delay follows.
const Bytes kRawRecord = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 5, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0xB1, 0xB2, 0xB3};
// An ordinary record with a telegram of type 111, which has no class.
const Bytes kType111Record = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 7, 0, 0, 0,
                              7, 0, 3, 0, 7, 111, 1, 0, 0, 0, 0};

// Joins byte strings in the order given; the tests use it to put several records on one stream.
template <class... Parts>
Bytes Concat(const Parts&... parts)
{
    Bytes all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

TEST(Record, CommandTelegramStoredExactly)
{
    // Allocated with new because the record deletes the telegram it holds.
    auto* tg = new CCmdTelegram;
    SetCmdData(*tg, {175, 1});
    CTcpIpTelegram record;
    record.m_pTelegram = tg;
    record.m_nContent = 7;   // overwritten from the presence of a telegram
    EXPECT_EQ(Store(record), kCmdRecord);
    EXPECT_EQ(record.m_nContent, 2u);
    EXPECT_TRUE(record.m_bComplete);
}

TEST(Record, CommandTelegramLoadedExactly)
{
    CMemFile file(kCmdRecord);
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    record.Serialize(ar);
    ASSERT_NE(record.m_pTelegram, nullptr);
    // The stream names no class. The loader picks it from the type byte, here 0x80 at offset 5 of
    // the telegram.
    EXPECT_EQ(typeid(*record.m_pTelegram), typeid(CCmdTelegram));
    EXPECT_EQ(TelegramBytes(*record.m_pTelegram), (Bytes{0, 0, 3, 0, 8, 0x80, 0xAF, 1}));
    EXPECT_TRUE(record.m_bComplete);
    EXPECT_EQ(record.m_nContent, 2u);
    EXPECT_EQ(record.m_nNotice, 0u);
    // Nothing may be left over, or the next record on the connection would start at the wrong
    // byte.
    EXPECT_TRUE(ar.IsBufferEmpty());
}

TEST(Record, CloseNoticeBothWays)
{
    CTcpIpTelegram notice;
    notice.m_nNotice = RECORD_CLOSE_NOTICE;
    notice.m_byReason = 3;
    // A wrong value on purpose: storing sets the content from whether there is a telegram, so 2
    // becomes 1.
    notice.m_nContent = 2;
    EXPECT_EQ(Store(notice), kCloseRecord);
    EXPECT_EQ(notice.m_nContent, 1u);
    EXPECT_TRUE(notice.m_bComplete);

    CMemFile file(kCloseRecord);
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram loaded;
    loaded.Serialize(ar);
    EXPECT_EQ(loaded.m_nNotice, 1u);
    EXPECT_EQ(loaded.m_byReason, 3);
    EXPECT_EQ(loaded.m_nContent, 1u);
    EXPECT_EQ(loaded.m_pTelegram, nullptr);
    // The flag differs by direction. Storing a notice without a telegram sets it, while loading
    // one leaves it false, so after a load it says that a telegram was delivered.
    EXPECT_FALSE(loaded.m_bComplete);
}

TEST(Record, RawTelegramBothWays)
{
    auto raw = std::make_unique<CRawDataTransmitTelegram>(16);
    const BYTE data[] = {0xB1, 0xB2, 0xB3};
    // The data go to offset 2 because the first two bytes hold the telegram's own length. Three
    // bytes of data therefore make a length of 5.
    raw->PutBytes(2, data, 3, false);
    raw->SetLength(5);
    CTcpIpTelegram record;
    record.SetTelegram(std::move(raw));
    EXPECT_EQ(Store(record), kRawRecord);   // the length stands there three times

    CMemFile file(kRawRecord);
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram loaded;
    loaded.Serialize(ar);
    ASSERT_NE(loaded.m_pTelegram, nullptr);
    EXPECT_EQ(typeid(*loaded.m_pTelegram), typeid(CRawDataTransmitTelegram));
    EXPECT_EQ(AsHeaderBased(loaded.m_pTelegram), nullptr);  // a raw data telegram is not header-based
    EXPECT_EQ(loaded.m_pTelegram->GetLength(), 5);
    // The loaded object starts with its usual capacity of 2048, not with the sender's 16; capacity
    // does not travel on the stream.
    EXPECT_EQ(loaded.m_pTelegram->m_nCapacity, 2048);
    EXPECT_EQ(TelegramBytes(*loaded.m_pTelegram), (Bytes{5, 0, 0xB1, 0xB2, 0xB3}));
    EXPECT_TRUE(loaded.m_bComplete);
}

TEST(Record, EmptyRawTelegramIsTwoZeroLengths)
{
    CTcpIpTelegram record;
    record.SetTelegram(std::make_unique<CRawDataTransmitTelegram>(100));
    // With length 0 there are no data bytes, so even the two-byte length inside them is missing:
    // nine bytes of head, the start byte and two zero counts make 18.
    EXPECT_EQ(Store(record), (Bytes{0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Record, DelayTravelsBehindTheBytes)
{
    auto* tg = new CIfeTelegram;
    // Four different bytes in the delay show a wrong byte order, which a small number could hide.
    SetIfeData(*tg, 0x01020304, {9});
    CTcpIpTelegram record;
    record.m_pTelegram = tg;
    const Bytes bytes = Store(record);
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{4, 3, 2, 1}));

    CMemFile file(bytes);
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram loaded;
    loaded.Serialize(ar);
    auto* qmx = dynamic_cast<CQMXStyleTelegram*>(loaded.m_pTelegram);
    ASSERT_NE(qmx, nullptr);
    EXPECT_EQ(typeid(*qmx), typeid(CIfeTelegram));
    EXPECT_EQ(qmx->m_dwDelay, 0x01020304u);
}

TEST(Record, Type111IsConsumedAndTheNextRecordParses)
{
    // The loader must read past the unknown telegram and its delay before it drops it; the second
    // record parses only when the stream stands exactly at its first byte.
    CMemFile file(Concat(kType111Record, kCmdRecord));
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    record.Serialize(ar);
    EXPECT_EQ(record.m_pTelegram, nullptr);
    EXPECT_FALSE(record.m_bComplete);
    EXPECT_FALSE(ar.IsBufferEmpty());
    // The same object is loaded again, so nothing from the dropped record may remain in it.
    record.Serialize(ar);
    ASSERT_NE(record.m_pTelegram, nullptr);
    EXPECT_EQ(record.m_pTelegram->GetType(), 128);
    EXPECT_TRUE(record.m_bComplete);
}

TEST(Record, ContentOneWithoutNoticeIsAnOrdinaryRecordWithoutTelegram)
{
    // Content 1 ends the record right after the head. The loader does not look for a start byte,
    // although the notice is 0.
    CMemFile file(Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0});
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    record.m_pTelegram = new CCmdTelegram;   // replaced (and freed) by the load
    record.Serialize(ar);
    EXPECT_EQ(record.m_nNotice, 0u);
    EXPECT_EQ(record.m_pTelegram, nullptr);
    EXPECT_FALSE(record.m_bComplete);
}

TEST(Record, Type114GetsItsTerminatorOnTheWayIn)
{
    CMemFile file(Bytes{0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 8, 0, 0, 0, 7, 0, 3, 0, 8, 114, 'o', 'k', 0, 0, 0, 0});
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    record.Serialize(ar);
    ASSERT_NE(record.m_pTelegram, nullptr);
    EXPECT_EQ(typeid(*record.m_pTelegram), typeid(CStringCmdTelegram));
    // Eight bytes arrive and nine are kept: loading appends the zero and raises the length byte
    // from 8 to 9, so the text can be used as a C string.
    EXPECT_EQ(TelegramBytes(*record.m_pTelegram), (Bytes{7, 0, 3, 0, 9, 114, 'o', 'k', 0}));
}

TEST(Record, RawLength3000IntoCapacity2048IsDeliveredWhole)
{
    // 0xB8 0x0B is 0x0BB8 = 3000, given in both counts.
    Bytes stream = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 0xB8, 0x0B, 0, 0, 0xB8, 0x0B, 0, 0};
    Bytes data(3000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i * 7);
    // The data's own length has to agree with the counts in front, or the telegram would be
    // dropped.
    data[0] = 0xB8;
    data[1] = 0x0B;
    stream.insert(stream.end(), data.begin(), data.end());

    CMemFile file(stream);
    // Pieces of 1000 bytes make the 3000 bytes arrive over several reads, so the loader has to
    // join them while it fills the enlarged buffer.
    file.SetReadChunk(1000);
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    record.Serialize(ar);
    ASSERT_NE(record.m_pTelegram, nullptr);
    EXPECT_EQ(record.m_pTelegram->m_nCapacity, 3000);
    EXPECT_EQ(record.m_pTelegram->GetLength(), 3000);
    EXPECT_EQ(TelegramBytes(*record.m_pTelegram), data);

    auto clone = record.m_pTelegram->Clone();   // keeps the grown capacity
    EXPECT_EQ(typeid(*clone), typeid(CRawDataTransmitTelegram));
    EXPECT_EQ(clone->m_nCapacity, 3000);
    EXPECT_EQ(TelegramBytes(*clone), data);
}

// One stream that has to be refused. The name becomes part of the test's name, so it must be
// unique and made of characters GoogleTest accepts there.
struct BadCase {
    const char* name;
    Bytes stream;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadRecord : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRecord, IsReportedAsUnparsable)
{
    CMemFile file(GetParam().stream);
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    try {
        record.Serialize(ar);
        FAIL() << "parsed";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::badRecord);
    }
    // A refused record must not leave a half-read telegram behind or look complete.
    EXPECT_EQ(record.m_pTelegram, nullptr);
    EXPECT_FALSE(record.m_bComplete);
}

// These records are refused because their end cannot be relied on: an unknown start byte, a count
// above what the buffer takes, or two raw counts that differ. 0x012D is 301, one more than the 300
// accepted further down; 0x00010000 is 65536, one more than the data's two-byte length can
// express.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRecord,
    ::testing::Values(
        BadCase{"StartByteZero", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0x00, 1, 2, 3}},
        BadCase{"StartByteFD", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFD}},
        BadCase{"LengthBeyondBuffer", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0x2D, 1, 0, 0}},   // 301
        BadCase{"HugeLength", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
        BadCase{"RawAbove65535", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 0, 0, 1, 0, 0, 0, 1, 0}},
        BadCase{"RawHuge", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        BadCase{"RawLengthsDisagree", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 5, 0, 0, 0, 6, 0, 0, 0, 5, 0, 1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Record, LargestHeaderTelegramBufferIsAccepted)
{
    Bytes stream = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0x2C, 1, 0, 0};   // 300 bytes
    Bytes bytes(300, 0);
    // The count on the stream and the length byte are separate: 300 bytes are read, but the
    // telegram's length is the 10 at offset 4.
    bytes[4] = 10;
    bytes[5] = 110;
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    stream.insert(stream.end(), {0, 0, 0, 0});
    CMemFile file(stream);
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    record.Serialize(ar);
    ASSERT_NE(record.m_pTelegram, nullptr);
    EXPECT_EQ(record.m_pTelegram->GetLength(), 10);
    // The 290 bytes behind the telegram's length are consumed as well.
    EXPECT_TRUE(ar.IsBufferEmpty());
}

// Every prefix of a valid stream: the records entirely inside it load, and the
// stream's end inside a record is an archive exception, never a crash or a leak.
TEST(Record, EveryTruncatedPrefixFailsCleanly)
{
    // The mix has each way a record can end: with a delay, after the head, after a dropped
    // telegram and after raw data.
    const Bytes parts[] = {kCmdRecord, kCloseRecord, kType111Record, kRawRecord, kCmdRecord};
    Bytes stream;
    std::vector<std::size_t> ends;
    for (const auto& part : parts) {
        stream.insert(stream.end(), part.begin(), part.end());
        // Collects where each record ends: 26, 35, 60, 83 and 109.
        ends.push_back(stream.size());
    }
    // Small read sizes move the end of the data into the middle of single fields, which a read of
    // everything at once does not do.
    for (UINT chunk : {0u, 1u, 5u}) {
        for (std::size_t prefix = 0; prefix <= stream.size(); ++prefix) {
            CMemFile file(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(prefix)));
            file.SetReadChunk(chunk);
            CArchive ar(&file, CArchive::load);
            std::size_t loaded = 0;
            bool endOfFile = false;
            // The exception is the way out even for the full stream: after the last record one
            // more load is tried and meets the end. The record is local to the turn, so whatever
            // it had loaded is freed while the exception passes.
            for (;;) {
                CTcpIpTelegram record;
                try {
                    record.Serialize(ar);
                } catch (const CArchiveException& e) {
                    ASSERT_EQ(e.m_cause, CArchiveException::endOfFile) << prefix;
                    endOfFile = true;
                    break;
                }
                ++loaded;
            }
            ASSERT_TRUE(endOfFile);
            // Counts the ends that are not behind the prefix. A prefix of 34 holds one whole
            // record, 35 holds two, because upper_bound steps over an equal end.
            const auto whole = static_cast<std::size_t>(
                std::upper_bound(ends.begin(), ends.end(), prefix) - ends.begin());
            ASSERT_EQ(loaded, whole) << "prefix " << prefix << " chunk " << chunk;
        }
    }
}

TEST(Record, CloneCopiesFieldsAndTelegram)
{
    CTcpIpTelegram record;
    auto* tg = new CPc2PcTelegram;
    tg->SetPc2PcData(0, 1, 2, 3, 4, 5);
    tg->m_dwDelay = 44;
    record.m_pTelegram = tg;
    // Set by hand to values a load or store would not combine like this, to show that the clone
    // copies the fields and does not derive them.
    record.m_nContent = 2;
    record.m_nNotice = 1;
    record.m_byReason = 6;
    record.m_bComplete = TRUE;
    auto copy = record.Clone();
    EXPECT_EQ(copy->m_nContent, 2u);
    EXPECT_EQ(copy->m_nNotice, 1u);
    EXPECT_EQ(copy->m_byReason, 6);
    EXPECT_TRUE(copy->m_bComplete);
    ASSERT_NE(copy->m_pTelegram, nullptr);
    // The clone needs a telegram of its own; with a shared pointer both records would delete the
    // same object.
    EXPECT_NE(copy->m_pTelegram, record.m_pTelegram);
    EXPECT_EQ(typeid(*copy->m_pTelegram), typeid(CPc2PcTelegram));
    EXPECT_EQ(TelegramBytes(*copy->m_pTelegram), TelegramBytes(*tg));
    EXPECT_EQ(dynamic_cast<CQMXStyleTelegram&>(*copy->m_pTelegram).m_dwDelay, 44u);

    CTcpIpTelegram empty;
    EXPECT_EQ(empty.Clone()->m_pTelegram, nullptr);
}

TEST(Record, LentTelegramIsNotDeleted)
{
    CPc2PcTelegram own;
    own.SetPc2PcData(0, 0, 0, 0, 0, 0);
    {
        CTcpIpTelegram record;
        record.m_pTelegram = &own;
        Store(record);
        // The telegram lives on the stack, so it has to be taken out before the record's
        // destructor runs and deletes what it holds.
        record.m_pTelegram = nullptr;
    }
    EXPECT_EQ(own.GetLength(), 12);   // still alive (ASan would report a bad free)
}

} // namespace

namespace {

TEST(Record, RawTelegramWhoseOwnLengthDisagreesIsConsumedAndDropped)
{
    // N = 5 on the stream, but the data say 0x1B00 bytes.
    const Bytes bad = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 5, 0, 0, 0, 5, 0, 0, 0, 0x00, 0x1B, 1, 2, 3};
    // Unlike two differing counts in front, this is no archive exception: both counts say 5, so
    // the record's end is known. The loader can skip the data and go on with the command record.
    CMemFile file(Concat(bad, kCmdRecord));
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    record.Serialize(ar);
    EXPECT_EQ(record.m_pTelegram, nullptr);
    EXPECT_FALSE(record.m_bComplete);
    record.Serialize(ar);
    ASSERT_NE(record.m_pTelegram, nullptr);
    EXPECT_EQ(record.m_pTelegram->GetType(), 128);
}

TEST(Record, EmptyRawTelegramLoads)
{
    CMemFile file(Bytes{0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 0, 0, 0, 0, 0, 0, 0, 0});
    CArchive ar(&file, CArchive::load);
    CTcpIpTelegram record;
    record.Serialize(ar);
    // With both counts 0 there is no inner length to compare, yet the record delivers a telegram
    // object of length 0 and counts as complete.
    ASSERT_NE(record.m_pTelegram, nullptr);
    EXPECT_EQ(record.m_pTelegram->GetLength(), 0);
    EXPECT_TRUE(record.m_bComplete);
}

} // namespace

// A record whose bytes all lie in the archive's buffer is read in one pass over the
// buffer, one that arrives in pieces field by field. Both must give the same record.
namespace {

// A header-based record: notice, reason, the telegram bytes as they stand on the
// stream (their count in front) and the delay behind them.
Bytes HeaderRecord(DWORD notice, BYTE reason, const Bytes& bytes, DWORD delay)
{
    // Splits a number into four bytes, lowest first; the casts to BYTE cut off the higher bits.
    auto dword = [](DWORD v) { return Bytes{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; };
    // The count comes from the size of the bytes and not from the length byte inside them, so a
    // case can make the two disagree.
    return Concat(dword(notice), Bytes{reason}, dword(RECORD_WITH_TELEGRAM), Bytes{0xFE},
                  dword(static_cast<DWORD>(bytes.size())), bytes, dword(delay));
}

// Header, type and length byte, then count - 6 payload bytes counting up from 1.
Bytes Telegram(BYTE type, BYTE length, std::size_t count)
{
    // The count must be at least 6, because offsets 2 to 5 are set by index below. The length byte
    // is independent of it: type 110, length 8 and count 20 give twelve bytes behind the
    // telegram's end.
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<BYTE>(i + 1);
    bytes[2] = 3;
    bytes[3] = 0;
    bytes[4] = length;
    bytes[5] = type;
    return bytes;
}

// What a loaded record holds: its fields, the telegram's class and every byte of its
// buffer (the reserved one in front included), the delay.
struct Loaded {
    DWORD notice, content;
    BYTE reason;
    BOOL complete;
    // The class name as typeid gives it. Its spelling depends on the compiler, which does not
    // matter for comparing two loads in the same run.
    std::string cls;
    Bytes buffer;
    int length;
    DWORD delay;
    // The defaulted comparison covers each member, so a field added here takes part without
    // further code.
    bool operator==(const Loaded&) const = default;
};

std::vector<Loaded> LoadAll(const Bytes& stream, UINT chunk)
{
    CMemFile file(stream);
    file.SetReadChunk(chunk);
    CArchive ar(&file, CArchive::load);
    std::vector<Loaded> records;
    // The file's position alone does not tell the end: the archive may have taken the whole stream
    // into its buffer while records in it are still unread. The loop stops when both are used up,
    // so a valid stream ends without an exception.
    while (file.GetPosition() < stream.size() || !ar.IsBufferEmpty()) {
        CTcpIpTelegram record;
        record.Serialize(ar);
        Loaded r{record.m_nNotice, record.m_nContent, record.m_byReason, record.m_bComplete, "", {}, 0, 0};
        // A raw telegram is not header-based, so its record keeps the empty class, buffer and zero
        // length here and is compared by the record's own fields.
        if (auto* tg = AsHeaderBased(record.m_pTelegram)) {
            r.cls = typeid(*tg).name();
            // Takes the whole capacity and not just the telegram's length. Bytes that one way of
            // loading leaves behind the end and the other clears would otherwise go unnoticed.
            r.buffer.assign(tg->m_pData - 1, tg->m_pData + tg->m_nCapacity);
            r.length = tg->GetLength();
            r.delay = tg->m_dwDelay;
        }
        records.push_back(std::move(r));
    }
    return records;
}

// One stream to be loaded in different portions; as above, the name ends up in the test's name.
struct PathCase {
    const char* name;
    Bytes stream;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class RecordPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(RecordPaths, WholeInTheBufferAndPieceByPieceLoadAlike)
{
    // Read size 0 sets no limit, so this load finds its records in the buffer and serves as the
    // reference for the others.
    const auto whole = LoadAll(GetParam().stream, 0);
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(whole.empty());
    for (UINT chunk : {1u, 7u, 15u})
        EXPECT_EQ(LoadAll(GetParam().stream, chunk), whole) << "chunk " << chunk;
}

Bytes ManyRecords()
{
    // 40 records of 250 telegram bytes: some straddle the 4096-byte buffer's end.
    Bytes stream;
    // Each record takes 14 + 250 + 4 = 268 bytes. The sixteenth covers 4020 to 4287 and so crosses
    // 4096; the running number as delay makes a lost or repeated record visible.
    for (DWORD i = 0; i < 40; ++i)
        stream = Concat(stream, HeaderRecord(0, 0, Telegram(110, 250, 250), i));
    return stream;
}

// The cases pair records where the two ways could drift apart: a length byte below, above or
// different from the count, types that are dropped or changed on loading, and raw or closing
// records in between. A dropped telegram is followed by a command record, which shows that both
// ways stop at the same byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordPaths,
    ::testing::Values(
        PathCase{"Command", kCmdRecord},
        PathCase{"BytesBehindTheLengthByteAreZero", HeaderRecord(0, 0, Telegram(110, 8, 20), 5)},
        PathCase{"LengthByteBeyondTheCount", HeaderRecord(0, 0, Telegram(110, 40, 12), 0)},
        PathCase{"LengthBelowTheHeaderIsDropped", Concat(HeaderRecord(0, 0, Telegram(110, 5, 9), 0), kCmdRecord)},
        PathCase{"TypeWithoutClassIsDropped", Concat(kType111Record, kCmdRecord)},
        PathCase{"Type114GetsItsTerminator", HeaderRecord(0, 0, Telegram(114, 10, 10), 0)},
        PathCase{"FullType114LosesItsLastByte", HeaderRecord(0, 0, Telegram(114, 255, 255), 0)},
        PathCase{"CloseNoticeWithTelegram", HeaderRecord(1, 9, Telegram(128, 8, 8), 77)},
        PathCase{"LargestBuffer", HeaderRecord(0, 0, Telegram(108, 10, 300), 1)},
        PathCase{"EveryClass", Concat(HeaderRecord(0, 0, Telegram(48, 6, 6), 0), HeaderRecord(0, 0, Telegram(112, 7, 7), 0),
                                      HeaderRecord(0, 0, Telegram(129, 6, 6), 0), HeaderRecord(0, 0, Telegram(164, 9, 9), 0),
                                      HeaderRecord(0, 0, Telegram(165, 9, 9), 0), HeaderRecord(0, 0, Telegram(197, 9, 9), 0))},
        PathCase{"MixedWithRawAndClose", Concat(kRawRecord, kCmdRecord, kCloseRecord, kCmdRecord)},
        PathCase{"ManyRecords", ManyRecords()}),
    [](const auto& info) { return std::string(info.param.name); });

// Stored through an archive with room for the whole record (written in one piece),
// through one too small for it (field by field) and in place into a memory file, a
// record gives the same bytes.
TEST(Record, StoredAlikeWhetherItFitsTheBufferOrNot)
{
    // The records stay alive through all four runs below and are stored again each time, so
    // storing must not change what the next run writes.
    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    // Wraps a telegram in a record, which takes it over and deletes it at the end; a null pointer
    // gives a record without one.
    auto add = [&](CBasicTelegram* tg, DWORD notice, BYTE reason) {
        auto r = std::make_unique<CTcpIpTelegram>();
        r->m_pTelegram = tg;
        r->m_nNotice = notice;
        r->m_byReason = reason;
        records.push_back(std::move(r));
    };
    auto* pc = new CPc2PcTelegram;
    pc->SetPc2PcData(1, 2, 3, 4, 5, 6);
    pc->m_dwDelay = 0x01020304;
    add(pc, 0, 0);
    auto* empty = new CQMXStyleTelegram;   // length byte 0: no bytes at all
    add(empty, 1, 4);
    // The largest telegram, 255 bytes, is far beyond the small buffer of 16.
    auto* full = new CStringCmdTelegram;
    FillReceived(*full, Telegram(112, 255, 255));
    add(full, 0, 0);
    auto* raw = new CRawDataTransmitTelegram(8);
    const BYTE data[] = {1, 2, 3};
    raw->PutBytes(2, data, 3, false);
    raw->SetLength(5);
    add(raw, 0, 0);
    add(nullptr, 1, 2);

    // In place into the file, through a buffer that holds them all, and through one
    // too small for most records.
    auto store = [&](UINT bufferSize, bool inPlace) {
        // A new file for each run, so that the results can be compared from their first byte.
        CMemFile file;
        file.SetStoresInPlace(inPlace);
        CArchive ar(&file, CArchive::store, bufferSize);
        for (auto& r : records)
            r->Serialize(ar);
        ar.Flush();
        return file.Data();
    };
    // The run with the large buffer and without in-place storing is the reference for the other
    // three.
    const Bytes big = store(CArchive::DEFAULT_BUFFER_SIZE, false);
    EXPECT_EQ(store(16, false), big);
    EXPECT_EQ(store(16, true), big);
    EXPECT_EQ(store(CArchive::DEFAULT_BUFFER_SIZE, true), big);
    // StoredSize has to announce exactly what Serialize writes. The first record, for example,
    // needs 14 bytes up to the count, 12 for the telegram and 4 for the delay, which is 30.
    EXPECT_EQ(big.size(), [&] {
        std::size_t n = 0;
        for (auto& r : records)
            n += r->StoredSize();
        return n;
    }());
}

} // namespace
