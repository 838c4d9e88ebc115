/*
 * Moves a link's four settings between a TcpIpParameters record and the link's own profile
 * section. Both directions build the section name with the same helper, so what is written for a
 * link name is found again under that name. Writing checks the address length first and then hands
 * over all four entries in a single call. No state is kept between calls.
 */
#include "link/tcpip_parameters.h"

#include "platform/app/profile.h"

std::string TcpIpSettingsSection(const std::string& linkName)
{
    return "Interfaces\\" + linkName;
}

void ReadTcpIpParameters(const std::string& linkName, TcpIpParameters& record)
{
    // One reading of the file for all four: a write between two entries cannot mix
    // old and new settings, and an Open does not parse the file once per entry.
    const CProfileSection section(TcpIpSettingsSection(linkName));
    record.server = section.GetInt(TCPIP_ENTRY_SERVER, TCPIP_DEFAULT_SERVER);
    record.basePort = section.GetInt(TCPIP_ENTRY_BASE_PORT, TCPIP_DEFAULT_BASE_PORT);
    record.port = section.GetInt(TCPIP_ENTRY_PORT, TCPIP_DEFAULT_PORT);
    record.address = section.GetString(TCPIP_ENTRY_ADDRESS, "");
}

bool WriteTcpIpParameters(const std::string& linkName, const TcpIpParameters& record, std::string* why)
{
    // An address of exactly 255 bytes still passes; 256 bytes are refused.
    if (record.address.size() > TCPIP_ADDRESS_MAX) {
        const std::string reason = "the address is " + std::to_string(record.address.size()) +
                                   " bytes long, a host name has at most " + std::to_string(TCPIP_ADDRESS_MAX);
        if (why)
            *why = reason;
        // The warning goes out whether or not the caller passed why.
        ReportProfileWarning("settings not saved: " + reason);
        return false;
    }
    return WriteProfileEntries(TcpIpSettingsSection(linkName),
                               {{TCPIP_ENTRY_SERVER, std::to_string(record.server)},
                                {TCPIP_ENTRY_BASE_PORT, std::to_string(record.basePort)},
                                {TCPIP_ENTRY_PORT, std::to_string(record.port)},
                                {TCPIP_ENTRY_ADDRESS, record.address}},
                               why) != FALSE;
}
