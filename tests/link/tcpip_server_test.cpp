// The TCP/IP link in the server role with peers over loopback: accepting one peer,
// refusing a second, the port it listens on, and ending connections while listening.
#include "tcpip_link_fixture.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"

#include <ostream>
#include <poll.h>
#include <string>
#include <vector>

namespace tcpip_test {
namespace {

TEST_F(TcpIpLinkTest, AnAcceptedPeerIsReportedWithItsAddressAndItsHelloIsAnOrdinaryTelegram)
{
    std::unique_ptr<RecordPeer> peer = OpenServerWithPeer();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(m_link.IsConnected());
    EXPECT_EQ(m_consumer.ConnectedReports(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(LocalAddressOf(m_link), AddressOf(peer->RemoteAddress()));

    peer->SendTelegram(*MakeHello(AddressOf(peer->LocalAddress()), "peer"));
    ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.CountLinkCommand(CMD_LINK_HELLO) == 1; }, WAIT_MS));
    EXPECT_TRUE(vexlo_test::AsConnectedReport(*m_consumer.Received()[0]));  // before the hello

    // The server sends no hello: the first record the peer gets is the consumer's.
    EXPECT_TRUE(m_link.Send(Marker(1).get()));
    EXPECT_TRUE(IsMarkerRecord(peer->Receive(WAIT_MS).get(), 1));
}

TEST_F(TcpIpLinkTest, ASecondPeerIsDroppedWithAClosedReportOfReasonZeroAndItsAddress)
{
    std::unique_ptr<RecordPeer> first = OpenServerWithPeer();
    ASSERT_TRUE(first);
    // From another loopback address, so the report shows whose connection it was.
    std::unique_ptr<RecordPeer> second = RecordPeer::ConnectTo(ListeningPort(), "127.0.0.2");
    ASSERT_TRUE(second);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return !m_consumer.ClosedReports().empty(); }, WAIT_MS));

    const std::vector<ClosedReport> reports = m_consumer.ClosedReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reason, CLOSE_THREAD_ENDED);
    EXPECT_EQ(reports[0].peer, CIPAdresse(127, 0, 0, 2));
    EXPECT_EQ(reports[0].error, 0u);
    EXPECT_EQ(m_consumer.ConnectedReports().size(), 1u);

    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    EXPECT_TRUE(second->ReceiveUntilClosed(WAIT_MS, &records));
    EXPECT_TRUE(records.empty());  // dropped without a word

    EXPECT_TRUE(m_link.IsConnected());  // the first peer keeps its connection
    ASSERT_TRUE(PeerSendsMarker(*first, 1));
    EXPECT_TRUE(m_link.Send(Marker(2).get()));
    EXPECT_TRUE(IsMarkerRecord(first->Receive(WAIT_MS).get(), 2));
}

TEST_F(TcpIpLinkTest, ConnectWithoutForceFailsInTheServerRole)
{
    WriteServerSettings(0, 0);
    ASSERT_TRUE(m_link.Open("TcpIp"));
    RecordListener other;
    EXPECT_FALSE(m_link.Connect("127.0.0.1", static_cast<int>(other.Port()), FALSE));
    EXPECT_FALSE(m_link.IsConnected());
    // Forced, the server connects out as a client would.
    EXPECT_TRUE(m_link.Connect("127.0.0.1", static_cast<int>(other.Port()), TRUE));
    std::unique_ptr<RecordPeer> peer = other.Accept(WAIT_MS);
    ASSERT_TRUE(peer);
    std::unique_ptr<CTcpIpTelegram> hello = peer->Receive(WAIT_MS);
    ASSERT_TRUE(hello && hello->m_pTelegram);
    EXPECT_TRUE(IsLinkCommand(*hello->m_pTelegram, CMD_LINK_HELLO));
}

// The parameter is "Port"; "BasePort" makes up the rest of the wanted port.
class ListeningPortCase : public TcpIpLinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(ListeningPortCase, TheServerListensOnBasePortPlusPort)
{
    const int wanted = static_cast<int>(vexlo_test::UnusedLoopbackPort());
    const int port = GetParam();
    WriteServerSettings(wanted - port, port);
    ASSERT_TRUE(m_link.Open("TcpIp"));
    EXPECT_EQ(ListeningPort(), static_cast<UINT>(wanted));
    EXPECT_EQ(m_link.m_nBasePort + m_link.m_nPort, wanted);
}

// Port 0: base port 0 as the control writes it, so the port is exactly the one given.
INSTANTIATE_TEST_SUITE_P(Splits, ListeningPortCase, ::testing::Values(0, 5));

TEST_F(TcpIpLinkTest, WithAnEmptyProfileTheLinkListensOnPort700)
{
    // Nothing written: "Server" 1, "BasePort" 700, "Port" 0.
    SetLastError(0);
    if (!m_link.Open("TcpIp")) {
        const DWORD error = GetLastError();
        if (error == WSAEACCES || error == WSAEADDRINUSE)
            GTEST_SKIP() << "port 700 cannot be bound here (error " << error << ")";
        FAIL() << "Open failed with " << error;
    }
    EXPECT_TRUE(m_link.m_bServer);
    EXPECT_EQ(ListeningPort(), 700u);
    std::unique_ptr<RecordPeer> peer = RecordPeer::ConnectTo(700);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ConnectedReports().size() == 1; }, WAIT_MS));
}

TEST_F(TcpIpLinkTest, AfterItsPeerIsGoneTheServerAcceptsTheNextOne)
{
    std::unique_ptr<RecordPeer> first = OpenServerWithPeer();
    ASSERT_TRUE(first);
    first->SendCloseNotice(CLOSE_LOCAL);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ClosedReports().size() == 2; }, WAIT_MS));
    EXPECT_FALSE(m_link.IsConnected());
    EXPECT_TRUE(m_link.m_bOpen);

    std::unique_ptr<RecordPeer> second = RecordPeer::ConnectTo(ListeningPort());
    ASSERT_TRUE(second);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ConnectedReports().size() == 2; }, WAIT_MS));
    EXPECT_TRUE(m_link.IsConnected());
    ASSERT_TRUE(PeerSendsMarker(*second, 1));
}

TEST_F(TcpIpLinkTest, DisconnectAllEndsTheConnectionWithReasonZeroAndKeepsListening)
{
    std::unique_ptr<RecordPeer> first = OpenServerWithPeer();
    ASSERT_TRUE(first);
    EXPECT_TRUE(m_link.DisconnectAll());
    EXPECT_FALSE(m_link.IsConnected());
    m_consumer.Drain();
    std::vector<ClosedReport> reports = m_consumer.ClosedReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reason, CLOSE_THREAD_ENDED);
    EXPECT_EQ(reports[0].peer, LOOPBACK);
    EXPECT_EQ(reports[0].error, 0u);

    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    EXPECT_TRUE(first->ReceiveUntilClosed(WAIT_MS, &records));
    ASSERT_LE(records.size(), 1u);
    if (!records.empty()) {  // the notice, if the thread took it before it stopped
        EXPECT_TRUE(IsCloseNotice(*records[0]));
        EXPECT_EQ(records[0]->m_byReason, CLOSE_THREAD_ENDED);
    }

    std::unique_ptr<RecordPeer> second = RecordPeer::ConnectTo(ListeningPort());
    ASSERT_TRUE(second);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ConnectedReports().size() == 2; }, WAIT_MS));
    m_consumer.Drain();
    EXPECT_EQ(m_consumer.ClosedReports().size(), 1u);
}

// Close and DisconnectAll both hand the connection a close notice first. One whose
// thread could not start takes no records: its send failure reports it (reason 5, its
// address, 10053), then the ending is reported with the notice's reason and 0.0.0.0.
struct UndeliverableNoticeRow {
    const char* name;
    BOOL (CTcpIpInterface::*end)();
    BYTE reason;
};

std::ostream& operator<<(std::ostream& os, const UndeliverableNoticeRow& row)
{
    return os << row.name;
}

class UndeliverableNotice : public TcpIpLinkTest, public ::testing::WithParamInterface<UndeliverableNoticeRow> {};

TEST_P(UndeliverableNotice, ReportsTheSendFailureThenTheEnding)
{
    WriteServerSettings(0, 0);
    ASSERT_TRUE(m_link.Open("TcpIp"));
    std::unique_ptr<RecordPeer> peer = RecordPeer::ConnectTo(ListeningPort());
    ASSERT_TRUE(peer);
    // Accepted here, not from the message loop: the loop would also run the end of the
    // threadless connection before it could be ended below.
    pollfd listening{m_link.m_pListeningSocket->m_hSocket, POLLIN, 0};
    ASSERT_EQ(poll(&listening, 1, static_cast<int>(WAIT_MS)), 1);
    CWinThread::FailNextCreates(1);
    m_link.OnSocketAccept();
    ASSERT_TRUE(m_link.IsConnected());

    EXPECT_TRUE((m_link.*GetParam().end)());
    EXPECT_FALSE(m_link.IsConnected());
    m_consumer.Drain();
    EXPECT_EQ(m_consumer.ConnectedReports().size(), 1u);
    const std::vector<ClosedReport> reports = m_consumer.ClosedReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].reason, CLOSE_SEND_FAILED);
    EXPECT_EQ(reports[0].peer, LOOPBACK);
    EXPECT_EQ(reports[0].error, WSAECONNABORTED);
    EXPECT_EQ(reports[1].reason, GetParam().reason);
    EXPECT_EQ(reports[1].peer, CIPAdresse());
    EXPECT_EQ(reports[1].error, 0u);

    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    EXPECT_TRUE(peer->ReceiveUntilClosed(WAIT_MS, &records));  // freed in this thread's loop
    EXPECT_TRUE(records.empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, UndeliverableNotice,
                         ::testing::Values(UndeliverableNoticeRow{"Close", &CTcpIpInterface::Close, CLOSE_LOCAL},
                                           UndeliverableNoticeRow{"DisconnectAll", &CTcpIpInterface::DisconnectAll,
                                                                  CLOSE_THREAD_ENDED}),
                         [](const ::testing::TestParamInfo<UndeliverableNoticeRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TcpIpLinkTest, CloseStopsListening)
{
    WriteServerSettings(0, 0);
    ASSERT_TRUE(m_link.Open("TcpIp"));
    const UINT port = ListeningPort();
    EXPECT_TRUE(m_link.Close());
    EXPECT_EQ(m_link.m_pListeningSocket, nullptr);
    EXPECT_FALSE(RecordPeer::ConnectTo(port));  // refused: nothing listens any more
    m_consumer.Drain();
    EXPECT_TRUE(m_consumer.Received().empty());
}

}  // namespace
}  // namespace tcpip_test
