// The IPv4 value: dotted text and octets taken from a socket address.
#include "comm/ip_address.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(IPAdresse, NewValueIsAllZero)
{
    CIPAdresse address;
    EXPECT_EQ(address.ToString(), "0.0.0.0");
    // Indexes -1 and 4 lie just outside the four octets; GetOctet must answer 0 for them too.
    for (int i = -1; i <= 4; ++i)
        EXPECT_EQ(address.GetOctet(i), 0) << i;
}

TEST(IPAdresse, TakesOctetsInNetworkOrderFromASocketAddress)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(700);
    const unsigned char bytes[4] = {0xC0, 0xA8, 0x00, 0x0A};
    // Copied as raw bytes, so the address is in network order whatever the host's byte order: 0xC0
    // becomes octet 0, 192.
    std::memcpy(&sa.sin_addr.s_addr, bytes, 4);

    CIPAdresse address;
    address.SetFromSocketAddress(sa);
    EXPECT_EQ(address.ToString(), "192.168.0.10");
    EXPECT_EQ(address.GetOctet(0), 192);
    EXPECT_EQ(address.GetOctet(3), 10);
    // Octet 3 is 10 here, so this 0 shows the range check.
    EXPECT_EQ(address.GetOctet(4), 0);
}

}  // namespace
