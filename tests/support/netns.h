// Runs test code on a thread of its own inside a fresh network namespace that has
// only the loopback interface, so that echoes can be answered, ignored or forged
// without touching the host's network. The namespace ends with the thread.
#pragma once

#include <functional>
#include <string>

struct NetnsSetup {
    bool ignoreEcho = false;        // net.ipv4.icmp_echo_ignore_all = 1: the kernel answers no echo
    bool allowPingSockets = false;  // net.ipv4.ping_group_range admits every group (datagram sockets)
    bool dropNetRaw = false;        // the thread loses CAP_NET_RAW (no raw sockets)
};

// Runs body inside the namespace and returns "" afterwards, or returns why no
// namespace could be made (not root, no CAP_SYS_ADMIN, ...) without running it.
std::string RunInNetns(const NetnsSetup& setup, const std::function<void()>& body);

// Skips the test with the reason when no namespace can be made.
#define RUN_IN_NETNS(setup, ...)                                                    \
    do {                                                                            \
        const std::string whyNot = RunInNetns((setup), (__VA_ARGS__));              \
        if (!whyNot.empty())                                                        \
            GTEST_SKIP() << "needs a network namespace of its own: " << whyNot;     \
    } while (0)

// "" when this process can open an ICMP echo socket in the host's namespace
// (root, CAP_NET_RAW, or a group admitted by net.ipv4.ping_group_range).
std::string WhyNoEchoSocket();

#define REQUIRE_ECHO_SOCKET()                                                        \
    do {                                                                            \
        const std::string whyNot = WhyNoEchoSocket();                               \
        if (!whyNot.empty())                                                        \
            GTEST_SKIP() << "no ICMP echo socket can be opened here: " << whyNot;   \
    } while (0)
