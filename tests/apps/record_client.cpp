/*
 * Drives one loopback TCP connection from a test, writing encoded records and picking received
 * ones out of a byte buffer. Sending ends in SendBytes, which reports no failure, so a lost peer
 * shows up only on reading. On the way in, WaitFor asks Next for records, Next parses the front of
 * m_in, and Fill appends one more chunk when no whole record is there. An m_fd of -1 stands for no
 * connection, and both directions check for it before they touch the socket.
 */
#include "record_client.h"

#include "apps/sim/sim_describe.h"
#include "apps/sim/sim_records.h"
#include "comm/link_telegrams.h"
#include "telegram/tcpip_telegram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

RecordClient::RecordClient(uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(m_fd);
        // Without this the destructor would close the same descriptor number a second time, and
        // Connected() would report true.
        m_fd = -1;
    }
}

RecordClient::~RecordClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void RecordClient::SendBytes(const std::vector<BYTE>& bytes)
{
    std::size_t done = 0;
    // send() may take only part of the bytes, so done marks where the next round goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    while (m_fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the peer went; the test sees it on reading
        done += static_cast<std::size_t>(n);
    }
}

void RecordClient::ShutdownWrite()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_WR);
}

void RecordClient::Reset()
{
    if (m_fd < 0)
        return;
    // Has to be set before the close, because close() is what acts on it.
    const linger abort{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(m_fd);
    m_fd = -1;
}

void RecordClient::Send(const CBasicTelegram& tg) { SendBytes(EncodeRecord(tg)); }

void RecordClient::SendHello(const std::string& computerName)
{
    Send(*MakeHello(CIPAdresse(127, 0, 0, 1), computerName));
}

void RecordClient::SendModuleVersion(const std::string& screener)
{
    CPc2PcTelegram tg;
    BuildModuleVersion(tg, screener);
    Send(tg);
}

void RecordClient::SendOpening(const std::string& screener, bool levels)
{
    SendHello("TESTHOST");
    SendModuleVersion(screener);
    CPc2PcTelegram place, konstanten, channels, time;
    BuildPlaceConfigRequest(place);
    Send(place);
    BuildKonstantenRequest(konstanten, screener);
    Send(konstanten);
    BuildBChannelRequest(channels);
    Send(channels);
    BuildTimeRequest(time, screener);
    Send(time);
    CCmdTelegram meters;
    // The builder's flag means off, hence the negation.
    BuildLevelMeterSwitch(meters, !levels);
    Send(meters);
}

bool RecordClient::Fill(std::chrono::steady_clock::time_point deadline)
{
    if (m_fd < 0 || m_bPeerClosed)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{m_fd, POLLIN, 0};
    // Clamped at 0 because a negative timeout makes poll() wait without limit.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready <= 0)
        return false;
    BYTE buffer[8192];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    // Zero is the orderly end of the stream and a negative count a failure such as a reset; both
    // count as closed.
    if (n <= 0) {
        m_bPeerClosed = true;
        return false;
    }
    m_in.insert(m_in.end(), buffer, buffer + n);
    return true;
}

std::unique_ptr<RecordClient::Received> RecordClient::Next(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered bytes are parsed before waiting, so records that arrived ahead of the peer's
        // close are still delivered after it.
        if (!m_in.empty()) {
            RecordParse parse = ParseRecord(m_in);
            if (parse.status == RecordStatus::Bad) {
                m_bGarbage = true;
                return nullptr;
            }
            if (parse.status == RecordStatus::Complete) {
                // Only this record's bytes go; what follows may be the start of the next one.
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(parse.consumed));
                auto r = std::make_unique<Received>();
                r->closeNotice = parse.record->m_nNotice == RECORD_CLOSE_NOTICE;
                r->reason = parse.record->m_byReason;
                auto tg = parse.record->TakeTelegram();
                // The cast gives a second pointer to the same object, so tg lets go before
                // r->telegram takes over. If the cast fails, tg frees the telegram and r keeps an
                // empty name.
                if (auto* qmx = dynamic_cast<CQMXStyleTelegram*>(tg.get())) {
                    r->name = TelegramName(*qmx, Direction::ToControl);
                    tg.release();
                    r->telegram.reset(qmx);
                }
                return r;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || !Fill(deadline))
            return nullptr;
    }
}

std::unique_ptr<CQMXStyleTelegram> RecordClient::WaitFor(const std::string& name, std::chrono::milliseconds timeout,
                                                         std::vector<std::string>* skipped)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline is fixed on entry, so skipped records do not prolong the wait.
        if (left.count() <= 0)
            return nullptr;
        auto r = Next(left);
        if (!r)
            return nullptr;
        if (r->telegram && r->name == name)
            return std::move(r->telegram);
        if (skipped)
            skipped->push_back(r->closeNotice ? "close notice" : r->name);
    }
}

bool RecordClient::WaitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_bPeerClosed && std::chrono::steady_clock::now() < deadline) {
        m_in.clear();
        Fill(deadline);
    }
    return m_bPeerClosed;
}
