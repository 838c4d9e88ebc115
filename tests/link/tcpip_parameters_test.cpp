// The link's four settings in the profile: defaults, round trip, section per link
// name, and what the link's Open takes from them. Runs on a temporary profile.
#include "link/tcpip_interface.h"
#include "link/tcpip_parameters.h"
#include "platform/app/profile.h"
#include "support/temp_config_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TcpIpParametersTest : public ::testing::Test {
protected:
    vexlo_test::TempConfigHome m_config;
    CTcpIpInterface m_link;
};

TEST_F(TcpIpParametersTest, AnEmptyProfileGivesTheDefaults)
{
    m_link.m_strName = "TcpIp";
    TcpIpParameters record{0, 1, 2, "x"};
    m_link.ReadParameters(record);
    EXPECT_EQ(record.server, 1);
    EXPECT_EQ(record.basePort, 700);
    EXPECT_EQ(record.port, 0);
    EXPECT_EQ(record.address, "");
    const TcpIpParameters fresh;
    EXPECT_EQ(fresh.server, 1);
    EXPECT_EQ(fresh.basePort, 700);
    EXPECT_EQ(fresh.port, 0);
    EXPECT_TRUE(fresh.address.empty());
}

TEST_F(TcpIpParametersTest, WrittenValuesAreReadBackFromTheLinksOwnSection)
{
    m_link.m_strName = "TcpIp";
    m_link.WriteParameters({0, 0, 7001, "server.example"});
    EXPECT_EQ(GetProfileInt("Interfaces\\TcpIp", "Server", -1), 0);
    EXPECT_EQ(GetProfileInt("Interfaces\\TcpIp", "BasePort", -1), 0);
    EXPECT_EQ(GetProfileInt("Interfaces\\TcpIp", "Port", -1), 7001);
    EXPECT_EQ(GetProfileString("Interfaces\\TcpIp", "Address", "-"), "server.example");

    TcpIpParameters record;
    m_link.ReadParameters(record);
    EXPECT_EQ(record.server, 0);
    EXPECT_EQ(record.basePort, 0);
    EXPECT_EQ(record.port, 7001);
    EXPECT_EQ(record.address, "server.example");

    // Another link name has a section of its own, still at its defaults.
    m_link.m_strName = "Other";
    m_link.ReadParameters(record);
    EXPECT_EQ(record.server, 1);
    EXPECT_EQ(record.basePort, 700);
    EXPECT_EQ(record.port, 0);
    EXPECT_EQ(record.address, "");
}

// A host name has at most 255 bytes: a longer address is refused before anything is
// written, the stored settings stay as they were, and the warning says why.
TEST_F(TcpIpParametersTest, AnAddressLongerThanAHostNameIsRefusedAndNothingIsWritten)
{
    std::vector<std::string> warnings;
    SetProfileWarningHook([&](const std::string& text) { warnings.push_back(text); });
    m_link.m_strName = "TcpIp";
    m_link.WriteParameters({0, 0, 7001, std::string(255, 'h')});
    EXPECT_EQ(GetProfileString("Interfaces\\TcpIp", "Address", "-"), std::string(255, 'h'));
    EXPECT_TRUE(warnings.empty());

    EXPECT_FALSE(WriteTcpIpParameters("TcpIp", {0, 0, 7002, std::string(200000, 'h')}));
    TcpIpParameters record;
    m_link.ReadParameters(record);
    EXPECT_EQ(record.port, 7001);
    EXPECT_EQ(record.address, std::string(255, 'h'));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("255"), std::string::npos) << warnings[0];
    SetProfileWarningHook(nullptr);
}

TEST_F(TcpIpParametersTest, WritingLeavesTheLinksMembersUntilTheNextOpen)
{
    m_link.m_strName = "TcpIp";
    m_link.WriteParameters({1, 0, 0, "a"});
    EXPECT_TRUE(m_link.m_bServer);
    EXPECT_EQ(m_link.m_nBasePort, 0);
    EXPECT_EQ(m_link.m_nPort, 0);
    EXPECT_EQ(m_link.m_strAddress, "");

    ASSERT_TRUE(m_link.Open("TcpIp"));  // server on any free port
    m_link.WriteParameters({0, 5, 6, "b"});
    EXPECT_TRUE(m_link.m_bServer);
    EXPECT_EQ(m_link.m_nBasePort, 0);
    EXPECT_EQ(m_link.m_strAddress, "a");
    EXPECT_TRUE(m_link.Close());
}

TEST_F(TcpIpParametersTest, OpenTakesItsNameAndReadsThatSection)
{
    m_link.m_strName = "Elsewhere";
    m_link.WriteParameters({1, 0, 0, "ignored"});
    ASSERT_TRUE(m_link.Open("Elsewhere"));
    EXPECT_EQ(m_link.m_strName, "Elsewhere");
    EXPECT_EQ(m_link.m_nBasePort, 0);
    EXPECT_EQ(m_link.m_strAddress, "ignored");
    EXPECT_TRUE(m_link.Close());
}

TEST_F(TcpIpParametersTest, TheByteStreamOperationsDoNothing)
{
    BYTE buffer[4] = {};
    EXPECT_EQ(m_link.WriteBytes(buffer, 4), 0u);
    EXPECT_EQ(m_link.ReadBytes(buffer, 4), 0u);
    EXPECT_EQ(m_link.Poll(0), 0u);
    EXPECT_FALSE(m_link.Configure(TRUE, 0));
    EXPECT_FALSE(m_link.IsConnected());
}

}  // namespace
