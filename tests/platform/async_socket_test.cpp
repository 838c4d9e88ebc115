// Sockets on real loopback connections: notifications in the owning thread and
// their once-per-re-enable rules, moving a connection between threads, blocking
// waits with time-out and cancel, and the socket file.
#include "platform/net/async_socket.h"
#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/loop/message_queue.h"
#include "platform/net/socket_file.h"
#include "platform/loop/win_thread.h"

#include "support/quiet_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts every notification and remembers the thread and error codes.
class RecordingSocket : public CSocket {
public:
    // Plain integers are enough while handlers and checks run in one thread. A test that moves its
    // socket to a worker reads the recorded data only after that worker has ended.
    int receives = 0, sends = 0, oobs = 0, accepts = 0, connects = 0, closes = 0;
    // Starts at -1 so that a reported 0, which means success, differs from no report at all.
    int lastError = -1;
    DWORD thread = 0;
    // Off by default, which leaves arrived data unread; tests use that to show that unread data is
    // not reported a second time.
    bool readInHandler = false;
    std::string received;

    void OnReceive(int) override
    {
        ++receives;
        thread = GetCurrentThreadId();
        if (readInHandler)
            ReadAll();
    }
    void OnSend(int) override { ++sends; }
    void OnOutOfBandData(int) override { ++oobs; }
    void OnAccept(int) override { ++accepts; }
    void OnConnect(int e) override
    {
        ++connects;
        lastError = e;
    }
    void OnClose(int e) override
    {
        ++closes;
        lastError = e;
    }
    void ReadAll()
    {
        char buf[4096];
        int n;
        // Calls the CAsyncSocket version by name, since CSocket's own Receive would block once the
        // data is used up. The loop ends on SOCKET_ERROR when nothing is waiting and on 0 at the
        // end of the stream.
        while ((n = CAsyncSocket::Receive(buf, sizeof buf)) > 0)
            received.append(buf, static_cast<std::size_t>(n));
    }
};

UINT LocalPort(CAsyncSocket& s)
{
    std::string address;
    UINT port = 0;
    // EXPECT is used because an ASSERT needs a function that returns void; on failure the port
    // stays 0.
    EXPECT_TRUE(s.GetSockName(address, port));
    return port;
}

// A listening socket on 127.0.0.1, an ephemeral port, in the calling thread.
struct LoopbackListener {
    RecordingSocket socket;
    UINT port = 0;
    LoopbackListener()
    {
        // Port 0 lets the system choose a free port, which LocalPort reads back below. A
        // constructor cannot hold GoogleTest's ASSERT macros, hence EXPECT.
        EXPECT_TRUE(socket.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
        EXPECT_TRUE(socket.Listen());
        port = LocalPort(socket);
    }
};

// Connects client to the listener and accepts the connection into server.
void ConnectPair(LoopbackListener& listener, CSocket& client, CAsyncSocket& server)
{
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port)) << GetLastError();
    // The kernel completed the handshake: the connection waits in the backlog.
    ASSERT_TRUE(listener.socket.CAsyncSocket::Accept(server)) << GetLastError();
}

// Pumps for a while and returns how many loop turns that took: a spinning socket
// would make thousands.
std::uint64_t TurnsWhilePumping(DWORD ms)
{
    // Only the difference counts, so turns made before the call do not matter. Callers allow up to
    // 2 turns for leftovers and the time-out.
    auto before = CMessageQueue::Current().TurnCount();
    PumpMessagesUntil(nullptr, ms);
    return CMessageQueue::Current().TurnCount() - before;
}

void ResetOnClose(CAsyncSocket& s)
{
    // Lingering switched on with zero seconds makes the close send a reset instead of an orderly
    // end of stream. The option has to be set before Close, which acts on it.
    linger hard{1, 0};
    s.SetSockOpt(SO_LINGER, &hard, sizeof hard);
    s.Close();
}

TEST(AsyncSocket, AcceptIsReportedOncePerAcceptCall)
{
    LoopbackListener listener;
    CSocket first, second;
    ASSERT_TRUE(first.Create());
    ASSERT_TRUE(first.Connect("127.0.0.1", listener.port));
    ASSERT_TRUE(PumpMessagesUntil([&] { return listener.socket.accepts == 1; }, 5000));
    ASSERT_TRUE(second.Create());
    ASSERT_TRUE(second.Connect("127.0.0.1", listener.port));
    // The second connection is already waiting in the backlog, yet the thread must neither hear of
    // it nor spin over it.
    EXPECT_LE(TurnsWhilePumping(50), 2u);
    EXPECT_EQ(listener.socket.accepts, 1);  // not re-enabled before Accept

    CAsyncSocket a, b, none;
    ASSERT_TRUE(listener.socket.CAsyncSocket::Accept(a));
    // The Accept call for a switched the notification on again, so the second connection, which
    // had been waiting all the time, is reported now.
    ASSERT_TRUE(PumpMessagesUntil([&] { return listener.socket.accepts == 2; }, 5000));
    ASSERT_TRUE(listener.socket.CAsyncSocket::Accept(b));
    // Two connections were made and two were taken, so the backlog is empty and the non-blocking
    // call has nothing to return.
    EXPECT_FALSE(listener.socket.CAsyncSocket::Accept(none));
    EXPECT_EQ(GetLastError(), WSAEWOULDBLOCK);
    EXPECT_FALSE(listener.socket.CAsyncSocket::Accept(a));  // a has a descriptor already
    EXPECT_EQ(GetLastError(), WSAEINVAL);

    std::string peer, local;
    UINT peerPort = 0, localPort = 0;
    // Connections leave the backlog in the order they came, so a is the other end of first: the
    // peer address and port of a must equal the local ones of first.
    ASSERT_TRUE(a.GetPeerName(peer, peerPort));
    ASSERT_TRUE(first.GetSockName(local, localPort));
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(peer, local);
    EXPECT_EQ(peerPort, localPort);
    sockaddr_in raw{};
    ASSERT_TRUE(b.GetPeerName(raw));
    EXPECT_EQ(ntohl(raw.sin_addr.s_addr), 0x7F000001u);
}

TEST(Socket, ConnectResolvesHostNames)
{
    LoopbackListener listener;
    CSocket client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("localhost", listener.port)) << GetLastError();
}

TEST(Socket, ConnectFailuresCarryTheSocketError)
{
    UINT closedPort;
    {
        CAsyncSocket probe;  // bound, never listening: connects to it are refused
        ASSERT_TRUE(probe.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
        // The probe lives only in this block, to obtain a port number on which nobody listens.
        closedPort = LocalPort(probe);
    }
    struct Case {
        const char* host;
        UINT port;
        DWORD error;
    };
    for (const Case& c : {Case{"127.0.0.1", closedPort, WSAECONNREFUSED}, Case{"", 80, WSAHOST_NOT_FOUND}}) {
        CSocket s;
        ASSERT_TRUE(s.Create());
        // Cleared so that the code checked below comes from this Connect and not from an earlier
        // call or the case before.
        SetLastError(0);
        EXPECT_FALSE(s.Connect(c.host, c.port)) << c.host;
        EXPECT_EQ(GetLastError(), c.error) << c.host;
    }
    // Create was not called, so there is no descriptor, and the error says so instead of reporting
    // a refused connection.
    CSocket never;
    EXPECT_FALSE(never.Connect("127.0.0.1", closedPort));
    EXPECT_EQ(GetLastError(), WSAENOTSOCK);
}

TEST(AsyncSocket, ConnectIsReportedByOnConnectWithItsResult)
{
    LoopbackListener listener;
    RecordingSocket ok;
    ASSERT_TRUE(ok.Create());
    // A non-blocking connect may finish at once or still be under way, and both are accepted here.
    // OnConnect must come in either case, since the caller learns the result there.
    if (!ok.CAsyncSocket::Connect("127.0.0.1", listener.port)) {
        ASSERT_EQ(GetLastError(), WSAEWOULDBLOCK);
    }
    ASSERT_TRUE(PumpMessagesUntil([&] { return ok.connects == 1; }, 5000));
    EXPECT_EQ(ok.lastError, 0);
    ok.Close();

    listener.socket.Close();  // nobody listens on that port any more
    RecordingSocket refused;
    ASSERT_TRUE(refused.Create());
    // listener.port still holds the number after the close, so this connect goes to a port that
    // just stopped listening.
    if (!refused.CAsyncSocket::Connect("127.0.0.1", listener.port)) {
        ASSERT_EQ(GetLastError(), WSAEWOULDBLOCK);
    }
    ASSERT_TRUE(PumpMessagesUntil([&] { return refused.connects == 1; }, 5000));
    EXPECT_EQ(refused.lastError, static_cast<int>(WSAECONNREFUSED));
    EXPECT_LE(TurnsWhilePumping(50), 2u);
    // A connection that was never made is reported through OnConnect alone; no OnClose may follow
    // it.
    EXPECT_EQ(refused.closes, 0);
}

TEST(AsyncSocket, OnReceiveComesOncePerReceiveAndAgainAfterAsyncSelect)
{
    LoopbackListener listener;
    CSocket client;
    RecordingSocket server;
    ConnectPair(listener, client, server);
    // readInHandler is off, so the handler counts the notification and leaves "abc" in the socket
    // for the checks that follow.
    ASSERT_EQ(client.Send("abc", 3), 3);
    ASSERT_TRUE(PumpMessagesUntil([&] { return server.receives == 1; }, 5000));
    EXPECT_EQ(server.thread, GetCurrentThreadId());
    EXPECT_LE(TurnsWhilePumping(50), 2u);  // unread, but not reported again
    EXPECT_EQ(server.receives, 1);

    server.AsyncSelect(FD_ALL_EVENTS);  // switching on again reports the unread data
    ASSERT_TRUE(PumpMessagesUntil([&] { return server.receives == 2; }, 5000));
    server.ReadAll();
    EXPECT_EQ(server.received, "abc");
    EXPECT_LE(TurnsWhilePumping(50), 2u);
    // The data is gone after ReadAll, so although reading switched the notification on again, the
    // count stays at 2.
    EXPECT_EQ(server.receives, 2);

    server.AsyncSelect(0);  // off: new data is not reported
    ASSERT_EQ(client.Send("d", 1), 1);
    EXPECT_LE(TurnsWhilePumping(50), 2u);
    EXPECT_EQ(server.receives, 2);
    server.AsyncSelect(FD_ALL_EVENTS);
    // The "d" that arrived while notifications were off is not lost: switching them on finds it
    // waiting and makes the third report.
    ASSERT_TRUE(PumpMessagesUntil([&] { return server.receives == 3; }, 5000));
}

TEST(AsyncSocket, OnCloseComesOnceAfterThePeerClosedAndAllWasRead)
{
    LoopbackListener listener;
    CSocket client;
    RecordingSocket server;
    // The handler has to drain the socket, because the close is reported only after the data
    // before it has been read.
    server.readInHandler = true;
    ConnectPair(listener, client, server);
    ASSERT_EQ(client.Send("xy", 2), 2);
    client.Close();
    ASSERT_TRUE(PumpMessagesUntil([&] { return server.closes == 1; }, 5000));
    EXPECT_EQ(server.received, "xy");
    // How many reports carry "xy" depends on how the bytes arrive, so only a minimum is checked.
    EXPECT_GE(server.receives, 1);
    EXPECT_EQ(server.lastError, 0);
    EXPECT_LE(TurnsWhilePumping(100), 2u);  // the hang-up is not polled again
    EXPECT_EQ(server.closes, 1);
    char c;
    // The notification does not close the descriptor: a later read still works and returns 0, the
    // end of the stream.
    EXPECT_EQ(server.CAsyncSocket::Receive(&c, 1), 0);
}

TEST(AsyncSocket, AResetPeerGivesOnCloseWith10054)
{
    LoopbackListener listener;
    CSocket client;
    RecordingSocket server;
    ConnectPair(listener, client, server);
    ResetOnClose(client);
    ASSERT_TRUE(PumpMessagesUntil([&] { return server.closes == 1; }, 5000));
    // A reset is told from an orderly close by this code; the orderly close in the test above
    // gives 0.
    EXPECT_EQ(server.lastError, static_cast<int>(WSAECONNRESET));
    EXPECT_LE(TurnsWhilePumping(50), 2u);
}

TEST(AsyncSocket, OnSendComesOnlyAfterASendWouldHaveBlocked)
{
    LoopbackListener listener;
    CSocket client;
    RecordingSocket server;
    ConnectPair(listener, client, server);
    EXPECT_LE(TurnsWhilePumping(50), 2u);  // writable all along, never polled for it
    EXPECT_EQ(server.sends, 0);

    std::vector<char> chunk(65536, 'z');
    // Nobody reads on the client's side, so blocks of 65536 bytes fill the buffers of both ends
    // until a send would block. That failed send is what arms OnSend.
    while (server.CAsyncSocket::Send(chunk.data(), static_cast<int>(chunk.size())) != SOCKET_ERROR) {
    }
    EXPECT_EQ(GetLastError(), WSAEWOULDBLOCK);
    // The peer drains what arrives; the server's buffer empties and OnSend follows.
    CMessageQueue::Current().SetWatch(client.m_hSocket, POLLIN, [&](short) {
        char buf[65536];
        // Reads until nothing is left at the moment; the watch calls again when more arrives, so
        // the server's remaining data drains bit by bit.
        while (read(client.m_hSocket, buf, sizeof buf) > 0) {
        }
    });
    ASSERT_TRUE(PumpMessagesUntil([&] { return server.sends == 1; }, 10000));
    // The callback refers to the local client, so the watch must not outlive this test. Removing
    // it here also keeps it out of the turns counted next.
    CMessageQueue::Current().RemoveWatch(client.m_hSocket);
    EXPECT_LE(TurnsWhilePumping(50), 2u);
    // One blocked send earns one OnSend. The socket is writable again from here on, but that alone
    // is not reported.
    EXPECT_EQ(server.sends, 1);
}

TEST(AsyncSocket, OutOfBandDataIsReportedOncePerReceive)
{
    LoopbackListener listener;
    CSocket client;
    RecordingSocket server;
    ConnectPair(listener, client, server);
    ASSERT_EQ(client.CAsyncSocket::Send("!", 1, MSG_OOB), 1);
    ASSERT_TRUE(PumpMessagesUntil([&] { return server.oobs == 1; }, 5000));
    EXPECT_LE(TurnsWhilePumping(50), 2u);  // the default handler reads nothing: no spin
    char c = 0;
    // The urgent byte lies outside the ordinary stream, so it has to be fetched with MSG_OOB as
    // well.
    EXPECT_EQ(server.CAsyncSocket::Receive(&c, 1, MSG_OOB), 1);
    EXPECT_EQ(c, '!');
}

// Writing to a broken connection raises SIGPIPE by default, which would end the whole test
// program; reaching the checks after the loop shows that it does not.
TEST(AsyncSocket, SendingToAGonePeerFailsWithoutKillingTheProcess)
{
    LoopbackListener listener;
    CSocket client;
    RecordingSocket server;
    ConnectPair(listener, client, server);
    ResetOnClose(client);
    ASSERT_TRUE(PumpMessagesUntil([&] { return server.closes == 1; }, 5000));
    int rc = 0;
    // A send may still succeed before the failure shows, so the loop tries again, up to 100 times,
    // instead of relying on the first call.
    for (int i = 0; i < 100 && rc != SOCKET_ERROR; ++i)
        rc = server.CAsyncSocket::Send("data", 4);
    ASSERT_EQ(rc, SOCKET_ERROR);
    DWORD e = GetLastError();
    // Either code counts as a lost connection, so callers must be ready for both.
    EXPECT_TRUE(e == WSAECONNABORTED || e == WSAECONNRESET) << e;
}

TEST(AsyncSocket, AHandlerMayDeleteItsSocket)
{
    struct SelfDeleting : CAsyncSocket {
        // Points to a flag outside the object, which is still readable after the object has
        // deleted itself.
        bool* deleted;
        explicit SelfDeleting(bool* d) : deleted(d) {}
        ~SelfDeleting() override { *deleted = true; }
        void OnReceive(int) override { delete this; }
    };
    LoopbackListener listener;
    CSocket client;
    bool deleted = false;
    // Allocated with new and not deleted by the test: the handler ends its life, and the pointer
    // must not be used after the pump below returns.
    auto* server = new SelfDeleting(&deleted);
    ConnectPair(listener, client, *server);
    // Data and the end of stream in one poll answer: the handler deletes the socket
    // in the first notification, the second must not be looked at.
    client.AsyncSelect(0);  // only the server's notifications count below
    ASSERT_EQ(client.Send("q", 1), 1);
    // Ends only the sending direction, so the end of the stream follows right behind "q", and both
    // can be waiting when the server's thread first polls.
    client.ShutDown(1);
    ASSERT_TRUE(PumpMessagesUntil([&] { return deleted; }, 5000));
    EXPECT_LE(TurnsWhilePumping(30), 2u);
}

TEST(AsyncSocket, EveryNewDescriptorPassesTheOptionHook)
{
    struct TunedSocket : CAsyncSocket {
        int hooks = 0;
        std::vector<bool> newHandles;
        // The hook runs for created, accepted and attached descriptors alike, so an option set
        // here needs no separate code for each way a socket gets its descriptor.
        void OnHandleAttached(bool newHandle) override
        {
            ++hooks;
            newHandles.push_back(newHandle);
            unsigned int ms = 5000;
            EXPECT_TRUE(SetSockOpt(TCP_USER_TIMEOUT, &ms, sizeof ms, IPPROTO_TCP));
        }
    };
    LoopbackListener listener;
    CSocket client;
    TunedSocket server;
    ConnectPair(listener, client, server);
    EXPECT_EQ(server.hooks, 1);
    EXPECT_EQ(server.newHandles, std::vector<bool>{false});  // accepted: connected
    TunedSocket created;
    ASSERT_TRUE(created.Create());
    EXPECT_EQ(created.newHandles, std::vector<bool>{true});  // made here: not connected yet
    unsigned int ms = 0;
    int len = sizeof ms;
    // Reading the option back from the accepted socket shows that the hook ran with the descriptor
    // already in place, not before it.
    ASSERT_TRUE(server.GetSockOpt(TCP_USER_TIMEOUT, &ms, &len, IPPROTO_TCP));
    EXPECT_EQ(ms, 5000u);
    SOCKET fd = server.Detach();
    // Attaching runs the hook again even for the same descriptor, and passes false because the
    // connection already exists.
    ASSERT_TRUE(server.Attach(fd));
    EXPECT_EQ(server.hooks, 2);
    EXPECT_EQ(server.newHandles, (std::vector<bool>{false, false}));
}

// A worker thread that takes over a connection, as a connection thread does.
class ReceiverThread : public CWinThread {
public:
    // Filled in by the creating thread before ResumeThread, so the worker can read it without a
    // lock.
    SOCKET m_hDetached = INVALID_SOCKET;
    RecordingSocket m_socket;
    // Atomic because the test's thread polls it while this thread runs.
    std::atomic<bool> m_bAttached{false};

    BOOL InitInstance() override
    {
        // Has to be called in this thread and not in the creator's, since notifications go to the
        // thread that attaches the descriptor.
        m_socket.Attach(m_hDetached, FD_ALL_EVENTS);
        m_bAttached = true;
        return TRUE;
    }
    int ExitInstance() override
    {
        // The socket is closed by the thread that owns its notifications, while that thread's
        // queue still exists.
        m_socket.Close();
        return CWinThread::ExitInstance();
    }
};

// Collects data until the five bytes of "hello" are there, then notes its thread and ends that
// thread's message loop.
class ReadingSocket : public RecordingSocket {
public:
    // Must be set before the socket is attached, because OnReceive writes through it without a
    // test for null.
    std::atomic<DWORD>* m_pThread = nullptr;
    void OnReceive(int) override
    {
        ReadAll();
        // TCP may deliver "hello" in pieces; a shorter total leaves the loop running for the next
        // notification.
        if (received.size() >= 5) {
            *m_pThread = GetCurrentThreadId();
            PostQuitMessage(0);
        }
    }
};

class ReadingThread : public CWinThread {
public:
    SOCKET m_hDetached = INVALID_SOCKET;
    ReadingSocket m_socket;
    std::atomic<DWORD> m_nReceivedIn{0};
    BOOL InitInstance() override
    {
        m_socket.m_pThread = &m_nReceivedIn;
        return m_socket.Attach(m_hDetached, FD_ALL_EVENTS);
    }
};

TEST(AsyncSocket, DetachAndAttachMoveNotificationsToAnotherThread)
{
    LoopbackListener listener;
    CSocket client;
    RecordingSocket server;
    ConnectPair(listener, client, server);

    // Started suspended so that the fields below are set before any code of the worker reads them.
    auto* worker = AfxBeginThread<ReadingThread>(0, 0, CREATE_SUSPENDED);
    ASSERT_NE(worker, nullptr);
    // The test reads the worker's results after its end, so the thread object must not delete
    // itself; the test deletes it instead.
    worker->m_bAutoDelete = FALSE;
    worker->m_hDetached = server.Detach();
    EXPECT_EQ(server.m_hSocket, INVALID_SOCKET);
    worker->ResumeThread();

    // The worker may not have attached the descriptor yet. The bytes then wait in the kernel, and
    // Attach reports them like any unread data.
    ASSERT_EQ(client.Send("hello", 5), 5);
    ASSERT_TRUE(worker->WaitForEnd(10000));
    EXPECT_EQ(worker->m_nReceivedIn.load(), worker->m_nThreadID);
    EXPECT_EQ(worker->m_socket.received, "hello");
    // The check covers data that came after Detach, sent over a connection that this object used
    // to own.
    EXPECT_EQ(server.receives, 0);  // the old owner heard nothing
    delete worker;
}

TEST(AsyncSocket, AnIdleConnectedSocketNeverWakesItsThread)
{
    LoopbackListener listener;
    CSocket client;
    RecordingSocket server;
    ConnectPair(listener, client, server);
    auto* worker = AfxBeginThread<ReceiverThread>(0, 0, CREATE_SUSPENDED);
    ASSERT_NE(worker, nullptr);
    worker->m_bAutoDelete = FALSE;
    worker->m_hDetached = server.Detach();
    auto queue = CMessageQueue::FromThreadId(worker->m_nThreadID);
    // The queue is looked up while the worker is still suspended, so it exists before the thread's
    // first turn.
    ASSERT_NE(queue, nullptr);
    worker->ResumeThread();
    auto deadline = Clock::now() + 10s;
    // A failed start would leave the flag false, so the deadline keeps the test from hanging and
    // the assertion below reports it.
    while (!worker->m_bAttached && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(worker->m_bAttached);

    // Measure a whole second: an idle connection with every notification selected
    // must cost its thread no wake-up at all.
    auto before = vexlo_test::WaitUntilQuiet({queue.get()})[0];
    std::this_thread::sleep_for(1s);
    // Exactly 0 can be asked for here, where other tests allow 2 turns, because the count starts
    // only after the queue has gone quiet.
    EXPECT_EQ(queue->TurnCount() - before, 0u);

    // Ends the worker's message loop, after which ExitInstance closes the socket in its own
    // thread.
    worker->PostThreadMessage(WM_QUIT, 0, 0);
    ASSERT_TRUE(worker->WaitForEnd(10000));
    delete worker;
}

TEST(Socket, PumpMessagesWaitsForTheTimeLeftWhenNothingComes)
{
    LoopbackListener listener;
    CSocket client, server;
    ConnectPair(listener, client, server);
    auto start = Clock::now();
    // The result is true for a wait that ran out as well as for one that found data, so the
    // elapsed time and the Receive below are needed to tell which it was.
    EXPECT_TRUE(server.PumpMessages(FD_READ, 100));
    EXPECT_GE(Clock::now() - start, 100ms);
    char c;
    EXPECT_EQ(server.CAsyncSocket::Receive(&c, 1), SOCKET_ERROR);
    EXPECT_EQ(GetLastError(), WSAEWOULDBLOCK);

    ASSERT_EQ(client.Send("k", 1), 1);
    EXPECT_TRUE(server.PumpMessages(FD_READ, 10000));
    EXPECT_EQ(server.CAsyncSocket::Receive(&c, 1), 1);
    // The send buffer is empty, so the socket is writable at once and the 10 s are an upper limit,
    // not a wait.
    EXPECT_TRUE(server.PumpMessages(FD_WRITE, 10000));
    // A cancel with no wait under way is not kept for the next wait.
    server.CancelBlockingCall();
    // A kept cancel would make this return false; true means that the 20 ms ran out undisturbed.
    EXPECT_TRUE(server.PumpMessages(FD_READ, 20));
}

TEST(Socket, PumpMessagesRunsNothingElseOfTheThread)
{
    LoopbackListener listener;
    CSocket client, server;
    ConnectPair(listener, client, server);
    // A thread message waits in the queue while the socket wait runs.
    CMessageQueue::Current().SetThreadMessageHandler([](const MSG&) { FAIL() << "dispatched during a wait"; });
    // Posted before the wait begins, so it is in the queue all through it, and a wait that
    // dispatched messages would run into the failing handler.
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    ASSERT_EQ(client.Send("k", 1), 1);
    EXPECT_TRUE(server.PumpMessages(FD_READ, 10000));
    int handled = 0;
    // The handler is exchanged before ordinary pumping starts again, which must then deliver the
    // message once: it was held back, not dropped.
    CMessageQueue::Current().SetThreadMessageHandler([&](const MSG&) { ++handled; });
    PumpMessagesUntil([&] { return handled == 1; }, 5000);
    EXPECT_EQ(handled, 1);
    // The handler refers to the local variable handled, so it is taken out before the test
    // returns.
    CMessageQueue::Current().SetThreadMessageHandler(nullptr);
}

// A thread that waits (10 s at most) until the socket is inside a blocking call, then
// cancels it the given way.
std::thread CancelOnceBlocking(CSocket& socket, std::function<void()> cancel)
{
    // The thread owns its copy of cancel but holds the socket by reference, so the caller has to
    // join it before the socket goes out of scope.
    return std::thread([&socket, cancel = std::move(cancel)] {
        const auto deadline = Clock::now() + 10s;
        // A cancel with no wait under way is not kept, so cancelling too early would leave the
        // later wait running. After the deadline the cancel is made regardless.
        while (!socket.IsBlocking() && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        cancel();
    });
}

TEST(Socket, CancelBlockingCallFromAnotherThreadEndsTheWaitWith10004)
{
    LoopbackListener listener;
    CSocket client, server;
    ConnectPair(listener, client, server);
    std::thread canceller = CancelOnceBlocking(server, [&] { server.CancelBlockingCall(); });
    char buf[8];
    // Cleared so that the 10004 checked below must come from this Receive.
    SetLastError(0);
    EXPECT_EQ(server.Receive(buf, sizeof buf), SOCKET_ERROR);  // blocking: nothing comes
    EXPECT_EQ(GetLastError(), WSAEINTR);
    // The cancelled call has to leave the blocking state too, or later callers would take the
    // socket for busy.
    EXPECT_FALSE(server.IsBlocking());
    canceller.join();
}

// Letting go of a socket whose thread may be between two waits of one call: the wait
// under way ends, and so does every later one, at once.
TEST(Socket, CancelForGoodEndsTheWaitUnderWayAndEveryLaterOne)
{
    LoopbackListener listener;
    CSocket client, server;
    ConnectPair(listener, client, server);
    std::thread canceller = CancelOnceBlocking(server, [&] { server.CancelBlockingCallsForGood(); });
    // False tells a cancelled wait from one that ran out, which would return true after 60 s.
    EXPECT_FALSE(server.PumpMessages(FD_READ, 60000));
    EXPECT_EQ(GetLastError(), WSAEINTR);
    canceller.join();
    const auto start = Clock::now();
    // No other thread cancels this time; the earlier call alone must end the wait.
    EXPECT_FALSE(server.PumpMessages(FD_READ, 60000));
    EXPECT_EQ(GetLastError(), WSAEINTR);
    // The 10 s leave ample room on a slow machine and are still far from the 60 s of a wait that
    // was not cut short.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(server.IsCancelledForGood());
    // The cancel belongs to one socket; the other end of the same connection is not affected.
    EXPECT_FALSE(client.IsCancelledForGood());
}

TEST(Socket, AcceptBlocksUntilAClientConnects)
{
    CSocket listening;
    ASSERT_TRUE(listening.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    ASSERT_TRUE(listening.Listen());
    UINT port = LocalPort(listening);
    // The port is copied into the thread, so the connector does not touch the listening socket
    // that the main thread is using.
    std::thread connector([port] {
        CSocket c;
        EXPECT_TRUE(c.Create());
        EXPECT_TRUE(c.Connect("127.0.0.1", port));
        char byte;
        // Holds the client's end open until the accepted socket is closed, which arrives here as 0
        // and lets the thread finish.
        EXPECT_EQ(c.Receive(&byte, 1), 0);  // until the server closes
    });
    CSocket accepted;
    // The unqualified call takes CSocket's blocking Accept, so it does not matter whether the
    // connector gets there first.
    ASSERT_TRUE(listening.Accept(accepted));
    accepted.Close();
    connector.join();
}

// A socket whose receive and send fail as a timed-out connection does.
class FailingSocket : public CSocket {
public:
    int receives = 0, sends = 0;
    // No descriptor is ever created for this socket, so the error set here can reach the file only
    // if the file goes through the overridden calls.
    int Receive(void*, int, int) override
    {
        ++receives;
        SetLastError(WSAECONNABORTED);
        return SOCKET_ERROR;
    }
    int Send(const void*, int, int) override
    {
        ++sends;
        SetLastError(WSAECONNABORTED);
        return SOCKET_ERROR;
    }
};

TEST(SocketFile, ArchiveModeReadReturnsWhatOneReceiveGivesAndZeroAtTheEnd)
{
    LoopbackListener listener;
    CSocket client, server;
    ConnectPair(listener, client, server);
    CSocketFile file(&server);
    ASSERT_EQ(client.Send("hello", 5), 5);
    char buf[100];
    // 100 bytes are asked for and 5 have come: the read returns those instead of waiting for 95
    // more that nobody sends.
    EXPECT_EQ(file.Read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    CSocketFile out(&client);
    out.Write("abc", 3);
    EXPECT_EQ(file.Read(buf, sizeof buf), 3u);
    client.Close();
    // An orderly close is the end of the file, reported as 0 bytes, and not an exception.
    EXPECT_EQ(file.Read(buf, sizeof buf), 0u);
}

TEST(SocketFile, FullModeReadWaitsForEveryByte)
{
    LoopbackListener listener;
    CSocket client, server;
    ConnectPair(listener, client, server);
    std::thread writer([&] {
        client.Send("ab", 2);
        std::this_thread::sleep_for(20ms);  // two separate arrivals
        client.Send("cd", 2);
    });
    // FALSE turns archive mode off, so a read has to gather the full count over several receives.
    CSocketFile file(&server, FALSE);
    char buf[4];
    // The read has to join 2 bytes and 2 bytes; returning after the first arrival would give 2.
    EXPECT_EQ(file.Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    // The thread uses client by reference, so it is joined before the sockets are destroyed.
    writer.join();
}

TEST(SocketFile, FailuresThrowTheSocketErrorOfTheDerivedSocketsCalls)
{
    FailingSocket s;
    CSocketFile file(&s);
    char buf[4];
    try {
        file.Read(buf, sizeof buf);
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_lOsError, static_cast<LONG>(WSAECONNABORTED));
    }
    try {
        file.Write("x", 1);
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_lOsError, static_cast<LONG>(WSAECONNABORTED));
    }
    // One call each shows that a failure is passed on at once and not tried again.
    EXPECT_EQ(s.receives, 1);
    EXPECT_EQ(s.sends, 1);
    file.Write("", 0);  // nothing to write: no call
    EXPECT_EQ(s.sends, 1);
}

TEST(SocketFile, AResetConnectionThrowsWith10054)
{
    LoopbackListener listener;
    CSocket client, server;
    ConnectPair(listener, client, server);
    // Sent before the first read, so the read meets the reset itself and must throw, where an
    // orderly close would give 0.
    ResetOnClose(client);
    CSocketFile file(&server);
    char buf[4];
    try {
        file.Read(buf, sizeof buf);
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_lOsError, static_cast<LONG>(WSAECONNRESET));
    }
}

}  // namespace
