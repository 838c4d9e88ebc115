// The TCP/IP link in the client role against a peer server over loopback: the
// connected report and the hello, level-meter suppression, reopening, local address,
// closing, and a failed connect.
#include "tcpip_link_fixture.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "socket/timeout_socket.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tcpip_test {
namespace {

class ClientHostText : public TcpIpLinkTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ClientHostText, ConnectedReportWithTheHostTextComesFirstAndThePeerGetsTheHelloFirst)
{
    RecordListener server;
    ASSERT_TRUE(server.IsListening());
    WriteClientSettings(server.Port(), GetParam());
    ASSERT_TRUE(m_link.Open("TcpIp"));
    EXPECT_TRUE(m_link.m_bOpen);
    EXPECT_TRUE(m_link.IsConnected());

    std::unique_ptr<RecordPeer> peer = server.Accept(WAIT_MS);
    ASSERT_TRUE(peer);
    std::unique_ptr<CTcpIpTelegram> first = peer->Receive(WAIT_MS);
    ASSERT_TRUE(first && first->m_pTelegram);
    const CBasicTelegram& hello = *first->m_pTelegram;
    ASSERT_TRUE(IsLinkCommand(hello, CMD_LINK_HELLO));
    // The client's own address on this connection, as the peer sees it, and its name.
    EXPECT_EQ(CIPAdresse(hello.GetByteAt(7), hello.GetByteAt(8), hello.GetByteAt(9), hello.GetByteAt(10)),
              AddressOf(peer->RemoteAddress()));
    const std::string name = GetComputerName();
    ASSERT_EQ(hello.GetByteAt(11), name.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello.m_pData + 12), name.size()), name);

    ASSERT_TRUE(PeerSendsMarker(*peer, 1));
    const auto& received = m_consumer.Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(vexlo_test::AsConnectedReport(*received[0]), GetParam());  // unchanged, not resolved
    EXPECT_TRUE(IsMarker(*received[1], 1));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ClientHostText, ::testing::Values("127.0.0.1", "localhost"));

class LevelMeterSwitch : public TcpIpLinkTest, public ::testing::WithParamInterface<BYTE> {};

TEST_P(LevelMeterSwitch, NonZeroStopsLevelMetersToThePeerAndZeroResumesThem)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);

    // Records of one connection are read in order: once the marker is here, the
    // switch before it has been applied.
    peer->SendTelegram(*MakeLevelMeterSwitch(GetParam()));
    ASSERT_TRUE(PeerSendsMarker(*peer, 1));
    EXPECT_TRUE(m_link.Send(IfeTelegram(LEVEL_METER_CODE).get()));  // reported as sent
    EXPECT_TRUE(m_link.Send(IfeTelegram(0xA2).get()));              // another type-108 telegram
    EXPECT_TRUE(m_link.Send(Marker(2).get()));
    std::unique_ptr<CTcpIpTelegram> record = peer->Receive(WAIT_MS);
    ASSERT_TRUE(record && record->m_pTelegram);
    EXPECT_EQ(record->m_pTelegram->GetType(), TELEGRAM_TYPE_IFE);
    EXPECT_EQ(record->m_pTelegram->GetByteAt(6), 0xA2);
    EXPECT_TRUE(IsMarkerRecord(peer->Receive(WAIT_MS).get(), 2));

    peer->SendTelegram(*MakeLevelMeterSwitch(0));
    ASSERT_TRUE(PeerSendsMarker(*peer, 3));
    EXPECT_TRUE(m_link.Send(IfeTelegram(LEVEL_METER_CODE).get()));
    EXPECT_TRUE(m_link.Send(Marker(4).get()));
    record = peer->Receive(WAIT_MS);
    ASSERT_TRUE(record && record->m_pTelegram);
    EXPECT_TRUE(IsLevelMeterTelegram(*record->m_pTelegram));
    EXPECT_TRUE(IsMarkerRecord(peer->Receive(WAIT_MS).get(), 4));

    EXPECT_EQ(m_consumer.CountLinkCommand(CMD_LEVEL_METER_SWITCH), 0u);  // consumed by the link
}

INSTANTIATE_TEST_SUITE_P(Values, LevelMeterSwitch, ::testing::Values(BYTE{1}, BYTE{2}));

// This process's descriptor whose local address is `local` (-1: none).
int DescriptorBoundTo(const sockaddr_in& local)
{
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in name{};
        socklen_t len = sizeof name;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.sin_family == AF_INET &&
            name.sin_port == local.sin_port && name.sin_addr.s_addr == local.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

int TcpOption(int fd, int level, int option)
{
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, level, option, &value, &len);
    return value;
}

// The connection thread gives the descriptor the connection's options when it takes
// it over: a vanished server is noticed, and records are not held back.
TEST_F(TcpIpLinkTest, TheConnectionGetsItsTimeOutAndKeepAliveOptions)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    const int fd = DescriptorBoundTo(peer->RemoteAddress());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TcpOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (TcpOption(fd, IPPROTO_TCP, TCP_KEEPIDLE) != CTimeoutSocket::KEEPALIVE_IDLE_S &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(TcpOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), CTimeoutSocket::KEEPALIVE_IDLE_S);
    EXPECT_EQ(TcpOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), CTimeoutSocket::KEEPALIVE_INTERVAL_S);
    EXPECT_EQ(TcpOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(static_cast<DWORD>(TcpOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)), CTimeoutSocket::DEFAULT_USER_TIMEOUT);
}

TEST_F(TcpIpLinkTest, AnUnknownTelegramTypeIsDroppedAndReadingGoesOn)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    // Type 111 has no telegram class; both records travel in one segment.
    std::vector<BYTE> bytes = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 8, 0, 0, 0, 0, 0, 3, 0, 8, 111, 1, 2, 0, 0, 0, 0};
    const std::vector<BYTE> marker = RecordPeer::TelegramRecordBytes(*Marker(1));
    bytes.insert(bytes.end(), marker.begin(), marker.end());
    peer->SendBytes(bytes);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return HasMarker(1); }, WAIT_MS));
    EXPECT_EQ(m_consumer.Received().size(), 2u);  // the connected report and the marker
    EXPECT_TRUE(m_link.IsConnected());
    ASSERT_TRUE(PeerSendsMarker(*peer, 2));
}

TEST_F(TcpIpLinkTest, OpenOnAnOpenLinkClosesTheConnectionFirst)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> first = OpenClient(server);
    ASSERT_TRUE(first);
    std::unique_ptr<RecordPeer> second = OpenClient(server);
    ASSERT_TRUE(second);

    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    EXPECT_TRUE(first->ReceiveUntilClosed(WAIT_MS, &records));
    for (const auto& record : records)  // the notice, if the thread took it before it stopped
        EXPECT_TRUE(IsCloseNotice(*record) && record->m_byReason == CLOSE_LOCAL);

    m_consumer.Drain();
    const auto& received = m_consumer.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(vexlo_test::AsConnectedReport(*received[0]));
    auto closed = vexlo_test::AsClosedReport(*received[1]);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, CLOSE_LOCAL);
    EXPECT_EQ(closed->peer, LOOPBACK);
    EXPECT_EQ(closed->error, 0u);
    EXPECT_TRUE(vexlo_test::AsConnectedReport(*received[2]));
    EXPECT_TRUE(m_link.IsConnected());
    ASSERT_TRUE(PeerSendsMarker(*second, 1));
}

TEST_F(TcpIpLinkTest, ConnectWhileConnectedFailsAndLeavesTheConnectionAlone)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    EXPECT_FALSE(m_link.Connect("127.0.0.1", static_cast<int>(server.Port()), TRUE));
    EXPECT_FALSE(m_link.Connect("127.0.0.1", static_cast<int>(server.Port()), FALSE));
    EXPECT_TRUE(m_link.IsConnected());
    EXPECT_TRUE(m_link.Send(Marker(1).get()));
    EXPECT_TRUE(IsMarkerRecord(peer->Receive(WAIT_MS).get(), 1));
    m_consumer.Drain();
    EXPECT_EQ(m_consumer.ConnectedReports().size(), 1u);
    EXPECT_TRUE(m_consumer.ClosedReports().empty());
}

TEST_F(TcpIpLinkTest, LocalAddressIsThatOfTheCurrentConnectionAlsoAfterAReconnect)
{
    EXPECT_EQ(LocalAddressOf(m_link), CIPAdresse());
    RecordListener server;
    std::unique_ptr<RecordPeer> first = OpenClient(server);
    ASSERT_TRUE(first);
    EXPECT_EQ(LocalAddressOf(m_link), AddressOf(first->RemoteAddress()));

    first->SendCloseNotice(CLOSE_LOCAL);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ClosedReports().size() >= 2; }, WAIT_MS));
    EXPECT_FALSE(m_link.IsConnected());
    EXPECT_EQ(LocalAddressOf(m_link), CIPAdresse());  // no connection, no address
    EXPECT_TRUE(m_link.m_bListChanged);

    ASSERT_TRUE(m_link.m_bOpen);  // only the consumer clears it on a closed report
    ASSERT_TRUE(m_link.Reconnect());
    std::unique_ptr<RecordPeer> second = server.Accept(WAIT_MS);
    ASSERT_TRUE(second);
    EXPECT_EQ(LocalAddressOf(m_link), AddressOf(second->RemoteAddress()));
    EXPECT_EQ(LocalAddressOf(m_link), LOOPBACK);
}

TEST_F(TcpIpLinkTest, ReconnectNeedsAnOpenLink)
{
    RecordListener server;
    WriteClientSettings(server.Port());
    EXPECT_FALSE(m_link.Reconnect());
    EXPECT_FALSE(m_link.IsConnected());
}

TEST_F(TcpIpLinkTest, CloseWithAConnectionGivesOneClosedReportWithReasonThree)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(m_link.Close());
    EXPECT_FALSE(m_link.m_bOpen);
    EXPECT_FALSE(m_link.IsConnected());

    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    EXPECT_TRUE(peer->ReceiveUntilClosed(WAIT_MS, &records));
    ASSERT_LE(records.size(), 1u);
    if (!records.empty()) {  // written when the thread took it before it stopped
        EXPECT_TRUE(IsCloseNotice(*records[0]));
        EXPECT_EQ(records[0]->m_byReason, CLOSE_LOCAL);
        EXPECT_FALSE(records[0]->m_pTelegram);
    }

    ASSERT_TRUE(ConnectionThreadsEnded());
    m_consumer.Drain();
    const std::vector<ClosedReport> reports = m_consumer.ClosedReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reason, CLOSE_LOCAL);
    EXPECT_EQ(reports[0].peer, LOOPBACK);
    EXPECT_EQ(reports[0].error, 0u);
    EXPECT_FALSE(m_link.Send(Marker(1).get()));
}

// Held sends: the telegrams wait until the hold ends and then arrive in order; a
// close notice during the hold takes them along ahead of itself, never behind.
TEST_F(TcpIpLinkTest, HeldSendsArriveInOrderWhenReleasedAndAheadOfACloseNotice)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    {
        CSendBatch batch(&m_link);
        for (BYTE n = 1; n <= 3; ++n)
            EXPECT_TRUE(m_link.Send(Marker(n).get()));
        BYTE probe = 0;
        EXPECT_EQ(recv(peer->Fd(), &probe, 1, MSG_DONTWAIT), -1);  // nothing on the wire yet
    }
    for (BYTE n = 1; n <= 3; ++n) {
        std::unique_ptr<CTcpIpTelegram> record = peer->Receive(WAIT_MS);
        ASSERT_TRUE(record && record->m_pTelegram) << int(n);
        EXPECT_TRUE(IsMarker(*record->m_pTelegram, n));
    }

    m_link.HoldSends();
    for (BYTE n = 4; n <= 6; ++n)
        EXPECT_TRUE(m_link.Send(Marker(n).get()));
    EXPECT_TRUE(m_link.Close());
    m_link.ReleaseSends();  // nothing left to send
    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    EXPECT_TRUE(peer->ReceiveUntilClosed(WAIT_MS, &records));
    ASSERT_EQ(records.size(), 4u);
    for (BYTE n = 4; n <= 6; ++n)
        EXPECT_TRUE(records[n - 4u]->m_pTelegram && IsMarker(*records[n - 4u]->m_pTelegram, n));
    EXPECT_TRUE(IsCloseNotice(*records[3]));
    ASSERT_TRUE(ConnectionThreadsEnded());
}

// Telegrams sent one right after the other and a Close right behind them: every one
// reaches the peer, in order, ahead of the close notice. (A sender is told a telegram
// was sent; Close must not drop it.)
TEST_F(TcpIpLinkTest, TelegramsSentRightBeforeCloseAllArriveAheadOfTheNotice)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);  // the hello has been read
    for (BYTE n = 1; n <= 20; ++n)
        EXPECT_TRUE(m_link.Send(Marker(n).get()));
    EXPECT_TRUE(m_link.Close());
    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    EXPECT_TRUE(peer->ReceiveUntilClosed(WAIT_MS, &records));
    ASSERT_EQ(records.size(), 21u);
    for (BYTE n = 1; n <= 20; ++n)
        EXPECT_TRUE(records[n - 1u]->m_pTelegram && IsMarker(*records[n - 1u]->m_pTelegram, n)) << int(n);
    EXPECT_TRUE(IsCloseNotice(*records[20]));
    ASSERT_TRUE(ConnectionThreadsEnded());
}

// Telegrams the peer sent in one go reach the consumer although the record behind
// them is still incomplete: nothing read waits for bytes still to come. The end of
// the connection is reported after every telegram that came before it.
TEST_F(TcpIpLinkTest, WholeRecordsArriveWhileTheNextOneIsIncompleteAndAllBeforeTheEnd)
{
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    std::vector<BYTE> bytes;
    for (BYTE n = 1; n <= 100; ++n) {
        const std::vector<BYTE> record = RecordPeer::TelegramRecordBytes(*Marker(n));
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    const std::vector<BYTE> last = RecordPeer::TelegramRecordBytes(*Marker(101));
    const std::size_t half = last.size() / 2;
    bytes.insert(bytes.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(half));
    peer->SendBytes(bytes);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return HasMarker(100); }, WAIT_MS));
    EXPECT_FALSE(HasMarker(101));
    peer->SendBytes(std::span<const BYTE>(last).subspan(half));
    ASSERT_TRUE(m_consumer.WaitFor([&] { return HasMarker(101); }, WAIT_MS));

    // Records, then the end of the stream in the same burst.
    bytes.clear();
    for (BYTE n = 102; n <= 150; ++n) {
        const std::vector<BYTE> record = RecordPeer::TelegramRecordBytes(*Marker(n));
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    peer->SendBytes(bytes);
    peer->ShutdownWrite();
    ASSERT_TRUE(m_consumer.WaitFor([&] { return !m_consumer.ClosedReports().empty(); }, WAIT_MS));
    ASSERT_TRUE(ConnectionThreadsEnded());
    m_consumer.Drain();
    std::vector<int> order;  // marker numbers, then -1 for the closed report
    for (const auto& tg : m_consumer.Received()) {
        if (vexlo_test::AsClosedReport(*tg))
            order.push_back(-1);
        for (int n = 102; n <= 150; ++n)
            if (IsMarker(*tg, static_cast<BYTE>(n)))
                order.push_back(n);
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 49; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], 102 + i);
    EXPECT_EQ(order.back(), -1);
}

TEST_F(TcpIpLinkTest, CloseWithoutAConnectionGivesNoReport)
{
    EXPECT_TRUE(m_link.Close());  // never opened

    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    peer->SendCloseNotice(CLOSE_LOCAL);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ClosedReports().size() >= 2; }, WAIT_MS));
    ASSERT_TRUE(ConnectionThreadsEnded());
    m_consumer.Drain();
    const std::size_t before = m_consumer.Received().size();
    EXPECT_TRUE(m_link.Close());  // the connection is already gone
    m_consumer.Drain();
    EXPECT_EQ(m_consumer.Received().size(), before);
}

// The connection's thread is made while the connect is under way; a connect that
// fails lets it go unstarted. Also when no thread could be made: the connect's own
// error is what the consumer reads.
TEST_F(TcpIpLinkTest, AFailedConnectLeavesTheSocketErrorAndQueuesNothing)
{
    for (const bool threadFails : {false, true}) {
        WriteClientSettings(vexlo_test::UnusedLoopbackPort());
        CWinThread::FailNextCreates(threadFails ? 1 : 0);
        SetLastError(0);
        EXPECT_FALSE(m_link.Open("TcpIp"));
        EXPECT_EQ(GetLastError(), WSAECONNREFUSED) << threadFails;
        CWinThread::FailNextCreates(0);
        EXPECT_FALSE(m_link.m_bOpen);
        EXPECT_FALSE(m_link.IsConnected());
        EXPECT_TRUE(CWinThread::WaitForRunningCount(0, WAIT_MS)) << threadFails;
        m_consumer.Drain();
        EXPECT_TRUE(m_consumer.Received().empty());
    }
}

TEST_F(TcpIpLinkTest, APortOutsideTheTcpRangeIsRefused)
{
    // 700 + 65000 would wrap to port 164 if it were cut to 16 bits.
    m_link.WriteParameters({0, 700, 65000, "127.0.0.1"});
    SetLastError(0);
    EXPECT_FALSE(m_link.Open("TcpIp"));
    EXPECT_EQ(GetLastError(), WSAEINVAL);
}

TEST_F(TcpIpLinkTest, APortAboveThe16BitSignedRangeArrivingNegativeStillConnects)
{
    // Hosts pass the port as a short: 40000 arrives as -25536.
    RecordListener server;
    ASSERT_TRUE(server.IsListening());
    if (server.Port() <= 32767)
        GTEST_SKIP() << "the listener got port " << server.Port() << ", not one above 32767";
    m_link.WriteParameters({0, 0, static_cast<int>(server.Port()) - 65536, "127.0.0.1"});
    ASSERT_TRUE(m_link.Open("TcpIp"));
    EXPECT_TRUE(server.Accept(WAIT_MS));
}

// The consumer keeps sending while the peer's close notice makes the connection
// thread end its connection: every send finds the connection listed and alive, or no
// connection at all, so each cycle ends with exactly the two reports of the notice
// (a send that used a dying connection would add a reason-5 report, or worse).
TEST_F(TcpIpLinkTest, SendingWhileTheConnectionThreadEndsTheConnectionIsSafe)
{
    RecordListener server;
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        m_consumer.Clear();
        std::unique_ptr<RecordPeer> peer = OpenClient(server);
        ASSERT_TRUE(peer);
        peer->SendCloseNotice(CLOSE_LOCAL);
        // The peer reads nothing more, so the sends stay well below what the socket
        // buffers hold: a write must not block.
        for (int i = 0; i < 1000 && m_consumer.ClosedReports().size() < 2; ++i) {
            m_link.Send(Marker(static_cast<BYTE>(i)).get());
            m_consumer.Drain();
        }
        ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ClosedReports().size() >= 2; }, WAIT_MS));
        ASSERT_TRUE(ConnectionThreadsEnded());
        m_consumer.Drain();
        const std::vector<ClosedReport> reports = m_consumer.ClosedReports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].reason, CLOSE_LOCAL);
        EXPECT_EQ(reports[0].peer, LOOPBACK);
        EXPECT_EQ(reports[1].reason, CLOSE_LOCAL);
        EXPECT_EQ(reports[1].peer, CIPAdresse());
        EXPECT_FALSE(m_link.Send(Marker(0).get()));
    }
}

// Without a thread the connection cannot carry the hello: the send failure ends it
// (reason 5, 10053), and the socket is freed in the consumer's message loop.
TEST_F(TcpIpLinkTest, AConnectionWhoseThreadCannotStartIsEndedAndReported)
{
    RecordListener server;
    WriteClientSettings(server.Port());
    CWinThread::FailNextCreates(1);
    EXPECT_TRUE(m_link.Open("TcpIp"));  // connected; the hello's result does not count
    EXPECT_FALSE(m_link.IsConnected());
    m_consumer.Drain();  // the socket itself is freed later, in this thread's loop
    ASSERT_EQ(m_consumer.ConnectedReports().size(), 1u);
    const std::vector<ClosedReport> reports = m_consumer.ClosedReports();
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].reason, CLOSE_SEND_FAILED);
    EXPECT_EQ(reports[0].peer, LOOPBACK);
    EXPECT_EQ(reports[0].error, WSAECONNABORTED);
    EXPECT_FALSE(m_link.Send(Marker(1).get()));
}

TEST(TcpIpLinkLifetime, DestroyingTheLinkRunsTheEndOfAConnectionThatHadNoThread)
{
    vexlo_test::TempConfigHome config;
    RecordListener server;
    auto link = std::make_unique<CTcpIpInterface>();
    link->m_strName = "TcpIp";
    link->WriteParameters({0, 0, static_cast<int>(server.Port()), "127.0.0.1"});
    CWinThread::FailNextCreates(1);
    EXPECT_TRUE(link->Open("TcpIp"));
    link.reset();  // waits, in this thread's loop, for the socket to be freed
    std::unique_ptr<RecordPeer> peer = server.Accept(WAIT_MS);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->ReceiveUntilClosed(WAIT_MS));
}

// A link destroyed while its connection thread is busy reading a burst from the peer,
// and while a refused peer's thread is ending, waits for those threads: none of them
// calls into the destroyed link (the sanitizer builds would see it).
TEST(TcpIpLinkLifetime, DestroyingTheLinkWaitsForItsConnectionThreads)
{
    vexlo_test::TempConfigHome config;
    auto link = std::make_unique<CTcpIpInterface>();
    link->m_strName = "TcpIp";
    link->WriteParameters({1, 0, 0, ""});
    ASSERT_TRUE(link->Open("TcpIp"));
    sockaddr_in name{};
    ASSERT_TRUE(link->m_pListeningSocket->GetSockName(name));
    const UINT port = ntohs(name.sin_port);
    auto consumer = std::make_unique<vexlo_test::LinkConsumer>(*link);

    std::unique_ptr<RecordPeer> busy = RecordPeer::ConnectTo(port);
    ASSERT_TRUE(busy);
    BYTE a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(consumer->WaitFor([&] { return link->IsConnected(); }, WAIT_MS));
    std::vector<BYTE> burst;
    for (int i = 0; i < 20000; ++i) {
        const std::vector<BYTE> record = RecordPeer::TelegramRecordBytes(*Marker(static_cast<BYTE>(i)));
        burst.insert(burst.end(), record.begin(), record.end());
    }
    // The burst is larger than the socket buffers: the sender blocks until the link
    // reads, and fails once the link is gone.
    std::thread sender([&] {
        try {
            busy->SendBytes(burst);
        } catch (const CFileException&) {
        }
    });
    std::unique_ptr<RecordPeer> refused = RecordPeer::ConnectTo(port);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(consumer->WaitFor([&] { return consumer->Received().size() > 100; }, WAIT_MS));
    link->GetLocalAddress(a, b, c, d);
    EXPECT_EQ(CIPAdresse(a, b, c, d), LOOPBACK);

    consumer.reset();
    link.reset();
    EXPECT_TRUE(CWinThread::WaitForRunningCount(0, WAIT_MS));
    busy->Reset();
    sender.join();
}

// A link destroyed while its connection thread reads a record that trickles in, one
// byte at a time and each in time for the read's own time-out: letting go of the
// connection cancels the read, so the destructor returns long before the record is
// complete and nothing calls into the destroyed link afterwards (the sanitizer builds
// would see it).
// A client link connected to the server, and the server's side of the connection
// with the hello read; both null (and the failure added) when that does not happen.
std::unique_ptr<CTcpIpInterface> OpenClientLink(RecordListener& server, std::unique_ptr<RecordPeer>& peer)
{
    auto link = std::make_unique<CTcpIpInterface>();
    link->m_strName = "TcpIp";
    link->WriteParameters({0, 0, static_cast<int>(server.Port()), "127.0.0.1"});
    if (!link->Open("TcpIp")) {
        ADD_FAILURE() << "Open failed";
        return nullptr;
    }
    peer = server.Accept(WAIT_MS);
    if (!peer || !peer->Receive(WAIT_MS)) {
        ADD_FAILURE() << "no connection with its hello came";
        peer.reset();
        return nullptr;
    }
    return link;
}

// The host destroys the link right after handing over far more than a peer that has
// stopped reading can take: the destructor does not wait for the peer, and once the
// peer reads again every record arrives, then the close notice, then the orderly end.
TEST(TcpIpLinkLifetime, DestroyingTheLinkDeliversWhatWasQueuedWithoutWaitingForThePeer)
{
    constexpr int kCount = 12000;
    vexlo_test::TempConfigHome config;
    RecordListener server;
    const int small = 4096;  // the accepted connection inherits it: a narrow window
    ASSERT_EQ(::setsockopt(server.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::unique_ptr<RecordPeer> peer;
    std::unique_ptr<CTcpIpInterface> link = OpenClientLink(server, peer);
    ASSERT_TRUE(link && peer);

    const std::vector<BYTE> filler(240, 'x');
    for (int i = 0; i < kCount; ++i) {
        std::unique_ptr<CBasicTelegram> tg = Marker(static_cast<BYTE>(i));
        tg->PutBytes(8, filler.data(), static_cast<int>(filler.size()), true);
        ASSERT_TRUE(link->Send(tg.get())) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    link.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
        << "the destructor waited for the peer";

    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    EXPECT_TRUE(peer->ReceiveUntilClosed(WAIT_MS, &records));
    EXPECT_EQ(peer->LastEnd(), RecordPeer::End::closed);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kCount) + 1);
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(IsMarkerRecord(records[static_cast<std::size_t>(i)].get(), static_cast<BYTE>(i))) << i;
    EXPECT_TRUE(IsCloseNotice(*records.back()));
    EXPECT_TRUE(CWinThread::WaitForRunningCount(0, WAIT_MS));
}

TEST(TcpIpLinkLifetime, DestroyingTheLinkCancelsAReadOfARecordThatTricklesIn)
{
    constexpr auto gap = std::chrono::milliseconds(900);
    vexlo_test::TempConfigHome config;
    RecordListener server;
    std::unique_ptr<RecordPeer> peer;
    std::unique_ptr<CTcpIpInterface> link = OpenClientLink(server, peer);
    ASSERT_TRUE(link && peer);

    const std::vector<BYTE> record = RecordPeer::TelegramRecordBytes(*Marker(1));
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    std::thread trickle([&] {
        try {
            for (BYTE b : record) {
                if (stop)
                    return;
                peer->SendBytes(std::span<const BYTE>(&b, 1));
                ++sent;
                std::this_thread::sleep_for(gap);
            }
        } catch (const CFileException&) {  // the link has gone
        }
    });
    while (sent < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto start = std::chrono::steady_clock::now();
    link.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(CWinThread::WaitForRunningCount(0, WAIT_MS));
    EXPECT_LT(sent.load(), record.size());  // the record was not complete yet
    EXPECT_LT(took, gap * 3) << "the destructor waited for the record";
    stop = true;
    trickle.join();
}



// A type-108 telegram of 208 bytes that carries a 16-bit sequence number: [6] 0x55,
// [7] low, [8] high byte.
std::vector<BYTE> SequencedRecordBytes(int n)
{
    CIfeTelegram tg;
    std::vector<BYTE> payload(202, 0x33);
    payload[0] = 0x55;
    payload[1] = static_cast<BYTE>(n & 0xFF);
    payload[2] = static_cast<BYTE>(n >> 8);
    SetIfeData(tg, 0, std::span<const BYTE>(payload));
    return RecordPeer::TelegramRecordBytes(tg);
}

int SequenceOf(const CBasicTelegram& tg)
{
    if (tg.GetType() != TELEGRAM_TYPE_IFE || tg.GetByteAt(6) != 0x55)
        return -1;
    return tg.GetByteAt(7) | (tg.GetByteAt(8) << 8);
}

// The consumer does not take telegrams off the queue: once it holds the limit, the
// connection stops reading, the kernel's buffers fill and the peer can send no more
// (TCP flow control). When the consumer catches up, reading goes on and every
// telegram arrives, in order.
TEST_F(TcpIpLinkTest, AFullReceiveQueueHoldsThePeerBackUntilTheConsumerCatchesUp)
{
    constexpr std::size_t kHoldAt = 64;
    m_link.m_nReceiveHoldAt = kHoldAt;
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ConnectedReports().size() == 1; }, WAIT_MS));
    const std::size_t before = m_consumer.Received().size();

    // No pumping from here on: nothing is taken off the queue.
    const int fd = peer->Fd();
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    int sent = 0;
    std::vector<BYTE> bytes = SequencedRecordBytes(0);
    std::size_t offset = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Full: let the connection read what it still may; full again means held back.
            if (m_link.ReceivedCount() >= kHoldAt || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::yield();
            continue;
        }
        ASSERT_GT(n, 0) << "the connection broke";
        offset += static_cast<std::size_t>(n);
        if (offset == bytes.size()) {
            bytes = SequencedRecordBytes(++sent);
            offset = 0;
        }
        ASSERT_LT(sent, 60000) << "the peer was never held back";
    }
    // The reader's last pass may have gone on through two buffers' worth of records.
    EXPECT_GE(m_link.ReceivedCount(), kHoldAt);
    EXPECT_LE(m_link.ReceivedCount(), kHoldAt + 2 * (4096 / 220 + 1));

    // The rest of a record begun, then the consumer catches up.
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    std::thread finisher([&] {
        if (offset > 0)
            peer->SendBytes(std::span<const BYTE>(bytes).subspan(offset));
    });
    const int total = sent + (offset > 0 ? 1 : 0);
    const bool all = m_consumer.WaitFor(
        [&] { return m_consumer.Received().size() >= before + static_cast<std::size_t>(total); }, WAIT_MS * 2);
    finisher.join();
    ASSERT_TRUE(all);
    int expected = 0;
    for (std::size_t i = before; i < m_consumer.Received().size(); ++i)
        EXPECT_EQ(SequenceOf(*m_consumer.Received()[i]), expected++) << i;
    EXPECT_EQ(expected, total);
}

// A burst larger than one read, written in pieces of every kind of size (whole, one
// byte at a time, just over and under a read's size): records cut anywhere across
// reads arrive whole, each once and in order, with the close notice behind them.
struct BurstCase {
    const char* name;
    int records;
    std::size_t piece;  // 0: the whole burst in one write
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class ReceiveBurst : public TcpIpLinkTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(ReceiveBurst, RecordsCutAcrossReadsArriveWholeOnceAndInOrder)
{
    const BurstCase& c = GetParam();
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(m_consumer.WaitForCount(1, WAIT_MS));  // the connected report
    const std::size_t before = m_consumer.Received().size();
    std::vector<BYTE> burst;
    for (int i = 0; i < c.records; ++i) {
        const std::vector<BYTE> record = SequencedRecordBytes(i);
        burst.insert(burst.end(), record.begin(), record.end());
    }
    std::thread writer([&] {
        const std::size_t piece = c.piece == 0 ? burst.size() : c.piece;
        for (std::size_t at = 0; at < burst.size(); at += piece)
            peer->SendBytes(std::span<const BYTE>(burst).subspan(at, std::min(piece, burst.size() - at)));
        peer->SendCloseNotice(CLOSE_LOCAL);
    });
    const bool all = m_consumer.WaitFor([&] { return m_consumer.ClosedReports().size() >= 1; }, WAIT_MS * 2);
    writer.join();
    ASSERT_TRUE(all);
    int expected = 0;
    for (std::size_t i = before; i < m_consumer.Received().size(); ++i) {
        const CBasicTelegram& tg = *m_consumer.Received()[i];
        if (vexlo_test::AsClosedReport(tg))
            continue;
        EXPECT_EQ(SequenceOf(tg), expected++) << i;
    }
    EXPECT_EQ(expected, c.records);
}

INSTANTIATE_TEST_SUITE_P(, ReceiveBurst,
                         ::testing::Values(BurstCase{"Whole", 1500, 0}, BurstCase{"ByteByByte", 40, 1},
                                           BurstCase{"OddPieces", 1500, 4097}, BurstCase{"JustUnderARead", 1500, 65535},
                                           BurstCase{"JustOverARead", 1500, 65537}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tcpip_test
