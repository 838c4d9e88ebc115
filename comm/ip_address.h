// An IPv4 address as four octets, with its dotted text. A plain value; copy freely.
#pragma once

#include "platform/base/types.h"

#include <netinet/in.h>
#include <string>

class CIPAdresse {
public:
    CIPAdresse() = default;
    CIPAdresse(int o1, int o2, int o3, int o4) : m_octets{o1, o2, o3, o4} {}

    // Takes the address field of an IPv4 socket address; octet 1 is the byte at
    // the lowest position (network order). Family and port are not looked at.
    void SetFromSocketAddress(const sockaddr_in& address);

    // Octet 1 for index 0 up to octet 4 for index 3; 0 for any other index.
    BYTE GetOctet(int index) const;

    // "%d.%d.%d.%d", octet 1 first.
    std::string ToString() const;

    bool operator==(const CIPAdresse&) const = default;

private:
    int m_octets[4] = {0, 0, 0, 0};
};
