// The echo service on both kinds of socket, in network namespaces of the tests'
// own: real kernel replies, forged replies and error reports, time-outs, refused
// destinations, and no socket at all.
#include "ping/echo_responder.h"
#include "support/netns.h"
#include "platform/base/errors.h"
#include "platform/net/icmp.h"
#include "platform/base/last_error.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

// Test names and messages show the socket kind by name.
void PrintTo(IcmpSocketKind kind, std::ostream* os)
{
    *os << (kind == IcmpSocketKind::datagram ? "datagram" : kind == IcmpSocketKind::raw ? "raw" : "none");
}

namespace {

constexpr DWORD kShortTimeout = 300;  // ms; only tests that expect no answer wait it out

IPAddr Addr(const char* dotted) { return inet_addr(dotted); }

// An echo handle that closes itself.
struct Echo {
    // Opened on construction, and a socket belongs to the namespace it is created in, so an Echo
    // has to be declared inside the RUN_IN_NETNS body.
    IcmpHandle handle = IcmpCreateFile();
    ~Echo()
    {
        if (handle != INVALID_ICMP_HANDLE)
            IcmpCloseHandle(handle);
    }
};

// A reply buffer for one record and the request data, and what IcmpSendEcho left.
struct Exchange {
    std::string data = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::unique_ptr<BYTE[]> buffer;
    DWORD size = 0;
    DWORD replies = 0;
    DWORD error = 0;

    // Sizes the buffer for exactly one record plus the data sent, so with the default 36 bytes of
    // data it is sizeof(ICMP_ECHO_REPLY) + 36. Each call allocates a new buffer, which ends the
    // life of whatever Reply() referred to before.
    DWORD Send(IcmpHandle h, IPAddr to, DWORD timeout = 5000)
    {
        size = static_cast<DWORD>(sizeof(ICMP_ECHO_REPLY) + data.size());
        buffer = std::make_unique<BYTE[]>(size);
        // Cleared first, so that an error left by an earlier call cannot pass for this one's.
        SetLastError(0);
        replies = IcmpSendEcho(h, to, data.data(), static_cast<WORD>(data.size()), nullptr, buffer.get(), size,
                               timeout);
        error = GetLastError();
        return replies;
    }
    // Needs a Send first, as the buffer is null until then. After a failed Send it still gives the
    // status and address the service left there.
    const ICMP_ECHO_REPLY& Reply() const { return *reinterpret_cast<const ICMP_ECHO_REPLY*>(buffer.get()); }
    std::string EchoedData() const
    {
        // Built with the reported length, because the echoed bytes carry no terminating zero.
        return std::string(static_cast<const char*>(Reply().Data), Reply().DataSize);
    }
};

// Every test runs once with a ping (datagram) socket and once with a raw socket.
class EchoService : public ::testing::TestWithParam<IcmpSocketKind> {
protected:
    // Admitting ping sockets only for the datagram run is what decides the kind of socket a handle
    // gets. With ignoreEcho the kernel stays silent, so an answer can only come from an
    // EchoResponder.
    NetnsSetup Namespace(bool ignoreEcho) const
    {
        NetnsSetup s;
        s.ignoreEcho = ignoreEcho;
        s.allowPingSockets = GetParam() == IcmpSocketKind::datagram;
        return s;
    }
};

TEST_P(EchoService, LoopbackAnswersWithAddressTtlAndData)
{
    RUN_IN_NETNS(Namespace(false), [&] {
        Echo echo;
        ASSERT_NE(echo.handle, INVALID_ICMP_HANDLE) << GetLastError();
        // Confirms that the namespace really led to the wanted kind; otherwise both runs could
        // exercise the same socket type unnoticed.
        EXPECT_EQ(GetIcmpSocketKind(echo.handle), GetParam());
        for (const char* to : {"127.0.0.1", "127.0.0.2"}) {
            Exchange x;
            ASSERT_EQ(x.Send(echo.handle, Addr(to)), 1u) << to << ": status " << x.error;
            EXPECT_EQ(x.Reply().Address, Addr(to));
            EXPECT_EQ(x.Reply().Status, IP_SUCCESS);
            EXPECT_GT(x.Reply().Options.Ttl, 0);
            EXPECT_LE(x.Reply().RoundTripTime, 5000u);
            EXPECT_EQ(x.EchoedData(), x.data);
            // The data pointer has to lead into the caller's own buffer, directly behind the
            // record.
            EXPECT_EQ(x.Reply().Data, x.buffer.get() + sizeof(ICMP_ECHO_REPLY));
        }
    });
}

TEST_P(EchoService, TtlIsTakenFromTheReply)
{
    RUN_IN_NETNS(Namespace(true), [&] {
        // 42 is set in the forged IP header while the kernel is muted, so reading it back shows
        // that the value comes from the received packet.
        EchoResponder responder([](const Packet& req) { return std::vector<Packet>{ForgedReply(req, 42)}; });
        ASSERT_TRUE(responder.Ok());
        Echo echo;
        Exchange x;
        ASSERT_EQ(x.Send(echo.handle, Addr("127.0.0.1")), 1u) << x.error;
        EXPECT_EQ(x.Reply().Options.Ttl, 42);
        EXPECT_EQ(x.EchoedData(), x.data);
    });
}

TEST_P(EchoService, RepliesToOtherRequestsAreSkipped)
{
    RUN_IN_NETNS(Namespace(true), [&] {
        const Packet stray{'s', 't', 'r', 'a', 'y'};
        EchoResponder responder([&](const Packet& req) {
            // The strays go out before the right reply and carry their own data. Had one been
            // accepted, the time-to-live would read 7 or 8 instead of 9 and the data would be
            // "stray".
            return std::vector<Packet>{ForgedReply(req, 7, 0, 1, &stray),   // another sequence number
                                       ForgedReply(req, 8, 1, 0, &stray),   // another identifier
                                       ForgedReply(req, 9)};
        });
        ASSERT_TRUE(responder.Ok());
        Echo echo;
        Exchange x;
        ASSERT_EQ(x.Send(echo.handle, Addr("127.0.0.1")), 1u) << x.error;
        EXPECT_EQ(x.EchoedData(), x.data);
        EXPECT_EQ(x.Reply().Options.Ttl, 9);
    });
}

TEST_P(EchoService, NoAnswerTimesOut)
{
    RUN_IN_NETNS(Namespace(true), [&] {
        const Packet stray{'x'};
        EchoResponder responder([&](const Packet& req) {
            // An answer does arrive, but its sequence number is one too high. It must neither
            // satisfy the request nor keep the wait from ending.
            return std::vector<Packet>{ForgedReply(req, 7, 0, 1, &stray)};  // never the right one
        });
        ASSERT_TRUE(responder.Ok());
        Echo echo;
        Exchange x;
        EXPECT_EQ(x.Send(echo.handle, Addr("127.0.0.1"), kShortTimeout), 0u);
        EXPECT_EQ(x.error, IP_REQ_TIMED_OUT);
        // The status is written to the reply buffer as well, even though the call returns 0
        // replies.
        EXPECT_EQ(x.Reply().Status, IP_REQ_TIMED_OUT);
    });
}

TEST_P(EchoService, SecondRequestOnTheSameHandleIsAnsweredToo)
{
    RUN_IN_NETNS(Namespace(false), [&] {
        Echo echo;
        for (int i = 0; i < 3; ++i) {
            Exchange x;
            // Each round sends different data, so an answer left over from the previous request
            // would show up as the wrong number.
            x.data = "request " + std::to_string(i);
            ASSERT_EQ(x.Send(echo.handle, Addr("127.0.0.1")), 1u) << x.error;
            EXPECT_EQ(x.EchoedData(), x.data);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Sockets, EchoService,
                         ::testing::Values(IcmpSocketKind::datagram, IcmpSocketKind::raw),
                         [](const auto& info) {
                             return info.param == IcmpSocketKind::datagram ? "Datagram" : "Raw";
                         });

// ICMP error reports become IP status numbers, on both kinds of socket.
struct ErrorCase {
    // The first two values go into the forged ICMP header; status is expected both as the last
    // error and in the reply record.
    BYTE type;
    BYTE code;
    DWORD status;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "type " << int(c.type) << " code " << int(c.code); }

class EchoErrorReport : public ::testing::TestWithParam<std::tuple<IcmpSocketKind, ErrorCase>> {};

TEST_P(EchoErrorReport, BecomesItsStatus)
{
    const auto [kind, c] = GetParam();
    NetnsSetup setup;
    setup.ignoreEcho = true;
    setup.allowPingSockets = kind == IcmpSocketKind::datagram;
    // The copy c = c is needed because before C++20 a lambda may not capture a structured binding.
    RUN_IN_NETNS(setup, [&, c = c] {
        EchoResponder responder(
            [&](const Packet& req) { return std::vector<Packet>{ForgedError(req, c.type, c.code)}; });
        ASSERT_TRUE(responder.Ok());
        Echo echo;
        Exchange x;
        EXPECT_EQ(x.Send(echo.handle, Addr("127.0.0.1")), 0u);
        EXPECT_EQ(x.error, c.status);
        EXPECT_EQ(x.Reply().Status, c.status);
        // ForgedError takes its source address from the request's destination, hence the pinged
        // address itself.
        EXPECT_EQ(x.Reply().Address, Addr("127.0.0.1"));  // the reporter
    });
}

// Two kinds times seven reports make 14 tests. The mapping is not one to one: codes 1 and 13 of
// type 3 both become host unreachable.
INSTANTIATE_TEST_SUITE_P(
    Codes, EchoErrorReport,
    ::testing::Combine(::testing::Values(IcmpSocketKind::datagram, IcmpSocketKind::raw),
                       ::testing::Values(ErrorCase{3, 0, IP_DEST_NET_UNREACHABLE},
                                         ErrorCase{3, 1, IP_DEST_HOST_UNREACHABLE},
                                         ErrorCase{3, 2, IP_DEST_PROT_UNREACHABLE},
                                         ErrorCase{3, 3, IP_DEST_PORT_UNREACHABLE},
                                         ErrorCase{3, 13, IP_DEST_HOST_UNREACHABLE},
                                         ErrorCase{11, 0, IP_TTL_EXPIRED_TRANSIT},
                                         ErrorCase{12, 0, IP_PARAM_PROBLEM})),
    [](const auto& info) {
        // Gives names such as DatagramType3Code13. They have to be unique and free of punctuation,
        // so a new case needs its own type and code pair.
        const ErrorCase& c = std::get<1>(info.param);
        return std::string(std::get<0>(info.param) == IcmpSocketKind::datagram ? "Datagram" : "Raw") + "Type" +
               std::to_string(c.type) + "Code" + std::to_string(c.code);
    });

// Nothing is sent to these; the status is bad destination, not a time-out.
class BadDestination : public ::testing::TestWithParam<const char*> {};

TEST_P(BadDestination, IsRefused)
{
    RUN_IN_NETNS(NetnsSetup{}, [&] {
        EchoResponder responder([](const Packet& req) { return std::vector<Packet>{ForgedReply(req, 1)}; });
        Echo echo;
        Exchange x;
        // The short time-out limits the wait should an address be sent to after all.
        EXPECT_EQ(x.Send(echo.handle, Addr(GetParam()), kShortTimeout), 0u);
        EXPECT_EQ(x.error, IP_BAD_DESTINATION);
        EXPECT_EQ(responder.Answered(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Addresses, BadDestination,
                         ::testing::Values("255.255.255.255", "0.0.0.0", "224.0.0.1", "239.255.255.250",
                                           "240.0.0.1"));

TEST(EchoServiceHandle, NeitherSocketKindMeansAnImmediateFailure)
{
    NetnsSetup setup;
    setup.dropNetRaw = true;  // and ping sockets not admitted
    RUN_IN_NETNS(setup, [] {
        // With the error cleared, WSAEACCES below must come from IcmpCreateFile.
        SetLastError(0);
        EXPECT_EQ(IcmpCreateFile(), INVALID_ICMP_HANDLE);
        EXPECT_EQ(GetLastError(), WSAEACCES);
    });
}

// Each handle after the first starts with the kind that opened last; it must still be
// the kind the namespace admits, and answer.
struct KindCase {
    const char* name;
    NetnsSetup setup;
    IcmpSocketKind expected;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class EchoSocketKindKept : public ::testing::TestWithParam<KindCase> {};

TEST_P(EchoSocketKindKept, EveryHandleOpensWithTheKindThatWorks)
{
    RUN_IN_NETNS(GetParam().setup, [] {
        // Each Echo closes at the end of its round, so the handles are opened one after another
        // and never exist side by side.
        for (int handle = 1; handle <= 3; ++handle) {
            Echo echo;
            ASSERT_NE(echo.handle, INVALID_ICMP_HANDLE) << "handle " << handle << ", error " << GetLastError();
            EXPECT_EQ(GetIcmpSocketKind(echo.handle), GetParam().expected) << "handle " << handle;
            Exchange x;
            EXPECT_EQ(x.Send(echo.handle, Addr("127.0.0.1")), 1u) << "handle " << handle << ", error " << x.error;
        }
    });
}

// The setups are initialised by position, so reordering the members of NetnsSetup would silently
// change what these cases test.
INSTANTIATE_TEST_SUITE_P(
    Namespaces, EchoSocketKindKept,
    ::testing::Values(KindCase{"PingSocketsAdmitted", {false, true, false}, IcmpSocketKind::datagram},
                      KindCase{"PingSocketsRefused", {false, false, false}, IcmpSocketKind::raw},
                      KindCase{"NoRawSockets", {false, true, true}, IcmpSocketKind::datagram}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST(EchoServiceHandle, ForeignOrClosedHandlesAreRefused)
{
    int notAHandle = 0;
    Exchange x;
    // A valid pointer that did not come from IcmpCreateFile. The refusal rests on the handle
    // alone, so this test needs neither a namespace nor an echo socket.
    EXPECT_EQ(x.Send(&notAHandle, Addr("127.0.0.1")), 0u);
    EXPECT_EQ(x.error, ERROR_INVALID_HANDLE);
    EXPECT_EQ(x.Send(INVALID_ICMP_HANDLE, Addr("127.0.0.1")), 0u);
    EXPECT_EQ(x.error, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(IcmpCloseHandle(&notAHandle));
    EXPECT_EQ(GetIcmpSocketKind(&notAHandle), IcmpSocketKind::none);
}

TEST(EchoServiceHandle, ReplyBufferMustHoldTheRecordAndTheData)
{
    REQUIRE_ECHO_SOCKET();
    Echo echo;
    BYTE request[16] = {};
    // One byte short: 16 bytes of data need room for the record plus 16.
    BYTE reply[sizeof(ICMP_ECHO_REPLY) + 15];
    SetLastError(0);
    EXPECT_EQ(IcmpSendEcho(echo.handle, Addr("127.0.0.1"), request, sizeof request, nullptr, reply, sizeof reply, 1000),
              0u);
    EXPECT_EQ(GetLastError(), IP_BUFF_TOO_SMALL);
    // An options length of 4 with data behind it. The buffer below is large enough this time,
    // which leaves the options as the reason for the refusal.
    IP_OPTION_INFORMATION withOptions{0, 0, 0, 4, request};
    BYTE big[sizeof(ICMP_ECHO_REPLY) + 16];
    EXPECT_EQ(IcmpSendEcho(echo.handle, Addr("127.0.0.1"), request, sizeof request, &withOptions, big, sizeof big, 1000),
              0u);
    EXPECT_EQ(GetLastError(), IP_BAD_OPTION);
}

TEST(EchoLibrary, IsBoundByName)
{
    IcmpLibrary lib = LoadIcmpLibrary("icmp.dll");
    ASSERT_NE(lib, nullptr);
    // The lookup returns a generic pointer, so it is cast back to the exact function type before
    // the comparison.
    EXPECT_EQ(reinterpret_cast<PFN_IcmpSendEcho>(GetIcmpProcAddress(lib, "IcmpSendEcho")), &IcmpSendEcho);
    EXPECT_EQ(reinterpret_cast<PFN_IcmpCreateFile>(GetIcmpProcAddress(lib, "IcmpCreateFile")), &IcmpCreateFile);
    EXPECT_EQ(reinterpret_cast<PFN_IcmpCloseHandle>(GetIcmpProcAddress(lib, "IcmpCloseHandle")), &IcmpCloseHandle);
    // An unknown function and an unknown library both yield null, but leave different codes: 127
    // here and 126 for the library.
    EXPECT_EQ(GetIcmpProcAddress(lib, "IcmpSendEcho2"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    FreeIcmpLibrary(lib);
    EXPECT_EQ(LoadIcmpLibrary("NOSUCH.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);
}

}  // namespace
