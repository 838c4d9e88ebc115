// The TCP/IP link's four settings and where they live: section "Interfaces\<link
// name>" of the settings profile, entries "Server", "BasePort", "Port", "Address".
// Any thread (the profile is thread-safe); the record is a plain value.
#pragma once

#include <cstddef>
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
// Longest "Address": a host name has at most 255 bytes, a dotted address fewer.
inline constexpr std::size_t TCPIP_ADDRESS_MAX = 255;

// "Interfaces\" + linkName, built anew on every call.
std::string TcpIpSettingsSection(const std::string& linkName);

// Reads "Server", "BasePort", "Port", "Address" in this order; a missing entry gives
// its default.
void ReadTcpIpParameters(const std::string& linkName, TcpIpParameters& record);
// Writes the four entries in the same order, in one write of the profile: all are
// stored or none. An address longer than TCPIP_ADDRESS_MAX is refused before
// anything is written. FALSE when nothing was stored: a setting that could not be
// stored reads back as before. The reason goes to the profile's warning hook and,
// when asked for, to why.
bool WriteTcpIpParameters(const std::string& linkName, const TcpIpParameters& record, std::string* why = nullptr);
