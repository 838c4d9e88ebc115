/*
 * Turns the outcome of one echo into a line of text and an exit code; the first overload only sets
 * up a CPing with the time-out and hands it to the second, so a caller's own ping gives the same
 * output.
 */
#include "apps/cli/ping_command.h"

#include "ping/ping.h"
#include "platform/base/error_text.h"

#include <iostream>

int RunPing(const std::string& host, unsigned timeoutMs, std::ostream& out)
{
    CPing ping;
    ping.SetTimeout(timeoutMs);
    return RunPing(ping, host, out);
}

int RunPing(CPing& ping, const std::string& host, std::ostream& out)
{
    CPingResults results;
    if (ping.Ping(host, &results) > 0) {
        out << "Reply from " << results.m_strAddress << ": time=" << results.m_dwRoundTripTime
            << "ms TTL=" << static_cast<int>(results.m_nTTL) << "\n";
        return 0;
    }
    const DWORD code = ping.GetLastErrorCode();
    // A name that could not be looked up has a resolver's number, not an echo status.
    const std::string text = ping.NameNotResolved() ? std::string("the name could not be resolved")
                                                    : ErrorText(code, ErrorOrigin::Echo);
    out << "No reply from " << host << ": " << text << " (error " << code << ")\n";
    // Only code 6 gets the hint, as a second, indented line.
    if (code == 6)
        out << "  " << kIcmpPermissionHint << "\n";
    return 1;
}
