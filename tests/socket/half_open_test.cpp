// A peer that vanishes without closing (its network goes away, no reset is ever
// sent): writes to it are taken by the kernel, and an idle connection hears nothing,
// yet the connection must end once the kernel's user time-out has passed, whether or
// not anything was sent. Runs in a network namespace of its own whose loopback the
// test switches off.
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

struct VanishCase {
    const char* name;
    bool sendAfterVanishing;  // unacknowledged data, or only keep-alive probes
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class HalfOpenPeer : public ::testing::TestWithParam<VanishCase> {};

TEST_P(HalfOpenPeer, TheKernelGivesUpAndTheOwnerHearsItOnceWithTimedOut)
{
    constexpr DWORD userTimeoutMs = 1500;
    FakeOwner owner;  // outlives the connection thread (waited for below)
    const std::size_t runningBefore = CWinThread::GetRunningCount();
    DWORD vanishedAt = 0;
    DWORD endedAfter = 0;
    const std::string whyNot = RunInOwnNetns([&] {
        LoopbackListener listener;
        auto* client = new RecordingClientSocket(&owner, 0);
        ASSERT_TRUE(client->Create());
        ASSERT_TRUE(client->Connect("127.0.0.1", listener.Port()));
        client->SetUserTimeout(userTimeoutMs);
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
        if (GetParam().sendAfterVanishing) {
            ASSERT_TRUE(owner.Send(client, *record));
        }
        owner.WaitForCloses(1, 30000);
        endedAfter = GetTickCount() - vanishedAt;
        CloseFd(peer);
    });
    if (!whyNot.empty())
        GTEST_SKIP() << "needs a network namespace of its own: " << whyNot;
    ASSERT_TRUE(owner.WaitForCloses(1, 1000)) << "the connection did not end within 30 s";
    EXPECT_GE(endedAfter, userTimeoutMs);
    ASSERT_TRUE(CWinThread::WaitForRunningCount(runningBefore, 20000));
    const auto closes = owner.Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].reason, CLOSE_RECEIVE_FAILED);
    EXPECT_EQ(closes[0].error, WSAETIMEDOUT);
}

INSTANTIATE_TEST_SUITE_P(Cases, HalfOpenPeer,
                         ::testing::Values(VanishCase{"WithDataInFlight", true}, VanishCase{"Idle", false}),
                         [](const ::testing::TestParamInfo<VanishCase>& info) { return info.param.name; });

}  // namespace
