// Client sockets with their connection threads on real loopback connections, with a
// fake owner that behaves towards them as the TCP/IP link does.
#include "socket_fixtures.h"

#include "comm/link_telegrams.h"
#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/loop/message_queue.h"
#include "platform/loop/win_thread.h"
#include "socket/client_socket.h"
#include "socket/connect_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Every test ends its connections; TearDown checks that their threads are gone
// before the owners (members) are destroyed.
class ClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override { m_runningBefore = CWinThread::GetRunningCount(); }
    void TearDown() override { EXPECT_TRUE(CWinThread::WaitForRunningCount(m_runningBefore, 20000)); }

    // A connected, listed, not yet activated pair: client (owner) and server (peerOwner).
    template <class ClientType = CClientSocket>
    std::pair<ClientType*, CClientSocket*> MakePair(int clientSuppress = 0)
    {
        auto* client = new ClientType(&owner, clientSuppress);
        auto* server = new CClientSocket(&peerOwner, 0);
        if (!ConnectPair(*client, *server)) {
            delete client;
            delete server;
            ADD_FAILURE() << "no loopback pair";
            return {nullptr, nullptr};
        }
        owner.Adopt(client);
        peerOwner.Adopt(server);
        return {client, server};
    }

    // A socket accepted from a plain peer whose descriptor lands in *peer.
    CClientSocket* AcceptFromPlainPeer(int* peer, int suppress = 0)
    {
        CSocket listener;
        std::string address;
        UINT port = 0;
        if (!listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1") || !listener.Listen(5) ||
            !listener.GetSockName(address, port))
            return nullptr;
        *peer = ConnectLoopback(port);
        auto* socket = new CClientSocket(&owner, suppress);
        if (*peer < 0 || !listener.Accept(*socket)) {
            delete socket;
            return nullptr;
        }
        owner.Adopt(socket);
        return socket;
    }

    // client connected to listener (with a 4 KiB send buffer for a slow peer), listed
    // and activated; returns the peer's descriptor, or -1 after a failure.
    int ConnectToListener(CClientSocket* client, LoopbackListener& listener, bool slowPeer)
    {
        int small = 4096;
        if (!client->Create() || (slowPeer && !client->SetSockOpt(SO_SNDBUF, &small, sizeof small)) ||
            !client->Connect("127.0.0.1", listener.Port())) {
            delete client;
            ADD_FAILURE() << "no connection to the listener";
            return -1;
        }
        const int peer = listener.Accept();
        owner.Adopt(client);
        client->Activate(FALSE);
        return peer;
    }

    FakeOwner owner;      // owner of the client side
    FakeOwner peerOwner;  // owner of the server side
    std::size_t m_runningBefore = 0;
};

std::vector<BYTE> Payload(const ArrivedRecord& record)
{
    return record.telegram.size() > 6 ? std::vector<BYTE>(record.telegram.begin() + 6, record.telegram.end())
                                      : std::vector<BYTE>{};
}

TEST_F(ClientSocketTest, RecordsSentFromSeveralThreadsArriveInOrderWholeAndOnce)
{
    // Named variables, not a structured binding: the producers' lambdas capture client,
    // which clang before 16 does not allow for a binding.
    const auto sockets = MakePair<RecordingClientSocket>();
    RecordingClientSocket* const client = sockets.first;
    CClientSocket* const server = sockets.second;
    ASSERT_TRUE(client);
    auto log = client->log;
    server->Activate(FALSE);
    client->Activate(FALSE);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto record = MakeCmdRecord({static_cast<BYTE>(t), static_cast<BYTE>(i & 0xFF),
                                             static_cast<BYTE>(i >> 8)});
                EXPECT_TRUE(owner.Send(client, *record));
            }
        });
    }
    for (auto& p : producers)
        p.join();
    ASSERT_TRUE(peerOwner.WaitForRecords(kThreads * kPerThread, 20000));

    std::map<int, std::vector<int>> sequences;
    for (const ArrivedRecord& r : peerOwner.Records()) {
        auto p = Payload(r);
        ASSERT_EQ(p.size(), 3u);
        sequences[p[0]].push_back(p[1] | (p[2] << 8));
    }
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> expected(kPerThread);
        for (int i = 0; i < kPerThread; ++i)
            expected[i] = i;
        EXPECT_EQ(sequences[t], expected) << "producer " << t;
    }
    // Records the senders could not write themselves went through the connection
    // thread, which flushes what it took at once: never more than all the bytes, and
    // each of its sends ends with a whole record (it begins with the rest of one a
    // sender began).
    const int recordSize = static_cast<int>(RecordBytes(*MakeCmdRecord({0, 0, 0})).size());
    {
        std::lock_guard lock(log->mutex);
        long long total = 0;
        for (const auto& call : log->sends) {
            EXPECT_EQ(call.result, call.length);
            total += call.length;
        }
        EXPECT_LE(total, static_cast<long long>(kThreads) * kPerThread * recordSize);
    }
    EXPECT_TRUE(owner.Close(client));
    // The server side may already have ended itself on the client's end of stream.
    EXPECT_TRUE(peerOwner.Close(server) || peerOwner.WaitForCloses(1));
}

TEST_F(ClientSocketTest, PeerThatStopsReadingMakesTheWriteFailAfterTheTimeoutAndEndsTheConnectionOnce)
{
    LoopbackListener listener(4096);
    auto* client = new RecordingClientSocket(&owner, 0);
    auto log = client->log;
    ASSERT_TRUE(client->Create());
    int small = 4096;
    ASSERT_TRUE(client->SetSockOpt(SO_SNDBUF, &small, sizeof small));
    client->SetTimeout(300);
    ASSERT_TRUE(client->Connect("127.0.0.1", listener.Port()));
    const int peer = listener.Accept();  // never reads
    ASSERT_GE(peer, 0);
    owner.Adopt(client);
    client->Activate(FALSE);

    std::vector<BYTE> big(200, 0x55);
    auto record = MakeIfeRecord(big);
    int queued = 0;
    while (queued < 3000 && owner.Send(client, *record))
        ++queued;
    ASSERT_TRUE(owner.WaitForCloses(1, 30000));
    ASSERT_TRUE(CWinThread::WaitForRunningCount(m_runningBefore, 20000));

    const auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].connection, client);
    EXPECT_EQ(closes[0].reason, CLOSE_THREAD_ENDED);
    EXPECT_EQ(closes[0].error, 0u);
    EXPECT_EQ(closes[0].sendNotice, FALSE);
    std::lock_guard lock(log->mutex);
    ASSERT_EQ(log->chunkFailures.size(), 1u);  // no second attempt
    EXPECT_EQ(log->chunkFailures[0].error, WSAECONNABORTED);
    EXPECT_GT(log->chunkFailures[0].waitedMs, 300u);
    CloseFd(peer);
}

// Reads from fd until it has at least count bytes (true) or the time is up.
bool ReadAtLeast(int fd, std::vector<BYTE>& bytes, std::size_t count, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    BYTE buffer[65536];
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return true;
}

// A record of 208 bytes with a 16-bit sequence number behind the code byte 0x55.
std::unique_ptr<CTcpIpTelegram> SequencedRecord(int n)
{
    std::vector<BYTE> payload(202, 0x33);
    payload[0] = 0x55;
    payload[1] = static_cast<BYTE>(n & 0xFF);
    payload[2] = static_cast<BYTE>(n >> 8);
    return MakeIfeRecord(payload);
}

// The sequence numbers of the whole records at the front of bytes.
std::vector<int> Sequences(const std::vector<BYTE>& bytes)
{
    const std::size_t size = RecordBytes(*SequencedRecord(0)).size();
    std::vector<int> found;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
        const BYTE* tg = bytes.data() + at + 14;  // record head, start byte, length
        found.push_back(tg[6] == 0x55 ? tg[7] | (tg[8] << 8) : -1);
    }
    return found;
}

// The sender writes records itself while the connection takes them; once it takes no
// more, the rest of one record and every later record wait for the connection
// thread. Read at last, the stream holds every record once, whole and in order: no
// record a sender wrote itself overtook one that was queued before it.
TEST_F(ClientSocketTest, ARecordTheSenderWritesItselfNeverOvertakesOneQueuedBeforeIt)
{
    LoopbackListener listener(kLateReaderReceiveBuffer);
    auto* client = new RecordingClientSocket(&owner, 0);
    auto log = client->log;
    ASSERT_TRUE(client->Create());
    int small = 4096;
    ASSERT_TRUE(client->SetSockOpt(SO_SNDBUF, &small, sizeof small));
    ASSERT_TRUE(client->Connect("127.0.0.1", listener.Port()));
    const int peer = listener.Accept();  // reads only at the end
    ASSERT_GE(peer, 0);
    owner.Adopt(client);
    client->Activate(FALSE);

    constexpr int kRecords = 3000;
    for (int i = 0; i < kRecords; ++i)
        ASSERT_TRUE(owner.Send(client, *SequencedRecord(i)));
    {
        std::lock_guard lock(log->mutex);
        EXPECT_GT(client->QueuedBytes() + log->sends.size(), 0u);  // not everything went directly
    }
    std::vector<BYTE> got;
    const std::size_t size = RecordBytes(*SequencedRecord(0)).size();
    ASSERT_TRUE(ReadAtLeast(peer, got, kRecords * size, 20000));
    const std::vector<int> sequences = Sequences(got);
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i)
        ASSERT_EQ(sequences[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(owner.Close(client));
    CloseFd(peer);
}

// Held records: nothing reaches the wire until a record sent without hold or a
// flush takes them along, and whatever path each record takes (held, direct, queued
// behind a peer that reads slowly), the peer gets every one once and in order.
struct HeldCase {
    const char* name;
    int records;
    int holdEvery;   // record i is held when i % holdEvery != 0 (1: all held)
    bool slowPeer;   // small buffers and a peer that reads only at the end
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldRecordsTest : public ClientSocketTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldRecordsTest, ArriveOnceInOrderAndOnlyWithTheNextUnheldSendOrFlush)
{
    const HeldCase& c = GetParam();
    LoopbackListener listener(c.slowPeer ? kLateReaderReceiveBuffer : 0);
    auto* client = new CClientSocket(&owner, 0);
    const int peer = ConnectToListener(client, listener, c.slowPeer);
    ASSERT_GE(peer, 0);

    auto send = [&](int i, bool hold) {
        bool sent = false;
        owner.WithSocket(client, [&](CClientSocket* s) { sent = s->SendRecord(*SequencedRecord(i), hold); });
        return sent;
    };
    // The first records are all held: the peer has nothing yet.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(send(i, true));
    BYTE probe = 0;
    EXPECT_EQ(recv(peer, &probe, 1, MSG_DONTWAIT), -1);
    for (int i = 3; i < c.records; ++i)
        ASSERT_TRUE(send(i, c.holdEvery == 1 || i % c.holdEvery != 0));
    owner.WithSocket(client, [](CClientSocket* s) { s->FlushHeld(); });

    std::vector<BYTE> got;
    const std::size_t size = RecordBytes(*SequencedRecord(0)).size();
    ASSERT_TRUE(ReadAtLeast(peer, got, static_cast<std::size_t>(c.records) * size, 20000));
    const std::vector<int> sequences = Sequences(got);
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(c.records));
    for (int i = 0; i < c.records; ++i)
        ASSERT_EQ(sequences[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(owner.Close(client));
    CloseFd(peer);
}

INSTANTIATE_TEST_SUITE_P(Paths, HeldRecordsTest,
                         ::testing::Values(HeldCase{"AllHeldThenFlushed", 10, 1, false},
                                           HeldCase{"HeldAndDirectMixed", 200, 3, false},
                                           HeldCase{"HeldBehindAQueueForASlowPeer", 3000, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records sent in one turn of the sender's message loop: the first goes out at once,
// the others (fewer than 64 KiB of them here; beyond that the sender sends what has
// gathered itself) through the connection thread in sends that carry them together; sent
// one per turn, or from a thread without a loop, each goes out by itself. Whatever the
// path (a peer that reads only at the end, so that the thread's writes are partial; a
// close right after the burst), the peer gets every record once, whole and in order.
struct TurnCase {
    const char* name;
    int records;
    bool oneTurn;    // all sent in one turn; otherwise one per turn
    bool loopless;   // sent from a thread that has no message loop
    bool slowPeer;   // small buffers and a peer that reads only at the end
    bool closeAfter; // closed right after the last send as a local close does (FinishThread)
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class TurnBatchTest : public ClientSocketTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnBatchTest, ArriveOnceInOrderAndTogetherOnlyWithinOneTurn)
{
    const TurnCase& c = GetParam();
    LoopbackListener listener(c.slowPeer ? kLateReaderReceiveBuffer : 0);
    auto* client = new RecordingClientSocket(&owner, 0);
    auto log = client->log;
    const int peer = ConnectToListener(client, listener, c.slowPeer);
    ASSERT_GE(peer, 0);

    auto sendAll = [&] {
        for (int i = 0; i < c.records; ++i) {
            EXPECT_TRUE(owner.Send(client, *SequencedRecord(i)));
            if (!c.oneTurn)
                CMessageQueue::Current().DispatchPending();
        }
    };
    if (c.loopless) {
        std::thread(sendAll).join();
    } else {
        CMessageQueue::Current();  // this thread has a loop
        sendAll();
    }
    if (c.closeAfter) {
        EXPECT_TRUE(owner.WithSocket(client, [](CClientSocket* s) { s->FinishThread(); }));
    }

    std::vector<BYTE> got;
    const std::size_t size = RecordBytes(*SequencedRecord(0)).size();
    ASSERT_TRUE(ReadAtLeast(peer, got, static_cast<std::size_t>(c.records) * size, 20000));
    const std::vector<int> sequences = Sequences(got);
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(c.records));
    for (int i = 0; i < c.records; ++i)
        ASSERT_EQ(sequences[static_cast<std::size_t>(i)], i);
    if (!c.slowPeer) {
        // The connection thread's sends (the senders' own are not logged): whole records.
        // The thread notes a send once it has returned, which may be after the peer has
        // read its bytes: wait for the note, with a deadline.
        const long long expected =
            c.oneTurn && !c.loopless ? static_cast<long long>(c.records - 1) * static_cast<long long>(size) : 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        long long threadBytes = 0;
        for (;;) {
            {
                std::lock_guard lock(log->mutex);
                threadBytes = 0;
                for (const auto& call : log->sends)
                    threadBytes += call.length;
                if (threadBytes >= expected || std::chrono::steady_clock::now() >= deadline) {
                    for (const auto& call : log->sends) {
                        EXPECT_EQ(call.result, call.length);
                        EXPECT_EQ(call.length % static_cast<int>(size), 0);
                    }
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(threadBytes, expected) << "all but the first of one turn through the thread, else none";
    }
    if (c.closeAfter) {
        // Then the end of the stream, and the thread's end reported to the owner.
        pollfd end{peer, POLLIN, 0};
        BYTE more = 0;
        ASSERT_EQ(poll(&end, 1, 10000), 1);
        EXPECT_EQ(read(peer, &more, 1), 0);
        EXPECT_TRUE(owner.WaitForCloses(1));
    } else {
        EXPECT_TRUE(owner.Close(client));
    }
    CloseFd(peer);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnBatchTest,
                         ::testing::Values(TurnCase{"BurstInOneTurn", 250, true, false, false, false},
                                           TurnCase{"OnePerTurn", 50, false, false, false, false},
                                           TurnCase{"FromAThreadWithoutALoop", 50, true, true, false, false},
                                           TurnCase{"BurstToAPeerThatReadsLate", 3000, true, false, true, false},
                                           TurnCase{"BurstThenClose", 250, true, false, false, true},
                                           TurnCase{"BurstToASlowPeerThenClose", 3000, true, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop from another thread while the sender keeps writing records itself: the
// sender gets FALSE from then on, the peer has received a gapless run of whole
// records from the first on (at most the last one cut short), and the end is
// reported once.
TEST_F(ClientSocketTest, AStopDuringTheSendersOwnWritesEndsTheConnectionOnce)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    socket->Activate(FALSE);
    std::atomic<int> accepted{0};
    std::thread sender([&] {
        for (int i = 0; i < 20000; ++i) {
            if (!owner.Send(socket, *SequencedRecord(i)))
                return;
            accepted = i + 1;
        }
    });
    while (accepted.load() < 200)
        std::this_thread::yield();
    // As the owner's close handler does, from this thread (under the owner's lock, so
    // the socket cannot go meanwhile).
    owner.WithSocket(socket, [](CClientSocket* s) { s->StopThread(); });
    sender.join();
    const std::vector<BYTE> got = ReadUntilClosed(peer);
    const std::vector<int> sequences = Sequences(got);
    ASSERT_GE(sequences.size(), 1u);
    ASSERT_LE(sequences.size(), static_cast<std::size_t>(accepted.load()));
    for (std::size_t i = 0; i < sequences.size(); ++i)
        ASSERT_EQ(sequences[i], static_cast<int>(i));
    ASSERT_TRUE(owner.WaitForCloses(1));
    ASSERT_TRUE(CWinThread::WaitForRunningCount(m_runningBefore, 20000));
    EXPECT_EQ(owner.Closes().size(), 1u);
    EXPECT_EQ(owner.Closes()[0].reason, CLOSE_THREAD_ENDED);
    CloseFd(peer);
}

// A sender that outruns a peer which has stopped reading: the queue never holds more
// than its bound; the record that would overrun it ends the connection as a failed
// write does, reported once (reason 0), and later sends are refused. No send waits.
TEST_F(ClientSocketTest, ASenderOutrunningAPeerThatStoppedReadingEndsTheConnectionOnceAtTheBound)
{
    LoopbackListener listener(4096);
    auto* client = new CClientSocket(&owner, 0);
    ASSERT_TRUE(client->Create());
    int small = 4096;
    ASSERT_TRUE(client->SetSockOpt(SO_SNDBUF, &small, sizeof small));
    client->SetTimeout(300);
    constexpr std::size_t kBound = 64 * 1024;
    client->m_nMaxQueuedBytes = kBound;
    ASSERT_TRUE(client->Connect("127.0.0.1", listener.Port()));
    const int peer = listener.Accept();  // never reads
    ASSERT_GE(peer, 0);
    owner.Adopt(client);
    client->Activate(FALSE);

    std::size_t most = 0;
    int sent = 0;
    for (; sent < 100000; ++sent) {
        std::size_t queued = 0;
        const BOOL ok = owner.WithSocket(client, [&](CClientSocket* s) { queued = s->QueuedBytes(); }) &&
                        owner.Send(client, *SequencedRecord(sent & 0xFFFF));
        most = std::max(most, queued);
        if (!ok)
            break;
    }
    EXPECT_LT(sent, 100000);
    EXPECT_LE(most, kBound);
    ASSERT_TRUE(owner.WaitForCloses(1, 30000));
    ASSERT_TRUE(CWinThread::WaitForRunningCount(m_runningBefore, 20000));
    const auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].reason, CLOSE_THREAD_ENDED);
    EXPECT_EQ(closes[0].error, 0u);
    CloseFd(peer);
}

TEST_F(ClientSocketTest, CloseAtStartWritesNothingAndStillReportsOnce)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer, 1);
    ASSERT_TRUE(socket);
    socket->Activate(TRUE);
    auto record = MakeCmdRecord({1, 2, 3});
    for (int i = 0; i < 20; ++i)
        owner.Send(socket, *record);  // whatever gets queued is never written
    EXPECT_TRUE(ReadUntilClosed(peer).empty());
    ASSERT_TRUE(owner.WaitForCloses(1));
    ASSERT_TRUE(CWinThread::WaitForRunningCount(m_runningBefore, 20000));
    const auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].connection, socket);
    EXPECT_EQ(closes[0].reason, CLOSE_THREAD_ENDED);
    EXPECT_EQ(closes[0].error, 0u);
    CloseFd(peer);
}

// Bytes left in the output stream: AbortOutput drops them, a flush would send them.
class AbortOutputTest : public ClientSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AbortOutputTest, BufferedBytesAreDroppedOnlyByAbortOutput)
{
    const bool abort = GetParam();
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    std::atomic<bool> streamGone{false};
    owner.beforeReceive = [&](CClientSocket* s) {
        s->m_pArchiveOut->Write("0123456789", 10);
        if (abort) {
            s->AbortOutput();
        } else {
            s->m_pArchiveOut->Flush();
            s->StopThread();
        }
        streamGone = s->m_pArchiveOut == nullptr;
        return true;
    };
    socket->Activate(FALSE);
    ASSERT_EQ(write(peer, "?", 1), 1);  // makes the socket's thread run the hook
    const std::vector<BYTE> got = ReadUntilClosed(peer);
    EXPECT_EQ(got.size(), abort ? 0u : 10u);
    EXPECT_EQ(streamGone.load(), abort);
    ASSERT_TRUE(owner.WaitForCloses(1));
    EXPECT_EQ(owner.Closes()[0].reason, CLOSE_THREAD_ENDED);
    CloseFd(peer);
}

INSTANTIATE_TEST_SUITE_P(AbortOrFlush, AbortOutputTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Abort" : "Flush"; });

TEST_F(ClientSocketTest, AbortOutputFromAnotherThreadEndsTheConnectionWithoutWriting)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    socket->Activate(FALSE);
    ASSERT_TRUE(owner.WithSocket(socket, [](CClientSocket* s) { s->AbortOutput(); }));
    auto record = MakeCmdRecord({7});
    EXPECT_FALSE(owner.Send(socket, *record));
    EXPECT_TRUE(ReadUntilClosed(peer).empty());
    ASSERT_TRUE(owner.WaitForCloses(1));
    EXPECT_EQ(owner.Closes()[0].reason, CLOSE_THREAD_ENDED);
    CloseFd(peer);
}

TEST_F(ClientSocketTest, SendRecordAfterStopThreadReturnsFalse)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    socket->Activate(FALSE);
    auto record = MakeCmdRecord({7});
    BOOL before = FALSE, after = TRUE;
    ASSERT_TRUE(owner.WithSocket(socket, [&](CClientSocket* s) {
        before = s->SendRecord(*record);
        s->StopThread();
        after = s->SendRecord(*record);
    }));
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
    ASSERT_TRUE(owner.WaitForCloses(1));
    CloseFd(peer);
}

struct SuppressionCase {
    const char* name;
    int suppress;
    std::function<std::unique_ptr<CTcpIpTelegram>()> make;
    bool written;
};

void PrintTo(const SuppressionCase& c, std::ostream* os) { *os << c.name; }

class LevelMeterSuppressionTest : public ClientSocketTest,
                                  public ::testing::WithParamInterface<SuppressionCase> {};

TEST_P(LevelMeterSuppressionTest, OnlyLevelMeterTelegramsAreHeldBackWhileSuppressed)
{
    const SuppressionCase& c = GetParam();
    auto [client, server] = MakePair(c.suppress);
    ASSERT_TRUE(client);
    server->Activate(FALSE);
    client->Activate(FALSE);
    auto record = c.make();
    auto marker = MakeCmdRecord({99, 99});
    EXPECT_TRUE(owner.Send(client, *record));  // reported as sent either way
    EXPECT_TRUE(owner.Send(client, *marker));
    const std::size_t expected = c.written ? 2 : 1;
    ASSERT_TRUE(peerOwner.WaitForRecords(expected));
    const auto records = peerOwner.Records();
    ASSERT_EQ(records.size(), expected);
    EXPECT_EQ(Payload(records.back()), (std::vector<BYTE>{99, 99}));
    if (c.written) {
        EXPECT_EQ(records[0].telegram.size(), record->m_pTelegram ? static_cast<std::size_t>(record->m_pTelegram->GetLength()) : 0u);
    }
    EXPECT_TRUE(owner.Close(client));
    // The server side may already have ended itself on the client's end of stream.
    EXPECT_TRUE(peerOwner.Close(server) || peerOwner.WaitForCloses(1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelMeterSuppressionTest,
    ::testing::Values(
        SuppressionCase{"LevelMeterSuppressed", 1, [] { return MakeIfeRecord({0xA1, 1, 2, 3}); }, false},
        SuppressionCase{"LevelMeterNotSuppressed", 0, [] { return MakeIfeRecord({0xA1, 1, 2, 3}); }, true},
        SuppressionCase{"OtherIfeTelegram", 1, [] { return MakeIfeRecord({0xA2, 1}); }, true},
        SuppressionCase{"CommandWithA1", 1, [] { return MakeCmdRecord({0xA1, 1}); }, true},
        SuppressionCase{"RecordWithoutTelegram", 1, [] { return MakeEmptyRecord(RECORD_ORDINARY, 0); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientSocketTest, SuppressionFollowsTheSwitchAtRunTime)
{
    auto [client, server] = MakePair();
    ASSERT_TRUE(client);
    server->Activate(FALSE);
    client->Activate(FALSE);
    auto meter = MakeIfeRecord({0xA1, 5});
    client->m_bSuppressLevelMeters = 1;
    EXPECT_TRUE(owner.Send(client, *meter));
    client->m_bSuppressLevelMeters = 0;
    EXPECT_TRUE(owner.Send(client, *meter));
    ASSERT_TRUE(peerOwner.WaitForRecords(1));
    EXPECT_FALSE(peerOwner.WaitForRecords(2, 300));
    EXPECT_TRUE(owner.Close(client));
    // The server side may already have noticed the end of the stream and ended itself.
    EXPECT_TRUE(peerOwner.Close(server) || peerOwner.WaitForCloses(1));
}

// Checked by LeakSanitizer in the address-sanitizer build.
TEST_F(ClientSocketTest, DestroyingASocketFreesItsQueuedRecords)
{
    auto* socket = new CClientSocket(&owner, 0);
    socket->m_bActive = true;  // accepts records; no thread to write them
    for (int i = 0; i < 10; ++i)
        socket->QueueRecord(MakeIfeRecord({static_cast<BYTE>(i)}).release());
    CTcpIpTelegram* first = nullptr;
    ASSERT_TRUE(socket->GetNextRecord(&first));
    ASSERT_TRUE(first && first->m_pTelegram);
    EXPECT_EQ(first->m_pTelegram->GetByteAt(6), 0);  // first in, first out
    delete first;
    delete socket;
    EXPECT_EQ(owner.CloseCount(), 0u);
}

TEST_F(ClientSocketTest, QueueRecordOnAnInactiveSocketDestroysTheRecord)
{
    CClientSocket socket(&owner, 0);
    socket.QueueRecord(MakeCmdRecord({1}).release());
    CTcpIpTelegram* record = nullptr;
    EXPECT_FALSE(socket.GetNextRecord(&record));
    EXPECT_EQ(record, nullptr);
}

struct BrokenInputCase {
    const char* name;
    std::vector<BYTE> bytes;  // sent by the peer, which then closes
};

void PrintTo(const BrokenInputCase& c, std::ostream* os) { *os << c.name; }

class BrokenInputTest : public ClientSocketTest, public ::testing::WithParamInterface<BrokenInputCase> {};

// The owner lets archive exceptions escape; the socket ends the connection through
// the owner with the receive-failure reason, once, and its thread ends.
TEST_P(BrokenInputTest, ReadFailureThatEscapesTheOwnerEndsTheConnectionOnce)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    socket->Activate(FALSE);
    const auto& bytes = GetParam().bytes;
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(owner.WaitForCloses(1));
    ASSERT_TRUE(CWinThread::WaitForRunningCount(m_runningBefore, 20000));
    const auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].connection, socket);
    EXPECT_EQ(closes[0].reason, CLOSE_RECEIVE_FAILED);
    EXPECT_EQ(closes[0].error, 0u);
    CloseFd(peer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenInputTest,
    ::testing::Values(BrokenInputCase{"UnknownStartByte", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0x00, 1, 2, 3}},
                      BrokenInputCase{"RecordCutShort", {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 8, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientSocketTest, CloseNoticeFromThePeerIsReadAndTheOwnerIsNotCalledAgainAtTheThreadsEnd)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    socket->Activate(FALSE);
    // An ordinary record and a close notice in one write: one read notification.
    std::vector<BYTE> bytes = RecordBytes(*MakeCmdRecord({1, 2}));
    const std::vector<BYTE> notice = RecordBytes(*MakeEmptyRecord(RECORD_CLOSE_NOTICE, CLOSE_LOCAL));
    bytes.insert(bytes.end(), notice.begin(), notice.end());
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(owner.WaitForRecords(2));
    EXPECT_TRUE(ReadUntilClosed(peer).empty());  // the thread ended and closed
    ASSERT_TRUE(CWinThread::WaitForRunningCount(m_runningBefore, 20000));
    const auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);  // the owner let go first: the thread only closed
    EXPECT_EQ(closes[0].reason, CLOSE_LOCAL);
    CloseFd(peer);
}

TEST_F(ClientSocketTest, WakeUpWithAnEmptyQueueChangesNothing)
{
    auto [client, server] = MakePair();
    ASSERT_TRUE(client);
    server->Activate(FALSE);
    client->Activate(FALSE);
    ASSERT_TRUE(owner.WithSocket(client, [](CClientSocket* s) {
        CSingleLock lock(s->m_csLink);
        ASSERT_TRUE(s->m_pThread);
        s->m_pThread->PostThreadMessage(WM_SENDQUEUE, 0, 0);
    }));
    auto record = MakeCmdRecord({4, 5});
    EXPECT_TRUE(owner.Send(client, *record));
    ASSERT_TRUE(peerOwner.WaitForRecords(1));
    EXPECT_EQ(owner.CloseCount(), 0u);
    EXPECT_TRUE(owner.Close(client));
    // The server side may already have ended itself on the client's end of stream.
    EXPECT_TRUE(peerOwner.Close(server) || peerOwner.WaitForCloses(1));
}

TEST_F(ClientSocketTest, CloseOnAnInactiveSocketClosesAtOnce)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    socket->Close();
    EXPECT_EQ(socket->m_hSocket, INVALID_SOCKET);
    EXPECT_TRUE(ReadUntilClosed(peer).empty());
    delete socket;  // never activated: the owner destroys it
    CloseFd(peer);
}

TEST_F(ClientSocketTest, CloseOnAnActiveSocketLeavesTheClosingToItsThread)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    socket->Activate(FALSE);
    ASSERT_TRUE(owner.WithSocket(socket, [](CClientSocket* s) { s->Close(); }));
    EXPECT_TRUE(ReadUntilClosed(peer).empty());
    ASSERT_TRUE(owner.WaitForCloses(1));
    EXPECT_EQ(owner.Closes()[0].reason, CLOSE_THREAD_ENDED);
    CloseFd(peer);
}

// Without a thread the socket refuses records and still ends as a thread would have:
// one report to the owner at the activating thread's next loop turn, then it is gone.
TEST_F(ClientSocketTest, SocketWhoseThreadCannotStartEndsAtTheNextLoopTurn)
{
    int peer = -1;
    CClientSocket* socket = AcceptFromPlainPeer(&peer);
    ASSERT_TRUE(socket);
    CWinThread::FailNextCreates(1);
    socket->Activate(FALSE);
    auto record = MakeCmdRecord({1});
    EXPECT_FALSE(owner.Send(socket, *record));
    EXPECT_TRUE(PumpMessagesUntil([&] { return owner.CloseCount() == 1; }, 10000));
    const auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].reason, CLOSE_THREAD_ENDED);
    EXPECT_TRUE(ReadUntilClosed(peer).empty());  // destroyed: the connection is closed
    CloseFd(peer);
}

}  // namespace
