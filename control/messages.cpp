// The control's message catalogue. Every type-110 layout is written once, as a
// function over a Fields cursor that either builds (store) or reads (load), so the
// two directions of a message can never disagree about an offset.
#include "control/messages.h"

#include "telegram/long_text.h"

#include <algorithm>
#include <cctype>

bool IsPc2Pc(const CQMXStyleTelegram& tg, Pc2PcCode c)
{
    return tg.GetType() == TELEGRAM_TYPE_PC2PC && CodeOf(tg) == static_cast<BYTE>(c);
}

namespace {

constexpr int kFirstField = 7;  // the byte after the code

// A cursor over one telegram in one direction.
//
// Param() is one of the parameter bytes [7..11] that SetPc2PcData already counts in
// its length of 12: stored without growing. Every other field grows the length by its
// size. A layout whose first growing field starts before offset 12 thus ends with
// (12 - start) bytes that nothing wrote; ZeroFill() clears them, since a reused
// telegram's buffer holds old bytes there.
class Fields {
public:
    Fields(CQMXStyleTelegram& tg, int cursor, bool store)
        : m_tg(tg), m_cursor(cursor), m_store(store), m_data(tg.m_pData), m_readable(store ? 0 : tg.GetReadableLength())
    {
    }

    // Loading only reads; the field operations are non-const because they also store.
    static Fields Load(const CQMXStyleTelegram& tg, int cursor)
    {
        return Fields(const_cast<CQMXStyleTelegram&>(tg), cursor, false);
    }

    bool Storing() const { return m_store; }
    int Cursor() const { return m_cursor; }
    CQMXStyleTelegram& Telegram() { return m_tg; }

    void Param(BYTE& v)
    {
        if (m_store)
            m_tg.ExchangeByte(m_cursor, v, true, false);
        else
            v = LoadByte();
    }
    void Param(bool& v)
    {
        BYTE b = v ? 1 : 0;
        Param(b);
        v = b != 0;
    }
    void Byte(BYTE& v)
    {
        if (m_store)
            m_tg.ExchangeByte(m_cursor, v, true, true);
        else
            v = LoadByte();
    }
    void Short(SHORT& v)
    {
        if (!m_store) {
            v = static_cast<SHORT>(static_cast<uint16_t>(LoadUnsigned(2)));
            return;
        }
        int32_t x = v;
        m_tg.ExchangeInt(m_cursor, x, true, 2, false, true);
    }
    void Long(LONG& v)
    {
        if (!m_store) {
            v = static_cast<LONG>(LoadUnsigned(4));
            return;
        }
        int32_t x = v;
        m_tg.ExchangeInt(m_cursor, x, true, 4, false, true);
    }
    void Octets(IpOctets& a)
    {
        if (!m_store) {
            for (BYTE& b : a)
                b = LoadByte();
            return;
        }
        for (BYTE& b : a)
            m_tg.ExchangeByte(m_cursor, b, true, false);
    }
    void Date(DATE& d)
    {
        if (m_store)
            m_tg.PutDouble(m_cursor, d, true);
        else
            d = m_tg.ReadDouble(m_cursor);
    }

    // str(max). Storing works on a copy (the field operation trims the string it is
    // given) and never lets the telegram grow past 255 bytes: a text gets at most the
    // room that is left after its count byte. Only a ScreeningInfo with every text at
    // its maximum needs that; its caller's number then loses one byte more than the
    // offset-254 clip takes, and the telegram is 255 long instead of 256.
    void Text(std::string& s, BYTE max, bool keepBlanks = false)
    {
        if (!m_store) {
            // A count of 0, above max or reaching past the data gives an empty text;
            // the cursor moves past the announced bytes in every case.
            const BYTE count = LoadByte();
            if (count != 0 && count <= max && Readable(count))
                s.assign(reinterpret_cast<const char*>(m_data + m_cursor), count);
            else
                s.clear();
            m_cursor += count;
            return;
        }
        const int room = m_tg.GetMaxLength() - m_tg.GetLength() - 1;
        const BYTE limit = static_cast<BYTE>(std::clamp(room, 0, static_cast<int>(max)));
        std::string copy = s;
        m_tg.ExchangeString(m_cursor, copy, true, limit, true, keepBlanks);
    }

    // str(max) read as a view of the telegram's bytes (loading only; storing writes
    // nothing): valid while the telegram lives.
    void Text(std::string_view& s, BYTE max, bool = false)
    {
        s = {};
        if (m_store)
            return;
        const BYTE count = LoadByte();
        if (count != 0 && count <= max && Readable(count))
            s = std::string_view(reinterpret_cast<const char*>(m_data + m_cursor), count);
        m_cursor += count;
    }

    void ZeroFill()
    {
        static constexpr BYTE kZeros[CQMXStyleTelegram::MAX_LENGTH + 1] = {};
        const int n = m_tg.GetLength() - m_cursor;
        if (m_store && n > 0)
            m_tg.PutBytes(m_cursor, kZeros, n, false);
    }

private:
    // Loading reads the bytes directly, against the readable length taken once: the
    // same answers as the telegram's field operations (0 or empty outside the data).
    bool Readable(int count) const
    {
        return m_cursor >= 0 && static_cast<long long>(m_cursor) + count <= m_readable;
    }
    BYTE LoadByte()
    {
        const BYTE b = Readable(1) ? m_data[m_cursor] : BYTE{0};
        ++m_cursor;
        return b;
    }
    // size bytes, least significant first; 0 when they reach past the data.
    uint32_t LoadUnsigned(int size)
    {
        uint32_t u = 0;
        if (Readable(size))
            for (int i = 0; i < size; ++i)
                u |= static_cast<uint32_t>(m_data[m_cursor + i]) << (8 * i);
        m_cursor += size;
        return u;
    }

    CQMXStyleTelegram& m_tg;
    int m_cursor;
    bool m_store;
    const BYTE* m_data;
    int m_readable;
};

template <class Msg>
using Layout = void (*)(Fields&, Msg&);

// A SetPc2PcData-built message: code, parameters from the layout, fields behind them.
template <class Msg>
void BuildPc2Pc(CPc2PcTelegram& tg, Pc2PcCode code, Msg msg, Layout<Msg> layout)
{
    tg.SetPc2PcData(static_cast<BYTE>(code), 0, 0, 0, 0, 0);
    Fields f(tg, kFirstField, true);
    layout(f, msg);
    f.ZeroFill();
}

template <class Msg>
Msg ReadPc2Pc(const CQMXStyleTelegram& tg, Layout<Msg> layout)
{
    Msg msg;
    Fields f = Fields::Load(tg, kFirstField);
    layout(f, msg);
    return msg;
}

void BuildEmpty(CPc2PcTelegram& tg, Pc2PcCode code)
{
    tg.SetPc2PcData(static_cast<BYTE>(code), 0, 0, 0, 0, 0);
}

void SkipParamsTo(Fields& f, int offset)
{
    while (f.Cursor() < offset) {
        BYTE zero = 0;
        f.Param(zero);
    }
}

// --- Layouts, from offset 7 -------------------------------------------------------

// KonstantenRequest, TimeRequest: [7] 0, [8] str(20); 4 bytes of 0-fill.
void ScreenerRequestLayout(Fields& f, ScreenerRequestMsg& m)
{
    SkipParamsTo(f, 8);
    f.Text(m.screenerNumber, kScreenerNumberMax);
}

// ModuleVersion: [7] major, [8] minor, [9] str(20); 3 bytes of 0-fill.
void ModuleVersionLayout(Fields& f, ModuleVersionMsg& m)
{
    f.Param(m.major);
    f.Param(m.minor);
    f.Text(m.screenerNumber, kScreenerNumberMax);
}

// ScreenerNumberCheck: [7..10] address, [11] str(20); 1 byte of 0-fill.
void ScreenerNumberCheckLayout(Fields& f, ScreenerNumberCheckMsg& m)
{
    f.Octets(m.address);
    f.Text(m.screenerNumber, kScreenerNumberMax);
}

// ScreenerNumber: [7..10] address, [11] prepared-for-master flag, [12] str(20).
void ScreenerNumberLayout(Fields& f, ScreenerNumberMsg& m)
{
    f.Octets(m.address);
    f.Param(m.preparedForMaster);
    f.Text(m.screenerNumber, kScreenerNumberMax);
}

// CallerIdAssignment: [11] short line, long caller id, str(30); 1 byte of 0-fill.
void CallerIdAssignmentLayout(Fields& f, CallerIdAssignmentMsg& m)
{
    SkipParamsTo(f, 11);
    f.Short(m.line);
    f.Long(m.callerId);
    f.Text(m.dialNumber, kDialNumberMax);
}

// Command (both directions, built with SetIfeData): [7] str(30), byte, long, str(200).
template <class Msg>  // CommandMsg, or CommandView for reading
void CommandLayout(Fields& f, Msg& m, bool keepTextBlanks = false)
{
    f.Text(m.screenerNumber, kCommandScreenerMax);
    f.Byte(m.command);
    f.Long(m.parameter);
    f.Text(m.text, kCommandTextMax, keepTextBlanks);
}
template <class Msg>
void CommandLayoutDefault(Fields& f, Msg& m)
{
    CommandLayout(f, m);
}

// ScreeningInfo (both directions).
void ScreeningInfoLayout(Fields& f, ScreeningInfoMsg& m)
{
    f.Param(m.lineIndex);
    f.Param(m.mood);
    f.Param(m.sex);
    f.Param(m.marker);
    f.Long(m.callerId);
    f.Text(m.name, 50);
    f.Text(m.firstName, 20);
    f.Text(m.town, 40);
    f.Text(m.postalCode, 10);
    f.Text(m.street, 40);
    f.Text(m.district, 40);
    f.Date(m.dateOfBirth);
    // The sender always writes everything; a reader goes on only as the marker says.
    if (f.Storing() || m.marker == 1 || m.marker == 2) {
        f.Byte(m.rating);
        f.Long(m.reserved);
    }
    if (f.Storing() || m.marker == 2) {
        f.Long(m.flags);
        f.Text(m.callerNumber, kCallerNumberMax);
    }
}

// ScreeningUserData (both directions): [7] line, [8] 0, [9] 0, [10] marker,
// [11] 3 x str(50); 1 byte of 0-fill.
void ScreeningUserDataLayout(Fields& f, ScreeningUserDataMsg& m)
{
    f.Param(m.lineIndex);
    SkipParamsTo(f, 10);
    f.Param(m.marker);
    for (std::string& text : m.userDefined)
        f.Text(text, kUserDefinedMax);
}

// LongCommand: [7] last flag, [8] sequence, [9] the Command fields; 3 bytes of 0-fill.
void LongCommandLayout(Fields& f, LongCommandChunk& m)
{
    f.Param(m.last);
    f.Param(m.sequence);
    CommandLayout(f, m.command, true);
}

// KonstantenReply: [7] B channels, [8] forwarding, [9] VIP, [11] str(20); 1 byte 0-fill.
void KonstantenReplyLayout(Fields& f, KonstantenReplyMsg& m)
{
    f.Param(m.bChannels);
    f.Param(m.forwardingLines);
    f.Param(m.vipLines);
    SkipParamsTo(f, 11);
    f.Text(m.screenerNumber, kScreenerNumberMax);
}

// TimeInfo: [7..14] date; 5 bytes of 0-fill.
void TimeInfoLayout(Fields& f, TimeInfoMsg& m)
{
    f.Date(m.time);
}

// ScreenerNumberReport: [12] str(20).
void ScreenerNumberReportLayout(Fields& f, ScreenerNumberReportMsg& m)
{
    SkipParamsTo(f, 12);
    f.Text(m.screenerNumber, kScreenerNumberMax);
}

// CallerIdNotice: [11] long caller id; 1 byte of 0-fill.
void CallerIdNoticeLayout(Fields& f, CallerIdNoticeMsg& m)
{
    SkipParamsTo(f, 11);
    f.Long(m.callerId);
}

// ServerKind: [7] kind.
void ServerKindLayout(Fields& f, ServerKindMsg& m)
{
    f.Param(m.kind);
}

LongTextChunk ReadChunk(const CQMXStyleTelegram& tg, bool named)
{
    LongTextChunk c;
    std::string text;
    BYTE tag = 0;
    int32_t flag = 0;
    // Loading only reads the telegram.
    auto& t = const_cast<CQMXStyleTelegram&>(tg);
    c.last = named ? ExchangeNamedLongText(text, c.keyword, tag, t, c.sequence, false, flag)
                   : ExchangeLongText(text, tag, t, c.sequence, false, flag);
    c.lineIndex = tag;
    c.flag = flag != 0;
    c.chunk = std::move(text);
    return c;
}

bool IsBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string Trimmed(const std::string& s)
{
    auto b = std::find_if_not(s.begin(), s.end(), IsBlank);
    auto e = std::find_if_not(s.rbegin(), s.rend(), IsBlank).base();
    return b < e ? std::string(b, e) : std::string();
}

}  // namespace

// --- Names ------------------------------------------------------------------------

const char* MessageName(const CQMXStyleTelegram& tg, Direction dir)
{
    return MessageName(tg.GetType(), CodeOf(tg), dir);
}

const char* MessageName(int type, BYTE code, Direction dir)
{
    const bool toServer = dir == Direction::ToServer;
    switch (type) {
    case TELEGRAM_TYPE_PC2PC:
        switch (static_cast<Pc2PcCode>(code)) {
        case Pc2PcCode::Alive: return "Alive";
        case Pc2PcCode::ScreeningInfo: return "ScreeningInfo";
        case Pc2PcCode::ScreeningText: return "ScreeningText";
        case Pc2PcCode::ScreeningUrl: return "ScreeningUrl";
        case Pc2PcCode::Command: return "Command";
        case Pc2PcCode::BChannelRequest: return "BChannelRequest";
        case Pc2PcCode::BChannelInfo: return "BChannelInfo";
        case Pc2PcCode::KonstantenRequest: return "KonstantenRequest";
        case Pc2PcCode::KonstantenReply: return "KonstantenReply";
        case Pc2PcCode::ModuleVersionRequest: return "ModuleVersionRequest";
        case Pc2PcCode::ModuleVersion: return toServer ? "ModuleVersion" : "VersionRejected";
        case Pc2PcCode::PortRejected: return "PortRejected";
        case Pc2PcCode::TimeRequest: return "TimeRequest";
        case Pc2PcCode::TimeInfo: return "TimeInfo";
        case Pc2PcCode::ScreenerNumberCheck:
            return toServer ? "ScreenerNumberCheck" : "ScreenerNumberRequest";
        case Pc2PcCode::ScreenerNumber: return toServer ? "ScreenerNumber" : "ScreenerNumberReport";
        case Pc2PcCode::CallerIdAssignment: return toServer ? "CallerIdAssignment" : "CallerIdNotice";
        case Pc2PcCode::PlaceConfig: return "PlaceConfig";
        case Pc2PcCode::PlaceConfigRequest: return "PlaceConfigRequest";
        case Pc2PcCode::ServerKind: return "ServerKind";
        case Pc2PcCode::StudioList: return "StudioList";
        case Pc2PcCode::LongCommand: return "LongCommand";
        case Pc2PcCode::ScreeningUserData: return "ScreeningUserData";
        }
        return nullptr;
    case TELEGRAM_TYPE_IFE:
        return code == static_cast<BYTE>(IfeCode::LevelMeterData) ? "LevelMeterData" : nullptr;
    case TELEGRAM_TYPE_CMD:
        switch (static_cast<CmdCode>(code)) {
        case CmdCode::LinkConnected: return "CMD_LINK_CONNECTED";
        case CmdCode::LinkHello: return "CMD_LINK_HELLO";
        case CmdCode::LinkClosed: return "CMD_LINK_CLOSED";
        case CmdCode::Pause: return "Pause";
        case CmdCode::LevelMeterSwitch: return "CMD_LEVEL_METER_SWITCH";
        }
        return nullptr;
    default:
        return nullptr;
    }
}

// --- Builders: control to server --------------------------------------------------

void BuildAlive(CPc2PcTelegram& tg) { BuildEmpty(tg, Pc2PcCode::Alive); }
void BuildBChannelRequest(CPc2PcTelegram& tg) { BuildEmpty(tg, Pc2PcCode::BChannelRequest); }
void BuildPlaceConfigRequest(CPc2PcTelegram& tg) { BuildEmpty(tg, Pc2PcCode::PlaceConfigRequest); }

void BuildKonstantenRequest(CPc2PcTelegram& tg, const std::string& screenerNumber)
{
    BuildPc2Pc<ScreenerRequestMsg>(tg, Pc2PcCode::KonstantenRequest, {screenerNumber},
                                   ScreenerRequestLayout);
}

void BuildTimeRequest(CPc2PcTelegram& tg, const std::string& screenerNumber)
{
    BuildPc2Pc<ScreenerRequestMsg>(tg, Pc2PcCode::TimeRequest, {screenerNumber},
                                   ScreenerRequestLayout);
}

void BuildModuleVersion(CPc2PcTelegram& tg, const std::string& screenerNumber, BYTE major,
                        BYTE minor)
{
    BuildPc2Pc<ModuleVersionMsg>(tg, Pc2PcCode::ModuleVersion, {major, minor, screenerNumber},
                                 ModuleVersionLayout);
}

void BuildScreenerNumberCheck(CPc2PcTelegram& tg, const IpOctets& localAddress,
                              const std::string& screenerNumber)
{
    BuildPc2Pc<ScreenerNumberCheckMsg>(tg, Pc2PcCode::ScreenerNumberCheck,
                                       {localAddress, screenerNumber}, ScreenerNumberCheckLayout);
}

void BuildScreenerNumber(CPc2PcTelegram& tg, const IpOctets& localAddress, int preparedForMaster,
                         const std::string& screenerNumber)
{
    const BYTE prepared = preparedForMaster != 0 ? 1 : 0;
    BuildPc2Pc<ScreenerNumberMsg>(tg, Pc2PcCode::ScreenerNumber,
                                  {localAddress, prepared, screenerNumber}, ScreenerNumberLayout);
}

void BuildCallerIdAssignment(CPc2PcTelegram& tg, SHORT line, LONG callerId,
                             const std::string& dialNumber)
{
    BuildPc2Pc<CallerIdAssignmentMsg>(tg, Pc2PcCode::CallerIdAssignment,
                                      {line, callerId, dialNumber}, CallerIdAssignmentLayout);
}

void BuildCommand(CPc2PcTelegram& tg, const std::string& screenerNumber, BYTE command,
                  LONG parameter, const std::string& text)
{
    // SetIfeData with the code alone (length 7), then the type 110 over its 108.
    SetIfeData(tg, 0, static_cast<BYTE>(Pc2PcCode::Command));
    tg.SetType(TELEGRAM_TYPE_PC2PC);
    CommandMsg msg{screenerNumber, command, parameter, text};
    Fields f(tg, kFirstField, true);
    CommandLayout(f, msg);
}

void BuildScreeningInfo(CPc2PcTelegram& tg, const ScreeningInfoMsg& msg)
{
    BuildPc2Pc<ScreeningInfoMsg>(tg, Pc2PcCode::ScreeningInfo, msg, ScreeningInfoLayout);
}

void BuildScreeningUserData(CPc2PcTelegram& tg, BYTE lineIndex, BYTE marker,
                            const std::array<std::string, 3>& userDefined)
{
    BuildPc2Pc<ScreeningUserDataMsg>(tg, Pc2PcCode::ScreeningUserData,
                                     {lineIndex, marker, userDefined}, ScreeningUserDataLayout);
}

bool BuildScreeningTextChunk(CPc2PcTelegram& tg, BYTE lineIndex, const std::string& keyword,
                             const std::string& infoText, int32_t& sequence)
{
    std::string text = infoText;
    std::string name = keyword;
    BYTE tag = lineIndex;
    int32_t flag = 0;
    return ExchangeNamedLongText(text, name, tag, tg, sequence, true, flag);
}

bool BuildScreeningUrlChunk(CPc2PcTelegram& tg, BYTE lineIndex, const std::string& url,
                            int32_t& sequence)
{
    std::string text = url;
    BYTE tag = lineIndex;
    int32_t flag = 0;
    return ExchangeLongText(text, tag, tg, sequence, true, flag);
}

void BuildLevelMeterSwitch(CCmdTelegram& tg, bool stopLevels)
{
    SetCmdData(tg, static_cast<BYTE>(CmdCode::LevelMeterSwitch), stopLevels ? 1 : 0);
}

// --- Builders: server to control --------------------------------------------------

void BuildModuleVersionRequest(CPc2PcTelegram& tg) { BuildEmpty(tg, Pc2PcCode::ModuleVersionRequest); }
void BuildVersionRejected(CPc2PcTelegram& tg) { BuildEmpty(tg, Pc2PcCode::VersionRejected); }
void BuildPortRejected(CPc2PcTelegram& tg) { BuildEmpty(tg, Pc2PcCode::PortRejected); }
void BuildScreenerNumberRequest(CPc2PcTelegram& tg) { BuildEmpty(tg, Pc2PcCode::ScreenerNumberRequest); }

void BuildServerKind(CPc2PcTelegram& tg, BYTE kind)
{
    BuildPc2Pc<ServerKindMsg>(tg, Pc2PcCode::ServerKind, {kind}, ServerKindLayout);
}

void BuildKonstantenReply(CPc2PcTelegram& tg, BYTE bChannels, BYTE forwardingLines,
                          BYTE vipLines, const std::string& screenerNumber)
{
    BuildPc2Pc<KonstantenReplyMsg>(tg, Pc2PcCode::KonstantenReply,
                                   {bChannels, forwardingLines, vipLines, screenerNumber},
                                   KonstantenReplyLayout);
}

int BuildBChannelInfo(CPc2PcTelegram& tg, int first, std::span<const BChannelEntry> entries)
{
    first &= 0x0F;
    tg.SetPc2PcData(static_cast<BYTE>(Pc2PcCode::BChannelInfo), 0, 0, 0, 0, 0);
    int cursor = 8;
    int count = 0;
    for (const BChannelEntry& entry : entries) {
        // 15 is the most the count nibble holds; a record that might not fit within 255
        // bytes (its size bound counts the texts before trimming) ends the telegram.
        if (count == 15 || tg.GetLength() + BChannelRecordSizeBound(entry) > tg.GetMaxLength())
            break;
        BChannelEntry copy = entry;
        ExchangeBChannelRecord(tg, cursor, copy, true, true);
        ++count;
    }
    const BYTE head = static_cast<BYTE>((count << 4) | first);
    tg.PutBytes(7, &head, 1, false);
    Fields f(tg, cursor, true);
    f.ZeroFill();  // the 4 bytes the records moved past the 12 of SetPc2PcData
    return count;
}

void BuildTimeInfo(CPc2PcTelegram& tg, DATE time)
{
    BuildPc2Pc<TimeInfoMsg>(tg, Pc2PcCode::TimeInfo, {time}, TimeInfoLayout);
}

void BuildScreenerNumberReport(CPc2PcTelegram& tg, const std::string& screenerNumber)
{
    BuildPc2Pc<ScreenerNumberReportMsg>(tg, Pc2PcCode::ScreenerNumberReport, {screenerNumber},
                                        ScreenerNumberReportLayout);
}

void BuildCallerIdNotice(CPc2PcTelegram& tg, LONG callerId)
{
    BuildPc2Pc<CallerIdNoticeMsg>(tg, Pc2PcCode::CallerIdNotice, {callerId}, CallerIdNoticeLayout);
}

void BuildPlaceConfig(CPc2PcTelegram& tg, const PlaceConfigMsg& msg)
{
    tg.SetPc2PcData(static_cast<BYTE>(Pc2PcCode::PlaceConfig), msg.unused, 0, 0, 0, 0);
    tg.SetLength(56);
    tg.PutBytes(8, msg.firstKindPosition.data(), kPlaceCount, false);
    tg.PutBytes(18, msg.secondKindPosition.data(), kPlaceCount, false);
    tg.PutBytes(28, msg.rest.data(), static_cast<int>(msg.rest.size()), false);
}

void BuildStudioList(CPc2PcTelegram& tg, std::span<const BYTE> ids, std::optional<BYTE> marker)
{
    const int n = static_cast<int>(std::min<size_t>(ids.size(), 246));  // 9 + n <= 255
    tg.SetPc2PcData(static_cast<BYTE>(Pc2PcCode::StudioList), static_cast<BYTE>(n), 0, 0, 0, 0);
    tg.PutBytes(8, ids.data(), n, false);
    int length = 8 + n;
    if (marker) {
        tg.PutBytes(length, &*marker, 1, false);
        ++length;
    }
    tg.SetLength(length);
}

bool BuildLongCommandChunk(CPc2PcTelegram& tg, const CommandMsg& command, int32_t& sequence)
{
    // The text is trimmed once as a whole and its chunks are sent as they are, so
    // blanks at a chunk boundary survive; the sequence byte caps it at 256 chunks.
    const std::string text = Trimmed(command.text);
    const size_t start = static_cast<size_t>(std::max(sequence, 0)) * kCommandTextMax;
    const size_t end = std::min(start + kCommandTextMax, text.size());
    LongCommandChunk chunk;
    chunk.last = end >= text.size() || sequence >= 255;
    chunk.sequence = static_cast<BYTE>(sequence);
    chunk.command = command;
    chunk.command.text = start < end ? text.substr(start, end - start) : std::string();
    BuildPc2Pc<LongCommandChunk>(tg, Pc2PcCode::LongCommand, chunk, LongCommandLayout);
    ++sequence;
    return chunk.last;
}

void BuildLevelMeterData(CIfeTelegram& tg, std::span<const int8_t> levels)
{
    std::vector<BYTE> bytes;
    bytes.reserve(levels.size() + 1);
    bytes.push_back(static_cast<BYTE>(IfeCode::LevelMeterData));
    for (int8_t level : levels)
        bytes.push_back(static_cast<BYTE>(level));
    bytes.resize(std::min<size_t>(bytes.size(), MAX_BUILDER_BYTES));
    SetIfeData(tg, 0, std::span<const BYTE>(bytes));
}

void BuildPause(CCmdTelegram& tg, BYTE seconds)
{
    SetCmdData(tg, static_cast<BYTE>(CmdCode::Pause), seconds);
}

// --- Readers ----------------------------------------------------------------------

CommandMsg ReadCommand(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<CommandMsg>(tg, CommandLayoutDefault);
}

CommandView ReadCommandView(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<CommandView>(tg, CommandLayoutDefault);
}

ScreeningInfoMsg ReadScreeningInfo(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ScreeningInfoMsg>(tg, ScreeningInfoLayout);
}

ScreeningUserDataMsg ReadScreeningUserData(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ScreeningUserDataMsg>(tg, ScreeningUserDataLayout);
}

LongTextChunk ReadScreeningText(const CQMXStyleTelegram& tg) { return ReadChunk(tg, true); }
LongTextChunk ReadScreeningUrl(const CQMXStyleTelegram& tg) { return ReadChunk(tg, false); }

LongCommandChunk ReadLongCommand(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<LongCommandChunk>(tg, LongCommandLayout);
}

BChannelInfoMsg ReadBChannelInfo(const CQMXStyleTelegram& tg)
{
    BChannelInfoMsg msg;
    const BYTE head = tg.GetByteAt(7);
    msg.count = head >> 4;
    msg.first = head & 0x0F;
    int cursor = 8;
    for (int r = 0; r < msg.count; ++r) {
        const int channel = msg.first + r;
        // Records describe B channels first, first + 1, ...: those past B channel 15
        // come last and exist nowhere, so they are skipped.
        if (channel >= kBChannelCount)
            break;
        BChannelRecord record{channel, {}};
        ReadBChannelRecord(tg, cursor, record.entry);
        // A record the telegram does not hold completely (a count larger than what was
        // sent) would read as zeros, i.e. as line 0: it is dropped with all after it.
        if (cursor > tg.GetReadableLength())
            break;
        msg.records.push_back(std::move(record));
    }
    return msg;
}

KonstantenReplyMsg ReadKonstantenReply(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<KonstantenReplyMsg>(tg, KonstantenReplyLayout);
}

TimeInfoMsg ReadTimeInfo(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<TimeInfoMsg>(tg, TimeInfoLayout);
}

ScreenerNumberReportMsg ReadScreenerNumberReport(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ScreenerNumberReportMsg>(tg, ScreenerNumberReportLayout);
}

CallerIdNoticeMsg ReadCallerIdNotice(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<CallerIdNoticeMsg>(tg, CallerIdNoticeLayout);
}

PlaceConfigMsg ReadPlaceConfig(const CQMXStyleTelegram& tg)
{
    PlaceConfigMsg msg;
    msg.unused = tg.GetByteAt(7);
    for (int i = 0; i < kPlaceCount; ++i) {
        msg.firstKindPosition[i] = tg.GetByteAt(8 + i);
        msg.secondKindPosition[i] = tg.GetByteAt(18 + i);
    }
    for (size_t i = 0; i < msg.rest.size(); ++i)
        msg.rest[i] = tg.GetByteAt(28 + static_cast<int>(i));
    return msg;
}

ServerKindMsg ReadServerKind(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ServerKindMsg>(tg, ServerKindLayout);
}

StudioListMsg ReadStudioList(const CQMXStyleTelegram& tg)
{
    StudioListMsg msg;
    msg.count = tg.GetByteAt(7);
    const int length = tg.GetReadableLength();
    // Only the ids the telegram holds: a count larger than the telegram lists nothing
    // beyond its end.
    for (int i = 0; i < msg.count && 8 + i < length; ++i)
        msg.ids.push_back(tg.GetByteAt(8 + i));
    if (length > 8 + msg.count)
        msg.marker = tg.GetByteAt(8 + msg.count);
    return msg;
}

PauseMsg ReadPause(const CQMXStyleTelegram& tg)
{
    return {tg.GetByteAt(7)};
}

LevelMeterDataMsg ReadLevelMeterData(const CQMXStyleTelegram& tg)
{
    LevelMeterDataMsg msg;
    for (int offset = 7; offset < tg.GetReadableLength(); ++offset)
        msg.levels.push_back(static_cast<int8_t>(tg.GetByteAt(offset)));
    return msg;
}

ScreenerRequestMsg ReadKonstantenRequest(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ScreenerRequestMsg>(tg, ScreenerRequestLayout);
}

ScreenerRequestMsg ReadTimeRequest(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ScreenerRequestMsg>(tg, ScreenerRequestLayout);
}

ModuleVersionMsg ReadModuleVersion(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ModuleVersionMsg>(tg, ModuleVersionLayout);
}

ScreenerNumberCheckMsg ReadScreenerNumberCheck(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ScreenerNumberCheckMsg>(tg, ScreenerNumberCheckLayout);
}

ScreenerNumberMsg ReadScreenerNumber(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<ScreenerNumberMsg>(tg, ScreenerNumberLayout);
}

CallerIdAssignmentMsg ReadCallerIdAssignment(const CQMXStyleTelegram& tg)
{
    return ReadPc2Pc<CallerIdAssignmentMsg>(tg, CallerIdAssignmentLayout);
}

LevelMeterSwitchMsg ReadLevelMeterSwitch(const CQMXStyleTelegram& tg)
{
    return {tg.GetByteAt(7)};
}
