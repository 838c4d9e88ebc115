/*
 * Command telegrams start in Command, which lays the given bytes from offset 6; longer fields are
 * then put behind them. The readers fetch fields by the same fixed offsets, so a builder and its
 * reader must change together. Recognition looks at the type and the first payload byte, not at
 * the length. A close notice is no command telegram but a record marked by its notice field.
 */
#include "comm/link_telegrams.h"

#include "telegram/tcpip_telegram.h"

#include <unistd.h>

namespace {

std::unique_ptr<CCmdTelegram> Command(std::initializer_list<BYTE> bytes)
{
    auto tg = std::make_unique<CCmdTelegram>();
    SetCmdData(*tg, bytes);
    return tg;
}

}  // namespace

std::unique_ptr<CCmdTelegram> MakeConnectedReport(const std::string& hostText)
{
    auto tg = Command({CMD_LINK_CONNECTED});
    tg->PutCString(7, hostText.c_str(), true);
    return tg;
}

std::unique_ptr<CCmdTelegram> MakeHello(const CIPAdresse& local, const std::string& computerName)
{
    auto tg = Command({CMD_LINK_HELLO, local.GetOctet(0), local.GetOctet(1), local.GetOctet(2),
                       local.GetOctet(3)});
    // The field operation trims the string it is given, so it gets a copy; the count byte lands at
    // 11, right behind the address.
    std::string name = computerName;
    int cursor = 11;
    tg->ExchangeString(cursor, name, true, 240, true, false);
    return tg;
}

std::unique_ptr<CCmdTelegram> MakeClosedReport(BYTE reason, const CIPAdresse& peer, DWORD error)
{
    auto tg = Command({CMD_LINK_CLOSED, reason, peer.GetOctet(0), peer.GetOctet(1), peer.GetOctet(2),
                       peer.GetOctet(3)});
    // Six bytes fill offsets 6 to 11, so the error starts at 12, lowest byte first: 258 becomes 2,
    // 1, 0, 0.
    const BYTE bytes[4] = {LOBYTE(error), LOBYTE(error >> 8), LOBYTE(error >> 16), LOBYTE(error >> 24)};
    tg->PutBytes(12, bytes, 4, true);
    return tg;
}

namespace {

DWORD ReadLittleEndian32(const CBasicTelegram& tg, int offset)
{
    // Runs from the highest byte down, each shift making room for the next lower one: 2, 1, 0, 0
    // gives 258 again.
    DWORD value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | tg.GetByteAt(offset + i);
    return value;
}

} // namespace

ClosedReportFields ReadClosedReport(const CBasicTelegram& report)
{
    ClosedReportFields fields;
    fields.reason = report.GetByteAt(7);
    fields.peer = CIPAdresse(report.GetByteAt(8), report.GetByteAt(9), report.GetByteAt(10), report.GetByteAt(11));
    fields.error = ReadLittleEndian32(report, 12);
    return fields;
}

std::unique_ptr<CCmdTelegram> MakeDeliveryReport(std::uint32_t serial)
{
    return Command({CMD_LINK_DELIVERY, LOBYTE(serial), LOBYTE(serial >> 8), LOBYTE(serial >> 16),
                    LOBYTE(serial >> 24)});
}

std::uint32_t ReadDeliveryReport(const CBasicTelegram& report) { return ReadLittleEndian32(report, 7); }

std::unique_ptr<CCmdTelegram> MakeNoticeReasonReport(BYTE reason)
{
    return Command({CMD_LINK_CLOSED, reason, 0, 0, 0, 0, 0, 0, 0, 0});
}

std::unique_ptr<CCmdTelegram> MakeLevelMeterSwitch(BYTE suppress)
{
    return Command({CMD_LEVEL_METER_SWITCH, suppress});
}

std::unique_ptr<CTcpIpTelegram> MakeCloseNotice(BYTE reason)
{
    auto record = std::make_unique<CTcpIpTelegram>();
    record->m_nNotice = RECORD_CLOSE_NOTICE;
    record->m_byReason = reason;
    return record;
}

namespace {

std::string ReadComputerName()
{
    char name[256] = {};
    // Passing one byte less than the zeroed buffer leaves a terminating zero even if a long name
    // is cut.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string text(name);
    // The original platform's computer name is the first label, at most 15 characters.
    if (auto dot = text.find('.'); dot != std::string::npos)
        text.resize(dot);
    if (text.size() > 15)
        text.resize(15);
    return text;
}

}  // namespace

std::string GetComputerName()
{
    // Asked once per process, not at every Open (the original platform's name, too,
    // changes only with a restart).
    static const std::string name = ReadComputerName();
    // An empty name from a failed first query is kept for the process too.
    return name;
}

bool IsCloseNotice(const CTcpIpTelegram& record)
{
    return record.m_nNotice != 0;
}

bool IsLinkCommand(const CBasicTelegram& telegram, BYTE command)
{
    // The type must match as well, since other telegram types carry their own codes at offset 6.
    return telegram.GetType() == TELEGRAM_TYPE_CMD && telegram.GetByteAt(6) == command;
}

bool IsLevelMeterSwitch(const CBasicTelegram& telegram)
{
    return IsLinkCommand(telegram, CMD_LEVEL_METER_SWITCH);
}

bool IsLevelMeterTelegram(const CBasicTelegram& telegram)
{
    return telegram.GetType() == TELEGRAM_TYPE_IFE && telegram.GetByteAt(6) == LEVEL_METER_CODE;
}
