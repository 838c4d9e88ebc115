#include "apps/cli/ping_command.h"

#include "ping/ping.h"
#include "platform/base/error_text.h"

#include <CLI/CLI.hpp>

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
    if (code == 6)
        out << "  " << kIcmpPermissionHint << "\n";
    return 1;
}

void AddPingCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("ping", "Check with one ICMP echo that a host answers, as Open does");
    auto host = std::make_shared<std::string>();
    auto timeout = std::make_shared<unsigned>(CPing::ECHO_TIMEOUT);
    cmd->add_option("HOST", *host, "Host name or dotted IPv4 address")->required();
    cmd->add_option("--timeout", *timeout, "Milliseconds to wait for the reply")
        ->capture_default_str()
        ->check(CLI::Range(1u, 60000u));
    cmd->footer("Exit code 0 when the host replied, 1 when it did not (the status text says why).");
    cmd->callback([host, timeout] {
        const int code = RunPing(*host, *timeout, std::cout);
        std::cout.flush();
        if (code != 0)
            throw CLI::RuntimeError(code);
    });
}
