// Shared fixture of the TCP/IP link tests: a link named "TcpIp" on the test thread
// (which plays the consumer's window thread), its consumer window, a temporary
// settings folder, and peers over real loopback sockets.
#pragma once

#include "comm/link_telegrams.h"
#include "link/tcpip_interface.h"
#include "platform/loop/win_thread.h"
#include "support/link_consumer.h"
#include "support/record_peer.h"
#include "telegram/telegram_kinds.h"
#include "support/temp_config_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <string>

namespace tcpip_test {

using vexlo_test::ClosedReport;
using vexlo_test::RecordListener;
using vexlo_test::RecordPeer;

inline constexpr DWORD WAIT_MS = 10000;
inline constexpr BYTE MARKER_CODE = 0x55;

// A type-110 telegram that carries a number: [6] 0x55, [7] n.
inline std::unique_ptr<CBasicTelegram> Marker(BYTE n)
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    tg->SetPc2PcData(MARKER_CODE, n, 0, 0, 0, 0);
    return tg;
}

inline bool IsMarker(const CBasicTelegram& tg, BYTE n)
{
    return tg.GetType() == TELEGRAM_TYPE_PC2PC && tg.GetByteAt(6) == MARKER_CODE && tg.GetByteAt(7) == n;
}

inline bool IsMarkerRecord(const CTcpIpTelegram* record, BYTE n)
{
    return record && record->m_pTelegram && IsMarker(*record->m_pTelegram, n);
}

// Type 108 with first payload byte code (0xA1: a level-meter telegram).
inline std::unique_ptr<CBasicTelegram> IfeTelegram(BYTE code)
{
    auto tg = std::make_unique<CIfeTelegram>();
    SetIfeData(*tg, 0, {code, 1, 2, 3});
    return tg;
}

inline CIPAdresse AddressOf(const sockaddr_in& name)
{
    CIPAdresse address;
    address.SetFromSocketAddress(name);
    return address;
}

inline CIPAdresse LocalAddressOf(CTcpIpInterface& link)
{
    BYTE a = 9, b = 9, c = 9, d = 9;
    link.GetLocalAddress(a, b, c, d);
    return CIPAdresse(a, b, c, d);
}

inline const CIPAdresse LOOPBACK(127, 0, 0, 1);

class TcpIpLinkTest : public ::testing::Test {
protected:
    TcpIpLinkTest() { m_link.m_strName = "TcpIp"; }

    // Client role, as the control writes it: base port 0, so the port is exact.
    void WriteClientSettings(UINT port, const std::string& host = "127.0.0.1")
    {
        m_link.WriteParameters({0, 0, static_cast<int>(port), host});
    }
    void WriteServerSettings(int basePort, int port) { m_link.WriteParameters({1, basePort, port, ""}); }

    UINT ListeningPort()
    {
        sockaddr_in name{};
        if (!m_link.m_pListeningSocket || !m_link.m_pListeningSocket->GetSockName(name))
            return 0;
        return ntohs(name.sin_port);
    }

    // Opens the link as a client of server and returns the accepted peer after it
    // has read the hello (null, with a failure recorded, when that did not work).
    std::unique_ptr<RecordPeer> OpenClient(RecordListener& server)
    {
        WriteClientSettings(server.Port());
        EXPECT_TRUE(m_link.Open("TcpIp"));
        std::unique_ptr<RecordPeer> peer = server.Accept(WAIT_MS);
        EXPECT_TRUE(peer);
        if (!peer)
            return nullptr;
        std::unique_ptr<CTcpIpTelegram> hello = peer->Receive(WAIT_MS);
        EXPECT_TRUE(hello && hello->m_pTelegram && IsLinkCommand(*hello->m_pTelegram, CMD_LINK_HELLO));
        return peer;
    }

    // Opens the link as a server on a free port and connects one peer; returns once
    // the consumer has the connected report.
    std::unique_ptr<RecordPeer> OpenServerWithPeer(const char* sourceAddress = nullptr)
    {
        WriteServerSettings(0, 0);
        EXPECT_TRUE(m_link.Open("TcpIp"));
        std::unique_ptr<RecordPeer> peer = RecordPeer::ConnectTo(ListeningPort(), sourceAddress);
        EXPECT_TRUE(peer);
        EXPECT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ConnectedReports().size() >= 1; }, WAIT_MS));
        return peer;
    }

    // The peer sends marker n; TRUE once the consumer has it.
    bool PeerSendsMarker(RecordPeer& peer, BYTE n)
    {
        peer.SendTelegram(*Marker(n));
        return m_consumer.WaitFor([&] { return HasMarker(n); }, WAIT_MS);
    }

    bool HasMarker(BYTE n) const
    {
        for (const auto& tg : m_consumer.Received())
            if (IsMarker(*tg, n))
                return true;
        return false;
    }

    // Every connection thread has ended, so no report is still on its way.
    static bool ConnectionThreadsEnded() { return CWinThread::WaitForRunningCount(0, WAIT_MS) != FALSE; }

    vexlo_test::TempConfigHome m_config;  // first: the link reads and writes settings here
    CTcpIpInterface m_link;
    vexlo_test::LinkConsumer m_consumer{m_link};
};

}  // namespace tcpip_test
