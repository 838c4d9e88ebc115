// Time-limited reads and writes on real loopback connections.
#include "socket_fixtures.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/base/tick.h"
#include "socket/listening_socket.h"
#include "socket/timeout_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

unsigned int UserTimeoutOf(SOCKET fd)
{
    unsigned int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &len);
    return value;
}

// A time-out socket connected to a plain loopback peer that the test drives.
class TimeoutSocketTest : public ::testing::Test {
protected:
    void Connect(DWORD timeoutMs, int sendBuffer = 0)
    {
        ASSERT_TRUE(m_socket.Create());
        if (sendBuffer > 0) {
            ASSERT_TRUE(m_socket.SetSockOpt(SO_SNDBUF, &sendBuffer, sizeof sendBuffer));
        }
        m_socket.SetTimeout(timeoutMs);
        ASSERT_TRUE(m_socket.Connect("127.0.0.1", m_listener->Port()));
        m_peer = m_listener->Accept();
        ASSERT_GE(m_peer, 0);
    }
    void TearDown() override { CloseFd(m_peer); }

    std::unique_ptr<LoopbackListener> m_listener = std::make_unique<LoopbackListener>();
    CTimeoutSocket m_socket;
    int m_peer = -1;
};

TEST_F(TimeoutSocketTest, ReceiveFromSilentPeerFailsWithConnectionAbortedAfterTheTimeout)
{
    Connect(200);
    char buffer[16];
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_socket.Receive(buffer, sizeof buffer), SOCKET_ERROR);
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(GetLastError(), WSAECONNABORTED);
    EXPECT_GT(elapsed, 200u);  // never earlier than the time-out
}

TEST_F(TimeoutSocketTest, ReceiveFromClosedPeerReturnsZeroWithoutWaitingForTheTimeout)
{
    Connect(60000);
    CloseFd(m_peer);
    m_peer = -1;
    char buffer[16];
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_socket.Receive(buffer, sizeof buffer), 0);
    EXPECT_LT(GetTickCount() - start, 60000u);
}

TEST_F(TimeoutSocketTest, ReceiveReturnsWhatOneReceiveDelivers)
{
    Connect(5000);
    ASSERT_EQ(write(m_peer, "hello", 5), 5);
    char buffer[16];
    EXPECT_EQ(m_socket.Receive(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST_F(TimeoutSocketTest, SendOfNothingReturnsZero)
{
    Connect(5000);
    EXPECT_EQ(m_socket.Send("x", 0), 0);
    EXPECT_EQ(m_socket.Send("x", -3), 0);
}

TEST_F(TimeoutSocketTest, SendToPeerThatStopsReadingFailsOnceOnePieceWaitedTooLong)
{
    m_listener = std::make_unique<LoopbackListener>(4096);
    Connect(300, 4096);
    std::vector<char> data(8 << 20, 'x');  // far more than both buffers hold
    EXPECT_EQ(m_socket.Send(data.data(), static_cast<int>(data.size())), SOCKET_ERROR);
    EXPECT_EQ(GetLastError(), WSAECONNABORTED);
    // The pieces before the stalled one were sent.
    char buffer[4096];
    EXPECT_GT(read(m_peer, buffer, sizeof buffer), 0);
}

// A loopback peer answers within the connect call: Connect does not wait, and keeps
// the address the descriptor reports, until the socket is closed.
TEST_F(TimeoutSocketTest, ConnectKeepsThePeerAddressTheDescriptorReportsUntilClosed)
{
    Connect(5000);
    sockaddr_in kept{};
    sockaddr_in asked{};
    ASSERT_TRUE(m_socket.GetConnectedPeerName(kept));
    ASSERT_TRUE(m_socket.GetPeerName(asked));
    EXPECT_EQ(kept.sin_addr.s_addr, asked.sin_addr.s_addr);
    EXPECT_EQ(kept.sin_port, asked.sin_port);
    EXPECT_EQ(ntohs(kept.sin_port), m_listener->Port());
    m_socket.Close();
    EXPECT_FALSE(m_socket.GetConnectedPeerName(kept));
}

// Waits cancelled for good before the connect: it fails as its wait would, also when
// the peer has answered within the connect call already.
TEST_F(TimeoutSocketTest, ConnectOfASocketCancelledForGoodFailsWithInterrupted)
{
    ASSERT_TRUE(m_socket.Create());
    m_socket.CancelBlockingCallsForGood();
    EXPECT_FALSE(m_socket.Connect("127.0.0.1", m_listener->Port()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINTR));
    sockaddr_in kept{};
    EXPECT_FALSE(m_socket.GetConnectedPeerName(kept));
}

int IntOption(SOCKET fd, int level, int name)
{
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

// What makes the kernel end a connection to a vanished peer: TCP_USER_TIMEOUT for
// unacknowledged data and unanswered keep-alive probes, probes after 3 s of silence.
void ExpectConnectionOptions(SOCKET fd, unsigned int userTimeout)
{
    EXPECT_EQ(UserTimeoutOf(fd), userTimeout);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), CTimeoutSocket::KEEPALIVE_IDLE_S);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), CTimeoutSocket::KEEPALIVE_INTERVAL_S);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(TimeoutSocketTest, ConnectedSocketGetsTheOptionsAndItsUserTimeoutCanChange)
{
    Connect(1500);
    ExpectConnectionOptions(m_socket.m_hSocket, CTimeoutSocket::DEFAULT_USER_TIMEOUT);
    m_socket.SetUserTimeout(700);
    EXPECT_EQ(UserTimeoutOf(m_socket.m_hSocket), 700u);
    m_socket.SetTimeout(900);  // the read and write time-out alone
    EXPECT_EQ(UserTimeoutOf(m_socket.m_hSocket), 700u);
}

// The options are set once per descriptor: a descriptor detached and attached again
// keeps them; a new descriptor of the same object (closed, created and connected
// again, most likely under the same number) gets them anew.
TEST_F(TimeoutSocketTest, EveryDescriptorHasTheOptionsOnceConnected)
{
    Connect(1500);
    const SOCKET fd = m_socket.Detach();
    ASSERT_NE(fd, INVALID_SOCKET);
    ASSERT_TRUE(m_socket.Attach(fd, FD_ALL_EVENTS));
    ExpectConnectionOptions(m_socket.m_hSocket, CTimeoutSocket::DEFAULT_USER_TIMEOUT);

    m_socket.SetUserTimeout(700);
    m_socket.Close();
    CloseFd(m_peer);
    m_peer = -1;
    Connect(1500);
    ExpectConnectionOptions(m_socket.m_hSocket, 700);
}

TEST(TimeoutSocketAccept, AcceptedSocketGetsTheConnectionOptions)
{
    FakeOwner owner;
    CListeningSocket listener(&owner);
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(5));
    std::string address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));
    const int peer = ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    CTimeoutSocket accepted;
    ASSERT_TRUE(listener.Accept(accepted));
    ExpectConnectionOptions(accepted.m_hSocket, CTimeoutSocket::DEFAULT_USER_TIMEOUT);
    CloseFd(peer);
}

// The real values: five seconds on the connection's reads, twenty in the kernel's
// limit (long enough for a 15 s outage, short enough to notice a vanished peer
// within 45 s even when data went out just before).
TEST_F(TimeoutSocketTest, TheTimeoutIsFiveSecondsAndTheUserTimeoutTwenty)
{
    ASSERT_TRUE(m_socket.Create());
    EXPECT_EQ(m_socket.m_dwTimeout, 5000u);
    ASSERT_TRUE(m_socket.Connect("127.0.0.1", m_listener->Port()));
    m_peer = m_listener->Accept();
    ASSERT_GE(m_peer, 0);
    EXPECT_EQ(UserTimeoutOf(m_socket.m_hSocket), 20000u);
    char buffer[16];
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_socket.Receive(buffer, sizeof buffer), SOCKET_ERROR);
    EXPECT_GT(GetTickCount() - start, 5000u);
    EXPECT_EQ(GetLastError(), WSAECONNABORTED);
}

// A server whose accept queue is full drops every further SYN; the kernel would
// retry them for over two minutes. Connect gives up after ten seconds instead.
TEST(TimeoutSocketConnect, UnansweredSynsMakeConnectGiveUpAfterTenSecondsWithTimedOut)
{
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 0), 0);  // room for one connection that nobody accepts
    ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &len), 0);
    const UINT port = ntohs(address.sin_port);
    const int first = ConnectLoopback(port);
    ASSERT_GE(first, 0);

    CTimeoutSocket socket;
    ASSERT_TRUE(socket.Create());
    const DWORD start = GetTickCount();
    EXPECT_FALSE(socket.Connect("127.0.0.1", port));
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(GetLastError(), WSAETIMEDOUT);
    EXPECT_GE(elapsed, CTimeoutSocket::CONNECT_TIMEOUT);
    EXPECT_LT(elapsed, 3 * CTimeoutSocket::CONNECT_TIMEOUT);
    CloseFd(first);
    CloseFd(listening);
}

// A second call while the socket waits inside a blocking call is refused at once, and
// the waiting call can be cancelled from the other thread.
TEST(TimeoutSocketInProgress, CallsDuringABlockingCallAreRefusedAndTheWaitCanBeCancelled)
{
    LoopbackListener listener;
    std::atomic<CTimeoutSocket*> waiting{nullptr};
    int waitResult = 0;
    DWORD waitError = 0;
    std::thread reader([&] {
        CTimeoutSocket socket;  // owned by this thread: it gives it its descriptor
        socket.SetTimeout(60000);
        if (!socket.Create() || !socket.Connect("127.0.0.1", listener.Port()))
            return;
        waiting = &socket;
        char buffer[8];
        waitResult = socket.Receive(buffer, sizeof buffer);
        waitError = GetLastError();
        waiting = nullptr;
    });
    const int peer = listener.Accept();
    ASSERT_TRUE(WaitUntil([&] {
        CTimeoutSocket* s = waiting;
        return s && s->IsBlocking();
    }));
    CTimeoutSocket* socket = waiting;
    char buffer[8];
    EXPECT_EQ(socket->Receive(buffer, sizeof buffer), 0);
    EXPECT_EQ(GetLastError(), WSAEINPROGRESS);
    EXPECT_EQ(socket->Send("abc", 3), 0);
    EXPECT_EQ(GetLastError(), WSAEINPROGRESS);
    socket->CancelBlockingCall();
    reader.join();
    EXPECT_EQ(waitResult, SOCKET_ERROR);
    EXPECT_EQ(waitError, WSAEINTR);
    // Nothing was sent by the refused call.
    EXPECT_TRUE(ReadUntilClosed(peer, 2000).empty());
    CloseFd(peer);
}

}  // namespace
