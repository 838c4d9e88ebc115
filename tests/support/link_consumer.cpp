/*
 * Collects a link's telegrams into a list that a test can wait on and inspect. An arrival notice
 * reaches the window as a command, and its handler drains the link's queue into m_received; the
 * waits drain too, so progress does not hinge on the notice alone. The report readers decode the
 * collected telegrams afresh on each call and remove nothing.
 */
#include "support/link_consumer.h"

#include "comm/link_telegrams.h"
#include "platform/loop/message_queue.h"


namespace vexlo_test {

class LinkConsumer::NoticeWindow : public CWnd {
public:
    explicit NoticeWindow(LinkConsumer& consumer) : m_consumer(consumer) {}
    ~NoticeWindow() override { DestroyWindow(); }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM) override
    {
        if (wParam == NOTIFY_ID)
            m_consumer.Drain();
        return TRUE;
    }

private:
    LinkConsumer& m_consumer;
};

std::optional<ClosedReport> AsClosedReport(const CBasicTelegram& telegram)
{
    if (!IsLinkCommand(telegram, CMD_LINK_CLOSED))
        return std::nullopt;
    ClosedReport report;
    report.reason = telegram.GetByteAt(7);
    report.peer = CIPAdresse(telegram.GetByteAt(8), telegram.GetByteAt(9), telegram.GetByteAt(10),
                             telegram.GetByteAt(11));
    // The error is stored lowest byte first: 45 27 00 00 (hex) gives 0x2745, which is 10053.
    for (int i = 0; i < 4; ++i)
        report.error |= static_cast<DWORD>(telegram.GetByteAt(12 + i)) << (8 * i);
    return report;
}

std::optional<std::string> AsConnectedReport(const CBasicTelegram& telegram)
{
    if (!IsLinkCommand(telegram, CMD_LINK_CONNECTED))
        return std::nullopt;
    std::string text;
    // The telegram's end also stops the text, so a missing zero byte is harmless; with no text at
    // all the result is an empty string, not nullopt.
    for (int offset = 7; offset < telegram.GetLength(); ++offset) {
        const BYTE c = telegram.GetByteAt(offset);
        if (c == 0)
            break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

LinkConsumer::LinkConsumer(CCommInterface& link) : m_link(link), m_window(std::make_unique<NoticeWindow>(*this))
{
    m_window->Create();
    m_link.SetNotifyTarget(m_window->GetSafeHwnd(), NOTIFY_ID);
}

LinkConsumer::~LinkConsumer()
{
    // Must run before m_window is destroyed, or the link would go on notifying a dead window
    // handle.
    m_link.SetNotifyTarget(nullptr, 0);
}

void LinkConsumer::Drain()
{
    CBasicTelegram* telegram = nullptr;
    while (m_link.GetNextReceived(&telegram))
        m_received.emplace_back(telegram);
}

bool LinkConsumer::WaitFor(const std::function<bool()>& done, DWORD timeoutMs)
{
    // A report queued before the window was registered sends no notice: look first.
    Drain();
    // Draining inside the condition lets done() see telegrams whose notice has not been dispatched
    // yet.
    return PumpMessagesUntil(
               [&] {
                   Drain();
                   return done();
               },
               timeoutMs) != FALSE;
}

bool LinkConsumer::WaitForCount(std::size_t count, DWORD timeoutMs)
{
    // Counts what is held since the last Clear(), not new arrivals: with 3 held, a count of 4
    // waits for one more.
    return WaitFor([&] { return m_received.size() >= count; }, timeoutMs);
}

std::vector<ClosedReport> LinkConsumer::ClosedReports() const
{
    std::vector<ClosedReport> reports;
    for (const auto& telegram : m_received)
        if (auto report = AsClosedReport(*telegram))
            reports.push_back(*report);
    return reports;
}

std::vector<std::string> LinkConsumer::ConnectedReports() const
{
    std::vector<std::string> reports;
    for (const auto& telegram : m_received)
        if (auto report = AsConnectedReport(*telegram))
            reports.push_back(*report);
    return reports;
}

std::size_t LinkConsumer::CountLinkCommand(BYTE command) const
{
    std::size_t count = 0;
    for (const auto& telegram : m_received)
        if (IsLinkCommand(*telegram, command))
            ++count;
    return count;
}

}  // namespace vexlo_test
