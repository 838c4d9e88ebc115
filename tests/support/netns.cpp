/*
 * Runs a test body in a network namespace made by a new thread, so the caller's thread keeps its
 * own namespace and capabilities. The preparation steps run in order and stop at the first
 * failure; each reports through a string in which empty means success. The body runs only after
 * all of them succeeded, and the caller waits for the thread to end.
 */
#include "support/netns.h"

#include "platform/net/icmp.h"
#include "platform/base/last_error.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes a value into /proc/sys; for net.* entries the calling thread's namespace.
std::string WriteSysctl(const char* path, const char* value)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return Errno(path);
    const ssize_t n = write(fd, value, std::strlen(value));
    // close() may change errno, so the value from write() is put back for the message below.
    const int err = errno;
    close(fd);
    errno = err;
    return n < 0 ? Errno(path) : "";
}

std::string BringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Errno("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    // Setting the flags replaces the whole set, so the current ones are read first and IFF_UP is
    // added to them.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        why = Errno("SIOCGIFFLAGS");
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
            why = Errno("SIOCSIFFLAGS");
    }
    close(fd);
    return why;
}

// Capabilities belong to the thread; this one ends with the test body.
std::string DropNetRaw()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the 64 capability bits over two 32-bit entries; CAP_NET_RAW is bit 13 and
    // so lies in data[0].
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return Errno("capget");
    data[0].effective &= ~(1u << CAP_NET_RAW);
    // Cleared here as well, or the thread could raise it again.
    data[0].permitted &= ~(1u << CAP_NET_RAW);
    if (syscall(SYS_capset, &header, data) != 0)
        return Errno("capset");
    return "";
}

std::string Prepare(const NetnsSetup& setup)
{
    // Has to come first: the later steps act on the calling thread's namespace, which up to here
    // is still the caller's.
    if (unshare(CLONE_NEWNET) != 0)
        return Errno("unshare(CLONE_NEWNET)");
    std::string why = BringLoopbackUp();
    if (why.empty())
        why = WriteSysctl("/proc/sys/net/ipv4/icmp_echo_ignore_all", setup.ignoreEcho ? "1" : "0");
    // The range "1 0" has its lower end above its upper one, so it admits no group.
    if (why.empty())
        why = WriteSysctl("/proc/sys/net/ipv4/ping_group_range", setup.allowPingSockets ? "0 2147483647" : "1 0");
    if (why.empty() && setup.dropNetRaw)
        why = DropNetRaw();
    return why;
}

}  // namespace

std::string RunInNetns(const NetnsSetup& setup, const std::function<void()>& body)
{
    std::string why;
    std::thread([&] {
        why = Prepare(setup);
        // What the echo service found in another namespace does not hold in this one.
        ForgetIcmpSocketKind();
        if (why.empty())
            body();
        ForgetIcmpSocketKind();
    }).join();
    return why;
}

std::string WhyNoEchoSocket()
{
    const IcmpHandle probe = IcmpCreateFile();
    if (probe == INVALID_ICMP_HANDLE)
        return "not root and net.ipv4.ping_group_range excludes our groups (error " + std::to_string(GetLastError()) +
               ")";
    IcmpCloseHandle(probe);
    return "";
}
