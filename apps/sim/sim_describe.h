// Readable one-line descriptions of telegrams and records for the simulator's log and
// the decoder: the catalogue name and the main fields of each message. Also the few
// readers the catalogue leaves to the link (hello, connected report). Pure functions;
// any thread.
#pragma once

#include "control/messages.h"
#include "platform/base/types.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

class CBasicTelegram;
class CTcpIpTelegram;

// CMD_LINK_HELLO: [7..10] the client's local address, [11] count, [12..] its name.
struct HelloMsg {
    IpOctets address{};
    std::string computerName;  // Windows-1252 as sent
};
HelloMsg ReadHello(const CQMXStyleTelegram& tg);

// The direction in which a telegram most likely travelled, for codes whose meaning
// depends on it (27, 31, 32, 33): judged by length and content, since the request
// and the answer of each pair are laid out differently.
Direction GuessDirection(const CQMXStyleTelegram& tg);

// The catalogue name in that direction ("ModuleVersion", "CMD_LINK_HELLO", ...), or
// "unknown" for a type or code the catalogue lacks; "RawData" for a raw telegram.
std::string TelegramName(const CBasicTelegram& tg, Direction dir);

// Name and main fields on one line, e.g.
//   ModuleVersion major=5 minor=5 screener="S1"
//   BChannelInfo first=0 count=2 [ch0 line=2 state=1 callerid=77 number="0301"] [...]
// Texts are shown as UTF-8 in quotes. An absent direction is guessed.
std::string DescribeTelegram(const CBasicTelegram& tg, std::optional<Direction> dir = std::nullopt);

// Header bytes: "type 110 code 27 length 15 address 7 studio 255 delay 0";
// for a raw telegram "raw length 5".
std::string DescribeHeader(const CBasicTelegram& tg);

// The record as a whole: "close notice reason 3 (CLOSE_LOCAL)", "record without
// telegram", or the telegram's description.
std::string DescribeRecord(const CTcpIpTelegram& record, std::optional<Direction> dir = std::nullopt);

// A Windows-1252 text as a quoted UTF-8 string with ", \ and control characters escaped.
std::string QuoteText(std::string_view ansi);

// "AF 01 00"; at most max bytes, then "...".
std::string HexBytes(std::span<const BYTE> bytes, std::size_t max = 64);

// An OLE automation date as "YYYY-MM-DD HH:MM:SS.mmm" (the number itself when it
// lies outside the years 1900 to 9999).
std::string FormatOleDate(DATE date);

// The name of a close reason ("CLOSE_LOCAL", ...) or "reason N".
std::string CloseReasonName(BYTE reason);
