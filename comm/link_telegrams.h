// The TCP/IP link's own telegrams: the connected and closed reports it queues for
// its consumer, the hello a client sends first, the level-meter switch a peer
// sends, and the close notice record. Builders return new telegrams the caller
// owns. Pure functions; any thread.
#pragma once

#include "comm/ip_address.h"
#include "platform/base/types.h"
#include "telegram/telegram_kinds.h"

#include <memory>
#include <string>

class CTcpIpTelegram;

// Link commands: the first payload byte (offset 6) of a type-128 telegram.
inline constexpr BYTE CMD_LINK_CONNECTED = 10;
inline constexpr BYTE CMD_LINK_HELLO = 11;
inline constexpr BYTE CMD_LINK_CLOSED = 16;
inline constexpr BYTE CMD_LEVEL_METER_SWITCH = 175;

// Close reasons of a closed report and of a close notice.
inline constexpr BYTE CLOSE_THREAD_ENDED = 0;
inline constexpr BYTE CLOSE_LOCAL = 3;
inline constexpr BYTE CLOSE_SEND_FAILED = 5;
inline constexpr BYTE CLOSE_RECEIVE_FAILED = 6;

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
