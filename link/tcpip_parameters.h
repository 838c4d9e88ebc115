// The TCP/IP link's four settings and where they live: section "Interfaces\<link
// name>" of the settings profile, entries "Server", "BasePort", "Port", "Address".
// Any thread (the profile is thread-safe); the record is a plain value.
#pragma once

#include <string>

struct TcpIpParameters {
    int server = 1;       // not 0: listen and accept; 0: connect to address
    int basePort = 700;   // the TCP port is basePort + port
    int port = 0;
    std::string address;  // host name or dotted IPv4 address (client role)
};

// Entry names and defaults of the profile.
inline constexpr const char* TCPIP_ENTRY_SERVER = "Server";
inline constexpr const char* TCPIP_ENTRY_BASE_PORT = "BasePort";
inline constexpr const char* TCPIP_ENTRY_PORT = "Port";
inline constexpr const char* TCPIP_ENTRY_ADDRESS = "Address";
inline constexpr int TCPIP_DEFAULT_SERVER = 1;
inline constexpr int TCPIP_DEFAULT_BASE_PORT = 700;
inline constexpr int TCPIP_DEFAULT_PORT = 0;

// "Interfaces\" + linkName, built anew on every call.
std::string TcpIpSettingsSection(const std::string& linkName);

// Reads "Server", "BasePort", "Port", "Address" in this order; a missing entry gives
// its default.
void ReadTcpIpParameters(const std::string& linkName, TcpIpParameters& record);
// Writes the four entries in the same order. The results of the writes are not used:
// a setting that could not be stored reads back as before.
void WriteTcpIpParameters(const std::string& linkName, const TcpIpParameters& record);
