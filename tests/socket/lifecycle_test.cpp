// Whole connection lives: nothing of a connection outlasts it (threads, descriptors),
// an idle connection costs no wake-ups, and a listening socket hands peers to its owner.
#include "socket_fixtures.h"

#include "comm/link_telegrams.h"
#include "platform/loop/message_queue.h"
#include "platform/loop/win_thread.h"
#include "socket/listening_socket.h"

#include "support/quiet_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

// One client/server pair: connect, activate both, one record across, end both.
void RunOneConnection(FakeOwner& owner, FakeOwner& peerOwner)
{
    auto* client = new CClientSocket(&owner, 0);
    auto* server = new CClientSocket(&peerOwner, 0);
    ASSERT_TRUE(ConnectPair(*client, *server));
    owner.Adopt(client);
    peerOwner.Adopt(server);
    server->Activate(FALSE);
    client->Activate(FALSE);
    const std::size_t arrived = peerOwner.RecordCount();
    auto record = MakeCmdRecord({1, 2});
    ASSERT_TRUE(owner.Send(client, *record));
    ASSERT_TRUE(peerOwner.WaitForRecords(arrived + 1));
    EXPECT_TRUE(owner.Close(client));
    // The other side notices the end of the stream at once and may have ended its
    // connection already; either way it is ended once (counted below).
    peerOwner.Close(server);
}

TEST(ConnectionCycles, ThreadsAndDescriptorsAreBackWhereTheyStartedAfter200Connections)
{
    FakeOwner owner, peerOwner;
    const std::size_t runningBefore = CWinThread::GetRunningCount();
    std::thread([] {}).join();  // a sanitizer's helper thread starts with the first thread
    const std::size_t threadsBefore = CountThreads();
    RunOneConnection(owner, peerOwner);  // the first one creates this thread's queue
    ASSERT_TRUE(CWinThread::WaitForRunningCount(runningBefore, 20000));
    ASSERT_TRUE(WaitUntil([&] { return CountThreads() == threadsBefore; }));
    const std::size_t descriptorsBefore = CountDescriptors();

    for (int i = 0; i < 200; ++i) {
        RunOneConnection(owner, peerOwner);
        if (HasFatalFailure())
            return;
    }
    ASSERT_TRUE(CWinThread::WaitForRunningCount(runningBefore, 30000));
    EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threadsBefore; }))
        << CountThreads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(WaitUntil([&] { return CountDescriptors() == descriptorsBefore; }))
        << CountDescriptors() << " descriptors, " << descriptorsBefore << " before";
    EXPECT_EQ(owner.CloseCount(), 201u);
    EXPECT_EQ(peerOwner.CloseCount(), 201u);
}

// Zero wake-ups is a property, not a speed: any turn of an idle loop is a fault.
TEST(IdleConnection, AConnectionWithNothingToDoNeverWakesItsThread)
{
    FakeOwner owner, peerOwner;
    const std::size_t runningBefore = CWinThread::GetRunningCount();
    auto* client = new CClientSocket(&owner, 0);
    auto* server = new CClientSocket(&peerOwner, 0);
    ASSERT_TRUE(ConnectPair(*client, *server));
    owner.Adopt(client);
    peerOwner.Adopt(server);
    server->Activate(FALSE);
    client->Activate(FALSE);
    auto record = MakeCmdRecord({1});
    ASSERT_TRUE(owner.Send(client, *record));
    ASSERT_TRUE(peerOwner.WaitForRecords(1));
    auto clientQueue = CMessageQueue::FromThreadId(client->GetServiceThreadId());
    auto serverQueue = CMessageQueue::FromThreadId(server->GetServiceThreadId());
    ASSERT_TRUE(clientQueue && serverQueue);

    // Let the record's own turns pass, then watch both threads for a whole second.
    const auto settled = vexlo_test::WaitUntilQuiet({clientQueue.get(), serverQueue.get()});
    const auto clientTurns = settled[0];
    const auto serverTurns = settled[1];
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(clientQueue->TurnCount(), clientTurns);
    EXPECT_EQ(serverQueue->TurnCount(), serverTurns);

    EXPECT_TRUE(owner.Close(client));
    // The server side may already have ended itself on the client's end of stream.
    EXPECT_TRUE(peerOwner.Close(server) || peerOwner.WaitForCloses(1));
    EXPECT_TRUE(CWinThread::WaitForRunningCount(runningBefore, 20000));
}

// The owner keeps one connection; a second peer is accepted and dropped at once.
TEST(ListeningSocket, PeersArePassedToTheOwnerWhichKeepsOneAndDropsTheNext)
{
    FakeOwner owner;
    const std::size_t runningBefore = CWinThread::GetRunningCount();
    CListeningSocket listener(&owner);
    ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ALL_EVENTS, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(5));
    std::string address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));

    CClientSocketList connections;
    CClientSocket* refused = nullptr;
    owner.onAccept = [&] {
        const bool surplus = !connections.IsEmpty();
        auto* socket = new CClientSocket(&owner, surplus ? 1 : 0);
        if (!listener.Accept(*socket)) {
            delete socket;
            return;
        }
        owner.Adopt(socket);
        if (surplus)
            refused = socket;
        else
            connections.AddTail(socket);
        socket->Activate(surplus ? TRUE : FALSE);
    };

    const int first = ConnectLoopback(port);
    ASSERT_TRUE(PumpMessagesUntil([&] { return owner.AcceptCount() == 1; }, 10000));
    const int second = ConnectLoopback(port);
    ASSERT_TRUE(PumpMessagesUntil([&] { return owner.AcceptCount() == 2; }, 10000));
    ASSERT_EQ(connections.GetCount(), 1u);

    EXPECT_TRUE(ReadUntilClosed(second).empty());  // dropped without a byte
    ASSERT_TRUE(owner.WaitForCloses(1));
    auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].connection, refused);
    EXPECT_EQ(closes[0].reason, CLOSE_THREAD_ENDED);

    // The kept connection still works.
    const std::vector<BYTE> bytes = RecordBytes(*MakeCmdRecord({42}));
    ASSERT_EQ(write(first, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(owner.WaitForRecords(1));
    EXPECT_TRUE(owner.Close(connections.GetHead()));
    EXPECT_TRUE(connections.Remove(connections.GetHead()));
    EXPECT_TRUE(ReadUntilClosed(first).empty());
    EXPECT_TRUE(CWinThread::WaitForRunningCount(runningBefore, 20000));
    CloseFd(first);
    CloseFd(second);
}

}  // namespace
