// CPing against the real echo service (loopback and namespaces of the tests' own)
// and against a stand-in echo library that records what it is asked to send.
#include "ping/echo_responder.h"
#include "support/netns.h"
#include "ping/resolver_errors.h"
#include "ping/ping.h"
#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/store/memfile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- Against the real service ----

TEST(Ping, LoopbackAnswers)
{
    REQUIRE_ECHO_SOCKET();
    CPing ping;
    CPingResults results;
    ASSERT_EQ(ping.Ping("127.0.0.1", &results), 1u) << "error " << ping.GetLastErrorCode();
    EXPECT_EQ(results.m_strAddress, "127.0.0.1");
    EXPECT_GT(results.m_nTTL, 0);
    // A reply later than the time-out would have ended the call with an error, so the time-out is
    // the upper bound.
    EXPECT_LE(results.m_dwRoundTripTime, CPing::ECHO_TIMEOUT);
    EXPECT_EQ(ping.GetHostName(), "localhost");
}

TEST(Ping, ALocalNameIsResolvedAndPinged)
{
    REQUIRE_ECHO_SOCKET();
    CPing ping;
    CPingResults results;
    ASSERT_EQ(ping.Ping("localhost", &results), 1u) << "error " << ping.GetLastErrorCode();
    EXPECT_EQ(results.m_strAddress, "127.0.0.1");
    // Here the lookup runs the other way, from name to address.
    EXPECT_EQ(ping.GetHostAddress(), "127.0.0.1");
}

TEST(Ping, WithoutResultsStillSendsAndCounts)
{
    REQUIRE_ECHO_SOCKET();
    CPing ping;
    // Null is allowed for the results; the return value is still the number of replies.
    EXPECT_EQ(ping.Ping("127.0.0.1", nullptr), 1u) << "error " << ping.GetLastErrorCode();
}

// The one test that waits for the real time-out of 5000 ms.
TEST(Ping, AHostThatDoesNotAnswerTimesOutAfterFiveSeconds)
{
    NetnsSetup setup;
    setup.ignoreEcho = true;
    RUN_IN_NETNS(setup, [] {
        CPing ping;
        // Checked before the wait, since the elapsed time below is measured against this default.
        ASSERT_EQ(ping.GetTimeout(), 5000u);
        CPingResults results;
        // A steady clock, so that setting the system time during the wait cannot distort the
        // result.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ping.Ping("127.0.0.1", &results), 0u);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ping.GetLastErrorCode(), IP_REQ_TIMED_OUT);
        EXPECT_GE(waited, std::chrono::milliseconds(5000));
        std::string text;
        ping.GetErrorText(ping.GetLastErrorCode(), text);
        EXPECT_EQ(text, "IP_REQ_TIMED_OUT: Request timed out");
        EXPECT_EQ(results.m_strAddress, "");  // untouched on failure
    });
}

TEST(Ping, ADottedAddressIsPingedEvenWhenItsReverseLookupFails)
{
    RUN_IN_NETNS(NetnsSetup{}, [] {
        CPing ping;
        CPingResults results;
        // The failed reverse lookup does not stop the ping. The code it leaves remains readable
        // after the successful call, so success has to be judged by the return value and not by
        // GetLastErrorCode.
        ASSERT_EQ(ping.Ping("127.0.0.2", &results), 1u) << "error " << ping.GetLastErrorCode();
        EXPECT_EQ(results.m_strAddress, "127.0.0.2");
        EXPECT_EQ(ping.GetHostName(), "127.0.0.2");  // no name found
        // The expected code is asked of the resolver in the same namespace, because it depends on
        // how the lookup fails there.
        const DWORD lookupError = ResolverErrorForAddress("127.0.0.2");
        // If the address had a name, no lookup would have failed and the comparison below would
        // prove nothing.
        ASSERT_NE(lookupError, 0u) << "127.0.0.2 has a name here";
        EXPECT_EQ(ping.GetLastErrorCode(), lookupError);
    });
}

TEST(Ping, AnUnresolvableNameFailsWithTheResolversError)
{
    RUN_IN_NETNS(NetnsSetup{}, [] {
        CPing ping;
        // The top-level domain "invalid" is reserved and never resolves.
        EXPECT_EQ(ping.Ping("name.invalid", nullptr), 0u);
        const DWORD lookupError = ResolverErrorForName("name.invalid");
        ASSERT_NE(lookupError, 0u);
        EXPECT_EQ(ping.GetLastErrorCode(), lookupError);
    });
}

// Texts that convert to the broadcast address are never sent.
TEST(Ping, ABroadcastDestinationIsRefused)
{
    RUN_IN_NETNS(NetnsSetup{}, [] {
        CPing ping;
        // Keeps a failing run short: a request that did go out would wait 300 ms instead of 5000.
        ping.SetTimeout(300);
        for (const char* host : {"255.255.255.255", "1.2.3.4.5", "0.0.0.0"}) {
            EXPECT_EQ(ping.Ping(host, nullptr), 0u) << host;
            EXPECT_EQ(ping.GetLastErrorCode(), IP_BAD_DESTINATION) << host;
        }
    });
}

TEST(Ping, ErrorReportsOfTheNetworkFail)
{
    NetnsSetup setup;
    setup.ignoreEcho = true;
    RUN_IN_NETNS(setup, [] {
        // Type 3 with code 1 is host unreachable. The kernel's own echo replies are off, so this
        // report is the one answer that arrives.
        EchoResponder responder([](const Packet& req) { return std::vector<Packet>{ForgedError(req, 3, 1)}; });
        ASSERT_TRUE(responder.Ok());
        CPing ping;
        CPingResults results;
        EXPECT_EQ(ping.Ping("127.0.0.1", &results), 0u);
        EXPECT_EQ(ping.GetLastErrorCode(), IP_DEST_HOST_UNREACHABLE);
    });
}

TEST(Ping, NoSocketAtAllFailsAtOnce)
{
    NetnsSetup setup;
    setup.dropNetRaw = true;
    RUN_IN_NETNS(setup, [] {
        CPing ping;
        EXPECT_EQ(ping.Ping("127.0.0.1", nullptr), 0u);
        // CPing reports the unusable handle, not the WSAEACCES that IcmpCreateFile itself leaves
        // when neither kind of socket can be opened.
        EXPECT_EQ(ping.GetLastErrorCode(), ERROR_INVALID_HANDLE);
    });
}

// ---- Against a stand-in echo library ----

// What the stand-in was asked; one test at a time uses it.
struct FakeEcho {
    int creates = 0;  // handles handed out
    int closes = 0;
    int sends = 0;
    IPAddr address = 0;
    std::vector<BYTE> sentBuffer;  // the 60-byte request buffer
    WORD requestSize = 0;
    // Starts as true, so that reading false proves a call was made with null options.
    bool options = true;
    DWORD replySize = 0;
    DWORD timeout = 0;
    // What it does.
    bool failCreate = false;
    bool throwOnSend = false;
    // With 0, FakeSend returns no reply and leaves status as the last error; otherwise status is
    // not used.
    DWORD replies = 1;
    DWORD status = 0;
};
// Global because the library table holds plain function pointers, which cannot carry an object
// along.
FakeEcho g_fake;
// Its address serves as the one handle value; the content does not matter.
int g_handleObject;

IcmpHandle FakeCreate()
{
    // A failed create is not counted, so TearDown does not expect a close for it.
    if (g_fake.failCreate)
        return INVALID_ICMP_HANDLE;
    ++g_fake.creates;
    return &g_handleObject;
}

BOOL FakeClose(IcmpHandle h)
{
    // Counted even for a wrong handle, which is then refused by the return value.
    ++g_fake.closes;
    return h == &g_handleObject;
}

DWORD FakeSend(IcmpHandle, IPAddr address, const void* data, WORD size, const IP_OPTION_INFORMATION* options,
               void* reply, DWORD replySize, DWORD timeout)
{
    ++g_fake.sends;
    g_fake.address = address;
    // Copies 60 bytes whatever size says, so that the byte behind the 59 requested ones can be
    // checked too. The caller's buffer must be at least that long.
    g_fake.sentBuffer.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + 60);
    g_fake.requestSize = size;
    g_fake.options = options != nullptr;
    g_fake.replySize = replySize;
    g_fake.timeout = timeout;
    // Thrown after the arguments are recorded, so the attempt still shows up in sends.
    if (g_fake.throwOnSend)
        throw std::runtime_error("echo service broke");
    if (g_fake.replies == 0) {
        SetLastError(g_fake.status);
        return 0;
    }
    ICMP_ECHO_REPLY record{};
    record.Address = inet_addr("192.168.7.9");
    record.RoundTripTime = 17;
    record.Options.Ttl = 99;
    std::memcpy(reply, &record, sizeof record);
    return g_fake.replies;
}

// Brings functions of different types to the one pointer type of the table. Such a pointer has to
// be cast back to its exact type before it is called.
IcmpProc Proc(auto fn) { return reinterpret_cast<IcmpProc>(fn); }

class PingWithStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fresh counters and default behaviour for each test; a test body changes g_fake only
        // after this.
        g_fake = FakeEcho{};
        RegisterIcmpLibrary("FAKE.DLL", {{"IcmpCreateFile", Proc(&FakeCreate)},
                                         {"IcmpCloseHandle", Proc(&FakeClose)},
                                         {"IcmpSendEcho", Proc(&FakeSend)}});
        // This library and the next each lack one of the three functions. Both can still create a
        // handle, so a handle opened before the missing function was noticed would upset the count
        // in TearDown.
        RegisterIcmpLibrary("NOSEND.DLL", {{"IcmpCreateFile", Proc(&FakeCreate)},
                                           {"IcmpCloseHandle", Proc(&FakeClose)}});
        RegisterIcmpLibrary("NOCLOSE.DLL", {{"IcmpCreateFile", Proc(&FakeCreate)},
                                            {"IcmpSendEcho", Proc(&FakeSend)}});
    }
    void TearDown() override
    {
        // The CPing objects are local to the test bodies and already destroyed here, so a handle
        // still open at this point was leaked, even where the send threw.
        EXPECT_EQ(g_fake.creates, g_fake.closes) << "every echo handle is closed";
        for (const char* name : {"FAKE.DLL", "NOSEND.DLL", "NOCLOSE.DLL"})
            RegisterIcmpLibrary(name, {});
    }
};

TEST_F(PingWithStandIn, SendsTheRequestAsSpecifiedAndTakesTheReply)
{
    CPing ping("FAKE.DLL");
    ping.SetFlags(CSimpleSocket::FLAG_NO_LOOKUP);  // no reverse lookup of this address
    CPingResults results;
    EXPECT_EQ(ping.Ping("10.1.2.3", &results), 1u);
    EXPECT_EQ(g_fake.address, inet_addr("10.1.2.3"));
    const std::string text = "Ping gniP Ping gniP Ping gniP Ping gniP";
    std::vector<BYTE> expected(text.begin(), text.end());
    // The text has 39 characters (eight words of four and seven spaces), so 21 zero bytes fill the
    // buffer up to 60. The request sends 59 of these bytes, the text and 20 zeros.
    expected.resize(60, 0);
    EXPECT_EQ(g_fake.sentBuffer, expected);
    EXPECT_EQ(g_fake.requestSize, 59);
    EXPECT_FALSE(g_fake.options);
    // One record plus as many bytes as were sent, the least the echo service accepts.
    EXPECT_EQ(g_fake.replySize, sizeof(ICMP_ECHO_REPLY) + 59);
    EXPECT_EQ(g_fake.timeout, 5000u);
    // These three values are the ones FakeSend wrote into its record.
    EXPECT_EQ(results.m_strAddress, "192.168.7.9");
    EXPECT_EQ(results.m_dwRoundTripTime, 17u);
    EXPECT_EQ(results.m_nTTL, 99);
}

TEST_F(PingWithStandIn, TheTimeoutCanBeChanged)
{
    CPing ping("FAKE.DLL");
    ping.SetFlags(CSimpleSocket::FLAG_NO_LOOKUP);
    ping.SetTimeout(250);
    ping.Ping("10.1.2.3", nullptr);
    EXPECT_EQ(g_fake.timeout, 250u);
}

TEST_F(PingWithStandIn, AnUnresolvableNameSendsNothing)
{
    RUN_IN_NETNS(NetnsSetup{}, [] {
        CPing ping("FAKE.DLL");
        EXPECT_EQ(ping.Ping("name.invalid", nullptr), 0u);
        EXPECT_EQ(g_fake.sends, 0);
        EXPECT_EQ(ping.GetLastErrorCode(), ResolverErrorForName("name.invalid"));
        EXPECT_NE(ping.GetLastErrorCode(), 0u);
    });
}

TEST_F(PingWithStandIn, ANameWithoutLookupsSendsNothingAndSaysNotFound)
{
    CPing ping("FAKE.DLL");
    ping.SetFlags(CSimpleSocket::FLAG_NO_LOOKUP);
    // Cleared so that the code below cannot be a leftover from an earlier call.
    SetLastError(0);
    EXPECT_EQ(ping.Ping("server", nullptr), 0u);
    EXPECT_EQ(g_fake.sends, 0);
    EXPECT_EQ(ping.GetLastErrorCode(), WSAHOST_NOT_FOUND);
}

TEST_F(PingWithStandIn, TheServicesStatusBecomesTheError)
{
    // Makes FakeSend return 0 with this status as the last error, the way the real service reports
    // an ICMP error.
    g_fake.replies = 0;
    g_fake.status = IP_DEST_NET_UNREACHABLE;
    CPing ping("FAKE.DLL");
    ping.SetFlags(CSimpleSocket::FLAG_NO_LOOKUP);
    CPingResults results;
    EXPECT_EQ(ping.Ping("10.1.2.3", &results), 0u);
    EXPECT_EQ(ping.GetLastErrorCode(), IP_DEST_NET_UNREACHABLE);
    // A failed ping leaves the results as they were constructed.
    EXPECT_EQ(results.m_strAddress, "");
}

// Failures before anything is sent, each with its code.
struct FailureCase {
    const char* name;
    const char* library;
    bool failCreate;
    bool throwOnSend;
    DWORD error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PingFailure : public PingWithStandIn, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PingFailure, ReportsItsCode)
{
    // Set after SetUp has reset g_fake and before Ping calls the library.
    g_fake.failCreate = GetParam().failCreate;
    g_fake.throwOnSend = GetParam().throwOnSend;
    CPing ping(GetParam().library);
    ping.SetFlags(CSimpleSocket::FLAG_NO_LOOKUP);
    CPingResults results;
    // In the throwing case this line also shows that the exception does not leave Ping but turns
    // into a code.
    EXPECT_EQ(ping.Ping("10.1.2.3", &results), 0u);
    EXPECT_EQ(ping.GetLastErrorCode(), GetParam().error);
    EXPECT_EQ(results.m_strAddress, "");
}

// A missing library and a missing function share one code, so a caller cannot tell them apart. A
// failed create and a throwing send each have their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, PingFailure,
    ::testing::Values(FailureCase{"NoLibrary", "NOSUCH.DLL", false, false, ERROR_INVALID_ADDRESS},
                      FailureCase{"NoSendEcho", "NOSEND.DLL", false, false, ERROR_INVALID_ADDRESS},
                      FailureCase{"NoCloseHandle", "NOCLOSE.DLL", false, false, ERROR_INVALID_ADDRESS},
                      FailureCase{"CreateFails", "FAKE.DLL", true, false, ERROR_INVALID_HANDLE},
                      FailureCase{"SendThrows", "FAKE.DLL", false, true, ERROR_EXCEPTION_IN_SERVICE}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Status texts ----

struct TextCase {
    DWORD code;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.code; }

class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, OfACode)
{
    CPing ping;
    // The old content has to be replaced, not appended to.
    std::string text = "previous";
    ping.GetErrorText(GetParam().code, text);
    EXPECT_EQ(text, GetParam().text);
}

// Some codes have a description behind the name and others the bare name; both forms are compared
// exactly. The neighbours 11000, 11022, 11049 and 11254 border the known codes 11001 to 11021,
// 11050 and 11255. The last case shows the number printed as unsigned, not as -1.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorText,
    ::testing::Values(TextCase{0, "IP_SUCCESS: Success"}, TextCase{11001, "IP_BUFF_TOO_SMALL: Buffer too small"},
                      TextCase{11002, "IP_DEST_NET_UNREACHABLE: Network unreachable"},
                      TextCase{11003, "IP_DEST_HOST_UNREACHABLE: Destination Host Unreachable"},
                      TextCase{11004, "IP_DEST_PROT_UNREACHABLE"}, TextCase{11005, "IP_DEST_PORT_UNREACHABLE"},
                      TextCase{11006, "IP_NO_RESOURCES"}, TextCase{11007, "IP_BAD_OPTION"},
                      TextCase{11008, "IP_HW_ERROR: Hardware Error"},
                      TextCase{11009, "IP_PACKET_TOO_BIG: Packet too big"},
                      TextCase{11010, "IP_REQ_TIMED_OUT: Request timed out"}, TextCase{11011, "IP_BAD_REQ"},
                      TextCase{11012, "IP_BAD_ROUTE"}, TextCase{11013, "IP_TTL_EXPIRED_TRANSIT"},
                      TextCase{11014, "IP_TTL_EXPIRED_REASSEM"}, TextCase{11015, "IP_PARAM_PROBLEM"},
                      TextCase{11016, "IP_SOURCE_QUENCH"}, TextCase{11017, "IP_OPTION_TOO_BIG"},
                      TextCase{11018, "IP_BAD_DESTINATION"}, TextCase{11019, "IP_ADDR_DELETED"},
                      TextCase{11020, "IP_SPEC_MTU_CHANGE"}, TextCase{11021, "IP_MTU_CHANGE"},
                      TextCase{11050, "IP_GENERAL_FAILURE"}, TextCase{11255, "IP_PENDING"},
                      // Not in the table: the other codes Ping leaves, and neighbours.
                      TextCase{487, "Unknown error 487"}, TextCase{6, "Unknown error 6"},
                      TextCase{1064, "Unknown error 1064"}, TextCase{120, "Unknown error 120"},
                      TextCase{11000, "Unknown error 11000"}, TextCase{11022, "Unknown error 11022"},
                      TextCase{11049, "Unknown error 11049"}, TextCase{11254, "Unknown error 11254"},
                      TextCase{4294967295u, "Unknown error 4294967295"}));

// ---- Results ----

ICMP_ECHO_REPLY ReplyFrom(const char* address, DWORD rtt, BYTE ttl)
{
    // Members not set below stay zero, the data pointer included.
    ICMP_ECHO_REPLY r{};
    r.Address = inet_addr(address);
    r.RoundTripTime = rtt;
    r.Options.Ttl = ttl;
    return r;
}

TEST(PingResults, TakeAReplyAndClear)
{
    CPingResults results;
    EXPECT_EQ(results.m_strAddress, "");
    EXPECT_EQ(results.m_dwRoundTripTime, 0u);
    EXPECT_EQ(results.m_nTTL, 0);
    // A time-to-live of 128 does not fit a signed byte, so the check below would catch a sign
    // error.
    const ICMP_ECHO_REPLY reply = ReplyFrom("192.168.1.250", 12, 128);
    results.SetFromReply(&reply);
    EXPECT_EQ(results.m_strAddress, "192.168.1.250");
    EXPECT_EQ(results.m_dwRoundTripTime, 12u);
    EXPECT_EQ(results.m_nTTL, 128);
    // A null reply resets the members to their initial values instead of leaving the old ones.
    results.SetFromReply(nullptr);
    EXPECT_EQ(results.m_strAddress, "");
    EXPECT_EQ(results.m_dwRoundTripTime, 0u);
    EXPECT_EQ(results.m_nTTL, 0);
}

TEST(PingResults, CopyAndAssign)
{
    CPingResults a;
    const ICMP_ECHO_REPLY reply = ReplyFrom("10.0.0.1", 3, 64);
    a.AssignReply(reply);
    CPingResults b(a);
    EXPECT_EQ(b.m_strAddress, "10.0.0.1");
    CPingResults c;
    c = a;
    EXPECT_EQ(c.m_nTTL, 64);
    CPingResults& self = c;
    c = self;  // to itself: nothing happens
    EXPECT_EQ(c.m_strAddress, "10.0.0.1");
    // Assign must survive its own object as well; clearing the target before copying would lose
    // the values.
    c.Assign(c);
    EXPECT_EQ(c.m_nTTL, 64);
    // Null clears, as with SetFromReply, and a pointer to another object copies it.
    c.SetFrom(nullptr);
    EXPECT_EQ(c.m_strAddress, "");
    c.SetFrom(&a);
    EXPECT_EQ(c.m_dwRoundTripTime, 3u);
}

TEST(PingResults, SerializeRoundTrip)
{
    CPingResults a;
    // Four different bytes in the round-trip time make the byte order visible in the stored form.
    const ICMP_ECHO_REPLY reply = ReplyFrom("127.0.0.1", 0x01020304, 0x40);
    a.AssignReply(reply);
    CMemFile file;
    {
        // The inner scope destroys the archive, which flushes it, before the file's content is
        // compared.
        CArchive ar(&file, CArchive::store);
        a.Serialize(ar);
    }
    // 15 bytes: the length 9, the nine characters, the round-trip time with its lowest byte first,
    // and one byte for the time-to-live. Changing this layout would make results already stored
    // unreadable.
    const std::vector<BYTE> expected{9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x04, 0x03, 0x02, 0x01, 0x40};
    EXPECT_EQ(file.Data(), expected);
    CPingResults b;
    CArchive ar(&file, CArchive::load);
    b.Serialize(ar);
    EXPECT_EQ(b.m_strAddress, "127.0.0.1");
    EXPECT_EQ(b.m_dwRoundTripTime, 0x01020304u);
    EXPECT_EQ(b.m_nTTL, 0x40);
}

}  // namespace
