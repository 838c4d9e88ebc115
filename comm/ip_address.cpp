/*
 * Converts an IPv4 address from its socket form into single octets and dotted text.
 */
#include "comm/ip_address.h"

#include <cstdio>
#include <cstring>

void CIPAdresse::SetFromSocketAddress(const sockaddr_in& address)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &address.sin_addr.s_addr, 4);
    for (int i = 0; i < 4; ++i)
        m_octets[i] = bytes[i];
}

BYTE CIPAdresse::GetOctet(int index) const
{
    return (index >= 0 && index < 4) ? static_cast<BYTE>(m_octets[index]) : 0;
}

std::string CIPAdresse::ToString() const
{
    // Fits four ints of 11 characters, such as -2147483648, three dots and the terminating zero:
    // 44 + 3 + 1 = 48.
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", m_octets[0], m_octets[1], m_octets[2], m_octets[3]);
    return text;
}
