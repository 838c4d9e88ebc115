#include "link/tcpip_parameters.h"

#include "platform/store/profile.h"

std::string TcpIpSettingsSection(const std::string& linkName)
{
    return "Interfaces\\" + linkName;
}

void ReadTcpIpParameters(const std::string& linkName, TcpIpParameters& record)
{
    const std::string section = TcpIpSettingsSection(linkName);
    record.server = GetProfileInt(section, TCPIP_ENTRY_SERVER, TCPIP_DEFAULT_SERVER);
    record.basePort = GetProfileInt(section, TCPIP_ENTRY_BASE_PORT, TCPIP_DEFAULT_BASE_PORT);
    record.port = GetProfileInt(section, TCPIP_ENTRY_PORT, TCPIP_DEFAULT_PORT);
    record.address = GetProfileString(section, TCPIP_ENTRY_ADDRESS, "");
}

void WriteTcpIpParameters(const std::string& linkName, const TcpIpParameters& record)
{
    const std::string section = TcpIpSettingsSection(linkName);
    WriteProfileInt(section, TCPIP_ENTRY_SERVER, record.server);
    WriteProfileInt(section, TCPIP_ENTRY_BASE_PORT, record.basePort);
    WriteProfileInt(section, TCPIP_ENTRY_PORT, record.port);
    WriteProfileString(section, TCPIP_ENTRY_ADDRESS, record.address);
}
