// The process-wide entry-point table (bound by the first object, the sockets layer
// started while any lives, the binding kept for the next first object; replacements
// for missing entries) and host resolution.
#include "support/netns.h"
#include "ping/resolver_errors.h"
#include "ping/simple_socket.h"
#include "platform/base/errors.h"
#include "platform/base/last_error.h"

#include <gtest/gtest.h>

#include <gnu/lib-names.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Loads the table from another library for one test, while no object lives.
class LibraryOverride {
public:
    // Binding happens when the first object is built, so an override must be declared ahead of the
    // test's CSimpleSocket. Being declared first, it is also destroyed last, after the object that
    // used the library.
    explicit LibraryOverride(const char* library) { CSimpleSocket::SetEntryPointLibrary(library); }
    // Null selects the C library again; the first test below checks that LIBC_SO is bound once an
    // override has ended.
    ~LibraryOverride() { CSimpleSocket::SetEntryPointLibrary(nullptr); }
};

TEST(EntryPointTable, BoundOnceAndStartedWhileAnObjectLives)
{
    // An object left alive by another test would already have bound the table, and the null check
    // on the next line would fail.
    ASSERT_EQ(CSimpleSocket::InstanceCount(), 0);
    EXPECT_EQ(CSimpleSocket::SharedEntryPoints(), nullptr);
    DWORD firstSerial = 0;
    {
        CSimpleSocket a;
        const SocketEntryPoints* table = CSimpleSocket::SharedEntryPoints();
        ASSERT_NE(table, nullptr);
        // The serial is what tells a kept binding from a fresh one, as the table's address could
        // be the same in both cases.
        firstSerial = table->dwLoadSerial;
        EXPECT_STREQ(table->szLibraryName, LIBC_SO);
        EXPECT_NE(table->hLibrary, nullptr);
        EXPECT_EQ(WsaStartupCount(), 1);
        {
            CSimpleSocket b;
            EXPECT_EQ(CSimpleSocket::InstanceCount(), 2);
            EXPECT_EQ(CSimpleSocket::SharedEntryPoints(), table);
            // An object's own Sockets() is the shared table itself, not a copy of it.
            EXPECT_EQ(&b.Sockets(), table);
            EXPECT_EQ(table->dwLoadSerial, firstSerial);
            EXPECT_EQ(WsaStartupCount(), 1);  // started once
        }
        // The end of b brings the count from 2 to 1, and the table stays published; it is
        // withdrawn when the last object goes.
        EXPECT_EQ(CSimpleSocket::SharedEntryPoints(), table);
    }
    EXPECT_EQ(CSimpleSocket::InstanceCount(), 0);
    EXPECT_EQ(CSimpleSocket::SharedEntryPoints(), nullptr);
    EXPECT_EQ(WsaStartupCount(), 0);
    {
        CSimpleSocket c;
        EXPECT_EQ(c.Sockets().dwLoadSerial, firstSerial);  // the binding is kept, not made again
        EXPECT_EQ(WsaStartupCount(), 1);                   // but the layer is started again
    }
    {
        // Another library is bound anew, and the C library again after it.
        LibraryOverride other(LIBM_SO);
        // d is declared after the override and so goes first, which means the library is switched
        // back with no object alive.
        CSimpleSocket d;
        EXPECT_EQ(d.Sockets().dwLoadSerial, firstSerial + 1);
        EXPECT_STREQ(d.Sockets().szLibraryName, LIBM_SO);
    }
    CSimpleSocket e;
    // Each new binding adds one to the serial: the math library took firstSerial + 1, and going
    // back to the C library takes + 2 although that library was bound before.
    EXPECT_EQ(e.Sockets().dwLoadSerial, firstSerial + 2);
    EXPECT_STREQ(e.Sockets().szLibraryName, LIBC_SO);
}

TEST(EntryPointTable, ObjectsOfManyThreadsShareOneTable)
{
    ASSERT_EQ(CSimpleSocket::InstanceCount(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            // Short-lived objects in eight threads make the instance count fall to zero and rise
            // again many times, so first and last objects of different threads meet in the start
            // and stop of the sockets layer.
            for (int i = 0; i < 200; ++i) {
                CSimpleSocket s;
                // While s lives the table is loaded and usable.
                ASSERT_EQ(s.Sockets().pfn_htons(0x1234), htons(0x1234));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The count and the table can be judged only after the joins, when no thread can still hold an
    // object.
    EXPECT_EQ(CSimpleSocket::InstanceCount(), 0);
    EXPECT_EQ(CSimpleSocket::SharedEntryPoints(), nullptr);
    EXPECT_EQ(WsaStartupCount(), 0);
}

TEST(EntryPointTable, MapsToTheCLibrary)
{
    CSimpleSocket s;
    const SocketEntryPoints& t = s.Sockets();
    EXPECT_EQ(t.pfn_htonl(0x01020304u), htonl(0x01020304u));
    EXPECT_EQ(t.pfn_ntohs(htons(700)), 700);
    EXPECT_EQ(t.pfn_inet_addr("127.0.0.1"), htonl(0x7F000001u));
    // The set test and the close below need a real descriptor, so one is opened through the table
    // too.
    const int fd = t.pfn_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    EXPECT_TRUE(t.pfn_WSAFDIsSet(fd, &set));
    EXPECT_EQ(t.pfn_closesocket(fd), 0);  // "closesocket" is close
    // The value set through the table is read back both through the table and through
    // GetLastError: they share one error value.
    t.pfn_WSASetLastError(10053);
    EXPECT_EQ(t.pfn_WSAGetLastError(), 10053);
    EXPECT_EQ(GetLastError(), 10053u);
}

// An entry that the library lacks fails with its replacement's value and 120.
struct MissingCase {
    const char* name;
    // Makes one call and returns whether the result is the replacement's own value. The error code
    // is left for the calling test to check.
    std::function<bool(const SocketEntryPoints&)> callFailsAsReplacement;
};

// Shared by the test of a library without these functions and the test without any library. The
// failure value follows the return type: -1 for descriptors and counts, 0 for the byte-order
// calls, null for pointers, INADDR_NONE for inet_addr.
std::vector<MissingCase> MissingCases()
{
    return {
        {"accept", [](const SocketEntryPoints& t) { return t.pfn_accept(3, nullptr, nullptr) == -1; }},
        {"closesocket", [](const SocketEntryPoints& t) { return t.pfn_closesocket(-1) == -1; }},
        {"ioctlsocket", [](const SocketEntryPoints& t) { return t.pfn_ioctlsocket(3, FIONBIO, nullptr) == -1; }},
        {"htonl", [](const SocketEntryPoints& t) { return t.pfn_htonl(5) == 0; }},
        {"htons", [](const SocketEntryPoints& t) { return t.pfn_htons(5) == 0; }},
        {"inet_addr", [](const SocketEntryPoints& t) { return t.pfn_inet_addr("127.0.0.1") == INADDR_NONE; }},
        {"inet_ntoa", [](const SocketEntryPoints& t) { return t.pfn_inet_ntoa(in_addr{}) == nullptr; }},
        {"recv", [](const SocketEntryPoints& t) { return t.pfn_recv(3, nullptr, 0, 0) == -1; }},
        {"select", [](const SocketEntryPoints& t) { return t.pfn_select(0, nullptr, nullptr, nullptr, nullptr) == -1; }},
        {"socket", [](const SocketEntryPoints& t) { return t.pfn_socket(AF_INET, SOCK_DGRAM, 0) == -1; }},
        {"gethostbyname", [](const SocketEntryPoints& t) { return t.pfn_gethostbyname("localhost") == nullptr; }},
        {"gethostname", [](const SocketEntryPoints& t) {
             char name[64];
             return t.pfn_gethostname(name, sizeof name) == -1;
         }},
        {"getprotobyname", [](const SocketEntryPoints& t) { return t.pfn_getprotobyname("icmp") == nullptr; }},
        {"getaddrinfo", [](const SocketEntryPoints& t) {
             // EAI_SYSTEM is the getaddrinfo code that refers the caller to the system error for
             // the cause; res must still be null, so there is no list to free.
             addrinfo* res = nullptr;
             return t.pfn_getaddrinfo("localhost", nullptr, nullptr, &res) == EAI_SYSTEM && res == nullptr;
         }},
    };
}

TEST(EntryPointTable, MissingEntriesGiveError120)
{
    ASSERT_EQ(CSimpleSocket::InstanceCount(), 0);
    const LibraryOverride lib(LIBM_SO);  // loads, but defines no sockets function
    CSimpleSocket s;
    // Proves that the library did load, so the failures below come from missing entries and not
    // from a missing library.
    ASSERT_NE(s.Sockets().hLibrary, nullptr);
    for (const MissingCase& c : MissingCases()) {
        // Cleared for each case, or the 120 left by the case before would satisfy the check for
        // this one.
        SetLastError(0);
        EXPECT_TRUE(c.callFailsAsReplacement(s.Sockets())) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED) << c.name;
    }
    // The sockets layer's own functions are there with any loaded library.
    WSADATA data;
    EXPECT_EQ(s.Sockets().pfn_WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(s.Sockets().pfn_WSACleanup(), 0);

    s.SetHost("localhost");
    EXPECT_EQ(s.GetLastErrorCode(), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(s.GetHostAddress(), "");
    // A dotted address needs no lookup to be an address, so its text is kept while the failed
    // reverse lookup still leaves error 120. The name above had nothing to fall back on and left
    // the address empty.
    s.SetHost("127.0.0.1");
    EXPECT_EQ(s.GetLastErrorCode(), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(s.GetHostAddress(), "127.0.0.1");
}

TEST(EntryPointTable, WithoutALibraryEveryEntryIsAReplacement)
{
    ASSERT_EQ(CSimpleSocket::InstanceCount(), 0);
    const LibraryOverride lib("libvexlo-no-such-library.so");
    CSimpleSocket s;
    const SocketEntryPoints& t = s.Sockets();
    EXPECT_EQ(t.hLibrary, nullptr);
    for (const MissingCase& c : MissingCases())
        EXPECT_TRUE(c.callFailsAsReplacement(t)) << c.name;
    WSADATA data;
    // Here the sockets layer's own functions are replaced as well, unlike with a library that
    // loads: startup returns 120 itself and cleanup returns -1.
    EXPECT_EQ(t.pfn_WSAStartup(0x0101, &data), 120);
    EXPECT_EQ(t.pfn_WSACleanup(), -1);
    EXPECT_EQ(t.pfn_WSAGetLastError(), 120);
    SetLastError(0);
    // The replacement does not store the value it is given: the error goes from 0 to 120, not to
    // 10053.
    t.pfn_WSASetLastError(10053);
    EXPECT_EQ(GetLastError(), 120u);
    EXPECT_EQ(t.pfn_WSAFDIsSet(0, nullptr), 0);
}

// Classification alone, without lookups: a text of dots and digits only is a
// dotted address; anything else is a name.
struct ClassCase {
    const char* host;
    bool dotted;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; the quotes
// make leading and trailing spaces visible.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << '"' << c.host << '"'; }

class HostClassification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(HostClassification, NamesAndDottedAddresses)
{
    CSimpleSocket s;
    // The flag has to be set before SetHost, which does its lookups during the call.
    s.SetFlags(CSimpleSocket::FLAG_NO_LOOKUP);
    s.SetHost(GetParam().host);
    // A dotted text becomes both address and name, while an unresolved name leaves both empty. For
    // the empty text the two outcomes look alike, so only the IsDottedText check below tells them
    // apart.
    const std::string expected = GetParam().dotted ? GetParam().host : "";
    EXPECT_EQ(s.GetHostAddress(), expected);
    EXPECT_EQ(s.GetHostName(), expected);
    EXPECT_TRUE(s.GetAliases().empty());
    // The classification Open uses to leave out the reverse lookup is the same.
    EXPECT_EQ(IsDottedText(GetParam().host), GetParam().dotted);
}

INSTANTIATE_TEST_SUITE_P(Texts, HostClassification,
                         ::testing::Values(ClassCase{"192.168.1.10", true}, ClassCase{"10.0.0.x", false},
                                           ClassCase{"1..2", true}, ClassCase{"999.1.1.1", true},
                                           ClassCase{"", true}, ClassCase{"1a", false},
                                           ClassCase{"localhost", false}, ClassCase{" 127.0.0.1", false},
                                           ClassCase{"127.0.0.1 ", false}, ClassCase{"-1.0.0.1", false}));

TEST(SetHost, NullOnlyClears)
{
    CSimpleSocket s;
    // Filled first, so that the empty results below can only come from the null call.
    s.SetHost("localhost");
    ASSERT_FALSE(s.GetHostAddress().empty());
    s.SetHost(nullptr);
    EXPECT_EQ(s.GetHostAddress(), "");
    EXPECT_EQ(s.GetHostName(), "");
    EXPECT_TRUE(s.GetAliases().empty());
}

// /etc/hosts holds "127.0.0.1 localhost"; these lookups stay on this machine.
TEST(SetHost, ResolvesALocalName)
{
    CSimpleSocket s;
    s.SetHost("localhost");
    EXPECT_EQ(s.GetHostAddress(), "127.0.0.1");
    EXPECT_EQ(s.GetHostName(), "localhost");
    EXPECT_EQ(s.GetLastErrorCode(), 0u);
}

TEST(SetHost, ReverseLooksUpADottedAddress)
{
    CSimpleSocket s;
    s.SetHost("127.0.0.1");
    EXPECT_EQ(s.GetHostAddress(), "127.0.0.1");
    // The name is not the text that was passed in, which shows that the reverse lookup took place.
    EXPECT_EQ(s.GetHostName(), "localhost");
    EXPECT_EQ(s.GetLastErrorCode(), 0u);
}

// In a namespace of its own no name server can be reached: lookups fail at once.
TEST(SetHost, ADottedAddressWithoutNameKeepsItsText)
{
    RUN_IN_NETNS(NetnsSetup{}, [] {
        CSimpleSocket s;
        s.SetHost("192.168.1.10");
        EXPECT_EQ(s.GetHostAddress(), "192.168.1.10");
        EXPECT_EQ(s.GetHostName(), "192.168.1.10");
        // The expected code is asked for inside the same namespace, because the resolver's answer
        // depends on the network it runs in.
        const DWORD lookupError = ResolverErrorForAddress("192.168.1.10");
        // A lookup that succeeded here would make the comparison below say nothing about failures.
        ASSERT_NE(lookupError, 0u);
        EXPECT_EQ(s.GetLastErrorCode(), lookupError);
    });
}

TEST(SetHost, AnUnknownNameLeavesNoAddress)
{
    RUN_IN_NETNS(NetnsSetup{}, [] {
        CSimpleSocket s;
        s.SetHost("name.invalid");
        // Unlike a dotted address, a name that fails to resolve is not kept as the host name
        // either.
        EXPECT_EQ(s.GetHostAddress(), "");
        EXPECT_EQ(s.GetHostName(), "");
        const DWORD lookupError = ResolverErrorForName("name.invalid");
        ASSERT_NE(lookupError, 0u);
        EXPECT_EQ(s.GetLastErrorCode(), lookupError);
    });
}

TEST(DummyFile, DoesNothingAndSucceeds)
{
    CDummyFile f;
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    // A read of 0 bytes must also leave the caller's buffer alone, so the first byte is still 1.
    EXPECT_EQ(buf[0], 1);
    f.Write(buf, sizeof buf);
    EXPECT_TRUE(f.Open("anything", 0));
    // The result is position 0, not the 100 asked for.
    EXPECT_EQ(f.Seek(100, 0), 0);
    EXPECT_EQ(f.GetLength(), 0u);
    EXPECT_EQ(f.GetLastErrorCode(), 0u);
}

}  // namespace
