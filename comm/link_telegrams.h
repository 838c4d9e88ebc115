// The TCP/IP link's own telegrams: the connected and closed reports it queues for
// its consumer, the hello a client sends first, the level-meter switch a peer
// sends, and the close notice record. Builders return new telegrams the caller
// owns. Pure functions; any thread.
#pragma once

#include "comm/ip_address.h"
#include "platform/base/types.h"
#include "telegram/telegram_kinds.h"

#include <cstdint>
#include <memory>
#include <string>

class CTcpIpTelegram;

// Link commands: the first payload byte (offset 6) of a type-128 telegram.
inline constexpr BYTE CMD_LINK_CONNECTED = 10;
inline constexpr BYTE CMD_LINK_HELLO = 11;
inline constexpr BYTE CMD_LINK_CLOSED = 16;
// Never on the wire: the link's report that the delivery of a connection that had
// already been reported closed is now known ([7..10] the end's serial number).
inline constexpr BYTE CMD_LINK_DELIVERY = 17;
inline constexpr BYTE CMD_LEVEL_METER_SWITCH = 175;

// Close reasons of a closed report and of a close notice.
inline constexpr BYTE CLOSE_THREAD_ENDED = 0;
inline constexpr BYTE CLOSE_LOCAL = 3;
inline constexpr BYTE CLOSE_SEND_FAILED = 5;
inline constexpr BYTE CLOSE_RECEIVE_FAILED = 6;
// Reasons the host sees beyond those of the reports (GetCloseInfo): a write waited
// the whole time-out (the server stopped reading), the server's close notice, and
// the opt-in liveness check giving up on a server that no longer answers (the one of
// these that also travels in a close notice and a closed report).
inline constexpr BYTE CLOSE_TIMED_OUT = 7;
inline constexpr BYTE CLOSE_PEER_NOTICE = 8;
inline constexpr BYTE CLOSE_NOT_ANSWERING = 9;

// Level-meter telegrams: type 108 with 0xA1 as first payload byte.
inline constexpr BYTE LEVEL_METER_CODE = 0xA1;

// [6] 10, [7..] the text and a terminating zero; length 8 + n.
std::unique_ptr<CCmdTelegram> MakeConnectedReport(const std::string& hostText);

// [6] 11, [7..10] the local address, [11] count n, [12..] the computer name
// (trimmed, at most 240 bytes and what fits); length 12 + n.
std::unique_ptr<CCmdTelegram> MakeHello(const CIPAdresse& localAddress, const std::string& computerName);

// [6] 16, [7] reason, [8..11] the peer's address, [12..15] error (little-endian); length 16.
std::unique_ptr<CCmdTelegram> MakeClosedReport(BYTE reason, const CIPAdresse& peer, DWORD error);

// The second report after a peer's close notice: [6] 16, [7] the notice's reason,
// eight zero bytes; length 16.
std::unique_ptr<CCmdTelegram> MakeNoticeReasonReport(BYTE reason);

// What a closed report carries.
struct ClosedReportFields {
    BYTE reason = 0;
    CIPAdresse peer;
    DWORD error = 0;
};
ClosedReportFields ReadClosedReport(const CBasicTelegram& report);

// [6] 17, [7..10] the serial number of the connection end it is about
// (little-endian); length 11. Queued by the link only, never sent.
std::unique_ptr<CCmdTelegram> MakeDeliveryReport(std::uint32_t serial);
std::uint32_t ReadDeliveryReport(const CBasicTelegram& report);

// [6] 175, [7] 0 (send level meters to me) or 1 (do not); length 8.
std::unique_ptr<CCmdTelegram> MakeLevelMeterSwitch(BYTE suppress);

// A record with no telegram that tells the peer this side closes the connection.
std::unique_ptr<CTcpIpTelegram> MakeCloseNotice(BYTE reason);

// The computer's name as the hello carries it: at most 15 characters.
std::string GetComputerName();

// Recognition.
bool IsCloseNotice(const CTcpIpTelegram& record);
// A type-128 telegram whose command byte is 175.
bool IsLevelMeterSwitch(const CBasicTelegram& telegram);
// A type-128 telegram with the given command byte.
bool IsLinkCommand(const CBasicTelegram& telegram, BYTE command);
// Type 108 with 0xA1 as first payload byte.
bool IsLevelMeterTelegram(const CBasicTelegram& telegram);
