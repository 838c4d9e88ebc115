// Core platform pieces: text conversion, last error, events, critical section, ticks.
#include "platform/base/errors.h"
#include "platform/base/last_error.h"
#include "platform/base/sync.h"
#include "platform/base/text.h"
#include "platform/base/tick.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// One conversion: utf8 goes in and ansi is the exact result expected. Both are NUL-terminated, so
// a case cannot hold an embedded zero byte.
struct TextCase {
    const char* utf8;
    const char* ansi;
};

// The text in quotes with every byte outside printable ASCII as \xNN, in one line.
std::string Escaped(const char* text)
{
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        // Without the unsigned cast, a byte such as 0xC3 could be negative where char is signed,
        // fail the range test and print as FFFFFFC3.
        const auto byte = static_cast<unsigned char>(*p);
        // Backslash, x, two digits and the terminator take exactly five bytes.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += byte >= 0x20 && byte < 0x7F ? std::string(1, *p) : hex;
    }
    return out + '"';
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the same namespace as TextCase.
void PrintTo(const TextCase& c, std::ostream* os) { *os << Escaped(c.utf8) << " -> " << Escaped(c.ansi); }

class TextConversion : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextConversion, Utf8ToAnsi)
{
    EXPECT_EQ(Utf8ToAnsi(GetParam().utf8), GetParam().ansi);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextConversion,
    ::testing::Values(TextCase{"", ""}, TextCase{"abc", "abc"},
                      TextCase{"K\xC3\xB6ln M\xC3\xBCller \xC3\x9F", "K\xF6ln M\xFCller \xDF"},
                      TextCase{"\xE2\x82\xAC 5", "\x80 5"},                // euro sign
                      TextCase{"\xE2\x80\x9Equote\xE2\x80\x9C", "\x84quote\x93"},
                      TextCase{"\xE4\xB8\xAD", "?"},                       // CJK: not in the code page
                      TextCase{"\xF0\x9F\x98\x80!", "?!"},                 // emoji
                      TextCase{"\xFF\xC3", "??"},                          // not UTF-8
                      TextCase{"\xC0\xAF", "??"}));                        // overlong

TEST(Text, EveryAnsiByteSurvivesARoundTrip)
{
    std::string all;
    // The counter is an int because an unsigned char would wrap before reaching 256. Zero is left
    // out, giving 255 bytes.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
    // The round trip would also pass if both functions returned their input unchanged; these two
    // fixed values rule that out.
    EXPECT_EQ(AnsiToUtf8("\x80"), "\xE2\x82\xAC");
    EXPECT_EQ(AnsiToUtf8("\xE4"), "\xC3\xA4");
}

TEST(LastError, IsPerThread)
{
    SetLastError(10053);
    DWORD other = 1;
    // The new thread must see 0, not 10053, and its 7 must not reach this thread. Joining first
    // makes reading other free of a data race.
    std::thread([&] { other = GetLastError(); SetLastError(7); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 10053u);
    WSASetLastError(10036);
    EXPECT_EQ(WSAGetLastError(), 10036);
}

TEST(Errors, ErrnoMapsToSocketNumbers)
{
    EXPECT_EQ(WsaErrorFromErrno(EAGAIN), WSAEWOULDBLOCK);
    // EBADF and EPIPE map to differently named socket errors; the other pairs keep the matching
    // name.
    EXPECT_EQ(WsaErrorFromErrno(EBADF), WSAENOTSOCK);
    EXPECT_EQ(WsaErrorFromErrno(EPIPE), WSAECONNABORTED);
    EXPECT_EQ(WsaErrorFromErrno(ECONNRESET), WSAECONNRESET);
    EXPECT_EQ(WsaErrorFromErrno(ETIMEDOUT), WSAETIMEDOUT);
    EXPECT_EQ(WsaErrorFromErrno(ECONNREFUSED), WSAECONNREFUSED);
    EXPECT_EQ(WsaErrorFromErrno(EHOSTUNREACH), WSAEHOSTUNREACH);
    EXPECT_EQ(WsaErrorFromErrno(ENETUNREACH), WSAENETUNREACH);
}

TEST(Event, AutoResetReleasesOneWaitAndTimesOut)
{
    CEvent ev;
    EXPECT_FALSE(ev.Wait(10));
    ev.SetEvent();
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));  // reset itself
}

TEST(Event, ManualResetStaysSignalledForOtherThreads)
{
    // Not signalled at first, manual reset.
    CEvent ev(false, true);
    std::thread t([&] { ev.SetEvent(); });
    // Either thread may run first, since the signal persists until ResetEvent. If it never came,
    // this would hang rather than fail.
    EXPECT_TRUE(ev.Wait(INFINITE));
    EXPECT_TRUE(ev.Wait(0));
    t.join();
    ev.ResetEvent();
    EXPECT_FALSE(ev.Wait(0));
}

TEST(CriticalSection, IsReentrantAndExcludesOthers)
{
    CCriticalSection cs;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            CSingleLock outer(cs);
            CSingleLock inner(cs);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Two threads add 10000 each; overlapping increments could lose updates and leave a smaller
    // total.
    EXPECT_EQ(counter, 20000);
}

TEST(Tick, SleepAdvancesTheTickCount)
{
    DWORD start = GetTickCount();
    Sleep(30);
    // Unsigned subtraction stays correct across a wrap: from 0xFFFFFFF0 to 0x10 is 32. Only a
    // lower bound is checked, as a sleep may overrun.
    EXPECT_GE(GetTickCount() - start, 30u);
}

}  // namespace
