// The consumer of a link in tests: a window on the calling thread that gets the
// link's arrival notices and takes every telegram off the receive queue, in order,
// plus readers for the link's connected and closed reports.
// WARNING: create, use and destroy it on one thread (the consumer's window thread).
#pragma once

#include "comm/comm_interface.h"
#include "comm/ip_address.h"
#include "platform/base/types.h"
#include "platform/loop/window.h"
#include "telegram/basic_telegram.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlo_test {

// CMD_LINK_CLOSED: [7] reason, [8..11] peer address, [12..15] error.
struct ClosedReport {
    BYTE reason = 0;
    CIPAdresse peer;
    DWORD error = 0;
};
std::optional<ClosedReport> AsClosedReport(const CBasicTelegram& telegram);
// CMD_LINK_CONNECTED: the text from byte 7 up to its zero byte.
std::optional<std::string> AsConnectedReport(const CBasicTelegram& telegram);

class LinkConsumer {
public:
    static constexpr DWORD NOTIFY_ID = 0x8000;

    // Registers its window as the link's notification target.
    explicit LinkConsumer(CCommInterface& link);
    // Unregisters the window (the link may outlive the consumer).
    ~LinkConsumer();
    LinkConsumer(const LinkConsumer&) = delete;
    LinkConsumer& operator=(const LinkConsumer&) = delete;

    // Takes what is queued now.
    void Drain();
    // Pumps the thread's messages until done() holds (TRUE) or the time is up.
    bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs);
    // Until at least count telegrams have been taken in all.
    bool WaitForCount(std::size_t count, DWORD timeoutMs);

    const std::vector<std::unique_ptr<CBasicTelegram>>& Received() const { return m_received; }
    std::vector<ClosedReport> ClosedReports() const;
    std::vector<std::string> ConnectedReports() const;
    // Received telegrams that are link commands with this command byte.
    std::size_t CountLinkCommand(BYTE command) const;
    void Clear() { m_received.clear(); }

private:
    class NoticeWindow;

    CCommInterface& m_link;
    std::unique_ptr<NoticeWindow> m_window;
    std::vector<std::unique_ptr<CBasicTelegram>> m_received;
};

}  // namespace vexlo_test
