// The fault catalogue: each row plays one fault against the whole road (a control
// with its real link and connection thread, the real echo, the host's events) inside a
// network namespace of its own that has only loopback; drops are nftables rules in
// that namespace. For every row: the connection ends with exactly one
// TcpIpConnectionClosed, or Open fails with its clear error, within the row's bound;
// the host thread keeps answering; what was sent on a connection that survived
// arrives once and in order; and no descriptor or thread outlives the control.
// The code under test cannot tell: the faults are the network's and the peer's.
#include "support/netns.h"
#include "support/process_figures.h"
#include "support/record_peer.h"
#include "support/temp_config_home.h"
#include "support/vexlo_ctrl_fakes.h"

#include "control/messages.h"
#include "control/vexlo_ctrl.h"
#include "comm/link_telegrams.h"
#include "platform/base/errors.h"
#include "platform/loop/message_queue.h"
#include "platform/loop/win_thread.h"
#include "telegram/long_text.h"
#include "telegram/tcpip_telegram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vexlo_test;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr UINT kPort = 7000;   // every row has a namespace of its own: the port is free
constexpr DWORD kWait = 5000;  // for what should happen at once
constexpr const char* kClosed = "TcpIpConnectionClosed()";

// ---- The network: nftables in the calling thread's namespace ----

// Runs an nft script; a child process inherits the namespace of the thread that
// starts it. "" on success, else what nft said.
std::string Nft(const std::string& script, std::string* output = nullptr)
{
    char path[] = "/tmp/vexlo-nft-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return "cannot write the nft script";
    const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    std::string text;
    int status = -1;
    if (written) {
        if (FILE* nft = ::popen(("nft -f " + std::string(path) + " 2>&1").c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, nft))
                text += buf;
            status = ::pclose(nft);
        }
    }
    ::unlink(path);
    if (output)
        *output = text;
    return status == 0 ? "" : "nft failed (" + std::to_string(status) + "): " + text;
}

// The rule goes into a table of its own on the output hook: on loopback that sees
// every packet in both directions.
std::string NftDrop(const std::string& rule)
{
    return Nft("table inet fault {\n chain out {\n  type filter hook output priority 0; policy accept;\n  " + rule +
               "\n }\n}\n");
}

const std::string kEveryPacketOfThePort = "tcp dport 7000 drop\n  tcp sport 7000 drop";
const std::string kSynMatch = "tcp dport 7000 tcp flags & (syn | ack) == syn";
const std::string kSynsToThePort = kSynMatch + " drop";

void NftClear() { Nft("delete table inet fault\n"); }

// From now on PacketsSent() counts the connection requests to the server's port.
std::string CountSynsToThePort()
{
    return Nft("table inet count {\n chain out {\n  type filter hook output priority 0; policy accept;\n  " + kSynMatch +
               " counter\n }\n}\n");
}

// Packets that left any socket of the namespace since the counter was made.
long PacketsSent()
{
    std::string listing;
    if (!Nft("list table inet count\n", &listing).empty())
        return -1;
    const std::size_t at = listing.find("packets ");
    return at == std::string::npos ? -1 : std::stol(listing.substr(at + 8));
}

// ---- The process ----

// Pumps this thread's messages until done() or the time is up. Looks again every
// 20 ms: some conditions change on other threads, which post nothing here.
bool WaitUntil(const std::function<bool()>& done, DWORD ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        PumpUntil(done, static_cast<DWORD>(std::min<long long>(left, 20)));
    }
    return true;
}

DWORD MsSince(Clock::time_point start)
{
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---- Telegrams ----

std::unique_ptr<CPc2PcTelegram> CallerIdNotice(LONG id)
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    BuildCallerIdNotice(*tg, id);
    tg->m_pData[1] = 255;
    return tg;
}

std::vector<BYTE> Concatenated(const std::function<std::unique_ptr<CBasicTelegram>(int)>& make, int count)
{
    std::vector<BYTE> bytes;
    for (int i = 0; i < count; ++i) {
        const std::vector<BYTE> record = RecordPeer::TelegramRecordBytes(*make(i));
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

// The command a record carries (parameter -1 when it carries none).
CommandMsg CommandOf(const CTcpIpTelegram& record)
{
    const auto* tg = dynamic_cast<const CQMXStyleTelegram*>(record.m_pTelegram);
    if (!tg || tg->GetType() != TELEGRAM_TYPE_PC2PC || tg->GetByteAt(6) != static_cast<BYTE>(Pc2PcCode::Command))
        return CommandMsg{"", 0, -1, ""};
    return ReadCommand(*tg);
}

// Reads records on a thread of its own (from a second descriptor of the peer's
// connection) and keeps the parameters of the commands among them, until it has
// `wanted` of them, the stream ends or nothing comes for a while.
class CommandReader {
public:
    CommandReader(const RecordPeer& peer, std::size_t wanted) : m_peer(::dup(peer.Fd()))
    {
        m_thread = std::thread([this, wanted] {
            while (Count() < wanted) {
                std::unique_ptr<CTcpIpTelegram> record = m_peer.Receive(40000);
                if (!record)
                    return;
                const LONG parameter = CommandOf(*record).parameter;
                if (parameter >= 0) {
                    std::lock_guard lock(m_mutex);
                    m_parameters.push_back(parameter);
                }
            }
        });
    }
    ~CommandReader() { Join(); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::size_t Count()
    {
        std::lock_guard lock(m_mutex);
        return m_parameters.size();
    }
    std::vector<LONG> Parameters()
    {
        std::lock_guard lock(m_mutex);
        return m_parameters;
    }

private:
    RecordPeer m_peer;
    std::mutex m_mutex;
    std::vector<LONG> m_parameters;
    std::thread m_thread;
};

// ---- The road ----

// A control configured for 127.0.0.1:7000, its event sink, and the server's listener.
// Everything runs on the thread that made it, which plays the host's window thread.
class FaultRoad {
public:
    FaultRoad()
    {
        m_listener = std::make_unique<RecordListener>(kPort);
        m_ctrl = CreateVexloControl();
        m_sink = MakeComObject<CEventRecorder>();
        m_events = std::make_unique<CEventConnection>(static_cast<IDispatch*>(m_ctrl.get()), m_sink.get());
        m_ctrl->SetConnectData2("127.0.0.1", static_cast<SHORT>(kPort), "S1", 255, 3, 0);
    }
    ~FaultRoad()
    {
        NftClear();
        m_events.reset();
        m_ctrl = nullptr;
    }

    CVexloCtrl& Ctrl() { return *m_ctrl; }
    RecordPeer& Peer() { return *m_peer; }
    RecordListener& Listener() { return *m_listener; }
    void CloseListener() { m_listener.reset(); }

    // Open, timed; the error it reports.
    BOOL Open(LONG& error, DWORD& tookMs)
    {
        error = -1;
        const auto start = Clock::now();
        const BOOL ok = m_ctrl->Open(&error);
        tookMs = MsSince(start);
        return ok;
    }

    // Opens, accepts the connection and reads the hello and the six requests.
    bool Connect()
    {
        if (!m_listener)
            m_listener = std::make_unique<RecordListener>(kPort);
        LONG error = -1;
        if (!m_ctrl->Open(&error)) {
            ADD_FAILURE() << "Open failed with " << error;
            return false;
        }
        m_peer = m_listener->Accept(kWait);
        if (!m_peer) {
            ADD_FAILURE() << "no connection came";
            return false;
        }
        for (int i = 0; i < 7; ++i) {
            if (!m_peer->Receive(kWait)) {
                ADD_FAILURE() << "request " << i << " missing";
                return false;
            }
        }
        return true;
    }

    std::size_t Count(const std::string& text) const
    {
        std::size_t n = 0;
        for (const std::string& t : m_sink->Texts())
            n += t == text ? 1 : 0;
        return n;
    }
    std::size_t CountStartingWith(const std::string& prefix) const
    {
        std::size_t n = 0;
        for (const std::string& t : m_sink->Texts())
            n += t.starts_with(prefix) ? 1 : 0;
        return n;
    }
    std::size_t Closed() const { return Count(kClosed); }

    // What the host is told of the last connection's end (GetCloseInfo).
    struct CloseInfo {
        SHORT reason = -1;
        LONG error = -1;
        LONG unconfirmed = -1;
    };
    CloseInfo LastCloseInfo()
    {
        CloseInfo info;
        std::string text;
        EXPECT_TRUE(m_ctrl->GetCloseInfo(&info.reason, &info.error, &text, &info.unconfirmed));
        return info;
    }
    void ExpectCloseReason(SHORT reason, LONG error)
    {
        const CloseInfo info = LastCloseInfo();
        EXPECT_EQ(info.reason, reason);
        EXPECT_EQ(info.error, error);
    }
    // The parameters of the commands among the telegrams the host was told never
    // reached the server's TCP, oldest first.
    std::vector<LONG> UnconfirmedCommands()
    {
        std::vector<LONG> parameters;
        if (auto end = m_ctrl->GetLastClose())
            for (const UnconfirmedTelegram& t : end->unconfirmed) {
                EXPECT_TRUE(t.telegram) << "no copy kept";
                const auto* tg = dynamic_cast<const CQMXStyleTelegram*>(t.telegram.get());
                if (tg && tg->GetType() == TELEGRAM_TYPE_PC2PC && CodeOf(*tg) == static_cast<BYTE>(Pc2PcCode::Command))
                    parameters.push_back(ReadCommand(*tg).parameter);
            }
        return parameters;
    }
    std::size_t EventCount() const { return m_sink->events.size(); }
    void ClearEvents() { m_sink->events.clear(); }
    CEventRecorder& Sink() { return *m_sink; }

    // The connection's end reaches the host within boundMs, once; once the connection
    // thread has gone, no second one follows.
    void ExpectOneClosedWithin(DWORD boundMs)
    {
        const auto start = Clock::now();
        EXPECT_TRUE(WaitUntil([&] { return Closed() >= 1; }, boundMs))
            << "no TcpIpConnectionClosed within " << boundMs << " ms";
        const DWORD took = MsSince(start);
        EXPECT_TRUE(CWinThread::WaitForRunningCount(0, kWait));
        WaitUntil([] { return false; }, 200);  // whatever is still on its way
        EXPECT_EQ(Closed(), 1u) << "after " << took << " ms";
        EXPECT_FALSE(m_ctrl->IsOpen());
    }

    // The host thread answers and the road works again: a fresh connection carries a
    // telegram each way, and Close ends it with one event.
    void ExpectTheRoadWorksAgain()
    {
        NftClear();
        m_ctrl->Close();
        m_ctrl->SetConnectData2("127.0.0.1", static_cast<SHORT>(kPort), "S1", 255, 3, 0);
        ClearEvents();
        ASSERT_TRUE(Connect());
        m_peer->SendTelegram(*CallerIdNotice(4711));
        EXPECT_TRUE(WaitUntil([&] { return Count("NewCallerId(4711)") == 1; }, kWait));
        EXPECT_TRUE(m_ctrl->SendCommand(9, 4712, "again"));
        std::unique_ptr<CTcpIpTelegram> record = m_peer->Receive(kWait);
        ASSERT_TRUE(record);
        EXPECT_EQ(CommandOf(*record).parameter, 4712);
        m_ctrl->Close();
        EXPECT_EQ(Closed(), 1u);
    }

private:
    TempConfigHome m_home;
    std::unique_ptr<RecordListener> m_listener;
    std::unique_ptr<RecordPeer> m_peer;
    CComPtr<CVexloCtrl> m_ctrl;
    CComPtr<CEventRecorder> m_sink;
    std::unique_ptr<CEventConnection> m_events;
};

// ---- The rows ----

struct FaultRow {
    const char* name;
    NetnsSetup netns;
    void (*play)(FaultRoad&);
};

void PeersCloseNotice(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    road.Peer().SendCloseNotice(CLOSE_LOCAL);
    road.ExpectOneClosedWithin(1000);
    road.ExpectCloseReason(CLOSE_PEER_NOTICE, 0);
}

void OrderlyClose(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    const auto start = Clock::now();
    road.Ctrl().Close();
    EXPECT_LT(MsSince(start), 1000u);
    EXPECT_EQ(road.Closed(), 1u);  // raised inside Close
    EXPECT_TRUE(road.Peer().ReceiveUntilClosed(kWait));
    EXPECT_EQ(road.Peer().LastEnd(), RecordPeer::End::closed);  // in order, not reset
    road.ExpectOneClosedWithin(kWait);
    road.ExpectCloseReason(CLOSE_LOCAL, 0);
}

// The peer's end without a notice: its kernel closes, or resets.
void PeerEndsTheStream(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    road.Peer().ShutdownWrite();
    road.ExpectOneClosedWithin(1000);
    road.ExpectCloseReason(CLOSE_RECEIVE_FAILED, 0);
}

void PeerResets(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    road.Peer().Reset();
    road.ExpectOneClosedWithin(1000);
    road.ExpectCloseReason(CLOSE_RECEIVE_FAILED, WSAECONNRESET);
}

void GarbageStartByte(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    const std::vector<BYTE> record = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0x77, 1, 2, 3, 4};
    road.Peer().SendBytes(record);
    road.ExpectOneClosedWithin(1000);
}

// A raw telegram whose two counts claim 4 GiB: refused before anything is allocated.
void LengthFieldsAtTheirMaximum(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    const std::vector<BYTE> record = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1};
    road.Peer().SendBytes(record);
    road.ExpectOneClosedWithin(1000);
}

// The peer reads nothing more; the host goes on sending. Its sends never block it;
// once a write has waited 5 s (or the queue holds more than its bound) the connection
// ends. What the peer's TCP took is still in its buffer; everything else the host was
// told was sent is named unconfirmed: together they are what was sent, in order, and
// nothing named unconfirmed arrives after all.
void PeerStopsReading(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    const std::string text(200, 'x');
    DWORD slowestSend = 0;
    std::vector<LONG> sent;
    const auto start = Clock::now();
    while (road.Closed() == 0 && MsSince(start) < 40000) {
        for (int i = 0; i < 50 && road.Ctrl().IsOpen(); ++i) {
            const auto before = Clock::now();
            const LONG parameter = static_cast<LONG>(sent.size());
            if (road.Ctrl().SendCommand(1, parameter, text))
                sent.push_back(parameter);
            slowestSend = std::max(slowestSend, MsSince(before));
        }
        WaitUntil([&] { return road.Closed() > 0; }, 5);
    }
    EXPECT_LT(slowestSend, 1000u) << "a send held the host thread";
    road.ExpectOneClosedWithin(1000);
    const FaultRoad::CloseInfo info = road.LastCloseInfo();
    // Whichever came first: the write's time-out or the queue's bound.
    EXPECT_TRUE((info.reason == CLOSE_TIMED_OUT && info.error == static_cast<LONG>(WSAETIMEDOUT)) ||
                (info.reason == CLOSE_SEND_FAILED && info.error == static_cast<LONG>(WSAENOBUFS)))
        << info.reason << " " << info.error;
    EXPECT_GT(info.unconfirmed, 0);

    std::vector<std::unique_ptr<CTcpIpTelegram>> records;
    road.Peer().ReceiveUntilClosed(kWait, &records);
    std::vector<LONG> account;
    for (const auto& record : records)
        if (const LONG parameter = CommandOf(*record).parameter; parameter >= 0)
            account.push_back(parameter);
    const std::size_t arrived = account.size();
    for (LONG parameter : road.UnconfirmedCommands())
        account.push_back(parameter);
    std::size_t firstDifference = 0;
    while (firstDifference < std::min(account.size(), sent.size()) && account[firstDifference] == sent[firstDifference])
        ++firstDifference;
    EXPECT_EQ(account, sent) << arrived << " arrived and " << account.size() - arrived << " unconfirmed of "
                             << sent.size() << " sent; the first difference at " << firstDifference;
}

// Nothing comes back from the peer any more, not even a reset: the kernel's probes or
// its retransmissions give up, whether or not the host sends.
void PeerVanishes(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    ASSERT_EQ(NftDrop(kEveryPacketOfThePort), "");
    road.ExpectOneClosedWithin(45000);
}

// The worst moment to send: after the idle probes have gone unanswered for most of
// the user time-out. The kernel then counts from that data, and still gives up
// within 45 s of the peer's last sign of life.
void PeerVanishesWhileTheHostSends(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    ASSERT_EQ(NftDrop(kEveryPacketOfThePort), "");
    const auto vanished = Clock::now();
    EXPECT_FALSE(WaitUntil([&] { return road.Closed() > 0; }, 18000));
    EXPECT_TRUE(road.Ctrl().SendCommand(1, 1, "into the void"));
    WaitUntil([&] { return road.Closed() > 0; }, 45000 - std::min<DWORD>(MsSince(vanished), 45000));
    EXPECT_LE(MsSince(vanished), 45000u);
    road.ExpectOneClosedWithin(1000);
    EXPECT_EQ(road.UnconfirmedCommands(), std::vector<LONG>{1});
}

// The host closes while nothing gets through: Close returns at once and reports the
// close; once the close has waited its bound, the command still unconfirmed is named
// in TelegramsUnconfirmed, and it does not arrive when the network comes back.
void CloseDuringAnOutage(FaultRoad& road)
{
    ASSERT_TRUE(road.Connect());
    ASSERT_EQ(NftDrop(kEveryPacketOfThePort), "");
    EXPECT_TRUE(road.Ctrl().SendCommand(1, 42, "into the outage"));
    const auto start = Clock::now();
    road.Ctrl().Close();
    EXPECT_LT(MsSince(start), 500u) << "Close waited for the network";
    EXPECT_EQ(road.Closed(), 1u);
    EXPECT_EQ(road.LastCloseInfo().reason, CLOSE_LOCAL);
    EXPECT_TRUE(WaitUntil([&] { return road.CountStartingWith("TelegramsUnconfirmed(") == 1; }, kWait));
    EXPECT_EQ(road.Count("TelegramsUnconfirmed(1)"), 1u);
    EXPECT_EQ(road.UnconfirmedCommands(), std::vector<LONG>{42});
    NftClear();
    std::unique_ptr<CTcpIpTelegram> late = road.Peer().Receive(2000);
    EXPECT_TRUE(!late || CommandOf(*late).parameter != 42) << "a telegram named unconfirmed arrived";
}

// The host sends a command and closes at once while the server keeps sending, so that
// its telegrams are still arriving when the host's side closes. 200 times over: the
// command arrives, and the server reads the end of the stream, never a reset.
void CloseRightAfterASendWhileTheServerSends(FaultRoad& road)
{
    const std::vector<BYTE> notice = RecordPeer::TelegramRecordBytes(*CallerIdNotice(7));
    for (LONG run = 0; run < 200 && !::testing::Test::HasFailure(); ++run) {
        LONG error = -1;
        ASSERT_TRUE(road.Ctrl().Open(&error)) << error;
        std::unique_ptr<RecordPeer> peer = road.Listener().Accept(kWait);
        ASSERT_TRUE(peer);
        std::atomic<bool> ended{false};
        std::thread sender([&] {
            try {
                for (int i = 0; i < 100000 && !ended; ++i)
                    peer->SendBytes(notice);
            } catch (...) {  // the host's side is gone
            }
        });
        std::vector<LONG> commands;
        std::thread reader([&] {
            while (std::unique_ptr<CTcpIpTelegram> record = peer->Receive(kWait))
                if (const LONG parameter = CommandOf(*record).parameter; parameter >= 0)
                    commands.push_back(parameter);
            ended = true;
        });
        EXPECT_TRUE(road.Ctrl().SendCommand(5, run, "before close"));
        road.Ctrl().Close();
        reader.join();
        sender.join();
        EXPECT_EQ(commands, std::vector<LONG>{run}) << "run " << run;
        EXPECT_EQ(peer->LastEnd(), RecordPeer::End::closed) << "run " << run;
        peer.reset();
        road.ClearEvents();
    }
}

// Twelve seconds without a packet in either direction, with telegrams sent both ways
// meanwhile (the host's at the given times): nothing ends, and everything arrives
// once, in order, afterwards.
void Outage12s(FaultRoad& road, const std::vector<DWORD>& sendAtMs)
{
    ASSERT_TRUE(road.Connect());
    CommandReader reader(road.Peer(), sendAtMs.size());
    ASSERT_EQ(NftDrop(kEveryPacketOfThePort), "");
    const auto start = Clock::now();
    auto waitUntilMs = [&](DWORD at) { WaitUntil([] { return false; }, at - std::min(MsSince(start), at)); };
    std::vector<LONG> sent;
    for (DWORD at : sendAtMs) {
        waitUntilMs(at);
        sent.push_back(static_cast<LONG>(sent.size() + 1));
        EXPECT_TRUE(road.Ctrl().SendCommand(1, sent.back(), "during the outage"));
    }
    waitUntilMs(10000);
    road.Peer().SendTelegram(*CallerIdNotice(815));
    waitUntilMs(12000);
    NftClear();
    // Without a per-socket limit on the retransmission back-off (kernels before 6.15)
    // the first retry after the outage may come 13 s after the last one.
    EXPECT_TRUE(WaitUntil([&] { return reader.Count() == sent.size() && road.Count("NewCallerId(815)") == 1; }, 30000));
    reader.Join();
    EXPECT_EQ(reader.Parameters(), sent);
    EXPECT_EQ(road.Closed(), 0u);
    EXPECT_TRUE(road.Ctrl().IsOpen());
    EXPECT_TRUE(road.Ctrl().SendCommand(1, 99, "after"));
}

// Sending from its start: the kernel retries, and holds what it could not deliver.
void Outage12sSending(FaultRoad& road) { Outage12s(road, {500, 3000, 6000}); }
// Idle first, so that keep-alive probes go unanswered, then a telegram late in it.
void Outage12sIdleThenSending(FaultRoad& road) { Outage12s(road, {9000}); }

// A server process that hangs (SIGSTOP): its kernel goes on acknowledging what the
// control sends and answers the keep-alive probes, so TCP sees nothing wrong. The
// liveness check does: the server answers its TimeRequests while it runs, and once it
// is stopped the connection ends with CLOSE_NOT_ANSWERING.
void ServerProcessStopped(FaultRoad& road)
{
    ASSERT_TRUE(road.Ctrl().SetLivenessCheck(1, 3));
    CPc2PcTelegram timeInfo;
    BuildTimeInfo(timeInfo, 45000.5);
    timeInfo.m_pData[1] = 255;
    const std::vector<BYTE> answer = RecordPeer::TelegramRecordBytes(timeInfo);
    // The server, a process of its own on the listener: whatever it reads it answers
    // with a TimeInfo (any telegram is a sign of life). Only system calls in the child.
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // A group of its own: stopped, it must not be hung up with an orphaned group.
        ::setpgid(0, 0);
        const int fd = ::accept(road.Listener().Fd(), nullptr, nullptr);
        char buffer[4096];
        while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0)
            if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                break;
        ::_exit(0);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{server};

    LONG error = -1;
    ASSERT_TRUE(road.Ctrl().Open(&error)) << error;
    // Three quiet times while it runs: answered, nothing raised but the time.
    EXPECT_FALSE(WaitUntil([&] { return road.CountStartingWith("ServerNotAnswering(") > 0; }, 3000));
    EXPECT_GE(road.CountStartingWith("SetTimeInfo("), 2u);
    EXPECT_EQ(road.Closed(), 0u);
    ASSERT_TRUE(road.Ctrl().IsOpen());

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const auto stopped = Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return road.CountStartingWith("ServerNotAnswering(") > 0; }, 3000));
    EXPECT_EQ(road.Closed(), 0u);
    road.ExpectOneClosedWithin(4000);
    // The silence began with the last answer, at most half a quiet time and a tick
    // before the stop.
    EXPECT_GE(MsSince(stopped), 2000u);
    SHORT reason = -1;
    ASSERT_TRUE(road.Ctrl().GetCloseInfo(&reason, nullptr, nullptr, nullptr));
    EXPECT_EQ(reason, CLOSE_NOT_ANSWERING);
    // After 1 s and after 2 s of silence (one, should a tick come very late).
    EXPECT_GE(road.CountStartingWith("ServerNotAnswering("), 1u);
    EXPECT_LE(road.CountStartingWith("ServerNotAnswering("), 2u);
}

void SynsDropped(FaultRoad& road)
{
    ASSERT_EQ(NftDrop(kSynsToThePort), "");
    LONG error = -1;
    DWORD took = 0;
    EXPECT_FALSE(road.Open(error, took));
    EXPECT_EQ(error, 10060);
    EXPECT_GE(took, 10000u);
    EXPECT_LT(took, 20000u);
    EXPECT_EQ(road.EventCount(), 0u);
}

void ConnectRefused(FaultRoad& road)
{
    road.CloseListener();
    LONG error = -1;
    DWORD took = 0;
    EXPECT_FALSE(road.Open(error, took));
    EXPECT_EQ(error, 10061);
    EXPECT_LT(took, 2000u);
    EXPECT_EQ(road.EventCount(), 0u);
}

// The name is in no hosts file and no resolver can be reached from the namespace:
// 10065, and not a packet leaves (no echo, no SYN).
void UnresolvableName(FaultRoad& road)
{
    ASSERT_EQ(Nft("table inet count {\n chain out {\n  type filter hook output priority 0; policy accept;\n  counter\n }\n}\n"),
              "");
    road.Ctrl().SetConnectData2("vexlo-no-such-host.invalid", static_cast<SHORT>(kPort), "S1", 255, 3, 0);
    LONG error = -1;
    DWORD took = 0;
    EXPECT_FALSE(road.Open(error, took));
    EXPECT_EQ(error, 10065);
    EXPECT_LT(took, 10000u);
    EXPECT_EQ(PacketsSent(), 0);
    Nft("delete table inet count\n");
    EXPECT_EQ(road.EventCount(), 0u);
}

// The server's port listens, but the echo is never answered: Open fails as the echo
// did, and the server never sees a connection request.
void EchoTimesOut(FaultRoad& road)
{
    ASSERT_EQ(CountSynsToThePort(), "");
    LONG error = -1;
    DWORD took = 0;
    EXPECT_FALSE(road.Open(error, took));
    EXPECT_EQ(error, 10060);
    EXPECT_GE(took, 5000u);
    EXPECT_LT(took, 10000u);
    EXPECT_EQ(PacketsSent(), 0);
    Nft("delete table inet count\n");
    EXPECT_EQ(road.EventCount(), 0u);
    // The echo comes back: the road is tried again after the row.
    const int fd = ::open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "0", 1), 1);
    ::close(fd);
}

// The echo is answered with "host unreachable" while the server's port listens: Open
// fails at once with the echo's status, and no connection request leaves.
void EchoRefusedWhileThePortListens(FaultRoad& road)
{
    // On the way in, as the server host's firewall would (on the way out the send
    // itself would fail).
    ASSERT_EQ(Nft("table inet fault {\n chain in {\n  type filter hook input priority 0; policy accept;\n"
                  "  icmp type echo-request reject with icmp type host-unreachable\n }\n}\n"),
              "");
    ASSERT_EQ(CountSynsToThePort(), "");
    LONG error = -1;
    DWORD took = 0;
    EXPECT_FALSE(road.Open(error, took));
    EXPECT_EQ(error, static_cast<LONG>(IP_DEST_HOST_UNREACHABLE));
    EXPECT_LT(took, 2000u);
    EXPECT_EQ(PacketsSent(), 0);
    Nft("delete table inet count\n");
    EXPECT_EQ(road.EventCount(), 0u);
    EXPECT_FALSE(road.Ctrl().IsOpen());
}

// 100 000 records each way at once: all arrive, in order, and the connection stays.
void Flood(FaultRoad& road)
{
    constexpr int kCount = 100000;
    ASSERT_TRUE(road.Connect());
    CommandReader reader(road.Peer(), kCount);
    const std::vector<BYTE> notices =
        Concatenated([](int i) -> std::unique_ptr<CBasicTelegram> { return CallerIdNotice(i); }, kCount);
    std::thread writer([&] {
        try {
            road.Peer().SendBytes(notices);
        } catch (...) {
        }
    });
    // Events are checked and let go as they come.
    LONG nextId = 0;
    bool inOrder = true;
    int closed = 0;
    road.Sink().onEvent = [&](const RecordedEvent& e) {
        if (e.name == "NewCallerId") {
            inOrder = inOrder && e.args[0].get().lVal == nextId;
            ++nextId;
        }
        closed += e.text == kClosed ? 1 : 0;
    };
    const auto start = Clock::now();
    for (int i = 0; i < kCount && road.Ctrl().IsOpen(); ++i) {
        EXPECT_TRUE(road.Ctrl().SendCommand(1, i, ""));
        if (i % 500 == 0) {
            DispatchPendingMessages();
            road.ClearEvents();
        }
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            road.ClearEvents();
            return nextId == kCount && reader.Count() == static_cast<std::size_t>(kCount);
        },
        60000 - std::min<DWORD>(MsSince(start), 60000)))
        << nextId << " notices and " << reader.Count() << " commands arrived";
    writer.join();
    reader.Join();
    road.Sink().onEvent = nullptr;
    EXPECT_TRUE(inOrder);
    const std::vector<LONG> got = reader.Parameters();
    bool commandsInOrder = got.size() == static_cast<std::size_t>(kCount);
    for (std::size_t i = 0; commandsInOrder && i < got.size(); ++i)
        commandsInOrder = got[i] == static_cast<LONG>(i);
    EXPECT_TRUE(commandsInOrder);
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(road.Ctrl().IsOpen());
}

// A server that sends LongCommand chunks and never the last one: the text stops at
// what a sender may split a text into, the host goes on answering, and after the
// next Open (which leaves the text: another control's could be under way) the next
// first chunk starts a text anew.
void EndlessLongCommand(FaultRoad& road)
{
    constexpr int kChunks = 100000;
    ASSERT_TRUE(road.Connect());
    const std::vector<BYTE> chunks = Concatenated(
        [](int i) -> std::unique_ptr<CBasicTelegram> {
            auto tg = std::make_unique<CPc2PcTelegram>();
            int32_t first = 0;
            BuildLongCommandChunk(*tg, CommandMsg{"", 5, 6, std::string(200, 'x')}, first);
            tg->m_pData[1] = 255;
            tg->m_pData[7] = 0;                   // never the last
            tg->m_pData[8] = i == 0 ? 0 : 1;     // and the sequence never starts again
            return tg;
        },
        kChunks);
    std::thread writer([&] {
        try {
            road.Peer().SendBytes(chunks);
            road.Peer().SendTelegram(*CallerIdNotice(99));
        } catch (...) {
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return road.Count("NewCallerId(99)") == 1; }, 60000));
    writer.join();
    EXPECT_EQ(CVexloCtrl::GetLongCommandText().size(), std::size_t{LONG_TEXT_MAX_CHUNKS} * 200);
    EXPECT_EQ(road.CountStartingWith("NewCommand("), 0u);
    EXPECT_EQ(road.Closed(), 0u);
    road.Ctrl().Close();
    ASSERT_TRUE(road.Connect());
    EXPECT_EQ(CVexloCtrl::GetLongCommandText().size(), std::size_t{LONG_TEXT_MAX_CHUNKS} * 200);
    CPc2PcTelegram fresh;
    int32_t first = 0;
    ASSERT_TRUE(BuildLongCommandChunk(fresh, CommandMsg{"", 5, 6, "fresh"}, first));
    fresh.m_pData[1] = 255;
    road.Peer().SendTelegram(fresh);
    EXPECT_TRUE(WaitUntil([&] { return road.Count("NewCommand(\"\",5,6,\"fresh\")") == 1; }, 5000));
    EXPECT_EQ(CVexloCtrl::GetLongCommandText(), "fresh");
}

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class ConnectionFault : public ::testing::TestWithParam<FaultRow> {};

TEST_P(ConnectionFault, EndsOnceWithinItsBoundAndLeavesNothingBehind)
{
    const FaultRow& row = GetParam();
    RUN_IN_NETNS(row.netns, [&] {
        if (!Nft("list ruleset\n").empty()) {
            ADD_FAILURE() << "nft cannot be run in the namespace";
            return;
        }
        GetMessageQueueFd();  // this thread's message queue and its descriptors outlive the row
        const ProcessFigures before = ReadProcessFigures();
        {
            FaultRoad road;
            row.play(road);
            if (!::testing::Test::HasFatalFailure())
                road.ExpectTheRoadWorksAgain();
        }
        EXPECT_TRUE(CWinThread::WaitForRunningCount(0, kWait));
        const ProcessFigures after = WaitForProcessFigures(
            [&](const ProcessFigures& now) {
                return now.threads == before.threads && now.descriptors == before.descriptors;
            },
            kWait);
        EXPECT_EQ(after.threads, before.threads);
        EXPECT_EQ(after.descriptors, before.descriptors);
    });
}

// Echo sockets for everyone in the namespace, so that Open's echo works without root.
constexpr NetnsSetup kEcho{false, true, false};
constexpr NetnsSetup kNoEchoReply{true, true, false};

INSTANTIATE_TEST_SUITE_P(
    Catalogue, ConnectionFault,
    ::testing::Values(FaultRow{"PeersCloseNotice", kEcho, PeersCloseNotice},
                      FaultRow{"OrderlyClose", kEcho, OrderlyClose},
                      FaultRow{"PeerEndsTheStream", kEcho, PeerEndsTheStream},
                      FaultRow{"Reset", kEcho, PeerResets},
                      FaultRow{"GarbageStartByte", kEcho, GarbageStartByte},
                      FaultRow{"LengthFieldsAtTheirMaximum", kEcho, LengthFieldsAtTheirMaximum},
                      FaultRow{"PeerStopsReading", kEcho, PeerStopsReading},
                      FaultRow{"PeerVanishes", kEcho, PeerVanishes},
                      FaultRow{"PeerVanishesWhileTheHostSends", kEcho, PeerVanishesWhileTheHostSends},
                      FaultRow{"CloseDuringAnOutage", kEcho, CloseDuringAnOutage},
                      FaultRow{"CloseRightAfterASendWhileTheServerSends200Times", kEcho,
                               CloseRightAfterASendWhileTheServerSends},
                      FaultRow{"Outage12sSending", kEcho, Outage12sSending},
                      FaultRow{"Outage12sIdleThenSending", kEcho, Outage12sIdleThenSending},
                      FaultRow{"SynsDropped", kEcho, SynsDropped},
                      FaultRow{"ConnectRefused", kEcho, ConnectRefused},
                      FaultRow{"UnresolvableName", kEcho, UnresolvableName},
                      FaultRow{"EchoTimesOut", kNoEchoReply, EchoTimesOut},
                      FaultRow{"EchoRefusedWhileThePortListens", kEcho, EchoRefusedWhileThePortListens},
                      FaultRow{"Flood100000EachWay", kEcho, Flood},
                      FaultRow{"EndlessLongCommand", kEcho, EndlessLongCommand},
                      FaultRow{"ServerProcessStopped", kEcho, ServerProcessStopped}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

}  // namespace
