// The error texts: every number the platform defines has one, shared numbers read by
// their origin, and numbers outside the table still say something.
#include "platform/base/error_text.h"
#include "platform/base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

namespace {

// Every constant of errors.h (and the echo library's two loading errors).
const DWORD kReported[] = {
    ERROR_SUCCESS, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_CALL_NOT_IMPLEMENTED, 126, 127,
    ERROR_INVALID_ADDRESS, ERROR_CANTWRITE, ERROR_EXCEPTION_IN_SERVICE, WSAEINTR, WSAEBADF, WSAEACCES, WSAEFAULT, WSAEINVAL,
    WSAEMFILE, WSAEWOULDBLOCK, WSAEINPROGRESS, WSAEALREADY, WSAENOTSOCK, WSAEMSGSIZE, WSAEAFNOSUPPORT,
    WSAEADDRINUSE, WSAEADDRNOTAVAIL, WSAENETDOWN, WSAENETUNREACH, WSAECONNABORTED, WSAECONNRESET, WSAENOBUFS,
    WSAEISCONN, WSAENOTCONN, WSAESHUTDOWN, WSAETIMEDOUT, WSAECONNREFUSED, WSAEHOSTUNREACH, WSAHOST_NOT_FOUND,
    WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA, IP_BUFF_TOO_SMALL, IP_DEST_NET_UNREACHABLE,
    IP_DEST_HOST_UNREACHABLE, IP_DEST_PROT_UNREACHABLE, IP_DEST_PORT_UNREACHABLE, IP_NO_RESOURCES, IP_BAD_OPTION,
    IP_HW_ERROR, IP_PACKET_TOO_BIG, IP_REQ_TIMED_OUT, IP_BAD_REQ, IP_BAD_ROUTE, IP_TTL_EXPIRED_TRANSIT,
    IP_TTL_EXPIRED_REASSEM, IP_PARAM_PROBLEM, IP_SOURCE_QUENCH, IP_OPTION_TOO_BIG, IP_BAD_DESTINATION,
    IP_ADDR_DELETED, IP_SPEC_MTU_CHANGE, IP_MTU_CHANGE, IP_GENERAL_FAILURE, IP_PENDING,
};

TEST(ErrorText, EveryReportedNumberHasAnEntry)
{
    std::set<DWORD> listed;
    for (const ErrorTextEntry& entry : ErrorTexts()) {
        listed.insert(entry.code);
        EXPECT_FALSE(entry.text.empty()) << entry.code;
        EXPECT_NE(entry.origin, ErrorOrigin::Any) << entry.code;
    }
    for (DWORD code : kReported)
        EXPECT_TRUE(listed.contains(code)) << code;
}

TEST(ErrorText, TableIsOrderedAndEachNumberOncePerOrigin)
{
    std::set<std::pair<DWORD, ErrorOrigin>> seen;
    DWORD previous = 0;
    for (const ErrorTextEntry& entry : ErrorTexts()) {
        EXPECT_GE(entry.code, previous);
        previous = entry.code;
        EXPECT_TRUE(seen.insert({entry.code, entry.origin}).second) << entry.code;
    }
}

struct TextCase {
    DWORD code;
    ErrorOrigin origin;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.code << '/' << static_cast<int>(c.origin); }

class ErrorTextCases : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextCases, GivesTheText)
{
    EXPECT_EQ(ErrorText(GetParam().code, GetParam().origin), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ErrorTextCases,
    ::testing::Values(TextCase{10061, ErrorOrigin::Any, "connection refused"},
                      TextCase{10061, ErrorOrigin::Echo, "connection refused"},  // not shared: origin does not matter
                      TextCase{10065, ErrorOrigin::Any, "host unreachable"},
                      TextCase{11010, ErrorOrigin::Any, "no echo reply in time"},
                      TextCase{6, ErrorOrigin::Any, "no ICMP socket could be opened"},
                      TextCase{0, ErrorOrigin::Any, "no error"},
                      // Shared numbers: by origin, or both readings.
                      TextCase{11001, ErrorOrigin::Sockets, "host name not found"},
                      TextCase{11001, ErrorOrigin::Echo, "reply buffer too small"},
                      TextCase{11003, ErrorOrigin::Any, "host unreachable, or name lookup failed"},
                      // 10000 + errno for an errno without a Windows Sockets number.
                      TextCase{10000 + EIO, ErrorOrigin::Any, "input/output error"},
                      TextCase{4242, ErrorOrigin::Any, "error 4242"},
                      TextCase{10000 + 4000, ErrorOrigin::Any, "error 14000"}));

TEST(ErrorText, EveryMappedErrnoGetsWords)
{
    // Whatever the socket layer turns an errno into has a text that is not the fallback.
    for (int err = 1; err < 134; ++err) {
        if (strerrordesc_np(err) == nullptr)
            continue;  // a number Linux leaves unused
        const std::string text = ErrorText(WsaErrorFromErrno(err));
        EXPECT_FALSE(text.starts_with("error ")) << err << ": " << text;
    }
}

}  // namespace

namespace {

// The table of error numbers in docs/operating.md is this table, row for row.
TEST(ErrorText, DocumentedTableIsTheTable)
{
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    std::ifstream in(root / "docs" / "operating.md");
    ASSERT_TRUE(in) << "docs/operating.md not found below " << root;
    std::stringstream readme;
    readme << in.rdbuf();
    std::string table = "| number | name | text |\n|---|---|---|\n";
    for (const ErrorTextEntry& entry : ErrorTexts())
        table += "| " + std::to_string(entry.code) + " | `" + std::string(entry.name) + "` | " +
                 std::string(entry.text) + " |\n";
    EXPECT_NE(readme.str().find(table), std::string::npos) << "the table of docs/operating.md should read:\n" << table;
}

}  // namespace
