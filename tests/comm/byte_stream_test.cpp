// The telegrams' byte-stream operations against a scripted byte-stream interface:
// frames byte for byte, reception with its deadlines and answers, sending with
// acknowledgement (answers injected by a peer thread), the command telegram's local
// execution and the raw telegram's exchange.

#include "comm/comm_interface.h"
#include "platform/base/tick.h"
#include "comm/byte_stream.h"
#include "telegram/crc.h"
#include "telegram/raw_telegram.h"
#include "telegram/telegram_kinds.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Copies the readable part of the telegram, so a test can compare or keep the bytes after the
// telegram has changed or been deleted.
Bytes BytesOf(const CBasicTelegram& tg)
{
    return Bytes(tg.m_pData, tg.m_pData + tg.GetReadableLength());
}

// A link that moves raw bytes: WriteBytes records, ReadBytes hands out scripted
// chunks (a chunk may arrive only after a delay), Send records the telegram's bytes.
class ScriptedByteStream : public CCommInterface {
public:
    BOOL Open(const std::string&) override { return TRUE; }
    BOOL Close() override { return TRUE; }
    DWORD Poll(DWORD) override { return 0; }
    BOOL Configure(BOOL, DWORD) override { return FALSE; }
    BOOL SerializeSettings(CArchive&) override { return FALSE; }

    // Kept apart from WriteBytes, so a test can tell an answer passed on as a telegram from a
    // frame written as raw bytes. The bytes are copied under the lock; the pointer is not kept.
    BOOL Send(CBasicTelegram* tg) override
    {
        std::lock_guard lock(m_mutex);
        m_sent.push_back(BytesOf(*tg));
        return TRUE;
    }

    // Stores one entry per call, which lets tests check how many writes a frame took as well as
    // its bytes. The full length is reported as written, so partial writes are not simulated.
    DWORD WriteBytes(const void* bytes, DWORD length) override
    {
        {
            std::lock_guard lock(m_mutex);
            const auto* p = static_cast<const BYTE*>(bytes);
            m_writes.emplace_back(p, p + length);
        }
        // Signalled after the inner scope has released the mutex, so a thread woken in
        // WaitForWritesAbove does not run straight into a held lock.
        m_changed.notify_all();
        return length;
    }

    // Hands out bytes from one chunk at most per call. With a 9-byte chunk and length 5, the first
    // call returns 5 and the next at most the remaining 4, even if more chunks are queued. Only
    // one thread may read at a time, because the front chunk must still be there after the delay.
    DWORD ReadBytes(void* buffer, DWORD length) override
    {
        std::unique_lock lock(m_mutex);
        ++m_readCalls;
        if (m_script.empty()) {
            // The mutex must be free during the sleep, or a peer thread could not feed the bytes
            // the reader is polling for.
            lock.unlock();
            Sleep(1);   // nothing on the line yet
            return 0;
        }
        // The delay is set to zero as it is taken, so a chunk that is read in several parts is
        // late only once. Its rest comes without a further wait.
        if (DWORD delay = std::exchange(m_script.front().delayMs, 0)) {
            lock.unlock();
            Sleep(delay);   // these bytes arrive late
            lock.lock();
        }
        Bytes& chunk = m_script.front().bytes;
        const auto n = std::min<std::size_t>(length, chunk.size());
        std::memcpy(buffer, chunk.data(), n);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        // An emptied chunk leaves at once, so the next call begins with the following chunk and
        // its own delay.
        if (chunk.empty())
            m_script.pop_front();
        return static_cast<DWORD>(n);
    }

    BOOL DisconnectAll() override
    {
        ++m_disconnects;
        return TRUE;
    }

    // The delay counts from the read that reaches this chunk, not from this call. Chunks are
    // delivered in the order they were fed.
    void Feed(Bytes bytes, DWORD delayMs = 0)
    {
        std::lock_guard lock(m_mutex);
        m_script.push_back({std::move(bytes), delayMs});
    }

    // Waits (at most 10 s) until more than count writes have been made.
    bool WaitForWritesAbove(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // The condition is tested before waiting, so writes made before the call count too. The
        // comparison is strict: a count of 0 waits for the first write, 1 for the second. On
        // timeout the result is false.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_writes.size() > count; });
    }

    // Returns a copy made under the lock, so the caller can index it while another thread is still
    // writing.
    std::vector<Bytes> Writes() { std::lock_guard lock(m_mutex); return m_writes; }
    std::vector<Bytes> Sent() { std::lock_guard lock(m_mutex); return m_sent; }
    // Sums what is left over all chunks, which shows where a receiver stopped reading.
    std::size_t UnreadBytes()
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (auto& c : m_script)
            n += c.bytes.size();
        return n;
    }
    int Disconnects() const { return m_disconnects; }

    // Empties the queue of received telegrams in order. The tests delete the returned telegrams,
    // so a caller takes over their ownership.
    std::vector<CBasicTelegram*> DrainReceived()
    {
        std::vector<CBasicTelegram*> out;
        CBasicTelegram* tg = nullptr;
        while (GetNextReceived(&tg))
            out.push_back(tg);
        return out;
    }

private:
    struct Chunk {
        Bytes bytes;
        DWORD delayMs;
    };
    // Guards the script and both recordings, which the test thread and a peer thread use at the
    // same time.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Chunk> m_script;
    std::vector<Bytes> m_writes;
    std::vector<Bytes> m_sent;
    int m_readCalls = 0;
    int m_disconnects = 0;
};

// Short deadlines and recorded pauses for one test; the previous values come back after.
class ShortTiming {
public:
    // Timing fields not set here keep their defaults. The sleep function is replaced by one that
    // only records, so pauses cost no time and can be checked exactly.
    explicit ShortTiming(DWORD deadline = 40)
    {
        ByteStreamTiming t;
        t.frameDeadline = deadline;
        t.rawDeadline = deadline;
        t.rawAckWait = deadline;
        // The lambda holds a pointer to this object, and the timing is shared by all telegrams.
        // The object must therefore outlive each transfer, which is why tests declare it first and
        // it is destroyed last.
        t.sleep = [this](DWORD ms) {
            std::lock_guard lock(m_mutex);
            m_pauses.push_back(ms);
        };
        m_previous = SetByteStreamTiming(t);
    }
    // Puts the saved timing back even when a fatal assertion leaves the test early, so the next
    // test does not call a recorder that no longer exists.
    ~ShortTiming() { SetByteStreamTiming(m_previous); }
    std::vector<DWORD> Pauses()
    {
        std::lock_guard lock(m_mutex);
        return m_pauses;
    }

private:
    ByteStreamTiming m_previous;
    // Pauses can be recorded from a peer thread as well as from the test thread.
    std::mutex m_mutex;
    std::vector<DWORD> m_pauses;
};

// The start byte 0xFE, the seven bytes of kAck and two CRC bytes. The fifth telegram byte, 7, is
// the length of the telegram alone, without start byte and CRC. The last telegram byte is the
// result: 1 here, 2 in the refusal.
const Bytes kAckFrame = {0xFE, 0x07, 0x00, 0x03, 0x00, 0x07, 0x78, 0x01, 0x2C, 0xF5};
const Bytes kRefusalFrame = {0xFE, 0x07, 0x00, 0x03, 0x00, 0x07, 0x78, 0x02, 0xB7, 0xC7};
const Bytes kCmd34Frame = {0xFE, 0x00, 0x00, 0x03, 0x00, 0x07, 0x80, 0x22, 0x65, 0x93};
// The same telegram without start byte and CRC, which is the form in which Send records an answer.
const Bytes kAck = {7, 0, 3, 0, 7, 120, 1};
const Bytes kRefusal = {7, 0, 3, 0, 7, 120, 2};

// The frame as it follows the start byte on the line.
Bytes AfterStartByte(const Bytes& frame) { return Bytes(frame.begin() + 1, frame.end()); }

// Builds the frame through SendFrame on a throwaway line, so result bytes without a constant of
// their own, such as 5, also get a valid CRC.
Bytes AckFrame(BYTE result)
{
    CQMXStyleTelegram tg;
    const BYTE bytes[7] = {7, 0, 3, 0, 7, 120, result};
    tg.PutBytes(0, bytes, 7, false);
    ScriptedByteStream line;
    tg.SendFrame(line);
    return line.Writes().at(0);
}

// 0x906E is the well-known check value of CRC-16/X-25 for this string. It pins polynomial, start
// value, bit order and final inversion together, independently of the frame constants.
TEST(ByteStreamFrame, CrcOfTheCheckString)
{
    const char* check = "123456789";
    EXPECT_EQ(ComputeCrc(reinterpret_cast<const BYTE*>(check), 9), 0x906E);
}

struct FrameCase {
    const char* name;
    Bytes telegram;
    Bytes frame;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of dumping
// the structure's raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameBytes : public testing::TestWithParam<FrameCase> {};

// The returned count includes start byte and CRC, so a 7-byte telegram gives 10. Splitting the
// frame over several writes would fail here even if the bytes were right.
TEST_P(FrameBytes, OneWriteOfStartByteTelegramAndCrc)
{
    CQMXStyleTelegram tg;
    tg.PutBytes(0, GetParam().telegram.data(), static_cast<int>(GetParam().telegram.size()), false);
    ScriptedByteStream line;
    EXPECT_EQ(tg.SendFrame(line), static_cast<int>(GetParam().frame.size()));
    ASSERT_EQ(line.Writes().size(), 1u);
    EXPECT_EQ(line.Writes()[0], GetParam().frame);
    EXPECT_EQ(tg.GetLength(), static_cast<int>(GetParam().telegram.size()));   // CRC lies behind it
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameBytes,
                         testing::Values(FrameCase{"Acknowledgement", kAck, kAckFrame},
                                         FrameCase{"Refusal", kRefusal, kRefusalFrame},
                                         FrameCase{"Command34", {0, 0, 3, 0, 7, 0x80, 0x22}, kCmd34Frame}),
                         [](const auto& info) { return std::string(info.param.name); });

// The builder gets only the payload byte 34 and has to fill in the header, including the length 7,
// for the frame to match.
TEST(ByteStreamFrame, CommandBuilderFramesAsOnTheWire)
{
    CCmdTelegram tg;
    SetCmdData(tg, {34});
    ScriptedByteStream line;
    tg.SendFrame(line);
    EXPECT_EQ(line.Writes().at(0), kCmd34Frame);
}

// ------------------------------------------------------------------ Receive

struct ReceiveCase {
    const char* name;
    std::vector<Bytes> chunks;   // what follows the start byte, as the line delivers it
    BOOL sendAcks;
    bool delivered;
    std::vector<Bytes> answers;
    // Bytes that Receive must leave on the line, so reading too far fails the test as well.
    std::size_t leftUnread;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

// Forces a separate read for each byte, so the receiver has to collect a frame from many short
// reads.
std::vector<Bytes> OneByOne(const Bytes& b)
{
    std::vector<Bytes> out;
    for (BYTE x : b)
        out.push_back({x});
    return out;
}

// Flips one bit in the last CRC byte, 0x93 to 0x92 for command 34. The telegram bytes stay intact,
// so only the CRC check can reject the frame.
Bytes WithWrongCrc(Bytes frame)
{
    frame.back() ^= 0x01;
    return frame;
}

class FrameReceive : public testing::TestWithParam<ReceiveCase> {};

TEST_P(FrameReceive, DeliversAnswersOrDrops)
{
    // A long deadline keeps a slow machine from turning these cases into timeouts; the complete
    // frames are already queued.
    ShortTiming timing(10000);
    ScriptedByteStream line;
    line.m_bSendAcks = GetParam().sendAcks;
    for (const auto& c : GetParam().chunks)
        line.Feed(c);
    CQMXStyleTelegram tg;
    EXPECT_EQ(tg.Receive(line), GetParam().delivered);
    EXPECT_EQ(line.Sent(), GetParam().answers);
    EXPECT_EQ(line.UnreadBytes(), GetParam().leftUnread);
    // No case here carries an acknowledgement, so the event that releases a waiting Transmit must
    // stay unset.
    EXPECT_FALSE(line.m_evAck.Wait(0));
}

// The receiver takes five bytes up to and including the length byte before judging the length. Of
// 9 bytes fed, 4 stay unread with length 3; of 7 bytes fed, 2 stay unread with length 0.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReceive,
    testing::Values(
        ReceiveCase{"GoodAnswered", {AfterStartByte(kCmd34Frame)}, TRUE, true, {kAck}, 0},
        ReceiveCase{"GoodUnanswered", {AfterStartByte(kCmd34Frame)}, FALSE, true, {}, 0},
        ReceiveCase{"GoodByteByByte", OneByOne(AfterStartByte(kCmd34Frame)), TRUE, true, {kAck}, 0},
        ReceiveCase{"BadCrcRefused", {WithWrongCrc(AfterStartByte(kCmd34Frame))}, TRUE, false, {kRefusal}, 0},
        ReceiveCase{"BadCrcSilent", {WithWrongCrc(AfterStartByte(kCmd34Frame))}, FALSE, false, {}, 0},
        // Length byte 3: shorter than the header; nothing is read past the length byte.
        ReceiveCase{"LengthBelowHeaderRefused", {{0, 0, 3, 0, 3, 0x80, 0x22, 0x11, 0x22}}, TRUE, false, {kRefusal}, 4},
        ReceiveCase{"LengthZeroSilent", {{0, 0, 3, 0, 0, 0x80, 0x22}}, FALSE, false, {}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame is valid, yet Receive returns false because an acknowledgement is consumed by the link
// and not delivered. Answering it would make two acknowledging ends reply to each other without
// end.
TEST(FrameReceiveAck, AcknowledgementIsStoredSignalledAndNeverAnswered)
{
    ShortTiming timing(10000);
    ScriptedByteStream line;
    line.m_bSendAcks = TRUE;
    line.Feed(AfterStartByte(kAckFrame));
    CQMXStyleTelegram tg;
    EXPECT_FALSE(tg.Receive(line));
    EXPECT_TRUE(line.Sent().empty());
    EXPECT_EQ(line.m_byAckResult, 1);
    EXPECT_TRUE(line.m_evAck.Wait(0));
}

TEST(FrameReceiveLate, FrameCompletingAfterItsDeadlineIsDropped)
{
    ShortTiming timing(30);
    // The split after five bytes puts the 200 ms delay once before the header and once before the
    // rest. Both exceed the 30 ms deadline. The frame is complete and correct in the end, so
    // lateness alone must drop it, without any answer.
    for (int lateChunk = 0; lateChunk < 2; ++lateChunk) {
        ScriptedByteStream line;
        line.m_bSendAcks = TRUE;
        const Bytes frame = AfterStartByte(kCmd34Frame);
        line.Feed(Bytes(frame.begin(), frame.begin() + 5), lateChunk == 0 ? 200 : 0);
        line.Feed(Bytes(frame.begin() + 5, frame.end()), lateChunk == 1 ? 200 : 0);
        CQMXStyleTelegram tg;
        EXPECT_FALSE(tg.Receive(line)) << "late chunk " << lateChunk;
        EXPECT_TRUE(line.Sent().empty()) << "late chunk " << lateChunk;
    }
}

TEST(FrameReceiveLate, SilentLineGivesUpAfterTheRealTwoSeconds)
{
    ScriptedByteStream line;   // default timing: the real deadline
    CQMXStyleTelegram tg;
    const DWORD start = GetTickCount();
    EXPECT_FALSE(tg.Receive(line));
    // The unsigned difference stays right when the tick counter wraps. Only a lower bound is
    // checked, so a busy machine cannot fail the test.
    EXPECT_GE(GetTickCount() - start, 2000u);
    EXPECT_TRUE(line.Sent().empty());
}

// ----------------------------------------------------------------- Transmit

// Answers each written frame with the next result byte, as the reading thread of a
// byte-stream link would: the acknowledgement frame goes through Receive.
class AnsweringPeer {
public:
    // The thread starts in the constructor and keeps a reference to the line, so the line must
    // outlive this object. The results are moved into the thread's own copy.
    AnsweringPeer(ScriptedByteStream& line, std::vector<BYTE> results)
        : m_thread([&line, results = std::move(results)] {
              // Answer i waits for more than i writes, which pairs each answer with one attempt:
              // with {2, 1}, the 2 follows the first write and the 1 the second.
              for (std::size_t i = 0; i < results.size(); ++i) {
                  // If the write does not come in time, the remaining answers are given up so that
                  // the join can finish.
                  if (!line.WaitForWritesAbove(i))
                      return;
                  line.Feed(AfterStartByte(AckFrame(results[i])));
                  CQMXStyleTelegram ack;
                  // Receive stores the result byte in the line and sets its event, which is what
                  // wakes Transmit in the test thread.
                  ack.Receive(line);
              }
          })
    {
    }
    // Waits for the thread to end. If Transmit made fewer writes than there are answers, this
    // takes until the 10 s wait runs out.
    ~AnsweringPeer() { m_thread.join(); }

private:
    std::thread m_thread;
};

struct TransmitCase {
    const char* name;
    std::vector<BYTE> answers;   // result bytes of the peer, one per write
    std::size_t writes;
    bool success;
    BOOL notAcknowledged;
};

void PrintTo(const TransmitCase& c, std::ostream* os) { *os << c.name; }

class FrameTransmit : public testing::TestWithParam<TransmitCase> {};

TEST_P(FrameTransmit, AttemptsUntilAcknowledged)
{
    ShortTiming timing;
    ScriptedByteStream line;
    line.m_bOpen = TRUE;
    line.m_bAckExpected = TRUE;
    // A silent peer is waited for briefly; an answering one is always waited for.
    line.m_dwAckTimeout = GetParam().answers.empty() ? 20 : 10000;
    CCmdTelegram cmd;
    SetCmdData(cmd, {34});
    // The command is copied into this type because CCmdTelegram's own Transmit carries commands
    // out locally and would write no frame.
    CQMXStyleTelegram tg;
    tg.CopyFrom(cmd);
    tg.m_dwDelay = 5;
    // 7 is neither TRUE nor FALSE, so the later check proves that Transmit sets the flag on each
    // outcome.
    BOOL notAcknowledged = 7;
    bool ok = false;
    {
        // The inner scope joins the peer before the results are checked, so no answer is still in
        // progress then.
        AnsweringPeer peer(line, GetParam().answers);
        ok = tg.Transmit(line, notAcknowledged);
    }
    EXPECT_EQ(ok, GetParam().success);
    EXPECT_EQ(notAcknowledged, GetParam().notAcknowledged);
    const auto writes = line.Writes();
    ASSERT_EQ(writes.size(), GetParam().writes);
    for (const auto& w : writes)
        EXPECT_EQ(w, kCmd34Frame);
    // The telegram's delay is paused once after success. Failed attempts add no pause, whether the
    // peer refused or stayed silent.
    EXPECT_EQ(timing.Pauses(), ok ? std::vector<DWORD>{5} : std::vector<DWORD>{});
}

// Three attempts are the limit. {2, 1} succeeds on the second write, while silence or three
// refusals end after the third with the flag set.
INSTANTIATE_TEST_SUITE_P(
    Peers, FrameTransmit,
    testing::Values(TransmitCase{"Acknowledged", {1}, 1, true, FALSE},
                    TransmitCase{"RefusedThenAcknowledged", {2, 1}, 2, true, FALSE},
                    TransmitCase{"Silent", {}, 3, false, TRUE},
                    TransmitCase{"RefusedThrice", {2, 2, 2}, 3, false, TRUE},
                    // Unknown result bytes count neither way but use up the attempts.
                    TransmitCase{"UnknownResults", {5, 5, 5}, 3, false, FALSE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameTransmitPlain, WithoutAcknowledgementsOneWritePauseAndSuccess)
{
    ShortTiming timing;
    ScriptedByteStream line;
    line.m_bOpen = TRUE;
    // A marker value, so that clearing the result before the write becomes visible.
    line.m_byAckResult = 9;
    CQMXStyleTelegram tg;
    const BYTE bytes[7] = {0, 0, 3, 0, 7, 0x80, 0x22};
    tg.PutBytes(0, bytes, 7, false);
    tg.m_dwDelay = 250;
    BOOL notAcknowledged = TRUE;
    EXPECT_TRUE(tg.Transmit(line, notAcknowledged));
    EXPECT_FALSE(notAcknowledged);
    EXPECT_EQ(line.Writes(), std::vector<Bytes>{kCmd34Frame});
    EXPECT_EQ(timing.Pauses(), std::vector<DWORD>{250});
    EXPECT_EQ(line.m_byAckResult, 0);   // cleared before the write
}

// The interface is left unopened. The flag starts as TRUE to show that Transmit clears it even
// when it sends nothing.
TEST(FrameTransmitPlain, ClosedInterfaceSendsNothing)
{
    ShortTiming timing;
    ScriptedByteStream line;
    CQMXStyleTelegram tg;
    BOOL notAcknowledged = TRUE;
    EXPECT_FALSE(tg.Transmit(line, notAcknowledged));
    EXPECT_FALSE(notAcknowledged);
    EXPECT_TRUE(line.Writes().empty());
}

// Both the result and the event look like a success already. If Transmit trusted them, it would
// return true after one write; it has to discard them and wait out three silent attempts.
TEST(FrameTransmitPlain, LeftOverAcknowledgementDoesNotCount)
{
    ShortTiming timing;
    ScriptedByteStream line;
    line.m_bOpen = TRUE;
    line.m_bAckExpected = TRUE;
    line.m_dwAckTimeout = 20;
    line.m_byAckResult = 1;
    line.m_evAck.SetEvent();   // from an earlier frame
    CQMXStyleTelegram tg;
    BOOL notAcknowledged = FALSE;
    EXPECT_FALSE(tg.Transmit(line, notAcknowledged));
    EXPECT_TRUE(notAcknowledged);
    EXPECT_EQ(line.Writes().size(), 3u);
}

// ------------------------------------------------------- Command telegram

std::unique_ptr<CCmdTelegram> Command(std::initializer_list<BYTE> payload)
{
    auto tg = std::make_unique<CCmdTelegram>();
    SetCmdData(*tg, payload);
    return tg;
}

// Command 33 is carried out locally: nothing is written, and a new command 34 appears in the queue
// of received telegrams, as if it had come from the line.
TEST(CommandTransmit, BeepQueuesACommand34)
{
    ShortTiming timing;
    ScriptedByteStream line;
    line.m_bOpen = TRUE;
    line.m_byAckResult = 9;
    auto cmd = Command({33});
    // An arbitrary marker; unlike the frame transmit, the local execution must not write to the
    // flag.
    BOOL notAcknowledged = 3;
    EXPECT_TRUE(cmd->Transmit(line, notAcknowledged));
    EXPECT_EQ(notAcknowledged, 3);   // left untouched
    EXPECT_EQ(line.m_byAckResult, 0);
    EXPECT_TRUE(line.Writes().empty());
    auto queued = line.DrainReceived();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(dynamic_cast<CCmdTelegram*>(queued[0]), nullptr);
    EXPECT_EQ(BytesOf(*queued[0]), (Bytes{0, 0, 3, 0, 7, 128, 34}));
    delete queued[0];
}

// The second payload byte gives the seconds: 2 becomes one pause of 2000 ms. It goes through the
// replaced sleep function, so the test itself does not wait.
TEST(CommandTransmit, SleepBlocksForItsSecondsAndSendsNothing)
{
    ShortTiming timing;
    ScriptedByteStream line;
    line.m_bOpen = TRUE;
    auto cmd = Command({64, 2});
    BOOL notAcknowledged = FALSE;
    EXPECT_TRUE(cmd->Transmit(line, notAcknowledged));
    EXPECT_EQ(timing.Pauses(), std::vector<DWORD>{2000});
    EXPECT_TRUE(line.Writes().empty());
    EXPECT_TRUE(line.Sent().empty());
    EXPECT_TRUE(line.DrainReceived().empty());
}

TEST(CommandTransmit, EchoQueuesACloneDisconnectEndsConnectionsOthersDoNothing)
{
    ShortTiming timing;
    ScriptedByteStream line;
    auto echo = Command({160, 1, 2});
    BOOL notAcknowledged = FALSE;
    EXPECT_TRUE(echo->Transmit(line, notAcknowledged));
    auto queued = line.DrainReceived();
    ASSERT_EQ(queued.size(), 1u);
    // The queued telegram must be a separate object, because the original stays with its
    // unique_ptr and the queued one is deleted on its own.
    EXPECT_NE(queued[0], echo.get());
    EXPECT_EQ(BytesOf(*queued[0]), BytesOf(*echo));
    delete queued[0];

    auto disconnect = Command({165});
    EXPECT_TRUE(disconnect->Transmit(line, notAcknowledged));
    EXPECT_EQ(line.Disconnects(), 1);

    auto other = Command({99});
    EXPECT_TRUE(other->Transmit(line, notAcknowledged));
    // With no payload there is no command byte to examine; the call must still succeed and have no
    // effect.
    CCmdTelegram empty;   // no payload byte at all
    EXPECT_TRUE(empty.Transmit(line, notAcknowledged));
    EXPECT_EQ(line.Disconnects(), 1);
    EXPECT_TRUE(line.DrainReceived().empty());
    EXPECT_TRUE(line.Writes().empty());
    EXPECT_TRUE(timing.Pauses().empty());
}

// ---------------------------------------------------------- Raw telegram

Bytes RawTelegram(int announced, int present)
{
    Bytes b(static_cast<std::size_t>(present));
    // The pattern makes neighbouring bytes differ, so a lost or misplaced piece shows up in a
    // comparison.
    for (int i = 0; i < present; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<BYTE>(i * 7 + 3);
    // The first two bytes hold the announced length, low byte first: 3000 is 0x0BB8, stored as B8
    // 0B. It may differ from the bytes present, which gives truncated telegrams.
    if (present >= 2) {
        b[0] = static_cast<BYTE>(announced & 0xFF);
        b[1] = static_cast<BYTE>(announced >> 8);
    }
    return b;
}

TEST(RawReceive, LongerThanTheBufferIsDeliveredWhole)
{
    ShortTiming timing(10000);
    ScriptedByteStream line;
    // Three preamble bytes, although Transmit writes four: the first has already been taken from
    // the line as the start byte when Receive runs.
    line.Feed({0xF9, 0xF9, 0xF9});
    const Bytes raw = RawTelegram(3000, 3000);
    // Cuts the 3000 bytes into four chunks of 700 and one of 200, so the telegram has to be put
    // together from several reads.
    for (std::size_t at = 0; at < raw.size(); at += 700)
        line.Feed(Bytes(raw.begin() + static_cast<std::ptrdiff_t>(at),
                        raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), at + 700))));
    CRawDataTransmitTelegram tg(2048);
    EXPECT_TRUE(tg.Receive(line));
    EXPECT_EQ(tg.GetLength(), 3000);
    EXPECT_EQ(tg.m_nCapacity, 3008);
    // The buffer has to grow beyond its initial 2048 bytes during reception, and the bytes read
    // before that must survive the move.
    EXPECT_EQ(BytesOf(tg), raw);
    EXPECT_EQ(line.Sent(), std::vector<Bytes>{kAck});
    EXPECT_EQ(timing.Pauses(), (std::vector<DWORD>{100, 10}));
}

struct RawRefusalCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::size_t leftUnread;
};

void PrintTo(const RawRefusalCase& c, std::ostream* os) { *os << c.name; }

class RawRefusal : public testing::TestWithParam<RawRefusalCase> {};

TEST_P(RawRefusal, AnsweredWithRefusalNotDelivered)
{
    // The short deadline ends the cases in which the line falls silent before the telegram is
    // complete.
    ShortTiming timing(50);
    ScriptedByteStream line;
    for (const auto& c : GetParam().chunks)
        line.Feed(c);
    CRawDataTransmitTelegram tg(2048);
    EXPECT_FALSE(tg.Receive(line));
    EXPECT_EQ(line.Sent(), std::vector<Bytes>{kRefusal});
    EXPECT_EQ(line.UnreadBytes(), GetParam().leftUnread);
    EXPECT_EQ(tg.m_nCapacity, 2048);
}

// The unread counts show where reading stopped. A wrong preamble leaves all 40 telegram bytes; an
// announced length of 5 is rejected after nine of 12 bytes, leaving 3.
INSTANTIATE_TEST_SUITE_P(
    Raw, RawRefusal,
    testing::Values(
        // Nothing more is read after a wrong preamble.
        RawRefusalCase{"WrongPreamble", {{0xF9, 0xF9, 0xFE}, RawTelegram(40, 40)}, 40},
        RawRefusalCase{"StopsAfter20Of40", {{0xF9, 0xF9, 0xF9}, RawTelegram(40, 20)}, 0},
        RawRefusalCase{"SilentAfterPreamble", {{0xF9, 0xF9, 0xF9}}, 0},
        // Shorter than the nine bytes already read: no allocation, no further read.
        RawRefusalCase{"LengthBelowNine", {{0xF9, 0xF9, 0xF9}, RawTelegram(5, 12)}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawTransmit, PreambleThenBytesUntilAcknowledged)
{
    ShortTiming timing;
    {
        // Starts from the timing already in force, so the recording sleep stays and only the wait
        // is lengthened. ShortTiming saved the earlier timing before this, so its destructor still
        // restores the right one.
        ByteStreamTiming t = GetByteStreamTiming();
        t.rawAckWait = 10000;   // the peer answers; its answer ends the wait
        SetByteStreamTiming(t);
    }
    ScriptedByteStream line;
    line.m_bOpen = TRUE;
    CRawDataTransmitTelegram tg(64);
    const Bytes raw = RawTelegram(12, 12);
    tg.PutBytes(0, raw.data(), 12, false);
    BOOL notAcknowledged = TRUE;
    bool ok = false;
    {
        // Answers once both writes of the first attempt are in.
        std::thread peer([&] {
            // An attempt makes two writes, preamble and telegram. Answering after the first would
            // acknowledge a telegram not yet sent.
            if (!line.WaitForWritesAbove(1))
                return;
            line.Feed(AfterStartByte(kAckFrame));
            CQMXStyleTelegram ack;
            ack.Receive(line);
        });
        ok = tg.Transmit(line, notAcknowledged);
        // The thread must be joined before its object is destroyed, or the program would
        // terminate.
        peer.join();
    }
    EXPECT_TRUE(ok);
    EXPECT_FALSE(notAcknowledged);
    EXPECT_EQ(line.Writes(), (std::vector<Bytes>{{0xF9, 0xF9, 0xF9, 0xF9}, raw}));
    EXPECT_TRUE(timing.Pauses().empty());   // no pause after success
}

// The old signal ends the first wait at once, but no acknowledging result comes with it, so that
// attempt is spent. The following attempts meet only silence and the transfer fails.
TEST(RawTransmit, LeftOverSignalUsesUpAnAttemptThenSilenceFails)
{
    ShortTiming timing(20);
    ScriptedByteStream line;
    line.m_bOpen = TRUE;
    line.m_evAck.SetEvent();   // the raw transmit does not reset the event
    CRawDataTransmitTelegram tg(64);
    const Bytes raw = RawTelegram(10, 10);
    tg.PutBytes(0, raw.data(), 10, false);
    BOOL notAcknowledged = FALSE;
    EXPECT_FALSE(tg.Transmit(line, notAcknowledged));
    EXPECT_TRUE(notAcknowledged);
    // Three attempts with two writes each, the preamble and the telegram bytes.
    EXPECT_EQ(line.Writes().size(), 6u);
}

} // namespace
