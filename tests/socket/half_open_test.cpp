// A peer that vanishes without closing (its network goes away, no reset is ever
// sent): writes to it are taken by the kernel, yet the connection must end within
// seconds. Runs in a network namespace of its own whose loopback the test switches off.
#include "socket_fixtures.h"

#include "comm/link_telegrams.h"
#include "platform/base/errors.h"
#include "platform/base/tick.h"
#include "platform/loop/win_thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

bool SetLoopbackUp(bool up)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        if (up)
            request.ifr_flags |= IFF_UP;
        else
            request.ifr_flags &= ~IFF_UP;
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return ok;
}

// Runs body on a thread of its own in a new network namespace with loopback up; the
// namespace goes with its last socket. Returns why not, without running body.
std::string RunInOwnNetns(const std::function<void()>& body)
{
    std::string whyNot;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            whyNot = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        if (!SetLoopbackUp(true)) {
            whyNot = "cannot switch the namespace's loopback on";
            return;
        }
        body();
    });
    worker.join();
    return whyNot;
}

TEST(HalfOpenPeer, WritesToAVanishedPeerEndTheConnectionWithinSecondsWithConnectionAborted)
{
    FakeOwner owner;  // outlives the connection thread (waited for below)
    const std::size_t runningBefore = CWinThread::GetRunningCount();
    std::shared_ptr<RecordingClientSocket::Log> log;
    DWORD vanishedAt = 0;
    const std::string whyNot = RunInOwnNetns([&] {
        LoopbackListener listener;
        auto* client = new RecordingClientSocket(&owner, 0);
        log = client->log;
        ASSERT_TRUE(client->Create());
        client->SetTimeout(500);
        ASSERT_TRUE(client->Connect("127.0.0.1", listener.Port()));
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        owner.Adopt(client);
        client->Activate(FALSE);
        auto record = MakeCmdRecord({1, 2, 3});
        const std::size_t size = RecordBytes(*record).size();
        ASSERT_TRUE(owner.Send(client, *record));
        BYTE buffer[64];
        ASSERT_EQ(read(peer, buffer, sizeof buffer), static_cast<ssize_t>(size));  // the path works

        ASSERT_TRUE(SetLoopbackUp(false));  // the peer is gone; nothing tells us
        vanishedAt = GetTickCount();
        while (owner.CloseCount() == 0 && GetTickCount() - vanishedAt < 30000) {
            owner.Send(client, *record);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        CloseFd(peer);
    });
    if (!whyNot.empty())
        GTEST_SKIP() << "needs a network namespace of its own: " << whyNot;
    ASSERT_TRUE(owner.WaitForCloses(1, 1000)) << "the connection did not end within 30 s";
    ASSERT_TRUE(CWinThread::WaitForRunningCount(runningBefore, 20000));
    const auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].reason, CLOSE_THREAD_ENDED);
    std::lock_guard lock(log->mutex);
    ASSERT_FALSE(log->sends.empty());
    EXPECT_EQ(log->sends.back().result, SOCKET_ERROR);
    EXPECT_EQ(log->sends.back().error, WSAECONNABORTED);
}

}  // namespace
