/*
 * Turns telegrams and records into single lines of text for logs. DescribeTelegram sorts them: raw
 * data is shown as hex, a telegram without a known name as numbers and hex, and a known one as its
 * name followed by fields from Pc2PcFields, CmdFields or the level list. The direction matters
 * because some codes have a different layout each way; when the caller does not give it,
 * GuessDirection infers it from type, code, length and content. Text from a telegram passes
 * through QuoteText, so a line break in it cannot split the line.
 */
#include "apps/sim/sim_describe.h"

#include "comm/link_telegrams.h"
#include "platform/base/text.h"
#include "telegram/raw_telegram.h"
#include "telegram/tcpip_telegram.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace {

std::string Octets(const IpOctets& a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::string Positions(const std::array<BYTE, kPlaceCount>& p)
{
    std::string s;
    for (BYTE b : p) {
        if (!s.empty())
            s += ',';
        s += std::to_string(b);
    }
    return s;
}

// lineIndex counts from 0 and is shown from 1, so index 4 prints line=5. The screening messages
// below print their lineIndex unchanged, so the same line appears there as line=4.
std::string Entry(int channel, const BChannelEntry& e)
{
    std::ostringstream o;
    o << "[ch" << channel << " line=";
    if (e.HasLine())
        o << (e.lineIndex + 1);
    else
        o << "none";
    o << " state=" << static_cast<int>(e.state) << " callerid=" << e.callerId;
    if (!e.dialNumber.empty())
        o << " number=" << QuoteText(e.dialNumber);
    if (!e.linkedDialNumber.empty())
        o << " linked=" << QuoteText(e.linkedDialNumber);
    o << "]";
    return o.str();
}

std::string CommandFields(const CommandMsg& c)
{
    return "screener=" + QuoteText(c.screenerNumber) + " command=" + std::to_string(c.command) +
           " parameter=" + std::to_string(c.parameter) + " text=" + QuoteText(c.text);
}

// Gives the fields only, separated by spaces; the caller puts the name in front. An empty result
// is normal for codes without fields.
std::string Pc2PcFields(const CQMXStyleTelegram& tg, Direction dir)
{
    const bool toServer = dir == Direction::ToServer;
    std::ostringstream o;
    // A code outside the enumeration is allowed here and ends in the default case.
    switch (static_cast<Pc2PcCode>(CodeOf(tg))) {
    case Pc2PcCode::ScreeningInfo: {
        const ScreeningInfoMsg m = ReadScreeningInfo(tg);
        // int() makes the stream print a number; a byte would come out as a character.
        o << "line=" << int(m.lineIndex) << " callerid=" << m.callerId << " marker=" << int(m.marker)
          << " mood=" << int(m.mood) << " sex=" << int(m.sex) << " name=" << QuoteText(m.name)
          << " first=" << QuoteText(m.firstName) << " town=" << QuoteText(m.town)
          << " zip=" << QuoteText(m.postalCode) << " street=" << QuoteText(m.street)
          << " district=" << QuoteText(m.district) << " born=" << FormatOleDate(m.dateOfBirth);
        // The marker decides which extra fields are shown: 1 adds the rating, 2 adds the rating,
        // the flags and the caller's number, and other values add none.
        if (m.marker == 1 || m.marker == 2)
            o << " rating=" << int(m.rating);
        if (m.marker == 2)
            o << " flags=" << m.flags << " number=" << QuoteText(m.callerNumber);
        break;
    }
    case Pc2PcCode::ScreeningText: {
        const LongTextChunk c = ReadScreeningText(tg);
        o << "line=" << int(c.lineIndex) << " seq=" << c.sequence << (c.last ? " last" : "");
        // The keyword is shown with the first chunk only; each chunk is described by itself and
        // not joined with the others.
        if (c.sequence == 0)
            o << " keyword=" << QuoteText(c.keyword);
        o << " text=" << QuoteText(c.chunk);
        break;
    }
    case Pc2PcCode::ScreeningUrl: {
        const LongTextChunk c = ReadScreeningUrl(tg);
        o << "line=" << int(c.lineIndex) << " seq=" << c.sequence << (c.last ? " last" : "")
          << " url=" << QuoteText(c.chunk);
        break;
    }
    case Pc2PcCode::Command:
        o << CommandFields(ReadCommand(tg));
        break;
    case Pc2PcCode::BChannelInfo: {
        const BChannelInfoMsg m = ReadBChannelInfo(tg);
        o << "first=" << int(m.first) << " count=" << int(m.count);
        // Channels in their initial state (no line, no caller) are only counted.
        int unused = 0;
        // Of 16 records with 14 in the initial state, two are written out and "(14 unused)"
        // follows.
        for (const BChannelRecord& r : m.records) {
            if (r.entry == BChannelEntry{})
                ++unused;
            else
                o << " " << Entry(r.bChannel, r.entry);
        }
        if (unused > 0)
            o << " (" << unused << " unused)";
        break;
    }
    case Pc2PcCode::KonstantenRequest:
        o << "screener=" << QuoteText(ReadKonstantenRequest(tg).screenerNumber);
        break;
    case Pc2PcCode::KonstantenReply: {
        const KonstantenReplyMsg m = ReadKonstantenReply(tg);
        o << "bchannels=" << int(m.bChannels) << " forwarding=" << int(m.forwardingLines)
          << " vip=" << int(m.vipLines) << " screener=" << QuoteText(m.screenerNumber);
        break;
    }
    case Pc2PcCode::ModuleVersion:
        // From the server this code is a rejection without fields, so the name has to be enough.
        if (toServer) {
            const ModuleVersionMsg m = ReadModuleVersion(tg);
            o << "major=" << int(m.major) << " minor=" << int(m.minor)
              << " screener=" << QuoteText(m.screenerNumber);
        }
        break;
    case Pc2PcCode::TimeRequest:
        o << "screener=" << QuoteText(ReadTimeRequest(tg).screenerNumber);
        break;
    case Pc2PcCode::TimeInfo:
        o << "time=" << FormatOleDate(ReadTimeInfo(tg).time);
        break;
    case Pc2PcCode::ScreenerNumberCheck:
        // The server's form is a bare request and has no address or number to read.
        if (toServer) {
            const ScreenerNumberCheckMsg m = ReadScreenerNumberCheck(tg);
            o << "address=" << Octets(m.address) << " screener=" << QuoteText(m.screenerNumber);
        }
        break;
    case Pc2PcCode::ScreenerNumber:
        // Both directions carry a screener number, but only the control's form is read for an
        // address and a master flag.
        if (toServer) {
            const ScreenerNumberMsg m = ReadScreenerNumber(tg);
            o << "address=" << Octets(m.address) << " master=" << int(m.preparedForMaster)
              << " screener=" << QuoteText(m.screenerNumber);
        } else {
            o << "screener=" << QuoteText(ReadScreenerNumberReport(tg).screenerNumber);
        }
        break;
    case Pc2PcCode::CallerIdAssignment:
        // The two directions have different layouts under one code, so the wrong direction would
        // show other bytes as the caller id.
        if (toServer) {
            const CallerIdAssignmentMsg m = ReadCallerIdAssignment(tg);
            o << "line=" << m.line << " callerid=" << m.callerId << " number=" << QuoteText(m.dialNumber);
        } else {
            o << "callerid=" << ReadCallerIdNotice(tg).callerId;
        }
        break;
    case Pc2PcCode::PlaceConfig: {
        const PlaceConfigMsg m = ReadPlaceConfig(tg);
        o << "first-kind=" << Positions(m.firstKindPosition)
          << " second-kind=" << Positions(m.secondKindPosition);
        break;
    }
    case Pc2PcCode::ServerKind: {
        const BYTE kind = ReadServerKind(tg).kind;
        // An unknown kind is shown as its number without a name.
        o << "kind=" << int(kind)
          << (kind == kServerKindTouch ? " (TALMO Touch)"
                                       : kind == kServerKindTouchAdmin ? " (TALMO Touch Admin)" : "");
        break;
    }
    case Pc2PcCode::StudioList: {
        const StudioListMsg m = ReadStudioList(tg);
        o << "count=" << int(m.count) << " ids=";
        for (std::size_t i = 0; i < m.ids.size(); ++i)
            o << (i ? "," : "") << int(m.ids[i]);
        // Shown whenever the telegram has a marker, even if its value is 0.
        if (m.marker)
            o << " marker=" << int(*m.marker);
        break;
    }
    case Pc2PcCode::LongCommand: {
        const LongCommandChunk c = ReadLongCommand(tg);
        // The command fields are those of this chunk alone; seq and last let a reader put the
        // chunks together.
        o << "seq=" << int(c.sequence) << (c.last ? " last " : " ") << CommandFields(c.command);
        break;
    }
    case Pc2PcCode::ScreeningUserData: {
        const ScreeningUserDataMsg m = ReadScreeningUserData(tg);
        o << "line=" << int(m.lineIndex) << " marker=" << int(m.marker);
        for (int i = 0; i < 3; ++i)
            o << " user" << (i + 1) << "=" << QuoteText(m.userDefined[i]);
        break;
    }
    default:
        break;  // requests and answers without fields
    }
    return o.str();
}

// Handles the codes of the command type, for which the direction makes no difference. Byte offsets
// used here count from the start of the telegram data.
std::string CmdFields(const CQMXStyleTelegram& tg)
{
    std::ostringstream o;
    switch (CodeOf(tg)) {
    case CMD_LINK_HELLO: {
        const HelloMsg h = ReadHello(tg);
        o << "address=" << Octets(h.address) << " name=" << QuoteText(h.computerName);
        break;
    }
    case CMD_LINK_CONNECTED: {
        std::string text;
        // The text starts at byte 7 and ends at a zero byte or at the end of the readable data, so
        // it needs no terminator.
        for (int i = 7; i < tg.GetReadableLength() && tg.GetByteAt(i) != 0; ++i)
            text += static_cast<char>(tg.GetByteAt(i));
        o << "text=" << QuoteText(text);
        break;
    }
    case CMD_LINK_CLOSED: {
        // Bytes 12 to 15 hold the error with the lowest byte first: 10 27 00 00 is 0x2710, shown
        // as 10000. The top byte is widened before the shift because a value from 0x80 would not
        // fit a signed int.
        const DWORD error = static_cast<DWORD>(tg.GetByteAt(12)) | tg.GetByteAt(13) << 8 |
                            tg.GetByteAt(14) << 16 | static_cast<DWORD>(tg.GetByteAt(15)) << 24;
        // Byte 7 is the reason and bytes 8 to 11 are the peer's address, first octet first.
        o << "reason=" << CloseReasonName(tg.GetByteAt(7)) << " peer="
          << Octets({tg.GetByteAt(8), tg.GetByteAt(9), tg.GetByteAt(10), tg.GetByteAt(11)})
          << " error=" << error;
        break;
    }
    case CMD_LEVEL_METER_SWITCH: {
        const LevelMeterSwitchMsg m = ReadLevelMeterSwitch(tg);
        o << "value=" << int(m.value) << (m.StopsLevels() ? " (levels off)" : " (levels on)");
        break;
    }
    case static_cast<BYTE>(CmdCode::Pause):
        o << "seconds=" << int(ReadPause(tg).seconds);
        break;
    default:
        break;
    }
    return o.str();
}

// Shows the bytes from offset 6 on; a readable length of 9 gives three of them.
std::string Payload(const CQMXStyleTelegram& tg)
{
    const int length = tg.GetReadableLength();
    // Also keeps the subtraction below from going negative, which would turn into a huge size.
    if (length <= 6)
        return "";
    return "payload=" + HexBytes(std::span<const BYTE>(tg.m_pData + 6, static_cast<std::size_t>(length - 6)));
}

}  // namespace

// Bytes 7 to 10 are the address, byte 11 is the length of the name and the name starts at byte 12.
HelloMsg ReadHello(const CQMXStyleTelegram& tg)
{
    HelloMsg h;
    for (int i = 0; i < 4; ++i)
        h.address[i] = tg.GetByteAt(7 + i);
    const int count = tg.GetByteAt(11);
    // The count comes from the telegram and may promise more than there is. With a count of 8 and
    // 17 readable bytes, the name gets the five characters at 12 to 16.
    for (int i = 0; i < count && 12 + i < tg.GetReadableLength(); ++i)
        h.computerName += static_cast<char>(tg.GetByteAt(12 + i));
    return h;
}

// A best guess for callers that do not know the direction. Codes that are not told apart below
// count as sent to the control.
Direction GuessDirection(const CQMXStyleTelegram& tg)
{
    if (tg.GetType() != TELEGRAM_TYPE_PC2PC)
        return Direction::ToControl;
    switch (static_cast<Pc2PcCode>(CodeOf(tg))) {
    case Pc2PcCode::ModuleVersion:        // ModuleVersion 13 + n, VersionRejected 12
    case Pc2PcCode::ScreenerNumberCheck:  // ScreenerNumberCheck 13 + n, ScreenerNumberRequest 12
        // The server's forms end at 12 bytes. The control's have at least 13, even with an empty
        // number.
        return tg.GetLength() > 12 ? Direction::ToServer : Direction::ToControl;
    case Pc2PcCode::ScreenerNumber:
        // Both 13 + n with the number at 12; only the control's carries its address
        // and master flag in 7..11.
        for (int i = 7; i <= 11; ++i)
            if (tg.GetByteAt(i) != 0)
                return Direction::ToServer;
        // Five zero bytes are taken as the server's report, which leaves this part unused.
        return Direction::ToControl;
    case Pc2PcCode::CallerIdAssignment:  // CallerIdNotice 16, CallerIdAssignment 19 + n
        // A length of 19 + n can never be 16, so the exact comparison separates the two.
        return tg.GetLength() == 16 ? Direction::ToControl : Direction::ToServer;
    default:
        return Direction::ToControl;
    }
}

// Gives the bare name for callers that do not want the fields, with "unknown" where there is none.
std::string TelegramName(const CBasicTelegram& tg, Direction dir)
{
    const auto* qmx = AsHeaderBased(&tg);
    if (!qmx)
        return tg.GetStartByte() == CRawDataTransmitTelegram::START_BYTE ? "RawData" : "unknown";
    const char* name = MessageName(*qmx, dir);
    // MessageName may return null, from which no std::string may be built.
    return name ? name : "unknown";
}

// Without a given direction the layout rests on GuessDirection, so pass the direction wherever it
// is known.
std::string DescribeTelegram(const CBasicTelegram& tg, std::optional<Direction> dir)
{
    const auto* qmx = AsHeaderBased(&tg);
    if (!qmx) {
        // The telegram's stated length is printed as it is, but the dump stays inside the buffer:
        // with a length of 500 and a capacity of 200, at most 200 bytes are read. A negative
        // length gives an empty dump.
        const int length = std::min(tg.GetLength(), tg.m_nCapacity);
        return "RawData length=" + std::to_string(tg.GetLength()) + " data=" +
               HexBytes(std::span<const BYTE>(tg.m_pData, static_cast<std::size_t>(std::max(length, 0))));
    }
    const Direction d = dir.value_or(GuessDirection(*qmx));
    const char* name = MessageName(*qmx, d);
    // Type, code and payload are printed in place of the name, so an unknown telegram can still be
    // recognised in a log.
    if (!name)
        return "unknown type=" + std::to_string(qmx->GetType()) + " code=" + std::to_string(CodeOf(*qmx)) +
               " " + Payload(*qmx);
    std::string fields;
    switch (qmx->GetType()) {
    case TELEGRAM_TYPE_PC2PC:
        fields = Pc2PcFields(*qmx, d);
        break;
    case TELEGRAM_TYPE_CMD:
        fields = CmdFields(*qmx);
        break;
    case TELEGRAM_TYPE_IFE: {
        std::ostringstream o;
        o << "levels=";
        const LevelMeterDataMsg m = ReadLevelMeterData(*qmx);
        for (std::size_t i = 0; i < m.levels.size(); ++i)
            o << (i ? "," : "") << int(m.levels[i]);
        fields = o.str();
        break;
    }
    default:
        break;
    }
    // The space is added only when fields follow, so a line without fields has no trailing blank.
    return fields.empty() ? std::string(name) : std::string(name) + " " + fields;
}

// Address and studio are the first two bytes of the telegram data; a telegram without this header
// has only a length to show.
std::string DescribeHeader(const CBasicTelegram& tg)
{
    const auto* qmx = AsHeaderBased(&tg);
    if (!qmx)
        return "raw length " + std::to_string(tg.GetLength());
    return "type " + std::to_string(qmx->GetType()) + " code " + std::to_string(CodeOf(*qmx)) + " length " +
           std::to_string(qmx->GetLength()) + " address " + std::to_string(qmx->GetByteAt(0)) + " studio " +
           std::to_string(qmx->GetByteAt(1)) + " delay " + std::to_string(qmx->m_dwDelay);
}

// A record can hold a close notice, a telegram, both or neither. An empty text marks the ordinary
// record, so both together read "close notice reason ... with ..." and neither gives "record
// without telegram".
std::string DescribeRecord(const CTcpIpTelegram& record, std::optional<Direction> dir)
{
    std::string text;
    if (record.m_nNotice != RECORD_ORDINARY)
        text = "close notice reason " + std::to_string(record.m_byReason) + " (" +
               CloseReasonName(record.m_byReason) + ")";
    if (!record.m_pTelegram)
        return text.empty() ? "record without telegram" : text;
    const std::string telegram = DescribeTelegram(*record.m_pTelegram, dir);
    return text.empty() ? telegram : text + " with " + telegram;
}

// Quotes, backslashes and control characters are escaped: a letter A followed by a line feed
// becomes "A\x0A".
std::string QuoteText(std::string_view ansi)
{
    // Converted before escaping. In UTF-8 the bytes of a multi-byte character are all 0x80 or
    // higher, so the tests below cannot hit the inside of one.
    const std::string utf8 = AnsiToUtf8(ansi);
    std::string out = "\"";
    for (const char ch : utf8) {
        // Plain char can be signed, and then an accented letter's bytes would be negative and
        // count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Two digits for each byte with blanks between; " ..." at the end says that bytes beyond max were
// left out.
std::string HexBytes(std::span<const BYTE> bytes, std::size_t max)
{
    std::string out;
    char hex[4];
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        if (i)
            out += ' ';
        out += hex;
    }
    if (bytes.size() > max)
        out += " ...";
    return out;
}

// The upper limit 2958466 is 1 January 10000, so the years printed in date form are meant to have
// four digits. Infinity and NaN are shown as plain numbers too.
std::string FormatOleDate(DATE date)
{
    // Day 0 is 30 December 1899; 25569 days later is 1 January 1970. Dates before 1900
    // (negative ones count their fraction away from zero) are shown as the number.
    if (!std::isfinite(date) || date < 1.0 || date >= 2958466.0) {
        std::ostringstream o;
        o << date;
        return o.str();
    }
    // Rounding to whole milliseconds comes before the split, so a fraction just below a full
    // second carries into the seconds. 25570.5 gives 129600000 ms, which is 1970-01-02
    // 12:00:00.000.
    const double ms = std::round((date - 25569.0) * 86400000.0);
    // floor keeps the milliseconds positive before 1970: -1500 ms becomes -2 s and 500 ms.
    const auto whole = static_cast<long long>(std::floor(ms / 1000.0));
    const int millis = static_cast<int>(ms - static_cast<double>(whole) * 1000.0);
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    // The UTC conversion applies no time zone, so the clock time in the date is printed unchanged.
    gmtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

// Other values stay readable as their number, so a notice with reason 200 reads "close notice
// reason 200 (reason 200)".
std::string CloseReasonName(BYTE reason)
{
    switch (reason) {
    case CLOSE_THREAD_ENDED: return "CLOSE_THREAD_ENDED";
    case CLOSE_LOCAL: return "CLOSE_LOCAL";
    case CLOSE_SEND_FAILED: return "CLOSE_SEND_FAILED";
    case CLOSE_RECEIVE_FAILED: return "CLOSE_RECEIVE_FAILED";
    default: return "reason " + std::to_string(reason);
    }
}
